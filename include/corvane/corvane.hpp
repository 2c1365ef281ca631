// Corvane for C++ hosts: a header-only projection over the C binary interface (corvane/*.h).
//
// It owns what the C interface hands out: interface pointers are counted references released
// by their owner (com_ptr), string handles are deleted by theirs (hstring), and every Result's
// Payload is taken into a std::u16string. Failure codes become exceptions (hresult_error) with
// the platform's message. Asynchronous operations can be waited on, blocking or pumping the main
// view, or co_awaited. Callbacks are C++ callables.
//
//   corvane::component_library library;                 // dlopen("libcorvane.so...")
//   corvane::main_view view;                            // this thread runs the callbacks
//   auto usb = corvane::usb::current(library);
//   usb.register_read_callback([](std::u16string_view line) { ... });
//   auto devices = view.wait(usb.get_device_list());
//   auto answer = view.wait(usb.connect(devices.entries().at(0).second));
//
// Every disconnection removes the read callback, the one the component makes when the device is
// unplugged included: register it again before each connection.
//
// A host links the platform library (Corvane::platform, or pkg-config corvane-platform) and
// loads the component library by name; it never links the component.
#pragma once

#include <dlfcn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/corvane.h"

namespace corvane {

// ---- Text ------------------------------------------------------------------------------------

/// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD.
inline std::string to_utf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

/// UTF-8 to UTF-16. Ill-formed input becomes U+FFFD, one for each maximal subpart: the longest
/// start of a well-formed sequence that the next byte does not continue (a truncated sequence),
/// or a single byte that starts none (a stray continuation byte, C0, C1, F5 to FF, or a lead whose
/// second byte already makes the sequence overlong, a surrogate or a value past U+10FFFF).
inline std::u16string to_utf16(std::string_view text) {
    // No byte gives more than one unit (a four-byte sequence gives two), so the text's size is
    // room enough: the units are stored in place and the string cut to length at the end.
    std::u16string out(text.size(), u'\0');
    std::size_t n = 0;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char lead = byte(i);
        if (lead < 0x80) {
            out[n++] = lead;
            ++i;
            continue;
        }
        // The length of the lead's sequence, and the range of its second byte: narrower after
        // E0, ED, F0 and F4, which rules out overlong forms, surrogates and values past U+10FFFF.
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        }
        char32_t c = lead & (0x7F >> length);
        std::size_t k = 1;
        for (; k < length && i + k < text.size(); ++k) {
            const unsigned char next = byte(i + k);
            if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) {
                break;
            }
            c = (c << 6) | (next & 0x3F);
        }
        i += k;
        if (k != length) {
            // The byte that broke the sequence is looked at again, as a lead of its own.
            out[n++] = u'\uFFFD';
        } else if (c >= 0x10000) {
            out[n++] = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out[n++] = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out[n++] = static_cast<char16_t>(c);
        }
    }
    out.resize(n);
    return out;
}

/// The bytes of a received line. The component hands each byte the device sent to the read
/// callback as one character of the same value (U+0000 to U+00FF), with no decoding, so a
/// device's UTF-8 arrives as one character per byte; this gives the bytes back (the device's
/// UTF-8 then is UTF-8 again). A character past U+00FF, which no device byte makes, is kept as
/// its UTF-8.
inline std::string received_bytes(std::u16string_view line) {
    std::string out;
    out.reserve(line.size());
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] <= 0xFF) {
            out.push_back(static_cast<char>(line[i]));
        } else {
            std::size_t end = i;
            while (end < line.size() && line[end] > 0xFF) {
                ++end;
            }
            out += to_utf8(line.substr(i, end - i));
            i = end - 1;
        }
    }
    return out;
}

// ---- String handles --------------------------------------------------------------------------

