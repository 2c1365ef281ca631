// DataWriter over real pseudo-terminals.

#include "platform/serial/data_writer.h"

#include <sys/resource.h>

#include <atomic>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/serial/serial_device.h"
#include "tests/support/await.h"
#include "tests/support/virtual_ports.h"

namespace Corvane::Platform {
namespace {

using namespace std::chrono_literals;
using Testing::completes_within;
using Testing::PtyPair;
using Testing::result_of;
using Testing::u16;
using Testing::VirtualPortsFolder;

class DataWriterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        device = result_of(SerialDevice::FromIdAsync(u16(folder.add("board", pty))));
        ASSERT_NE(device, nullptr);
        writer = std::make_unique<DataWriter>(device->OutputStream());
    }

    VirtualPortsFolder folder;
    PtyPair pty;
    std::shared_ptr<SerialDevice> device;
    std::unique_ptr<DataWriter> writer;
};

TEST_F(DataWriterTest, EncodesTextInEachEncoding) {
    const struct {
        UnicodeEncoding encoding;
        std::u16string text;
        std::string bytes;
    } cases[] = {
        {UnicodeEncoding::Utf8, u"abc\n", "abc\n"},
        {UnicodeEncoding::Utf8, u"\u00e9", "\xc3\xa9"},
        {UnicodeEncoding::Utf8, u"\U0001F600", "\xf0\x9f\x98\x80"},
        {UnicodeEncoding::Utf8, std::u16string(u"a\xd800z"), "a\xef\xbf\xbdz"},
        {UnicodeEncoding::Utf8, std::u16string(u"\xdc00"), "\xef\xbf\xbd"},
        {UnicodeEncoding::Utf8, std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
        {UnicodeEncoding::Utf16LE, u"A\u00e9", std::string("A\0\xe9\0", 4)},
        {UnicodeEncoding::Utf16BE, u"A\u00e9", std::string("\0A\0\xe9", 4)},
        {UnicodeEncoding::Utf16LE, u"\U0001F600", std::string("\x3d\xd8\x00\xde", 4)},
        {UnicodeEncoding::Utf16BE, std::u16string(u"\xd800"), "\xff\xfd"},
    };
    for (const auto& c : cases) {
        writer->UnicodeEncoding(c.encoding);
        EXPECT_EQ(writer->UnicodeEncoding(), c.encoding);
        EXPECT_EQ(writer->WriteString(c.text), c.bytes.size());
        EXPECT_EQ(result_of(writer->StoreAsync()), c.bytes.size());
        EXPECT_EQ(pty.read(c.bytes.size()), c.bytes);
    }
    EXPECT_EQ(pty.read_for(100ms), "");
}

TEST_F(DataWriterTest, StoreWithNothingBufferedCompletesWithZero) {
    EXPECT_EQ(result_of(writer->StoreAsync()), 0u);
}

// More than the kernel's buffers hold: the store waits for the far end to make room, without
// holding a thread, and completes once the far end has taken everything.
TEST_F(DataWriterTest, OneMebibyteStoreToASlowReaderCompletesAfterItReadAll) {
    const std::size_t total = 1u << 20;
    std::u16string text;
    std::string expected;
    for (std::size_t i = 0; i < total; ++i) {
        const char c = static_cast<char>('a' + (i * 7) % 26);
        text.push_back(static_cast<char16_t>(c));
        expected.push_back(c);
    }
    writer->WriteString(text);
    auto store = writer->StoreAsync();
    std::string received;
    // The far end reads 16 KiB every 5 ms: about a third of a second for the whole mebibyte.
    while (received.size() < total / 2) {
        received += pty.read(16 * 1024, 1s);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(store.status(), AsyncStatus::Started) << "the store completed before half was read";
    while (received.size() < total) {
        const auto chunk = pty.read(16 * 1024, 5s);
        ASSERT_FALSE(chunk.empty()) << "stalled after " << received.size() << " bytes";
        received += chunk;
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(result_of(store), total);
    EXPECT_EQ(received, expected);
}

// The bound applies to a backlog: a store made while earlier bytes still wait is refused at once
// when the two would pass it, and takes its bytes with it; a store that finds the writer drained
// is taken whatever its size. Nobody reads the far end until the end, when every byte that was
// accepted arrives, in order, and none of the refused ones.
TEST_F(DataWriterTest, AStoreBeyondTheBacklogBoundFailsAtOnceAndLosesNothingAccepted) {
    const std::size_t bound = DataWriter::max_waiting_bytes;
    const struct {
        std::size_t size;
        char fill;
        bool taken;
    } stores[] = {
        // Alone: taken although larger than the bound. The kernel's buffers take far less than
        // the mebibyte beyond it, so the backlog stays past the bound.
        {bound + (1u << 20), 'a', true},
        {1, 'b', false},
        {bound / 2, 'c', false},
    };
    std::vector<async_operation<std::uint32_t>> taken;
    std::string expected;
    for (const auto& store : stores) {
        SCOPED_TRACE(store.fill);
        writer->WriteString(std::u16string(store.size, static_cast<char16_t>(store.fill)));
        auto stored = writer->StoreAsync();
        if (!store.taken) {
            ASSERT_EQ(stored.status(), AsyncStatus::Error);
            EXPECT_TRUE(stored.error()->message().starts_with(u"The device is not taking data: "))
                << stored.error()->what();
            continue;
        }
        EXPECT_EQ(stored.status(), AsyncStatus::Started);
        taken.push_back(stored);
        expected.append(store.size, store.fill);
    }
    const std::string received = pty.read(expected.size(), 60s);
    ASSERT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "the accepted bytes did not arrive as stored";
    for (auto& stored : taken) {
        EXPECT_TRUE(completes_within(stored, 10s));
        EXPECT_EQ(stored.status(), AsyncStatus::Completed);
    }
    // Drained, the writer takes stores again; nothing of the refused ones is left in it.
    writer->WriteString(u"after\n");
    EXPECT_EQ(result_of(writer->StoreAsync()), 6u);
    EXPECT_EQ(pty.read(6), "after\n");
    EXPECT_EQ(pty.read_for(100ms), "");
}

// Several threads write lines at once; each WriteString is appended whole, and each store writes
// what was buffered at its call, after the earlier stores, so no two lines ever mix.
TEST_F(DataWriterTest, ConcurrentWritersNeverInterleaveLines) {
    constexpr int threads = 8;
    constexpr int lines_each = 300;
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    std::string received;
    std::thread far_end([&] {
        // Every line is "T<t>-<n>-" and a payload of 40 characters and a line feed.
        std::size_t expected = 0;
        for (int t = 0; t < threads; ++t) {
            for (int n = 0; n < lines_each; ++n) {
                expected += ("T" + std::to_string(t) + "-" + std::to_string(n) + "-").size() + 41;
            }
        }
        received = pty.read(expected, 30s);
    });
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::vector<async_operation<std::uint32_t>> stores;
            for (int n = 0; n < lines_each; ++n) {
                const std::string line = "T" + std::to_string(t) + "-" + std::to_string(n) + "-" +
                                         std::string(40, static_cast<char>('a' + t)) + "\n";
                writer->WriteString(u16(line));
                stores.push_back(writer->StoreAsync());
            }
            for (auto& s : stores) {
                try {
                    result_of(s);
                } catch (...) {
                    ++failures;
                }
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    far_end.join();
    EXPECT_EQ(failures.load(), 0);
    std::map<int, int> next_line;
    std::istringstream lines(received);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        int t = -1;
        int n = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "T%d-%d-", &t, &n), 2) << line;
        ASSERT_GE(t, 0);
        ASSERT_LT(t, threads);
        EXPECT_EQ(line.substr(line.size() - 40), std::string(40, static_cast<char>('a' + t)))
            << line;
        // Each thread's lines arrive in the order it wrote them.
        EXPECT_EQ(n, next_line[t]) << line;
        next_line[t] = n + 1;
    }
    EXPECT_EQ(count, threads * lines_each);
}

TEST_F(DataWriterTest, StoresCompleteInTheOrderTheyWereMade) {
    std::vector<async_operation<std::uint32_t>> stores;
    std::vector<int> order;
    std::mutex order_mutex;
    for (int i = 0; i < 50; ++i) {
        writer->WriteString(u16(std::string(1000 + i, static_cast<char>('A' + i % 26))));
        stores.push_back(writer->StoreAsync());
        stores.back().on_completed([&, i] {
            std::lock_guard lock(order_mutex);
            order.push_back(i);
        });
    }
    std::string expected;
    for (int i = 0; i < 50; ++i) {
        expected += std::string(1000 + i, static_cast<char>('A' + i % 26));
    }
    EXPECT_EQ(pty.read(expected.size()), expected);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(result_of(stores[i]), 1000u + i);
    }
    std::lock_guard lock(order_mutex);
    std::vector<int> sorted(order);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(order, sorted);
}

