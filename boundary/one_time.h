#pragma once

// A one-time initialisation guarded by a state word: 0 not started, 1 running, 2 done.

#include <atomic>

namespace Corvane::Boundary {

enum : int { not_started = 0, running = 1, done = 2 };

/// Runs `initialise` once per state word, however many threads call at once: the caller that
/// moves the word from 0 to 1 runs it and stores 2; the others wait until they read 2, so every
/// caller returns after the initialisation has finished. When it throws, the word goes back to
/// 0 and the failure reaches that caller; a later call tries again.
template <class F>
void run_once(std::atomic<int>& state, F&& initialise) {
    for (;;) {
        int seen = state.load(std::memory_order_acquire);
        if (seen == done) {
            return;
        }
        if (seen == not_started) {
            if (state.compare_exchange_strong(seen, running, std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
                try {
                    initialise();
                } catch (...) {
                    state.store(not_started, std::memory_order_release);
                    state.notify_all();
                    throw;
                }
                state.store(done, std::memory_order_release);
                state.notify_all();
                return;
            }
            continue;
        }
        // Sleeps until the word changes from 1 instead of spinning on it.
        state.wait(running, std::memory_order_acquire);
    }
}

}  // namespace Corvane::Boundary
