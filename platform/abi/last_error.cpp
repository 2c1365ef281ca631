// The calling thread's last failure (include/corvane/errors.h), and the memory functions of
// include/corvane/base.h.

#include <cstdlib>
#include <optional>
#include <string>

#include "corvane/errors.h"
#include "platform/abi/abi_string.h"
#include "platform/abi/com_object.h"
#include "platform/runtime/export.h"

namespace Corvane::Abi {
namespace {

struct last_failure {
    HRESULT code;
    std::u16string message;
};

// Each thread keeps its own, so that a host reading the message after a failed call reads that
// call's, whatever other threads do meanwhile.
thread_local std::optional<last_failure> last;

}  // namespace

HRESULT record_failure(const Platform::hresult_error& failure) noexcept {
    return record_failure(failure.code(), failure.message());
}

HRESULT record_failure(HRESULT code, std::u16string_view message) noexcept {
    try {
        last.emplace(last_failure{code, std::u16string(message)});
    } catch (...) {
        // Out of memory: the code still reaches the caller, without its message.
        last.reset();
    }
    return code;
}

HRESULT record_current_exception() noexcept {
    return record_failure(Platform::to_hresult_error(std::current_exception()));
}

}  // namespace Corvane::Abi

using namespace Corvane::Abi;

extern "C" {

CORVANE_PLATFORM_API HRESULT CorvaneGetLastError(HRESULT* code, HSTRING* message) {
    clear(code);
    clear(message);
    if (!last) {
        return S_FALSE;
    }
    const last_failure taken = std::move(*last);
    last.reset();
    if (code) {
        *code = taken.code;
    }
    if (message) {
        const HRESULT made = WindowsCreateString(
            taken.message.data(), static_cast<std::uint32_t>(taken.message.size()), message);
        if (made < 0) {
            clear(code);
            return made;
        }
    }
    return S_OK;
}

CORVANE_PLATFORM_API void* CoTaskMemAlloc(size_t size) {
    return std::malloc(size == 0 ? 1 : size);
}

CORVANE_PLATFORM_API void CoTaskMemFree(void* memory) {
    std::free(memory);
}

}  // extern "C"
