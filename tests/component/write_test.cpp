/*
 * Tests of what a write puts on the wire and what its operation answers, run against a
 * pseudo-terminal that stands in for the serial device. In these tests a port is added for the pty
 * and connected, text goes in through the component's Write, and the bytes are read back from the
 * pty's master side. A write can end in two ways: the operation completes with a Result, which may
 * itself carry Status::Error, or the operation ends in AsyncStatus::Error. The tests keep these
 * apart, and they cover full buffers, several threads, disconnection and a closing view.
 */
#include <latch>
#include <optional>
#include <set>
#include <sstream>

#include "tests/component/lifecycle_fixture.h"

namespace Corvane::Testing {
namespace {

// Both writes complete with a Result whose Status is Error; the operation itself does not fail.
// The port is known before the first write, so adding it is not enough: it must also be connected.
// The closing read shows that neither text was kept and sent on the connection made in between.
TEST_F(Lifecycle, WritingWithoutAConnectionSendsNothing) {
    PtyPair pty;
    auto record = add_port("board", pty);
    EXPECT_EQ(await(usb->Write(u"early")), (Result{Status::Error, u"Device is not connected"}));
    ASSERT_EQ(connect(record).Status, Status::Success);
    ASSERT_EQ(usb->DisconnectDevice().Status, Status::Success);
    EXPECT_EQ(await(usb->Write(u"late")), (Result{Status::Error, u"Device is not connected"}));
    EXPECT_EQ(pty.read_for(100ms), "");
}

// The payload counts the UTF-16 units of the text, not the bytes sent, and leaves out the newline
// that Write adds. U+1F600 is a surrogate pair, so it reports 2, while 5 bytes reach the device:
// four of UTF-8 and the newline. A newline inside the text is sent as it is and counted, and an
// empty text still sends a bare newline.
TEST_F(Lifecycle, AWriteSendsOneLineAndCountsTheTextInUtf16Units) {
    PtyPair pty;
    ASSERT_EQ(connect(add_port("board", pty)).Status, Status::Success);
    const struct {
        std::u16string text;
        std::string bytes;
        std::u16string payload;
    } cases[] = {
        {u"", "\n", u"0 bytes written"},
        {u"abc", "abc\n", u"3 bytes written"},
        {u"\u00e9", "\xC3\xA9\n", u"1 bytes written"},
        {u"one\ntwo", "one\ntwo\n", u"7 bytes written"},
        {u"\U0001F600", "\xF0\x9F\x98\x80\n", u"2 bytes written"},
        {u"cr\r", "cr\r\n", u"3 bytes written"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(await(usb->Write(c.text)), (Result{Status::Success, c.payload}));
        // The bytes arrive exactly as sent: no CR added, no translation.
        EXPECT_EQ(pty.read(c.bytes.size()), c.bytes);
    }
    // The reads above take exactly the expected number of bytes, so a surplus byte after the last
    // case would show only here.
    EXPECT_EQ(pty.read_for(100ms), "");
}

TEST_F(Lifecycle, AStoreThatFailsEndsTheWriteInErrorAndChangesNothing) {
    PtyPair pty;
    ASSERT_EQ(connect(add_port("board", pty)).Status, Status::Success);
    // The removal is not processed yet: the watcher is stopped, so the write meets the hung-up
    // device itself.
    inspect.deviceWatcher()->Stop();
    // Taken before the master closes, so that the checks at the end can tell that the failed write
    // neither dropped nor replaced the device and its writer.
    const auto device = inspect.device();
    const auto writer = inspect.dataWriter();
    pty.close_master();
    auto written = usb->Write(u"into the void");
    // Only the end of the operation is awaited, because this one ends in AsyncStatus::Error and
    // has no Result to compare.
    ASSERT_TRUE(wait(written));
    EXPECT_EQ(written.status(), Platform::AsyncStatus::Error);
    EXPECT_EQ(inspect.device(), device);
    EXPECT_EQ(inspect.dataWriter(), writer);
}

// A device that stops reading (nobody reads the pty's master) takes the first lines into the
// kernel's and the writer's buffers; once the writer's bound is reached, a write fails at once
// with the platform's message instead of queueing without end. The lines accepted before are all
// sent, whole and in order, when the device reads again.
TEST_F(Lifecycle, WritesToADeviceThatStopsReadingFailAtOnceOnceTheWriterIsFull) {
    PtyPair pty;
    ASSERT_EQ(connect(add_port("board", pty)).Status, Status::Success);
    // The lines are ASCII, so 1 MiB is 1048576 units and as many bytes; with its newline each
    // takes 1048577 bytes on the wire.
    const std::size_t line_size = std::size_t{1} << 20;
    // The newlines are not counted here. With a bound of exactly 4 MiB, four lines would need 4
    // bytes too many and only three would fit, which is why one line less is tolerated below.
    const std::size_t lines_in_bound = Platform::DataWriter::max_waiting_bytes / line_size;
    std::vector<Platform::async_operation<Result>> accepted;
    std::optional<Platform::async_operation<Result>> refused;
    // The limit ends the test if no write is refused: a bound of 4 lines gives at most 10 tries.
    for (std::size_t k = 0; k < 2 * lines_in_bound + 2 && !refused; ++k) {
        auto written = usb->Write(std::u16string(line_size, static_cast<char16_t>(u'a' + k % 26)));
        // The status is read straight after Write, without waiting, so a refusal that came later
        // would not count as one.
        if (written.status() == Platform::AsyncStatus::Error) {
            refused = written;
        } else {
            accepted.push_back(written);
        }
    }
    ASSERT_TRUE(refused) << "no write failed: " << accepted.size() << " lines are queued";
    EXPECT_TRUE(refused->error()->message().starts_with(u"The device is not taking data: "))
        << refused->error()->what();
    // Everything up to the bound was taken.
    EXPECT_GE(accepted.size(), lines_in_bound - 1);
    for (const auto& written : accepted) {
        EXPECT_EQ(written.status(), Platform::AsyncStatus::Started);
    }

    // The reading has to come before the operations are awaited, since they cannot finish until
    // the device takes their bytes.
    const std::string received = pty.read(accepted.size() * (line_size + 1), 60s);
    ASSERT_EQ(received.size(), accepted.size() * (line_size + 1));
    for (std::size_t k = 0; k < accepted.size(); ++k) {
        const std::string_view line(received.data() + k * (line_size + 1), line_size + 1);
        // The first character that is not the line's own letter must be the newline at index
        // 1048576. A shorter line, a mixed one or one out of order gives another index.
        EXPECT_EQ(line.find_first_not_of(static_cast<char>('a' + k % 26)), line_size) << k;
        EXPECT_EQ(line.back(), '\n') << k;
        EXPECT_EQ(await(accepted[k]), (Result{Status::Success, u"1048576 bytes written"}));
    }
    // The refusal does not last: once the buffers are drained a write is taken again. That "after"
    // comes next on the wire also shows that the refused line left no bytes behind.
    EXPECT_EQ(await(usb->Write(u"after")), (Result{Status::Success, u"5 bytes written"}));
    EXPECT_EQ(pty.read(6), "after\n");
}

TEST_F(Lifecycle, ConcurrentWritesSendEveryLineWhole) {
    PtyPair pty;
    ASSERT_EQ(connect(add_port("board", pty)).Status, Status::Success);
    constexpr int threads = 8;
    constexpr int per_thread = 50;
    std::set<std::string> expected;
    std::size_t total = 0;
    std::vector<std::vector<std::u16string>> lines(threads);
    for (int t = 0; t < threads; ++t) {
        for (int k = 0; k < per_thread; ++k) {
            // Thread and line number make each of the 400 lines unique, so the set loses none of
            // them and a missing line shows in its size.
            std::string line = "thread " + std::to_string(t) + " line " + std::to_string(k) + " ";
            // The lengths vary between 100 and 399 letters, for example 133 for k = 9 (333 % 300 =
            // 33), and each thread has its own letter.
            line += std::string(100 + (k * 37) % 300, static_cast<char>('a' + t));
            expected.insert(line);
            total += line.size() + 1;
            lines[t].push_back(u16(line));
        }
    }
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            std::vector<Platform::async_operation<Result>> pending;
            for (const auto& line : lines[t]) {
                pending.push_back(usb->Write(line));
            }
            for (auto& op : pending) {
                if (await(op).Status != Status::Success) {
                    ++failures;
                }
            }
        });
    }
    // Read while the writers are still running: joining them first could wait forever, as their
    // operations need the pty to be drained.
    const std::string received = pty.read(total, 30s);
    for (auto& w : writers) {
        w.join();
    }
    EXPECT_EQ(failures.load(), 0);
    std::set<std::string> got;
    std::istringstream split(received);
    for (std::string line; std::getline(split, line);) {
        EXPECT_TRUE(expected.count(line))
            << "interleaved or corrupted line: " << line.substr(0, 40);
        got.insert(line);
    }
    EXPECT_EQ(got.size(), expected.size());
}

