#include <exception>

#include "component/answers.h"
#include "component/fault_injection.h"
#include "component/usb.h"
#include "platform/devices/device_information.h"
#include "platform/runtime/resume.h"
#include "platform/serial/serial_device.h"

namespace Corvane {

using namespace Platform;

async_operation<std::shared_ptr<DeviceMap>> USB::GetDeviceList() {
    return getDevices().completion();
}

task<std::shared_ptr<DeviceMap>> USB::getDevices() {
    // The listing keeps its instance alive until it has refilled devices.
    auto self = shared_from_this();
    const auto caller = sync_context::current();
    const auto selector = SerialDevice::GetDeviceSelector();
    auto map = std::make_shared<DeviceMap>();
    // The ports are opened, named and closed on the worker that enumerated them: each open
    // there completes before FromIdAsync returns, so the whole run costs no hand-off between
    // threads, where returning to the caller's context after each port would cost two (and wait
    // behind whatever else a user-interface thread has to do). The worker returns to the
    // caller's context once, at the end, and completes there as it would have.
    std::exception_ptr failure;
    try {
        const auto collection =
            co_await resume_on_worker_after(DeviceInformation::FindAllAsync(selector, nullptr));
        // The listing's records are gathered here and stored whole, in one step under the lock:
        // filled in place one record at a time, two listings at once would mix their records.
        // A listing that fails part-way stores those it had reached, the one it failed on
        // included.
        std::vector<std::shared_ptr<DeviceInformation>> listed;
        listed.reserve(collection.size());
        try {
            for (const auto& information : collection) {
                listed.push_back(information);
                // Only one device is open at a time: each is opened, named and closed before the
                // next. The brief open relies on the locks alone to keep out a device another
                // program holds; connecting looks for its other holders too.
                auto opened = co_await resume_on_worker_after(SerialDevice::FromIdAsync(
                    information->Id(), SerialDevice::OpenPurpose::Naming));
                if (!opened) {
                    continue;
                }
                try {
                    auto portName = opened->PortName();
                    Faults::value(Faults::Value::PortName, portName);
                    map->Add(Answers::device_key(portName), information);
                } catch (...) {
                    opened->Close();
                    throw;
                }
                opened->Close();
            }
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard lock(devicesLock);
            devices.swap(listed);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    co_await resume_in(caller);
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return map;
}

}  // namespace Corvane
