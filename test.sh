#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: once in the
# normal build (which also checks the 32-bit library builds against the 64-bit
# ones) and once under AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup

jobs=$(nproc)
run_suite() {  # build-dir, extra cmake arguments...
  local dir=$1; shift
  echo "== $dir"
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 </dev/null
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DTSN_SANITIZE=address,undefined -DTSN_BENCH=OFF
