/* The application's main view, exported by the platform library (libcorvane-platform).
 *
 * Corvane calls a host's read and removal callbacks on the user-interface thread of the main
 * view, so a host that wants them creates the main view on the thread that is to run them and
 * pumps it there: either with the blocking CorvaneMainViewRun, or from its own event loop (GTK,
 * Qt, epoll, a Python loop) by polling the descriptor of CorvaneMainViewGetWaitHandle for
 * readability and then calling CorvaneMainViewProcessQueued. Without a main view no line and no
 * removal notice is delivered.
 *
 * A failure answers its code; CorvaneGetLastError (corvane/errors.h) answers its message.
 */
#ifndef CORVANE_MAIN_VIEW_H
#define CORVANE_MAIN_VIEW_H

#include "corvane/base.h"

CORVANE_EXTERN_C_BEGIN

/// Creates the main view with the calling thread as its user-interface thread.
/// E_ILLEGAL_METHOD_CALL when a main view is open already.
CORVANE_PUBLIC HRESULT CorvaneMainViewCreate(void);

/// Runs the main view's queued work as it arrives until the view is closed, then answers S_OK.
/// RPC_E_WRONG_THREAD from another thread than the view's, E_ILLEGAL_METHOD_CALL with no view.
CORVANE_PUBLIC HRESULT CorvaneMainViewRun(void);

/// A descriptor that is readable while work is queued for the main view, while a device whose
/// lines the view receives has input (the view's thread reads it, in CorvaneMainViewProcessQueued),
/// or once the view is closed. Poll it for readability only (it is an epoll set, which a host's
/// own poll, epoll, GLib or asyncio loop can wait on). It belongs to the view: do not read it or
/// close it; it stays valid until the view is closed.
/// E_POINTER when `fd` is null, E_ILLEGAL_METHOD_CALL with no view.
CORVANE_PUBLIC HRESULT CorvaneMainViewGetWaitHandle(int* fd);

/// Reads the devices that have input for the view (a bounded amount from each, and calls the read
/// callbacks with their lines), then runs the work queued now, and what other threads queue while
/// it runs, on the view's thread, and answers in *ran (when not null) how many handlers and device
/// reads ran. Work the handlers queue themselves
/// is left for the next call, with the descriptor readable. RPC_E_WRONG_THREAD from another
/// thread, E_ILLEGAL_METHOD_CALL with no view.
CORVANE_PUBLIC HRESULT CorvaneMainViewProcessQueued(uint32_t* ran);

/// Closes the main view from any thread: queued work is dropped, CorvaneMainViewRun returns, and
/// a new view may be created. S_FALSE when there was no view.
CORVANE_PUBLIC HRESULT CorvaneMainViewClose(void);

CORVANE_EXTERN_C_END

#endif /* CORVANE_MAIN_VIEW_H */
