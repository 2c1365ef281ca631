#!/usr/bin/env python3
"""tools/check_layers.py against copies of the tree: the tree as it is passes, and each copy with
one include that breaks a rule fails, naming the file that holds it.

Usage: check_layers_test.py SOURCE_ROOT
"""

import pathlib
import shutil
import subprocess
import sys
import tempfile

SOURCES = {".h", ".hpp", ".c", ".cpp"}

# The file given an include, and the include, that the check must refuse.
CASES = [
    ("a program including the platform", "apps/corvane/output.h",
     '#include "platform/runtime/task.h"'),
    ("a program reaching another's folder", "apps/corvane/output.h",
     '#include "../virtual_board/protocol.h"'),
    ("an example including the platform in angle brackets", "examples/example_host.c",
     "#include <platform/runtime/task.h>"),
    ("a benchmark including a program", "bench/bench_main.cpp", '#include "apps/corvane/output.h"'),
    ("the platform including the tests' support", "platform/runtime/task.h",
     '#include "tests/support/await.h"'),
    ("the platform including the boundary by a relative path", "platform/devices/port_survey.h",
     '#include "../../boundary/activation.h"'),
    ("the component including the binary-interface runtime", "component/usb.h",
     '#include "platform/abi/com_object.h"'),
    ("a component test including the binary-interface runtime", "tests/component/line_speed.h",
     '#include "platform/abi/com_object.h"'),
    ("a host's test including the platform", "tests/soak/soak_support.h",
     '#include "platform/runtime/task.h"'),
    ("the tests' support including the component", "tests/support/await.h",
     '#include "component/usb.h"'),
    ("a platform test including the component", "tests/platform/runtime/error_test.cpp",
     '#include "component/usb.h"'),
    ("a public header including the platform", "include/corvane/base.h",
     '#include "platform/runtime/export.h"'),
]


def copy_sources(root, into):
    for file in root.rglob("*"):
        relative = file.relative_to(root)
        if relative.parts[0].startswith("build") or relative.parts[0].startswith("."):
            continue
        if file.suffix in SOURCES and file.is_file():
            target = into / relative
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(file, target)


def run_check(root, tree):
    return subprocess.run([sys.executable, str(root / "tools" / "check_layers.py"), str(tree)],
                          capture_output=True, text=True)


def main(root):
    root = pathlib.Path(root)
    failures = []
    with tempfile.TemporaryDirectory(prefix="corvane-layers-") as scratch:
        tree = pathlib.Path(scratch) / "tree"
        copy_sources(root, tree)
        clean = run_check(root, tree)
        if clean.returncode != 0:
            failures.append(f"the tree as it is fails:\n{clean.stdout}{clean.stderr}")
        for what, file, include in CASES:
            target = tree / file
            original = target.read_text()
            target.write_text(original + include + "\n")
            result = run_check(root, tree)
            target.write_text(original)
            if result.returncode == 0:
                failures.append(f"{what}: {file} with {include} passes")
            elif not any(line.split(" ")[0].rstrip(":") == file
                         for line in result.stdout.splitlines()):
                failures.append(f"{what}: the check fails without naming {file}:\n"
                                f"{result.stdout}")
    for failure in failures:
        print(failure)
    if failures:
        return 1
    print(f"the tree passes, and each of the {len(CASES)} wrong includes fails")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1]))