/// An owned string handle: deleted when the owner goes. Null is the empty string.
class hstring {
  public:
    hstring() noexcept = default;
    /// A new counted string holding a copy of `text`. Throws hresult_error when out of memory.
    explicit hstring(std::u16string_view text);
    /// A new counted string from UTF-8 text.
    explicit hstring(std::string_view utf8) : hstring(std::u16string_view(to_utf16(utf8))) {}
    hstring(hstring&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    hstring& operator=(hstring&& other) noexcept {
        if (this != &other) {
            attach(std::exchange(other.handle_, nullptr));
        }
        return *this;
    }
    hstring(const hstring&) = delete;
    hstring& operator=(const hstring&) = delete;
    ~hstring() { WindowsDeleteString(handle_); }

    /// Takes ownership of a handle that a call answered.
    static hstring take(HSTRING handle) noexcept {
        hstring owned;
        owned.handle_ = handle;
        return owned;
    }
    void attach(HSTRING handle) noexcept {
        WindowsDeleteString(handle_);
        handle_ = handle;
    }
    HSTRING detach() noexcept { return std::exchange(handle_, nullptr); }
    /// Deletes the string and answers the location for an answer (for an HSTRING* parameter).
    HSTRING* put() noexcept {
        attach(nullptr);
        return &handle_;
    }
    HSTRING get() const noexcept { return handle_; }

    /// The characters, valid while this owner keeps the handle.
    std::u16string_view view() const noexcept { return view(handle_); }
    std::u16string u16() const { return std::u16string(view()); }
    std::string utf8() const { return to_utf8(view()); }

    /// The characters of any handle, owned or not (a read callback's reference handle).
    static std::u16string_view view(HSTRING handle) noexcept {
        uint32_t length = 0;
        const char16_t* chars = WindowsGetStringRawBuffer(handle, &length);
        return std::u16string_view(chars, length);
    }

  private:
    HSTRING handle_ = nullptr;
};

// ---- Failures --------------------------------------------------------------------------------

/// A failure code answered by a Corvane call, with the platform's message for it.
class hresult_error : public std::runtime_error {
  public:
    hresult_error(HRESULT code, const std::string& message)
        : std::runtime_error(message), code_(code) {}
    HRESULT code() const noexcept { return code_; }

  private:
    HRESULT code_;
};

/// Throws the failure just answered on this thread, with the message the platform recorded for
/// it (or, when none was recorded for this code, the table's description and name of the code).
[[noreturn]] inline void throw_hresult(HRESULT code) {
    HRESULT recorded = S_OK;
    HSTRING message = nullptr;
    std::string text;
    if (CorvaneGetLastError(&recorded, &message) == S_OK && recorded == code) {
        text = hstring::take(message).utf8();
    } else {
        WindowsDeleteString(message);
    }
    if (text.empty()) {
        // No message recorded: the table's description of the code, with its name.
        char fallback[160];
        if (const char* name = CorvaneErrorName(code)) {
            std::snprintf(fallback, sizeof fallback, "%s (%s, 0x%08X)", CorvaneErrorMessage(code),
                          name, static_cast<unsigned>(code));
        } else {
            std::snprintf(fallback, sizeof fallback, "Corvane call failed with HRESULT 0x%08X",
                          static_cast<unsigned>(code));
        }
        text = fallback;
    }
    throw hresult_error(code, text);
}

/// Throws when `code` is a failure.
inline void check(HRESULT code) {
    if (CORVANE_FAILED(code)) {
        throw_hresult(code);
    }
}

inline hstring::hstring(std::u16string_view text) {
    check(WindowsCreateString(text.data(), static_cast<uint32_t>(text.size()), &handle_));
}

// ---- Interface pointers ----------------------------------------------------------------------

/// An owned, counted interface pointer: one reference, released when the owner goes.
template <class T>
class com_ptr {
  public:
    com_ptr() noexcept = default;
    com_ptr(std::nullptr_t) noexcept {}
    com_ptr(const com_ptr& other) noexcept : ptr_(other.ptr_) { add_ref(); }
    com_ptr(com_ptr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    com_ptr& operator=(com_ptr other) noexcept {
        std::swap(ptr_, other.ptr_);
        return *this;
    }
    ~com_ptr() { release(); }

    /// Takes over a reference that a call answered (no AddRef).
    static com_ptr take(T* ptr) noexcept {
        com_ptr owned;
        owned.ptr_ = ptr;
        return owned;
    }
    /// Adds a reference of its own to a pointer someone else owns.
    static com_ptr copy(T* ptr) noexcept {
        com_ptr owned;
        owned.ptr_ = ptr;
        owned.add_ref();
        return owned;
    }

    T* get() const noexcept { return ptr_; }
    T* operator->() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }
    T* detach() noexcept { return std::exchange(ptr_, nullptr); }
    /// Releases the pointer and answers the location for an answer (for a T** parameter).
    T** put() noexcept {
        release();
        return &ptr_;
    }

