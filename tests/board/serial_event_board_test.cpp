// A real board: firmware nobody here wrote (the stock SerialEvent example sketch, which sends
// every line it receives back followed by "\r\n") running on QEMU's emulated Arduino Uno, whose
// serial port is a pty linked into a private virtual ports folder. The test drives it as a host
// does, through the component loaded with dlopen: it lists the board, connects, sends lines and
// receives their echoes on the main view's thread, then stops QEMU, which unplugs the board.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "corvane/corvane.hpp"
#include "tests/apps/child_process.h"
#include "tests/support/virtual_ports.h"

namespace Corvane::Testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// QEMU running the firmware on an emulated Uno, its serial port on a pty. The emulated board
/// keeps a core busy while it runs, so it is stopped on every path: the destructor of its
/// ChildProcess kills it, and it is started under setpriv --pdeathsig, so that the kernel kills
/// it also when this test process dies without unwinding (a crash, CTest's timeout).
class EmulatedUno {
  public:
    explicit EmulatedUno(const std::string& firmware) : qemu_(command(firmware)) {}

    /// The pty QEMU made for the board's serial port, from the line it prints about it.
    std::string pty_path() {
        static const std::regex printed("char device redirected to (/dev/pts/[0-9]+)");
        const auto until = Clock::now() + 20s;
        while (Clock::now() < until) {
            for (const std::string& text : {qemu_.out(), qemu_.err()}) {
                std::smatch match;
                if (std::regex_search(text, match, printed)) {
                    return match[1];
                }
            }
            if (qemu_.wait(50ms)) {
                break;
            }
        }
        throw std::runtime_error("QEMU printed no pty: " + qemu_.command() +
                                 "\nstdout: " + qemu_.out() + "\nstderr: " + qemu_.err());
    }

    pid_t pid() const noexcept { return qemu_.pid(); }
    std::optional<Ending> wait(std::chrono::milliseconds deadline) { return qemu_.wait(deadline); }

  private:
    static std::vector<std::string> command(const std::string& firmware) {
        std::vector<std::string> argv;
        if (!std::string_view(CORVANE_SETPRIV).empty()) {
            argv = {CORVANE_SETPRIV, "--pdeathsig", "KILL"};
        }
        for (const char* a : {CORVANE_QEMU_AVR, "-machine", "uno", "-bios"}) {
            argv.emplace_back(a);
        }
        argv.push_back(firmware);
        for (const char* a : {"-serial", "pty", "-display", "none", "-monitor", "none"}) {
            argv.emplace_back(a);
        }
        return argv;
    }

    ChildProcess qemu_;
};

/// What the host's callbacks saw, all on the main view's thread.
struct Received {
    std::vector<std::string> lines;
    std::vector<Clock::time_point> arrivals;
    int removals = 0;
    Clock::time_point removed_at;
    bool off_thread = false;
};

/// Pumps the view until `done` holds or the deadline passes; answers whether it held.
template <class Done>
bool pump_until(corvane::main_view& view, Done done, std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    while (!done()) {
        if (Clock::now() >= until) {
            return false;
        }
        view.pump_for(5ms);
    }
    return true;
}

/// The line sent as number `i`: mixed lengths and printable characters, so that a byte lost,
/// doubled or reordered inside a line shows too.
std::string numbered_line(int i) {
    char head[16];
    std::snprintf(head, sizeof head, "line %03d ", i);
    std::string line = head;
    for (int k = 0; k < i % 48; ++k) {
        line.push_back(static_cast<char>('!' + (i * 7 + k) % 94));
    }
    return line;
}