TEST_F(Lifecycle, WritesDuringADisconnectionFailOrAnswerAResult) {
    for (int round = 0; round < 5; ++round) {
        PtyPair pty;
        const Result connected = connect(add_port("board" + std::to_string(round), pty));
        ASSERT_EQ(connected.Status, Status::Success)
            << "round " << round << ": " << narrow(connected.Payload);
        // Five parties: the four writers and this thread, which disconnects as soon as all have
        // arrived.
        std::latch go(5);
        std::vector<Platform::async_operation<Result>> pending;
        std::mutex pending_lock;
        std::vector<std::thread> writers;
        for (int t = 0; t < 4; ++t) {
            writers.emplace_back([&] {
                go.arrive_and_wait();
                for (int k = 0; k < 50; ++k) {
                    auto op = usb->Write(u"racing");
                    // Taken after Write has returned, so that the lock guards only the vector and
                    // the writes themselves still overlap with each other and with the
                    // disconnection.
                    std::lock_guard lock(pending_lock);
                    pending.push_back(op);
                }
            });
        }
        go.arrive_and_wait();
        EXPECT_EQ(usb->DisconnectDevice().Status, Status::Success);
        for (auto& w : writers) {
            w.join();
        }
        for (auto& op : pending) {
            // Whatever the race decides, each operation must end. It may have been sent, have
            // found no connection, or have failed on the device being closed.
            ASSERT_TRUE(wait(op));
            if (op.status() == Platform::AsyncStatus::Completed) {
                const auto answer = op.get();
                EXPECT_TRUE(answer == (Result{Status::Success, u"6 bytes written"}) ||
                            answer == (Result{Status::Error, u"Device is not connected"}));
            } else {
                EXPECT_EQ(op.status(), Platform::AsyncStatus::Error);
            }
        }
    }
}

