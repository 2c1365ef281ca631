// The strings a host passes: any UTF-16 (U+0000 and unpaired surrogates included), through the
// exported string functions, and through the UTF-8 encoding a writer puts on the wire. The bytes
// a line leaves as must be the text's UTF-8, with U+FFFD for each unpaired surrogate, and a line
// feed. The input, taken as bytes, also goes through the UTF-8 decoder the platform reads
// device properties with.
//
// Input: the first byte chooses a cut of the text (so that lengths other than the whole are
// made); the rest, in pairs of bytes (low byte first), is the text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/errors.h"
#include "corvane/strings.h"
#include "platform/runtime/text.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "host strings: %s\n", what);
    std::abort();
}

void check(bool condition, const char* what) {
    if (!condition) {
        fail(what);
    }
}

HRESULT take_last_error() {
    HRESULT code = S_OK;
    HSTRING message = nullptr;
    CorvaneGetLastError(&code, &message);
    WindowsDeleteString(message);
    return code;
}

// The code points of UTF-16, an unpaired unit as U+FFFD; written as a reader of the encoding
// would, one unit at a time with a pending high surrogate.
std::u32string code_points(std::u16string_view text) {
    std::u32string out;
    char32_t high = 0;
    for (const char16_t unit : text) {
        if (high != 0) {
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                out.push_back(0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
                high = 0;
                continue;
            }
            out.push_back(0xFFFD);
            high = 0;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            high = unit;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            out.push_back(0xFFFD);
        } else {
            out.push_back(unit);
        }
    }
    if (high != 0) {
        out.push_back(0xFFFD);
    }
    return out;
}

std::string utf8_of(const std::u32string& points) {
    std::string out;
    for (const char32_t c : points) {
        int bits = 0;
        for (char32_t v = c; v != 0; v >>= 1) {
            ++bits;
        }
        if (bits <= 7) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        const int continuation = bits <= 11 ? 1 : bits <= 16 ? 2 : 3;
        const unsigned lead_marks[] = {0, 0xC0, 0xE0, 0xF0};
        out.push_back(static_cast<char>(lead_marks[continuation] | (c >> (6 * continuation))));
        for (int k = continuation - 1; k >= 0; --k) {
            out.push_back(static_cast<char>(0x80 | ((c >> (6 * k)) & 0x3F)));
        }
    }
    return out;
}

