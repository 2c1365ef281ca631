/* The platform's asynchronous operations, collections and device record, as Corvane's
 * libraries answer them. Plain C11; also compiles as C++.
 *
 * Parameterized interfaces have one C name per instantiation, the type arguments joined by
 * underscores: IMap_String_DeviceInformation is IMap<String, DeviceInformation>. Their
 * identifiers are derived from their type signatures by the name-based (version 5, SHA-1) UUID
 * rule of the Windows Runtime: the namespace 11f47ad5-7b73-42c0-abae-878b1e16adee followed by
 * the UTF-8 signature shown above each value.
 */
#ifndef CORVANE_FOUNDATION_H
#define CORVANE_FOUNDATION_H

#include "corvane/base.h"

CORVANE_EXTERN_C_BEGIN

/* ---- Asynchronous operations -------------------------------------------------------------- */

/// The state of an asynchronous operation.
typedef int32_t AsyncStatus;
enum {
    AsyncStatus_Started = 0,
    AsyncStatus_Completed = 1,
    AsyncStatus_Canceled = 2,
    AsyncStatus_Error = 3
};

/// Answered by every asynchronous operation. Slot 6 a process-unique identifier, 7 the status,
/// 8 the failure's code once the status is AsyncStatus_Error (S_OK otherwise), 9 Cancel, 10 Close.
///
/// Cancel on a started operation makes it AsyncStatus_Canceled at once and calls its completion
/// handler with that status; the work behind it is not stopped and runs to its end, its answer
/// dropped. Cancel on a finished operation does nothing. Close on a finished operation releases
/// its answer and handler, after which every slot but Close answers E_ILLEGAL_METHOD_CALL; Close
/// on a started one answers E_ILLEGAL_STATE_CHANGE. An operation lives until the host has released
/// it and its work has ended, so a handler is called even when the host let go first.
typedef struct IAsyncInfo IAsyncInfo;
typedef struct IAsyncInfoVtbl {
    HRESULT (*QueryInterface)(IAsyncInfo* This, const GUID* iid, void** object);
    uint32_t (*AddRef)(IAsyncInfo* This);
    uint32_t (*Release)(IAsyncInfo* This);
    HRESULT (*GetIids)(IAsyncInfo* This, uint32_t* iidCount, GUID** iids);
    HRESULT (*GetRuntimeClassName)(IAsyncInfo* This, HSTRING* className);
    HRESULT (*GetTrustLevel)(IAsyncInfo* This, TrustLevel* trustLevel);
    HRESULT (*get_Id)(IAsyncInfo* This, uint32_t* id);
    HRESULT (*get_Status)(IAsyncInfo* This, AsyncStatus* status);
    HRESULT (*get_ErrorCode)(IAsyncInfo* This, HRESULT* errorCode);
    HRESULT (*Cancel)(IAsyncInfo* This);
    HRESULT (*Close)(IAsyncInfo* This);
} IAsyncInfoVtbl;
struct IAsyncInfo {
    const IAsyncInfoVtbl* lpVtbl;
};

