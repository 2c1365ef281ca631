#pragma once

#include <cerrno>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "platform/runtime/export.h"

namespace Corvane::Platform {

/// A 32-bit result code: 0 is success, a negative value a failure.
using hresult = std::int32_t;

/// The result codes the platform answers. Values follow the Windows conventions so that hosts
/// that know them read them as usual.
namespace hr {
constexpr hresult ok = 0;
constexpr hresult not_implemented = static_cast<hresult>(0x80004001);
constexpr hresult no_interface = static_cast<hresult>(0x80004002);
constexpr hresult pointer = static_cast<hresult>(0x80004003);
constexpr hresult fail = static_cast<hresult>(0x80004005);
constexpr hresult unexpected = static_cast<hresult>(0x8000FFFF);
constexpr hresult illegal_state_change = static_cast<hresult>(0x8000000D);
constexpr hresult illegal_method_call = static_cast<hresult>(0x8000000E);
constexpr hresult closed = static_cast<hresult>(0x80000013);
constexpr hresult out_of_memory = static_cast<hresult>(0x8007000E);
constexpr hresult invalid_argument = static_cast<hresult>(0x80070057);
constexpr hresult class_not_available = static_cast<hresult>(0x80040111);
constexpr hresult wrong_thread = static_cast<hresult>(0x8001010E);

/// The code of a Win32 error number, as HRESULT_FROM_WIN32 forms it.
constexpr hresult from_win32(std::uint32_t error) {
    return error == 0 ? ok : static_cast<hresult>((error & 0xFFFFu) | 0x80070000u);
}
}  // namespace hr

/// The causes a platform failure falls into. Each maps to one result code and one English text.
enum class errc {
    failed,            // anything not listed below
    not_found,         // no such device or path
    access_denied,     // the operating system refused access
    in_use,            // another opener holds the device
    device_removed,    // the device hung up or vanished
    unsupported,       // the device does not support the request
    closed,            // the object was closed
    invalid_argument,  // a caller passed a value that cannot be used
    illegal_state,     // a call that is not valid in the object's current state
    timed_out,         // a bounded wait ran out
};

/// A platform failure: a result code and a message for the host. Thrown by platform calls and
/// carried by failed asynchronous operations. The message is never empty.
class CORVANE_PLATFORM_API hresult_error : public std::exception {
  public:
    hresult_error(hresult code, std::u16string message);
    hresult_error(errc cause, std::u16string message);

    hresult code() const noexcept { return code_; }
    const std::u16string& message() const noexcept { return message_; }
    /// The message in UTF-8.
    const char* what() const noexcept override { return what_.c_str(); }

  private:
    hresult code_;
    std::u16string message_;
    std::string what_;
};

/// The result code of a cause.
CORVANE_PLATFORM_API hresult code_of(errc cause) noexcept;

/// The cause of an errno value: the one mapping from errno for the whole platform, from which
/// failures (errno_error), the hang-up checks of the readers and writers and the access status of
/// a device are all derived. EROFS is access_denied, ENOTTY unsupported; a value not listed is
/// failed.
CORVANE_PLATFORM_API errc cause_of_errno(int error) noexcept;

/// Whether an errno value is the process's own shortage (EMFILE, ENFILE, ENOMEM) rather than an
/// answer about the device or path asked for: such a failure is reported as what it is, never
/// taken for "not found" or "in use".
inline bool is_resource_exhaustion(int error) noexcept {
    return error == EMFILE || error == ENFILE || error == ENOMEM;
}

/// A failure for an errno value: the message names what was being done and the system's reason,
/// for example "Cannot open /dev/ttyUSB0: Permission denied".
CORVANE_PLATFORM_API hresult_error errno_error(int error, std::string_view doing);

/// Turns any exception into a platform failure: an hresult_error stays as it is, bad_alloc
/// becomes out_of_memory, any other std::exception a general failure with its what() text.
CORVANE_PLATFORM_API hresult_error to_hresult_error(std::exception_ptr failure) noexcept;

}  // namespace Corvane::Platform
