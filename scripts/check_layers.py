#!/usr/bin/env python3
"""Checks that every include of the program's own headers points down a layer.

    scripts/check_layers.py           fails (status 1) naming each upward include
    scripts/check_layers.py --graph   prints the includes between layers, with counts

A layer is a top-level folder, or a folder of server/; main.cpp is the top. Tests,
benchmarks and fuzz targets may include any layer.
"""

import os
import pathlib
import re
import sys

# Each layer and the layers right below it; a layer may include those and everything
# below them. token/, server/, metrics/ and audit/ are siblings: siblings never include each
# other, and neither do server/loop and server/net, which http stands on. startup/ reads
# the settings of every room into that room's record, so it stands above them all.
# control/ is murlactl, beside main.cpp on the same libraries.
BELOW = {
    "text": [],
    "system": ["text"],
    "logging": ["system"],
    "service_manager": ["logging"],
    "server/loop": ["system"],
    "server/net": ["system"],
    "server/http": ["server/loop", "server/net", "logging"],
    "server/serving": ["server/http", "service_manager"],
    "token": ["logging"],
    "metrics": ["logging"],
    "audit": ["logging"],
    "startup": ["service"],
    "service": ["server/serving", "token", "metrics", "audit"],
    "main": ["startup"],
    "control": ["startup"],
}
UNCHECKED = {"tests", "bench", "fuzz", "build", "packaging", "scripts"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer_of(path: str) -> str:
    parts = path.split("/")
    if len(parts) == 1:
        return "main"
    if parts[0] == "server" and len(parts) > 2:
        return "server/" + parts[1]
    return parts[0]


def allowed(layer: str) -> set:
    seen = set()
    todo = list(BELOW[layer])
    while todo:
        below = todo.pop()
        if below not in seen:
            seen.add(below)
            todo.extend(BELOW[below])
    return seen | {layer}


def sources(root: pathlib.Path):
    for folder, folders, files in os.walk(root):
        at = pathlib.Path(folder)
        if at == root:
            folders[:] = [name for name in folders if name not in UNCHECKED]
        folders[:] = sorted(name for name in folders if not name.startswith("."))
        for name in sorted(files):
            if name.endswith((".h", ".cpp")):
                yield at / name


def includes(root: pathlib.Path):
    for path in sources(root):
        relative = path.relative_to(root).as_posix()
        for match in INCLUDE.finditer(path.read_text(encoding="utf-8")):
            target = match.group(1)
            if "/" in target:  # a header of the same folder, or one made by the build
                yield relative, target


def main() -> int:
    root = pathlib.Path(__file__).resolve().parent.parent
    if "--graph" in sys.argv[1:]:
        counts = {}
        for source, target in includes(root):
            edge = (layer_of(source), layer_of(target))
            if edge[0] != edge[1]:
                counts[edge] = counts.get(edge, 0) + 1
        for (source, target), count in sorted(counts.items()):
            print(f"{source:16} -> {target:16} {count}")
        return 0
    problems = []
    for source, target in includes(root):
        layer, other = layer_of(source), layer_of(target)
        for name in (layer, other):
            if name not in BELOW:
                problems.append(f"{source}: layer {name} is not in scripts/check_layers.py")
        if layer in BELOW and other in BELOW and other not in allowed(layer):
            problems.append(f"{source}: includes {target}, which is not below {layer}")
    for problem in sorted(set(problems)):
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
