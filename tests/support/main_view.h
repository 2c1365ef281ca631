#pragma once

// The application's main view for tests: created on a thread of its own, which becomes the
// user-interface thread, and pumped there until the fixture ends. Header-only, used by the
// platform, component and boundary tests.

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/runtime/core_dispatcher.h"

namespace Corvane::Testing {

/// A main view and its user-interface thread. The thread pumps the dispatcher either with the
/// blocking run loop or, as a host with an event loop of its own does, by polling WaitHandle and
/// calling ProcessQueued. There is one main view per process, so one of these lives at a time.
class MainViewThread {
  public:
    enum class Pump { RunUntilClosed, PollLoop };

    /// How long run() waits for the user-interface thread before it gives up.
    static constexpr std::chrono::seconds deadline{10};

    explicit MainViewThread(Pump pump = Pump::RunUntilClosed) {
        std::promise<std::shared_ptr<Platform::CoreDispatcher>> created;
        auto ready = created.get_future();
        auto pumped = std::make_shared<std::promise<void>>();
        ended_ = pumped->get_future().share();
        thread_ = std::thread([pump, &created, pumped] {
            std::shared_ptr<Platform::CoreDispatcher> dispatcher;
            try {
                dispatcher =
                    Platform::CoreApplication::CreateMainView()->CoreWindow()->Dispatcher();
            } catch (...) {
                created.set_exception(std::current_exception());
                return;
            }
            created.set_value(dispatcher);
            if (pump == Pump::RunUntilClosed) {
                dispatcher->RunUntilClosed();
            } else {
                poll_loop(*dispatcher);
            }
            pumped->set_value();
        });
        try {
            dispatcher_ = ready.get();
        } catch (...) {
            thread_.join();
            throw;
        }
        id_ = thread_.get_id();
    }

    /// Closes the main view (when it is still this one) and waits for its thread to end.
    ~MainViewThread() { close(); }

    MainViewThread(const MainViewThread&) = delete;
    MainViewThread& operator=(const MainViewThread&) = delete;

    /// Closes the view from the calling thread, which must not be the user-interface thread, and
    /// waits for the pump to return. Idempotent.
    void close() {
        if (!thread_.joinable()) {
            return;
        }
        if (Platform::CoreApplication::MainDispatcherOrNull() == dispatcher_) {
            Platform::CoreApplication::CloseMainView();
        }
        dispatcher_->Close();
        thread_.join();
    }

    /// Waits until the pump has returned (the view was closed, from any thread) and answers
    /// whether it did within the time given.
    bool wait_until_pump_returns(std::chrono::seconds within) const {
        return ended_.wait_for(within) == std::future_status::ready;
    }

    std::thread::id id() const noexcept { return id_; }
    const std::shared_ptr<Platform::CoreDispatcher>& dispatcher() const noexcept {
        return dispatcher_;
    }

    /// Whether the caller runs on the user-interface thread: a callback calls this to tell
    /// where it ran.
    bool is_current() const noexcept { return std::this_thread::get_id() == id_; }

    /// Runs the work on the user-interface thread, waits for it, and answers its value or
    /// throws its failure. Throws when the view is closed or the work did not end in time.
    template <class F>
    std::invoke_result_t<F&> run(F&& work) {
        using R = std::invoke_result_t<F&>;
        if (is_current()) {
            throw std::logic_error("run() would wait for its own thread");
        }
        auto job = std::make_shared<std::packaged_task<R()>>(std::forward<F>(work));
        auto done = job->get_future();
        // Only the queued handler owns the job: a handler dropped by a closing view breaks the
        // promise, so the wait below ends at once instead of running into the deadline.
        auto queued = dispatcher_->RunAsync(Platform::CoreDispatcherPriority::Normal,
                                            [job = std::move(job)] { (*job)(); });
        if (queued.status() == Platform::AsyncStatus::Error) {
            queued.get();
        }
        if (done.wait_for(deadline) != std::future_status::ready) {
            throw std::runtime_error("the user-interface thread did not run the work in time");
        }
        return done.get();
    }

  private:
    // The pump of a host's own event loop: sleep in poll() until the dispatcher's descriptor is
    // readable, run what is queued, and stop once the dispatcher is closed (closing makes the
    // descriptor readable).
    static void poll_loop(Platform::CoreDispatcher& dispatcher) {
        for (;;) {
            pollfd waiting{dispatcher.WaitHandle(), POLLIN, 0};
            if (::poll(&waiting, 1, -1) < 0 && errno != EINTR) {
                throw std::system_error(errno, std::generic_category(), "poll");
            }
            dispatcher.ProcessQueued();
            if (dispatcher.IsClosed()) {
                return;
            }
        }
    }

    std::thread thread_;
    std::thread::id id_;
    std::shared_future<void> ended_;
    std::shared_ptr<Platform::CoreDispatcher> dispatcher_;
};

}  // namespace Corvane::Testing
