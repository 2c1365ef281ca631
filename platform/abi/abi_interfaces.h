/*
 * Gives the C interfaces that the platform's objects expose an identifier and a function table,
 * and stops the build when a derived identifier differs from the published one. The device
 * record's signature feeds the compile-time derivation, while the interface_traits specializations
 * take their iid straight from the published constants. A host's call goes through a table entry
 * to slot's call, which is bound to the member of the same name in the implementing class D. The
 * tables are constants, one per interface and D, so nothing here changes at run time.
 */
#pragma once

// What the plumbing of platform/com_object.h knows of the platform's interfaces: identifiers,
// type signatures and the tables that bind their slots to the members of implementing types.
// The identifiers of the parameterized instantiations are derived here at compile time and
// checked against the values that include/corvane/foundation.h publishes.

#include "corvane/foundation.h"
#include "platform/abi/com_object.h"
#include "platform/abi/guid.h"

namespace Corvane::Abi {

// ---- Signatures of the platform's types -------------------------------------------------

namespace sig {
/// Windows.Devices.Enumeration.DeviceInformation, the device record's runtime class.
struct device_information;

using string_device_map = map<string_type, device_information>;
using string_device_pair = key_value_pair<string_type, device_information>;
using string_string_pair = key_value_pair<string_type, string_type>;
}  // namespace sig

/// The runtime class name of the platform's device record.
inline constexpr char16_t device_information_class_name[] =
    u"Windows.Devices.Enumeration.DeviceInformation";

// The signatures of the maps, pairs and operations over the record contain this one, so a change
// to the name or the interface identifier changes their derived identifiers and the assertions
// below fail. The name is also spelled in device_information_class_name; nothing here compares the
// two, so they have to be changed together.
template <>
struct signature<sig::device_information>
    : runtime_class_signature<"Windows.Devices.Enumeration.DeviceInformation",
                              IID_IDeviceInformation> {};

// The traits below use the published constants, not guid_of, so these assertions are where this
// file ties the two together.
static_assert(same_guid(guid_of<sig::string_device_map>, IID_IMap_String_DeviceInformation));
static_assert(same_guid(guid_of<sig::map_view<sig::string_type, sig::device_information>>,
                        IID_IMapView_String_DeviceInformation));
static_assert(same_guid(guid_of<sig::string_device_pair>,
                        IID_IKeyValuePair_String_DeviceInformation));
// A map is walked as a sequence of pairs, so the argument is the pair type rather than a key and a
// value: string and record nest in the pair, and the pair in the iterable.
static_assert(same_guid(guid_of<sig::iterable<sig::string_device_pair>>,
                        IID_IIterable_IKeyValuePair_String_DeviceInformation));
static_assert(same_guid(guid_of<sig::iterator<sig::string_device_pair>>,
                        IID_IIterator_IKeyValuePair_String_DeviceInformation));
// The operation's answer is the map interface, so this identifier depends on the map's signature,
// and through it on the record's. When this assertion and the map's fail together, start with the
// map's.
static_assert(same_guid(guid_of<sig::async_operation<sig::string_device_map>>,
                        IID_IAsyncOperation_IMap_String_DeviceInformation));
static_assert(same_guid(guid_of<sig::async_operation_completed_handler<sig::string_device_map>>,
                        IID_AsyncOperationCompletedHandler_IMap_String_DeviceInformation));
// Strings to strings are published for reading only: a view, its pairs, and the iterable and
// iterator over them.
static_assert(same_guid(guid_of<sig::map_view<sig::string_type, sig::string_type>>,
                        IID_IMapView_String_String));
static_assert(same_guid(guid_of<sig::string_string_pair>, IID_IKeyValuePair_String_String));
static_assert(same_guid(guid_of<sig::iterable<sig::string_string_pair>>,
                        IID_IIterable_IKeyValuePair_String_String));
static_assert(same_guid(guid_of<sig::iterator<sig::string_string_pair>>,
                        IID_IIterator_IKeyValuePair_String_String));

// ---- Interfaces implemented by the platform's objects ----------------------------------

template <>
struct interface_traits<IActivationFactory> {
    static constexpr GUID iid = IID_IActivationFactory;
    // Each implementing class gets its own constant table. A D that lacks a bound member fails to
    // compile when its table is instantiated, not when a host calls the slot.
    template <class D>
    static constexpr IActivationFactoryVtbl vtable = [] {
        // The braces set every slot to null first. A slot added to the C structure therefore needs
        // an assignment here too, or a host that calls it jumps through a null pointer.
        IActivationFactoryVtbl t{};
        fill_inspectable_slots<IActivationFactory>(t);
        // A C caller passes the interface pointer as a plain first argument, which a pointer to
        // member cannot accept, so the table holds slot's static call instead.
        t.ActivateInstance = &slot<IActivationFactory, &D::ActivateInstance>::call;
        return t;
    }();
};

template <>
struct interface_traits<IAsyncInfo> {
    static constexpr GUID iid = IID_IAsyncInfo;
    template <class D>
    static constexpr IAsyncInfoVtbl vtable = [] {
        IAsyncInfoVtbl t{};
        fill_inspectable_slots<IAsyncInfo>(t);
        // async_operation_object puts this table and its operation table over one object, so a
        // Cancel or Close made here shows in put_Completed and GetResults there.
        t.get_Id = &slot<IAsyncInfo, &D::get_Id>::call;
        t.get_Status = &slot<IAsyncInfo, &D::get_Status>::call;
        t.get_ErrorCode = &slot<IAsyncInfo, &D::get_ErrorCode>::call;
        t.Cancel = &slot<IAsyncInfo, &D::Cancel>::call;
        t.Close = &slot<IAsyncInfo, &D::Close>::call;
        return t;
    }();
};

template <>
struct interface_traits<IDeviceInformation> {
    static constexpr GUID iid = IID_IDeviceInformation;
    template <class D>
    static constexpr IDeviceInformationVtbl vtable = [] {
        IDeviceInformationVtbl t{};
        fill_inspectable_slots<IDeviceInformation>(t);
        // Slots are bound by member name alone. IAsyncInfo has a get_Id as well, so one class
        // implementing both interfaces would meet both slots under a single name.
        t.get_Id = &slot<IDeviceInformation, &D::get_Id>::call;
        t.get_Name = &slot<IDeviceInformation, &D::get_Name>::call;
        t.get_Properties = &slot<IDeviceInformation, &D::get_Properties>::call;
        return t;
    }();
};

/// The tables of a key/value pair, an iterator, an iterable and a map view: the same slots for
/// every instantiation, so one template serves them all.
template <class Pair>
struct key_value_pair_traits {
    template <class D>
    static constexpr auto vtable = [] {
        // The table type is read off the interface's lpVtbl. The expression sits inside decltype
        // and is never evaluated, so the null pointer in Pair{} is not followed; removing const
        // and the reference leaves a type that can be filled in.
        std::remove_cvref_t<decltype(*Pair{}.lpVtbl)> t{};
        fill_inspectable_slots<Pair>(t);
        t.get_Key = &slot<Pair, &D::get_Key>::call;
        t.get_Value = &slot<Pair, &D::get_Value>::call;
        return t;
    }();
};

template <class Iterator>
struct iterator_traits {
    template <class D>
    static constexpr auto vtable = [] {
        std::remove_cvref_t<decltype(*Iterator{}.lpVtbl)> t{};
        fill_inspectable_slots<Iterator>(t);
        t.get_Current = &slot<Iterator, &D::get_Current>::call;
        t.get_HasCurrent = &slot<Iterator, &D::get_HasCurrent>::call;
        t.MoveNext = &slot<Iterator, &D::MoveNext>::call;
        // iterator_object's GetMany rethrows after releasing what it copied, so that exception
        // arrives in slot's call.
        t.GetMany = &slot<Iterator, &D::GetMany>::call;
        return t;
    }();
};

template <class Iterable>
struct iterable_traits {
    template <class D>
    static constexpr auto vtable = [] {
        std::remove_cvref_t<decltype(*Iterable{}.lpVtbl)> t{};
        fill_inspectable_slots<Iterable>(t);
        // Maps and views both list the iterable beside their own interface, so First has its own
        // table and is absent from theirs.
        t.First = &slot<Iterable, &D::First>::call;
        return t;
    }();
};

template <class View>
struct map_view_traits {
    template <class D>
    static constexpr auto vtable = [] {
        std::remove_cvref_t<decltype(*View{}.lpVtbl)> t{};
        fill_inspectable_slots<View>(t);
        t.Lookup = &slot<View, &D::Lookup>::call;
        t.get_Size = &slot<View, &D::get_Size>::call;
        t.HasKey = &slot<View, &D::HasKey>::call;
        // The member must exist even for a view that declines to split, as map_view_object does by
        // answering S_OK with two nulls.
        t.Split = &slot<View, &D::Split>::call;
        return t;
    }();
};

template <class Map>
struct map_traits {
    template <class D>
    static constexpr auto vtable = [] {
        std::remove_cvref_t<decltype(*Map{}.lpVtbl)> t{};
        fill_inspectable_slots<Map>(t);
        t.Lookup = &slot<Map, &D::Lookup>::call;
        t.get_Size = &slot<Map, &D::get_Size>::call;
        t.HasKey = &slot<Map, &D::HasKey>::call;
        // map_object answers with a view that shares its ordered_map, so later Inserts show in the
        // view, whereas an iterator walks a copy.
        t.GetView = &slot<Map, &D::GetView>::call;
        t.Insert = &slot<Map, &D::Insert>::call;
        t.Remove = &slot<Map, &D::Remove>::call;
        t.Clear = &slot<Map, &D::Clear>::call;
        return t;
    }();
};

/// The table of an asynchronous operation instantiation.
template <class Operation>
struct async_operation_traits {
    template <class D>
    static constexpr auto vtable = [] {
        std::remove_cvref_t<decltype(*Operation{}.lpVtbl)> t{};
        fill_inspectable_slots<Operation>(t);
        // Status, error code, Cancel and Close are not in this table; a host reaches them through
        // the object's IAsyncInfo.
        t.put_Completed = &slot<Operation, &D::put_Completed>::call;
        t.get_Completed = &slot<Operation, &D::get_Completed>::call;
        t.GetResults = &slot<Operation, &D::GetResults>::call;
        return t;
    }();
};

// The table comes from the base and only the iid is added. The assertions above check the
// constants, not this pairing: a copied specialization with the wrong iid would still compile.
template <>
struct interface_traits<IKeyValuePair_String_String>
    : key_value_pair_traits<IKeyValuePair_String_String> {
    static constexpr GUID iid = IID_IKeyValuePair_String_String;
};
template <>
struct interface_traits<IIterator_IKeyValuePair_String_String>
    : iterator_traits<IIterator_IKeyValuePair_String_String> {
    static constexpr GUID iid = IID_IIterator_IKeyValuePair_String_String;
};
template <>
struct interface_traits<IIterable_IKeyValuePair_String_String>
    : iterable_traits<IIterable_IKeyValuePair_String_String> {
    static constexpr GUID iid = IID_IIterable_IKeyValuePair_String_String;
};
template <>
struct interface_traits<IMapView_String_String> : map_view_traits<IMapView_String_String> {
    static constexpr GUID iid = IID_IMapView_String_String;
};

template <>
struct interface_traits<IKeyValuePair_String_DeviceInformation>
    : key_value_pair_traits<IKeyValuePair_String_DeviceInformation> {
    static constexpr GUID iid = IID_IKeyValuePair_String_DeviceInformation;
};
template <>
struct interface_traits<IIterator_IKeyValuePair_String_DeviceInformation>
    : iterator_traits<IIterator_IKeyValuePair_String_DeviceInformation> {
    static constexpr GUID iid = IID_IIterator_IKeyValuePair_String_DeviceInformation;
};
template <>
struct interface_traits<IIterable_IKeyValuePair_String_DeviceInformation>
    : iterable_traits<IIterable_IKeyValuePair_String_DeviceInformation> {
    static constexpr GUID iid = IID_IIterable_IKeyValuePair_String_DeviceInformation;
};
template <>
struct interface_traits<IMapView_String_DeviceInformation>
    : map_view_traits<IMapView_String_DeviceInformation> {
    static constexpr GUID iid = IID_IMapView_String_DeviceInformation;
};
// The one instantiation whose entries a host can change.
template <>
struct interface_traits<IMap_String_DeviceInformation> : map_traits<IMap_String_DeviceInformation> {
    static constexpr GUID iid = IID_IMap_String_DeviceInformation;
};

template <>
struct interface_traits<IAsyncOperation_IMap_String_DeviceInformation>
    : async_operation_traits<IAsyncOperation_IMap_String_DeviceInformation> {
    static constexpr GUID iid = IID_IAsyncOperation_IMap_String_DeviceInformation;
};
// There is no table because the host implements the handler: put_Completed queries the host's
// object for this interface, and invoke calls through that object's own lpVtbl.
template <>
struct interface_traits<AsyncOperationCompletedHandler_IMap_String_DeviceInformation> {
    static constexpr GUID iid = IID_AsyncOperationCompletedHandler_IMap_String_DeviceInformation;
};

}  // namespace Corvane::Abi
