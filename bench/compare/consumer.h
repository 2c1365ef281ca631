#pragma once

// What the comparison's consumer programs share: the conversation with the driver and the
// measurements a process takes of itself.
//
// A consumer is started by the driver with its standard input and output as pipes. It opens the
// port and gets ready, prints "ready", waits for the line "go", runs its figure, prints one line
// "result key=value ..." and ends. It measures only itself: the CPU time and context switches of
// all its threads (getrusage RUSAGE_SELF) and its peak resident set (VmHWM).

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace Corvane::Compare {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

/// CPU seconds (user and system) and context switches (voluntary and involuntary) of every
/// thread of this process so far.
struct Usage {
    double cpu = 0;
    long switches = 0;

    static Usage now() {
        rusage r{};
        ::getrusage(RUSAGE_SELF, &r);
        Usage u;
        u.cpu = static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
                static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
        u.switches = r.ru_nvcsw + r.ru_nivcsw;
        return u;
    }
};

/// This process's peak resident set in KiB (VmHWM), or -1 when /proc does not say.
inline long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

/// Splits what arrives into lines, as a serial library does: a line feed ends a line, carriage
/// returns are dropped, an empty line is no line. Used by the consumers that read bytes
/// themselves (raw and libserialport).
class LineSplitter {
  public:
    /// Reads what the port has (port.read(into, room) answers the byte count, 0 once nothing is
    /// there) and calls on_line(begin, size) per complete line.
    template <class Port, class OnLine>
    void pump(Port& port, OnLine&& on_line) {
        for (;;) {
            if (have_ == sizeof buffer_) {
                throw std::runtime_error("a line longer than the buffer");
            }
            const std::size_t n = port.read(buffer_ + have_, sizeof buffer_ - have_);
            if (n == 0) {
                return;
            }
            have_ += n;
            std::size_t start = 0;
            while (const void* found = std::memchr(buffer_ + start, '\n', have_ - start)) {
                const auto end =
                    static_cast<std::size_t>(static_cast<const char*>(found) - buffer_);
                std::size_t size = end - start;
                if (size > 0 && buffer_[end - 1] == '\r') {
                    --size;
                }
                if (size > 0) {
                    on_line(buffer_ + start, size);
                }
                start = end + 1;
            }
            std::memmove(buffer_, buffer_ + start, have_ - start);
            have_ -= start;
        }
    }

  private:
    char buffer_[1 << 16];
    std::size_t have_ = 0;
};

/// The milliseconds left until `deadline`, rounded up so that a wait does not end just short of
/// it; 0 once it has passed.
inline int remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left) + 1;
}

/// Tells the driver the port is open, and waits for its go.
inline void ready_and_wait_for_go() {
    std::printf("ready\n");
    std::fflush(stdout);
    char line[64] = {};
    if (std::fgets(line, sizeof line, stdin) == nullptr || std::strncmp(line, "go", 2) != 0) {
        throw std::runtime_error("the driver did not say go");
    }
}

/// The one result line: "result key=value ...".
class Result {
  public:
    Result& set(const std::string& key, double value) {
        values_[key] = value;
        return *this;
    }
    void print() const {
        std::printf("result");
        for (const auto& [key, value] : values_) {
            std::printf(" %s=%.9g", key.c_str(), value);
        }
        std::printf("\n");
        std::fflush(stdout);
    }

  private:
    std::map<std::string, double> values_;
};

/// The p-th percentile (0 to 100) of the samples, by rank; sorts them.
inline double percentile(std::vector<double>& samples, double p) {
    if (samples.empty()) {
        return -1;
    }
    std::sort(samples.begin(), samples.end());
    auto rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(samples.size()));
    return samples[std::min(rank, samples.size() - 1)];
}

/// What a lines figure counts: each line's length against the expected one, the time and CPU from
/// the first line to the last, and the peak resident set after 10 thousand lines.
class LineTally {
  public:
    LineTally(std::size_t length, long target) : length_(length), target_(target) {}

    /// One line of `size` bytes, its line feed included.
    void add(std::size_t size) {
        if (count_ == 0) {
            first_ = Clock::now();
            first_usage_ = Usage::now();
        }
        bad_ += size != length_;
        if (++count_ == 10000) {
            rss_10k_ = peak_rss_kib();
        }
        if (count_ == target_) {
            last_ = Clock::now();
            last_usage_ = Usage::now();
        }
    }
    bool done() const { return count_ >= target_; }

    /// Prints the result line; a figure stopped at its cap counts up to now.
    void print() {
        if (count_ < target_) {
            last_ = Clock::now();
            last_usage_ = Usage::now();
        }
        Result()
            .set("lines", static_cast<double>(count_))
            .set("seconds", count_ > 0 ? std::chrono::duration<double>(last_ - first_).count() : 0)
            .set("cpu", last_usage_.cpu - first_usage_.cpu)
            .set("capped", count_ < target_)
            .set("bad", static_cast<double>(bad_))
            .set("rss_10k", static_cast<double>(rss_10k_))
            .set("rss_end", static_cast<double>(peak_rss_kib()))
            .print();
    }

  private:
    std::size_t length_;
    long target_;
    long count_ = 0;
    long bad_ = 0;
    long rss_10k_ = -1;
    Clock::time_point first_;
    Clock::time_point last_;
    Usage first_usage_;
    Usage last_usage_;
};

