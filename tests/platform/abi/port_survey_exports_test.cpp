// The ports' survey for hosts, through its C functions (corvane/port_survey.h): the ports of a
// virtual ports folder, the network ports' configuration and what a listing found of them, the
// device kinds, and the answers to missing locations.

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "corvane/errors.h"
#include "corvane/port_survey.h"
#include "corvane/strings.h"
#include "platform/devices/device_information.h"
#include "platform/serial/serial_device.h"
#include "platform/serial/tty_policy.h"
#include "tests/support/await.h"
#include "tests/support/ser2net.h"
#include "tests/support/virtual_ports.h"

namespace Corvane::Platform {
namespace {

using Testing::PtyPair;
using Testing::VirtualPortsFolder;

// The code and message of the thread's last failure, taken.
std::pair<HRESULT, std::u16string> last_failure() {
    HRESULT code = 0;
    HSTRING message = nullptr;
    if (CorvaneGetLastError(&code, &message) != S_OK) {
        return {0, u""};
    }
    std::uint32_t length = 0;
    const char16_t* text = WindowsGetStringRawBuffer(message, &length);
    // The characters are copied by length before the message is deleted, since the pointer leads
    // into the message's own buffer.
    std::u16string taken(text, length);
    WindowsDeleteString(message);
    return {code, taken};
}

// Follows links, so a folder entry and the node it leads to give the same number. If stat fails,
// the test is marked as failed and the zeroed structure yields 0.
dev_t device_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_rdev;
}

// An owning copy of one C record, so that surveys can be compared as whole vectors after their
// block has been freed. The C flags become bool, so any non-zero value counts as true.
struct Candidate {
    std::string id;
    std::string name;
    std::string node;
    std::uint64_t device;
    bool is_virtual;
    bool is_console;
    bool operator==(const Candidate&) const = default;
};

// Lets a failed comparison print the records readably, with the device number split into major and
// minor.
std::ostream& operator<<(std::ostream& out, const Candidate& c) {
    return out << "{" << c.id << ", " << c.name << ", " << c.node << ", " << major(c.device) << ":"
               << minor(c.device) << ", virtual " << c.is_virtual << ", console " << c.is_console
               << "}";
}

// The survey as the C function answers it, its one block freed.
std::vector<Candidate> survey() {
    Corvane_PortCandidate* candidates = nullptr;
    std::uint32_t count = 99;
    EXPECT_EQ(CorvanePortsSurvey(&candidates, &count), S_OK);
    // Checked in both directions: a null array with a count, or an array with count 0, fails.
    EXPECT_EQ(candidates == nullptr, count == 0) << "an empty survey is a null array";
    std::vector<Candidate> found;
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto& c = candidates[i];
        // The strings are copied into std::string here, because they must not be read once the
        // block is freed below.
        found.push_back({c.id, c.name, c.node, c.device, c.isVirtual != 0, c.isConsole != 0});
    }
    CoTaskMemFree(candidates);
    return found;
}

TEST(PortSurveyExportsTest, AnswersTheFoldersPortsInTheListingsOrderAndTheConsolesLast) {
    VirtualPortsFolder folder;
    PtyPair first, second;
    // Added in reverse, so the expected order a, b cannot come from the order of creation. By name
    // "0-console" would sort before both, so its place at the end comes from its being a console.
    const std::string b = folder.add("b-board", second);
    const std::string a = folder.add("a-board", first);
    const std::string console = folder.add("0-console", "/dev/tty");
    // One device reached twice counts once; what is no serial line is left out.
    folder.add("c-again", first);
    folder.add("null", "/dev/null");
    // The device of "c-again" appears once, under the id of "a-board", the earlier entry in the
    // listing's order.
    EXPECT_EQ(survey(),
              (std::vector<Candidate>{
                  {a, "a-board", first.slave_path(), device_of(first.slave_path()), true, false},
                  {b, "b-board", second.slave_path(), device_of(second.slave_path()), true, false},
                  {console, "0-console", "/dev/tty", device_of("/dev/tty"), true, true}}));
}