/* 00000036-0000-0000-c000-000000000046 */
CORVANE_IID IID_IAsyncInfo = {
    0x00000036u, 0x0000u, 0x0000u, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

/* ---- Interfaces declared here ------------------------------------------------------------- */

typedef struct IDeviceInformation IDeviceInformation;
typedef struct IKeyValuePair_String_String IKeyValuePair_String_String;
typedef struct IIterator_IKeyValuePair_String_String IIterator_IKeyValuePair_String_String;
typedef struct IIterable_IKeyValuePair_String_String IIterable_IKeyValuePair_String_String;
typedef struct IMapView_String_String IMapView_String_String;
typedef struct IKeyValuePair_String_DeviceInformation IKeyValuePair_String_DeviceInformation;
typedef struct IIterator_IKeyValuePair_String_DeviceInformation
    IIterator_IKeyValuePair_String_DeviceInformation;
typedef struct IIterable_IKeyValuePair_String_DeviceInformation
    IIterable_IKeyValuePair_String_DeviceInformation;
typedef struct IMapView_String_DeviceInformation IMapView_String_DeviceInformation;
typedef struct IMap_String_DeviceInformation IMap_String_DeviceInformation;
typedef struct IAsyncOperation_IMap_String_DeviceInformation
    IAsyncOperation_IMap_String_DeviceInformation;
typedef struct AsyncOperationCompletedHandler_IMap_String_DeviceInformation
    AsyncOperationCompletedHandler_IMap_String_DeviceInformation;

/* ---- The device record -------------------------------------------------------------------- */

/// The default interface of the platform's device record, the runtime class
/// Windows.Devices.Enumeration.DeviceInformation. Slot 6 its stable identifier, 7 a human
/// description, 8 its read-only properties ("VendorId", "ProductId", "SerialNumber",
/// "Manufacturer", "Product", "DeviceNode", "ByPath"; an unknown one is absent). Only records
/// that the platform made are accepted where a device record is expected; an object of any
/// other class, one made by a host included, is refused with E_INVALIDARG.
typedef struct IDeviceInformationVtbl {
    HRESULT (*QueryInterface)(IDeviceInformation* This, const GUID* iid, void** object);
    uint32_t (*AddRef)(IDeviceInformation* This);
    uint32_t (*Release)(IDeviceInformation* This);
    HRESULT (*GetIids)(IDeviceInformation* This, uint32_t* iidCount, GUID** iids);
    HRESULT (*GetRuntimeClassName)(IDeviceInformation* This, HSTRING* className);
    HRESULT (*GetTrustLevel)(IDeviceInformation* This, TrustLevel* trustLevel);
    HRESULT (*get_Id)(IDeviceInformation* This, HSTRING* id);
    HRESULT (*get_Name)(IDeviceInformation* This, HSTRING* name);
    HRESULT (*get_Properties)(IDeviceInformation* This, IMapView_String_String** properties);
} IDeviceInformationVtbl;
struct IDeviceInformation {
    const IDeviceInformationVtbl* lpVtbl;
};

/* 52ed6a40-5c19-407c-b532-c5b513965da4 */
CORVANE_IID IID_IDeviceInformation = {
    0x52ed6a40u, 0x5c19u, 0x407cu, {0xb5, 0x32, 0xc5, 0xb5, 0x13, 0x96, 0x5d, 0xa4}};

/* ---- String to String: the properties of a device record ---------------------------------- */

/// One entry: slot 6 the key (a new handle), slot 7 the value (a new handle).
typedef struct IKeyValuePair_String_StringVtbl {
    HRESULT (*QueryInterface)(IKeyValuePair_String_String* This, const GUID* iid, void** object);
    uint32_t (*AddRef)(IKeyValuePair_String_String* This);
    uint32_t (*Release)(IKeyValuePair_String_String* This);
    HRESULT (*GetIids)(IKeyValuePair_String_String* This, uint32_t* iidCount, GUID** iids);
    HRESULT (*GetRuntimeClassName)(IKeyValuePair_String_String* This, HSTRING* className);
    HRESULT (*GetTrustLevel)(IKeyValuePair_String_String* This, TrustLevel* trustLevel);
    HRESULT (*get_Key)(IKeyValuePair_String_String* This, HSTRING* key);
    HRESULT (*get_Value)(IKeyValuePair_String_String* This, HSTRING* value);
} IKeyValuePair_String_StringVtbl;
struct IKeyValuePair_String_String {
    const IKeyValuePair_String_StringVtbl* lpVtbl;
};

/// A position in the entries: slot 6 the entry there (E_BOUNDS past the end), 7 whether there
/// is one, 8 moves on and answers whether there is one now, 9 copies up to `capacity` entries
/// from here into `items` (each a counted reference), moves past them and answers how many.
typedef struct IIterator_IKeyValuePair_String_StringVtbl {
    HRESULT(*QueryInterface)
    (IIterator_IKeyValuePair_String_String* This, const GUID* iid, void** object);
    uint32_t (*AddRef)(IIterator_IKeyValuePair_String_String* This);
    uint32_t (*Release)(IIterator_IKeyValuePair_String_String* This);
    HRESULT(*GetIids)
    (IIterator_IKeyValuePair_String_String* This, uint32_t* iidCount, GUID** iids);
    HRESULT (*GetRuntimeClassName)(IIterator_IKeyValuePair_String_String* This, HSTRING* className);
    HRESULT (*GetTrustLevel)(IIterator_IKeyValuePair_String_String* This, TrustLevel* trustLevel);
    HRESULT(*get_Current)
    (IIterator_IKeyValuePair_String_String* This, IKeyValuePair_String_String** current);
    HRESULT (*get_HasCurrent)(IIterator_IKeyValuePair_String_String* This, uint8_t* hasCurrent);
    HRESULT (*MoveNext)(IIterator_IKeyValuePair_String_String* This, uint8_t* hasCurrent);
    HRESULT(*GetMany)
    (IIterator_IKeyValuePair_String_String* This, uint32_t capacity,
     IKeyValuePair_String_String** items, uint32_t* actual);
} IIterator_IKeyValuePair_String_StringVtbl;
struct IIterator_IKeyValuePair_String_String {
    const IIterator_IKeyValuePair_String_StringVtbl* lpVtbl;
};

/// Slot 6: an iterator at the first entry, walking the entries as they are at this call.
typedef struct IIterable_IKeyValuePair_String_StringVtbl {
    HRESULT(*QueryInterface)
    (IIterable_IKeyValuePair_String_String* This, const GUID* iid, void** object);
    uint32_t (*AddRef)(IIterable_IKeyValuePair_String_String* This);
    uint32_t (*Release)(IIterable_IKeyValuePair_String_String* This);
    HRESULT(*GetIids)
    (IIterable_IKeyValuePair_String_String* This, uint32_t* iidCount, GUID** iids);
    HRESULT (*GetRuntimeClassName)(IIterable_IKeyValuePair_String_String* This, HSTRING* className);
    HRESULT (*GetTrustLevel)(IIterable_IKeyValuePair_String_String* This, TrustLevel* trustLevel);
    HRESULT(*First)
    (IIterable_IKeyValuePair_String_String* This, IIterator_IKeyValuePair_String_String** first);
} IIterable_IKeyValuePair_String_StringVtbl;
struct IIterable_IKeyValuePair_String_String {
    const IIterable_IKeyValuePair_String_StringVtbl* lpVtbl;
};

/// A read-only map: slot 6 the value of a key (E_BOUNDS when absent), 7 the number of entries,
/// 8 whether a key is present, 9 Split (Corvane answers null for both halves: no split).
typedef struct IMapView_String_StringVtbl {
    HRESULT (*QueryInterface)(IMapView_String_String* This, const GUID* iid, void** object);
    uint32_t (*AddRef)(IMapView_String_String* This);
    uint32_t (*Release)(IMapView_String_String* This);
    HRESULT (*GetIids)(IMapView_String_String* This, uint32_t* iidCount, GUID** iids);
    HRESULT (*GetRuntimeClassName)(IMapView_String_String* This, HSTRING* className);
    HRESULT (*GetTrustLevel)(IMapView_String_String* This, TrustLevel* trustLevel);
    HRESULT (*Lookup)(IMapView_String_String* This, HSTRING key, HSTRING* value);
    HRESULT (*get_Size)(IMapView_String_String* This, uint32_t* size);
    HRESULT (*HasKey)(IMapView_String_String* This, HSTRING key, uint8_t* found);
    HRESULT(*Split)
    (IMapView_String_String* This, IMapView_String_String** first, IMapView_String_String** second);
} IMapView_String_StringVtbl;
struct IMapView_String_String {
    const IMapView_String_StringVtbl* lpVtbl;
};

/* 60310303-49c5-52e6-abc6-a9b36eccc716
   pinterface({02b51929-c1c4-4a7e-8940-0312b5c18500};string;string) */
CORVANE_IID IID_IKeyValuePair_String_String = {
    0x60310303u, 0x49c5u, 0x52e6u, {0xab, 0xc6, 0xa9, 0xb3, 0x6e, 0xcc, 0xc7, 0x16}};
/* 05eb86f1-7140-5517-b88d-cbaebe57e6b1
   pinterface({6a79e863-4300-459a-9966-cbb660963ee1};pinterface({02b51929-c1c4-4a7e-8940-0312b5c18500};string;string))
 */
CORVANE_IID IID_IIterator_IKeyValuePair_String_String = {
    0x05eb86f1u, 0x7140u, 0x5517u, {0xb8, 0x8d, 0xcb, 0xae, 0xbe, 0x57, 0xe6, 0xb1}};
/* e9bdaaf0-cbf6-5c72-be90-29cbf3a1319b
   pinterface({faa585ea-6214-4217-afda-7f46de5869b3};pinterface({02b51929-c1c4-4a7e-8940-0312b5c18500};string;string))
 */
CORVANE_IID IID_IIterable_IKeyValuePair_String_String = {
    0xe9bdaaf0u, 0xcbf6u, 0x5c72u, {0xbe, 0x90, 0x29, 0xcb, 0xf3, 0xa1, 0x31, 0x9b}};
/* ac7f26f2-feb7-5b2a-8ac4-345bc62caede
   pinterface({e480ce40-a338-4ada-adcf-272272e48cb9};string;string) */
CORVANE_IID IID_IMapView_String_String = {
    0xac7f26f2u, 0xfeb7u, 0x5b2au, {0x8a, 0xc4, 0x34, 0x5b, 0xc6, 0x2c, 0xae, 0xde}};

/* ---- String to DeviceInformation: the device map ------------------------------------------ */

/* The device map that GetDeviceList answers is one object answering IMap and IIterable; it is
 * the component's own map, so Insert, Remove and Clear change that object. Keys are compared by
 * exact equality, entries keep the order in which they were added, and a value may be null. A
 * value must be a device record of the platform (E_INVALIDARG otherwise). Lookup and Remove of
 * an absent key answer E_BOUNDS. GetView answers a read-only view of the same, live map. */

/// One entry: slot 6 the key (a new handle), slot 7 the value (a counted reference).
typedef struct IKeyValuePair_String_DeviceInformationVtbl {
    HRESULT(*QueryInterface)
    (IKeyValuePair_String_DeviceInformation* This, const GUID* iid, void** object);
    uint32_t (*AddRef)(IKeyValuePair_String_DeviceInformation* This);
    uint32_t (*Release)(IKeyValuePair_String_DeviceInformation* This);
    HRESULT(*GetIids)
    (IKeyValuePair_String_DeviceInformation* This, uint32_t* iidCount, GUID** iids);
    HRESULT(*GetRuntimeClassName)
    (IKeyValuePair_String_DeviceInformation* This, HSTRING* className);
    HRESULT (*GetTrustLevel)(IKeyValuePair_String_DeviceInformation* This, TrustLevel* trustLevel);
    HRESULT (*get_Key)(IKeyValuePair_String_DeviceInformation* This, HSTRING* key);
    HRESULT (*get_Value)(IKeyValuePair_String_DeviceInformation* This, IDeviceInformation** value);
} IKeyValuePair_String_DeviceInformationVtbl;
struct IKeyValuePair_String_DeviceInformation {
    const IKeyValuePair_String_DeviceInformationVtbl* lpVtbl;
};

/// A position in the entries: slot 6 the entry there (E_BOUNDS past the end), 7 whether there
/// is one, 8 moves on and answers whether there is one now, 9 copies up to `capacity` entries
/// from here into `items` (each a counted reference), moves past them and answers how many.
typedef struct IIterator_IKeyValuePair_String_DeviceInformationVtbl {
    HRESULT(*QueryInterface)
    (IIterator_IKeyValuePair_String_DeviceInformation* This, const GUID* iid, void** object);
    uint32_t (*AddRef)(IIterator_IKeyValuePair_String_DeviceInformation* This);
    uint32_t (*Release)(IIterator_IKeyValuePair_String_DeviceInformation* This);
    HRESULT(*GetIids)
    (IIterator_IKeyValuePair_String_DeviceInformation* This, uint32_t* iidCount, GUID** iids);
    HRESULT(*GetRuntimeClassName)
    (IIterator_IKeyValuePair_String_DeviceInformation* This, HSTRING* className);
    HRESULT(*GetTrustLevel)
    (IIterator_IKeyValuePair_String_DeviceInformation* This, TrustLevel* trustLevel);
    HRESULT(*get_Current)
    (IIterator_IKeyValuePair_String_DeviceInformation* This,
     IKeyValuePair_String_DeviceInformation** current);
    HRESULT(*get_HasCurrent)
    (IIterator_IKeyValuePair_String_DeviceInformation* This, uint8_t* hasCurrent);
    HRESULT(*MoveNext)
    (IIterator_IKeyValuePair_String_DeviceInformation* This, uint8_t* hasCurrent);
    HRESULT(*GetMany)
    (IIterator_IKeyValuePair_String_DeviceInformation* This, uint32_t capacity,
     IKeyValuePair_String_DeviceInformation** items, uint32_t* actual);
} IIterator_IKeyValuePair_String_DeviceInformationVtbl;
struct IIterator_IKeyValuePair_String_DeviceInformation {
    const IIterator_IKeyValuePair_String_DeviceInformationVtbl* lpVtbl;
};

/// Slot 6: an iterator at the first entry, walking the entries as they are at this call.
typedef struct IIterable_IKeyValuePair_String_DeviceInformationVtbl {
    HRESULT(*QueryInterface)
    (IIterable_IKeyValuePair_String_DeviceInformation* This, const GUID* iid, void** object);
    uint32_t (*AddRef)(IIterable_IKeyValuePair_String_DeviceInformation* This);
    uint32_t (*Release)(IIterable_IKeyValuePair_String_DeviceInformation* This);
    HRESULT(*GetIids)
    (IIterable_IKeyValuePair_String_DeviceInformation* This, uint32_t* iidCount, GUID** iids);
    HRESULT(*GetRuntimeClassName)
    (IIterable_IKeyValuePair_String_DeviceInformation* This, HSTRING* className);
    HRESULT(*GetTrustLevel)
    (IIterable_IKeyValuePair_String_DeviceInformation* This, TrustLevel* trustLevel);
    HRESULT(*First)
    (IIterable_IKeyValuePair_String_DeviceInformation* This,
     IIterator_IKeyValuePair_String_DeviceInformation** first);
} IIterable_IKeyValuePair_String_DeviceInformationVtbl;
struct IIterable_IKeyValuePair_String_DeviceInformation {
    const IIterable_IKeyValuePair_String_DeviceInformationVtbl* lpVtbl;
};

/// A read-only map: slot 6 the value of a key (E_BOUNDS when absent), 7 the number of entries,
/// 8 whether a key is present, 9 Split (Corvane answers null for both halves: no split).
typedef struct IMapView_String_DeviceInformationVtbl {
    HRESULT(*QueryInterface)
    (IMapView_String_DeviceInformation* This, const GUID* iid, void** object);
    uint32_t (*AddRef)(IMapView_String_DeviceInformation* This);
    uint32_t (*Release)(IMapView_String_DeviceInformation* This);
    HRESULT (*GetIids)(IMapView_String_DeviceInformation* This, uint32_t* iidCount, GUID** iids);
    HRESULT (*GetRuntimeClassName)(IMapView_String_DeviceInformation* This, HSTRING* className);
    HRESULT (*GetTrustLevel)(IMapView_String_DeviceInformation* This, TrustLevel* trustLevel);
    HRESULT(*Lookup)
    (IMapView_String_DeviceInformation* This, HSTRING key, IDeviceInformation** value);
    HRESULT (*get_Size)(IMapView_String_DeviceInformation* This, uint32_t* size);
    HRESULT (*HasKey)(IMapView_String_DeviceInformation* This, HSTRING key, uint8_t* found);
    HRESULT(*Split)
    (IMapView_String_DeviceInformation* This, IMapView_String_DeviceInformation** first,
     IMapView_String_DeviceInformation** second);
} IMapView_String_DeviceInformationVtbl;
struct IMapView_String_DeviceInformation {
    const IMapView_String_DeviceInformationVtbl* lpVtbl;
};

typedef struct IMap_String_DeviceInformationVtbl {
    HRESULT (*QueryInterface)(IMap_String_DeviceInformation* This, const GUID* iid, void** object);
    uint32_t (*AddRef)(IMap_String_DeviceInformation* This);
    uint32_t (*Release)(IMap_String_DeviceInformation* This);
    HRESULT (*GetIids)(IMap_String_DeviceInformation* This, uint32_t* iidCount, GUID** iids);
    HRESULT (*GetRuntimeClassName)(IMap_String_DeviceInformation* This, HSTRING* className);
    HRESULT (*GetTrustLevel)(IMap_String_DeviceInformation* This, TrustLevel* trustLevel);
    HRESULT (*Lookup)(IMap_String_DeviceInformation* This, HSTRING key, IDeviceInformation** value);
    HRESULT (*get_Size)(IMap_String_DeviceInformation* This, uint32_t* size);
    HRESULT (*HasKey)(IMap_String_DeviceInformation* This, HSTRING key, uint8_t* found);
    HRESULT(*GetView)
    (IMap_String_DeviceInformation* This, IMapView_String_DeviceInformation** view);
    HRESULT(*Insert)
    (IMap_String_DeviceInformation* This, HSTRING key, IDeviceInformation* value,
     uint8_t* replaced);
    HRESULT (*Remove)(IMap_String_DeviceInformation* This, HSTRING key);
    HRESULT (*Clear)(IMap_String_DeviceInformation* This);
} IMap_String_DeviceInformationVtbl;
struct IMap_String_DeviceInformation {
    const IMap_String_DeviceInformationVtbl* lpVtbl;
};

/* 36b9e53f-b57d-5867-a85f-d009cfcc5aa8
   pinterface({02b51929-c1c4-4a7e-8940-0312b5c18500};string;rc(Windows.Devices.Enumeration.DeviceInformation;{52ed6a40-5c19-407c-b532-c5b513965da4}))
 */
CORVANE_IID IID_IKeyValuePair_String_DeviceInformation = {
    0x36b9e53fu, 0xb57du, 0x5867u, {0xa8, 0x5f, 0xd0, 0x09, 0xcf, 0xcc, 0x5a, 0xa8}};
/* c271da78-b984-5332-aa9e-eef36df3aeb8
   pinterface({6a79e863-4300-459a-9966-cbb660963ee1};pinterface({02b51929-c1c4-4a7e-8940-0312b5c18500};string;rc(Windows.Devices.Enumeration.DeviceInformation;{52ed6a40-5c19-407c-b532-c5b513965da4})))
 */
CORVANE_IID IID_IIterator_IKeyValuePair_String_DeviceInformation = {
    0xc271da78u, 0xb984u, 0x5332u, {0xaa, 0x9e, 0xee, 0xf3, 0x6d, 0xf3, 0xae, 0xb8}};
/* 52125153-4c52-545b-92db-8216470f89c5
   pinterface({faa585ea-6214-4217-afda-7f46de5869b3};pinterface({02b51929-c1c4-4a7e-8940-0312b5c18500};string;rc(Windows.Devices.Enumeration.DeviceInformation;{52ed6a40-5c19-407c-b532-c5b513965da4})))
 */
CORVANE_IID IID_IIterable_IKeyValuePair_String_DeviceInformation = {
    0x52125153u, 0x4c52u, 0x545bu, {0x92, 0xdb, 0x82, 0x16, 0x47, 0x0f, 0x89, 0xc5}};
/* 4e035f4c-27e1-5316-ba2d-886dbc4008df
   pinterface({e480ce40-a338-4ada-adcf-272272e48cb9};string;rc(Windows.Devices.Enumeration.DeviceInformation;{52ed6a40-5c19-407c-b532-c5b513965da4}))
 */
CORVANE_IID IID_IMapView_String_DeviceInformation = {
    0x4e035f4cu, 0x27e1u, 0x5316u, {0xba, 0x2d, 0x88, 0x6d, 0xbc, 0x40, 0x08, 0xdf}};
/* 7eab4d51-bd7b-5f41-a646-b1be44374909
   pinterface({3c2925fe-8519-45c1-aa79-197b6718c1c1};string;rc(Windows.Devices.Enumeration.DeviceInformation;{52ed6a40-5c19-407c-b532-c5b513965da4}))
 */
CORVANE_IID IID_IMap_String_DeviceInformation = {
    0x7eab4d51u, 0xbd7bu, 0x5f41u, {0xa6, 0x46, 0xb1, 0xbe, 0x44, 0x37, 0x49, 0x09}};

/* ---- IAsyncOperation<IMap<String, DeviceInformation>> ------------------------------------- */

/// Called once when the operation completes, fails or is canceled, on the thread that finishes
/// it (or in put_Completed itself when the operation has finished already). Its answer is
/// ignored.
typedef struct AsyncOperationCompletedHandler_IMap_String_DeviceInformationVtbl {
    HRESULT(*QueryInterface)
    (AsyncOperationCompletedHandler_IMap_String_DeviceInformation* This, const GUID* iid,
     void** object);
    uint32_t (*AddRef)(AsyncOperationCompletedHandler_IMap_String_DeviceInformation* This);
    uint32_t (*Release)(AsyncOperationCompletedHandler_IMap_String_DeviceInformation* This);
    HRESULT(*Invoke)
    (AsyncOperationCompletedHandler_IMap_String_DeviceInformation* This,
     IAsyncOperation_IMap_String_DeviceInformation* asyncInfo, AsyncStatus status);
} AsyncOperationCompletedHandler_IMap_String_DeviceInformationVtbl;
struct AsyncOperationCompletedHandler_IMap_String_DeviceInformation {
    const AsyncOperationCompletedHandler_IMap_String_DeviceInformationVtbl* lpVtbl;
};

/// Slot 6 sets the completion handler (once: E_ILLEGAL_DELEGATE_ASSIGNMENT after that; E_POINTER
/// for null), 7 answers it (null once it has been called), 8 GetResults: the map once completed,
/// E_ILLEGAL_METHOD_CALL before, the failure's code after an error, CORVANE_E_CANCELED after
/// Cancel. The same object answers IAsyncInfo.
typedef struct IAsyncOperation_IMap_String_DeviceInformationVtbl {
    HRESULT(*QueryInterface)
    (IAsyncOperation_IMap_String_DeviceInformation* This, const GUID* iid, void** object);
    uint32_t (*AddRef)(IAsyncOperation_IMap_String_DeviceInformation* This);
    uint32_t (*Release)(IAsyncOperation_IMap_String_DeviceInformation* This);
    HRESULT(*GetIids)
    (IAsyncOperation_IMap_String_DeviceInformation* This, uint32_t* iidCount, GUID** iids);
    HRESULT(*GetRuntimeClassName)
    (IAsyncOperation_IMap_String_DeviceInformation* This, HSTRING* className);
    HRESULT(*GetTrustLevel)
    (IAsyncOperation_IMap_String_DeviceInformation* This, TrustLevel* trustLevel);
    HRESULT(*put_Completed)
    (IAsyncOperation_IMap_String_DeviceInformation* This,
     AsyncOperationCompletedHandler_IMap_String_DeviceInformation* handler);
    HRESULT(*get_Completed)
    (IAsyncOperation_IMap_String_DeviceInformation* This,
     AsyncOperationCompletedHandler_IMap_String_DeviceInformation** handler);
    HRESULT(*GetResults)
    (IAsyncOperation_IMap_String_DeviceInformation* This, IMap_String_DeviceInformation** results);
} IAsyncOperation_IMap_String_DeviceInformationVtbl;
struct IAsyncOperation_IMap_String_DeviceInformation {
    const IAsyncOperation_IMap_String_DeviceInformationVtbl* lpVtbl;
};

/* 04eeb813-eaa9-5e59-bb39-4fafa5be9409
   pinterface({9fc2b0bb-e446-44e2-aa61-9cab8f636af2};pinterface({3c2925fe-8519-45c1-aa79-197b6718c1c1};string;rc(Windows.Devices.Enumeration.DeviceInformation;{52ed6a40-5c19-407c-b532-c5b513965da4})))
 */
CORVANE_IID IID_IAsyncOperation_IMap_String_DeviceInformation = {
    0x04eeb813u, 0xeaa9u, 0x5e59u, {0xbb, 0x39, 0x4f, 0xaf, 0xa5, 0xbe, 0x94, 0x09}};
/* e3b6ca12-2125-5c81-bbbe-e81b57ead9f4
   pinterface({fcdcf02c-e5d8-4478-915a-4d90b74b83a5};pinterface({3c2925fe-8519-45c1-aa79-197b6718c1c1};string;rc(Windows.Devices.Enumeration.DeviceInformation;{52ed6a40-5c19-407c-b532-c5b513965da4})))
 */
CORVANE_IID IID_AsyncOperationCompletedHandler_IMap_String_DeviceInformation = {
    0xe3b6ca12u, 0x2125u, 0x5c81u, {0xbb, 0xbe, 0xe8, 0x1b, 0x57, 0xea, 0xd9, 0xf4}};

CORVANE_EXTERN_C_END

#endif /* CORVANE_FOUNDATION_H */
