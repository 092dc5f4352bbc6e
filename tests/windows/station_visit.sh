#!/usr/bin/env bash
# One node's first contact and regular upload, served by a station and
# played by a node simulator, once with the reference programs and once with
# the program under test in place of one of them, with the same station
# root, the same node and the same sample times; the data files each run
# stores must be equal byte for byte, and the reboot control file must end
# each station with 99.
#
# Usage: station_visit.sh MODE WORK SIM STATION UNDER_TEST [RUNNER...]
#   MODE        station: UNDER_TEST is a tsn_base, visited by SIM
#               simulator: UNDER_TEST is a tsn_node_sim, visiting STATION
#   WORK        an empty folder to work in (made anew)
#   SIM         the reference node simulator (a Linux program); it also
#               provisions the node
#   STATION     the reference tsn_base (a Linux program)
#   UNDER_TEST  the program under test; with RUNNER (say wine64) it is run
#               through it. A station under test finds the filter library
#               named by TSN_TEST_FILTER_LIBRARY in its working folder.
# Both programs run in the station's folder, the station root given to the
# simulator as the relative path TSRN_ROOT. The stations listen on the fixed
# ports (TCP and UDP 14665, answers to 4000): one run at a time on a machine.
set -euo pipefail
mode=$1 work=$2
sim=$(realpath "$3") ref=$(realpath "$4") under_test=$(realpath "$5")
shift 5
runner=("$@")
case $mode in
  station | simulator) ;;
  *) echo "station_visit: unknown mode '$mode' (station or simulator)" >&2; exit 2 ;;
esac

rm -rf "$work"
mkdir -p "$work/proto"
proto=$work/proto/TSRN_ROOT
"$sim" provision --root "$proto" --nodes 1 --prefix WIN --tag-prefix win- >/dev/null
cat >"$proto/app_root.conf" <<'CONF'
APP_ROOT, app_folder
DATA_GEN, 0
DATA_SYNC, off
FILE_TYPE, csv
SAVE_ALL, yes
CONF
id=$(sed -n 's/^[^#].*, *\(WIN[0-9A-Za-z]*\).*/\1/p' "$proto/tags.conf" | head -1)
[ -n "$id" ] || { echo "station_visit: no node ID in tags.conf" >&2; exit 1; }

# Sample times on the hour and one hour later, in the past of any clock.
t1=1710378000
t2=$((t1 + 3600))

# run NAME: serves the two visits, ends the station with the reboot file,
# checks its exit code; the station's folder is $work/NAME. The station is
# $station_cmd, the simulator $sim_cmd (arrays, each with its runner).
run() {
  local name=$1
  local dir=$work/$name
  cp -r "$work/proto" "$dir"
  if [ "$mode" = station ] && [ "$name" = under_test ] && [ -n "${TSN_TEST_FILTER_LIBRARY:-}" ]; then
    cp "$TSN_TEST_FILTER_LIBRARY" "$dir/"
  fi
  (cd "$dir" && TZ=UTC exec "${station_cmd[@]}" </dev/null >"$dir/console.out" 2>&1) &
  local pid=$!
  # visit N STATE TIME SEED: one upload, its output in visitN.out.
  visit() {
    (cd "$dir" && TZ=UTC exec "${sim_cmd[@]}" upload --root TSRN_ROOT --id "$id" --state "$2" --sample-time "$3" \
       --seed "$4" </dev/null >"$dir/visit$1.out" 2>&1)
  }
  # The station answers time requests once it is up; the first visit waits
  # for that with its own retries.
  local ok=0
  for _ in $(seq 1 60); do
    if visit 1 first "$t1" 7; then
      ok=1
      break
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 1
  done
  if [ $ok -ne 1 ]; then
    echo "station_visit: $name: the first visit failed" >&2
    cat "$dir/visit1.out" "$dir/console.out" >&2 || true
    kill "$pid" 2>/dev/null || true
    return 1
  fi
  visit 2 regular "$t2" 8 || { echo "station_visit: $name: the regular visit failed" >&2; cat "$dir/visit2.out" >&2; }
  touch "$dir/TSRN_ROOT/reboot"
  local rc=0
  wait "$pid" || rc=$?
  if [ $rc -ne 99 ]; then
    echo "station_visit: $name ended with $rc, not 99" >&2
    cat "$dir/console.out" >&2
    return 1
  fi
  echo "station_visit: $name served both visits and ended with 99"
}

station_cmd=("$ref") sim_cmd=("$sim")
run reference
if [ "$mode" = station ]; then
  station_cmd=("${runner[@]}" "$under_test")
else
  sim_cmd=("${runner[@]}" "$under_test")
fi
run under_test

# The data files: the same names, the same bytes.
list() { (cd "$1/TSRN_ROOT/data" && find . -type f | sort); }
if [ "$(list "$work/reference")" != "$(list "$work/under_test")" ]; then
  echo "station_visit: the stored files differ:" >&2
  diff <(list "$work/reference") <(list "$work/under_test") >&2 || true
  exit 1
fi
count=0
while IFS= read -r f; do
  cmp "$work/reference/TSRN_ROOT/data/$f" "$work/under_test/TSRN_ROOT/data/$f"
  count=$((count + 1))
done < <(list "$work/reference")
[ $count -ge 2 ] || { echo "station_visit: only $count data file(s) stored" >&2; exit 1; }
echo "station_visit: $count data files equal byte for byte"
