#include "platform/runtime/sys.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace Corvane::Platform::sys {

namespace {

// The injector is consulted on every device call, so the common case (none set) costs one
// atomic load; the injector itself is copied out under the lock and called outside it.
std::atomic<bool> armed{false};
std::mutex injector_mutex;
std::shared_ptr<const fault_injector> current_injector;

}  // namespace

void set_fault_injector(fault_injector injector) {
    std::lock_guard lock(injector_mutex);
    if (injector) {
        current_injector = std::make_shared<const fault_injector>(std::move(injector));
        armed.store(true);
    } else {
        current_injector.reset();
        armed.store(false);
    }
}

int injected_fault(op operation, int fd) noexcept {
    if (!armed.load(std::memory_order_relaxed)) {
        return 0;
    }
    std::shared_ptr<const fault_injector> injector;
    {
        std::lock_guard lock(injector_mutex);
        injector = current_injector;
    }
    if (!injector) {
        return 0;
    }
    try {
        return (*injector)(operation, fd);
    } catch (...) {
        return 0;
    }
}

}  // namespace Corvane::Platform::sys
