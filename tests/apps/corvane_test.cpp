// corvane, driven from the outside as a user's shell drives it, against virtual boards: what it
// prints, and its exit statuses.

#include <signal.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/apps/child_process.h"
#include "tests/support/virtual_ports.h"

namespace Corvane::Testing {
namespace {

using namespace std::chrono_literals;

class CorvaneTest : public ::testing::Test {
  protected:
    /// Starts a board in the test's folder and waits until it is ready.
    ChildProcess& board(const std::string& name, std::vector<std::string> options = {}) {
        std::vector<std::string> argv = {CORVANE_BOARD_PATH, "--dir", folder.path(), "--name",
                                         name};
        argv.insert(argv.end(), options.begin(), options.end());
        boards.push_back(std::make_unique<ChildProcess>(argv));
        EXPECT_TRUE(boards.back()->wait_for_stdout(" ready at ")) << boards.back()->err();
        return *boards.back();
    }
    /// The board's pseudo-terminal node, which is its port name.
    std::string node(const std::string& name) const {
        return std::filesystem::read_symlink(folder.entry_path(name)).string();
    }

    std::unique_ptr<ChildProcess> corvane(std::vector<std::string> args, bool with_stdin = false) {
        args.insert(args.begin(), CORVANE_CLI_PATH);
        return std::make_unique<ChildProcess>(args, std::map<std::string, std::string>{},
                                              with_stdin);
    }

    /// Runs corvane to its end and answers its exit status (-1 if it did not end in time).
    int run(ChildProcess& process) {
        const auto ending = process.wait(60s);
        if (!ending || !ending->exited) {
            return -1;
        }
        return ending->status;
    }

