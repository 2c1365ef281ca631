// The platform's asynchronous operation, the worker task and the rule of where a worker resumes,
// on real threads: the pool's, the main view's user-interface thread and plain threads of the
// test.

#include "platform/runtime/async_operation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corvane/errors.h"
#include "platform/runtime/core_dispatcher.h"
#include "platform/runtime/error.h"
#include "platform/runtime/task.h"
#include "platform/runtime/thread_pool.h"
#include "tests/support/await.h"
#include "tests/support/main_view.h"
#include "tests/support/pump_name.h"

namespace Corvane::Platform {
namespace {

using namespace std::chrono_literals;
using Testing::MainViewThread;
using Testing::pump_name;

/// Waits until every worker has finished whatever was posted to the workers before this call: one
/// marker per worker, all of which must be running at once, so each worker has left the work it
/// took before (the workers take posted work in order).
void drain_pool() {
    auto all_in = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(worker_count()));
    auto left = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(worker_count()));
    for (std::size_t i = 0; i < worker_count(); ++i) {
        post_to_worker([all_in, left] {
            all_in->arrive_and_wait();
            left->count_down();
        });
    }
    left->wait();
}

// --- async_operation -------------------------------------------------------------------------

struct SecondEnding {
    const char* name;
    bool first_fails;
    bool second_fails;
};

class OperationEndsOnce : public ::testing::TestWithParam<SecondEnding> {};

TEST_P(OperationEndsOnce, TheSecondEndingIsIgnored) {
    const auto& c = GetParam();
    async_operation<int> operation;
    int ran_before = 0;
    operation.on_completed([&] { ++ran_before; });

    const auto end = [&](bool fails, int value) {
        return fails ? operation.fail(hresult_error(errc::device_removed,
                                                    u"first" + std::u16string(1, u'0' + value)))
                     : operation.complete(value);
    };
    EXPECT_TRUE(end(c.first_fails, 1));
    EXPECT_FALSE(end(c.second_fails, 2));
    EXPECT_EQ(ran_before, 1);

    if (c.first_fails) {
        EXPECT_EQ(operation.status(), AsyncStatus::Error);
        ASSERT_TRUE(operation.error());
        EXPECT_EQ(operation.error()->code(), code_of(errc::device_removed));
        EXPECT_EQ(operation.error()->message(), u"first1");
        EXPECT_THROW(operation.get(), hresult_error);
    } else {
        EXPECT_EQ(operation.status(), AsyncStatus::Completed);
        EXPECT_FALSE(operation.error());
        EXPECT_EQ(operation.get(), 1);
    }
    // A continuation added afterwards runs at once, on the calling thread, once.
    int ran_after = 0;
    std::thread::id where;
    operation.on_completed([&] {
        ++ran_after;
        where = std::this_thread::get_id();
    });
    EXPECT_EQ(ran_after, 1);
    EXPECT_EQ(where, std::this_thread::get_id());
    EXPECT_EQ(ran_before, 1);
}

