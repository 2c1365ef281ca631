"""Corvane for Python: the Corvane.USB component over its binary interface, with ctypes.

    import corvane
    usb = corvane.USB.current()
    devices = usb.get_device_list().result(timeout=5)

Listing, connecting and writing answer an Operation, which is awaitable on an asyncio loop and
has .result(timeout=None) for blocking use. Read and removal callbacks run on the thread of the
main view (corvane.MainView), which a script runs with .run() or attaches to an asyncio loop.
"""

import asyncio
import atexit
import collections.abc
import enum
import logging
import select
import threading
import time
import types
import weakref
from ctypes import CFUNCTYPE, POINTER, byref, c_int, c_int32, c_uint32, c_uint8, c_void_p

from . import _abi
from ._abi import Failure

__all__ = ["USB", "Operation", "Device", "DeviceMap", "Result", "Status", "MainView", "Failure",
           "CanceledError"]

log = logging.getLogger("corvane")

_ASYNC_STARTED, _ASYNC_COMPLETED, _ASYNC_CANCELED, _ASYNC_ERROR = 0, 1, 2, 3


class CanceledError(Exception):
    """The operation was canceled before it finished."""


class Status(enum.IntEnum):
    """Corvane.Status."""
    ERROR = 0
    SUCCESS = 1


class Result:
    """Corvane.Result: a status and the component's text, unchanged. True on success."""

    __slots__ = ("status", "payload")

    def __init__(self, status, payload=""):
        self.status = Status(status) if status in (0, 1) else status
        self.payload = payload

    def __bool__(self):
        return self.status == Status.SUCCESS

    def __eq__(self, other):
        if not isinstance(other, Result):
            return NotImplemented
        return (self.status, self.payload) == (other.status, other.payload)

    __hash__ = None

    def __repr__(self):
        name = self.status.name if isinstance(self.status, Status) else str(self.status)
        return "Result(%s, %r)" % (name, self.payload)

    @staticmethod
    def received_bytes(line):
        """The bytes of a received line: the component gives each byte as one character of the
        same code (U+0000 to U+00FF), without decoding."""
        return line.encode("latin-1")


def _take_result(record):
    return Result(record.Status, _abi.take_string(record.Payload))


# ---- Devices -----------------------------------------------------------------------------

class Device:
    """A device record of the platform: id, name, and its read-only properties."""

    __slots__ = ("_interface", "id", "name", "properties")

    def __init__(self, interface):
        self._interface = interface
        self.id = _read_text(interface, 6)
        self.name = _read_text(interface, 7)
        props = _abi.out_interface(interface, 8)
        self.properties = types.MappingProxyType(_properties_of(props) if props else {})
        if props:
            props.release()

    def __repr__(self):
        return "Device(id=%r, name=%r)" % (self.id, self.name)


def _read_text(interface, slot):
    handle = c_void_p()
    _abi.check(interface.call(slot, byref(handle), argtypes=(POINTER(c_void_p),)))
    return _abi.take_string(handle.value)


def _entries(interface, iterable_iid):
    """Walks the key/value pairs of a collection: answers a list of pair interfaces."""
    iterable = interface.query(iterable_iid)
    if iterable is None:
        raise Failure(_abi.E_NOINTERFACE, "the collection cannot be iterated")
    try:
        iterator = _abi.out_interface(iterable, 6)
    finally:
        iterable.release()
    pairs = []
    try:
        has = c_uint8()
        _abi.check(iterator.call(7, byref(has), argtypes=(POINTER(c_uint8),)))
        while has.value:
            pairs.append(_abi.out_interface(iterator, 6))
            _abi.check(iterator.call(8, byref(has), argtypes=(POINTER(c_uint8),)))
    finally:
        iterator.release()
    return pairs


def _properties_of(view):
    out = {}
    for pair in _entries(view, _abi.IID_IIterable_Properties):
        try:
            out[_read_text(pair, 6)] = _read_text(pair, 7)
        finally:
            pair.release()
    return out


class DeviceMap(collections.abc.Mapping):
    """The answer of get_device_list: a read-only mapping from key ("Port: /dev/...") to Device
    (or None, for an entry whose record is null), in the component's order."""

    def __init__(self, entries):
        self._entries = dict(entries)

    def __getitem__(self, key):
        return self._entries[key]

    def __iter__(self):
        return iter(self._entries)

    def __len__(self):
        return len(self._entries)

    def __repr__(self):
        return "DeviceMap(%r)" % (self._entries,)


def _device_map_of(interface):
    entries = []
    for pair in _entries(interface, _abi.IID_IIterable_Devices):
        try:
            key = _read_text(pair, 6)
            value = _abi.out_interface(pair, 7)
            entries.append((key, Device(value) if value else None))
        finally:
            pair.release()
    return DeviceMap(entries)


