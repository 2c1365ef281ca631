#pragma once

// Texts and what each converts to, for both converters between UTF-8 and UTF-16: the platform's
// and the C++ projection's, which hosts compile on their own. Both follow one policy. Ill-formed
// UTF-8 becomes one U+FFFD for each maximal subpart: the longest start of a well-formed sequence
// that the next byte does not continue, or a single byte that starts none. A lead's second byte
// already tells an overlong form (after E0, F0), an encoded surrogate (after ED) or a value past
// U+10FFFF (after F4), so those give one U+FFFD per byte, a truncated sequence one in all. An
// unpaired UTF-16 surrogate becomes one U+FFFD.

#include <string_view>

namespace Corvane::Testing {

using namespace std::string_view_literals;

struct text_case {
    const char* what;
    std::string_view utf8;
    std::u16string_view utf16;
};

/// Well-formed text: converts to the other form and back unchanged.
inline constexpr text_case well_formed_text[] = {
    {"empty", ""sv, u""sv},
    {"ASCII", "ping"sv, u"ping"sv},
    {"an embedded NUL", "a\0b"sv, u"a\0b"sv},
    {"the last one-byte character", "\x7f"sv, u"\u007f"sv},
    {"the first two-byte character", "\xc2\x80"sv, u"\u0080"sv},
    {"a two-byte character", "\xc3\xbc"sv, u"\u00fc"sv},
    {"the last two-byte character", "\xdf\xbf"sv, u"\u07ff"sv},
    {"the first three-byte character", "\xe0\xa0\x80"sv, u"\u0800"sv},
    {"a three-byte character", "\xe2\x82\xac"sv, u"\u20ac"sv},
    {"the last character before the surrogates", "\xed\x9f\xbf"sv, u"\ud7ff"sv},
    {"the first character after the surrogates", "\xee\x80\x80"sv, u"\ue000"sv},
    {"the replacement character itself", "\xef\xbf\xbd"sv, u"\ufffd"sv},
    {"the last three-byte character", "\xef\xbf\xbf"sv, u"\uffff"sv},
    {"the first four-byte character", "\xf0\x90\x80\x80"sv, u"\U00010000"sv},
    {"a four-byte character", "\xf0\x9f\x94\x8c"sv, u"\U0001F50C"sv},
    {"the last character", "\xf4\x8f\xbf\xbf"sv, u"\U0010FFFF"sv},
    {"every length in a row", "a \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"sv,
     u"a \u00e9 \u20ac \U0001F600"sv},
};

/// Ill-formed UTF-8 and the UTF-16 it decodes to.
inline constexpr text_case ill_formed_utf8[] = {
    {"a stray continuation byte", "\x80"sv, u"\ufffd"sv},
    {"two stray continuation bytes", "\x80\xbf"sv, u"\ufffd\ufffd"sv},
    {"a byte that starts nothing, between letters",
     "a\xff"
     "b"sv,
     u"a\ufffdb"sv},
    {"FE", "\xfe"sv, u"\ufffd"sv},
    {"FF before text", "\xff ok"sv, u"\ufffd ok"sv},
    {"a two-byte sequence cut by the end", "a\xc3"sv, u"a\ufffd"sv},
    {"a two-byte sequence cut by a letter", "\xc3x"sv, u"\ufffdx"sv},
    {"a three-byte sequence cut by the end", "\xe2\x82"sv, u"\ufffd"sv},
    {"a three-byte sequence cut by a letter", "\xe2\x82x"sv, u"\ufffdx"sv},
    {"a three-byte sequence cut by a whole one", "\xe2\x82\xe2\x82\xac"sv, u"\ufffd\u20ac"sv},
    {"a four-byte sequence cut by the end", "\xf0\x9f\x94"sv, u"\ufffd"sv},
    {"a four-byte sequence cut by a two-byte one", "\xf0\x9f\xc3\xbc"sv, u"\ufffd\u00fc"sv},
    {"an overlong NUL", "\xc0\x80"sv, u"\ufffd\ufffd"sv},
    {"an overlong slash in two bytes", "\xc0\xaf"sv, u"\ufffd\ufffd"sv},
    {"an overlong two-byte form of DEL", "\xc1\xbf"sv, u"\ufffd\ufffd"sv},
    {"an overlong slash in three bytes", "\xe0\x80\xaf"sv, u"\ufffd\ufffd\ufffd"sv},
    {"an overlong three-byte form of U+07FF", "\xe0\x9f\xbf"sv, u"\ufffd\ufffd\ufffd"sv},
    {"an overlong four-byte NUL", "\xf0\x80\x80\x80"sv, u"\ufffd\ufffd\ufffd\ufffd"sv},
    {"an overlong four-byte form of U+FFFF", "\xf0\x8f\xbf\xbf"sv, u"\ufffd\ufffd\ufffd\ufffd"sv},
    {"an encoded high surrogate", "\xed\xa0\x80"sv, u"\ufffd\ufffd\ufffd"sv},
    {"an encoded low surrogate", "\xed\xbf\xbf"sv, u"\ufffd\ufffd\ufffd"sv},
    {"an encoded surrogate pair", "\xed\xa0\xbd\xed\xb8\x80"sv,
     u"\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd"sv},
    {"the first value past U+10FFFF", "\xf4\x90\x80\x80"sv, u"\ufffd\ufffd\ufffd\ufffd"sv},
    {"a lead past F4", "\xf5\x80\x80\x80"sv, u"\ufffd\ufffd\ufffd\ufffd"sv},
    {"a five-byte form", "\xf8\x88\x80\x80\x80"sv, u"\ufffd\ufffd\ufffd\ufffd\ufffd"sv},
    {"the standard's own example of maximal subparts",
     "\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64"sv,
     u"a\ufffd\ufffd\ufffdb\ufffdc\ufffd\ufffdd"sv},
};

/// UTF-16 with unpaired surrogates and the UTF-8 it encodes to.
inline constexpr text_case unpaired_surrogates[] = {
    {"a high surrogate alone", "\xef\xbf\xbd"sv, u"\xd800"sv},
    {"a low surrogate before a letter",
     "\xef\xbf\xbd"
     "a"sv,
     u"\xdc00"
     u"a"sv},
    {"a low surrogate at the end", "x\xef\xbf\xbd"sv, u"x\xdc00"sv},
    {"a high surrogate between letters",
     "a\xef\xbf\xbd"
     "b"sv,
     u"a\xd83d"
     u"b"sv},
    {"a pair in the wrong order", "\xef\xbf\xbd\xef\xbf\xbd"sv, u"\xdc00\xd800"sv},
};

}  // namespace Corvane::Testing
