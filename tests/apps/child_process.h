#pragma once

// A program under test, started as a child process with its standard streams on pipes: the
// tests of the programs drive corvane and corvane-board exactly as a user's shell would.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace Corvane::Testing {

/// How a child ended: its exit status, or the signal that ended it.
struct Ending {
    bool exited = false;
    int status = -1;
    int signal = 0;
};

/// A child process. Its standard output and error are collected by a thread of the fixture;
/// its standard input is a pipe the test writes to, or /dev/null. The destructor kills a child
/// still running (it is the test's own) and reaps it.
class ChildProcess {
  public:
    ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
                 bool with_stdin = false)
        : argv_(std::move(argv)) {
        // Every program a test runs has the machine's own serial ports off.
        env["CORVANE_SYSTEM_PORTS"] = "off";
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (!env.contains(entry.substr(0, entry.find('=')))) {
                environment.push_back(entry);
            }
        }
        for (const auto& [name, value] : env) {
            environment.push_back(name + "=" + value);
        }

        int out[2];
        int err[2];
        int in[2] = {-1, -1};
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
            (with_stdin && ::pipe2(in, O_CLOEXEC) != 0)) {
            throw std::system_error(errno, std::generic_category(), "pipe2");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (with_stdin) {
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        } else {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        }
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        // The child starts with no signal blocked, whatever the test's threads have blocked.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

        std::vector<char*> args;
        for (auto& a : argv_) {
            args.push_back(a.data());
        }
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : environment) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        const int spawned =
            ::posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(out[1]);
        ::close(err[1]);
        if (with_stdin) {
            ::close(in[0]);
            stdin_ = in[1];
        }
        if (spawned != 0) {
            ::close(out[0]);
            ::close(err[0]);
            throw std::system_error(spawned, std::generic_category(), "posix_spawn " + argv_[0]);
        }
        pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        collector_ = std::thread([this, o = out[0], e = err[0]] { collect(o, e); });
    }

    ~ChildProcess() {
        if (!ending_) {
            ::kill(pid_, SIGKILL);
            wait(std::chrono::seconds(30));
        }
        close_stdin();
        if (collector_.joinable()) {
            collector_.join();
        }
        if (pidfd_ >= 0) {
            ::close(pidfd_);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const noexcept { return pid_; }

    /// Writes to the child's standard input.
    void write_stdin(std::string_view text) {
        while (!text.empty()) {
            const ssize_t n = ::write(stdin_, text.data(), text.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                throw std::system_error(errno, std::generic_category(), "write to child stdin");
            }
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    /// Ends the child's standard input.
    void close_stdin() noexcept {
        if (stdin_ >= 0) {
            ::close(stdin_);
            stdin_ = -1;
        }
    }

    void signal(int number) {
        if (!ending_) {
            ::kill(pid_, number);
        }
    }

    /// Waits until standard output holds `needle`, or the deadline passes; answers whether it
    /// came.
    bool wait_for_stdout(std::string_view needle,
                         std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] {
            return out_.find(needle) != std::string::npos || streams_open_ == 0;
        }) && out_.find(needle) != std::string::npos;
    }
    bool wait_for_stderr(std::string_view needle,
                         std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] {
            return err_.find(needle) != std::string::npos || streams_open_ == 0;
        }) && err_.find(needle) != std::string::npos;
    }

    /// Waits for the child to end, up to the deadline, and answers how it ended (nothing if it
    /// is still running). The output it wrote before ending has all been collected by then.
    std::optional<Ending> wait(std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
        if (!ending_) {
            pollfd p{pidfd_, POLLIN, 0};
            if (pidfd_ >= 0 && ::poll(&p, 1, static_cast<int>(deadline.count())) <= 0) {
                return std::nullopt;
            }
            int status = 0;
            if (::waitpid(pid_, &status, 0) != pid_) {
                return std::nullopt;
            }
            Ending ending;
            ending.exited = WIFEXITED(status);
            ending.status = ending.exited ? WEXITSTATUS(status) : -1;
            ending.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            ending_ = ending;
            std::unique_lock lock(mutex_);
            // A grandchild could hold the pipes; the output is complete when both streams
            // close, which a well-behaved program's exit does at once.
            changed_.wait_for(lock, std::chrono::seconds(10), [&] { return streams_open_ == 0; });
        }
        return ending_;
    }

    std::string out() const {
        std::lock_guard lock(mutex_);
        return out_;
    }
    std::string err() const {
        std::lock_guard lock(mutex_);
        return err_;
    }

    /// The command line, for failure messages.
    std::string command() const {
        std::string text;
        for (const auto& a : argv_) {
            text += (text.empty() ? "" : " ") + a;
        }
        return text;
    }

  private:
    void collect(int out, int err) {
        pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
        while (fds[0].fd >= 0 || fds[1].fd >= 0) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;
            }
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) {
                    continue;
                }
                char chunk[4096];
                const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
                std::lock_guard lock(mutex_);
                if (n > 0) {
                    (i == 0 ? out_ : err_).append(chunk, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    --streams_open_;
                }
                changed_.notify_all();
            }
        }
    }

    std::vector<std::string> argv_;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int stdin_ = -1;
    std::optional<Ending> ending_;
    std::thread collector_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_;
    std::string err_;
    int streams_open_ = 2;
};

}  // namespace Corvane::Testing
