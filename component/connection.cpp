#include "component/answers.h"
#include "component/fault_injection.h"
#include "component/usb.h"
#include "platform/devices/device_access_information.h"
#include "platform/devices/device_information.h"
#include "platform/devices/device_watcher.h"
#include "platform/runtime/core_dispatcher.h"
#include "platform/serial/data_reader.h"
#include "platform/serial/data_writer.h"
#include "platform/serial/serial_device.h"

namespace Corvane {

using namespace Platform;

async_operation<Result> USB::ConnectToDevice(std::shared_ptr<DeviceInformation> deviceInfo) {
    return connectToDevice(std::move(deviceInfo)).completion();
}

// An attempt tests for an open device, opens its own (the one wait, without any lock), sets it
// up under deviceLock, and answers once the lock is released. A failure anywhere gives back what
// the attempt made and is answered with its message.
task<Result> USB::connectToDevice(std::shared_ptr<DeviceInformation> deviceInfo) {
    if (device.load()) {
        co_return Answers::other_device_is_open();
    }
    ConnectionAttempt attempt;
    try {
        // The attempt keeps its instance alive until it has answered.
        auto self = shared_from_this();
        if (!deviceInfo) {
            throw hresult_error(errc::invalid_argument, Answers::null_record);
        }
        const auto id = deviceInfo->Id();
        attempt.device = co_await SerialDevice::FromIdAsync(id);
        // The answer is chosen under deviceLock, and given once the lock is released: whatever
        // the completion runs must not run inside the lock.
        const Result answer = setUpConnection(attempt, deviceInfo, id);
        co_return answer;
    } catch (...) {
        const auto failure = to_hresult_error(std::current_exception());
        giveBack(attempt);
        co_return Result{Status::Error, failure.message()};
    }
}

// Takes deviceLock for the whole setting-up, and chooses the answer under it.
Result USB::setUpConnection(ConnectionAttempt& attempt,
                            const std::shared_ptr<DeviceInformation>& deviceInfo,
                            const std::u16string& id) {
    std::lock_guard lock(deviceLock);
    // Two attempts can both pass the first test while they wait for their opens; the one that
    // finds a device set by the other gives its own device back.
    if (device.load()) {
        if (attempt.device) {
            attempt.device->Close();
        }
        return Answers::other_device_is_open();
    }
    device.store(attempt.device);
    if (!attempt.device) {
        return refusal(id);
    }
    configureLine(*attempt.device);
    deviceInformation.store(deviceInfo);
    watchForRemoval();
    openStreams(attempt);
    startReading();
    return Answers::connected();
}

// The two settings a connection makes, in this order; every other setting keeps the value the
// platform gives a newly opened device.
void USB::configureLine(SerialDevice& opened) {
    Faults::step(Faults::Step::BaudRate);
    opened.BaudRate(BaudRate);
    Faults::step(Faults::Step::IsDataTerminalReadyEnabled);
    opened.IsDataTerminalReadyEnabled(IsDataTerminalReadyEnabled);
}

// Under deviceLock. The watcher is made and subscribed on the first connection only, and started
// whenever it is not running.
void USB::watchForRemoval() {
    if (!deviceWatcher) {
        Faults::step(Faults::Step::CreateWatcher);
        const auto selector = SerialDevice::GetDeviceSelector();
        deviceWatcher = DeviceInformation::CreateWatcher(selector);
        // The watcher lives as long as the instance and holds it weakly: a strong hold would
        // keep an instance the host let go alive through its own watcher.
        deviceWatcher->Removed(
            [instance = weak_from_this()](std::shared_ptr<DeviceWatcher> sender,
                                          std::shared_ptr<DeviceInformationUpdate> update) {
                if (auto usb = instance.lock()) {
                    usb->onDeviceRemovedAsync(std::move(sender), std::move(update)).detach();
                }
            });
    }
    if (!watcherStarted) {
        Faults::step(Faults::Step::StartWatcher);
        deviceWatcher->Start();
        watcherStarted = true;
    }
}

// Under deviceLock. The writer first, then the reader; each is stored as soon as it exists, and
// kept in the attempt too, so that a later failure gives back exactly this attempt's own.
void USB::openStreams(ConnectionAttempt& attempt) {
    Faults::step(Faults::Step::DataWriter);
    attempt.writer = std::make_shared<DataWriter>(attempt.device->OutputStream());
    dataWriter.store(attempt.writer);
    attempt.writer->UnicodeEncoding(static_cast<Platform::UnicodeEncoding>(Encoding));
    Faults::step(Faults::Step::DataReader);
    // With a main view, the device is read on its thread, where its lines are delivered; without
    // one (or for a network port) the pool's reactor reads it.
    attempt.reader = std::make_shared<DataReader>(attempt.device->InputStream(),
                                                  CoreApplication::MainDispatcherOrNull());
    dataReader = attempt.reader;
}

// Under deviceLock; returns at once, with the read loop started on a worker.
void USB::startReading() {
    Faults::step(Faults::Step::BackgroundRead);
    backgroundRead(dataReader);
}

// Under deviceLock, when the platform did not open the device: the access status says why.
Result USB::refusal(const std::u16string& id) {
    Faults::step(Faults::Step::DeviceAccessInformation);
    switch (DeviceAccessInformation::CreateFromId(id)->CurrentStatus()) {
        case DeviceAccessStatus::DeniedByUser:
            return Answers::blocked_by_user(id);
        case DeviceAccessStatus::DeniedBySystem:
            return Answers::blocked_by_system(id);
        default:
            return Answers::unknown_refusal(id);
    }
}

// A failed attempt gives back what it opened, after deviceLock was released: a device dropped
// open would keep its exclusive hold and could never be opened again. Only this attempt's own
// device, writer and reader are cleared; a connection made by another attempt meanwhile stays.
void USB::giveBack(const ConnectionAttempt& attempt) {
    auto ours = attempt.device;
    device.compare_exchange_strong(ours, nullptr);
    if (attempt.reader) {
        stopReadLoop();
        attempt.reader->Close();
        std::lock_guard lock(deviceLock);
        if (dataReader == attempt.reader) {
            dataReader = nullptr;
        }
    }
    if (attempt.writer) {
        attempt.writer->Close();
        auto current = attempt.writer;
        dataWriter.compare_exchange_strong(current, nullptr);
    }
    if (attempt.device) {
        attempt.device->Close();
    }
}

}  // namespace Corvane
