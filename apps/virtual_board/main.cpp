// corvane-board: a virtual serial board. It creates a pseudo-terminal, links its slave into the
// virtual ports folder, where Corvane finds it like any serial port, and behaves like a small
// line-oriented device until it is unplugged by a signal.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "line_speed.h"
#include "option_table.h"
#include "protocol.h"
#include "pty_port.h"

namespace {

using namespace Corvane::Board;

struct Options {
    std::filesystem::path dir;
    std::string name = "board";
    Mode mode = Mode::sensor;
    long period_ms = 1000;
    unsigned long baud = 115200;
    std::string identity;
    bool have_identity = false;
    std::string eol = "\r\n";
    bool verbose = false;
    bool help = false;
    bool options_data = false;  ///< print the option table as data (the build's manual page)
};

bool parse_number(const std::string& text, long& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text.c_str(), &end, 10);
    return errno == 0 && end != text.c_str() && *end == '\0' && value >= 0;
}

/// One option: its row, from which the parser, the help and the manual page are made, and what
/// it sets. `apply` throws option_table::UsageError for a value it cannot take.
struct BoardOption {
    option_table::Option option;
    void (*apply)(Options& options, const std::string& value);
};

const BoardOption board_options[] = {
    {{"dir", 'd', "DIR",
      "the virtual ports folder (default: $CORVANE_VIRTUAL_PORTS); made if missing", "directory"},
     [](Options& o, const std::string& v) { o.dir = v; }},
    {{"name", 'n', "NAME", "the name of the board's entry in the folder (default: board)"},
     [](Options& o, const std::string& v) { o.name = v; }},
    {{"mode", 'm', "MODE",
      "sensor: answers commands and sends readings (default);\n"
      "echo: sends every line back unchanged",
      "sensor echo"},
     [](Options& o, const std::string& v) {
         if (v == "echo") {
             o.mode = Mode::echo;
         } else if (v == "sensor") {
             o.mode = Mode::sensor;
         } else {
             throw option_table::UsageError("unknown mode '" + v + "' (echo or sensor)");
         }
     }},
    {{"period", 'p', "MS",
      "milliseconds between readings in sensor mode; 0 for none (default: 1000)"},
     [](Options& o, const std::string& v) {
         if (!parse_number(v, o.period_ms)) {
             throw option_table::UsageError("--period needs a number of milliseconds");
         }
     }},
    {{"baud", 'b', "RATE",
      "the line speed the board talks at (default: 115200); readings are sent\n"
      "only while a host holds the port open and has set the line to it"},
     [](Options& o, const std::string& v) {
         long number = 0;
         if (!parse_number(v, number) || number == 0 || number > 16000000) {
             throw option_table::UsageError(
                 "--baud needs a rate in bits per second, such as 115200");
         }
         o.baud = static_cast<unsigned long>(number);
     }},
    {{"id", 'i', "TEXT", R"(the answer to "id?" (default: "corvane-board NAME 0.1"))"},
     [](Options& o, const std::string& v) {
         o.identity = v;
         o.have_identity = true;
     }},
    {{"eol", '\0', "EOL", "how the board ends its lines: crlf (default) or lf", "crlf lf"},
     [](Options& o, const std::string& v) {
         if (v == "lf") {
             o.eol = "\n";
         } else if (v == "crlf") {
             o.eol = "\r\n";
         } else {
             throw option_table::UsageError("--eol is crlf or lf");
         }
     }},
    {{"verbose", 'v', "", "log every line received and sent on standard error"},
     [](Options& o, const std::string&) { o.verbose = true; }},
    {{"help", 'h', "", "this text"}, [](Options& o, const std::string&) { o.help = true; }},
    // Not in the help: what the build writes the manual page from.
    {{"dump-options", '\0', "", ""}, [](Options& o, const std::string&) { o.options_data = true; }},
};
constexpr std::size_t option_column = 22;

constexpr std::string_view usage = "[OPTION]...";
constexpr std::string_view description =
    "A virtual serial board: a pseudo-terminal linked into the virtual ports folder, where "
    "Corvane\n"
    "lists it like a serial port. It runs until SIGINT (Ctrl-C), SIGTERM or SIGHUP, then "
    "unplugs:\n"
    "it removes its entry and closes the pseudo-terminal.\n";
constexpr std::string_view notes =
    "Sensor commands: ping (answers pong), id?, led on, led off (answer ok), led?, read (one\n"
    "reading now), help. Lines end with a line feed; carriage returns are ignored.\n"
    "\n"
    "On standard output the board prints one line when it is ready and one when it has "
    "unplugged.\n";
