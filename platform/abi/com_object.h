#pragma once

// The plumbing of every object that crosses the binary interface: its reference count, its
// QueryInterface, its IInspectable slots, the tables of function pointers that the C headers
// declare, and the one place where a C++ failure becomes an HRESULT.
//
// An object derives from implements<Derived, I...>, where each I is a C interface structure of
// include/corvane. For each I the object holds a face: the C structure (its lpVtbl) followed by
// a pointer back to the object. The interface pointer handed to a host is the address of the
// face's C structure; a slot called through it finds the face at that address (the C structure
// is the face's first member) and, through the face, the object. The tables are built once per
// (interface, object type), at compile time, from members of Derived named as the slots are
// (interface_traits<I>::vtable<Derived>), so the C header alone fixes the slot order.

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "corvane/base.h"
#include "corvane/strings.h"
#include "platform/abi/guid.h"
#include "platform/runtime/error.h"
#include "platform/runtime/export.h"

namespace Corvane::Abi {

// ---- Failures ------------------------------------------------------------------------------

/// Records the failure as the calling thread's last failure (see corvane/errors.h) and answers
/// its code.
CORVANE_PLATFORM_API HRESULT record_failure(const Platform::hresult_error& failure) noexcept;

/// Records a failure of the given code and message and answers the code.
CORVANE_PLATFORM_API HRESULT record_failure(HRESULT code, std::u16string_view message) noexcept;

/// Records the exception being handled, translated as the platform translates failures, and
/// answers its code. Call only inside a catch block.
CORVANE_PLATFORM_API HRESULT record_current_exception() noexcept;

/// The answer of a slot called through a null interface pointer.
inline HRESULT null_object() noexcept {
    return record_failure(E_POINTER, u"The interface pointer is null");
}

// ---- Interfaces ----------------------------------------------------------------------------

/// What the plumbing knows of a C interface: its identifier (`iid`), its table type
/// (`vtable_type`) and, for an interface based on IInspectable, the table that binds its slots to
/// the members of an implementing type (`template <class D> vtable`). Specialised for each
/// interface next to the objects that implement it (platform/abi_interfaces.h and the boundary).
template <class I>
struct interface_traits;

template <>
struct interface_traits<IUnknown> {
    static constexpr GUID iid = IID_IUnknown;
};
template <>
struct interface_traits<IInspectable> {
    static constexpr GUID iid = IID_IInspectable;
};
template <>
struct interface_traits<IAgileObject> {
    static constexpr GUID iid = IID_IAgileObject;
};

/// The face of an object for interface I: what an interface pointer points at.
template <class I>
struct face {
    I abi;
    class object* owner;
};

/// The object behind an interface pointer that the plumbing made.
template <class Derived, class I>
Derived& object_of(I* self) noexcept {
    // The C structure is the first member of the standard-layout face, so the two addresses are
    // the same object's.
    static_assert(std::is_standard_layout_v<face<I>>);
    return static_cast<Derived&>(*reinterpret_cast<face<I>*>(self)->owner);
}

// ---- Objects -------------------------------------------------------------------------------

/// The base of every object: an atomic reference count that starts at one (the reference the
/// creator hands out) and destroys the object when it reaches zero.
///
/// Releasing an object more often than it was referenced cannot be detected in general: the
/// object is gone once the count reaches zero, and a later call through the pointer reads freed
/// memory. Two things are checked. Objects that live for the whole process (the factory, the
/// shared instance's projection) are immortal: their count never falls below one, so surplus
/// Releases leave them working. And a Release that finds a count of zero leaves it there
/// instead of wrapping it around; that helps only while freed memory has not been reused, and
/// is no protection.
class object {
  public:
    object(const object&) = delete;
    object& operator=(const object&) = delete;
    virtual ~object() = default;

    std::uint32_t add_ref() noexcept { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

    /// Adds a reference unless the count has reached zero (the object is being destroyed), for
    /// tables that find objects by something else than a counted reference.
    bool try_add_ref() noexcept {
        std::uint32_t count = refs_.load(std::memory_order_relaxed);
        while (count != 0) {
            if (refs_.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel,
                                            std::memory_order_relaxed)) {
                return true;
            }
        }
        return false;
    }

    std::uint32_t release() noexcept {
        std::uint32_t count = refs_.load(std::memory_order_relaxed);
        const std::uint32_t floor = immortal_ ? 1 : 0;
        for (;;) {
            if (count <= floor) {
                return count;
            }
            if (refs_.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel,
                                            std::memory_order_relaxed)) {
                break;
            }
        }
        if (count == 1) {
            delete this;
            return 0;
        }
        return count - 1;
    }

