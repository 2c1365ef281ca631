/* Result codes and the messages of failures: the table of every code a call of Corvane's
 * interface answers, their names, and the last-failure record of the platform library
 * (libcorvane-platform).
 *
 * Every failure that crosses the interface is an HRESULT with an English message behind it.
 * Whenever a slot of a Corvane object or a function of the platform library answers a failure
 * code, it records the code and its message as the calling thread's last failure, replacing the
 * one before; successful calls leave the record alone, as errno works.
 *
 * An asynchronous operation that ends in error reports its code through IAsyncInfo's
 * get_ErrorCode; its GetResults answers that same code and records the operation's message as
 * the calling thread's last failure, so a host reads the message of a failed operation by
 * calling GetResults (typically in its completion handler) and then CorvaneGetLastError.
 *
 * Codes a host's own callbacks answer are passed on as they are, and need not be in the table.
 */
#ifndef CORVANE_ERRORS_H
#define CORVANE_ERRORS_H

#include "corvane/base.h"

CORVANE_EXTERN_C_BEGIN

/* ---- The table ---------------------------------------------------------------------------- */

/* Every result code Corvane answers, a row each: XX(name, value, message), with the name hosts
 * write, the 32-bit value in hexadecimal and a short English description. S_OK and S_FALSE are
 * the successes; every other row is a failure. The values follow the Windows conventions, so that
 * hosts that know them read them as usual; a failure of the system's own (an errno value) is
 * answered as the row of its cause, as the comments on the last rows say.
 *
 * The names and values are part of the binary interface: a row's value never changes, and rows
 * are only ever added. The table is expanded into the names below, into the lookups
 * CorvaneErrorName and CorvaneErrorMessage, into the platform's causes
 * (platform/runtime/error.h) and, by tools/error_table.py, into the Python package's names
 * (python/corvane/_errors.py). */
#define CORVANE_ERROR_MAP(XX)                                                                   \
    XX(S_OK, 0x00000000u, "Success")                                                            \
    XX(S_FALSE, 0x00000001u, "Success, with a negative or empty answer")                        \
    XX(E_NOTIMPL, 0x80004001u, "Not implemented")                                               \
    XX(E_NOINTERFACE, 0x80004002u, "The object does not answer the interface asked for")        \
    XX(E_POINTER, 0x80004003u, "A pointer the call needs is null")                              \
    XX(E_FAIL, 0x80004005u, "Unspecified failure")                                              \
    XX(E_UNEXPECTED, 0x8000FFFFu, "Unexpected failure")                                         \
    XX(E_OUTOFMEMORY, 0x8007000Eu, "Not enough memory")                                         \
    XX(E_INVALIDARG, 0x80070057u, "An argument is not valid")                                   \
    XX(E_BOUNDS, 0x8000000Bu, "The index or key is out of range")                               \
    XX(E_CHANGED_STATE, 0x8000000Cu, "The collection changed while it was iterated")            \
    XX(E_ILLEGAL_STATE_CHANGE, 0x8000000Du, "The object cannot change to that state now")       \
    XX(E_ILLEGAL_METHOD_CALL, 0x8000000Eu, "The call is not valid in the object's state")       \
    XX(E_ILLEGAL_DELEGATE_ASSIGNMENT, 0x80000018u, "A handler is assigned already")             \
    XX(RO_E_CLOSED, 0x80000013u, "The object is closed")                                        \
    XX(CLASS_E_CLASSNOTAVAILABLE, 0x80040111u, "No class of that name can be activated here")   \
    XX(RPC_E_WRONG_THREAD, 0x8001010Eu, "The call was made on a thread it is not valid on")     \
    /* The Win32 error ERROR_CANCELLED: a canceled operation's GetResults. */                   \
    XX(CORVANE_E_CANCELED, 0x800704C7u, "The operation was canceled")                           \
    /* The causes of the system's failures, each a Win32 error in HRESULT form. */              \
    /* ENOENT, ENOTDIR, ELOOP; a missing main view. */                                          \
    XX(CORVANE_E_NOT_FOUND, 0x80070002u, "No such device or path")                              \
    /* EACCES, EPERM, EROFS. */                                                                 \
    XX(E_ACCESSDENIED, 0x80070005u, "The system refused access")                                \
    /* EBUSY, EWOULDBLOCK: another opener holds the device. */                                  \
    XX(CORVANE_E_IN_USE, 0x80070020u, "The device is in use by another opener")                 \
    /* ENOTTY, EOPNOTSUPP, ENOSYS. */                                                           \
    XX(CORVANE_E_NOT_SUPPORTED, 0x80070032u, "The device does not support the request")         \
    /* EIO, ENXIO, ENODEV, EPIPE, ESHUTDOWN: the device hung up or vanished. */                 \
    XX(CORVANE_E_DEVICE_REMOVED, 0x8007048Fu, "The device was removed")                         \
    /* ETIMEDOUT, and a bounded wait that ran out. */                                           \
    XX(CORVANE_E_TIMEOUT, 0x800705B4u, "The wait timed out")                                    \
    /* Any other errno value, EMFILE and ENFILE among them. */                                  \
    XX(CORVANE_E_GENERAL_FAILURE, 0x8007001Fu, "A system call failed")

