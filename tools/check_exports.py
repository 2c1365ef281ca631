#!/usr/bin/env python3
"""Fails when a shipped library exports more, or less, than its interface, or holds test code.

The platform library exports exactly the C functions that include/corvane/*.h declare with
CORVANE_PUBLIC (all but the component's entry point), at the version node CORVANE_0, and C++
symbols of namespace Corvane (the classes and functions marked CORVANE_PLATFORM_API, with their
type information and virtual tables) at the version node CORVANE_PRIVATE, the component library's
and nobody else's: no asio, no standard-library instantiation, no symbol without a version. The
component library exports its entry point, DllGetActivationFactory, and nothing else.

Debian's symbols file (debian/libcorvane0.symbols) lists the same C functions at CORVANE_0, the
private node as one pattern, and the component's entry point.

Neither library holds test code, in its dynamic symbol table or in its whole symbol table
(.symtab, when the library is not stripped): no fault injector, no access status override, no
step or value hook, no initialisation count, nothing of a Testing namespace. The test seams' call
points are there, as the shipped answers that do nothing (sys::injected_fault answers 0,
Faults::step returns): those must be local functions, never exported. The tests' builds of the
platform, the component and the boundary, given after --test-builds, must hold every kind of test
code named here, so that a hook renamed there cannot slip past these patterns unseen.

Prints, for each library, the dynamic symbols by version node and kind, and the whole table by
kind and origin.

Usage: check_exports.py SOURCE_ROOT PLATFORM_LIBRARY COMPONENT_LIBRARY [--test-builds ARCHIVE...]
"""

import collections
import pathlib
import re
import subprocess
import sys

ENTRY_POINT = "DllGetActivationFactory"
PUBLIC_NODE = "CORVANE_0"
PRIVATE_NODE = "CORVANE_PRIVATE"
DECLARED = re.compile(r"CORVANE_PUBLIC\s+[^;(]*?\b(\w+)\s*\(")
CXX_PREFIXES = ("Corvane::", "typeinfo for Corvane::", "typeinfo name for Corvane::",
                "vtable for Corvane::")

# What only the tests' builds hold, by what it is; matched against demangled names.
TEST_CODE = {
    "a Testing namespace": re.compile(r"\bTesting::"),
    "the platform's fault injector": re.compile(r"fault_injector|current_injector|injector_mutex"),
    "the access status override": re.compile(r"StatusOverride|status_override|override_mutex"),
    "the component's step and value hooks": re.compile(
        r"step_hook|value_hook|Faults::name_of|function<void \(Corvane::Faults::"),
    "the boundary's initialisation count": re.compile(
        r"initialisation_runs|Boundary::\(anonymous namespace\)::initialisations"),
}
# The call points of the test seams: in the shipped libraries, the answers that do nothing.
SEAM_POINTS = re.compile(r"sys::injected_fault\(|detail::overridden_access_status\(|"
                         r"Faults::step\(|Faults::value\(|Boundary::note_initialisation\(")


def symbols(path, dynamic):
    """(type, name, version) of every symbol of the table; version is None where it has none."""
    command = ["nm", "--demangle"]
    if dynamic:
        command += ["-D", "--with-symbol-versions"]
    result = subprocess.run(command + [path], capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"nm failed on {path}: {result.stderr.strip()}")
    found = []
    for line in result.stdout.splitlines():
        # "address type name", or "type name" for an undefined symbol; the name may hold spaces.
        parts = line.split(None, 2) if line[:1] not in (" ", "") else [""] + line.split(None, 1)
        if len(parts) < 3:
            continue
        kind, name = parts[1], parts[2]
        version = None
        if dynamic:
            match = re.fullmatch(r"(.*?)@@?([\w.]+)", name)
            if match:
                name, version = match.groups()
        found.append((kind, name, version))
    return found


def defined(table):
    return [s for s in table if s[0] not in ("U", "w", "v")]


def declared_functions(root):
    declared = set()
    for header in sorted(pathlib.Path(root, "include", "corvane").glob("*.h")):
        lines = header.read_text().splitlines()
        text = "\n".join(line for line in lines if not line.lstrip().startswith("#"))
        declared.update(DECLARED.findall(text))
    declared.discard(ENTRY_POINT)
    return declared


def debian_symbols_faults(root, declared):
    """Where debian/libcorvane0.symbols disagrees with the interface: every C function at the
    public node, the private node as one pattern, the component's entry point."""
    path = pathlib.Path(root, "debian", "libcorvane0.symbols")
    if not path.is_file():
        return [f"no symbols file {path}"]
    text = path.read_text()
    listed = set(re.findall(rf"^ (\w+)@{PUBLIC_NODE} ", text, re.MULTILINE)) - {PUBLIC_NODE}
    faults = [f"{path.name} lists {name}, which is not a function of include/corvane/"
              for name in sorted(listed - declared)]
    faults += [f"{path.name} does not list {name}@{PUBLIC_NODE}, declared in include/corvane/"
               for name in sorted(declared - listed)]
    if not re.search(rf"^ \(symver\|optional\){PRIVATE_NODE} ", text, re.MULTILINE):
        faults.append(f"{path.name} has no pattern (symver|optional){PRIVATE_NODE}")
    if not re.search(rf"^ {ENTRY_POINT}@Base ", text, re.MULTILINE):
        faults.append(f"{path.name} does not list the component's {ENTRY_POINT}@Base")
    return faults


