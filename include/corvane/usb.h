/* The runtime class Corvane.USB: its interfaces, its callback types, the Result record and the
 * entry point of the component library (libcorvane). Plain C11; also compiles as C++.
 *
 * The component's own types carry the namespace as a prefix, Corvane_ standing for "Corvane.":
 * Corvane_IUSBClass is Corvane.IUSBClass. (Unprefixed names such as Status or Result would
 * collide with what hosts commonly include; Xlib defines Status as a macro.)
 */
#ifndef CORVANE_USB_H
#define CORVANE_USB_H

#include "corvane/base.h"
#include "corvane/foundation.h"

CORVANE_EXTERN_C_BEGIN

/* ---- Status and Result -------------------------------------------------------------------- */

/// Corvane.Status: the outcome of an operation, a signed 32-bit value.
typedef int32_t Corvane_Status;
enum { Corvane_Status_Error = 0, Corvane_Status_Success = 1 };

/// Corvane.Result: an outcome with its confirmation or message. Payload is a new handle for
/// every answer, owned by the receiver, who deletes it (WindowsDeleteString); null is the empty
/// text. A zeroed record is Error with an empty Payload.
typedef struct Corvane_Result {
    Corvane_Status Status;
    HSTRING Payload;
} Corvane_Result;

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
CORVANE_STATIC_ASSERT(sizeof(Corvane_Result) == 16, "Corvane.Result is 16 bytes");
CORVANE_STATIC_ASSERT(offsetof(Corvane_Result, Payload) == 8, "Payload is at offset 8");
#endif

/* ---- Interfaces declared here ------------------------------------------------------------- */

typedef struct Corvane_IUSBClass Corvane_IUSBClass;
typedef struct Corvane_IUSBStatic Corvane_IUSBStatic;
typedef struct Corvane_ReadCallback Corvane_ReadCallback;
typedef struct Corvane_ReadLinesCallback Corvane_ReadLinesCallback;
typedef struct Corvane_DeviceRemovedCallback Corvane_DeviceRemovedCallback;
typedef struct IAsyncOperation_Corvane_Result IAsyncOperation_Corvane_Result;
typedef struct AsyncOperationCompletedHandler_Corvane_Result
    AsyncOperationCompletedHandler_Corvane_Result;

/* ---- Callbacks the host implements -------------------------------------------------------- */

/// Corvane.ReadCallback, slot 3: one received line, as a reference handle valid only until
/// Invoke returns (copy the text to keep it). Called on the main view's user-interface thread.
/// A failure code ends the delivery of lines until the next connection.
typedef struct Corvane_ReadCallbackVtbl {
    HRESULT (*QueryInterface)(Corvane_ReadCallback* This, const GUID* iid, void** object);
    uint32_t (*AddRef)(Corvane_ReadCallback* This);
    uint32_t (*Release)(Corvane_ReadCallback* This);
    HRESULT (*Invoke)(Corvane_ReadCallback* This, HSTRING payload);
} Corvane_ReadCallbackVtbl;
struct Corvane_ReadCallback {
    const Corvane_ReadCallbackVtbl* lpVtbl;
};

/// Corvane.ReadLinesCallback, slot 3: the lines of one delivery in one call, for a host that
/// pays for every call it takes (an interpreter's foreign-function bridge). `lines` is one
/// reference handle, valid only until Invoke returns, over the `count` lines in order, each
/// followed by a line feed (U+000A; a line never holds one). Called on the main view's
/// user-interface thread. Registered with RegisterReadCallback: an object that answers this
/// identifier is called so, and one that answers only Corvane.ReadCallback once per line. A
/// disconnection or removal during the call takes effect from the next delivery on. A failure
/// code ends the delivery of lines until the next connection.
typedef struct Corvane_ReadLinesCallbackVtbl {
    HRESULT (*QueryInterface)(Corvane_ReadLinesCallback* This, const GUID* iid, void** object);
    uint32_t (*AddRef)(Corvane_ReadLinesCallback* This);
    uint32_t (*Release)(Corvane_ReadLinesCallback* This);
    HRESULT (*Invoke)(Corvane_ReadLinesCallback* This, HSTRING lines, uint32_t count);
} Corvane_ReadLinesCallbackVtbl;
struct Corvane_ReadLinesCallback {
    const Corvane_ReadLinesCallbackVtbl* lpVtbl;
};

