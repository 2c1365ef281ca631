#include "platform/runtime/core_dispatcher.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>

#include "corvane/errors.h"
#include "platform/runtime/thread_pool.h"

namespace Corvane::Platform {

namespace {

// The main view's slot is never destroyed: pool threads may still look it up (to resume a
// coroutine, to deliver a line) while the process runs its exit handlers.
struct main_view_slot {
    std::mutex mutex;
    std::shared_ptr<CoreApplicationView> view;
};
main_view_slot& slot() {
    static main_view_slot* instance = new main_view_slot();
    return *instance;
}

// How many handlers queued by other threads while a round runs may join that round.
constexpr std::size_t max_arrivals = 1024;

hresult_error closed_error() {
    return hresult_error(errc::closed, u"The main view was closed");
}

}  // namespace

CoreDispatcher::CoreDispatcher()
    : thread_(std::this_thread::get_id()), event_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (!event_) {
        throw errno_error(errno, "Cannot create the dispatcher's event");
    }
}

CoreDispatcher::~CoreDispatcher() {
    Close();
}

async_operation<void> CoreDispatcher::RunAsync(CoreDispatcherPriority priority,
                                               std::function<void()> handler) {
    async_operation<void> completion;
    std::lock_guard lock(mutex_);
    if (closed_) {
        return async_operation<void>::failed(closed_error());
    }
    auto& queue = priority == CoreDispatcherPriority::High ? high_ : normal_;
    queue.push_back(item{std::move(handler), completion});
    if (draining_ == 0) {
        signal_locked();
    } else if (!HasThreadAccess()) {
        ++arrivals_;
    }
    return completion;
}

bool CoreDispatcher::pop(item& next, std::size_t ran, std::size_t budget) {
    std::lock_guard lock(mutex_);
    if (closed_ || ran >= budget + std::min(arrivals_, max_arrivals)) {
        return false;
    }
    auto& queue = !high_.empty() ? high_ : normal_;
    if (queue.empty()) {
        return false;
    }
    next = std::move(queue.front());
    queue.pop_front();
    return true;
}

std::size_t CoreDispatcher::ProcessQueued() {
    if (!HasThreadAccess()) {
        throw hresult_error(RPC_E_WRONG_THREAD, u"The dispatcher belongs to another thread");
    }
    // A round runs what is queued when it begins and what other threads queue while it runs (up
    // to a bound), so that one wake-up serves everything that arrived meanwhile. Work that the
    // handlers queue themselves waits for the next round: a handler that keeps queueing work
    // cannot starve the host's own loop, which gets its turn in between and finds the descriptor
    // readable again.
    std::size_t budget;
    {
        std::lock_guard lock(mutex_);
        drain_signal_locked();
        if (draining_++ == 0) {
            arrivals_ = 0;
        }
        budget = high_.size() + normal_.size();
    }
    std::size_t ran = 0;
    item next;
    while (pop(next, ran, budget)) {
        ++ran;
        try {
            next.handler();
            next.completion.complete();
        } catch (...) {
            next.completion.fail(to_hresult_error(std::current_exception()));
        }
        next = item{};
    }
    std::lock_guard lock(mutex_);
    --draining_;
    if (draining_ == 0 && (!high_.empty() || !normal_.empty())) {
        // Work remains for the next round: keep the descriptor readable.
        signal_locked();
    }
    return ran;
}

void CoreDispatcher::RunUntilClosed() {
    while (!IsClosed()) {
        pollfd waiting{event_.get(), POLLIN, 0};
        sys::retry([&] { return ::poll(&waiting, 1, -1); });
        ProcessQueued();
    }
}

void CoreDispatcher::Close() {
    std::deque<item> abandoned;
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return;
        }
        closed_ = true;
        abandoned.swap(high_);
        for (auto& pending : normal_) {
            abandoned.push_back(std::move(pending));
        }
        normal_.clear();
        // A closed dispatcher's descriptor stays readable, so that a pump wakes and sees it.
        signal_locked();
    }
    for (auto& pending : abandoned) {
        pending.completion.fail(closed_error());
    }
}

bool CoreDispatcher::IsClosed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void CoreDispatcher::signal_locked() {
    if (signalled_) {
        return;
    }
    const std::uint64_t one = 1;
    if (::write(event_.get(), &one, sizeof one) == sizeof one) {
        signalled_ = true;
    }
}

void CoreDispatcher::drain_signal_locked() {
    if (!signalled_ || closed_) {
        return;
    }
    std::uint64_t count;
    [[maybe_unused]] auto got = ::read(event_.get(), &count, sizeof count);
    signalled_ = false;
}

std::shared_ptr<CoreApplicationView> CoreApplication::MainView() {
    auto& current = slot();
    std::lock_guard lock(current.mutex);
    if (!current.view) {
        throw hresult_error(errc::not_found, u"The application has no main view");
    }
    return current.view;
}

std::shared_ptr<CoreApplicationView> CoreApplication::CreateMainView() {
    auto& current = slot();
    std::lock_guard lock(current.mutex);
    if (current.view) {
        throw hresult_error(errc::illegal_state, u"The application has a main view already");
    }
    auto dispatcher = std::make_shared<CoreDispatcher>();
    current.view =
        std::make_shared<CoreApplicationView>(std::make_shared<Platform::CoreWindow>(dispatcher));
    return current.view;
}

void CoreApplication::CloseMainView() {
    std::shared_ptr<CoreApplicationView> closing;
    {
        auto& current = slot();
        std::lock_guard lock(current.mutex);
        closing.swap(current.view);
    }
    if (closing) {
        closing->CoreWindow()->Dispatcher()->Close();
    }
}

std::shared_ptr<CoreDispatcher> CoreApplication::MainDispatcherOrNull() {
    auto& current = slot();
    std::lock_guard lock(current.mutex);
    return current.view ? current.view->CoreWindow()->Dispatcher() : nullptr;
}

sync_context sync_context::current() {
    sync_context context;
    auto dispatcher = CoreApplication::MainDispatcherOrNull();
    if (dispatcher && dispatcher->HasThreadAccess() && !dispatcher->IsClosed()) {
        context.dispatcher_ = std::move(dispatcher);
    }
    return context;
}

void sync_context::resume(std::coroutine_handle<> coroutine) const {
    if (dispatcher_) {
        // Whether the dispatcher began the handler. Only a handler that never ran leaves the
        // coroutine to be resumed elsewhere: the operation's error alone cannot tell, since a
        // coroutine whose own failure escapes resume() (one that rethrows from
        // unhandled_exception, awaiting a closed stream say) also fails the handler, possibly
        // with the same code, and that coroutine must never be resumed again.
        auto started = std::make_shared<std::atomic<bool>>(false);
        auto queued = dispatcher_->RunAsync(CoreDispatcherPriority::Normal, [coroutine, started] {
            started->store(true);
            coroutine.resume();
        });
        // A closed view runs nothing more; the coroutine then finishes on the pool so that
        // what it holds is released and its completion still arrives.
        queued.on_completed([coroutine, started] {
            if (!started->load()) {
                post_to_pool([coroutine] { coroutine.resume(); });
            }
        });
        return;
    }
    post_to_pool([coroutine] { coroutine.resume(); });
}

}  // namespace Corvane::Platform