    /// The object's interface `iid`, or null when it has none.
    template <class U>
    com_ptr<U> try_as(const GUID& iid) const noexcept {
        com_ptr<U> other;
        if (ptr_ != nullptr) {
            ptr_->lpVtbl->QueryInterface(ptr_, &iid, reinterpret_cast<void**>(other.put()));
        }
        return other;
    }
    /// The object's interface `iid`; throws hresult_error when it has none.
    template <class U>
    com_ptr<U> as(const GUID& iid) const {
        if (ptr_ == nullptr) {
            throw hresult_error(E_POINTER, "QueryInterface on a null interface pointer");
        }
        com_ptr<U> other;
        check(ptr_->lpVtbl->QueryInterface(ptr_, &iid, reinterpret_cast<void**>(other.put())));
        return other;
    }

    friend bool operator==(const com_ptr& a, const com_ptr& b) noexcept { return a.ptr_ == b.ptr_; }

  private:
    void add_ref() noexcept {
        if (ptr_ != nullptr) {
            ptr_->lpVtbl->AddRef(ptr_);
        }
    }
    void release() noexcept {
        if (T* ptr = std::exchange(ptr_, nullptr)) {
            ptr->lpVtbl->Release(ptr);
        }
    }

    T* ptr_ = nullptr;
};

// ---- Objects the host implements -------------------------------------------------------------

namespace detail {

/// A counted object implementing one IUnknown-based interface `Abi` (whose table is `Vtbl`),
/// the way Corvane expects a host's callback: it answers IUnknown, its own identifier and
/// IAgileObject (it may be called from any thread), and destroys itself on the last Release.
/// `Derived` supplies the table's Invoke.
template <class Abi, class Vtbl, class Derived>
struct callback_object {
    const Vtbl* lpVtbl;
    std::atomic<uint32_t> references{1};

    explicit callback_object(const Vtbl* table) noexcept : lpVtbl(table) {}
    Abi* abi() noexcept { return reinterpret_cast<Abi*>(this); }
    static Derived* self(Abi* abi) noexcept { return reinterpret_cast<Derived*>(abi); }

    static HRESULT query_interface(Abi* This, const GUID* iid, void** object) noexcept {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        if (iid == nullptr) {
            return E_INVALIDARG;
        }
        if (!CorvaneIsEqualGuid(iid, &IID_IUnknown) &&
            !CorvaneIsEqualGuid(iid, &IID_IAgileObject) &&
            !CorvaneIsEqualGuid(iid, &Derived::iid())) {
            return E_NOINTERFACE;
        }
        add_ref(This);
        *object = This;
        return S_OK;
    }
    static uint32_t add_ref(Abi* This) noexcept {
        return self(This)->references.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    static uint32_t release(Abi* This) noexcept {
        Derived* object = self(This);
        const uint32_t left = object->references.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) {
            delete object;
        }
        return left;
    }
};

/// Runs a host callable inside an Invoke slot: nothing unwinds through the table; a throwing
/// callable answers E_FAIL.
template <class F>
HRESULT invoke_guarded(F&& call) noexcept {
    try {
        call();
        return S_OK;
    } catch (const hresult_error& e) {
        return e.code();
    } catch (...) {
        return E_FAIL;
    }
}

struct read_callback final
    : callback_object<Corvane_ReadCallback, Corvane_ReadCallbackVtbl, read_callback> {
    explicit read_callback(std::function<void(std::u16string_view)> f)
        : callback_object(&table), function(std::move(f)) {}
    static const GUID& iid() noexcept { return IID_Corvane_ReadCallback; }
    static HRESULT invoke(Corvane_ReadCallback* This, HSTRING payload) noexcept {
        return invoke_guarded([&] { self(This)->function(hstring::view(payload)); });
    }
    std::function<void(std::u16string_view)> function;
    static constexpr Corvane_ReadCallbackVtbl table = {&query_interface, &add_ref, &release,
                                                       &invoke};
};

struct removed_callback final
    : callback_object<Corvane_DeviceRemovedCallback, Corvane_DeviceRemovedCallbackVtbl,
                      removed_callback> {
    explicit removed_callback(std::function<void()> f)
        : callback_object(&table), function(std::move(f)) {}
    static const GUID& iid() noexcept { return IID_Corvane_DeviceRemovedCallback; }
    static HRESULT invoke(Corvane_DeviceRemovedCallback* This) noexcept {
        return invoke_guarded([&] { self(This)->function(); });
    }
    std::function<void()> function;
    static constexpr Corvane_DeviceRemovedCallbackVtbl table = {&query_interface, &add_ref,
                                                                &release, &invoke};
};

}  // namespace detail

// ---- Results and device records --------------------------------------------------------------

/// Corvane.Status.
enum class status : int32_t { error = Corvane_Status_Error, success = Corvane_Status_Success };

/// Corvane.Result, owned: the Payload handle has been taken into the text.
struct result {
    corvane::status status = status::error;
    std::u16string payload;