TEST(PortSurveyExportsTest, AnEmptySurveyIsANullArray) {
    VirtualPortsFolder folder;
    EXPECT_EQ(survey(), std::vector<Candidate>{});
}

// A list function without a location fails with E_POINTER and a message, and clears the other
// location.
template <class Record>
void expect_refusals(HRESULT (*list)(Record**, std::uint32_t*)) {
    // Starts at a value no survey here would give, so the 0 below shows that the call cleared it.
    std::uint32_t count = 99;
    EXPECT_EQ(list(nullptr, &count), E_POINTER);
    EXPECT_EQ(count, 0u);
    // This takes the first failure, so the check at the end can only be met by a record from the
    // second call.
    const auto [code, message] = last_failure();
    EXPECT_EQ(code, E_POINTER);
    EXPECT_NE(message.find(u"was given no location"), std::u16string::npos);
    // Gives the second call a non-null pointer to clear. It points at a local object, so it must
    // never be passed to CoTaskMemFree.
    Record unused{};
    Record* records = &unused;
    EXPECT_EQ(list(&records, nullptr), E_POINTER);
    EXPECT_EQ(records, nullptr);
    EXPECT_EQ(last_failure().first, E_POINTER);
}

TEST(PortSurveyExportsTest, AListWithoutALocationIsRefused) {
    // Something to answer, so that nothing but the missing location makes them fail.
    VirtualPortsFolder folder;
    PtyPair pty;
    folder.add("board", pty);
    // One entry of each sort: port 0 is refused and becomes a problem, while port 1 is accepted as
    // a configured port. That gives both network functions something to answer.
    Testing::NetworkPortsSetting setting("rfc2217://a:0 rfc2217://a:1");
    {
        SCOPED_TRACE("CorvanePortsSurvey");
        expect_refusals(CorvanePortsSurvey);
    }
    {
        SCOPED_TRACE("CorvaneNetworkPortsGetConfigured");
        expect_refusals(CorvaneNetworkPortsGetConfigured);
    }
    {
        SCOPED_TRACE("CorvaneNetworkPortsGetProblems");
        expect_refusals(CorvaneNetworkPortsGetProblems);
    }
}

TEST(PortSurveyExportsTest, AnswersTheNetworkPortsConfigurationAndWhatAListingFoundOfThem) {
    VirtualPortsFolder folder;
    // A local port that was free a moment ago, so a connection to it should be refused at once
    // rather than wait for a remote host.
    const std::string nobody = Testing::network_url(Testing::free_local_port());
    // Of the three entries only the first is valid, and the part after '#' becomes its name,
    // "bench", and is not in its id. The other two are reported as problems in the order they are
    // written here.
    Testing::NetworkPortsSetting setting(nobody + "#bench rfc2217://a:0 telnet://b:2");

    Corvane_NetworkPortProblem* problems = nullptr;
    std::uint32_t count = 0;
    ASSERT_EQ(CorvaneNetworkPortsGetProblems(&problems, &count), S_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(problems[0].entry, "rfc2217://a:0");
    EXPECT_STREQ(problems[0].reason, "the port is not a number from 1 to 65535");
    EXPECT_STREQ(problems[1].entry, "telnet://b:2");
    EXPECT_STREQ(problems[1].reason, "another scheme: only rfc2217://HOST:PORT is served");
    // The entry and reason strings are compared before this, while the block that holds them is
    // still there.
    CoTaskMemFree(problems);

    // Asks afresh on each call and copies id, name and reason, so the answers before and after the
    // listing can be compared independently.
    const auto configured = [] {
        Corvane_NetworkPort* ports = nullptr;
        std::uint32_t n = 0;
        EXPECT_EQ(CorvaneNetworkPortsGetConfigured(&ports, &n), S_OK);
        std::vector<std::vector<std::string>> found;
        for (std::uint32_t i = 0; i < n; ++i) {
            found.push_back({ports[i].id, ports[i].name, ports[i].reason});
        }
        CoTaskMemFree(ports);
        return found;
    };
    // No listing has tried it yet: no reason.
    EXPECT_EQ(configured(), (std::vector<std::vector<std::string>>{{nobody, "bench", ""}}));
    // A listing finds nobody there, and says why.
    EXPECT_TRUE(
        result_of(DeviceInformation::FindAllAsync(SerialDevice::GetDeviceSelector(), nullptr))
            .empty());
    // The port is still configured although the listing left it out; only its reason, the third
    // field, has changed.
    const auto after = configured();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0][2].find("Connection refused"), std::string::npos) << after[0][2];
}

