// SerialDevice on real pseudo-terminals reached through the virtual ports folder.

#include "platform/serial/serial_device.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/runtime/sys.h"
#include "platform/serial/data_reader.h"
#include "platform/serial/data_writer.h"
#include "platform/serial/tty_holders.h"
#include "tests/support/await.h"
#include "tests/support/descriptor_limit.h"
#include "tests/support/rerun.h"
#include "tests/support/virtual_ports.h"

namespace Corvane::Platform {
namespace {

using namespace std::chrono_literals;
using Testing::PtyPair;
using Testing::result_of;
using Testing::u16;
using Testing::VirtualPortsFolder;

std::shared_ptr<SerialDevice> open_port(const std::string& id) {
    return result_of(SerialDevice::FromIdAsync(u16(id)));
}

class SerialDeviceTest : public ::testing::Test {
  protected:
    VirtualPortsFolder folder;
    PtyPair pty;
    std::string id = folder.add("board", pty);
};

TEST_F(SerialDeviceTest, OpensRawAndReportsTheNodeAsPortName) {
    auto device = open_port(id);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->PortName(), u16(pty.slave_path()));
    EXPECT_EQ(device->BaudRate(), 9600u);

    const termios t = pty.settings();
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP), 0u);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
}

// Every byte value crosses unchanged in both directions, and nothing comes back as an echo.
TEST_F(SerialDeviceTest, EveryByteValueCrossesUnchangedBothWaysWithoutEcho) {
    auto device = open_port(id);
    ASSERT_NE(device, nullptr);
    std::string all;
    for (int b = 0; b < 256; ++b) {
        all.push_back(static_cast<char>(b));
    }
    // Device to far end. In UTF-16LE the characters U+0000..U+00FF become the byte pairs XX 00,
    // so every byte value is sent; raw output means 0A stays 0A (no ONLCR) and nothing is dropped.
    DataWriter writer(device->OutputStream());
    writer.UnicodeEncoding(UnicodeEncoding::Utf16LE);
    std::u16string text;
    std::string sent;
    for (unsigned char c : all) {
        text.push_back(c);
        sent.push_back(static_cast<char>(c));
        sent.push_back('\0');
    }
    EXPECT_EQ(writer.WriteString(text), sent.size());
    EXPECT_EQ(result_of(writer.StoreAsync()), sent.size());
    EXPECT_EQ(pty.read(sent.size()), sent);

    // Far end to device: each byte arrives as it was sent (no ICRNL, no ISTRIP, and ^C, ^D, ^S
    // and the like are not acted on).
    DataReader reader(device->InputStream());
    pty.write(all);
    std::string received;
    while (received.size() < all.size()) {
        ASSERT_GT(result_of(reader.LoadAsync(1)), 0u);
        while (reader.UnconsumedBufferLength() > 0) {
            received.push_back(static_cast<char>(reader.ReadByte()));
        }
    }
    EXPECT_EQ(received, all);
    // Nothing the far end sent came back to it.
    EXPECT_EQ(pty.read_for(200ms), "");
}

// A tty keeps received bytes queued across opens and closes; the opener must only get what was
// sent while it held the port, whether the stale bytes came while nobody had the port or while
// someone held it briefly (a listing opens and closes every port).
TEST_F(SerialDeviceTest, InputQueuedBeforeTheOpenIsDiscarded) {
    const struct {
        const char* what;
        std::string stale;
        bool during_a_brief_open;
    } cases[] = {
        {"part of a line while nobody had the port", "$6=0 $11=", false},
        {"whole lines while nobody had the port", "reading 1\nreading 2\n", false},
        {"lines while a listing held the port", "$11==25.001=250.000\nok\n", true},
    };
    for (const auto& c : cases) {
        if (c.during_a_brief_open) {
            auto brief = open_port(id);
            ASSERT_NE(brief, nullptr) << c.what;
            pty.write(c.stale);
            brief->Close();
        } else {
            pty.write(c.stale);
        }
        auto device = open_port(id);
        ASSERT_NE(device, nullptr) << c.what;
        DataReader reader(device->InputStream());
        pty.write("fresh\n");
        std::string received;
        while (received.find('\n') == std::string::npos) {
            ASSERT_GT(result_of(reader.LoadAsync(1)), 0u) << c.what;
            while (reader.UnconsumedBufferLength() > 0) {
                received.push_back(static_cast<char>(reader.ReadByte()));
            }
        }
        EXPECT_EQ(received, "fresh\n") << c.what;
        device->Close();
        // What the closed pty echoed while it was in its cooked mode is no concern here.
        pty.read_for(50ms);
    }
}

