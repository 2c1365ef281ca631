/* The messages of failures, exported by the platform library (libcorvane-platform).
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
 */
#ifndef CORVANE_ERRORS_H
#define CORVANE_ERRORS_H

#include "corvane/base.h"

CORVANE_EXTERN_C_BEGIN

/// Takes the calling thread's last failure: answers S_OK with its code in *code and its message
/// in *message (a new handle the caller deletes), and clears the record. Answers S_FALSE, 0 and
/// null when no failure was recorded since the last call. Either pointer may be null when its
/// answer is not wanted.
CORVANE_PUBLIC HRESULT CorvaneGetLastError(HRESULT* code, HSTRING* message);

CORVANE_EXTERN_C_END

#endif /* CORVANE_ERRORS_H */
