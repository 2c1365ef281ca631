"""The component as a Python host sees it: listing, connecting, writing, receiving lines,
unplugging, the component's quoted answers, and the package's reference counts."""

import asyncio
import gc
import logging
import os
import select
import threading
import time
import weakref

import pytest

import corvane
from corvane import _abi
from conftest import DEADLINE, SLOWDOWN, device_for, pump_until


def test_list_answers_a_read_only_map_of_device_records(usb, pty_port, board):
    p = pty_port("alpha")
    b = board()
    devices = usb.get_device_list().result(timeout=DEADLINE)
    assert isinstance(devices, corvane.DeviceMap)
    assert p.key in devices
    alpha = devices[p.key]
    assert isinstance(alpha, corvane.Device)
    assert (alpha.id, alpha.name) == (p.link, "alpha")
    assert alpha.properties["DeviceNode"] == p.slave_path
    assert "Nothing" not in alpha.properties
    board_entries = [d for d in devices.values() if d.id == b.id]
    assert len(board_entries) == 1 and board_entries[0].name == b.name
    with pytest.raises(TypeError):
        devices["Port: /dev/other"] = alpha
    with pytest.raises(TypeError):
        alpha.properties["VendorId"] = "1234"
    assert all(key.startswith("Port: /dev/") for key in devices)


def test_shared_instance_is_one_object_and_independent_ones_are_not():
    a, b = corvane.USB.current(), corvane.USB.current()
    assert a._interface.pointer == b._interface.pointer
    with corvane.USB() as own:
        assert own._interface.pointer != a._interface.pointer
    a.close()
    b.close()


WRITES = [
    # text, bytes at the device, payload
    ("abc", b"abc\n", "3 bytes written"),
    ("", b"\n", "0 bytes written"),
    ("\u00e9t\u00e9", "\u00e9t\u00e9\n".encode(), "3 bytes written"),
    ("\U0001f600", "\U0001f600\n".encode(), "2 bytes written"),  # two UTF-16 code units
    ("a\x00b", b"a\x00b\n", "3 bytes written"),
]


def test_connect_and_write_bytes_checked_at_the_pty(usb, pty_port):
    p = pty_port()
    connected = usb.connect_to_device(device_for(usb, p.key)).result(timeout=DEADLINE)
    assert connected == corvane.Result(corvane.Status.SUCCESS, "Connected") and connected
    for text, expected, payload in WRITES:
        result = usb.write(text).result(timeout=DEADLINE)
        assert result == corvane.Result(corvane.Status.SUCCESS, payload), text
        assert p.read_until(expected) == expected, text
    with pytest.raises(TypeError):
        usb.write(b"bytes")


def test_a_stream_read_in_the_asyncio_loops_rounds_arrives_whole_while_the_loop_runs_other_work(
        usb, pty_port):
    # The device is read where its lines are delivered: the view's descriptor, which asyncio
    # polls, is a wait set holding the device. A stream larger than the kernel holds arrives whole
    # and in order, while the loop's other work keeps its turns.
    p = pty_port()
    count = 200000
    data = b"".join(b"%07d\n" % i for i in range(count))
    received = []
    ticks = []

    def write_all():
        # The master does not block: wait for room, as a device that the host reads slowly would.
        at = 0
        deadline = time.monotonic() + DEADLINE * 6
        while at < len(data) and time.monotonic() < deadline:
            select.select([], [p.master], [], 0.05)
            try:
                at += os.write(p.master, data[at:at + 4096])
            except BlockingIOError:
                pass

    async def main():
        loop = asyncio.get_running_loop()
        view = corvane.MainView().attach(loop)
        try:
            all_in = loop.create_future()

            def on_line(line):
                received.append(line)
                if len(received) == count and not all_in.done():
                    all_in.set_result(None)

            async def other_work():
                while not all_in.done():
                    ticks.append(len(received))
                    await asyncio.sleep(0)

            assert usb.register_read_callback(on_line)
            devices = await usb.get_device_list()
            assert (await usb.connect_to_device(devices[p.key])).payload == "Connected"
            writer = threading.Thread(target=write_all)
            writer.start()
            other = asyncio.ensure_future(other_work())
            await asyncio.wait_for(all_in, DEADLINE * 6)
            await other
            writer.join()
            usb.disconnect_device()
        finally:
            view.close()

    asyncio.run(main())
    assert received == ["%07d" % i for i in range(count)]
    # The loop ran its other work between the view's rounds, not only before and after them.
    assert len({t for t in ticks if 0 < t < count}) > 1


