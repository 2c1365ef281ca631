// DataReader over real pseudo-terminals.

#include "platform/serial/data_reader.h"

#include <sys/resource.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/serial/serial_device.h"
#include "tests/support/await.h"
#include "tests/support/eventually.h"
#include "tests/support/virtual_ports.h"

namespace Corvane::Platform {
namespace {

using namespace std::chrono_literals;
using Testing::completes_within;
using Testing::eventually;
using Testing::PtyPair;
using Testing::result_of;
using Testing::u16;
using Testing::VirtualPortsFolder;

// CPU time (user and system) this process used so far.
std::chrono::microseconds cpu_time() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto us = [](const timeval& t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
    };
    return us(usage.ru_utime) + us(usage.ru_stime);
}

class DataReaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        device = result_of(SerialDevice::FromIdAsync(u16(folder.add("board", pty))));
        ASSERT_NE(device, nullptr);
        reader = std::make_unique<DataReader>(device->InputStream());
    }

    // Takes what each load buffered in one read: megabytes a byte at a time take a minute
    // under the sanitizers.
    std::string read_all(std::size_t count) {
        std::string out;
        std::vector<std::uint8_t> taken;
        while (out.size() < count) {
            const auto loaded = result_of(reader->LoadAsync(1));
            EXPECT_GT(loaded, 0u);
            taken.resize(
                std::min<std::size_t>(reader->UnconsumedBufferLength(), count - out.size()));
            reader->ReadBytes(taken);
            out.append(taken.begin(), taken.end());
        }
        return out;
    }

    VirtualPortsFolder folder;
    PtyPair pty;
    std::shared_ptr<SerialDevice> device;
    std::unique_ptr<DataReader> reader;
};

TEST_F(DataReaderTest, LoadWithBytesBufferedCompletesAtOnce) {
    pty.write("abc");
    // The reader drains the device with no load pending.
    ASSERT_TRUE(eventually([&] { return reader->UnconsumedBufferLength() == 3; }));
    auto load = reader->LoadAsync(1);
    EXPECT_EQ(load.status(), AsyncStatus::Completed);
    EXPECT_EQ(load.get(), 1u);
    EXPECT_EQ(reader->ReadByte(), 'a');
    EXPECT_EQ(reader->UnconsumedBufferLength(), 2u);
    EXPECT_EQ(reader->ReadByte(), 'b');
    EXPECT_EQ(reader->ReadByte(), 'c');
}

TEST_F(DataReaderTest, PendingLoadCompletesWhenAByteArrives) {
    auto load = reader->LoadAsync(1);
    EXPECT_EQ(load.status(), AsyncStatus::Started);
    EXPECT_FALSE(completes_within(load, 100ms));
    pty.write("x");
    EXPECT_EQ(result_of(load), 1u);
    EXPECT_EQ(reader->ReadByte(), 'x');
}

TEST_F(DataReaderTest, ReadByteWithNothingBufferedFailsIllegalState) {
    try {
        reader->ReadByte();
        FAIL() << "no failure";
    } catch (const hresult_error& e) {
        EXPECT_EQ(e.code(), code_of(errc::illegal_state));
    }
}

TEST_F(DataReaderTest, SecondLoadWhileOneIsPendingFails) {
    auto first = reader->LoadAsync(1);
    auto second = reader->LoadAsync(1);
    EXPECT_EQ(second.status(), AsyncStatus::Error);
    pty.write("y");
    EXPECT_EQ(result_of(first), 1u);
}

// Bytes keep arriving at the far end's speed while nobody loads: the reader takes them in, so the
// far end's writes never back up (a 256 KiB burst is far more than the kernel's pty buffer).
TEST_F(DataReaderTest, DrainsTheDeviceWhetherOrNotALoadIsPending) {
    std::string burst(256 * 1024, '\0');
    for (std::size_t i = 0; i < burst.size(); ++i) {
        burst[i] = static_cast<char>(i * 7 + i / 251);
    }
    pty.write(burst);  // throws if the reader does not take the bytes in
    ASSERT_TRUE(eventually([&] { return reader->UnconsumedBufferLength() == burst.size(); }));
    EXPECT_EQ(read_all(burst.size()), burst);
}

// Past its bound the reader stops taking bytes, and the kernel holds the rest; once the buffer
// is consumed it reads on, and nothing is lost or reordered on the way.
TEST_F(DataReaderTest, StopsAtItsBoundAndReadsOnOnceConsumed) {
    const std::size_t total = 5u << 20;
    std::string data(total, '\0');
    for (std::size_t i = 0; i < total; ++i) {
        data[i] = static_cast<char>((i * 131) >> 3);
    }
    std::thread far_end([&] { pty.write(data, 60s); });
    // The buffer fills to its bound and no further while the far end still has bytes to send.
    ASSERT_TRUE(eventually([&] { return reader->UnconsumedBufferLength() >= (4u << 20); }));
    std::this_thread::sleep_for(200ms);
    EXPECT_LE(reader->UnconsumedBufferLength(), 4u << 20);
    EXPECT_EQ(read_all(total), data);
    far_end.join();
}

