#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/runtime/async_operation.h"
#include "platform/runtime/export.h"
#include "platform/runtime/sys.h"

namespace Corvane::Platform {

/// Priorities of dispatched work, with the values hosts know. Two queues serve them: `High`, and
/// one that `Normal`, `Low` and `Idle` share. `Low` and `Idle` work therefore runs in its turn
/// among `Normal` work, in the order queued, not after it: the dispatcher cannot tell when its
/// thread is idle, and nothing in the library queues at those two priorities.
enum class CoreDispatcherPriority : std::int32_t { Idle = -2, Low = -1, Normal = 0, High = 1 };

/// The work queue of a user-interface thread. Handlers run on that thread, one at a time,
/// `High` before the rest, in the order queued within each of the two queues. The thread pumps the
/// queue either with RunUntilClosed or, inside an event loop of its own, by polling WaitHandle and
/// calling ProcessQueued when it becomes readable.
class CORVANE_PLATFORM_API CoreDispatcher : public std::enable_shared_from_this<CoreDispatcher> {
  public:
    /// A dispatcher for the calling thread.
    CoreDispatcher();
    ~CoreDispatcher();
    CoreDispatcher(const CoreDispatcher&) = delete;
    CoreDispatcher& operator=(const CoreDispatcher&) = delete;

    /// Queues the handler; any thread may call. The operation completes on the user-interface
    /// thread after the handler has run, or ends in error with the handler's failure; it ends
    /// in error with errc::closed when the dispatcher is closed before the handler runs, or
    /// was closed already.
    async_operation<void> RunAsync(CoreDispatcherPriority priority, std::function<void()> handler);

    /// Whether the calling thread is this dispatcher's thread.
    bool HasThreadAccess() const noexcept { return std::this_thread::get_id() == thread_; }

    /// A descriptor that is readable while work is queued (or once the dispatcher is closed).
    int WaitHandle() const noexcept { return event_.get(); }

    /// Runs the work queued now on the dispatcher's thread, and what other threads queue while
    /// it runs (up to a bound); work the handlers queue themselves is left for the next call, with
    /// the descriptor readable. Answers how many handlers ran. Throws an hresult_error with code
    /// RPC_E_WRONG_THREAD when called from another thread.
    std::size_t ProcessQueued();

    /// Pumps the queue on the dispatcher's thread until Close is called.
    void RunUntilClosed();

    /// Closes the dispatcher from any thread: queued work fails, later RunAsync calls fail, and
    /// RunUntilClosed returns.
    void Close();

    bool IsClosed() const;

  private:
    struct item {
        std::function<void()> handler;
        async_operation<void> completion;
    };

    bool pop(item& next, std::size_t ran, std::size_t budget);
    void signal_locked();
    void drain_signal_locked();

    const std::thread::id thread_;
    sys::unique_fd event_;
    mutable std::mutex mutex_;
    std::deque<item> high_;
    std::deque<item> normal_;
    bool closed_ = false;
    // Whether the event descriptor holds an unread signal, and how many ProcessQueued rounds are
    // running now. The descriptor is written only when it holds no signal and no round is running
    // that will look at the queue again before it returns, so that queueing work for a thread that
    // is busy with the queue already costs no system call and wakes nobody.
    bool signalled_ = false;
    int draining_ = 0;
    // Handlers other threads queued while the current round runs.
    std::size_t arrivals_ = 0;
};

/// The window of the main view; it owns the view's dispatcher.
class CORVANE_PLATFORM_API CoreWindow {
  public:
    explicit CoreWindow(std::shared_ptr<CoreDispatcher> dispatcher)
        : dispatcher_(std::move(dispatcher)) {}
    std::shared_ptr<CoreDispatcher> Dispatcher() const { return dispatcher_; }

  private:
    std::shared_ptr<CoreDispatcher> dispatcher_;
};

/// An application view: its window and, through it, its user-interface thread.
class CORVANE_PLATFORM_API CoreApplicationView {
  public:
    explicit CoreApplicationView(std::shared_ptr<Platform::CoreWindow> window)
        : window_(std::move(window)) {}
    std::shared_ptr<Platform::CoreWindow> CoreWindow() const { return window_; }

  private:
    std::shared_ptr<Platform::CoreWindow> window_;
};

/// The application's main view.
class CORVANE_PLATFORM_API CoreApplication {
  public:
    /// The main view. Throws errc::not_found when the host has none (or closed it).
    static std::shared_ptr<CoreApplicationView> MainView();

    /// Creates the main view with the calling thread as its user-interface thread. Throws
    /// errc::illegal_state when a main view is open already.
    static std::shared_ptr<CoreApplicationView> CreateMainView();

    /// Closes the main view, if there is one: its dispatcher is closed and MainView fails until
    /// a new one is created. Any thread.
    static void CloseMainView();

    /// The main view's dispatcher, or null when there is none.
    static std::shared_ptr<CoreDispatcher> MainDispatcherOrNull();
};

}  // namespace Corvane::Platform
