// resume_on_worker_after and resume_in: a worker that leaves its caller's context for a run of
// platform calls continues on the pool thread that completed each call, and comes back once.

#include "platform/runtime/resume.h"

#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/runtime/task.h"
#include "platform/runtime/thread_pool.h"
#include "tests/support/await.h"
#include "tests/support/main_view.h"

namespace Corvane::Platform {
namespace {

using Testing::MainViewThread;

struct ResumeSteps {
    std::thread::id after_first;
    bool after_first_on_worker = false;
    std::thread::id after_second;  // an operation that had completed already
    std::thread::id back;
    bool back_on_pool = false;
};

task<int> leave_and_come_back(async_operation<int> first, async_operation<int> second,
                              ResumeSteps& steps) {
    const auto caller = sync_context::current();
    int sum = co_await resume_on_worker_after(first);
    steps.after_first = std::this_thread::get_id();
    steps.after_first_on_worker = on_worker_thread();
    sum += co_await resume_on_worker_after(second);
    steps.after_second = std::this_thread::get_id();
    co_await resume_in(caller);
    steps.back = std::this_thread::get_id();
    steps.back_on_pool = on_worker_thread() || on_reactor_thread();
    co_return sum;
}

// Completes the operation from a pool thread and answers that thread. The pool thread holds
// its own copies of everything it uses: this function returns as soon as it has the thread's id,
// while that thread is still completing the operation.
std::thread::id complete_on_pool(const async_operation<int>& operation, int value) {
    auto completer = std::make_shared<std::promise<std::thread::id>>();
    auto completing = completer->get_future();
    post_to_worker([completer, operation, value] {
        completer->set_value(std::this_thread::get_id());
        operation.complete(value);
    });
    return completing.get();
}

enum class Start { ui_thread, test_thread, pool_thread };

class ResumeTest : public ::testing::TestWithParam<Start> {};

TEST_P(ResumeTest, ContinuesOnTheCompletingPoolThreadAndReturnsToTheCallerOnce) {
    std::optional<MainViewThread> view;
    if (GetParam() == Start::ui_thread) {
        view.emplace();
    }
    async_operation<int> first;
    ResumeSteps steps;
    std::promise<async_operation<int>> started;
    const auto start = [&] {
        return leave_and_come_back(first, async_operation<int>::completed(2), steps).completion();
    };
    switch (GetParam()) {
        case Start::ui_thread:
            started.set_value(view->run(start));
            break;
        case Start::test_thread:
            started.set_value(start());
            break;
        case Start::pool_thread:
            post_to_worker([&] { started.set_value(start()); });
            break;
    }
    const auto completion = started.get_future().get();
    const auto completer = complete_on_pool(first, 1);
    ASSERT_TRUE(Testing::completes_within(completion));
    EXPECT_EQ(completion.get(), 3);
    // No hand-off to another thread after the first wait, nor after the second.
    EXPECT_EQ(steps.after_first, completer);
    EXPECT_TRUE(steps.after_first_on_worker);
    EXPECT_EQ(steps.after_second, completer);
    if (GetParam() == Start::ui_thread) {
        EXPECT_EQ(steps.back, view->id());
        EXPECT_FALSE(steps.back_on_pool);
    } else {
        // The caller had no user-interface context: the pool is its context, and the worker is
        // there already.
        EXPECT_EQ(steps.back, completer);
    }
}

INSTANTIATE_TEST_SUITE_P(Starts, ResumeTest,
                         ::testing::Values(Start::ui_thread, Start::test_thread,
                                           Start::pool_thread),
                         [](const ::testing::TestParamInfo<Start>& info) {
                             switch (info.param) {
                                 case Start::ui_thread:
                                     return "UiThread";
                                 case Start::test_thread:
                                     return "TestThread";
                                 case Start::pool_thread:
                                     return "PoolThread";
                             }
                             return "Unknown";
                         });

task<int> await_on_pool(async_operation<int> operation, bool& on_pool) {
    const int value = co_await resume_on_worker_after(operation);
    on_pool = on_worker_thread();
    co_return value;
}

// An operation completed by a thread outside the pool (a host's thread) does not take the worker
// with it: the worker continues on the pool.
TEST(ResumeOnWorkerAfter, AnOperationCompletedOutsideThePoolContinuesOnThePool) {
    async_operation<int> operation;
    bool on_pool = false;
    const auto completion = await_on_pool(operation, on_pool).completion();
    operation.complete(7);
    ASSERT_TRUE(Testing::completes_within(completion));
    EXPECT_EQ(completion.get(), 7);
    EXPECT_TRUE(on_pool);
}

TEST(ResumeOnWorkerAfter, AFailedOperationThrowsItsFailure) {
    bool on_pool = false;
    const auto completion =
        await_on_pool(async_operation<int>::failed(hresult_error(errc::not_found, u"gone")),
                      on_pool)
            .completion();
    ASSERT_TRUE(Testing::completes_within(completion));
    ASSERT_EQ(completion.status(), AsyncStatus::Error);
    EXPECT_STREQ(completion.error()->what(), "gone");
}

// The reactor's thread waits on every device's descriptors and timers: a worker that continues
// there (with a host's completion handler at its end, say) holds up the input and output of every
// device for as long as it runs. Neither resumption takes a worker there, wherever the awaited
// operation completed and wherever the worker ran before.
enum class Completion { later_on_the_reactor, already };
enum class Resumption {
    resume_on_worker_after,
    resume_in_the_pools_context,
    awaited_in_the_pools_context
};

struct ReactorCase {
    const char* what;
    bool starts_on_reactor;
    Completion completion;
    Resumption resumption;
};

struct Landing {
    bool on_reactor = true;
    bool on_worker = false;
};

task<int> resume_once(async_operation<int> operation, Resumption resumption, Landing& landing) {
    int value = 0;
    if (resumption == Resumption::resume_on_worker_after) {
        value = co_await resume_on_worker_after(operation);
    } else if (resumption == Resumption::resume_in_the_pools_context) {
        value = co_await operation;
        // A context taken outside the main view's thread: the pool's.
        co_await resume_in(sync_context{});
    } else {
        // The awaiter's own context: the pool's, begun on a worker.
        value = co_await operation;
    }
    landing.on_reactor = on_reactor_thread();
    landing.on_worker = on_worker_thread();
    co_return value;
}

TEST(ResumeAwayFromTheReactor, AWorkerNeverContinuesOnTheReactorsThread) {
    const ReactorCase cases[] = {
        {"completed on the reactor, awaited from a worker", false, Completion::later_on_the_reactor,
         Resumption::resume_on_worker_after},
        {"completed already, awaited on the reactor", true, Completion::already,
         Resumption::resume_on_worker_after},
        {"completed on the reactor, then back to the pool's context", false,
         Completion::later_on_the_reactor, Resumption::resume_in_the_pools_context},
        {"on the reactor, back to the pool's context", true, Completion::already,
         Resumption::resume_in_the_pools_context},
        {"completed on the reactor, awaited in the pool's context", false,
         Completion::later_on_the_reactor, Resumption::awaited_in_the_pools_context},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        async_operation<int> operation;
        if (c.completion == Completion::already) {
            operation.complete(5);
        }
        Landing landing;
        std::promise<async_operation<int>> started;
        const auto start = [&] {
            started.set_value(resume_once(operation, c.resumption, landing).completion());
        };
        if (c.starts_on_reactor) {
            post_to_reactor(start);
        } else {
            post_to_worker(start);
        }
        const auto completion = started.get_future().get();
        if (c.completion == Completion::later_on_the_reactor) {
            post_to_reactor([operation] { operation.complete(5); });
        }
        ASSERT_TRUE(Testing::completes_within(completion));
        EXPECT_EQ(completion.get(), 5);
        EXPECT_FALSE(landing.on_reactor);
        EXPECT_TRUE(landing.on_worker);
    }
}

}  // namespace
}  // namespace Corvane::Platform
