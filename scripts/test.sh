#!/usr/bin/env bash
# Builds everything in Debug with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs every test under them.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
werror=OFF; [ "${CI:-}" = "true" ] && werror=ON
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTELBRIX_SANITIZE=ON -DTELBRIX_WERROR=$werror -DTELBRIX_BENCH=OFF
cmake --build build/asan
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build/asan --output-on-failure -j"$(nproc)"
