#include <sys/ioctl.h>

#include <algorithm>
#include <cstdio>
#include <latch>
#include <span>
#include <utility>

#include "tests/component/lifecycle_fixture.h"

namespace Corvane::Testing {
namespace {

class Reading : public Lifecycle {
  protected:
    void SetUp() override {
        record = add_port("board", pty);
        ASSERT_EQ(connect(record).Status, Status::Success);
    }
    /// Waits until the read loop has taken every byte sent so far: none waits in the kernel
    /// (the fixture's own slave descriptor sees the line's input queue) or in the reader.
    void wait_until_consumed() {
        auto reader = inspect.dataReader();
        ASSERT_TRUE(eventually([&] {
            int queued = -1;
            return ::ioctl(pty.slave(), FIONREAD, &queued) == 0 && queued == 0 &&
                   reader->UnconsumedBufferLength() == 0;
        }));
    }

    PtyPair pty;
    std::shared_ptr<Platform::DeviceInformation> record;
};

TEST_F(Reading, BytesBecomeLinesOnTheUserInterfaceThreadInOrder) {
    LineRecorder lines;
    usb->RegisterReadCallback(lines.callback());
    const struct {
        std::string bytes;
        std::vector<std::u16string> lines;
    } cases[] = {
        {"abc\n", {u"abc"}},
        {"abc\r\n", {u"abc"}},
        {"a\rb\n", {u"ab"}},
        {"\n\n", {}},
        {"\r\n", {}},
        {"\xE9\n", {u"\u00e9"}},
        {"\xC3\xA9\n", {u"\u00c3\u00a9"}},
        {std::string("a\0b\n", 4), {std::u16string(u"a\0b", 3)}},
        {"\xFF\x80\x7F\n", {u"\u00ff\u0080\u007f"}},
        {"one\ntwo\nthree\n", {u"one", u"two", u"three"}},
    };
    std::vector<std::u16string> expected;
    for (const auto& c : cases) {
        pty.write(c.bytes);
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    }
    pty.write("end\n");
    expected.push_back(u"end");
    EXPECT_EQ(lines.wait_for(expected.size()), expected);
    for (const auto& thread : lines.threads()) {
        EXPECT_EQ(thread, ui.id());
    }
}

TEST_F(Reading, EveryByteValueArrivesAsTheCharacterOfThatValue) {
    LineRecorder lines;
    usb->RegisterReadCallback(lines.callback());
    std::string bytes;
    std::u16string expected;
    for (int b = 0; b < 256; ++b) {
        if (b == '\n' || b == '\r') {
            continue;
        }
        bytes.push_back(static_cast<char>(b));
        expected.push_back(static_cast<char16_t>(b));
    }
    pty.write(bytes + "\n");
    EXPECT_EQ(lines.wait_for(1), std::vector<std::u16string>{expected});
}

TEST_F(Reading, ALineThatEndsWithoutACallbackIsDropped) {
    std::atomic<int> dropped{0};
    SetStepHook([&](Faults::Step step) {
        if (step == Faults::Step::DropLine) {
            ++dropped;
        }
    });
    pty.write("nobody hears this\n");
    ASSERT_TRUE(eventually([&] { return dropped.load() == 1; }));
    SetStepHook(nullptr);
    LineRecorder lines;
    usb->RegisterReadCallback(lines.callback());
    pty.write("heard\n");
    EXPECT_EQ(lines.wait_for(1), std::vector<std::u16string>{u"heard"});
}

TEST_F(Reading, ACallbackRegisteredMidLineReceivesThatLine) {
    pty.write("beginning ");
    wait_until_consumed();
    LineRecorder lines;
    usb->RegisterReadCallback(lines.callback());
    pty.write("and end\n");
    EXPECT_EQ(lines.wait_for(1), std::vector<std::u16string>{u"beginning and end"});
}

TEST_F(Reading, ACallbackRemovedAfterThePreTestIsNotCalled) {
    LineRecorder lines;
    usb->RegisterReadCallback(lines.callback());
    std::atomic<int> deliveries{0};
    std::atomic<int> drops{0};
    // The hook runs on the read loop after its test of the callback and before the delivery is
    // scheduled: the host removing its callback just then.
    SetStepHook([&](Faults::Step step) {
        if (step == Faults::Step::DeliverLine && deliveries++ == 0) {
            usb->RemoveReadCallback();
        }
        if (step == Faults::Step::DropLine) {
            ++drops;
        }
    });
    pty.write("dropped\n");
    ASSERT_TRUE(eventually([&] { return deliveries.load() == 1; }));
    // The delivery runs later, on the user-interface thread, and a callback registered before it
    // runs would receive the line. The loop takes the next bytes only once the delivery has
    // ended: a line that then finds no callback is dropped, and its drop shows that end.
    pty.write("also dropped\n");
    ASSERT_TRUE(eventually([&] { return drops.load() == 1; }));
    SetStepHook(nullptr);
    usb->RegisterReadCallback(lines.callback());
    pty.write("kept\n");
    EXPECT_EQ(lines.wait_for(1), std::vector<std::u16string>{u"kept"});
}

TEST_F(Reading, ACallbackMayReplaceOrRemoveItselfFromInsideItsCall) {
    LineRecorder second;
    std::vector<Result> answers;
    usb->RegisterReadCallback([&](const std::u16string&) {
        answers.push_back(usb->RegisterReadCallback(second.callback()));
    });
    pty.write("first\nsecond\n");
    EXPECT_EQ(second.wait_for(1), std::vector<std::u16string>{u"second"});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], (Result{Status::Success, u"Registered"}));

