"""Shared fixtures: a private virtual ports folder for the whole run (made before the component
is loaded), ptys linked into it, virtual boards, the main view, and a way to pump it."""

import os
import select
import shutil
import signal
import subprocess
import tempfile
import time
import tty

import pytest

os.environ["CORVANE_SYSTEM_PORTS"] = "off"
PORTS = tempfile.mkdtemp(prefix="corvane-py-ports.")
os.chmod(PORTS, 0o700)
os.environ["CORVANE_VIRTUAL_PORTS"] = PORTS

import corvane  # noqa: E402  (after the environment is set)

# Under the sanitizers (CORVANE_SANITIZER=1) the library runs several times slower: every bound
# a test waits within is stretched by this factor there.
SLOWDOWN = 4.0 if os.environ.get("CORVANE_SANITIZER") == "1" else 1.0
DEADLINE = 10.0 * SLOWDOWN
BOARD = os.environ.get("CORVANE_TEST_BOARD")
CLI = os.environ.get("CORVANE_TEST_CLI")
SOURCE = os.environ.get("CORVANE_TEST_SOURCE_DIR",
                        os.path.join(os.path.dirname(__file__), "..", ".."))


def pytest_sessionfinish(session, exitstatus):
    shutil.rmtree(PORTS, ignore_errors=True)


_names = iter(range(1, 1_000_000))


def unique(prefix):
    return "%s%d" % (prefix, next(_names))


class Pty:
    """A pty whose slave is linked into the ports folder; the test holds the master."""

    def __init__(self, name):
        self.master, slave = os.openpty()
        tty.setraw(self.master)
        self.slave_path = os.ttyname(slave)
        os.close(slave)
        self.link = os.path.join(PORTS, name)
        os.symlink(self.slave_path, self.link)
        self.key = "Port: " + self.slave_path
        os.set_blocking(self.master, False)

    def read_until(self, expected, timeout=DEADLINE):
        """Bytes from the master until `expected` bytes have arrived (or the deadline)."""
        data = bytearray()
        deadline = time.monotonic() + timeout
        while len(data) < len(expected) and time.monotonic() < deadline:
            readable, _, _ = select.select([self.master], [], [], 0.05)
            if readable:
                try:
                    data += os.read(self.master, 1 << 16)
                except BlockingIOError:
                    pass
        return bytes(data)

    def close(self):
        if os.path.lexists(self.link):
            os.unlink(self.link)
        os.close(self.master)


@pytest.fixture
def pty_port():
    made = []

    def make(name=None):
        p = Pty(name or unique("pty"))
        made.append(p)
        return p

    yield make
    for p in made:
        p.close()


class Board:
    def __init__(self, name, mode="sensor"):
        self.name = name
        self.process = subprocess.Popen(
            [BOARD, "--dir", PORTS, "--name", name, "--mode", mode, "--period", "0"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        ready = self.process.stdout.readline()
        assert ready, "the virtual board did not start"
        self.id = os.path.join(PORTS, name)

    def unplug(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(DEADLINE)

    def stop(self):
        self.unplug()
        self.process.stdout.close()


@pytest.fixture
def board():
    made = []

    def make(name=None, mode="sensor"):
        b = Board(name or unique("board"), mode)
        made.append(b)
        return b

    yield make
    for b in made:
        b.stop()


@pytest.fixture
def view():
    v = corvane.MainView()
    yield v
    v.close()


def pump_until(view, predicate, timeout=DEADLINE):
    """Runs the main view's work on this thread until predicate() holds (or the deadline)."""
    deadline = time.monotonic() + timeout
    fd = view.fileno()
    while not predicate():
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return False
        readable, _, _ = select.select([fd], [], [], min(remaining, 0.05))
        if readable:
            view.process()
    return True


@pytest.fixture
def usb():
    """An independent instance, disconnected and released at the end."""
    instance = corvane.USB()
    yield instance
    instance.disconnect_device()
    instance.register_read_callback(None)
    instance.register_device_removed_callback(None)
    instance.close()


def device_for(usb, key):
    devices = usb.get_device_list().result(timeout=DEADLINE)
    assert key in devices, "%s not in %s" % (key, list(devices))
    return devices[key]
