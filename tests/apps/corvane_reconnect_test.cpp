// corvane monitor --reconnect, driven from the outside against virtual boards that are unplugged
// and plugged in again: a board plugged in again under the same entry name has the same Id.

#include <signal.h>
#include <string.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/apps/child_process.h"
#include "tests/apps/cli_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/virtual_ports.h"

namespace Corvane::Testing {
namespace {

using namespace std::chrono_literals;

class CorvaneReconnectTest : public CliFixture {
  protected:
    /// Plugs in a board in the test's folder and waits until it is ready.
    ChildProcess& plug(const std::string& name, std::vector<std::string> options = {}) {
        return board(name, std::move(options));
    }
    /// Unplugs a board: SIGTERM removes its entry and closes its pseudo-terminal.
    static void unplug(ChildProcess& board) {
        board.signal(SIGTERM);
        const auto ending = board.wait(30s);
        ASSERT_TRUE(ending && ending->exited) << board.err();
    }
    /// The numbers of the readings printed, in order.
    static std::vector<int> readings(const std::string& out) {
        const std::regex line("reading (\\d+): temperature=.*");
        std::vector<int> numbers;
        std::istringstream lines(out);
        for (std::string text; std::getline(lines, text);) {
            std::smatch match;
            EXPECT_TRUE(std::regex_match(text, match, line)) << text;
            numbers.push_back(std::stoi(match[1]));
        }
        return numbers;
    }
};

TEST_F(CorvaneReconnectTest, MonitorGoesOnAcrossAnUnplugAndAReplugOfTheSameDevice) {
    ChildProcess& first = plug("sensor", {"--period", "50"});
    const std::string first_node = node("sensor");
    auto monitor = corvane({"monitor", "--reconnect", "sensor"});
    ASSERT_TRUE(monitor->wait_for_stdout("reading 3: ")) << monitor->err();

    unplug(first);
    const std::string time = "\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d";
    ASSERT_TRUE(monitor->wait_for_stderr("to come back (Ctrl-C ends)\n")) << monitor->err();
    EXPECT_TRUE(std::regex_search(
        monitor->err(), std::regex("Port: " + first_node + ": the device was removed at " + time +
                                   "; waiting for " + folder.entry_path("sensor"))))
        << monitor->err();
    const std::string before = monitor->out();

    // Another device that comes meanwhile is not the one awaited: corvane leaves it alone, so
    // another connection to it works. (The waiting corvane's listings open it for a moment now
    // and then, which may refuse one attempt; a connection it kept would refuse them all.)
    plug("other", {"--mode", "echo"});
    bool other_free = false;
    std::string attempts;
    for (int attempt = 0; attempt < 10 && !other_free; ++attempt) {
        auto other =
            corvane({"send", "-q", "--wait", "30000", "--count", "1", "other", "still free"});
        other_free = run(*other) == 0 && other->out() == "still free\n";
        attempts += other->err();
    }
    EXPECT_TRUE(other_free) << attempts;

    // The same entry name again: the same Id. Its readings start at 1 again.
    plug("sensor", {"--period", "50"});
    const std::string second_node = node("sensor");
    ASSERT_TRUE(eventually(
        [&] { return monitor->out().find("reading 3: ", before.size()) != std::string::npos; },
        30s))
        << monitor->out() << monitor->err();
    EXPECT_TRUE(std::regex_search(
        monitor->err(),
        std::regex("Port: " + second_node + ": " + folder.entry_path("sensor") + " is back at " +
                   time + "\\ncorvane: Port: " + second_node + ": Connected\\n")))
        << monitor->err();

    monitor->signal(SIGINT);
    ASSERT_EQ(run(*monitor), 0) << monitor->err();
    EXPECT_TRUE(monitor->err().ends_with("corvane: disconnected from " + second_node + "\n"))
        << monitor->err();
    // Lines of both connections, each board's in order from its first reading.
    const auto numbers = readings(monitor->out());
    const auto restart = std::find(numbers.begin() + 1, numbers.end(), 1);
    ASSERT_NE(restart, numbers.end()) << monitor->out();
    std::vector<int> expected(numbers.size());
    const auto first_count = restart - numbers.begin();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        expected[i] = static_cast<int>(i < static_cast<std::size_t>(first_count)
                                           ? i + 1
                                           : i - static_cast<std::size_t>(first_count) + 1);
    }
    EXPECT_EQ(numbers, expected) << monitor->out();
    EXPECT_GE(first_count, 3);
    EXPECT_GE(numbers.end() - restart, 3);
}

TEST_F(CorvaneReconnectTest, ASignalWhileWaitingEndsWithZero) {
    for (const int number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(number));
        const std::string name = number == SIGINT ? "a" : "b";
        ChildProcess& board = plug(name, {"--period", "50"});
        auto monitor = corvane({"monitor", "-r", "-q", name});
        ASSERT_TRUE(monitor->wait_for_stdout("reading 1: ")) << monitor->err();
        unplug(board);
        ASSERT_TRUE(monitor->wait_for_stderr("to come back (Ctrl-C ends)\n")) << monitor->err();
        monitor->signal(number);
        ASSERT_EQ(run(*monitor), 0) << monitor->err();
        // Nothing was connected when it ended: no disconnection, no removal to report.
        const std::string err = monitor->err();
        EXPECT_TRUE(err.ends_with(" to come back (Ctrl-C ends)\n")) << err;
    }
}