const option_table::Entry exits[] = {
    {"0", "after an unplug"},
    {"1", "the board could not be set up"},
    {"2", "usage error"},
};
const option_table::Entry environment[] = {
    {"CORVANE_VIRTUAL_PORTS",
     "The virtual ports folder, where the board makes its entry when --dir is not given. One of "
     "the two is needed."},
};

std::vector<option_table::Option> option_rows() {
    std::vector<option_table::Option> rows;
    for (const auto& o : board_options) {
        rows.push_back(o.option);
    }
    return rows;
}

std::string help_text() {
    return "Usage: corvane-board " + std::string(usage) + "\n" + std::string(description) + "\n" +
           option_table::format_options(option_rows(), option_column) + "\n" + std::string(notes) +
           "\nExit status:\n" + option_table::format_entries(exits, 7);
}

/// What the build writes corvane-board(1) from.
std::string options_data() {
    option_table::JsonWriter out;
    out.begin_object()
        .value("program", "corvane-board")
        .value("summary", "a virtual serial board on a pseudo-terminal")
        .value("usage", usage)
        .value("description", description)
        .value("notes", notes)
        .options("options", option_rows())
        .entries("exits", exits)
        .entries("environment", environment)
        .end_object();
    return out.text() + "\n";
}

Options parse(int argc, char** argv) {
    Options options;
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto positional =
        option_table::parse(args, option_rows(), option_table::Positional::anywhere,
                            [&](std::size_t index, const std::string& value) {
                                board_options[index].apply(options, value);
                            });
    if (options.help || options.options_data) {
        return options;
    }
    if (!positional.empty()) {
        throw option_table::UsageError("unexpected argument '" + positional[0] + "'");
    }
    if (options.name.empty() || options.name == "." || options.name == ".." ||
        options.name.find('/') != std::string::npos) {
        throw option_table::UsageError("--name must be a plain file name");
    }
    if (options.dir.empty()) {
        const char* env = std::getenv("CORVANE_VIRTUAL_PORTS");
        if (env == nullptr || *env == '\0') {
            throw option_table::UsageError(
                "no virtual ports folder: set CORVANE_VIRTUAL_PORTS or pass --dir");
        }
        options.dir = env;
    }
    if (!options.have_identity) {
        options.identity = "corvane-board " + options.name + " 0.1";
    }
    return options;
}

/// What the board still has to send to the host. A host that stops reading fills the pty's
/// buffer; beyond a bound the board drops new lines, as a device with a small buffer would,
/// instead of growing without end.
class Outbox {
  public:
    static constexpr std::size_t limit = 64 * 1024;

    bool empty() const noexcept { return bytes_.empty(); }
    /// Drops what is queued: the host it was for has gone.
    void clear() noexcept { bytes_.clear(); }

    /// Queues one line with its end; answers false when it was dropped.
    bool add(std::string_view line, std::string_view eol) {
        if (bytes_.size() + line.size() + eol.size() > limit) {
            return false;
        }
        bytes_.append(line);
        bytes_.append(eol);
        return true;
    }