    bool succeeded() const noexcept { return status == status::success; }
    std::string message() const { return to_utf8(payload); }

    /// Takes an answered record, deleting its Payload handle.
    static result take(Corvane_Result& abi) {
        result out;
        out.status = static_cast<corvane::status>(abi.Status);
        hstring owned = hstring::take(std::exchange(abi.Payload, nullptr));
        out.payload = owned.u16();
        return out;
    }
};

/// A device record of the platform (Windows.Devices.Enumeration.DeviceInformation).
class device_information {
  public:
    device_information() = default;
    explicit device_information(com_ptr<IDeviceInformation> abi) : abi_(std::move(abi)) {}

    /// The stable identifier: a /dev/serial/by-id link, a device node, or a virtual port's path.
    std::string id() const {
        hstring text;
        check(abi_->lpVtbl->get_Id(abi_.get(), text.put()));
        return text.utf8();
    }
    /// A human description of the device.
    std::string name() const {
        hstring text;
        check(abi_->lpVtbl->get_Name(abi_.get(), text.put()));
        return text.utf8();
    }
    /// A property ("VendorId", "ProductId", "SerialNumber", "Manufacturer", "Product",
    /// "DeviceNode", "ByPath"), or nothing when the device has none.
    std::optional<std::string> property(std::string_view key) const {
        com_ptr<IMapView_String_String> properties;
        check(abi_->lpVtbl->get_Properties(abi_.get(), properties.put()));
        if (!properties) {
            return std::nullopt;
        }
        const hstring name(key);
        uint8_t found = 0;
        check(properties->lpVtbl->HasKey(properties.get(), name.get(), &found));
        if (found == 0) {
            return std::nullopt;
        }
        hstring value;
        check(properties->lpVtbl->Lookup(properties.get(), name.get(), value.put()));
        return value.utf8();
    }

    IDeviceInformation* abi() const noexcept { return abi_.get(); }
    explicit operator bool() const noexcept { return static_cast<bool>(abi_); }

  private:
    com_ptr<IDeviceInformation> abi_;
};

/// The device map a listing answers: the component's own map object, "Port: " + port name to
/// device record, in the order of enumeration.
class device_map {
  public:
    device_map() = default;
    explicit device_map(com_ptr<IMap_String_DeviceInformation> abi) : abi_(std::move(abi)) {}

