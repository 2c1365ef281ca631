// The comparison: Corvane beside the floor (a raw epoll + read() reader) and beside pyserial,
// in one run, on the same pseudo-terminals, printed as one table.
//
// This program plays the device: it owns the pty masters, feeds lines, echoes, and drains what
// the consumer writes. Each consumer runs in a child process of its own (raw_consumer,
// corvane_consumer, or pyserial_consumer.py under /usr/bin/python3), so the CPU time, context
// switches and resident set each reports are its own. Every figure is bounded by wall time: a
// consumer that is too slow to finish within the cap reports the rate it reached, marked "*".
//
//   compare_bench [--quick | --smoke] [--cap SECONDS] [--only FIGURES] [--python PATH]
//
// FIGURES is a comma list of lines16, lines1k, echo, write, list, idle, many (default: all).

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Values = std::map<std::string, double>;

[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

/// A pseudo-terminal: the master is the device's side, which this program plays; consumers open
/// the slave by its path. The driver keeps a slave descriptor of its own (it never reads it), so
/// the master does not see a hang-up between two consumers.
class Pty {
  public:
    Pty() {
        char name[128] = {};
        if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
            fail("openpty");
        }
        path_ = name;
        ::fcntl(master_, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
        reset();
    }
    ~Pty() {
        ::close(slave_);
        ::close(master_);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    int master() const { return master_; }
    const std::string& path() const { return path_; }

    /// Between two consumers: raw mode (a new opener must not see echo or line editing), no
    /// exclusive mode left over, nothing queued in either direction.
    void reset() {
        termios t{};
        ::tcgetattr(slave_, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(slave_, TCSANOW, &t);
        ::ioctl(slave_, TIOCNXCL);
        ::tcflush(slave_, TCIOFLUSH);
        char sink[65536];
        while (::read(master_, sink, sizeof sink) > 0) {
        }
    }

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

/// A temporary folder of virtual ports: CORVANE_VIRTUAL_PORTS names it for the consumers.
class PortsFolder {
  public:
    PortsFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "corvane-compare-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            fail("mkdtemp");
        }
        path_ = pattern;
    }
    ~PortsFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    PortsFolder(const PortsFolder&) = delete;
    PortsFolder& operator=(const PortsFolder&) = delete;

    /// Links an entry to the pty's slave and answers the entry's path (the port's Id).
    std::string add(const std::string& name, const Pty& pty) {
        const std::string entry = path_ + "/" + name;
        if (::symlink(pty.path().c_str(), entry.c_str()) != 0) {
            fail("symlink");
        }
        return entry;
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

/// A consumer process with its standard input and output as pipes; its standard error is ours.
class Child {
  public:
    /// `preload`, when not empty, is the child's LD_PRELOAD.
    Child(const std::vector<std::string>& argv, const std::string& ports_folder,
          const std::string& preload) {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            fail("pipe2");
        }
        pid_ = ::fork();
        if (pid_ < 0) {
            fail("fork");
        }
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::setenv("CORVANE_SYSTEM_PORTS", "off", 1);
            ::setenv("CORVANE_VIRTUAL_PORTS", ports_folder.c_str(), 1);
            if (!preload.empty()) {
                ::setenv("LD_PRELOAD", preload.c_str(), 1);
            }
            std::vector<char*> args;
            for (const auto& a : argv) {
                args.push_back(const_cast<char*>(a.c_str()));
            }
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
        ::fcntl(from_, F_SETFL, ::fcntl(from_, F_GETFL) | O_NONBLOCK);
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            reap(std::chrono::seconds(5));
        }
        ::close(to_);
        ::close(from_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    int output() const { return from_; }

    void say(const char* line) {
        if (::write(to_, line, std::strlen(line)) < 0) {
            fail("write to consumer");
        }
    }

    /// Reads what the child printed; answers each complete line. Sets `ended` at end of file.
    std::vector<std::string> read_lines(bool& ended) {
        std::vector<std::string> lines;
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::read(from_, chunk, sizeof chunk);
            if (n > 0) {
                pending_.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            ended = n == 0;
            break;
        }
        std::size_t at;
        while ((at = pending_.find('\n')) != std::string::npos) {
            lines.push_back(pending_.substr(0, at));
            pending_.erase(0, at + 1);
        }
        return lines;
    }

    /// Waits for the child to end; answers whether it did in time (its status in `status`).
    bool reap(std::chrono::milliseconds patience, int* status = nullptr) {
        const auto until = Clock::now() + patience;
        for (;;) {
            int s = 0;
            const pid_t r = ::waitpid(pid_, &s, WNOHANG);
            if (r == pid_ || (r < 0 && errno == ECHILD)) {
                pid_ = -1;
                if (status != nullptr) {
                    *status = s;
                }
                return true;
            }
            if (Clock::now() >= until) {
                return false;
            }
            ::usleep(2000);
        }
    }

  private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string pending_;
};

/// Another program on the machine opening and closing pseudo-terminals continuously: a forked
/// process that makes and drops a pty every two milliseconds until it is told to stop.
class PtyChurn {
  public:
    PtyChurn() {
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) {
            fail("pipe2");
        }
        start_ = Clock::now();
        pid_ = ::fork();
        if (pid_ < 0) {
            fail("fork");
        }
        if (pid_ == 0) {
            ::close(report[0]);
            run(report[1]);
        }
        ::close(report[1]);
        report_ = report[0];
    }
    ~PtyChurn() { stop(); }
    PtyChurn(const PtyChurn&) = delete;
    PtyChurn& operator=(const PtyChurn&) = delete;

    /// Stops the helper; answers how many ptys it made and dropped per second.
    double stop() {
        if (pid_ <= 0) {
            return rate_;
        }
        ::kill(pid_, SIGTERM);
        long count = 0;
        if (::read(report_, &count, sizeof count) != sizeof count) {
            count = 0;
        }
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        ::close(report_);
        rate_ = static_cast<double>(count) /
                std::chrono::duration<double>(Clock::now() - start_).count();
        return rate_;
    }

  private:
    static volatile sig_atomic_t stopping;

    [[noreturn]] static void run(int report) {
        struct sigaction on_term {};
        on_term.sa_handler = [](int) { stopping = 1; };
        ::sigaction(SIGTERM, &on_term, nullptr);
        long count = 0;
        const timespec pause{0, 2'000'000};
        while (stopping == 0) {
            int master = -1;
            int slave = -1;
            if (::openpty(&master, &slave, nullptr, nullptr, nullptr) == 0) {
                ::close(slave);
                ::close(master);
                ++count;
            }
            ::nanosleep(&pause, nullptr);
        }
        [[maybe_unused]] const auto n = ::write(report, &count, sizeof count);
        ::_exit(0);
    }

    pid_t pid_ = -1;
    int report_ = -1;
    Clock::time_point start_;
    double rate_ = 0;
};
volatile sig_atomic_t PtyChurn::stopping = 0;

/// What the device side does while a consumer runs.
struct Device {
    enum class Role { Silent, Feed, Echo } role = Role::Silent;
    std::string chunk;        // Feed: the lines, sent over and over
    std::size_t total = 0;    // Feed: bytes in all; 0: to every pty until the result (Feeders)
    bool churn = false;       // start a PtyChurn once the consumer is ready
    std::size_t drained = 0;  // out: bytes the consumer sent to the device
    double churn_rate = 0;    // out
};

/// The device side of many ptys fed at once: threads of their own, each writing the lines to its
/// share of the ptys as fast as they take them, so that one writer's speed does not bound what
/// the consumer can read. As many threads as there are usable cores less one (the consumer's),
/// at least one.
class Feeders {
  public:
    Feeders(const std::vector<Pty*>& ptys, const std::string& chunk) {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        ::sched_getaffinity(0, sizeof cpus, &cpus);
        const std::size_t count = std::min<std::size_t>(
            ptys.size(), static_cast<std::size_t>(std::max(1, CPU_COUNT(&cpus) - 1)));
        for (std::size_t t = 0; t < count; ++t) {
            std::vector<int> share;
            for (std::size_t i = t; i < ptys.size(); i += count) {
                share.push_back(ptys[i]->master());
            }
            threads_.emplace_back([this, share, &chunk] { feed(share, chunk); });
        }
    }
    ~Feeders() {
        stop_.store(true);
        for (auto& t : threads_) {
            t.join();
        }
    }
    Feeders(const Feeders&) = delete;
    Feeders& operator=(const Feeders&) = delete;

  private:
    void feed(const std::vector<int>& masters, const std::string& chunk) {
        std::vector<pollfd> fds;
        for (int m : masters) {
            fds.push_back({m, POLLOUT, 0});
        }
        std::vector<std::size_t> at(masters.size());
        while (!stop_.load()) {
            if (::poll(fds.data(), fds.size(), 50) <= 0) {
                continue;
            }
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if ((fds[i].revents & POLLOUT) == 0) {
                    continue;
                }
                for (;;) {
                    const ssize_t n =
                        ::write(fds[i].fd, chunk.data() + at[i], chunk.size() - at[i]);
                    if (n <= 0) {
                        break;
                    }
                    at[i] = (at[i] + static_cast<std::size_t>(n)) % chunk.size();
                }
            }
        }
    }

    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

/// One consumer's answer for one figure: its values, or why there are none.
struct Outcome {
    Values values;
    std::string failure;
    bool ok() const { return failure.empty(); }
};

Values parse_result(const std::string& line) {
    Values values;
    std::istringstream words(line.substr(std::strlen("result")));
    std::string word;
    while (words >> word) {
        const auto eq = word.find('=');
        if (eq != std::string::npos) {
            values[word.substr(0, eq)] = std::strtod(word.c_str() + eq + 1, nullptr);
        }
    }
    return values;
}

/// Runs one consumer against the ptys while playing the device's part on each (an echo on the
/// first only); answers its result.
Outcome run_consumer(const std::vector<std::string>& argv, const std::string& preload,
                     const std::string& ports_folder, const std::vector<Pty*>& ptys, Device& device,
                     std::chrono::seconds patience) {
    for (Pty* pty : ptys) {
        pty->reset();
    }
    Outcome outcome;
    Child child(argv, ports_folder, preload);
    std::optional<PtyChurn> churn;
    const auto give_up = Clock::now() + patience;
    bool ready = false;
    bool have_result = false;
    bool ended = false;
    std::vector<std::size_t> fed(ptys.size());
    std::string echo_out;
    std::vector<char> sink(1 << 16);
    std::vector<pollfd> fds(1 + ptys.size());
    // A feed without end (the many-devices figure) comes from threads of its own (Feeders),
    // from the consumer's go on.
    const bool fed_apart = device.role == Device::Role::Feed && device.total == 0;
    std::optional<Feeders> feeders;
    const auto feeding = [&](std::size_t i) {
        return ready && !fed_apart && device.role == Device::Role::Feed && fed[i] < device.total;
    };

    while (!ended && Clock::now() < give_up && !have_result) {
        fds[0] = {child.output(), POLLIN, 0};
        for (std::size_t i = 0; i < ptys.size(); ++i) {
            fds[1 + i] = {ptys[i]->master(), POLLIN, 0};
            if (feeding(i) || (i == 0 && !echo_out.empty())) {
                fds[1 + i].events |= POLLOUT;
            }
        }
        if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) {
            fail("poll");
        }
        for (const auto& line : child.read_lines(ended)) {
            if (line == "ready" && !ready) {
                if (device.churn) {
                    churn.emplace();
                    // Let the churn get going before the consumer starts counting.
                    ::usleep(500'000);
                }
                ready = true;
                if (fed_apart) {
                    feeders.emplace(ptys, device.chunk);
                }
                child.say("go\n");
            } else if (line.rfind("result", 0) == 0) {
                outcome.values = parse_result(line);
                have_result = true;
            }
        }
        for (std::size_t i = 0; i < ptys.size(); ++i) {
            const int master = ptys[i]->master();
            if ((fds[1 + i].revents & POLLIN) != 0) {
                const ssize_t n = ::read(master, sink.data(), sink.size());
                if (n > 0) {
                    device.drained += static_cast<std::size_t>(n);
                    if (i == 0 && device.role == Device::Role::Echo) {
                        echo_out.append(sink.data(), static_cast<std::size_t>(n));
                    }
                }
            }
            if (i == 0 && !echo_out.empty()) {
                const ssize_t n = ::write(master, echo_out.data(), echo_out.size());
                if (n > 0) {
                    echo_out.erase(0, static_cast<std::size_t>(n));
                }
            }
            // Feed until the kernel's buffer is full; the consumer's reading makes room.
            while (feeding(i)) {
                const std::size_t at = fed[i] % device.chunk.size();
                const std::size_t size = std::min(device.chunk.size() - at, device.total - fed[i]);
                const ssize_t n = ::write(master, device.chunk.data() + at, size);
                if (n <= 0) {
                    break;
                }
                fed[i] += static_cast<std::size_t>(n);
            }
        }
    }
    feeders.reset();
    if (churn) {
        device.churn_rate = churn->stop();
    }
    if (!have_result) {
        outcome.failure = ended ? "ended without a result" : "no result in time";
        return outcome;
    }
    // The consumer closes its port and ends; what it wrote meanwhile is still drained, so a
    // close that lets stored bytes go out does not wait on a full buffer.
    int status = 0;
    const auto until = Clock::now() + std::chrono::seconds(15);
    bool reaped = false;
    while (!reaped && Clock::now() < until) {
        reaped = child.reap(std::chrono::milliseconds(20), &status);
        for (Pty* pty : ptys) {
            ssize_t n;
            while ((n = ::read(pty->master(), sink.data(), sink.size())) > 0) {
                device.drained += static_cast<std::size_t>(n);
            }
        }
    }
    if (!reaped) {
        outcome.failure = "did not end after its result";
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        outcome.failure = "ended with a failure";
    }
    return outcome;
}

// ---- The figures ---------------------------------------------------------------------------

enum Consumer {
    Raw,
    Qt,
    Libserialport,
    Pyserial,
    Corvane,
    NodeSerialport,
    NodeCorvane,
    ConsumerCount
};
constexpr const char* consumer_names[] = {"raw",     "Qt",         "libserialport", "pyserial",
                                          "Corvane", "serialport", "Corvane.js"};
// The table's heading of each consumer's column and of its ratio: to raw, except for Corvane's
// Node.js package, which is set beside the peer Node.js users pick (npm serialport).
constexpr const char* column_names[] = {"raw",     "Qt",      "libsp", "pyserial",
                                        "Corvane", "node sp", "Cv.js"};
constexpr const char* ratio_names[] = {"",       "Qt/raw", "lsp/raw", "py/raw",
                                       "Cv/raw", "sp/raw", "js/sp"};
constexpr Consumer ratio_base[] = {Raw, Raw, Raw, Raw, Raw, Raw, NodeSerialport};

/// Which consumers run a figure: a bit for each.
using Consumers = unsigned;
constexpr Consumers everyone = (1u << ConsumerCount) - 1;
constexpr Consumers raw_and_corvane = (1u << Raw) | (1u << Corvane);

struct Settings {
    long lines16 = 10'000'000;
    long lines1k = 100'000;
    long echoes = 10'000;
    long writes = 100'000;
    long window = 64;
    std::vector<int> list_sizes = {1, 16, 64, 256};
    // The devices streaming into one process at once, and how long each run counts.
    std::vector<int> many_sizes = {1, 4, 16, 64};
    double many_seconds = 3;
    double idle = 5;
    double cap = 20;
    // Each figure runs this many times, the consumers taking turns, and the table shows the
    // median of each value: a machine shared with other work moves single runs a lot.
    int rounds = 3;
    std::vector<std::string> only;
    std::string python = "/usr/bin/python3";
    bool smoke = false;

    bool wants(const std::string& figure) const {
        return only.empty() || std::find(only.begin(), only.end(), figure) != only.end();
    }
};

/// One row of the table: a figure and each consumer's value, or a note instead of it.
struct Row {
    std::string label;
    std::array<double, ConsumerCount> value = [] {
        std::array<double, ConsumerCount> none;
        none.fill(NAN);
        return none;
    }();
    std::array<bool, ConsumerCount> capped{};
    std::array<std::string, ConsumerCount> note;
};

class Comparison {
  public:
    explicit Comparison(Settings settings) : s_(std::move(settings)) {
        main_port_ = folder_.add("bench", pty_);
        std::string why;
        const std::string probe = s_.python +
                                  " -c 'import serial, serial.threaded; print(serial.VERSION)'"
                                  " 2>&1";
        if (FILE* p = ::popen(probe.c_str(), "r")) {
            char text[256] = {};
            while (std::fgets(text, sizeof text, p) != nullptr) {
                why = text;
            }
            const int status = ::pclose(p);
            while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) {
                why.pop_back();
            }
            if (status == 0) {
                pyserial_version_ = why;
            } else {
                missing_[Pyserial] = s_.python + " cannot import serial.threaded (" +
                                     (why.empty() ? "cannot run " + s_.python : why) +
                                     "); install python3-serial";
            }
        }
        missing_[Qt] = peer_missing(CORVANE_QT_CONSUMER, CORVANE_QT_MISSING);
        missing_[Libserialport] =
            peer_missing(CORVANE_LIBSERIALPORT_CONSUMER, CORVANE_LIBSERIALPORT_MISSING);
        if (missing_[Libserialport].empty()) {
            missing_[Libserialport] = peer_missing(CORVANE_MODEM_LINE_SHIM, "");
        }
        missing_[NodeCorvane] = peer_missing(CORVANE_NODE_ADDON, CORVANE_NODE_MISSING);
        missing_[NodeSerialport] = std::string(CORVANE_NODE).empty() ? CORVANE_NODE_MISSING : "";
        if (missing_[NodeSerialport].empty()) {
            missing_[NodeSerialport] = node_peer_missing();
        }
    }

    void run() {
        if (s_.wants("lines16")) {
            lines(16, s_.lines16, true);
        }
        if (s_.wants("lines1k")) {
            lines(1024, s_.lines1k, false);
        }
        if (s_.wants("echo")) {
            echo();
        }
        if (s_.wants("write")) {
            write(1, "write, one awaited at a time: lines/s");
            write(s_.window, "write, " + std::to_string(s_.window) + " in flight: lines/s");
        }
        if (s_.wants("list")) {
            list();
        }
        if (s_.wants("idle")) {
            idle();
        }
        if (s_.wants("many")) {
            many(16);
            many(1024);
        }
    }

    void print() const {
        utsname host{};
        ::uname(&host);
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        ::sched_getaffinity(0, sizeof cpus, &cpus);
        std::printf(
            "Corvane beside its peers, on pseudo-terminals (%s %s, %d CPUs usable of %ld)\n",
            host.sysname, host.release, CPU_COUNT(&cpus), ::sysconf(_SC_NPROCESSORS_ONLN));
        std::printf(
            "raw: epoll + read() + memchr; Qt: QSerialPort, readyRead + readLine; "
            "libsp: libserialport, sp_wait + sp_nonblocking_read\n"
            "pyserial %s: ReaderThread + LineReader; "
            "Corvane: dlopen, Corvane.USB, read callback on the main view\n"
            "node sp: npm serialport + ReadlineParser; Cv.js: Corvane's Node.js package, read "
            "callback on Node's loop (js/sp = Cv.js / node sp)\n",
            pyserial_version_.empty() ? "(not run)" : pyserial_version_.c_str());
        for (int c = 0; c < ConsumerCount; ++c) {
            if (!missing_[c].empty()) {
                std::printf("%s column skipped: %s\n", consumer_names[c], missing_[c].c_str());
            }
        }
        std::printf("each value: the median of %d run%s, the consumers taking turns\n", s_.rounds,
                    s_.rounds == 1 ? "" : "s");
        std::printf("ratio = value / raw; * = stopped at the %.0f s cap (the rate reached)\n\n",
                    s_.cap);
        const int label_width = 48;
        const auto line = [&](const std::string& label, const auto& cell_of) {
            std::string text = pad(label, label_width, true);
            for (int c = 0; c < ConsumerCount; ++c) {
                const auto [value, ratio] = cell_of(c);
                text += " " + pad(value, 9, false);
                if (c != Raw) {
                    text += " " + pad(ratio, 7, false);
                }
            }
            std::printf("%s\n", text.c_str());
        };
        line("figure", [](int c) {
            return std::pair<std::string, std::string>(column_names[c], ratio_names[c]);
        });
        std::printf(
            "%s\n",
            std::string(label_width + 10 * ConsumerCount + 8 * (ConsumerCount - 1), '-').c_str());
        for (const auto& row : rows_) {
            line(row.label, [&](int c) { return std::pair(cell(row, c), ratio(row, c)); });
        }
        if (!notes_.empty()) {
            std::printf("\n");
            for (const auto& note : notes_) {
                std::printf("%s\n", note.c_str());
            }
        }
        std::fflush(stdout);
    }

    bool any_failure() const { return failures_ > 0; }

  private:
    std::vector<std::string> command(Consumer c, const std::vector<std::string>& args) const {
        std::vector<std::string> argv;
        switch (c) {
            case Raw:
                argv = {CORVANE_RAW_CONSUMER};
                break;
            case Qt:
                argv = {CORVANE_QT_CONSUMER};
                break;
            case Libserialport:
                argv = {CORVANE_LIBSERIALPORT_CONSUMER};
                break;
            case Pyserial:
                argv = {s_.python, CORVANE_PYSERIAL_CONSUMER};
                break;
            case NodeSerialport:
                // The peer's packages are found in the scratch folder ./run bench installed.
                argv = {"/usr/bin/env",
                        "NODE_PATH=" + std::string(CORVANE_NODE_PEER_DIR) + "/node_modules",
                        CORVANE_NODE, CORVANE_NODE_CONSUMER, "serialport"};
                break;
            case NodeCorvane:
                argv = {"/usr/bin/env",
                        "CORVANE_NODE_PACKAGE=" CORVANE_NODE_PACKAGE,
                        "CORVANE_NODE_ADDON=" CORVANE_NODE_ADDON,
                        "CORVANE_LIBRARY=" CORVANE_COMPONENT_LIBRARY,
                        "CORVANE_PLATFORM_LIBRARY=" CORVANE_PLATFORM_LIBRARY,
                        CORVANE_NODE,
                        CORVANE_NODE_CONSUMER,
                        "corvane"};
                break;
            default:
                argv = {CORVANE_HOST_CONSUMER};
                break;
        }
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    /// Why a peer built by the bench's build cannot run: `missing` when its package was not
    /// found, a note when its program was not built; empty when it can.
    static std::string peer_missing(const std::string& path, const std::string& missing) {
        if (path.empty()) {
            return missing;
        }
        if (!std::filesystem::exists(path)) {
            return path + " is not built (./run bench builds it)";
        }
        return "";
    }

    /// Why npm's serialport cannot run: ./run bench installs it into CORVANE_NODE_PEER_DIR, and
    /// leaves the reason in its file "unavailable" where it could not.
    static std::string node_peer_missing() {
        const std::filesystem::path dir = CORVANE_NODE_PEER_DIR;
        if (std::filesystem::exists(dir / "node_modules" / "serialport" / "package.json")) {
            return "";
        }
        std::ifstream reason(dir / "unavailable");
        std::string why;
        if (std::getline(reason, why) && !why.empty()) {
            return why;
        }
        return "npm's serialport is not installed in " + dir.string() +
               " (./run bench installs it)";
    }

    static std::string number(double v) {
        std::ostringstream out;
        out.precision(9);
        out << v;
        return out.str();
    }

    std::chrono::seconds patience() const {
        return std::chrono::seconds(static_cast<long>(s_.cap) + 60);
    }

    /// Runs one figure for every consumer that can run it, in rounds; answers what each
    /// reported, each value the median over the rounds (counts of faults and caps: the most).
    std::vector<Outcome> each(const std::string& figure, const std::vector<std::string>& args,
                              Device device, const std::string& folder,
                              const std::vector<Pty*>& ptys, Consumers who = everyone) {
        std::vector<std::vector<Outcome>> runs(ConsumerCount);
        for (int round = 0; round < s_.rounds; ++round) {
            for (int c = 0; c < ConsumerCount; ++c) {
                if (!runs[c].empty() && !runs[c].back().ok()) {
                    continue;
                }
                runs[c].push_back(once(figure, args, device, folder, ptys, who, c));
            }
        }
        std::vector<Outcome> outcomes(ConsumerCount);
        for (int c = 0; c < ConsumerCount; ++c) {
            outcomes[c] = merged(runs[c]);
        }
        return outcomes;
    }

    Outcome once(const std::string& figure, const std::vector<std::string>& args, Device device,
                 const std::string& folder, const std::vector<Pty*>& ptys, Consumers who, int c) {
        Outcome outcome;
        if ((who & (1u << c)) == 0 || !missing_[c].empty()) {
            outcome.failure = "–";
            return outcome;
        }
        Device d = device;
        // libserialport opens a pseudo-terminal only with the modem-line shim (modem_line_shim.c).
        const std::string preload = c == Libserialport ? CORVANE_MODEM_LINE_SHIM : "";
        try {
            outcome = run_consumer(command(static_cast<Consumer>(c), args), preload, folder, ptys,
                                   d, patience());
        } catch (const std::exception& e) {
            outcome.failure = e.what();
        }
        if (outcome.ok() && device.role == Device::Role::Silent && device.churn) {
            outcome.values["churn_rate"] = d.churn_rate;
        }
        if (outcome.ok() && figure == "write") {
            outcome.values["device_bytes"] = static_cast<double>(d.drained);
        }
        if (!outcome.ok() && outcome.failure != "–") {
            ++failures_;
            notes_.push_back(std::string(consumer_names[c]) + ", " + figure + ": " +
                             outcome.failure);
            outcome.failure = "failed";
        }
        return outcome;
    }

    static Outcome merged(const std::vector<Outcome>& runs) {
        if (runs.empty() || !runs.back().ok()) {
            return runs.empty() ? Outcome{} : runs.back();
        }
        Outcome out;
        for (const auto& [key, first] : runs.front().values) {
            std::vector<double> seen;
            for (const auto& run : runs) {
                const auto found = run.values.find(key);
                if (found != run.values.end()) {
                    seen.push_back(found->second);
                }
            }
            std::sort(seen.begin(), seen.end());
            const bool fault = key == "bad" || key == "failed" || key == "capped";
            out.values[key] = fault ? seen.back() : seen[seen.size() / 2];
        }
        return out;
    }

    Row& row(const std::string& label) {
        rows_.emplace_back();
        rows_.back().label = label;
        return rows_.back();
    }

    void fill(Row& r, const std::vector<Outcome>& outcomes, auto&& value) {
        for (int c = 0; c < ConsumerCount; ++c) {
            if (!outcomes[c].ok()) {
                r.note[c] = outcomes[c].failure;
                continue;
            }
            const Values& v = outcomes[c].values;
            r.value[c] = value(v);
            r.capped[c] = v.count("capped") != 0 && v.at("capped") != 0;
        }
    }

    static std::string count_label(long n) {
        if (n >= 1'000'000 && n % 1'000'000 == 0) {
            return std::to_string(n / 1'000'000) + " M";
        }
        if (n >= 1000 && n % 1000 == 0) {
            return std::to_string(n / 1000) + " k";
        }
        return std::to_string(n);
    }

    void lines(int length, long count, bool with_memory) {
        std::string line(static_cast<std::size_t>(length - 1), 'x');
        line += '\n';
        Device device;
        device.role = Device::Role::Feed;
        const std::size_t per_chunk = std::max<std::size_t>(1, 65536 / line.size());
        for (std::size_t i = 0; i < per_chunk; ++i) {
            device.chunk += line;
        }
        device.total = line.size() * static_cast<std::size_t>(count);
        const auto outcomes = each(
            length == 16 ? "lines16" : "lines1k",
            {"lines", main_port_, std::to_string(length), std::to_string(count), number(s_.cap)},
            device, folder_.path(), {&pty_});
        const std::string name = length == 16 ? "16 B lines" : "1 KiB lines";
        fill(row(name + ": lines/s"), outcomes,
             [](const Values& v) { return v.at("lines") / v.at("seconds"); });
        fill(row(name + ": MB/s"), outcomes,
             [length](const Values& v) { return v.at("lines") * length / v.at("seconds") / 1e6; });
        fill(row(name + ": CPU s per M lines"), outcomes,
             [](const Values& v) { return v.at("cpu") / v.at("lines") * 1e6; });
        for (int c = 0; c < ConsumerCount; ++c) {
            if (!outcomes[c].ok()) {
                continue;
            }
            const Values& v = outcomes[c].values;
            if (v.at("bad") != 0) {
                note_failure(c, name, number(v.at("bad")) + " lines of the wrong length");
            }
            if (v.at("capped") != 0) {
                notes_.push_back(std::string(consumer_names[c]) + ", " + name + ": capped after " +
                                 number(v.at("lines")) + " of " + std::to_string(count) + " lines");
            }
        }
        if (!with_memory) {
            return;
        }
        fill(row("peak RSS after 10 k lines (16 B): MiB"), outcomes,
             [](const Values& v) { return v.at("rss_10k") < 0 ? NAN : v.at("rss_10k") / 1024.0; });
        fill(row("peak RSS after " + count_label(count) + " lines (16 B): MiB"), outcomes,
             [](const Values& v) { return v.at("rss_end") / 1024.0; });
    }

    void echo() {
        Device device;
        device.role = Device::Role::Echo;
        const auto outcomes =
            each("echo", {"echo", main_port_, std::to_string(s_.echoes), number(s_.cap)}, device,
                 folder_.path(), {&pty_});
        const std::string n = count_label(s_.echoes);
        fill(row("echo p50 (16 B, " + n + " round trips): µs"), outcomes,
             [](const Values& v) { return v.at("p50_us"); });
        fill(row("echo p99 (16 B, " + n + " round trips): µs"), outcomes,
             [](const Values& v) { return v.at("p99_us"); });
        check_bad("echo", outcomes);
    }

    void write(long window, const std::string& label) {
        Device device;
        device.role = Device::Role::Silent;
        const auto outcomes = each("write",
                                   {"write", main_port_, std::to_string(s_.writes),
                                    std::to_string(window), number(s_.cap)},
                                   device, folder_.path(), {&pty_});
        fill(row(label), outcomes, [](const Values& v) { return v.at("lines") / v.at("seconds"); });
        for (int c = 0; c < ConsumerCount; ++c) {
            if (!outcomes[c].ok()) {
                continue;
            }
            const Values& v = outcomes[c].values;
            const double expected = v.at("lines") * 16;
            if (v.count("failed") != 0 && v.at("failed") != 0) {
                notes_.push_back(std::string(consumer_names[c]) + ", " + label + ": " +
                                 number(v.at("failed")) + " writes failed");
                ++failures_;
            }
            if (v.at("device_bytes") < expected) {
                notes_.push_back(std::string(consumer_names[c]) + ", " + label +
                                 ": the device got " + number(v.at("device_bytes")) + " of " +
                                 number(expected) + " bytes");
                ++failures_;
            }
        }
    }

    void list() {
        for (int n : s_.list_sizes) {
            PortsFolder ports;
            std::vector<std::unique_ptr<Pty>> ptys;
            for (int i = 0; i < n; ++i) {
                ptys.push_back(std::make_unique<Pty>());
                ports.add("port" + std::to_string(i), *ptys.back());
            }
            const long repeats = s_.smoke ? 3 : std::max(5, 64 / n);
            Device device;
            const auto outcomes = each("list", {"list", ports.path(), std::to_string(repeats)},
                                       device, ports.path(), {}, raw_and_corvane);
            fill(row("listing, " + std::to_string(n) + (n == 1 ? " port" : " ports") +
                     ": µs per port"),
                 outcomes, [n](const Values& v) { return v.at("listing_us") / n; });
            for (int c = 0; c < ConsumerCount; ++c) {
                if (outcomes[c].ok() && outcomes[c].values.at("ports") != n) {
                    notes_.push_back(std::string(consumer_names[c]) +
                                     ", listing: " + number(outcomes[c].values.at("ports")) +
                                     " of " + std::to_string(n) + " ports");
                    ++failures_;
                }
            }
        }
    }

    void idle() {
        Device device;
        device.churn = true;
        const auto outcomes =
            each("idle", {"idle", main_port_, number(s_.idle)}, device, folder_.path(), {&pty_});
        const std::string window = number(s_.idle) + " s";
        fill(row("idle, connected, pty churn, " + window + ": CPU ms"), outcomes,
             [](const Values& v) { return v.at("cpu") * 1e3; });
        fill(row("idle, connected, pty churn, " + window + ": ctx switches"), outcomes,
             [](const Values& v) { return v.at("switches"); });
        double rate = 0;
        for (const auto& o : outcomes) {
            if (o.ok()) {
                rate = std::max(rate, o.values.at("churn_rate"));
            }
        }
        notes_.push_back("idle: a helper process opened and closed " +
                         std::to_string(static_cast<long>(rate)) +
                         " pseudo-terminals a second meanwhile");
    }

    // Many devices streaming into one process at once: raw's one epoll loop over all of them,
    // and Corvane with one USB instance each, every one delivering to the one main view.
    void many(int length) {
        std::string line(static_cast<std::size_t>(length - 1), 'x');
        line += '\n';
        Device device;
        device.role = Device::Role::Feed;
        const std::size_t per_chunk = std::max<std::size_t>(1, 65536 / line.size());
        for (std::size_t i = 0; i < per_chunk; ++i) {
            device.chunk += line;
        }
        const std::string name = length == 16 ? "16 B lines" : "1 KiB lines";
        for (int n : s_.many_sizes) {
            PortsFolder ports;
            std::vector<std::unique_ptr<Pty>> owned;
            std::vector<Pty*> ptys;
            for (int i = 0; i < n; ++i) {
                owned.push_back(std::make_unique<Pty>());
                ptys.push_back(owned.back().get());
                ports.add("port" + std::to_string(i), *owned.back());
            }
            const std::string label =
                name + ", " + std::to_string(n) + (n == 1 ? " device" : " devices") + " at once";
            const auto outcomes = each(
                "many", {"many", ports.path(), std::to_string(length), number(s_.many_seconds)},
                device, ports.path(), ptys, raw_and_corvane);
            fill(row(label + ": lines/s"), outcomes,
                 [](const Values& v) { return v.at("lines") / v.at("seconds"); });
            for (int c = 0; c < ConsumerCount; ++c) {
                if (!outcomes[c].ok()) {
                    continue;
                }
                const Values& v = outcomes[c].values;
                if (v.at("bad") != 0) {
                    note_failure(c, label, number(v.at("bad")) + " lines of the wrong length");
                }
                if (v.at("devices") != n) {
                    note_failure(c, label,
                                 number(v.at("devices")) + " of " + std::to_string(n) +
                                     " devices delivered lines");
                }
            }
        }
    }

    // A note on what consumer `c` did wrong in `figure`; the run fails for it.
    void note_failure(int c, const std::string& figure, const std::string& what) {
        notes_.push_back(std::string(consumer_names[c]) + ", " + figure + ": " + what);
        ++failures_;
    }

    void check_bad(const std::string& figure, const std::vector<Outcome>& outcomes) {
        for (int c = 0; c < ConsumerCount; ++c) {
            if (outcomes[c].ok() && outcomes[c].values.at("bad") != 0) {
                note_failure(c, figure,
                             number(outcomes[c].values.at("bad")) + " wrong lines or writes");
            }
            if (outcomes[c].ok() && outcomes[c].values.at("capped") != 0) {
                notes_.push_back(std::string(consumer_names[c]) + ", " + figure +
                                 ": capped after " + number(outcomes[c].values.at("count")) +
                                 " round trips");
            }
        }
    }

    /// Pads to `width` columns (UTF-8 aware: "µs" and "–" are one column each).
    static std::string pad(const std::string& text, int width, bool left) {
        int columns = 0;
        for (unsigned char ch : text) {
            columns += (ch & 0xC0) != 0x80;
        }
        const std::string fill(static_cast<std::size_t>(std::max(0, width - columns)), ' ');
        return left ? text + fill : fill + text;
    }

    static std::string format(double v) {
        char text[32];
        const double a = std::fabs(v);
        if (a >= 1e6) {
            std::snprintf(text, sizeof text, "%.2fM", v / 1e6);
        } else if (a >= 1e4) {
            std::snprintf(text, sizeof text, "%.1fk", v / 1e3);
        } else if (a >= 100) {
            std::snprintf(text, sizeof text, "%.0f", v);
        } else if (a >= 10) {
            std::snprintf(text, sizeof text, "%.1f", v);
        } else if (a == 0) {
            std::snprintf(text, sizeof text, "0");
        } else {
            std::snprintf(text, sizeof text, "%.3g", v);
        }
        return text;
    }

    static std::string cell(const Row& r, int c) {
        if (!r.note[c].empty()) {
            return r.note[c];
        }
        if (std::isnan(r.value[c])) {
            return "–";
        }
        return format(r.value[c]) + (r.capped[c] ? "*" : "");
    }

    static std::string ratio(const Row& r, int c) {
        const int base = ratio_base[c];
        if (!r.note[c].empty() || !r.note[base].empty() || std::isnan(r.value[c]) ||
            std::isnan(r.value[base]) || r.value[base] == 0) {
            return "–";
        }
        char text[32];
        const double x = r.value[c] / r.value[base];
        std::snprintf(text, sizeof text, x >= 100 ? "%.0fx" : "%.3gx", x);
        return text;
    }

    Settings s_;
    PortsFolder folder_;
    Pty pty_;
    std::string main_port_;
    std::string pyserial_version_;
    // Why a consumer does not run at all (its package or program is missing); empty when it does.
    std::array<std::string, ConsumerCount> missing_;
    std::vector<Row> rows_;
    std::vector<std::string> notes_;
    int failures_ = 0;
};

Settings parse(int argc, char** argv) {
    Settings s;
    auto value = [&](int& i) -> std::string {
        if (i + 1 >= argc) {
            throw std::runtime_error(std::string(argv[i]) + " needs a value");
        }
        return argv[++i];
    };
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick") {
            s.lines16 = 1'000'000;
            s.lines1k = 20'000;
            s.echoes = 2'000;
            s.writes = 20'000;
            s.idle = 2;
            s.many_seconds = 1;
            s.cap = 10;
            s.rounds = 1;
        } else if (a == "--smoke") {
            s.smoke = true;
            s.lines16 = 12'000;
            s.lines1k = 300;
            s.echoes = 200;
            s.writes = 500;
            s.list_sizes = {1, 4};
            s.many_sizes = {1, 4};
            s.many_seconds = 0.3;
            s.idle = 0.3;
            s.cap = 5;
            s.rounds = 1;
        } else if (a == "--rounds") {
            s.rounds = std::max(1, std::stoi(value(i)));
        } else if (a == "--cap") {
            s.cap = std::stod(value(i));
        } else if (a == "--python") {
            s.python = value(i);
        } else if (a == "--only") {
            std::istringstream list(value(i));
            std::string figure;
            const std::vector<std::string> known = {"lines16", "lines1k", "echo", "write",
                                                    "list",    "idle",    "many"};
            while (std::getline(list, figure, ',')) {
                if (std::find(known.begin(), known.end(), figure) == known.end()) {
                    throw std::runtime_error("unknown figure " + figure + " (see --help)");
                }
                s.only.push_back(figure);
            }
        } else if (a == "--help" || a == "-h") {
            std::printf(
                "usage: compare_bench [--quick | --smoke] [--rounds N] [--cap SECONDS]\n"
                "                     [--only FIGURES] [--python PATH]\n"
                "  --quick    smaller counts (1 M short lines, 2 s idle), 10 s cap, one round\n"
                "  --smoke    tiny counts, one round: checks that every consumer runs\n"
                "  --rounds N runs of each figure, the median shown (default 3)\n"
                "  --cap S    wall-time bound of each figure (default 20 s)\n"
                "  --only F   comma list of lines16, lines1k, echo, write, list, idle, many\n"
                "  --python   the interpreter for pyserial (default /usr/bin/python3)\n");
            std::exit(0);
        } else {
            throw std::runtime_error("unknown option " + a + " (see --help)");
        }
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    // Nothing here may reach a serial line of the machine: the consumers list virtual ports only.
    ::setenv("CORVANE_SYSTEM_PORTS", "off", 1);
    // A consumer that dies while we write to its pipe must not end the driver.
    ::signal(SIGPIPE, SIG_IGN);
    try {
        Comparison comparison(parse(argc, argv));
        comparison.run();
        comparison.print();
        return comparison.any_failure() ? 1 : 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "compare_bench: %s\n", e.what());
        return 2;
    }
}
