"""The result codes of Corvane's binary interface, as a host receives them (signed 32-bit
values): the table of include/corvane/errors.h (CORVANE_ERROR_MAP), a name each.

Written by tools/error_table.py from the header; edit the table there and run the script,
never this file (CTest fails while the two differ)."""

S_OK = 0  # 0x00000000
S_FALSE = 1  # 0x00000001
E_NOTIMPL = -2147467263  # 0x80004001
E_NOINTERFACE = -2147467262  # 0x80004002
E_POINTER = -2147467261  # 0x80004003
E_FAIL = -2147467259  # 0x80004005
E_UNEXPECTED = -2147418113  # 0x8000FFFF
E_OUTOFMEMORY = -2147024882  # 0x8007000E
E_INVALIDARG = -2147024809  # 0x80070057
E_BOUNDS = -2147483637  # 0x8000000B
E_CHANGED_STATE = -2147483636  # 0x8000000C
E_ILLEGAL_STATE_CHANGE = -2147483635  # 0x8000000D
E_ILLEGAL_METHOD_CALL = -2147483634  # 0x8000000E
E_ILLEGAL_DELEGATE_ASSIGNMENT = -2147483624  # 0x80000018
RO_E_CLOSED = -2147483629  # 0x80000013
CLASS_E_CLASSNOTAVAILABLE = -2147221231  # 0x80040111
RPC_E_WRONG_THREAD = -2147417842  # 0x8001010E
CORVANE_E_CANCELED = -2147023673  # 0x800704C7
CORVANE_E_NOT_FOUND = -2147024894  # 0x80070002
E_ACCESSDENIED = -2147024891  # 0x80070005
CORVANE_E_IN_USE = -2147024864  # 0x80070020
CORVANE_E_NOT_SUPPORTED = -2147024846  # 0x80070032
CORVANE_E_DEVICE_REMOVED = -2147023729  # 0x8007048F
CORVANE_E_TIMEOUT = -2147023436  # 0x800705B4
CORVANE_E_GENERAL_FAILURE = -2147024865  # 0x8007001F

# Each code's name and description, by its value.
NAMES = {
    S_OK: "S_OK",
    S_FALSE: "S_FALSE",
    E_NOTIMPL: "E_NOTIMPL",
    E_NOINTERFACE: "E_NOINTERFACE",
    E_POINTER: "E_POINTER",
    E_FAIL: "E_FAIL",
    E_UNEXPECTED: "E_UNEXPECTED",
    E_OUTOFMEMORY: "E_OUTOFMEMORY",
    E_INVALIDARG: "E_INVALIDARG",
    E_BOUNDS: "E_BOUNDS",
    E_CHANGED_STATE: "E_CHANGED_STATE",
    E_ILLEGAL_STATE_CHANGE: "E_ILLEGAL_STATE_CHANGE",
    E_ILLEGAL_METHOD_CALL: "E_ILLEGAL_METHOD_CALL",
    E_ILLEGAL_DELEGATE_ASSIGNMENT: "E_ILLEGAL_DELEGATE_ASSIGNMENT",
    RO_E_CLOSED: "RO_E_CLOSED",
    CLASS_E_CLASSNOTAVAILABLE: "CLASS_E_CLASSNOTAVAILABLE",
    RPC_E_WRONG_THREAD: "RPC_E_WRONG_THREAD",
    CORVANE_E_CANCELED: "CORVANE_E_CANCELED",
    CORVANE_E_NOT_FOUND: "CORVANE_E_NOT_FOUND",
    E_ACCESSDENIED: "E_ACCESSDENIED",
    CORVANE_E_IN_USE: "CORVANE_E_IN_USE",
    CORVANE_E_NOT_SUPPORTED: "CORVANE_E_NOT_SUPPORTED",
    CORVANE_E_DEVICE_REMOVED: "CORVANE_E_DEVICE_REMOVED",
    CORVANE_E_TIMEOUT: "CORVANE_E_TIMEOUT",
    CORVANE_E_GENERAL_FAILURE: "CORVANE_E_GENERAL_FAILURE",
}
MESSAGES = {
    S_OK: "Success",
    S_FALSE: "Success, with a negative or empty answer",
    E_NOTIMPL: "Not implemented",
    E_NOINTERFACE: "The object does not answer the interface asked for",
    E_POINTER: "A pointer the call needs is null",
    E_FAIL: "Unspecified failure",
    E_UNEXPECTED: "Unexpected failure",
    E_OUTOFMEMORY: "Not enough memory",
    E_INVALIDARG: "An argument is not valid",
    E_BOUNDS: "The index or key is out of range",
    E_CHANGED_STATE: "The collection changed while it was iterated",
    E_ILLEGAL_STATE_CHANGE: "The object cannot change to that state now",
    E_ILLEGAL_METHOD_CALL: "The call is not valid in the object's state",
    E_ILLEGAL_DELEGATE_ASSIGNMENT: "A handler is assigned already",
    RO_E_CLOSED: "The object is closed",
    CLASS_E_CLASSNOTAVAILABLE: "No class of that name can be activated here",
    RPC_E_WRONG_THREAD: "The call was made on a thread it is not valid on",
    CORVANE_E_CANCELED: "The operation was canceled",
    CORVANE_E_NOT_FOUND: "No such device or path",
    E_ACCESSDENIED: "The system refused access",
    CORVANE_E_IN_USE: "The device is in use by another opener",
    CORVANE_E_NOT_SUPPORTED: "The device does not support the request",
    CORVANE_E_DEVICE_REMOVED: "The device was removed",
    CORVANE_E_TIMEOUT: "The wait timed out",
    CORVANE_E_GENERAL_FAILURE: "A system call failed",
}

# The codes' names, for `from ._errors import *`.
__all__ = list(NAMES.values())