    uint32_t size() const {
        uint32_t count = 0;
        check(abi_->lpVtbl->get_Size(abi_.get(), &count));
        return count;
    }
    /// The record of a key, or nothing when the key is absent.
    std::optional<device_information> lookup(std::string_view key) const {
        const hstring name(key);
        uint8_t found = 0;
        check(abi_->lpVtbl->HasKey(abi_.get(), name.get(), &found));
        if (found == 0) {
            return std::nullopt;
        }
        com_ptr<IDeviceInformation> value;
        check(abi_->lpVtbl->Lookup(abi_.get(), name.get(), value.put()));
        return device_information(std::move(value));
    }
    /// Every entry, keys in UTF-8, in the map's order.
    std::vector<std::pair<std::string, device_information>> entries() const {
        auto iterable = abi_.template as<IIterable_IKeyValuePair_String_DeviceInformation>(
            IID_IIterable_IKeyValuePair_String_DeviceInformation);
        com_ptr<IIterator_IKeyValuePair_String_DeviceInformation> it;
        check(iterable->lpVtbl->First(iterable.get(), it.put()));
        std::vector<std::pair<std::string, device_information>> out;
        uint8_t has = 0;
        check(it->lpVtbl->get_HasCurrent(it.get(), &has));
        while (has != 0) {
            com_ptr<IKeyValuePair_String_DeviceInformation> entry;
            check(it->lpVtbl->get_Current(it.get(), entry.put()));
            hstring key;
            check(entry->lpVtbl->get_Key(entry.get(), key.put()));
            com_ptr<IDeviceInformation> value;
            check(entry->lpVtbl->get_Value(entry.get(), value.put()));
            out.emplace_back(key.utf8(), device_information(std::move(value)));
            check(it->lpVtbl->MoveNext(it.get(), &has));
        }
        return out;
    }

    IMap_String_DeviceInformation* abi() const noexcept { return abi_.get(); }

  private:
    com_ptr<IMap_String_DeviceInformation> abi_;
};

// ---- Asynchronous operations -----------------------------------------------------------------

template <class Abi>
struct async_traits;

template <>
struct async_traits<IAsyncOperation_Corvane_Result> {
    using value_type = result;
    using handler = AsyncOperationCompletedHandler_Corvane_Result;
    using handler_vtbl = AsyncOperationCompletedHandler_Corvane_ResultVtbl;
    static const GUID& handler_iid() noexcept {
        return IID_AsyncOperationCompletedHandler_Corvane_Result;
    }
    static result get(IAsyncOperation_Corvane_Result* op) {
        Corvane_Result abi{};
        check(op->lpVtbl->GetResults(op, &abi));
        return result::take(abi);
    }
};

template <>
struct async_traits<IAsyncOperation_IMap_String_DeviceInformation> {
    using value_type = device_map;
    using handler = AsyncOperationCompletedHandler_IMap_String_DeviceInformation;
    using handler_vtbl = AsyncOperationCompletedHandler_IMap_String_DeviceInformationVtbl;
    static const GUID& handler_iid() noexcept {
        return IID_AsyncOperationCompletedHandler_IMap_String_DeviceInformation;
    }
    static device_map get(IAsyncOperation_IMap_String_DeviceInformation* op) {
        com_ptr<IMap_String_DeviceInformation> map;
        check(op->lpVtbl->GetResults(op, map.put()));
        return device_map(std::move(map));
    }
};

namespace detail {

template <class Abi>
struct completion_handler final
    : callback_object<typename async_traits<Abi>::handler, typename async_traits<Abi>::handler_vtbl,
                      completion_handler<Abi>> {
    using handler = typename async_traits<Abi>::handler;
    using base =
        callback_object<handler, typename async_traits<Abi>::handler_vtbl, completion_handler<Abi>>;
    explicit completion_handler(std::function<void(AsyncStatus)> f)
        : base(&table), function(std::move(f)) {}
    static const GUID& iid() noexcept { return async_traits<Abi>::handler_iid(); }
    static HRESULT invoke(handler* This, Abi*, AsyncStatus status) noexcept {
        return invoke_guarded([&] { base::self(This)->function(status); });
    }
    std::function<void(AsyncStatus)> function;
    static constexpr typename async_traits<Abi>::handler_vtbl table = {
        &base::query_interface, &base::add_ref, &base::release, &invoke};
};

}  // namespace detail

/// An asynchronous operation answered by the component: IAsyncOperation<Result> or
/// IAsyncOperation<IMap<String, DeviceInformation>>. Its completion handler can be set once;
/// wait, co_await and on_completed each use it, so use one of them per operation.
template <class Abi>
class async_operation {
  public:
    using value_type = typename async_traits<Abi>::value_type;

    async_operation() = default;
    // The IAsyncInfo interface is asked for once here, not at every look at the status.
    explicit async_operation(com_ptr<Abi> abi)
        : abi_(std::move(abi)),
          info_(abi_ ? abi_.template as<IAsyncInfo>(IID_IAsyncInfo) : com_ptr<IAsyncInfo>()) {}