    HRESULT query_interface(const GUID* iid, void** answer) noexcept {
        if (answer == nullptr) {
            return record_failure(E_POINTER, u"QueryInterface was given no answer location");
        }
        *answer = nullptr;
        if (iid == nullptr) {
            return record_failure(E_INVALIDARG, u"QueryInterface was given no identifier");
        }
        void* found = nullptr;
        if (same_guid(*iid, IID_IUnknown) || same_guid(*iid, IID_IAgileObject) ||
            (inspectable() && same_guid(*iid, IID_IInspectable))) {
            found = identity();
        } else {
            found = find_interface(*iid);
        }
        // A missing interface is the answer to a question, not a failure worth a message: hosts
        // ask for interfaces to find out what an object is.
        if (found == nullptr) {
            return E_NOINTERFACE;
        }
        add_ref();
        *answer = found;
        return S_OK;
    }

    HRESULT get_iids(std::uint32_t* count, GUID** iids) noexcept {
        const auto own = interface_ids();
        GUID* copy = nullptr;
        if (!own.empty()) {
            copy = static_cast<GUID*>(CoTaskMemAlloc(own.size_bytes()));
            if (copy == nullptr) {
                if (count) {
                    *count = 0;
                }
                if (iids) {
                    *iids = nullptr;
                }
                return record_failure(E_OUTOFMEMORY, u"Out of memory");
            }
            std::memcpy(copy, own.data(), own.size_bytes());
        }
        if (count) {
            *count = static_cast<std::uint32_t>(own.size());
        }
        if (iids) {
            *iids = copy;
        } else {
            CoTaskMemFree(copy);
        }
        return S_OK;
    }

    HRESULT get_runtime_class_name(HSTRING* name) noexcept {
        if (name == nullptr) {
            return S_OK;
        }
        *name = nullptr;
        const auto text = runtime_class_name();
        const HRESULT code =
            WindowsCreateString(text.data(), static_cast<std::uint32_t>(text.size()), name);
        return code < 0 ? record_failure(code, u"Out of memory") : S_OK;
    }

    /// The pointer that IUnknown and IInspectable answer: the same for every query, as object
    /// identity requires.
    virtual void* identity() noexcept = 0;
    /// The object's own interface `iid`, without a reference, or null.
    virtual void* find_interface(const GUID& iid) noexcept = 0;
    /// The identifiers GetIids answers.
    virtual std::span<const GUID> interface_ids() const noexcept = 0;
    virtual std::u16string_view runtime_class_name() const noexcept = 0;
    /// Whether the object's interfaces are based on IInspectable.
    virtual bool inspectable() const noexcept { return true; }

  protected:
    struct immortal_t {};
    static constexpr immortal_t immortal{};

    object() noexcept = default;
    explicit object(immortal_t) noexcept : immortal_(true) {}

  private:
    std::atomic<std::uint32_t> refs_{1};
    const bool immortal_ = false;
};

/// An object answering the interfaces I..., the first of which is its identity.
template <class Derived, class First, class... Rest>
class implements : public object {
  public:
    /// The object's interface pointer for I, without a new reference.
    template <class I>
    I* get() noexcept {
        return &std::get<face<I>>(faces_).abi;
    }

    /// A new reference for the host, as interface I.
    template <class I>
    I* detach_as() noexcept {
        add_ref();
        return get<I>();
    }

    void* identity() noexcept override { return get<First>(); }

    void* find_interface(const GUID& iid) noexcept override {
        void* found = nullptr;
        auto check = [&]<class I>() {
            if (found == nullptr && same_guid(iid, interface_traits<I>::iid)) {
                found = get<I>();
            }
        };
        check.template operator()<First>();
        (check.template operator()<Rest>(), ...);
        return found;
    }

    std::span<const GUID> interface_ids() const noexcept override { return ids_; }

  protected:
    implements() noexcept : faces_(make_face<First>(), make_face<Rest>()...) {}
    explicit implements(immortal_t) noexcept
        : object(immortal), faces_(make_face<First>(), make_face<Rest>()...) {}

  private:
    template <class I>
    face<I> make_face() noexcept {
        return face<I>{I{&interface_traits<I>::template vtable<Derived>}, this};
    }

    static constexpr std::array<GUID, 1 + sizeof...(Rest)> ids_{interface_traits<First>::iid,
                                                                interface_traits<Rest>::iid...};
    std::tuple<face<First>, face<Rest>...> faces_;
};

