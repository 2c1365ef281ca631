#pragma once

// What the lifecycle tests share: a main view pumped on a thread of its own (the application's
// user-interface thread), waits on operations with generous deadlines, a read-callback recorder,
// and a peer that reads the USB instance's connection fields.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "component/fault_injection.h"
#include "component/usb.h"
#include "platform/devices/device_information.h"
#include "platform/devices/device_watcher.h"
#include "platform/runtime/core_dispatcher.h"
#include "platform/serial/data_reader.h"
#include "platform/serial/data_writer.h"
#include "platform/serial/serial_device.h"
#include "tests/support/await.h"
#include "tests/support/eventually.h"
#include "tests/support/main_view.h"
#include "tests/support/virtual_ports.h"

namespace Corvane::Faults {

// Shows a step by its name in the messages of failed expectations.
inline void PrintTo(Step step, std::ostream* out) {
    *out << name_of(step);
}

}  // namespace Corvane::Faults

namespace Corvane::Testing {

using namespace std::chrono_literals;
constexpr auto deadline = 10s;

/// Reads the private connection state of an instance.
struct UsbInspector {
    explicit UsbInspector(USB& usb) : usb(usb) {}
    USB& usb;

    /// How many instances of USB this process has constructed.
    static std::uint64_t constructed() { return USB::constructed.load(); }

    std::vector<std::shared_ptr<Platform::DeviceInformation>> devices() {
        std::lock_guard lock(usb.devicesLock);
        return usb.devices;
    }
    std::shared_ptr<Platform::SerialDevice> device() { return usb.device.load(); }
    std::shared_ptr<Platform::DeviceInformation> deviceInformation() {
        return usb.deviceInformation.load();
    }
    std::shared_ptr<Platform::DeviceWatcher> deviceWatcher() {
        std::lock_guard lock(usb.deviceLock);
        return usb.deviceWatcher;
    }
    bool watcherStarted() {
        std::lock_guard lock(usb.deviceLock);
        return usb.watcherStarted;
    }
    bool hasReadCallback() { return usb.readCallback.load() != nullptr; }
    bool hasDeviceRemovedCallback() { return usb.deviceRemovedCallback.load() != nullptr; }
    bool backgroundReadStarted() { return usb.backgroundReadStarted.load(); }
    std::shared_ptr<Platform::DataWriter> dataWriter() { return usb.dataWriter.load(); }
    std::shared_ptr<Platform::DataReader> dataReader() {
        std::lock_guard lock(usb.deviceLock);
        return usb.dataReader;
    }
};

/// Names a case of a table of fault steps after its step ("CloseReader").
inline std::string step_param_name(const ::testing::TestParamInfo<Faults::Step>& info) {
    return std::string(Faults::name_of(info.param));
}

/// The application's main view, created and pumped on a thread of its own.
using UiThread = MainViewThread;

/// Waits for an operation; answers whether it completed in time.
template <class T>
bool wait(const Platform::async_operation<T>& operation,
          std::chrono::milliseconds limit = deadline) {
    return completes_within(operation, limit);
}

/// Waits for an operation and answers its value (or throws its failure).
template <class T>
auto await(const Platform::async_operation<T>& operation) {
    return result_of(operation, deadline);
}

/// Records the lines a read callback receives and the thread each arrived on. The record lives
/// as long as any callback made from it: an instance may outlive the test that registered it.
class LineRecorder {
  public:
    ReadCallback callback() {
        return [state = state_](const std::u16string& line) {
            std::lock_guard lock(state->mutex);
            state->lines.push_back(line);
            state->threads.push_back(std::this_thread::get_id());
            state->changed.notify_all();
        };
    }
    /// Waits until `count` lines arrived; answers all lines so far.
    std::vector<std::u16string> wait_for(std::size_t count) {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait_for(lock, deadline, [&] { return state_->lines.size() >= count; });
        return state_->lines;
    }
    std::vector<std::u16string> lines() {
        std::lock_guard lock(state_->mutex);
        return state_->lines;
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard lock(state_->mutex);
        return state_->threads;
    }

  private:
    struct state {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::u16string> lines;
        std::vector<std::thread::id> threads;
    };
    std::shared_ptr<state> state_ = std::make_shared<state>();
};

/// Counts calls of a removal callback and the thread of each. The record lives as long as any
/// callback made from it.
class RemovalRecorder {
  public:
    DeviceRemovedCallback callback(std::function<void()> also = {}) {
        return [state = state_, also] {
            if (also) {
                also();
            }
            std::lock_guard lock(state->mutex);
            state->threads.push_back(std::this_thread::get_id());
            state->changed.notify_all();
        };
    }
    bool wait_for(std::size_t count) {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, deadline,
                                        [&] { return state_->threads.size() >= count; });
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard lock(state_->mutex);
        return state_->threads;
    }

  private:
    struct state {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::thread::id> threads;
    };
    std::shared_ptr<state> state_ = std::make_shared<state>();
};

/// The base of the lifecycle tests: a virtual ports folder, a main view and a fresh instance.
class Lifecycle : public ::testing::Test {
  protected:
    ~Lifecycle() override {
        SetStepHook(nullptr);
        SetValueHook(nullptr);
        // The test's own callbacks go first: what they refer to is gone once the test ends.
        usb->RegisterDeviceRemovedCallback(nullptr);
        usb->RemoveReadCallback();
        usb->DisconnectDevice();
    }

    /// Adds a pty as a virtual port and answers its record.
    std::shared_ptr<Platform::DeviceInformation> add_port(const std::string& name, PtyPair& pty) {
        const auto id = ports.add(name, pty);
        return std::make_shared<Platform::DeviceInformation>(u16(id), u16(name),
                                                             Platform::DevicePropertyMap{});
    }

    Result connect(const std::shared_ptr<Platform::DeviceInformation>& record) {
        return await(usb->ConnectToDevice(record));
    }

    /// Whether the device of an identifier can be opened now, that is, nobody holds it.
    static bool can_open(const std::u16string& id) {
        auto opened = await(Platform::SerialDevice::FromIdAsync(id));
        if (!opened) {
            return false;
        }
        opened->Close();
        return true;
    }

    VirtualPortsFolder ports;
    UiThread ui;
    std::shared_ptr<USB> usb = USB::Create();
    UsbInspector inspect{*usb};
};

}  // namespace Corvane::Testing
