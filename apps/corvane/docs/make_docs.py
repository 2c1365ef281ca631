#!/usr/bin/env python3
"""Writes corvane(1), corvane-board(1) and the programs' bash completions from their own option
tables.

Each program prints its tables as JSON (--dump-options): the options of every command with their
help, the texts around them, the exit statuses, the keys of term and the environment. The help
the programs print is made from the same tables, so the pages and the completions cannot drift
from it.

Usage: make_docs.py CORVANE CORVANE_BOARD TEMPLATE_FOLDER OUTPUT_FOLDER
writes corvane.1, corvane-board.1, corvane.bash and corvane-board.bash into OUTPUT_FOLDER, the
completions from corvane.bash.in and corvane-board.bash.in in TEMPLATE_FOLDER.
"""

import json
import os
import subprocess
import sys


def tables_of(program):
    env = dict(os.environ, CORVANE_SYSTEM_PORTS="off")
    out = subprocess.run([program, "--dump-options"], check=True, capture_output=True,
                         text=True, env=env).stdout
    return json.loads(out)


# Roff.

def roff_text(text):
    """Text for roff: backslashes escaped, a dash that starts a word (an option) as \\-, and no
    line that roff would take for a request."""
    out = []
    for line in text.split("\n"):
        line = line.replace("\\", "\\e")
        chars = []
        for i, c in enumerate(line):
            if c == "-" and (i == 0 or not (line[i - 1].isalnum() or line[i - 1] == "_")):
                chars.append("\\-")
            else:
                chars.append(c)
        line = "".join(chars)
        if line.startswith((".", "'")):
            line = "\\&" + line
        out.append(line)
    return "\n".join(out)


def paragraphs(text):
    """A text's paragraphs (separated by a blank line) as roff, each after a .PP."""
    out = []
    for block in text.strip("\n").split("\n\n"):
        out += [".PP", roff_text(block)]
    return out


def bold(text):
    return "\\fB" + roff_text(text) + "\\fR"


def italic(text):
    return "\\fI" + roff_text(text) + "\\fR"


def usage_words(usage):
    """A usage line's words: options in bold, placeholders (PORT, LINE...) in italics."""
    words = []
    for word in usage.split(" "):
        bare = word.strip("[]").removesuffix("...")
        if bare.startswith("-"):
            words.append(roff_text(word).replace(roff_text(bare), bold(bare), 1))
        elif bare.isupper():
            words.append(roff_text(word).replace(bare, italic(bare), 1))
        else:
            words.append(roff_text(word))
    return " ".join(words)


def option_term(option):
    names = []
    if option["short"]:
        names.append(bold("-" + option["short"]))
    names.append(bold("--" + option["long"]))
    term = ", ".join(names)
    if option["value"]:
        term += " " + italic(option["value"])
    return term


def option_list(options):
    out = []
    for o in options:
        # The help says "this text" of --help; a manual page is not that text.
        text = "print the help, then exit" if o["long"] == "help" else o["help"]
        out += [".TP", option_term(o), roff_text(text)]
    return out


def entry_list(entries, term=bold, indent=None):
    out = []
    for e in entries:
        out += [".TP" + (" %d" % indent if indent else ""), term(e["term"]), roff_text(e["text"])]
    return out


def header(title, version):
    # No hyphenation: the pages are full of names (CORVANE_LIBRARY, /dev/ttyUSB0) that a hyphen
    # would make wrong.
    return ['.TH %s 1 "" "corvane %s" "User Commands"' % (title, version), ".nh"]


