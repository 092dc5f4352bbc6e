#!/usr/bin/env python3
"""The house rules of the source tree, checked on every test run.

  floors     a folder of station/ includes only its own floor and the ones
             below it (within floor 2, config/ and measure/ may use proto/);
             tsn_node_sim uses only proto/, common/ and platform/
  cycles     no two modules of one folder include each other, directly or
             round a ring (a module is a header with its sources: x.h,
             x.cpp, x_posix.cpp, x_win32.cpp)
  lengths    no function in station/ or tools/ is longer than MAX_LINES
             (universal-ctags gives each function's first and last line)

Usage: structure_check.py ROOT. Prints every breach and exits 1 if there is
one; 0 when the tree keeps the rules.
"""
import os
import re
import shutil
import subprocess
import sys

FLOORS = {"platform": 0, "common": 1, "proto": 2, "config": 2, "measure": 2, "plot": 2,
          "core": 3, "history": 3.5, "device": 4, "web": 4, "runtime": 5}
# Beside the floor rule: which folder of the same floor a folder may use.
SAME_FLOOR_USE = {"config": {"proto"}, "measure": {"proto"}}
NODE_SIM_USES = {"proto", "common", "platform"}
MAX_LINES = 80
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_0-9]+)/([^"]+)"', re.M)
SOURCE_EXT = (".h", ".cpp")


def sources(root, top):
    for folder, _, files in os.walk(os.path.join(root, top)):
        for f in sorted(files):
            if f.endswith(SOURCE_EXT):
                yield os.path.join(folder, f)


def includes(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return INCLUDE.findall(f.read())


def module_of(file_name):
    base = file_name.rsplit(".", 1)[0]
    return re.sub(r"_(posix|win32)$", "", base)


def floor_breaches(root):
    out = []
    station = os.path.join(root, "station")
    for path in sources(root, "station"):
        rel = os.path.relpath(path, station)
        folder = rel.split(os.sep)[0] if os.sep in rel else None
        for inc_folder, inc in includes(path):
            if inc_folder not in FLOORS:
                continue
            if folder is None:  # main(): above every floor
                continue
            if folder not in FLOORS or inc_folder == folder:
                continue
            below = FLOORS[inc_folder] < FLOORS[folder]
            if not below and inc_folder not in SAME_FLOOR_USE.get(folder, ()):
                out.append(f"{os.path.relpath(path, root)}: includes {inc_folder}/{inc}, "
                           f"which is not below {folder}/")
    for path in sources(root, os.path.join("tools", "tsn_node_sim")):
        for inc_folder, inc in includes(path):
            if inc_folder in FLOORS and inc_folder not in NODE_SIM_USES:
                out.append(f"{os.path.relpath(path, root)}: includes {inc_folder}/{inc}; "
                           f"the simulator uses only {', '.join(sorted(NODE_SIM_USES))}")
    return out


def cycle_breaches(root):
    out = []
    station = os.path.join(root, "station")
    for folder in sorted(FLOORS):
        edges = {}
        for path in sources(root, os.path.join("station", folder)):
            mod = module_of(os.path.basename(path))
            deps = edges.setdefault(mod, set())
            for inc_folder, inc in includes(path):
                other = module_of(os.path.basename(inc))
                if inc_folder == folder and other != mod:
                    deps.add(other)
        # Depth-first search for a ring; each ring is reported once.
        state, stack, seen_rings = {}, [], set()

        def visit(m):
            state[m] = "open"
            stack.append(m)
            for d in sorted(edges.get(m, ())):
                if state.get(d) == "open":
                    ring = stack[stack.index(d):]
                    key = frozenset(ring)
                    if key not in seen_rings:
                        seen_rings.add(key)
                        out.append(f"station/{folder}: include cycle " + " -> ".join(ring + [d]))
                elif d not in state:
                    visit(d)
            stack.pop()
            state[m] = "done"

        for m in sorted(edges):
            if m not in state:
                visit(m)
    del station
    return out


def length_breaches(root):
    ctags = shutil.which("ctags-universal") or shutil.which("universal-ctags")
    if ctags is None:
        return ["universal-ctags is not installed (scripts/setup installs it): function lengths not checked"]
    cmd = [ctags, "-R", "--languages=C++", "--kinds-C++=f", "--fields=+ne", "-x",
           "--_xformat=%{line} %{end} %N %F", "station", "tools"]
    res = subprocess.run(cmd, cwd=root, capture_output=True, text=True, check=True)
    out = []
    for line in res.stdout.splitlines():
        parts = line.split(maxsplit=3)
        if len(parts) < 4 or not parts[1].isdigit():
            continue
        first, last, name, path = int(parts[0]), int(parts[1]), parts[2], parts[3]
        length = last - first + 1
        if length > MAX_LINES:
            out.append(f"{path}:{first}: {name} is {length} lines (at most {MAX_LINES})")
    return sorted(out)


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else ".")
    failed = False
    for title, check in (("floors", floor_breaches), ("cycles", cycle_breaches),
                         ("lengths", length_breaches)):
        breaches = check(root)
        for b in breaches:
            print(f"{title}: {b}")
        failed = failed or bool(breaches)
        if not breaches:
            print(f"{title}: kept")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
