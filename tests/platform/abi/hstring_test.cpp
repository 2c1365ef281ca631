// The string handles of the platform library, through their C functions.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvane/errors.h"
#include "corvane/strings.h"

namespace {

// Exercises the string handle functions through their C interface: counted handles that own a
// copy, reference handles that point at the caller's characters, duplicates, and the failure
// record kept for each thread. text_of reads a handle and checks its terminator and length on the
// way. It returns a view into the handle's own buffer, so the view must be used or copied before
// that handle is deleted. last_failure takes the thread's record and so empties it, which lets a
// test tie a code and message to the call just made.
std::u16string_view text_of(HSTRING string) {
    uint32_t length = 99;
    const char16_t* buffer = WindowsGetStringRawBuffer(string, &length);
    EXPECT_NE(buffer, nullptr);
    EXPECT_EQ(buffer[length], u'\0') << "every buffer ends in U+0000";
    EXPECT_EQ(WindowsGetStringLen(string), length);
    return {buffer, length};
}

// The code and message of the thread's last failure, taken.
std::pair<HRESULT, std::u16string> last_failure() {
    HRESULT code = 0;
    HSTRING message = nullptr;
    if (CorvaneGetLastError(&code, &message) != S_OK) {
        // No record is reported as code 0 with no text, so callers can tell it from a failure by
        // the code.
        return {0, u""};
    }
    // The text is copied out first, because text_of only views the buffer that the next line gives
    // up.
    std::u16string text(text_of(message));
    WindowsDeleteString(message);
    return {code, text};
}

TEST(Hstring, CountedStringsCopyAnyCharactersIncludingNul) {
    // The explicit length 3 keeps the embedded U+0000; without it the literal would end after "a".
    // The 70000 characters go past what a 16-bit length could hold.
    const std::vector<std::u16string> texts = {u"a",
                                               u"Corvane.USB",
                                               std::u16string(u"a\0b", 3),
                                               std::u16string(1, u'\0'),
                                               u"\U0001F600 \u00e9",
                                               std::u16string(70000, u'x')};
    for (const auto& text : texts) {
        std::u16string source = text;
        HSTRING string = nullptr;
        ASSERT_EQ(WindowsCreateString(source.data(), static_cast<uint32_t>(source.size()), &string),
                  S_OK);
        ASSERT_NE(string, nullptr);
        // The handle owns a copy: the caller's characters may change at once.
        source.assign(source.size(), u'z');
        EXPECT_EQ(text_of(string), text);
        EXPECT_NE(WindowsGetStringRawBuffer(string, nullptr), source.data());
        EXPECT_EQ(WindowsDeleteString(string), S_OK);
    }
}

TEST(Hstring, TheEmptyStringIsTheNullHandle) {
    // The handle starts as a non-null value that is no string, so finding null afterwards proves
    // the call wrote it.
    HSTRING string = reinterpret_cast<HSTRING>(&string);
    EXPECT_EQ(WindowsCreateString(u"ignored", 0, &string), S_OK);
    EXPECT_EQ(string, nullptr);
    EXPECT_EQ(WindowsCreateString(nullptr, 0, &string), S_OK);
    EXPECT_EQ(string, nullptr);
    HSTRING_HEADER header;
    EXPECT_EQ(WindowsCreateStringReference(u"", 0, &header, &string), S_OK);
    EXPECT_EQ(string, nullptr);
    EXPECT_EQ(text_of(nullptr), u"");
    EXPECT_EQ(WindowsGetStringLen(nullptr), 0u);
    EXPECT_EQ(WindowsDeleteString(nullptr), S_OK);
    HSTRING copy = reinterpret_cast<HSTRING>(&copy);
    EXPECT_EQ(WindowsDuplicateString(nullptr, &copy), S_OK);
    EXPECT_EQ(copy, nullptr);
}

struct refusal {
    const char* what;
    HRESULT code;
    HRESULT (*call)();
};

TEST(Hstring, BadArgumentsAreRefusedWithACodeAndAMessage) {
    // These are static so that the lambdas below can use them without a capture; a lambda that
    // captures would not convert to the plain function pointer in refusal.
    static HSTRING_HEADER header;
    // Passing length 2 leaves u'c' at index 2, where a reference needs its U+0000.
    static const char16_t unterminated[3] = {u'a', u'b', u'c'};
    const std::vector<refusal> cases = {
        {"create without a location", E_INVALIDARG,
         [] { return WindowsCreateString(u"a", 1, nullptr); }},
        {"create without characters", E_POINTER,
         [] {
             HSTRING s = nullptr;
             return WindowsCreateString(nullptr, 3, &s);
         }},
        {"reference without a header", E_INVALIDARG,
         [] {
             HSTRING s = nullptr;
             return WindowsCreateStringReference(u"a", 1, nullptr, &s);
         }},
        {"reference without a location", E_INVALIDARG,
         [] { return WindowsCreateStringReference(u"a", 1, &header, nullptr); }},
        {"reference without characters", E_POINTER,
         [] {
             HSTRING s = nullptr;
             return WindowsCreateStringReference(nullptr, 2, &header, &s);
         }},
        {"reference not followed by U+0000", E_INVALIDARG,
         [] {
             HSTRING s = nullptr;
             return WindowsCreateStringReference(unterminated, 2, &header, &s);
         }},
        {"duplicate without a location", E_INVALIDARG,
         [] { return WindowsDuplicateString(nullptr, nullptr); }},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), c.code) << c.what;
        // Taking the record after each call keeps one case's failure from satisfying the next.
        const auto [code, message] = last_failure();
        EXPECT_EQ(code, c.code) << c.what;
        EXPECT_FALSE(message.empty()) << c.what;
    }
}

