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

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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
    std::string why_not_started;  // when not started: the reason, for a skip message
};

/// A copy of this test binary and of the libraries it loaded from outside the system's folders
/// (the build's own), in a fresh folder that any user may read. A child that drops to `nobody`
/// runs the copy: the build tree may sit in a folder that only its owner can enter (a home
/// folder of mode 0700, a `mktemp -d` folder), where `nobody` could not load the libraries.
class staged_binary {
  public:
    staged_binary() {
        char folder_template[] = "/tmp/corvane-child-bin-XXXXXX";
        if (::mkdtemp(folder_template) == nullptr) {
            return;
        }
        folder_ = folder_template;
        std::error_code ec;
        std::filesystem::permissions(folder_, std::filesystem::perms(0755), ec);
        const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec || !copy(exe)) {
            return;
        }
        executable_ = (folder_ / exe.filename()).string();
        std::ifstream maps("/proc/self/maps");
        std::set<std::string> libraries;
        for (std::string line; std::getline(maps, line);) {
            const auto slash = line.find('/');
            if (slash == std::string::npos) {
                continue;
            }
            const std::string path = line.substr(slash);
            if (path.find(".so") != std::string::npos && path.rfind("/usr/", 0) != 0 &&
                path.rfind("/lib", 0) != 0) {
                libraries.insert(path);
            }
        }
        for (const auto& library : libraries) {
            if (!copy(library)) {
                executable_.clear();
                return;
            }
            // The loader asks for the soname (libx.so.0), a link to the file that is mapped
            // (libx.so.0.1.0): the links beside it come along.
            const std::filesystem::path real(library);
            for (const auto& entry : std::filesystem::directory_iterator(real.parent_path(), ec)) {
                std::error_code link_ec;
                if (entry.is_symlink(link_ec) &&
                    std::filesystem::equivalent(entry.path(), real, link_ec)) {
                    std::filesystem::create_symlink(real.filename(),
                                                    folder_ / entry.path().filename(), link_ec);
                }
            }
        }
        // A sanitizer's suppressions file, in the source tree, may be out of nobody's reach as
        // well, and a sanitized program that cannot read it ends at once: a copy goes beside the
        // binary, and the options the child gets name the copy.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
            const char* value = ::getenv(name);
            if (value == nullptr) {
                continue;
            }
            std::string options = value;
            const std::string key = "suppressions=";
            if (const auto at = options.find(key); at != std::string::npos) {
                const auto begin = at + key.size();
                const auto end = std::min(options.find(':', begin), options.size());
                const std::filesystem::path file = options.substr(begin, end - begin);
                if (!copy(file)) {
                    executable_.clear();
                    return;
                }
                options.replace(begin, end - begin, (folder_ / file.filename()).string());
            }
            sanitizer_options_.push_back(std::string(name) + "=" + options);
        }
    }
    ~staged_binary() {
        if (!folder_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder_, ignored);
        }
    }
    staged_binary(const staged_binary&) = delete;
    staged_binary& operator=(const staged_binary&) = delete;

    /// The copy to run, or empty when it could not be made.
    const std::string& executable() const noexcept { return executable_; }
    /// The folder to put first on LD_LIBRARY_PATH.
    std::string library_folder() const { return folder_.string(); }
    /// The sanitizers' options of this process ("NAME=value"), naming the copies of their
    /// suppressions files: a child that runs the copy gets these in place of its own.
    const std::vector<std::string>& sanitizer_options() const noexcept {
        return sanitizer_options_;
    }

  private:
    bool copy(const std::filesystem::path& from) {
        std::error_code ec;
        const auto to = folder_ / from.filename();
        std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
        std::filesystem::permissions(to, std::filesystem::perms(0755), ec);
        return !ec;
    }

    std::filesystem::path folder_;
    std::string executable_;
    std::vector<std::string> sanitizer_options_;
};

/// Runs `test_name` (Suite.Name) of this binary in a child with the extra environment entries
/// ("NAME=value"), as user and group `nobody` when `unprivileged` is set (running a staged copy
/// of the binary, see staged_binary). Kills the child when it has not ended after the deadline.
inline child_outcome run_test_in_child(const std::string& test_name,
                                       const std::vector<std::string>& environment,
                                       bool unprivileged = false,
                                       std::chrono::seconds deadline = std::chrono::seconds(30)) {
    constexpr int cannot_start = 126;
    constexpr int cannot_load = 127;  // the dynamic loader's status when a library is missing
    std::optional<staged_binary> staged;
    std::string exe = "/proc/self/exe";
    std::vector<std::string> env_text;
    std::string library_path;
    if (unprivileged) {
        staged.emplace();
        if (staged->executable().empty()) {
            return {false, -1, false, "could not copy this binary where nobody may run it"};
        }
        exe = staged->executable();
        library_path = "LD_LIBRARY_PATH=" + staged->library_folder();
        if (const char* inherited = ::getenv("LD_LIBRARY_PATH")) {
            library_path += std::string(":") + inherited;
        }
    }
    const auto replaced = [&](std::string_view entry) {
        if (!unprivileged) {
            return false;
        }
        if (entry.starts_with("LD_LIBRARY_PATH=")) {
            return true;
        }
        for (const auto& option : staged->sanitizer_options()) {
            if (entry.starts_with(option.substr(0, option.find('=') + 1))) {
                return true;
            }
        }
        return false;
    };
    for (char** e = environ; *e != nullptr; ++e) {
        if (!replaced(*e)) {
            env_text.emplace_back(*e);
        }
    }
    if (unprivileged) {
        env_text.insert(env_text.end(), staged->sanitizer_options().begin(),
                        staged->sanitizer_options().end());
    }
    if (!library_path.empty()) {
        env_text.push_back(library_path);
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
            return {true, -1, ran(), {}};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool reported = ran();
    if (!WIFEXITED(status)) {
        return {true, -1, reported, {}};
    }
    if (WEXITSTATUS(status) == cannot_start) {
        return {false, cannot_start, reported, "the child could not become the user or run"};
    }
    if (WEXITSTATUS(status) == cannot_load && !reported) {
        return {false, cannot_load, reported, "the child could not load this binary's libraries"};
    }
    return {true, WEXITSTATUS(status), reported, {}};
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