    /// The operation's state (AsyncStatus_Started until it has finished).
    AsyncStatus status() const {
        AsyncStatus state = AsyncStatus_Started;
        check(info_->lpVtbl->get_Status(info_.get(), &state));
        return state;
    }
    bool done() const { return status() != AsyncStatus_Started; }

    /// Calls `handler` once when the operation has finished, on the thread that finishes it, or
    /// at once on this thread when it has finished already.
    void on_completed(std::function<void(AsyncStatus)> handler) {
        auto* object = new detail::completion_handler<Abi>(std::move(handler));
        const HRESULT hr = abi_->lpVtbl->put_Completed(abi_.get(), object->abi());
        object->abi()->lpVtbl->Release(object->abi());
        check(hr);
    }

    /// The answer of a finished operation. Throws hresult_error with the failure's code and
    /// message when it ended in error, CORVANE_E_CANCELED when it was canceled.
    value_type get() const { return async_traits<Abi>::get(abi_.get()); }

    /// Blocks the calling thread until the operation has finished, then answers get(). Do not
    /// call it on the main view's thread for work that resumes there (a line that Write holds for
    /// the view's next round is such work); use main_view::wait.
    value_type wait() {
        struct state {
            std::mutex mutex;
            std::condition_variable finished;
            bool done = false;
        };
        auto shared = std::make_shared<state>();
        on_completed([shared](AsyncStatus) {
            std::lock_guard lock(shared->mutex);
            shared->done = true;
            shared->finished.notify_all();
        });
        std::unique_lock lock(shared->mutex);
        shared->finished.wait(lock, [&] { return shared->done; });
        return get();
    }

    /// Cancels a started operation: it finishes as canceled at once; the work behind it runs on.
    void cancel() { check(info_->lpVtbl->Cancel(info_.get())); }

    /// co_await answers get(); the coroutine resumes on the thread that finished the operation
    /// (a thread of the pool, or the main view's thread), or goes on at once when it has
    /// finished already.
    auto operator co_await() {
        struct awaiter {
            async_operation& op;
            std::shared_ptr<std::atomic<bool>> raced = std::make_shared<std::atomic<bool>>(false);
            bool await_ready() const { return op.done(); }
            bool await_suspend(std::coroutine_handle<> coroutine) {
                // The handler may run inside put_Completed (the operation just finished) or on
                // another thread at any moment; whichever of it and this function comes second
                // resumes the coroutine.
                op.on_completed([raced = raced, coroutine](AsyncStatus) {
                    if (raced->exchange(true)) {
                        coroutine.resume();
                    }
                });
                return !raced->exchange(true);
            }
            value_type await_resume() const { return op.get(); }
        };
        return awaiter{*this};
    }

    Abi* abi() const noexcept { return abi_.get(); }

  private:
    com_ptr<Abi> abi_;
    com_ptr<IAsyncInfo> info_;
};

using result_operation = async_operation<IAsyncOperation_Corvane_Result>;
using device_list_operation = async_operation<IAsyncOperation_IMap_String_DeviceInformation>;

// ---- The main view ---------------------------------------------------------------------------

/// The application's main view, created on the calling thread, which becomes its user-interface
/// thread: Corvane's read and removal callbacks run there while the thread pumps the view
/// (run, process_queued, or wait below). Closed when the owner goes.
class main_view {
  public:
    main_view() { check(CorvaneMainViewCreate()); }
    ~main_view() { CorvaneMainViewClose(); }
    main_view(const main_view&) = delete;
    main_view& operator=(const main_view&) = delete;

    /// Readable while work is queued; for the host's own event loop.
    int wait_handle() const {
        int fd = -1;
        check(CorvaneMainViewGetWaitHandle(&fd));
        return fd;
    }
    /// Runs what is queued now; answers how many handlers ran.
    uint32_t process_queued() {
        uint32_t ran = 0;
        check(CorvaneMainViewProcessQueued(&ran));
        return ran;
    }
    /// Pumps until the view is closed (from another thread).
    void run() { check(CorvaneMainViewRun()); }

