// corvane term on a terminal: the test holds a pseudo-terminal and plays the user at it, with
// corvane's standard input and output on its slave, against virtual boards.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/apps/child_process.h"
#include "tests/support/virtual_ports.h"

extern char** environ;

namespace Corvane::Testing {
namespace {

using namespace std::chrono_literals;

/// corvane with its standard input and output on a pseudo-terminal that the test holds: the test
/// types on the master and reads there what corvane draws. Standard error is a pipe of its own;
/// or, with `closed_stdout`, standard error is on the terminal and standard output is a pipe
/// whose reader has gone.
class TerminalSession {
  public:
    explicit TerminalSession(std::vector<std::string> args, bool closed_stdout = false) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = 80;
        if (::openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) {
            throw std::system_error(errno, std::generic_category(), "openpty");
        }
        ::fcntl(master_, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
        ::tcgetattr(slave_, &before_);
        int err[2];
        int out[2];
        if (::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe2");
        }
        ::close(out[0]);
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (!entry.starts_with("TERM=") && !entry.starts_with("CORVANE_SYSTEM_PORTS=")) {
                environment.push_back(entry);
            }
        }
        environment.push_back("TERM=xterm");
        environment.push_back("CORVANE_SYSTEM_PORTS=off");
        args.insert(args.begin(), CORVANE_CLI_PATH);
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : environment) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, slave_, 0);
        posix_spawn_file_actions_adddup2(&actions, closed_stdout ? out[1] : slave_, 1);
        posix_spawn_file_actions_adddup2(&actions, closed_stdout ? slave_ : err[1], 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
        const int spawned =
            ::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(err[1]);
        ::close(out[1]);
        if (spawned != 0) {
            ::close(err[0]);
            throw std::system_error(spawned, std::generic_category(), "posix_spawn");
        }
        collector_ = std::thread([this, e = err[0]] { collect(e); });
    }

    ~TerminalSession() {
        if (!ending_) {
            ::kill(pid_, SIGKILL);
            wait(30s);
        }
        stop_ = true;
        collector_.join();
        ::close(master_);
        ::close(slave_);
    }
    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;

    /// Types on the terminal.
    void type(std::string_view keys) {
        while (!keys.empty()) {
            const ssize_t n = ::write(master_, keys.data(), keys.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            ASSERT_GT(n, 0) << std::strerror(errno);
            keys.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    /// Waits until what corvane drew on the terminal, from `from` on, matches `pattern`; answers
    /// where the match ends (nothing when the deadline passed or corvane ended first).
    std::optional<std::size_t> wait_for_screen(const std::string& pattern, std::size_t from = 0,
                                               std::chrono::milliseconds deadline = 20s) {
        const std::regex expression(pattern);
        std::unique_lock lock(mutex_);
        std::optional<std::size_t> end;
        changed_.wait_for(lock, deadline, [&] {
            std::smatch match;
            const std::string tail = screen_.substr(std::min(from, screen_.size()));
            if (std::regex_search(tail, match, expression)) {
                end = from + static_cast<std::size_t>(match.position(0) + match.length(0));
                return true;
            }
            return exited_;
        });
        return end;
    }
    bool wait_for_stderr(std::string_view needle, std::chrono::milliseconds deadline = 20s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline,
                                 [&] { return err_.find(needle) != std::string::npos; });
    }

    /// Waits for corvane to end; answers how, nothing if it is still running.
    std::optional<Ending> wait(std::chrono::milliseconds deadline = 20s) {
        if (!ending_) {
            const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
            pollfd p{pidfd, POLLIN, 0};
            const bool ended = pidfd >= 0 && ::poll(&p, 1, static_cast<int>(deadline.count())) > 0;
            if (pidfd >= 0) {
                ::close(pidfd);
            }
            int status = 0;
            if (!ended || ::waitpid(pid_, &status, 0) != pid_) {
                return std::nullopt;
            }
            Ending ending;
            ending.exited = WIFEXITED(status);
            ending.status = ending.exited ? WEXITSTATUS(status) : -1;
            ending.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            ending_ = ending;
            // What it drew before it ended is collected once its standard error has closed and
            // the terminal has nothing more to read (the collector says so).
            std::unique_lock lock(mutex_);
            ended_ = true;
            changed_.wait_for(lock, 10s, [&] { return err_closed_ && exited_; });
        }
        return ending_;
    }
    /// Its exit status, or -1 when it did not exit in time (or died of a signal).
    int status(std::chrono::milliseconds deadline = 30s) {
        const auto ending = wait(deadline);
        return ending && ending->exited ? ending->status : -1;
    }

    void signal(int number) {
        if (!ending_) {
            ::kill(pid_, number);
        }
    }

    std::string screen() const {
        std::lock_guard lock(mutex_);
        return screen_;
    }
    std::string err() const {
        std::lock_guard lock(mutex_);
        return err_;
    }
    /// The settings of the terminal when the session started, and now.
    const termios& settings_before() const { return before_; }
    termios settings_now() const {
        termios now{};
        ::tcgetattr(slave_, &now);
        return now;
    }
    /// The bytes typed that nobody has read from the terminal yet.
    int unread_input() const {
        int count = -1;
        ::ioctl(slave_, FIONREAD, &count);
        return count;
    }

  private:
    void collect(int err) {
        pollfd fds[2] = {{master_, POLLIN, 0}, {err, POLLIN, 0}};
        while (!stop_) {
            if (::poll(fds, 2, 50) <= 0) {
                std::lock_guard lock(mutex_);
                if (ended_ && !exited_) {
                    exited_ = true;
                    changed_.notify_all();
                }
                continue;
            }
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                    continue;
                }
                char chunk[4096];
                const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
                std::lock_guard lock(mutex_);
                if (n > 0) {
                    (i == 0 ? screen_ : err_).append(chunk, static_cast<std::size_t>(n));
                } else if (i == 1 && n == 0) {
                    ::close(err);
                    fds[1].fd = -1;
                    err_closed_ = true;
                }
                changed_.notify_all();
            }
        }
        if (fds[1].fd >= 0) {
            ::close(fds[1].fd);
        }
    }

