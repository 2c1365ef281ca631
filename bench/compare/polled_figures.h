#pragma once

// The figures of a consumer that waits for its port and reads it itself (raw, libserialport): the
// same loops over any Port with wait(ms) (for input, up to `ms` milliseconds), read(into, room)
// (0 once nothing is there) and write_all(bytes, size).

#include "consumer.h"

namespace Corvane::Compare::Polled {

inline Clock::time_point deadline_after(const Arguments& a, std::size_t cap) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(a.cap(cap));
}

template <class Port>
void lines(const Arguments& a) {
    Port port(a.port);
    LineTally tally(static_cast<std::size_t>(a.count(0)), a.count(1));
    ready_and_wait_for_go();
    const auto deadline = deadline_after(a, 2);
    LineSplitter splitter;
    while (!tally.done() && Clock::now() < deadline) {
        port.wait(remaining_ms(deadline));
        splitter.pump(port, [&](const char*, std::size_t size) { tally.add(size + 1); });
    }
    tally.print();
}

template <class Port>
void echo(const Arguments& a) {
    Port port(a.port);
    const long target = a.count(0);
    ready_and_wait_for_go();
    const auto deadline = deadline_after(a, 1);
    LineSplitter splitter;
    std::vector<double> latencies;
    latencies.reserve(static_cast<std::size_t>(target));
    long bad = 0;
    while (static_cast<long>(latencies.size()) < target && Clock::now() < deadline) {
        const auto sent = Clock::now();
        port.write_all(echo_line, echo_line_length);
        bool back = false;
        while (!back && Clock::now() < deadline) {
            port.wait(remaining_ms(deadline));
            splitter.pump(port, [&](const char* line, std::size_t size) {
                bad += size + 1 != echo_line_length || std::memcmp(line, echo_line, size) != 0;
                back = true;
            });
        }
        if (back) {
            latencies.push_back(seconds_since(sent) * 1e6);
        }
    }
    print_echo_result(latencies, target, bad);
}

// A write that returns once the kernel has the bytes leaves nothing outstanding, so there is no
// window to fill and both write figures run the same loop.
template <class Port>
void write(const Arguments& a) {
    Port port(a.port);
    const long target = a.count(0);
    ready_and_wait_for_go();
    const auto deadline = deadline_after(a, 2);
    const auto start = Clock::now();
    long count = 0;
    while (count < target && Clock::now() < deadline) {
        port.write_all(echo_line, echo_line_length);
        ++count;
    }
    Result()
        .set("lines", static_cast<double>(count))
        .set("seconds", seconds_since(start))
        .set("capped", count < target)
        .print();
}

template <class Port>
void idle(const Arguments& a) {
    Port port(a.port);
    ready_and_wait_for_go();
    const auto deadline = deadline_after(a, 0);
    const Usage before = Usage::now();
    LineSplitter splitter;
    long received = 0;
    while (Clock::now() < deadline) {
        port.wait(remaining_ms(deadline));
        splitter.pump(port, [&](const char*, std::size_t) { ++received; });
    }
    print_idle_result(before, Usage::now(), received);
}

}  // namespace Corvane::Compare::Polled
