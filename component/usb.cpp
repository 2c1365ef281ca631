#include "component/usb.h"

#include "component/answers.h"
#include "platform/runtime/thread_pool.h"

namespace Corvane {

std::mutex USB::singletonCreationLock;
std::atomic<std::shared_ptr<USB>*> USB::usb{nullptr};
std::atomic<std::uint64_t> USB::constructed{0};

std::shared_ptr<USB> USB::Current() {
    if (auto* shared = usb.load(std::memory_order_acquire)) {
        return *shared;
    }
    std::lock_guard lock(singletonCreationLock);
    if (usb.load(std::memory_order_relaxed) == nullptr) {
        // The shared instance is never reclaimed while the library is loaded: its holder is
        // deliberately never freed, so no exit-time destructor tears it down under running work.
        usb.store(new std::shared_ptr<USB>(Create()), std::memory_order_release);
    }
    return *usb.load(std::memory_order_acquire);
}

std::shared_ptr<USB> USB::Create() {
    return std::shared_ptr<USB>(new USB, [](USB* instance) {
        if (Platform::on_reactor_thread()) {
            try {
                Platform::post_to_worker([instance] { delete instance; });
                return;
            } catch (...) {
                // Nothing could be queued: destroyed here rather than leaked.
            }
        }
        delete instance;
    });
}

USB::USB() {
    constructed.fetch_add(1, std::memory_order_relaxed);
}

USB::~USB() {
    // Disconnecting lets go of the host's callbacks, and a release is host code: Create's
    // deleter keeps this off the reactor's thread.
    CORVANE_EXPECT_OFF_REACTOR("the release of an instance's host callbacks");
    // The last holder may be any thread but the reactor's (a worker ending a coroutine, the
    // host's own, the main view's; see Create), and a
    // failure escaping a destructor would end the process: the answer, and any failure, is
    // ignored.
    try {
        disconnect();
    } catch (...) {
    }
}

Result USB::RegisterReadCallback(ReadCallback callback) {
    return storeReadCallback({std::move(callback), {}});
}

Result USB::RegisterReadLinesCallback(ReadLinesCallback callback) {
    return storeReadCallback({{}, std::move(callback)});
}

Result USB::storeReadCallback(ReadCallbacks callbacks) {
    try {
        auto next = callbacks.each || callbacks.lines
                        ? std::make_shared<const ReadCallbacks>(std::move(callbacks))
                        : nullptr;
        // The replaced callback is let go after the lock is released: dropping the last
        // reference to a host object runs host code, which may call the instance again.
        ReadCallbackRef replaced;
        {
            std::lock_guard lock(readCallbackLock);
            replaced = readCallback.exchange(std::move(next));
            readCallbackVersion.fetch_add(1, std::memory_order_release);
        }
    } catch (...) {
        return Result{Status::Error,
                      Platform::to_hresult_error(std::current_exception()).message()};
    }
    return Answers::registered();
}

Result USB::RemoveReadCallback() {
    removeReadCallback();
    return Answers::read_callback_removed();
}

void USB::removeReadCallback() {
    // As in RegisterReadCallback, the removed callback is let go after the lock is released.
    ReadCallbackRef removed;
    {
        std::lock_guard lock(readCallbackLock);
        removed = readCallback.exchange(nullptr);
        readCallbackVersion.fetch_add(1, std::memory_order_release);
    }
}

void USB::RegisterDeviceRemovedCallback(DeviceRemovedCallback callback) {
    deviceRemovedCallback.store(
        callback ? std::make_shared<const DeviceRemovedCallback>(std::move(callback)) : nullptr);
}

}  // namespace Corvane