    /// Writes what the master takes now.
    void flush(int master) {
        while (!bytes_.empty()) {
            const ssize_t n = ::write(master, bytes_.data(), bytes_.size());
            if (n > 0) {
                bytes_.erase(0, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // EAGAIN: the slave's input buffer is full; the rest goes when the master is
            // writable again.
            return;
        }
    }

  private:
    std::string bytes_;
};

class VirtualBoard {
  public:
    explicit VirtualBoard(const Options& options)
        : options_(options),
          protocol_(options.mode, options.identity),
          link_(options.dir, options.name, port_.slave_path()) {}

    /// Serves the host until one of `signals` arrives on `signal_fd`.
    void run(int signal_fd) {
        Fd timer;
        if (options_.mode == Mode::sensor && options_.period_ms > 0) {
            timer.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
            if (!timer) {
                throw std::system_error(errno, std::generic_category(), "timerfd_create");
            }
            itimerspec period{};
            period.it_interval.tv_sec = options_.period_ms / 1000;
            period.it_interval.tv_nsec = (options_.period_ms % 1000) * 1000000;
            period.it_value = period.it_interval;
            ::timerfd_settime(timer.get(), 0, &period, nullptr);
        }

        // The watch comes before the first look, so that a host who opens the port in between
        // is still heard of.
        const Fd opens = port_.watch_opens();
        host_ = port_.host_present();
        for (;;) {
            // While no host holds the slave the master reports a hang-up at every poll, so it is
            // left out until the watch says someone opened the port.
            const int master = host_ ? port_.master() : -1;
            pollfd fds[4] = {
                {signal_fd, POLLIN, 0},
                {master, static_cast<short>(POLLIN | (outbox_.empty() ? 0 : POLLOUT)), 0},
                {opens.get(), POLLIN, 0},
                {timer.get(), POLLIN, 0},
            };
            if (::poll(fds, timer ? 4 : 3, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw std::system_error(errno, std::generic_category(), "poll");
            }
            if (fds[0].revents & POLLIN) {
                signalfd_siginfo info{};
                [[maybe_unused]] const auto ignored = ::read(signal_fd, &info, sizeof info);
                log("unplugging on %s", strsignal(static_cast<int>(info.ssi_signo)));
                return;
            }
            if (fds[1].revents & POLLIN) {
                receive();
            }
            if (fds[1].revents & POLLHUP) {
                host_left();
            }
            if (fds[2].revents & POLLIN) {
                char events[4096];
                while (::read(opens.get(), events, sizeof events) > 0) {
                }
                if (!host_ && port_.host_present()) {
                    log("a host opened the port");
                    host_ = true;
                }
            }
            if (timer && (fds[3].revents & POLLIN)) {
                std::uint64_t expirations = 0;
                [[maybe_unused]] const auto ignored =
                    ::read(timer.get(), &expirations, sizeof expirations);
                send_reading();
            }
            if (host_) {
                outbox_.flush(port_.master());
            }
        }
    }

    /// Removes the entry, then closes the pty: the watcher sees the entry go, and a host
    /// reading the port sees it hang up.
    void unplug() noexcept {
        link_.remove();
        port_.close();
    }

    const std::filesystem::path& entry() const noexcept { return link_.path(); }
    const std::string& node() const noexcept { return port_.slave_path(); }

  private:
    void receive() {
        char bytes[4096];
        const ssize_t n = ::read(port_.master(), bytes, sizeof bytes);
        if (n < 0 && errno == EIO) {
            // The last holder of the slave closed it, after what it sent was read.
            host_left();
            return;
        }
        if (n <= 0) {
            // EAGAIN or EINTR.
            return;
        }
        for (auto& exchange : protocol_.receive(std::string_view(bytes, static_cast<size_t>(n)))) {
            log("< %s", exchange.line.c_str());
            if (exchange.reply) {
                send(*exchange.reply);
            }
        }
    }

    void send_reading() {
        // Readings go out only while a host holds the port at the board's speed: nobody would
        // read them otherwise, and they must not pile up in the pty's buffer to burst out when a
        // host connects later. The speed alone does not tell: it stays as the last host set it
        // after that host has gone.
        if (!host_ || line_speed(port_.master()) != static_cast<long>(options_.baud)) {
            return;
        }
        send(protocol_.next_reading());
    }

    void host_left() {
        if (host_) {
            log("the host closed the port");
        }
        host_ = false;
        outbox_.clear();
    }

    void send(const std::string& line) {
        if (outbox_.add(line, options_.eol)) {
            log("> %s", line.c_str());
        } else {
            log("dropped (the host is not reading): %s", line.c_str());
        }
    }

    template <class... Args>
    void log(const char* format, Args... args) {
        if (options_.verbose) {
            std::fprintf(stderr, "corvane-board %s: ", options_.name.c_str());
            // A message without arguments is printed as it is: -Wformat-security (on in
            // Debian's package builds) refuses a format that is no literal without arguments.
            if constexpr (sizeof...(Args) == 0) {
                std::fputs(format, stderr);
            } else {
                std::fprintf(stderr, format, args...);
            }
            std::fputc('\n', stderr);
        }
    }

    const Options& options_;
    Protocol protocol_;
    PtyPort port_;
    PortLink link_;
    Outbox outbox_;
    bool host_ = false;  // someone holds the slave open
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        options = parse(argc, argv);
    } catch (const option_table::UsageError& e) {
        std::fprintf(stderr, "corvane-board: %s\nTry 'corvane-board --help'.\n", e.what());
        return 2;
    }
    if (options.help || options.options_data) {
        const std::string text = options.help ? help_text() : options_data();
        std::fputs(text.c_str(), stdout);
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    }

    // The signals that unplug the board are taken through a descriptor, so that the board
    // unplugs from its main loop, never from inside a signal handler.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    const Fd signal_fd(::signalfd(-1, &signals, SFD_CLOEXEC));
    if (!signal_fd) {
        std::perror("corvane-board: signalfd");
        return 1;
    }

    try {
        std::filesystem::create_directories(options.dir);
        VirtualBoard board(options);
        std::printf("corvane-board: %s ready at %s (%s mode)\n", board.entry().c_str(),
                    board.node().c_str(), options.mode == Mode::echo ? "echo" : "sensor");
        std::fflush(stdout);
        try {
            board.run(signal_fd.get());
        } catch (...) {
            board.unplug();
            throw;
        }
        board.unplug();
        std::printf("corvane-board: %s unplugged\n", board.entry().c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvane-board: %s\n", e.what());
        return 1;
    }
}
