#!/usr/bin/env bash
# Installs what is missing, builds what the demo needs, creates the demo
# station in demo/ when there is none, and runs the station program there in
# the foreground.
#
# The demo has a build folder of its own, build-demo/, with only the station,
# the filter library, the node simulator and the picture tool (no tests,
# benchmarks or 32-bit libraries): a developer's build/ is left as it is.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTSN_BENCH=OFF -DTSN_LIB32=OFF >/dev/null
cmake --build build-demo -j "$(nproc)" --target tsn_base sigfilt densgrid tsn_node_sim tsn_plot
scripts/make_demo_station demo

cat <<EOF

A simulated visit of the demo node DEMO01 (tag demo-node-1), from a second terminal:
  cd $PWD
  build-demo/bin/tsn_node_sim upload --root demo/TSRN_ROOT --id DEMO01 --src-port 40001
A moment later its file is in demo/TSRN_ROOT/data/demo-node-1/ (DEMO02 and
DEMO03 are demo-node-2 and -3). A picture of that node's uploads, raw acceleration:
  build-demo/bin/tsn_plot demo/TSRN_ROOT/data/demo-node-1 --columns RAccX,RAccY,RAccZ -o demo/demo-node-1.png
Ten days of the simulated fleet sim-1 to sim-6 (a machine wearing, a battery
running low, a node gone silent), played in about 20 s:
  build-demo/bin/tsn_node_sim fleet --root demo/TSRN_ROOT --nodes 6 --story --rounds 40 --story-step 21600
then open http://127.0.0.1:14680/ in a browser on this machine.
More: build-demo/bin/tsn_node_sim --help, build-demo/bin/tsn_plot --help.

EOF
cd demo
exec ../build-demo/bin/tsn_base "$@"
