#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/runtime/async_operation.h"

namespace Corvane::Platform {

template <class T>
class task;

namespace detail {

// The outcome of a worker is kept in its promise and delivered only once the coroutine's frame
// has been destroyed: a waiter that sees the completion may rely on everything the worker held
// (its locals, its parameters, a lock_guard, a shared_ptr to its owner) having been released.
// Completing from return_value instead would run continuations, and a host's completion handler,
// while the worker's locks are still held and its references still counted.
template <class T>
class task_promise_base {
  public:
    using stored_type = typename async_operation<T>::stored_type;

    struct final_awaiter {
        bool await_ready() const noexcept { return false; }
        template <class Promise>
        void await_suspend(std::coroutine_handle<Promise> coroutine) const noexcept {
            task_promise_base& promise = coroutine.promise();
            auto completion = std::move(promise.completion_);
            // The frame, with the promise, goes first; only then does anyone hear of the end.
            if (promise.failure_) {
                hresult_error failure = std::move(*promise.failure_);
                coroutine.destroy();
                completion.fail(std::move(failure));
            } else if constexpr (std::is_void_v<T>) {
                coroutine.destroy();
                completion.complete();
            } else {
                // A value worker that did not fail ended in co_return, which stored its value.
                stored_type value = std::move(*promise.value_);
                coroutine.destroy();
                completion.complete(std::move(value));
            }
        }
        void await_resume() const noexcept {}
    };

    std::suspend_never initial_suspend() noexcept { return {}; }
    final_awaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept {
        failure_.emplace(to_hresult_error(std::current_exception()));
    }

  protected:
    async_operation<T> completion_;
    std::optional<stored_type> value_;
    std::optional<hresult_error> failure_;
};

template <class T>
class task_promise : public task_promise_base<T> {
  public:
    template <class U>
    void return_value(U&& value) {
        this->value_.emplace(std::forward<U>(value));
    }
};

template <>
class task_promise<void> : public task_promise_base<void> {
  public:
    void return_void() noexcept {}
};

}  // namespace detail

/// A worker: a coroutine that starts at once and runs on the calling thread until its first
/// wait that suspends, or to its end. Its completion is an async_operation that completes with
/// the coroutine's value; a failure that escapes the coroutine ends it in error with that
/// failure's code and message. The completion is delivered after the coroutine's frame is gone,
/// on the thread that ran its last step (the calling thread when it never waited, so the
/// completion has completed by the time the task is returned). Nobody needs to keep the task: the
/// coroutine frees itself when it ends.
template <class T>
class [[nodiscard]] task {
  public:
    struct promise_type : detail::task_promise<T> {
        task get_return_object() { return task(this->completion_); }
    };

    task(task&&) noexcept = default;
    task& operator=(task&&) noexcept = default;
    task(const task&) = delete;
    task& operator=(const task&) = delete;

    /// The pending (or already finished) completion of the worker.
    async_operation<T> completion() const { return completion_; }
    auto operator co_await() const { return completion_.operator co_await(); }

    /// Lets the worker run on with nobody observing its completion.
    void detach() && {}

  private:
    explicit task(async_operation<T> completion) : completion_(std::move(completion)) {}
    async_operation<T> completion_;
};

}  // namespace Corvane::Platform
