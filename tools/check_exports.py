#!/usr/bin/env python3
"""Fails when a shipped library exports more, or less, than its interface.

The platform library exports exactly the C functions that include/corvane/*.h declare with
CORVANE_PUBLIC (all but the component's entry point), and C++ symbols of namespace Corvane (the
classes and functions marked CORVANE_PLATFORM_API, with their type information and virtual
tables): no asio, no standard-library instantiation, no test seam. The component library exports
its entry point, DllGetActivationFactory, and nothing else.

Usage: check_exports.py SOURCE_ROOT PLATFORM_LIBRARY COMPONENT_LIBRARY
"""

import pathlib
import re
import subprocess
import sys

ENTRY_POINT = "DllGetActivationFactory"
DECLARED = re.compile(r"CORVANE_PUBLIC\s+[^;(]*?\b(\w+)\s*\(")
CXX_PREFIXES = ("Corvane::", "typeinfo for Corvane::", "typeinfo name for Corvane::",
                "vtable for Corvane::")
# Names of what only the tests' build of the platform holds.
TEST_SEAMS = ("set_fault_injector", "injected_fault", "SetStatusOverride",
              "overridden_access_status")


def exported(library):
    listing = subprocess.run(["nm", "-D", "--defined-only", "--demangle", library],
                             check=True, capture_output=True, text=True).stdout
    # Each line is "address type name"; the name may hold spaces.
    return [line.split(" ", 2)[2] for line in listing.splitlines() if line.count(" ") >= 2]


def main(root, platform, component):
    declared = set()
    for header in sorted(pathlib.Path(root, "include", "corvane").glob("*.h")):
        lines = header.read_text().splitlines()
        text = "\n".join(line for line in lines if not line.lstrip().startswith("#"))
        declared.update(DECLARED.findall(text))
    declared.discard(ENTRY_POINT)
    faults = []

    symbols = exported(platform)
    c_names = {s for s in symbols if not s.startswith(CXX_PREFIXES)}
    for name in sorted(c_names - declared):
        faults.append(f"platform exports {name}, which is not a function of include/corvane/")
    for name in sorted(declared - c_names):
        faults.append(f"platform does not export {name}, declared in include/corvane/")
    for name in symbols:
        if "asio" in name or any(seam in name for seam in TEST_SEAMS):
            faults.append(f"platform exports {name}")

    component_symbols = exported(component)
    if component_symbols != [ENTRY_POINT]:
        faults.append(f"component exports {component_symbols}, not only {ENTRY_POINT}")

    for fault in faults:
        print(fault)
    if faults:
        return 1
    print(f"platform: {len(symbols)} symbols, {len(declared)} of them the C functions; "
          f"component: {ENTRY_POINT}")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(*sys.argv[1:]))
