/*
 * Ties the C slot tables of the component's interfaces to C++ classes at compile time and turns
 * finished answers into what a host receives. Static assertions compare written constants with
 * computed or C-side ones, so a mismatch stops the build. The traits give an interface its
 * identifier and, where a class of the component implements it, a constant table forwarding to
 * that class. The two operation structs are policies for async_operation_object: convert fills the
 * host's result, release undoes that, and cache keeps what must last between calls.
 */
#pragma once

// What the plumbing knows of the component's own interfaces and answer types: identifiers, the
// signature of Corvane.Result from which IAsyncOperation<Result>'s identifier follows, the slot
// tables of IUSBClass and IUSBStatic, and the conversions of the two asynchronous answers.

#include <memory>

#include "component/result.h"
#include "component/usb.h"
#include "corvane/usb.h"
#include "platform/abi/abi_async_operation.h"
#include "platform/abi/abi_interfaces.h"
#include "platform/abi/abi_string.h"
#include "platform/abi/com_object.h"
#include "platform/abi/device_information_abi.h"

namespace Corvane::Abi {

namespace sig {
// Declared without a definition, which is enough for tags that serve as template arguments
// selecting a signature specialisation.
struct corvane_status;
struct corvane_result;
}  // namespace sig

template <>
struct signature<sig::corvane_status> : enum_signature<"Corvane.Status", sig::int32_type> {};
// In the Windows Runtime's notation this is struct(Corvane.Result;enum(Corvane.Status;i4);string).
// The fields' order is part of it, so swapping them would give another identifier.
template <>
struct signature<sig::corvane_result>
    : struct_signature<"Corvane.Result", sig::corvane_status, sig::string_type> {};

// A parameterised interface's identifier is hashed from its signature, so a renamed type or
// reordered field changes the computed side and fails here.
static_assert(same_guid(guid_of<sig::async_operation<sig::corvane_result>>,
                        IID_IAsyncOperation_Corvane_Result));
static_assert(same_guid(guid_of<sig::async_operation_completed_handler<sig::corvane_result>>,
                        IID_AsyncOperationCompletedHandler_Corvane_Result));

// The five fixed identifiers are distinct from each other and from the platform's.
static_assert(!same_guid(IID_Corvane_IUSBClass, IID_Corvane_IUSBStatic) &&
              !same_guid(IID_Corvane_IUSBClass, IID_Corvane_ReadCallback) &&
              !same_guid(IID_Corvane_IUSBClass, IID_Corvane_DeviceRemovedCallback) &&
              !same_guid(IID_Corvane_IUSBStatic, IID_Corvane_ReadCallback) &&
              !same_guid(IID_Corvane_IUSBStatic, IID_Corvane_DeviceRemovedCallback) &&
              !same_guid(IID_Corvane_ReadCallback, IID_Corvane_DeviceRemovedCallback) &&
              !same_guid(IID_Corvane_ReadLinesCallback, IID_Corvane_IUSBClass) &&
              !same_guid(IID_Corvane_ReadLinesCallback, IID_Corvane_IUSBStatic) &&
              !same_guid(IID_Corvane_ReadLinesCallback, IID_Corvane_ReadCallback) &&
              !same_guid(IID_Corvane_ReadLinesCallback, IID_Corvane_DeviceRemovedCallback) &&
              !same_guid(IID_Corvane_ReadLinesCallback, IID_IDeviceInformation));
static_assert(!same_guid(IID_Corvane_IUSBClass, IID_IDeviceInformation) &&
              !same_guid(IID_Corvane_IUSBStatic, IID_IDeviceInformation) &&
              !same_guid(IID_Corvane_ReadCallback, IID_IDeviceInformation) &&
              !same_guid(IID_Corvane_DeviceRemovedCallback, IID_IDeviceInformation));

// The record's layout is what the C header promises on this platform.
static_assert(sizeof(Corvane_Result) == 2 * sizeof(void*));
// With 8-byte pointers Payload sits at offset 8 of a 16-byte record; with 4-byte pointers, at
// offset 4 of 8.
static_assert(offsetof(Corvane_Result, Payload) == sizeof(void*));
// write_result casts the status by value, which is right only while both enumerations use the same
// numbers.
static_assert(static_cast<std::int32_t>(Status::Error) == Corvane_Status_Error &&
              static_cast<std::int32_t>(Status::Success) == Corvane_Status_Success);

/// The runtime class name of the component's one class.
inline constexpr std::u16string_view usb_class_name = u"Corvane.USB";

// Each implementing class D gets its own constant table, and must have a member for every slot
// named below or the instantiation does not compile.
template <>
struct interface_traits<Corvane_IUSBClass> {
    static constexpr GUID iid = IID_Corvane_IUSBClass;
    template <class D>
    static constexpr Corvane_IUSBClassVtbl vtable = [] {
        // Starts with null slots: one added to the table type but not set here would stay null and
        // crash its caller.
        Corvane_IUSBClassVtbl t{};
        fill_inspectable_slots<Corvane_IUSBClass>(t);
        t.ConnectToDevice = &slot<Corvane_IUSBClass, &D::ConnectToDevice>::call;
        t.DisconnectDevice = &slot<Corvane_IUSBClass, &D::DisconnectDevice>::call;
        t.GetDeviceList = &slot<Corvane_IUSBClass, &D::GetDeviceList>::call;
        t.RegisterDeviceRemovedCallback =
            &slot<Corvane_IUSBClass, &D::RegisterDeviceRemovedCallback>::call;
        t.RegisterReadCallback = &slot<Corvane_IUSBClass, &D::RegisterReadCallback>::call;
        t.RemoveReadCallback = &slot<Corvane_IUSBClass, &D::RemoveReadCallback>::call;
        t.Write = &slot<Corvane_IUSBClass, &D::Write>::call;
        return t;
    }();
};

template <>
struct interface_traits<Corvane_IUSBStatic> {
    static constexpr GUID iid = IID_Corvane_IUSBStatic;
    template <class D>
    static constexpr Corvane_IUSBStaticVtbl vtable = [] {
        Corvane_IUSBStaticVtbl t{};
        fill_inspectable_slots<Corvane_IUSBStatic>(t);
        t.get_Current = &slot<Corvane_IUSBStatic, &D::get_Current>::call;
        return t;
    }();
};

// No table here: the host implements the callbacks, and the component only holds and calls them.
template <>
struct interface_traits<Corvane_ReadCallback> {
    static constexpr GUID iid = IID_Corvane_ReadCallback;
};
// Looked for on an object the host registered as a Corvane_ReadCallback; an object without it is
// called once per line instead.
template <>
struct interface_traits<Corvane_ReadLinesCallback> {
    static constexpr GUID iid = IID_Corvane_ReadLinesCallback;
};
template <>
struct interface_traits<Corvane_DeviceRemovedCallback> {
    static constexpr GUID iid = IID_Corvane_DeviceRemovedCallback;
};

template <>
struct interface_traits<IAsyncOperation_Corvane_Result>
    : async_operation_traits<IAsyncOperation_Corvane_Result> {
    static constexpr GUID iid = IID_IAsyncOperation_Corvane_Result;
};
template <>
struct interface_traits<AsyncOperationCompletedHandler_Corvane_Result> {
    static constexpr GUID iid = IID_AsyncOperationCompletedHandler_Corvane_Result;
};

/// Writes a Result into the record a host reads: the Status, and a new handle for the Payload.
/// On a failure nothing is written.
inline void write_result(const Result& value, Corvane_Result* record) {
    // Made before the record is touched: if this throws, the host does not see a status without
    // its text.
    HSTRING payload = make_hstring(value.Payload);
    record->Status = static_cast<Corvane_Status>(value.Status);
    // Overwrites the old handle without deleting it, so the record must not own one on entry.
    record->Payload = payload;
}

/// IAsyncOperation<Result>: every GetResults answers a new Payload handle.
struct result_operation {
    using value_type = Result;
    using operation = IAsyncOperation_Corvane_Result;
    using handler = AsyncOperationCompletedHandler_Corvane_Result;
    using results = Corvane_Result;
    struct cache {};
    static constexpr std::u16string_view class_name =
        u"Windows.Foundation.IAsyncOperation`1<Corvane.Result>";