/// Corvane.DeviceRemovedCallback, slot 3: the connected device was removed and has been
/// disconnected. Called on the main view's user-interface thread.
typedef struct Corvane_DeviceRemovedCallbackVtbl {
    HRESULT (*QueryInterface)(Corvane_DeviceRemovedCallback* This, const GUID* iid, void** object);
    uint32_t (*AddRef)(Corvane_DeviceRemovedCallback* This);
    uint32_t (*Release)(Corvane_DeviceRemovedCallback* This);
    HRESULT (*Invoke)(Corvane_DeviceRemovedCallback* This);
} Corvane_DeviceRemovedCallbackVtbl;
struct Corvane_DeviceRemovedCallback {
    const Corvane_DeviceRemovedCallbackVtbl* lpVtbl;
};

/* ---- IAsyncOperation<Corvane.Result> ------------------------------------------------------ */

/// Called once when the operation completes, fails or is canceled, on the thread that finishes
/// it (or in put_Completed itself when the operation has finished already). Its answer is
/// ignored.
typedef struct AsyncOperationCompletedHandler_Corvane_ResultVtbl {
    HRESULT(*QueryInterface)
    (AsyncOperationCompletedHandler_Corvane_Result* This, const GUID* iid, void** object);
    uint32_t (*AddRef)(AsyncOperationCompletedHandler_Corvane_Result* This);
    uint32_t (*Release)(AsyncOperationCompletedHandler_Corvane_Result* This);
    HRESULT(*Invoke)
    (AsyncOperationCompletedHandler_Corvane_Result* This, IAsyncOperation_Corvane_Result* asyncInfo,
     AsyncStatus status);
} AsyncOperationCompletedHandler_Corvane_ResultVtbl;
struct AsyncOperationCompletedHandler_Corvane_Result {
    const AsyncOperationCompletedHandler_Corvane_ResultVtbl* lpVtbl;
};

/// Slot 6 sets the completion handler (once: E_ILLEGAL_DELEGATE_ASSIGNMENT after that; E_POINTER
/// for null), 7 answers it (null once it has been called), 8 GetResults: the Result once
/// completed (a new Payload handle at every call), E_ILLEGAL_METHOD_CALL before, the failure's
/// code after an error, CORVANE_E_CANCELED after Cancel. The same object answers IAsyncInfo.
typedef struct IAsyncOperation_Corvane_ResultVtbl {
    HRESULT (*QueryInterface)(IAsyncOperation_Corvane_Result* This, const GUID* iid, void** object);
    uint32_t (*AddRef)(IAsyncOperation_Corvane_Result* This);
    uint32_t (*Release)(IAsyncOperation_Corvane_Result* This);
    HRESULT (*GetIids)(IAsyncOperation_Corvane_Result* This, uint32_t* iidCount, GUID** iids);
    HRESULT (*GetRuntimeClassName)(IAsyncOperation_Corvane_Result* This, HSTRING* className);
    HRESULT (*GetTrustLevel)(IAsyncOperation_Corvane_Result* This, TrustLevel* trustLevel);
    HRESULT(*put_Completed)
    (IAsyncOperation_Corvane_Result* This, AsyncOperationCompletedHandler_Corvane_Result* handler);
    HRESULT(*get_Completed)
    (IAsyncOperation_Corvane_Result* This, AsyncOperationCompletedHandler_Corvane_Result** handler);
    HRESULT (*GetResults)(IAsyncOperation_Corvane_Result* This, Corvane_Result* results);
} IAsyncOperation_Corvane_ResultVtbl;
struct IAsyncOperation_Corvane_Result {
    const IAsyncOperation_Corvane_ResultVtbl* lpVtbl;
};

/* ---- Corvane.IUSBClass and Corvane.IUSBStatic --------------------------------------------- */