TEST(PortSurveyExportsTest, WithoutNetworkPortsThereIsNothingToAnswer) {
    ::unsetenv("CORVANE_NETWORK_PORTS");
    Corvane_NetworkPort* ports = nullptr;
    Corvane_NetworkPortProblem* problems = nullptr;
    std::uint32_t count = 99;
    EXPECT_EQ(CorvaneNetworkPortsGetConfigured(&ports, &count), S_OK);
    EXPECT_EQ(ports, nullptr);
    EXPECT_EQ(count, 0u);
    // Set again, so the second function has to clear the count itself.
    count = 99;
    EXPECT_EQ(CorvaneNetworkPortsGetProblems(&problems, &count), S_OK);
    EXPECT_EQ(problems, nullptr);
    EXPECT_EQ(count, 0u);
}

TEST(PortSurveyExportsTest, ARemovalReasonIsAnsweredOnlyWhenAConnectionEnded) {
    // Points at itself merely to be non-null; the null checks below then show that the function
    // cleared it.
    char* reason = reinterpret_cast<char*>(&reason);
    // An id with no ended connection is not a failure: the answer is S_FALSE with a null reason,
    // unlike the E_POINTER cases that follow.
    EXPECT_EQ(CorvaneNetworkPortGetRemovalReason("rfc2217://127.0.0.1:1", &reason), S_FALSE);
    EXPECT_EQ(reason, nullptr);
    reason = reinterpret_cast<char*>(&reason);
    EXPECT_EQ(CorvaneNetworkPortGetRemovalReason(nullptr, &reason), E_POINTER);
    EXPECT_EQ(reason, nullptr);
    EXPECT_EQ(last_failure().first, E_POINTER);
    EXPECT_EQ(CorvaneNetworkPortGetRemovalReason("rfc2217://127.0.0.1:1", nullptr), E_POINTER);
    EXPECT_EQ(last_failure().first, E_POINTER);
}

// Starts at -1, a kind none of the cases expects, so a call that left the location alone would
// show up in the comparison.
Corvane_DeviceKind kind_of(dev_t device, bool system_ports) {
    Corvane_DeviceKind kind = -1;
    EXPECT_EQ(CorvaneDeviceClassify(device, system_ports ? 1 : 0, &kind), S_OK);
    return kind;
}

