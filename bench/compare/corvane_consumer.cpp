// Corvane in the comparison, used exactly as a host uses it: the component library is loaded with
// dlopen by its path in the build tree, Corvane.USB is activated through its factory, and the
// calls go through the binary interface (the C++ projection over corvane/*.h). This program's
// main thread creates the main view and pumps it, so it is the user-interface thread on which
// the read callback runs.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <corvane/corvane.hpp>
#include <deque>
#include <thread>

#include "consumer.h"

namespace {

using namespace Corvane::Compare;

/// The main view of this thread, pumped the way a host's own event loop does it: sleep in poll()
/// until the view's descriptor (or a descriptor of the host's) is readable, then run what is
/// queued.
class View {
  public:
    View() : fd_(view_.wait_handle()) {
        if (wake_ < 0) {
            throw std::runtime_error("eventfd failed");
        }
    }
    ~View() { ::close(wake_); }
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    /// Runs what is queued, waiting up to `ms` milliseconds for something to be.
    void pump(int ms) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, ms) <= 0) {
            return;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            std::uint64_t ignored = 0;
            [[maybe_unused]] const auto n = ::read(wake_, &ignored, sizeof ignored);
        }
        if ((fds[0].revents & POLLIN) != 0) {
            view_.process_queued();
        }
    }
    void pump_until(Clock::time_point deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pump(left <= 0 ? 0 : static_cast<int>(left) + 1);
    }

    /// Wakes pump() from any thread (a completion that finished on a pool thread). A completion
    /// that runs on the pumping thread itself (a write the device took at once completes inside
    /// Write) has nothing to wake: the loop looks at the operation when Write returns.
    void wake() {
        if (std::this_thread::get_id() == owner_) {
            return;
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
    }

    corvane::main_view& view() { return view_; }

  private:
    corvane::main_view view_;
    int fd_;
    int wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::thread::id owner_ = std::this_thread::get_id();
};

