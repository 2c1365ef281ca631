/* The base types of Corvane's binary interface: result codes, interface identifiers, string
 * handles and the root interfaces every object answers. Plain C11; also compiles as C++.
 *
 * Every interface is a C structure whose only member, lpVtbl, points at a table of functions in
 * a fixed slot order. A call passes the interface pointer first, then the parameters, then, when
 * the member answers something, a pointer to the caller's location for the answer; it returns
 * an HRESULT: 0 (S_OK) or another non-negative value for success, a negative value for failure.
 */
#ifndef CORVANE_BASE_H
#define CORVANE_BASE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#ifdef __cplusplus
#define CORVANE_EXTERN_C_BEGIN extern "C" {
#define CORVANE_EXTERN_C_END }
#else
#define CORVANE_EXTERN_C_BEGIN
#define CORVANE_EXTERN_C_END
#endif

/* Functions exported by Corvane's libraries. */
#define CORVANE_PUBLIC __attribute__((visibility("default")))

#ifdef __cplusplus
#define CORVANE_STATIC_ASSERT(condition, message) static_assert(condition, message)
#else
#define CORVANE_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif

CORVANE_EXTERN_C_BEGIN

/* ---- Result codes ------------------------------------------------------------------------- */

typedef int32_t HRESULT;

#ifdef __cplusplus
#define CORVANE_HRESULT(value) static_cast<HRESULT>(static_cast<uint32_t>(value))
#else
#define CORVANE_HRESULT(value) ((HRESULT)(uint32_t)(value))
#endif

/* The codes themselves, S_OK and E_POINTER among them, are named in corvane/errors.h, from its
 * table of every code Corvane answers; this header includes it at its end. */

#define CORVANE_SUCCEEDED(hr) ((HRESULT)(hr) >= 0)
#define CORVANE_FAILED(hr) ((HRESULT)(hr) < 0)

/* ---- Interface identifiers ---------------------------------------------------------------- */

/* Identifiers are constants of each translation unit; in C++ they are constant expressions. */
#ifdef __cplusplus
#define CORVANE_IID static constexpr GUID
#else
#define CORVANE_IID static const GUID
#endif

/// A 128-bit identifier. The text form 01234567-89ab-cdef-0123-456789abcdef is Data1 (32 bits),
/// Data2, Data3 (16 bits each), then the eight bytes of Data4 in order.
typedef struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} GUID;

/// Whether two identifiers are equal.
static inline int CorvaneIsEqualGuid(const GUID* a, const GUID* b) {
    return memcmp(a, b, sizeof(GUID)) == 0;
}

/* ---- String handles ----------------------------------------------------------------------- */

/// An immutable, length-counted UTF-16 string, which may hold U+0000. A null handle is the
/// empty string. See corvane/strings.h.
typedef struct HSTRING__* HSTRING;

/// Storage a caller provides for a reference string (WindowsCreateStringReference): the handle
/// lives in it, over the caller's own characters, without an allocation. Its content is private.
typedef struct HSTRING_HEADER {
    void* Reserved[4];
} HSTRING_HEADER;

/* ---- The root interfaces ------------------------------------------------------------------ */

/// What an object tells of the trust its code needs. Corvane's objects answer BaseTrust.
typedef int32_t TrustLevel;
enum { BaseTrust = 0, PartialTrust = 1, FullTrust = 2 };

typedef struct IUnknown IUnknown;
/// Slots 0 to 2 of every interface.
typedef struct IUnknownVtbl {
    /// Answers the object's interface `iid` with one counted reference in *object, or
    /// E_NOINTERFACE and null. E_POINTER when `object` is null, E_INVALIDARG when `iid` is null.
    HRESULT (*QueryInterface)(IUnknown* This, const GUID* iid, void** object);
    /// Adds a counted reference; answers the new count (for diagnostics only).
    uint32_t (*AddRef)(IUnknown* This);
    /// Drops a counted reference; the object is destroyed when the last one goes. Answers the
    /// new count (for diagnostics only).
    uint32_t (*Release)(IUnknown* This);
} IUnknownVtbl;
struct IUnknown {
    const IUnknownVtbl* lpVtbl;
};

