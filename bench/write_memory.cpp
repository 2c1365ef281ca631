// What one large Write costs in memory: the peak resident size (VmHWM) the process reaches while
// the component sends one line of N characters, above what it held just before. The host's text
// is made first and passed by reference (WindowsCreateStringReference), so only the component's
// and the platform's own copies count; a thread reads the far end, so the write completes.
// Run: build/bench/write_memory [MEGABYTES]  (default 50)

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <corvane/corvane.hpp>

#include "tests/support/virtual_ports.h"

namespace {

/// A field of /proc/self/status in KiB (VmRSS, VmHWM).
long status_kib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field + ":")) {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return -1;
}

/// Starts a new peak: the kernel sets VmHWM to the current VmRSS.
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace

int main(int argc, char** argv) {
    ::setenv("CORVANE_SYSTEM_PORTS", "off", 1);
    const std::size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 50;
    const std::size_t size = megabytes * 1000 * 1000;
    try {
        Corvane::Testing::VirtualPortsFolder ports;
        Corvane::Testing::PtyPair pty;
        ports.add("board", pty);

        corvane::component_library library(CORVANE_COMPONENT_PATH);
        corvane::main_view view;
        auto usb = corvane::usb::activate(library);
        const auto devices = view.wait(usb.get_device_list());
        if (devices.size() != 1 ||
            !view.wait(usb.connect(devices.entries().at(0).second)).succeeded()) {
            std::fprintf(stderr, "write_memory: cannot connect to the pty\n");
            return 1;
        }
        std::atomic<bool> done{false};
        std::atomic<std::size_t> received{0};
        std::thread reader([&] {
            while (!done) {
                received += pty.read(std::size_t{1} << 20, std::chrono::milliseconds(50)).size();
            }
        });

        const std::u16string text(size, u'x');
        HSTRING_HEADER header;
        HSTRING data = nullptr;
        corvane::check(WindowsCreateStringReference(text.data(), static_cast<std::uint32_t>(size),
                                                    &header, &data));
        reset_peak();
        const long before = status_kib("VmRSS");
        corvane::com_ptr<IAsyncOperation_Corvane_Result> op;
        corvane::check(usb.abi()->lpVtbl->Write(usb.abi(), data, op.put()));
        const corvane::result written = view.wait(corvane::result_operation(std::move(op)));
        const long peak = status_kib("VmHWM");
        done = true;
        reader.join();
        usb.disconnect();

        const double cost = static_cast<double>(peak - before) * 1024.0;
        std::printf("write_memory: Write of %zu characters: %s\n", size, written.message().c_str());
        std::printf("write_memory: received %zu bytes\n", received.load());
        std::printf("write_memory: VmRSS before %ld KiB, VmHWM during %ld KiB\n", before, peak);
        std::printf("write_memory: transient cost %.1f MB = %.2f x the text's %zu bytes in UTF-8\n",
                    cost / 1e6, cost / static_cast<double>(size), size);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "write_memory: %s\n", e.what());
        return 1;
    }
}