std::u16string utf16_of(const std::u32string& points) {
    std::u16string out;
    for (const char32_t c : points) {
        if (c >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 | ((c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 | ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

// Whether bytes are well-formed UTF-8: the shortest form of a scalar value, each.
bool well_formed_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        const std::size_t length = lead < 0x80         ? 1
                                   : (lead >> 5) == 6  ? 2
                                   : (lead >> 4) == 14 ? 3
                                   : (lead >> 3) == 30 ? 4
                                                       : 0;
        if (length == 0 || i + length > bytes.size()) {
            return false;
        }
        char32_t c = length == 1 ? lead : lead & (0xFF >> (length + 1));
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            c = (c << 6) | (next & 0x3F);
        }
        const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < least[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

bool well_formed_utf16(std::u16string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] >= 0xD800 && text[i] <= 0xDBFF) {
            if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
                return false;
            }
            ++i;
        } else if (text[i] >= 0xDC00 && text[i] <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

void check_counted(std::u16string_view text) {
    const auto length = static_cast<std::uint32_t>(text.size());
    HSTRING string = reinterpret_cast<HSTRING>(&string);  // anything: it must be overwritten
    check(WindowsCreateString(text.data(), length, &string) == S_OK, "CreateString failed");
    check((string == nullptr) == text.empty(), "CreateString: the empty string is null only");
    check(WindowsGetStringLen(string) == length, "GetStringLen differs");
    std::uint32_t answered = 0;
    const char16_t* buffer = WindowsGetStringRawBuffer(string, &answered);
    check(buffer != nullptr && answered == length, "GetStringRawBuffer length differs");
    check(std::u16string_view(buffer, answered) == text, "GetStringRawBuffer text differs");
    check(buffer[answered] == u'\0', "GetStringRawBuffer not terminated");

    HSTRING duplicate = nullptr;
    check(WindowsDuplicateString(string, &duplicate) == S_OK, "DuplicateString failed");
    check(duplicate == string, "duplicate of a counted string is not the same string");
    check(WindowsDeleteString(string) == S_OK, "DeleteString failed");
    // One reference is left: the text is still there.
    check(std::u16string_view(WindowsGetStringRawBuffer(duplicate, nullptr),
                              WindowsGetStringLen(duplicate)) == text,
          "text gone after one of two references was deleted");
    check(WindowsDeleteString(duplicate) == S_OK, "DeleteString failed");

    if (!text.empty()) {
        HSTRING none = reinterpret_cast<HSTRING>(&none);
        check(WindowsCreateString(nullptr, length, &none) == E_POINTER && none == nullptr,
              "CreateString without characters is not E_POINTER");
        check(take_last_error() == E_POINTER, "E_POINTER not recorded");
    }
    check(WindowsCreateString(text.data(), length, nullptr) == E_INVALIDARG,
          "CreateString without answer location is not E_INVALIDARG");
    check(take_last_error() == E_INVALIDARG, "E_INVALIDARG not recorded");
}

void check_reference(std::u16string_view text) {
    const auto length = static_cast<std::uint32_t>(text.size());
    // The caller's characters, followed by U+0000, in memory of their own size so that a read
    // past the terminator is caught.
    auto characters = std::make_unique<char16_t[]>(text.size() + 1);
    std::copy(text.begin(), text.end(), characters.get());
    characters[text.size()] = u'\0';
    HSTRING_HEADER header{};
    HSTRING string = nullptr;
    check(WindowsCreateStringReference(characters.get(), length, &header, &string) == S_OK,
          "CreateStringReference failed");
    check((string == nullptr) == text.empty(), "reference: the empty string is null only");
    check(WindowsGetStringLen(string) == length, "reference length differs");
    if (!text.empty()) {
        check(WindowsGetStringRawBuffer(string, nullptr) == characters.get(),
              "a reference string does not answer the caller's characters");
    }
    HSTRING copy = nullptr;
    check(WindowsDuplicateString(string, &copy) == S_OK, "duplicating a reference failed");
    check(WindowsDeleteString(string) == S_OK, "deleting a reference failed");
    // The copy outlives the caller's characters.
    std::fill(characters.get(), characters.get() + text.size(), u'x');
    characters.reset();
    std::uint32_t answered = 0;
    const char16_t* buffer = WindowsGetStringRawBuffer(copy, &answered);
    check(std::u16string_view(buffer, answered) == text && buffer[answered] == u'\0',
          "the copy of a reference differs");
    WindowsDeleteString(copy);

    if (!text.empty()) {
        // Not followed by U+0000: refused, whatever the characters are.
        auto unterminated = std::make_unique<char16_t[]>(text.size() + 1);
        std::copy(text.begin(), text.end(), unterminated.get());
        unterminated[text.size()] = u'!';
        HSTRING refused = reinterpret_cast<HSTRING>(&refused);
        check(WindowsCreateStringReference(unterminated.get(), length, &header, &refused) ==
                      E_INVALIDARG &&
                  refused == nullptr,
              "an unterminated reference is not E_INVALIDARG");
        take_last_error();
    }
}

void check_encoding(std::u16string_view text) {
    const std::u32string points = code_points(text);
    const std::string expected = utf8_of(points);
    check(Corvane::Platform::utf8_length(text) == expected.size(), "utf8_length differs");
    check(Corvane::Platform::to_utf8(text) == expected, "to_utf8 differs");
    // The line as the writer makes it: the text encoded into exactly its length, then the line
    // feed encoded after it.
    const std::size_t length = Corvane::Platform::utf8_length(text);
    const std::size_t feed = Corvane::Platform::utf8_length(u"\n");
    auto wire = std::make_unique<char[]>(length + feed);
    char* end = Corvane::Platform::encode_utf8(text, wire.get());
    check(end == wire.get() + length, "encode_utf8 wrote another length than utf8_length");
    end = Corvane::Platform::encode_utf8(u"\n", end);
    check(
        std::string_view(wire.get(), static_cast<std::size_t>(end - wire.get())) == expected + "\n",
        "the line's bytes differ from its UTF-8 and a line feed");
    // The UTF-8 decodes back to the text, unpaired units as U+FFFD.
    check(Corvane::Platform::to_utf16(expected) == utf16_of(points), "round trip differs");
}

void check_decoding(std::string_view bytes) {
    const std::u16string text = Corvane::Platform::to_utf16(bytes);
    check(well_formed_utf16(text), "to_utf16 made an unpaired surrogate");
    if (well_formed_utf8(bytes)) {
        check(Corvane::Platform::to_utf8(text) == bytes, "well-formed UTF-8 did not round trip");
    } else {
        check(text.find(u'\uFFFD') != std::u16string::npos, "ill-formed UTF-8 gave no U+FFFD");
    }
    // What the decoder answers is a fixed point of encoding and decoding.
    check(Corvane::Platform::to_utf16(Corvane::Platform::to_utf8(text)) == text,
          "decoded text does not round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    std::u16string text((size - 1) / 2, u'\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char16_t>(data[1 + 2 * i] | (data[2 + 2 * i] << 8));
    }
    // The whole text, and a start of it whose length the first byte chooses.
    const std::size_t cut = text.empty() ? 0 : data[0] % (text.size() + 1);
    for (const std::u16string_view part :
         {std::u16string_view(text), std::u16string_view(text).substr(0, cut)}) {
        check_counted(part);
        check_reference(part);
        check_encoding(part);
    }
    check_decoding({reinterpret_cast<const char*>(data), size});
    return 0;
}
