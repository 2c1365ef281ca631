#!/usr/bin/python3
"""Lines per second that a Python read callback receives: the corvane package (its per-line read
callback, and its read-lines callback, which takes each delivery as one list; the main view run
on the consumer's thread) beside pyserial 3.5 (serial.threaded.ReaderThread with a LineReader),
in one run on the same pseudo-terminal, 16-byte lines. Every consumer looks at each line.

    /usr/bin/python3 bench/python_lines.py [--seconds S] [--rounds N] [--length BYTES]

Each consumer runs in a process of its own; the driver feeds the pty's master as fast as the
consumer takes the lines (the pty's buffer is full the whole time), and the consumer counts the
lines its callback got over S seconds after the first one. The consumers take turns, N rounds,
and the medians are printed. Uses Debian's /usr/bin/python3 with python3-serial; the corvane
package from python/ beside this folder and the libraries of build/ (CORVANE_LIBRARY or
CORVANE_BUILD_DIR override).
"""

import argparse
import os
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
# pyserial first: the ratios are to it.
CONSUMERS = ("pyserial", "corvane", "corvane-lines")
PACKAGE = os.path.join(HERE, "..", "python")


def consume_corvane(port_key, seconds, length, batched):
    sys.path.insert(0, PACKAGE)
    # The libraries of the build by their paths, so that an installed Corvane (in ~/.local or
    # the system's folders, which the package would otherwise find first) is never measured.
    if not os.environ.get("CORVANE_LIBRARY"):
        build = os.environ.get("CORVANE_BUILD_DIR") or os.path.join(HERE, "..", "build")
        os.environ["CORVANE_LIBRARY"] = os.path.join(build, "boundary", "libcorvane.so.0")
        os.environ["CORVANE_PLATFORM_LIBRARY"] = os.path.join(build, "platform",
                                                              "libcorvane-platform.so.0")
    import corvane

    view = corvane.MainView()
    usb = corvane.USB()
    state = {"count": 0, "bad": 0, "first": 0.0, "last": 0.0}
    monotonic = time.monotonic

    def on_lines(lines):
        now = monotonic()
        count = state["count"]
        if count == 0:
            state["first"] = now
        elif now - state["first"] >= seconds:
            state["last"] = now
            view.close()
            usb.register_read_callback(None)
            return
        bad = 0
        for line in lines:
            if len(line) + 1 != length:
                bad += 1
        state["bad"] += bad
        state["count"] = count + len(lines)

    def on_line(line):
        now = monotonic()
        count = state["count"]
        if count == 0:
            state["first"] = now
        elif now - state["first"] >= seconds:
            state["last"] = now
            view.close()
            usb.register_read_callback(None)
            return
        if len(line) + 1 != length:
            state["bad"] += 1
        state["count"] = count + 1

    if batched:
        usb.register_read_lines_callback(on_lines)
    else:
        usb.register_read_callback(on_line)
    devices = usb.get_device_list().result(timeout=10)
    if not usb.connect_to_device(devices[port_key]).result(timeout=10):
        raise SystemExit("corvane could not connect")
    print("ready", flush=True)
    view.run()
    usb.disconnect_device()
    return state


def consume_pyserial(path, seconds, length):
    import serial
    import serial.threaded

    state = {"count": 0, "bad": 0, "first": 0.0, "last": 0.0}
    done = threading.Event()
    monotonic = time.monotonic

    class Lines(serial.threaded.LineReader):
        TERMINATOR = b"\n"

        def handle_line(self, line):
            if done.is_set():
                return
            now = monotonic()
            count = state["count"]
            if count == 0:
                state["first"] = now
            elif now - state["first"] >= seconds:
                state["last"] = now
                done.set()
                return
            if len(line) + 1 != length:
                state["bad"] += 1
            state["count"] = count + 1

    ser = serial.Serial(path, 115200, timeout=None)
    ser.reset_input_buffer()
    with serial.threaded.ReaderThread(ser, Lines):
        print("ready", flush=True)
        done.wait()
    return state