/// Activates Corvane.USB, lists the ports and connects to the one whose Id is `port`.
class Host {
  public:
    explicit Host(const std::string& port) : usb_(corvane::usb::current(library_)) {
        const auto devices = view_.view().wait(usb_.get_device_list());
        for (const auto& [key, device] : devices.entries()) {
            if (device.id() == port) {
                const auto answer = view_.view().wait(usb_.connect(device));
                if (!answer.succeeded()) {
                    throw std::runtime_error("cannot connect: " + answer.message());
                }
                return;
            }
        }
        throw std::runtime_error("the port is not in the device map: " + port);
    }
    ~Host() {
        usb_.remove_read_callback();
        usb_.disconnect();
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    corvane::usb& usb() { return usb_; }
    View& view() { return view_; }

  private:
    corvane::component_library library_{CORVANE_COMPONENT_PATH};
    View view_;
    corvane::usb usb_;
};

void lines(const Arguments& a) {
    Host host(a.port);
    LineTally tally(static_cast<std::size_t>(a.count(0)), a.count(1));
    host.usb().register_read_callback(
        [&](std::u16string_view line) { tally.add(line.size() + 1); });
    ready_and_wait_for_go();
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(a.cap(2));
    while (!tally.done() && Clock::now() < deadline) {
        host.view().pump_until(deadline);
    }
    tally.print();
}

void echo(const Arguments& a) {
    Host host(a.port);
    const long target = a.count(0);
    const std::string line(echo_line, echo_line_length - 1);
    bool back = false;
    long bad = 0;
    Clock::time_point arrived;
    host.usb().register_read_callback([&](std::u16string_view received) {
        arrived = Clock::now();
        bad += corvane::received_bytes(received) != line;
        back = true;
    });
    ready_and_wait_for_go();
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(a.cap(1));
    std::vector<double> latencies;
    latencies.reserve(static_cast<std::size_t>(target));
    long failed_writes = 0;
    while (static_cast<long>(latencies.size()) < target && Clock::now() < deadline) {
        back = false;
        const auto sent = Clock::now();
        auto written = host.usb().write(line);
        while (!back && Clock::now() < deadline) {
            host.view().pump_until(deadline);
        }
        if (back) {
            latencies.push_back(std::chrono::duration<double>(arrived - sent).count() * 1e6);
        }
        // The write has finished by the time its echo is back; waiting keeps one in flight.
        host.view().view().pump_until(written, std::chrono::seconds(10));
        failed_writes += !written.done() || !written.get().succeeded();
    }
    print_echo_result(latencies, target, bad + failed_writes);
}

// Writes `count` lines keeping up to `window` Write operations outstanding; with a window of 1
// each Write is awaited before the next starts.
void write(const Arguments& a) {
    Host host(a.port);
    const long target = a.count(0);
    const auto window = static_cast<std::size_t>(std::max(1L, a.count(1)));
    const std::string line(echo_line, echo_line_length - 1);
    ready_and_wait_for_go();
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(a.cap(2));
    const auto start = Clock::now();
    std::deque<corvane::result_operation> outstanding;
    long issued = 0;
    long completed = 0;
    long failed = 0;
    View& view = host.view();
    while (Clock::now() < deadline) {
        while (!outstanding.empty() && outstanding.front().done()) {
            failed += !outstanding.front().get().succeeded();
            outstanding.pop_front();
            ++completed;
        }
        if (completed == target) {
            break;
        }
        while (outstanding.size() < window && issued < target) {
            outstanding.push_back(host.usb().write(line));
            outstanding.back().on_completed([&view](AsyncStatus) { view.wake(); });
            ++issued;
        }
        if (!outstanding.front().done()) {
            view.pump_until(deadline);
        }
    }
    const double elapsed = seconds_since(start);
    // What is still outstanding at the cap finishes before the connection closes.
    const auto grace = Clock::now() + std::chrono::seconds(10);
    while (!outstanding.empty() && Clock::now() < grace) {
        if (outstanding.front().done()) {
            outstanding.pop_front();
        } else {
            view.pump_until(grace);
        }
    }
    Result()
        .set("lines", static_cast<double>(completed))
        .set("seconds", elapsed)
        .set("capped", completed < target)
        .set("failed", static_cast<double>(failed))
        .print();
}

void idle(const Arguments& a) {
    Host host(a.port);
    long received = 0;
    host.usb().register_read_callback([&](std::u16string_view) { ++received; });
    ready_and_wait_for_go();
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(a.cap(0));
    const Usage before = Usage::now();
    while (Clock::now() < deadline) {
        host.view().pump_until(deadline);
    }
    print_idle_result(before, Usage::now(), received);
}

// GetDeviceList over a folder of virtual ports: each is opened, named and closed.
void list(const Arguments& a) {
    corvane::component_library library(CORVANE_COMPONENT_PATH);
    View view;
    auto usb = corvane::usb::current(library);
    ready_and_wait_for_go();
    const long repeats = a.count(0);
    std::vector<double> per_listing;
    std::uint32_t ports = 0;
    for (long r = 0; r <= repeats; ++r) {
        const auto start = Clock::now();
        ports = view.view().wait(usb.get_device_list()).size();
        // The first round warms the caches and is not counted.
        if (r > 0) {
            per_listing.push_back(seconds_since(start) * 1e6);
        }
    }
    Result().set("ports", ports).set("listing_us", percentile(per_listing, 50)).print();
}

// Every port of the folder at once: one USB instance each, all delivering to this thread's main
// view.
void many(const Arguments& a) {
    corvane::component_library library(CORVANE_COMPONENT_PATH);
    View view;
    const auto devices = view.view().wait(corvane::usb::activate(library).get_device_list());
    ManyTally tally(static_cast<std::size_t>(a.count(0)), devices.size());
    const auto span = std::chrono::duration_cast<Clock::duration>(a.cap(1));
    std::vector<corvane::usb> instances;
    for (const auto& [key, device] : devices.entries()) {
        auto usb = corvane::usb::activate(library);
        const auto answer = view.view().wait(usb.connect(device));
        if (!answer.succeeded()) {
            throw std::runtime_error("cannot connect: " + answer.message());
        }
        usb.register_read_callback([&tally, i = instances.size()](std::u16string_view line) {
            tally.add(i, line.size() + 1);
        });
        instances.push_back(std::move(usb));
    }
    ready_and_wait_for_go();
    while (!tally.over(span)) {
        view.pump(100);
    }
    tally.print();
    for (auto& usb : instances) {
        usb.remove_read_callback();
        usb.disconnect();
    }
}

}  // namespace

int main(int argc, char** argv) {
    return Corvane::Compare::consumer_main(argc, argv, "corvane",
                                           {lines, echo, write, idle, list, many});
}
