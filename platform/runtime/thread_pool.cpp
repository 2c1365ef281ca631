#include "platform/runtime/thread_pool.h"

#include <algorithm>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

namespace Corvane::Platform {

namespace {

thread_local bool is_worker_thread = false;
thread_local bool is_reactor_thread = false;

// The workers do short work: completing operations and running coroutine steps; they never
// block on a device. Completion handlers run on the completing worker, though, and a host's
// handler may block for a while; four threads at least keep a few such handlers from stalling
// every other completion, and more than eight would only add idle threads, whatever the machine.
std::size_t choose_pool_size() {
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(cores, 4, 8);
}

// Runs an io_context on a thread until the process ends.
void run_forever(asio::io_context& io) {
    for (;;) {
        try {
            io.run();
            return;
        } catch (...) {
            // Work posted to the pool catches its own failures; one that escapes anyway must
            // not take a pool thread, or the process, down with it.
        }
    }
}

// The workers, and one thread of their own for the reactor: the waits on descriptors and timers.
// With one thread, the reactor's thread runs what its waits report itself, and waits again;
// shared by all workers, each readiness would wake a second worker to take over the wait while
// the first ran the handler, a context switch for every burst a device sends.
class thread_pool {
  public:
    thread_pool()
        : reactor_(1),
          reactor_work_(asio::make_work_guard(reactor_)),
          work_(asio::make_work_guard(io_)),
          size_(choose_pool_size()) {
        for (std::size_t i = 0; i < size_; ++i) {
            std::thread([this] {
                is_worker_thread = true;
                run_forever(io_);
            }).detach();
        }
        std::thread([this] {
            is_reactor_thread = true;
            run_forever(reactor_);
        }).detach();
    }

    asio::io_context& io() { return io_; }
    asio::io_context& reactor() { return reactor_; }
    std::size_t size() const { return size_; }

  private:
    asio::io_context io_;
    asio::io_context reactor_;
    asio::executor_work_guard<asio::io_context::executor_type> reactor_work_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::size_t size_;
};

// The pool is never destroyed: its threads may still be completing work while the process
// runs its exit handlers, and tearing it down then would pull the reactor from under them.
thread_pool& pool() {
    static thread_pool* instance = new thread_pool();
    return *instance;
}

// Work posted to the pool reports its own failures through its operation; one that escapes
// anyway ends here, not in the pool thread.
auto guarded(std::function<void()> work) {
    return [work = std::move(work)]() {
        try {
            work();
        } catch (...) {
        }
    };
}

}  // namespace

void post_to_worker(std::function<void()> work) {
    asio::post(pool().io(), guarded(std::move(work)));
}

void post_to_reactor(std::function<void()> work) {
    // The reactor's context runs on one thread (its concurrency hint is 1), so Asio queues work
    // posted from that thread in the thread's own queue, behind the current handler, without
    // waking anyone.
    asio::post(pool().reactor(), guarded(std::move(work)));
}

bool on_worker_thread() noexcept {
    return is_worker_thread;
}

bool on_reactor_thread() noexcept {
    return is_reactor_thread;
}

std::size_t worker_count() noexcept {
    return pool().size();
}

asio::io_context& reactor_io_context() {
    return pool().reactor();
}

}  // namespace Corvane::Platform