def test_lines_arrive_on_the_loop_thread_and_operations_are_awaitable(usb, pty_port):
    p = pty_port()
    received = []

    async def main():
        loop = asyncio.get_running_loop()
        view = corvane.MainView().attach(loop)
        try:
            all_in = loop.create_future()

            def on_line(line):
                received.append((line, threading.get_ident()))
                if len(received) == 3 and not all_in.done():
                    all_in.set_result(None)

            assert await asyncio.to_thread(lambda: None) is None  # the loop runs other work
            assert usb.register_read_callback(on_line)
            devices = await usb.get_device_list()
            assert (await usb.connect_to_device(devices[p.key])).payload == "Connected"
            os.write(p.master, b"one\r\ntwo\n\xe9\x00\xff\n")
            await asyncio.wait_for(all_in, DEADLINE)
            write = usb.write("ping")
            assert (await write).payload == "4 bytes written"
            assert (await write).payload == "4 bytes written"  # awaited again, same answer
            assert usb.disconnect_device().payload == "Device has been disconnencted"
            return threading.get_ident()
        finally:
            view.close()

    loop_thread = asyncio.run(main())
    assert [line for line, _ in received] == ["one", "two", "\xe9\x00\xff"]
    assert {thread for _, thread in received} == {loop_thread}
    assert corvane.Result.received_bytes(received[2][0]) == b"\xe9\x00\xff"


def test_blocking_run_delivers_lines_on_the_view_thread(usb, pty_port):
    p = pty_port()
    view = corvane.MainView()
    try:
        lines = []

        def on_line(line):
            lines.append((line, threading.get_ident()))
            view.close()

        usb.register_read_callback(on_line)
        assert usb.connect_to_device(device_for(usb, p.key)).result(timeout=DEADLINE)
        os.write(p.master, b"hello\n")
        timer = threading.Timer(DEADLINE, view.close)  # a guard, should the line never come
        timer.start()
        view.run()
        timer.cancel()
        assert lines == [("hello", threading.get_ident())]
    finally:
        view.close()


def test_a_lines_callback_takes_the_lines_as_lists_in_order_on_the_view_thread(usb, pty_port,
                                                                               view):
    p = pty_port()
    calls = []
    host_objects = _abi.live_host_objects()

    def on_lines(lines):
        calls.append((list(lines), threading.get_ident()))

    assert usb.register_read_lines_callback(on_lines) == corvane.Result(
        corvane.Status.SUCCESS, "Registered")
    assert usb.connect_to_device(device_for(usb, p.key)).result(timeout=DEADLINE)
    # A carriage return is dropped, an empty line is no line, and every byte value is its
    # character, as for the per-line callback.
    os.write(p.master, b"one\r\ntwo\n\n\xe9\x00\xff\nthr")
    os.write(p.master, b"ee\n")
    expected = ["one", "two", "\xe9\x00\xff", "three"]
    assert pump_until(view, lambda: sum(len(lines) for lines, _ in calls) == len(expected))
    assert [line for lines, _ in calls for line in lines] == expected
    assert all(lines for lines, _ in calls), "a call with no line"
    assert {thread for _, thread in calls} == {threading.get_ident()}

    # The per-line callback registered after it takes its place, and removing that leaves none.
    single = []
    assert usb.register_read_callback(single.append)
    os.write(p.master, b"four\nfive\n")
    assert pump_until(view, lambda: single == ["four", "five"])
    assert usb.remove_read_callback()
    assert wait_for(lambda: _abi.live_host_objects() == host_objects), (
        "host objects left: %d" % (_abi.live_host_objects() - host_objects))


def test_a_lines_callback_that_disconnects_gets_nothing_after_its_call(usb, pty_port, view):
    p = pty_port()
    calls = []

    def on_lines(lines):
        calls.append(list(lines))
        usb.disconnect_device()

    assert usb.register_read_lines_callback(on_lines)
    assert usb.connect_to_device(device_for(usb, p.key)).result(timeout=DEADLINE)
    os.write(p.master, b"first\n")
    assert pump_until(view, lambda: calls)
    # The disconnection removed the callback: a new connection delivers to the callback
    # registered for it, never to the old one.
    later = []
    assert usb.register_read_callback(later.append)
    assert usb.connect_to_device(device_for(usb, p.key)).result(timeout=DEADLINE)
    os.write(p.master, b"second\n")
    assert pump_until(view, lambda: later == ["second"])
    assert calls == [["first"]]


