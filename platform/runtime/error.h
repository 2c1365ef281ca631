#pragma once

#include <cerrno>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "platform/runtime/export.h"

namespace Corvane::Platform {

/// A 32-bit result code: 0 is success, a negative value a failure. The codes are the rows of the
/// public table (corvane/errors.h), by their names there: E_FAIL, RO_E_CLOSED,
/// CORVANE_E_NOT_FOUND.
using hresult = std::int32_t;

/// The causes a platform failure falls into, a row each: XX(cause, code), with the name of the
/// public table's row that a host receives for the cause. cause_of_errno sorts errno values into
/// them, as the comments on the public table's rows say. The codes are expanded only where the
/// public table is included (error.cpp): the component, which knows causes and not codes, is
/// built without the binary interface's headers.
#define CORVANE_PLATFORM_CAUSES(XX)                                                        \
    XX(failed, CORVANE_E_GENERAL_FAILURE)        /* anything not listed below */           \
    XX(not_found, CORVANE_E_NOT_FOUND)           /* no such device or path */              \
    XX(access_denied, E_ACCESSDENIED)            /* the operating system refused access */ \
    XX(in_use, CORVANE_E_IN_USE)                 /* another opener holds the device */     \
    XX(device_removed, CORVANE_E_DEVICE_REMOVED) /* the device hung up or vanished */      \
    XX(unsupported, CORVANE_E_NOT_SUPPORTED)     /* the device does not support it */      \
    XX(closed, RO_E_CLOSED)                      /* the object was closed */               \
    XX(invalid_argument, E_INVALIDARG)           /* a value that cannot be used */         \
    XX(illegal_state, E_ILLEGAL_METHOD_CALL)     /* not valid in the current state */      \
    XX(timed_out, CORVANE_E_TIMEOUT)             /* a bounded wait ran out */

/// The causes a platform failure falls into. Each maps to one result code and one English text.
enum class errc {
#define CORVANE_PLATFORM_CAUSE_ENUMERATOR_(cause, code) cause,
    CORVANE_PLATFORM_CAUSES(CORVANE_PLATFORM_CAUSE_ENUMERATOR_)
#undef CORVANE_PLATFORM_CAUSE_ENUMERATOR_
};

/// Every cause, in the table's order.
inline constexpr errc all_causes[] = {
#define CORVANE_PLATFORM_CAUSE_ELEMENT_(cause, code) errc::cause,
    CORVANE_PLATFORM_CAUSES(CORVANE_PLATFORM_CAUSE_ELEMENT_)
#undef CORVANE_PLATFORM_CAUSE_ELEMENT_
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
