// The main view and its dispatcher, on real threads: the user-interface thread pumped by the run
// loop or by a poll loop over the dispatcher's descriptor, and RunAsync from many threads.

#include "platform/runtime/core_dispatcher.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corvane/errors.h"
#include "platform/runtime/error.h"
#include "tests/support/await.h"
#include "tests/support/main_view.h"
#include "tests/support/pump_name.h"

namespace Corvane::Platform {
namespace {

using namespace std::chrono_literals;
using Testing::MainViewThread;
using Testing::pump_name;

/// Whether the descriptor is readable within the time (zero: right now).
bool readable(int fd, std::chrono::milliseconds within) {
    pollfd waiting{fd, POLLIN, 0};
    return ::poll(&waiting, 1, static_cast<int>(within.count())) == 1 &&
           (waiting.revents & POLLIN) != 0;
}

/// Holds the user-interface thread inside one handler until released, so that everything queued
/// meanwhile is waiting together when the dispatcher next picks its work. The handler owns what
/// it waits on, so it never touches the holder, which may be gone by the time it returns.
class UiHold {
  public:
    explicit UiHold(CoreDispatcher& dispatcher) {
        auto holding = std::make_shared<std::promise<void>>();
        auto started = holding->get_future();
        held_ = dispatcher.RunAsync(CoreDispatcherPriority::High,
                                    [holding, released = release_.get_future().share()] {
                                        holding->set_value();
                                        released.wait();
                                    });
        started.wait();
    }
    ~UiHold() { release(); }
    UiHold(const UiHold&) = delete;
    UiHold& operator=(const UiHold&) = delete;

    void release() {
        if (!released_) {
            released_ = true;
            release_.set_value();
        }
    }
    const async_operation<void>& operation() const { return held_; }