/* ---- The names ---------------------------------------------------------------------------- */

/* Each row's value as an enumeration constant named after the row (CORVANE_ERROR_VALUE_E_POINTER
 * for E_POINTER): the names below are defined through these, so that a value is written in the
 * table alone. The row's name is pasted here, never expanded, so that a name the host has defined
 * already does not disturb the enumeration. */
#define CORVANE_ERROR_VALUE_CONSTANT_(name, value, message) \
    CORVANE_ERROR_VALUE_##name = CORVANE_HRESULT(value),
enum { CORVANE_ERROR_MAP(CORVANE_ERROR_VALUE_CONSTANT_) };
#undef CORVANE_ERROR_VALUE_CONSTANT_

/* The code of a row, by the row's name, as an HRESULT. */
#ifdef __cplusplus
#define CORVANE_ERROR(name) static_cast<HRESULT>(CORVANE_ERROR_VALUE_##name)
#else
#define CORVANE_ERROR(name) ((HRESULT)CORVANE_ERROR_VALUE_##name)
#endif

/* The rows' names, each defined unless the host has it already. */
#ifndef S_OK
#define S_OK CORVANE_ERROR(S_OK)
#endif
#ifndef S_FALSE
#define S_FALSE CORVANE_ERROR(S_FALSE)
#endif
#ifndef E_NOTIMPL
#define E_NOTIMPL CORVANE_ERROR(E_NOTIMPL)
#endif
#ifndef E_NOINTERFACE
#define E_NOINTERFACE CORVANE_ERROR(E_NOINTERFACE)
#endif
#ifndef E_POINTER
#define E_POINTER CORVANE_ERROR(E_POINTER)
#endif
#ifndef E_FAIL
#define E_FAIL CORVANE_ERROR(E_FAIL)
#endif
#ifndef E_UNEXPECTED
#define E_UNEXPECTED CORVANE_ERROR(E_UNEXPECTED)
#endif
#ifndef E_OUTOFMEMORY
#define E_OUTOFMEMORY CORVANE_ERROR(E_OUTOFMEMORY)
#endif
#ifndef E_INVALIDARG
#define E_INVALIDARG CORVANE_ERROR(E_INVALIDARG)
#endif
#ifndef E_BOUNDS
#define E_BOUNDS CORVANE_ERROR(E_BOUNDS)
#endif
#ifndef E_CHANGED_STATE
#define E_CHANGED_STATE CORVANE_ERROR(E_CHANGED_STATE)
#endif
#ifndef E_ILLEGAL_STATE_CHANGE
#define E_ILLEGAL_STATE_CHANGE CORVANE_ERROR(E_ILLEGAL_STATE_CHANGE)
#endif
#ifndef E_ILLEGAL_METHOD_CALL
#define E_ILLEGAL_METHOD_CALL CORVANE_ERROR(E_ILLEGAL_METHOD_CALL)
#endif
#ifndef E_ILLEGAL_DELEGATE_ASSIGNMENT
#define E_ILLEGAL_DELEGATE_ASSIGNMENT CORVANE_ERROR(E_ILLEGAL_DELEGATE_ASSIGNMENT)
#endif
#ifndef RO_E_CLOSED
#define RO_E_CLOSED CORVANE_ERROR(RO_E_CLOSED)
#endif
#ifndef CLASS_E_CLASSNOTAVAILABLE
#define CLASS_E_CLASSNOTAVAILABLE CORVANE_ERROR(CLASS_E_CLASSNOTAVAILABLE)
#endif
#ifndef RPC_E_WRONG_THREAD
#define RPC_E_WRONG_THREAD CORVANE_ERROR(RPC_E_WRONG_THREAD)
#endif
#ifndef CORVANE_E_CANCELED
#define CORVANE_E_CANCELED CORVANE_ERROR(CORVANE_E_CANCELED)
#endif
#ifndef CORVANE_E_NOT_FOUND
#define CORVANE_E_NOT_FOUND CORVANE_ERROR(CORVANE_E_NOT_FOUND)
#endif
#ifndef E_ACCESSDENIED
#define E_ACCESSDENIED CORVANE_ERROR(E_ACCESSDENIED)
#endif
#ifndef CORVANE_E_IN_USE
#define CORVANE_E_IN_USE CORVANE_ERROR(CORVANE_E_IN_USE)
#endif
#ifndef CORVANE_E_NOT_SUPPORTED
#define CORVANE_E_NOT_SUPPORTED CORVANE_ERROR(CORVANE_E_NOT_SUPPORTED)
#endif
#ifndef CORVANE_E_DEVICE_REMOVED
#define CORVANE_E_DEVICE_REMOVED CORVANE_ERROR(CORVANE_E_DEVICE_REMOVED)
#endif
#ifndef CORVANE_E_TIMEOUT
#define CORVANE_E_TIMEOUT CORVANE_ERROR(CORVANE_E_TIMEOUT)
#endif
#ifndef CORVANE_E_GENERAL_FAILURE
#define CORVANE_E_GENERAL_FAILURE CORVANE_ERROR(CORVANE_E_GENERAL_FAILURE)
#endif

