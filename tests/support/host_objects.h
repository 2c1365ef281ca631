#pragma once

// Objects of a host, written in C++ over the C tables, for the tests of the binary-interface
// objects: completion handlers and callbacks that count their references and record their calls.
// The host's own reference is the first, so a count of 1 means that nothing else holds one.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "corvane/corvane.h"

namespace Corvane::Testing {

/// QueryInterface, AddRef and Release for a host object whose first member is its interface:
/// it answers IUnknown, IAgileObject and its own identifier.
template <class Self, class Interface, const GUID& Iid>
struct host_unknown {
    static HRESULT query(Interface* self, const GUID* iid, void** object) {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (CorvaneIsEqualGuid(iid, &IID_IUnknown) || CorvaneIsEqualGuid(iid, &IID_IAgileObject) ||
            CorvaneIsEqualGuid(iid, &Iid)) {
            *object = self;
            add_ref(self);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    static uint32_t add_ref(Interface* self) {
        return static_cast<uint32_t>(++reinterpret_cast<Self*>(self)->refs);
    }
    static uint32_t release(Interface* self) {
        return static_cast<uint32_t>(--reinterpret_cast<Self*>(self)->refs);
    }
};

/// A completion handler that records each call: how many, with which status, on which thread,
/// and runs `during` inside the call.
template <class Handler, class Operation, const GUID& Iid>
struct recording_handler {
    using unknown = host_unknown<recording_handler, Handler, Iid>;
    using vtable_type = std::remove_cvref_t<decltype(*Handler{}.lpVtbl)>;

    static HRESULT invoke(Handler* self, Operation* operation, AsyncStatus status) {
        auto* h = reinterpret_cast<recording_handler*>(self);
        {
            std::lock_guard lock(h->mutex);
            h->statuses.push_back(status);
            h->threads.push_back(std::this_thread::get_id());
        }
        if (h->during) {
            h->during(operation);
        }
        ++h->calls;
        return S_OK;
    }
    static constexpr vtable_type table = {&unknown::query, &unknown::add_ref, &unknown::release,
                                          &invoke};

    Handler iface{&table};
    std::atomic<int> refs{1};
    std::atomic<int> calls{0};
    std::mutex mutex;
    std::vector<AsyncStatus> statuses;
    std::vector<std::thread::id> threads;
    std::function<void(Operation*)> during;

    Handler* get() { return &iface; }
    AsyncStatus last_status() {
        std::lock_guard lock(mutex);
        return statuses.empty() ? AsyncStatus{-1} : statuses.back();
    }
    std::thread::id last_thread() {
        std::lock_guard lock(mutex);
        return threads.empty() ? std::thread::id{} : threads.back();
    }
};

using result_handler =
    recording_handler<AsyncOperationCompletedHandler_Corvane_Result, IAsyncOperation_Corvane_Result,
                      IID_AsyncOperationCompletedHandler_Corvane_Result>;
using map_handler =
    recording_handler<AsyncOperationCompletedHandler_IMap_String_DeviceInformation,
                      IAsyncOperation_IMap_String_DeviceInformation,
                      IID_AsyncOperationCompletedHandler_IMap_String_DeviceInformation>;

/// Appends the text of `handle` to `texts`, and to `reference_handles` whether it was a reference
/// handle: a duplicate of a reference handle is a new copy; of a counted string, the same handle.
inline void record_string(HSTRING handle, std::vector<std::u16string>& texts,
                          std::vector<bool>& reference_handles) {
    uint32_t length = 0;
    const char16_t* chars = WindowsGetStringRawBuffer(handle, &length);
    HSTRING copy = nullptr;
    WindowsDuplicateString(handle, &copy);
    texts.emplace_back(chars, length);
    reference_handles.push_back(copy != handle);
    WindowsDeleteString(copy);
}

/// A read callback that records its lines and the handles it was given, and answers `answer`.
struct recording_read_callback {
    using unknown =
        host_unknown<recording_read_callback, Corvane_ReadCallback, IID_Corvane_ReadCallback>;

    static HRESULT invoke(Corvane_ReadCallback* self, HSTRING payload) {
        auto* r = reinterpret_cast<recording_read_callback*>(self);
        std::lock_guard lock(r->mutex);
        record_string(payload, r->lines, r->reference_handles);
        return r->answer;
    }
    static constexpr Corvane_ReadCallbackVtbl table = {&unknown::query, &unknown::add_ref,
                                                       &unknown::release, &invoke};

    Corvane_ReadCallback iface{&table};
    std::atomic<int> refs{1};
    HRESULT answer = S_OK;
    std::mutex mutex;
    std::vector<std::u16string> lines;
    std::vector<bool> reference_handles;
};

/// A read-lines callback that records the text and count of each call, and whether its handle was
/// a reference, and answers `answer`.
struct recording_read_lines_callback {
    using unknown = host_unknown<recording_read_lines_callback, Corvane_ReadLinesCallback,
                                 IID_Corvane_ReadLinesCallback>;

    static HRESULT invoke(Corvane_ReadLinesCallback* self, HSTRING lines, uint32_t count) {
        auto* r = reinterpret_cast<recording_read_lines_callback*>(self);
        std::lock_guard lock(r->mutex);
        record_string(lines, r->texts, r->reference_handles);
        r->counts.push_back(count);
        return r->answer;
    }
    static constexpr Corvane_ReadLinesCallbackVtbl table = {&unknown::query, &unknown::add_ref,
                                                            &unknown::release, &invoke};

    Corvane_ReadLinesCallback iface{&table};
    std::atomic<int> refs{1};
    HRESULT answer = S_OK;
    std::mutex mutex;
    std::vector<std::u16string> texts;
    std::vector<uint32_t> counts;
    std::vector<bool> reference_handles;
};

/// A removal callback that counts its calls and answers `answer`.
struct counting_removed_callback {
    using unknown = host_unknown<counting_removed_callback, Corvane_DeviceRemovedCallback,
                                 IID_Corvane_DeviceRemovedCallback>;
    static HRESULT invoke(Corvane_DeviceRemovedCallback* self) {
        auto* r = reinterpret_cast<counting_removed_callback*>(self);
        ++r->calls;
        return r->answer;
    }
    static constexpr Corvane_DeviceRemovedCallbackVtbl table = {&unknown::query, &unknown::add_ref,
                                                                &unknown::release, &invoke};

    Corvane_DeviceRemovedCallback iface{&table};
    std::atomic<int> refs{1};
    std::atomic<int> calls{0};
    HRESULT answer = S_OK;
};

/// The number of references an object holds now, read by adding and dropping one.
template <class I>
int reference_count(I* object) {
    object->lpVtbl->AddRef(object);
    return static_cast<int>(object->lpVtbl->Release(object));
}

}  // namespace Corvane::Testing
