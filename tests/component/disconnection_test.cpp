#include <latch>

#include "tests/component/lifecycle_fixture.h"

namespace Corvane::Testing {
namespace {

TEST_F(Lifecycle, DisconnectingWithoutADeviceChangesNothing) {
    LineRecorder lines;
    usb->RegisterReadCallback(lines.callback());
    EXPECT_EQ(usb->DisconnectDevice(), (Result{Status::Error, u"Device was not connected"}));
    EXPECT_TRUE(inspect.hasReadCallback());
}

TEST_F(Lifecycle, DisconnectingTearsDownAndKeepsWhatTheNextConnectionUses) {
    PtyPair pty;
    auto record = add_port("board", pty);
    ASSERT_EQ(connect(record).Status, Status::Success);
    LineRecorder lines;
    RemovalRecorder removals;
    usb->RegisterReadCallback(lines.callback());
    usb->RegisterDeviceRemovedCallback(removals.callback());
    const auto reader = inspect.dataReader();

    EXPECT_EQ(usb->DisconnectDevice(), (Result{Status::Success, u"Device has been disconnencted"}));
    EXPECT_EQ(usb->DisconnectDevice(), (Result{Status::Error, u"Device was not connected"}));
    EXPECT_FALSE(inspect.device());
    EXPECT_FALSE(inspect.dataReader());
    EXPECT_FALSE(inspect.dataWriter());
    EXPECT_FALSE(inspect.hasReadCallback());
    EXPECT_FALSE(inspect.backgroundReadStarted());
    EXPECT_TRUE(inspect.hasDeviceRemovedCallback());
    EXPECT_EQ(inspect.deviceInformation(), record);
    EXPECT_TRUE(inspect.deviceWatcher());
    EXPECT_FALSE(inspect.watcherStarted());
    // The device is released, and its line settings are as they were before.
    EXPECT_TRUE(can_open(record->Id()));
    const termios line = pty.settings();
    EXPECT_NE(line.c_lflag & ICANON, 0u);
    // Nothing that arrives now reaches anyone.
    pty.write("after\n");
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(lines.lines().empty());
    EXPECT_TRUE(removals.threads().empty());
}

TEST_F(Lifecycle, UnpluggingDisconnectsFirstThenCallsTheRemovalCallbackOnce) {
    PtyPair pty;
    ASSERT_EQ(connect(add_port("board", pty)).Status, Status::Success);
    Result write_answer, disconnect_answer;
    RemovalRecorder removals;
    usb->RegisterDeviceRemovedCallback(removals.callback([&] {
        auto written = usb->Write(u"too late");
        write_answer = written.get();
        disconnect_answer = usb->DisconnectDevice();
    }));
    pty.close_master();
    ASSERT_TRUE(removals.wait_for(1));
    EXPECT_EQ(removals.threads(), std::vector{ui.id()});
    EXPECT_EQ(write_answer, (Result{Status::Error, u"Device is not connected"}));
    EXPECT_EQ(disconnect_answer, (Result{Status::Error, u"Device was not connected"}));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(removals.threads().size(), 1u);
}

TEST_F(Lifecycle, UnpluggingWithoutARemovalCallbackStillDisconnects) {
    PtyPair pty;
    ASSERT_EQ(connect(add_port("board", pty)).Status, Status::Success);
    pty.close_master();
    EXPECT_TRUE(eventually([&] { return !inspect.device(); }));
}

TEST_F(Lifecycle, DeletingTheEntryOfTheConnectedPortIsAnUnplug) {
    PtyPair pty;
    ASSERT_EQ(connect(add_port("board", pty)).Status, Status::Success);
    RemovalRecorder removals;
    usb->RegisterDeviceRemovedCallback(removals.callback());
    ports.remove("board");
    ASSERT_TRUE(removals.wait_for(1));
    EXPECT_FALSE(inspect.device());
}

TEST_F(Lifecycle, UnpluggingAnotherPortChangesNothing) {
    PtyPair pty, other;
    auto record = add_port("board", pty);
    auto other_record = add_port("other", other);
    ASSERT_EQ(connect(record).Status, Status::Success);
    RemovalRecorder removals;
    usb->RegisterDeviceRemovedCallback(removals.callback());
    // A watcher of the test's own tells when the platform has reported the other port's removal.
    auto watcher =
        Platform::DeviceInformation::CreateWatcher(Platform::SerialDevice::GetDeviceSelector());
    std::latch seen(1);
    watcher->Removed([&](auto, std::shared_ptr<Platform::DeviceInformationUpdate> update) {
        if (update->Id() == other_record->Id()) {
            seen.count_down();
        }
    });
    watcher->Start();
    // Unplugged and held by nobody: the kernel deletes the pty's node.
    other.close_master();
    other.close_slave();
    ASSERT_TRUE(eventually([&] { return seen.try_wait(); }));
    std::this_thread::sleep_for(200ms);
    watcher->Stop();
    EXPECT_TRUE(inspect.device());
    EXPECT_TRUE(removals.threads().empty());
    EXPECT_EQ(await(usb->Write(u"still here")), (Result{Status::Success, u"10 bytes written"}));
}

TEST_F(Lifecycle, APortStillOpenOnTheDeviceAnEntryHadBeforeIsNoRemovalOfTheNewOne) {
    // Another part of the host (an instance that has not handled its unplug yet, a listing)
    // still holds the device the entry led to before the board was plugged again; the
    // connection to the device the entry leads to now is not the one that went.
    PtyPair before, now;
    ports.add("board", before);
    auto old_port = await(Platform::SerialDevice::FromIdAsync(u16(ports.entry_path("board"))));
    ASSERT_TRUE(old_port);
    ports.remove("board");
    auto record = add_port("board", now);
    RemovalRecorder removals;
    usb->RegisterDeviceRemovedCallback(removals.callback());
    LineRecorder lines;
    usb->RegisterReadCallback(lines.callback());
    ASSERT_EQ(connect(record).Status, Status::Success);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(inspect.device()) << "disconnected by the old device's removal";
    EXPECT_TRUE(removals.threads().empty());
    now.write("still here\n");
    EXPECT_EQ(lines.wait_for(1), std::vector<std::u16string>{u"still here"});
    // Its own unplug is still heard, once.
    now.close_master();
    ports.remove("board");
    EXPECT_TRUE(removals.wait_for(1));
    EXPECT_FALSE(inspect.device());
    old_port->Close();
}

TEST_F(Lifecycle, UnpluggingWhileDisconnectedChangesNothing) {
    PtyPair pty;
    auto record = add_port("board", pty);
    ASSERT_EQ(connect(record).Status, Status::Success);
    ASSERT_EQ(usb->DisconnectDevice().Status, Status::Success);
    RemovalRecorder removals;
    usb->RegisterDeviceRemovedCallback(removals.callback());
    pty.close_master();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(removals.threads().empty());
}

TEST_F(Lifecycle, ARemovalCallbackMayConnectAgain) {
    PtyPair pty, spare;
    ASSERT_EQ(connect(add_port("board", pty)).Status, Status::Success);
    auto spare_record = add_port("spare", spare);
    std::promise<Result> reconnected;
    // Connect from the callback, and take the answer once it arrives.
    usb->RegisterDeviceRemovedCallback([&] {
        auto op = usb->ConnectToDevice(spare_record);
        op.on_completed([&reconnected, op] { reconnected.set_value(op.get()); });
    });
    pty.close_master();
    auto answer = reconnected.get_future();
    ASSERT_EQ(answer.wait_for(deadline), std::future_status::ready);
    EXPECT_EQ(answer.get(), (Result{Status::Success, u"Connected"}));
    EXPECT_EQ(inspect.deviceInformation(), spare_record);
    // The callback refers to this test's promise: it goes before the spare port does.
    usb->RegisterDeviceRemovedCallback(nullptr);
}

TEST_F(Lifecycle, AReplacedRemovalCallbackIsNotCalled) {
    PtyPair pty;
    ASSERT_EQ(connect(add_port("board", pty)).Status, Status::Success);
    RemovalRecorder old_one, new_one;
    usb->RegisterDeviceRemovedCallback(old_one.callback());
    // The user-interface thread is busy while the removal is handled, and the host replaces the
    // callback before the scheduled handler runs.
    std::latch busy(1), release(1);
    std::thread blocker([&] {
        ui.run([&] {
            busy.count_down();
            release.wait();
        });
    });
    busy.wait();
    pty.close_master();
    ASSERT_TRUE(eventually([&] { return !inspect.device(); }));
    usb->RegisterDeviceRemovedCallback(new_one.callback());
    release.count_down();
    blocker.join();
    ASSERT_TRUE(new_one.wait_for(1));
    EXPECT_TRUE(old_one.threads().empty());
}

TEST_F(Lifecycle, AHostDisconnectingDuringTheRemovalStillHearsOfIt) {
    PtyPair pty;
    ASSERT_EQ(connect(add_port("board", pty)).Status, Status::Success);
    RemovalRecorder removals;
    usb->RegisterDeviceRemovedCallback(removals.callback());
    Result host_answer;
    // The hook runs in the removal handler after its test of the device and before its own
    // disconnection: the host disconnects just then.
    SetStepHook([&](Faults::Step step) {
        if (step == Faults::Step::RemovalDisconnect) {
            host_answer = usb->DisconnectDevice();
        }
    });
    pty.close_master();
    ASSERT_TRUE(removals.wait_for(1));
    SetStepHook(nullptr);
    EXPECT_EQ(host_answer, (Result{Status::Success, u"Device has been disconnencted"}));
    EXPECT_EQ(removals.threads(), std::vector{ui.id()});
}

TEST_F(Lifecycle, AReadCallbackThatDisconnectsDuringARemovalDoesNotDeadlock) {
    PtyPair pty;
    ASSERT_EQ(connect(add_port("board", pty)).Status, Status::Success);
    RemovalRecorder removals;
    usb->RegisterDeviceRemovedCallback(removals.callback());
    std::promise<void> removal_inside;
    std::atomic<int> hand_overs{0};
    // The removal, on the watcher's thread, has begun: it waits for the read loop to hand over
    // the lines received, while the read callback is running on the user-interface thread.
    SetStepHook([&](Faults::Step step) {
        if (step == Faults::Step::HandOverLines && hand_overs++ == 0) {
            removal_inside.set_value();
        }
    });
    std::promise<Result> answered;
    std::atomic<bool> removal_seen{false};
    usb->RegisterReadCallback([&](const std::u16string&) {
        pty.close_master();
        removal_seen.store(removal_inside.get_future().wait_for(deadline) ==
                           std::future_status::ready);
        answered.set_value(usb->DisconnectDevice());
    });
    pty.write("disconnect me\n");
    auto answer = answered.get_future();
    ASSERT_EQ(answer.wait_for(deadline), std::future_status::ready) << "deadlocked";
    EXPECT_TRUE(removal_seen.load());
    // The removal waited for the line being delivered, so the host's own disconnection is the
    // one that tore the connection down; the host still hears of the removal.
    EXPECT_EQ(answer.get(), (Result{Status::Success, u"Device has been disconnencted"}));
    EXPECT_TRUE(removals.wait_for(1));
    SetStepHook(nullptr);
    EXPECT_EQ(removals.threads(), std::vector{ui.id()});
}

TEST_F(Lifecycle, ADisconnectionOnAnotherThreadAnswersOnlyOnceTheLineBeingDeliveredIsDone) {
    PtyPair pty;
    ASSERT_EQ(connect(add_port("board", pty)).Status, Status::Success);
    std::latch entered(1);
    std::latch disconnecting(1);
    std::atomic<bool> done{false};
    std::atomic<int> calls{0};
    // The callback is still running, on the user-interface thread, when the host disconnects on
    // its own thread; a host that frees what its callback uses once DisconnectDevice has
    // answered relies on it having returned by then.
    usb->RegisterReadCallback([&](const std::u16string&) {
        if (calls++ > 0) {
            return;
        }
        entered.count_down();
        disconnecting.wait();
        std::this_thread::sleep_for(100ms);
        done.store(true);
    });
    pty.write("one\ntwo\n");
    entered.wait();
    disconnecting.count_down();
    EXPECT_EQ(usb->DisconnectDevice(), (Result{Status::Success, u"Device has been disconnencted"}));
    EXPECT_TRUE(done.load()) << "DisconnectDevice answered while the read callback was running";
    // The rest of the batch is not delivered after the disconnection.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls.load(), 1);
}

class FailedTeardown : public Lifecycle, public ::testing::WithParamInterface<Faults::Step> {};

TEST_P(FailedTeardown, ClosesWhatTheFailedStepSkipped) {
    PtyPair pty;
    auto record = add_port("board", pty);
    ASSERT_EQ(connect(record).Status, Status::Success);
    const auto failing = GetParam();
    SetStepHook([failing](Faults::Step step) {
        if (step == failing) {
            throw Platform::hresult_error(Platform::errc::failed, u"teardown failed");
        }
    });
    EXPECT_EQ(usb->DisconnectDevice(), (Result{Status::Error, u"teardown failed"}));
    SetStepHook(nullptr);
    EXPECT_FALSE(inspect.device());
    // A watcher whose own stop failed is still running, and says so.
    EXPECT_EQ(inspect.watcherStarted(), failing == Faults::Step::StopWatcher);
    if (failing == Faults::Step::CloseDevice) {
        // A device whose own close failed is closed once its last holder lets go of it, and the
        // read loop, ending on another thread, may be that holder (under load it was, now and
        // then, a moment after DisconnectDevice answered).
        EXPECT_TRUE(eventually([&] { return can_open(record->Id()); }));
    } else {
        EXPECT_TRUE(can_open(record->Id()));
    }
    EXPECT_EQ(connect(record), (Result{Status::Success, u"Connected"}));
}

INSTANTIATE_TEST_SUITE_P(Lifecycle, FailedTeardown,
                         ::testing::Values(Faults::Step::StopReading,
                                           Faults::Step::RemoveReadCallback,
                                           Faults::Step::CloseReader, Faults::Step::StopWatcher,
                                           Faults::Step::CloseWriter, Faults::Step::CloseDevice),
                         step_param_name);

TEST_F(Lifecycle, ARemovalWithoutAMainViewStillDisconnectsAndEndsNothing) {
    PtyPair pty;
    ASSERT_EQ(connect(add_port("board", pty)).Status, Status::Success);
    RemovalRecorder removals;
    usb->RegisterDeviceRemovedCallback(removals.callback());
    Platform::CoreApplication::CloseMainView();
    pty.close_master();
    EXPECT_TRUE(eventually([&] { return !inspect.device(); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(removals.threads().empty());
}

TEST_F(Lifecycle, AnInstanceLetGoWhileConnectedDisconnects) {
    PtyPair pty;
    auto record = add_port("board", pty);
    auto own = USB::Create();
    ASSERT_EQ(await(own->ConnectToDevice(record)).Status, Status::Success);
    LineRecorder lines;
    own->RegisterReadCallback(lines.callback());
    std::weak_ptr<USB> watch = own;
    own.reset();
    // The read loop and the watcher hold the instance weakly: it is reclaimed at once, and its
    // finaliser releases the device.
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(can_open(record->Id()));
    pty.write("nobody\n");
    pty.close_master();
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(lines.lines().empty());
}

TEST_F(Lifecycle, APendingConnectionKeepsItsInstance) {
    PtyPair pty;
    auto record = add_port("board", pty);
    auto own = USB::Create();
    auto attempt = own->ConnectToDevice(record);
    std::weak_ptr<USB> watch = own;
    own.reset();
    EXPECT_EQ(await(attempt), (Result{Status::Success, u"Connected"}));
    // Once the attempt has answered, nothing holds the instance but the host: it is gone, and
    // so is its connection.
    EXPECT_TRUE(eventually([&] { return watch.expired(); }));
    EXPECT_TRUE(eventually([&] { return can_open(record->Id()); }));
}

}  // namespace
}  // namespace Corvane::Testing
