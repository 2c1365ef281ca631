#pragma once

#include <cstddef>
#include <functional>

#include "platform/runtime/export.h"

namespace asio {
class io_context;
}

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

/// The number of threads in the pool that run posted work (the reactor's thread aside).
CORVANE_PLATFORM_API std::size_t pool_size() noexcept;

/// The pool's reactor, for the platform's own waits on file descriptors and timers. Its handlers
/// run on the reactor's one thread, which is not a worker: they must be short and never block,
/// and hand anything longer (a host's handler, a teardown) to a worker (post_to_worker). Only the
/// platform library uses Asio; nothing outside it sees this.
asio::io_context& reactor_io_context();

}  // namespace Corvane::Platform
