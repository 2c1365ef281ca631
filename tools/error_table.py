#!/usr/bin/env python3
"""Writes the Python package's names of the result codes from the public header's table.

include/corvane/errors.h holds the one table of result codes, CORVANE_ERROR_MAP, a row
XX(name, value, message) each. This script reads the rows and writes python/corvane/_errors.py,
which the package imports. The module is kept in the tree, so that every way the package is
installed (cmake --install, pip from python/ alone, the Debian package) has it without a build
step of its own; with --check the script writes nothing and fails when the module is not what
the header makes, which CTest runs.

Usage: error_table.py [--check] [SOURCE_ROOT]
"""

import pathlib
import re
import sys

HEADER = pathlib.Path("include", "corvane", "errors.h")
MODULE = pathlib.Path("python", "corvane", "_errors.py")
TABLE = re.compile(r"^#define CORVANE_ERROR_MAP\(XX\)((?:.*\\\n)*.*)$", re.MULTILINE)
ROW = re.compile(r'\bXX\(\s*(\w+)\s*,\s*(0x[0-9A-Fa-f]{8})u\s*,\s*"((?:[^"\\]|\\.)*)"\s*\)')
COMMENT = re.compile(r"/\*.*?\*/", re.DOTALL)


def rows(header_text):
    """The table's rows as (name, signed value, message), in the header's order."""
    table = TABLE.search(header_text)
    if table is None:
        raise ValueError(f"{HEADER} has no #define CORVANE_ERROR_MAP(XX)")
    body = COMMENT.sub(" ", table.group(1))
    found = []
    for name, value, message in ROW.findall(body):
        unsigned = int(value, 16)
        signed = unsigned - (1 << 32) if unsigned & 0x80000000 else unsigned
        found.append((name, signed, message.encode().decode("unicode_escape")))
    # Each XX( of the body is one row this script understood: a row of another shape fails here
    # rather than going missing from the package.
    if len(found) != body.count("XX("):
        raise ValueError(f"{HEADER}: {body.count('XX(')} rows, {len(found)} understood")
    if not found:
        raise ValueError(f"{HEADER}: the table has no rows")
    return found


def quoted(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def module_text(table):
    lines = [
        '"""The result codes of Corvane\'s binary interface, as a host receives them (signed 32-bit',
        "values): the table of include/corvane/errors.h (CORVANE_ERROR_MAP), a name each.",
        "",
        "Written by tools/error_table.py from the header; edit the table there and run the script,",
        'never this file (CTest fails while the two differ)."""',
        "",
    ]
    for name, value, _ in table:
        lines.append(f"{name} = {value}  # 0x{value & 0xFFFFFFFF:08X}")
    lines += ["", "# Each code's name and description, by its value.", "NAMES = {"]
    lines += [f"    {name}: {quoted(name)}," for name, _, _ in table]
    lines += ["}", "MESSAGES = {"]
    lines += [f"    {name}: {quoted(message)}," for name, _, message in table]
    lines += ["}", "", "# The codes' names, for `from ._errors import *`.", "__all__ = list(NAMES.values())"]
    return "\n".join(lines) + "\n"


def main(arguments):
    check = "--check" in arguments
    rest = [a for a in arguments if a != "--check"]
    root = pathlib.Path(rest[0] if rest else pathlib.Path(__file__).resolve().parent.parent)
    table = rows((root / HEADER).read_text())
    wanted = module_text(table)
    target = root / MODULE
    if check:
        present = target.read_text() if target.exists() else ""
        if present != wanted:
            print(f"{MODULE} is not what {HEADER} makes: run tools/error_table.py", file=sys.stderr)
            return 1
        print(f"{MODULE} names the {len(table)} codes of {HEADER}")
        return 0
    target.write_text(wanted)
    print(f"wrote {target}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
