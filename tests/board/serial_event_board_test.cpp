// A real board: firmware nobody here wrote (the stock SerialEvent example sketch, which sends
// every line it receives back followed by "\r\n") running on QEMU's emulated Arduino Uno, whose
// serial port is a pty linked into a private virtual ports folder. The test drives it as a host
// does, through the component loaded with dlopen: it lists the board, connects, sends lines and
// receives their echoes on the main view's thread, then stops QEMU, which unplugs the board.

#include <sched.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <optional>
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
        // "char device redirected to /dev/pts/N (label serial0)"
        static constexpr std::string_view printed = "char device redirected to ";
        static constexpr std::string_view pts = "/dev/pts/";
        const auto until = Clock::now() + 20s;
        while (Clock::now() < until) {
            for (const std::string& text : {qemu_.out(), qemu_.err()}) {
                const auto at = text.find(printed);
                if (at == std::string::npos) {
                    continue;
                }
                const auto path = at + printed.size();
                const auto end = text.find_first_not_of("0123456789", path + pts.size());
                if (text.compare(path, pts.size(), pts) == 0 && end != std::string::npos &&
                    end > path + pts.size()) {
                    return text.substr(path, end - path);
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
        // QEMU's emulated Uno can lose the interrupt of a received byte when its I/O thread
        // raises it while its CPU thread, on another core, is taking another interrupt (the
        // transmitter's, while an echo is still going out): the firmware never reads that byte,
        // the emulated receiver stays full, and QEMU stops reading its pty for good (its main
        // loop no longer polls the pty while the CPU thread spins; about one run in ten with
        // every core busy). Kept on one CPU, its threads never run at the same moment.
        if (!std::string_view(CORVANE_TASKSET).empty()) {
            const int cpu = ::sched_getcpu();
            if (cpu >= 0) {
                argv.insert(argv.end(), {CORVANE_TASKSET, "-c", std::to_string(cpu)});
            }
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

long long milliseconds(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

/// The board in a private virtual ports folder, and a host of it: the component loaded with
/// dlopen, an instance of Corvane.USB, and this thread as the main view's thread, on which every
/// callback is checked to run.
class SerialEventBoard : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::string_view(CORVANE_BOARD_MISSING).empty()) {
            GTEST_SKIP() << "the board cannot be built or run here: missing " CORVANE_BOARD_MISSING;
        }
        board.emplace(CORVANE_BOARD_FIRMWARE);
        entry = folder.add("uno", board->pty_path());
        usb = corvane::usb::activate(library);
        usb.register_device_removed_callback([this] {
            off_thread |= std::this_thread::get_id() != ui_thread;
            ++removals;
            removed_at = Clock::now();
        });
    }

    /// Lists the board, registers the read callback and connects.
    void connect() {
        ASSERT_TRUE(usb.register_read_callback([this](std::u16string_view line) {
                           off_thread |= std::this_thread::get_id() != ui_thread;
                           lines.push_back(corvane::received_bytes(line));
                           arrivals.push_back(Clock::now());
                       })
                        .succeeded());
        const corvane::device_map devices = view.wait(usb.get_device_list());
        ASSERT_EQ(devices.size(), 1u);
        const auto listed = devices.entries();
        ASSERT_EQ(listed[0].second.id(), entry);
        const corvane::result connected = view.wait(usb.connect(listed[0].second));
        ASSERT_TRUE(connected.succeeded()) << connected.message();
        ASSERT_EQ(connected.payload, u"Connected");
    }

    /// QEMU looks for a reader on its pty about once a second, and what the board sends before
    /// then is lost; what the host sends waits. So the host sends a line until one comes back.
    void handshake() {
        constexpr int tries = 10;
        const auto answered = [this] {
            return std::any_of(lines.begin(), lines.end(),
                               [](const std::string& l) { return l.starts_with("hello "); });
        };
        for (int attempt = 1; attempt <= tries && !answered(); ++attempt) {
            const corvane::result written =
                view.wait(usb.write("hello " + std::to_string(attempt)));
            ASSERT_TRUE(written.succeeded()) << written.message();
            pump_until(view, answered, 1500ms);
        }
        ASSERT_TRUE(answered()) << "the board echoed none of " << tries << " lines";
    }

    /// The lines received but the handshake's: echoes of its earlier tries may arrive late.
    std::vector<std::string> echoes() const {
        std::vector<std::string> out;
        std::copy_if(lines.begin(), lines.end(), std::back_inserter(out),
                     [](const std::string& l) { return !l.starts_with("hello "); });
        return out;
    }

    /// Sends each line after the previous one came back, and checks that each echo is the
    /// next line sent. The sketch gathers every byte that is waiting into one line, so it echoes
    /// reliably only one line at a time. Answers each line's round trip.
    std::vector<std::chrono::microseconds> echo_one_at_a_time(
        const std::vector<std::string>& sent) {
        std::vector<std::chrono::microseconds> round_trips;
        const std::size_t before = echoes().size();
        for (std::size_t i = 0; i < sent.size(); ++i) {
            const auto start = Clock::now();
            const corvane::result written = view.wait(usb.write(sent[i]));
            EXPECT_TRUE(written.succeeded()) << "line " << i << ": " << written.message();
            if (!pump_until(
                    view, [&] { return echoes().size() >= before + i + 1; }, 10s)) {
                ADD_FAILURE() << "no echo of line " << i << "; lines received: " << lines.size();
                break;
            }
            const auto got = echoes();
            if (!std::equal(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(i + 1),
                            got.begin() + static_cast<std::ptrdiff_t>(before), got.end())) {
                ADD_FAILURE() << "after line " << i << " the echoes differ from the lines sent";
                break;
            }
            round_trips.push_back(
                std::chrono::duration_cast<std::chrono::microseconds>(arrivals.back() - start));
        }
        return round_trips;
    }

    /// Stops QEMU by its process id (the board is unplugged: its pty vanishes), waits for the
    /// removal callback and then a while longer, so that a second call would show; answers the
    /// time from the signal to the callback.
    Clock::duration stop_board(int signal) {
        const auto stopped = Clock::now();
        EXPECT_EQ(::kill(board->pid(), signal), 0);
        EXPECT_TRUE(board->wait(20s)) << "QEMU did not end";
        EXPECT_TRUE(pump_until(
            view, [&] { return removals > 0; }, 20s))
            << "no removal callback after QEMU ended";
        pump_until(
            view, [] { return false; }, 1s);
        EXPECT_EQ(removals, 1);
        return removed_at - stopped;
    }

    void TearDown() override { EXPECT_FALSE(off_thread) << "a callback ran off the view's thread"; }

    VirtualPortsFolder folder;
    std::optional<EmulatedUno> board;
    std::string entry;
    corvane::component_library library{CORVANE_COMPONENT_PATH};
    corvane::main_view view;
    corvane::usb usb;
    const std::thread::id ui_thread = std::this_thread::get_id();
    std::vector<std::string> lines;
    std::vector<Clock::time_point> arrivals;
    int removals = 0;
    Clock::time_point removed_at;
    bool off_thread = false;
};

TEST_F(SerialEventBoard, EchoesEveryLineInOrderAndItsStopIsOneRemoval) {
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_NO_FATAL_FAILURE(handshake());

    constexpr int count = 200;
    std::vector<std::string> sent;
    for (int i = 0; i < count; ++i) {
        sent.push_back(numbered_line(i));
    }
    const auto round_trips = echo_one_at_a_time(sent);
    ASSERT_EQ(round_trips.size(), sent.size());
    // Nothing more arrives: each line came back once.
    pump_until(
        view, [] { return false; }, 300ms);
    EXPECT_EQ(echoes(), sent);

    const auto removal = stop_board(SIGTERM);
    EXPECT_EQ(echoes(), sent);

    // The figures, for the record (speed is not asserted).
    const auto mean = std::accumulate(round_trips.begin(), round_trips.end(), 0us) /
                      static_cast<long>(round_trips.size());
    std::printf(
        "round trip per line over %d lines: mean %lld us, p50 %lld us, p99 %lld us, max "
        "%lld us\nQEMU stopped (SIGTERM) to removal callback: %lld ms\n",
        count, static_cast<long long>(mean.count()),
        static_cast<long long>(percentile(round_trips, 0.5).count()),
        static_cast<long long>(percentile(round_trips, 0.99).count()),
        static_cast<long long>(percentile(round_trips, 1.0).count()), milliseconds(removal));
    RecordProperty("round_trip_p50_us", std::to_string(percentile(round_trips, 0.5).count()));
    RecordProperty("removal_ms", std::to_string(milliseconds(removal)));
}

// A host that disconnects and connects again talks to the same running board; a board killed
// while writes are on their way ends every one of them, and is one removal.
TEST_F(SerialEventBoard, ReconnectsAndAKillDuringWritesEndsEveryWriteAndIsOneRemoval) {
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_NO_FATAL_FAILURE(handshake());
    ASSERT_EQ(echo_one_at_a_time({"before"}).size(), 1u);
    const corvane::result disconnected = usb.disconnect();
    ASSERT_TRUE(disconnected.succeeded()) << disconnected.message();

    lines.clear();
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_NO_FATAL_FAILURE(handshake());
    const std::vector<std::string> sent = {numbered_line(1), numbered_line(47), "after"};
    ASSERT_EQ(echo_one_at_a_time(sent).size(), sent.size());
    EXPECT_EQ(echoes(), sent);

    // Writes sent without waiting, more than the pty holds and than the board reads in the
    // meantime, and the board killed while they are on their way: each one ends, either written
    // or failed with a message (a store on a device that is gone fails).
    std::vector<corvane::result_operation> writes;
    for (int i = 0; i < 20; ++i) {
        writes.push_back(usb.write(std::string(4000, static_cast<char>('a' + i))));
    }
    const auto pending =
        std::count_if(writes.begin(), writes.end(), [](const auto& w) { return !w.done(); });
    const auto removal = stop_board(SIGKILL);
    int written = 0;
    for (std::size_t i = 0; i < writes.size(); ++i) {
        ASSERT_TRUE(pump_until(
            view, [&] { return writes[i].done(); }, 10s))
            << "write " << i << " never ended";
        if (writes[i].status() == AsyncStatus_Completed) {
            EXPECT_EQ(writes[i].get().message(), "4000 bytes written");
            ++written;
        } else {
            try {
                writes[i].get();
                ADD_FAILURE() << "write " << i << " failed, but get() answered";
            } catch (const corvane::hresult_error& e) {
                EXPECT_STRNE(e.what(), "") << "write " << i;
            }
        }
    }
    EXPECT_EQ(view.wait(usb.write("late")).message(), "Device is not connected");
    EXPECT_EQ(usb.disconnect().message(), "Device was not connected");
    std::printf(
        "QEMU killed (SIGKILL) with %ld of 20 writes pending, %d written: removal "
        "callback after %lld ms\n",
        static_cast<long>(pending), written, milliseconds(removal));
}

// Unplugging the board and plugging another in under the same entry (so the same Id, as a
// board's by-id link is): the host connects to the new one, and its unplug is a removal again.
TEST_F(SerialEventBoard, ABoardPluggedBackUnderTheSameEntryConnectsAndIsRemovedAgain) {
    for (int plugged = 1; plugged <= 2; ++plugged) {
        SCOPED_TRACE("board number " + std::to_string(plugged));
        if (plugged > 1) {
            folder.remove("uno");
            board.reset();
            board.emplace(CORVANE_BOARD_FIRMWARE);
            ASSERT_EQ(folder.add("uno", board->pty_path()), entry);
            lines.clear();
            removals = 0;
        }
        ASSERT_NO_FATAL_FAILURE(connect());
        ASSERT_NO_FATAL_FAILURE(handshake());
        const std::vector<std::string> sent = {"board " + std::to_string(plugged)};
        ASSERT_EQ(echo_one_at_a_time(sent).size(), 1u);
        EXPECT_EQ(echoes(), sent);
        stop_board(plugged == 1 ? SIGKILL : SIGTERM);
    }
}

}  // namespace
}  // namespace Corvane::Testing
