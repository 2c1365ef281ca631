#pragma once

// Waiting from a test thread for a condition that another thread makes true, with a generous
// deadline, so that a test that would hang fails instead.

#include <chrono>
#include <thread>

namespace Corvane::Testing {

/// Checks the condition every millisecond until it holds or the limit passes; answers whether it
/// held.
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace Corvane::Testing