std::chrono::microseconds percentile(std::vector<std::chrono::microseconds> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

TEST(SerialEventBoard, EchoesEveryLineInOrderAndItsStopIsOneRemoval) {
    if (!std::string_view(CORVANE_BOARD_MISSING).empty()) {
        GTEST_SKIP() << "the board cannot be built or run here: missing " CORVANE_BOARD_MISSING;
    }
    VirtualPortsFolder folder;
    EmulatedUno board(CORVANE_BOARD_FIRMWARE);
    const std::string entry = folder.add("uno", board.pty_path());

    corvane::component_library library(CORVANE_COMPONENT_PATH);
    corvane::main_view view;
    auto usb = corvane::usb::activate(library);
    const auto ui_thread = std::this_thread::get_id();
    Received seen;
    ASSERT_TRUE(usb.register_read_callback([&](std::u16string_view line) {
                       seen.off_thread |= std::this_thread::get_id() != ui_thread;
                       seen.lines.push_back(corvane::received_bytes(line));
                       seen.arrivals.push_back(Clock::now());
                   })
                    .succeeded());
    usb.register_device_removed_callback([&] {
        seen.off_thread |= std::this_thread::get_id() != ui_thread;
        ++seen.removals;
        seen.removed_at = Clock::now();
    });

    // The board is listed under its pty, with the folder's entry as its Id.
    const corvane::device_map devices = view.wait(usb.get_device_list());
    ASSERT_EQ(devices.size(), 1u);
    const auto listed = devices.entries();
    ASSERT_EQ(listed[0].second.id(), entry);
    const corvane::result connected = view.wait(usb.connect(listed[0].second));
    ASSERT_TRUE(connected.succeeded()) << connected.message();
    ASSERT_EQ(connected.payload, u"Connected");

    // QEMU looks for a reader on its pty about once a second, and what the board sends before
    // then is lost; what the host sends waits. So the host sends a line until one comes back.
    constexpr int handshake_tries = 10;
    bool answered = false;
    for (int attempt = 1; attempt <= handshake_tries && !answered; ++attempt) {
        const corvane::result written = view.wait(usb.write("hello " + std::to_string(attempt)));
        ASSERT_TRUE(written.succeeded()) << written.message();
        answered = pump_until(
            view,
            [&] {
                return std::any_of(seen.lines.begin(), seen.lines.end(),
                                   [](const std::string& l) { return l.starts_with("hello "); });
            },
            1500ms);
    }
    ASSERT_TRUE(answered) << "the board echoed none of " << handshake_tries << " lines";

    // The sketch echoes reliably only one line at a time (it gathers every byte that is waiting
    // into one line), so each line is sent after the previous one came back. Echoes of the
    // handshake's earlier tries may still arrive; every other line must be the next one sent.
    constexpr int count = 200;
    std::vector<std::string> sent;
    std::vector<std::chrono::microseconds> round_trips;
    const auto echoes = [&] {
        std::vector<std::string> out;
        std::copy_if(seen.lines.begin(), seen.lines.end(), std::back_inserter(out),
                     [](const std::string& l) { return !l.starts_with("hello "); });
        return out;
    };
    for (int i = 0; i < count; ++i) {
        sent.push_back(numbered_line(i));
        const auto start = Clock::now();
        const corvane::result written = view.wait(usb.write(sent.back()));
        ASSERT_TRUE(written.succeeded()) << "line " << i << ": " << written.message();
        ASSERT_TRUE(pump_until(
            view, [&] { return echoes().size() >= sent.size(); }, 10s))
            << "no echo of line " << i << "; lines received: " << seen.lines.size();
        ASSERT_EQ(echoes(), sent) << "after line " << i;
        round_trips.push_back(
            std::chrono::duration_cast<std::chrono::microseconds>(seen.arrivals.back() - start));
    }
    // Nothing more arrives: each line came back once.
    pump_until(
        view, [] { return false; }, 300ms);
    EXPECT_EQ(echoes(), sent);

    // Stopping QEMU unplugs the board: its pty vanishes, and the host hears of it once.
    const auto stopped = Clock::now();
    ASSERT_EQ(::kill(board.pid(), SIGTERM), 0);
    ASSERT_TRUE(board.wait(20s)) << "QEMU did not end on SIGTERM";
    ASSERT_TRUE(pump_until(
        view, [&] { return seen.removals > 0; }, 20s))
        << "no removal callback after QEMU ended";
    const auto removal = seen.removed_at - stopped;
    pump_until(
        view, [] { return false; }, 1s);
    EXPECT_EQ(seen.removals, 1);
    EXPECT_FALSE(seen.off_thread) << "a callback ran off the main view's thread";
    EXPECT_EQ(echoes(), sent);

    // The figures, for the record (speed is not asserted).
    const auto mean = std::accumulate(round_trips.begin(), round_trips.end(), 0us) /
                      static_cast<long>(round_trips.size());
    std::printf(
        "round trip per line over %d lines: mean %lld us, p50 %lld us, p99 %lld us, max "
        "%lld us\nQEMU stopped to removal callback: %lld ms\n",
        count, static_cast<long long>(mean.count()),
        static_cast<long long>(percentile(round_trips, 0.5).count()),
        static_cast<long long>(percentile(round_trips, 0.99).count()),
        static_cast<long long>(percentile(round_trips, 1.0).count()),
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(removal).count()));
    ::testing::Test::RecordProperty("round_trip_p50_us",
                                    std::to_string(percentile(round_trips, 0.5).count()));
    ::testing::Test::RecordProperty(
        "removal_ms",
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(removal).count()));
}

}  // namespace
}  // namespace Corvane::Testing