/// Adopts or shares a reference to one of the plumbing's own objects.
template <class T>
class ref {
  public:
    ref() noexcept = default;
    /// Takes over the reference the caller holds.
    static ref adopt(T* object) noexcept {
        ref r;
        r.object_ = object;
        return r;
    }
    /// Adds a reference of its own.
    static ref share(T* object) noexcept {
        if (object) {
            object->add_ref();
        }
        return adopt(object);
    }
    ref(const ref& other) noexcept : object_(other.object_) {
        if (object_) {
            object_->add_ref();
        }
    }
    ref(ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    ref& operator=(ref other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~ref() {
        if (object_) {
            object_->release();
        }
    }
    T* get() const noexcept { return object_; }
    T* operator->() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

  private:
    T* object_ = nullptr;
};

/// Makes an object with one reference, held by the answered ref.
template <class T, class... Args>
ref<T> make(Args&&... args) {
    return ref<T>::adopt(new T(std::forward<Args>(args)...));
}

/// Holds a counted reference to any object behind interface I, the host's included.
template <class I>
class com_ptr {
  public:
    com_ptr() noexcept = default;
    /// Adds a reference of its own.
    explicit com_ptr(I* pointer) noexcept : pointer_(pointer) {
        if (pointer_) {
            pointer_->lpVtbl->AddRef(pointer_);
        }
    }
    /// Takes over the reference the caller holds.
    static com_ptr adopt(I* pointer) noexcept {
        com_ptr p;
        p.pointer_ = pointer;
        return p;
    }
    com_ptr(const com_ptr& other) noexcept : com_ptr(other.pointer_) {}
    com_ptr(com_ptr&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
    com_ptr& operator=(com_ptr other) noexcept {
        std::swap(pointer_, other.pointer_);
        return *this;
    }
    ~com_ptr() { reset(); }

    void reset() noexcept {
        if (auto* p = std::exchange(pointer_, nullptr)) {
            p->lpVtbl->Release(p);
        }
    }
    I* get() const noexcept { return pointer_; }
    I* operator->() const noexcept { return pointer_; }
    explicit operator bool() const noexcept { return pointer_ != nullptr; }
    /// Hands the reference over to the caller.
    I* detach() noexcept { return std::exchange(pointer_, nullptr); }
    /// The location for an answer; the pointer held before is released.
    I** put() noexcept {
        reset();
        return &pointer_;
    }

  private:
    I* pointer_ = nullptr;
};

/// Asks any object for interface I. Answers null when it has none.
template <class I, class From>
com_ptr<I> query(From* from) noexcept {
    com_ptr<I> answer;
    if (from != nullptr &&
        from->lpVtbl->QueryInterface(from, &interface_traits<I>::iid,
                                     reinterpret_cast<void**>(answer.put())) < 0) {
        answer.reset();
    }
    return answer;
}

// ---- Slots ---------------------------------------------------------------------------------

/// The slot function for a member of the implementing type: it checks the interface pointer,
/// calls the member, and turns whatever escapes it into a recorded HRESULT, so that no exception
/// unwinds through a host's frames.
template <class I, auto Member>
struct slot;

template <class I, class D, class... Args, HRESULT (D::*Member)(Args...)>
struct slot<I, Member> {
    static HRESULT call(I* self, Args... args) noexcept {
        if (self == nullptr) {
            return null_object();
        }
        try {
            return (object_of<D>(self).*Member)(args...);
        } catch (...) {
            return record_current_exception();
        }
    }
};

/// Fills the slots 0 to 5 of a table for an interface based on IInspectable.
template <class I, class Vtable>
constexpr void fill_inspectable_slots(Vtable& table) noexcept {
    table.QueryInterface = [](I* self, const GUID* iid, void** answer) noexcept -> HRESULT {
        if (self == nullptr) {
            if (answer) {
                *answer = nullptr;
            }
            return null_object();
        }
        return reinterpret_cast<face<I>*>(self)->owner->query_interface(iid, answer);
    };
    table.AddRef = [](I* self) noexcept -> std::uint32_t {
        return self ? reinterpret_cast<face<I>*>(self)->owner->add_ref() : 0;
    };
    table.Release = [](I* self) noexcept -> std::uint32_t {
        return self ? reinterpret_cast<face<I>*>(self)->owner->release() : 0;
    };
    table.GetIids = [](I* self, std::uint32_t* count, GUID** iids) noexcept -> HRESULT {
        if (self == nullptr) {
            return null_object();
        }
        return reinterpret_cast<face<I>*>(self)->owner->get_iids(count, iids);
    };
    table.GetRuntimeClassName = [](I* self, HSTRING* name) noexcept -> HRESULT {
        if (self == nullptr) {
            return null_object();
        }
        return reinterpret_cast<face<I>*>(self)->owner->get_runtime_class_name(name);
    };
    table.GetTrustLevel = [](I* self, TrustLevel* level) noexcept -> HRESULT {
        if (self == nullptr) {
            return null_object();
        }
        if (level) {
            *level = BaseTrust;
        }
        return S_OK;
    };
}

/// Clears an answer location, when there is one.
template <class T>
void clear(T* answer) noexcept {
    if (answer) {
        *answer = T{};
    }
}

}  // namespace Corvane::Abi
