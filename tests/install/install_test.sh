#!/usr/bin/env bash
# The station as an administrator gets it: installed with cmake --install, or
# from the Debian package. Every check works in a fresh temporary folder that
# is removed at the end, and runs the programs with LD_LIBRARY_PATH unset, so
# they find their libraries through their own RUNPATH only.
#
#   install_test.sh tree    BUILD SOURCE VERSION   the installed tree: files, SONAME links,
#                                                  RUNPATH, unit, compressed manual pages,
#                                                  copyright, changelog, example root;
#                                                  --version and --check-config; a tree
#                                                  without the libsigfilt.so link refuses
#                                                  to start
#   install_test.sh station BUILD SOURCE VERSION   the installed station, moved elsewhere,
#                                                  starts headless (standard input /dev/null)
#                                                  and stops on SIGTERM with 98 (binds the
#                                                  station ports)
#   install_test.sh deb     BUILD SOURCE VERSION   cpack -G DEB: tsn-base and tsn-base-dev,
#                                                  control fields (the maintainer the build
#                                                  was configured with, TSN_MAINTAINER),
#                                                  contents, shlibs, trigger, maintainer
#                                                  scripts, lintian without an error or a
#                                                  warning; the extracted programs run, the
#                                                  example root passes --check-config --strict
#                                                  once the test gives it key files
# systemd-analyze verify and groff (tree, deb) are skipped, with a
# message, where they are not installed; lintian (deb) is required
# (scripts/setup installs it).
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
  for f in include/sigfilt.h include/densgrid.h share/doc/tsn-base/README.md share/doc/tsn-base/docs/operator-guide.md \
      lib/systemd/system/tsn_base.service; do
    [ -s "$prefix/$f" ] || fail "$prefix/$f is missing"
  done
  ok "headers, README, the guide and unit are there"
  check_docs "$prefix"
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

# systemd-analyze verify of the unit $1 with the manual pages of $2 (verify
# runs man for Documentation=man:tsn_base(1) and checks ExecStart).
verify_unit() {
  local unit=$1 mandir=$2
  if ! command -v systemd-analyze >/dev/null; then
    echo "skipped: systemd-analyze verify (systemd-analyze is not installed)"
    return
  fi
  MANPATH=$mandir systemd-analyze verify "$unit" || fail "systemd-analyze verify $unit"
  ok "systemd-analyze verify (manual pages from $mandir)"
}

# A gzip file as Debian wants it: made with -n, so no file name and no time
# stamp in its header (the same bytes at every build).
check_gzip() {
  local file=$1 header
  header=$(od -An -tx1 -N8 "$file" | tr -d ' ')
  [ "$header" = 1f8b080000000000 ] || fail "$file: not gzip -n (header $header)"
  gzip -t "$file" || fail "$file: damaged"
}

# The documents of the tree or package root $1 (usr/ or a prefix): the three
# compressed manual pages, the copyright in the machine-readable format, the
# changelog whose newest entry is this version, the example station root
# with its key folder but without any key file.
check_docs() {
  local prefix=$1 page
  for page in tsn_base tsn_node_sim tsn_plot; do
    check_gzip "$prefix/share/man/man1/$page.1.gz"
    [ ! -e "$prefix/share/man/man1/$page.1" ] || fail "$prefix/share/man/man1/$page.1 is not compressed"
    if command -v groff >/dev/null; then
      warnings=$(zcat "$prefix/share/man/man1/$page.1.gz" | groff -ww -z -man 2>&1)
      [ -z "$warnings" ] || fail "manual page $page.1: $warnings"
    fi
  done
  command -v groff >/dev/null || echo "skipped: the manual pages formatted by groff (groff is not installed)"
  ok "manual pages tsn_base.1.gz, tsn_node_sim.1.gz, tsn_plot.1.gz (gzip -n$(command -v groff >/dev/null && echo ', no groff warning'))"

  local doc=$prefix/share/doc/tsn-base
  head -n 1 "$doc/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    || fail "$doc/copyright is not in the machine-readable format: $(head -n 1 "$doc/copyright")"
  grep -q '^Files: \*$' "$doc/copyright" && grep -q '^License: ' "$doc/copyright" \
    || fail "$doc/copyright has no Files: * paragraph with its License"
  check_gzip "$doc/changelog.gz"
  local newest
  newest=$(zcat "$doc/changelog.gz" | dpkg-parsechangelog -l - -S Version) || fail "$doc/changelog.gz does not parse"
  [ "$newest" = "$version" ] || fail "$doc/changelog.gz: the newest entry is $newest, not $version"
  ok "copyright (machine-readable), changelog.gz (newest entry $newest)"

  local example=$doc/examples/TSRN_ROOT f
  for f in app_root.conf tags.conf schedule.conf connection_keys/README; do
    [ -s "$example/$f" ] || fail "$example/$f is missing"
  done
  [ -z "$(find "$doc/examples" -name '*.key')" ] || fail "key files in $doc/examples: $(find "$doc/examples" -name '*.key')"
  ok "example station root without key files"
}

