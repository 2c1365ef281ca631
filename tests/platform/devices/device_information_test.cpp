// DeviceInformation.FindAllAsync over the virtual ports folder, and the system source on this
// machine.

#include "platform/devices/device_information.h"

#include <libudev.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/devices/udev_source.h"
#include "platform/runtime/sys.h"
#include "platform/serial/serial_device.h"
#include "platform/serial/tty_policy.h"
#include "tests/support/await.h"
#include "tests/support/descriptor_limit.h"
#include "tests/support/virtual_ports.h"

namespace Corvane::Platform {
namespace {

using Testing::narrow;
using Testing::PtyPair;
using Testing::result_of;
using Testing::u16;
using Testing::VirtualPortsFolder;

DeviceInformationCollection find_all() {
    return result_of(DeviceInformation::FindAllAsync(SerialDevice::GetDeviceSelector(), nullptr));
}

std::vector<std::string> ids_of(const DeviceInformationCollection& devices) {
    std::vector<std::string> ids;
    for (const auto& d : devices) {
        ids.push_back(narrow(d->Id()));
    }
    return ids;
}

TEST(DeviceInformationTest, EmptyFolderListsNothing) {
    VirtualPortsFolder folder;
    EXPECT_TRUE(find_all().empty());
}

TEST(DeviceInformationTest, NoFolderSetListsNothing) {
    { VirtualPortsFolder folder; }  // leaves CORVANE_VIRTUAL_PORTS unset, system ports off
    EXPECT_TRUE(find_all().empty());
}

TEST(DeviceInformationTest, MissingFolderListsNothing) {
    VirtualPortsFolder folder;
    ::setenv("CORVANE_VIRTUAL_PORTS", (folder.path() + "/nowhere").c_str(), 1);
    EXPECT_TRUE(find_all().empty());
}

TEST(DeviceInformationTest, OnePortIsListedWithItsEntryPathAsId) {
    VirtualPortsFolder folder;
    PtyPair pty;
    const std::string id = folder.add("board", pty);
    const auto devices = find_all();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]->Id(), u16(id));
    EXPECT_EQ(devices[0]->Name(), u"board");
    EXPECT_EQ(devices[0]->Properties().at(u"DeviceNode"), u16(pty.slave_path()));
    // The record opens the device it names.
    auto device = result_of(SerialDevice::FromIdAsync(devices[0]->Id()));
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->PortName(), u16(pty.slave_path()));
}

TEST(DeviceInformationTest, ManyPortsAreListedInAStableNaturalOrder) {
    VirtualPortsFolder folder;
    std::vector<std::unique_ptr<PtyPair>> ptys;
    // Made out of order, with numbers that sort wrongly as plain text.
    for (const char* name : {"port10", "port2", "alpha", "port1", "port03", "beta"}) {
        ptys.push_back(std::make_unique<PtyPair>());
        folder.add(name, *ptys.back());
    }
    const std::vector<std::string> expected = {
        folder.entry_path("alpha"), folder.entry_path("beta"),   folder.entry_path("port1"),
        folder.entry_path("port2"), folder.entry_path("port03"), folder.entry_path("port10"),
    };
    EXPECT_EQ(ids_of(find_all()), expected);
    EXPECT_EQ(ids_of(find_all()), expected);
}

// Entries that lead nowhere a serial device could be are not listed: the listing would only find
// them unopenable, and the removal watcher could not follow them.
TEST(DeviceInformationTest, EntriesThatAreNoTtyAreNotListed) {
    VirtualPortsFolder folder;
    PtyPair pty;
    const std::string good = folder.add("good", pty);
    const std::string file = folder.path() + "/a-file";
    std::ofstream(file) << "text\n";
    ASSERT_EQ(::mkfifo((folder.path() + "/a-fifo").c_str(), 0600), 0);
    folder.add("dangling", folder.path() + "/missing");
    folder.add("null", "/dev/null");
    folder.add(".hidden", pty);
    EXPECT_EQ(ids_of(find_all()), std::vector<std::string>{good});
}

