/*
 * Wraps device records and the device map in counted interface objects for a host, and unwraps
 * records coming back. Projecting a record looks it up, under a mutex, in a process-wide table of
 * live objects, and either shares the object found or makes and enters a new one. The table owns
 * nothing: each object keeps its record alive and takes its own entry out when destroyed. The
 * value type passes both conversions to the collection templates, so records in a map follow the
 * same identity and origin rules.
 */
#include "platform/abi/device_information_abi.h"

#include <mutex>
#include <unordered_map>

#include "platform/abi/abi_collections.h"
#include "platform/devices/device_information.h"

namespace Corvane::Abi {
namespace {

using Platform::DeviceInformation;

/// Device records as values: the platform's own records only.
struct device_information_value {
    using cpp = std::shared_ptr<DeviceInformation>;
    using abi = IDeviceInformation*;
    // Takes no reference from the caller's pointer, and throws for an object that is not the
    // platform's own record.
    static cpp from_abi(IDeviceInformation* object) { return device_information_of(object); }
    // The answer carries a counted reference, or is null for a null record; release_abi gives that
    // reference back.
    static IDeviceInformation* to_abi(const cpp& record) {
        return project_device_information(record);
    }
    static void release_abi(IDeviceInformation* object) noexcept {
        if (object) {
            object->lpVtbl->Release(object);
        }
    }
};

struct string_device_types {
    using pair = IKeyValuePair_String_DeviceInformation;
    using iterator = IIterator_IKeyValuePair_String_DeviceInformation;
    using iterable = IIterable_IKeyValuePair_String_DeviceInformation;
    using view = IMapView_String_DeviceInformation;
    using map = IMap_String_DeviceInformation;
    using key = string_value;
    using value = device_information_value;
    static constexpr std::u16string_view map_name =
        u"Windows.Foundation.Collections.IMap`2<String, "
        u"Windows.Devices.Enumeration.DeviceInformation>";
    static constexpr std::u16string_view view_name =
        u"Windows.Foundation.Collections.IMapView`2<String, "
        u"Windows.Devices.Enumeration.DeviceInformation>";
    static constexpr std::u16string_view pair_name =
        u"Windows.Foundation.Collections.IKeyValuePair`2<String, "
        u"Windows.Devices.Enumeration.DeviceInformation>";
    static constexpr std::u16string_view iterator_name =
        u"Windows.Foundation.Collections.IIterator`1<Windows.Foundation.Collections."
        u"IKeyValuePair`2<String, Windows.Devices.Enumeration.DeviceInformation>>";
};

// Has no map type or map name, unlike the device types above, because properties are handed out
// only as a view.
struct string_string_types {
    using pair = IKeyValuePair_String_String;
    using iterator = IIterator_IKeyValuePair_String_String;
    using iterable = IIterable_IKeyValuePair_String_String;
    using view = IMapView_String_String;
    using key = string_value;
    using value = string_value;
    static constexpr std::u16string_view view_name =
        u"Windows.Foundation.Collections.IMapView`2<String, String>";
    static constexpr std::u16string_view pair_name =
        u"Windows.Foundation.Collections.IKeyValuePair`2<String, String>";
    static constexpr std::u16string_view iterator_name =
        u"Windows.Foundation.Collections.IIterator`1<Windows.Foundation.Collections."
        u"IKeyValuePair`2<String, String>>";
};

using properties_source =
    fixed_map_source<std::u16string, std::u16string, Platform::DevicePropertyMap>;

class device_information_object;

// The live objects by record, so that one record answers one object. Entries are added by
// project_device_information and removed by the object's destructor; a lookup that finds an
// object whose count has reached zero (it is being destroyed) makes a new one instead.
struct registry {
    std::mutex mutex;
    // Neither pointer owns anything. An entry's object holds its record, so the key's address
    // cannot pass to another record while that object is alive.
    std::unordered_map<const DeviceInformation*, device_information_object*> objects;
};

registry& records() {
    // Never destroyed: objects still held by a host at exit unregister from it in their
    // destructors, which may run after static destructors would have.
    static auto* table = new registry;
    return *table;
}

class device_information_object final
    : public implements<device_information_object, IDeviceInformation> {
  public:
    explicit device_information_object(std::shared_ptr<DeviceInformation> record)
        : record_(std::move(record)) {}

    ~device_information_object() override {
        auto& table = records();
        std::lock_guard lock(table.mutex);
        auto found = table.objects.find(record_.get());
        // Between the count reaching zero and this lock, another thread may have projected the
        // record again and put a new object in the slot. Comparing with this keeps that newer
        // entry.
        if (found != table.objects.end() && found->second == this) {
            table.objects.erase(found);
        }
    }

    const std::shared_ptr<DeviceInformation>& record() const noexcept { return record_; }

    HRESULT get_Id(HSTRING* id) {
        // Cleared first, so that if make_hstring throws, the host finds null beside the failure
        // code that the slot wrapper returns.
        clear(id);
        if (id) {
            *id = make_hstring(record_->Id());
        }
        return S_OK;
    }
    HRESULT get_Name(HSTRING* name) {
        clear(name);
        if (name) {
            *name = make_hstring(record_->Name());
        }
        return S_OK;
    }
    HRESULT get_Properties(IMapView_String_String** properties) {
        clear(properties);
        if (properties) {
            // The source gets the map only by address, so the record is passed along with it. The
            // view starts with one reference, detach_as makes it two, and the local ref drops one
            // on return, leaving the host's.
            auto view = make<map_view_object<string_string_types, properties_source>>(
                properties_source{record_, &record_->Properties()});
            *properties = view->detach_as<IMapView_String_String>();
        }
        return S_OK;
    }
    std::u16string_view runtime_class_name() const noexcept override {
        return device_information_class_name;
    }

  private:
    const std::shared_ptr<DeviceInformation> record_;
};

}  // namespace

IDeviceInformation* project_device_information(const std::shared_ptr<DeviceInformation>& record) {
    if (!record) {
        return nullptr;
    }
    auto& table = records();
    std::lock_guard lock(table.mutex);
    // A record not yet in the table gets a null slot here.
    auto& slot = table.objects[record.get()];
    // An object whose count is already zero can still be read here: its destructor needs this
    // mutex before it can finish. try_add_ref then fails, and the slot is overwritten below.
    if (slot != nullptr && slot->try_add_ref()) {
        return slot->get<IDeviceInformation>();
    }
    // A new object's count starts at one, which is the caller's reference, so get is used and not
    // detach_as.
    slot = new device_information_object(record);
    return slot->get<IDeviceInformation>();
}

std::shared_ptr<DeviceInformation> device_information_of(IDeviceInformation* object) {
    if (object == nullptr) {
        return nullptr;
    }
    // Every interface pointer of the platform's record carries the record's own table; a host's
    // object, or another of the platform's objects, cannot.
    if (object->lpVtbl !=
        &interface_traits<IDeviceInformation>::vtable<device_information_object>) {
        // Must come before object_of, which casts the pointer without any check.
        throw Platform::hresult_error(E_INVALIDARG,
                                      u"The object is not a device record of the platform "
                                      u"(Windows.Devices.Enumeration.DeviceInformation)");
    }
    return object_of<device_information_object>(object).record();
}

IMap_String_DeviceInformation* project_device_map(std::shared_ptr<device_map> map) {
    if (!map) {
        throw Platform::hresult_error(E_POINTER, u"The device map is null");
    }
    // Each call makes a new object, with no table lookup, so two projections of one map differ as
    // pointers but share its contents.
    auto made = make<map_object<string_device_types>>(std::move(map));
    return made->detach_as<IMap_String_DeviceInformation>();
}

}  // namespace Corvane::Abi
