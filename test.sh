#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: once in the
# normal build (which also checks the 32-bit library builds against the 64-bit
# ones), once under AddressSanitizer + UndefinedBehaviorSanitizer, and the
# threaded parts (label "threaded") and the end-to-end runs of the station
# (label "e2e") under ThreadSanitizer; then the Windows stage (cross builds
# with MinGW-w64, run under wine64: scripts/test-windows).
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup

jobs=$(nproc)
run_suite() {  # build-dir, ctest label filter (empty: all), extra cmake arguments...
  local dir=$1 labels=$2; shift 2
  local start=$SECONDS
  echo "== $dir"
  cmake -S . -B "$dir" -G Ninja -DTSN_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== $dir: built in $((SECONDS - start)) s"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 ${labels:+-L "$labels"} </dev/null
  echo "== $dir: built and tested in $((SECONDS - start)) s"
}

run_suite build '' -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan '' -DCMAKE_BUILD_TYPE=Debug -DTSN_SANITIZE=address,undefined -DTSN_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_suite build-tsan 'threaded|e2e' -DCMAKE_BUILD_TYPE=Debug -DTSN_SANITIZE=thread -DTSN_BENCH=OFF -DTSN_LIB32=OFF

# The Windows stage: MinGW-w64 cross builds of both widths, the DLL checks,
# and the Windows programs under wine64, compared with this Linux build.
start=$SECONDS
TSN_LINUX_LIB_CASES=$PWD/build/tests/lib_cases TSN_LINUX_BIN=$PWD/build/bin scripts/test-windows
echo "== Windows stage: $((SECONDS - start)) s"
