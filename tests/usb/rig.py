#!/usr/bin/python3
"""The USB rig, host side: boots Debian's kernel under QEMU (software emulation) with this
machine's root shared read-only over virtio-9p, runs the guest's cases (guest_cases.py) under
real systemd-udevd, and serves what the guest asks for over a virtio-serial control port:
emulated FTDI adapters (QEMU's usb-serial, 0403:6001) plugged and unplugged through QMP, each
with a board on the host at the other end of its chardev socket.

QEMU is ended by its pid whatever happens (an exception, a signal, the deadline). Where QEMU,
the kernel or its modules cannot be had, the rig says why and is skipped (status 0).

Usage: rig.py --build BUILD_DIR [--source SOURCE_DIR] [--timeout SECONDS] [--smp N]
"""

import argparse
import glob
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MODULES = ["ftdi_sio", "cdc_acm", "dummy_hcd", "libcomposite", "usb_f_acm", "xhci_pci",
           "virtio_console", "9p", "9pnet_virtio", "virtio_pci"]


def say(text):
    print("usb rig: " + text, flush=True)


def skip(reason):
    say("skipped: " + reason)
    sys.exit(0)


def find_kernel():
    """The newest installed Debian kernel whose modules include every one the rig needs."""
    for vmlinuz in sorted(glob.glob("/boot/vmlinuz-*"), reverse=True):
        version = os.path.basename(vmlinuz)[len("vmlinuz-"):]
        if not os.access(vmlinuz, os.R_OK):
            continue
        missing = [m for m in MODULES
                   if subprocess.run(["modprobe", "-S", version, "--show-depends", m],
                                     stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL).returncode != 0]
        if not missing:
            return vmlinuz, version
    return None, None


