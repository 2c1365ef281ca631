#pragma once

// What the soak and the stream tests share: the process's own figures (descriptors, threads,
// resident memory), numbered lines with a checksum, and a watchdog that prints every thread's
// stack when something stops moving.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace Corvane::Soak {

/// The number of entries in a /proc folder (descriptors in /proc/self/fd, threads in
/// /proc/self/task).
inline int count_entries(const char* folder) {
    int count = 0;
    if (DIR* dir = ::opendir(folder)) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') {
                ++count;
            }
        }
        ::closedir(dir);
        // The listing's own descriptor is not one of the process's.
        if (std::string_view(folder) == "/proc/self/fd") {
            --count;
        }
    }
    return count;
}
inline int open_descriptors() {
    return count_entries("/proc/self/fd");
}
inline int running_threads() {
    return count_entries("/proc/self/task");
}

/// The targets of the process's descriptors that start with `prefix` (such as "/dev/pts/").
inline std::vector<std::string> descriptors_to(std::string_view prefix) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        const auto target = std::filesystem::read_symlink(entry.path(), link_ec).string();
        if (!link_ec && target.starts_with(prefix)) {
            out.push_back(target);
        }
    }
    return out;
}

/// Resident memory now, in KiB.
inline long resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

/// FNV-1a over the bytes: the checksum a numbered line carries.
inline std::uint32_t checksum(std::string_view bytes) {
    std::uint32_t h = 2166136261u;
    for (const unsigned char c : bytes) {
        h = (h ^ c) * 16777619u;
    }
    return h;
}

/// A small, fast generator for the payloads (splitmix64), seeded per line so that a line can be
/// made again from its number alone.
inline std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

/// Prints every thread's stack (gdb attached to this process, or the kernel's view of each task
/// when gdb is missing), for a test that found something stuck.
inline void print_all_stacks() {
    std::fflush(stdout);
    std::fprintf(stderr, "---- every thread's stack ----\n");
    std::fflush(stderr);
    // gdb attaches as a child of this process: allow it (Yama's ptrace scope may forbid it).
    ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    const std::string pid = std::to_string(::getpid());
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(2, 1);
        ::execlp("gdb", "gdb", "-batch", "-nx", "-p", pid.c_str(), "-ex", "thread apply all bt",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
        WEXITSTATUS(status) == 0) {
        return;
    }
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::ifstream wchan(task.path() / "wchan");
        std::ifstream stack(task.path() / "stack");
        std::string name, where, kernel((std::istreambuf_iterator<char>(stack)), {});
        std::getline(comm, name);
        std::getline(wchan, where);
        std::fprintf(stderr, "task %s (%s) waits in %s\n%s", task.path().filename().c_str(),
                     name.c_str(), where.c_str(), kernel.c_str());
    }
}

/// Watches named activities of the threads: an activity that runs longer than the limit prints
/// every thread's stack and ends the process with a failure.
class Watchdog {
  public:
    static constexpr int slots = 64;

    explicit Watchdog(std::chrono::seconds limit) : limit_(limit) {
        thread_ = std::thread([this] { watch(); });
    }
    ~Watchdog() {
        stop_.store(true);
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    /// Marks the calling thread's slot busy with `what` until the guard goes.
    class Activity {
      public:
        Activity(Watchdog& dog, int slot, const char* what) : dog_(dog), slot_(slot) {
            dog_.what_[slot_].store(what);
            dog_.since_[slot_].store(now_ms());
        }
        ~Activity() { dog_.since_[slot_].store(0); }
        Activity(const Activity&) = delete;
        Activity& operator=(const Activity&) = delete;

      private:
        Watchdog& dog_;
        int slot_;
    };

    static std::int64_t now_ms() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

  private:
    void watch() {
        while (!stop_.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const auto now = now_ms();
            for (int i = 0; i < slots; ++i) {
                const auto since = since_[i].load();
                if (since != 0 && now - since > limit_.count() * 1000) {
                    std::fprintf(stderr,
                                 "FAIL: deadlock or hang: slot %d has been in \"%s\" for %lld s\n",
                                 i, what_[i].load(), static_cast<long long>((now - since) / 1000));
                    print_all_stacks();
                    std::fflush(nullptr);
                    ::_exit(3);
                }
            }
        }
    }

    std::chrono::seconds limit_;
    std::atomic<bool> stop_{false};
    std::atomic<std::int64_t> since_[slots] = {};
    std::atomic<const char*> what_[slots] = {};
    std::thread thread_;
};

}  // namespace Corvane::Soak
