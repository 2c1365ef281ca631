#!/usr/bin/env python3
"""Fails when an #include points the wrong way between the parts of the tree.

The product's layers, lowest first: platform/runtime, platform/serial, platform/devices,
platform/abi, then component/, then boundary/. A file may include its own layer and those below
it, and nothing in component/ may include the binary-interface runtime (platform/abi): the
component knows no vtables and no string handles. Nothing in the product includes the tests,
the benchmarks or the programs. Public headers (include/corvane/) include only each other.

Around the product, each folder sees what its role needs, and no more:

  apps/             the programs are hosts like any other: the public headers (corvane/...) and
                    files of their own folder. A service of the platform they need is a C
                    function of include/corvane/, not an include of platform/.
  examples/         the same: they are built against an installed tree.
  bench/            measures the product from inside: any layer of it, the tests' support
                    (tests/support/: ptys, virtual ports, servers) and its own files.
  tests/platform/   what it tests: the platform's layers (a test may use a higher platform layer
                    than the one it tests, as the serial services' tests list devices), the
                    public headers, the tests' support.
  tests/component/  the component and what the component may include (the platform, not its
                    binary-interface runtime), the public headers, the tests' support.
  tests/boundary/   the boundary and everything below it, the public headers, the tests' support.
  tests/fuzz/       any layer of the product: each target fuzzes one layer's input.
  tests/support/    shared by the tests of every layer, so it uses only the lowest: the platform
                    and the public headers.
  tests/apps/, tests/board/, tests/soak/
                    the programs' and the hosts' tests see what a host sees: the public headers,
                    the tests' support and the programs' test fixtures (tests/apps/); the
                    programs' tests also test the programs' own pieces (apps/option_table/, the
                    option parser both programs use).

Every folder may include its own files, by their path from the source root or (for a file
beside the including one or below its folder) by their name. Includes of other projects are not
checked. Prints how many files and includes it checked in each part of the tree.
"""

import collections
import pathlib
import re
import sys

ORDER = ["platform/runtime", "platform/serial", "platform/devices", "platform/abi",
         "component", "boundary"]
FORBIDDEN = {"component": {"platform/abi"}}
# The tree's top folders: an include that starts with one of them names a file of the tree.
TREE = ("platform/", "component/", "boundary/", "tests/", "apps/", "bench/", "examples/")
PUBLIC = ("corvane/",)
PRODUCT = ("platform/", "component/", "boundary/")
SUPPORT = ("tests/support/",)
HOSTS = PUBLIC + SUPPORT + ("tests/apps/",)
# What each folder around the product may include by its path from the source root, besides
# its own files. The longest folder that holds a file decides.
AROUND = {
    "apps": PUBLIC,
    "examples": PUBLIC,
    "bench": PUBLIC + PRODUCT + SUPPORT,
    "tests/platform": PUBLIC + ("platform/",) + SUPPORT,
    "tests/component": PUBLIC + ("component/", "platform/") + SUPPORT,
    "tests/boundary": PUBLIC + PRODUCT + SUPPORT,
    "tests/fuzz": PUBLIC + PRODUCT + SUPPORT,
    "tests/support": PUBLIC + ("platform/",) + SUPPORT,
    "tests/apps": HOSTS + ("apps/option_table/",),
    "tests/board": HOSTS,
    "tests/soak": HOSTS,
    # Any other folder of tests: the public headers and the tests' support.
    "tests": PUBLIC + SUPPORT,
}
# Includes across the layers that the folders' rules above would allow, refused all the same.
AROUND_FORBIDDEN = {"tests/component": ("platform/abi/",)}
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)', re.MULTILINE)
SOURCES = {".h", ".hpp", ".c", ".cpp"}


def layer_of(path):
    for layer in sorted(ORDER, key=len, reverse=True):
        if path == layer or path.startswith(layer + "/"):
            return layer
    return None


def area_of(path):
    for area in sorted(AROUND, key=len, reverse=True):
        if path.startswith(area + "/"):
            return area
    return None


def relative_include(root, file, included):
    """The path from the source root of the file that a quoted include names from the including
    file's folder ("term.h", "../board/protocol.h"), or None when it names none there."""
    named = (file.parent / included).resolve()
    if not named.is_file() or not named.is_relative_to(root.resolve()):
        return None
    return named.relative_to(root.resolve()).as_posix()


def check_product(relative, own, included, faults):
    if relative.startswith("include/"):
        if not included.startswith(PUBLIC) and "/" in included:
            faults.append(f"{relative}: public header includes {included}")
        return
    if included.startswith(TREE) and not included.startswith(PRODUCT):
        faults.append(f"{relative} ({own}) includes {included}, which is not the product")
        return
    target = layer_of(included)
    if own is None or target is None:
        return
    if ORDER.index(target) > ORDER.index(own) or target in FORBIDDEN.get(own, ()):
        faults.append(f"{relative} ({own}) includes {included} ({target})")


def own_folder(relative, area):
    """The folder whose files count as the including file's own: a program's folder in apps/,
    else the folder of its part of the tree."""
    if area == "apps" and relative.count("/") > 1:
        return "/".join(relative.split("/")[:2]) + "/"
    return area + "/"


def check_around(relative, area, included, faults):
    allowed = AROUND[area] + (own_folder(relative, area),)
    refused = AROUND_FORBIDDEN.get(area, ())
    if not included.startswith(allowed) or included.startswith(refused):
        faults.append(f"{relative} ({area}/) includes {included}; {area}/ may include "
                      + ", ".join(sorted(set(allowed)))
                      + "".join(f" (not {folder})" for folder in refused))


def main(root):
    root = pathlib.Path(root)
    faults = []
    files = collections.Counter()
    includes = collections.Counter()
    for file in sorted(root.rglob("*")):
        if file.suffix not in SOURCES or not file.is_file():
            continue
        relative = file.relative_to(root).as_posix()
        if relative.startswith(("build", "tools/")):
            continue
        own = layer_of(relative)
        area = area_of(relative)
        if own is None and area is None and not relative.startswith("include/"):
            continue
        part = relative.split("/")[0]
        if part == "tests" and relative.count("/") > 1:
            part = "/".join(relative.split("/")[:2])
        files[part] += 1
        for quoted, angled in INCLUDE.findall(file.read_text(errors="replace")):
            included = quoted or angled
            named = relative_include(root, file, included) if quoted else None
            if named is not None:
                # A file beside this one, or below its folder, is its own; one reached through
                # ".." is checked by where it is.
                if ".." not in pathlib.PurePosixPath(included).parts:
                    includes[part] += 1
                    continue
                included = named
            # Other projects' headers, in quotes or angle brackets, are theirs to order.
            if not included.startswith(TREE + PUBLIC):
                continue
            includes[part] += 1
            if area is None:
                check_product(relative, own, included, faults)
            else:
                check_around(relative, area, included, faults)
    for fault in faults:
        print(fault)
    reach = ", ".join(f"{part} {files[part]} ({includes[part]})" for part in sorted(files))
    print(f"checked {sum(files.values())} files and {sum(includes.values())} includes of the "
          f"tree's own headers: {reach}")
    if faults:
        print(f"{len(faults)} include(s) point the wrong way", file=sys.stderr)
        return 1
    print("every include points down the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "."))
