// Network ports beside a local pty, in one run: echo round trip and 1 KiB-line throughput through
// the component, over a pty directly and over a real ser2net serving a pty (with its default
// character delay, and without); the time from stopping ser2net to the removal callback; and the
// time a listing of a ser2net port takes alone and beside servers that accept and never
// negotiate.
// Run: build/bench/network_bench [ROUND_TRIPS] [LINES]

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "component/usb.h"
#include "platform/devices/device_information.h"
#include "tests/support/await.h"
#include "tests/support/main_view.h"
#include "tests/support/ser2net.h"
#include "tests/support/telnet_server.h"
#include "tests/support/virtual_ports.h"

namespace {

using namespace Corvane;
using namespace Corvane::Platform;
using clock_type = std::chrono::steady_clock;

// Times the component against a local pty and against ser2net, and prints the results as one table
// followed by single figures. main runs the measurements one after another: measure gives echo and
// throughput figures for one port, removal_ms times one loss of the server, and listing_ms times
// one listing. Operations go through await, which allows them one minute, while received lines
// arrive by callback and are counted in Lines, where the measuring thread waits for a total.
// Callbacks refer to locals of the measuring function, so they have to be unregistered before that
// function returns. Failures are thrown and end the run in main.
template <class T>
T await(const async_operation<T>& operation) {
    return Testing::result_of(operation, std::chrono::minutes(1));
}

// Counts the lines the read callback receives.
struct Lines {
    std::mutex mutex;
    std::condition_variable changed;
    long count = 0;
    // The returned callback holds a bare pointer to this object, so the object must stay where it
    // is until the callback is removed.
    ReadCallback callback() {
        return [this](const std::u16string&) {
            std::lock_guard lock(mutex);
            ++count;
            changed.notify_all();
        };
    }
    // The argument is a total since construction, not a number of further lines. Because the
    // predicate checks the count under the mutex, lines that arrived before the call still satisfy
    // it.
    void wait_for(long n) {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, std::chrono::minutes(1), [&] { return count >= n; })) {
            throw std::runtime_error("lines did not arrive");
        }
    }
};

// Times are in microseconds; mb_per_s counts millions of bytes, line feeds included.
struct Figures {
    double echo_p50_us = 0;
    double echo_p99_us = 0;
    double lines_per_s = 0;
    double mb_per_s = 0;
};

// Needs at least one round trip, because the percentiles index into the recorded times. The pty
// must be the far end of the port that the record names.
Figures measure(const std::shared_ptr<DeviceInformation>& record, Testing::PtyPair& pty,
                int round_trips, int lines) {
    auto usb = USB::Create();
    Lines received;
    usb->RegisterReadCallback(received.callback());
    const Result connected = await(usb->ConnectToDevice(record));
    if (connected.Status != Status::Success) {
        throw std::runtime_error("cannot connect");
    }
    Figures f;
    // Echo: the board sends back every line it receives; the host waits for each before the next.
    std::atomic<bool> echoing{true};
    std::thread board([&] {
        while (echoing.load()) {
            // 17 bytes are the 16 characters of the line and its line feed. The 50 ms limit lets
            // the loop notice that echoing has ended, and a partial read is echoed as it is, so
            // the line still comes back whole.
            const std::string got = pty.read(17, std::chrono::milliseconds(50));
            if (!got.empty()) {
                pty.write(got);
            }
        }
    });
    const std::u16string line(16, u'e');
    std::vector<double> trips;
    for (int i = 0; i < round_trips; ++i) {
        const auto start = clock_type::now();
        await(usb->Write(line));
        // The count is never reset, so trip i is complete once i + 1 lines have arrived in total.
        received.wait_for(i + 1);
        trips.push_back(
            std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
    }
    echoing.store(false);
    // Joining here leaves the pty to the sender thread alone during the throughput part.
    board.join();
    std::sort(trips.begin(), trips.end());
    // With 2000 trips the sorted indexes are 1000 for the median and 1980 for the 99th percentile.
    f.echo_p50_us = trips[trips.size() / 2];
    f.echo_p99_us = trips[trips.size() * 99 / 100];

    // 1 KiB lines from the board as fast as it can send them.
    const long before = received.count;
    std::string burst;
    for (int i = 0; i < lines; ++i) {
        // 1023 characters and the line feed make 1024 bytes, so 20000 lines are 20,480,000 bytes.
        burst += std::string(1023, 'k') + "\n";
    }
    const auto start = clock_type::now();
    // The burst is written on its own thread so that this one can wait for the lines meanwhile.
    // The clock stops when the last line is counted, before the join.
    std::thread sender([&] { pty.write(burst, std::chrono::minutes(1)); });
    received.wait_for(before + lines);
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    sender.join();
    f.lines_per_s = lines / seconds;
    f.mb_per_s = static_cast<double>(burst.size()) / seconds / 1e6;
    usb->RemoveReadCallback();
    usb->DisconnectDevice();
    return f;
}

// From SIGTERM to ser2net until the removal callback has run.
double removal_ms() {
    Testing::PtyPair pty;
    Testing::Ser2net server(pty);
    auto usb = USB::Create();
    std::mutex mutex;
    std::condition_variable changed;
    bool removed = false;
    clock_type::time_point at;
    usb->RegisterDeviceRemovedCallback([&] {
        std::lock_guard lock(mutex);
        // Taking the time inside the callback keeps the waiting thread's wake-up out of the
        // figure.
        at = clock_type::now();
        removed = true;
        changed.notify_all();
    });
    auto record = std::make_shared<DeviceInformation>(server.id(), u"bench", DevicePropertyMap{});
    if (await(usb->ConnectToDevice(record)).Status != Status::Success) {
        throw std::runtime_error("cannot connect");
    }
    // The clock starts before stop() is called, so time spent stopping the server counts until the
    // callback runs. A callback that runs before stop() returns is not missed, since the wait
    // below checks the flag first.
    const auto start = clock_type::now();
    server.stop();
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(30), [&] { return removed; })) {
        throw std::runtime_error("no removal");
    }
    usb->RegisterDeviceRemovedCallback(nullptr);
    return std::chrono::duration<double, std::milli>(at - start).count();
}

