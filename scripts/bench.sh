#!/usr/bin/env bash
# Builds optimised and runs every benchmark program under build/release/bench.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTELBRIX_TESTS=ON -DTELBRIX_BENCH=ON
cmake --build build/release
for b in $(find build/release/bench -type f -executable -name '*_bench' | sort); do
  echo "== $b"
  "$b" "$@"
done
