#!/usr/bin/env bash
# Load benchmark: starts the station headless in a temporary root, provisions
# N simulated nodes, runs them all at once with tsn_node_sim fleet, checks that
# every upload was stored, and prints uploads per second and the station's
# peak resident memory and processor time per upload. Then the same fleet
# visits the protocol's floor (floor_server: the same round trips on one
# epoll loop, nothing stored) on the same ports, and one table sets each
# step's p50 and p99 at the station beside the floor's; the store rate is
# set beside plain writers storing as many files of the same size on the
# same file system (fsync_writers), and the uploads beside a plain TCP sink
# receiving the same bytes (tcp_sink).
#
#   bench/load/run_load.sh [NODES] [FILE_TYPE] [ROUNDS]   (defaults: 1000 summary_csv 1)
#   FILE_TYPE: summary_csv | csv (full CSV) | tsn
#   ROUNDS: visits of each node, one after the other (1 node, 20 rounds: a
#   node alone, past the first visit after the start)
#   TSN_DATA_SYNC=on: every data file is also copied into the application folder
# Run from the repository root after a normal build (build/bin), in a network
# namespace of its own so that no other run holds the ports:
#   unshare -n sh -c 'ip link set lo up; bench/load/run_load.sh 200 summary_csv'
set -euo pipefail
nodes=${1:-1000}
file_type=${2:-summary_csv}
rounds=${3:-1}
data_sync=${TSN_DATA_SYNC:-off}
bin=${TSN_BIN:-$(cd "$(dirname "$0")/../.." && pwd)/build/bin}
work=$(mktemp -d /tmp/tsn_load.XXXXXX)
station= floor=
trap 'for p in $station $floor; do kill -TERM "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"' EXIT

root=$work/TSRN_ROOT
mkdir -p "$root"
case $file_type in
  summary_csv) params="FILE_TYPE, csv\nSUMMARY_CSV, yes" ;;
  csv) params="FILE_TYPE, csv" ;;
  tsn) params="FILE_TYPE, tsn" ;;
  *) echo "unknown file type $file_type" >&2; exit 2 ;;
esac
printf "APP_ROOT, app_folder\nDATA_GEN, 0\nDATA_SYNC, $data_sync\nSAVE_ALL, yes\n$params\n" >"$root/app_root.conf"
"$bin/tsn_node_sim" provision --root "$root" --nodes "$nodes" >/dev/null

# Processor time of a process so far, in clock ticks: utime + stime, the
# fields after the command name (which may hold spaces) in /proc/PID/stat.
cpu_ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }

(cd "$work" && exec "$bin/tsn_base" </dev/null >"$work/station.out" 2>&1) &
station=$!
for _ in $(seq 100); do grep -q "LOG_Q Consumer starting" "$work/station.out" 2>/dev/null && break; sleep 0.1; done
pid=$station  # the subshell exec'd the station: its own pid, never another station's

ticks0=$(cpu_ticks "$pid")
"$bin/tsn_node_sim" fleet --root "$root" --nodes "$nodes" --concurrency "$nodes" --rounds "$rounds" --json >"$work/fleet.json" || true
data_files() { find "$root/data" -type f \( -name '*.csv' -o -name '*.tsn' \) "$@" 2>/dev/null; }
count_stored() { data_files | wc -l; }
# The last workers may still be writing when the fleet has its last reply.
for _ in $(seq 300); do [[ $(count_stored) -ge $nodes ]] && break; sleep 0.1; done
stored=$(count_stored)
# The store rate from the first stored file to the last (their modification
# times), so no wait of this script counts in it.
span=$(data_files -printf '%T@\n' |
  sort -n | awk 'NR == 1 { first = $1 } { last = $1 } END { printf "%.3f", (NR > 1 ? last - first : 0) }')
avg_bytes=$(data_files -printf '%s\n' | awk '{ s += $1 } END { printf "%d", (NR > 0 ? s / NR : 0) }')
hwm=$(grep VmHWM "/proc/$pid/status" 2>/dev/null | awk '{print $2, $3}')
# From the fleet's start to now, when every upload is stored.
ticks=$(($(cpu_ticks "$pid") - ticks0))
hz=$(getconf CLK_TCK)
kill -TERM "$station"; wait "$station" || true
station=

