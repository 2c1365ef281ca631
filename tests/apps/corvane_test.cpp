// corvane, driven from the outside as a user's shell drives it, against virtual boards: what it
// prints, and its exit statuses.

#include <signal.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/apps/child_process.h"
#include "tests/apps/cli_fixture.h"
#include "tests/support/ser2net.h"
#include "tests/support/telnet_server.h"
#include "tests/support/virtual_ports.h"

namespace Corvane::Testing {
namespace {

using namespace std::chrono_literals;

// Each test sets up its ports first, starts corvane as a child process, waits for it with `run` or
// for a line of its output, and then checks the exit status, standard output and standard error
// separately. Results go to standard output and messages to standard error, so many checks compare
// the first exactly and search the second. Where timing matters, a test waits for a line that
// proves the state it needs, such as ": Connected" or a first reading, before it sends a signal or
// unplugs a board.
class CorvaneTest : public CliFixture {
  protected:
    // Hides the fixture's function of the same name, so the second argument here is `with_stdin`
    // and not an environment. Without it the child reads /dev/null, which is at its end from the
    // start; a test that calls `write_stdin` has to pass true. The caller owns the process, and
    // dropping it kills a corvane that is still running.
    std::unique_ptr<ChildProcess> corvane(std::vector<std::string> args, bool with_stdin = false) {
        return CliFixture::corvane(std::move(args), {}, with_stdin);
    }
};

// The order of the rows is left open: each board's row is searched for on its own, and only the
// heading has a fixed place, at the start.
TEST_F(CorvaneTest, ListShowsEachPortAsATableRow) {
    board("alpha", {"--period", "0"});
    board("beta", {"--period", "0"});
    auto list = corvane({"list"});
    ASSERT_EQ(run(*list), 0) << list->err();
    const std::string out = list->out();
    EXPECT_TRUE(out.starts_with("KEY")) << out;
    for (const std::string name : {"alpha", "beta"}) {
        // A row is the key, the Id, a name that starts with a visible character, then a dash each
        // for VID:PID and SERIAL, which a virtual board does not have. The alternative with the
        // line feed is what finds a row below the heading.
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
    // A value the port does not have is written as null; the key itself stays in the object, so a
    // reader of the JSON can rely on it being there.
    EXPECT_NE(out.find("\"vendor_id\": null"), std::string::npos) << out;
}

// Finding no port is a success with status 0. The notice goes to standard error, so a script that
// reads standard output gets just the heading, or an empty array with --json.
TEST_F(CorvaneTest, ListWithNoPortPrintsTheHeaderAndSaysSo) {
    auto list = corvane({"list"});
    ASSERT_EQ(run(*list), 0) << list->err();
    // With no row to widen them, the columns are as narrow as their headings, with two spaces
    // between.
    EXPECT_EQ(list->out(), "KEY  ID  NAME  VID:PID  SERIAL\n");
    EXPECT_NE(list->err().find("no serial port was found"), std::string::npos) << list->err();
    auto json = corvane({"list", "--json"});
    ASSERT_EQ(run(*json), 0);
    EXPECT_EQ(json->out(), "[]\n");
}

TEST_F(CorvaneTest, ListAndSendReachANetworkPortServedBySer2net) {
    board("local", {"--period", "0"});
    PtyPair pty;
    Ser2net server(pty);
    // This has to come before corvane is started, because a child gets its environment once, when
    // it is spawned. The order of the three objects matters at the end too: they are destroyed in
    // reverse, the setting first, then the server, then the pty it serves.
    NetworkPortsSetting setting(server.url() + "#bench");
    auto list = corvane({"list"});
    ASSERT_EQ(run(*list), 0) << list->err();
    const std::string out = list->out();
    EXPECT_TRUE(std::regex_search(out, std::regex("(^|\\n)Port: " + node("local") + " "))) << out;
    EXPECT_TRUE(std::regex_search(
        out, std::regex("\\nPort: " + server.url() + " +" + server.url() + " +bench +- +-\\n")))
        << out;

    // The test plays the device here. It reads the 5 bytes of "ping\n" before it answers, so the
    // connection is known to be open when "pong" is written. --count 1 ends corvane at that reply;
    // the 30 s are only the upper bound. `run` must come last, since corvane does not end before
    // the reply.
    auto send = corvane({"send", "--wait", "30000", "--count", "1", server.url(), "ping"});
    EXPECT_EQ(pty.read(5), "ping\n");
    pty.write("pong\n");
    ASSERT_EQ(run(*send), 0) << send->err();
    EXPECT_EQ(send->out(), "pong\n");
    EXPECT_NE(send->err().find("Port: " + server.url() + ": Connected"), std::string::npos)
        << send->err();
}

// Three kinds of network port are listed together: one that works, eight that accept a connection
// but never negotiate, and one where nobody listens. The plain list has to stay quick and show the
// first; --all has to give the reason for the others.
TEST_F(CorvaneTest, ListBesideSilentNetworkPortsEndsByOneBoundAndAllShowsWhy) {
    PtyPair pty;
    Ser2net server(pty);
    std::vector<std::unique_ptr<TelnetServer>> silent;
    std::string value = server.url() + "#bench";
    // The servers are kept in the vector so that they stay up for the whole test, through all four
    // runs of corvane below. Their URLs have no "#name" part, unlike the first and the last entry
    // of the setting.
    for (int i = 0; i < 8; ++i) {
        silent.push_back(std::make_unique<TelnetServer>(TelnetServer::kind::silent));
        value += " " + silent.back()->url();
    }
    // The URL of a local port on which nothing listens, so that a connection is refused at once
    // instead of timing out as with the silent servers.
    const std::string nobody = network_url(free_local_port());
    NetworkPortsSetting setting(value + " " + nobody + "#gone");
    auto list = corvane({"list"});
    // One by one, each silent port cost a listing 3.5 s, 28 s for eight: the wait allows half.
    const auto ended = list->wait(14s);
    // `wait` answers nothing when the child is still running after the 14 s, so this is the check
    // of the time bound. `ended` has to be tested first, before it is dereferenced.
    ASSERT_TRUE(ended && ended->exited) << list->err();
    EXPECT_EQ(ended->status, 0) << list->err();
    EXPECT_TRUE(std::regex_search(
        list->out(), std::regex("\\nPort: " + server.url() + " +" + server.url() + " +bench ")))
        << list->out();
    // A port that cannot be used is left out of the plain list altogether; it takes --all to see
    // it.
    EXPECT_EQ(list->out().find(silent[0]->url()), std::string::npos) << list->out();

    auto all = corvane({"list", "--all"});
    ASSERT_EQ(run(*all), 0) << all->err();
    const std::string out = all->out();
    EXPECT_NE(out.find("NOT AVAILABLE"), std::string::npos) << out;
    // All eight must be there, each with its own reason: a bound shared by the whole listing must
    // not drop the ports that were still waiting when it ran out.
    for (const auto& s : silent) {
        EXPECT_TRUE(std::regex_search(
            out, std::regex("\\n" + s->url() + " +" + s->url() +
                            " +the server accepted the connection but did not negotiate")))
            << s->url() << " in:\n"
            << out;
    }
    EXPECT_TRUE(std::regex_search(out, std::regex("\\n" + nobody + " +" + nobody +
                                                  " +the connection failed: Connection "
                                                  "refused\\n")))
        << out;
    auto json = corvane({"list", "--all", "--json"});
    ASSERT_EQ(run(*json), 0) << json->err();
    // The "#gone" part of the entry becomes the port's name even though the port was never
    // reached. Beside the reason in words, the JSON has a short cause that a script can compare.
    EXPECT_NE(json->out().find("\"id\": \"" + nobody + "\", \"name\": \"gone\""), std::string::npos)
        << json->out();
    EXPECT_NE(json->out().find("\"cause\": \"unreachable\""), std::string::npos) << json->out();

    // Named as PORT, such a port is refused with its reason.
    auto send = corvane({"send", "gone", "ping"});
    // Status 7 and not 4: the name is known from the setting, so the port is not absent, it just
    // cannot be opened.
    EXPECT_EQ(run(*send), 7);
    EXPECT_NE(send->err().find("'gone' (" + nobody +
                               ") cannot be opened now: the connection failed: Connection refused"),
              std::string::npos)
        << send->err();
}

// An entry that cannot be used costs a warning on standard error and nothing more. The listing
// still ends with 0, so one mistyped entry does not take the other ports away.
TEST_F(CorvaneTest, WarnsAboutEachNetworkPortEntryItCannotUse) {
    struct Case {
        std::string value;
        std::vector<std::string> warnings;
    };
    // A path in the test's own folder where nothing was created. An entry that is not a URL is
    // taken as the name of a file, hence the warning "no such file".
    const std::string missing = folder.path() + "/no-such-list";
    // The first value holds eight entries and expects eight warnings, one for each. Spaces
    // separate most of them and a comma the second from the third, so both separators are covered.
    // The limits of the port number are tried from both sides, with 0 and 65536, and the
    // twenty-digit number must be refused as out of range without overflowing.
    const std::vector<Case> cases = {
        {"rfc2217://127.0.0.1:0 rfc2217://127.0.0.1:65536,telnet://127.0.0.1:23 "
         "rfc2217://127.0.0.1 rfc2217://127.0.0.1:1x rfc2217://127.0.0.1:12345678901234567890 "
         "rfc2217://[::1:4000 rfc2217://:4000",
         {"'rfc2217://127.0.0.1:0' is left out: the port is not a number from 1 to 65535",
          "'rfc2217://127.0.0.1:65536' is left out: the port is not a number from 1 to 65535",
          "'telnet://127.0.0.1:23' is left out: another scheme",
          "'rfc2217://127.0.0.1' is left out: no port",
          "'rfc2217://127.0.0.1:1x' is left out: text after the port number",
          "'rfc2217://127.0.0.1:12345678901234567890' is left out: the port is not a number",
          "'rfc2217://[::1:4000' is left out: the IPv6 address has no closing ']'",
          "'rfc2217://:4000' is left out: no host"}},
        {missing, {"'" + missing + "' is left out: no such file"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        NetworkPortsSetting setting(c.value);
        auto list = corvane({"list"});
        ASSERT_EQ(run(*list), 0) << list->err();
        // Each warning names the variable and quotes the entry, so the user can tell which of
        // several entries is meant.
        for (const auto& warning : c.warnings) {
            EXPECT_NE(list->err().find("corvane: warning: CORVANE_NETWORK_PORTS: " + warning),
                      std::string::npos)
                << warning << " in:\n"
                << list->err();
        }
    }
}

// The name after "#" in the setting works as PORT just as the URL does, here for `send`, for the
// list of names and for `monitor`.
TEST_F(CorvaneTest, ANetworkPortIsNamedByItsNameAndItsRemovalSaysWhy) {
    PtyPair pty;
    Ser2net server(pty);
    NetworkPortsSetting setting(server.url() + "#bench");
    auto send = corvane({"send", "--wait", "30000", "--count", "1", "bench", "ping"});
    EXPECT_EQ(pty.read(5), "ping\n");
    pty.write("pong\n");
    ASSERT_EQ(run(*send), 0) << send->err();
    EXPECT_EQ(send->out(), "pong\n");

    // Completion offers the name with the port's other names.
    auto names = corvane({"list", "--names"});
    ASSERT_EQ(run(*names), 0) << names->err();
    // The line feeds on both sides make this a match of a whole line, so a longer name that merely
    // contains "bench" would not do.
    EXPECT_NE(names->out().find("\nbench\n"), std::string::npos) << names->out();

    auto monitor = corvane({"monitor", "bench"});
    // The server may be stopped only after the connection is made. Stopped earlier, the port would
    // be refused when it is opened, and the end would not be the removal with status 3 that is
    // checked here.
    ASSERT_TRUE(monitor->wait_for_stderr("Connected")) << monitor->err();
    server.stop();
    EXPECT_EQ(run(*monitor), 3) << monitor->err();
    EXPECT_NE(monitor->err().find("Port: " + server.url() +
                                  ": the device was removed (the server closed the connection)"),
              std::string::npos)
        << monitor->err();
}

// Four lines are sent and --count 4 waits for four replies, one to each. With --period 0 the board
// sends no readings in between, so the output can be compared exactly: "led on" is answered with
// "ok", and "led?" then with "led on".
TEST_F(CorvaneTest, SendPrintsTheRepliesAndDisconnects) {
    board("sensor", {"--period", "0", "--id", "bench sensor 7"});
    auto send = corvane(
        {"send", "--wait", "30000", "--count", "4", "sensor", "ping", "id?", "led on", "led?"});
    ASSERT_EQ(run(*send), 0) << send->err();
    EXPECT_EQ(send->out(), "pong\nbench sensor 7\nok\nled on\n");
    const std::string key = "Port: " + node("sensor");
    EXPECT_NE(send->err().find(key + ": Connected"), std::string::npos) << send->err();
    // The end is said in corvane's words; the component's "Device has been disconnencted" reads as
    // if the device had gone away.
    EXPECT_NE(send->err().find("corvane: disconnected from " + node("sensor") + "\n"),
              std::string::npos)
        << send->err();
    EXPECT_EQ(send->err().find("Device has been"), std::string::npos) << send->err();
}

TEST_F(CorvaneTest, SendCarriesUtf8BothWays) {
    board("echo", {"--mode", "echo"});
    // Characters of two, three and four bytes. The literal is split after \x9f because a
    // hexadecimal escape takes in all the hexadecimal digits that follow, and the next letter,
    // "e", is one.
    const std::string line =
        "Gr\xc3\xbc\xc3\x9f"
        "e \xe2\x82\xac \xf0\x9f\x94\x8c";
    // The "--" ends the options, so that "-dash first" is taken as text to send. The short options
    // have their values attached, -w30000 and -n2, which must mean the same as with a space.
    auto send = corvane({"send", "--quiet", "-w30000", "-n2", "echo", "--", line, "-dash first"});
    ASSERT_EQ(run(*send), 0) << send->err();
    EXPECT_EQ(send->out(), line + "\n-dash first\n");
    // With --quiet a successful run leaves standard error empty, so even a stray notice about
    // connecting would fail here.
    EXPECT_EQ(send->err(), "");
}

TEST_F(CorvaneTest, PortMayBeNamedByKeyPortNameIdPathOrShortName) {
    board("board-9", {"--period", "0"});
    const std::string cwd = std::filesystem::current_path().string();
    // Five ways to write the same port, from the full key of the listing down to the bare entry
    // name. The relative path is worked out from the test's current folder, which the child
    // inherits; it would lead nowhere if the child ran in another one.
    const std::vector<std::string> names = {
        "Port: " + node("board-9"),
        node("board-9"),
        folder.entry_path("board-9"),
        std::filesystem::relative(folder.entry_path("board-9"), cwd).string(),
        "board-9",
    };
    for (const auto& name : names) {
        auto send = corvane({"send", "--wait", "30000", "--count", "1", name, "ping"});
        EXPECT_EQ(run(*send), 0) << name << ": " << send->err();
        EXPECT_EQ(send->out(), "pong\n") << name;
    }
}

// One board is there so that the message has a port to name; the three commands must answer alike.
TEST_F(CorvaneTest, APortNotInTheMapExitsWithFourAndNamesThePorts) {
    board("present", {"--period", "0"});
    for (const std::string command : {"send", "monitor", "term"}) {
        std::vector<std::string> args = {command, "absent"};
        // `send` needs a text as well. Without it the command line itself would be wrong, and the
        // status would be 2 instead of 4.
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
    // The reference stays good when more boards are started, because the fixture's vector holds
    // pointers and the process itself does not move.
    ChildProcess& sensor = board("sensor", {"--period", "100"});
    const std::string key = "Port: " + node("sensor");
    auto monitor = corvane({"monitor", "--timestamps", "sensor"});
    ASSERT_TRUE(monitor->wait_for_stdout("reading 3: ")) << monitor->err();
    // SIGTERM makes the board go away as if unplugged. It is sent after the third reading, so
    // there are lines to check and the connection is certain.
    sensor.signal(SIGTERM);
    ASSERT_EQ(run(*monitor), 3) << monitor->err();
    EXPECT_NE(monitor->err().find(key + ": the device was removed"), std::string::npos)
        << monitor->err();
    // Every line carries its time; the readings come in order.
    const std::regex line("\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d  reading (\\d+): temperature=.*");
    std::istringstream lines(monitor->out());
    // The readings must be 1, 2, 3 and so on without a gap: after 1 and 2, a 4 would meet an
    // expected 3 and fail. The match is asserted first because `match[1]` means something only
    // after a match.
    int expected = 1;
    for (std::string text; std::getline(lines, text);) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(text, match, line)) << text;
        EXPECT_EQ(std::stoi(match[1]), expected++);
    }
}

// Ending `monitor` by a signal is the normal way to stop it, so both signals give status 0, and
// the port must be free afterwards.
TEST_F(CorvaneTest, InterruptedMonitorDisconnectsCleanlyAndFreesThePort) {
    for (const int number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(number));
        // Each round has a board and a name of its own. The first board keeps running until the
        // test is over, so its entry is still in the folder when the second one starts.
        board(number == SIGINT ? "a" : "b", {"--period", "100"});
        const std::string name = number == SIGINT ? "a" : "b";
        auto monitor = corvane({"monitor", name});
        ASSERT_TRUE(monitor->wait_for_stdout("reading 1: ")) << monitor->err();
        monitor->signal(number);
        ASSERT_EQ(run(*monitor), 0) << monitor->err();
        EXPECT_NE(monitor->err().find("disconnected from " + node(name)), std::string::npos)
            << monitor->err();
        // The port was closed and its lock released: another connection works at once. The
        // board keeps sending its readings, which may come before the reply: the wait is for the
        // reply itself.
        auto send = corvane({"send", "--wait", "30000", "--until", "^pong$", name, "ping"});
        EXPECT_EQ(run(*send), 0) << send->err();
        EXPECT_EQ(send->out(), "pong\n");
    }
}

TEST_F(CorvaneTest, TermSendsTheLinesOfItsInputUntilItEnds) {
    board("sensor", {"--period", "0"});
    // After the end of input, replies are printed for the wait, then corvane ends by itself.
    auto term = corvane({"term", "--wait", "5000", "sensor"}, true);
    // One line ends with CR LF and the other with a line feed alone; both have to reach the board
    // as plain commands.
    term->write_stdin("ping\r\nled on\n");
    // The replies arrive while the input is still open, which shows that `term` sends each line as
    // it comes and does not save them up for the end.
    ASSERT_TRUE(term->wait_for_stdout("pong\nok\n")) << term->err();
    term->write_stdin("led?");  // the last line has no line feed; the end of input ends it
    // Closing the pipe is what corvane sees as the end of its input. The pipe is close-on-exec, so
    // no other child holds it open.
    term->close_stdin();
    ASSERT_EQ(run(*term), 0) << term->err();
    EXPECT_EQ(term->out(), "pong\nok\nled on\n");
    EXPECT_NE(term->err().find("disconnected from " + node("sensor")), std::string::npos);
}

// The input is left open here, so the only thing that can end `term` is the board going away. The
// echoed line proves the connection before the board is stopped.
TEST_F(CorvaneTest, TermEndsWithStatusThreeWhenTheBoardIsUnplugged) {
    ChildProcess& echo = board("echo", {"--mode", "echo"});
    auto term = corvane({"term", "echo"}, true);
    term->write_stdin("still here\n");
    ASSERT_TRUE(term->wait_for_stdout("still here\n")) << term->err();
    echo.signal(SIGTERM);
    EXPECT_EQ(run(*term), 3) << term->err();
    EXPECT_NE(term->err().find("the device was removed"), std::string::npos) << term->err();
}

TEST_F(CorvaneTest, TermAndSendEndWhenTheDeviceStopsTakingData) {
    // The device: a pty whose master nobody reads. Its buffers fill up (they hold some tens of
    // KiB), and then it takes nothing more, as a peer that hangs.
    const std::string line(999, 'x');
    // Lines for `term`: 2000 of them are 2 000 000 bytes, far more than the pty and the pipe to
    // corvane hold together.
    const std::size_t lines = 2000;
    const std::string number = "(\\d+)";
    struct Case {
        std::string name;
        std::vector<std::string> args;
        int signal;  ///< sent once all the input is in, or 0: the input ends
        int status;
        std::string why;  ///< a regular expression
    };
    // Lines that were not sent are reported whichever way `term` ends, but the status differs: 0
    // when the user ended it by a signal, 1 when the input ended and the device would not take the
    // rest. The parentheses and the dot in the reason are escaped because it becomes part of a
    // regular expression.
    const std::vector<Case> cases = {
        {"term, Ctrl-C", {"term", "raw"}, SIGINT, 0, "term ended before they were"},
        {"term, SIGTERM", {"term", "raw"}, SIGTERM, 0, "term ended before they were"},
        {"term, the end of input",
         {"term", "--wait", "0", "raw"},
         0,
         1,
         "the device stopped taking data \\(a write of 1000 bytes did not finish within "
         "5\\.2 s\\)"},
        {"send", {"send", "--wait", "0", "raw"}, 0, 1, ""},  // its lines follow
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PtyPair pty;
        folder.add("raw", pty);
        std::vector<std::string> args = c.args;
        if (args[0] == "send") {
            // `send` gets its lines as arguments, and the system limits the size of a command
            // line. A tenth, 200 lines or 200 000 bytes, still overfills a pty that takes some
            // tens of KiB.
            args.insert(args.end(), lines / 10, line);
        }
        auto process = corvane(args, args[0] == "term");
        if (args[0] == "term") {
            // Only when connected can corvane get stuck on a write. A signal or an end of input
            // before that would test something else.
            ASSERT_TRUE(process->wait_for_stderr(": Connected")) << process->err();
            std::string input;
            for (std::size_t i = 0; i < lines; ++i) {
                input += line + "\n";
            }
            // Once it is all written, corvane has read nearly all of it, far more than the pty
            // takes: it is waiting on a write that does not finish.
            process->write_stdin(input);
            if (c.signal != 0) {
                process->signal(c.signal);
            } else {
                process->close_stdin();
            }
        }
        ASSERT_EQ(run(*process), c.status) << process->err();
        const std::string err = process->err();
        const std::string key = "Port: " + node("raw");
        if (args[0] == "term") {
            std::smatch match;
            ASSERT_TRUE(std::regex_search(
                err, match, std::regex(key + ": " + number + " lines not sent: " + c.why + "\\n")))
                << err;
            // The exact number depends on how much the pty took, so only its range is checked. If
            // the pty took 20 lines, about 1980 would be reported; more than 2000 would mean that
            // lines were counted twice.
            const auto unsent = std::stoul(match[1]);
            EXPECT_GT(unsent, 1u);
            EXPECT_LE(unsent, lines);
        } else {
            EXPECT_NE(err.find(key + ": the device stopped taking data (a write of 1000 bytes "
                                     "did not finish within 5.2 s)\n"),
                      std::string::npos)
                << err;
        }
        EXPECT_NE(err.find("corvane: disconnected from " + node("raw") + "\n"), std::string::npos)
            << err;
        // The next case adds an entry under the same name, for a new pty with empty buffers.
        folder.remove("raw");
    }
}

TEST_F(CorvaneTest, UsageErrorsExitWithTwo) {
    // A usage error of a command points at that command's help; the others at the main help.
    struct Case {
        std::vector<std::string> args;
        std::string help;
    };
    const std::vector<Case> cases = {
        {{}, "corvane --help"},
        {{"frobnicate"}, "corvane --help"},
        {{"--library"}, "corvane --help"},
        {{"help", "nothing"}, "corvane --help"},
        {{"list", "extra"}, "corvane list --help"},
        {{"list", "--timestamps"}, "corvane list --help"},
        {{"list", "--log", "file"}, "corvane list --help"},
        {{"list", "--reconnect"}, "corvane list --help"},
        {{"send", "port"}, "corvane send --help"},
        {{"send"}, "corvane send --help"},
        {{"send", "--wait", "soon", "port", "x"}, "corvane send --help"},
        {{"send", "--wait"}, "corvane send --help"},
        {{"send", "--count", "-1", "port", "x"}, "corvane send --help"},
        {{"send", "--until", "(unclosed", "port", "x"}, "corvane send --help"},
        {{"send", "--eol", "lfcr", "port", "x"}, "corvane send --help"},
        {{"send", "--log", "", "port", "x"}, "corvane send --help"},
        {{"send", "--reconnect", "port", "x"}, "corvane send --help"},
        {{"monitor"}, "corvane monitor --help"},
        {{"monitor", "a", "b"}, "corvane monitor --help"},
        {{"monitor", "--until", "x", "port"}, "corvane monitor --help"},
        {{"monitor", "--eol", "crlf", "port"}, "corvane monitor --help"},
        {{"monitor", "--reconnect=yes", "port"}, "corvane monitor --help"},
        {{"term", "--echo", "a"}, "corvane term --help"},
        {{"term", "-r", "a"}, "corvane term --help"},
    };
    // No board is running, and names such as "port" and "a" are not in the folder. The status is 2
    // nevertheless, not 4, so the command line is checked before a port is looked for.
    for (const auto& c : cases) {
        auto process = corvane(c.args);
        EXPECT_EQ(run(*process), 2) << process->command();
        // The hint is the last line, and the line feed before it requires another line above, the
        // one that says what is wrong.
        EXPECT_TRUE(process->err().ends_with("\nTry '" + c.help + "'.\n"))
            << process->command() << ": " << process->err();
    }
}

TEST_F(CorvaneTest, EveryCommandHasHelpWithItsOwnExitStatuses) {
    // The main help has the whole table; a command's help the statuses it can end with.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> statuses;
    };
    // The statuses in the order of the table. The comparison below is of whole vectors, so a
    // missing status, one too many or a changed order fails.
    const std::vector<std::string> all = {"0", "1", "2", "3", "4", "5", "6", "7", "130"};
    const std::vector<Case> cases = {
        {{"--help"}, all},
        {{"help"}, all},
        {{"list", "--help"}, {"0", "1", "2", "6", "130"}},
        {{"monitor", "-h"}, {"0", "1", "2", "3", "4", "6", "7", "130"}},
        {{"send", "--help"}, all},
        {{"help", "send"}, all},
        {{"term", "--help"}, {"0", "1", "2", "3", "4", "6", "7", "130"}},
        {{"help", "term"}, {"0", "1", "2", "3", "4", "6", "7", "130"}},
    };
    for (const auto& c : cases) {
        auto process = corvane(c.args);
        ASSERT_EQ(run(*process), 0) << process->command();
        const std::string out = process->out();
        EXPECT_TRUE(out.starts_with("Usage: corvane")) << out;
        const auto table = out.find("\nExit status:\n");
        // Must stop the test here: `substr` with npos as its start would throw.
        ASSERT_NE(table, std::string::npos) << out;
        // The statuses are the lines of the table that start with a number.
        std::vector<std::string> statuses;
        // A status line has exactly two spaces, the number and then its text. A continuation line,
        // indented further, has no digit in the third column and is passed over.
        const std::regex status_line("^  (\\d+) +\\S");
        std::istringstream lines(out.substr(table));
        for (std::string line; std::getline(lines, line);) {
            std::smatch match;
            if (std::regex_search(line, match, status_line)) {
                statuses.push_back(match[1]);
            }
        }
        EXPECT_EQ(statuses, c.statuses) << process->command() << ":\n" << out;
    }
}

TEST_F(CorvaneTest, VersionIsTheProjectVersion) {
    auto version = corvane({"--version"});
    ASSERT_EQ(run(*version), 0) << version->err();
    // The macro must be a string literal, because the compiler joins it with the literals on both
    // sides.
    EXPECT_EQ(version->out(), "corvane " CORVANE_PROJECT_VERSION "\n");
}

TEST_F(CorvaneTest, SendUntilPrintsOnlyTheLinesThatMatch) {
    // Unsolicited readings arrive all the time; only the reply that matches answers.
    board("sensor", {"--period", "50"});
    auto reply = corvane({"send", "-q", "--wait", "30000", "--until", "^pong$", "sensor", "ping"});
    // The reply may come among many readings, one every 50 ms, yet the output must be the reply
    // alone.
    ASSERT_EQ(run(*reply), 0) << reply->err();
    EXPECT_EQ(reply->out(), "pong\n");

    // With --count, that many lines that match, and nothing else.
    auto readings = corvane(
        {"send", "-q", "-w", "30000", "-n", "3", "-u", "^reading \\d+: ", "sensor", "led on"});
    ASSERT_EQ(run(*readings), 0) << readings->err();
    // `regex_match` covers the whole output, so a fourth reading would fail, and so would the
    // board's "ok" to "led on", which the pattern does not match.
    const std::regex three("(reading \\d+: temperature=[^\\n]*\\n){3}");
    EXPECT_TRUE(std::regex_match(readings->out(), three)) << readings->out();
}

TEST_F(CorvaneTest, SendUntilEndsWithFiveWhenTheWaitEndsFirst) {
    // No readings: only the replies count, and the number of matches is known exactly.
    board("sensor", {"--period", "0"});
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string message;
    };
    // What did match is printed even though the run fails: two pings give two lines "pong" on
    // standard output, then status 5, since three were asked for. Without -n one line is awaited,
    // and the message says "a line".
    const std::vector<Case> cases = {
        // The board answers, but never with a line that matches.
        {{"-u", "never", "sensor", "ping"}, "", "a line matching 'never' arrived (0 did)"},
        // Two of the three lines asked for came.
        {{"-n", "3", "-u", "^pong$", "sensor", "ping", "ping"},
         "pong\npong\n",
         "3 lines matching '^pong$' arrived (2 did)"},
    };
    for (const auto& c : cases) {
        // Both cases run until the wait is over, so this is the time each of them takes. It also
        // has to be long enough for the board's replies to arrive.
        std::vector<std::string> args = {"send", "-q", "--wait", "1500"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto send = corvane(args);
        EXPECT_EQ(run(*send), 5) << send->command() << ": " << send->err();
        EXPECT_EQ(send->out(), c.out) << send->command();
        EXPECT_NE(send->err().find(c.message), std::string::npos) << send->err();
    }
}

TEST_F(CorvaneTest, SendUntilSearchesAMegabyteLineWholeOnASmallStack) {
    // A pattern that a backtracking engine follows by recursion, a level or more per byte, and
    // a line of a megabyte that it matches only at the line's end; corvane runs with a stack of
    // 1 MiB. Every line is searched whole: the long line matches, or, when it does not, the
    // short line after it.
    const std::string long_line = std::string(1000000, 'a') + "c";
    struct Case {
        std::string pattern;
        std::string out;
    };
    // The first pattern matches the long line, and corvane ends there, before "abd". The second
    // fails on it only at its last byte, "c" instead of "d", and must then still find the short
    // line.
    const std::vector<Case> cases = {
        {"^(a|b)*c$", long_line + "\n"},
        {"^(a|b)*d$", "abd\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        PtyPair pty;
        folder.add("raw", pty);
        // The shell sets the limit, in KiB, and then replaces itself with corvane, which keeps
        // both the limit and the process id; so the exit status is corvane's own. The path comes
        // in as $0 and the arguments after it as "$@", which spares them any quoting.
        ChildProcess send({"/bin/sh", "-c", "ulimit -s 1024 && exec \"$0\" \"$@\"",
                           CORVANE_CLI_PATH, "send", "-q", "-w", "60000", "-u", c.pattern, "raw",
                           "hello"});
        // Once "hello" has come through, corvane has the port open, and what is written now is not
        // lost.
        ASSERT_EQ(pty.read(6, 30s), "hello\n") << send.err();
        // The pty holds only a small part of the megabyte, so the write goes on only as fast as
        // corvane reads; hence the long limit.
        pty.write(long_line + "\nabd\n", 60s);
        ASSERT_EQ(run(send), 0) << send.err();
        // Not compared with EXPECT_EQ: a failure would print the megabyte twice.
        EXPECT_TRUE(send.out() == c.out)
            << send.out().size() << " bytes, starting " << send.out().substr(0, 40);
        EXPECT_EQ(send.err(), "");
        folder.remove("raw");
    }
}

TEST_F(CorvaneTest, SendUntilMatchesTheBytesOfALine) {
    // A device's line need not be UTF-8: the pattern matches its bytes.
    struct Case {
        std::string pattern;
        std::string line;
    };
    // The first line's literal is in two parts because "\xffb" would be read as one escape. In the
    // second pattern the backslash is doubled: the pattern holds the four characters \xff, while
    // the line holds the single byte.
    const std::vector<Case> cases = {
        {"^a.b$",
         "a\xff"
         "b"},                             // any one byte, UTF-8 or not
        {"^x\\xff$", "x\xff"},             // a byte by its code
        {"^caf\xc3\xa9$", "caf\xc3\xa9"},  // UTF-8 in the pattern matches the same UTF-8
        {"^(?i)PONG \\d+$", "pong 42"},    // Perl's classes and flags
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        PtyPair pty;
        folder.add("raw", pty);
        auto send = corvane({"send", "-q", "-w", "30000", "-u", c.pattern, "raw", "hello"});
        ASSERT_EQ(pty.read(6, 30s), "hello\n") << send->err();
        // A line that does not match goes first, so the check of the output also shows that it was
        // skipped.
        pty.write("no\n" + c.line + "\n");
        ASSERT_EQ(run(*send), 0) << send->err();
        EXPECT_EQ(send->out(), c.line + "\n");
        folder.remove("raw");
    }
}

TEST_F(CorvaneTest, EolDecidesTheBytesThatReachTheDevice) {
    struct Case {
        std::vector<std::string> eol;
        std::string bytes;
    };
    // Without the option the result is the same as with lf. The case of cr equals crlf on the
    // wire.
    const std::vector<Case> cases = {
        {{}, "one\ntwo\n"},
        {{"--eol", "lf"}, "one\ntwo\n"},
        {{"--eol", "crlf"}, "one\r\ntwo\r\n"},
        {{"--eol=cr"}, "one\r\ntwo\r\n"},  // the component's line feed always follows
    };
    for (const auto& c : cases) {
        PtyPair pty;
        folder.add("raw", pty);
        // `send` takes the two lines as arguments and `term` reads them from its input, but the
        // same bytes must come out of the pty for both.
        for (const std::string command : {"send", "term"}) {
            // Nobody answers on this pty, so there is nothing to wait for: --wait 0 lets corvane
            // end once the lines are sent.
            std::vector<std::string> args = {command, "-q", "--wait", "0"};
            args.insert(args.end(), c.eol.begin(), c.eol.end());
            args.push_back("raw");
            if (command == "send") {
                args.insert(args.end(), {"one", "two"});
            }
            auto process = corvane(args, command == "term");
            if (command == "term") {
                process->write_stdin("one\ntwo\n");
                process->close_stdin();
            }
            ASSERT_EQ(run(*process), 0) << process->command() << ": " << process->err();
            // Exactly the expected number of bytes is taken, 8 for lf and 10 for crlf, so `term`
            // starts with the bytes of `send` already gone.
            EXPECT_EQ(pty.read(c.bytes.size()), c.bytes) << process->command();
        }
        folder.remove("raw");
    }
}

TEST_F(CorvaneTest, LogAppendsReceivedLinesAndMarksWhatWasSent) {
    board("sensor", {"--period", "0"});
    // The log lies beside the ports folder, not in it, since the entries of that folder are ports.
    // The process id keeps test runs at the same time apart.
    const std::filesystem::path log =
        folder.path() + "/../corvane-log-" + std::to_string(::getpid()) + ".txt";
    {
        // The block closes the file before corvane opens it, so "earlier" is on disk by then. It
        // must still be the first line afterwards: the log is added to, not replaced.
        std::ofstream earlier(log);
        earlier << "earlier\n";
    }
    auto send = corvane({"send", "-q", "--log", log.string(), "--wait", "30000", "--count", "2",
                         "sensor", "ping", "id?"});
    ASSERT_EQ(run(*send), 0) << send->err();
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    std::filesystem::remove(log);
    // One line from before, two sent and two received. It has to be an assertion, as the lines are
    // indexed below.
    ASSERT_EQ(lines.size(), 5u) << send->out();
    EXPECT_EQ(lines[0], "earlier");
    // Each reply comes after its line was sent; the second line may go out before the first
    // reply arrives.
    EXPECT_EQ(lines[1], "> ping");
    EXPECT_TRUE((lines[2] == "pong" && lines[3] == "> id?") ||
                (lines[2] == "> id?" && lines[3] == "pong"))
        << lines[2] << " / " << lines[3];
    // The last line of the log is the reply to "id?", whatever the board's default answer is. A
    // received line is logged as it is printed, without a mark.
    EXPECT_EQ(send->out(), "pong\n" + lines.back() + "\n");

    // monitor logs what it prints.
    board("ticker", {"--period", "50"});
    // The first log was removed above, so this one starts empty and can be compared with the
    // output as a whole. `monitor` sends nothing, so there are no lines with a mark in it.
    auto monitor = corvane({"monitor", "-q", "-l", log.string(), "ticker"});
    ASSERT_TRUE(monitor->wait_for_stdout("reading 3: ")) << monitor->err();
    monitor->signal(SIGINT);
    ASSERT_EQ(run(*monitor), 0) << monitor->err();
    std::ifstream monitored(log);
    const std::string logged((std::istreambuf_iterator<char>(monitored)),
                             std::istreambuf_iterator<char>());
    std::filesystem::remove(log);
    EXPECT_EQ(logged, monitor->out());
}

TEST_F(CorvaneTest, ALogThatCannotBeWrittenEndsWithAFailureAndADisconnection) {
    board("sensor", {"--period", "50"});
    // A folder that does not exist: nothing is opened.
    auto missing = corvane({"monitor", "--log", folder.path() + "/no/such/log", "sensor"});
    EXPECT_EQ(run(*missing), 1);
    EXPECT_NE(missing->err().find("cannot open the log"), std::string::npos) << missing->err();
    // The log is opened before the port, so a wrong path is reported without disturbing the
    // device.
    EXPECT_EQ(missing->err().find("Connected"), std::string::npos) << missing->err();
    // A full device: the first reading fails to go in, and corvane disconnects and says so.
    auto full = corvane({"monitor", "--log", "/dev/full", "sensor"});
    // On Linux /dev/full can be opened, but a write to it fails with "No space left on device".
    // The error therefore comes up only after the connection is made, and the port has to be
    // closed properly.
    EXPECT_EQ(run(*full), 1) << full->err();
    EXPECT_NE(full->err().find("cannot write to the log /dev/full: No space left on device"),
              std::string::npos)
        << full->err();
    EXPECT_NE(full->err().find("disconnected from "), std::string::npos) << full->err();
}

TEST_F(CorvaneTest, EscapeShowsReceivedControlBytes) {
    PtyPair pty;
    folder.add("raw", pty);
    const std::string log = folder.path() + "/../corvane-escape-" + std::to_string(::getpid());
    auto monitor = corvane({"monitor", "-q", "--escape", "--log", log, "raw"});
    auto plain = std::string("plain \xc3\xa9\n");
    // The connection is made when corvane has opened the port; a line sent before is lost.
    for (int attempt = 0; attempt < 200 && !monitor->wait_for_stdout("plain", 100ms); ++attempt) {
        pty.write(plain);
    }
    ASSERT_TRUE(monitor->wait_for_stdout("plain")) << monitor->err();
    // The length is given because the text holds a zero byte, at which a plain C string would end;
    // the 17 bytes include the line feed.
    pty.write(std::string("a\x01z\x1b[1m\tb\\c\x7f\0end\n", 17));
    ASSERT_TRUE(monitor->wait_for_stdout("end\n")) << monitor->err();
    // Bytes from 0x80 up: a well-formed UTF-8 character passes, unless it is a C1 control; every
    // other such byte is shown as \xNN.
    struct High {
        std::string received;
        std::string shown;
    };
    // Pairs of what the device sends and what must be shown. A bad sequence is shown byte by byte,
    // each as \x and two capital digits, and the valid bytes around it stay: "\xc3(" becomes
    // "\xC3(". A literal is split where a digit of the text would otherwise join the escape before
    // it.
    const std::vector<High> high = {
        {"\x80 \xbf", "\\x80 \\xBF"},                             // continuation bytes alone
        {"\xff\xfe \xf5\x80", "\\xFF\\xFE \\xF5\\x80"},           // bytes UTF-8 never uses
        {"\xc3(\xe2\x82", "\\xC3(\\xE2\\x82"},                    // sequences cut short
        {"\xc0\xaf \xed\xa0\x80", "\\xC0\\xAF \\xED\\xA0\\x80"},  // overlong, a surrogate
        {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},             // above U+10FFFF
        {"\xc2\x9b"
         "1m \xc2\x85",
         "\\xC2\\x9B"
         "1m \\xC2\\x85"},                                // C1 controls: CSI, NEL
        {"\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x8c",  // NBSP, e acute, euro, plug
         "\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x8c"},
        {"caf\xc3\xa9\xff", "caf\xc3\xa9\\xFF"},
    };
    for (const auto& h : high) {
        pty.write(h.received + "\n");
    }
    pty.write("high end\n");
    // This last line shows that all the lines before it have been printed, so the signal cannot
    // cut any of them off.
    ASSERT_TRUE(monitor->wait_for_stdout("high end\n")) << monitor->err();
    monitor->signal(SIGINT);
    ASSERT_EQ(run(*monitor), 0) << monitor->err();
    const std::string out = monitor->out();
    EXPECT_NE(out.find("plain \xc3\xa9\n"), std::string::npos) << out;
    // Escape has the short form \e and tab \t; the others are shown by their codes. The backslash
    // itself is doubled, so a backslash sent by the device cannot be taken for the start of an
    // escape.
    EXPECT_NE(out.find("\na\\x01z\\e[1m\\tb\\\\c\\x7F\\x00end\n"), std::string::npos) << out;
    std::string shown;
    for (const auto& h : high) {
        shown += h.shown + "\n";
    }
    // The lines must follow one another with nothing in between, in the order they were written.
    EXPECT_TRUE(out.ends_with("end\n" + shown + "high end\n")) << out;
    // The log keeps the bytes as they came.
    std::ifstream logged(log);
    const std::string raw((std::istreambuf_iterator<char>(logged)),
                          std::istreambuf_iterator<char>());
    std::filesystem::remove(log);
    // The same 17 bytes with the line feed of the line before, so 18. --escape changes only what
    // is printed.
    EXPECT_NE(raw.find(std::string("\na\x01z\x1b[1m\tb\\c\x7f\0end\n", 18)), std::string::npos)
        << raw;
    std::string received;
    for (const auto& h : high) {
        received += h.received + "\n";
    }
    EXPECT_TRUE(raw.ends_with("end\n" + received + "high end\n")) << raw;
}

TEST_F(CorvaneTest, AnOutputThatCannotBeWrittenEndsWithAFailure) {
    board("sensor", {"--period", "50"});
    // Runs corvane with its standard output on /dev/full. The shell opens the device and then
    // replaces itself with corvane, so the exit status is corvane's, and standard error is still
    // collected as usual.
    const auto to_full = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full",
                                         CORVANE_CLI_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<ChildProcess>(argv);
    };
    // These commands print and end without a connection. The ones in the next loop have a port
    // open when the write fails, and so must also report the disconnection.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"list"}, {"list", "--json"}, {"--help"}, {"--version"}, {"help", "send"}}) {
        auto process = to_full(args);
        EXPECT_EQ(run(*process), 1) << process->command();
        EXPECT_NE(process->err().find("cannot write to standard output: No space left on device"),
                  std::string::npos)
            << process->command() << ": " << process->err();
    }
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"monitor", "sensor"}, {"send", "-w", "30000", "sensor", "ping"}}) {
        auto process = to_full(args);
        EXPECT_EQ(run(*process), 1) << process->command();
        const std::string err = process->err();
        EXPECT_NE(err.find("cannot write to standard output: No space left on device"),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("disconnected from "), std::string::npos) << err;
    }
}

