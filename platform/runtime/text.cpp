#include "platform/runtime/text.h"

namespace Corvane::Platform {

namespace {

// Writes the UTF-8 form of one code point at `out` and answers the position after it.
char* put_utf8(char* out, char32_t c) {
    if (c < 0x80) {
        *out++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *out++ = static_cast<char>(0xC0 | (c >> 6));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (c >> 12));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (c >> 18));
        *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

std::size_t utf8_size(char32_t c) {
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

void append_utf16(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out.push_back(static_cast<char16_t>(c));
    } else {
        c -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    }
}

constexpr char32_t replacement = 0xFFFD;

// What a UTF-8 lead byte starts: the length of its sequence (0 for a byte that starts none) and
// the range its second byte must fall in. The narrowed ranges after E0, ED, F0 and F4 are what
// rule out overlong forms, encoded surrogates and values past U+10FFFF, so that a decoder checking
// byte by byte knows at the second byte that a sequence cannot be well formed.
struct utf8_lead {
    std::size_t length;
    unsigned char second_low;
    unsigned char second_high;
};

constexpr utf8_lead utf8_lead_of(unsigned char lead) {
    constexpr unsigned char low = 0x80;
    constexpr unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        return {2, low, high};
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        return {3, lead == 0xE0 ? static_cast<unsigned char>(0xA0) : low,
                lead == 0xED ? static_cast<unsigned char>(0x9F) : high};
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        return {4, lead == 0xF0 ? static_cast<unsigned char>(0x90) : low,
                lead == 0xF4 ? static_cast<unsigned char>(0x8F) : high};
    }
    return {0, 0, 0};
}

// Calls `f` with each code point of a UTF-16 text; an unpaired surrogate is U+FFFD.
template <class F>
void for_each_code_point(std::u16string_view text, F&& f) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
                ++i;
            } else {
                c = replacement;
            }
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            c = replacement;
        }
        f(c);
    }
}

// How many units at the start of the text are ASCII: a byte each in UTF-8, counted and copied
// by plain loops before the general coding takes the rest.
std::size_t ascii_prefix(std::u16string_view text) {
    std::size_t n = 0;
    while (n < text.size() && text[n] < 0x80) {
        ++n;
    }
    return n;
}

}  // namespace

std::size_t utf8_length(std::u16string_view text) {
    std::size_t length = ascii_prefix(text);
    for_each_code_point(text.substr(length), [&](char32_t c) { length += utf8_size(c); });
    return length;
}

char* encode_utf8(std::u16string_view text, char* out) {
    const std::size_t ascii = ascii_prefix(text);
    for (std::size_t i = 0; i < ascii; ++i) {
        out[i] = static_cast<char>(text[i]);
    }
    out += ascii;
    for_each_code_point(text.substr(ascii), [&](char32_t c) { out = put_utf8(out, c); });
    return out;
}

std::string to_utf8(std::u16string_view text) {
    // Sized exactly first: a text of many megabytes is encoded once, without the copies that
    // growing the string would make.
    std::string out(utf8_length(text), '\0');
    encode_utf8(text, out.data());
    return out;
}

std::u16string to_utf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = byte(i);
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        }
        const utf8_lead form = utf8_lead_of(lead);
        char32_t c = lead & (0x7F >> form.length);
        // The bytes taken so far start a well-formed sequence. A byte that cannot continue it (or
        // the end of the text) ends them as one ill-formed part, which becomes one U+FFFD; that
        // byte is looked at again as a lead of its own, so no well-formed character is lost.
        std::size_t k = 1;
        for (; k < form.length && i + k < text.size(); ++k) {
            const unsigned char next = byte(i + k);
            const unsigned char low = k == 1 ? form.second_low : 0x80;
            const unsigned char high = k == 1 ? form.second_high : 0xBF;
            if (next < low || next > high) {
                break;
            }
            c = (c << 6) | (next & 0x3F);
        }
        append_utf16(out, k == form.length ? c : replacement);
        i += k;
    }
    return out;
}

}  // namespace Corvane::Platform
