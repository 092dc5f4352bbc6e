#!/usr/bin/env bash
# The web service beside the node path: the 1000-node burst of the load
# benchmark, run in turns without and with B simulated browsers that poll the
# fleet page's JSON (/api/v1/nodes and /api/v1/station) every second, as the
# page does, plus /metrics as a scraper would. Prints each run's session p50
# and p99 and the ratios of the runs with browsers to those without, in one
# station run (the same root, the same warm caches).
#
#   bench/web/run_browsers.sh [NODES] [BROWSERS] [PAIRS]   (defaults: 1000 50 6)
# Run from the repository root after a normal build (build/bin), in a network
# namespace of its own (the station's ports are fixed):
#   unshare -n sh -c 'ip link set lo up; bench/web/run_browsers.sh'
set -euo pipefail
nodes=${1:-1000}
browsers=${2:-50}
pairs=${3:-6}
bin=${TSN_BIN:-$(cd "$(dirname "$0")/../.." && pwd)/build/bin}
work=$(mktemp -d /tmp/tsn_browsers.XXXXXX)
station= poller=
trap 'for p in $poller $station; do kill -TERM "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"' EXIT

root=$work/TSRN_ROOT
mkdir -p "$root"
printf "APP_ROOT, app_folder\nDATA_GEN, 0\nSAVE_ALL, yes\nFILE_TYPE, summary_csv\n" >"$root/app_root.conf"
"$bin/tsn_node_sim" provision --root "$root" --nodes "$nodes" >/dev/null
(cd "$work" && exec "$bin/tsn_base" </dev/null >"$work/station.out" 2>&1) &
station=$!
for _ in $(seq 100); do grep -q "Web service on" "$work/station.out" 2>/dev/null && break; sleep 0.1; done
grep -q "Web service on" "$work/station.out" || { echo "the station's web service did not start" >&2; exit 1; }

# B threads, each fetching what one open fleet page fetches every second.
cat >"$work/poll.py" <<'PY'
import http.client, sys, threading, time
browsers, stop_file = int(sys.argv[1]), sys.argv[2]
answers, failures, lock = [0], [0], threading.Lock()
def browser(i):
    time.sleep(i / browsers)  # spread over the second, as real pages would be
    while True:
        t0 = time.monotonic()
        for path in ("/api/v1/nodes", "/api/v1/station", "/metrics"):
            try:
                c = http.client.HTTPConnection("127.0.0.1", 14680, timeout=10)
                c.request("GET", path)
                ok = c.getresponse().read() is not None
                c.close()
                with lock:
                    answers[0] += ok
            except OSError:
                with lock:
                    failures[0] += 1
        time.sleep(max(0.0, 1.0 - (time.monotonic() - t0)))
for i in range(browsers):
    threading.Thread(target=browser, args=(i,), daemon=True).start()
import os
while not os.path.exists(stop_file):
    time.sleep(0.1)
print(answers[0], failures[0])
PY

run_fleet() {  # $1: name of the run
  "$bin/tsn_node_sim" fleet --root "$root" --nodes "$nodes" --concurrency "$nodes" --seed "$RANDOM" --json \
    >"$work/$1.json" || true
}
run_fleet warmup  # the first visits after a start are unlike the later ones: not counted
runs=()
for p in $(seq "$pairs"); do
  run_fleet "alone$p"
  runs+=("alone$p")
  rm -f "$work/stop"
  python3 "$work/poll.py" "$browsers" "$work/stop" >"$work/poll$p.out" &
  poller=$!
  sleep 2  # every browser polling
  run_fleet "browsers$p"
  runs+=("browsers$p")
  touch "$work/stop"
  wait "$poller" || true
  poller=
done

python3 - "$work" "$nodes" "$browsers" "${runs[@]}" <<'PY'
import json, os, sys
work, nodes, browsers, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4:]
print(f"{nodes} nodes at once; {browsers} browsers polling /api/v1/nodes, /api/v1/station and /metrics every second")
print(f"  {'run':<10} {'ok':>5} {'failed':>6} {'session p50':>12} {'p99':>8} {'visit p50':>10} {'p99':>8}")
got = {}
for r in runs:
    f = json.load(open(os.path.join(work, r + ".json")))
    got[r] = f
    s, v = f["session_ms"], f["visit_ms"]
    print(f"  {r:<10} {f['succeeded']:>5} {f['failed']:>6} {s['p50']:>12.2f} {s['p99']:>8.2f} {v['p50']:>10.2f} {v['p99']:>8.2f}")
ratios = []
for r in runs:
    if r.startswith("browsers"):
        a, b = got["alone" + r[8:]], got[r]
        answers, failures = open(os.path.join(work, "poll" + r[8:] + ".out")).read().split()
        r50, r99 = b['session_ms']['p50'] / a['session_ms']['p50'], b['session_ms']['p99'] / a['session_ms']['p99']
        ratios.append((r50, r99))
        print(f"  pair {r[8:]}: session p50 ratio {r50:.2f}, p99 ratio {r99:.2f}; {answers} web answers, {failures} failed")
if ratios:
    mid = lambda xs: sorted(xs)[len(xs) // 2]
    print(f"  median of the pairs: session p50 ratio {mid([x for x, _ in ratios]):.2f}, "
          f"p99 ratio {mid([y for _, y in ratios]):.2f} (1.00: no difference; alone runs differ from each other too)")
PY