/* Every row has its name above, and the name has the row's value, a definition of the host's
 * included: a row added without its name, or a name the host defined otherwise, stops the
 * build here. */
#define CORVANE_ERROR_NAME_CHECK_(name, value, message) \
    CORVANE_STATIC_ASSERT(name == CORVANE_HRESULT(value), #name " is not the table's value");
CORVANE_ERROR_MAP(CORVANE_ERROR_NAME_CHECK_)
#undef CORVANE_ERROR_NAME_CHECK_

/* ---- Lookups ------------------------------------------------------------------------------ */

/* Each expands the table into the cases of a switch, which also makes two rows of one value a
 * compilation error in every unit that includes this header. */
#define CORVANE_ERROR_NAME_CASE_(name, value, message) \
    case CORVANE_HRESULT(value):                       \
        return #name;
#define CORVANE_ERROR_MESSAGE_CASE_(name, value, message) \
    case CORVANE_HRESULT(value):                          \
        return message;

/// The name of a result code as the table spells it ("E_POINTER"), or null for a code that is
/// not in the table (one a host's own callback answered, say).
static inline const char* CorvaneErrorName(HRESULT code) {
    switch (code) { CORVANE_ERROR_MAP(CORVANE_ERROR_NAME_CASE_) }
    return NULL;
}

/// The English description of a result code from the table ("A pointer the call needs is null"),
/// or null for a code that is not in the table. The message a failure recorded
/// (CorvaneGetLastError) says more: what was being done, and the system's reason.
static inline const char* CorvaneErrorMessage(HRESULT code) {
    switch (code) { CORVANE_ERROR_MAP(CORVANE_ERROR_MESSAGE_CASE_) }
    return NULL;
}

#undef CORVANE_ERROR_NAME_CASE_
#undef CORVANE_ERROR_MESSAGE_CASE_

/* ---- The last failure --------------------------------------------------------------------- */

/// Takes the calling thread's last failure: answers S_OK with its code in *code and its message
/// in *message (a new handle the caller deletes), and clears the record. Answers S_FALSE, 0 and
/// null when no failure was recorded since the last call. Either pointer may be null when its
/// answer is not wanted.
CORVANE_PUBLIC HRESULT CorvaneGetLastError(HRESULT* code, HSTRING* message);

CORVANE_EXTERN_C_END

#endif /* CORVANE_ERRORS_H */
