#pragma once

// Where a worker continues after a wait, for a worker that makes a run of short platform calls
// away from its caller's thread and comes back to it once at the end, instead of returning to the
// caller's context after every call (a hand-off, and on a busy user-interface thread a wait,
// each time).

#include <coroutine>
#include <memory>
#include <utility>

#include "platform/runtime/async_operation.h"
#include "platform/runtime/sync_context.h"
#include "platform/runtime/thread_pool.h"

namespace Corvane::Platform {

namespace detail {

// Continues on the calling thread when it is one of the pool's workers, else on a worker: an
// operation may complete on the reactor's thread, which must go back to its waits at once.
inline void resume_on_worker(std::coroutine_handle<> coroutine) {
    if (on_worker_thread()) {
        coroutine.resume();
    } else {
        post_to_worker([coroutine] { coroutine.resume(); });
    }
}

}  // namespace detail

/// Awaits the operation (answering its value or throwing its failure) and continues on one of the
/// pool's workers: on the thread that completed it when that is a worker, with no further
/// hand-off; at once when it has completed already and the worker runs on a worker thread; else
/// on another worker. Never on the reactor's thread, whichever thread completed the operation.
template <class T>
auto resume_on_worker_after(const async_operation<T>& operation) {
    struct awaiter {
        std::shared_ptr<operation_state<T>> state;
        bool await_ready() const {
            return state->status() != AsyncStatus::Started && on_worker_thread();
        }
        bool await_suspend(std::coroutine_handle<> coroutine) {
            if (state->add_continuation([coroutine] { detail::resume_on_worker(coroutine); })) {
                return true;
            }
            // It completed in the meantime.
            if (on_worker_thread()) {
                return false;
            }
            post_to_worker([coroutine] { coroutine.resume(); });
            return true;
        }
        T await_resume() const {
            if constexpr (std::is_void_v<T>) {
                state->get();
            } else {
                return state->get();
            }
        }
    };
    return awaiter{operation.state()};
}

/// Continues in the given context (one that sync_context::current() answered earlier): at once
/// when it is the pool's and the worker runs on one of the pool's workers already; else through
/// the context, never inline. The pool's context continues on a worker, never on the reactor's
/// thread.
inline auto resume_in(sync_context context) {
    struct awaiter {
        sync_context context;
        bool await_ready() const noexcept { return !context.is_ui() && on_worker_thread(); }
        void await_suspend(std::coroutine_handle<> coroutine) const {
            if (context.is_ui()) {
                context.resume(coroutine);
            } else {
                post_to_worker([coroutine] { coroutine.resume(); });
            }
        }
        void await_resume() const noexcept {}
    };
    return awaiter{std::move(context)};
}

}  // namespace Corvane::Platform
