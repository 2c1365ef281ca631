#include "component/fault_injection.h"
#include "component/usb.h"
#include "platform/devices/device_access_information.h"
#include "platform/devices/device_information.h"
#include "platform/devices/device_watcher.h"
#include "platform/serial/data_reader.h"
#include "platform/serial/data_writer.h"
#include "platform/serial/serial_device.h"

namespace Corvane {

using namespace Platform;

async_operation<Result> USB::ConnectToDevice(std::shared_ptr<DeviceInformation> deviceInfo) {
    return connectToDevice(std::move(deviceInfo)).completion();
}

task<Result> USB::connectToDevice(std::shared_ptr<DeviceInformation> deviceInfo) {
    if (device.load()) {
        co_return Result{Status::Error, u"Other device is open."};
    }
    std::shared_ptr<SerialDevice> opened;
    std::shared_ptr<DataWriter> writer;
    std::shared_ptr<DataReader> reader;
    try {
        // The attempt keeps its instance alive until it has answered.
        auto self = shared_from_this();
        if (!deviceInfo) {
            throw hresult_error(errc::invalid_argument, u"The device record is null");
        }
        const auto id = deviceInfo->Id();
        opened = co_await SerialDevice::FromIdAsync(id);

        // The answer is chosen under deviceLock, and given once the lock is released: whatever
        // the completion runs must not run inside the lock.
        const Result answer = [&]() -> Result {
            std::lock_guard lock(deviceLock);
            // Two attempts can both pass the first test while they wait for their opens; the one
            // that finds a device set by the other gives its own device back.
            if (device.load()) {
                if (opened) {
                    opened->Close();
                }
                return Result{Status::Error, u"Other device is open."};
            }
            device.store(opened);
            if (opened) {
                Faults::step("BaudRate");
                opened->BaudRate(BaudRate);
                Faults::step("IsDataTerminalReadyEnabled");
                opened->IsDataTerminalReadyEnabled(IsDataTerminalReadyEnabled);
                deviceInformation.store(deviceInfo);
                if (!deviceWatcher) {
                    Faults::step("CreateWatcher");
                    const auto selector = SerialDevice::GetDeviceSelector();
                    deviceWatcher = DeviceInformation::CreateWatcher(selector);
                    // The watcher lives as long as the instance and holds it weakly: a strong hold
                    // would keep an instance the host let go alive through its own watcher.
                    deviceWatcher->Removed([instance = weak_from_this()](
                                               std::shared_ptr<DeviceWatcher> sender,
                                               std::shared_ptr<DeviceInformationUpdate> update) {
                        if (auto usb = instance.lock()) {
                            usb->onDeviceRemovedAsync(std::move(sender), std::move(update))
                                .detach();
                        }
                    });
                }
                if (!watcherStarted) {
                    Faults::step("StartWatcher");
                    deviceWatcher->Start();
                    watcherStarted = true;
                }
                Faults::step("DataWriter");
                writer = std::make_shared<DataWriter>(opened->OutputStream());
                dataWriter.store(writer);
                writer->UnicodeEncoding(static_cast<Platform::UnicodeEncoding>(Encoding));
                Faults::step("DataReader");
                reader = std::make_shared<DataReader>(opened->InputStream());
                dataReader = reader;
                Faults::step("BackgroundRead");
                backgroundRead(dataReader);
                return Result{Status::Success, u"Connected"};
            }

            Faults::step("DeviceAccessInformation");
            const auto status = DeviceAccessInformation::CreateFromId(id)->CurrentStatus();
            switch (status) {
                case DeviceAccessStatus::DeniedByUser:
                    return Result{Status::Error,
                                  u"Access to the device was blocked by the user : " + id};
                case DeviceAccessStatus::DeniedBySystem:
                    return Result{Status::Error,
                                  u"Access to the device was blocked by the system : " + id};
                default:
                    return Result{Status::Error,
                                  u"Unknown error, possibly opened by another app : " + id};
            }
        }();
        co_return answer;
    } catch (...) {
        const auto failure = to_hresult_error(std::current_exception());
        // A failed attempt gives back what it opened: a device dropped open would keep its
        // exclusive hold and could never be opened again. Only this attempt's own device is
        // cleared; a connection made by another attempt meanwhile stays.
        auto ours = opened;
        device.compare_exchange_strong(ours, nullptr);
        if (reader) {
            stopReadLoop();
            reader->Close();
            std::lock_guard lock(deviceLock);
            if (dataReader == reader) {
                dataReader = nullptr;
            }
        }
        if (writer) {
            writer->Close();
            auto current = writer;
            dataWriter.compare_exchange_strong(current, nullptr);
        }
        if (opened) {
            opened->Close();
        }
        co_return Result{Status::Error, failure.message()};
    }
}

}  // namespace Corvane
