#!/usr/bin/env python3
"""The commands of the README and of docs/ still run.

A fenced block of a document is checked when the line before it is a marker:

  <!-- checked: runs -->                          run it
  <!-- checked: runs while the demo station runs -->
                                                 run it while the demo station
                                                 runs in demo/
  <!-- checked: starts the station -->           run it in the background as
                                                 the station for the rest of
                                                 the document
  <!-- checked: options -->                      do not run it; check its
                                                 options and paths only

The blocks of one document that run are run in their order in one bash
(-e), as a reader would type them: variables and the working folder carry
on from block to block. They start in a fresh temporary folder that looks
like a checkout after ./run.sh: build-demo is the build under test, scripts
the sources' scripts, demo/ a demo station (scripts/make_demo_station). No
build/ is there: a command that needs ./test.sh's build cannot be marked
"runs". The build's bin folder comes first on PATH. Everything runs in a
private network namespace (the station's fixed ports are the test's own)
with /tmp and /srv on private tmpfs.

Every marked block, run or not, has the options it gives tsn_base,
tsn_node_sim (per command) and tsn_plot checked against that program's
--help, its paths into the source tree checked to exist, and each
build*/bin/<program> checked to be a program the build defines. Every
relative link of a document must name a file, and a heading where it names
one.

Usage: check_docs.py BIN_DIR SOURCE_DIR DOCUMENT...  (documents relative to
SOURCE_DIR). Prints "FAIL <document>:<line>: <why>" for each fault; exits 1
if there is one, 77 when no private namespace can be made.
"""
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

PROGRAMS = ("tsn_base", "tsn_node_sim", "tsn_plot")
SIM_COMMANDS = ("provision", "upload", "fleet", "help")
MARKER = re.compile(r"^\s*<!--\s*checked:\s*(.*?)\s*-->\s*$")
KINDS = {"runs": "run", "runs while the demo station runs": "demo",
         "starts the station": "station", "options": "options"}
SOURCE_PATH = re.compile(r"^(?:\./)?((?:scripts|bench|tests|tools|packaging|cmake|fuzz|sigfilt|densgrid|station)/[^\s]*"
                         r"|run\.sh|test\.sh)$")
BUILD_PROGRAM = re.compile(r"^(?:\.\./)?build[\w-]*/bin/([A-Za-z0-9_]+)(?:\.exe)?$")
SEPARATORS = {";", "&&", "||", "|", "&", "(", ")", "{", "}", "do", "then", "done"}
SKIP = 77
SCRIPT_TIMEOUT_S = 150


class Block:
    def __init__(self, doc, line, kind, text):
        self.doc, self.line, self.kind, self.text = doc, line, kind, text

    def where(self):
        return f"{self.doc}:{self.line}"


def read_blocks(source, doc, faults):
    """The marked blocks of a document; a marker not followed by a fence is a fault."""
    lines = open(os.path.join(source, doc), encoding="utf-8").read().split("\n")
    blocks, i = [], 0
    while i < len(lines):
        m = MARKER.match(lines[i])
        if not m:
            i += 1
            continue
        kind = KINDS.get(m.group(1))
        if kind is None:
            faults.append(f"{doc}:{i + 1}: unknown marker '{m.group(1)}'")
            i += 1
            continue
        if i + 1 >= len(lines) or not lines[i + 1].startswith("```"):
            faults.append(f"{doc}:{i + 1}: a marker must stand right before a fenced block")
            i += 1
            continue
        start = i + 2
        end = start
        while end < len(lines) and not lines[end].startswith("```"):
            end += 1
        blocks.append(Block(doc, start + 1, kind, "\n".join(lines[start:end]) + "\n"))
        i = end + 1
    return blocks


# ---- options and paths -----------------------------------------------------------

def commands_of(text):
    """Logical lines of a block: continuations joined, transcript prompts dropped."""
    text = text.replace("\\\n", " ")
    for raw in text.split("\n"):
        line = raw.strip()
        if line.startswith("$ "):
            line = line[2:]
        if line:
            yield line


