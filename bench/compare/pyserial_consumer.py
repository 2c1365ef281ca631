"""pyserial in the comparison, used the way its users receive lines: serial.threaded.ReaderThread
with a LineReader subclass whose handle_line gets each line; writes are ser.write calls.

Run by the comparison's driver with /usr/bin/python3 (Debian's python3-serial):
    pyserial_consumer.py MODE PORT [NUMBERS...]
It speaks the same conversation as the C++ consumers (consumer.h): "ready", waits for "go",
prints one "result key=value ..." line.
"""

import os
import resource
import sys
import threading
import time

import serial
import serial.threaded

ECHO_LINE = b"0123456789abcde\n"


def usage():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime, r.ru_nvcsw + r.ru_nivcsw


def peak_rss_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def ready_and_wait_for_go():
    print("ready", flush=True)
    if not sys.stdin.readline().startswith("go"):
        raise RuntimeError("the driver did not say go")


def result(**values):
    print("result " + " ".join("%s=%.9g" % (k, float(v)) for k, v in sorted(values.items())),
          flush=True)


def percentile(samples, p):
    if not samples:
        return -1
    samples.sort()
    return samples[min(int(p / 100.0 * len(samples)), len(samples) - 1)]


class Lines(serial.threaded.LineReader):
    TERMINATOR = b"\n"

    def __init__(self):
        super().__init__()
        self.on_line = None

    def handle_line(self, line):
        self.on_line(line)


def open_port(path):
    ser = serial.Serial(path, 115200, timeout=None)
    ser.reset_input_buffer()
    return ser


def lines(port, length, target, cap):
    length, target = int(length), int(target)
    ser = open_port(port)
    state = {"count": 0, "bad": 0, "rss_10k": -1, "first": 0.0, "first_cpu": 0.0,
             "last": 0.0, "last_cpu": 0.0}
    done = threading.Event()

    def on_line(line):
        count = state["count"]
        if count == 0:
            state["first"] = time.monotonic()
            state["first_cpu"] = usage()[0]
        if len(line) + 1 != length:
            state["bad"] += 1
        count += 1
        state["count"] = count
        if count == 10000:
            state["rss_10k"] = peak_rss_kib()
        if count == target:
            state["last"] = time.monotonic()
            state["last_cpu"] = usage()[0]
            done.set()

    with serial.threaded.ReaderThread(ser, Lines) as protocol:
        protocol.on_line = on_line
        ready_and_wait_for_go()
        if not done.wait(cap):
            state["last"] = time.monotonic()
            state["last_cpu"] = usage()[0]
        count = state["count"]
        result(lines=count, seconds=state["last"] - state["first"] if count else 0,
               cpu=state["last_cpu"] - state["first_cpu"], capped=count < target,
               bad=state["bad"], rss_10k=state["rss_10k"], rss_end=peak_rss_kib())
        # The driver stops feeding once it has the result; what is left is not read.
        protocol.on_line = lambda line: None


def echo(port, target, cap):
    target = int(target)
    ser = open_port(port)
    arrived = threading.Event()
    state = {"at": 0.0, "bad": 0}
    expected = ECHO_LINE[:-1].decode()

    def on_line(line):
        state["at"] = time.monotonic()
        if line != expected:
            state["bad"] += 1
        arrived.set()

    latencies = []
    with serial.threaded.ReaderThread(ser, Lines) as protocol:
        protocol.on_line = on_line
        ready_and_wait_for_go()
        deadline = time.monotonic() + cap
        while len(latencies) < target and time.monotonic() < deadline:
            arrived.clear()
            sent = time.monotonic()
            ser.write(ECHO_LINE)
            if arrived.wait(max(0.0, deadline - time.monotonic())):
                latencies.append((state["at"] - sent) * 1e6)
        result(count=len(latencies), capped=len(latencies) < target, bad=state["bad"],
               p50_us=percentile(latencies, 50), p99_us=percentile(latencies, 99))


def write(port, target, window, cap):
    # ser.write returns once the kernel has the bytes: nothing stays outstanding, so both write
    # figures run the same loop.
    del window
    target = int(target)
    ser = open_port(port)
    with serial.threaded.ReaderThread(ser, Lines) as protocol:
        protocol.on_line = lambda line: None
        ready_and_wait_for_go()
        start = time.monotonic()
        deadline = start + cap
        count = 0
        while count < target and time.monotonic() < deadline:
            ser.write(ECHO_LINE)
            count += 1
        result(lines=count, seconds=time.monotonic() - start, capped=count < target)


def idle(port, seconds):
    ser = open_port(port)
    received = [0]
    with serial.threaded.ReaderThread(ser, Lines) as protocol:
        protocol.on_line = lambda line: received.__setitem__(0, received[0] + 1)
        ready_and_wait_for_go()
        cpu, switches = usage()
        time.sleep(seconds)
        cpu_after, switches_after = usage()
        result(cpu=cpu_after - cpu, switches=switches_after - switches, received=received[0])


MODES = {"lines": (lines, 3), "echo": (echo, 2), "write": (write, 3), "idle": (idle, 1)}


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in MODES:
        sys.exit("usage: pyserial_consumer.py lines|echo|write|idle PORT NUMBERS...")
    run, count = MODES[sys.argv[1]]
    numbers = [float(n) for n in sys.argv[3:]]
    if len(numbers) != count:
        sys.exit("wrong arguments for mode " + sys.argv[1])
    try:
        run(sys.argv[2], *numbers)
    except Exception as e:  # the driver shows this and marks the figure failed
        print("pyserial consumer: %s" % e, file=sys.stderr, flush=True)
        os._exit(1)


if __name__ == "__main__":
    main()
