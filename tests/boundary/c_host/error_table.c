#include "error_table.h"

#include <string.h>

#include "corvane/errors.h"
#include "harness.h"

/* The table's rows, expanded as a host may expand them. */
#define ROW(name, value, message) {#name, CORVANE_HRESULT(value), message},
static const struct {
    const char* name;
    HRESULT code;
    const char* message;
} rows[] = {CORVANE_ERROR_MAP(ROW)};
#undef ROW
static const size_t row_count = sizeof rows / sizeof rows[0];

/* Each code a host may name, by its macro and by the value written out here: hosts compare
 * failures with these values, so none may change. A row added to the table is added here. */
#define PINNED(name, value) \
    { #name, name, value }
static const struct {
    const char* name;
    HRESULT code;
    uint32_t value;
} pinned[] = {
    PINNED(S_OK, 0x00000000u),
    PINNED(S_FALSE, 0x00000001u),
    PINNED(E_NOTIMPL, 0x80004001u),
    PINNED(E_NOINTERFACE, 0x80004002u),
    PINNED(E_POINTER, 0x80004003u),
    PINNED(E_FAIL, 0x80004005u),
    PINNED(E_UNEXPECTED, 0x8000FFFFu),
    PINNED(E_OUTOFMEMORY, 0x8007000Eu),
    PINNED(E_INVALIDARG, 0x80070057u),
    PINNED(E_BOUNDS, 0x8000000Bu),
    PINNED(E_CHANGED_STATE, 0x8000000Cu),
    PINNED(E_ILLEGAL_STATE_CHANGE, 0x8000000Du),
    PINNED(E_ILLEGAL_METHOD_CALL, 0x8000000Eu),
    PINNED(E_ILLEGAL_DELEGATE_ASSIGNMENT, 0x80000018u),
    PINNED(RO_E_CLOSED, 0x80000013u),
    PINNED(CLASS_E_CLASSNOTAVAILABLE, 0x80040111u),
    PINNED(RPC_E_WRONG_THREAD, 0x8001010Eu),
    PINNED(CORVANE_E_CANCELED, 0x800704C7u),
    PINNED(CORVANE_E_NOT_FOUND, 0x80070002u),
    PINNED(E_ACCESSDENIED, 0x80070005u),
    PINNED(CORVANE_E_IN_USE, 0x80070020u),
    PINNED(CORVANE_E_NOT_SUPPORTED, 0x80070032u),
    PINNED(CORVANE_E_DEVICE_REMOVED, 0x8007048Fu),
    PINNED(CORVANE_E_TIMEOUT, 0x800705B4u),
    PINNED(CORVANE_E_GENERAL_FAILURE, 0x8007001Fu),
};
#undef PINNED
static const size_t pinned_count = sizeof pinned / sizeof pinned[0];

static int is_success_name(const char* name) {
    return strncmp(name, "S_", 2) == 0;
}

void test_error_table(void) {
    CHECK(row_count == pinned_count);
    for (size_t i = 0; i < row_count; ++i) {
        const HRESULT code = rows[i].code;
        /* A value and a name of its own. */
        for (size_t j = i + 1; j < row_count; ++j) {
            CHECK(rows[j].code != code);
            CHECK(strcmp(rows[j].name, rows[i].name) != 0);
        }
        /* A description, and the lookups find the row by its value. */
        CHECK(rows[i].message != NULL && rows[i].message[0] != '\0');
        const char* name = CorvaneErrorName(code);
        const char* message = CorvaneErrorMessage(code);
        CHECK(name != NULL && strcmp(name, rows[i].name) == 0);
        CHECK(message != NULL && strcmp(message, rows[i].message) == 0);
        /* The successes are S_OK and S_FALSE; every other row is a failure. */
        CHECK(CORVANE_SUCCEEDED(code) == is_success_name(rows[i].name));
    }
    for (size_t i = 0; i < pinned_count; ++i) {
        CHECK_HR(pinned[i].code, CORVANE_HRESULT(pinned[i].value));
        const char* name = CorvaneErrorName(pinned[i].code);
        if (name == NULL || strcmp(name, pinned[i].name) != 0) {
            fprintf(stderr, "%s is not the table's name of 0x%08x\n", pinned[i].name,
                    (unsigned)pinned[i].value);
            ++check_failures;
        }
    }
    /* A code the table does not hold, as a host's own callback may answer it, has no name. */
    const HRESULT foreign = CORVANE_HRESULT(0x8AB00001u);
    CHECK(CorvaneErrorName(foreign) == NULL);
    CHECK(CorvaneErrorMessage(foreign) == NULL);
}
