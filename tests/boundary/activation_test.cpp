// The one-time initialisation of the component library and its entry point, called directly.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "boundary/activation.h"
#include "boundary/one_time.h"
#include "corvane/corvane.h"

namespace Corvane::Boundary {
namespace {

// Sixteen threads wait at the barrier so that their first calls into the entry point overlap as
// closely as possible. A run count of 1 shows that the losers of that race neither repeat the
// initialisation nor fail.
TEST(Activation, ConcurrentFirstActivationsRunTheInitialisationOnce) {
    constexpr int callers = 16;
    std::barrier start(callers);
    std::vector<IActivationFactory*> factories(callers, nullptr);
    std::vector<HRESULT> codes(callers, E_FAIL);
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i) {
        threads.emplace_back([&, i] {
            // The string reference borrows this stack header and the literal, 11 characters long,
            // so there is nothing to delete, but the name must not be used after the lambda
            // returns.
            HSTRING_HEADER header;
            HSTRING name = nullptr;
            WindowsCreateStringReference(u"Corvane.USB", 11, &header, &name);
            start.arrive_and_wait();
            // The vectors are sized before any thread starts and each thread writes its own slot,
            // so no lock is needed; the slots are read after the joins.
            codes[i] = DllGetActivationFactory(name, &factories[i]);
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(Testing::initialisation_runs(), 1);
    for (int i = 0; i < callers; ++i) {
        EXPECT_EQ(codes[i], S_OK);
        // All callers get the same factory, yet each call handed out its own reference, hence one
        // Release per slot.
        EXPECT_EQ(factories[i], factories[0]);
        factories[i]->lpVtbl->Release(factories[i]);
    }
}

TEST(RunOnce, EveryCallerReturnsOnlyAfterTheInitialisationFinished) {
    std::atomic<int> state{not_started};
    std::atomic<int> runs{0};
    std::atomic<bool> finished{false};
    std::atomic<int> early{0};
    constexpr int callers = 8;
    std::barrier start(callers);
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            run_once(state, [&] {
                ++runs;
                // Long enough that the other callers find the word at 1 and wait.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                finished = true;
            });
            // The initialisation sets the flag as its last step, after the sleep, so a caller let
            // through too soon would still read false here and be counted.
            if (!finished) {
                ++early;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(early, 0);
    EXPECT_EQ(state, done);
}

TEST(RunOnce, AFailedInitialisationIsReportedAndTriedAgain) {
    std::atomic<int> state{not_started};
    int attempts = 0;
    EXPECT_THROW(run_once(state,
                          [&] {
                              ++attempts;
                              throw std::runtime_error("no memory");
                          }),
                 std::runtime_error);
    EXPECT_EQ(state, not_started);
    run_once(state, [&] { ++attempts; });
    // The throwing run made attempts 1 and the retry made it 2; this third call finds the state at
    // done and skips its function, so the count stays at 2.
    run_once(state, [&] { ++attempts; });
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(state, done);
}

}  // namespace
}  // namespace Corvane::Boundary