    std::latch removed(1);
    usb->RegisterReadCallback([&](const std::u16string&) {
        answers.push_back(usb->RemoveReadCallback());
        removed.count_down();
    });
    pty.write("last\nnever\n");
    removed.wait();
    wait_until_consumed();
    EXPECT_EQ(answers.back(), (Result{Status::Success, u"Read callback was removed"}));
    EXPECT_FALSE(inspect.hasReadCallback());
}

TEST_F(Reading, ACallbackThatThrowsEndsReadingButNotTheConnection) {
    std::latch called(1);
    usb->RegisterReadCallback([&](const std::u16string&) {
        called.count_down();
        throw std::runtime_error("host failure");
    });
    pty.write("boom\n");
    called.wait();
    ASSERT_TRUE(eventually([&] { return !inspect.backgroundReadStarted(); }));
    EXPECT_TRUE(inspect.device());
    EXPECT_EQ(usb->DisconnectDevice().Status, Status::Success);
}

TEST_F(Reading, WithoutAMainViewNoLineArrivesAndReadingEnds) {
    LineRecorder lines;
    usb->RegisterReadCallback(lines.callback());
    Platform::CoreApplication::CloseMainView();
    pty.write("lost\n");
    ASSERT_TRUE(eventually([&] { return !inspect.backgroundReadStarted(); }));
    EXPECT_TRUE(lines.lines().empty());
}

