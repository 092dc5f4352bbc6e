#!/usr/bin/env bash
# The station as an administrator gets it: installed with cmake --install, or
# from the Debian package. Every check works in a fresh temporary folder that
# is removed at the end, and runs the programs with LD_LIBRARY_PATH unset, so
# they find their libraries through their own RUNPATH only.
#
#   install_test.sh tree    BUILD SOURCE VERSION   the installed tree: files, SONAME links,
#                                                  RUNPATH, unit, manual page; --version and
#                                                  --check-config; a tree without the
#                                                  libsigfilt.so link refuses to start
#   install_test.sh station BUILD SOURCE VERSION   the installed station, moved elsewhere,
#                                                  starts headless (standard input /dev/null)
#                                                  and stops on SIGTERM with 98 (binds the
#                                                  station ports)
#   install_test.sh deb     BUILD SOURCE VERSION   cpack -G DEB: control fields, contents,
#                                                  maintainer scripts; the extracted programs run
set -euo pipefail

mode=$1 build=$2 source=$3 version=$4
major=${version%%.*}
unset LD_LIBRARY_PATH
export NO_COLOR=1

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tsn_install_test.XXXXXX")
station_pid=
cleanup() {
  if [ -n "$station_pid" ]; then kill -KILL "$station_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { echo "ok: $*"; }

# Installs the build tree into $1.
install_into() {
  cmake --install "$build" --prefix "$1" >"$tmp/install.log" || { cat "$tmp/install.log"; fail "cmake --install"; }
}

# A tiny station root (three demo nodes) in the working directory $1.
make_station() {
  bash "$source/scripts/make_demo_station" "$1" >/dev/null
}

# Runs "$@" in the working directory $dir; its exit code in $rc, output in $out.
run_in() {
  local dir=$1; shift
  rc=0
  out=$(cd "$dir" && "$@" </dev/null 2>&1) || rc=$?
}

# The library lib$1.so of the tree $2: the namelink to the SONAME link to the
# versioned file, whose SONAME is the major version's.
check_library() {
  local name=$1 lib=$2
  local file=lib$name.so.$version soname=lib$name.so.$major
  [ -f "$lib/$file" ] && [ ! -L "$lib/$file" ] || fail "$lib/$file is missing"
  [ "$(readlink "$lib/$soname")" = "$file" ] || fail "$lib/$soname does not link to $file"
  [ "$(readlink "$lib/lib$name.so")" = "$soname" ] || fail "$lib/lib$name.so does not link to $soname"
  readelf -d "$lib/$file" | grep -q "SONAME.*\[$soname\]" || fail "$lib/$file has not the SONAME $soname"
  ok "lib$name.so -> $soname -> $file"
}

# The programs of a tree: exactly these three, nothing of the tests, benchmarks
# or fuzzers.
check_programs() {
  local bin=$1 listed
  listed=$(cd "$bin" && ls | sort | tr '\n' ' ')
  [ "$listed" = "tsn_base tsn_node_sim tsn_plot " ] || fail "$bin holds: $listed"
  ok "programs: $listed"
}

check_tree() {
  local prefix=$1
  check_programs "$prefix/bin"
  check_library sigfilt "$prefix/lib"
  check_library densgrid "$prefix/lib"
  [ "$(cd "$prefix/lib" && ls -d lib32 *32* 2>/dev/null)" = "" ] || fail "32-bit libraries installed"
  for f in include/sigfilt.h include/densgrid.h share/man/man1/tsn_base.1 share/doc/tsn-base/README.md \
      lib/systemd/system/tsn_base.service; do
    [ -s "$prefix/$f" ] || fail "$prefix/$f is missing"
  done
  ok "headers, manual page, README and unit are there"
  for p in tsn_base tsn_node_sim tsn_plot; do
    readelf -d "$prefix/bin/$p" | grep -q 'RUNPATH.*\[\$ORIGIN/\.\./lib\]' || fail "$p: RUNPATH is not \$ORIGIN/../lib"
  done
  ok "RUNPATH \$ORIGIN/../lib"
}

check_unit() {
  local unit=$1 bin=$2
  grep -qx "ExecStart=$bin/tsn_base" "$unit" || fail "$unit does not start $bin/tsn_base: $(grep ExecStart "$unit")"
  ok "unit starts $bin/tsn_base"
}

case $mode in
tree)
  prefix=$tmp/prefix
  install_into "$prefix"
  check_tree "$prefix"
  check_unit "$prefix/lib/systemd/system/tsn_base.service" "$prefix/bin"
  if command -v systemd-analyze >/dev/null; then
    # verify runs man for Documentation=man:tsn_base(1) and checks ExecStart.
    MANPATH=$prefix/share/man systemd-analyze verify "$prefix/lib/systemd/system/tsn_base.service" \
      || fail "systemd-analyze verify"
    ok "systemd-analyze verify"
  fi
  if command -v groff >/dev/null; then
    warnings=$(groff -ww -z -man "$prefix/share/man/man1/tsn_base.1" 2>&1)
    [ -z "$warnings" ] || fail "manual page: $warnings"
    ok "manual page formats without warnings"
  fi

  run_in "$tmp" "$prefix/bin/tsn_base" --version
  [ "$rc" = 0 ] && [ "$out" = "tsn_base $version" ] || fail "tsn_base --version: exit $rc: $out"
  run_in "$tmp" "$prefix/bin/tsn_plot" --version
  [ "$rc" = 0 ] || fail "tsn_plot (links libdensgrid.so.$major) --version: exit $rc: $out"
  make_station "$tmp/work"
  run_in "$tmp/work" "$prefix/bin/tsn_base" --check-config
  [ "$rc" = 0 ] || fail "tsn_base --check-config: exit $rc: $out"
  ok "installed tsn_base: --version, --check-config: $(tail -n 1 <<<"$out")"

  # The station opens the filter library by its unversioned name: without
  # that link it cannot start (and fails before it binds any port).
  cp -a "$prefix" "$tmp/broken"
  rm "$tmp/broken/lib/libsigfilt.so"
  make_station "$tmp/work-broken"
  run_in "$tmp/work-broken" "$tmp/broken/bin/tsn_base"
  [ "$rc" = 1 ] && grep -q "libsigfilt.so cannot be loaded" <<<"$out" \
    || fail "tsn_base without lib/libsigfilt.so: exit $rc: $out"
  ok "without the libsigfilt.so link: exit 1, \"$(grep -m1 -o 'libsigfilt.so cannot be loaded' <<<"$out")\""
  ;;

