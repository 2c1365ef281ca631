#pragma once

#include <cstddef>
#include <functional>

#include "platform/runtime/export.h"

namespace asio {
class io_context;
}

namespace Corvane::Platform {

/// Runs work on the process-wide thread pool. The pool starts on first use and lives until the
/// process ends. Any thread may post; the work runs on a pool thread, never inline: on a worker,
/// or, when posted on the reactor's thread inside a pool_continuation_scope, on the reactor's
/// thread behind the current work.
CORVANE_PLATFORM_API void post_to_pool(std::function<void()> work);

/// Runs work on one of the pool's workers, never on the reactor's thread, whatever thread posts
/// it and whatever scope it posts in; never inline. For work that leaves the reactor: host code,
/// and anything that may take long.
CORVANE_PLATFORM_API void post_to_worker(std::function<void()> work);

/// Runs work on the reactor's thread (a pool thread too), behind the waits it is reporting: for
/// short steps that belong with a device's input and output, such as a read loop taking what the
/// reactor read meanwhile, so that it joins the thread that is awake for the device already
/// instead of waking another. Never for anything that may block.
CORVANE_PLATFORM_API void post_to_reactor(std::function<void()> work);

/// Marks the rest of the calling pool thread's current work as nothing but its end: while the
/// scope lives, work posted to the pool (typically a coroutine resumed by the completion the
/// current work is delivering) queues behind the current work on this same thread, instead of
/// waking another pool thread for it. Use it only around a completion after which the current
/// work returns at once; anywhere else, and on threads outside the pool, it changes nothing.
class CORVANE_PLATFORM_API pool_continuation_scope {
  public:
    pool_continuation_scope() noexcept;
    ~pool_continuation_scope();
    pool_continuation_scope(const pool_continuation_scope&) = delete;
    pool_continuation_scope& operator=(const pool_continuation_scope&) = delete;

  private:
    bool previous_;
};

/// Whether the calling thread is one of the pool's threads: a worker or the reactor's thread.
CORVANE_PLATFORM_API bool on_pool_thread() noexcept;

/// Whether the calling thread is one of the pool's workers, the threads that run posted work. The
/// reactor's thread is not one: work that may run long, or calls host code, belongs on a worker.
CORVANE_PLATFORM_API bool on_worker_thread() noexcept;

/// Whether the calling thread is the reactor's thread, which waits on descriptors and timers.
/// Host code (completion handlers, read and removal callbacks) never runs there.
CORVANE_PLATFORM_API bool on_reactor_thread() noexcept;

/// The number of threads in the pool that run posted work (the reactor's thread aside).
CORVANE_PLATFORM_API std::size_t pool_size() noexcept;

/// The pool's reactor, for the platform's own waits on file descriptors and timers. Its handlers
/// run on the reactor's one thread, which is a pool thread: they must be short and never block,
/// and hand anything longer (a host's handler, a teardown) to a worker (post_to_worker). Only the
/// platform library uses Asio; nothing outside it sees this.
asio::io_context& reactor_io_context();

}  // namespace Corvane::Platform
