#pragma once

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/runtime/error.h"
#include "platform/runtime/sync_context.h"

namespace Corvane::Platform {

/// The states of an asynchronous operation, with the values hosts know.
enum class AsyncStatus : std::int32_t { Started = 0, Completed = 1, Canceled = 2, Error = 3 };

/// The shared state of one asynchronous operation: it completes once, with a value or with a
/// failure, and then runs its continuations on the completing thread, outside its lock. Once
/// complete it never changes again, so reading its status and outcome takes no lock: the status
/// is published (release) after the outcome is stored, and read with acquire.
template <class T>
class operation_state {
  public:
    using stored_type = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    AsyncStatus status() const noexcept { return status_.load(std::memory_order_acquire); }

    /// Completes with a value and runs the continuations on the calling thread. Answers false, and
    /// changes nothing, when already complete.
    bool complete(stored_type value = {}) {
        std::vector<std::function<void()>> continuations;
        {
            std::lock_guard lock(mutex_);
            if (status_.load(std::memory_order_relaxed) != AsyncStatus::Started) {
                return false;
            }
            value_.emplace(std::move(value));
            status_.store(AsyncStatus::Completed, std::memory_order_release);
            continuations.swap(continuations_);
        }
        run(continuations);
        return true;
    }

    /// Ends in error and runs the continuations on the calling thread. Answers false, and changes
    /// nothing, when already complete.
    bool fail(hresult_error failure) {
        std::vector<std::function<void()>> continuations;
        {
            std::lock_guard lock(mutex_);
            if (status_.load(std::memory_order_relaxed) != AsyncStatus::Started) {
                return false;
            }
            error_.emplace(std::move(failure));
            status_.store(AsyncStatus::Error, std::memory_order_release);
            continuations.swap(continuations_);
        }
        run(continuations);
        return true;
    }

    /// Registers a continuation to run once the operation completes. Answers false without
    /// keeping it when the operation has completed already.
    bool add_continuation(std::function<void()> continuation) {
        if (status() != AsyncStatus::Started) {
            return false;
        }
        std::lock_guard lock(mutex_);
        if (status_.load(std::memory_order_relaxed) != AsyncStatus::Started) {
            return false;
        }
        continuations_.push_back(std::move(continuation));
        return true;
    }

    /// Runs the continuation once the operation completes: at once, on the calling thread, when
    /// it has completed already.
    void on_completed(std::function<void()> continuation) {
        if (!add_continuation(continuation)) {
            continuation();
        }
    }

    /// The value, or the failure thrown. Throws illegal_state while still pending.
    stored_type get() const {
        switch (status()) {
            case AsyncStatus::Completed:
                return *value_;
            case AsyncStatus::Error:
                throw *error_;
            default:
                throw hresult_error(errc::illegal_state, u"The operation has not completed");
        }
    }

    /// The value of an operation that has completed, without a copy. Only for a caller that
    /// has seen status() answer Completed: the value never changes after that.
    const stored_type& completed_value() const noexcept { return *value_; }

    /// The failure of an operation that ended in error, or nothing.
    std::optional<hresult_error> error() const {
        if (status() != AsyncStatus::Error) {
            return std::nullopt;
        }
        return error_;
    }

    /// Notes that the operation's holder has looked at its status or answer. The work behind it
    /// may ask: a writer holds back a line while the answer of the line before is unread, so
    /// that lines sent without waiting leave together.
    void mark_observed() noexcept { observed_.store(true, std::memory_order_relaxed); }
    bool observed() const noexcept { return observed_.load(std::memory_order_relaxed); }

  private:
    // Runs every continuation, even when one of them throws: each of the others may be a waiting
    // coroutine's only way to resume, so stopping at the first failure would leave those waiting
    // for ever. The completing thread has nobody to hand such a failure to, so it is dropped; a
    // continuation reports its own failures.
    static void run(std::vector<std::function<void()>>& continuations) noexcept {
        for (auto& continuation : continuations) {
            try {
                continuation();
            } catch (...) {
            }
        }
    }

    mutable std::mutex mutex_;
    std::atomic<AsyncStatus> status_{AsyncStatus::Started};
    std::atomic<bool> observed_{false};
    std::optional<stored_type> value_;
    std::optional<hresult_error> error_;
    std::vector<std::function<void()>> continuations_;
};

/// An asynchronous operation: what every ...Async call answers. Copies share one state.
/// `co_await` on it answers the value or throws the failure; the awaiting coroutine resumes in
/// the sync_context of the thread that began the wait, or without suspending when the operation
/// has completed already.
template <class T>
class async_operation {
  public:
    using state_type = operation_state<T>;
    using stored_type = typename state_type::stored_type;

    async_operation() : state_(std::make_shared<state_type>()) {}
    explicit async_operation(std::shared_ptr<state_type> state) : state_(std::move(state)) {}

    /// An operation that has completed with the value.
    static async_operation completed(stored_type value = {}) {
        async_operation operation;
        operation.state_->complete(std::move(value));
        return operation;
    }

    /// An operation that has ended in error.
    static async_operation failed(hresult_error failure) {
        async_operation operation;
        operation.state_->fail(std::move(failure));
        return operation;
    }

    AsyncStatus status() const { return state_->status(); }
    stored_type get() const { return state_->get(); }
    const stored_type& completed_value() const noexcept { return state_->completed_value(); }
    std::optional<hresult_error> error() const { return state_->error(); }
    bool complete(stored_type value = {}) const { return state_->complete(std::move(value)); }
    bool fail(hresult_error failure) const { return state_->fail(std::move(failure)); }
    void on_completed(std::function<void()> continuation) const {
        state_->on_completed(std::move(continuation));
    }
    const std::shared_ptr<state_type>& state() const noexcept { return state_; }

    class awaiter {
      public:
        explicit awaiter(std::shared_ptr<state_type> state) : state_(std::move(state)) {}
        bool await_ready() const { return state_->status() != AsyncStatus::Started; }
        bool await_suspend(std::coroutine_handle<> coroutine) {
            auto context = sync_context::current();
            return state_->add_continuation([context, coroutine] { context.resume(coroutine); });
        }
        T await_resume() const {
            if constexpr (std::is_void_v<T>) {
                state_->get();
            } else {
                return state_->get();
            }
        }

      private:
        std::shared_ptr<state_type> state_;
    };

    awaiter operator co_await() const { return awaiter(state_); }

  private:
    std::shared_ptr<state_type> state_;
};

}  // namespace Corvane::Platform