// In a folder others may write to, anyone could add an entry posing as a board: only the
// caller's own entries and root's are listed.
TEST(DeviceInformationTest, EntriesOfOtherUsersAreNotListed) {
    VirtualPortsFolder folder;
    ASSERT_EQ(::chmod(folder.path().c_str(), 01777), 0);
    PtyPair own, root, other;
    const uid_t caller = ::geteuid();
    const uid_t nobody = 65534;
    const struct {
        const char* what;
        std::string name;
        PtyPair& pty;
        uid_t owner;
        bool listed;
    } cases[] = {
        {"the caller's entry", "a-own", own, caller, true},
        {"root's entry", "b-root", root, 0, true},
        {"another user's entry", "c-other", other, nobody, false},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        const std::string id = folder.add(c.name, c.pty);
        if (c.owner != caller && ::lchown(id.c_str(), c.owner, static_cast<gid_t>(-1)) != 0) {
            GTEST_SKIP() << "making an entry owned by user " << c.owner << " needs root";
        }
        if (c.listed) {
            expected.push_back(id);
        }
    }
    EXPECT_EQ(ids_of(find_all()), expected);
}

// Out of descriptors, the folder cannot be read: the listing fails with the reason instead of
// answering that there is no port.
TEST(DeviceInformationTest, RunningOutOfDescriptorsFailsTheListingWithTheReason) {
    VirtualPortsFolder folder;
    PtyPair pty;
    folder.add("board", pty);
    ASSERT_EQ(find_all().size(), 1u);
    Testing::DescriptorLimit limit;
    auto listing = DeviceInformation::FindAllAsync(SerialDevice::GetDeviceSelector(), nullptr);
    const bool done = Testing::completes_within(listing);
    limit.restore();
    ASSERT_TRUE(done);
    ASSERT_EQ(listing.status(), AsyncStatus::Error);
    EXPECT_THAT(listing.error()->what(), ::testing::HasSubstr("Too many open files"));
}

// A pty whose far end closed is gone from /dev/pts, so its entry is no longer listed.
// The kernel hands a freed pty number to the next opener at once, and any process on the machine
// may be that opener: then the entry leads to a live pty again, and listing it would be right. So
// the test watches the pty folder for the number coming back while it checks; an attempt during
// which it came back proves nothing and is made again with a new pty.
TEST(DeviceInformationTest, ClosedPtyIsNoLongerListed) {
    VirtualPortsFolder folder;
    PtyPair kept;
    const std::string kept_id = folder.add("kept", kept);
    constexpr int attempts = 20;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        PtyPair closed;
        const std::string node = closed.slave_path();
        const auto slash = node.find_last_of('/');
        const std::string pty_folder = node.substr(0, slash);
        const std::string number = node.substr(slash + 1);
        folder.add("closed", closed);
        ASSERT_EQ(find_all().size(), 2u);

        sys::unique_fd created(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        ASSERT_TRUE(created);
        ASSERT_GE(::inotify_add_watch(created.get(), pty_folder.c_str(), IN_CREATE), 0);
        closed.close_master();
        closed.close_slave();
        const auto ids = ids_of(find_all());

        bool reused = ::access(node.c_str(), F_OK) == 0;
        alignas(inotify_event) char events[4096];
        for (ssize_t n; (n = ::read(created.get(), events, sizeof events)) > 0;) {
            for (ssize_t offset = 0; offset < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + offset);
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                reused = reused || (event->len > 0 && number == event->name);
            }
        }
        folder.remove("closed");
        if (!reused) {
            EXPECT_EQ(ids, std::vector<std::string>{kept_id});
            return;
        }
    }
    GTEST_SKIP() << "another process took the freed pty number in each of " << attempts
                 << " attempts";
}

// Two entries that lead to one pty are one device, listed once under the first entry's Id: a
// listing would otherwise report the same port name twice and fail.
TEST(DeviceInformationTest, OneDeviceReachedTwiceIsListedOnce) {
    VirtualPortsFolder folder;
    PtyPair pty;
    const std::string first = folder.add("a-first", pty);
    folder.add("b-second", pty);
    EXPECT_EQ(ids_of(find_all()), std::vector<std::string>{first});
}

