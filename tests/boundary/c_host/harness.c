/* Counts failed checks, compares string handles with plain texts and drives the main view's queue.
   The comparisons only answer yes or no; check_text and check_result build on them, print what was
   found and add to check_failures, so a run goes on after a mismatch, while a REQUIRE inside a
   helper ends the program. Waits go through pump_once, with deadlines taken from the monotonic
   clock. The feature macro has to come before the first include, or a strict C mode may hide
   clock_gettime. */
#define _POSIX_C_SOURCE 200809L
#include "harness.h"

#include <poll.h>
#include <string.h>
#include <time.h>

int check_failures = 0;

const char* code_name(HRESULT code) {
    const char* name = CorvaneErrorName(code);
    return name != NULL ? name : "a code not in the table";
}

uint32_t u16_length(const char16_t* text) {
    uint32_t n = 0;
    while (text[n] != 0) {
        ++n;
    }
    return n;
}

HSTRING literal(HSTRING_HEADER* header, const char16_t* text) {
    HSTRING handle = NULL;
    /* The handle borrows the characters as well as the header, so the text must stay in place as
       long as the handle is used. */
    REQUIRE(WindowsCreateStringReference(text, u16_length(text), header, &handle) == S_OK);
    return handle;
}

int text_is(HSTRING handle, const char16_t* expected) {
    uint32_t length = 0;
    const char16_t* chars = WindowsGetStringRawBuffer(handle, &length);
    /* The lengths are compared first, so memcmp stays inside both texts. A handle with an embedded
       U+0000 never matches, since the expected text ends at its first one. */
    return length == u16_length(expected) && memcmp(chars, expected, length * 2) == 0;
}

int text_is_ascii(HSTRING handle, const char* expected) {
    uint32_t length = 0;
    const char16_t* chars = WindowsGetStringRawBuffer(handle, &length);
    if (length != strlen(expected)) {
        return 0;
    }
    for (uint32_t i = 0; i < length; ++i) {
        /* Without the cast a byte such as 0xE9 would become -23 where char is signed, and could
           not equal the code unit 0x00E9. */
        if (chars[i] != (unsigned char)expected[i]) {
            return 0;
        }
    }
    return 1;
}

int text_is_joined(HSTRING handle, const char* prefix, const char16_t* rest) {
    uint32_t length = 0;
    const char16_t* chars = WindowsGetStringRawBuffer(handle, &length);
    const uint32_t head = (uint32_t)strlen(prefix);
    const uint32_t tail = u16_length(rest);
    if (length != head + tail) {
        return 0;
    }
    for (uint32_t i = 0; i < head; ++i) {
        if (chars[i] != (unsigned char)prefix[i]) {
            return 0;
        }
    }
    return memcmp(chars + head, rest, tail * sizeof(char16_t)) == 0;
}

static void print_text(HSTRING handle) {
    uint32_t length = 0;
    const char16_t* chars = WindowsGetStringRawBuffer(handle, &length);
    fputc('"', stderr);
    for (uint32_t i = 0; i < length; ++i) {
        if (chars[i] >= 0x20 && chars[i] < 0x7f) {
            fputc((char)chars[i], stderr);
        } else {
            fprintf(stderr, "\\u%04x", (unsigned)chars[i]);
        }
    }
    fputc('"', stderr);
}

void check_text(HSTRING handle, const char16_t* expected, const char* file, int line) {
    if (!text_is(handle, expected)) {
        fprintf(stderr, "%s:%d: unexpected text ", file, line);
        print_text(handle);
        fputc('\n', stderr);
        ++check_failures;
    }
}

void check_result(Corvane_Result* result, Corvane_Status status, const char* payload,
                  const char* file, int line) {
    if (result->Status != status || !text_is_ascii(result->Payload, payload)) {
        fprintf(stderr, "%s:%d: Result is %d ", file, line, (int)result->Status);
        print_text(result->Payload);
        fprintf(stderr, ", expected %d \"%s\"\n", (int)status, payload);
        ++check_failures;
    }
    WindowsDeleteString(result->Payload);
    /* Clearing the field leaves no dangling handle in the caller's struct. */
    result->Payload = NULL;
}

int last_error_is(HRESULT code, const char* part) {
    HRESULT recorded = 0;
    HSTRING message = NULL;
    if (CorvaneGetLastError(&recorded, &message) != S_OK) {
        return 0;
    }
    uint32_t length = 0;
    const char16_t* chars = WindowsGetStringRawBuffer(message, &length);
    char ascii[512];
    uint32_t n = 0;
    /* One place is kept for the terminator, so at most 511 units are copied and `part` has to
       occur within them. */
    for (; n < length && n + 1 < sizeof ascii; ++n) {
        ascii[n] = chars[n] < 0x80 ? (char)chars[n] : '?';
    }
    ascii[n] = 0;
    WindowsDeleteString(message);
    /* Every failure the interface records is a code a host can name. */
    const int named = CorvaneErrorName(recorded) != NULL;
    const int matches = named && recorded == code && length > 0 && strstr(ascii, part) != NULL;
    if (!matches) {
        fprintf(stderr, "last failure: 0x%08x (%s) \"%s\"\n", (unsigned)recorded,
                code_name(recorded), ascii);
    }
    return matches;
}

static long long now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static void pump_once(int wait_ms) {
    int fd = -1;
    REQUIRE(CorvaneMainViewGetWaitHandle(&fd) == S_OK);
    struct pollfd p = {fd, POLLIN, 0};
    /* The answer of poll is not needed: the queue is processed after a timeout as well as after a
       wake-up. */
    poll(&p, 1, wait_ms);
    uint32_t ran = 0;
    REQUIRE(CorvaneMainViewProcessQueued(&ran) == S_OK);
}

int pump_until(condition_fn done, void* context, int deadline_ms) {
    const long long until = now_ms() + deadline_ms;
    for (;;) {
        /* A first turn without waiting lets work that is already queued run before the condition
           is tested. */
        pump_once(0);
        if (done(context)) {
            return 1;
        }
        if (now_ms() >= until) {
            /* Asked once more, as another thread may have met the condition since the test above. */
            return done(context);
        }
        pump_once(10);
    }
}

void pump_for(int milliseconds) {
    const long long until = now_ms() + milliseconds;
    while (now_ms() < until) {
        pump_once(10);
    }
}

void* identity_of(void* object) {
    IUnknown* unknown = (IUnknown*)object;
    void* identity = NULL;
    REQUIRE(unknown->lpVtbl->QueryInterface(unknown, &IID_IUnknown, &identity) == S_OK);
    ((IUnknown*)identity)->lpVtbl->Release((IUnknown*)identity);
    return identity;
}