def consumer_main(args):
    if args.consumer.startswith("corvane"):
        state = consume_corvane(args.port, args.seconds, args.length,
                                args.consumer == "corvane-lines")
    else:
        state = consume_pyserial(args.port, args.seconds, args.length)
    elapsed = state["last"] - state["first"]
    print("result lines=%d seconds=%.6f bad=%d" % (state["count"], elapsed, state["bad"]),
          flush=True)


def feed(master, line, stop):
    chunk = line * max(1, 65536 // len(line))
    pending = b""
    while not stop.is_set():
        if not pending:
            pending = chunk
        _, writable, _ = select.select([], [master], [], 0.1)
        if writable:
            try:
                pending = pending[os.write(master, pending):]
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                return


def one_run(name, port, env, master, line, seconds):
    termios.tcflush(master, termios.TCIOFLUSH)
    process = subprocess.Popen(
        [sys.executable, os.path.abspath(__file__), "--consumer", name, "--port", port,
         "--seconds", str(seconds), "--length", str(len(line))],
        stdout=subprocess.PIPE, text=True, env=env)
    try:
        if process.stdout.readline().strip() != "ready":
            raise SystemExit("the %s consumer did not start" % name)
        stop = threading.Event()
        feeder = threading.Thread(target=feed, args=(master, line, stop), daemon=True)
        feeder.start()
        result = process.stdout.readline().split()
        stop.set()
        feeder.join()
        process.wait(30)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        process.stdout.close()
    if not result or result[0] != "result":
        raise SystemExit("the %s consumer gave no result" % name)
    values = dict(item.split("=") for item in result[1:])
    lines, elapsed, bad = int(values["lines"]), float(values["seconds"]), int(values["bad"])
    if bad:
        raise SystemExit("the %s consumer got %d malformed lines" % (name, bad))
    return lines / elapsed if elapsed > 0 else 0.0


def driver_main(args):
    line = (b"0123456789abcdefghijklmnopqrstuvwxyz" * 64)[:args.length - 1] + b"\n"
    folder = tempfile.mkdtemp(prefix="corvane-bench-ports.")
    os.chmod(folder, 0o700)
    master, slave = os.openpty()
    tty.setraw(master)
    os.set_blocking(master, False)
    slave_path = os.ttyname(slave)
    os.close(slave)
    os.symlink(slave_path, os.path.join(folder, "bench"))
    env = dict(os.environ, CORVANE_SYSTEM_PORTS="off", CORVANE_VIRTUAL_PORTS=folder)
    ports = {"corvane": "Port: " + slave_path, "corvane-lines": "Port: " + slave_path,
             "pyserial": slave_path}
    rates = {name: [] for name in CONSUMERS}
    try:
        for _ in range(args.rounds):
            for name in CONSUMERS:
                rates[name].append(one_run(name, ports[name], env, master, line, args.seconds))
    finally:
        os.close(master)
        shutil.rmtree(folder, ignore_errors=True)
    print("%d-byte lines received by a Python callback, %s s per run, median of %d, pty %s"
          % (args.length, args.seconds, args.rounds, slave_path))
    base = statistics.median(rates["pyserial"])
    for name in CONSUMERS:
        median = statistics.median(rates[name])
        print("  %-13s %10.0f lines/s  %7.2f MB/s  %5.2fx pyserial   (runs: %s)"
              % (name, median, median * args.length / 1e6, median / base if base else 0,
                 ", ".join("%.0f" % r for r in rates[name])))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--length", type=int, default=16)
    parser.add_argument("--consumer", choices=CONSUMERS, help=argparse.SUPPRESS)
    parser.add_argument("--port", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.length < 2:
        parser.error("--length is at least 2")
    os.environ["CORVANE_SYSTEM_PORTS"] = "off"
    if args.consumer:
        consumer_main(args)
    else:
        driver_main(args)


if __name__ == "__main__":
    main()
