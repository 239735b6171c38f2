#!/bin/sh
# Runs one fuzzer for a bounded number of inputs: run_fuzzer.sh <fuzzer> <work dir> <corpus> <options>...
# The work directory takes what the run finds new; it starts empty, so that
# every run starts from the checked-in corpus alone.
set -e
fuzzer=$1 work=$2 corpus=$3
shift 3
rm -rf "$work"
mkdir -p "$work"
exec "$fuzzer" -seed=1 -rss_limit_mb=2048 -print_final_stats=1 "$@" "$work" "$corpus"
