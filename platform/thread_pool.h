#pragma once

#include <cstddef>
#include <functional>

#include "platform/export.h"

namespace asio {
class io_context;
}

namespace Corvane::Platform {

/// Runs work on the process-wide thread pool. The pool starts on first use and lives until the
/// process ends. Any thread may post; the work runs on a pool thread, never inline.
CORVANE_PLATFORM_API void post_to_pool(std::function<void()> work);

/// Whether the calling thread is one of the pool's threads.
CORVANE_PLATFORM_API bool on_pool_thread() noexcept;

/// The number of threads in the pool.
CORVANE_PLATFORM_API std::size_t pool_size() noexcept;

/// The pool's reactor, for the platform's own waits on file descriptors. Only the platform
/// library uses Asio; nothing outside it sees this.
asio::io_context& pool_io_context();

}  // namespace Corvane::Platform
