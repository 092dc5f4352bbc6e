#!/usr/bin/env bash
# One node's first contact and regular upload, served once by a reference
# station and once by the station under test, with the same station root,
# the same node and the same sample times; the data files each stores must be
# equal byte for byte, and the reboot control file must end each with 99.
#
# Usage: station_visit.sh WORK SIM REF_STATION TEST_STATION [TEST_RUNNER...]
#   WORK          an empty folder to work in (made anew)
#   SIM           the node simulator (a Linux program)
#   REF_STATION   the reference tsn_base (a Linux program)
#   TEST_STATION  the tsn_base under test; with TEST_RUNNER (say wine64) it
#                 is run through it, and the filter library named by
#                 TSN_TEST_FILTER_LIBRARY is put in its working folder
# Both stations listen on the fixed ports (TCP and UDP 14665, answers to
# 4000): one run at a time on a machine.
set -euo pipefail
work=$1
sim=$(realpath "$2") ref=$(realpath "$3") under_test=$(realpath "$4")
shift 4
runner=("$@")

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

# run NAME STATION [RUNNER...]: serves the two visits, ends the station with
# the reboot file, checks its exit code; the station's folder is $work/NAME.
run() {
  local name=$1 station=$2
  shift 2
  local dir=$work/$name
  cp -r "$work/proto" "$dir"
  if [ $# -gt 0 ] && [ -n "${TSN_TEST_FILTER_LIBRARY:-}" ]; then
    cp "$TSN_TEST_FILTER_LIBRARY" "$dir/"
  fi
  (cd "$dir" && TZ=UTC exec "$@" "$station" </dev/null >"$dir/console.out" 2>&1) &
  local pid=$!
  # The station answers time requests once it is up; the first visit waits
  # for that with its own retries.
  local ok=0
  for _ in $(seq 1 60); do
    if TZ=UTC "$sim" upload --root "$dir/TSRN_ROOT" --id "$id" --state first --sample-time "$t1" \
         --seed 7 >"$dir/visit1.out" 2>&1; then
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
  TZ=UTC "$sim" upload --root "$dir/TSRN_ROOT" --id "$id" --state regular --sample-time "$t2" \
    --seed 8 >"$dir/visit2.out" 2>&1 || { echo "station_visit: $name: the regular visit failed" >&2; cat "$dir/visit2.out" >&2; }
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

run reference "$ref"
run under_test "$under_test" "${runner[@]}"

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