    int master_ = -1;
    int slave_ = -1;
    termios before_{};
    pid_t pid_ = -1;
    std::optional<Ending> ending_;
    std::thread collector_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string screen_;
    std::string err_;
    bool err_closed_ = false;
    bool ended_ = false;   ///< the child has ended
    bool exited_ = false;  ///< and everything it drew has been read
};

/// A received line as corvane draws it above the line being typed: on a row it has just erased
/// (which the typed lines' echo never starts with).
std::string received(const std::string& pattern) {
    return "\x1b\\[J" + pattern + "\r\n";
}

bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

/// A terminal row as it looks once drawn: escape sequences out, what a carriage return
/// overwrote gone (the rows here are erased before they are drawn again).
std::string visible(std::string row) {
    row = std::regex_replace(row, std::regex("\x1b\\[[0-9;]*[A-Za-z]"), "");
    const auto cr = row.rfind('\r');
    return cr == std::string::npos ? row : row.substr(cr + 1);
}

class TermTest : public ::testing::Test {
  protected:
    ChildProcess& board(const std::string& name, std::vector<std::string> options) {
        std::vector<std::string> argv = {CORVANE_BOARD_PATH, "--dir", folder.path(), "--name",
                                         name};
        argv.insert(argv.end(), options.begin(), options.end());
        boards.push_back(std::make_unique<ChildProcess>(argv));
        EXPECT_TRUE(boards.back()->wait_for_stdout(" ready at ")) << boards.back()->err();
        return *boards.back();
    }

    /// corvane term on the test's terminal, connected and showing its prompt.
    std::unique_ptr<TerminalSession> term(std::vector<std::string> args) {
        args.insert(args.begin(), "term");
        auto session = std::make_unique<TerminalSession>(args);
        EXPECT_TRUE(session->wait_for_stderr(": Connected")) << session->err();
        EXPECT_TRUE(session->wait_for_screen("> ")) << session->screen();
        return session;
    }

    VirtualPortsFolder folder;
    std::vector<std::unique_ptr<ChildProcess>> boards;
};

