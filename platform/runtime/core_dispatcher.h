#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/runtime/async_operation.h"
#include "platform/runtime/export.h"
#include "platform/runtime/sys.h"

namespace Corvane::Platform {

/// Priorities of dispatched work, with the values hosts know. Two queues serve them: `High`, and
/// one that `Normal`, `Low` and `Idle` share. `Low` and `Idle` work therefore runs in its turn
/// among `Normal` work, in the order queued, not after it: the dispatcher cannot tell when its
/// thread is idle, and nothing in the library queues at those two priorities.
enum class CoreDispatcherPriority : std::int32_t { Idle = -2, Low = -1, Normal = 0, High = 1 };

/// Something that a dispatcher's rounds serve on its thread when a descriptor of its is ready: a
/// device whose input is read where its lines are delivered. The descriptor itself is put into the
/// dispatcher's wait set (WaitHandle, an epoll set) by its owner, with the source's token.
class dispatcher_source {
  public:
    virtual ~dispatcher_source() = default;
    /// The descriptor is ready (the epoll events): do one bounded step of work. On the
    /// dispatcher's thread, inside ProcessQueued, without the dispatcher's lock.
    virtual void source_ready(std::uint32_t events) = 0;
    /// The dispatcher was closed and serves nothing more: take the descriptor out of its set and
    /// carry on elsewhere. Any thread (the one that closes), without the dispatcher's lock.
    virtual void dispatcher_closed() = 0;
};

/// The work queue of a user-interface thread. Handlers run on that thread, one at a time,
/// `High` before the rest, in the order queued within each of the two queues. The thread pumps the
/// queue either with RunUntilClosed or, inside an event loop of its own, by polling WaitHandle and
/// calling ProcessQueued when it becomes readable.
///
/// WaitHandle is a wait set (an epoll descriptor) that holds the queue's own event and the
/// descriptors of the sources added to it, so that a device read on this thread wakes the host's
/// loop through the one descriptor the host polls, without a thread between them.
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

    /// A descriptor that is readable while work is queued, while a source added to the dispatcher
    /// is ready, or once the dispatcher is closed.
    int WaitHandle() const noexcept { return wait_set_.get(); }

    /// Registers a source and answers its token, which its owner puts into the wait set
    /// (WaitHandle) with its descriptor as the epoll data; never 0. Answers 0, keeping nothing,
    /// when the dispatcher is closed. Any thread.
    std::uint64_t AddSource(std::weak_ptr<dispatcher_source> source);

    /// Forgets a source: a round that finds its token ready afterwards skips it. Its owner takes
    /// the descriptor out of the wait set itself. Any thread; idempotent.
    void RemoveSource(std::uint64_t token);

    /// Serves the sources that are ready, one bounded step each, then runs the work queued now on
    /// the dispatcher's thread, and what other threads queue while it runs (up to a bound); work
    /// the handlers queue themselves is left for the next call, with the descriptor readable.
    /// Answers how many handlers and source steps ran. Throws an hresult_error with code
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
    std::size_t serve_sources();

    const std::thread::id thread_;
    sys::unique_fd event_;
    sys::unique_fd wait_set_;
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
    // The sources by token; token 0 is the queue's own event in the wait set.
    std::unordered_map<std::uint64_t, std::weak_ptr<dispatcher_source>> sources_;
    std::uint64_t next_token_ = 1;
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
