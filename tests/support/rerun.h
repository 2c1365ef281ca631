#pragma once

// Runs one test of the running test binary again in a child process: "another application" for
// the exclusivity tests, or an unprivileged one for access checks. The child's test reads its
// instructions from the environment and skips itself when run without them, so it passes as a
// no-op when the whole binary runs.

#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Corvane::Testing {

/// The environment variable that tells a child-side test that it runs as a child.
inline constexpr const char* child_role_variable = "CORVANE_TEST_CHILD_ROLE";

/// The environment variable naming the file a child-side test writes once it has run its checks,
/// so that a filter that matched nothing is not mistaken for a pass.
inline constexpr const char* child_report_variable = "CORVANE_TEST_CHILD_REPORT";

/// How a child run ended.
struct child_outcome {
    bool started = false;  // false when the child could not become the user or run the binary
    int exit_code = -1;    // the child's exit status (0: its test passed)
    bool ran = false;      // whether the child's test reached its report
};

/// Runs `test_name` (Suite.Name) of this binary in a child with the extra environment entries
/// ("NAME=value"), as user and group `nobody` when `unprivileged` is set. Kills the child when it
/// has not ended after the deadline.
inline child_outcome run_test_in_child(const std::string& test_name,
                                       const std::vector<std::string>& environment,
                                       bool unprivileged = false,
                                       std::chrono::seconds deadline = std::chrono::seconds(30)) {
    constexpr int cannot_start = 126;
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        env_text.emplace_back(*e);
    }
    env_text.insert(env_text.end(), environment.begin(), environment.end());
    char report_template[] = "/tmp/corvane-child-XXXXXX";
    const int report_fd = ::mkstemp(report_template);
    if (report_fd < 0) {
        return {};
    }
    ::close(report_fd);
    ::chmod(report_template, 0666);
    const std::string report = report_template;
    env_text.push_back(std::string(child_report_variable) + "=" + report);
    std::vector<char*> envp;
    for (auto& e : env_text) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=" + test_name;
    std::string exe = "/proc/self/exe";
    char* argv[] = {exe.data(), filter.data(), nullptr};

    const pid_t pid = ::fork();
    if (pid < 0) {
        return {};
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec: the parent has other threads.
        if (unprivileged) {
            const gid_t nobody_group = 65534;
            const uid_t nobody = 65534;
            if (::setgroups(0, nullptr) != 0 || ::setgid(nobody_group) != 0 ||
                ::setuid(nobody) != 0) {
                ::_exit(cannot_start);
            }
        }
        ::execve(exe.c_str(), argv, envp.data());
        ::_exit(cannot_start);
    }
    const auto until = std::chrono::steady_clock::now() + deadline;
    const auto ran = [&] {
        struct stat st {};
        const bool wrote = ::stat(report.c_str(), &st) == 0 && st.st_size > 0;
        ::unlink(report.c_str());
        return wrote;
    };
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            break;
        }
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return {true, -1, ran()};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool reported = ran();
    if (!WIFEXITED(status)) {
        return {true, -1, reported};
    }
    if (WEXITSTATUS(status) == cannot_start) {
        return {false, cannot_start, reported};
    }
    return {true, WEXITSTATUS(status), reported};
}

/// Called by a child-side test after its checks: tells the parent that the test really ran.
inline void report_child_ran() {
    if (const char* path = ::getenv(child_report_variable)) {
        if (FILE* f = std::fopen(path, "w")) {
            std::fputs("ran\n", f);
            std::fclose(f);
        }
    }
}

/// The child's instruction, or nothing when this process is not a child run.
inline std::optional<std::string> child_role() {
    const char* role = ::getenv(child_role_variable);
    if (role == nullptr) {
        return std::nullopt;
    }
    return std::string(role);
}

}  // namespace Corvane::Testing