/// The instance members of Corvane.USB, its default interface. Slots after IInspectable's, in
/// the alphabetical order of the members:
///   6  ConnectToDevice(deviceInfo) -> IAsyncOperation<Result>: opens the device of a record
///      the platform made (a value of the device map); E_INVALIDARG, and no attempt, for an
///      object of any other class. A null record is attempted and answers Error.
///   7  DisconnectDevice() -> Result
///   8  GetDeviceList() -> IAsyncOperation<IMap<String, DeviceInformation>>
///   9  RegisterDeviceRemovedCallback(callback), null clears it
///   10 RegisterReadCallback(callback) -> Result, null clears it; the callback is a
///      Corvane.ReadCallback, or an object that answers Corvane.ReadLinesCallback (asked first)
///   11 RemoveReadCallback() -> Result
///   12 Write(data) -> IAsyncOperation<Result>; null data is the empty line
/// The component keeps a counted reference to a callback until it is replaced or removed, and
/// refuses (E_NOINTERFACE) an object that does not answer the callback's identifier. Any slot
/// accepts a null answer location: the member runs and its answer is dropped.
/// Every disconnection removes the read callback: DisconnectDevice, and the disconnection the
/// component makes itself when the connected device is unplugged (before the removal callback is
/// called). A host that connects again registers its read callback again; without one, the new
/// connection answers "Connected" and no line reaches the host. The removal callback stays
/// registered across connections.
/// GetDeviceList opens every port it lists, briefly, to learn whether it can be opened now:
/// opening a port raises DTR, which resets boards that reset on it.
/// Write sends its line inside the call when the device takes it, and its operation has then
/// finished when Write returns (it waits for a device that is not taking data). On the main
/// view's thread, a line written while the operation of the line written before it is still held
/// and unread (the host has asked for neither its status, error code nor results, and not
/// released it) waits instead, with the lines written after it, until the main view's next round,
/// and they leave together in one system call: a host that sends many lines before it looks at
/// their answers pays one call for all of them. Each line keeps its own answer and its place in
/// the order; a batch leaves at the latest at its 64th line or 64 Ki characters (a longer line is
/// not held), and DisconnectDevice sends the lines still waiting before it closes the port.
typedef struct Corvane_IUSBClassVtbl {
    HRESULT (*QueryInterface)(Corvane_IUSBClass* This, const GUID* iid, void** object);
    uint32_t (*AddRef)(Corvane_IUSBClass* This);
    uint32_t (*Release)(Corvane_IUSBClass* This);
    HRESULT (*GetIids)(Corvane_IUSBClass* This, uint32_t* iidCount, GUID** iids);
    HRESULT (*GetRuntimeClassName)(Corvane_IUSBClass* This, HSTRING* className);
    HRESULT (*GetTrustLevel)(Corvane_IUSBClass* This, TrustLevel* trustLevel);
    HRESULT(*ConnectToDevice)
    (Corvane_IUSBClass* This, IDeviceInformation* deviceInfo,
     IAsyncOperation_Corvane_Result** operation);
    HRESULT (*DisconnectDevice)(Corvane_IUSBClass* This, Corvane_Result* result);
    HRESULT(*GetDeviceList)
    (Corvane_IUSBClass* This, IAsyncOperation_IMap_String_DeviceInformation** operation);
    HRESULT(*RegisterDeviceRemovedCallback)
    (Corvane_IUSBClass* This, Corvane_DeviceRemovedCallback* callback);
    HRESULT(*RegisterReadCallback)
    (Corvane_IUSBClass* This, Corvane_ReadCallback* callback, Corvane_Result* result);
    HRESULT (*RemoveReadCallback)(Corvane_IUSBClass* This, Corvane_Result* result);
    HRESULT(*Write)
    (Corvane_IUSBClass* This, HSTRING data, IAsyncOperation_Corvane_Result** operation);
} Corvane_IUSBClassVtbl;
struct Corvane_IUSBClass {
    const Corvane_IUSBClassVtbl* lpVtbl;
};