TEST_F(CorvaneReconnectTest, APortAbsentAtTheStartIsWaitedForUntilItAppears) {
    auto monitor = corvane({"monitor", "--reconnect", "sensor"});
    ASSERT_TRUE(monitor->wait_for_stderr(
        "corvane: no port 'sensor' in the device map; waiting for it to appear (Ctrl-C ends)\n"))
        << monitor->err();
    plug("sensor", {"--period", "50"});
    ASSERT_TRUE(monitor->wait_for_stdout("reading 3: ")) << monitor->err();
    const std::string time = "\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d";
    EXPECT_TRUE(std::regex_search(
        monitor->err(), std::regex("corvane: Port: " + node("sensor") + ": " +
                                   folder.entry_path("sensor") + " appeared at " + time +
                                   "\\ncorvane: Port: " + node("sensor") + ": Connected\\n")))
        << monitor->err();
    monitor->signal(SIGINT);
    ASSERT_EQ(run(*monitor), 0) << monitor->err();
    EXPECT_TRUE(monitor->err().ends_with("corvane: disconnected from " + node("sensor") + "\n"))
        << monitor->err();
    const auto numbers = readings(monitor->out());
    ASSERT_GE(numbers.size(), 3u);
    EXPECT_EQ(numbers.front(), 1);

    // A signal while it waits ends it with 0, nothing connected.
    auto waiting = corvane({"monitor", "-r", "-q", "absent"});
    ASSERT_TRUE(waiting->wait_for_stderr("waiting for it to appear (Ctrl-C ends)\n"))
        << waiting->err();
    waiting->signal(SIGINT);
    ASSERT_EQ(run(*waiting), 0) << waiting->err();
    EXPECT_TRUE(waiting->err().ends_with(" to appear (Ctrl-C ends)\n")) << waiting->err();

    // A port that is there but cannot be opened now is answered at once, as without --reconnect.
    auto holder = corvane({"monitor", "sensor"});
    ASSERT_TRUE(holder->wait_for_stderr(": Connected")) << holder->err();
    auto held = corvane({"monitor", "-r", "sensor"});
    EXPECT_EQ(run(*held), 7) << held->err();
    EXPECT_NE(held->err().find("cannot be opened now: held by another program"), std::string::npos)
        << held->err();
    holder->signal(SIGINT);
    EXPECT_EQ(run(*holder), 0) << holder->err();
}

}  // namespace
}  // namespace Corvane::Testing