TEST_F(Reading, ALineBegunWhenTheConnectionEndsReachesNoCallbackRegisteredAfterIt) {
    // The first line's callback disconnects and registers the callback of the host's next
    // connection; the line begun after it in the same read is this connection's, not the next
    // one's.
    LineRecorder after;
    std::atomic<int> calls{0};
    usb->RegisterReadCallback([&](const std::u16string&) {
        ++calls;
        usb->DisconnectDevice();
        usb->RegisterReadCallback(after.callback());
    });
    pty.write("last\nbegun, never ended");
    EXPECT_TRUE(eventually([&] { return calls.load() == 1 && !inspect.backgroundReadStarted(); }));
    ui.run([] {});
    std::this_thread::sleep_for(100ms);
    ui.run([] {});
    EXPECT_TRUE(after.lines().empty()) << "got: " << narrow(after.lines().front());
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(Reading, AnOldLoopEndingLateDoesNotStopTheNewConnectionsLoop) {
    // Shared with the hook, which a loop may still be running when the test ends.
    struct held {
        std::latch reconnected{1};
        std::atomic<int> ends{0};
        std::atomic<bool> released{false};
    };
    const auto state = std::make_shared<held>();
    // The hook holds the first loop at its end until the next connection's loop runs: a load
    // on a closed reader that completes late.
    SetStepHook([state](Faults::Step step) {
        if (step == Faults::Step::EndReadLoop && state->ends++ == 0) {
            state->reconnected.wait();
            state->released.store(true);
        }
    });
    ASSERT_EQ(usb->DisconnectDevice().Status, Status::Success);
    ASSERT_EQ(connect(record).Status, Status::Success);
    state->reconnected.count_down();
    ASSERT_TRUE(eventually([&] { return state->released.load(); }));
    LineRecorder lines;
    usb->RegisterReadCallback(lines.callback());
    pty.write("still reading\n");
    EXPECT_EQ(lines.wait_for(1), std::vector<std::u16string>{u"still reading"});
    EXPECT_TRUE(inspect.backgroundReadStarted());
    SetStepHook(nullptr);
}

// A device that never ends its line costs bounded memory: at the bound, what has accumulated is
// delivered as a line and splitting goes on, so nothing is lost.
TEST_F(Reading, ALineThatReachesTheBoundIsDeliveredThereAndTheRestFollows) {
    LineRecorder lines;
    usb->RegisterReadCallback(lines.callback());
    constexpr std::size_t bound = std::size_t{1} << 20;
    std::string bytes(2 * bound + 5, 'x');
    bytes[bound - 1] = 'a';
    bytes[bound] = 'b';
    std::thread far_end([&] { pty.write(bytes + "\n", 60s); });
    const auto got = lines.wait_for(3);
    far_end.join();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].size(), bound);
    EXPECT_EQ(got[0].back(), u'a');
    EXPECT_EQ(got[1].size(), bound);
    EXPECT_EQ(got[1].front(), u'b');
    EXPECT_EQ(got[2], u"xxxxx");
}

// Holds the user-interface thread until released, so that lines pile up and are delivered
// together once it runs again.
class HeldUiThread {
  public:
    explicit HeldUiThread(UiThread& ui) {
        ui.dispatcher()->RunAsync(Platform::CoreDispatcherPriority::Normal, [state = state_] {
            state->running.count_down();
            state->released.wait();
        });
        state_->running.wait();
    }
    ~HeldUiThread() { release(); }
    void release() {
        if (!std::exchange(released_, true)) {
            state_->released.count_down();
        }
    }

  private:
    struct state {
        std::latch running{1};
        std::latch released{1};
    };
    std::shared_ptr<state> state_ = std::make_shared<state>();
    bool released_ = false;
};

// Numbered lines, "%07d" each, with some ended by a carriage return and a line feed.
std::string numbered_lines(int first, int count) {
    std::string bytes;
    char line[16];
    for (int i = first; i < first + count; ++i) {
        std::snprintf(line, sizeof line, i % 3 == 0 ? "%07d\r\n" : "%07d\n", i);
        bytes += line;
    }
    return bytes;
}

// A callback that checks that the numbered lines arrive one after another, and counts them.
struct SequenceChecker {
    ReadCallback callback() {
        return [this](const std::u16string& line) {
            char expected[16];
            std::snprintf(expected, sizeof expected, "%07d", next);
            if (line != std::u16string(expected, expected + 7)) {
                out_of_order.store(true);
            }
            ++next;
            arrived.store(next);
        };
    }
    int next = 0;
    std::atomic<int> arrived{0};
    std::atomic<bool> out_of_order{false};
};

TEST_F(Reading, AStreamOfLinesArrivesWholeAndInOrderAcrossBatches) {
    SequenceChecker lines;
    usb->RegisterReadCallback(lines.callback());
    constexpr int count = 200000;
    // Written in bursts of uneven size, so that lines are cut at every kind of place.
    const std::string bytes = numbered_lines(0, count);
    std::thread far_end([&] {
        for (std::size_t at = 0, step = 1; at < bytes.size(); at += step, step = step * 7 % 9973) {
            pty.write(std::string_view(bytes).substr(at, step), 60s);
        }
    });
    EXPECT_TRUE(eventually([&] { return lines.arrived.load() == count; }, 60s))
        << lines.arrived.load();
    far_end.join();
    EXPECT_FALSE(lines.out_of_order.load());
}

