#include "platform/runtime/text.h"

#include <gtest/gtest.h>

namespace Corvane::Platform {
namespace {

TEST(Text, RoundTripsEveryPlane) {
    const std::u16string text = u"abc \u00e9 \u20ac \U0001F600";
    EXPECT_EQ(to_utf8(text), "abc \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80");
    EXPECT_EQ(to_utf16(to_utf8(text)), text);
}

TEST(Text, UnpairedSurrogatesBecomeReplacementCharacters) {
    const struct {
        std::u16string in;
        std::string out;
    } cases[] = {
        {std::u16string(1, char16_t(0xD800)), "\xEF\xBF\xBD"},
        {std::u16string(1, char16_t(0xDC00)) + u"a",
         "\xEF\xBF\xBD"
         "a"},
        {u"a" + std::u16string(1, char16_t(0xD83D)) + u"b",
         "a\xEF\xBF\xBD"
         "b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_utf8(c.in), c.out);
    }
}

TEST(Text, MalformedUtf8BecomesReplacementCharacters) {
    EXPECT_EQ(to_utf16("\xC3"), u"\uFFFD");
    EXPECT_EQ(to_utf16("\xC0\xAF"), u"\uFFFD");
    EXPECT_EQ(to_utf16("a\xFF"
                       "b"),
              u"a\uFFFDb");
    EXPECT_EQ(to_utf16(std::string("\0x", 2)), std::u16string(u"\0x", 2));
}

}  // namespace
}  // namespace Corvane::Platform