station)
  # Installed, then moved: the programs find their libraries relative to
  # themselves, wherever the tree lies.
  install_into "$tmp/staged"
  mv "$tmp/staged" "$tmp/moved"
  prefix=$tmp/moved
  make_station "$tmp/work"
  # Another station (outside this test's lock) may still hold the ports.
  if command -v ss >/dev/null; then
    for _ in $(seq 1 150); do
      [ -z "$(ss -Htuln 'sport = :14665')" ] && break
      sleep 0.1
    done
  fi
  (cd "$tmp/work" && exec "$prefix/bin/tsn_base" </dev/null >"$tmp/station.out" 2>"$tmp/station.err") &
  station_pid=$!
  for _ in $(seq 1 100); do
    grep -q "Starting tessarin Base Station $version" "$tmp/station.out" && break
    kill -0 "$station_pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q "Starting tessarin Base Station $version" "$tmp/station.out" \
    || fail "no start line; output: $(cat "$tmp/station.out" "$tmp/station.err")"
  grep -q "key menu is off" "$tmp/station.out" || fail "no word about the key menu being off"
  for _ in $(seq 1 100); do
    grep -q "Listening on TCP port 14665" "$tmp/station.out" && break
    sleep 0.1
  done
  ok "installed station started headless: $(grep -m1 'Starting' "$tmp/station.out")"
  kill -TERM "$station_pid"
  rc=0
  wait "$station_pid" || rc=$?
  station_pid=
  [ "$rc" = 98 ] || fail "exit $rc after SIGTERM; output: $(cat "$tmp/station.out" "$tmp/station.err")"
  [ ! -e "$tmp/work/TSRN_ROOT/private/pid" ] || fail "pid file left after SIGTERM"
  ok "SIGTERM: exit 98"
  ;;

