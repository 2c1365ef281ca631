// The string handles of include/corvane/strings.h.
//
// A handle points at a small record: a tag saying which kind of handle it is, the length, and
// the address of the characters. A counted string is one allocation holding the record, its
// reference count and the characters with a terminating U+0000. A reference string's record
// lives in the caller's HSTRING_HEADER and points at the caller's characters. The empty string
// is always the null handle.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "corvane/strings.h"
#include "platform/abi/com_object.h"
#include "platform/runtime/export.h"

namespace Corvane::Abi {
namespace {

// Tags of live records. A counted record's tag is cleared when it is freed, so that a handle
// deleted twice is, as long as its memory has not been reused, recognised and left alone.
constexpr std::uint32_t counted_tag = 0x43535452u;    // "CSTR"
constexpr std::uint32_t reference_tag = 0x52535452u;  // "RSTR"

struct record {
    std::uint32_t tag;
    std::uint32_t length;
    const char16_t* buffer;
};

struct counted_record : record {
    std::atomic<std::uint32_t> refs;
};

static_assert(sizeof(record) <= sizeof(HSTRING_HEADER));
static_assert(alignof(record) <= alignof(HSTRING_HEADER));

constexpr char16_t empty_text[1] = {u'\0'};

record* record_of(HSTRING string) noexcept {
    return reinterpret_cast<record*>(string);
}

// A new counted string holding a copy of the characters, or null when memory runs out.
HSTRING make_counted(const char16_t* characters, std::uint32_t length) noexcept {
    const std::size_t bytes =
        sizeof(counted_record) + (static_cast<std::size_t>(length) + 1) * sizeof(char16_t);
    void* memory = std::malloc(bytes);
    if (memory == nullptr) {
        return nullptr;
    }
    auto* text =
        reinterpret_cast<char16_t*>(static_cast<unsigned char*>(memory) + sizeof(counted_record));
    std::memcpy(text, characters, static_cast<std::size_t>(length) * sizeof(char16_t));
    text[length] = u'\0';
    auto* created = new (memory) counted_record{};
    created->tag = counted_tag;
    created->length = length;
    created->buffer = text;
    created->refs.store(1, std::memory_order_relaxed);
    return reinterpret_cast<HSTRING>(static_cast<record*>(created));
}

}  // namespace
}  // namespace Corvane::Abi

using namespace Corvane::Abi;

extern "C" {

CORVANE_PLATFORM_API HRESULT WindowsCreateString(const char16_t* sourceString, uint32_t length,
                                                 HSTRING* string) {
    if (string == nullptr) {
        return record_failure(E_INVALIDARG, u"WindowsCreateString was given no answer location");
    }
    *string = nullptr;
    if (length == 0) {
        return S_OK;
    }
    if (sourceString == nullptr) {
        return record_failure(E_POINTER, u"WindowsCreateString was given no characters");
    }
    *string = make_counted(sourceString, length);
    return *string ? S_OK : record_failure(E_OUTOFMEMORY, u"Out of memory");
}

CORVANE_PLATFORM_API HRESULT WindowsCreateStringReference(const char16_t* sourceString,
                                                          uint32_t length, HSTRING_HEADER* header,
                                                          HSTRING* string) {
    if (string == nullptr || header == nullptr) {
        if (string) {
            *string = nullptr;
        }
        return record_failure(
            E_INVALIDARG, u"WindowsCreateStringReference needs a header and an answer location");
    }
    *string = nullptr;
    if (length == 0) {
        return S_OK;
    }
    if (sourceString == nullptr) {
        return record_failure(E_POINTER, u"WindowsCreateStringReference was given no characters");
    }
    // Readers rely on the terminator that follows every handle's characters.
    if (sourceString[length] != u'\0') {
        return record_failure(E_INVALIDARG,
                              u"The characters of a reference string must be followed by U+0000");
    }
    auto* made = new (header) record{reference_tag, length, sourceString};
    *string = reinterpret_cast<HSTRING>(made);
    return S_OK;
}

CORVANE_PLATFORM_API HRESULT WindowsDeleteString(HSTRING string) {
    auto* r = record_of(string);
    if (r == nullptr || r->tag != counted_tag) {
        return S_OK;
    }
    auto* counted = static_cast<counted_record*>(r);
    if (counted->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        counted->tag = 0;
        counted->~counted_record();
        std::free(counted);
    }
    return S_OK;
}

CORVANE_PLATFORM_API HRESULT WindowsDuplicateString(HSTRING string, HSTRING* newString) {
    if (newString == nullptr) {
        return record_failure(E_INVALIDARG, u"WindowsDuplicateString was given no answer location");
    }
    *newString = nullptr;
    auto* r = record_of(string);
    if (r == nullptr) {
        return S_OK;
    }
    if (r->tag == counted_tag) {
        static_cast<counted_record*>(r)->refs.fetch_add(1, std::memory_order_relaxed);
        *newString = string;
        return S_OK;
    }
    if (r->tag != reference_tag) {
        return record_failure(E_INVALIDARG, u"The string handle is not valid");
    }
    // A reference handle lives only as long as its caller's characters; the duplicate must not.
    *newString = make_counted(r->buffer, r->length);
    return *newString ? S_OK : record_failure(E_OUTOFMEMORY, u"Out of memory");
}

CORVANE_PLATFORM_API const char16_t* WindowsGetStringRawBuffer(HSTRING string, uint32_t* length) {
    auto* r = record_of(string);
    if (r == nullptr || (r->tag != counted_tag && r->tag != reference_tag)) {
        if (length) {
            *length = 0;
        }
        return empty_text;
    }
    if (length) {
        *length = r->length;
    }
    return r->buffer;
}

CORVANE_PLATFORM_API uint32_t WindowsGetStringLen(HSTRING string) {
    auto* r = record_of(string);
    if (r == nullptr || (r->tag != counted_tag && r->tag != reference_tag)) {
        return 0;
    }
    return r->length;
}

}  // extern "C"
