#pragma once

#include <coroutine>
#include <exception>
#include <type_traits>
#include <utility>

#include "platform/async_operation.h"

namespace Corvane::Platform {

template <class T>
class task;

namespace detail {

template <class T>
class task_promise_base {
public:
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept {
        completion_.fail(to_hresult_error(std::current_exception()));
    }

    template <class U>
    void return_value(U&& value) {
        completion_.complete(std::forward<U>(value));
    }

protected:
    async_operation<T> completion_;
};

template <>
class task_promise_base<void> {
public:
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept {
        completion_.fail(to_hresult_error(std::current_exception()));
    }
    void return_void() { completion_.complete(); }

protected:
    async_operation<void> completion_;
};

}  // namespace detail

/// A worker: a coroutine that starts at once and runs on the calling thread until its first
/// wait that suspends, or to its end. Its completion is an async_operation that completes with
/// the coroutine's value; a failure that escapes the coroutine ends it in error. Nobody needs to
/// keep the task: the coroutine frees itself when it ends.
template <class T>
class [[nodiscard]] task {
public:
    struct promise_type : detail::task_promise_base<T> {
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