def words_of(line):
    try:
        lexer = shlex.shlex(line, posix=True)
        lexer.whitespace_split = True
        lexer.commenters = "#"
        words = list(lexer)
    except ValueError:  # an open quote: a here-document line or prose
        words = line.split()
    out = []
    for w in words:
        if " " in w:  # sh -c '...': the quoted command line
            out.extend(words_of(w))
            out.append(";")
        else:
            out.append(w)
    return out


def program_invocations(words):
    """(program, command, options) for each call of one of PROGRAMS."""
    calls, i = [], 0
    while i < len(words):
        name = os.path.basename(words[i].strip("()"))
        name = name[:-4] if name.endswith(".exe") else name
        if name not in PROGRAMS:
            i += 1
            continue
        command, options = None, []
        i += 1
        while i < len(words):
            w = words[i]
            ends = w in SEPARATORS or w.endswith((";", ")"))
            w = w.rstrip(";)").strip("[]")
            if w.startswith("-") and not re.match(r"^-\d", w) and len(w) > 1:
                options.append(w.split("=", 1)[0])
            elif name == "tsn_node_sim" and command is None and not options and w and not ends:
                command = w
            elif name == "tsn_base" and not options and w and not ends and (
                    (command is None and w == "node") or command == "node"):
                command = w if command is None else command + " " + w  # tsn_base node add
            if ends:
                break
            i += 1
        calls.append((name, command, options))
    return calls


class HelpTexts:
    def __init__(self, bin_dir):
        self.bin_dir, self.cache = bin_dir, {}

    def text(self, program, command=None):
        key = (program, command)
        if key not in self.cache:
            argv = [os.path.join(self.bin_dir, program)] + (command.split() if command else []) + ["--help"]
            res = subprocess.run(argv, capture_output=True, text=True, timeout=30)
            self.cache[key] = res.stdout if res.returncode == 0 else None
        return self.cache[key]


def has_option(help_text, option):
    return re.search(r"(?<![\w-])" + re.escape(option) + r"(?![\w-])", help_text) is not None


def defined_programs(source):
    names = set()
    pattern = re.compile(r"add_executable\(\s*([A-Za-z0-9_]+)")
    for folder, dirs, files in os.walk(source):
        dirs[:] = [d for d in dirs if not d.startswith(("build", ".", "demo"))]
        for f in files:
            if f == "CMakeLists.txt" or f.endswith(".cmake"):
                names.update(pattern.findall(open(os.path.join(folder, f), encoding="utf-8").read()))
    return names


def check_words(block, helps, source, programs):
    faults = []
    for line in commands_of(block.text):
        words = words_of(line)
        for w in words:
            w = w.strip("()[]'\";")
            if SOURCE_PATH.match(w) and not os.path.exists(os.path.join(source, w.removeprefix("./"))):
                faults.append(f"{block.where()}: {w}: no such file in the source tree")
            m = BUILD_PROGRAM.match(w)
            if m and m.group(1) not in programs:
                faults.append(f"{block.where()}: {w}: the build makes no program {m.group(1)}")
        for program, command, options in program_invocations(words):
            if program == "tsn_node_sim" and command is not None:
                if command.startswith("-") or command not in SIM_COMMANDS:
                    faults.append(f"{block.where()}: tsn_node_sim has no command '{command}'")
                    continue
            help_text = helps.text(program, command if command != "help" else None)
            if help_text is None:
                faults.append(f"{block.where()}: {program} {command or ''} --help fails")
                continue
            for option in options:
                if not has_option(help_text, option):
                    shown = f"{program} {command}" if command else program
                    faults.append(f"{block.where()}: {shown} has no option {option}")
    return faults


# ---- links ------------------------------------------------------------------------

LINK = re.compile(r"\]\(([^)\s]+)\)")