TEST_F(TermTest, IncomingLinesArePrintedAboveTheLineBeingTyped) {
    board("sensor", {"--period", "100"});
    auto session = term({"sensor"});
    session->type("led o");
    const auto typed = session->wait_for_screen("led o");
    ASSERT_TRUE(typed) << session->screen();
    // Two readings arrive while the line is half typed: each takes a row of its own, and the
    // prompt and the typed text are drawn again below it.
    const auto redrawn = session->wait_for_screen(
        "reading \\d+: [^\r\n]*\r\n> led o[^\n]*reading \\d+: [^\r\n]*\r\n> led o", *typed);
    ASSERT_TRUE(redrawn) << session->screen();
    const std::string screen = session->screen();
    for (std::size_t at = screen.find("reading ", *typed); at != std::string::npos && at < *redrawn;
         at = screen.find("reading ", at + 1)) {
        const std::size_t row = screen.rfind('\n', at);
        const std::string before = screen.substr(row == std::string::npos ? 0 : row + 1,
                                                 at - (row == std::string::npos ? 0 : row + 1));
        EXPECT_EQ(visible(before), "") << "a reading shares its row with:\n" << before;
    }
    // The typed text was kept whole: finishing it sends "led on", which the board obeys.
    session->type("n\r");
    const auto ok = session->wait_for_screen(received("ok"), *redrawn);
    ASSERT_TRUE(ok) << session->screen();
    session->type("led?\r");
    EXPECT_TRUE(session->wait_for_screen(received("led on"), *ok)) << session->screen();
    session->type("\x14q");
    EXPECT_EQ(session->status(), 0) << session->err();
}

TEST_F(TermTest, TheLineIsEditedWithTheUsualKeys) {
    board("echo", {"--mode", "echo"});
    auto session = term({"echo"});
    struct Case {
        const char* keys;
        const char* sent;
    };
    const std::vector<Case> cases = {
        {"helo\x1b[Dl\r", "hello"},             // left arrow, then insert
        {"\x1b[A\r", "hello"},                  // up arrow: the line before
        {"world\x01\x0bnew\r", "new"},          // Ctrl-A, Ctrl-K
        {"ab\x7f\x7f\x1bOA\x1bOA\r", "hello"},  // backspaces; up twice, application keys
        {"caf\xc3\xa9 \xe2\x82\xac\x7f!\r", "caf\xc3\xa9 !"},  // UTF-8, one character erased
    };
    std::size_t from = 0;
    for (const auto& c : cases) {
        session->type(c.keys);
        const auto seen = session->wait_for_screen(received(c.sent), from);
        ASSERT_TRUE(seen) << c.sent << " in:\n" << session->screen();
        from = *seen;
    }
    session->type("\x14q");
    EXPECT_EQ(session->status(), 0) << session->err();
}