// The process's own shortage of descriptors or memory says nothing about the device: the open
// fails with the system's text, where answering null would be reported as a device held by
// another application. Nothing stays held afterwards.
TEST_F(SerialDeviceTest, RunningOutOfDescriptorsOrMemoryFailsTheOpenWithTheReason) {
    // Each device opened here is closed at once: dropping the last reference the test holds
    // does not close it then, because the pool thread that answered the open may still hold one
    // for a moment, and the next open would find the port still locked and answer null.
    auto first = open_port(id);
    ASSERT_NE(first, nullptr);
    first->Close();
    {
        Testing::DescriptorLimit limit;
        auto opening = SerialDevice::FromIdAsync(u16(id));
        const bool done = Testing::completes_within(opening);
        limit.restore();
        ASSERT_TRUE(done);
        ASSERT_EQ(opening.status(), AsyncStatus::Error);
        EXPECT_THAT(opening.error()->what(), ::testing::HasSubstr("Too many open files"));
    }
    // Shortages no pseudo-terminal can be made to produce come through the seam.
    const struct {
        const char* what;
        sys::op step;
        int error;
        const char* text;
    } cases[] = {
        {"no file left in the system", sys::op::open_device, ENFILE, "Too many open files"},
        {"no memory for the settings", sys::op::get_settings, ENOMEM, "Cannot allocate memory"},
        {"no memory for the lock", sys::op::lock, ENOMEM, "Cannot allocate memory"},
        {"no lock record left", sys::op::lock, ENOLCK, "Cannot allocate memory"},
        {"no memory for the raw settings", sys::op::set_settings, ENOMEM, "Cannot allocate memory"},
    };
    for (const auto& c : cases) {
        sys::set_fault_injector(
            [&c](sys::op operation, int) { return operation == c.step ? c.error : 0; });
        auto opening = SerialDevice::FromIdAsync(u16(id));
        const bool done = Testing::completes_within(opening);
        sys::set_fault_injector(nullptr);
        ASSERT_TRUE(done) << c.what;
        ASSERT_EQ(opening.status(), AsyncStatus::Error) << c.what;
        EXPECT_THAT(opening.error()->what(), ::testing::HasSubstr(c.text)) << c.what;
        auto again = open_port(id);
        EXPECT_NE(again, nullptr) << c.what;
        if (again) {
            again->Close();
        }
    }
}

TEST_F(SerialDeviceTest, CloseRestoresTheSettingsTheDeviceHad) {
    const termios before = pty.settings();
    ASSERT_NE(before.c_lflag & ICANON, 0u) << "a new pty starts cooked";
    {
        auto device = open_port(id);
        ASSERT_NE(device, nullptr);
        device->BaudRate(115200);
        ASSERT_EQ(pty.settings().c_lflag & ICANON, 0u);
        device->Close();
    }
    const termios after = pty.settings();
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
}

TEST_F(SerialDeviceTest, CloseIsIdempotentAndLaterCallsFailClosed) {
    auto device = open_port(id);
    ASSERT_NE(device, nullptr);
    device->Close();
    device->Close();
    EXPECT_EQ(device->PortName(), u16(pty.slave_path()));
    try {
        device->BaudRate(115200);
        FAIL() << "no failure";
    } catch (const hresult_error& e) {
        EXPECT_EQ(e.code(), code_of(errc::closed));
        EXPECT_FALSE(e.message().empty());
    }
    EXPECT_THROW(device->IsDataTerminalReadyEnabled(true), hresult_error);
    EXPECT_THROW(device->InputStream(), hresult_error);
    // Closing released it: it opens again.
    EXPECT_NE(open_port(id), nullptr);
}