def test_a_lines_callback_must_be_callable(usb):
    with pytest.raises(TypeError):
        usb.register_read_lines_callback(42)
    assert usb.register_read_lines_callback(None)


def test_unplug_reaches_the_removal_callback(usb, board, view):
    b = board()
    removed = []
    usb.register_device_removed_callback(lambda: removed.append(threading.get_ident()))
    devices = usb.get_device_list().result(timeout=DEADLINE)
    device = next(d for d in devices.values() if d.id == b.id)
    assert usb.connect_to_device(device).result(timeout=DEADLINE).payload == "Connected"
    b.unplug()
    assert pump_until(view, lambda: removed), "no removal notice"
    assert removed == [threading.get_ident()]
    assert usb.write("late").result(timeout=DEADLINE) == corvane.Result(
        corvane.Status.ERROR, "Device is not connected")
    assert usb.disconnect_device() == corvane.Result(corvane.Status.ERROR,
                                                     "Device was not connected")


def test_quoted_answers(usb, pty_port, view):
    p = pty_port()
    device = device_for(usb, p.key)  # an open port is not listed again
    ok, error = corvane.Status.SUCCESS, corvane.Status.ERROR
    steps = [
        ("register", lambda: usb.register_read_callback(print), ok, "Registered"),
        ("remove", usb.remove_read_callback, ok, "Read callback was removed"),
        ("register None", lambda: usb.register_read_callback(None), ok, "Registered"),
        ("disconnect idle", usb.disconnect_device, error, "Device was not connected"),
        ("write idle", lambda: usb.write("x").result(timeout=DEADLINE), error,
         "Device is not connected"),
        ("connect", lambda: usb.connect_to_device(device).result(timeout=DEADLINE), ok,
         "Connected"),
        ("connect again", lambda: usb.connect_to_device(device).result(timeout=DEADLINE), error,
         "Other device is open."),
        ("write", lambda: usb.write("abc").result(timeout=DEADLINE), ok, "3 bytes written"),
        ("disconnect", usb.disconnect_device, ok, "Device has been disconnencted"),
        ("disconnect twice", usb.disconnect_device, error, "Device was not connected"),
    ]
    for name, step, status, payload in steps:
        result = step()
        assert (result.status, result.payload) == (status, payload), name
        assert bool(result) == (status == ok), name

    failed = usb.connect_to_device(None).result(timeout=DEADLINE)
    assert failed.status == error and failed.payload
    with pytest.raises(TypeError):
        usb.connect_to_device("Port: /dev/null")

    # A port another instance holds is refused with its Id.
    with corvane.USB() as other:
        assert other.connect_to_device(device).result(timeout=DEADLINE)
        refused = usb.connect_to_device(device).result(timeout=DEADLINE)
        assert refused == corvane.Result(
            error, "Unknown error, possibly opened by another app : " + device.id)
        assert other.disconnect_device()


def test_a_failing_callback_is_logged_and_lines_keep_coming(usb, pty_port, view, caplog):
    p = pty_port()
    lines = []

    def on_line(line):
        lines.append(line)
        if line == "bad":
            raise ValueError("the host's own fault")

    usb.register_read_callback(on_line)
    assert usb.connect_to_device(device_for(usb, p.key)).result(timeout=DEADLINE)
    with caplog.at_level(logging.ERROR, logger="corvane"):
        os.write(p.master, b"bad\ngood\n")
        assert pump_until(view, lambda: len(lines) == 2)
    assert lines == ["bad", "good"]
    assert any("the host's own fault" in r.getMessage() or
               (r.exc_info and "the host's own fault" in str(r.exc_info[1]))
               for r in caplog.records)


def test_the_blocking_wait_pumps_the_view_it_runs_on(view, pty_port):
    p = pty_port()
    # Work started on the view's thread resumes through its dispatcher: result() on that
    # thread must run the view's work while it waits, or it would never finish.
    with corvane.USB() as usb:
        operation = usb.get_device_list()
        assert p.key in operation.result(timeout=DEADLINE)
        assert operation.done()
        assert p.key in operation.result(timeout=0)  # the answer is kept


