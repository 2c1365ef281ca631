#include <sys/ioctl.h>

#include <latch>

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
    SetStepHook([&](std::string_view step) {
        if (step == "DropLine") {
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
    // The hook runs on the read loop after its test of the callback and before the delivery is
    // scheduled: the host removing its callback just then.
    SetStepHook([&](std::string_view step) {
        if (step == "DeliverLine" && deliveries++ == 0) {
            usb->RemoveReadCallback();
        }
    });
    pty.write("dropped\n");
    ASSERT_TRUE(eventually([&] { return deliveries.load() == 1; }));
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

TEST_F(Reading, AnOldLoopEndingLateDoesNotStopTheNewConnectionsLoop) {
    std::latch reconnected(1);
    std::atomic<int> ends{0};
    // The hook holds the first loop at its end until the next connection's loop runs: a load
    // on a closed reader that completes late.
    SetStepHook([&](std::string_view step) {
        if (step == "EndReadLoop" && ends++ == 0) {
            reconnected.wait();
        }
    });
    ASSERT_EQ(usb->DisconnectDevice().Status, Status::Success);
    ASSERT_EQ(connect(record).Status, Status::Success);
    reconnected.count_down();
    ASSERT_TRUE(eventually([&] { return ends.load() >= 1; }));
    LineRecorder lines;
    usb->RegisterReadCallback(lines.callback());
    pty.write("still reading\n");
    EXPECT_EQ(lines.wait_for(1), std::vector<std::u16string>{u"still reading"});
    EXPECT_TRUE(inspect.backgroundReadStarted());
    SetStepHook(nullptr);
}

TEST_F(Reading, APendingLoadCostsNothingWhileNothingArrives) {
    // With nothing arriving, the loop waits in one pending load; nothing is consumed or spun.
    const auto before = std::clock();
    std::this_thread::sleep_for(500ms);
    const auto used = static_cast<double>(std::clock() - before) / CLOCKS_PER_SEC;
    EXPECT_LT(used, 0.25) << "the process used CPU while idle";
    EXPECT_TRUE(inspect.backgroundReadStarted());
}

}  // namespace
}  // namespace Corvane::Testing
