#!/usr/bin/env python3
"""Writes corvane's manual page and its bash completion from the program's own help texts.

The build runs it after corvane is linked, so that neither can drift from what `corvane --help`
and `corvane help COMMAND` say.

Usage: make_docs.py CORVANE VERSION COMPLETION_TEMPLATE MAN_PAGE COMPLETION
"""

import os
import re
import subprocess
import sys

# A definition list's entry: the term, at least two blanks, then its description.
ENTRY = re.compile(r"^( +)(\S.*?)  +(\S.*)$")


def help_of(program, *args):
    env = dict(os.environ, CORVANE_SYSTEM_PORTS="off")
    return subprocess.run([program, *args], check=True, capture_output=True, text=True,
                          env=env).stdout


class Entry:
    def __init__(self, term, column, text):
        self.term = term
        self.column = column
        self.lines = [text]


def parse(text):
    """The help text as blocks: ("usage", line, description lines), ("list", title, entries)
    or ("paragraph", lines)."""
    blocks = []
    for chunk in text.strip("\n").split("\n\n"):
        lines = chunk.split("\n")
        if lines[0].startswith("Usage: "):
            blocks.append(("usage", lines[0][len("Usage: "):], lines[1:]))
            continue
        title = None
        if lines[0].endswith(":") and not lines[0].startswith(" ") and len(lines) > 1:
            title, lines = lines[0][:-1], lines[1:]
        if not all(line.startswith("  ") for line in lines):
            blocks.append(("paragraph", ([title + ":"] if title else []) + lines))
            continue
        entries = []
        for line in lines:
            indent = len(line) - len(line.lstrip(" "))
            if entries and indent >= entries[-1].column:
                entries[-1].lines.append(line.strip())
                continue
            match = ENTRY.match(line)
            if match:
                entries.append(Entry(match.group(2), len(line) - len(match.group(3)),
                                     match.group(3)))
                continue
            # A term too long for its column stands alone; its description follows on lines
            # indented deeper.
            if line.startswith("  -") and "  " not in line.strip():
                entry = Entry(line.strip(), indent + 1, "")
                entry.lines = []
                entries.append(entry)
                continue
            raise SystemExit(f"make_docs.py: cannot read the help line {line!r}")
        blocks.append(("list", title, entries))
    return blocks


def roff_text(text):
    """Plain text for roff: backslashes escaped, option dashes as \\-, no control line."""
    text = text.replace("\\", "\\e")
    text = re.sub(r"(?<![\w])-", r"\\-", text)
    if text.startswith((".", "'")):
        text = "\\&" + text
    return text


def roff_term(term):
    """A term in bold, its placeholders (NAME, [COMMAND]) in italics."""
    words = []
    for word in term.split(" "):
        bare = word.strip("[]").rstrip(".")
        if bare.isupper() and bare.isalpha():
            words.append(roff_text(word).replace(bare, "\\fI" + bare + "\\fR", 1))
        else:
            words.append("\\fB" + roff_text(word).replace(",", "\\fR,", 1) + "\\fR")
    return " ".join(words).replace("\\fR,\\fR", "\\fR,")


def roff_lines(lines):
    return [roff_text(line) for line in lines]


def roff_list(entries):
    out = []
    for e in entries:
        out += [".TP", roff_term(e.term)] + roff_lines(e.lines)
    return out


def options_of(blocks):
    """The options of a help text: (names, placeholder or None), from its untitled option list."""
    options = []
    for block in blocks:
        if block[0] == "list" and block[1] is None and block[2][0].term.startswith("-"):
            for e in block[2]:
                options.append(option_names(e.term))
    return options


def option_names(term):
    """The names of an option's term ("-l, --log FILE") and its placeholder (FILE, or None)."""
    names = [name.strip() for name in term.split(", ")]
    last, _, value = names[-1].partition(" ")
    return names[:-1] + [last], value or None


def man_page(version, main, commands):
    usage, description = main[0][1], main[0][2]
    summary = description[0].split(". ")[0].rstrip(".")
    out = [
        '.TH CORVANE 1 "" "corvane %s" "User Commands"' % version,
        ".SH NAME",
        "corvane \\- " + roff_text(summary[0].lower() + summary[1:]),
        ".SH SYNOPSIS",
        ".nf",
    ]
    out.append(roff_term(usage))
    for _, blocks in commands:
        out.append(roff_term(blocks[0][1]))
    out += [".fi", ".SH DESCRIPTION"] + roff_lines(description)
    exit_status = []
    for block in main[1:]:
        if block[0] == "paragraph":
            out += [".PP"] + roff_lines(block[1])
    for block in main[1:]:
        if block[0] != "list":
            continue
        if block[1] == "Exit status":
            exit_status = roff_list(block[2])
        elif block[1] == "Commands":
            out += [".SH COMMANDS"] + roff_list(block[2])
        else:
            out += [".SH OPTIONS", roff_text(block[1] + ":")] + roff_list(block[2])
    port = []
    for name, blocks in commands:
        out += [".SS " + roff_term(blocks[0][1])] + roff_lines(blocks[0][2])
        for block in blocks[1:]:
            if block[0] == "paragraph":
                if block[1][0].startswith("PORT is "):
                    port = roff_lines(block[1])
                    continue
                out += [".PP"] + roff_lines(block[1])
            elif block[1] is None:
                out += roff_list(block[2])
            else:
                out += [".PP", roff_text(block[1] + ":"), ".RS"] + roff_list(block[2]) + [".RE"]
    if port:
        out += [".SH PORT"] + port
    out += [".SH \"EXIT STATUS\""] + exit_status
    out += [".SH \"SEE ALSO\"", "\\fBcorvane\\-board \\-\\-help\\fR, the virtual board."]
    return "\n".join(out) + "\n"


def completion(template, main, commands):
    names = [e.term.split(" ")[0] for b in main if b[0] == "list" and b[1] == "Commands"
             for e in b[2]]
    main_options = []
    for block in main:
        if block[0] == "list" and block[1] not in ("Commands", "Exit status"):
            for e in block[2]:
                main_options += option_names(e.term)[0]
    cases = []
    for name, blocks in commands:
        options, values = [], []
        for names_of, value in options_of(blocks):
            options += names_of
            if value:
                values += names_of
        cases.append('        %s) options="%s" values="%s" ;;' %
                     (name, " ".join(options), " ".join(values)))
    return (template.replace("@COMMANDS@", " ".join(names))
            .replace("@MAIN_OPTIONS@", " ".join(main_options))
            .replace("@OPTION_CASES@", "\n".join(cases)))


def main():
    if len(sys.argv) != 6:
        raise SystemExit(__doc__)
    program, version, template, man_out, completion_out = sys.argv[1:]
    main_blocks = parse(help_of(program, "--help"))
    command_names = [e.term.split(" ")[0] for b in main_blocks
                     if b[0] == "list" and b[1] == "Commands" for e in b[2]]
    commands = [(name, parse(help_of(program, "help", name)))
                for name in command_names if name != "help"]
    with open(template, encoding="utf-8") as f:
        template_text = f.read()
    with open(man_out, "w", encoding="utf-8") as f:
        f.write(man_page(version, main_blocks, commands))
    with open(completion_out, "w", encoding="utf-8") as f:
        f.write(completion(template_text, main_blocks, commands))


if __name__ == "__main__":
    main()
