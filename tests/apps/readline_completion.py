#!/usr/bin/env python3
"""Types a line and a Tab into an interactive bash on a pseudo-terminal, with a completion script
sourced, and waits for the line that readline completes it to.

This is the completion as a user meets it: bash's own readline, `complete -F` as the script
registers it, and what bash really hands the function (COMP_LINE, COMP_WORDS, COMP_POINT).

Usage: readline_completion.py SCRIPT LINE EXPECTED
Exits 0 once EXPECTED is on the screen after LINE was typed, 1 when it is not within the bound,
printing what the screen showed.
"""

import os
import pty
import select
import sys
import tempfile
import time

# How long bash has to start, and then to complete; a listing of the ports takes a moment.
BOUND = 20.0


def read_until(fd, wanted, deadline):
    seen = b""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if not ready:
            continue
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
        if wanted in seen:
            return True, seen
    return False, seen


def main():
    script, line, expected = sys.argv[1:]
    with tempfile.NamedTemporaryFile("w", suffix=".bashrc", delete=False) as rc:
        # No history file is written; a prompt to wait for.
        rc.write('unset HISTFILE\nPS1="ready> "\nsource "%s"\n' % script)
    try:
        pid, fd = pty.fork()
        if pid == 0:
            os.environ["TERM"] = "dumb"
            os.execvp("bash", ["bash", "--noprofile", "--rcfile", rc.name, "-i"])
        deadline = time.monotonic() + BOUND
        started, seen = read_until(fd, b"ready> ", deadline)
        completed = False
        if started:
            os.write(fd, line.encode() + b"\t")
            completed, more = read_until(fd, expected.encode(), deadline)
            seen += more
        # Ctrl-U drops the line; bash then ends.
        os.write(fd, b"\x15exit\n")
        read_until(fd, b"\0", time.monotonic() + 2)
        os.waitpid(pid, 0)
    finally:
        os.unlink(rc.name)
    if not completed:
        sys.stdout.write("the screen showed: %r\n" % seen.decode(errors="replace"))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
