// corvane-board, driven as a host drives a serial port: the test opens the board's entry in the
// virtual ports folder, sets the line, writes commands and reads what comes back.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/apps/child_process.h"
#include "tests/support/virtual_ports.h"

namespace Corvane::Testing {
namespace {

using namespace std::chrono_literals;

/// The host's end: the board's port opened through its entry, raw, at a chosen speed.
class HostEnd {
  public:
    HostEnd(const std::string& path, speed_t speed) {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) {
            throw_errno("open board");
        }
        termios t{};
        ::tcgetattr(fd_, &t);
        ::cfmakeraw(&t);
        ::cfsetispeed(&t, speed);
        ::cfsetospeed(&t, speed);
        ::tcsetattr(fd_, TCSANOW, &t);
    }
    ~HostEnd() { ::close(fd_); }
    HostEnd(const HostEnd&) = delete;
    HostEnd& operator=(const HostEnd&) = delete;

    void write(std::string_view text) {
        ASSERT_EQ(::write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    /// Reads until `count` line feeds arrived or the deadline passed; answers the raw bytes.
    std::string read_lines(int count, std::chrono::milliseconds deadline = 10s) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (std::count(buffer_.begin(), buffer_.end(), '\n') < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                break;
            }
            char chunk[4096];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) {
                hung_up_ = n == 0 || errno == EIO;
                if (hung_up_) {
                    break;
                }
                continue;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
        std::string lines;
        for (int i = 0; i < count; ++i) {
            const auto end = buffer_.find('\n');
            if (end == std::string::npos) {
                break;
            }
            lines += buffer_.substr(0, end + 1);
            buffer_.erase(0, end + 1);
        }
        return lines;
    }

    /// What is queued for the host right now, read without waiting.
    std::string queued() {
        std::string bytes;
        char chunk[4096];
        ssize_t n = 0;
        while ((n = ::read(fd_, chunk, sizeof chunk)) > 0) {
            bytes.append(chunk, static_cast<std::size_t>(n));
        }
        return bytes;
    }

    /// Discards what the host has not read, as a host does before it lets the port go.
    void discard_input() {
        buffer_.clear();
        ::tcflush(fd_, TCIFLUSH);
    }

    /// Waits until the board hangs the line up (the port reads as end of file or EIO).
    bool wait_for_hangup(std::chrono::milliseconds deadline = 10s) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (!hung_up_ && std::chrono::steady_clock::now() < until) {
            read_lines(1000, 100ms);
        }
        return hung_up_;
    }

  private:
    int fd_ = -1;
    std::string buffer_;
    bool hung_up_ = false;
};

class BoardTest : public ::testing::Test {
  protected:
    std::unique_ptr<ChildProcess> start(std::vector<std::string> options,
                                        const std::string& name = "board") {
        std::vector<std::string> argv = {CORVANE_BOARD_PATH, "--dir", folder.path(), "--name",
                                         name};
        argv.insert(argv.end(), options.begin(), options.end());
        auto board = std::make_unique<ChildProcess>(argv);
        EXPECT_TRUE(board->wait_for_stdout(" ready at ")) << board->err();
        return board;
    }
    std::string entry(const std::string& name = "board") const { return folder.entry_path(name); }

