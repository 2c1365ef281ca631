// The C++ projection (corvane/corvane.hpp): text conversion, string and interface ownership,
// failures, host callbacks, and waits on the real component loaded with dlopen.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <coroutine>
#include <future>
#include <thread>

#include "corvane/corvane.hpp"
#include "tests/support/utf8_cases.h"
#include "tests/support/virtual_ports.h"

namespace Corvane::Testing {
namespace {

using namespace std::chrono_literals;

// The projection converts by the same policy as the platform, and passes the same cases.
TEST(ProjectionText, WellFormedTextConvertsBothWaysUnchanged) {
    for (const auto& c : well_formed_text) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(corvane::to_utf16(c.utf8), c.utf16);
        EXPECT_EQ(corvane::to_utf8(c.utf16), c.utf8);
    }
}

TEST(ProjectionText, IllFormedUtf8BecomesOneReplacementCharacterPerMaximalSubpart) {
    for (const auto& c : ill_formed_utf8) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(corvane::to_utf16(c.utf8), c.utf16);
    }
}

TEST(ProjectionText, UnpairedSurrogatesBecomeReplacementCharacters) {
    for (const auto& c : unpaired_surrogates) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(corvane::to_utf8(c.utf16), c.utf8);
    }
}

TEST(ProjectionText, ReceivedBytesUndoTheComponentsOneCharacterPerByte) {
    const std::u16string line = {u'a', 0x00, 0xC3, 0xA9, 0xFF};
    EXPECT_EQ(corvane::received_bytes(line), std::string("a\0\xc3\xa9\xff", 5));
    // A character past U+00FF cannot come from the device; it is kept, as UTF-8.
    EXPECT_EQ(corvane::received_bytes(u"x\u20ac"), "x\xe2\x82\xac");
}

TEST(ProjectionString, OwnsItsHandleAndMovesIt) {
    corvane::hstring text(
        std::string_view("Gr\xc3\xbc\xc3\x9f"
                         "e"));
    EXPECT_EQ(text.u16(), u"Gr\u00fc\u00dfe");
    EXPECT_EQ(WindowsGetStringLen(text.get()), 5u);
    const HSTRING handle = text.get();
    corvane::hstring moved(std::move(text));
    EXPECT_EQ(moved.get(), handle);
    EXPECT_EQ(text.get(), nullptr);  // NOLINT(bugprone-use-after-move): the moved-from is empty
    EXPECT_EQ(text.utf8(), "");

    // take() adopts a handle a call answered; detach() hands it back out.
    HSTRING copy = nullptr;
    ASSERT_EQ(WindowsDuplicateString(moved.get(), &copy), S_OK);
    corvane::hstring adopted = corvane::hstring::take(copy);
    EXPECT_EQ(adopted.utf8(),
              "Gr\xc3\xbc\xc3\x9f"
              "e");
    HSTRING out = adopted.detach();
    EXPECT_EQ(adopted.get(), nullptr);
    WindowsDeleteString(out);

    // The empty string is the null handle, and a text with U+0000 keeps its length.
    EXPECT_EQ(corvane::hstring(std::u16string_view()).get(), nullptr);
    EXPECT_EQ(corvane::hstring(std::u16string_view(u"a\0b", 3)).view(),
              std::u16string_view(u"a\0b", 3));
}

TEST(ProjectionFailure, CarriesTheCodeAndThePlatformsMessage) {
    HSTRING string = nullptr;
    const HRESULT code = WindowsCreateString(nullptr, 3, &string);
    ASSERT_TRUE(CORVANE_FAILED(code));
    try {
        corvane::check(code);
        FAIL() << "check did not throw";
    } catch (const corvane::hresult_error& e) {
        EXPECT_EQ(e.code(), code);
        EXPECT_STRNE(e.what(), "");
    }
    // A code with no recorded message still gets one that names it: the table's description
    // and name, or its value alone when the table does not hold it.
    try {
        corvane::check(E_NOTIMPL);
        FAIL() << "check did not throw";
    } catch (const corvane::hresult_error& e) {
        EXPECT_EQ(e.code(), E_NOTIMPL);
        EXPECT_STREQ(e.what(), "Not implemented (E_NOTIMPL, 0x80004001)");
    }
    try {
        corvane::check(CORVANE_HRESULT(0x8AB00001u));
        FAIL() << "check did not throw";
    } catch (const corvane::hresult_error& e) {
        EXPECT_STREQ(e.what(), "Corvane call failed with HRESULT 0x8AB00001");
    }
    EXPECT_NO_THROW(corvane::check(S_FALSE));
}