// Stores made while the device takes nothing queue, and leave together in gathering writes that
// the device takes in parts: stores of several chunks and many short ones all arrive whole, in
// order, each completing with its own count.
TEST_F(DataWriterTest, StoresQueuedBehindAFullDeviceLeaveTogetherWholeAndInOrder) {
    std::string expected;
    std::vector<std::pair<async_operation<std::uint32_t>, std::uint32_t>> stores;
    const auto store = [&](const std::vector<std::string>& texts) {
        std::uint32_t size = 0;
        for (const auto& text : texts) {
            writer->WriteString(u16(text));
            expected += text;
            size += static_cast<std::uint32_t>(text.size());
        }
        stores.emplace_back(writer->StoreAsync(), size);
    };
    // The first fills the device (a pty holds far less than this), so the rest queue behind it.
    store({std::string(200000, 'a'), std::string(70000, 'b'), std::string(70000, 'c')});
    for (int i = 0; i < 300; ++i) {
        store({"line " + std::to_string(i) + "\n"});
        if (i % 50 == 0) {
            store({std::string(70000, static_cast<char>('d' + i / 50)), "x", "y"});
        }
    }
    EXPECT_EQ(pty.read(expected.size(), 30s), expected);
    for (const auto& [operation, size] : stores) {
        EXPECT_EQ(result_of(operation), size);
    }
}

