#!/usr/bin/env python3
"""Prints the include graph between the top-level folders of src/ and engine/src/ and fails when
an include runs back up: from a folder to one that sits above it, or between two folders of the
same layer."""
import pathlib
import re
import sys

# Lowest first. A folder may include its own files and those of layers below it.
LAYERS = [
    ["base"],
    ["net", "platform"],
    ["platform/null"],
    ["shell"],
    ["platform/linux", "audio", "overlays", "engine_host"],
    ["input_output"],
    ["dictation"],
    ["startup"],
    ["main.cpp"],
]
# The engine is its own program and may use only the base library.
ENGINE = "engine"
ENGINE_MAY_USE = {"base"}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)


def folder_of(rel):
    """The node a path under src/ belongs to: its first folder, or platform/<backend>."""
    parts = rel.split("/")
    if len(parts) == 1:
        return parts[0]
    if parts[0] == "platform" and len(parts) > 2:
        return "platform/" + parts[1]
    return parts[0]


def main():
    root = pathlib.Path(__file__).resolve().parent.parent
    rank = {name: i for i, layer in enumerate(LAYERS) for name in layer}
    edges = {}
    unknown = set()
    sources = [(p, folder_of(p.relative_to(root / "src").as_posix())) for p in (root / "src").rglob("*")
               if p.suffix in (".h", ".cpp", ".c", ".in")]
    sources += [(p, ENGINE) for p in (root / "engine" / "src").rglob("*") if p.suffix in (".h", ".cpp")]
    for path, source in sources:
        if source not in rank and source != ENGINE:
            unknown.add(source)
        for target_path in INCLUDE.findall(path.read_text(errors="replace")):
            if "/" not in target_path:
                continue  # a file beside it
            target = folder_of(target_path)
            if target not in rank:
                continue  # a generated or third-party header
            if target != source:
                edges[(source, target)] = edges.get((source, target), 0) + 1

    back = []
    for (source, target), count in sorted(edges.items()):
        if source == ENGINE:
            bad = target not in ENGINE_MAY_USE
        else:
            bad = source in rank and rank[target] >= rank[source]
        print(f"{source} -> {target} ({count}){'   BACK EDGE' if bad else ''}")
        if bad:
            back.append((source, target))
    for name in sorted(unknown):
        print(f"{name}: not placed in a layer of scripts/include_graph.py")
    if back or unknown:
        print(f"include graph: {len(back)} back edge(s), {len(unknown)} unplaced folder(s)",
              file=sys.stderr)
        return 1
    print("include graph: no back edges")
    return 0


if __name__ == "__main__":
    sys.exit(main())
