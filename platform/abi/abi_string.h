#pragma once

// C++ helpers over the string handles of include/corvane/strings.h, for the code behind the
// binary interface in both libraries.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "corvane/strings.h"
#include "platform/runtime/error.h"

namespace Corvane::Abi {

/// The characters of a handle, borrowed: valid while the handle is. Null is the empty string.
inline std::u16string_view view_of(HSTRING string) noexcept {
    std::uint32_t length = 0;
    const char16_t* buffer = WindowsGetStringRawBuffer(string, &length);
    return {buffer, length};
}

/// A new counted handle holding the text. Throws hresult_error when the text is too long for a
/// handle or memory runs out.
inline HSTRING make_hstring(std::u16string_view text) {
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw Platform::hresult_error(Platform::errc::invalid_argument,
                                      u"The text is too long for a string handle");
    }
    HSTRING string = nullptr;
    const HRESULT code =
        WindowsCreateString(text.data(), static_cast<std::uint32_t>(text.size()), &string);
    if (code < 0) {
        throw Platform::hresult_error(code, u"Cannot create a string handle");
    }
    return string;
}

/// Owns one reference of a counted handle.
class hstring {
  public:
    hstring() noexcept = default;
    explicit hstring(std::u16string_view text) : string_(make_hstring(text)) {}
    hstring(hstring&& other) noexcept : string_(std::exchange(other.string_, nullptr)) {}
    hstring& operator=(hstring&& other) noexcept {
        if (this != &other) {
            WindowsDeleteString(string_);
            string_ = std::exchange(other.string_, nullptr);
        }
        return *this;
    }
    hstring(const hstring&) = delete;
    hstring& operator=(const hstring&) = delete;
    ~hstring() { WindowsDeleteString(string_); }

    HSTRING get() const noexcept { return string_; }
    /// Hands the reference over to the caller.
    HSTRING release() noexcept { return std::exchange(string_, nullptr); }
    std::u16string_view view() const noexcept { return view_of(string_); }

  private:
    HSTRING string_ = nullptr;
};

/// A reference handle over text the caller keeps alive, for handing a borrowed string to a host
/// without a copy. The text must stay unchanged while the handle is used.
class reference_hstring {
  public:
    /// `text` must be followed by U+0000, as std::u16string::c_str() is.
    explicit reference_hstring(const std::u16string& text) {
        if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
            throw Platform::hresult_error(Platform::errc::invalid_argument,
                                          u"The text is too long for a string handle");
        }
        const HRESULT code = WindowsCreateStringReference(
            text.c_str(), static_cast<std::uint32_t>(text.size()), &header_, &string_);
        if (code < 0) {
            throw Platform::hresult_error(code, u"Cannot create a reference string handle");
        }
    }
    reference_hstring(const reference_hstring&) = delete;
    reference_hstring& operator=(const reference_hstring&) = delete;

    HSTRING get() const noexcept { return string_; }

  private:
    HSTRING_HEADER header_{};
    HSTRING string_ = nullptr;
};

}  // namespace Corvane::Abi