# ---- Operations --------------------------------------------------------------------------

_HANDLER_INVOKE = CFUNCTYPE(_abi.HRESULT, c_void_p, c_void_p, c_int32)


def _handler_invoke(this, operation, status):
    handler = _abi._object_at(this)
    if handler is not None:
        try:
            handler.on_completed(status)
        except Exception:  # never crosses into the component
            log.exception("corvane: completion handler failed")
    return _abi.S_OK


_RESULT_HANDLER = _abi._Kind(_abi.IID_ResultCompletedHandler, _HANDLER_INVOKE, _handler_invoke)
_MAP_HANDLER = _abi._Kind(_abi.IID_MapCompletedHandler, _HANDLER_INVOKE, _handler_invoke)


class _CompletionHandler(_abi.HostObject):
    def __init__(self, kind, operation):
        super().__init__(kind)
        self.operation = operation

    def on_completed(self, status):
        operation, self.operation = self.operation, None
        if operation is not None:
            operation._completed(status)

    def destroyed(self):
        self.operation = None


class Operation:
    """An asynchronous operation of the component. `await op` on an asyncio loop, or
    op.result(timeout=None) to block; both answer the operation's value (a Result, or the
    DeviceMap of get_device_list) and raise Failure when it failed, CanceledError when it was
    canceled."""

    def __init__(self, interface, is_map):
        self._interface = interface
        self._is_map = is_map
        self._event = threading.Event()
        self._lock = threading.Lock()
        self._status = _ASYNC_STARTED
        self._callbacks = []
        self._answer = None
        self._settled = False
        _pending.add(self)
        handler = _CompletionHandler(_MAP_HANDLER if is_map else _RESULT_HANDLER, self)
        try:
            _abi.check(interface.call(6, handler.address, argtypes=(c_void_p,)))
        except BaseException:
            _pending.discard(self)
            raise
        finally:
            handler.release()

    def _completed(self, status):
        with self._lock:
            self._status = status
            callbacks, self._callbacks = self._callbacks, []
        self._event.set()
        _pending.discard(self)
        for callback in callbacks:
            callback(self)

    def add_done_callback(self, callback):
        """Calls callback(op) once the operation has finished, on the thread that finishes it
        (or at once, here, when it has finished already)."""
        with self._lock:
            if not self._event.is_set():
                self._callbacks.append(callback)
                return
        callback(self)

    def done(self):
        return self._event.is_set()

    def cancel(self):
        """Cancels the operation if it is still running (the work behind it runs to its end)."""
        with self._lock:
            if self._settled:
                return
            info = self._interface.query(_abi.IID_IAsyncInfo)
        try:
            _abi.check(info.call(9, argtypes=()))
        finally:
            info.release()

    def _wait(self, timeout):
        view = MainView._current
        if view is not None and view._owned_here():
            # Work started on the main view's thread resumes through its dispatcher: waiting
            # there without pumping it would never finish.
            return view._pump_until(self._event, timeout)
        return self._event.wait(timeout)

    def result(self, timeout=None):
        if not self._event.is_set() and not self._wait(timeout):
            raise TimeoutError("the operation did not finish in %s s" % timeout)
        with self._lock:
            if not self._settled:
                self._answer = self._fetch()
                self._settled = True
                self._interface.release()
            answer = self._answer
        if isinstance(answer, BaseException):
            raise answer
        return answer

    def _fetch(self):
        if self._status == _ASYNC_CANCELED:
            return CanceledError("the operation was canceled")
        try:
            if self._is_map:
                out = c_void_p()
                _abi.check(self._interface.call(8, byref(out), argtypes=(POINTER(c_void_p),)))
                if not out.value:
                    return DeviceMap(())
                interface = _abi.Interface(out.value)
                try:
                    return _device_map_of(interface)
                finally:
                    interface.release()
            record = _abi.ResultRecord()
            _abi.check(self._interface.call(8, byref(record),
                                            argtypes=(POINTER(_abi.ResultRecord),)))
            return _take_result(record)
        except Failure as failure:
            return failure

    def __await__(self):
        loop = asyncio.get_running_loop()
        future = loop.create_future()

        def settle():
            if future.cancelled():
                return
            try:
                future.set_result(self.result(0))
            except BaseException as error:
                future.set_exception(error)

        self.add_done_callback(lambda _: loop.call_soon_threadsafe(settle))
        return future.__await__()


# ---- Callbacks ---------------------------------------------------------------------------

_READ_INVOKE = CFUNCTYPE(_abi.HRESULT, c_void_p, c_void_p)
_READ_LINES_INVOKE = CFUNCTYPE(_abi.HRESULT, c_void_p, c_void_p, c_uint32)
_REMOVED_INVOKE = CFUNCTYPE(_abi.HRESULT, c_void_p)


