/*
 * Checks the UTF-8 and UTF-16 conversions against shared case tables, and that utf8_length agrees
 * with the size of the text to_utf8 must yield.
 */
#include "platform/runtime/text.h"

#include <gtest/gtest.h>

#include "tests/support/utf8_cases.h"

namespace Corvane::Platform {
namespace {

using Testing::ill_formed_utf8;
using Testing::unpaired_surrogates;
using Testing::well_formed_text;

TEST(Text, WellFormedTextConvertsBothWaysUnchanged) {
    for (const auto& c : well_formed_text) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(to_utf16(c.utf8), c.utf16);
        EXPECT_EQ(to_utf8(c.utf16), c.utf8);
        EXPECT_EQ(utf8_length(c.utf16), c.utf8.size());
    }
}

TEST(Text, IllFormedUtf8BecomesOneReplacementCharacterPerMaximalSubpart) {
    for (const auto& c : ill_formed_utf8) {
        SCOPED_TRACE(c.what);
        // One direction only: replacement discards the original bytes, so converting back could
        // not restore them.
        EXPECT_EQ(to_utf16(c.utf8), c.utf16);
    }
}

TEST(Text, UnpairedSurrogatesBecomeReplacementCharacters) {
    for (const auto& c : unpaired_surrogates) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(to_utf8(c.utf16), c.utf8);
        // The length counts replacements too: a lone surrogate, one UTF-16 unit, takes three bytes
        // as U+FFFD.
        EXPECT_EQ(utf8_length(c.utf16), c.utf8.size());
    }
}

}  // namespace
}  // namespace Corvane::Platform
