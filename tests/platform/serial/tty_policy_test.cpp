// Which character devices the platform may open as serial lines. Decided on device numbers, so
// that the consoles are checked without anything opening them.

#include "platform/serial/tty_policy.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include "tests/support/virtual_ports.h"

namespace Corvane::Platform {
namespace {

using tty_policy::classify;
using tty_policy::verdict;

// Each row uses the setting least favourable to its verdict: pty slaves are accepted with system
// ports off, and the refused numbers stay refused with them on. Unix98 pty slaves take majors 136
// to 143, so the first two rows cover both ends of that range.
TEST(TtyPolicyTest, ClassifiesDeviceNumbers) {
    const struct {
        const char* what;
        dev_t device;
        bool system_ports;
        verdict expected;
    } cases[] = {
        {"pty slave", makedev(136, 3), false, verdict::pty_slave},
        {"pty slave on the last Unix98 major", makedev(143, 255), false, verdict::pty_slave},
        {"/dev/tty", makedev(5, 0), true, verdict::console},
        {"/dev/console", makedev(5, 1), true, verdict::console},
        {"/dev/ptmx", makedev(5, 2), true, verdict::console},
        {"/dev/tty0", makedev(4, 0), true, verdict::console},
        {"virtual console /dev/tty1", makedev(4, 1), true, verdict::console},
        {"virtual console /dev/tty63", makedev(4, 63), true, verdict::console},
        {"/dev/null", makedev(1, 3), true, verdict::not_serial},
        {"pty master", makedev(128, 0), true, verdict::not_serial},
        {"a major no tty driver owns", makedev(250, 0), true, verdict::not_serial},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify(c.device, c.system_ports), c.expected) << c.what;
    }
}

TEST(TtyPolicyTest, ActiveConsolesAreRefusedWhateverTheSetting) {
    // The list comes from the machine the test runs on, so its length varies; if it is empty, the
    // loop checks nothing and the test passes.
    const auto consoles = tty_policy::active_consoles();
    for (const dev_t console : consoles) {
        EXPECT_EQ(classify(console, true), verdict::console)
            << major(console) << ":" << minor(console);
        EXPECT_EQ(classify(console, false), verdict::console);
    }
}

// /proc/tty/drivers of a desktop with four 8250 lines, USB serial adapters and CDC ACM boards,
// whose console is the first virtual console.
const char* const desktop_drivers =
    R"(/dev/tty             /dev/tty        5       0 system:/dev/tty
/dev/console         /dev/console    5       1 system:console
/dev/ptmx            /dev/ptmx       5       2 system
/dev/vc/0            /dev/vc/0       4       0 system:vtmaster
acm                  /dev/ttyACM   166 0-255 serial
usbserial            /dev/ttyUSB   188 0-511 serial
serial               /dev/ttyS       4 64-67 serial
pty_slave            /dev/pts      136 0-1048575 pty:slave
pty_master           /dev/ptm      128 0-1048575 pty:master
unknown              /dev/tty        4 1-63 console
)";

// Serial drivers' ttys follow the system ports setting; a console among them never opens.
TEST(TtyPolicyTest, SerialLinesFollowTheSystemPortsSettingUnlessTheyAreConsoles) {
    const std::vector<dev_t> consoles = {makedev(4, 64)};  // console=ttyS0
    // Minor numbers decide within a major. 4:65 falls in the serial range 64-67 and follows the
    // setting; 4:73 is in neither 64-67 nor 1-63, so it is not_serial either way. 4:64 lies in the
    // serial range as well, but it is listed in consoles and stays a console with the setting on
    // or off: the console list has to win over the driver's type.
    const struct {
        const char* what;
        dev_t device;
        verdict on;
        verdict off;
    } cases[] = {
        {"ttyUSB0", makedev(188, 0), verdict::serial_port, verdict::system_ports_off},
        {"ttyACM3", makedev(166, 3), verdict::serial_port, verdict::system_ports_off},
        {"ttyS1", makedev(4, 65), verdict::serial_port, verdict::system_ports_off},
        {"ttyS0, the console", makedev(4, 64), verdict::console, verdict::console},
        {"ttyS9, beyond the driver's lines", makedev(4, 73), verdict::not_serial,
         verdict::not_serial},
        {"pty slave", makedev(136, 7), verdict::pty_slave, verdict::pty_slave},
        {"pty master", makedev(128, 7), verdict::not_serial, verdict::not_serial},
    };
    for (const auto& c : cases) {
        // The driver table and the console list are passed in, so these verdicts do not depend on
        // the ttys of the machine running the test.
        EXPECT_EQ(classify(c.device, true, desktop_drivers, consoles), c.on) << c.what;
        EXPECT_EQ(classify(c.device, false, desktop_drivers, consoles), c.off) << c.what;
    }
}

TEST(TtyPolicyTest, OnlyAnAbsolutePathWithoutNulCanNameADevice) {
    using namespace std::string_view_literals;
    const struct {
        const char* what;
        // The sv literals keep the full length. Built from a plain char pointer, the view would
        // stop at the first NUL: the row with the tail would shrink from 15 characters to the 10
        // of "/dev/pts/3", a good path, and the row with the NUL first to an empty one.
        std::string_view path;
        bool device_path;
    } cases[] = {
        {"a device node", "/dev/ttyUSB0"sv, true},
        {"a link in a folder", "/dev/serial/by-id/usb-board-if00"sv, true},
        {"the root", "/"sv, true},
        {"nothing", ""sv, false},
        {"a relative path", "dev/ttyUSB0"sv, false},
        {"a bare name", "ttyUSB0"sv, false},
        {"a name of another system", "COM3"sv, false},
        {"a path cut short by a NUL", "/dev/pts/3\0tail"sv, false},
        {"a NUL first", "\0/dev/pts/3"sv, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tty_policy::is_device_path(c.path), c.device_path) << c.what;
    }
}

TEST(TtyPolicyTest, RealPtyIsAPtySlave) {
    Testing::PtyPair pty;
    struct stat st {};
    ASSERT_EQ(::stat(pty.slave_path().c_str(), &st), 0);
    // st_rdev is the number of the device the node stands for; st_dev would be that of the file
    // system holding the node. stat() reads it without opening the slave.
    EXPECT_EQ(classify(st.st_rdev, false), verdict::pty_slave);
}

TEST(TtyPolicyTest, SystemPortsSettingIsReadAtEachCall) {
    const char* was = std::getenv("CORVANE_SYSTEM_PORTS");
    // Copied before the first setenv(), which may leave the pointer from getenv() dangling.
    const std::string saved = was ? was : "";
    for (const char* off : {"off", "OFF", "0", "false", "no"}) {
        ::setenv("CORVANE_SYSTEM_PORTS", off, 1);
        EXPECT_FALSE(tty_policy::system_ports_enabled()) << off;
    }
    ::setenv("CORVANE_SYSTEM_PORTS", saved.empty() ? "off" : saved.c_str(), 1);
}

}  // namespace
}  // namespace Corvane::Platform
