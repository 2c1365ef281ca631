/*
 * Runs connection attempts against pseudo-terminal ports and checks both the answer and what the
 * instance holds afterwards. A test usually takes a record from `add_port`, awaits `connect`,
 * compares the `Result` with its exact text, then looks through `inspect` at the device, watcher,
 * reader and writer. `can_open` tells from outside whether a port is held or free, which shows
 * that a refused or failed attempt kept nothing. Failures are forced by a second holder of the
 * port, by a descriptor limit, or by a step hook that throws in the middle of connecting.
 */
#include <termios.h>

#include <gmock/gmock.h>

#include "platform/devices/device_access_information.h"
#include "tests/component/lifecycle_fixture.h"
#include "tests/component/line_speed.h"
#include "tests/support/descriptor_limit.h"

namespace Corvane::Testing {
namespace {

using Platform::DeviceAccessInformation;
using Platform::DeviceAccessStatus;

TEST_F(Lifecycle, ConnectingSetsUpTheWholeConnection) {
    PtyPair pty;
    auto record = add_port("board", pty);
    EXPECT_EQ(connect(record), (Result{Status::Success, u"Connected"}));

    EXPECT_TRUE(inspect.device());
    // Compares shared pointers: the instance keeps the very record it was given, not an equal
    // copy.
    EXPECT_EQ(inspect.deviceInformation(), record);
    EXPECT_TRUE(inspect.deviceWatcher());
    EXPECT_TRUE(inspect.watcherStarted());
    EXPECT_TRUE(inspect.dataWriter());
    EXPECT_TRUE(inspect.dataReader());
    EXPECT_TRUE(inspect.backgroundReadStarted());
    EXPECT_EQ(inspect.dataWriter()->UnicodeEncoding(), Platform::UnicodeEncoding::Utf8);
    EXPECT_EQ(inspect.device()->BaudRate(), 115200u);
    EXPECT_TRUE(inspect.device()->IsDataTerminalReadyEnabled());
    // The line runs raw at 115200 as the kernel sees it.
    EXPECT_EQ(line_speed(pty.master()), 115200u);
    const termios line = pty.settings();
    // With ICANON off, bytes are handed over without waiting for a line end; with ECHO off, what
    // the board sends is not sent back to it.
    EXPECT_EQ(line.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    // Connecting takes the device: nobody else can open it now.
    EXPECT_FALSE(can_open(record->Id()));
}

// What a board sent before the connection (while nobody had the port, and while a listing held
// it for a moment) never reaches the read callback, glued to the first fresh line or otherwise.
TEST_F(Lifecycle, TheFirstLineAfterConnectingIsOneTheBoardSentSince) {
    PtyPair pty;
    ports.add("board", pty);
    LineRecorder lines;
    // Registered before connecting, so that a stale line delivered during the connection would be
    // recorded too.
    usb->RegisterReadCallback(lines.callback());
    pty.write("reading 396: 2");
    auto map = await(usb->GetDeviceList());
    ASSERT_EQ(map->Size(), 1u);
    // Completes the line begun before the listing and leaves "$6=" unfinished. Were the old bytes
    // kept, the first line would be "reading 396: 21.5"; were only the unfinished tail kept, it
    // would be "$6=id: board".
    pty.write("1.5\nreading 397: 21.6\n$6=");
    EXPECT_EQ(connect(map->Entries()[0].second), (Result{Status::Success, u"Connected"}));
    pty.write("id: board\n");
    EXPECT_EQ(lines.wait_for(1), std::vector<std::u16string>{u"id: board"});
}

// Out of descriptors, connecting answers that, not "possibly opened by another app", and a
// listing ends in error rather than leaving the port out.
TEST_F(Lifecycle, RunningOutOfDescriptorsIsAnsweredAsSuch) {
    PtyPair pty;
    auto record = add_port("board", pty);
    // Shows that the port opens normally, so the failure below comes from the limit alone.
    ASSERT_TRUE(can_open(record->Id()));
    Testing::DescriptorLimit limit;
    auto connecting = usb->ConnectToDevice(record);
    auto listing = usb->GetDeviceList();
    // Both operations must end while the limit holds. The outcome is stored and asserted only
    // after `restore`, so a failed wait does not leave the test with the limit still in force.
    const bool done = wait(connecting) && wait(listing);
    limit.restore();
    ASSERT_TRUE(done);
    const Result answer = connecting.get();
    EXPECT_EQ(answer.Status, Status::Error);
    EXPECT_THAT(narrow(answer.Payload), ::testing::HasSubstr("Too many open files"));
    EXPECT_EQ(listing.status(), Platform::AsyncStatus::Error);
    EXPECT_FALSE(inspect.device());
    // The same record connects once descriptors are available, so the failed attempt left nothing
    // in the way.
    EXPECT_EQ(connect(record), (Result{Status::Success, u"Connected"}));
}

TEST_F(Lifecycle, ConnectingWhileConnectedAnswersOtherDeviceIsOpen) {
    PtyPair pty, other;
    auto record = add_port("board", pty);
    auto second = add_port("other", other);
    ASSERT_EQ(connect(record).Status, Status::Success);
    const auto device = inspect.device();
    // The connected record itself is refused just like a different one, and neither request
    // disturbs the device already open.
    for (const auto& request : {record, second}) {
        EXPECT_EQ(connect(request), (Result{Status::Error, u"Other device is open."}));
        EXPECT_EQ(inspect.device(), device);
        EXPECT_EQ(inspect.deviceInformation(), record);
    }
    EXPECT_TRUE(can_open(second->Id()));
}

TEST_F(Lifecycle, ADeviceThatIsNotOpenedIsAnsweredByItsAccessStatus) {
    PtyPair pty;
    auto record = add_port("board", pty);
    // The platform refuses to open a device another opener holds.
    auto holder = await(Platform::SerialDevice::FromIdAsync(record->Id()));
    // The holder stays open through all the cases, so each attempt fails to open the port and the
    // access status only selects the text. The value 42 matches no named status and falls to the
    // "Unknown error" answer.
    ASSERT_TRUE(holder);
    const struct {
        DeviceAccessStatus status;
        std::u16string prefix;
    } cases[] = {
        {DeviceAccessStatus::DeniedByUser, u"Access to the device was blocked by the user : "},
        {DeviceAccessStatus::DeniedBySystem, u"Access to the device was blocked by the system : "},
        {DeviceAccessStatus::Allowed, u"Unknown error, possibly opened by another app : "},
        {DeviceAccessStatus::Unspecified, u"Unknown error, possibly opened by another app : "},
        {static_cast<DeviceAccessStatus>(42), u"Unknown error, possibly opened by another app : "},
    };
    for (const auto& c : cases) {
        // Linux has no consent prompt, so the seam stands in for the statuses it cannot produce.
        DeviceAccessInformation::SetStatusOverride(
            [&c](std::u16string_view) { return std::optional(c.status); });
        EXPECT_EQ(connect(record), (Result{Status::Error, c.prefix + record->Id()}));
        EXPECT_FALSE(inspect.device());
        EXPECT_FALSE(inspect.deviceInformation());
        EXPECT_FALSE(inspect.deviceWatcher());
    }
    // The override refers to an entry of `cases`, so it has to be gone before that array is.
    DeviceAccessInformation::SetStatusOverride(nullptr);
    // Without the seam the platform's own status of a held pty is Allowed.
    EXPECT_EQ(connect(record),
              (Result{Status::Error,
                      u"Unknown error, possibly opened by another app : " + record->Id()}));
    holder->Close();
}

TEST_F(Lifecycle, ANullRecordIsAnsweredWithTheFailure) {
    const auto answer = connect(nullptr);
    EXPECT_EQ(answer.Status, Status::Error);
    // Only the presence of a text is required here; its wording is left open.
    EXPECT_FALSE(answer.Payload.empty());
    EXPECT_FALSE(inspect.device());
}

TEST_F(Lifecycle, AMissingDeviceIsAnsweredWithItsAccessStatus) {
    // The record is built by hand for a name never added to `ports`, so there is no device behind
    // its path.
    auto record = std::make_shared<Platform::DeviceInformation>(
        u16(ports.entry_path("gone")), u"gone", Platform::DevicePropertyMap{});
    EXPECT_EQ(connect(record),
              (Result{Status::Error,
                      u"Unknown error, possibly opened by another app : " + record->Id()}));
}

TEST_F(Lifecycle, ReconnectingReusesTheWatcherAndSetsTheLineAgain) {
    PtyPair pty;
    auto record = add_port("board", pty);
    RemovalRecorder removals;
    // Registered once, ahead of both connections, so a watcher subscribed again on reconnecting
    // would show up as a second call.
    usb->RegisterDeviceRemovedCallback(removals.callback());
    ASSERT_EQ(connect(record).Status, Status::Success);
    const auto watcher = inspect.deviceWatcher();
    const auto writer = inspect.dataWriter();
    const auto reader = inspect.dataReader();
    ASSERT_EQ(usb->DisconnectDevice().Status, Status::Success);
    // Something else slows the line down between the connections.
    termios slow = pty.settings();
    cfsetspeed(&slow, B9600);
    // The two ends of a pseudo-terminal share their line settings, so setting 9600 on the master
    // changes what the next connection finds. Reading 115200 afterwards proves that connecting set
    // the speed again.
    ASSERT_EQ(tcsetattr(pty.master(), TCSANOW, &slow), 0);

    ASSERT_EQ(connect(record), (Result{Status::Success, u"Connected"}));
    EXPECT_EQ(inspect.deviceWatcher(), watcher);
    EXPECT_TRUE(inspect.watcherStarted());
    EXPECT_NE(inspect.dataWriter(), writer);
    EXPECT_NE(inspect.dataReader(), reader);
    EXPECT_EQ(line_speed(pty.master()), 115200u);
    EXPECT_TRUE(inspect.device()->IsDataTerminalReadyEnabled());

    // Subscribed once: one unplug is one removal callback.
    pty.close_master();
    ASSERT_TRUE(removals.wait_for(1));
    ASSERT_TRUE(eventually([&] { return !inspect.device(); }));
    // `wait_for(1)` returns at the first removal; the pause gives a surplus one time to arrive
    // before the count.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(removals.threads().size(), 1u);
}

TEST_F(Lifecycle, OverlappingAttemptsLeaveOneConnectionAndNoDeviceWithoutOwner) {
    for (int round = 0; round < 10; ++round) {
        PtyPair a, b;
        auto ra = add_port("a" + std::to_string(round), a);
        auto rb = add_port("b" + std::to_string(round), b);
        // Both attempts pass the first test before either has opened its device.
        auto first = usb->ConnectToDevice(ra);
        auto second = usb->ConnectToDevice(rb);
        // Both attempts are already running, so awaiting them in turn does not serialize them.
        // Either may win, hence the count below instead of a fixed winner.
        const Result answers[] = {await(first), await(second)};
        int connected = 0;
        for (const auto& answer : answers) {
            if (answer.Status == Status::Success) {
                ++connected;
            } else {
                EXPECT_EQ(answer, (Result{Status::Error, u"Other device is open."}));
            }
        }
        EXPECT_EQ(connected, 1);
        ASSERT_EQ(usb->DisconnectDevice().Status, Status::Success);
        // Neither device was left open by the attempt that lost.
        EXPECT_TRUE(can_open(ra->Id()));
        // The winner has just disconnected, so a port still held here could only belong to the
        // losing attempt.
        EXPECT_TRUE(can_open(rb->Id()));
    }
}

// The parameter names the step of connecting at which the hook throws.
class FailedAttempt : public Lifecycle, public ::testing::WithParamInterface<const char*> {};

TEST_P(FailedAttempt, GivesBackWhatItOpened) {
    PtyPair pty;
    auto record = add_port("board", pty);
    const std::string failing = GetParam();
    SetStepHook([failing](std::string_view step) {
        if (step == failing) {
            throw Platform::hresult_error(Platform::errc::failed, u"injected failure");
        }
    });
    // The text of the injected exception comes back as the payload: connecting turns a failure
    // into an answer and does not throw to its caller.
    EXPECT_EQ(connect(record), (Result{Status::Error, u"injected failure"}));
    // Must come before the second attempt, which would otherwise fail at the same step.
    SetStepHook(nullptr);
    EXPECT_FALSE(inspect.device());
    EXPECT_FALSE(inspect.dataWriter());
    EXPECT_FALSE(inspect.dataReader());
    // The device is free again, and the instance connects to it normally.
    EXPECT_TRUE(can_open(record->Id()));
    EXPECT_EQ(connect(record), (Result{Status::Success, u"Connected"}));
    LineRecorder lines;
    usb->RegisterReadCallback(lines.callback());
    // A delivered line proves more than the "Connected" answer: the read loop of the second
    // connection really runs.
    pty.write("still reading\n");
    EXPECT_EQ(lines.wait_for(1), std::vector<std::u16string>{u"still reading"});
}

// Each string must equal a step name reported to the hook. With a name that no step reports,
// nothing throws and the attempt connects, failing the test. The strings also become test name
// suffixes, so they must be unique and limited to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Lifecycle, FailedAttempt,
                         ::testing::Values("BaudRate", "IsDataTerminalReadyEnabled",
                                           "CreateWatcher", "StartWatcher", "DataWriter",
                                           "DataReader", "BackgroundRead"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(Lifecycle, AFailedAccessQueryIsAnsweredWithTheFailure) {
    PtyPair pty;
    auto record = add_port("board", pty);
    // Holding the port makes opening fail, which is what leads connecting to ask for the access
    // status, where the hook throws.
    auto holder = await(Platform::SerialDevice::FromIdAsync(record->Id()));
    SetStepHook([](std::string_view step) {
        if (step == "DeviceAccessInformation") {
            throw Platform::hresult_error(Platform::errc::failed, u"no access information");
        }
    });
    EXPECT_EQ(connect(record), (Result{Status::Error, u"no access information"}));
    EXPECT_FALSE(inspect.device());
    holder->Close();
}

}  // namespace
}  // namespace Corvane::Testing