def _read_invoke(this, payload):
    callback = _abi._object_at(this)
    if callback is None:
        return _abi.S_OK
    try:
        callback.function(_abi.read_line(payload))
    except Exception:  # reported here; a failure code would stop the delivery of lines
        log.exception("corvane: the read callback failed")
    return _abi.S_OK


def _read_lines_invoke(this, payload, count):
    callback = _abi._object_at(this)
    if callback is None:
        return _abi.S_OK
    try:
        # One string for the whole delivery, each line followed by a line feed: splitting it is
        # one call of the interpreter's, where reading each line's handle would be one ctypes
        # call a line.
        lines = _abi.read_line(payload).split("\n")
        lines.pop()
        callback.function(lines)
    except Exception:  # reported here; a failure code would stop the delivery of lines
        log.exception("corvane: the read callback failed")
    return _abi.S_OK


def _removed_invoke(this):
    callback = _abi._object_at(this)
    if callback is None:
        return _abi.S_OK
    try:
        callback.function()
    except Exception:
        log.exception("corvane: the device removed callback failed")
    return _abi.S_OK


_READ_CALLBACK = _abi._Kind(_abi.IID_ReadCallback, _READ_INVOKE, _read_invoke)
_READ_LINES_CALLBACK = _abi._Kind(_abi.IID_ReadLinesCallback, _READ_LINES_INVOKE,
                                  _read_lines_invoke)
_REMOVED_CALLBACK = _abi._Kind(_abi.IID_DeviceRemovedCallback, _REMOVED_INVOKE, _removed_invoke)


class _Callback(_abi.HostObject):
    def __init__(self, kind, function):
        super().__init__(kind)
        self.function = function

    def destroyed(self):
        self.function = None


# ---- The component -----------------------------------------------------------------------

_factory_lock = threading.Lock()
_factory = None


def _activation_factory():
    global _factory
    with _factory_lock:
        if _factory is None:
            _, component = _abi.libraries()
            name = _abi.new_string("Corvane.USB")
            try:
                out = c_void_p()
                _abi.check(component.DllGetActivationFactory(name, byref(out)))
            finally:
                _abi.delete_string(name)
            _factory = _abi.Interface(out.value)
        return _factory


class USB:
    """Corvane.USB. USB.current() is the shared instance; USB() makes an independent one,
    released (and disconnected) when the Python object goes or with .close()."""

    def __init__(self, _interface=None):
        if _interface is None:
            instance = _abi.out_interface(_activation_factory(), 6)
            try:
                _interface = instance.query(_abi.IID_IUSBClass)
            finally:
                instance.release()
        self._interface = _interface
        _instances.add(self)

    @classmethod
    def current(cls):
        statics = _activation_factory().query(_abi.IID_IUSBStatic)
        try:
            return cls(_abi.out_interface(statics, 6))
        finally:
            statics.release()

    def close(self):
        """Drops this object's reference to the component's instance."""
        self._interface.release()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _operation(self, slot, argument, argtypes, is_map=False):
        out = c_void_p()
        args = () if argument is _NONE else (argument,)
        _abi.check(self._interface.call(slot, *args, byref(out),
                                        argtypes=tuple(argtypes) + (POINTER(c_void_p),)))
        return Operation(_abi.Interface(out.value), is_map)

    def _result(self, slot, *args, argtypes=()):
        record = _abi.ResultRecord()
        _abi.check(self._interface.call(slot, *args, byref(record),
                                        argtypes=tuple(argtypes) + (POINTER(_abi.ResultRecord),)))
        return _take_result(record)

    def get_device_list(self):
        """Lists the serial devices: an Operation whose value is a DeviceMap."""
        return self._operation(8, _NONE, (), is_map=True)

    def connect_to_device(self, device):
        """Connects to a Device of the map (None is attempted and answers an Error result)."""
        if device is not None and not isinstance(device, Device):
            raise TypeError("connect_to_device takes a Device from get_device_list")
        pointer = device._interface.pointer if device is not None else None
        return self._operation(6, pointer, (c_void_p,))

    def write(self, text):
        """Sends one line, `text` in UTF-8 followed by a line feed."""
        handle = _abi.new_string(text)
        try:
            return self._operation(12, handle, (c_void_p,))
        finally:
            _abi.delete_string(handle)

    def disconnect_device(self):
        return self._result(7)

    def register_read_callback(self, function):
        """function(line) is called on the main view's thread with each received line; None
        clears the callback."""
        return self._register_read(_READ_CALLBACK, function)

    def register_read_lines_callback(self, function):
        """function(lines) is called on the main view's thread with a list of the lines received
        together, in order, in the place of a per-line read callback (whichever was registered
        last is the read callback; remove_read_callback and every disconnection remove it). A
        disconnection inside the call takes effect for the lines that follow the list. One call
        serves a whole delivery, where the per-line callback costs one call from the component
        into Python a line. None clears the callback."""
        return self._register_read(_READ_LINES_CALLBACK, function)

    def _register_read(self, kind, function):
        if function is None:
            return self._result(10, None, argtypes=(c_void_p,))
        if not callable(function):
            raise TypeError("the read callback must be callable")
        callback = _Callback(kind, function)
        try:
            return self._result(10, callback.address, argtypes=(c_void_p,))
        finally:
            callback.release()

    def remove_read_callback(self):
        return self._result(11)

    def register_device_removed_callback(self, function):
        """function() is called on the main view's thread when the connected device is
        unplugged; None clears the callback."""
        if function is None:
            _abi.check(self._interface.call(9, None, argtypes=(c_void_p,)))
            return
        if not callable(function):
            raise TypeError("the removal callback must be callable")
        callback = _Callback(_REMOVED_CALLBACK, function)
        try:
            _abi.check(self._interface.call(9, callback.address, argtypes=(c_void_p,)))
        finally:
            callback.release()