TEST_F(CorvaneTest, APipeClosedEarlyEndsWithSixAfterACleanDisconnection) {
    board("sensor", {"--period", "50"});
    // Both commands have far more to print than the two lines `head` takes: `monitor` never stops
    // by itself, and `send` wants 100 lines, which the board's readings supply.
    for (const std::string& command :
         std::vector<std::string>{"monitor sensor", "send -w 60000 -n 100 sensor ping"}) {
        // head ends after two lines; corvane's next line meets a pipe without a reader.
        ChildProcess shell({"/bin/bash", "-c",
                            "\"$0\" " + command + " | head -n 2; echo \"status ${PIPESTATUS[0]}\"",
                            CORVANE_CLI_PATH});
        // This is the shell's status, which is that of `echo`. The status of corvane is in the
        // output; the shell must be bash, because PIPESTATUS is one of its own variables.
        ASSERT_EQ(run(shell), 0) << shell.err();
        const std::string out = shell.out();
        EXPECT_TRUE(out.ends_with("\nstatus 6\n")) << command << ": " << out << shell.err();
        // Two lines from `head` and the line with the status. More would mean that `head` was not
        // the only one writing.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
        EXPECT_NE(shell.err().find("standard output was closed by its reader"), std::string::npos)
            << shell.err();
        EXPECT_NE(shell.err().find("disconnected from "), std::string::npos) << shell.err();
    }
    // The port was released: another connection works at once.
    auto send = corvane({"send", "-q", "-w", "30000", "-u", "^pong$", "sensor", "ping"});
    EXPECT_EQ(run(*send), 0) << send->err();
    EXPECT_EQ(send->out(), "pong\n");
}

