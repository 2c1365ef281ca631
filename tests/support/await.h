#pragma once

// Waiting for a platform operation from a test thread, with a generous deadline, so that a test
// that would hang fails instead.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "platform/runtime/async_operation.h"

namespace Corvane::Testing {

/// Whether the operation completed (or failed) within the deadline.
template <class T>
bool completes_within(const Platform::async_operation<T>& operation,
                      std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    struct signal {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
    };
    auto s = std::make_shared<signal>();
    operation.on_completed([s] {
        std::lock_guard lock(s->mutex);
        s->done = true;
        s->changed.notify_all();
    });
    std::unique_lock lock(s->mutex);
    return s->changed.wait_for(lock, deadline, [&] { return s->done; });
}

/// The operation's value, or its failure thrown; throws std::runtime_error when it has not
/// completed by the deadline.
template <class T>
auto result_of(const Platform::async_operation<T>& operation,
               std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    if (!completes_within(operation, deadline)) {
        throw std::runtime_error("the operation did not complete in time");
    }
    return operation.get();
}

}  // namespace Corvane::Testing
