#!/usr/bin/env bash
# Installs what is missing, builds, creates the demo station in demo/ when
# there is none, and runs the station program there in the foreground.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
scripts/make_demo_station demo
cd demo
exec ../build/bin/tsn_base "$@"
