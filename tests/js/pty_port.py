"""A pseudo-terminal for the Node.js package's tests, which has no openpty of its own: the slave
is linked into a ports folder, and the master is bridged to this program's standard streams
(what the master reads goes to standard output, what comes on standard input is written to it).
End of standard input unplugs the port: the entry is removed and the pty closed.

    pty_port.py FOLDER NAME    prints "ready SLAVE_PATH" once the entry is there
"""

import os
import select
import sys
import tty

folder, name = sys.argv[1], sys.argv[2]
master, slave = os.openpty()
tty.setraw(master)
slave_path = os.ttyname(slave)
os.close(slave)
link = os.path.join(folder, name)
os.symlink(slave_path, link)
out = sys.stdout.buffer
out.write(("ready %s\n" % slave_path).encode())
out.flush()
try:
    while True:
        readable, _, _ = select.select([master, 0], [], [])
        if master in readable:
            try:
                data = os.read(master, 1 << 16)
            except OSError:  # no opener at the moment: the slave side has hung up
                data = b""
                select.select([0], [], [], 0.01)
            if data:
                out.write(data)
                out.flush()
        if 0 in readable:
            data = os.read(0, 1 << 16)
            if not data:
                break
            os.write(master, data)
finally:
    os.unlink(link)
    os.close(master)
