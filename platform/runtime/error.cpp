#include "platform/runtime/error.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>

#include "corvane/errors.h"
#include "platform/runtime/text.h"

namespace Corvane::Platform {

static_assert(std::is_same_v<hresult, HRESULT>, "the platform's codes are the interface's");

hresult_error::hresult_error(hresult code, std::u16string message)
    : code_(code >= 0 ? E_FAIL : code), message_(std::move(message)) {
    // A failure without words of its own says what the table says of its code.
    if (message_.empty()) {
        const char* described = CorvaneErrorMessage(code_);
        message_ = to_utf16(described != nullptr ? described : CorvaneErrorMessage(E_FAIL));
    }
    what_ = to_utf8(message_);
}

hresult_error::hresult_error(errc cause, std::u16string message)
    : hresult_error(code_of(cause), std::move(message)) {}

hresult code_of(errc cause) noexcept {
    switch (cause) {
#define CORVANE_PLATFORM_CAUSE_CASE_(cause, code) \
    case errc::cause:                             \
        return code;
        CORVANE_PLATFORM_CAUSES(CORVANE_PLATFORM_CAUSE_CASE_)
#undef CORVANE_PLATFORM_CAUSE_CASE_
    }
    return CORVANE_E_GENERAL_FAILURE;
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
        return hresult_error(E_UNEXPECTED, u"Unknown failure");
    } catch (const hresult_error& e) {
        return e;
    } catch (const std::bad_alloc&) {
        return hresult_error(E_OUTOFMEMORY, u"Not enough memory");
    } catch (const std::exception& e) {
        return hresult_error(E_FAIL, to_utf16(e.what()));
    } catch (...) {
        return hresult_error(E_UNEXPECTED, u"Unknown failure");
    }
}

}  // namespace Corvane::Platform
