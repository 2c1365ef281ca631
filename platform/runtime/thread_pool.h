#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "platform/runtime/export.h"

namespace asio {
class io_context;
}

// Which thread runs what. The pool is a few workers, which run posted work, and one reactor's
// thread, which waits on descriptors and timers and runs what their waits report. The main view's
// thread is the host's user-interface thread, which pumps the view's dispatcher (ProcessQueued).
// Host code runs on the main view's thread, on a worker, or on the host's own thread that made the
// call, and never on the reactor's thread: builds that check threads (CORVANE_CHECK_THREADS) end
// the process at any call of host code made there (CORVANE_EXPECT_OFF_REACTOR).
//
//   What                             Where it runs
//   -------------------------------  ----------------------------------------------------------
//   post_to_worker                   a worker, never inline
//   post_to_reactor, and the waits   the reactor's thread, never inline; short steps only, and
//   on reactor_io_context()          never host code
//   host completion handler, set     at once, on the thread that sets it (put_Completed); on a
//   once the operation finished      worker when 16 handlers are nested on that thread already
//   host completion handler of an    that thread: the component's coroutine resumes there after
//   operation started on the main    each wait (sync_context, resume_in), and completes there;
//   view's thread                    on a worker when the view was closed before it resumed
//   host completion handler of an    a worker, or the calling thread when the operation finished
//   operation started elsewhere      inside the call (a write the device took at once)
//   (a host's thread, a worker)
//   any completion handler, when     a worker: the operation object hands it over
//   the work ends on the reactor     (async_operation_object::work_completed)
//   read callback (per line, batch)  the main view's thread: in one of its rounds that read the
//                                    device there, or as High work the read loop queued; with no
//                                    main view the first line due fails its delivery, and reading
//                                    ends
//   removal callback                 the main view's thread, as High work that the removal
//                                    handler queues from a worker
//   device watcher's notices         seen on the reactor's thread (udev monitor, inotify, rescan
//                                    timers, a network port's hang-up), or on the thread that
//                                    opens a device or starts the watcher; their handlers (the
//                                    component's removal handler) run on a worker, one notice at
//                                    a time
//   reader's load completes          on the main view's thread, in its rounds, for a device read
//                                    there; on the reactor's thread for a network port, a reader
//                                    without a view or with a closed one, and while the view's
//                                    thread is behind; on the closing thread when it is closed
//   the component's read loop        where its load completed: the main view's thread (splits and
//                                    delivers there), the reactor's thread (splits and queues the
//                                    lines for the view, post_to_reactor: no host code), else a
//                                    worker
//   writer's store completes         on the caller, when the device takes it whole at once; else
//                                    on the reactor's thread (its writability wait), or the
//                                    closing thread
//   opening a device, listing        a local port opens on the calling worker, or on a worker; a
//                                    listing runs on a worker; both complete on a worker
//   network I/O (telnet and raw      the reactor's thread: resolving (Asio's lookup thread does
//   sessions)                        the lookup itself), connecting, negotiating, reading,
//                                    writing, keepalive and deadlines; the open completes on a
//                                    worker; a request to the server (line speed, DTR) waits on
//                                    the calling thread for the answer the reactor reads
//   timers                           the reactor's thread (a reader's round checks, the watchers'
//                                    rescans, a network port's deadlines and a listing's hold)
//   teardown of a USB instance       the thread that lets go of it last; on a worker when that is
//                                    the reactor's (USB::Create), since it disconnects and lets
//                                    go of the host's callbacks
//   DisconnectDevice, closing        the calling thread (a removal's disconnect: a worker);
//   a device                         closing a tty waits there for its output to drain, a bounded
//                                    time
//   teardown of an operation object  where its last reference goes; it holds no host handler by
//                                    then

namespace Corvane::Platform {

/// Runs work on one of the pool's workers, never on the reactor's thread and never inline,
/// whatever thread posts it. For everything that leaves the thread it was found on: host code,
/// teardown, and anything that may take long. The pool starts on first use and lives until the
/// process ends.
CORVANE_PLATFORM_API void post_to_worker(std::function<void()> work);

/// Runs work on the reactor's thread, never inline: behind the current work when the reactor's
/// thread posts it (its own queue, without waking anyone), else behind the waits it is reporting.
/// Only for short steps that belong with a device's input and output, such as a read loop taking
/// what the reactor read meanwhile, so that it joins the thread that is awake for the device
/// already instead of waking another. Never for anything that may block, and never for host code.
CORVANE_PLATFORM_API void post_to_reactor(std::function<void()> work);

/// Whether the calling thread is one of the pool's workers, the threads that run posted work. The
/// reactor's thread is not one: work that may run long, or calls host code, belongs on a worker.
CORVANE_PLATFORM_API bool on_worker_thread() noexcept;

/// Whether the calling thread is the reactor's thread, which waits on descriptors and timers.
/// Host code (completion handlers, read and removal callbacks) never runs there.
CORVANE_PLATFORM_API bool on_reactor_thread() noexcept;

namespace detail {

// Ends the process, naming the call, when the calling thread is the reactor's. An abort rather
// than an exception: the call is made from places that must not fail (a delivery, a completion),
// and a test must see the fault, not have it caught and dropped.
inline void expect_off_reactor(const char* call) noexcept {
    if (on_reactor_thread()) {
        std::fprintf(stderr,
                     "corvane: %s called on the reactor's thread, where host code never runs\n",
                     call);
        std::abort();
    }
}

}  // namespace detail

/// In builds that check threads (CORVANE_CHECK_THREADS: the default and sanitizer builds, which run
/// the tests), ends the process with a message naming `call` when it is about to run host code on
/// the reactor's thread; elsewhere (the release build and the packages) it costs nothing. Placed
/// wherever the library calls host code: a read or removal callback, a completion handler.
#if CORVANE_CHECK_THREADS
#define CORVANE_EXPECT_OFF_REACTOR(call) ::Corvane::Platform::detail::expect_off_reactor(call)
#else
#define CORVANE_EXPECT_OFF_REACTOR(call) static_cast<void>(0)
#endif

/// The number of threads in the pool that run posted work (the reactor's thread aside).
CORVANE_PLATFORM_API std::size_t worker_count() noexcept;

/// The pool's reactor, for the platform's own waits on file descriptors and timers. Its handlers
/// run on the reactor's one thread, which is not a worker: they must be short and never block,
/// and hand anything longer (a host's handler, a teardown) to a worker (post_to_worker). Only the
/// platform library uses Asio; nothing outside it sees this.
asio::io_context& reactor_io_context();

}  // namespace Corvane::Platform
