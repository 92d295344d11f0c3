#!/usr/bin/env python3
"""Fails when a file under src/ includes a folder above its own.

The layers, lowest first; folders on one line are siblings and may not include each other. A folder
may include itself and any folder on a lower line. Files directly in src/ (main.cpp) sit on top.
CMakeLists.txt's corvane_layer() calls link the same order.
"""
import pathlib
import re
import sys

LAYERS = [
    ["base"],
    ["json", "runtime", "http"],
    ["platform"],
    ["core"],
    ["crypto"],
    ["vault"],
    ["ssh"],
    ["sftp", "monitor", "sync", "ai"],
    ["update"],  # its service check rides on the sync client
    ["app"],
    ["shell"],
]

LEVEL = {folder: i for i, line in enumerate(LAYERS) for folder in line}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/')


def main() -> int:
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[1] / "src")
    faults = []
    for path in sorted(src.rglob("*")):
        if not path.is_file() or path.suffix not in (".hpp", ".cpp", ".h", ".inc"):
            continue
        rel = path.relative_to(src)
        if len(rel.parts) == 1:
            continue  # top-level files (main.cpp) may include any layer
        folder = rel.parts[0]
        if folder not in LEVEL:
            faults.append(f"src/{rel}: folder `{folder}` has no layer; add it to tools/check_layers.py")
            continue
        for n, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = m.group(1)
            if target == folder:
                continue
            if target not in LEVEL:
                faults.append(f"src/{rel}:{n}: includes `{target}/`, which has no layer")
            elif LEVEL[target] >= LEVEL[folder]:
                where = "a sibling" if LEVEL[target] == LEVEL[folder] else "a higher layer"
                faults.append(f"src/{rel}:{n}: `{folder}` includes `{target}/` ({where})")
    for f in faults:
        print(f)
    if faults:
        print("layers, lowest first: " + " <- ".join(", ".join(line) for line in LAYERS))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
