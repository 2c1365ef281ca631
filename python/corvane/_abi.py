"""The binary interface as ctypes sees it: result codes, identifiers, string handles, calls
through an interface's table of slots, and objects the host implements (callbacks and
completion handlers) with a reference count of their own."""

import ctypes
import threading
import uuid
from ctypes import POINTER, Structure, byref, c_int, c_int32, c_uint8, c_uint16, c_uint32, c_void_p

from . import _errors, _library
# The result codes by their names in the public header: S_OK, E_POINTER, CORVANE_E_NOT_FOUND...
from ._errors import *  # noqa: F401,F403

HRESULT = c_int32


def hresult_text(code):
    return "0x%08X" % (code & 0xFFFFFFFF)


class GUID(Structure):
    _fields_ = [("Data1", c_uint32), ("Data2", c_uint16), ("Data3", c_uint16),
                ("Data4", c_uint8 * 8)]

    @classmethod
    def parse(cls, text):
        u = uuid.UUID(text)
        return cls(u.fields[0], u.fields[1], u.fields[2], (c_uint8 * 8)(*u.bytes[8:]))

    def __eq__(self, other):
        return bytes(self) == bytes(other)

    __hash__ = None


IID_IUnknown = GUID.parse("00000000-0000-0000-c000-000000000046")
IID_IAgileObject = GUID.parse("94ea2b94-e9cc-49e0-c0ff-ee64ca8f5b90")
IID_IUSBClass = GUID.parse("9a9c6140-bec2-4181-b703-19466ff9fc4b")
IID_IUSBStatic = GUID.parse("9f34c1f7-a145-435d-b860-99cc56228c92")
IID_ReadCallback = GUID.parse("b8989319-2ae8-4877-81cf-43a639ba616e")
IID_ReadLinesCallback = GUID.parse("2705d24c-c002-41f4-b85f-41de0324b77c")
IID_DeviceRemovedCallback = GUID.parse("026dfea7-203b-47a7-857a-f8e3ae57a7f5")
IID_ResultCompletedHandler = GUID.parse("197c7907-ad6f-595d-8a91-c37f9302430c")
IID_MapCompletedHandler = GUID.parse("e3b6ca12-2125-5c81-bbbe-e81b57ead9f4")
IID_IAsyncInfo = GUID.parse("00000036-0000-0000-c000-000000000046")
IID_IIterable_Devices = GUID.parse("52125153-4c52-545b-92db-8216470f89c5")
IID_IIterable_Properties = GUID.parse("e9bdaaf0-cbf6-5c72-be90-29cbf3a1319b")


class ResultRecord(Structure):
    """Corvane.Result as it crosses: a 32-bit status and a string handle."""
    _fields_ = [("Status", c_int32), ("Payload", c_void_p)]


class Failure(Exception):
    """A failure code answered by the component or the platform, with its message, and the
    code's name in the public header's table (None for a code not in it, such as one a host's own
    callback answered)."""

    def __init__(self, code, message=""):
        self.code = code
        self.name = _errors.NAMES.get(code)
        self.message = message
        text = hresult_text(code)
        super().__init__("%s: %s" % (text, message) if message else text)


# ---- The libraries ------------------------------------------------------------------------

_lock = threading.Lock()
_platform = None
_component = None
_string_length = None
_raw_buffer = None
read_line = None  # set when the libraries are loaded (see _line_reader)


def libraries():
    global _platform, _component
    with _lock:
        if _platform is None:
            platform, component = _library.load()
            platform.WindowsCreateString.argtypes = [c_void_p, c_uint32, POINTER(c_void_p)]
            platform.WindowsCreateString.restype = HRESULT
            platform.WindowsDeleteString.argtypes = [c_void_p]
            platform.WindowsDeleteString.restype = HRESULT
            platform.WindowsGetStringRawBuffer.argtypes = [c_void_p, POINTER(c_uint32)]
            platform.WindowsGetStringRawBuffer.restype = c_void_p
            platform.CorvaneGetLastError.argtypes = [POINTER(HRESULT), POINTER(c_void_p)]
            platform.CorvaneGetLastError.restype = HRESULT
            for name in ("CorvaneMainViewCreate", "CorvaneMainViewRun", "CorvaneMainViewClose"):
                getattr(platform, name).argtypes = []
                getattr(platform, name).restype = HRESULT
            platform.CorvaneMainViewGetWaitHandle.argtypes = [POINTER(c_int)]
            platform.CorvaneMainViewGetWaitHandle.restype = HRESULT
            platform.CorvaneMainViewProcessQueued.argtypes = [POINTER(c_uint32)]
            platform.CorvaneMainViewProcessQueued.restype = HRESULT
            component.DllGetActivationFactory.argtypes = [c_void_p, POINTER(c_void_p)]
            component.DllGetActivationFactory.restype = HRESULT
            platform.WindowsGetStringLen.argtypes = [c_void_p]
            platform.WindowsGetStringLen.restype = c_uint32
            global _string_length, _raw_buffer
            _string_length = platform.WindowsGetStringLen
            _raw_buffer = platform.WindowsGetStringRawBuffer
            _platform, _component = platform, component
            global read_line
            read_line = _line_reader()
        return _platform, _component