TEST_F(SerialDeviceTest, BaudRateIsAppliedAndReadBack) {
    auto device = open_port(id);
    ASSERT_NE(device, nullptr);
    for (std::uint32_t rate : {115200u, 57600u, 250000u, 1000000u, 300u}) {
        device->BaudRate(rate);
        EXPECT_EQ(device->BaudRate(), rate);
    }
    // Zero is "hang up" to a tty, never a speed.
    EXPECT_THROW(device->BaudRate(0), hresult_error);
    EXPECT_EQ(device->BaudRate(), 300u);
}

// A pty takes any speed, so the refusal of a real UART's driver is made through the seam.
TEST_F(SerialDeviceTest, BaudRateTheDeviceRefusesFailsAndKeepsTheOldRate) {
    auto device = open_port(id);
    ASSERT_NE(device, nullptr);
    device->BaudRate(115200);
    sys::set_fault_injector(
        [](sys::op operation, int) { return operation == sys::op::set_settings ? EINVAL : 0; });
    try {
        device->BaudRate(12345678);
        sys::set_fault_injector(nullptr);
        FAIL() << "no failure";
    } catch (const hresult_error& e) {
        sys::set_fault_injector(nullptr);
        EXPECT_EQ(e.code(), code_of(errc::invalid_argument));
        EXPECT_THAT(e.what(), ::testing::HasSubstr("12345678"));
    }
    EXPECT_EQ(device->BaudRate(), 115200u);
}

TEST_F(SerialDeviceTest, DtrOnAPtyIsAcceptedAndRemembered) {
    auto device = open_port(id);
    ASSERT_NE(device, nullptr);
    device->IsDataTerminalReadyEnabled(true);
    EXPECT_TRUE(device->IsDataTerminalReadyEnabled());
    device->IsDataTerminalReadyEnabled(false);
    EXPECT_FALSE(device->IsDataTerminalReadyEnabled());
}

TEST_F(SerialDeviceTest, DtrFailureOtherThanNoModemLinesIsReported) {
    auto device = open_port(id);
    ASSERT_NE(device, nullptr);
    sys::set_fault_injector(
        [](sys::op operation, int) { return operation == sys::op::modem_lines ? EIO : 0; });
    EXPECT_THROW(device->IsDataTerminalReadyEnabled(true), hresult_error);
    sys::set_fault_injector(nullptr);
}

TEST_F(SerialDeviceTest, SecondOpenInThisProcessAnswersNullUntilTheFirstCloses) {
    auto first = open_port(id);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(open_port(id), nullptr);
    // The same device by its node path is the same device.
    EXPECT_EQ(open_port(pty.slave_path()), nullptr);
    first->Close();
    EXPECT_NE(open_port(id), nullptr);
}

// The child side of the cross-process tests: another application trying to open the device.
TEST(SerialDeviceChild, OpensDeviceAsAnotherApplication) {
    const auto role = Testing::child_role();
    if (!role || role->rfind("open:", 0) != 0) {
        GTEST_SKIP() << "runs only as a child of another test";
    }
    const std::string expect = std::getenv("CORVANE_TEST_EXPECT");
    const std::string path = role->substr(5);
    auto device = open_port(path);
    if (expect == "null") {
        EXPECT_EQ(device, nullptr);
    } else {
        EXPECT_NE(device, nullptr);
    }
    Testing::report_child_ran();
}

TEST_F(SerialDeviceTest, OpenFromAnotherProcessAnswersNullWhileHeld) {
    auto device = open_port(id);
    ASSERT_NE(device, nullptr);
    // As root the child passes TIOCEXCL; the flock still stops it.
    auto held = Testing::run_test_in_child(
        "SerialDeviceChild.OpensDeviceAsAnotherApplication",
        {std::string(Testing::child_role_variable) + "=open:" + id, "CORVANE_TEST_EXPECT=null"});
    ASSERT_TRUE(held.started);
    EXPECT_TRUE(held.ran);
    EXPECT_EQ(held.exit_code, 0);

    device->Close();
    auto free = Testing::run_test_in_child(
        "SerialDeviceChild.OpensDeviceAsAnotherApplication",
        {std::string(Testing::child_role_variable) + "=open:" + id, "CORVANE_TEST_EXPECT=device"});
    ASSERT_TRUE(free.started);
    EXPECT_TRUE(free.ran);
    EXPECT_EQ(free.exit_code, 0);
}