class Qmp:
    """QEMU's machine protocol on a Unix socket: commands answered in turn, events kept."""

    def __init__(self, path, deadline):
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        self.file = self.sock.makefile("rwb")
        self.events = []
        self.lock = threading.Lock()
        self.cond = threading.Condition()
        self._read()  # the greeting
        self.execute("qmp_capabilities")

    def _read(self):
        line = self.file.readline()
        if not line:
            raise RuntimeError("QMP closed")
        return json.loads(line)

    def execute(self, command, **arguments):
        with self.lock:
            message = {"execute": command}
            if arguments:
                message["arguments"] = arguments
            self.file.write(json.dumps(message).encode() + b"\n")
            self.file.flush()
            while True:
                answer = self._read()
                if "event" in answer:
                    with self.cond:
                        self.events.append(answer)
                        self.cond.notify_all()
                    continue
                if "error" in answer:
                    raise RuntimeError("%s: %s" % (command, answer["error"].get("desc")))
                return answer.get("return")

    def wait_event(self, name, device, timeout):
        """Waits for an event about a device, polling QMP so that events are read."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with self.cond:
                for e in self.events:
                    if e["event"] == name and e.get("data", {}).get("device") == device:
                        self.events.remove(e)
                        return True
            self.execute("query-status")  # reads the events queued before its answer
            time.sleep(0.05)
        return False


class Board(threading.Thread):
    """The device side of one emulated FTDI adapter: a Unix socket that QEMU's chardev
    connects to. Modes: echo (each line back), stream (numbered lines every 5 ms), silent (reads
    and keeps what it gets), hold (reads nothing). It keeps the lines it received."""

    def __init__(self, path, mode):
        super().__init__(daemon=True)
        self.path = path
        self.mode = mode
        self.received = []
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(1)
        self.conn = None
        self.closed = threading.Event()
        self.outbox = []
        self.lock = threading.Lock()
        self.start()

    def send(self, data):
        with self.lock:
            self.outbox.append(data)

    def close(self):
        self.closed.set()
        with self.lock:
            for s in (self.conn, self.listener):
                if s is not None:
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                    s.close()
            self.conn = None

    def send_all(self, conn, data):
        """Sends every byte, waiting for room on the non-blocking socket."""
        while data and not self.closed.is_set():
            try:
                data = data[conn.send(data):]
            except BlockingIOError:
                select.select([], [conn], [], 0.05)

    def run(self):
        try:
            self.listener.settimeout(60)
            conn, _ = self.listener.accept()
        except OSError:
            return
        with self.lock:
            if self.closed.is_set():
                conn.close()
                return
            self.conn = conn
        conn.setblocking(False)
        partial = b""
        counter = 0
        next_line = time.monotonic()
        while not self.closed.is_set():
            wants_read = self.mode != "hold"
            try:
                readable, _, _ = select.select([conn] if wants_read else [], [], [], 0.005)
                if readable:
                    data = conn.recv(65536)
                    if not data:
                        return
                    partial += data
                    *lines, partial = partial.split(b"\n")
                    for line in lines:
                        self.received.append(line.decode("utf-8", "replace"))
                        if self.mode == "echo":
                            self.send_all(conn, line + b"\n")
                with self.lock:
                    outbox, self.outbox = self.outbox, []
                for data in outbox:
                    self.send_all(conn, data)
                # QEMU takes no bytes from the socket while the guest does not read the adapter
                # (nobody has its port open): the stream then waits, and goes on with the next
                # number once there is room.
                if self.mode == "stream" and time.monotonic() >= next_line and \
                        select.select([], [conn], [], 0)[1]:
                    self.send_all(conn, b"line %d\n" % counter)
                    counter += 1
                    next_line = time.monotonic() + 0.005
            except (OSError, ValueError):
                return


class Rig:
    def __init__(self, args):
        self.args = args
        self.work = tempfile.mkdtemp(prefix="corvane-usb-rig.")
        self.qemu = None
        self.qmp = None
        self.boards = {}
        self.plugged = {}
        self.serial = 0
        self.result = None

    # --- the guest's requests -------------------------------------------------------------

    def plug_ftdi(self, name, serial, mode="echo"):
        self.serial += 1
        board = Board(os.path.join(self.work, "board%d.sock" % self.serial), mode)
        chardev = "chr%d" % self.serial
        device = "dev%d" % self.serial
        self.qmp.execute("chardev-add", id=chardev, backend={
            "type": "socket",
            "data": {"addr": {"type": "unix", "data": {"path": board.path}}, "server": False}})
        self.qmp.execute("device_add", driver="usb-serial", id=device, chardev=chardev,
                         serial=serial, bus="xhci.0")
        self.boards[name] = board
        self.plugged[name] = (device, chardev)
        return {}

    def unplug_ftdi(self, name, how="device_del"):
        device, chardev = self.plugged.pop(name)
        board = self.boards[name]
        if how == "close":
            # The board hangs up: usb-serial detaches its device when the chardev closes.
            board.close()
            self.qmp.execute("device_del", id=device)
        else:
            self.qmp.execute("device_del", id=device)
        if not self.qmp.wait_event("DEVICE_DELETED", device, 60):
            raise RuntimeError("no DEVICE_DELETED for " + device)
        self.qmp.execute("chardev-remove", id=chardev)
        board.close()
        return {}

    def board(self, name, mode=None, send=None):
        board = self.boards[name]
        if mode is not None:
            board.mode = mode
        if send is not None:
            board.send(send.encode())
        return {"received": list(board.received)}

    def handle(self, request):
        op = request.pop("op")
        if op == "done":
            self.result = request
            return {}
        if op == "log":
            say("guest: " + request.get("text", ""))
            return {}
        return {"plug_ftdi": self.plug_ftdi, "unplug_ftdi": self.unplug_ftdi,
                "board": self.board}[op](**request)

    # --- the run ------------------------------------------------------------------------------

    def initramfs(self, version):
        out_dir = os.path.join(self.args.build, "tests", "usb")
        os.makedirs(out_dir, exist_ok=True)
        image = os.path.join(out_dir, "initramfs-%s.cpio" % version)
        sources = [os.path.join(HERE, n) for n in ("make_initramfs.sh", "initramfs_init.sh")]
        if not os.path.exists(image) or any(os.path.getmtime(s) > os.path.getmtime(image)
                                            for s in sources):
            subprocess.run(["sh", sources[0], version, image], check=True)
        return image

    def build_c_host(self):
        """The example C host (examples/example_host.c), against the build's own libraries: a
        host that uses nothing but the C headers, the platform library and dlopen."""
        build = os.path.abspath(self.args.build)
        out = os.path.join(build, "tests", "usb", "example_host_c")
        subprocess.run([
            "cc", "-std=c11", "-O1", "-Wall", "-Wextra",
            "-I" + os.path.join(self.args.source, "include"),
            '-DCORVANE_COMPONENT_LIBRARY_NAME="%s"' % os.path.join(build, "boundary",
                                                                    "libcorvane.so.0"),
            os.path.join(self.args.source, "examples", "example_host.c"), "-o", out,
            "-L" + os.path.join(build, "platform"), "-lcorvane-platform",
            "-Wl,-rpath," + os.path.join(build, "platform"), "-ldl"], check=True)

    def run(self):
        qemu = shutil.which("qemu-system-x86_64")
        if qemu is None:
            skip("qemu-system-x86_64 is not installed (Debian: qemu-system-x86)")
        if shutil.which("busybox") is None or not os.path.exists("/bin/busybox"):
            skip("busybox is not installed (Debian: busybox-static)")
        if not os.path.exists("/lib/systemd/systemd-udevd"):
            skip("systemd-udevd is not installed (Debian: udev)")
        vmlinuz, version = find_kernel()
        if vmlinuz is None:
            skip("no readable kernel in /boot with the modules " + ", ".join(MODULES) +
                 " (Debian: linux-image-amd64)")
        corvane = os.path.join(self.args.build, "apps", "corvane", "corvane")
        if not os.access(corvane, os.X_OK):
            raise SystemExit("usb rig: %s is not built" % corvane)
        image = self.initramfs(version)
        self.build_c_host()

        control_path = os.path.join(self.work, "control.sock")
        qmp_path = os.path.join(self.work, "qmp.sock")
        control = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        control.bind(control_path)
        control.listen(1)
        console_path = os.path.join(self.args.build, "tests", "usb", "console.log")
        console = open(console_path, "wb")
        cmdline = " ".join([
            "console=ttyS0", "panic=-1", "quiet", "loglevel=4",
            "rig.init=" + os.path.join(HERE, "guest_init.sh"),
            "rig.build=" + os.path.abspath(self.args.build),
            "rig.source=" + os.path.abspath(self.args.source),
            "rig.filter=" + (self.args.filter or "")])
        command = [
            qemu, "-machine", "q35,accel=tcg", "-cpu", "max", "-smp", str(self.args.smp),
            "-m", "1536", "-nodefaults", "-no-reboot", "-display", "none", "-monitor", "none",
            "-kernel", vmlinuz, "-initrd", image, "-append", cmdline,
            "-chardev", "stdio,id=console,signal=off", "-serial", "chardev:console",
            "-fsdev", "local,id=root,path=/,security_model=none,readonly=on,multidevs=remap",
            "-device", "virtio-9p-pci,fsdev=root,mount_tag=hostroot",
            "-device", "qemu-xhci,id=xhci",
            "-device", "virtio-serial-pci",
            "-chardev", "socket,id=control,path=" + control_path,
            "-device", "virtserialport,chardev=control,name=rig.control",
            "-qmp", "unix:%s,server=on,wait=off" % qmp_path,
        ]
        started = time.monotonic()
        deadline = started + self.args.timeout
        self.qemu = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        say("QEMU pid %d, kernel %s, console log %s" % (self.qemu.pid, version, console_path))
        threading.Thread(target=self.copy_console, args=(console,), daemon=True).start()
        control.settimeout(max(1, deadline - time.monotonic()))
        conn, _ = control.accept()
        self.qmp = Qmp(qmp_path, deadline)
        reader = conn.makefile("rb")
        conn.settimeout(None)
        while self.result is None:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError("the guest did not finish within %d s" % self.args.timeout)
            readable, _, _ = select.select([conn], [], [], min(remaining, 1.0))
            if not readable:
                if self.qemu.poll() is not None:
                    raise RuntimeError("QEMU ended (status %d) before the guest reported"
                                       % self.qemu.returncode)
                continue
            line = reader.readline()
            if not line:
                raise RuntimeError("the guest closed the control port before reporting")
            request = json.loads(line)
            try:
                answer = {"ok": True, **self.handle(dict(request))}
            except Exception as e:  # reported to the guest, whose case then fails
                answer = {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
            conn.sendall(json.dumps(answer).encode() + b"\n")
        try:
            self.qemu.wait(timeout=max(1, min(60, deadline - time.monotonic())))
        except subprocess.TimeoutExpired:
            pass
        elapsed = time.monotonic() - started
        self.print_table(self.result.get("table", []))
        passed, failed = self.result.get("passed", 0), self.result.get("failed", -1)
        say("%d cases passed, %d failed, in %.0f s (guest booted in %.0f s)"
            % (passed, failed, elapsed, self.result.get("boot", 0)))
        return 0 if failed == 0 and passed > 0 else 1

    def print_table(self, rows):
        """What the listing said beside what the kernel says, for each device of the listing
        case, also kept in the build folder as table.md."""
        if not rows:
            return
        lines = ["| device | field | Corvane listed | sysfs / udev |", "|---|---|---|---|"]
        for row in rows:
            listed, facts = row["listed"], row["sysfs"]
            device = "%s %s" % (row["kind"], row["node"])
            for field, fact in (("id", " ".join(row["by_id"]) or row["node"]),
                                ("name", facts["product"]),
                                ("vendor_id", facts["idVendor"]),
                                ("product_id", facts["idProduct"]),
                                ("serial_number", facts["serial"]),
                                ("manufacturer", facts["manufacturer"]),
                                ("product", facts["product"])):
                lines.append("| %s | %s | `%s` | `%s` |" % (device, field, listed[field], fact))
        text = "\n".join(lines) + "\n"
        with open(os.path.join(self.args.build, "tests", "usb", "table.md"), "w") as f:
            f.write(text)
        sys.stdout.write(text)

    def copy_console(self, log):
        for line in iter(self.qemu.stdout.readline, b""):
            log.write(line)
            log.flush()
            if self.args.verbose or line.startswith((b"ok ", b"FAIL", b"rig:", b"  ", b"#")):
                sys.stdout.write(line.decode("utf-8", "replace"))
                sys.stdout.flush()

    def stop(self):
        for board in self.boards.values():
            board.close()
        if self.qemu is not None and self.qemu.poll() is None:
            os.kill(self.qemu.pid, signal.SIGKILL)
            self.qemu.wait()
        shutil.rmtree(self.work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", default=os.path.dirname(os.path.dirname(HERE)))
    parser.add_argument("--timeout", type=int, default=1200)
    parser.add_argument("--smp", type=int, default=2)
    parser.add_argument("--filter", help="run only the cases whose name contains this")
    parser.add_argument("--verbose", action="store_true", help="show the whole console")
    args = parser.parse_args()

    def on_signal(number, _frame):
        raise KeyboardInterrupt("signal %d" % number)

    signal.signal(signal.SIGTERM, on_signal)
    # QEMU itself has been seen to crash (a segmentation fault in its USB serial emulation while a
    # streaming device was deleted, on a loaded two-core machine): a run it ended by a signal is
    # the emulator's failure, not the guest's, and is said so and run once more.
    for attempt in (1, 2):
        rig = Rig(args)
        try:
            return rig.run()
        except KeyboardInterrupt as e:
            say("interrupted (%s)" % e)
            return 130
        except Exception as e:
            say("failed: %s: %s" % (type(e).__name__, e))
            crashed = rig.qemu is not None and rig.qemu.poll() is not None and \
                rig.qemu.returncode < 0
            if not crashed:
                return 1
            say("QEMU itself ended by signal %d: the emulator failed, not a case"
                % -rig.qemu.returncode)
            if attempt == 2:
                return 1
            say("running every case again in a new guest")
        finally:
            rig.stop()
    return 1


if __name__ == "__main__":
    sys.exit(main())