/// The static members of Corvane.USB, answered by its factory. Slot 6: the shared instance,
/// Current; every call answers the same object.
typedef struct Corvane_IUSBStaticVtbl {
    HRESULT (*QueryInterface)(Corvane_IUSBStatic* This, const GUID* iid, void** object);
    uint32_t (*AddRef)(Corvane_IUSBStatic* This);
    uint32_t (*Release)(Corvane_IUSBStatic* This);
    HRESULT (*GetIids)(Corvane_IUSBStatic* This, uint32_t* iidCount, GUID** iids);
    HRESULT (*GetRuntimeClassName)(Corvane_IUSBStatic* This, HSTRING* className);
    HRESULT (*GetTrustLevel)(Corvane_IUSBStatic* This, TrustLevel* trustLevel);
    HRESULT (*get_Current)(Corvane_IUSBStatic* This, Corvane_IUSBClass** current);
} Corvane_IUSBStaticVtbl;
struct Corvane_IUSBStatic {
    const Corvane_IUSBStaticVtbl* lpVtbl;
};

/* ---- Identifiers -------------------------------------------------------------------------- */

/* 9a9c6140-bec2-4181-b703-19466ff9fc4b */
CORVANE_IID IID_Corvane_IUSBClass = {
    0x9a9c6140u, 0xbec2u, 0x4181u, {0xb7, 0x03, 0x19, 0x46, 0x6f, 0xf9, 0xfc, 0x4b}};
/* 9f34c1f7-a145-435d-b860-99cc56228c92 */
CORVANE_IID IID_Corvane_IUSBStatic = {
    0x9f34c1f7u, 0xa145u, 0x435du, {0xb8, 0x60, 0x99, 0xcc, 0x56, 0x22, 0x8c, 0x92}};
/* b8989319-2ae8-4877-81cf-43a639ba616e */
CORVANE_IID IID_Corvane_ReadCallback = {
    0xb8989319u, 0x2ae8u, 0x4877u, {0x81, 0xcf, 0x43, 0xa6, 0x39, 0xba, 0x61, 0x6e}};
/* 2705d24c-c002-41f4-b85f-41de0324b77c */
CORVANE_IID IID_Corvane_ReadLinesCallback = {
    0x2705d24cu, 0xc002u, 0x41f4u, {0xb8, 0x5f, 0x41, 0xde, 0x03, 0x24, 0xb7, 0x7c}};
/* 026dfea7-203b-47a7-857a-f8e3ae57a7f5 */
CORVANE_IID IID_Corvane_DeviceRemovedCallback = {
    0x026dfea7u, 0x203bu, 0x47a7u, {0x85, 0x7a, 0xf8, 0xe3, 0xae, 0x57, 0xa7, 0xf5}};
/* 3b5b0800-69c0-5128-aad0-0891794613a5
   pinterface({9fc2b0bb-e446-44e2-aa61-9cab8f636af2};struct(Corvane.Result;enum(Corvane.Status;i4);string))
 */
CORVANE_IID IID_IAsyncOperation_Corvane_Result = {
    0x3b5b0800u, 0x69c0u, 0x5128u, {0xaa, 0xd0, 0x08, 0x91, 0x79, 0x46, 0x13, 0xa5}};
/* 197c7907-ad6f-595d-8a91-c37f9302430c
   pinterface({fcdcf02c-e5d8-4478-915a-4d90b74b83a5};struct(Corvane.Result;enum(Corvane.Status;i4);string))
 */
CORVANE_IID IID_AsyncOperationCompletedHandler_Corvane_Result = {
    0x197c7907u, 0xad6fu, 0x595du, {0x8a, 0x91, 0xc3, 0x7f, 0x93, 0x02, 0x43, 0x0c}};
/* ---- The entry point ---------------------------------------------------------------------- */

/// The one export of the component library. Answers in *factory the factory of the class named
/// by `activatableClassId`, with one counted reference; the only class is "Corvane.USB". Any
/// other name, or null, answers CLASS_E_CLASSNOTAVAILABLE and null. A null `factory` is allowed,
/// as everywhere: the call answers as it would, without a factory. The first call runs the
/// library's one-time initialisation; concurrent first calls run it once, and all return after
/// it. The factory also answers Corvane_IUSBStatic.
CORVANE_PUBLIC HRESULT DllGetActivationFactory(HSTRING activatableClassId,
                                               IActivationFactory** factory);

/// The type of DllGetActivationFactory, for a host that finds it with dlsym.
typedef HRESULT (*PFN_DllGetActivationFactory)(HSTRING activatableClassId,
                                               IActivationFactory** factory);

CORVANE_EXTERN_C_END

#endif /* CORVANE_USB_H */
