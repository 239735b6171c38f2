#!/usr/bin/env bash
# Builds everything in Debug with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs every test under them; the benchmarks are built too and each runs
# once, small, as a test that checks what it measured (label "bench"). The
# release configuration of the drivers, tools and lab is built as well, so
# that what the optimiser's analyses report on them is seen (with -Werror under
# CI); the test programs and benchmarks were built and run above.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
werror=OFF; [ "${CI:-}" = "true" ] && werror=ON
# The sanitizer build is clang's (it compiles the test programs in two thirds
# of GCC's time); the release build below is GCC's, so that both compilers'
# warnings are seen.
CC=clang CXX=clang++ cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTELBRIX_SANITIZE=ON \
  -DTELBRIX_WERROR=$werror -DTELBRIX_BENCH=ON
cmake --build build/asan
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build/asan --output-on-failure -j"$(nproc)"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTELBRIX_WERROR=$werror -DTELBRIX_TESTS=OFF \
  -DTELBRIX_BENCH=OFF
cmake --build build/release
