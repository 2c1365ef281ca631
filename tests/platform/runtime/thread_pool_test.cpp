// The process-wide pool: where posted work runs, and work that continues the current work.

#include "platform/runtime/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <utility>

namespace Corvane::Platform {
namespace {

using namespace std::chrono_literals;

TEST(ThreadPool, WorkPostedAsAContinuationRunsOnTheSameThreadOnceTheCurrentWorkReturns) {
    std::promise<std::thread::id> poster;
    std::promise<std::pair<std::thread::id, bool>> follower;
    std::atomic<bool> returned{false};
    post_to_pool([&] {
        poster.set_value(std::this_thread::get_id());
        {
            pool_continuation_scope continuation;
            post_to_pool([&] {
                follower.set_value({std::this_thread::get_id(), returned.load()});
            });
        }
        returned.store(true);
    });
    auto ran = follower.get_future();
    ASSERT_EQ(ran.wait_for(10s), std::future_status::ready);
    const auto [thread, after_return] = ran.get();
    EXPECT_EQ(thread, poster.get_future().get());
    EXPECT_TRUE(after_return);
}

// Outside a scope, posted work does not wait for the work that posted it: here the poster waits
// for it, which only another pool thread can end.
TEST(ThreadPool, WorkPostedFromThePoolRunsOnAnotherThreadMeanwhile) {
    ASSERT_GE(pool_size(), 2u);
    std::promise<bool> outcome;
    post_to_pool([&] {
        auto follower = std::make_shared<std::promise<std::thread::id>>();
        auto ran = follower->get_future();
        post_to_pool([follower] { follower->set_value(std::this_thread::get_id()); });
        const bool in_time = ran.wait_for(10s) == std::future_status::ready;
        outcome.set_value(in_time && ran.get() != std::this_thread::get_id());
    });
    auto result = outcome.get_future();
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(result.get());
}

TEST(ThreadPool, AContinuationScopeOutsideThePoolChangesNothing) {
    std::promise<std::pair<std::thread::id, bool>> ran;
    {
        pool_continuation_scope continuation;
        post_to_pool([&] { ran.set_value({std::this_thread::get_id(), on_pool_thread()}); });
    }
    auto result = ran.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    const auto [thread, pool] = result.get();
    EXPECT_NE(thread, std::this_thread::get_id());
    EXPECT_TRUE(pool);
}

}  // namespace
}  // namespace Corvane::Platform
