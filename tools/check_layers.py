#!/usr/bin/env python3
"""Fails when an #include points the wrong way between the layers of the tree.

The layers, lowest first: platform/runtime, platform/serial, platform/devices, platform/abi, then
component/, then boundary/. A file may include its own layer and those below it, and nothing in
component/ may include the binary-interface runtime (platform/abi): the component knows no vtables
and no string handles. Public headers (include/) include only each other.
"""

import pathlib
import re
import sys

ORDER = ["platform/runtime", "platform/serial", "platform/devices", "platform/abi",
         "component", "boundary"]
FORBIDDEN = {"component": {"platform/abi"}}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def layer_of(path):
    for layer in sorted(ORDER, key=len, reverse=True):
        if path == layer or path.startswith(layer + "/"):
            return layer
    return None


def main(root):
    root = pathlib.Path(root)
    faults = []
    for file in sorted(root.rglob("*")):
        if file.suffix not in {".h", ".hpp", ".c", ".cpp"} or not file.is_file():
            continue
        relative = file.relative_to(root).as_posix()
        if relative.startswith(("build", "tests/", "bench/", "apps/", "examples/", "tools/")):
            continue
        own = layer_of(relative)
        for included in INCLUDE.findall(file.read_text(errors="replace")):
            if relative.startswith("include/"):
                if not included.startswith("corvane/") and "/" in included:
                    faults.append(f"{relative}: public header includes {included}")
                continue
            target = layer_of(included)
            if own is None or target is None:
                continue
            if ORDER.index(target) > ORDER.index(own) or target in FORBIDDEN.get(own, ()):
                faults.append(f"{relative} ({own}) includes {included} ({target})")
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) point the wrong way", file=sys.stderr)
        return 1
    print("every include points down the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "."))
