// The survey of the ports present, as a host sees it before a listing opens any: what the
// virtual ports folder holds, the console entries the listing leaves out, and one device reached
// twice counted once.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/devices/port_survey.h"
#include "tests/support/virtual_ports.h"

namespace Corvane::Platform {
namespace {

using Testing::PtyPair;
using Testing::VirtualPortsFolder;

struct Seen {
    std::string id;
    std::string node;
    bool console;
    bool operator==(const Seen&) const = default;
};

std::vector<Seen> seen() {
    std::vector<Seen> found;
    for (const auto& c : port_survey::survey()) {
        EXPECT_TRUE(c.virtual_port) << c.id;  // the system's ports are off in every test
        found.push_back({c.id, c.node, c.console});
    }
    return found;
}

TEST(PortSurveyTest, FindsTheEntriesInTheListingsOrderAndTheConsolesLast) {
    VirtualPortsFolder folder;
    PtyPair first, second;
    const std::string b = folder.add("b-board", second);
    const std::string a = folder.add("a-board", first);
    // Linked to a console: the listing never opens it, so the survey is where it shows. Finding
    // the device behind an entry opens no device (O_PATH).
    const std::string console = folder.add("0-console", "/dev/tty");
    // One device reached twice counts once, under its first entry, as in the listing.
    folder.add("c-again", first);
    folder.add("null", "/dev/null");
    folder.add("dangling", folder.path() + "/missing");
    EXPECT_EQ(seen(), (std::vector<Seen>{{a, first.slave_path(), false},
                                         {b, second.slave_path(), false},
                                         {console, "/dev/tty", true}}));
}

TEST(PortSurveyTest, FindsNothingWithoutAFolder) {
    VirtualPortsFolder folder;
    PtyPair pty;
    folder.add("board", pty);
    ::setenv("CORVANE_VIRTUAL_PORTS", (folder.path() + "/missing").c_str(), 1);
    EXPECT_EQ(seen(), std::vector<Seen>{});
    ::unsetenv("CORVANE_VIRTUAL_PORTS");
    EXPECT_EQ(seen(), std::vector<Seen>{});
}

}  // namespace
}  // namespace Corvane::Platform