/// The result of the echo figure: the round trips' median and 99th percentile.
inline void print_echo_result(std::vector<double>& latencies, long target, long bad) {
    const auto done = static_cast<double>(latencies.size());
    Result()
        .set("count", done)
        .set("capped", done < static_cast<double>(target))
        .set("bad", static_cast<double>(bad))
        .set("p50_us", percentile(latencies, 50))
        .set("p99_us", percentile(latencies, 99))
        .print();
}

/// The result of the idle figure: CPU time and context switches between the two readings.
inline void print_idle_result(const Usage& before, const Usage& after, long received) {
    Result()
        .set("cpu", after.cpu - before.cpu)
        .set("switches", static_cast<double>(after.switches - before.switches))
        .set("received", static_cast<double>(received))
        .print();
}

/// What the many-devices figure counts: lines of every device, each line's length, and how many
/// devices delivered any, from the first line on.
class ManyTally {
  public:
    ManyTally(std::size_t length, std::size_t devices) : length_(length), per_device_(devices) {}

    /// One line of `size` bytes, its line feed included, from device `device`.
    void add(std::size_t device, std::size_t size) {
        if (count_ == 0) {
            first_ = Clock::now();
            first_usage_ = Usage::now();
        }
        bad_ += size != length_;
        ++count_;
        ++per_device_[device];
    }
    /// Whether `span` has passed since the first line.
    bool over(Clock::duration span) const { return count_ > 0 && Clock::now() - first_ >= span; }

    void print() const {
        const double elapsed = seconds_since(first_);
        const Usage usage = Usage::now();
        const auto delivering =
            std::count_if(per_device_.begin(), per_device_.end(), [](long n) { return n > 0; });
        Result()
            .set("lines", static_cast<double>(count_))
            .set("seconds", elapsed)
            .set("cpu", usage.cpu - first_usage_.cpu)
            .set("bad", static_cast<double>(bad_))
            .set("devices", static_cast<double>(delivering))
            .print();
    }

  private:
    std::size_t length_;
    std::vector<long> per_device_;
    long count_ = 0;
    long bad_ = 0;
    Clock::time_point first_;
    Usage first_usage_;
};

/// The figures a consumer runs, and their arguments:
///   lines PORT LENGTH COUNT CAP    receive COUNT lines of LENGTH bytes (line feed included)
///   echo PORT COUNT CAP            COUNT round trips of a 16-byte line
///   write PORT COUNT WINDOW CAP    write COUNT 16-byte lines, WINDOW of them outstanding
///   idle PORT SECONDS              stay connected to a silent device
///   list FOLDER REPEATS            list the ports of FOLDER (Corvane), or open each (raw)
///   many FOLDER LENGTH SECONDS     receive lines of LENGTH bytes from every port of FOLDER at
///                                  once, for SECONDS after the first line
/// CAP is a wall-time bound in seconds: the figure ends there and reports what it reached.
struct Arguments {
    std::string mode;
    std::string port;
    std::vector<double> numbers;

    static Arguments parse(int argc, char** argv) {
        if (argc < 3) {
            throw std::runtime_error("usage: consumer MODE PORT [NUMBERS...]");
        }
        Arguments a;
        a.mode = argv[1];
        a.port = argv[2];
        for (int i = 3; i < argc; ++i) {
            a.numbers.push_back(std::strtod(argv[i], nullptr));
        }
        const std::map<std::string, std::size_t> counts = {{"lines", 3}, {"echo", 2}, {"write", 3},
                                                           {"idle", 1},  {"list", 1}, {"many", 2}};
        const auto expected = counts.find(a.mode);
        if (expected == counts.end() || expected->second != a.numbers.size()) {
            throw std::runtime_error("wrong arguments for mode " + a.mode);
        }
        return a;
    }
    long count(std::size_t i) const { return static_cast<long>(numbers.at(i)); }
    std::chrono::duration<double> cap(std::size_t i) const {
        return std::chrono::duration<double>(numbers.at(i));
    }
};

/// The line the echo and write figures send: 15 characters and the line feed.
inline constexpr char echo_line[] = "0123456789abcde\n";
inline constexpr std::size_t echo_line_length = sizeof echo_line - 1;

/// What one consumer does for each figure; null for a figure it does not run.
struct Modes {
    void (*lines)(const Arguments&);
    void (*echo)(const Arguments&);
    void (*write)(const Arguments&);
    void (*idle)(const Arguments&);
    void (*list)(const Arguments&);
    void (*many)(const Arguments&);
};

/// The entry point of a consumer: runs the mode its arguments name; a failure is printed with the
/// consumer's name and ends it with status 1.
inline int consumer_main(int argc, char** argv, const char* name, const Modes& modes) {
    try {
        const Arguments a = Arguments::parse(argc, argv);
        const std::map<std::string, void (*)(const Arguments&)> by_name = {
            {"lines", modes.lines}, {"echo", modes.echo}, {"write", modes.write},
            {"idle", modes.idle},   {"list", modes.list}, {"many", modes.many}};
        const auto mode = by_name.at(a.mode);
        if (mode == nullptr) {
            throw std::runtime_error("this consumer does not run " + a.mode);
        }
        mode(a);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s consumer: %s\n", name, e.what());
        return 1;
    }
}

}  // namespace Corvane::Compare
