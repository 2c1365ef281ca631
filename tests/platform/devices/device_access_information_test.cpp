// DeviceAccessInformation: what the system would answer an opener, and the test seam.

#include "platform/devices/device_access_information.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/serial/serial_device.h"
#include "tests/support/await.h"
#include "tests/support/rerun.h"
#include "tests/support/virtual_ports.h"

namespace Corvane::Platform {
namespace {

using Testing::PtyPair;
using Testing::u16;
using Testing::VirtualPortsFolder;

// Asks for the access status of a device id and compares it with what an opener would meet: ports
// that can be opened, paths that are no serial device, a port already held, and one the caller has
// no permission to open. status_of creates a new DeviceAccessInformation for each question, so no
// answer is carried over from an earlier object. The permission case needs two processes: a test
// running as root prepares the pty and starts this binary again as an unprivileged user, and the
// child test does the checking.
DeviceAccessStatus status_of(const std::string& id) {
    return DeviceAccessInformation::CreateFromId(u16(id))->CurrentStatus();
}

TEST(DeviceAccessTest, AnswersWhatTheSystemWouldAnswer) {
    VirtualPortsFolder folder;
    PtyPair pty;
    // Lies beside the folder, not in it, so the test removes it itself at the end.
    const std::string regular = folder.path() + "-file";
    std::ofstream(regular) << "x";
    const struct {
        const char* what;
        std::string id;
        DeviceAccessStatus expected;
    } cases[] = {
        {"a pty entry", folder.add("board", pty), DeviceAccessStatus::Allowed},
        {"the pty's node", pty.slave_path(), DeviceAccessStatus::Allowed},
        {"a missing path", folder.path() + "/missing", DeviceAccessStatus::Unspecified},
        {"a regular file", regular, DeviceAccessStatus::Unspecified},
        {"a character device that is no tty", "/dev/null", DeviceAccessStatus::Unspecified},
        {"a relative path", "dev/null", DeviceAccessStatus::Unspecified},
        {"nothing", "", DeviceAccessStatus::Unspecified},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(status_of(c.id), c.expected) << c.what;
    }
    ::unlink(regular.c_str());
}

// Held by another opener is no access matter: the component then answers "possibly opened by
// another app".
TEST(DeviceAccessTest, HeldDeviceIsStillAllowed) {
    VirtualPortsFolder folder;
    PtyPair pty;
    const std::string id = folder.add("board", pty);
    // Kept in a variable so that the port stays open while the status is asked.
    auto device = Testing::result_of(SerialDevice::FromIdAsync(u16(id)));
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(status_of(id), DeviceAccessStatus::Allowed);
}

TEST(DeviceAccessTest, OverrideAnswersForTheIdsItKnowsUntilRemoved) {
    VirtualPortsFolder folder;
    PtyPair pty;
    const std::string id = folder.add("board", pty);
    for (auto status : {DeviceAccessStatus::DeniedByUser, DeviceAccessStatus::DeniedBySystem,
                        DeviceAccessStatus::Unspecified, DeviceAccessStatus::Allowed}) {
        // The status is captured by value for this round, but id by reference, so the override
        // must be gone before this test returns. Answering nullopt passes the question on to the
        // system.
        DeviceAccessInformation::SetStatusOverride(
            [&, status](std::u16string_view asked) -> std::optional<DeviceAccessStatus> {
                if (asked == u16(id)) {
                    return status;
                }
                return std::nullopt;
            });
        EXPECT_EQ(status_of(id), status);
        // Other ids still get the system's answer.
        EXPECT_EQ(status_of(folder.path() + "/missing"), DeviceAccessStatus::Unspecified);
    }
    // Without this, later tests would still reach the lambda and its reference to an id that no
    // longer exists.
    DeviceAccessInformation::SetStatusOverride(nullptr);
    EXPECT_EQ(status_of(id), DeviceAccessStatus::Allowed);
}

// The child side: an unprivileged process asks about, and tries to open, a device only root may
// open.
TEST(DeviceAccessChild, UnprivilegedViewOfARootOnlyDevice) {
    const auto role = Testing::child_role();
    if (!role || role->rfind("access:", 0) != 0) {
        GTEST_SKIP() << "runs only as a child of another test";
    }
    // Drops the 7 characters of "access:", so "access:/ports/board" leaves "/ports/board".
    const std::string id = role->substr(7);
    ASSERT_NE(::geteuid(), 0u);
    EXPECT_EQ(status_of(id), DeviceAccessStatus::DeniedBySystem);
    // The real open must agree with the status: it yields no device.
    EXPECT_EQ(Testing::result_of(SerialDevice::FromIdAsync(u16(id))), nullptr);
    Testing::report_child_ran();
}

TEST(DeviceAccessTest, DeviceTheCallerMayNotOpenIsDeniedBySystem) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to start a child that drops to nobody";
    }
    VirtualPortsFolder folder;
    PtyPair pty;
    // The folder may be searched by anyone; the pty belongs to root, mode 0600.
    ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(pty.slave_path().c_str(), 0600), 0);
    const std::string id = folder.add("board", pty);
    // The child gets its role and the id through one environment variable, and without it the
    // child test skips itself.
    const auto outcome = Testing::run_test_in_child(
        "DeviceAccessChild.UnprivilegedViewOfARootOnlyDevice",
        {std::string(Testing::child_role_variable) + "=access:" + id}, true);
    if (!outcome.started) {
        GTEST_SKIP() << "could not run this binary as nobody: " << outcome.why_not_started;
    }
    // Exit code 0 alone is not enough, as a skipped child test also exits with 0; ran shows that
    // it reached its last line.
    EXPECT_TRUE(outcome.ran);
    EXPECT_EQ(outcome.exit_code, 0);
}

}  // namespace
}  // namespace Corvane::Platform