// Lines that arrive together are delivered in one batch; the callback is read again for each
// line, so what a callback does to the registration holds from the next line on.
TEST_F(Reading, ACallbackReplacedOrRemovedInTheMiddleOfABatchHoldsFromTheNextLine) {
    for (const bool replace : {true, false}) {
        LineRecorder first;
        LineRecorder second;
        const auto counting = first.callback();
        usb->RegisterReadCallback([&, counting](const std::u16string& line) {
            counting(line);
            if (line == u"2") {
                if (replace) {
                    usb->RegisterReadCallback(second.callback());
                } else {
                    usb->RemoveReadCallback();
                }
            }
        });
        {
            HeldUiThread held(ui);
            pty.write("1\n2\n3\n4\n");
            wait_until_consumed();
        }
        if (replace) {
            EXPECT_EQ(second.wait_for(2), (std::vector<std::u16string>{u"3", u"4"}));
        } else {
            // The batch's delivery is under way once the second line arrived; a round on the
            // user-interface thread after it has ended it.
            first.wait_for(2);
            ui.run([] {});
            usb->RegisterReadCallback(second.callback());
            pty.write("5\n");
            EXPECT_EQ(second.wait_for(1), std::vector<std::u16string>{u"5"});
        }
        EXPECT_EQ(first.lines(), (std::vector<std::u16string>{u"1", u"2"})) << replace;
        usb->RemoveReadCallback();
    }
}

// A callback that disconnects in the middle of a batch ends reading there: the rest of the batch
// reaches nobody, not even a callback registered at once after the disconnection. Whether the
// batch was read while the user-interface thread was held (and queued to it), or read and
// delivered by a round of that thread itself.
TEST_F(Reading, ADisconnectionFromACallbackInTheMiddleOfABatchEndsTheDeliveries) {
    for (const bool held_while_read : {true, false}) {
        if (!held_while_read) {
            ASSERT_EQ(connect(record).Status, Status::Success);
        }
        LineRecorder lines;
        LineRecorder after;
        Result disconnected;
        const auto record_line = lines.callback();
        usb->RegisterReadCallback([&, record_line](const std::u16string& line) {
            record_line(line);
            if (line == u"2") {
                disconnected = usb->DisconnectDevice();
                usb->RegisterReadCallback(after.callback());
            }
        });
        if (held_while_read) {
            HeldUiThread held(ui);
            pty.write("1\n2\n3\n4\n");
            wait_until_consumed();
        } else {
            pty.write("1\n2\n3\n4\n");
        }
        ASSERT_TRUE(eventually([&] { return !inspect.device(); })) << held_while_read;
        ASSERT_TRUE(eventually([&] { return !inspect.backgroundReadStarted(); }));
        // One more round on the user-interface thread: anything still queued there has run.
        ui.run([] {});
        EXPECT_EQ(disconnected.Status, Status::Success) << held_while_read;
        EXPECT_EQ(lines.lines(), (std::vector<std::u16string>{u"1", u"2"})) << held_while_read;
        EXPECT_TRUE(after.lines().empty()) << held_while_read;
        EXPECT_TRUE(can_open(record->Id())) << held_while_read;
        usb->RemoveReadCallback();
    }
}

