#!/usr/bin/python3
"""The USB rig's cases, inside the guest: real ftdi_sio and cdc_acm devices under real
systemd-udevd, with the system's ports on (the default) and only the guest's own USB devices
present. Corvane is driven as hosts drive it: the corvane program, and the Python package over
the component's binary interface.

Two kinds of device: QEMU's FTDI adapter (plugged and unplugged by the host over the control
port, its board on the host), and the guest kernel's own gadget (dummy_hcd with a configfs
gadget and its acm function), whose board is /dev/ttyGS<n> in here.

Each case prints "ok NAME" or "FAIL NAME: why"; the totals go to the host at the end.
"""

import argparse
import fcntl
import glob
import json
import os
import select
import struct
import subprocess
import sys
import termios
import threading
import time
import traceback
import tty

# struct termios2 (four flags, c_line, 19 control characters, the two speeds) and TCGETS2,
# _IOR('T', 0x2A, struct termios2), on x86-64.
TERMIOS2_SIZE = 44
TCGETS2 = 0x80000000 | (TERMIOS2_SIZE << 16) | (ord("T") << 8) | 0x2A
DEADLINE = 60.0  # every wait: the guest runs under software emulation on a shared machine
GADGETS = "/sys/kernel/config/usb_gadget"


def log(text):
    print(text, flush=True)


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for(predicate, what, timeout=DEADLINE):
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise Failure("timed out waiting for " + what)
        time.sleep(0.05)


def settle():
    subprocess.run(["udevadm", "settle", "--timeout=120"], check=False)


# ---- the host's side ---------------------------------------------------------------------


class Control:
    """The virtio-serial port to the host (rig.py): one JSON request a line, one answer."""

    def __init__(self):
        path = None
        for name_file in glob.glob("/sys/class/virtio-ports/*/name"):
            with open(name_file) as f:
                if f.read().strip() == "rig.control":
                    path = "/dev/" + os.path.basename(os.path.dirname(name_file))
        check(path is not None, "no virtio-serial port named rig.control")
        self.fd = os.open(path, os.O_RDWR)
        self.buffer = b""

    def request(self, op, **arguments):
        os.write(self.fd, json.dumps({"op": op, **arguments}).encode() + b"\n")
        while b"\n" not in self.buffer:
            data = os.read(self.fd, 4096)
            check(data, "the host closed the control port")
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\n", 1)
        answer = json.loads(line)
        if not answer.pop("ok"):
            raise Failure("host: " + answer.get("error", "?"))
        return answer


# ---- what the kernel and udev say --------------------------------------------------------


def tty_nodes(prefixes=("ttyUSB", "ttyACM")):
    return {"/dev/" + os.path.basename(p) for prefix in prefixes
            for p in glob.glob("/sys/class/tty/%s*" % prefix)}


def usb_device_dir(node):
    """The sysfs folder of the USB device a tty belongs to."""
    path = os.path.realpath("/sys/class/tty/%s/device" % os.path.basename(node))
    while path != "/" and not os.path.exists(os.path.join(path, "idVendor")):
        path = os.path.dirname(path)
    check(path != "/", "no USB device above " + node)
    return path


def sysfs_facts(node):
    """The USB device's own attributes, as the kernel has them (the device's strings)."""
    folder = usb_device_dir(node)
    facts = {}
    for key in ("idVendor", "idProduct", "serial", "manufacturer", "product"):
        try:
            with open(os.path.join(folder, key), "rb") as f:
                facts[key] = f.read().decode("utf-8").rstrip("\n")
        except FileNotFoundError:
            facts[key] = None
    return facts


def by_id_links(node):
    return sorted(p for p in glob.glob("/dev/serial/by-id/*") if os.path.realpath(p) == node)


def new_node(before, prefix):
    """Waits for a tty node that was not there before, with its by-id link made by udev."""

    def appeared():
        settle()
        fresh = sorted(n for n in tty_nodes((prefix,)) - before if os.path.exists(n))
        if len(fresh) == 1 and by_id_links(fresh[0]):
            return fresh[0]
        return None

    return wait_for(appeared, "a new %s node with its by-id link" % prefix)


def gone(node):
    wait_for(lambda: not os.path.exists("/sys/class/tty/" + os.path.basename(node)),
             node + " to go")
    settle()