TEST_F(TermTest, TheEscapeMenuSendsControlCharactersToTheDevice) {
    // The echo board sends back each line it receives; --escape shows its control bytes.
    board("echo", {"--mode", "echo"});
    const std::string log = (std::filesystem::temp_directory_path() /
                             ("corvane-term-" + std::to_string(::getpid()) + ".log"))
                                .string();
    std::filesystem::remove(log);
    auto session = term({"--escape", "--log", log, "echo"});
    struct Case {
        const char* keys;
        const char* seen;
    };
    const std::vector<Case> cases = {
        {"\x14"
         "c",
         "\\\\x03"},
        {"\x14"
         "d",
         "\\\\x04"},
        {"\x14x1b", "\\\\e"},
        {"\x14x7F", "\\\\x7F"},
        {"\x14x^a", "\\\\x01"},
        {"\x14x\x02", "\\\\x02"},
        {"\x14\x14", "\\\\x14"},
    };
    std::size_t from = 0;
    for (const auto& c : cases) {
        session->type(c.keys);
        const auto seen = session->wait_for_screen(received(c.seen), from);
        ASSERT_TRUE(seen) << c.seen << " in:\n" << session->screen();
        from = *seen;
    }
    // A control character sent while a line is half typed leaves the line as it was.
    session->type(
        "abc\x14"
        "cdef\r");
    const auto line = session->wait_for_screen(received("abcdef"), from);
    ASSERT_TRUE(line) << session->screen();
    EXPECT_EQ(session->screen().substr(from).find("abc\r\n"), std::string::npos);
    from = *line;

    // The menu, a key it does not know, an out-of-range code, and the timestamps.
    session->type("\x14?");
    EXPECT_TRUE(session->wait_for_screen("c +send Ctrl-C \\(0x03\\)", from)) << session->screen();
    session->type("\x14z");
    EXPECT_TRUE(session->wait_for_screen("\\[\\^T z is not a key of the menu", from))
        << session->screen();
    session->type("\x14x80");
    EXPECT_TRUE(session->wait_for_screen("\\[only characters 00 to 7F can be sent alone\\]", from))
        << session->screen();
    session->type("\x14t");
    const auto on = session->wait_for_screen("\\[timestamps on\\]", from);
    ASSERT_TRUE(on) << session->screen();
    session->type("stamped\r");
    EXPECT_TRUE(
        session->wait_for_screen(received("\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d  stamped"), *on))
        << session->screen();
    session->type("\x14q");
    EXPECT_EQ(session->status(), 0) << session->err();
    EXPECT_TRUE(same_settings(session->settings_now(), session->settings_before()));
    // The log has each character as sent, and as it came back.
    std::ifstream file(log, std::ios::binary);
    const std::string logged((std::istreambuf_iterator<char>(file)), {});
    std::filesystem::remove(log);
    EXPECT_NE(logged.find("> \x03\n\x03\n"), std::string::npos) << logged;
    EXPECT_NE(logged.find("> \x14\n\x14\n"), std::string::npos) << logged;
    EXPECT_NE(logged.find("> abcdef\n"), std::string::npos) << logged;
}

TEST_F(TermTest, TheEscapeKeyCanBeAnother) {
    board("echo", {"--mode", "echo"});
    for (const std::string key : {"a", "^A", "ctrl-a"}) {
        SCOPED_TRACE(key);
        auto session = term({"--escape", "--escape-key", key, "echo"});
        session->type(
            "\x01"
            "c");
        EXPECT_TRUE(session->wait_for_screen(received("\\\\x03"))) << session->screen();
        // The menu names the key that opens it.
        session->type("\x01?");
        EXPECT_TRUE(session->wait_for_screen("Ctrl-a +send Ctrl-a itself")) << session->screen();
        session->type("\x01q");
        EXPECT_EQ(session->status(), 0) << session->err();
    }
    // Keys that typing needs cannot be the escape key.
    for (const std::string key : {"c", "^D", "ctrl-m", "1", "ab", ""}) {
        ChildProcess process({CORVANE_CLI_PATH, "term", "--escape-key", key, "echo"});
        const auto ending = process.wait(30s);
        ASSERT_TRUE(ending && ending->exited) << key;
        EXPECT_EQ(ending->status, 2) << key;
        EXPECT_NE(process.err().find("--escape-key needs a letter"), std::string::npos)
            << process.err();
    }
}

TEST_F(TermTest, EveryEndRestoresTheTerminal) {
    struct Case {
        const char* name;
        const char* keys;  ///< typed to end it, or nothing
        int signal;        ///< sent to end it, or 0
        int status;        ///< the exit status, or -1 for a death by `signal`
    };
    const std::vector<Case> cases = {
        {"Ctrl-t q", "\x14q", 0, 0},
        {"Ctrl-D on an empty line", "\x04", 0, 0},
        {"Ctrl-C", "\x03", 0, 0},
        {"SIGTERM", nullptr, SIGTERM, 0},
        {"SIGHUP", nullptr, SIGHUP, 0},
        {"SIGINT", nullptr, SIGINT, 0},
        // A fatal signal stands in for a crash: the handler restores, then the signal kills.
        {"SIGQUIT", nullptr, SIGQUIT, -1},
    };
    // A death by SIGQUIT writes no core file.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    board("echo", {"--mode", "echo"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = term({"echo"});
        // Raw while it runs.
        EXPECT_FALSE(session->settings_now().c_lflag & ICANON);
        session->type("sent\r");
        ASSERT_TRUE(session->wait_for_screen(received("sent"))) << session->screen();
        if (c.keys != nullptr) {
            session->type(c.keys);
        } else {
            session->type("half typed");
            ASSERT_TRUE(session->wait_for_screen("> half typed")) << session->screen();
            session->signal(c.signal);
        }
        const auto ending = session->wait(30s);
        ASSERT_TRUE(ending);
        if (c.status >= 0) {
            EXPECT_TRUE(ending->exited);
            EXPECT_EQ(ending->status, c.status) << session->err();
            EXPECT_NE(session->err().find("disconnected from"), std::string::npos)
                << session->err();
        } else {
            EXPECT_EQ(ending->signal, c.signal);
        }
        EXPECT_TRUE(same_settings(session->settings_now(), session->settings_before()));
        // The half-typed text was not sent.
        EXPECT_EQ(session->screen().find("\x1b[Jhalf typed"), std::string::npos)
            << session->screen();
    }
}