    /// Pumps the view until the operation has finished, then answers its get(). The view's
    /// callbacks run meanwhile, on this thread.
    template <class Abi>
    typename async_operation<Abi>::value_type wait(async_operation<Abi> op) {
        pump_until(op);
        return op.get();
    }

    /// Pumps the view for a while: the view's callbacks run meanwhile, on this thread.
    void pump_for(std::chrono::milliseconds duration) {
        const auto until = std::chrono::steady_clock::now() + duration;
        pollfd view{wait_handle(), POLLIN, 0};
        for (;;) {
            // Rounded up: a remainder under a millisecond still waits, rather than ending the
            // pump before it ever looked at the view.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return;
            }
            if (::poll(&view, 1, static_cast<int>(left.count())) > 0) {
                process_queued();
            }
        }
    }

    /// Pumps the view until the operation has finished or the timeout has passed (none when it
    /// is negative); answers whether it finished. Uses the operation's completion handler.
    template <class Abi>
    bool pump_until(async_operation<Abi>& op,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(-1)) {
        // Most writes are answered inside the call that started them: nothing to wait for.
        if (op.done()) {
            return true;
        }
        // The handler may run on any thread, also after a timeout has ended this wait, so the
        // descriptor it signals lives as long as the last of the two holds it.
        struct wake_fd {
            int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            ~wake_fd() {
                if (fd >= 0) {
                    ::close(fd);
                }
            }
        };
        auto wake = std::make_shared<wake_fd>();
        if (wake->fd < 0) {
            throw hresult_error(E_FAIL, "eventfd failed");
        }
        op.on_completed([wake](AsyncStatus) {
            const uint64_t one = 1;
            [[maybe_unused]] const auto ignored = ::write(wake->fd, &one, sizeof one);
        });
        const auto until = std::chrono::steady_clock::now() + timeout;
        pollfd fds[2] = {{wait_handle(), POLLIN, 0}, {wake->fd, POLLIN, 0}};
        while (!op.done()) {
            int wait_ms = -1;
            if (timeout.count() >= 0) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now());
                if (left.count() <= 0) {
                    return false;
                }
                wait_ms = static_cast<int>(left.count());
            }
            if (::poll(fds, 2, wait_ms) > 0 && (fds[0].revents & POLLIN) != 0) {
                process_queued();
            }
        }
        return true;
    }
};

// ---- The component ---------------------------------------------------------------------------

#ifndef CORVANE_COMPONENT_LIBRARY_NAME
/// The name under which hosts load the component library.
#define CORVANE_COMPONENT_LIBRARY_NAME "libcorvane.so.0"
#endif

/// The component library, loaded with dlopen, and its activation entry point. It stays loaded
/// for the rest of the process (the component's threads may run its code until the end).
class component_library {
  public:
    /// Loads the library by name (found on the library path and the host's run path) or path.
    /// Throws std::runtime_error with dlerror's text when it cannot be loaded or lacks the entry
    /// point.
    explicit component_library(const std::string& name = CORVANE_COMPONENT_LIBRARY_NAME) {
        handle_ = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            throw std::runtime_error("cannot load the component library: " +
                                     std::string(::dlerror()));
        }
        entry_ = reinterpret_cast<PFN_DllGetActivationFactory>(
            ::dlsym(handle_, "DllGetActivationFactory"));
        if (entry_ == nullptr) {
            throw std::runtime_error(name + " has no DllGetActivationFactory");
        }
    }

    /// The factory of a runtime class ("Corvane.USB").
    com_ptr<IActivationFactory> factory(std::string_view class_name) const {
        const hstring name(class_name);
        com_ptr<IActivationFactory> factory;
        check(entry_(name.get(), factory.put()));
        return factory;
    }

  private:
    void* handle_ = nullptr;
    PFN_DllGetActivationFactory entry_ = nullptr;
};

/// Corvane.USB: one serial connection and the host's callbacks for it.
class usb {
  public:
    usb() = default;
    explicit usb(com_ptr<Corvane_IUSBClass> abi) : abi_(std::move(abi)) {}