// Bytes taken many at a time, in pieces that never line up with the reader's reads, while the
// far end keeps the buffer full: the reader moves what is unread to make room, and every byte
// still comes out once, in order. Asking for more than is buffered takes nothing.
TEST_F(DataReaderTest, ReadBytesTakesBufferedBytesInOrderAndNeverMoreThanThere) {
    pty.write("ab");
    ASSERT_TRUE(eventually([&] { return reader->UnconsumedBufferLength() == 2; }));
    std::uint8_t three[3] = {};
    try {
        reader->ReadBytes(three);
        FAIL() << "no failure";
    } catch (const hresult_error& e) {
        EXPECT_EQ(e.code(), code_of(errc::illegal_state));
    }
    EXPECT_EQ(reader->UnconsumedBufferLength(), 2u);
    EXPECT_EQ(reader->ReadByte(), 'a');
    EXPECT_EQ(reader->ReadByte(), 'b');

    const std::size_t total = 6u << 20;
    std::string data(total, '\0');
    for (std::size_t i = 0; i < total; ++i) {
        data[i] = static_cast<char>((i * 131) >> 3);
    }
    std::thread far_end([&] { pty.write(data, 60s); });
    std::string out;
    std::vector<std::uint8_t> piece(7777);
    while (out.size() < total) {
        ASSERT_GT(result_of(reader->LoadAsync(1)), 0u);
        const auto n = std::min<std::size_t>(
            {piece.size(), reader->UnconsumedBufferLength(), total - out.size()});
        reader->ReadBytes({piece.data(), n});
        out.append(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
    }
    far_end.join();
    EXPECT_TRUE(out == data);
}

TEST_F(DataReaderTest, HungUpDeviceFailsThePendingLoadAndEveryLaterOne) {
    auto load = reader->LoadAsync(1);
    ASSERT_EQ(load.status(), AsyncStatus::Started);
    pty.close_master();
    ASSERT_TRUE(completes_within(load));
    ASSERT_EQ(load.status(), AsyncStatus::Error);
    EXPECT_EQ(load.error()->code(), code_of(errc::device_removed));
    EXPECT_FALSE(load.error()->message().empty());
    // Never a load that answers 0: that would make a read loop spin.
    for (int i = 0; i < 3; ++i) {
        auto later = reader->LoadAsync(1);
        ASSERT_TRUE(completes_within(later));
        EXPECT_EQ(later.status(), AsyncStatus::Error);
    }
}

TEST_F(DataReaderTest, BytesThatArrivedBeforeTheHangUpAreStillDelivered) {
    pty.write("xy");
    ASSERT_TRUE(eventually([&] { return reader->UnconsumedBufferLength() == 2; }));
    pty.close_master();
    EXPECT_EQ(result_of(reader->LoadAsync(1)), 1u);
    EXPECT_EQ(reader->ReadByte(), 'x');
    EXPECT_EQ(result_of(reader->LoadAsync(1)), 1u);
    EXPECT_EQ(reader->ReadByte(), 'y');
    auto last = reader->LoadAsync(1);
    ASSERT_TRUE(completes_within(last));
    EXPECT_EQ(last.status(), AsyncStatus::Error);
}

TEST_F(DataReaderTest, CloseEndsThePendingLoadPromptly) {
    auto load = reader->LoadAsync(1);
    ASSERT_EQ(load.status(), AsyncStatus::Started);
    reader->Close();
    ASSERT_TRUE(completes_within(load));
    if (load.status() == AsyncStatus::Completed) {
        EXPECT_EQ(load.get(), 0u);
    } else {
        EXPECT_EQ(load.error()->code(), code_of(errc::closed));
    }
    EXPECT_EQ(reader->LoadAsync(1).status(), AsyncStatus::Error);
    EXPECT_THROW(reader->ReadByte(), hresult_error);
    reader->Close();
    // Closing the reader leaves the device open.
    EXPECT_NO_THROW(device->BaudRate(115200));
}

TEST_F(DataReaderTest, ClosingTheDeviceEndsThePendingLoad) {
    auto load = reader->LoadAsync(1);
    device->Close();
    ASSERT_TRUE(completes_within(load));
    EXPECT_EQ(load.status(), AsyncStatus::Error);
    EXPECT_EQ(reader->LoadAsync(1).status(), AsyncStatus::Error);
}

// A continuation that runs inline on completion may call back into the reader (the component's
// read loop does: it loads again at once).
TEST_F(DataReaderTest, ContinuationMayLoadAgainFromInsideTheCompletion) {
    std::atomic<int> loads{0};
    std::function<void()> next;
    next = [&] {
        auto load = reader->LoadAsync(1);
        load.on_completed([&, load] {
            if (load.status() == AsyncStatus::Completed && load.get() > 0) {
                reader->ReadByte();
                if (++loads < 3) {
                    next();
                }
            }
        });
    };
    next();
    pty.write("abc");
    EXPECT_TRUE(eventually([&] { return loads.load() == 3; }));
}

// A load waiting for bytes that do not come, and a device that hung up, cost no CPU: nothing
// polls or spins. The allowance is generous; a spinning loop uses all of the time.
TEST_F(DataReaderTest, WaitingAndHangUpCostNoCpu) {
    auto load = reader->LoadAsync(1);
    const auto before = cpu_time();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(cpu_time() - before, 200ms) << "a pending load used CPU";
    EXPECT_EQ(load.status(), AsyncStatus::Started);

    pty.close_master();
    ASSERT_TRUE(completes_within(load));
    const auto after_hangup = cpu_time();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(cpu_time() - after_hangup, 200ms) << "a hung-up device kept the reader busy";
}

}  // namespace
}  // namespace Corvane::Platform
