// The process-wide pool: work posted to a worker runs on a worker, work posted to the reactor on
// the reactor's thread, whoever posts it.

#include "platform/runtime/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

namespace Corvane::Platform {
namespace {

using namespace std::chrono_literals;

// Where one piece of posted work ran.
struct ThreadOfWork {
    std::thread::id thread;
    bool worker = false;
    bool reactor = false;
};

ThreadOfWork this_thread_of_work() {
    return {std::this_thread::get_id(), on_worker_thread(), on_reactor_thread()};
}

enum class PostingThread { test_thread, worker, reactor };

// Every thread that may post, for the tests that post from each.
const struct {
    const char* what;
    PostingThread poster;
} every_poster[] = {
    {"from the test's thread", PostingThread::test_thread},
    {"from a worker", PostingThread::worker},
    {"from the reactor's thread", PostingThread::reactor},
};

// Posts `post` from the poster's thread and answers where the posted work ran, with the thread
// that posted it.
std::pair<ThreadOfWork, ThreadOfWork> post_from(PostingThread poster,
                                                void (*post)(std::function<void()> work)) {
    auto posted = std::make_shared<std::promise<ThreadOfWork>>();
    auto ran = std::make_shared<std::promise<ThreadOfWork>>();
    const auto start = [posted, ran, post] {
        posted->set_value(this_thread_of_work());
        post([ran] { ran->set_value(this_thread_of_work()); });
    };
    switch (poster) {
        case PostingThread::test_thread:
            start();
            break;
        case PostingThread::worker:
            post_to_worker(start);
            break;
        case PostingThread::reactor:
            post_to_reactor(start);
            break;
    }
    auto from = posted->get_future();
    auto to = ran->get_future();
    EXPECT_EQ(to.wait_for(10s), std::future_status::ready);
    return {from.get(), to.get()};
}

TEST(ThreadPool, WorkPostedToAWorkerRunsOnAWorkerWhoeverPostsIt) {
    for (const auto& c : every_poster) {
        SCOPED_TRACE(c.what);
        const auto [from, to] = post_from(c.poster, post_to_worker);
        EXPECT_TRUE(to.worker);
        EXPECT_FALSE(to.reactor);
        EXPECT_EQ(from.reactor, c.poster == PostingThread::reactor);
        EXPECT_EQ(from.worker, c.poster == PostingThread::worker);
    }
}

TEST(ThreadPool, WorkPostedToTheReactorRunsOnTheReactorsThreadWhoeverPostsIt) {
    std::optional<std::thread::id> reactor;
    for (const auto& c : every_poster) {
        SCOPED_TRACE(c.what);
        const auto [from, to] = post_from(c.poster, post_to_reactor);
        EXPECT_TRUE(to.reactor);
        EXPECT_FALSE(to.worker);
        // The reactor is one thread.
        if (reactor) {
            EXPECT_EQ(to.thread, *reactor);
        }
        reactor = to.thread;
    }
}

// The reactor's thread runs work it posts to itself behind the work that posted it, never inline.
TEST(ThreadPool, WorkTheReactorPostsToItselfRunsOnceTheCurrentWorkReturns) {
    std::promise<std::pair<std::thread::id, bool>> follower;
    std::promise<std::thread::id> poster;
    std::atomic<bool> returned{false};
    post_to_reactor([&] {
        poster.set_value(std::this_thread::get_id());
        post_to_reactor([&] { follower.set_value({std::this_thread::get_id(), returned.load()}); });
        returned.store(true);
    });
    auto ran = follower.get_future();
    ASSERT_EQ(ran.wait_for(10s), std::future_status::ready);
    const auto [thread, after_return] = ran.get();
    EXPECT_EQ(thread, poster.get_future().get());
    EXPECT_TRUE(after_return);
}

// Posted work does not wait for the work that posted it: here the poster waits for it, which only
// another worker can end.
TEST(ThreadPool, WorkPostedFromAWorkerRunsOnAnotherWorkerMeanwhile) {
    ASSERT_GE(worker_count(), 2u);
    std::promise<bool> outcome;
    post_to_worker([&] {
        auto follower = std::make_shared<std::promise<std::thread::id>>();
        auto ran = follower->get_future();
        post_to_worker([follower] { follower->set_value(std::this_thread::get_id()); });
        const bool in_time = ran.wait_for(10s) == std::future_status::ready;
        outcome.set_value(in_time && ran.get() != std::this_thread::get_id());
    });
    auto result = outcome.get_future();
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(result.get());
}

TEST(ThreadPool, AThreadOutsideThePoolIsNeitherAWorkerNorTheReactor) {
    EXPECT_FALSE(on_worker_thread());
    EXPECT_FALSE(on_reactor_thread());
    bool worker = true;
    bool reactor = true;
    std::thread([&] {
        worker = on_worker_thread();
        reactor = on_reactor_thread();
    }).join();
    EXPECT_FALSE(worker);
    EXPECT_FALSE(reactor);
}

// Runs the call on the reactor's thread and answers once it has returned.
void run_on_reactor(const std::function<void()>& call) {
    std::promise<void> returned;
    post_to_reactor([&] {
        call();
        returned.set_value();
    });
    returned.get_future().wait();
}

// The check the library makes before it calls host code: a call on the reactor's thread ends the
// process (here a death test's child) with a message naming the call; a call that is let through
// ends the child normally, which fails the test.
TEST(ThreadPoolDeathTest, HostCodeCalledOnTheReactorsThreadEndsTheProcessNamingTheCall) {
#if CORVANE_CHECK_THREADS
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(run_on_reactor([] { CORVANE_EXPECT_OFF_REACTOR("a test's host call"); }),
                 "corvane: a test's host call called on the reactor's thread");
#else
    GTEST_SKIP() << "this build does not check threads (CORVANE_CHECK_THREADS is off)";
#endif
}

TEST(ThreadPool, TheThreadCheckLetsHostCodeRunOnAWorkerAndOutsideThePool) {
    CORVANE_EXPECT_OFF_REACTOR("a test's host call on its own thread");
    std::promise<void> ran;
    post_to_worker([&] {
        CORVANE_EXPECT_OFF_REACTOR("a test's host call on a worker");
        ran.set_value();
    });
    EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace Corvane::Platform