    /// The shared instance, Current.
    static usb current(const component_library& library) {
        auto statics =
            library.factory("Corvane.USB").as<Corvane_IUSBStatic>(IID_Corvane_IUSBStatic);
        com_ptr<Corvane_IUSBClass> instance;
        check(statics->lpVtbl->get_Current(statics.get(), instance.put()));
        return usb(std::move(instance));
    }
    /// A new, independent instance; it disconnects when the last reference goes.
    static usb activate(const component_library& library) {
        auto factory = library.factory("Corvane.USB");
        com_ptr<IInspectable> instance;
        check(factory->lpVtbl->ActivateInstance(factory.get(), instance.put()));
        return usb(instance.as<Corvane_IUSBClass>(IID_Corvane_IUSBClass));
    }

    /// The serial devices that can be opened now. The listing opens every port briefly, which
    /// raises DTR and so resets boards that reset on it.
    device_list_operation get_device_list() {
        com_ptr<IAsyncOperation_IMap_String_DeviceInformation> op;
        check(abi_->lpVtbl->GetDeviceList(abi_.get(), op.put()));
        return device_list_operation(std::move(op));
    }
    /// Opens the device at 115200 baud with DTR on; answers "Connected" or why not.
    result_operation connect(const device_information& device) {
        com_ptr<IAsyncOperation_Corvane_Result> op;
        check(abi_->lpVtbl->ConnectToDevice(abi_.get(), device.abi(), op.put()));
        return result_operation(std::move(op));
    }
    /// Sends one line (the component adds the line feed).
    result_operation write(std::u16string_view line) {
        const hstring data(line);
        return write_handle(data.get());
    }
    result_operation write(std::string_view utf8_line) {
        // The component reads the text only during the call, so a reference handle over the
        // converted text hands it over without a second copy.
        const std::u16string line = to_utf16(utf8_line);
        HSTRING_HEADER header;
        HSTRING data = nullptr;
        check(WindowsCreateStringReference(line.c_str(), static_cast<uint32_t>(line.size()),
                                           &header, &data));
        return write_handle(data);
    }
    /// Closes the connection and removes the read callback (register it again before the next
    /// connection).
    result disconnect() {
        Corvane_Result abi{};
        check(abi_->lpVtbl->DisconnectDevice(abi_.get(), &abi));
        return result::take(abi);
    }
    /// Registers the read callback, called with each received line on the main view's thread
    /// (the view of the text is valid only during the call). An empty function clears it.
    /// Every disconnection removes it: disconnect(), and the disconnection an unplug makes
    /// before the removal callback runs. A host that connects again registers it again;
    /// otherwise the new connection answers "Connected" and no line arrives.
    result register_read_callback(std::function<void(std::u16string_view)> callback) {
        com_ptr<Corvane_ReadCallback> object;
        if (callback) {
            object = com_ptr<Corvane_ReadCallback>::take(
                (new detail::read_callback(std::move(callback)))->abi());
        }
        Corvane_Result abi{};
        check(abi_->lpVtbl->RegisterReadCallback(abi_.get(), object.get(), &abi));
        return result::take(abi);
    }
    result remove_read_callback() {
        Corvane_Result abi{};
        check(abi_->lpVtbl->RemoveReadCallback(abi_.get(), &abi));
        return result::take(abi);
    }
    /// Registers the removal callback, called on the main view's thread after the connected
    /// device was removed and disconnected (the read callback is removed by then; this one
    /// stays registered). An empty function clears it.
    void register_device_removed_callback(std::function<void()> callback) {
        com_ptr<Corvane_DeviceRemovedCallback> object;
        if (callback) {
            object = com_ptr<Corvane_DeviceRemovedCallback>::take(
                (new detail::removed_callback(std::move(callback)))->abi());
        }
        check(abi_->lpVtbl->RegisterDeviceRemovedCallback(abi_.get(), object.get()));
    }

    Corvane_IUSBClass* abi() const noexcept { return abi_.get(); }
    explicit operator bool() const noexcept { return static_cast<bool>(abi_); }

  private:
    // Write with a handle the caller keeps for the call.
    result_operation write_handle(HSTRING data) {
        com_ptr<IAsyncOperation_Corvane_Result> op;
        check(abi_->lpVtbl->Write(abi_.get(), data, op.put()));
        return result_operation(std::move(op));
    }

    com_ptr<Corvane_IUSBClass> abi_;
};

}  // namespace corvane