// Another program that takes the usual lock (flock) on the device: we must not get it.
TEST_F(SerialDeviceTest, DeviceLockedByAnotherProcessAnswersNull) {
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(release[1]);
        const int fd = ::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        const char ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        char c;
        (void)!::read(release[0], &c, 1);
        ::_exit(0);
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y');
    EXPECT_EQ(open_port(id), nullptr);
    ::close(release[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_NE(open_port(id), nullptr);
    ::close(ready[0]);
    ::close(ready[1]);
    ::close(release[0]);
}

// Another process that has the pty slave open without any lock: a connection's open refuses the
// device, a listing's brief open (naming it only) relies on the locks and opens it; a process
// that holds the pty's master as well is the board's own side and does not count, nor do this
// process's own descriptors (the fixture holds the slave and the master all along). A descriptor
// opened with O_PATH only names the node, as another process's listing does for a moment while
// it resolves its entries (one left behind by a pty that has gone leads to whichever pty took
// its number since): it holds nothing.
struct HolderCase {
    const char* name;
    bool child_keeps_master;
    int child_open_flags;
    SerialDevice::OpenPurpose purpose;
    bool opens;
};

constexpr int read_write = O_RDWR | O_NOCTTY | O_NONBLOCK;

class HeldPtyTest : public SerialDeviceTest, public ::testing::WithParamInterface<HolderCase> {};

TEST_P(HeldPtyTest, OpenFollowsTheOtherHolders) {
    const HolderCase& c = GetParam();
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(release[1]);
        // The child starts with copies of the fixture's descriptors: it keeps the master only
        // where the case says so, and opens the slave anew, without flock or TIOCEXCL.
        ::close(pty.slave());
        if (!c.child_keeps_master) {
            ::close(pty.master());
        }
        const int fd = ::open(pty.slave_path().c_str(), c.child_open_flags);
        const char ok = fd >= 0 ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        char byte;
        (void)!::read(release[0], &byte, 1);
        ::_exit(0);
    }
    ::close(release[0]);
    ::close(ready[1]);
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(ok, 'y');
    auto device = result_of(SerialDevice::FromIdAsync(u16(id), c.purpose));
    EXPECT_EQ(device != nullptr, c.opens) << c.name;
    if (device) {
        device->Close();
    }
    ::close(release[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Once the other process has let go, every open succeeds.
    EXPECT_NE(open_port(id), nullptr) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    SerialDeviceTest, HeldPtyTest,
    ::testing::Values(HolderCase{"ConnectionRefusesAnotherHolder", false, read_write,
                                 SerialDevice::OpenPurpose::Connection, false},
                      HolderCase{"NamingReliesOnTheLocks", false, read_write,
                                 SerialDevice::OpenPurpose::Naming, true},
                      HolderCase{"HolderOfTheMasterIsTheBoard", true, read_write,
                                 SerialDevice::OpenPurpose::Connection, true},
                      HolderCase{"APathOnlyDescriptorHoldsNothing", false, O_PATH,
                                 SerialDevice::OpenPurpose::Connection, true}),
    [](const ::testing::TestParamInfo<HolderCase>& info) { return info.param.name; });

TEST(TtyHoldersTest, ReadsThePtyIndexOfAMastersFdinfo) {
    EXPECT_EQ(tty_holders::pty_index_in_fdinfo("pos:\t0\nflags:\t02100002\nmnt_id:\t28\nino:\t85\n"
                                               "tty-index:\t3\n"),
              3);
    EXPECT_EQ(tty_holders::pty_index_in_fdinfo("tty-index:\t12"), 12);
    EXPECT_EQ(tty_holders::pty_index_in_fdinfo("pos:\t0\nflags:\t02\n"), -1);
    EXPECT_EQ(tty_holders::pty_index_in_fdinfo("tty-index:\tx\n"), -1);
    EXPECT_EQ(tty_holders::pty_index_in_fdinfo("xtty-index:\t4\n"), -1);
}

TEST(TtyHoldersTest, ReadsTheOpenFlagsOfAnFdinfoInOctal) {
    const struct {
        const char* fdinfo;
        long flags;
    } cases[] = {
        {"pos:\t0\nflags:\t012000000\nmnt_id:\t24\nino:\t3\n", 012000000},
        {"pos:\t0\nflags:\t02100002\nmnt_id:\t28\nino:\t85\ntty-index:\t3\n", 02100002},
        {"flags:\t02", 02},
        {"pos:\t0\n", -1},
        {"pos:\t0\nflags:\t9\n", -1},
        {"pos:\t0\nxflags:\t02\n", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tty_holders::open_flags_in_fdinfo(c.fdinfo), c.flags) << c.fdinfo;
    }
}

// TIOCEXCL binds an unprivileged opener even when it takes no lock.
TEST_F(SerialDeviceTest, UnprivilegedOpenerIsRefusedByTheKernelWhileHeld) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to start an unprivileged child";
    }
    ASSERT_EQ(::chmod(pty.slave_path().c_str(), 0666), 0);
    auto device = open_port(id);
    ASSERT_NE(device, nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(2);
        }
        const int fd = ::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ::_exit(fd < 0 && errno == EBUSY ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the kernel let an unprivileged opener in";
    // And exclusivity ends with the close: the same unprivileged open succeeds afterwards.
    device->Close();
    const pid_t again = ::fork();
    ASSERT_GE(again, 0);
    if (again == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(2);
        }
        const int fd = ::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ::_exit(fd >= 0 ? 0 : 1);
    }
    ASSERT_EQ(::waitpid(again, &status, 0), again);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "TIOCEXCL outlived the close";
}

// What FromIdAsync must answer null for, without touching it.
class NonSerialPathTest : public ::testing::Test {
  protected:
    void SetUp() override {
        scratch = folder.path() + "-scratch";
        ASSERT_EQ(::mkdir(scratch.c_str(), 0700), 0);
        regular = scratch + "/file";
        std::ofstream(regular) << "not a device\n";
        fifo = scratch + "/fifo";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        socket_path = scratch + "/socket";
        socket_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
        ASSERT_EQ(::bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(socket_fd, 1), 0);
    }
    void TearDown() override {
        ::close(socket_fd);
        std::filesystem::remove_all(scratch);
    }

    VirtualPortsFolder folder;
    std::string scratch, regular, fifo, socket_path;
    int socket_fd = -1;
};

TEST_F(NonSerialPathTest, AnswersNullForAnythingButASerialTty) {
    const struct {
        const char* what;
        std::string id;
    } cases[] = {
        {"regular file", regular},
        {"fifo", fifo},
        {"socket", socket_path},
        {"directory", scratch},
        {"missing path", scratch + "/missing"},
        {"link to a regular file", folder.add("file-link", regular)},
        {"link to a fifo", folder.add("fifo-link", fifo)},
        {"link to a socket", folder.add("socket-link", socket_path)},
        {"link to a directory", folder.add("dir-link", scratch)},
        {"dangling link", folder.add("dangling", scratch + "/missing")},
        {"character device that is no tty", "/dev/null"},
        {"link to a character device that is no tty", folder.add("null-link", "/dev/zero")},
        {"pty multiplexer", "/dev/ptmx"},
        {"relative path", "dev/null"},
        {"empty", ""},
    };
    const std::string before = [&] {
        std::ifstream in(regular);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    for (const auto& c : cases) {
        EXPECT_EQ(open_port(c.id), nullptr) << c.what << ": " << c.id;
    }
    // A NUL inside the identifier must not cut the path short.
    PtyPair pty;
    std::u16string with_nul = u16(pty.slave_path()) + u'\0' + u"tail";
    EXPECT_EQ(result_of(SerialDevice::FromIdAsync(with_nul)), nullptr);
    // The FIFO was not opened (a reader would have been seen) and the file was not changed.
    std::ifstream in(regular);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    EXPECT_EQ(writer, -1) << "someone holds the fifo open for reading";
    EXPECT_EQ(errno, ENXIO);
}

TEST(SerialDeviceSelector, NamesBothSources) {
    EXPECT_EQ(SerialDevice::GetDeviceSelector(), u"serial-devices:system,virtual,network");
}

}  // namespace
}  // namespace Corvane::Platform