deb)
  (cd "$build" && cpack -G DEB -B "$tmp/pkg" >"$tmp/cpack.log") || { cat "$tmp/cpack.log"; fail "cpack -G DEB"; }
  deb=$(ls "$tmp"/pkg/*.deb)
  [ "$(basename "$deb")" = "tsn-base_${version}_amd64.deb" ] || fail "package file $(basename "$deb")"
  dpkg-deb -I "$deb" >"$tmp/info"
  grep -qx " Package: tsn-base" "$tmp/info" || fail "no Package line: $(cat "$tmp/info")"
  grep -qx " Version: $version" "$tmp/info" || fail "no Version line: $(cat "$tmp/info")"
  depends=$(grep "^ Depends:" "$tmp/info") || fail "no Depends line: $(cat "$tmp/info")"
  # The package names alone, one a line.
  names=$(sed 's/^ Depends://; s/([^)]*)//g; s/[ ]//g' <<<"$depends" | tr ',|' '\n\n')
  for dep in adduser libc6 libssl3 libstdc++6 libpng16-16; do
    grep -qxF "$dep" <<<"$names" || fail "$dep not in$depends"
  done
  ok "$(basename "$deb"):$depends"

  dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./||' >"$tmp/contents"
  for f in usr/bin/tsn_base usr/lib/libsigfilt.so usr/lib/systemd/system/tsn_base.service \
      usr/share/man/man1/tsn_base.1 usr/share/doc/tsn-base/README.md usr/include/sigfilt.h; do
    grep -qx "$f" "$tmp/contents" || fail "$f not in the package"
  done
  ok "package lists $(wc -l <"$tmp/contents") entries under /usr"

  # Maintainer scripts: valid shell, executable, and the postinst makes the
  # user and the state folder in a container without systemd, calling stubs
  # in place of the commands that would change the system.
  dpkg-deb -e "$deb" "$tmp/control"
  for s in postinst prerm postrm; do
    [ -x "$tmp/control/$s" ] || fail "$s is not in the package or not executable"
    sh -n "$tmp/control/$s" || fail "$s is not valid shell"
  done
  mkdir "$tmp/stubs"
  for c in getent adduser install systemctl; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n[ %s != getent ] || exit 2\n' "$c" "$tmp/calls" "$c" >"$tmp/stubs/$c"
    chmod +x "$tmp/stubs/$c"
  done
  PATH=$tmp/stubs:$PATH sh "$tmp/control/postinst" configure "" || fail "postinst exited $?"
  grep -q "^adduser --system --group .* tsn$" "$tmp/calls" || fail "postinst made no system user: $(cat "$tmp/calls")"
  if [ ! -d /run/systemd/system ]; then
    ! grep -q "^systemctl" "$tmp/calls" || fail "postinst called systemctl without systemd: $(cat "$tmp/calls")"
    PATH=$tmp/stubs:$PATH sh "$tmp/control/prerm" remove || fail "prerm exited $?"
    PATH=$tmp/stubs:$PATH sh "$tmp/control/postrm" purge || fail "postrm exited $?"
  fi
  ok "maintainer scripts: $(tr '\n' ';' <"$tmp/calls")"

  dpkg-deb -x "$deb" "$tmp/root"
  check_programs "$tmp/root/usr/bin"
  check_library sigfilt "$tmp/root/usr/lib"
  check_library densgrid "$tmp/root/usr/lib"
  check_unit "$tmp/root/usr/lib/systemd/system/tsn_base.service" /usr/bin
  ! readelf -S "$tmp/root/usr/bin/tsn_base" | grep -q '\.debug_info' || fail "usr/bin/tsn_base is not stripped"
  run_in "$tmp" "$tmp/root/usr/bin/tsn_base" --version
  [ "$rc" = 0 ] && [ "$out" = "tsn_base $version" ] || fail "extracted tsn_base --version: exit $rc: $out"
  make_station "$tmp/work"
  run_in "$tmp/work" "$tmp/root/usr/bin/tsn_base" --check-config
  [ "$rc" = 0 ] || fail "extracted tsn_base --check-config: exit $rc: $out"
  run_in "$tmp" "$tmp/root/usr/bin/tsn_plot" --version
  [ "$rc" = 0 ] || fail "extracted tsn_plot --version: exit $rc: $out"
  ok "extracted programs run: tsn_base --version, --check-config, tsn_plot --version"
  ;;

*)
  echo "usage: install_test.sh tree|station|deb BUILD SOURCE VERSION" >&2
  exit 2
  ;;
esac