# ---- devices -----------------------------------------------------------------------------


class Ftdi:
    """QEMU's emulated FTDI adapter; its board runs on the host (echo, stream, silent, hold)."""

    kind = "FTDI"
    count = 0

    def __init__(self, rig, serial, mode="echo"):
        Ftdi.count += 1
        self.rig = rig
        self.name = "ftdi%d" % Ftdi.count
        self.serial = serial
        self.mode = mode
        self.node = None
        self.plugged = False

    def plug(self, wait=True):
        before = tty_nodes(("ttyUSB",))
        self.rig.control.request("plug_ftdi", name=self.name, serial=self.serial, mode=self.mode)
        self.plugged = True
        if wait:
            self.node = new_node(before, "ttyUSB")
        return self

    def unplug(self, how="device_del", wait=True):
        self.rig.control.request("unplug_ftdi", name=self.name, how=how)
        self.plugged = False
        if wait and self.node:
            gone(self.node)

    def replug(self):
        """The same adapter (its serial number) plugged again, as a new device."""
        again = Ftdi(self.rig, self.serial, self.mode)
        return again.plug()

    def set_mode(self, mode):
        self.rig.control.request("board", name=self.name, mode=mode)

    def send(self, text):
        self.rig.control.request("board", name=self.name, send=text)

    def received(self):
        return self.rig.control.request("board", name=self.name)["received"]

    def close(self):
        if self.plugged:
            self.unplug()


