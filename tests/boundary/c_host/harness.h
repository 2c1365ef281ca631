/* A small test harness for the C host: checks that count failures and go on, text comparisons
 * of string handles, and waits that pump the main view until a condition holds. */
#ifndef CORVANE_TEST_C_HOST_HARNESS_H
#define CORVANE_TEST_C_HOST_HARNESS_H

#include <stdio.h>
#include <stdlib.h>

#include "corvane/corvane.h"

/* Waits allow for the slowest case, a run under valgrind. */
#define DEADLINE_MS 60000

extern int check_failures;

#define CHECK(condition)                                                                  \
    do {                                                                                  \
        if (!(condition)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            ++check_failures;                                                             \
        }                                                                                 \
    } while (0)

#define CHECK_HR(expression, expected)                                                          \
    do {                                                                                        \
        const HRESULT got_ = (expression);                                                      \
        const HRESULT want_ = (expected);                                                       \
        if (got_ != want_) {                                                                    \
            fprintf(stderr, "%s:%d: %s answered 0x%08x (%s), expected 0x%08x (%s)\n", __FILE__, \
                    __LINE__, #expression, (unsigned)got_, code_name(got_), (unsigned)want_,    \
                    code_name(want_));                                                          \
            ++check_failures;                                                                   \
        }                                                                                       \
    } while (0)

/* A check without which the rest of the test cannot run: the program stops. */
#define REQUIRE(condition)                                                                         \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            fprintf(stderr, "%s:%d: required check failed: %s\n", __FILE__, __LINE__, #condition); \
            exit(2);                                                                               \
        }                                                                                          \
    } while (0)

#define CHECK_TEXT(handle, expected) check_text((handle), (expected), __FILE__, __LINE__)
#define CHECK_RESULT(result, status, payload) \
    check_result(&(result), (status), (payload), __FILE__, __LINE__)

/* A code's name in the table of corvane/errors.h, or "a code not in the table". */
const char* code_name(HRESULT code);

/* The length of a UTF-16 text ending in U+0000. */
uint32_t u16_length(const char16_t* text);

/* A reference handle over a literal (the header must outlive the handle). */
HSTRING literal(HSTRING_HEADER* header, const char16_t* text);

/* Whether a handle holds exactly the text. */
int text_is(HSTRING handle, const char16_t* expected);

/* Whether a handle holds exactly the ASCII text. */
int text_is_ascii(HSTRING handle, const char* expected);

/* Whether a handle holds exactly the ASCII prefix followed by the UTF-16 rest. */
int text_is_joined(HSTRING handle, const char* prefix, const char16_t* rest);

void check_text(HSTRING handle, const char16_t* expected, const char* file, int line);

/* Checks a Result's Status and Payload (ASCII), and deletes its Payload. */
void check_result(Corvane_Result* result, Corvane_Status status, const char* payload,
                  const char* file, int line);

/* Takes the thread's last failure and answers whether it has this code, which the table of
 * corvane/errors.h names, and a message that contains `part` (ASCII). */
int last_error_is(HRESULT code, const char* part);

/* Runs the main view's queued work until done(context) answers non-zero or the deadline passes;
 * answers done's last answer. */
typedef int (*condition_fn)(void* context);
int pump_until(condition_fn done, void* context, int deadline_ms);

/* Runs the main view's queued work for a while. */
void pump_for(int milliseconds);

/* The identity (IUnknown) of an object, without a reference kept. */
void* identity_of(void* object);

#endif