// A counted object standing in for any Corvane interface: it counts AddRef and Release so that
// the owner's bookkeeping can be checked exactly, which no real object lets a test observe.
struct Counted {
    const IUnknownVtbl* lpVtbl;
    int references = 1;
    static HRESULT query(IUnknown* This, const GUID*, void** object) {
        reinterpret_cast<Counted*>(This)->references++;
        *object = This;
        return S_OK;
    }
    static uint32_t add(IUnknown* This) {
        return static_cast<uint32_t>(++reinterpret_cast<Counted*>(This)->references);
    }
    static uint32_t release(IUnknown* This) {
        return static_cast<uint32_t>(--reinterpret_cast<Counted*>(This)->references);
    }
    static constexpr IUnknownVtbl table = {&query, &add, &release};
    Counted() : lpVtbl(&table) {}
    IUnknown* abi() { return reinterpret_cast<IUnknown*>(this); }
};

TEST(ProjectionPointer, HoldsExactlyOneReferencePerOwner) {
    Counted object;  // one reference: the test's
    {
        auto owner = corvane::com_ptr<IUnknown>::copy(object.abi());
        EXPECT_EQ(object.references, 2);
        auto second = owner;
        EXPECT_EQ(object.references, 3);
        auto third = std::move(second);
        EXPECT_EQ(object.references, 3);
        EXPECT_FALSE(second);  // NOLINT(bugprone-use-after-move)
        third = owner;         // self-consistent assignment: one released, one added
        EXPECT_EQ(object.references, 3);
        third = nullptr;
        EXPECT_EQ(object.references, 2);
        auto other = owner.as<IUnknown>(IID_IUnknown);
        EXPECT_EQ(object.references, 3);
        *other.put() = nullptr;  // put() released what it held
        EXPECT_EQ(object.references, 2);
    }
    EXPECT_EQ(object.references, 1);
    object.references++;  // a reference a call answered
    { auto taken = corvane::com_ptr<IUnknown>::take(object.abi()); }
    EXPECT_EQ(object.references, 1);
}

TEST(ProjectionCallback, AnswersItsInterfacesAndDiesWithItsLastReference) {
    // The callable holds a token; the token dies with the callable, when the object does.
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = token;
    auto* object = new corvane::detail::read_callback([token](std::u16string_view line) {
        if (line == u"fail") {
            throw std::runtime_error("host failure");
        }
    });
    token.reset();
    Corvane_ReadCallback* abi = object->abi();
    void* answered = nullptr;
    for (const GUID* iid : {&IID_IUnknown, &IID_IAgileObject, &IID_Corvane_ReadCallback}) {
        ASSERT_EQ(abi->lpVtbl->QueryInterface(abi, iid, &answered), S_OK);
        EXPECT_EQ(answered, abi);
        abi->lpVtbl->Release(abi);
    }
    EXPECT_EQ(abi->lpVtbl->QueryInterface(abi, &IID_Corvane_DeviceRemovedCallback, &answered),
              E_NOINTERFACE);
    EXPECT_EQ(answered, nullptr);

    corvane::hstring ok(std::string_view("ok"));
    corvane::hstring fail(std::string_view("fail"));
    EXPECT_EQ(abi->lpVtbl->Invoke(abi, ok.get()), S_OK);
    // A throwing callable never unwinds through the table: the call answers a failure code.
    EXPECT_EQ(abi->lpVtbl->Invoke(abi, fail.get()), E_FAIL);

    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(abi->lpVtbl->Release(abi), 0u);
    EXPECT_TRUE(watch.expired());
}