    static void convert(const Result& value, Corvane_Result* record, cache&) {
        write_result(value, record);
    }
    // Emptying the record makes a second release harmless, since WindowsDeleteString accepts a
    // null handle.
    static void release(Corvane_Result& record) noexcept {
        WindowsDeleteString(record.Payload);
        record = Corvane_Result{};
    }
};

/// IAsyncOperation<IMap<String, DeviceInformation>>: every GetResults answers the same map
/// object, made over the component's own map at the first call.
struct device_map_operation {
    using value_type = std::shared_ptr<DeviceMap>;
    using operation = IAsyncOperation_IMap_String_DeviceInformation;
    using handler = AsyncOperationCompletedHandler_IMap_String_DeviceInformation;
    using results = IMap_String_DeviceInformation*;
    struct cache {
        com_ptr<IMap_String_DeviceInformation> map;
    };
    static constexpr std::u16string_view class_name =
        u"Windows.Foundation.IAsyncOperation`1<Windows.Foundation.Collections.IMap`2<String, "
        u"Windows.Devices.Enumeration.DeviceInformation>>";

    // The cache owns the reference the map was made with, and each call adds one for the host:
    // after two calls there are three, one kept and two handed out.
    static void convert(const value_type& value, IMap_String_DeviceInformation** map, cache& kept) {
        if (!kept.map) {
            kept.map = com_ptr<IMap_String_DeviceInformation>::adopt(project_device_map(value));
        }
        *map = com_ptr<IMap_String_DeviceInformation>(kept.map.get()).detach();
    }
    // Gives back one handed-out reference; the cache's own stays. The pointer is taken by
    // reference so that the caller's copy becomes null.
    static void release(IMap_String_DeviceInformation*& map) noexcept {
        if (map) {
            map->lpVtbl->Release(map);
            map = nullptr;
        }
    }
};

// convert passes the component's map straight to project_device_map, so both names must mean one
// type.
static_assert(std::is_same_v<DeviceMap, device_map>);

}  // namespace Corvane::Abi
