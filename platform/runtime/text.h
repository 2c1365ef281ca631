#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/runtime/export.h"

namespace Corvane::Platform {

/// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD.
CORVANE_PLATFORM_API std::string to_utf8(std::u16string_view text);

/// The number of bytes to_utf8 answers for the text, without encoding it.
CORVANE_PLATFORM_API std::size_t utf8_length(std::u16string_view text);

/// Writes the UTF-8 form of the text (utf8_length(text) bytes) at `out`; answers the end.
CORVANE_PLATFORM_API char* encode_utf8(std::u16string_view text, char* out);

/// UTF-8 to UTF-16. Ill-formed input becomes U+FFFD, one for each maximal subpart: the longest
/// start of a well-formed sequence that the next byte does not continue, or a single byte that
/// starts none (so an overlong form, an encoded surrogate or a value past U+10FFFF gives one
/// U+FFFD per byte, a truncated sequence one in all).
CORVANE_PLATFORM_API std::u16string to_utf16(std::string_view text);

}  // namespace Corvane::Platform