# Copies the example station root of the doc folder $1 into the working
# directory $2 and gives every node of its tags.conf a key file of random
# bytes (the ID filled up with NUL bytes to 16 bytes, then 64 key bytes),
# and makes its application folder, as the operator does.
example_station() {
  local example=$1/examples/TSRN_ROOT work=$2 id
  mkdir -p "$work/app_folder"
  cp -r "$example" "$work/TSRN_ROOT"
  nodes=0
  for id in $(sed -n 's/^[^#][^,]*, *\([^ ]*\) *$/\1/p' "$work/TSRN_ROOT/tags.conf"); do
    { printf '%s' "$id"; head -c $((16 - ${#id})) /dev/zero; head -c 64 /dev/urandom; } \
      >"$work/TSRN_ROOT/connection_keys/$id.key"
    chmod 600 "$work/TSRN_ROOT/connection_keys/$id.key"
    nodes=$((nodes + 1))
  done
  [ "$nodes" -gt 0 ] || fail "no node in $example/tags.conf"
}

case $mode in
tree)
  prefix=$tmp/prefix
  install_into "$prefix"
  check_tree "$prefix"
  check_unit "$prefix/lib/systemd/system/tsn_base.service" "$prefix/bin"
  verify_unit "$prefix/lib/systemd/system/tsn_base.service" "$prefix/share/man"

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
  deb=$tmp/pkg/tsn-base_${version}_amd64.deb
  dev=$tmp/pkg/tsn-base-dev_${version}_amd64.deb
  listed=$(cd "$tmp/pkg" && ls *.deb | tr '\n' ' ')
  [ "$listed" = "$(basename "$dev") $(basename "$deb") " ] || fail "package files: $listed"

  # Control fields of both: the maintainer the build was configured with,
  # a real address (not a host of its own like localhost).
  maintainer=$(sed -n 's/^TSN_MAINTAINER:STRING=//p' "$build/CMakeCache.txt")
  address='^[^<>]+ <[^<>@]+@[^<>@]+\.[a-z]+>$'
  [[ $maintainer =~ $address ]] || fail "TSN_MAINTAINER is not \"Name <address>\": $maintainer"
  for f in "$deb" "$dev"; do
    [ "$(dpkg-deb -f "$f" Maintainer)" = "$maintainer" ] || fail "$(basename "$f"): Maintainer: $(dpkg-deb -f "$f" Maintainer)"
    [ "$(dpkg-deb -f "$f" Version)" = "$version" ] || fail "$(basename "$f"): Version: $(dpkg-deb -f "$f" Version)"
  done
  [ "$(dpkg-deb -f "$deb" Package)" = tsn-base ] || fail "no Package tsn-base: $(dpkg-deb -f "$deb")"
  [ "$(dpkg-deb -f "$dev" Package)" = tsn-base-dev ] || fail "no Package tsn-base-dev: $(dpkg-deb -f "$dev")"
  [ "$(dpkg-deb -f "$dev" Depends)" = "tsn-base (= $version)" ] || fail "tsn-base-dev Depends: $(dpkg-deb -f "$dev" Depends)"
  depends=$(dpkg-deb -f "$deb" Depends) || fail "no Depends line: $(dpkg-deb -f "$deb")"
  # The package names alone, one a line.
  names=$(sed 's/([^)]*)//g; s/[ ]//g' <<<"$depends" | tr ',|' '\n\n')
  for dep in adduser libc6 libssl3 libstdc++6 libpng16-16; do
    grep -qxF "$dep" <<<"$names" || fail "$dep not in $depends"
  done
  ok "$(basename "$deb"), $(basename "$dev"); Maintainer: $maintainer; Depends: $depends"

  dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./||' >"$tmp/contents"
  dpkg-deb -c "$dev" | awk '{print $6}' | sed 's|^\./||' >"$tmp/dev-contents"
  for f in usr/bin/tsn_base usr/lib/libsigfilt.so usr/lib/libsigfilt.so.$major usr/lib/libdensgrid.so.$major \
      usr/lib/systemd/system/tsn_base.service usr/share/man/man1/tsn_base.1.gz usr/share/doc/tsn-base/README.md \
      usr/share/doc/tsn-base/copyright usr/share/doc/tsn-base/changelog.gz usr/share/doc/tsn-base/docs/operator-guide.md \
      usr/share/doc/tsn-base/examples/TSRN_ROOT/connection_keys/ usr/share/lintian/overrides/tsn-base; do
    grep -qx "$f" "$tmp/contents" || fail "$f not in tsn-base"
  done
  # Headers and the link-time namelink only in tsn-base-dev; there, nothing
  # but them and its doc folder.
  ! grep -E '^usr/include/.|^usr/lib/libdensgrid\.so$' "$tmp/contents" || fail "tsn-base holds files of tsn-base-dev"
  files=$(grep -v '/$' "$tmp/dev-contents" | sort | tr '\n' ' ')
  [ "$files" = "usr/include/densgrid.h usr/include/sigfilt.h usr/lib/libdensgrid.so usr/share/doc/tsn-base-dev/changelog.gz usr/share/doc/tsn-base-dev/copyright " ] \
    || fail "tsn-base-dev holds: $files"
  ! grep -E '\.key$|\.1$' "$tmp/contents" "$tmp/dev-contents" || fail "a key file or an uncompressed manual page in a package"
  ok "tsn-base lists $(wc -l <"$tmp/contents") entries under /usr, tsn-base-dev: $files"

  # The libraries' shlibs (a package linking them depends on this version or
  # later) and the trigger that runs ldconfig.
  dpkg-deb -e "$deb" "$tmp/control"
  printf 'libdensgrid %s tsn-base (>= %s)\nlibsigfilt %s tsn-base (>= %s)\n' "$major" "$version" "$major" "$version" >"$tmp/shlibs"
  diff "$tmp/shlibs" "$tmp/control/shlibs" || fail "shlibs differ from the above"
  [ "$(grep -v '^#' "$tmp/control/triggers")" = "activate-noawait ldconfig" ] || fail "triggers: $(cat "$tmp/control/triggers")"
  ok "shlibs: $(tr '\n' ';' <"$tmp/control/shlibs") triggers: $(cat "$tmp/control/triggers")"

  # Maintainer scripts: valid shell, executable, and the postinst makes the
  # user and the state folder in a container without systemd, calling stubs
  # in place of the commands that would change the system.
  for s in postinst prerm postrm; do
    [ -x "$tmp/control/$s" ] || fail "$s is not in the package or not executable"
    sh -n "$tmp/control/$s" || fail "$s is not valid shell"
  done
  mkdir "$tmp/stubs"
  for c in getent adduser install systemctl deb-systemd-invoke deb-systemd-helper; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n[ %s != getent ] || exit 2\n' "$c" "$tmp/calls" "$c" >"$tmp/stubs/$c"
    chmod +x "$tmp/stubs/$c"
  done
  PATH=$tmp/stubs:$PATH sh "$tmp/control/postinst" configure "" || fail "postinst exited $?"
  grep -q "^adduser --system --group .* tsn$" "$tmp/calls" || fail "postinst made no system user: $(cat "$tmp/calls")"
  if [ ! -d /run/systemd/system ]; then
    ! grep -q "^systemctl\|^deb-systemd" "$tmp/calls" || fail "postinst called systemd without systemd: $(cat "$tmp/calls")"
    PATH=$tmp/stubs:$PATH sh "$tmp/control/prerm" remove || fail "prerm exited $?"
    grep -qx "deb-systemd-helper disable tsn_base.service" "$tmp/calls" || fail "prerm did not disable the unit: $(cat "$tmp/calls")"
    PATH=$tmp/stubs:$PATH sh "$tmp/control/postrm" purge || fail "postrm exited $?"
    grep -qx "deb-systemd-helper purge tsn_base.service" "$tmp/calls" || fail "postrm purge kept the unit's state: $(cat "$tmp/calls")"
  fi
  ok "maintainer scripts: $(tr '\n' ';' <"$tmp/calls")"

  command -v lintian >/dev/null || fail "lintian is not installed (scripts/setup installs it)"
  started=$SECONDS
  # Overridden tags are left out (with --show-overrides they would count for
  # --fail-on); info tags are shown only to catch an override that no longer
  # matches.
  rc=0
  lintian --display-info --fail-on error,warning "$deb" "$dev" >"$tmp/lintian.out" 2>&1 || rc=$?
  if [ "$rc" != 0 ] || grep -E '^[EW]: |unused-override|mismatched-override' "$tmp/lintian.out"; then
    cat "$tmp/lintian.out"
    fail "lintian: exit $rc"
  fi
  ok "lintian: no error, no warning, every override used (in $((SECONDS - started)) s)"

  dpkg-deb -x "$deb" "$tmp/root"
  check_programs "$tmp/root/usr/bin"
  check_library sigfilt "$tmp/root/usr/lib"
  dpkg-deb -x "$dev" "$tmp/root"
  check_library densgrid "$tmp/root/usr/lib"
  check_docs "$tmp/root/usr"
  check_unit "$tmp/root/usr/lib/systemd/system/tsn_base.service" /usr/bin
  # The packaged unit, with the program where it was extracted.
  sed "s|^ExecStart=/usr/bin/|ExecStart=$tmp/root/usr/bin/|" "$tmp/root/usr/lib/systemd/system/tsn_base.service" \
    >"$tmp/tsn_base.service"
  verify_unit "$tmp/tsn_base.service" "$tmp/root/usr/share/man"
  ! readelf -S "$tmp/root/usr/bin/tsn_base" | grep -q '\.debug_info' || fail "usr/bin/tsn_base is not stripped"
  run_in "$tmp" "$tmp/root/usr/bin/tsn_base" --version
  [ "$rc" = 0 ] && [ "$out" = "tsn_base $version" ] || fail "extracted tsn_base --version: exit $rc: $out"
  make_station "$tmp/work"
  run_in "$tmp/work" "$tmp/root/usr/bin/tsn_base" --check-config
  [ "$rc" = 0 ] || fail "extracted tsn_base --check-config: exit $rc: $out"
  run_in "$tmp" "$tmp/root/usr/bin/tsn_plot" --version
  [ "$rc" = 0 ] || fail "extracted tsn_plot --version: exit $rc: $out"
  ok "extracted programs run: tsn_base --version, --check-config, tsn_plot --version"

  # The example root as an operator starts from it: copied, key files added.
  example_station "$tmp/root/usr/share/doc/tsn-base" "$tmp/example"
  run_in "$tmp/example" "$tmp/root/usr/bin/tsn_base" --check-config --strict
  [ "$rc" = 0 ] && grep -q "$nodes registered node(s), 0 finding(s)" <<<"$out" \
    || fail "the example root with $nodes key files: --check-config --strict: exit $rc: $out"
  ok "example root with $nodes key files: $(tail -n 1 <<<"$out")"
  ;;

*)
  echo "usage: install_test.sh tree|station|deb BUILD SOURCE VERSION" >&2
  exit 2
  ;;
esac