// While the user-interface thread does not run, the reader fills to its bound and stops; the
// kernel holds the rest and the device's writes wait. Once it runs again, every line arrives.
TEST_F(Reading, AStalledUserInterfaceThreadBoundsMemoryAndLosesNothing) {
    SequenceChecker lines;
    usb->RegisterReadCallback(lines.callback());
    constexpr int count = 1200000;  // 9.6 MB, more than twice the reader's bound
    const std::string bytes = numbered_lines(0, count);
    std::atomic<std::size_t> written{0};
    HeldUiThread held(ui);
    std::thread far_end([&] {
        for (std::size_t at = 0; at < bytes.size(); at += 4096) {
            pty.write(std::string_view(bytes).substr(at, 4096), 120s);
            written.store(std::min(at + 4096, bytes.size()));
        }
    });
    auto reader = inspect.dataReader();
    constexpr std::uint32_t bound = 4u << 20;
    ASSERT_TRUE(eventually([&] { return reader->UnconsumedBufferLength() >= bound - 4096; }, 60s));
    EXPECT_LE(reader->UnconsumedBufferLength(), bound);
    EXPECT_LT(written.load(), bytes.size());
    EXPECT_EQ(lines.arrived.load(), 0);
    held.release();
    EXPECT_TRUE(eventually([&] { return lines.arrived.load() == count; }, 120s))
        << lines.arrived.load();
    far_end.join();
    EXPECT_FALSE(lines.out_of_order.load());
}

// With a main view, the device is read on its thread: its rounds read, split and call the
// callback there, and no other thread takes the bytes.
TEST_F(Reading, TheDeviceIsReadOnTheUserInterfaceThreadThatReceivesItsLines) {
    LineRecorder lines;
    usb->RegisterReadCallback(lines.callback());
    auto reader = inspect.dataReader();
    EXPECT_TRUE(ui.run([&] { return reader->ReadsOnCallingThread(); }));
    EXPECT_FALSE(reader->ReadsOnCallingThread());
    pty.write("one\ntwo\n");
    EXPECT_EQ(lines.wait_for(2), (std::vector<std::u16string>{u"one", u"two"}));
    for (const auto thread : lines.threads()) {
        EXPECT_EQ(thread, ui.id());
    }
}

// A device unplugged while the view's rounds read a stream from it: the lines that arrive are the
// first ones sent, in order and whole, all of them before the one removal callback.
TEST_F(Reading, AnUnplugWhileRoundsReadAStreamEndsItWithOneRemovalAfterTheLastLine) {
    SequenceChecker lines;
    std::atomic<int> after_removal{0};
    std::atomic<bool> removed{false};
    const auto check = lines.callback();
    usb->RegisterReadCallback([&, check](const std::u16string& line) {
        after_removal += removed.load() ? 1 : 0;
        check(line);
    });
    RemovalRecorder removals;
    usb->RegisterDeviceRemovedCallback(removals.callback([&] { removed.store(true); }));
    const std::string bytes = numbered_lines(0, 2000000);
    std::thread far_end([&] {
        try {
            for (std::size_t at = 0; at < bytes.size(); at += 4096) {
                pty.write(std::string_view(bytes).substr(at, 4096), 60s);
            }
        } catch (const std::exception&) {
            // The master was closed under the write.
        }
    });
    ASSERT_TRUE(eventually([&] { return lines.arrived.load() > 20000; }, 60s));
    pty.close_master();
    far_end.join();
    ASSERT_TRUE(removals.wait_for(1));
    ui.run([] {});
    EXPECT_EQ(removals.threads().size(), 1u);
    EXPECT_EQ(after_removal.load(), 0);
    EXPECT_FALSE(lines.out_of_order.load());
    EXPECT_FALSE(inspect.device());
}

// A main view closed while its thread reads the device hands the device back to the reactor; the
// lines go to the main view that follows, as they did before the device was read on a view.
TEST_F(Reading, AMainViewClosedWhileItReadsTheDeviceLeavesItToTheNextView) {
    LineRecorder lines;
    usb->RegisterReadCallback(lines.callback());
    pty.write("before\n");
    ASSERT_EQ(lines.wait_for(1), std::vector<std::u16string>{u"before"});
    ui.close();
    UiThread next;
    pty.write("after\n");
    EXPECT_EQ(lines.wait_for(2), (std::vector<std::u16string>{u"before", u"after"}));
    EXPECT_EQ(lines.threads().back(), next.id());
}

