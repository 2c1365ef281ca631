#include "component/usb.h"

#include "component/fault_injection.h"

namespace Corvane {

std::recursive_mutex USB::singletonCreationLock;
std::atomic<std::shared_ptr<USB>*> USB::usb{nullptr};

std::shared_ptr<USB> USB::Current() {
    if (auto* shared = usb.load(std::memory_order_acquire)) {
        return *shared;
    }
    std::lock_guard lock(singletonCreationLock);
    if (usb.load(std::memory_order_relaxed) == nullptr) {
        // The shared instance is never reclaimed while the library is loaded: its holder is
        // deliberately never freed, so no exit-time destructor tears it down under running work.
        usb.store(new std::shared_ptr<USB>(std::make_shared<USB>()), std::memory_order_release);
    }
    return *usb.load(std::memory_order_acquire);
}

USB::USB() {
    // Nothing real shows how many instances were made; the step seam lets a test count them
    // (it checks that a race of first reads of Current makes exactly one).
    Faults::step("Construct");
}

USB::~USB() {
    // The last holder may be any thread (a pool thread ending a worker, the host's own), and a
    // failure escaping a destructor would end the process: the answer, and any failure, is
    // ignored.
    try {
        DisconnectDevice();
    } catch (...) {
    }
}

Result USB::RegisterReadCallback(ReadCallback callback) {
    try {
        std::lock_guard lock(readCallbackLock);
        readCallback.store(callback ? std::make_shared<const ReadCallback>(std::move(callback))
                                    : nullptr);
    } catch (...) {
        return Result{Status::Error,
                      Platform::to_hresult_error(std::current_exception()).message()};
    }
    return Result{Status::Success, u"Registered"};
}

Result USB::RemoveReadCallback() {
    removeReadCallback();
    return Result{Status::Success, u"Read callback was removed"};
}

void USB::removeReadCallback() {
    std::lock_guard lock(readCallbackLock);
    readCallback.store(nullptr);
}

void USB::RegisterDeviceRemovedCallback(DeviceRemovedCallback callback) {
    deviceRemovedCallback.store(
        callback ? std::make_shared<const DeviceRemovedCallback>(std::move(callback)) : nullptr);
}

}  // namespace Corvane
