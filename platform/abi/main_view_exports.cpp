// The main view's host functions (include/corvane/main_view.h), over CoreApplication and the
// main view's CoreDispatcher.

#include <cstdint>
#include <exception>
#include <limits>

#include "corvane/main_view.h"
#include "platform/abi/com_object.h"
#include "platform/runtime/core_dispatcher.h"
#include "platform/runtime/export.h"

namespace Corvane::Abi {
namespace {

using Platform::CoreApplication;
using Platform::CoreDispatcher;

// The main view's dispatcher, or a recorded E_ILLEGAL_METHOD_CALL in `code`.
std::shared_ptr<CoreDispatcher> main_dispatcher(HRESULT& code) {
    // The shared pointer keeps the dispatcher object alive for the caller's whole call. On success
    // `code` is left as it was, so callers start it at S_OK and read it only after a null answer.
    auto dispatcher = CoreApplication::MainDispatcherOrNull();
    if (!dispatcher) {
        code = record_failure(E_ILLEGAL_METHOD_CALL, u"The application has no main view");
    }
    return dispatcher;
}

// The dispatcher's own thread test, answered as the host functions answer it.
HRESULT wrong_thread() {
    return record_failure(RPC_E_WRONG_THREAD,
                          u"The main view belongs to another thread: pump it on the thread that "
                          u"created it");
}

// Runs a host function's body and turns whatever it throws into a recorded HRESULT: an exception
// must not cross the C boundary, and one escaping this noexcept function would end the process.
// The illegal_state translation covers every body run here, not just the creation of a view.
template <class F>
HRESULT guarded(F&& body) noexcept {
    try {
        return body();
    } catch (const Platform::hresult_error& failure) {
        // A second main view is an illegal call rather than the platform's generic state error.
        if (failure.code() == Platform::code_of(Platform::errc::illegal_state)) {
            return record_failure(E_ILLEGAL_METHOD_CALL, failure.message());
        }
        return record_failure(failure);
    } catch (...) {
        return record_current_exception();
    }
}

}  // namespace
}  // namespace Corvane::Abi

using namespace Corvane::Abi;

extern "C" {

CORVANE_PLATFORM_API HRESULT CorvaneMainViewCreate(void) {
    return guarded([] {
        CoreApplication::CreateMainView();
        return S_OK;
    });
}

CORVANE_PLATFORM_API HRESULT CorvaneMainViewRun(void) {
    return guarded([] {
        HRESULT code = S_OK;
        auto dispatcher = main_dispatcher(code);
        if (!dispatcher) {
            return code;
        }
        // Tested after the lookup, so a host without a main view gets E_ILLEGAL_METHOD_CALL rather
        // than RPC_E_WRONG_THREAD.
        if (!dispatcher->HasThreadAccess()) {
            return wrong_thread();
        }
        dispatcher->RunUntilClosed();
        return S_OK;
    });
}

// Has no thread test, unlike running the view or processing its queue. The location holds -1
// before the lookup, so a failed call leaves no stale descriptor in it.
CORVANE_PLATFORM_API HRESULT CorvaneMainViewGetWaitHandle(int* fd) {
    return guarded([fd] {
        if (fd == nullptr) {
            return record_failure(E_POINTER, u"CorvaneMainViewGetWaitHandle was given no location");
        }
        *fd = -1;
        HRESULT code = S_OK;
        auto dispatcher = main_dispatcher(code);
        if (!dispatcher) {
            return code;
        }
        *fd = dispatcher->WaitHandle();
        return S_OK;
    });
}

CORVANE_PLATFORM_API HRESULT CorvaneMainViewProcessQueued(uint32_t* ran) {
    return guarded([ran] {
        clear(ran);
        HRESULT code = S_OK;
        auto dispatcher = main_dispatcher(code);
        if (!dispatcher) {
            return code;
        }
        if (!dispatcher->HasThreadAccess()) {
            return wrong_thread();
        }
        // The count saturates instead of wrapping: 4294967296 would otherwise be cast to 0 and
        // read as an idle queue.
        const std::size_t count = dispatcher->ProcessQueued();
        if (ran) {
            *ran = count > std::numeric_limits<std::uint32_t>::max()
                       ? std::numeric_limits<std::uint32_t>::max()
                       : static_cast<std::uint32_t>(count);
        }
        return S_OK;
    });
}

CORVANE_PLATFORM_API HRESULT CorvaneMainViewClose(void) {
    return guarded([] {
        // Asks CoreApplication directly because main_dispatcher would record a failure, while
        // S_FALSE is a success code: closing with no main view is not an error.
        if (!CoreApplication::MainDispatcherOrNull()) {
            return S_FALSE;
        }
        CoreApplication::CloseMainView();
        return S_OK;
    });
}

}  // extern "C"
