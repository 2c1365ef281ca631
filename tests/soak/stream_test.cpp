// No-loss streams, through the binary interface (the component loaded with dlopen) as a host
// uses it: a board sends 100 MB of lines of mixed lengths to a host whose user-interface thread is
// slow, and 8 threads write 100 thousand lines to a board. Every line arrives once, whole, in
// order and unchanged, and the host's memory stays bounded while the board outruns it. Under the
// sanitizers (CORVANE_SANITIZER=1) a tenth of that. A board unplugged while the host is behind
// still gets every complete line it had sent to the host before the removal callback.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvane/corvane.hpp"
#include "tests/soak/soak_support.h"
#include "tests/support/virtual_ports.h"

namespace Corvane::Testing {
namespace {

using namespace std::chrono_literals;
using Soak::checksum;
using Soak::mix;

bool under_sanitizer() {
    const char* value = std::getenv("CORVANE_SANITIZER");
    return value != nullptr && std::string_view(value) == "1";
}

// Line `index` of the stream, without its end: 1 byte to 64 KiB (a quarter each up to 64 B,
// 1 KiB, 16 KiB and 64 KiB), any byte but line feed and carriage return. A line of 16 bytes or
// more ends in the checksum of the rest; the host compares every line with this one anyway.
std::string stream_line(std::uint64_t index) {
    std::uint64_t r = mix(index * 0x100000001B3ull);
    static constexpr std::size_t bounds[][2] = {{1, 64}, {64, 1024}, {1024, 16384}, {16384, 65536}};
    const auto& [low, high] = bounds[r & 3];
    const std::size_t length = low + (r >> 8) % (high - low + 1);
    std::string line;
    line.reserve(length);
    for (std::size_t i = 0; line.size() < (length >= 16 ? length - 8 : length); ++i) {
        if (i % 8 == 0) {
            r = mix(r);
        }
        // Mostly printable text, some bytes past 0x7F.
        auto byte = static_cast<unsigned char>(r >> ((i % 8) * 8));
        if (byte < 0x20 || (byte > 0x7E && byte < 0xA0)) {
            byte = static_cast<unsigned char>(0x20 + byte % 0x5F);
        }
        line.push_back(static_cast<char>(byte));
    }
    if (length >= 16) {
        char sum[16];
        std::snprintf(sum, sizeof sum, "%08x", checksum(line));
        line += sum;
    }
    return line;
}

// One line in eight is sent with a carriage return before its line feed.
bool ends_with_crlf(std::uint64_t index) {
    return (mix(index ^ 0xC0FFEE) & 7) == 0;
}

corvane::device_information listed(corvane::main_view& view, corvane::usb& usb,
                                   const std::string& id) {
    const auto devices = view.wait(usb.get_device_list());
    for (auto& [key, device] : devices.entries()) {
        if (device.id() == id) {
            return device;
        }
    }
    throw std::runtime_error(id + " is not listed");
}

TEST(NoLossStream, EveryLineOfAHundredMegabytesReachesASlowHostOnceInOrderAndUnchanged) {
    const std::uint64_t total_bytes = under_sanitizer() ? 10'000'000 : 100'000'000;
    VirtualPortsFolder folder;
    PtyPair pty;
    const std::string id = folder.add("board", pty);
    corvane::component_library library(CORVANE_COMPONENT_PATH);
    corvane::main_view view;
    auto usb = corvane::usb::activate(library);

    // The host's side: every line compared with the one the board sent, on the user-interface
    // thread, which sleeps a little after every line and longer after every 64th, so that the
    // board outruns it and the component must hold back rather than pile lines up.
    std::uint64_t received = 0;
    std::uint64_t mismatches = 0;
    std::string first_mismatch;
    std::atomic<std::uint64_t> received_count{0};
    usb.register_read_callback([&](std::u16string_view text) {
        const std::string bytes = corvane::received_bytes(text);
        if (bytes != stream_line(received)) {
            if (mismatches++ == 0) {
                first_mismatch = "line " + std::to_string(received) + " (" +
                                 std::to_string(bytes.size()) + " bytes, " +
                                 std::to_string(stream_line(received).size()) + " sent)";
            }
        }
        ++received;
        received_count.store(received);
        std::this_thread::sleep_for(received % 64 == 0 ? 20ms : 200us);
    });
    const auto device = listed(view, usb, id);
    ASSERT_TRUE(view.wait(usb.connect(device)).succeeded());

    // The bytes the board sends before anything reads them are kept by the pty; what counts is
    // what the host holds on top: sampled while the stream runs.
    const long rss_before = Soak::resident_kib();
    std::atomic<long> rss_peak{rss_before};
    std::atomic<bool> streaming{true};
    // Written by the board's thread; read by this one once it has joined it.
    std::uint64_t lines_sent = 0;
    std::uint64_t bytes_sent = 0;
    std::atomic<bool> board_finished{false};
    std::string board_failure;
    std::thread board([&] {
        std::string chunk;
        try {
            while (bytes_sent < total_bytes) {
                std::string line = stream_line(lines_sent);
                line += ends_with_crlf(lines_sent) ? "\r\n" : "\n";
                bytes_sent += line.size();
                ++lines_sent;
                chunk += line;
                if (chunk.size() >= 256 * 1024 || bytes_sent >= total_bytes) {
                    pty.write(chunk, 120s);
                    chunk.clear();
                }
            }
        } catch (const std::exception& e) {
            // The host took nothing for two minutes (or the pty went): the test fails below.
            board_failure = e.what();
        }
        board_finished.store(true);
    });
    std::thread sampler([&] {
        while (streaming.load()) {
            const long now = Soak::resident_kib();
            long peak = rss_peak.load();
            while (now > peak && !rss_peak.compare_exchange_weak(peak, now)) {
            }
            std::this_thread::sleep_for(20ms);
        }
    });
    // Pumped until every line has come; the deadline only stops a test that would hang.
    const auto until = std::chrono::steady_clock::now() + 600s;
    bool board_done = false;
    while (std::chrono::steady_clock::now() < until) {
        view.pump_for(20ms);
        if (!board_done && board_finished.load()) {
            board.join();
            board_done = true;
        }
        if (board_done && received_count.load() >= lines_sent) {
            break;
        }
    }
    if (!board_done) {
        pty.close_master();
        board.join();
    }
    // Anything more that arrives would be a line twice or made up.
    view.pump_for(200ms);
    streaming.store(false);
    sampler.join();
    EXPECT_TRUE(usb.disconnect().succeeded());

    const long growth_kib = rss_peak.load() - rss_before;
    std::printf(
        "streamed %" PRIu64 " bytes in %" PRIu64 " lines; received %" PRIu64 " lines, %" PRIu64
        " different from what was sent; resident memory %ld KiB "
        "before, at most %ld KiB during the stream (+%ld KiB)\n",
        bytes_sent, lines_sent, received, mismatches, rss_before, rss_peak.load(), growth_kib);
    EXPECT_EQ(board_failure, "");
    EXPECT_EQ(received, lines_sent);
    EXPECT_EQ(mismatches, 0u) << "first: " << first_mismatch;
    // Bounded: the component holds a batch of lines at a time, not the stream. Unbounded, it
    // would hold most of the stream, twice over as UTF-16. Under the sanitizers the figure is
    // only reported: their runtimes keep shadow memory, quarantine and history that grow with
    // the bytes handled.
    if (!under_sanitizer()) {
        EXPECT_LT(growth_kib, 32 * 1024);
    }
}

// ---- An unplug while the host is behind ------------------------------------------------------

// The most a pty's kernel buffers hold for a slave that nobody reads: what the master takes
// before it would block, with a pause for the kernel to move bytes between its buffers.
std::size_t pty_capacity() {
    PtyPair pty;
    const std::string block(4096, 'x');
    std::size_t held = 0;
    for (int round = 0; round < 3; ++round) {
        for (ssize_t n; (n = ::write(pty.master(), block.data(), block.size())) > 0;) {
            held += static_cast<std::size_t>(n);
        }
        std::this_thread::sleep_for(100ms);
    }
    return held;
}

// Line `index` of an unplugged board: "U<index>." and 0 to 1,500 letters.
std::string unplug_line(std::uint64_t index) {
    std::uint64_t r = mix(index ^ 0x5EED);
    std::string line = "U" + std::to_string(index) + ".";
    const std::size_t length = r % 1501;
    for (std::size_t i = 0; i < length; ++i) {
        if (i % 8 == 0) {
            r = mix(r);
        }
        line.push_back(static_cast<char>('a' + (r >> ((i % 8) * 8)) % 26));
    }
    return line;
}

struct UnplugCase {
    const char* name;
    // The host disconnects in its read callback once the board is gone: then nothing more comes.
    bool host_disconnects;
};

class UnplugWhileBehind : public ::testing::TestWithParam<UnplugCase> {};

// A board sends lines to a host that is behind (its read callback holds the user-interface thread
// on the first line), ends with the start of a line that never ends, and is unplugged. Every
// complete line the component had read reaches the host, in order and unchanged, before the
// removal callback; the unended line does not (a line still open when the device hangs up is
// dropped, as at a disconnection). A host that disconnects meanwhile gets nothing more.
TEST_P(UnplugWhileBehind, EveryCompleteLineReceivedBeforeTheUnplugArrivesBeforeTheRemovalCallback) {
    const UnplugCase& c = GetParam();
    // The lines the board writes before its tail have left the kernel once the board's writes
    // returned: the tail is far more than the kernel holds for a pty, so what it still held (and
    // threw away at the hang-up) belongs to the tail. All of it stays well below the component's
    // read-ahead, so that the component reads on while the host is behind.
    const std::size_t capacity = pty_capacity();
    constexpr std::size_t required_bytes = 1u << 20;
    const std::size_t tail_bytes = std::max<std::size_t>(512u << 10, 8 * capacity);
    ASSERT_LE(required_bytes + tail_bytes, 3u << 20)
        << "this kernel holds " << capacity << " bytes for a pty";

    VirtualPortsFolder folder;
    PtyPair pty;
    const std::string id = folder.add("board", pty);
    corvane::component_library library(CORVANE_COMPONENT_PATH);
    corvane::main_view view;
    auto usb = corvane::usb::activate(library);

    std::vector<std::string> sent;
    std::string stream;
    std::size_t required_lines = 0;
    while (stream.size() < required_bytes + tail_bytes) {
        const std::uint64_t index = sent.size();
        sent.push_back(unplug_line(index));
        stream += sent.back() + (ends_with_crlf(index) ? "\r\n" : "\n");
        if (stream.size() <= required_bytes) {
            required_lines = sent.size();
        }
    }
    const std::string unended = "U" + std::to_string(sent.size()) + ".never ended";
    stream += unended;

    std::atomic<bool> unplugged{false};
    std::vector<std::string> received;
    int removals = 0;
    std::size_t lines_after_removal = 0;
    std::size_t lines_after_disconnect = 0;
    bool disconnected = false;
    usb.register_read_callback([&](std::u16string_view text) {
        if (removals > 0) {
            ++lines_after_removal;
        }
        if (disconnected) {
            ++lines_after_disconnect;
        }
        received.push_back(corvane::received_bytes(text));
        if (received.size() == 1) {
            // Behind: the host takes its first line only once the board is gone.
            const auto until = std::chrono::steady_clock::now() + 120s;
            while (!unplugged.load() && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(1ms);
            }
            if (c.host_disconnects) {
                static_cast<void>(usb.disconnect());
                disconnected = true;
            }
        }
    });
    usb.register_device_removed_callback([&] { ++removals; });
    ASSERT_TRUE(view.wait(usb.connect(listed(view, usb, id))).succeeded());

    std::string board_failure;
    std::thread board([&] {
        try {
            pty.write(stream, 120s);
        } catch (const std::exception& e) {
            board_failure = e.what();
        }
        pty.close_master();
        folder.remove("board");
        unplugged.store(true);
    });
    // Pumped until the removal callback ran (or, for a host that disconnected, until the board is
    // gone and its first line was taken); the deadline only stops a test that would hang.
    const auto until = std::chrono::steady_clock::now() + 300s;
    while (std::chrono::steady_clock::now() < until &&
           !(c.host_disconnects ? unplugged.load() && !received.empty() : removals > 0)) {
        view.pump_for(20ms);
    }
    board.join();
    // Anything that arrives now would come after the removal callback, or twice.
    view.pump_for(300ms);

    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < received.size() && i < sent.size(); ++i) {
        mismatches += received[i] != sent[i] ? 1 : 0;
    }
    std::printf(
        "%s: %zu lines sent (%zu before the last %zu KiB), %zu received, %zu different; "
        "%d removal callbacks; a pty holds %zu bytes\n",
        c.name, sent.size(), required_lines, tail_bytes >> 10, received.size(), mismatches,
        removals, capacity);
    EXPECT_EQ(board_failure, "");
    EXPECT_EQ(mismatches, 0u);
    EXPECT_LE(received.size(), sent.size()) << "the line that never ended was delivered";
    if (c.host_disconnects) {
        EXPECT_EQ(received.size(), 1u);
        EXPECT_EQ(lines_after_disconnect, 0u);
        EXPECT_LE(removals, 1);
    } else {
        EXPECT_GE(received.size(), required_lines) << "lines received before the unplug were lost";
        EXPECT_EQ(lines_after_removal, 0u);
        EXPECT_EQ(removals, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, UnplugWhileBehind,
                         ::testing::Values(UnplugCase{"the host waits", false},
                                           UnplugCase{"the host disconnects", true}),
                         [](const auto& info) {
                             return info.param.host_disconnects ? "HostDisconnects" : "HostWaits";
                         });

// Line `n` of writer `thread`: "W<thread>.<n>.<payload>.<checksum>", 0 to 300 payload
// characters, some past U+007F (sent as UTF-8).
std::string written_line(int thread, std::uint64_t n) {
    std::uint64_t r = mix((static_cast<std::uint64_t>(thread) << 40) ^ n);
    const std::size_t length = (r >> 8) % 301;
    std::string line = "W" + std::to_string(thread) + "." + std::to_string(n) + ".";
    for (std::size_t i = 0; i < length; ++i) {
        if (i % 8 == 0) {
            r = mix(r);
        }
        const auto c = (r >> ((i % 8) * 8)) & 0xFF;
        if (c < 16) {
            line += "\xc3\xa9";  // U+00E9
        } else {
            line.push_back(static_cast<char>('a' + c % 26));
        }
    }
    line.push_back('.');
    char sum[16];
    std::snprintf(sum, sizeof sum, "%08x", checksum(line));
    return line + sum;
}

TEST(NoLossStream, AHundredThousandWritesFromEightThreadsReachTheDeviceWholeAndNoneInterleaved) {
    constexpr int threads = 8;
    const std::uint64_t per_thread = (under_sanitizer() ? 10'000 : 100'000) / threads;
    VirtualPortsFolder folder;
    PtyPair pty;
    const std::string id = folder.add("board", pty);
    corvane::component_library library(CORVANE_COMPONENT_PATH);
    corvane::main_view view;
    auto usb = corvane::usb::activate(library);
    ASSERT_TRUE(view.wait(usb.connect(listed(view, usb, id))).succeeded());

    // The board: reads the master, splits at line feeds, and checks each line against the one
    // its writer sent. Half the writers wait for each write before the next, so their lines come
    // in their order; the other half keep 16 writes in flight.
    std::vector<std::vector<bool>> seen(threads, std::vector<bool>(per_thread, false));
    std::vector<std::uint64_t> next_in_order(threads, 0);
    std::uint64_t whole = 0;
    std::uint64_t broken = 0;
    std::uint64_t twice = 0;
    std::uint64_t out_of_order = 0;
    std::string first_broken;
    std::atomic<bool> reading{true};
    const std::uint64_t expected_lines = per_thread * threads;
    std::thread board([&] {
        std::string pending;
        // Once the writers are done, it reads on until every line came or nothing more comes
        // for a while (a slow machine, a sanitizer's runtime, may keep bytes on their way).
        auto quiet_since = std::chrono::steady_clock::now();
        while (whole + broken + twice < expected_lines) {
            const std::string bytes = pty.read(1 << 20, 50ms);
            if (!bytes.empty()) {
                quiet_since = std::chrono::steady_clock::now();
            } else if (!reading.load() && std::chrono::steady_clock::now() - quiet_since > 5s) {
                break;
            }
            pending += bytes;
            std::size_t start = 0;
            for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos;
                 start = end + 1) {
                const std::string line = pending.substr(start, end - start);
                int t = -1;
                unsigned long long n = 0;
                if (std::sscanf(line.c_str(), "W%d.%llu.", &t, &n) != 2 || t < 0 || t >= threads ||
                    n >= per_thread || written_line(t, n) != line) {
                    if (broken++ == 0) {
                        first_broken = line.substr(0, 80);
                    }
                    continue;
                }
                if (seen[t][n]) {
                    ++twice;
                    continue;
                }
                seen[t][n] = true;
                ++whole;
                if (t < threads / 2) {
                    if (n != next_in_order[t]) {
                        ++out_of_order;
                    }
                    next_in_order[t] = n + 1;
                }
            }
            pending.erase(0, start);
        }
    });

    std::atomic<std::uint64_t> failed{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            std::deque<corvane::result_operation> in_flight;
            const std::size_t depth = t < threads / 2 ? 1 : 16;
            for (std::uint64_t n = 0; n < per_thread; ++n) {
                in_flight.push_back(usb.write(std::string_view(written_line(t, n))));
                if (in_flight.size() >= depth) {
                    if (!in_flight.front().wait().succeeded()) {
                        ++failed;
                    }
                    in_flight.pop_front();
                }
            }
            for (auto& op : in_flight) {
                if (!op.wait().succeeded()) {
                    ++failed;
                }
            }
        });
    }
    for (auto& w : writers) {
        w.join();
    }
    const std::uint64_t total = expected_lines;
    reading.store(false);
    board.join();
    EXPECT_TRUE(usb.disconnect().succeeded());

    std::printf("%" PRIu64 " writes from %d threads: %" PRIu64 " lines arrived whole, %" PRIu64
                " broken or interleaved, %" PRIu64 " twice, %" PRIu64
                " out of their writer's order; %" PRIu64 " writes failed\n",
                total, threads, whole, broken, twice, out_of_order, failed.load());
    EXPECT_EQ(failed.load(), 0u);
    EXPECT_EQ(whole, total);
    EXPECT_EQ(broken, 0u) << "first: " << first_broken;
    EXPECT_EQ(twice, 0u);
    EXPECT_EQ(out_of_order, 0u);
}

}  // namespace
}  // namespace Corvane::Testing
