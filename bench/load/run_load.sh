#!/usr/bin/env bash
# Load benchmark: starts the station headless in a temporary root, provisions
# N simulated nodes, runs them all at once with tsn_node_sim fleet, checks that
# every upload was stored, and prints uploads per second beside a plain TCP
# sink receiving the same bytes in the same run, and the station's peak
# resident memory.
#
#   bench/load/run_load.sh [NODES] [FILE_TYPE]     (defaults: 1000 summary_csv)
#   FILE_TYPE: summary_csv | csv (full CSV) | tsn
# Run from the repository root after a normal build (build/bin).
set -euo pipefail
nodes=${1:-1000}
file_type=${2:-summary_csv}
bin=${TSN_BIN:-$(cd "$(dirname "$0")/../.." && pwd)/build/bin}
work=$(mktemp -d /tmp/tsn_load.XXXXXX)
trap 'kill -TERM "${station:-0}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

root=$work/TSRN_ROOT
mkdir -p "$root"
case $file_type in
  summary_csv) params="FILE_TYPE, csv\nSUMMARY_CSV, yes" ;;
  csv) params="FILE_TYPE, csv" ;;
  tsn) params="FILE_TYPE, tsn" ;;
  *) echo "unknown file type $file_type" >&2; exit 2 ;;
esac
printf "APP_ROOT, app_folder\nDATA_GEN, 0\nDATA_SYNC, off\nSAVE_ALL, yes\n$params\n" >"$root/app_root.conf"
"$bin/tsn_node_sim" provision --root "$root" --nodes "$nodes" >/dev/null

(cd "$work" && exec "$bin/tsn_base" </dev/null >"$work/station.out" 2>&1) &
station=$!
for _ in $(seq 100); do grep -q "LOG_Q Consumer starting" "$work/station.out" 2>/dev/null && break; sleep 0.1; done
pid=$station  # the subshell exec'd the station: its own pid, never another station's

"$bin/tsn_node_sim" fleet --root "$root" --nodes "$nodes" --concurrency "$nodes" --json >"$work/fleet.json" || true
count_stored() { find "$root/data" -type f \( -name '*.csv' -o -name '*.tsn' \) 2>/dev/null | wc -l; }
# The last workers may still be writing when the fleet has its last reply.
for _ in $(seq 300); do [[ $(count_stored) -ge $nodes ]] && break; sleep 0.1; done
stored=$(count_stored)
# The store rate from the first stored file to the last (their modification
# times), so no wait of this script counts in it.
span=$(find "$root/data" -type f \( -name '*.csv' -o -name '*.tsn' \) -printf '%T@\n' 2>/dev/null |
  sort -n | awk 'NR == 1 { first = $1 } { last = $1 } END { printf "%.3f", (NR > 1 ? last - first : 0) }')
hwm=$(grep VmHWM "/proc/$pid/status" 2>/dev/null | awk '{print $2, $3}')
kill -TERM "$station"; wait "$station" || true

python3 - "$work/fleet.json" "$nodes" "$stored" "$hwm" "$file_type" "$span" <<'PY'
import json, sys
f = json.load(open(sys.argv[1]))
nodes, stored, hwm, kind, span = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5], float(sys.argv[6])
rate = f"{(stored - 1) / span:.1f} uploads/s stored" if span > 0 else "no rate (fewer than two files)"
print(f"station, {nodes} nodes at once, {kind}: {f['succeeded']} visits ok, {f['failed']} failed, "
      f"{stored} files stored, the first to the last in {span:.2f} s: {rate} "
      f"(node visits alone: {f['uploads_per_s']:.1f}/s), peak RSS {hwm}")
from collections import Counter
for (stage, err), n in Counter((x["stage"], x["error"]) for x in f.get("failures", [])).most_common(5):
    print(f"  failed at {stage}: {err} (x{n} of the first 50 listed)")
for k in ("time_ms", "session_ms"):
    p = f[k]
    print(f"  {k}: p50 {p['p50']:.2f}  p90 {p['p90']:.2f}  p99 {p['p99']:.2f}  max {p['max']:.2f}")
PY
"$bin/tcp_sink" --uploads "$nodes" --concurrency "$nodes"