def wait_for(predicate, timeout=DEADLINE):
    deadline = time.monotonic() + timeout
    while not predicate() and time.monotonic() < deadline:
        gc.collect()
        time.sleep(0.02)
    return predicate()


def component_count(interface):
    """The component's count of references to the object behind `interface`."""
    _abi.call(interface.pointer, 1, argtypes=(), restype=_abi.c_uint32)
    return _abi.call(interface.pointer, 2, argtypes=(), restype=_abi.c_uint32)


def test_no_leak_after_a_connect_disconnect_cycle(pty_port, view):
    p = pty_port()
    gc.collect()
    interfaces, host_objects = _abi.live_interfaces(), _abi.live_host_objects()

    def cycle():
        usb = corvane.USB()
        lines = []
        read = lines.append

        def removed():
            pass

        refs = [weakref.ref(removed)]
        assert usb.register_read_callback(read)
        usb.register_device_removed_callback(removed)
        assert usb.connect_to_device(device_for(usb, p.key)).result(timeout=DEADLINE)
        assert usb.write("x").result(timeout=DEADLINE)
        os.write(p.master, b"line\n")
        assert pump_until(view, lambda: lines == ["line"])
        assert usb.disconnect_device()
        usb.register_device_removed_callback(None)
        # Once the component's work has ended, only this host holds the instance.
        assert wait_for(lambda: component_count(usb._interface) == 1)
        usb.close()
        return refs

    refs = cycle()
    assert wait_for(lambda: _abi.live_host_objects() == host_objects), (
        "host objects left: %d" % (_abi.live_host_objects() - host_objects))
    assert wait_for(lambda: all(r() is None for r in refs)), "a callback is still held"
    assert wait_for(lambda: _abi.live_interfaces() == interfaces), (
        "interfaces left: %d" % (_abi.live_interfaces() - interfaces))


def test_the_line_reader_gives_every_byte_value_as_its_character():
    # Received lines are read through the interpreter's own string maker; it must agree with
    # the general reader on every character a line can hold.
    text = "".join(chr(c) for c in range(256)) * 3
    handle = _abi.new_string(text)
    try:
        assert _abi.read_line(handle) == _abi.read_string(handle) == text
    finally:
        _abi.delete_string(handle)
    assert _abi.read_line(None) == ""
    assert corvane.Result.received_bytes(text[:256]) == bytes(range(256))


def test_a_callback_lives_as_long_as_the_component_holds_it(usb, pty_port, view):
    p = pty_port()
    lines = []

    def register():
        # The package keeps no reference of its own to what it hands over.
        def on_line(line):
            lines.append(line)
        assert usb.register_read_callback(on_line)
        return weakref.ref(on_line)

    held = register()
    gc.collect()
    assert held() is not None
    assert usb.connect_to_device(device_for(usb, p.key)).result(timeout=DEADLINE)
    os.write(p.master, b"kept\n")
    assert pump_until(view, lambda: lines == ["kept"])
    assert usb.remove_read_callback()
    assert wait_for(lambda: held() is None), "the callback outlived its registration"


def test_a_canceled_operation_raises_and_a_failure_carries_the_message(usb, pty_port, view):
    p = pty_port()
    assert usb.connect_to_device(device_for(usb, p.key)).result(timeout=DEADLINE)
    # Nobody reads the pty: a line of 4 MiB cannot be written out, and the write stays started.
    big = usb.write("x" * (4 << 20))
    assert not big.done()
    big.cancel()
    assert big.done()
    with pytest.raises(corvane.CanceledError):
        big.result(timeout=DEADLINE)
    drained = p.read_until(b"x" * ((4 << 20) + 1), timeout=30 * SLOWDOWN)  # lets the work behind it end
    assert drained.endswith(b"x\n")

    with pytest.raises(corvane.Failure) as failure:
        corvane.MainView()  # one is open already
    assert failure.value.code < 0 and failure.value.message
    assert failure.value.code == corvane._abi.E_ILLEGAL_METHOD_CALL
    assert failure.value.name == "E_ILLEGAL_METHOD_CALL"