def anchor_of(heading):
    """The anchor a Markdown renderer gives a heading (GitHub's rule)."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def anchors_in(path):
    lines = open(path, encoding="utf-8").read().split("\n")
    return {anchor_of(ln.lstrip("#")) for ln in lines if re.match(r"^#{1,6} ", ln)}


def check_links(source, doc):
    """Every relative link of the document names a file, and a heading there."""
    faults, fenced = [], False
    for n, line in enumerate(open(os.path.join(source, doc), encoding="utf-8").read().split("\n"), 1):
        if line.startswith("```"):
            fenced = not fenced
        if fenced:
            continue
        for target in LINK.findall(line):
            if re.match(r"^[a-z]+:", target):
                continue
            path, _, anchor = target.partition("#")
            full = os.path.normpath(os.path.join(source, os.path.dirname(doc), path)) if path \
                else os.path.join(source, doc)
            if not os.path.exists(full):
                faults.append(f"{doc}:{n}: link to {target}: no such file")
            elif anchor and full.endswith(".md") and anchor not in anchors_in(full):
                faults.append(f"{doc}:{n}: link to {target}: no such heading")
    return faults


# ---- running ------------------------------------------------------------------------

PREAMBLE = r'''
__at='(start)'
__station=
trap '__rc=$?; if [ $__rc -ne 0 ]; then echo "FAIL $__at: the block exits with $__rc" >&2; fi; __end_station' EXIT
# The tsn_base process of a background job: the job itself, or its child.
__tsn_base_of() {
  local p=$1 c
  for _ in 1 2 3; do
    [ "$(cat /proc/$p/comm 2>/dev/null)" = tsn_base ] && { echo "$p"; return; }
    c=$(cat /proc/$p/task/$p/children 2>/dev/null | awk '{print $1}')
    [ -n "$c" ] || return
    p=$c
  done
}
# Waits until the station of job $1, whose output goes to $2, listens.
__wait_listening() {
  for _ in $(seq 200); do
    grep -q '^# Listening on' "$2" 2>/dev/null && return 0
    kill -0 "$1" 2>/dev/null || { echo "the station ended before it listened:" >&2; cat "$2" >&2; return 1; }
    sleep 0.05
  done
  echo "the station did not listen within 10 s:" >&2; cat "$2" >&2; return 1
}
# Stops the station of job $1 with SIGTERM; it must end with 98.
__stop() {
  local pid rc=0
  pid=$(__tsn_base_of "$1")
  [ -n "$pid" ] && kill -TERM "$pid"
  wait "$1" || rc=$?
  if [ "$rc" -ne 98 ]; then echo "the station ended with $rc, not 98 (SIGTERM):" >&2; cat "$2" >&2; return 1; fi
}
__demo_start() {
  (cd "$__work/demo" && exec ../build-demo/bin/tsn_base) </dev/null >"$__work/.demo.out" 2>&1 &
  __demo=$!
  __wait_listening "$__demo" "$__work/.demo.out"
}
__demo_stop() { __stop "$__demo" "$__work/.demo.out"; __demo=; }
__end_station() {
  [ -n "${__demo:-}" ] && kill -KILL "$(__tsn_base_of "$__demo")" 2>/dev/null
  if [ -n "$__station" ]; then
    local at=$__at __rc2=0
    __at=$__station_at
    __stop "$__station" "$__work/.station.out" || __rc2=$?
    __station=
    [ $__rc2 -eq 0 ] || { echo "FAIL $__at: the station it starts did not stop as it should" >&2; exit 1; }
  fi
}
set -e
'''


def script_of(blocks, work):
    parts = [f"__work={shlex.quote(work)}\ncd \"$__work\"\n", PREAMBLE]
    for b in blocks:
        parts.append(f"__at={shlex.quote(b.where())}\n")
        # A block's last status counts too: "a && b" that fails in a is no
        # error to bash -e, but it is to the reader.
        ends = "__rc=$?; [ $__rc -eq 0 ] || exit $__rc\n"
        if b.kind == "run":
            parts.append(b.text + ends)
        elif b.kind == "demo":
            parts.append("__demo_start\n" + b.text + ends + "__demo_stop\n")
        elif b.kind == "station":
            parts.append("(\n" + b.text + ") </dev/null >\"$__work/.station.out\" 2>&1 &\n"
                         "__station=$!; __station_at=$__at\n"
                         "__wait_listening \"$__station\" \"$__work/.station.out\"\n")
    parts.append("__at='(end)'\n")
    return "".join(parts)


def fresh_checkout(source, build_dir):
    work = tempfile.mkdtemp(prefix="tsn_docs.")
    os.symlink(build_dir, os.path.join(work, "build-demo"))
    os.symlink(os.path.join(source, "scripts"), os.path.join(work, "scripts"))
    subprocess.run(["bash", os.path.join(source, "scripts", "make_demo_station"), "demo"],
                   cwd=work, check=True, stdout=subprocess.DEVNULL)
    return work


def run_document(doc, blocks, source, bin_dir):
    runnable = [b for b in blocks if b.kind != "options"]
    if not runnable:
        return []
    work = fresh_checkout(source, os.path.dirname(bin_dir))
    env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""), NO_COLOR="1")
    env.pop("CLICOLOR_FORCE", None)
    try:
        res = subprocess.run(["bash", "-c", script_of(runnable, work)], cwd=work, env=env,
                             stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=SCRIPT_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        return [f"{doc}: its blocks did not end within {SCRIPT_TIMEOUT_S} s"]
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if res.returncode == 0:
        return []
    fails = [ln for ln in res.stderr.splitlines() if ln.startswith("FAIL ")]
    detail = "\n".join("    " + ln for ln in (res.stdout + res.stderr).splitlines()[-25:])
    head = fails[0][5:] if fails else f"{doc}: its blocks exit with {res.returncode}"
    return [head + "\n" + detail]


# ---- the private namespace ------------------------------------------------------------

def enter_namespace(argv):
    """Runs this program again in private network and mount namespaces."""
    # The build and the source may lie in /tmp or /srv (a clone in /tmp):
    # they are bound into a holder first and bound back onto the fresh tmpfs,
    # so that the documents' /tmp and /srv are the test's own in any case.
    own = sorted({os.path.realpath(a) for a in argv[1:3]})
    mounts = [m for m in ("/tmp", "/srv") if os.path.isdir(m)]
    steps = ["set -e", "mount -t tmpfs tmpfs /mnt"]
    kept = []
    for m in mounts:
        inside = [p for p in own if p.startswith(m + "/")]
        for p in inside:
            holder = f"/mnt/own{len(kept)}"
            steps += [f"mkdir -p {holder}", f"mount --bind {shlex.quote(p)} {holder}"]
            kept.append((holder, p))
        steps.append(f"mount -t tmpfs tmpfs {m}")
    for holder, p in kept:
        steps += [f"mkdir -p {shlex.quote(p)}", f"mount --bind {holder} {shlex.quote(p)}"]
    inner = "; ".join(steps) + '; ip link set lo up; exec "$0" "$@"'
    flags = ["-mn"] if os.geteuid() == 0 else ["-rmn"]
    probe = subprocess.run(["unshare", *flags, "true"], capture_output=True)
    if probe.returncode != 0:
        print("skipped: no private network namespace can be made here "
              f"(unshare {' '.join(flags)}: {probe.stderr.decode().strip()})")
        return SKIP
    env = dict(os.environ, TSN_DOCS_IN_NAMESPACE="1")
    return subprocess.run(["unshare", *flags, "sh", "-c", inner, sys.executable, *argv],
                          env=env).returncode


def main(argv):
    if len(argv) < 4:
        print(__doc__)
        return 2
    if os.environ.get("TSN_DOCS_IN_NAMESPACE") != "1":
        return enter_namespace(argv)
    bin_dir, source, docs = os.path.realpath(argv[1]), os.path.realpath(argv[2]), argv[3:]
    helps, programs = HelpTexts(bin_dir), defined_programs(source)
    faults, counts = [], {k: 0 for k in KINDS.values()}
    for doc in docs:
        faults.extend(check_links(source, doc))
        blocks = read_blocks(source, doc, faults)
        for b in blocks:
            counts[b.kind] += 1
            faults.extend(check_words(b, helps, source, programs))
        faults.extend(run_document(doc, blocks, source, bin_dir))
    for f in faults:
        print("FAIL " + f)
    print(f"{len(docs)} documents: {counts['run'] + counts['demo'] + counts['station']} blocks run "
          f"({counts['demo']} with the demo station, {counts['station']} starting one), "
          f"{counts['options']} checked for options and paths only; {len(faults)} fault(s)")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