TEST(Hstring, ReferenceHandlesPointAtTheCallersCharactersAndDuplicateAsCopies) {
    std::u16string text = u"line one";
    HSTRING_HEADER header;
    HSTRING reference = nullptr;
    ASSERT_EQ(WindowsCreateStringReference(text.c_str(), static_cast<uint32_t>(text.size()),
                                           &header, &reference),
              S_OK);
    EXPECT_EQ(WindowsGetStringRawBuffer(reference, nullptr), text.c_str());
    HSTRING copy = nullptr;
    ASSERT_EQ(WindowsDuplicateString(reference, &copy), S_OK);
    // A counted string would give the same handle back here; a reference must not, since its
    // characters belong to the caller.
    EXPECT_NE(copy, reference);
    // Deleting a reference handle does nothing; the copy outlives the characters.
    EXPECT_EQ(WindowsDeleteString(reference), S_OK);
    EXPECT_EQ(text_of(reference), u"line one");
    // The new text has the same length, so it overwrites the characters the reference points at,
    // and only a real copy still reads "line one".
    text.assign(text.size(), u'-');
    EXPECT_EQ(text_of(copy), u"line one");
    WindowsDeleteString(copy);
}

TEST(Hstring, DuplicatesOfACountedStringShareItUntilTheLastDelete) {
    HSTRING first = nullptr;
    ASSERT_EQ(WindowsCreateString(u"shared", 6, &first), S_OK);
    HSTRING second = nullptr;
    ASSERT_EQ(WindowsDuplicateString(first, &second), S_OK);
    EXPECT_EQ(second, first);
    WindowsDeleteString(first);
    EXPECT_EQ(text_of(second), u"shared");
    // Each successful create or duplicate is paired with one delete, even though both handles have
    // the same value.
    WindowsDeleteString(second);
}

TEST(LastError, IsPerThreadTakenOnceAndKeptBySuccessfulCalls) {
    // Drains failures that earlier tests left on this thread. Null locations are accepted here,
    // and the record is still taken.
    while (CorvaneGetLastError(nullptr, nullptr) == S_OK) {
    }
    // Both locations start out non-zero, so the checks show that S_FALSE clears them too.
    HRESULT code = 1;
    HSTRING message = reinterpret_cast<HSTRING>(&code);
    EXPECT_EQ(CorvaneGetLastError(&code, &message), S_FALSE);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(message, nullptr);

    EXPECT_EQ(WindowsCreateString(nullptr, 1, &message), E_POINTER);
    // A successful call in between leaves the record alone.
    HSTRING ok = nullptr;
    EXPECT_EQ(WindowsCreateString(u"x", 1, &ok), S_OK);
    WindowsDeleteString(ok);
    std::pair<HRESULT, std::u16string> other_thread{1, u"?"};
    // The join comes before other_thread is read, so the lambda's write through its reference has
    // finished. The starting values 1 and "?" would show up if it had not run.
    std::thread([&] { other_thread = last_failure(); }).join();
    EXPECT_EQ(other_thread.first, 0) << "another thread has no failure of its own";
    const auto [recorded, text] = last_failure();
    EXPECT_EQ(recorded, E_POINTER);
    EXPECT_EQ(text, u"WindowsCreateString was given no characters");
    // last_failure took the record just above, so a second request finds nothing.
    EXPECT_EQ(CorvaneGetLastError(nullptr, nullptr), S_FALSE);
}

}  // namespace
