// Throughput of the serial services on pseudo-terminals.

#include <benchmark/benchmark.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/devices/device_information.h"
#include "platform/serial/data_reader.h"
#include "platform/serial/data_writer.h"
#include "platform/serial/serial_device.h"
#include "tests/support/await.h"
#include "tests/support/virtual_ports.h"

namespace {

using namespace Corvane::Platform;
using Corvane::Testing::PtyPair;
using Corvane::Testing::u16;
using Corvane::Testing::VirtualPortsFolder;

template <class T>
T await(const async_operation<T>& operation) {
    return Corvane::Testing::result_of(operation, std::chrono::minutes(1));
}

struct open_port {
    VirtualPortsFolder folder;
    PtyPair pty;
    std::shared_ptr<SerialDevice> device;
    open_port() {
        device = await(SerialDevice::FromIdAsync(u16(folder.add("bench", pty))));
        if (!device) {
            throw std::runtime_error("cannot open the benchmark's pty");
        }
    }
};

// The far end sends a burst; the reader hands it out one LoadAsync(1) and ReadByte at a time, as
// the component's read loop takes it.
void ReadByteByByte(benchmark::State& state) {
    open_port port;
    DataReader reader(port.device->InputStream());
    const std::size_t burst = static_cast<std::size_t>(state.range(0));
    const std::string data(burst, 'r');
    for (auto _ : state) {
        std::thread far_end([&] { port.pty.write(data, std::chrono::seconds(60)); });
        std::size_t got = 0;
        while (got < burst) {
            if (await(reader.LoadAsync(1)) > 0) {
                benchmark::DoNotOptimize(reader.ReadByte());
                ++got;
            }
        }
        far_end.join();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * burst));
}
BENCHMARK(ReadByteByByte)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Lines of the given length stored one store per line, as Write does; the far end drains them.
void StoreLines(benchmark::State& state) {
    open_port port;
    DataWriter writer(port.device->OutputStream());
    const std::size_t length = static_cast<std::size_t>(state.range(0));
    const std::u16string line = std::u16string(length - 1, u'w') + u"\n";
    constexpr int lines = 1000;
    for (auto _ : state) {
        std::thread far_end([&] { port.pty.read(length * lines, std::chrono::seconds(60)); });
        async_operation<std::uint32_t> last;
        for (int i = 0; i < lines; ++i) {
            writer.WriteString(line);
            last = writer.StoreAsync();
        }
        await(last);
        far_end.join();
    }
    state.SetItemsProcessed(state.iterations() * lines);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * lines * length));
}
BENCHMARK(StoreLines)->Arg(16)->Arg(256)->UseRealTime()->Unit(benchmark::kMillisecond);

// One large store to a far end that reads as fast as it can.
void StoreLarge(benchmark::State& state) {
    open_port port;
    DataWriter writer(port.device->OutputStream());
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    const std::u16string text(size, u's');
    for (auto _ : state) {
        std::thread far_end([&] { port.pty.read(size, std::chrono::seconds(60)); });
        writer.WriteString(text);
        await(writer.StoreAsync());
        far_end.join();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(StoreLarge)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

// What a listing pays per device: open exclusively, set raw, read the port name, close and
// restore.
void OpenAndClose(benchmark::State& state) {
    VirtualPortsFolder folder;
    PtyPair pty;
    const std::u16string id = u16(folder.add("bench", pty));
    for (auto _ : state) {
        auto device = await(SerialDevice::FromIdAsync(id, SerialDevice::OpenPurpose::Naming));
        benchmark::DoNotOptimize(device->PortName());
        device->Close();
    }
}
BENCHMARK(OpenAndClose)->UseRealTime()->Unit(benchmark::kMicrosecond);

// What a connection pays for its open on top: the look through every process's descriptors for
// another holder of the device. It grows with the processes and descriptors of the machine.
void OpenForConnectionAndClose(benchmark::State& state) {
    VirtualPortsFolder folder;
    PtyPair pty;
    const std::u16string id = u16(folder.add("bench", pty));
    for (auto _ : state) {
        auto device = await(SerialDevice::FromIdAsync(id));
        benchmark::DoNotOptimize(device->PortName());
        device->Close();
    }
}
BENCHMARK(OpenForConnectionAndClose)->UseRealTime()->Unit(benchmark::kMicrosecond);

void FindAll(benchmark::State& state) {
    VirtualPortsFolder folder;
    std::vector<std::unique_ptr<PtyPair>> ptys;
    for (int i = 0; i < state.range(0); ++i) {
        ptys.push_back(std::make_unique<PtyPair>());
        folder.add("port" + std::to_string(i), *ptys.back());
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            await(DeviceInformation::FindAllAsync(SerialDevice::GetDeviceSelector(), nullptr)));
    }
}
BENCHMARK(FindAll)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
