#include <optional>

#include "component/answers.h"
#include "component/fault_injection.h"
#include "component/usb.h"
#include "platform/devices/device_information.h"
#include "platform/devices/device_watcher.h"
#include "platform/runtime/core_dispatcher.h"
#include "platform/runtime/thread_pool.h"
#include "platform/serial/data_reader.h"
#include "platform/serial/data_writer.h"
#include "platform/serial/serial_device.h"

namespace Corvane {

using namespace Platform;

Result USB::DisconnectDevice() {
    auto answer = disconnect();
    waitForDelivery();
    return answer;
}

void USB::waitForDelivery() {
    // After deviceLock is released: the callback may call the instance (connect, disconnect),
    // which takes it. On the user-interface thread itself nothing is waited for: a callback that
    // disconnects is the delivery.
    std::unique_lock lock(deliveryLock);
    deliveryDone.wait(lock, [&] {
        return deliveriesRunning == 0 || deliveringThread == std::this_thread::get_id();
    });
}

Result USB::disconnect() {
    std::lock_guard lock(deviceLock);
    const auto current = device.load();
    if (!current) {
        return Answers::was_not_connected();
    }
    std::optional<hresult_error> failure;
    // Runs one teardown step. After a failed step the later ones still run, quietly: what they
    // close would otherwise stay open (a device dropped open keeps its exclusive hold), but the
    // answer stays the first failure's message.
    auto teardown = [&](Faults::Step step, auto&& action) {
        try {
            if (!failure) {
                Faults::step(step);
            }
            action();
        } catch (...) {
            if (!failure) {
                failure = to_hresult_error(std::current_exception());
            }
        }
    };
    teardown(Faults::Step::StopReading, [&] { stopReadLoop(); });
    teardown(Faults::Step::RemoveReadCallback, [&] { removeReadCallback(); });
    teardown(Faults::Step::CloseReader, [&] {
        auto reader = std::exchange(dataReader, nullptr);
        if (!reader) {
            throw hresult_error(errc::illegal_state, Answers::no_reader);
        }
        reader->Close();
    });
    teardown(Faults::Step::StopWatcher, [&] {
        if (!deviceWatcher) {
            throw hresult_error(errc::illegal_state, Answers::no_device_watcher);
        }
        deviceWatcher->Stop();
        watcherStarted = false;
    });
    teardown(Faults::Step::CloseWriter, [&] {
        if (auto writer = dataWriter.exchange(nullptr)) {
            // Lines held back to leave together go out before the writer closes.
            storeHeldBeforeClose(writer);
            writer->Close();
        }
    });
    teardown(Faults::Step::CloseDevice, [&] { current->Close(); });
    device.store(nullptr);
    if (failure) {
        return Result{Status::Error, failure->message()};
    }
    return Answers::disconnected();
}

void USB::disconnectRemoved(const std::shared_ptr<SerialDevice>& removed) {
    std::lock_guard lock(deviceLock);
    if (device.load() == removed) {
        disconnect();
    }
}

bool USB::claimRemoval(const std::shared_ptr<SerialDevice>& removed) {
    std::lock_guard lock(removalLock);
    const bool same =
        !removalClaimed.owner_before(removed) && !removed.owner_before(removalClaimed);
    if (same) {
        return false;
    }
    removalClaimed = removed;
    return true;
}

task<void> USB::onDeviceRemovedAsync(
    std::shared_ptr<DeviceWatcher> sender,
    std::shared_ptr<DeviceInformationUpdate> deviceInformationUpdate) {
    static_cast<void>(sender);
    try {
        // The instance is held weakly while the read loop hands its lines over, so that one the
        // host lets go meanwhile is reclaimed (and disconnects) then; from there on it is held
        // until the host has been told. Until this handler's first wait, its caller holds it.
        const std::weak_ptr<USB> instance = weak_from_this();
        const auto removed = device.load();
        if (!removed) {
            co_return;
        }
        const auto connected = deviceInformation.load();
        if (!deviceInformationUpdate || !connected ||
            deviceInformationUpdate->Id() != connected->Id()) {
            co_return;
        }
        // A notice names an Id, and the Id may have led to another device before: a port still
        // open on a board's previous plug (another instance that has not handled its unplug yet,
        // a listing) is reported under the Id that now leads to the board plugged in again. The
        // connection ends only when its own device is gone.
        if (removed->IsStillPresent()) {
            co_return;
        }
        // The connection ends later than the notice now (once its lines are handed over), so a
        // second notice of the same removal could pass the tests above meanwhile.
        if (!claimRemoval(removed)) {
            co_return;
        }
        // What the device sent before it went is the host's: every complete line that the
        // reader holds (a host that is behind may have megabytes of them waiting) is delivered,
        // in order, before the connection ends and the host hears of the removal. A host that
        // disconnects meanwhile ends the wait at once, as it ends any delivery.
        Faults::step(Faults::Step::HandOverLines);
        auto handedOver = handOverReceived(removed);
        if (!handedOver) {
            // Another notice of this removal is being handled, and tells the host.
            co_return;
        }
        co_await *handedOver;
        // From here on `this` is used only through `self`: the instance may have gone.
        auto self = instance.lock();
        if (!self) {
            co_return;
        }
        Faults::step(Faults::Step::RemovalDisconnect);
        self->disconnectRemoved(removed);
        auto dispatcher = CoreApplication::MainView()->CoreWindow()->Dispatcher();
        co_await dispatcher->RunAsync(CoreDispatcherPriority::High, [&self] {
            // The callback is read when the handler runs, so one the host replaced in the
            // meantime is the one called.
            if (auto callback = self->deviceRemovedCallback.load()) {
                CORVANE_EXPECT_OFF_REACTOR("the device removed callback");
                (*callback)();
            }
        });
    } catch (...) {
        // Nobody waits for this handler: a failure on the way to the host's callback, or of the
        // callback itself, is dropped here rather than left to end the process.
    }
}

}  // namespace Corvane