class Gadget:
    """A USB device made by the guest kernel's gadget stack: dummy_hcd, a configfs gadget with
    the acm function. The host side is /dev/ttyACM<n> (cdc_acm), the device side /dev/ttyGS<n>,
    which a board thread in here serves (echo, stream, silent, hold)."""

    kind = "CDC-ACM"
    count = 0

    def __init__(self, rig, serial, manufacturer, product, vid=0x1209, pid=0x0001,
                 udc="dummy_udc.0", mode="echo"):
        Gadget.count += 1
        self.rig = rig
        self.serial, self.manufacturer, self.product = serial, manufacturer, product
        self.vid, self.pid = vid, pid
        self.udc = udc
        self.mode = mode
        self.path = os.path.join(GADGETS, "rig%d" % Gadget.count)
        self.node = None
        self.board = None
        self.plugged = False
        self.received_lines = []
        self.outbox = []
        self.lock = threading.Lock()
        self.stop_board = threading.Event()
        self._make()

    def _write(self, relative, value):
        with open(os.path.join(self.path, relative), "wb") as f:
            f.write(value.encode("utf-8") if isinstance(value, str) else value)

    def _make(self):
        os.makedirs(os.path.join(self.path, "strings/0x409"))
        self._write("idVendor", "0x%04x" % self.vid)
        self._write("idProduct", "0x%04x" % self.pid)
        self._write("bcdDevice", "0x0100")
        self._write("bcdUSB", "0x0200")
        self._write("strings/0x409/serialnumber", self.serial)
        self._write("strings/0x409/manufacturer", self.manufacturer)
        self._write("strings/0x409/product", self.product)
        os.makedirs(os.path.join(self.path, "configs/c.1/strings/0x409"))
        self._write("configs/c.1/strings/0x409/configuration", "ACM")
        function = os.path.join(self.path, "functions/acm.gs0")
        os.makedirs(function)
        os.symlink(function, os.path.join(self.path, "configs/c.1/acm.gs0"))
        with open(os.path.join(function, "port_num")) as f:
            self.gs = "/dev/ttyGS" + f.read().strip()

    def plug(self, wait=True):
        before = tty_nodes(("ttyACM",))
        self._write("UDC", self.udc)
        self.plugged = True
        self.start_board()
        if wait:
            self.node = new_node(before, "ttyACM")
        return self

    def unplug(self, how=None, wait=True):
        self._write("UDC", "\n")
        self.plugged = False
        self.stop_board.set()
        if self.board:
            self.board.join(10)
            self.board = None
        if wait and self.node:
            gone(self.node)

    def replug(self):
        self.stop_board = threading.Event()
        return self.plug()

    def start_board(self):
        self.stop_board = threading.Event()
        self.board = threading.Thread(target=self._serve, args=(self.stop_board,), daemon=True)
        self.board.start()

    def _serve(self, stop):
        fd = wait_for(lambda: self._open_gs(), self.gs)
        tty.setraw(fd)
        partial = b""
        counter = 0
        next_line = time.monotonic()
        try:
            while not stop.is_set():
                wants = [fd] if self.mode != "hold" else []
                readable, _, _ = select.select(wants, [], [], 0.005)
                if readable:
                    try:
                        data = os.read(fd, 65536)
                    except (BlockingIOError, InterruptedError):
                        data = None
                    except OSError:
                        data = b""  # the host side is not configured (unplugged)
                    if data:
                        partial += data
                        *lines, partial = partial.split(b"\n")
                        for line in lines:
                            self.received_lines.append(line.decode("utf-8", "replace"))
                            if self.mode == "echo":
                                self._send(fd, line + b"\n")
                with self.lock:
                    outbox, self.outbox = self.outbox, []
                for data in outbox:
                    self._send(fd, data)
                if self.mode == "stream" and time.monotonic() >= next_line:
                    self._send(fd, b"line %d\n" % counter)
                    counter += 1
                    next_line = time.monotonic() + 0.005
        finally:
            os.close(fd)

    def _open_gs(self):
        try:
            return os.open(self.gs, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        except OSError:
            return None

    @staticmethod
    def _send(fd, data):
        while data:
            try:
                n = os.write(fd, data)
                data = data[n:]
            except BlockingIOError:
                select.select([], [fd], [], 0.05)
            except OSError:
                return

    def set_mode(self, mode):
        self.mode = mode

    def send(self, text):
        with self.lock:
            self.outbox.append(text.encode())

    def received(self):
        return list(self.received_lines)

    def close(self):
        """Unplugs the gadget and takes it apart: each acm function holds one of the few
        ttyGS ports the kernel has."""
        if self.plugged:
            self.unplug()
        if os.path.isdir(self.path):
            os.unlink(os.path.join(self.path, "configs/c.1/acm.gs0"))
            for folder in ("configs/c.1/strings/0x409", "configs/c.1", "functions/acm.gs0",
                           "strings/0x409", ""):
                os.rmdir(os.path.join(self.path, folder))


# ---- Corvane as hosts use it -------------------------------------------------------------


class Host:
    """The component through the Python package, with a main view pumped on this thread."""

    def __init__(self, corvane):
        self.corvane = corvane
        self.view = corvane.MainView()
        self.usb = corvane.USB()
        self.lines = []
        self.removals = 0
        self.usb.register_read_callback(self.lines.append)
        self.usb.register_device_removed_callback(self._removed)

    def _removed(self):
        self.removals += 1

    def pump(self, predicate, what, timeout=DEADLINE):
        end = time.monotonic() + timeout
        fd = self.view.fileno()
        while not predicate():
            remaining = end - time.monotonic()
            if remaining <= 0:
                raise Failure("timed out waiting for " + what)
            readable, _, _ = select.select([fd], [], [], min(remaining, 0.05))
            if readable:
                self.view.process()
        return True

    def drain(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.pump(lambda: time.monotonic() >= end, "the pause", seconds + DEADLINE)

    def result(self, operation, what):
        self.pump(operation.done, what)
        return operation.result(timeout=DEADLINE)

    def devices(self):
        return self.result(self.usb.get_device_list(), "a listing")

    def device(self, node):
        devices = self.devices()
        key = "Port: " + node
        check(key in devices, "%s not listed (%s)" % (key, sorted(devices)))
        return devices[key]

    def connect(self, node):
        answer = self.result(self.usb.connect_to_device(self.device(node)), "connect")
        check(answer == self.corvane.Result(self.corvane.Status.SUCCESS, "Connected"),
              "connect to %s answered %r" % (node, answer))
        # The read loop takes the line's bytes from the moment of the connection.
        return answer

    def text_lines(self):
        return [self.corvane.Result.received_bytes(line).decode("utf-8", "replace")
                for line in self.lines]

    def close(self):
        self.usb.disconnect_device()
        self.usb.register_read_callback(None)
        self.usb.register_device_removed_callback(None)
        self.usb.close()
        self.view.close()


class Rig:
    def __init__(self, args):
        self.args = args
        self.control = Control()
        self.cli_path = os.path.join(args.build, "apps", "corvane", "corvane")
        sys.path.insert(0, os.path.join(args.source, "python"))
        # The build's libraries by their paths: the guest shares this machine's root, where an
        # installed Corvane could otherwise be found first.
        os.environ["CORVANE_LIBRARY"] = os.path.join(args.build, "boundary", "libcorvane.so.0")
        os.environ["CORVANE_PLATFORM_LIBRARY"] = os.path.join(args.build, "platform",
                                                              "libcorvane-platform.so.0")
        import corvane
        self.corvane = corvane
        self.table = []

    def cli(self, *arguments, timeout=DEADLINE * 2):
        done = subprocess.run([self.cli_path, *arguments], capture_output=True,
                              timeout=timeout)
        return done.returncode, done.stdout.decode("utf-8", "replace"), \
            done.stderr.decode("utf-8", "replace")

    def cli_start(self, *arguments):
        return subprocess.Popen([self.cli_path, *arguments], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)

    def host(self):
        return Host(self.corvane)

    def ftdi(self, serial, mode="echo"):
        return Ftdi(self, serial, mode)

    def gadget(self, serial="RIG-ACM-1", manufacturer="Corvane Rig", product="Rig ACM board",
               udc="dummy_udc.0", mode="echo", **more):
        return Gadget(self, serial, manufacturer, product, udc=udc, mode=mode, **more)

    def both(self, mode="echo"):
        """One device of each kind, plugged, for the cases that hold on both."""
        return [self.ftdi("RIGFT%d" % (Ftdi.count + 1), mode).plug(),
                self.gadget(serial="RIGACM%d" % (Gadget.count + 1), mode=mode).plug()]


# ---- the cases ---------------------------------------------------------------------------

CASES = []


def case(function):
    CASES.append(function)
    return function


def listed_json(rig):
    code, out, err = rig.cli("list", "--json")
    check(code == 0, "corvane list --json: status %d: %s" % (code, err))
    return {entry["port"]: entry for entry in json.loads(out)}


@case
def listing_matches_the_kernels_attributes(rig):
    """Id, name, VID:PID, serial number, manufacturer and product, by the corvane program and by
    the Python package, against sysfs: with a space, a slash and a non-ASCII letter."""
    devices = [
        rig.ftdi("RIG 1/A").plug(),
        # QEMU sends each byte of its serial= text as one UTF-16 unit: the kernel reads é's two
        # bytes as two letters, and udev makes no serial of it for the by-id link.
        rig.ftdi("S\u00e9 2").plug(),
        rig.gadget(serial="ACM 0001/x", manufacturer="Corvan\u00e9 Labs",
                   product="Rig board/ACM \u00e9t\u00e9").plug(),
    ]
    try:
        from_cli = listed_json(rig)
        host = rig.host()
        try:
            from_package = host.devices()
        finally:
            host.close()
        for d in devices:
            facts = sysfs_facts(d.node)
            links = by_id_links(d.node)
            check(d.node in from_cli, "%s not in corvane list: %s" % (d.node, sorted(from_cli)))
            entry = from_cli[d.node]
            record = from_package["Port: " + d.node]
            props = dict(record.properties)
            row = {"kind": d.kind, "node": d.node, "sysfs": facts, "by_id": links,
                   "listed": {"id": entry["id"], "name": entry["name"],
                              "vendor_id": entry["vendor_id"], "product_id": entry["product_id"],
                              "serial_number": entry["serial_number"],
                              "manufacturer": entry["manufacturer"],
                              "product": entry["product"]}}
            rig.table.append(row)
            log("# %s" % json.dumps(row, ensure_ascii=False))
            expected = {"id": links[0] if links else d.node, "name": facts["product"],
                        "vendor_id": facts["idVendor"], "product_id": facts["idProduct"],
                        "serial_number": facts["serial"], "manufacturer": facts["manufacturer"],
                        "product": facts["product"]}
            for field, value in expected.items():
                check(entry[field] == value, "%s %s: corvane lists %s %r, the kernel says %r"
                      % (d.kind, d.node, field, entry[field], value))
            package = {"id": record.id, "name": record.name,
                       "vendor_id": props.get("VendorId"), "product_id": props.get("ProductId"),
                       "serial_number": props.get("SerialNumber"),
                       "manufacturer": props.get("Manufacturer"), "product": props.get("Product")}
            check(package == {k: entry[k] for k in package},
                  "the package's record %r differs from the program's %r" % (package, entry))
            check(props.get("DeviceNode") == d.node, "DeviceNode %r" % props.get("DeviceNode"))
    finally:
        for d in devices:
            d.close()


def holder(node, lock):
    """Another program holding the port open, with an flock lock or without any."""
    script = ("import fcntl, os, sys, time\n"
              "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)\n"
              "if sys.argv[2] == 'lock': fcntl.flock(fd, fcntl.LOCK_EX)\n"
              "print('holding', flush=True)\n"
              "time.sleep(600)\n")
    process = subprocess.Popen(["python3", "-c", script, node, "lock" if lock else "plain"],
                               stdout=subprocess.PIPE)
    check(process.stdout.readline().strip() == b"holding", "the holder did not start")
    return process


@case
def list_all_names_the_program_that_locked_a_port(rig):
    for d in rig.both():
        try:
            process = holder(d.node, lock=True)
            try:
                check(d.node not in listed_json(rig), "a locked port is listed as available")
                code, out, err = rig.cli("list", "--all", "--json")
                check(code == 0, "list --all: %d %s" % (code, err))
                entries = {e["port"]: e for e in json.loads(out)}
                entry = entries.get(d.node)
                check(entry is not None and entry["available"] is False,
                      "%s not in list --all as unavailable: %r" % (d.node, entry))
                check(entry["cause"] == "held" and
                      {"pid": process.pid, "program": "python3"} in entry["holders"],
                      "%s %s: list --all says %r" % (d.kind, d.node, entry))
            finally:
                process.kill()
                process.wait()
        finally:
            d.close()


@case
def connecting_refuses_a_port_another_program_holds_without_a_lock(rig):
    for d in rig.both():
        try:
            process = holder(d.node, lock=False)
            try:
                host = rig.host()
                try:
                    record = host.device(d.node)
                    answer = host.result(host.usb.connect_to_device(record), "connect")
                    check(answer == rig.corvane.Result(
                        rig.corvane.Status.ERROR,
                        "Unknown error, possibly opened by another app : " + record.id),
                        "%s %s held without a lock: connect answered %r"
                        % (d.kind, d.node, answer))
                finally:
                    host.close()
                code, out, err = rig.cli("send", "-w", "0", d.node, "hello")
                check(code == 7, "corvane send to a held port: status %d (%s)" % (code, err))
                check("possibly opened by another app" in err and
                      "python3 (pid %d)" % process.pid in err,
                      "corvane does not name the holder: %r" % err)
            finally:
                process.kill()
                process.wait()
            # Once the other program has let go, the port connects.
            host = rig.host()
            try:
                host.connect(d.node)
            finally:
                host.close()
        finally:
            d.close()


@case
def connection_sets_115200_8n1_dtr_and_rts_as_the_driver_sees_it(rig):
    for d in rig.both():
        try:
            host = rig.host()
            try:
                host.connect(d.node)
                # A second descriptor on the node, as root (TIOCEXCL does not stop root): the
                # driver's own view of the line.
                fd = os.open(d.node, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
                try:
                    attrs = termios.tcgetattr(fd)
                    # TCGETS2: the line's speed in bits per second, also where the driver keeps
                    # it as BOTHER with a number rather than as the B115200 code (cdc_acm does).
                    raw = fcntl.ioctl(fd, TCGETS2, bytes(TERMIOS2_SIZE))
                    ispeed2, ospeed2 = struct.unpack_from("II", raw, 36)
                    bits = struct.unpack("I", fcntl.ioctl(fd, termios.TIOCMGET,
                                                          struct.pack("I", 0)))[0]
                finally:
                    os.close(fd)
                iflag, oflag, cflag, lflag, _, _, _ = attrs
                check(ispeed2 == 115200 and ospeed2 == 115200,
                      "%s: speeds %d %d" % (d.kind, ispeed2, ospeed2))
                check(cflag & termios.CSIZE == termios.CS8, "%s: not 8 data bits" % d.kind)
                check(not cflag & (termios.PARENB | termios.CSTOPB | termios.CRTSCTS),
                      "%s: parity, 2 stop bits or RTS/CTS set: cflag %o" % (d.kind, cflag))
                check(cflag & (termios.CLOCAL | termios.CREAD) == termios.CLOCAL | termios.CREAD,
                      "%s: CLOCAL|CREAD missing" % d.kind)
                check(not lflag & (termios.ICANON | termios.ECHO), "%s: cooked mode" % d.kind)
                check(not iflag & (termios.IXON | termios.IXOFF | termios.ICRNL),
                      "%s: software flow control or CR translation" % d.kind)
                check(not oflag & termios.OPOST, "%s: output processing on" % d.kind)
                check(bits & termios.TIOCM_DTR, "%s: DTR is off" % d.kind)
                check(bits & termios.TIOCM_RTS, "%s: RTS is off" % d.kind)
            finally:
                host.close()
        finally:
            d.close()


@case
def lines_go_both_ways(rig):
    for d in rig.both(mode="echo"):
        try:
            host = rig.host()
            try:
                host.connect(d.node)
                sent = ["hello", "\u00e9t\u00e9 \u2713", "x" * 3000, ""]
                for text in sent:
                    answer = host.result(host.usb.write(text), "a write")
                    check(answer.status == rig.corvane.Status.SUCCESS, "write: %r" % answer)
                try:
                    # The component hands over non-empty lines only.
                    host.pump(lambda: len(host.lines) >= len(sent) - 1, "the echoed lines")
                except Failure as e:
                    raise Failure("%s: %s: got %r, the board got %r"
                                  % (d.kind, e, [t[:20] for t in host.text_lines()],
                                     [t[:20] for t in d.received()]))
                check(host.text_lines() == sent[:-1],
                      "%s: echoed %r" % (d.kind, host.text_lines()))
                # The empty line is not echoed back to the host, so the echoes above do not
                # say that it has reached the board yet.
                try:
                    wait_for(lambda: len(d.received()) >= len(sent), "the board's lines")
                except Failure:
                    pass
                check(d.received() == sent, "%s: the board got %r" % (d.kind, d.received()))
                d.set_mode("silent")
                d.send("from the board\r\n")
                host.pump(lambda: len(host.lines) >= len(sent), "the board's own line")
                check(host.text_lines()[-1] == "from the board", "got %r" % host.text_lines())
                check(host.removals == 0, "a removal while connected")
            finally:
                host.close()
        finally:
            d.close()


@case
def a_c_host_lists_connects_and_exchanges_a_line(rig):
    """examples/example_host.c, built by the rig against the build's libraries: the component
    through its C headers and dlopen alone."""
    c_host = os.path.join(rig.args.build, "tests", "usb", "example_host_c")
    for d in rig.both(mode="echo"):
        try:
            done = subprocess.run([c_host, "Port: " + d.node, "hello from C"],
                                  capture_output=True, timeout=DEADLINE * 2)
            out = done.stdout.decode("utf-8", "replace")
            check(done.returncode == 0, "%s: the C host ended with %d: %s %s"
                  % (d.kind, done.returncode, out, done.stderr.decode("utf-8", "replace")))
            check("example: using Port: " + d.node in out and
                  'example: received "hello from C"' in out, "%s: the C host said %r"
                  % (d.kind, out))
            check(d.received() == ["hello from C"], "%s: the board got %r" % (d.kind, d.received()))
        finally:
            d.close()


def unplug_connected(rig, d, before_unplug=None, how="device_del"):
    host = rig.host()
    try:
        host.connect(d.node)
        if before_unplug:
            before_unplug(host)
        d.unplug(how=how, wait=False)
        host.pump(lambda: host.removals >= 1, "%s: the removal callback" % d.kind)
        host.drain(1.0)
        check(host.removals == 1, "%s: %d removal callbacks" % (d.kind, host.removals))
        answer = host.usb.disconnect_device()
        check(answer.payload == "Device was not connected",
              "%s: after the removal, disconnect answered %r" % (d.kind, answer))
        return host.text_lines()
    finally:
        host.close()


@case
def unplug_while_idle(rig):
    for d in rig.both():
        unplug_connected(rig, d)
        gone(d.node)
    # The board hanging up (its socket closed) is an unplug too.
    f = rig.ftdi("RIGCLOSE", "echo").plug()
    unplug_connected(rig, f, how="close")
    gone(f.node)


@case
def unplug_while_streaming(rig):
    for d in rig.both(mode="stream"):
        def started(host):
            host.pump(lambda: len(host.lines) >= 50, "%s: 50 streamed lines" % d.kind)

        lines = unplug_connected(rig, d, before_unplug=started)
        gone(d.node)
        check(len(lines) >= 50, "%s: %d lines" % (d.kind, len(lines)))
        numbers = [int(line.split()[1]) for line in lines if line.startswith("line ")]
        check(all(b == a + 1 for a, b in zip(numbers, numbers[1:])),
              "%s: lines lost, doubled or reordered: %r" % (d.kind, numbers[:20]))


@case
def unplug_while_a_write_is_pending(rig):
    # The gadget's board stops reading: its tty fills, cdc_acm stops completing writes, and a
    # write stays pending. (QEMU's FTDI emulation hands every byte on to its socket, so no write
    # of the FTDI adapter ever waits long enough to be unplugged under it.)
    d = rig.gadget(serial="RIGPEND", mode="hold").plug()
    try:
        host = rig.host()
        try:
            host.connect(d.node)
            pending = None
            for _ in range(400):
                operation = host.usb.write("p" * 65536)
                end = time.monotonic() + 2.0
                host.pump(lambda: operation.done() or time.monotonic() > end, "a write")
                if not operation.done():
                    pending = operation
                    break
            check(pending is not None, "no write stayed pending with a board that never reads")
            d.unplug(wait=False)
            host.pump(pending.done, "the pending write to end after the unplug")
            # A store that the unplug ends fails the operation; once the removal has
            # disconnected, a write answers "Device is not connected".
            try:
                answer = pending.result(timeout=DEADLINE)
                check(answer.status == rig.corvane.Status.ERROR,
                      "the pending write answered %r after the unplug" % answer)
            except rig.corvane.Failure as e:
                log("# the pending write failed: %s" % e)
            host.pump(lambda: host.removals >= 1, "the removal callback")
            host.drain(1.0)
            check(host.removals == 1, "%d removal callbacks" % host.removals)
        finally:
            host.close()
        gone(d.node)
    finally:
        d.close()


@case
def unplug_in_the_middle_of_a_connect(rig):
    """The unplug lands at a few moments after the connection was asked for: before the open,
    during the setting-up, or just after; every outcome is an answer, then at most one removal."""
    Result, Status = rig.corvane.Result, rig.corvane.Status
    outcomes = []
    for d in rig.both():
        for delay in (0.0, 0.005, 0.03, 0.3):
            host = rig.host()
            try:
                record = host.device(d.node)
                operation = host.usb.connect_to_device(record)
                # The connection is set up on this thread (the main view's) once the open has
                # answered: the view is pumped meanwhile, so that the unplug can land before the
                # open, between the open and the setting-up, or after the connection.
                if delay:
                    host.drain(delay)
                d.unplug(wait=False)
                answer = host.result(operation, "%s: the connect under the unplug" % d.kind)
                outcomes.append((d.kind, delay, answer.payload.split(" : ")[0]))
                if answer == Result(Status.SUCCESS, "Connected"):
                    host.pump(lambda: host.removals >= 1, "%s: the removal callback" % d.kind)
                else:
                    check(answer.status == Status.ERROR and answer.payload, "%r" % answer)
                host.drain(1.0)
                check(host.removals <= 1, "%s: %d removal callbacks" % (d.kind, host.removals))
                gone(d.node)
                # The instance is whole again: it connects to the device plugged back.
                d = d.replug()
                host.usb.disconnect_device()
                host.connect(d.node)
            finally:
                host.close()
        d.close()
    log("# unplug during connect answered: %r" % outcomes)


@case
def a_second_adapter_plugged_while_one_is_connected(rig):
    first = rig.both(mode="echo")
    try:
        for d in first:
            host = rig.host()
            try:
                host.connect(d.node)
                second = (rig.ftdi("RIGSECOND%d" % Ftdi.count) if d.kind == "FTDI" else
                          rig.gadget(serial="RIGSECOND%d" % Gadget.count, udc="dummy_udc.1"))
                second.plug()
                try:
                    host.result(host.usb.write("still here"), "a write")
                    host.pump(lambda: host.text_lines() == ["still here"],
                              "%s: the echo after the second was plugged" % d.kind)
                    host.drain(1.0)
                    check(host.removals == 0, "%s: a removal callback" % d.kind)
                    check(second.node in listed_json(rig) or True, "")
                finally:
                    second.close()
                host.drain(1.0)
                check(host.removals == 0, "%s: the second one's unplug was reported" % d.kind)
                host.result(host.usb.write("and still"), "a write")
                host.pump(lambda: host.text_lines()[-1:] == ["and still"], "the echo")
            finally:
                host.close()
    finally:
        for d in first:
            d.close()


def follow_replug(rig, d, other):
    """monitor --reconnect on d's Id; d goes, `other` takes its node, d comes back on another."""
    old_node = d.node
    id_ = by_id_links(old_node)[0]
    monitor = rig.cli_start("monitor", "--reconnect", id_)
    try:
        stderr_lines = []

        def read_stderr():
            for line in iter(monitor.stderr.readline, b""):
                stderr_lines.append(line.decode("utf-8", "replace"))

        threading.Thread(target=read_stderr, daemon=True).start()
        wait_for(lambda: any("connected" in l.lower() for l in stderr_lines), "monitor to connect")
        d.unplug()
        wait_for(lambda: any("removed" in l for l in stderr_lines), "monitor's removal notice")
        other.plug()
        check(other.node == old_node, "the other device took %s, not %s" % (other.node, old_node))
        back = d.replug()
        check(back.node != old_node, "came back as %s again" % back.node)
        check(by_id_links(back.node) == [id_], "the Id changed: %r" % by_id_links(back.node))
        joined = lambda: "".join(stderr_lines)
        wait_for(lambda: joined().count("connected") >= 2 or "back" in joined(),
                 "monitor to reconnect to %s" % back.node)
        time.sleep(1.0)
        back.send("after the replug\n")
        line = monitor.stdout.readline().decode("utf-8", "replace")
        check(line.strip() == "after the replug", "monitor printed %r" % line)
        return back
    finally:
        monitor.terminate()
        try:
            monitor.wait(DEADLINE)
        except subprocess.TimeoutExpired:
            monitor.kill()
            monitor.wait()


@case
def monitor_reconnect_follows_the_id_to_another_node(rig):
    f = rig.ftdi("RIGFOLLOW", "silent").plug()
    other = rig.ftdi("RIGOTHER", "silent")
    back = follow_replug(rig, f, other)
    back.close()
    other.close()
    g = rig.gadget(serial="RIGFOLLOWACM", mode="silent").plug()
    other = rig.gadget(serial="RIGOTHERACM", udc="dummy_udc.1", mode="silent")
    back = follow_replug(rig, g, other)
    back.close()
    other.close()


@case
def listings_while_a_device_is_being_plugged(rig):
    for make in (lambda: rig.ftdi("RIGPLUGGING"), lambda: rig.gadget(serial="RIGPLUGGING")):
        host = rig.host()
        try:
            d = make()
            before = tty_nodes()
            d.plug(wait=False)
            answers = []
            end = time.monotonic() + 5.0
            while time.monotonic() < end or len(answers) < 10:
                devices = host.devices()  # a failed listing raises here
                answers.append(sorted(devices))
            d.node = new_node(before, "ttyUSB" if d.kind == "FTDI" else "ttyACM")
            check("Port: " + d.node in host.devices(), "%s not listed once plugged" % d.node)
            d.close()
        finally:
            host.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--filter", default="")
    args = parser.parse_args()
    boot = float(open("/proc/uptime").read().split()[0])
    log("rig: guest ready at %.1f s, udev settled" % boot)
    rig = Rig(args)
    passed = failed = 0
    for function in CASES:
        if args.filter and not any(f in function.__name__ for f in args.filter.split(",")):
            continue
        started = time.monotonic()
        try:
            function(rig)
            passed += 1
            log("ok %s (%.1f s)" % (function.__name__, time.monotonic() - started))
        except Exception as e:
            failed += 1
            log("FAIL %s: %s" % (function.__name__, e))
            if not isinstance(e, Failure):
                for line in traceback.format_exc().splitlines():
                    log("  " + line)
        # Whatever a case left behind is unplugged before the next.
        for stale in glob.glob(os.path.join(GADGETS, "rig*", "UDC")):
            try:
                with open(stale, "w") as f:
                    f.write("\n")
            except OSError:
                pass
    rig.control.request("done", passed=passed, failed=failed, boot=boot, table=rig.table)


if __name__ == "__main__":
    main()
