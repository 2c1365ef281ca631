#include "component/fault_injection.h"
#include "component/usb.h"
#include "platform/device_information.h"
#include "platform/serial_device.h"

namespace Corvane {

using namespace Platform;

async_operation<std::shared_ptr<DeviceMap>> USB::GetDeviceList() {
    return getDevices().completion();
}

task<std::shared_ptr<DeviceMap>> USB::getDevices() {
    // The listing keeps its instance alive until it has refilled devices.
    auto self = shared_from_this();
    const auto selector = SerialDevice::GetDeviceSelector();
    auto map = std::make_shared<DeviceMap>();
    const auto collection = co_await DeviceInformation::FindAllAsync(selector, nullptr);
    {
        std::lock_guard lock(devicesLock);
        devices.clear();
    }
    for (const auto& information : collection) {
        {
            std::lock_guard lock(devicesLock);
            devices.push_back(information);
        }
        // Only one device is open at a time: each is opened, named and closed before the next.
        auto opened = co_await SerialDevice::FromIdAsync(information->Id());
        if (!opened) {
            continue;
        }
        try {
            auto portName = opened->PortName();
            Faults::value("PortName", portName);
            map->Add(u"Port: " + portName, information);
        } catch (...) {
            opened->Close();
            throw;
        }
        opened->Close();
    }
    co_return map;
}

}  // namespace Corvane
