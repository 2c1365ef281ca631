// The component's callables over a host's callback objects: what they hold, what they hand the
// host, and what a host's failure becomes.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <span>
#include <vector>

#include "boundary/abi_types.h"
#include "boundary/host_callbacks.h"
#include "platform/runtime/thread_pool.h"
#include "tests/support/host_objects.h"

namespace Corvane::Boundary {
namespace {

using Corvane::Testing::counting_removed_callback;
using Corvane::Testing::recording_read_callback;
using Corvane::Testing::recording_read_lines_callback;

// The host object's reference count starts at 1, the test's own; the rise and fall from there
// shows what the callables hold.
TEST(HostCallbacks, AReadCallbackGetsEachLineAsAReferenceToTheComponentsText) {
    recording_read_callback host;
    {
        ReadCallback callable = read_callback_of(&host.iface);
        EXPECT_EQ(host.refs, 2) << "the callable holds the host object";
        // The length is explicit because construction from a bare literal would stop at the
        // embedded null and leave just "a". The text is 8 units long with the null counted.
        const std::u16string line(u"a\0b line", 8);
        callable(line);
        callable(u"");
        // A copied callable takes a reference of its own, so the count goes from 2 to 3 and either
        // copy may outlive the other.
        ReadCallback copy = callable;
        EXPECT_EQ(host.refs, 3);
    }
    // Both callables ended with the scope, and each gave its reference back.
    EXPECT_EQ(host.refs, 1);
    ASSERT_EQ(host.lines.size(), 2u);
    EXPECT_EQ(host.lines[0], std::u16string(u"a\0b line", 8));
    EXPECT_TRUE(host.reference_handles[0]);
    EXPECT_EQ(host.lines[1], u"");
}

TEST(HostCallbacks, AReadLinesCallbackGetsADeliveryAsOneTextOfLinesEachEndedByALineFeed) {
    recording_read_lines_callback host;
    // The host passes its object typed as a plain read callback; read_lines_callback_of has to
    // find out from the object itself whether it takes whole deliveries.
    auto* as_read_callback = reinterpret_cast<Corvane_ReadCallback*>(&host.iface);
    {
        ReadLinesCallback callable = read_lines_callback_of(as_read_callback);
        ASSERT_TRUE(callable);
        EXPECT_EQ(host.refs, 2) << "the callable holds the host object";
        // Joined, these become "one\n" (4 units), "\n" (1) and "a\0b\n" (4), 9 in all. The empty
        // line survives as a lone line feed, and the null inside the third does not cut the text
        // short.
        const std::vector<std::u16string> lines = {u"one", u"", std::u16string(u"a\0b", 3)};
        callable(lines);
        // Leaves only the third line, so the host should get 4 units and a count of 1.
        callable(std::span(lines).subspan(2));
        // An empty delivery is still passed on, as an empty text with a count of 0; the count
        // tells it apart from one empty line, which would be "\n" with a count of 1.
        callable({});
    }
    EXPECT_EQ(host.refs, 1);
    ASSERT_EQ(host.texts.size(), 3u);
    EXPECT_EQ(host.texts[0], std::u16string(u"one\n\na\0b\n", 9));
    EXPECT_EQ(host.counts[0], 3u);
    EXPECT_TRUE(host.reference_handles[0]);
    EXPECT_EQ(host.texts[1], std::u16string(u"a\0b\n", 4));
    EXPECT_EQ(host.counts[1], 1u);
    EXPECT_EQ(host.texts[2], u"");
    EXPECT_EQ(host.counts[2], 0u);
}

TEST(HostCallbacks, AnObjectThatAnswersOnlyTheReadCallbackHasNoReadLinesShape) {
    recording_read_callback per_line;
    EXPECT_FALSE(read_lines_callback_of(&per_line.iface));
    EXPECT_FALSE(read_lines_callback_of(nullptr));
    // A refused object must be left with no extra reference, or the host could never free it.
    EXPECT_EQ(per_line.refs, 1);
}

// Each host object answers a different code, so a callable that raised a fixed code, or another's,
// would be caught. ADD_FAILURE covers the case where the callable swallows the code and returns
// normally.
TEST(HostCallbacks, AFailureCodeFromTheHostIsRaisedWithThatCode) {
    recording_read_callback reader;
    reader.answer = E_ACCESSDENIED;
    counting_removed_callback removed;
    removed.answer = E_UNEXPECTED;
    recording_read_lines_callback lines_reader;
    lines_reader.answer = E_OUTOFMEMORY;
    ReadCallback read = read_callback_of(&reader.iface);
    ReadLinesCallback read_lines =
        read_lines_callback_of(reinterpret_cast<Corvane_ReadCallback*>(&lines_reader.iface));
    DeviceRemovedCallback gone = device_removed_callback_of(&removed.iface);
    try {
        const std::vector<std::u16string> lines = {u"line"};
        read_lines(lines);
        ADD_FAILURE() << "no failure raised";
    } catch (const Platform::hresult_error& failure) {
        EXPECT_EQ(failure.code(), E_OUTOFMEMORY);
    }
    try {
        read(u"line");
        ADD_FAILURE() << "no failure raised";
    } catch (const Platform::hresult_error& failure) {
        EXPECT_EQ(failure.code(), E_ACCESSDENIED);
    }
    try {
        gone();
        ADD_FAILURE() << "no failure raised";
    } catch (const Platform::hresult_error& failure) {
        EXPECT_EQ(failure.code(), E_UNEXPECTED);
    }
    // The failing call did reach the host, and was made once, without a retry.
    EXPECT_EQ(removed.calls, 1);
}

// Null yields an empty callable, while an object of the wrong kind throws. This differs from
// read_lines_callback_of, which answers an empty callable for an object lacking its shape, so that
// a caller can fall back to the per-line callback.
TEST(HostCallbacks, NullIsNoCallbackAndAnObjectOfAnotherKindIsRefused) {
    EXPECT_FALSE(read_callback_of(nullptr));
    EXPECT_FALSE(device_removed_callback_of(nullptr));
    counting_removed_callback removed;
    recording_read_callback reader;
    EXPECT_THROW(read_callback_of(reinterpret_cast<Corvane_ReadCallback*>(&removed.iface)),
                 Platform::hresult_error);
    EXPECT_THROW(
        device_removed_callback_of(reinterpret_cast<Corvane_DeviceRemovedCallback*>(&reader.iface)),
        Platform::hresult_error);
    // Refusal by exception must also leave the counts where they began.
    EXPECT_EQ(removed.refs, 1);
    EXPECT_EQ(reader.refs, 1);
}

// The reactor's thread waits on every device, and host code there would hold all of them up: in
// a build that checks threads, each callable ends the process, naming itself, when it is called
// there. The child of each death test calls one on the reactor's thread; a callable that let the
// call through would return, and the child end normally.
TEST(HostCallbacksDeathTest, EachCallableEndsTheProcessWhenCalledOnTheReactorsThread) {
#if CORVANE_CHECK_THREADS
    // The threadsafe style runs the test binary afresh for each child, instead of only forking a
    // process whose other threads would be missing.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Blocks until the posted call has returned, so the references captured by the lambdas stay
    // valid while the reactor's thread uses them.
    const auto on_reactor = [](const std::function<void()>& call) {
        std::promise<void> returned;
        Platform::post_to_reactor([&] {
            call();
            returned.set_value();
        });
        returned.get_future().wait();
    };
    // The host object and callable are built inside the statement, so they exist in the child
    // alone. The message is matched against the child's error output, so a death for some other
    // reason does not pass.
    EXPECT_DEATH(
        {
            recording_read_callback host;
            const auto callable = read_callback_of(&host.iface);
            on_reactor([&] { callable(u"line"); });
        },
        "the host's read callback called on the reactor's thread");
    EXPECT_DEATH(
        {
            recording_read_lines_callback host;
            const auto callable =
                read_lines_callback_of(reinterpret_cast<Corvane_ReadCallback*>(&host.iface));
            const std::vector<std::u16string> lines = {u"line"};
            on_reactor([&] { callable(lines); });
        },
        "the host's read-lines callback called on the reactor's thread");
    EXPECT_DEATH(
        {
            counting_removed_callback host;
            const auto callable = device_removed_callback_of(&host.iface);
            on_reactor([&] { callable(); });
        },
        "the host's device removed callback called on the reactor's thread");
#else
    // Without the check the callables would simply return and each child would end normally,
    // failing the death tests, so they are skipped.
    GTEST_SKIP() << "this build does not check threads (CORVANE_CHECK_THREADS is off)";
#endif
}

}  // namespace
}  // namespace Corvane::Boundary