/// The component, loaded as a host loads it, with one virtual board on a pty.
class ProjectionComponent : public ::testing::Test {
  protected:
    ProjectionComponent() { folder.add("board", pty); }

    VirtualPortsFolder folder;
    PtyPair pty;
    corvane::component_library library{CORVANE_COMPONENT_PATH};
};

TEST_F(ProjectionComponent, BlockingWaitAnswersTheDeviceMap) {
    auto usb = corvane::usb::activate(library);
    const corvane::device_map map = usb.get_device_list().wait();
    ASSERT_EQ(map.size(), 1u);
    const auto entries = map.entries();
    EXPECT_EQ(entries[0].first, "Port: " + pty.slave_path());
    EXPECT_EQ(entries[0].second.id(), folder.entry_path("board"));
    EXPECT_TRUE(map.lookup("Port: " + pty.slave_path()));
    EXPECT_FALSE(map.lookup("Port: /dev/none"));
    EXPECT_FALSE(entries[0].second.property("NoSuchProperty"));
}

// A coroutine that starts at once and is never awaited; it reports through a promise.
struct detached {
    struct promise_type {
        detached get_return_object() { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() {}
        void unhandled_exception() { std::terminate(); }
    };
};

detached list_ports(corvane::usb usb, std::promise<std::pair<uint32_t, std::thread::id>>& out) {
    const corvane::device_map map = co_await usb.get_device_list();
    out.set_value({map.size(), std::this_thread::get_id()});
}

TEST_F(ProjectionComponent, CoAwaitResumesWithTheAnswer) {
    std::promise<std::pair<uint32_t, std::thread::id>> answer;
    auto result = answer.get_future();
    list_ports(corvane::usb::activate(library), answer);
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(result.get().first, 1u);
}

TEST_F(ProjectionComponent, MainViewWaitDeliversLinesOnItsThread) {
    corvane::main_view view;
    auto usb = corvane::usb::activate(library);
    std::vector<std::u16string> lines;
    std::vector<std::thread::id> threads;
    ASSERT_TRUE(usb.register_read_callback([&](std::u16string_view line) {
                       lines.emplace_back(line);
                       threads.push_back(std::this_thread::get_id());
                   })
                    .succeeded());
    const auto map = view.wait(usb.get_device_list());
    const corvane::result connected = view.wait(usb.connect(map.entries().at(0).second));
    ASSERT_TRUE(connected.succeeded()) << connected.message();
    EXPECT_EQ(connected.payload, u"Connected");

    const corvane::result written = view.wait(usb.write("h\xc3\xa9llo"));
    EXPECT_TRUE(written.succeeded()) << written.message();
    EXPECT_EQ(pty.read(7), "h\xc3\xa9llo\n");

    pty.write("one\r\ntw\xc3\xb6\n");
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (lines.size() < 2 && std::chrono::steady_clock::now() < until) {
        view.pump_for(50ms);
    }
    // The component delivers each received byte as one character (U+0000 to U+00FF), with no
    // decoding; received_bytes gives the bytes back, here the UTF-8 the device sent.
    EXPECT_EQ(lines, (std::vector<std::u16string>{u"one", u"tw\u00c3\u00b6"}));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(corvane::received_bytes(lines[1]), "tw\xc3\xb6");
    for (const auto& id : threads) {
        EXPECT_EQ(id, std::this_thread::get_id());
    }
    EXPECT_EQ(usb.disconnect().payload, u"Device has been disconnencted");
    const corvane::result again = usb.disconnect();
    EXPECT_FALSE(again.succeeded());
    EXPECT_EQ(again.message(), "Device was not connected");
}

TEST_F(ProjectionComponent, PumpingForAMillisecondAtATimeStillDeliversLines) {
    corvane::main_view view;
    auto usb = corvane::usb::activate(library);
    std::vector<std::u16string> lines;
    ASSERT_TRUE(
        usb.register_read_callback([&](std::u16string_view line) { lines.emplace_back(line); })
            .succeeded());
    const auto map = view.wait(usb.get_device_list());
    ASSERT_TRUE(view.wait(usb.connect(map.entries().at(0).second)).succeeded());
    pty.write("tick\n");
    // A host that pumps in slices of a millisecond (between frames, say) must still see them.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (lines.empty() && std::chrono::steady_clock::now() < until) {
        view.pump_for(1ms);
    }
    EXPECT_EQ(lines, std::vector<std::u16string>{u"tick"});
    usb.disconnect();
}