TEST_F(TermTest, CtrlCAndSignalsEndItWhenTheDeviceStopsTakingData) {
    // The device: a pty whose master nobody reads. Its buffers fill up, and then it takes
    // nothing more, as a peer that hangs; the lines typed meanwhile wait.
    struct Case {
        const char* name;
        const char* keys;  ///< typed to end it, or nothing
        int signal;        ///< sent to end it, or 0
    };
    const std::vector<Case> cases = {
        {"Ctrl-C", "\x03", 0},
        {"SIGINT", nullptr, SIGINT},
        {"SIGTERM", nullptr, SIGTERM},
    };
    // 150 KB in short lines: the line editor redraws the whole line for every key, so long
    // lines cost it time that grows with the square of their length.
    const std::string line(99, 'x');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PtyPair device;
        folder.add("raw", device);
        auto session = term({"raw"});
        for (int i = 0; i < 1500; ++i) {
            session->type(line + "\r");
        }
        session->type("half typed");
        ASSERT_TRUE(session->wait_for_screen("> half typed")) << session->err();
        if (c.keys != nullptr) {
            session->type(c.keys);
        } else {
            session->signal(c.signal);
        }
        EXPECT_EQ(session->status(), 0) << session->err();
        EXPECT_TRUE(same_settings(session->settings_now(), session->settings_before()));
        const std::string err = session->err();
        EXPECT_TRUE(std::regex_search(
            err, std::regex(": \\d+ lines not sent: term ended before they were\\n")))
            << err;
        EXPECT_NE(err.find("disconnected from"), std::string::npos) << err;
        folder.remove("raw");
    }
}

TEST_F(TermTest, AClosedStandardOutputEndsWithSixAndRestoresTheTerminal) {
    board("echo", {"--mode", "echo"});
    // The line being typed is drawn on standard error then, the terminal too.
    TerminalSession session({"term", "echo"}, true);
    ASSERT_TRUE(session.wait_for_screen(": Connected\r\n> ")) << session.screen();
    session.type("ping\r");
    EXPECT_EQ(session.status(), 6) << session.screen();
    EXPECT_TRUE(session.wait_for_screen("standard output was closed by its reader"))
        << session.screen();
    EXPECT_TRUE(same_settings(session.settings_now(), session.settings_before()));
}

TEST_F(TermTest, AnUnplugRestoresTheTerminalDropsTheTypedTextAndExitsWithThree) {
    ChildProcess& sensor = board("sensor", {"--period", "0"});
    auto session = term({"sensor"});
    session->type("half typed");
    ASSERT_TRUE(session->wait_for_screen("> half typed")) << session->screen();
    sensor.signal(SIGTERM);
    EXPECT_EQ(session->status(), 3) << session->err();
    EXPECT_NE(session->err().find("the device was removed"), std::string::npos) << session->err();
    EXPECT_TRUE(same_settings(session->settings_now(), session->settings_before()));
    // Nothing typed is left for the shell to read, and the half-typed line was erased from the
    // screen: the last thing drawn after it erases its row.
    EXPECT_EQ(session->unread_input(), 0);
    const std::string screen = session->screen();
    const auto last = screen.rfind("> half typed");
    ASSERT_NE(last, std::string::npos);
    EXPECT_NE(screen.find("\r\x1b[J", last), std::string::npos) << screen;
}

}  // namespace
}  // namespace Corvane::Testing
