// Throughput of the component on pseudo-terminals: how fast received bytes become lines on the
// user-interface thread, how many lines a second Write sends, and what a listing costs.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "component/usb.h"
#include "platform/devices/device_information.h"
#include "platform/runtime/core_dispatcher.h"
#include "tests/support/await.h"
#include "tests/support/virtual_ports.h"

namespace {

using namespace Corvane;
using namespace Corvane::Platform;
using Corvane::Testing::PtyPair;
using Corvane::Testing::VirtualPortsFolder;

template <class T>
T await(const async_operation<T>& operation) {
    return Testing::result_of(operation, std::chrono::minutes(1));
}

/// A main view pumped on its own thread.
class UiThread {
  public:
    UiThread() {
        std::promise<void> ready;
        thread_ = std::thread([&ready] {
            auto dispatcher = CoreApplication::CreateMainView()->CoreWindow()->Dispatcher();
            ready.set_value();
            dispatcher->RunUntilClosed();
        });
        ready.get_future().wait();
    }
    ~UiThread() {
        CoreApplication::CloseMainView();
        thread_.join();
    }

  private:
    std::thread thread_;
};

/// One connected instance on one pty.
struct Connection {
    Connection() {
        const auto id = ports.add("bench", pty);
        record =
            std::make_shared<DeviceInformation>(Testing::u16(id), u"bench", DevicePropertyMap{});
        if (await(usb->ConnectToDevice(record)).Status != Status::Success) {
            throw std::runtime_error("cannot connect");
        }
    }
    VirtualPortsFolder ports;
    UiThread ui;
    PtyPair pty;
    std::shared_ptr<DeviceInformation> record;
    std::shared_ptr<USB> usb = USB::Create();
};

// Bytes from the device to the host's read callback, in lines of the given length.
void ReceiveLines(benchmark::State& state) {
    Connection connection;
    const auto length = static_cast<std::size_t>(state.range(0));
    constexpr int lines_per_round = 2000;
    std::string burst;
    for (int i = 0; i < lines_per_round; ++i) {
        burst += std::string(length, 'x') + "\n";
    }
    std::mutex mutex;
    std::condition_variable changed;
    long received = 0;
    connection.usb->RegisterReadCallback([&](const std::u16string&) {
        std::lock_guard lock(mutex);
        ++received;
        changed.notify_all();
    });
    long expected = 0;
    for (auto _ : state) {
        expected += lines_per_round;
        std::thread writer([&] { connection.pty.write(burst, std::chrono::seconds(60)); });
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return received >= expected; });
        lock.unlock();
        writer.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * burst.size());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * lines_per_round);
    connection.usb->RemoveReadCallback();
}
BENCHMARK(ReceiveLines)->Arg(16)->Arg(64)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);

// Lines from the host to the device, each write awaited before the next.
void WriteLines(benchmark::State& state) {
    Connection connection;
    const std::u16string line(static_cast<std::size_t>(state.range(0)), u'y');
    std::atomic<bool> draining{true};
    std::thread drain([&] {
        while (draining.load()) {
            connection.pty.read(1 << 20, std::chrono::milliseconds(50));
        }
    });
    for (auto _ : state) {
        if (await(connection.usb->Write(line)).Status != Status::Success) {
            state.SkipWithError("write failed");
            break;
        }
    }
    draining.store(false);
    drain.join();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (line.size() + 1));
}
BENCHMARK(WriteLines)->Arg(16)->Arg(1024)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Virtual ports for the listing benchmarks: one pty and one folder entry per port.
struct PortSet {
    explicit PortSet(std::int64_t count) {
        for (std::int64_t i = 0; i < count; ++i) {
            ptys.push_back(std::make_unique<PtyPair>());
            paths.push_back(folder.add("port" + std::to_string(i), *ptys.back()));
        }
    }
    VirtualPortsFolder folder;
    std::vector<std::unique_ptr<PtyPair>> ptys;
    std::vector<std::string> paths;
};

void ReportPerPort(benchmark::State& state, std::size_t ports) {
    // Seconds per port per listing, shown in microseconds by Google Benchmark's rate counter
    // inverted.
    state.counters["per_port"] =
        benchmark::Counter(static_cast<double>(state.iterations() * ports),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A listing of the given number of virtual ports: each is opened, named and closed.
void ListPorts(benchmark::State& state) {
    PortSet ports(state.range(0));
    auto usb = USB::Create();
    for (auto _ : state) {
        auto map = await(usb->GetDeviceList());
        if (map->Size() != ports.ptys.size()) {
            state.SkipWithError("a port was missing");
            break;
        }
    }
    ReportPerPort(state, ports.ptys.size());
}
BENCHMARK(ListPorts)->Arg(1)->Arg(16)->Arg(64)->Arg(256)->UseRealTime()->Unit(
    benchmark::kMicrosecond);

// The same listing started on a pumped main view's user-interface thread, as a host with a
// window starts it; it completes there.
void ListPortsFromUi(benchmark::State& state) {
    PortSet ports(state.range(0));
    UiThread ui;
    auto dispatcher = CoreApplication::MainDispatcherOrNull();
    auto usb = USB::Create();
    for (auto _ : state) {
        std::promise<std::shared_ptr<DeviceMap>> listed;
        dispatcher->RunAsync(CoreDispatcherPriority::Normal, [&] {
            auto listing = usb->GetDeviceList();
            listing.on_completed([&listed, listing] { listed.set_value(listing.get()); });
        });
        if (listed.get_future().get()->Size() != ports.ptys.size()) {
            state.SkipWithError("a port was missing");
            break;
        }
    }
    ReportPerPort(state, ports.ptys.size());
}
BENCHMARK(ListPortsFromUi)->Arg(1)->Arg(16)->Arg(256)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The floor under ListPorts: the same ports opened, confirmed and closed directly on the calling
// thread with the system calls a serial library makes (open, exclusive lock, raw settings, input
// flush, then the settings put back and close), with no threads, no operations and no records.
void ListPortsDirectFloor(benchmark::State& state) {
    PortSet ports(state.range(0));
    for (auto _ : state) {
        std::size_t opened = 0;
        for (const auto& path : ports.paths) {
            const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            termios saved{};
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::ioctl(fd, TIOCEXCL) == 0 &&
                ::tcgetattr(fd, &saved) == 0) {
                termios raw = saved;
                ::cfmakeraw(&raw);
                ::cfsetspeed(&raw, B9600);
                ::tcsetattr(fd, TCSANOW, &raw);
                ::tcflush(fd, TCIFLUSH);
                char node[64];
                benchmark::DoNotOptimize(::ttyname_r(fd, node, sizeof node));
                ::tcsetattr(fd, TCSANOW, &saved);
                ::ioctl(fd, TIOCNXCL);
                ::flock(fd, LOCK_UN);
                ++opened;
            }
            ::close(fd);
        }
        if (opened != ports.paths.size()) {
            state.SkipWithError("a port was missing");
            break;
        }
    }
    ReportPerPort(state, ports.ptys.size());
}
BENCHMARK(ListPortsDirectFloor)
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->Arg(256)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
