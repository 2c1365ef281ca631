#include "platform/runtime/error.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "platform/runtime/text.h"

namespace Corvane::Platform {

namespace {

// Win32 error numbers whose HRESULT forms the platform answers for its causes.
constexpr std::uint32_t error_file_not_found = 2;
constexpr std::uint32_t error_access_denied = 5;
constexpr std::uint32_t error_not_supported = 50;
constexpr std::uint32_t error_sharing_violation = 32;
constexpr std::uint32_t error_gen_failure = 31;
constexpr std::uint32_t error_device_not_connected = 1167;
constexpr std::uint32_t error_timeout = 1460;

}  // namespace

hresult_error::hresult_error(hresult code, std::u16string message)
    : code_(code >= 0 ? hr::fail : code), message_(std::move(message)) {
    if (message_.empty()) {
        message_ = u"Unspecified failure";
    }
    what_ = to_utf8(message_);
}

hresult_error::hresult_error(errc cause, std::u16string message)
    : hresult_error(code_of(cause), std::move(message)) {}

hresult code_of(errc cause) noexcept {
    switch (cause) {
        case errc::not_found:
            return hr::from_win32(error_file_not_found);
        case errc::access_denied:
            return hr::from_win32(error_access_denied);
        case errc::in_use:
            return hr::from_win32(error_sharing_violation);
        case errc::device_removed:
            return hr::from_win32(error_device_not_connected);
        case errc::unsupported:
            return hr::from_win32(error_not_supported);
        case errc::closed:
            return hr::closed;
        case errc::invalid_argument:
            return hr::invalid_argument;
        case errc::illegal_state:
            return hr::illegal_method_call;
        case errc::timed_out:
            return hr::from_win32(error_timeout);
        case errc::failed:
            break;
    }
    return hr::from_win32(error_gen_failure);
}

errc cause_of_errno(int error) noexcept {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
        case ELOOP:
            return errc::not_found;
        case EACCES:
        case EPERM:
        // A serial line is opened for reading and writing, and a device node on a read-only
        // mount refuses the writing: the node is there and the system will not grant the access
        // asked for, which is what access_denied means (and what the user can change, by
        // remounting), not a missing device and not a failure without a reason.
        case EROFS:
            return errc::access_denied;
        case EBUSY:
        case EWOULDBLOCK:
            return errc::in_use;
        case EIO:
        case ENXIO:
        case ENODEV:
        case EPIPE:
        case ESHUTDOWN:
            return errc::device_removed;
        // The kernel answers ENOTTY for an ioctl the descriptor's driver does not implement: a
        // terminal request to something that is no terminal, or a modem-line request to a tty
        // without modem lines (a pseudo-terminal). The device is there and lacks the feature.
        case ENOTTY:
        case EOPNOTSUPP:
        case ENOSYS:
            return errc::unsupported;
        case EBADF:
            return errc::closed;
        case EINVAL:
        case ERANGE:
            return errc::invalid_argument;
        case ETIMEDOUT:
            return errc::timed_out;
        default:
            return errc::failed;
    }
}

hresult_error errno_error(int error, std::string_view doing) {
    std::string text(doing);
    text += ": ";
    text += std::strerror(error);
    return hresult_error(cause_of_errno(error), to_utf16(text));
}

hresult_error to_hresult_error(std::exception_ptr failure) noexcept {
    try {
        if (failure) {
            std::rethrow_exception(failure);
        }
        return hresult_error(hr::unexpected, u"Unknown failure");
    } catch (const hresult_error& e) {
        return e;
    } catch (const std::bad_alloc&) {
        return hresult_error(hr::out_of_memory, u"Not enough memory");
    } catch (const std::exception& e) {
        return hresult_error(hr::fail, to_utf16(e.what()));
    } catch (...) {
        return hresult_error(hr::unexpected, u"Unknown failure");
    }
}

}  // namespace Corvane::Platform