def test_code_in(table):
    """(what, name) of every symbol of the table that is test code, by the first kind it is."""
    found = []
    for _, name, _ in table:
        what = next((what for what, pattern in TEST_CODE.items() if pattern.search(name)), None)
        if what:
            found.append((what, name))
    return found


def kind_of(name):
    for prefix, what in (("typeinfo name for ", "type names"), ("typeinfo for ", "type information"),
                         ("vtable for ", "virtual tables")):
        if name.startswith(prefix):
            return what
    return "C++ functions and objects" if "::" in name else "C functions"


def origin_of(name):
    for prefix, origin in (("Corvane::", "Corvane"), ("asio::", "asio"), ("std::", "std"),
                           ("__gnu_cxx::", "std")):
        if re.search(r"(^|[ (<,*&])" + re.escape(prefix), name.split("(")[0]):
            return origin
    return "other"


def summary(label, dynamic, whole):
    lines = [f"{label}: {len(defined(dynamic))} dynamic symbols defined"]
    nodes = collections.Counter((v or "no version", kind_of(n))
                                for k, n, v in defined(dynamic) if k != "A")
    for (node, kind), count in sorted(nodes.items()):
        lines.append(f"  {node}: {count} {kind}")
    definitions = sorted(n for k, n, _ in defined(dynamic) if k == "A")
    if definitions:
        lines.append(f"  and the version nodes' own symbols: {', '.join(definitions)}")
    if whole is None:
        lines.append("  no whole symbol table (stripped)")
        return lines
    local = collections.Counter()
    for kind, name, _ in whole:
        if kind in ("U", "w", "v"):
            local["undefined"] += 1
        elif kind.isupper() or kind == "u":
            local["global " + origin_of(name)] += 1
        else:
            local["local " + origin_of(name)] += 1
    lines.append(f"  whole table: {len(whole)} symbols: " +
                 ", ".join(f"{count} {kind}" for kind, count in sorted(local.items())))
    return lines


def main(root, platform, component, test_builds):
    declared = declared_functions(root)
    faults = []
    report = []

    libraries = {"platform": platform, "component": component}
    tables = {}
    for label, path in libraries.items():
        dynamic = symbols(path, dynamic=True)
        whole = symbols(path, dynamic=False)
        # A stripped library has no .symtab; nm then lists nothing.
        tables[label] = (dynamic, whole or None)
        report += summary(label, dynamic, whole or None)

    # The platform's dynamic table: the C functions at the public node, its C++ at the private one.
    dynamic = defined(tables["platform"][0])
    exported = [(name, version) for kind, name, version in dynamic if kind != "A"]
    nodes = {name for kind, name, _ in dynamic if kind == "A"}
    if nodes != {PUBLIC_NODE, PRIVATE_NODE}:
        faults.append(f"platform defines the version nodes {sorted(nodes)}, "
                      f"not {PUBLIC_NODE} and {PRIVATE_NODE}")
    c_names = set()
    for name, version in exported:
        if name.startswith(CXX_PREFIXES):
            if version != PRIVATE_NODE:
                faults.append(f"platform exports {name} at {version}, not {PRIVATE_NODE}")
            continue
        c_names.add(name)
        if version != PUBLIC_NODE:
            faults.append(f"platform exports {name} at {version}, not {PUBLIC_NODE}")
    for name in sorted(c_names - declared):
        faults.append(f"platform exports {name}, which is not a function of include/corvane/")
    for name in sorted(declared - c_names):
        faults.append(f"platform does not export {name}, declared in include/corvane/")
    for name, _ in exported:
        if "asio" in name:
            faults.append(f"platform exports {name}")

    faults += debian_symbols_faults(root, declared)

    component_symbols = [name for kind, name, _ in defined(tables["component"][0])]
    if component_symbols != [ENTRY_POINT]:
        faults.append(f"component exports {component_symbols}, not only {ENTRY_POINT}")

    # Test code, anywhere in either library; the seams' call points, local only.
    for label, (dynamic, whole) in tables.items():
        for table_name, table in (("dynamic", dynamic), ("whole", whole or [])):
            for what, name in test_code_in(defined(table)):
                faults.append(f"{label} holds test code ({what}) in its {table_name} symbol "
                              f"table: {name}")
        for kind, name, _ in defined(dynamic):
            if SEAM_POINTS.search(name):
                faults.append(f"{label} exports the test seam {name}")
        for kind, name, _ in defined(whole or []):
            if SEAM_POINTS.search(name) and kind != "t":
                faults.append(f"{label} has the test seam {name} as other than a local "
                              f"function ({kind})")

    # The tests' builds hold every kind of test code the patterns name.
    if test_builds:
        seen = set()
        for archive in test_builds:
            seen.update(what for what, _ in test_code_in(defined(symbols(archive, False))))
        for what in TEST_CODE:
            if what not in seen:
                faults.append(f"no test build holds {what}: the pattern no longer matches the "
                              f"hooks, so it cannot catch them in a shipped library")

    for line in report:
        print(line)
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print(f"platform: {len(c_names)} C functions at {PUBLIC_NODE}, "
          f"{len(exported) - len(c_names)} C++ symbols at {PRIVATE_NODE}; "
          f"component: {ENTRY_POINT}; no test code in either"
          + (f" (the patterns checked against {len(test_builds)} test builds)" if test_builds
             else ""))
    return 0


if __name__ == "__main__":
    arguments = sys.argv[1:]
    tests = []
    if "--test-builds" in arguments:
        at = arguments.index("--test-builds")
        arguments, tests = arguments[:at], arguments[at + 1:]
    if len(arguments) != 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(*arguments, tests))
