#pragma once

// The generic asynchronous operation object (IAsyncOperation<T> + IAsyncInfo) over a platform
// async_operation<T>. One instantiation per answer type, described by a `Traits` structure:
//
//   using value_type = ...;   // the C++ value the work completes with
//   using operation = ...;    // the C interface, IAsyncOperation_...
//   using handler = ...;      // its completion handler, AsyncOperationCompletedHandler_...
//   using results = ...;      // what GetResults writes
//   struct cache {...};       // what conversions keep between GetResults calls
//   static void convert(const value_type&, results*, cache&);  // writes a new answer
//   static void release(results&) noexcept;                   // frees a written answer
//   static constexpr std::u16string_view class_name;
//
// The rules of the status, the handler, Cancel and Close are those include/corvane/foundation.h
// states for IAsyncInfo and IAsyncOperation.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/abi/abi_interfaces.h"
#include "platform/abi/com_object.h"
#include "platform/runtime/async_operation.h"
#include "platform/runtime/export.h"
#include "platform/runtime/thread_pool.h"

namespace Corvane::Abi {

/// A process-unique identifier for IAsyncInfo's get_Id, shared by every instantiation.
CORVANE_PLATFORM_API std::uint32_t next_async_operation_id() noexcept;

/// How many completion handlers the calling thread is running inline, one inside another.
CORVANE_PLATFORM_API unsigned& inline_handler_depth() noexcept;

/// Handlers set on a finished operation run on the caller's thread up to this depth; deeper, on
/// a worker. A host that starts its next call from each completion handler (sending a file line
/// by line, say) would otherwise nest one handler inside another for every call that finishes
/// at once, until the stack runs out.
constexpr unsigned max_inline_handler_depth = 16;

template <class Traits>
class async_operation_object final
    : public implements<async_operation_object<Traits>, typename Traits::operation, IAsyncInfo> {
  public:
    using value_type = typename Traits::value_type;
    using operation_interface = typename Traits::operation;
    using handler_interface = typename Traits::handler;
    using results_type = typename Traits::results;

    /// A new operation object over the work, with one counted reference for the caller. It
    /// learns of the work's completion on the thread that completes it; when the work has
    /// completed already, it is in its final state before this returns.
    static operation_interface* start(Platform::async_operation<value_type> work) {
        auto made = make<async_operation_object>(work);
        if (work.status() != Platform::AsyncStatus::Started) {
            // Finished already (most writes are): the object takes its final state now, with no
            // continuation to keep.
            made->work_completed();
        } else {
            // The work holds the object until it completes: the handler must still be callable
            // when the host has let go of its reference meanwhile.
            work.on_completed([held = made] { held->work_completed(); });
        }
        return made->template detach_as<operation_interface>();
    }

    explicit async_operation_object(Platform::async_operation<value_type> work)
        : work_(std::move(work)), id_(next_async_operation_id()) {}

    // ---- IAsyncOperation<T> ----

    HRESULT put_Completed(handler_interface* handler) {
        if (handler == nullptr) {
            return record_failure(E_POINTER, u"The completion handler is null");
        }
        auto held = query<handler_interface>(handler);
        if (!held) {
            return record_failure(E_NOINTERFACE,
                                  u"The completion handler does not answer its interface");
        }
        AsyncStatus now;
        {
            std::lock_guard lock(mutex_);
            if (closed_) {
                return closed();
            }
            if (handler_assigned_) {
                return record_failure(E_ILLEGAL_DELEGATE_ASSIGNMENT,
                                      u"The operation has a completion handler already");
            }
            handler_assigned_ = true;
            if (status_ == AsyncStatus_Started) {
                handler_ = std::move(held);
                return S_OK;
            }
            now = status_;
        }
        // Finished already: the handler runs now, on the caller's thread, unless handlers are
        // nested deep on it already; then it runs on a worker, with the operation kept alive.
        auto& depth = inline_handler_depth();
        if (depth >= max_inline_handler_depth) {
            Platform::post_to_worker(
                [self = com_ptr<operation_interface>(this->template get<operation_interface>()),
                 held, now, this]() mutable {
                    auto handler = held;
                    invoke(handler, now);
                });
            return S_OK;
        }
        ++depth;
        invoke(held, now);
        --depth;
        return S_OK;
    }

    HRESULT get_Completed(handler_interface** handler) {
        clear(handler);
        std::lock_guard lock(mutex_);
        if (closed_) {
            return closed();
        }
        if (handler) {
            *handler = com_ptr<handler_interface>(handler_.get()).detach();
        }
        return S_OK;
    }

    HRESULT GetResults(results_type* results) {
        clear(results);
        std::unique_lock lock(mutex_);
        work_.state()->mark_observed();
        if (closed_) {
            return closed();
        }
        switch (status_) {
            case AsyncStatus_Started:
                return record_failure(E_ILLEGAL_METHOD_CALL, u"The operation has not completed");
            case AsyncStatus_Canceled:
                return record_failure(CORVANE_E_CANCELED, u"The operation was canceled");
            case AsyncStatus_Error:
                return record_failure(*error_);
            default:
                break;
        }
        // Completed here means the work completed: its value is read in place.
        results_type written{};
        Traits::convert(work_.completed_value(), &written, cache_);
        if (results) {
            *results = written;
        } else {
            Traits::release(written);
        }
        return S_OK;
    }

    // ---- IAsyncInfo ----

    HRESULT get_Id(std::uint32_t* id) {
        clear(id);
        std::lock_guard lock(mutex_);
        if (closed_) {
            return closed();
        }
        if (id) {
            *id = id_;
        }
        return S_OK;
    }

    HRESULT get_Status(AsyncStatus* status) {
        clear(status);
        std::lock_guard lock(mutex_);
        work_.state()->mark_observed();
        if (closed_) {
            return closed();
        }
        if (status) {
            *status = status_;
        }
        return S_OK;
    }

    HRESULT get_ErrorCode(HRESULT* code) {
        clear(code);
        std::lock_guard lock(mutex_);
        work_.state()->mark_observed();
        if (closed_) {
            return closed();
        }
        if (code && status_ == AsyncStatus_Error) {
            *code = error_->code();
        }
        return S_OK;
    }

    HRESULT Cancel() {
        com_ptr<handler_interface> handler;
        {
            std::lock_guard lock(mutex_);
            if (closed_) {
                return closed();
            }
            if (status_ != AsyncStatus_Started) {
                return S_OK;
            }
            // The work has no cancellation source: it runs to its end, and its answer is dropped
            // when it arrives.
            status_ = AsyncStatus_Canceled;
            handler = std::move(handler_);
        }
        invoke(handler, AsyncStatus_Canceled);
        return S_OK;
    }

    HRESULT Close() {
        com_ptr<handler_interface> handler;
        cache_type cache;
        {
            std::lock_guard lock(mutex_);
            if (closed_) {
                return S_OK;
            }
            if (status_ == AsyncStatus_Started) {
                return record_failure(E_ILLEGAL_STATE_CHANGE,
                                      u"A started operation cannot be closed");
            }
            closed_ = true;
            handler = std::move(handler_);
            cache = std::move(cache_);
            error_.reset();
            // The work's answer is released with the state that held it.
            work_ = Platform::async_operation<value_type>();
        }
        return S_OK;
    }

    std::u16string_view runtime_class_name() const noexcept override { return Traits::class_name; }

  private:
    using cache_type = typename Traits::cache;

    HRESULT closed() const {
        return record_failure(E_ILLEGAL_METHOD_CALL, u"The operation is closed");
    }

    void work_completed() noexcept {
        com_ptr<handler_interface> handler;
        AsyncStatus now;
        {
            std::lock_guard lock(mutex_);
            if (status_ != AsyncStatus_Started) {
                return;
            }
            if (work_.status() == Platform::AsyncStatus::Error) {
                error_ = work_.error();
                status_ = AsyncStatus_Error;
            } else {
                status_ = AsyncStatus_Completed;
            }
            now = status_;
            handler = std::move(handler_);
        }
        if (handler && Platform::on_reactor_thread()) {
            // Work that ends on the reactor's thread does not take the host's handler there: that
            // thread waits on every device, and host code (one that takes an interpreter's lock,
            // say) would hold up all of them while it runs. A worker calls it, with the operation
            // kept alive meanwhile. The handler changes hands without a call into it (an AddRef is
            // host code too) and stays here until the hand-off is made: without memory for one,
            // it is called here rather than never.
            std::shared_ptr<com_ptr<handler_interface>> held;
            try {
                held = std::make_shared<com_ptr<handler_interface>>(std::move(handler));
                Platform::post_to_worker(
                    [self = com_ptr<operation_interface>(this->template get<operation_interface>()),
                     held, now, this] { invoke(*held, now); });
                return;
            } catch (...) {
                if (held) {
                    handler = std::move(*held);
                }
            }
        }
        invoke(handler, now);
    }

    // Calls the handler outside the lock, so that it may call back into the operation. The
    // handler's answer is not anybody's to act on; it is ignored. The reference is dropped after
    // the call: a handler that holds its operation would otherwise keep both alive forever.
    void invoke(com_ptr<handler_interface>& handler, AsyncStatus status) noexcept {
        if (handler) {
            CORVANE_EXPECT_OFF_REACTOR("an operation's completion handler");
            handler->lpVtbl->Invoke(handler.get(), this->template get<operation_interface>(),
                                    status);
            handler.reset();
        }
    }

    std::mutex mutex_;
    Platform::async_operation<value_type> work_;
    const std::uint32_t id_;
    AsyncStatus status_ = AsyncStatus_Started;
    bool closed_ = false;
    bool handler_assigned_ = false;
    com_ptr<handler_interface> handler_;
    std::optional<Platform::hresult_error> error_;
    cache_type cache_;
};

}  // namespace Corvane::Abi
