#include "platform/runtime/core_dispatcher.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>

#include "corvane/errors.h"
#include "platform/runtime/thread_pool.h"

namespace Corvane::Platform {

namespace {

// The main view's slot is never destroyed: workers and the reactor's thread may still look it up
// (to resume a coroutine, to deliver a line) while the process runs its exit handlers.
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

// How many ready sources one round serves at most. Level-triggered epoll moves a source it
// reports behind the others still ready, so with more ready than this the next round serves the
// rest first: none waits for long, and a round stays short.
constexpr int max_sources_per_round = 64;

hresult_error closed_error() {
    return hresult_error(errc::closed, u"The main view was closed");
}

}  // namespace

CoreDispatcher::CoreDispatcher()
    : thread_(std::this_thread::get_id()),
      event_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      wait_set_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (!event_) {
        throw errno_error(errno, "Cannot create the dispatcher's event");
    }
    if (!wait_set_) {
        throw errno_error(errno, "Cannot create the dispatcher's wait set");
    }
    epoll_event queued{};
    queued.events = EPOLLIN;
    queued.data.u64 = 0;
    if (::epoll_ctl(wait_set_.get(), EPOLL_CTL_ADD, event_.get(), &queued) != 0) {
        throw errno_error(errno, "Cannot create the dispatcher's wait set");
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

std::uint64_t CoreDispatcher::AddSource(std::weak_ptr<dispatcher_source> source) {
    std::lock_guard lock(mutex_);
    if (closed_) {
        return 0;
    }
    const std::uint64_t token = next_token_++;
    sources_.emplace(token, std::move(source));
    return token;
}

void CoreDispatcher::RemoveSource(std::uint64_t token) {
    std::weak_ptr<dispatcher_source> removed;
    std::lock_guard lock(mutex_);
    if (const auto found = sources_.find(token); found != sources_.end()) {
        // Let go after the lock: the last reference may be this one.
        removed = std::move(found->second);
        sources_.erase(found);
    }
}

std::size_t CoreDispatcher::serve_sources() {
    epoll_event ready[max_sources_per_round];
    const int count =
        sys::retry([&] { return ::epoll_wait(wait_set_.get(), ready, max_sources_per_round, 0); });
    if (count <= 0) {
        return 0;
    }
    std::shared_ptr<dispatcher_source> due[max_sources_per_round];
    std::uint32_t events[max_sources_per_round];
    int found = 0;
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return 0;
        }
        for (int i = 0; i < count; ++i) {
            if (ready[i].data.u64 == 0) {
                continue;
            }
            const auto source = sources_.find(ready[i].data.u64);
            if (source == sources_.end()) {
                continue;
            }
            if (auto held = source->second.lock()) {
                due[found] = std::move(held);
                events[found] = ready[i].events;
                ++found;
            }
        }
    }
    for (int i = 0; i < found; ++i) {
        // A source reports its own failures; one that escapes ends only its own step.
        try {
            due[i]->source_ready(events[i]);
        } catch (...) {
        }
        due[i].reset();
    }
    return static_cast<std::size_t>(found);
}

std::size_t CoreDispatcher::ProcessQueued() {
    if (!HasThreadAccess()) {
        throw hresult_error(RPC_E_WRONG_THREAD, u"The dispatcher belongs to another thread");
    }
    // Sources first: a device's input was waiting in the wait set when the host woke, and its
    // lines go out in this round without another wake-up. Without sources the wait set is not
    // looked at, so a round of queued work costs what it cost before.
    bool have_sources = false;
    {
        std::lock_guard lock(mutex_);
        have_sources = !sources_.empty() && !closed_;
    }
    const std::size_t served = have_sources ? serve_sources() : 0;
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
    return ran + served;
}

void CoreDispatcher::RunUntilClosed() {
    while (!IsClosed()) {
        pollfd waiting{wait_set_.get(), POLLIN, 0};
        sys::retry([&] { return ::poll(&waiting, 1, -1); });
        ProcessQueued();
    }
}

void CoreDispatcher::Close() {
    std::deque<item> abandoned;
    std::unordered_map<std::uint64_t, std::weak_ptr<dispatcher_source>> sources;
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return;
        }
        closed_ = true;
        sources.swap(sources_);
        abandoned.swap(high_);
        for (auto& pending : normal_) {
            abandoned.push_back(std::move(pending));
        }
        normal_.clear();
        // A closed dispatcher's descriptor stays readable, so that a pump wakes and sees it.
        signal_locked();
    }
    // The sources carry on without this thread first: a handler failed below may be a read loop
    // that waits for its next bytes from one of them.
    for (auto& [token, weak] : sources) {
        if (auto source = weak.lock()) {
            source->dispatcher_closed();
        }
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
        // A closed view runs nothing more; the coroutine then finishes on a worker so that
        // what it holds is released and its completion still arrives.
        queued.on_completed([coroutine, started] {
            if (!started->load()) {
                post_to_worker([coroutine] { coroutine.resume(); });
            }
        });
        return;
    }
    post_to_worker([coroutine] { coroutine.resume(); });
}

}  // namespace Corvane::Platform
