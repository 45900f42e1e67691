#!/usr/bin/env python3
"""Keeps the product folders in floors: reads every #include "folder/..." of the product
code, builds the graph of folders, and fails on an include that goes up the floor order, on
one between two platform layers, or on a cycle of folders.

    check_layers.py [ROOT]      (ROOT: the source tree, by default the one holding this file)

Exit status 0 when the layering holds, 1 with one line per fault otherwise, 2 on bad usage.
"""
import os
import re
import sys

# Lowest first. A folder includes from its own floor or below; folders on one floor never
# include each other both ways.
FLOORS = [
    ["platform/sys"],
    ["format", "h264", "log", "audio", "platform/sound", "platform/display", "platform/window"],
    ["engine", "h264_stream"],
    ["video"],
    ["snapshot"],
    ["media"],
    ["export"],
    ["ui"],
    ["app"],
]

# The platform layers wrap one service each and stand side by side: none includes another.
PLATFORM_LAYERS = {"platform/sound", "platform/display", "platform/window"}

FLOOR_OF = {folder: n for n, floor in enumerate(FLOORS) for folder in floor}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c", ".inc")


def folder_of(path):
    """The product folder that a repository-relative path lies in, or None."""
    parts = path.split("/")
    if len(parts) >= 2 and parts[0] == "platform":
        name = "platform/" + parts[1]
    else:
        name = parts[0]
    return name if name in FLOOR_OF else None


def read_arrows(root):
    """{(from, to): [(file, line number), ...]} for every include from one folder into another."""
    arrows = {}
    for folder in FLOOR_OF:
        top = os.path.join(root, folder)
        for dirpath, dirnames, filenames in os.walk(top):
            dirnames.sort()
            for name in sorted(filenames):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, root).replace(os.sep, "/")
                if folder_of(rel) != folder:  # platform/ itself, or a nested layer
                    continue
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = folder_of(m.group(1))
                        if target and target != folder:
                            arrows.setdefault((folder, target), []).append((rel, number))
    return arrows


def find_cycle(arrows):
    """One cycle of folders as a list [a, b, ..., a], or None."""
    graph = {}
    for a, b in sorted(arrows):
        graph.setdefault(a, []).append(b)
    state = {}  # 1 on the path, 2 done
    path = []

    def visit(node):
        state[node] = 1
        path.append(node)
        for nxt in graph.get(node, []):
            if state.get(nxt) == 1:
                return path[path.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        path.pop()
        state[node] = 2
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def check(root):
    """The faults, one line each."""
    arrows = read_arrows(root)
    faults = []
    for (a, b), where in sorted(arrows.items()):
        file, line = where[0]
        more = f" (and {len(where) - 1} more)" if len(where) > 1 else ""
        if FLOOR_OF[b] > FLOOR_OF[a]:
            faults.append(f"{file}:{line}: {a}/ includes {b}/, which is on a higher floor{more}")
        elif a in PLATFORM_LAYERS and b in PLATFORM_LAYERS:
            faults.append(f"{file}:{line}: {a}/ includes {b}/; platform layers never include each other{more}")
    cycle = find_cycle(arrows)
    if cycle:
        a, b = cycle[0], cycle[1]
        file, line = arrows[(a, b)][0]
        faults.append(f"{file}:{line}: folders include each other in a cycle: {' -> '.join(cycle)}")
    return faults


def main(argv):
    if len(argv) > 2 or (len(argv) == 2 and argv[1] in ("-h", "--help")):
        print(__doc__.strip(), file=sys.stderr if len(argv) > 2 else sys.stdout)
        return 2 if len(argv) > 2 else 0
    root = argv[1] if len(argv) == 2 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if not os.path.isdir(root):
        print(f"check_layers: {root}: not a folder", file=sys.stderr)
        return 2
    faults = check(root)
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