TEST_F(ProjectionComponent, PumpUntilGivesUpAtItsTimeoutAndTheOperationLivesOn) {
    corvane::main_view view;
    auto usb = corvane::usb::activate(library);
    auto list = usb.get_device_list();
    // Either the listing has already finished, or it finishes later; a zero timeout never
    // waits, and the handler that pump_until installed may still run after it returned.
    const bool finished = view.pump_until(list, 0ms);
    if (!finished) {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (!list.done() && std::chrono::steady_clock::now() < until) {
            view.pump_for(20ms);
        }
    }
    EXPECT_EQ(list.get().size(), 1u);
}

// A host that sends lines from the main view's thread without looking at their answers gets
// them sent together: the first goes out at once, the lines after it wait in the writer until
// the view's next round and then leave in one store. Every line still arrives whole and in
// order, each answer says its own count, and a host that looks at each answer before the next
// line has every line sent inside its write, as before.
TEST_F(ProjectionComponent, LinesSentWithoutLookingAtTheirAnswersLeaveTogether) {
    corvane::main_view view;
    auto usb = corvane::usb::activate(library);
    const auto map = view.wait(usb.get_device_list());
    ASSERT_TRUE(view.wait(usb.connect(map.entries().at(0).second)).succeeded());

    std::vector<corvane::result_operation> sent;
    std::string expected;
    for (int i = 0; i < 100; ++i) {
        const std::string line = "line " + std::to_string(i);
        sent.push_back(usb.write(line));
        expected += line + "\n";
    }
    // Only now does the host look: the first was sent inside its write, some of the others wait
    // for the view's round, and no more than a bounded batch of them.
    EXPECT_TRUE(sent.front().done());
    const auto waiting = std::count_if(
        sent.begin(), sent.end(), [](const corvane::result_operation& w) { return !w.done(); });
    EXPECT_GT(waiting, 0);
    EXPECT_LE(waiting, 64);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        ASSERT_TRUE(view.pump_until(sent[i], 20s)) << "line " << i << " was never answered";
        const corvane::result answer = sent[i].get();
        EXPECT_TRUE(answer.succeeded()) << answer.message();
        EXPECT_EQ(answer.message(),
                  std::to_string(("line " + std::to_string(i)).size()) + " bytes written");
    }
    EXPECT_EQ(pty.read(expected.size()), expected);

    for (int i = 0; i < 5; ++i) {
        auto written = usb.write("awaited");
        EXPECT_TRUE(written.done()) << "a line after a looked-at answer waited";
    }
    EXPECT_EQ(pty.read(5 * 8), "awaited\nawaited\nawaited\nawaited\nawaited\n");

    // Lines still waiting for the view's round when the host disconnects are sent first.
    auto first = usb.write("before");
    auto held = usb.write("disconnect");
    EXPECT_EQ(usb.disconnect().payload, u"Device has been disconnencted");
    EXPECT_EQ(pty.read(18), "before\ndisconnect\n");
    ASSERT_TRUE(view.pump_until(held, 20s));
    EXPECT_EQ(held.get().message(), "10 bytes written");
    EXPECT_TRUE(first.get().succeeded());
}

}  // namespace
}  // namespace Corvane::Testing
