#pragma once

#include <coroutine>
#include <memory>

#include "platform/runtime/export.h"

namespace Corvane::Platform {

class CoreDispatcher;

/// Where a coroutine continues after a wait: the main view's user-interface thread when the wait
/// began there, one of the pool's workers otherwise (never the reactor's thread, whichever
/// thread ends the wait).
class CORVANE_PLATFORM_API sync_context {
  public:
    /// The context of the calling thread.
    static sync_context current();

    /// Resumes the coroutine in this context, never inline. When the main view was closed in the
    /// meantime the coroutine resumes on a worker instead, so that it still runs to its end.
    void resume(std::coroutine_handle<> coroutine) const;

    /// Whether this is a user-interface thread's context.
    bool is_ui() const noexcept { return dispatcher_ != nullptr; }

  private:
    std::shared_ptr<CoreDispatcher> dispatcher_;
};

}  // namespace Corvane::Platform
