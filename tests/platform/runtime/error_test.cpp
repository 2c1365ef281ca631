// The one mapping from errno to a cause, and the result codes and messages built on it.

#include "platform/runtime/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace Corvane::Platform {
namespace {

TEST(ErrorTest, EachErrnoValueHasOneCause) {
    const struct {
        const char* what;
        int error;
        errc cause;
    } cases[] = {
        {"ENOENT", ENOENT, errc::not_found},
        {"ENOTDIR", ENOTDIR, errc::not_found},
        {"ELOOP", ELOOP, errc::not_found},
        {"EACCES", EACCES, errc::access_denied},
        {"EPERM", EPERM, errc::access_denied},
        // A node on a read-only mount refuses the read-write open a serial line needs.
        {"EROFS", EROFS, errc::access_denied},
        {"EBUSY", EBUSY, errc::in_use},
        {"EWOULDBLOCK", EWOULDBLOCK, errc::in_use},
        {"EIO", EIO, errc::device_removed},
        {"ENXIO", ENXIO, errc::device_removed},
        {"ENODEV", ENODEV, errc::device_removed},
        {"EPIPE", EPIPE, errc::device_removed},
        {"ESHUTDOWN", ESHUTDOWN, errc::device_removed},
        // A terminal or modem-line ioctl the driver does not implement.
        {"ENOTTY", ENOTTY, errc::unsupported},
        {"EOPNOTSUPP", EOPNOTSUPP, errc::unsupported},
        {"ENOSYS", ENOSYS, errc::unsupported},
        {"EBADF", EBADF, errc::closed},
        {"EINVAL", EINVAL, errc::invalid_argument},
        {"ERANGE", ERANGE, errc::invalid_argument},
        {"ETIMEDOUT", ETIMEDOUT, errc::timed_out},
        // The process's own shortage is no answer about the device.
        {"EMFILE", EMFILE, errc::failed},
        {"ENFILE", ENFILE, errc::failed},
        {"ENOMEM", ENOMEM, errc::failed},
        {"no errno at all", 0, errc::failed},
        {"a value no system call answers", -1, errc::failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(cause_of_errno(c.error), c.cause);
        const auto failure = errno_error(c.error, "Cannot open /dev/pts/9");
        EXPECT_EQ(failure.code(), code_of(c.cause));
        EXPECT_LT(failure.code(), 0);
    }
}

TEST(ErrorTest, CausesHaveTheResultCodesHostsKnow) {
    const struct {
        errc cause;
        hresult code;
    } cases[] = {
        {errc::not_found, hr::from_win32(2)},
        {errc::access_denied, hr::from_win32(5)},
        {errc::in_use, hr::from_win32(32)},
        {errc::device_removed, hr::from_win32(1167)},
        {errc::unsupported, hr::from_win32(50)},
        {errc::closed, hr::closed},
        {errc::invalid_argument, hr::invalid_argument},
        {errc::illegal_state, hr::illegal_method_call},
        {errc::timed_out, hr::from_win32(1460)},
        {errc::failed, hr::from_win32(31)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(code_of(c.cause), c.code) << static_cast<int>(c.cause);
    }
}

TEST(ErrorTest, AnErrnoFailureNamesWhatWasDoneAndTheSystemsReason) {
    const auto failure = errno_error(EACCES, "Cannot open /dev/ttyUSB0");
    EXPECT_EQ(failure.message(), u"Cannot open /dev/ttyUSB0: Permission denied");
    EXPECT_STREQ(failure.what(), "Cannot open /dev/ttyUSB0: Permission denied");
}

}  // namespace
}  // namespace Corvane::Platform