// Lines sent from the main view's thread while the answer of the line before is kept unread wait
// for the view's next round; a view that closes before that round still has them sent, in order.
// (The component's own operations here are never looked at, as a host's are through the ABI.)
TEST_F(Lifecycle, LinesWaitingForTheMainViewsRoundAreSentWhenTheViewClosesFirst) {
    PtyPair pty;
    ASSERT_EQ(connect(add_port("board", pty)).Status, Status::Success);
    // Both writes and the Close happen inside one call on the view's thread, so the view gets no
    // round of its own between them.
    auto [first, held] = ui.run([&] {
        auto first = usb->Write(u"first");
        auto sent = std::make_pair(first, usb->Write(u"held"));
        EXPECT_EQ(sent.first.status(), Platform::AsyncStatus::Completed);
        EXPECT_EQ(sent.second.status(), Platform::AsyncStatus::Started);
        ui.dispatcher()->Close();
        return sent;
    });
    ASSERT_TRUE(wait(held));
    EXPECT_EQ(held.get(), (Result{Status::Success, u"4 bytes written"}));
    // Eleven bytes are both lines with their newlines: 6 for "first" and 5 for "held".
    EXPECT_EQ(pty.read(11), "first\nheld\n");
}

}  // namespace
}  // namespace Corvane::Testing