def corvane_page(t, version):
    out = header("CORVANE", version)
    out += [".SH NAME", "corvane \\- " + roff_text(t["summary"]), ".SH SYNOPSIS", ".nf"]
    out.append(bold("corvane") + " " + usage_words(t["usage"]))
    for c in t["commands"]:
        out.append(bold("corvane " + c["name"]) + " " + usage_words(c["usage"]))
    out.append(bold("corvane help") + " " + usage_words("[COMMAND]"))
    out += [".fi", ".SH DESCRIPTION", roff_text(t["description"])]
    out += paragraphs(t["notes"])

    out += [".SH COMMANDS"]
    for c in t["commands"]:
        out += [".SS " + bold(c["name"]) + " " + usage_words(c["usage"])]
        blocks = c["description"].strip("\n").split("\n\n")
        out += [roff_text(blocks[0])]
        for block in blocks[1:]:
            out += [".PP", roff_text(block)]
        if c["keys"]:
            out += [".RS", ".PD 0"] + entry_list(c["keys"], indent=10) + [".PD", ".RE", ".PP"]
            out += [roff_text(c["after_keys"])]
        out += [".PP", "Options:"]
        out += option_list(c["options"])
        statuses = [e["term"] for e in c["exits"]]
        out += [".PP", "It ends with the exit status %s or %s (see \\fBEXIT STATUS\\fR)." %
                (", ".join(statuses[:-1]), statuses[-1])]
    out += [".SS " + bold("help") + " " + usage_words("[COMMAND]"),
            "Prints the help of corvane, or that of " + italic("COMMAND") + "."]

    out += [".SH OPTIONS", "Options before the command:"] + option_list(t["options"])
    out += [".SH PORT"] + [roff_text(t["port"].strip("\n"))]
    out += [".SH ENVIRONMENT"] + entry_list(t["environment"])
    out += [".SH \"EXIT STATUS\""] + entry_list(t["exits"], term=roff_text)
    out += [".SH \"SEE ALSO\"", bold("corvane-board") + "(1), the virtual board."]
    return "\n".join(out) + "\n"


def board_page(t, version):
    out = header("CORVANE\\-BOARD", version)
    out += [".SH NAME", "corvane\\-board \\- " + roff_text(t["summary"]), ".SH SYNOPSIS",
            bold("corvane-board") + " " + usage_words(t["usage"]), ".SH DESCRIPTION",
            roff_text(t["description"])]
    out += paragraphs(t["notes"])
    out += [".SH OPTIONS"] + option_list(t["options"])
    out += [".SH ENVIRONMENT"] + entry_list(t["environment"])
    out += [".SH \"EXIT STATUS\""] + entry_list(t["exits"], term=roff_text)
    out += [".SH \"SEE ALSO\"", bold("corvane") + "(1)"]
    return "\n".join(out) + "\n"


# The completion.

def names_of(option):
    names = ["-" + option["short"]] if option["short"] else []
    return names + ["--" + option["long"]]


def value_cases(command, options):
    """Case patterns of _corvane_value_completion: "COMMAND OPTION") the way its value completes."""
    cases = []
    for o in options:
        if o["completion"]:
            patterns = " | ".join('"%s %s"' % (command, n) for n in names_of(o))
            cases.append("        %s) echo %s ;;" % (patterns, o["completion"]))
    return cases


def completion(template, t):
    commands = [c["name"] for c in t["commands"]] + ["help"]
    main_options = [n for o in t["options"] for n in names_of(o)]
    option_cases, values = [], value_cases("", t["options"])
    for c in t["commands"]:
        names = [n for o in c["options"] for n in names_of(o)]
        taking = [n for o in c["options"] if o["value"] for n in names_of(o)]
        option_cases.append('        %s) options="%s" values="%s" ;;' %
                            (c["name"], " ".join(names), " ".join(taking)))
        values += value_cases(c["name"], c["options"])
    return (template.replace("@COMMANDS@", " ".join(commands))
            .replace("@MAIN_OPTIONS@", " ".join(main_options))
            .replace("@MAIN_VALUES@", " ".join(n for o in t["options"] if o["value"]
                                               for n in names_of(o)))
            .replace("@OPTION_CASES@", "\n".join(option_cases))
            .replace("@VALUE_CASES@", "\n".join(values)))


def board_completion(template, t):
    cases = []
    for o in t["options"]:
        if o["completion"]:
            cases.append("        %s) how=\"%s\" ;;" % (" | ".join(names_of(o)), o["completion"]))
    return (template.replace("@VALUE_CASES@", "\n".join(cases))
            .replace("@VALUES@", " ".join(n for o in t["options"] if o["value"]
                                          for n in names_of(o)))
            .replace("@OPTIONS@", " ".join(n for o in t["options"] for n in names_of(o))))


def write(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    if len(sys.argv) != 5:
        raise SystemExit(__doc__)
    corvane, board, templates, out = sys.argv[1:]
    tables, board_tables = tables_of(corvane), tables_of(board)
    version = tables["version"]

    def template(name):
        with open(os.path.join(templates, name), encoding="utf-8") as f:
            return f.read()

    write(os.path.join(out, "corvane.1"), corvane_page(tables, version))
    write(os.path.join(out, "corvane-board.1"), board_page(board_tables, version))
    write(os.path.join(out, "corvane.bash"), completion(template("corvane.bash.in"), tables))
    write(os.path.join(out, "corvane-board.bash"),
          board_completion(template("corvane-board.bash.in"), board_tables))


if __name__ == "__main__":
    main()