    VirtualPortsFolder folder;
    std::vector<std::unique_ptr<ChildProcess>> boards;
};

TEST_F(CorvaneTest, ListShowsEachPortAsATableRow) {
    board("alpha", {"--period", "0"});
    board("beta", {"--period", "0"});
    auto list = corvane({"list"});
    ASSERT_EQ(run(*list), 0) << list->err();
    const std::string out = list->out();
    EXPECT_TRUE(out.starts_with("KEY")) << out;
    for (const std::string name : {"alpha", "beta"}) {
        const std::regex row("(^|\\n)Port: " + node(name) + " +" + folder.entry_path(name) +
                             " +\\S.* +- +-\\n");
        EXPECT_TRUE(std::regex_search(out, row)) << name << " in:\n" << out;
    }
}

TEST_F(CorvaneTest, ListAsJsonNamesKeyPortAndId) {
    board("alpha", {"--period", "0"});
    auto list = corvane({"list", "--json"});
    ASSERT_EQ(run(*list), 0) << list->err();
    const std::string out = list->out();
    EXPECT_TRUE(out.starts_with("[")) << out;
    EXPECT_NE(out.find("\"key\": \"Port: " + node("alpha") + "\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"port\": \"" + node("alpha") + "\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"id\": \"" + folder.entry_path("alpha") + "\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"vendor_id\": null"), std::string::npos) << out;
}

TEST_F(CorvaneTest, ListWithNoPortPrintsTheHeaderAndSaysSo) {
    auto list = corvane({"list"});
    ASSERT_EQ(run(*list), 0) << list->err();
    EXPECT_EQ(list->out(), "KEY  ID  NAME  VID:PID  SERIAL\n");
    EXPECT_NE(list->err().find("no serial port was found"), std::string::npos) << list->err();
    auto json = corvane({"list", "--json"});
    ASSERT_EQ(run(*json), 0);
    EXPECT_EQ(json->out(), "[]\n");
}

TEST_F(CorvaneTest, SendPrintsTheRepliesAndDisconnects) {
    board("sensor", {"--period", "0", "--id", "bench sensor 7"});
    auto send = corvane(
        {"send", "--wait", "30000", "--count", "4", "sensor", "ping", "id?", "led on", "led?"});
    ASSERT_EQ(run(*send), 0) << send->err();
    EXPECT_EQ(send->out(), "pong\nbench sensor 7\nok\nled on\n");
    const std::string key = "Port: " + node("sensor");
    EXPECT_NE(send->err().find(key + ": Connected"), std::string::npos) << send->err();
    EXPECT_NE(send->err().find(key + ": Device has been disconnencted"), std::string::npos)
        << send->err();
}

TEST_F(CorvaneTest, SendCarriesUtf8BothWays) {
    board("echo", {"--mode", "echo"});
    const std::string line =
        "Gr\xc3\xbc\xc3\x9f"
        "e \xe2\x82\xac \xf0\x9f\x94\x8c";
    auto send = corvane({"send", "--quiet", "-w30000", "-n2", "echo", "--", line, "-dash first"});
    ASSERT_EQ(run(*send), 0) << send->err();
    EXPECT_EQ(send->out(), line + "\n-dash first\n");
    EXPECT_EQ(send->err(), "");
}

TEST_F(CorvaneTest, PortMayBeNamedByKeyPortNameIdPathOrShortName) {
    board("board-9", {"--period", "0"});
    const std::string cwd = std::filesystem::current_path().string();
    const std::vector<std::string> names = {
        "Port: " + node("board-9"),
        node("board-9"),
        folder.entry_path("board-9"),
        std::filesystem::relative(folder.entry_path("board-9"), cwd).string(),
        "board-9",
        std::filesystem::path(node("board-9")).filename().string(),
    };
    for (const auto& name : names) {
        auto send = corvane({"send", "--wait", "30000", "--count", "1", name, "ping"});
        EXPECT_EQ(run(*send), 0) << name << ": " << send->err();
        EXPECT_EQ(send->out(), "pong\n") << name;
    }
}

TEST_F(CorvaneTest, APortNotInTheMapExitsWithFourAndNamesThePorts) {
    board("present", {"--period", "0"});
    for (const std::string command : {"send", "monitor", "term"}) {
        std::vector<std::string> args = {command, "absent"};
        if (command == "send") {
            args.push_back("ping");
        }
        auto process = corvane(args);
        EXPECT_EQ(run(*process), 4) << command;
        EXPECT_NE(process->err().find("no port 'absent' in the device map"), std::string::npos)
            << process->err();
        EXPECT_NE(process->err().find("Port: " + node("present")), std::string::npos)
            << process->err();
        EXPECT_EQ(process->out(), "");
    }
}

TEST_F(CorvaneTest, MonitorPrintsReadingsAndReportsTheUnplugWithStatusThree) {
    ChildProcess& sensor = board("sensor", {"--period", "100"});
    const std::string key = "Port: " + node("sensor");
    auto monitor = corvane({"monitor", "--timestamps", "sensor"});
    ASSERT_TRUE(monitor->wait_for_stdout("reading 3: ")) << monitor->err();
    sensor.signal(SIGTERM);
    ASSERT_EQ(run(*monitor), 3) << monitor->err();
    EXPECT_NE(monitor->err().find(key + ": the device was removed"), std::string::npos)
        << monitor->err();
    // Every line carries its time; the readings come in order.
    const std::regex line("\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d  reading (\\d+): temperature=.*");
    std::istringstream lines(monitor->out());
    int expected = 1;
    for (std::string text; std::getline(lines, text);) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(text, match, line)) << text;
        EXPECT_EQ(std::stoi(match[1]), expected++);
    }
}

TEST_F(CorvaneTest, InterruptedMonitorDisconnectsCleanlyAndFreesThePort) {
    for (const int number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(number));
        board(number == SIGINT ? "a" : "b", {"--period", "100"});
        const std::string name = number == SIGINT ? "a" : "b";
        auto monitor = corvane({"monitor", name});
        ASSERT_TRUE(monitor->wait_for_stdout("reading 1: ")) << monitor->err();
        monitor->signal(number);
        ASSERT_EQ(run(*monitor), 0) << monitor->err();
        EXPECT_NE(monitor->err().find("Device has been disconnencted"), std::string::npos)
            << monitor->err();
        // The port was closed and its lock released: another connection works at once.
        auto send = corvane({"send", "--wait", "30000", "--count", "1", name, "ping"});
        EXPECT_EQ(run(*send), 0) << send->err();
        EXPECT_NE(send->out().find("pong\n"), std::string::npos) << send->out();
    }
}