// A slow host that closes its view and removes its read callback from inside the callback, while
// the device streams as fast as it can: the view's thread comes back to the host (its run
// returns) although the device never stops and the reader holds a backlog, and the port still
// disconnects.
TEST_F(Reading, AViewClosedFromItsCallbackWhileTheDeviceStreamsGivesTheThreadBack) {
    // The hook makes the loop take longer over each line it drops than the device takes to
    // send one, as a slow machine or a sanitizer's build does: the reader is never empty.
    SetStepHook([](Faults::Step step) {
        if (step == Faults::Step::DropLine) {
            std::this_thread::sleep_for(20us);
        }
    });
    // The host takes its time over each line, so that the reader reads ahead of the view.
    constexpr int slow_lines = 2000;
    std::atomic<int> calls{0};
    usb->RegisterReadCallback([&](const std::u16string&) {
        if (++calls < slow_lines) {
            std::this_thread::sleep_for(20us);
            return;
        }
        Platform::CoreApplication::CloseMainView();
        usb->RemoveReadCallback();
    });
    std::atomic<bool> stop{false};
    std::thread far_end([&] {
        const std::string bytes = numbered_lines(0, 4096);
        while (!stop.load()) {
            try {
                pty.write(bytes, 1s);
            } catch (const std::exception&) {
                // Nobody read for a second: the loop is still called on to stop.
            }
        }
    });
    const bool returned = ui.wait_until_pump_returns(60s);
    SetStepHook(nullptr);
    stop.store(true);
    far_end.join();
    EXPECT_TRUE(returned) << "the view's thread never came back from its round";
    EXPECT_EQ(calls.load(), slow_lines);
    EXPECT_EQ(usb->DisconnectDevice().Status, Status::Success);
    EXPECT_TRUE(can_open(record->Id()));
}

TEST_F(Reading, APendingLoadCostsNothingWhileNothingArrives) {
    // With nothing arriving, the loop waits in one pending load; nothing is consumed or spun.
    const auto before = std::clock();
    std::this_thread::sleep_for(500ms);
    const auto used = static_cast<double>(std::clock() - before) / CLOCKS_PER_SEC;
    EXPECT_LT(used, 0.25) << "the process used CPU while idle";
    EXPECT_TRUE(inspect.backgroundReadStarted());
}

// Many devices streaming into one main view at once: every one of them keeps delivering, in
// order, while the others send as fast as they can (a round serves each ready device once).
class ReadingMany : public Lifecycle {};

TEST_F(ReadingMany, ManyDevicesStreamingIntoOneViewAreAllServedAndNoneStarves) {
    constexpr int count = 8;
    const int enough = 50000;
    const std::string bytes = numbered_lines(0, 2000000);
    std::vector<std::unique_ptr<PtyPair>> ptys;
    std::vector<std::unique_ptr<SequenceChecker>> checks;
    std::vector<std::shared_ptr<USB>> instances;
    for (int i = 0; i < count; ++i) {
        ptys.push_back(std::make_unique<PtyPair>());
        checks.push_back(std::make_unique<SequenceChecker>());
        instances.push_back(USB::Create());
        const auto record = add_port("board" + std::to_string(i), *ptys.back());
        instances.back()->RegisterReadCallback(checks.back()->callback());
        ASSERT_EQ(await(instances.back()->ConnectToDevice(record)).Status, Status::Success) << i;
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> far_ends;
    for (int i = 0; i < count; ++i) {
        far_ends.emplace_back([&, i] {
            for (std::size_t at = 0; at < bytes.size() && !stop.load(); at += 4096) {
                ptys[static_cast<std::size_t>(i)]->write(std::string_view(bytes).substr(at, 4096),
                                                         60s);
            }
        });
    }
    const bool all_served = eventually(
        [&] {
            return std::all_of(checks.begin(), checks.end(),
                               [&](const auto& c) { return c->arrived.load() >= enough; });
        },
        120s);
    stop.store(true);
    for (auto& t : far_ends) {
        t.join();
    }
    for (auto& instance : instances) {
        instance->RemoveReadCallback();
        instance->DisconnectDevice();
    }
    std::string counts;
    for (const auto& c : checks) {
        counts += std::to_string(c->arrived.load()) + " ";
        EXPECT_FALSE(c->out_of_order.load());
    }
    EXPECT_TRUE(all_served) << counts;
}

}  // namespace
}  // namespace Corvane::Testing