    VirtualPortsFolder folder;
};

TEST_F(BoardTest, SensorAnswersEachCommandWithOneLine) {
    struct Case {
        std::string sent;
        std::string answer;
    };
    const Case cases[] = {
        {"ping\n", "pong\r\n"},
        {"ping\r\n", "pong\r\n"},
        {"  ping \t\n", "pong\r\n"},
        {"id?\n", "corvane-board bench-7 0.1\r\n"},
        {"led on\n", "ok\r\n"},
        {"led?\n", "led on\r\n"},
        {"led off\n", "ok\r\n"},
        {"led?\n", "led off\r\n"},
        {"read\n", "reading 1: temperature=21.6C humidity=41%\r\n"},
        {"read\n", "reading 2: temperature=21.7C humidity=42%\r\n"},
        {"warp 9\n", "error: unknown command 'warp 9'\r\n"},
        {"help\n", "commands: ping, id?, led on, led off, led?, read, help\r\n"},
    };
    auto board = start({"--period", "0"}, "bench-7");
    HostEnd host(entry("bench-7"), B115200);
    for (const auto& c : cases) {
        host.write(c.sent);
        EXPECT_EQ(host.read_lines(1), c.answer) << "sent " << c.sent;
    }
}

TEST_F(BoardTest, SensorIgnoresBlankLinesAndAnswersLinesSplitAcrossWrites) {
    auto board = start({"--period", "0", "--id", "lab sensor #2"});
    HostEnd host(entry(), B115200);
    host.write("\n\r\n   \n");
    host.write("i");
    host.write("d");
    host.write("?\r");
    host.write("\nping\nping\n");
    EXPECT_EQ(host.read_lines(3), "lab sensor #2\r\npong\r\npong\r\n");
}

TEST_F(BoardTest, EchoSendsEveryLineBackUnchangedWithoutCarriageReturns) {
    auto board = start({"--mode", "echo", "--eol", "lf"});
    HostEnd host(entry(), B9600);
    const std::string utf8 =
        "Gr\xc3\xbc\xc3\x9f"
        "e \xe2\x82\xac \xf0\x9f\x94\x8c";
    host.write(utf8 + "\r\n");
    host.write("\n");
    host.write("ping\n");
    EXPECT_EQ(host.read_lines(3), utf8 + "\n\nping\n");
}

TEST_F(BoardTest, OverlongLineIsAnsweredWithAnErrorAndTheNextLineWorks) {
    auto board = start({"--period", "0"});
    HostEnd host(entry(), B115200);
    host.write(std::string(5000, 'x') + "\nping\n");
    EXPECT_EQ(host.read_lines(2), "error: line too long\r\npong\r\n");
}

TEST_F(BoardTest, ReadingsFlowOnlyWhileTheLineIsAtTheBoardsSpeed) {
    auto board = start({"--period", "50"});
    {
        // A host at another speed (or none at all) hears no readings, and none pile up.
        HostEnd slow(entry(), B9600);
        EXPECT_EQ(slow.read_lines(1, 600ms), "");
    }
    HostEnd host(entry(), B115200);
    const std::string lines = host.read_lines(3);
    EXPECT_EQ(lines.substr(0, lines.find('\n') + 1),
              "reading 1: temperature=21.6C humidity=41%\r\n");
    EXPECT_NE(lines.find("reading 3: "), std::string::npos) << lines;
}

// A host that closes the port leaves the line at the board's speed; the board must still see that
// nobody holds the port (the master's hang-up) and send nothing, or the readings of the idle time
// pile up in the pty and burst out at the next connection.
TEST_F(BoardTest, NoReadingsPileUpWhileNoHostHoldsThePort) {
    auto board = start({"--period", "50"});
    int last = 0;
    {
        HostEnd first(entry(), B115200);
        const std::string lines = first.read_lines(2);
        ASSERT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
        last = std::stoi(lines.substr(lines.rfind("reading ") + 8));
        first.discard_input();
    }
    // About twenty periods with the line at 115200 and nobody on it.
    std::this_thread::sleep_for(1s);
    HostEnd next(entry(), B115200);
    // At most a reading sent in the instant between the first host's discard and its close, and
    // one sent in the instant since this open; never the idle time's.
    const std::string stale = next.queued();
    EXPECT_LE(std::count(stale.begin(), stale.end(), '\n'), 2) << stale;
    // Readings flow again, numbered on from the last the first host saw: none were made
    // meanwhile.
    const std::string fresh = next.read_lines(1);
    ASSERT_TRUE(fresh.starts_with("reading ")) << fresh;
    EXPECT_LE(std::stoi(fresh.substr(8)), last + 3) << stale << fresh;
}

TEST_F(BoardTest, SignalsUnplugTheBoard) {
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(number));
        auto board = start({"--period", "0"});
        const std::string node = std::filesystem::read_symlink(entry()).string();
        HostEnd host(entry(), B115200);
        board->signal(number);
        EXPECT_TRUE(host.wait_for_hangup());
        const auto ending = board->wait();
        ASSERT_TRUE(ending);
        EXPECT_TRUE(ending->exited);
        EXPECT_EQ(ending->status, 0);
        EXPECT_NE(board->out().find(entry() + " unplugged"), std::string::npos) << board->out();
        std::error_code error;
        EXPECT_FALSE(std::filesystem::is_symlink(entry(), error));
        EXPECT_FALSE(std::filesystem::exists(node, error)) << node;
    }
}

TEST_F(BoardTest, ATakenNameIsRefusedAndTheOtherBoardsEntryStays) {
    auto first = start({"--period", "0"});
    const auto target = std::filesystem::read_symlink(entry());
    ChildProcess second({CORVANE_BOARD_PATH, "--dir", folder.path(), "--name", "board"});
    const auto ending = second.wait();
    ASSERT_TRUE(ending);
    EXPECT_EQ(ending->status, 1);
    EXPECT_NE(second.err().find("File exists"), std::string::npos) << second.err();
    EXPECT_EQ(std::filesystem::read_symlink(entry()), target);
}

TEST_F(BoardTest, TheFolderComesFromTheEnvironmentWhenNoDirIsGiven) {
    ChildProcess board({CORVANE_BOARD_PATH, "--name", "envboard"},
                       {{"CORVANE_VIRTUAL_PORTS", folder.path() + "/made"}});
    ASSERT_TRUE(board.wait_for_stdout(" ready at ")) << board.err();
    EXPECT_TRUE(std::filesystem::is_symlink(folder.path() + "/made/envboard"));
}

TEST_F(BoardTest, UsageErrorsExitWithStatusTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"--mode", "loud"}, {"--period", "soon"}, {"--baud", "0"},
        {"--name", "a/b"},  {"--name", ".."},     {"--eol", "cr"},
        {"--frobnicate"},   {"surplus"},          {"--period"},
    };
    for (const auto& options : cases) {
        std::vector<std::string> argv = {CORVANE_BOARD_PATH, "--dir", folder.path()};
        argv.insert(argv.end(), options.begin(), options.end());
        ChildProcess board(argv);
        const auto ending = board.wait();
        ASSERT_TRUE(ending) << board.command();
        EXPECT_EQ(ending->status, 2) << board.command();
        EXPECT_NE(board.err().find("Try 'corvane-board --help'"), std::string::npos)
            << board.command() << ": " << board.err();
    }
    // Without a folder the board cannot know where to appear.
    ChildProcess nowhere({CORVANE_BOARD_PATH}, {{"CORVANE_VIRTUAL_PORTS", ""}});
    const auto ending = nowhere.wait();
    ASSERT_TRUE(ending);
    EXPECT_EQ(ending->status, 2);
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

}  // namespace
}  // namespace Corvane::Testing
