#pragma once

#include <string>
#include <string_view>

#include "platform/export.h"

namespace Corvane::Platform {

/// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD.
CORVANE_PLATFORM_API std::string to_utf8(std::u16string_view text);

/// UTF-8 to UTF-16. A malformed sequence becomes U+FFFD.
CORVANE_PLATFORM_API std::u16string to_utf16(std::string_view text);

}  // namespace Corvane::Platform