// The time the component's listing takes with one ser2net port configured and `silent` servers
// beside it that accept the connection and never negotiate.
double listing_ms(int silent) {
    Testing::PtyPair pty;
    Testing::Ser2net server(pty);
    std::vector<std::unique_ptr<Testing::TelnetServer>> servers;
    std::string value = server.url();
    for (int i = 0; i < silent; ++i) {
        servers.push_back(
            std::make_unique<Testing::TelnetServer>(Testing::TelnetServer::kind::silent));
        // The setting is a list of URLs separated by spaces, with the ser2net port first; two
        // silent servers give three entries.
        value += " " + servers.back()->url();
    }
    // Has to be in place before the listing starts, and stays until the function returns.
    Testing::NetworkPortsSetting setting(value);
    auto usb = USB::Create();
    const auto start = clock_type::now();
    const auto map = await(usb->GetDeviceList());
    const auto took = std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
    // Checked after the time is taken, so a fast listing that lacks the port is reported as a
    // failure instead of a good figure.
    if (!map->HasKey(u"Port: " + server.id())) {
        throw std::runtime_error("the listing did not hold the ser2net port");
    }
    return took;
}

}  // namespace

// The environment is set before the main view's thread starts, because setenv must not run beside
// threads that read the environment.
int main(int argc, char** argv) {
    ::setenv("CORVANE_SYSTEM_PORTS", "off", 1);
    const int round_trips = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int lines = argc > 2 ? std::atoi(argv[2]) : 20000;
    try {
        // Declared first, so it outlives the folder and the pty and serves all the measurements
        // below.
        Testing::MainViewThread ui;
        Testing::VirtualPortsFolder ports;
        Testing::PtyPair local_pty;
        const auto local = std::make_shared<DeviceInformation>(
            Testing::u16(ports.add("local", local_pty)), u"local", DevicePropertyMap{});
        const Figures direct = measure(local, local_pty, round_trips, lines);

        // Builds a new pty and server per call; both are gone when it returns, so the two ser2net
        // runs share neither.
        const auto through_ser2net = [&](bool char_delay) {
            Testing::PtyPair served_pty;
            Testing::Ser2net server(served_pty, char_delay);
            const auto remote =
                std::make_shared<DeviceInformation>(server.id(), u"served", DevicePropertyMap{});
            return measure(remote, served_pty, round_trips, lines);
        };
        const Figures served = through_ser2net(true);
        const Figures immediate = through_ser2net(false);

        std::vector<double> removals;
        for (int i = 0; i < 5; ++i) {
            removals.push_back(removal_ms());
        }
        // Sorting puts the smallest of the five at the front, the largest at the back and the
        // median at index 2.
        std::sort(removals.begin(), removals.end());

        std::printf("%-26s %12s %14s %16s\n", "", "local pty", "ser2net (lo)", "chardelay: false");
        std::printf("%-26s %12.1f %14.1f %16.1f\n", "echo p50 (us, 16 B line)", direct.echo_p50_us,
                    served.echo_p50_us, immediate.echo_p50_us);
        std::printf("%-26s %12.1f %14.1f %16.1f\n", "echo p99 (us, 16 B line)", direct.echo_p99_us,
                    served.echo_p99_us, immediate.echo_p99_us);
        std::printf("%-26s %12.0f %14.0f %16.0f\n", "1 KiB lines/s", direct.lines_per_s,
                    served.lines_per_s, immediate.lines_per_s);
        std::printf("%-26s %12.1f %14.1f %16.1f\n", "1 KiB lines MB/s", direct.mb_per_s,
                    served.mb_per_s, immediate.mb_per_s);
        std::printf(
            "stop of ser2net to removal callback: median %.1f ms (min %.1f, max %.1f, %zu runs)\n",
            removals[removals.size() / 2], removals.front(), removals.back(), removals.size());
        // Zero silent servers gives the baseline. Each count is measured once and printed at once,
        // so a failure here leaves the earlier results on the screen.
        for (const int silent : {0, 1, 8, 32}) {
            std::printf("listing of a ser2net port beside %2d silent servers: %.1f ms\n", silent,
                        listing_ms(silent));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "network_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