TEST_F(DataWriterTest, StoreFailsOnceTheDeviceIsGone) {
    pty.close_master();
    writer->WriteString(u"lost\n");
    auto store = writer->StoreAsync();
    ASSERT_TRUE(completes_within(store));
    ASSERT_EQ(store.status(), AsyncStatus::Error);
    EXPECT_EQ(store.error()->code(), code_of(errc::device_removed));
    EXPECT_FALSE(store.error()->message().empty());
    writer->WriteString(u"again\n");
    auto later = writer->StoreAsync();
    ASSERT_TRUE(completes_within(later));
    EXPECT_EQ(later.status(), AsyncStatus::Error);
}

TEST_F(DataWriterTest, PendingStoreFailsWhenTheFarEndGoesAway) {
    writer->WriteString(u16(std::string(1u << 20, 'z')));
    auto store = writer->StoreAsync();
    ASSERT_FALSE(completes_within(store, 200ms)) << "nobody reads; the store must wait";
    pty.close_master();
    ASSERT_TRUE(completes_within(store));
    EXPECT_EQ(store.status(), AsyncStatus::Error);
}

TEST_F(DataWriterTest, CloseEndsPendingStoresAndLaterCallsFailClosed) {
    writer->WriteString(u16(std::string(1u << 20, 'z')));
    auto store = writer->StoreAsync();
    ASSERT_FALSE(completes_within(store, 200ms));
    writer->Close();
    ASSERT_TRUE(completes_within(store));
    ASSERT_EQ(store.status(), AsyncStatus::Error);
    EXPECT_EQ(store.error()->code(), code_of(errc::closed));
    try {
        writer->WriteString(u"x");
        FAIL() << "no failure";
    } catch (const hresult_error& e) {
        EXPECT_EQ(e.code(), code_of(errc::closed));
    }
    EXPECT_EQ(writer->StoreAsync().status(), AsyncStatus::Error);
    writer->Close();
}

// The far end stopped reading with output queued: closing the device still returns (the kernel
// would otherwise wait up to 30 s in close()), ends the pending store, and releases the device.
TEST_F(DataWriterTest, ClosingTheDeviceWithOutputBackedUpDoesNotHang) {
    writer->WriteString(u16(std::string(1u << 20, 'q')));
    auto store = writer->StoreAsync();
    ASSERT_FALSE(completes_within(store, 200ms));
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        device->Close();
        closed = true;
    });
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!closed && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(closed.load()) << "Close() hung";
    closer.join();
    ASSERT_TRUE(completes_within(store));
    EXPECT_EQ(store.status(), AsyncStatus::Error);
    EXPECT_NE(result_of(SerialDevice::FromIdAsync(u16(folder.entry_path("board")))), nullptr);
}

TEST_F(DataWriterTest, WaitingForRoomCostsNoCpu) {
    writer->WriteString(u16(std::string(1u << 20, 'w')));
    auto store = writer->StoreAsync();
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(1s);
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    const auto us = [](const rusage& r) {
        return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000L + r.ru_utime.tv_usec +
               r.ru_stime.tv_usec;
    };
    EXPECT_LT(us(after) - us(before), 200000L) << "a store waiting for room used CPU";
    EXPECT_EQ(store.status(), AsyncStatus::Started);
}

}  // namespace
}  // namespace Corvane::Platform