TEST(DeviceInformationTest, RecordsAreSnapshotsThatOutliveTheirDevice) {
    VirtualPortsFolder folder;
    auto pty = std::make_unique<PtyPair>();
    folder.add("board", *pty);
    const auto devices = find_all();
    ASSERT_EQ(devices.size(), 1u);
    pty.reset();
    folder.remove("board");
    EXPECT_EQ(devices[0]->Name(), u"board");
    EXPECT_EQ(result_of(SerialDevice::FromIdAsync(devices[0]->Id())), nullptr);
}

TEST(DeviceInformationTest, UnknownSelectorEndsInError) {
    for (std::u16string selector : {std::u16string(u""), std::u16string(u"serial-devices:"),
                                    std::u16string(u"serial-devices:system,system"),
                                    std::u16string(u"serial-devices:usb"), std::u16string(u"x")}) {
        auto operation = DeviceInformation::FindAllAsync(selector, nullptr);
        ASSERT_TRUE(Testing::completes_within(operation));
        EXPECT_EQ(operation.status(), AsyncStatus::Error) << narrow(selector);
        EXPECT_THROW(DeviceInformation::CreateWatcher(selector), hresult_error);
    }
}

TEST(DeviceInformationTest, VirtualOnlySelectorListsTheVirtualPorts) {
    VirtualPortsFolder folder;
    PtyPair pty;
    folder.add("board", pty);
    EXPECT_EQ(result_of(DeviceInformation::FindAllAsync(u"serial-devices:virtual", nullptr)).size(),
              1u);
    EXPECT_TRUE(
        result_of(DeviceInformation::FindAllAsync(u"serial-devices:system", nullptr)).empty())
        << "the system source is off in tests";
}

// The system source, read directly: listing only reads udev's view of sysfs and opens nothing,
// so it runs here although CORVANE_SYSTEM_PORTS is off. On a machine without a udev daemon or
// serial hardware it lists nothing but must not fail; it never lists an active console.
TEST(SystemPortsTest, ListingTheSystemPortsDoesNotFailAndSkipsTheConsoles) {
    std::vector<port_record> records;
    ASSERT_NO_THROW(records = udev_source::list());
    const auto consoles = tty_policy::active_consoles();
    for (const auto& r : records) {
        EXPECT_FALSE(r.id.empty());
        EXPECT_FALSE(r.name.empty());
        EXPECT_EQ(std::count(consoles.begin(), consoles.end(), r.device), 0)
            << r.id << " is an active console";
        EXPECT_THAT(r.id, ::testing::StartsWith("/dev/"));
    }
}

// The active consoles are real ttys with hardware behind them (ttyS0 on these machines), which is
// exactly what the listing looks for; the console rule alone keeps them out.
TEST(SystemPortsTest, AnActiveConsoleIsNeverARecord) {
    std::unique_ptr<udev, decltype(&udev_unref)> u(udev_new(), udev_unref);
    ASSERT_NE(u, nullptr);
    std::ifstream active("/sys/class/tty/console/active");
    std::string name;
    int seen = 0;
    while (active >> name) {
        std::unique_ptr<udev_device, decltype(&udev_device_unref)> device(
            udev_device_new_from_subsystem_sysname(u.get(), "tty", name.c_str()),
            udev_device_unref);
        if (!device) {
            continue;
        }
        ++seen;
        EXPECT_FALSE(udev_source::record_of(device.get()).has_value()) << name;
    }
    if (seen == 0) {
        GTEST_SKIP() << "this machine has no active console tty";
    }
}

TEST(SystemPortsTest, SwitchedOffTheSourceListsNothingEvenIfPortsExist) {
    ASSERT_FALSE(tty_policy::system_ports_enabled()) << "tests run with CORVANE_SYSTEM_PORTS=off";
    EXPECT_TRUE(
        result_of(DeviceInformation::FindAllAsync(u"serial-devices:system", nullptr)).empty());
}

}  // namespace
}  // namespace Corvane::Platform