def platform():
    return libraries()[0]


def last_message():
    """Takes the calling thread's last failure message ("" when none was recorded)."""
    code = HRESULT()
    message = c_void_p()
    if platform().CorvaneGetLastError(byref(code), byref(message)) != S_OK:
        return ""
    return take_string(message.value)


def check(code):
    """Raises Failure, with the calling thread's message, for a failure code."""
    if code < 0:
        raise Failure(code, last_message())
    return code


# ---- String handles -----------------------------------------------------------------------

def new_string(text):
    """A new counted string handle for `text` (None for the empty string); the caller deletes
    it with delete_string."""
    if text is None or text == "":
        return None
    if not isinstance(text, str):
        raise TypeError("text must be str, not %s" % type(text).__name__)
    data = text.encode("utf-16-le", "surrogatepass")
    handle = c_void_p()
    check(platform().WindowsCreateString(data, len(data) // 2, byref(handle)))
    return handle.value


def delete_string(handle):
    if handle:
        platform().WindowsDeleteString(handle)


def read_string(handle):
    """The text of a handle, which stays the caller's."""
    if not handle:
        return ""
    # The hot path of every received line: two plain calls, no shared state, so that it may
    # run on any thread.
    length = _string_length(handle)
    if not length:
        return ""
    return ctypes.string_at(_raw_buffer(handle, None), length * 2).decode(
        "utf-16-le", "surrogatepass")


def _line_reader():
    """The reader of received lines. A received line holds only U+0000 to U+00FF (one
    character per byte), so the string can be made from the UTF-16 code units as they are, in
    one call of the interpreter's own API; the length's location is shared, which is safe
    because lines are delivered on the main view's thread alone."""
    api = getattr(ctypes, "pythonapi", None)
    make = getattr(api, "PyUnicode_FromKindAndData", None) if api is not None else None
    if make is None:
        return read_string
    make.argtypes = [c_int, c_void_p, ctypes.c_ssize_t]
    make.restype = ctypes.py_object
    raw = ctypes.CFUNCTYPE(c_void_p, c_void_p, c_void_p)(
        ctypes.cast(_raw_buffer, c_void_p).value)
    length = c_uint32()
    length_at = byref(length)
    two_byte_kind = 2

    def read_line(handle):
        if not handle:
            return ""
        return make(two_byte_kind, raw(handle, length_at), length.value)

    return read_line


def take_string(handle):
    """The text of a handle the caller owns, which is deleted."""
    try:
        return read_string(handle)
    finally:
        delete_string(handle)


# ---- Calls through the slots of an interface ----------------------------------------------

_prototypes = {}


def _prototype(restype, argtypes):
    key = (restype, argtypes)
    proto = _prototypes.get(key)
    if proto is None:
        proto = ctypes.CFUNCTYPE(restype, c_void_p, *argtypes)
        _prototypes[key] = proto
    return proto


def call(pointer, slot, *args, argtypes=(), restype=HRESULT):
    """Calls slot `slot` of the interface at `pointer` with `args`, of the C types `argtypes`,
    after the interface pointer itself."""
    if not pointer:
        raise ValueError("call through a null interface")
    table = ctypes.cast(pointer, POINTER(POINTER(c_void_p)))[0]
    function = _prototype(restype, tuple(argtypes))(table[slot])
    return function(pointer, *args)


_live_lock = threading.Lock()
_live_interfaces = 0


def live_interfaces():
    """How many interface references the package holds now (for leak checks)."""
    return _live_interfaces


class Interface:
    """One counted reference to an interface of a Corvane object, released once, by release()
    or when the Python object goes."""

    __slots__ = ("pointer", "__weakref__")

    def __init__(self, pointer):
        global _live_interfaces
        if not pointer:
            raise ValueError("null interface")
        self.pointer = pointer
        with _live_lock:
            _live_interfaces += 1

    def call(self, slot, *args, argtypes=()):
        if not self.pointer:
            raise ValueError("the interface was released")
        return call(self.pointer, slot, *args, argtypes=argtypes)

    def query(self, iid):
        """Another interface of the same object, or None when it does not answer `iid`."""
        out = c_void_p()
        code = self.call(0, byref(iid), byref(out), argtypes=(POINTER(GUID), POINTER(c_void_p)))
        if code == E_NOINTERFACE:
            last_message()  # answers a question; nothing to keep
            return None
        check(code)
        return Interface(out.value)

    def add_ref(self):
        return call(self.pointer, 1, argtypes=(), restype=c_uint32)

    def release(self):
        global _live_interfaces
        pointer, self.pointer = self.pointer, None
        if pointer:
            with _live_lock:
                _live_interfaces -= 1
            return call(pointer, 2, argtypes=(), restype=c_uint32)
        return None

    def __del__(self):
        try:
            self.release()
        except Exception:  # interpreter shutdown: the libraries may be gone
            pass


def out_interface(interface, slot, *args, argtypes=()):
    """Calls a slot that answers an interface through its last parameter."""
    out = c_void_p()
    check(interface.call(slot, *args, byref(out), argtypes=tuple(argtypes) + (POINTER(c_void_p),)))
    return Interface(out.value) if out.value else None


# ---- Objects the host implements ----------------------------------------------------------

_QueryInterface = ctypes.CFUNCTYPE(HRESULT, c_void_p, POINTER(GUID), POINTER(c_void_p))
_AddRef = ctypes.CFUNCTYPE(c_uint32, c_void_p)
_Release = ctypes.CFUNCTYPE(c_uint32, c_void_p)

# Every host object alive for the component, by its address: the entry keeps the Python object
# (and the callable in it) alive while the component holds a reference.
_host_objects = {}
_host_lock = threading.Lock()


def live_host_objects():
    """How many host objects (callbacks, completion handlers) are alive now."""
    with _host_lock:
        return len(_host_objects)


class _HostLayout(Structure):
    _fields_ = [("lpVtbl", c_void_p)]


class _Kind:
    """The shared table of one kind of host object: IUnknown's slots and its Invoke."""

    def __init__(self, iid, invoke_type, invoke):
        self.iid = iid
        self._functions = (_QueryInterface(_query_interface), _AddRef(_add_ref),
                           _Release(_release), invoke_type(invoke))
        self.table = (c_void_p * 4)(*(ctypes.cast(f, c_void_p).value for f in self._functions))


def _object_at(address):
    # One dictionary read, atomic under the interpreter lock; changes take _host_lock.
    return _host_objects.get(address)


def _query_interface(this, iid, out):
    if not out:
        return E_POINTER
    out[0] = None
    target = _object_at(this)
    if target is None or not iid:
        return E_NOINTERFACE
    wanted = iid[0]
    if wanted == IID_IUnknown or wanted == target.kind.iid or wanted == IID_IAgileObject:
        target.add_ref()
        out[0] = this
        return S_OK
    return E_NOINTERFACE


def _add_ref(this):
    target = _object_at(this)
    return target.add_ref() if target is not None else 0


def _release(this):
    target = _object_at(this)
    return target.release() if target is not None else 0


class HostObject:
    """A C object {lpVtbl} whose slots call back into Python. It is created with one reference,
    the package's own, which the creator drops with release() once it has handed the object
    over; the component takes references of its own to what it keeps."""

    def __init__(self, kind):
        self.kind = kind
        self._layout = _HostLayout(ctypes.addressof(kind.table))
        self.address = ctypes.addressof(self._layout)
        self._count = 1
        with _host_lock:
            _host_objects[self.address] = self

    def add_ref(self):
        with _host_lock:
            self._count += 1
            return self._count

    def release(self):
        with _host_lock:
            if self._count == 0:
                return 0
            self._count -= 1
            count = self._count
            if count == 0:
                del _host_objects[self.address]
        if count == 0:
            self.destroyed()
        return count

    def destroyed(self):
        """Called once the last reference is gone."""