  private:
    std::promise<void> release_;
    bool released_ = false;
    async_operation<void> held_;
};

class Dispatcher : public ::testing::TestWithParam<MainViewThread::Pump> {};

struct Ran {
    int producer;
    int sequence;
    CoreDispatcherPriority priority;
    std::thread::id thread;
};

// Many threads queue at once, mixing priorities, while the user-interface thread is held; once
// released, it must run every handler, itself, High ones first, each producer's handlers of one
// priority in the order that producer queued them; each operation completes after its handler.
TEST_P(Dispatcher, RunsWorkFromManyThreadsOnItsThreadHighFirstThenInOrder) {
    MainViewThread view(GetParam());
    auto& dispatcher = *view.dispatcher();
    constexpr int producers = 8;
    constexpr int per_producer = 150;

    std::vector<Ran> ran;  // Touched by the user-interface thread only.
    std::vector<async_operation<void>> operations(producers * per_producer);
    std::vector<std::atomic<bool>> handler_ran(producers * per_producer);
    std::vector<std::atomic<int>> completed_after_handler(producers * per_producer);
    std::vector<std::atomic<bool>> completed_on_ui(producers * per_producer);
    {
        UiHold hold(dispatcher);
        std::barrier start(producers);
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&, p] {
                start.arrive_and_wait();
                for (int s = 0; s < per_producer; ++s) {
                    const auto priority = (s + p) % 3 == 0 ? CoreDispatcherPriority::High
                                                           : CoreDispatcherPriority::Normal;
                    const int slot = p * per_producer + s;
                    operations[slot] = dispatcher.RunAsync(priority, [&, p, s, priority, slot] {
                        ran.push_back({p, s, priority, std::this_thread::get_id()});
                        handler_ran[slot] = true;
                    });
                    operations[slot].on_completed([&, slot] {
                        completed_after_handler[slot] = handler_ran[slot] ? 1 : -1;
                        completed_on_ui[slot] = view.is_current();
                    });
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
    }
    for (auto& operation : operations) {
        ASSERT_TRUE(Testing::completes_within(operation));
        EXPECT_EQ(operation.status(), AsyncStatus::Completed);
    }
    // Every handler has run (each operation completed), so `ran` is complete.
    view.run([] {});
    ASSERT_EQ(ran.size(), operations.size());
    bool normal_seen = false;
    std::vector<int> last_high(producers, -1);
    std::vector<int> last_normal(producers, -1);
    for (const auto& r : ran) {
        EXPECT_EQ(r.thread, view.id());
        if (r.priority == CoreDispatcherPriority::High) {
            EXPECT_FALSE(normal_seen) << "High work of producer " << r.producer << " #"
                                      << r.sequence << " ran after Normal work";
            EXPECT_GT(r.sequence, last_high[r.producer]);
            last_high[r.producer] = r.sequence;
        } else {
            normal_seen = true;
            EXPECT_GT(r.sequence, last_normal[r.producer]);
            last_normal[r.producer] = r.sequence;
        }
    }
    for (std::size_t slot = 0; slot < operations.size(); ++slot) {
        EXPECT_EQ(completed_after_handler[slot].load(), 1) << slot;
        EXPECT_TRUE(completed_on_ui[slot].load()) << slot;
    }
}

// The order across threads: each producer takes a ticket and queues under one lock, so ticket
// order is queueing order. High work runs first, in ticket order; Normal, Low and Idle work share
// one queue and run after it, together in ticket order.
TEST_P(Dispatcher, RunsEachPriorityFirstInFirstOutAcrossThreads) {
    MainViewThread view(GetParam());
    auto& dispatcher = *view.dispatcher();
    constexpr int producers = 6;
    constexpr int per_producer = 100;
    std::mutex queueing;
    int next_ticket = 0;
    std::vector<std::pair<int, CoreDispatcherPriority>> ran;  // User-interface thread only.
    std::vector<async_operation<void>> operations;
    {
        UiHold hold(dispatcher);
        std::barrier start(producers);
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&, p] {
                start.arrive_and_wait();
                for (int s = 0; s < per_producer; ++s) {
                    constexpr CoreDispatcherPriority shared_queue[] = {
                        CoreDispatcherPriority::Normal, CoreDispatcherPriority::Low,
                        CoreDispatcherPriority::Idle};
                    const auto priority = (s * 7 + p) % 4 == 0 ? CoreDispatcherPriority::High
                                                               : shared_queue[(s + p) % 3];
                    std::lock_guard lock(queueing);
                    const int ticket = next_ticket++;
                    operations.push_back(dispatcher.RunAsync(priority, [&ran, ticket, priority] {
                        ran.emplace_back(ticket, priority);
                    }));
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
    }
    for (auto& operation : operations) {
        ASSERT_TRUE(Testing::completes_within(operation));
    }
    view.run([] {});
    ASSERT_EQ(ran.size(), operations.size());
    int last_high = -1;
    int last_normal = -1;
    bool normal_seen = false;
    for (const auto& [ticket, priority] : ran) {
        if (priority == CoreDispatcherPriority::High) {
            EXPECT_FALSE(normal_seen);
            EXPECT_GT(ticket, last_high);
            last_high = ticket;
        } else {
            normal_seen = true;
            EXPECT_GT(ticket, last_normal);
            last_normal = ticket;
        }
    }
}

// Work queued by a handler runs after that handler returns, never inside it.
TEST_P(Dispatcher, WorkQueuedFromAHandlerRunsAfterIt) {
    MainViewThread view(GetParam());
    std::vector<std::string> steps;  // User-interface thread only.
    async_operation<void> inner;
    view.run([&] {
        steps.push_back("outer begins");
        inner = view.dispatcher()->RunAsync(CoreDispatcherPriority::High,
                                            [&] { steps.push_back("inner"); });
        steps.push_back("outer ends");
    });
    ASSERT_TRUE(Testing::completes_within(inner));
    view.run([] {});
    EXPECT_EQ(steps, (std::vector<std::string>{"outer begins", "outer ends", "inner"}));
}

TEST_P(Dispatcher, AHandlersFailureEndsItsOperationAndTheViewRunsOn) {
    MainViewThread view(GetParam());
    auto& dispatcher = *view.dispatcher();
    auto platform = dispatcher.RunAsync(CoreDispatcherPriority::Normal, [] {
        throw hresult_error(errc::device_removed, u"The device was unplugged");
    });
    auto standard = dispatcher.RunAsync(CoreDispatcherPriority::High,
                                        [] { throw std::runtime_error("handler failed"); });
    ASSERT_TRUE(Testing::completes_within(platform));
    ASSERT_TRUE(Testing::completes_within(standard));
    ASSERT_EQ(platform.status(), AsyncStatus::Error);
    EXPECT_EQ(platform.error()->code(), code_of(errc::device_removed));
    EXPECT_EQ(platform.error()->message(), u"The device was unplugged");
    ASSERT_EQ(standard.status(), AsyncStatus::Error);
    EXPECT_EQ(standard.error()->code(), E_FAIL);
    EXPECT_EQ(standard.error()->message(), u"handler failed");
    EXPECT_TRUE(view.run([&] { return view.is_current(); }));
}

// Closing the view while work waits behind a held handler: the waiting work fails with the closed
// error and never runs, later RunAsync calls fail at once, the pump returns, and MainView fails.
TEST_P(Dispatcher, ClosingTheViewFailsQueuedAndLaterWork) {
    MainViewThread view(GetParam());
    const auto dispatcher = view.dispatcher();
    std::atomic<int> handlers_ran{0};
    std::vector<async_operation<void>> queued;
    UiHold hold(*dispatcher);
    {
        std::mutex adding;
        std::vector<std::thread> threads;
        for (int p = 0; p < 4; ++p) {
            threads.emplace_back([&, p] {
                for (int s = 0; s < 25; ++s) {
                    auto operation = dispatcher->RunAsync(
                        (s + p) % 2 ? CoreDispatcherPriority::High : CoreDispatcherPriority::Normal,
                        [&] { handlers_ran.fetch_add(1); });
                    std::lock_guard lock(adding);
                    queued.push_back(operation);
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
    }
    CoreApplication::CloseMainView();
    EXPECT_TRUE(dispatcher->IsClosed());
    EXPECT_THROW(CoreApplication::MainView(), hresult_error);
    EXPECT_EQ(CoreApplication::MainDispatcherOrNull(), nullptr);
    for (auto& operation : queued) {
        ASSERT_EQ(operation.status(), AsyncStatus::Error);
        EXPECT_EQ(operation.error()->code(), RO_E_CLOSED);
        EXPECT_FALSE(operation.error()->message().empty());
    }
    bool late_ran = false;
    auto late = dispatcher->RunAsync(CoreDispatcherPriority::High, [&] { late_ran = true; });
    ASSERT_EQ(late.status(), AsyncStatus::Error);
    EXPECT_EQ(late.error()->code(), RO_E_CLOSED);

    // The held handler itself ran before the close and completes normally once released; the
    // pump then returns (close() joins the user-interface thread).
    hold.release();
    ASSERT_TRUE(Testing::completes_within(hold.operation()));
    EXPECT_EQ(hold.operation().status(), AsyncStatus::Completed);
    view.close();
    EXPECT_EQ(handlers_ran.load(), 0);
    EXPECT_FALSE(late_ran);
}

INSTANTIATE_TEST_SUITE_P(Pumps, Dispatcher,
                         ::testing::Values(MainViewThread::Pump::RunUntilClosed,
                                           MainViewThread::Pump::PollLoop),
                         pump_name);

TEST(MainView, IsMissingUntilCreatedAndOnlyOneIsOpenAtATime) {
    ASSERT_EQ(CoreApplication::MainDispatcherOrNull(), nullptr);
    try {
        CoreApplication::MainView();
        ADD_FAILURE() << "MainView answered without a main view";
    } catch (const hresult_error& e) {
        EXPECT_EQ(e.code(), code_of(errc::not_found));
        EXPECT_FALSE(e.message().empty());
    }
    // Closing when there is none does nothing.
    CoreApplication::CloseMainView();

    {
        MainViewThread view;
        EXPECT_EQ(CoreApplication::MainView()->CoreWindow()->Dispatcher(), view.dispatcher());
        EXPECT_FALSE(view.dispatcher()->HasThreadAccess());
        EXPECT_TRUE(view.run([&] { return view.dispatcher()->HasThreadAccess(); }));
        try {
            CoreApplication::CreateMainView();
            ADD_FAILURE() << "a second main view was created";
        } catch (const hresult_error& e) {
            EXPECT_EQ(e.code(), code_of(errc::illegal_state));
        }
    }
    // Once closed, a new main view can be made, on another thread.
    EXPECT_THROW(CoreApplication::MainView(), hresult_error);
    MainViewThread again(MainViewThread::Pump::PollLoop);
    EXPECT_EQ(CoreApplication::MainView()->CoreWindow()->Dispatcher(), again.dispatcher());
    EXPECT_TRUE(again.run([&] { return again.is_current(); }));
}

// The test's own thread is the user-interface thread here and pumps by hand, as a host's event
// loop does: the descriptor is readable exactly while work waits, ProcessQueued runs what is
// queued on this thread, and nowhere else may call it.
TEST(MainView, PumpedByHandThroughItsDescriptor) {
    struct Closer {
        ~Closer() { CoreApplication::CloseMainView(); }
    } closer;
    const auto dispatcher = CoreApplication::CreateMainView()->CoreWindow()->Dispatcher();
    const int fd = dispatcher->WaitHandle();
    EXPECT_TRUE(dispatcher->HasThreadAccess());
    EXPECT_FALSE(readable(fd, 0ms));
    EXPECT_EQ(dispatcher->ProcessQueued(), 0u);

    std::thread::id ran_on;
    async_operation<void> queued;
    std::thread([&] {
        queued = dispatcher->RunAsync(CoreDispatcherPriority::Normal,
                                      [&] { ran_on = std::this_thread::get_id(); });
    }).join();
    ASSERT_TRUE(readable(fd, MainViewThread::deadline));
    EXPECT_EQ(queued.status(), AsyncStatus::Started);

    // Another thread may not pump this dispatcher, and trying leaves the work where it was.
    std::promise<hresult> refused;
    std::thread([&] {
        try {
            dispatcher->ProcessQueued();
            refused.set_value(S_OK);
        } catch (const hresult_error& e) {
            refused.set_value(e.code());
        }
    }).join();
    EXPECT_EQ(refused.get_future().get(), RPC_E_WRONG_THREAD);
    EXPECT_EQ(queued.status(), AsyncStatus::Started);
    EXPECT_TRUE(readable(fd, 0ms));

    EXPECT_EQ(dispatcher->ProcessQueued(), 1u);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_EQ(queued.status(), AsyncStatus::Completed);
    EXPECT_FALSE(readable(fd, 0ms));

    // Work that queues more work: one call runs what was queued when it began, and the
    // descriptor stays readable for the rest, so the host's loop gets its turn in between.
    int rounds = 0;
    std::function<void()> again = [&] {
        if (++rounds < 3) {
            dispatcher->RunAsync(CoreDispatcherPriority::Normal, again);
        }
    };
    dispatcher->RunAsync(CoreDispatcherPriority::Normal, again);
    for (int expected = 1; expected <= 3; ++expected) {
        ASSERT_TRUE(readable(fd, 0ms)) << expected;
        EXPECT_EQ(dispatcher->ProcessQueued(), 1u);
        EXPECT_EQ(rounds, expected);
    }
    EXPECT_FALSE(readable(fd, 0ms));

    // Closing wakes the loop.
    CoreApplication::CloseMainView();
    EXPECT_TRUE(readable(fd, 0ms));
    EXPECT_TRUE(dispatcher->IsClosed());
    EXPECT_EQ(dispatcher->ProcessQueued(), 0u);
}

// A pump that is running its queue needs no wake-up: work another thread queues meanwhile runs
// in the same round, and no signal is left behind for a round with nothing to do.
TEST(MainView, WorkQueuedByAnotherThreadDuringARoundRunsInThatRound) {
    struct Closer {
        ~Closer() { CoreApplication::CloseMainView(); }
    } closer;
    const auto dispatcher = CoreApplication::CreateMainView()->CoreWindow()->Dispatcher();
    const int fd = dispatcher->WaitHandle();
    std::vector<int> order;
    std::vector<async_operation<void>> queued;
    dispatcher->RunAsync(CoreDispatcherPriority::Normal, [&] {
        order.push_back(0);
        std::thread([&] {
            for (int i = 1; i <= 3; ++i) {
                queued.push_back(dispatcher->RunAsync(CoreDispatcherPriority::High,
                                                      [&order, i] { order.push_back(i); }));
            }
        }).join();
    });
    ASSERT_TRUE(readable(fd, 0ms));
    EXPECT_EQ(dispatcher->ProcessQueued(), 4u);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    for (const auto& operation : queued) {
        EXPECT_EQ(operation.status(), AsyncStatus::Completed);
    }
    EXPECT_FALSE(readable(fd, 0ms));
    EXPECT_EQ(dispatcher->ProcessQueued(), 0u);
}

}  // namespace
}  // namespace Corvane::Platform