TEST_F(CorvaneTest, TermSendsTheLinesOfItsInputUntilItEnds) {
    board("sensor", {"--period", "0"});
    // After the end of input, replies are printed for the wait, then corvane ends by itself.
    auto term = corvane({"term", "--wait", "5000", "sensor"}, true);
    term->write_stdin("ping\r\nled on\n");
    ASSERT_TRUE(term->wait_for_stdout("pong\nok\n")) << term->err();
    term->write_stdin("led?");  // the last line has no line feed; the end of input ends it
    term->close_stdin();
    ASSERT_EQ(run(*term), 0) << term->err();
    EXPECT_EQ(term->out(), "pong\nok\nled on\n");
    EXPECT_NE(term->err().find("Device has been disconnencted"), std::string::npos);
}

TEST_F(CorvaneTest, TermEndsWithStatusThreeWhenTheBoardIsUnplugged) {
    ChildProcess& echo = board("echo", {"--mode", "echo"});
    auto term = corvane({"term", "echo"}, true);
    term->write_stdin("still here\n");
    ASSERT_TRUE(term->wait_for_stdout("still here\n")) << term->err();
    echo.signal(SIGTERM);
    EXPECT_EQ(run(*term), 3) << term->err();
    EXPECT_NE(term->err().find("the device was removed"), std::string::npos) << term->err();
}

TEST_F(CorvaneTest, UsageErrorsExitWithTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"list", "extra"},
        {"list", "--timestamps"},
        {"send", "port"},
        {"send"},
        {"send", "--wait", "soon", "port", "x"},
        {"send", "--wait"},
        {"send", "--count", "-1", "port", "x"},
        {"monitor"},
        {"monitor", "a", "b"},
        {"term", "--echo", "a"},
        {"--library"},
        {"help", "nothing"},
    };
    for (const auto& args : cases) {
        auto process = corvane(args);
        EXPECT_EQ(run(*process), 2) << process->command();
        EXPECT_NE(process->err().find("Try 'corvane --help'."), std::string::npos)
            << process->command() << ": " << process->err();
    }
}

TEST_F(CorvaneTest, EveryCommandHasHelpWithTheExitStatuses) {
    const std::vector<std::vector<std::string>> cases = {
        {"--help"},         {"help"},           {"list", "--help"}, {"monitor", "-h"},
        {"send", "--help"}, {"term", "--help"}, {"help", "send"},
    };
    for (const auto& args : cases) {
        auto process = corvane(args);
        ASSERT_EQ(run(*process), 0) << process->command();
        const std::string out = process->out();
        EXPECT_TRUE(out.starts_with("Usage: corvane")) << out;
        for (const std::string status : {"  0 ", "  1 ", "  2 ", "  3 ", "  4 ", "  130 "}) {
            EXPECT_NE(out.find(status), std::string::npos) << process->command() << status;
        }
    }
}

TEST_F(CorvaneTest, AComponentLibraryThatCannotBeLoadedIsReported) {
    auto list = corvane({"--library", "/nonexistent/libcorvane.so", "list"});
    EXPECT_EQ(run(*list), 1);
    EXPECT_NE(list->err().find("cannot load the component library"), std::string::npos)
        << list->err();
}

TEST_F(CorvaneTest, TheComponentIsLoadedByAbsolutePathSoAWrappedDlopenFindsIt) {
    // A preloaded dlopen wrapper becomes the caller the loader searches from, and it has no run
    // path: only a path that needs no search still loads.
    board("alpha", {"--period", "0"});
    const std::string log = (std::filesystem::temp_directory_path() /
                             ("corvane-dlopen-" + std::to_string(::getpid()) + ".log"))
                                .string();
    std::filesystem::remove(log);
    ChildProcess list({CORVANE_CLI_PATH, "list"}, {{"LD_PRELOAD", CORVANE_DLOPEN_INTERPOSER},
                                                   {"CORVANE_DLOPEN_LOG", log},
                                                   {"CORVANE_LIBRARY", ""},
                                                   {"LD_LIBRARY_PATH", ""}});
    ASSERT_EQ(run(list), 0) << list.err();
    EXPECT_NE(list.out().find(folder.entry_path("alpha")), std::string::npos) << list.out();
    std::ifstream names(log);
    std::string loaded;
    ASSERT_TRUE(std::getline(names, loaded)) << "the wrapper saw no dlopen";
    std::filesystem::remove(log);
    EXPECT_TRUE(std::filesystem::path(loaded).is_absolute()) << loaded;
    std::error_code error;
    EXPECT_TRUE(std::filesystem::equivalent(loaded, CORVANE_COMPONENT_PATH, error)) << loaded;
}

}  // namespace
}  // namespace Corvane::Testing