_NONE = object()
_instances = weakref.WeakSet()
_pending = set()  # operations not finished yet: their handlers still call into Python


@atexit.register
def _at_exit():
    # The component's threads must not call into Python while the interpreter finalizes:
    # clear the callbacks and disconnect every instance the package made, and give running
    # operations a moment to finish.
    for usb in list(_instances):
        if usb._interface.pointer:
            try:
                usb.register_read_callback(None)
                usb.register_device_removed_callback(None)
                usb.disconnect_device()
            except Exception:
                pass
    for operation in list(_pending):
        operation._event.wait(2)


# ---- The main view -----------------------------------------------------------------------

class MainView:
    """The application's main view, created on the calling thread, which becomes the thread
    where read and removal callbacks run. Pump it with .run() (blocks until .close()), or
    .attach(loop) to an asyncio loop running on this thread."""

    _current = None

    def __init__(self):
        _abi.check(_abi.platform().CorvaneMainViewCreate())
        self._thread = threading.get_ident()
        self._closed = False
        self._loop = None
        self._fd = None
        MainView._current = self

    def _owned_here(self):
        return not self._closed and threading.get_ident() == self._thread

    def fileno(self):
        """A descriptor that is readable while work is queued for the view."""
        if self._fd is None:
            fd = c_int(-1)
            _abi.check(_abi.platform().CorvaneMainViewGetWaitHandle(byref(fd)))
            self._fd = fd.value
        return self._fd

    def process(self):
        """Runs the work queued now; answers how many handlers ran."""
        ran = c_uint32()
        _abi.check(_abi.platform().CorvaneMainViewProcessQueued(byref(ran)))
        return ran.value

    def run(self):
        """Runs the queued work as it arrives until the view is closed."""
        _abi.check(_abi.platform().CorvaneMainViewRun())

    def _pump_until(self, event, timeout):
        deadline = None if timeout is None else time.monotonic() + timeout
        fd = self.fileno()
        while not event.is_set():
            if self._closed:
                left = None if deadline is None else max(0.0, deadline - time.monotonic())
                return event.wait(left)
            wait = 0.05 if deadline is None else min(0.05, deadline - time.monotonic())
            if wait <= 0:
                return event.is_set()
            readable, _, _ = select.select([fd], [], [], wait)
            if readable and not self._closed:
                self.process()
        return True

    def attach(self, loop=None):
        """Adds the view's descriptor to an asyncio loop, whose thread must be this one."""
        if threading.get_ident() != self._thread:
            raise RuntimeError("attach the main view on the thread that created it")
        loop = loop or asyncio.get_event_loop()
        self._loop = loop
        loop.add_reader(self.fileno(), self._readable)
        return self

    def _readable(self):
        if self._closed:
            return
        try:
            self.process()
        except Failure:
            log.exception("corvane: the main view could not run its work")

    def _detach(self):
        loop, self._loop = self._loop, None
        if loop is not None and self._fd is not None and not loop.is_closed():
            loop.remove_reader(self._fd)

    def close(self):
        """Closes the view, from any thread: .run() returns, queued work is dropped."""
        if self._closed:
            return
        loop = self._loop
        if loop is not None and threading.get_ident() != self._thread:
            # The loop's reader is removed on the loop's thread, before the descriptor goes.
            done = threading.Event()

            def on_loop():
                self._close_here()
                done.set()

            try:
                loop.call_soon_threadsafe(on_loop)
                if done.wait(5):
                    return
            except RuntimeError:  # the loop is closed
                pass
        self._close_here()

    def _close_here(self):
        if self._closed:
            return
        self._detach()
        self._closed = True
        self._fd = None
        _abi.platform().CorvaneMainViewClose()
        if MainView._current is self:
            MainView._current = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