typedef struct IInspectable IInspectable;
/// Slots 0 to 5 of every interface based on IInspectable; the members follow from slot 6.
typedef struct IInspectableVtbl {
    HRESULT (*QueryInterface)(IInspectable* This, const GUID* iid, void** object);
    uint32_t (*AddRef)(IInspectable* This);
    uint32_t (*Release)(IInspectable* This);
    /// The identifiers of the object's interfaces other than IUnknown and IInspectable, in an
    /// array the caller frees with CoTaskMemFree (null when the count is 0).
    HRESULT (*GetIids)(IInspectable* This, uint32_t* iidCount, GUID** iids);
    /// The object's runtime class name, a new string handle the caller deletes.
    HRESULT (*GetRuntimeClassName)(IInspectable* This, HSTRING* className);
    HRESULT (*GetTrustLevel)(IInspectable* This, TrustLevel* trustLevel);
} IInspectableVtbl;
struct IInspectable {
    const IInspectableVtbl* lpVtbl;
};

/// Answered by every object Corvane hands out: it may be called from any thread, with no proxy.
typedef struct IAgileObject IAgileObject;
typedef struct IAgileObjectVtbl {
    HRESULT (*QueryInterface)(IAgileObject* This, const GUID* iid, void** object);
    uint32_t (*AddRef)(IAgileObject* This);
    uint32_t (*Release)(IAgileObject* This);
} IAgileObjectVtbl;
struct IAgileObject {
    const IAgileObjectVtbl* lpVtbl;
};

/// The factory of a runtime class, as DllGetActivationFactory answers it.
typedef struct IActivationFactory IActivationFactory;
typedef struct IActivationFactoryVtbl {
    HRESULT (*QueryInterface)(IActivationFactory* This, const GUID* iid, void** object);
    uint32_t (*AddRef)(IActivationFactory* This);
    uint32_t (*Release)(IActivationFactory* This);
    HRESULT (*GetIids)(IActivationFactory* This, uint32_t* iidCount, GUID** iids);
    HRESULT (*GetRuntimeClassName)(IActivationFactory* This, HSTRING* className);
    HRESULT (*GetTrustLevel)(IActivationFactory* This, TrustLevel* trustLevel);
    /// Slot 6: a new instance made by default construction, as its default interface.
    HRESULT (*ActivateInstance)(IActivationFactory* This, IInspectable** instance);
} IActivationFactoryVtbl;
struct IActivationFactory {
    const IActivationFactoryVtbl* lpVtbl;
};

/* 00000000-0000-0000-c000-000000000046 */
CORVANE_IID IID_IUnknown = {
    0x00000000u, 0x0000u, 0x0000u, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
/* af86e2e0-b12d-4c6a-9c5a-d7aa65101e90 */
CORVANE_IID IID_IInspectable = {
    0xaf86e2e0u, 0xb12du, 0x4c6au, {0x9c, 0x5a, 0xd7, 0xaa, 0x65, 0x10, 0x1e, 0x90}};
/* 94ea2b94-e9cc-49e0-c0ff-ee64ca8f5b90 */
CORVANE_IID IID_IAgileObject = {
    0x94ea2b94u, 0xe9ccu, 0x49e0u, {0xc0, 0xff, 0xee, 0x64, 0xca, 0x8f, 0x5b, 0x90}};
/* 00000035-0000-0000-c000-000000000046 */
CORVANE_IID IID_IActivationFactory = {
    0x00000035u, 0x0000u, 0x0000u, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
/* 00000003-0000-0000-c000-000000000046: not answered (see corvane/corvane.h). */
CORVANE_IID IID_IMarshal = {
    0x00000003u, 0x0000u, 0x0000u, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

/* ---- Memory ------------------------------------------------------------------------------- */

/// Allocates memory that crosses the interface (GetIids answers such an array). Null when out
/// of memory.
CORVANE_PUBLIC void* CoTaskMemAlloc(size_t size);
/// Frees memory from CoTaskMemAlloc, or from a Corvane object that says so. Null is ignored.
CORVANE_PUBLIC void CoTaskMemFree(void* memory);

CORVANE_EXTERN_C_END

/* The result codes' names, which every header of the interface uses. errors.h includes this
 * header first, so either may be included first: the one included second finds the other's
 * declarations in place. */
#include "corvane/errors.h"

#endif /* CORVANE_BASE_H */