# The same fleet against the floor, on the ports the station freed.
"$bin/floor_server" --root "$root" >"$work/floor.out" 2>"$work/floor.err" &
floor=$!
for _ in $(seq 100); do grep -q "floor server ready" "$work/floor.out" 2>/dev/null && break; sleep 0.1; done
if ! grep -q "floor server ready" "$work/floor.out"; then
  echo "floor_server did not start:" >&2; cat "$work/floor.err" >&2; exit 1
fi
floor_ticks0=$(cpu_ticks "$floor")
"$bin/tsn_node_sim" fleet --root "$root" --nodes "$nodes" --concurrency "$nodes" --rounds "$rounds" --json >"$work/floor.json" || true
floor_ticks=$(($(cpu_ticks "$floor") - floor_ticks0))
kill -TERM "$floor"; wait "$floor" || true
floor=

# Plain writers storing as many files of the same size, on the same file system.
writers=0
if [[ $stored -gt 0 ]]; then
  writers=$("$bin/fsync_writers" --dir "$work" --files "$stored" --bytes "$avg_bytes" --json |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["files_per_s"])')
fi

python3 - "$work/fleet.json" "$work/floor.json" "$nodes" "$stored" "$hwm" "$file_type" "$span" "$ticks" \
  "$hz" "$avg_bytes" "$writers" "$(cat "$work/floor.err")" "$floor_ticks" <<'PY'
import json, sys
from collections import Counter
f, g = json.load(open(sys.argv[1])), json.load(open(sys.argv[2]))
nodes, stored, hwm, kind, span = int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6], float(sys.argv[7])
ticks, hz, avg_bytes, writers, floor_says = int(sys.argv[8]), int(sys.argv[9]), int(sys.argv[10]), float(sys.argv[11]), sys.argv[12]
floor_ticks = int(sys.argv[13])
store_rate = (stored - 1) / span if span > 0 else 0.0
rate = f"{store_rate:.1f} uploads/s stored" if span > 0 else "no rate (fewer than two files)"
print(f"station, {nodes} nodes at once, {kind}: {f['succeeded']} visits ok, {f['failed']} failed, "
      f"{stored} files stored, the first to the last in {span:.2f} s: {rate} "
      f"(node visits alone: {f['uploads_per_s']:.1f}/s), peak RSS {hwm}")
print(f"floor: {g['succeeded']} visits ok, {g['failed']} failed (node visits alone: {g['uploads_per_s']:.1f}/s); "
      f"{floor_says.removeprefix('floor server: ')}")
for name, run in (("station", f), ("floor", g)):
    for (stage, err), n in Counter((x["stage"], x["error"]) for x in run.get("failures", [])).most_common(3):
        print(f"  {name} failed at {stage}: {err} (x{n} of the first 50 listed)")
print(f"  {'step (ms)':<10} {'station p50':>11} {'p99':>8} {'floor p50':>10} {'p99':>8} {'p50 ratio':>10}")
for step in ("time", "connect", "challenge", "record", "block", "close", "session"):
    s, l = f[step + "_ms"], g[step + "_ms"]
    ratio = f"{s['p50'] / l['p50']:.2f}" if l["count"] and s["count"] and l["p50"] > 0 else "-"
    print(f"  {step:<10} {s['p50']:>11.2f} {s['p99']:>8.2f} {l['p50']:>10.2f} {l['p99']:>8.2f} {ratio:>10}")
def cpu_per(t, n):  # processor time per upload from t clock ticks over n uploads
    if n == 0:
        return "-"
    return f"{1000 * t / hz / n:.2f} ms" if t > 0 else f"under {1000 / hz / n:.2f} ms"
cpu_ratio = f": ratio {(ticks / f['accepted']) / (floor_ticks / g['accepted']):.1f}" if (
    f["accepted"] and ticks and floor_ticks and g["accepted"]) else ""
print(f"CPU user+system per upload: station {cpu_per(ticks, f['accepted'])} ({ticks} ticks of {1000 / hz:.0f} ms, "
      f"the fleet's start to the last file stored), floor {cpu_per(floor_ticks, g['accepted'])} "
      f"({floor_ticks} ticks){cpu_ratio}")
station_store = f"{store_rate:.1f} files/s" if store_rate > 0 else rate
floor_store = f"{writers:.1f} files/s" if writers > 0 else "not run"
ratio = f": ratio {store_rate / writers:.2f}" if store_rate > 0 and writers > 0 else ""
print(f"store: station {station_store}, fsync_writers (4 writers, {stored} files of {avg_bytes} bytes) "
      f"{floor_store}{ratio}")
PY
"$bin/tcp_sink" --uploads "$nodes" --concurrency "$nodes"