TEST(PortSurveyExportsTest, ClassifiesDevicesAsThePlatformDoes) {
    PtyPair pty;
    const dev_t slave = device_of(pty.slave_path());
    // Fixed answers that hold on any machine. The pty's slave is listed with the system's ports
    // off and on, because the switch must not change its kind; consoles are tried under both
    // settings too.
    const struct {
        const char* what;
        dev_t device;
        bool system_ports;
        Corvane_DeviceKind expected;
    } cases[] = {
        {"a pty's slave", slave, false, Corvane_DeviceKind_PseudoTerminal},
        {"a pty's slave, the system's ports on", slave, true, Corvane_DeviceKind_PseudoTerminal},
        {"/dev/tty", makedev(5, 0), true, Corvane_DeviceKind_Console},
        {"/dev/console", makedev(5, 1), false, Corvane_DeviceKind_Console},
        {"virtual console /dev/tty1", makedev(4, 1), true, Corvane_DeviceKind_Console},
        {"/dev/null", makedev(1, 3), true, Corvane_DeviceKind_NotSerial},
        {"a pty's master", makedev(128, 0), true, Corvane_DeviceKind_NotSerial},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kind_of(c.device, c.system_ports), c.expected) << c.what;
    }
    // The serial lines of this machine's drivers (any that are consoles among them), and the
    // active consoles: the C function answers what the platform decides for each, either way.
    const auto kind_for = [](tty_policy::verdict v) {
        switch (v) {
            case tty_policy::verdict::pty_slave:
                return Corvane_DeviceKind_PseudoTerminal;
            case tty_policy::verdict::serial_port:
                return Corvane_DeviceKind_SerialPort;
            case tty_policy::verdict::system_ports_off:
                return Corvane_DeviceKind_SystemPortsOff;
            case tty_policy::verdict::console:
                return Corvane_DeviceKind_Console;
            case tty_policy::verdict::not_serial:
                break;
        }
        return Corvane_DeviceKind_NotSerial;
    };
    // Which consoles are active and which drivers exist differ by machine, so these devices are
    // compared with tty_policy::classify instead of a fixed kind.
    std::vector<dev_t> devices = tty_policy::active_consoles();
    for (const dev_t serial : {makedev(4, 64), makedev(4, 65), makedev(188, 0), makedev(166, 0)}) {
        devices.push_back(serial);
    }
    for (const dev_t device : devices) {
        for (const bool system_ports : {false, true}) {
            EXPECT_EQ(kind_of(device, system_ports),
                      kind_for(tty_policy::classify(device, system_ports)))
                << major(device) << ":" << minor(device) << ", system ports " << system_ports;
        }
    }
    EXPECT_EQ(CorvaneDeviceClassify(slave, 0, nullptr), E_POINTER);
    EXPECT_EQ(last_failure().first, E_POINTER);
}

TEST(PortSurveyExportsTest, AnswersWhetherTheSystemsPortsAreOn) {
    // Only a whole value turns the ports off: "off" does, "offline" does not. "No" shows that
    // capitals are accepted, and both an empty and an unset variable leave the ports on.
    const struct {
        const char* value;  // nullptr: unset
        std::int32_t enabled;
    } cases[] = {{"off", 0}, {"No", 0}, {"0", 0}, {"on", 1}, {"", 1}, {"offline", 1}, {nullptr, 1}};
    for (const auto& c : cases) {
        // A null value cannot be turned into a trace message, so the unset case gets a word of its
        // own.
        SCOPED_TRACE(c.value ? c.value : "unset");
        if (c.value) {
            ::setenv("CORVANE_SYSTEM_PORTS", c.value, 1);
        } else {
            ::unsetenv("CORVANE_SYSTEM_PORTS");
        }
        std::int32_t enabled = -1;
        EXPECT_EQ(CorvaneSystemPortsGetEnabled(&enabled), S_OK);
        EXPECT_EQ(enabled, c.enabled);
        // The unset case is skipped here, since a null value is refused, as checked at the end.
        if (c.value) {
            std::int32_t off = -1;
            EXPECT_EQ(CorvaneSystemPortsValueMeansOff(c.value, &off), S_OK);
            // The two answers are opposites: "off" gives enabled 0 and off 1, "on" gives enabled 1
            // and off 0.
            EXPECT_EQ(off, c.enabled == 0 ? 1 : 0);
        }
    }
    // Nothing a test does may reach the machine's own ports.
    ::setenv("CORVANE_SYSTEM_PORTS", "off", 1);
    EXPECT_EQ(CorvaneSystemPortsGetEnabled(nullptr), E_POINTER);
    std::int32_t off = -1;
    EXPECT_EQ(CorvaneSystemPortsValueMeansOff(nullptr, &off), E_POINTER);
    // The refused call still wrote its location, replacing the -1 with 0.
    EXPECT_EQ(off, 0);
    EXPECT_EQ(CorvaneSystemPortsValueMeansOff("off", nullptr), E_POINTER);
}

}  // namespace
}  // namespace Corvane::Platform