TEST_F(CorvaneTest, AComponentLibraryThatCannotBeLoadedIsReported) {
    // --library stands before the command. The path does not exist, so corvane has to fail with a
    // message of its own and status 1.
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
    // Only the first line of the log is read below, so one left by an earlier run must not be
    // there.
    std::filesystem::remove(log);
    // Started directly, since the `corvane` of this class takes no environment. The values given
    // here replace those the test itself was started with, so a library path set for the test run
    // does not reach the child and help it find the component.
    ChildProcess list({CORVANE_CLI_PATH, "list"}, {{"LD_PRELOAD", CORVANE_DLOPEN_INTERPOSER},
                                                   {"CORVANE_DLOPEN_LOG", log},
                                                   {"CORVANE_LIBRARY", ""},
                                                   {"LD_LIBRARY_PATH", ""}});
    ASSERT_EQ(run(list), 0) << list.err();
    EXPECT_NE(list.out().find(folder.entry_path("alpha")), std::string::npos) << list.out();
    std::ifstream names(log);
    std::string loaded;
    // The first name in the log is the first library corvane asked for, and it must be the
    // component. No line at all would mean that the wrapper was not in use, and the test would
    // prove nothing.
    ASSERT_TRUE(std::getline(names, loaded)) << "the wrapper saw no dlopen";
    std::filesystem::remove(log);
    EXPECT_TRUE(std::filesystem::path(loaded).is_absolute()) << loaded;
    std::error_code error;
    // Compares the files themselves and not the spelling of their paths, so a path through a
    // symbolic link is fine. With `error` passed, a path that does not exist gives false and no
    // exception.
    EXPECT_TRUE(std::filesystem::equivalent(loaded, CORVANE_COMPONENT_PATH, error)) << loaded;
}

}  // namespace
}  // namespace Corvane::Testing
