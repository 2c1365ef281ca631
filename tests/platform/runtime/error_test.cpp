// The one mapping from errno to a cause, and the result codes and messages built on it.

#include "platform/runtime/error.h"

#include <cerrno>
#include <cstdint>
#include <iterator>

#include <gtest/gtest.h>

#include "corvane/errors.h"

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
    // Each cause's code by its public name and by its value, which hosts compare with: neither
    // may change.
    const struct {
        errc cause;
        hresult code;
        std::uint32_t value;
    } cases[] = {
        {errc::not_found, CORVANE_E_NOT_FOUND, 0x80070002u},
        {errc::access_denied, E_ACCESSDENIED, 0x80070005u},
        {errc::in_use, CORVANE_E_IN_USE, 0x80070020u},
        {errc::device_removed, CORVANE_E_DEVICE_REMOVED, 0x8007048Fu},
        {errc::unsupported, CORVANE_E_NOT_SUPPORTED, 0x80070032u},
        {errc::closed, RO_E_CLOSED, 0x80000013u},
        {errc::invalid_argument, E_INVALIDARG, 0x80070057u},
        {errc::illegal_state, E_ILLEGAL_METHOD_CALL, 0x8000000Eu},
        {errc::timed_out, CORVANE_E_TIMEOUT, 0x800705B4u},
        {errc::failed, CORVANE_E_GENERAL_FAILURE, 0x8007001Fu},
    };
    ASSERT_EQ(std::size(cases), std::size(all_causes)) << "a cause without its case here";
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.cause));
        EXPECT_EQ(code_of(c.cause), c.code);
        EXPECT_EQ(static_cast<std::uint32_t>(code_of(c.cause)), c.value);
    }
}

TEST(ErrorTest, EveryCauseAndEveryErrnoValueHasAFailureCodeThePublicHeaderNames) {
    for (const errc cause : all_causes) {
        SCOPED_TRACE(static_cast<int>(cause));
        const hresult code = code_of(cause);
        EXPECT_LT(code, 0);
        EXPECT_NE(CorvaneErrorName(code), nullptr);
        EXPECT_NE(CorvaneErrorMessage(code), nullptr);
        EXPECT_EQ(hresult_error(cause, u"").code(), code);
    }
    // Every errno value Linux defines (they end below 134), and some it does not.
    for (int error = -1; error < 200; ++error) {
        SCOPED_TRACE(error);
        const hresult code = errno_error(error, "Cannot open /dev/pts/9").code();
        EXPECT_LT(code, 0);
        EXPECT_NE(CorvaneErrorName(code), nullptr);
    }
}

TEST(ErrorTest, EachCauseHasACodeOfItsOwn) {
    for (const errc a : all_causes) {
        for (const errc b : all_causes) {
            if (a != b) {
                EXPECT_NE(code_of(a), code_of(b))
                    << static_cast<int>(a) << " and " << static_cast<int>(b);
            }
        }
    }
}

TEST(ErrorTest, AFailureWithoutWordsOfItsOwnHasItsCodesDescription) {
    EXPECT_EQ(hresult_error(errc::timed_out, u"").message(), u"The wait timed out");
    EXPECT_STREQ(hresult_error(E_POINTER, u"").what(), CorvaneErrorMessage(E_POINTER));
    // A code the table does not hold (one a host's callback answered) is an unspecified failure.
    const hresult foreign = CORVANE_HRESULT(0x8AB00001u);
    ASSERT_EQ(CorvaneErrorName(foreign), nullptr);
    const hresult_error failure(foreign, u"");
    EXPECT_EQ(failure.code(), foreign);
    EXPECT_EQ(failure.message(), u"Unspecified failure");
    // A success code is no failure: it is raised as E_FAIL.
    EXPECT_EQ(hresult_error(S_FALSE, u"refused").code(), E_FAIL);
}

TEST(ErrorTest, AnErrnoFailureNamesWhatWasDoneAndTheSystemsReason) {
    const auto failure = errno_error(EACCES, "Cannot open /dev/ttyUSB0");
    EXPECT_EQ(failure.message(), u"Cannot open /dev/ttyUSB0: Permission denied");
    EXPECT_STREQ(failure.what(), "Cannot open /dev/ttyUSB0: Permission denied");
}

}  // namespace
}  // namespace Corvane::Platform