INSTANTIATE_TEST_SUITE_P(Endings, OperationEndsOnce,
                         ::testing::Values(SecondEnding{"CompleteThenComplete", false, false},
                                           SecondEnding{"CompleteThenFail", false, true},
                                           SecondEnding{"FailThenComplete", true, false},
                                           SecondEnding{"FailThenFail", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AsyncOperation, RacingEndingsHaveOneWinnerAndContinuationsRunOnce) {
    constexpr int threads = 8;
    for (int round = 0; round < 200; ++round) {
        async_operation<int> operation;
        std::atomic<int> continuation_runs{0};
        std::thread::id continuation_thread;
        operation.on_completed([&] {
            continuation_thread = std::this_thread::get_id();
            continuation_runs.fetch_add(1);
        });
        std::barrier start(threads);
        std::vector<int> won(threads, 0);
        std::vector<std::thread::id> ids(threads);
        std::vector<std::thread> racers;
        for (int i = 0; i < threads; ++i) {
            racers.emplace_back([&, i] {
                ids[i] = std::this_thread::get_id();
                start.arrive_and_wait();
                // Odd racers fail, even ones complete, so both kinds of ending race each other.
                won[i] = (i % 2) ? operation.fail(hresult_error(errc::failed, u"racer")) ? 1 : 0
                         : operation.complete(i) ? 1
                                                 : 0;
            });
        }
        for (auto& racer : racers) {
            racer.join();
        }
        int winners = 0;
        int winner = -1;
        for (int i = 0; i < threads; ++i) {
            if (won[i]) {
                ++winners;
                winner = i;
            }
        }
        ASSERT_EQ(winners, 1) << "round " << round;
        EXPECT_EQ(continuation_runs.load(), 1);
        // The continuation ran on the winner's thread, inside its ending.
        EXPECT_EQ(continuation_thread, ids[winner]);
        if (winner % 2) {
            EXPECT_EQ(operation.status(), AsyncStatus::Error);
        } else {
            EXPECT_EQ(operation.get(), winner);
        }
    }
}

TEST(AsyncOperation, ContinuationsAddedWhileItCompletesEachRunExactlyOnce) {
    constexpr int adders = 6;
    constexpr int per_adder = 200;
    for (int round = 0; round < 20; ++round) {
        async_operation<void> operation;
        std::vector<std::atomic<int>> runs(adders * per_adder);
        std::barrier start(adders + 1);
        std::vector<std::thread> threads;
        for (int a = 0; a < adders; ++a) {
            threads.emplace_back([&, a] {
                start.arrive_and_wait();
                for (int k = 0; k < per_adder; ++k) {
                    operation.on_completed(
                        [&runs, slot = a * per_adder + k] { runs[slot].fetch_add(1); });
                }
            });
        }
        threads.emplace_back([&] {
            start.arrive_and_wait();
            std::this_thread::yield();
            operation.complete();
        });
        for (auto& thread : threads) {
            thread.join();
        }
        for (std::size_t slot = 0; slot < runs.size(); ++slot) {
            ASSERT_EQ(runs[slot].load(), 1) << "continuation " << slot << " in round " << round;
        }
    }
}

TEST(AsyncOperation, AThrowingContinuationDoesNotKeepTheOthersFromRunning) {
    for (const bool fails : {false, true}) {
        async_operation<int> operation;
        bool first = false;
        bool last = false;
        operation.on_completed([&] { first = true; });
        operation.on_completed([] { throw std::runtime_error("continuation failed"); });
        operation.on_completed([&] { last = true; });
        const bool ended =
            fails ? operation.fail(hresult_error(errc::closed, u"closed")) : operation.complete(5);
        EXPECT_TRUE(ended);
        EXPECT_TRUE(first);
        EXPECT_TRUE(last) << (fails ? "fail" : "complete") << " stopped at the failing one";
    }
}

// --- task: where a worker runs and how it ends -----------------------------------------------

task<int> answer_now(std::thread::id& ran_on) {
    ran_on = std::this_thread::get_id();
    co_return 42;
}

task<void> nothing_now(std::thread::id& ran_on) {
    ran_on = std::this_thread::get_id();
    co_return;
}

TEST(Task, AWorkerThatNeverWaitsHasCompletedWhenItIsReturned) {
    std::thread::id ran_on;
    const auto value = answer_now(ran_on).completion();
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    ASSERT_EQ(value.status(), AsyncStatus::Completed);
    EXPECT_EQ(value.get(), 42);

    std::thread::id void_ran_on;
    const auto done = nothing_now(void_ran_on).completion();
    EXPECT_EQ(void_ran_on, std::this_thread::get_id());
    EXPECT_EQ(done.status(), AsyncStatus::Completed);
}

struct WaitSteps {
    std::thread::id before_wait;
    std::thread::id after_wait;
    bool after_wait_on_worker = false;
};

task<int> add_one_after(async_operation<int> operation, WaitSteps& steps) {
    steps.before_wait = std::this_thread::get_id();
    const int value = co_await operation;
    steps.after_wait = std::this_thread::get_id();
    steps.after_wait_on_worker = on_worker_thread();
    co_return value + 1;
}

// Where the worker starts: the test's own thread (with or without a main view somewhere else),
// or a pool thread. None of them has a user-interface context, so each resumes on the pool.
struct StartOutsideUi {
    const char* name;
    bool main_view_elsewhere;
    bool start_on_pool;
};

class WorkerOutsideUi : public ::testing::TestWithParam<StartOutsideUi> {};

TEST_P(WorkerOutsideUi, RunsUntilItsFirstWaitThenResumesOnThePool) {
    const auto& c = GetParam();
    std::optional<MainViewThread> view;
    if (c.main_view_elsewhere) {
        view.emplace();
    }
    async_operation<int> pending;
    WaitSteps steps;
    std::promise<std::pair<std::thread::id, async_operation<int>>> started;
    auto start = [&] {
        auto completion = add_one_after(pending, steps).completion();
        started.set_value({std::this_thread::get_id(), completion});
    };
    if (c.start_on_pool) {
        post_to_worker(start);
    } else {
        start();
    }
    auto [starter, completion] = started.get_future().get();
    EXPECT_EQ(steps.before_wait, starter);
    EXPECT_EQ(completion.status(), AsyncStatus::Started);

    // The operation completes on a plain thread that is neither the starter nor the pool's.
    std::thread::id completer;
    std::thread([&] {
        completer = std::this_thread::get_id();
        pending.complete(6);
    }).join();

    ASSERT_TRUE(Testing::completes_within(completion));
    EXPECT_EQ(completion.get(), 7);
    EXPECT_TRUE(steps.after_wait_on_worker);
    EXPECT_NE(steps.after_wait, completer);
    if (view) {
        EXPECT_NE(steps.after_wait, view->id());
    }
}

INSTANTIATE_TEST_SUITE_P(Starts, WorkerOutsideUi,
                         ::testing::Values(StartOutsideUi{"TestThreadNoMainView", false, false},
                                           StartOutsideUi{"TestThreadMainViewElsewhere", true,
                                                          false},
                                           StartOutsideUi{"PoolThread", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// How a failure escapes a worker, and when: before any wait, or after one.
struct Escape {
    const char* name;
    std::function<void()> raise;
    hresult code;
    std::u16string message;
};

task<int> failing_worker(async_operation<void> wait_first, bool wait, std::function<void()> raise) {
    if (wait) {
        co_await wait_first;
    }
    raise();
    co_return 0;
}

class WorkerFailure : public ::testing::TestWithParam<Escape> {};

TEST_P(WorkerFailure, ReachesTheCompletionAsAnErrorWithItsCodeAndMessage) {
    const auto& c = GetParam();
    for (const bool after_wait : {false, true}) {
        SCOPED_TRACE(after_wait ? "after a wait" : "before any wait");
        async_operation<void> gate;
        auto completion = failing_worker(gate, after_wait, c.raise).completion();
        if (after_wait) {
            EXPECT_EQ(completion.status(), AsyncStatus::Started);
            std::thread([&] { gate.complete(); }).join();
        }
        ASSERT_TRUE(Testing::completes_within(completion));
        ASSERT_EQ(completion.status(), AsyncStatus::Error);
        ASSERT_TRUE(completion.error());
        EXPECT_EQ(completion.error()->code(), c.code);
        EXPECT_EQ(completion.error()->message(), c.message);
        try {
            completion.get();
            ADD_FAILURE() << "get() answered a value";
        } catch (const hresult_error& e) {
            EXPECT_EQ(e.code(), c.code);
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, WorkerFailure,
    ::testing::Values(
        Escape{"PlatformFailure",
               [] { throw hresult_error(errc::access_denied, u"Cannot open /dev/x: denied"); },
               code_of(errc::access_denied), u"Cannot open /dev/x: denied"},
        Escape{"StandardException", [] { throw std::runtime_error("line settings refused"); },
               E_FAIL, u"line settings refused"},
        Escape{"OutOfMemory", [] { throw std::bad_alloc(); }, E_OUTOFMEMORY,
               u"Not enough memory"},
        Escape{"NotAnException", [] { throw 7; }, E_UNEXPECTED, u"Unknown failure"}),
    [](const auto& info) { return std::string(info.param.name); });

task<std::pair<hresult, std::u16string>> catch_awaited(async_operation<int> operation) {
    try {
        co_await operation;
    } catch (const hresult_error& e) {
        co_return std::pair{e.code(), e.message()};
    }
    co_return std::pair{S_OK, std::u16string()};
}

TEST(Task, AwaitingAFailedOperationThrowsItsFailure) {
    const hresult_error failure(errc::device_removed, u"The device was unplugged");
    // Failed before the wait: the worker does not suspend.
    auto at_once = catch_awaited(async_operation<int>::failed(failure)).completion();
    ASSERT_EQ(at_once.status(), AsyncStatus::Completed);
    EXPECT_EQ(at_once.get(), std::pair(failure.code(), failure.message()));

    // Failing while the worker waits: it resumes on the pool and throws there.
    async_operation<int> pending;
    auto later = catch_awaited(pending).completion();
    EXPECT_EQ(later.status(), AsyncStatus::Started);
    std::thread([&] { pending.fail(failure); }).join();
    ASSERT_TRUE(Testing::completes_within(later));
    EXPECT_EQ(later.get(), std::pair(failure.code(), failure.message()));
}

// What the completion's first observer can rely on: the worker's locals and parameters are gone,
// so a lock it held is free and an object it held is released. The lock is a semaphore, which any
// thread may release: the worker may end on another thread than the one that took it.
class SemaphoreGuard {
  public:
    explicit SemaphoreGuard(std::binary_semaphore& semaphore) : semaphore_(semaphore) {
        semaphore_.acquire();
    }
    ~SemaphoreGuard() { semaphore_.release(); }
    SemaphoreGuard(const SemaphoreGuard&) = delete;
    SemaphoreGuard& operator=(const SemaphoreGuard&) = delete;

  private:
    std::binary_semaphore& semaphore_;
};

task<int> hold_then_answer(std::shared_ptr<int> held, std::binary_semaphore& lock,
                           async_operation<void> wait_first, bool wait) {
    SemaphoreGuard guard(lock);
    if (wait) {
        co_await wait_first;
    }
    co_return *held;
}

TEST(Task, ItsCompletionIsSeenOnlyAfterTheWorkerReleasedWhatItHeld) {
    for (const bool wait : {false, true}) {
        SCOPED_TRACE(wait ? "after a wait" : "without a wait");
        std::binary_semaphore lock(1);
        auto held = std::make_shared<int>(3);
        std::weak_ptr<int> watched = held;
        async_operation<void> gate;
        auto completion = hold_then_answer(std::move(held), lock, gate, wait).completion();
        std::promise<std::pair<bool, bool>> seen;
        completion.on_completed([&] {
            const bool lock_free = lock.try_acquire();
            if (lock_free) {
                lock.release();
            }
            seen.set_value({lock_free, watched.expired()});
        });
        if (wait) {
            std::thread([&] { gate.complete(); }).join();
        }
        auto observed = seen.get_future();
        ASSERT_EQ(observed.wait_for(MainViewThread::deadline), std::future_status::ready);
        const auto [lock_free, released] = observed.get();
        EXPECT_TRUE(lock_free) << "the worker still held its lock";
        EXPECT_TRUE(released) << "the worker still held its parameter";
        EXPECT_EQ(completion.get(), 3);
    }
}

// --- workers on the user-interface thread ----------------------------------------------------

class WorkerOnUi : public ::testing::TestWithParam<MainViewThread::Pump> {};

struct UiSteps {
    std::thread::id before;
    std::thread::id after_first;
    bool after_first_on_pool = false;
    std::thread::id after_second;
    bool after_second_on_pool = false;
};

task<int> two_waits(async_operation<int> first, async_operation<int> second, UiSteps& steps) {
    steps.before = std::this_thread::get_id();
    int sum = co_await first;
    steps.after_first = std::this_thread::get_id();
    steps.after_first_on_pool = on_worker_thread() || on_reactor_thread();
    sum += co_await second;
    steps.after_second = std::this_thread::get_id();
    steps.after_second_on_pool = on_worker_thread() || on_reactor_thread();
    co_return sum;
}

TEST_P(WorkerOnUi, ResumesOnTheUiThreadAfterEachWait) {
    MainViewThread view(GetParam());
    EXPECT_FALSE(sync_context::current().is_ui());
    EXPECT_TRUE(view.run([] { return sync_context::current().is_ui(); }));

    async_operation<int> first;
    async_operation<int> second;
    UiSteps steps;
    auto completion = view.run([&] { return two_waits(first, second, steps).completion(); });
    EXPECT_EQ(steps.before, view.id());
    EXPECT_EQ(completion.status(), AsyncStatus::Started);

    std::promise<std::thread::id> completed_on;
    completion.on_completed([&] { completed_on.set_value(std::this_thread::get_id()); });
    // One operation completes on a plain thread of the test, the other on the pool.
    std::thread([&] { first.complete(20); }).join();
    post_to_worker([&] { second.complete(22); });

    ASSERT_TRUE(Testing::completes_within(completion));
    EXPECT_EQ(completion.get(), 42);
    EXPECT_EQ(steps.after_first, view.id());
    EXPECT_EQ(steps.after_second, view.id());
    EXPECT_FALSE(steps.after_first_on_pool);
    EXPECT_FALSE(steps.after_second_on_pool);
    // The worker's last step ran on the user-interface thread, and so did its completion.
    EXPECT_EQ(completed_on.get_future().get(), view.id());
}

// The view closes while a worker started on it waits: before its operation completes, or after,
// while its resumption is queued behind a handler that holds the user-interface thread. Either
// way the worker must still run to its end, on the pool.
TEST_P(WorkerOnUi, ResumesOnThePoolWhenTheViewClosesBeforeItCanRunThere) {
    for (const bool resumption_queued : {false, true}) {
        SCOPED_TRACE(resumption_queued ? "closed with the resumption queued"
                                       : "closed before the operation completed");
        MainViewThread view(GetParam());
        async_operation<int> pending;
        UiSteps steps;
        auto completion = view.run([&] {
            return two_waits(pending, async_operation<int>::completed(1), steps).completion();
        });
        ASSERT_EQ(completion.status(), AsyncStatus::Started);
        if (resumption_queued) {
            std::promise<void> release;
            std::promise<void> holding;
            auto hold = view.dispatcher()->RunAsync(CoreDispatcherPriority::High, [&] {
                holding.set_value();
                release.get_future().wait();
            });
            holding.get_future().wait();
            pending.complete(2);
            CoreApplication::CloseMainView();
            release.set_value();
            ASSERT_TRUE(Testing::completes_within(hold));
        } else {
            CoreApplication::CloseMainView();
            pending.complete(2);
        }
        ASSERT_TRUE(Testing::completes_within(completion));
        EXPECT_EQ(completion.get(), 3);
        EXPECT_TRUE(steps.after_first_on_pool);
        EXPECT_NE(steps.after_first, view.id());
        EXPECT_TRUE(steps.after_second_on_pool);
    }
}

// A coroutine of a host's own kind, whose failures escape resume() (its promise rethrows) and
// which then stays suspended at its end until its owner destroys it.
struct rethrowing {
    struct promise_type {
        rethrowing get_return_object() {
            return {std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void unhandled_exception() { throw; }
        void return_void() {}
    };
    std::coroutine_handle<promise_type> handle;
};

rethrowing fail_after_wait(async_operation<void> operation, std::atomic<int>& resumed) {
    co_await operation;
    resumed.fetch_add(1);
    // The code a closed stream fails with: the same as the dispatcher's own closed error.
    throw hresult_error(errc::closed, u"The stream was closed");
}

TEST_P(WorkerOnUi, ACoroutineWhoseFailureEscapesOnTheUiThreadIsNotResumedAgain) {
    MainViewThread view(GetParam());
    async_operation<void> pending;
    std::atomic<int> resumed{0};
    const auto coroutine = view.run([&] { return fail_after_wait(pending, resumed); }).handle;
    pending.complete();
    // The resumption runs on the user-interface thread and fails there; a later handler of the
    // same priority runs after it.
    view.run([] {});
    EXPECT_EQ(resumed.load(), 1);
    EXPECT_TRUE(coroutine.done());
    // Whatever the failed resumption posted to the pool has run by now: resuming the ended
    // coroutine again would have crashed or counted a second resumption.
    drain_pool();
    EXPECT_EQ(resumed.load(), 1);
    coroutine.destroy();
}

INSTANTIATE_TEST_SUITE_P(Pumps, WorkerOnUi,
                         ::testing::Values(MainViewThread::Pump::RunUntilClosed,
                                           MainViewThread::Pump::PollLoop),
                         pump_name);

}  // namespace
}  // namespace Corvane::Platform
