// The device map's collection objects and the device record's runtime class, over records and
// maps made here the way a listing makes them.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/abi/abi_collections.h"
#include "platform/abi/abi_string.h"
#include "platform/abi/com_object.h"
#include "platform/abi/device_information_abi.h"
#include "platform/devices/device_information.h"
#include "tests/support/host_objects.h"

namespace Corvane::Abi {
namespace {

using Platform::DeviceInformation;
using Testing::reference_count;

// The name is built from the id, so record(u"/b") is named "name of /b", which the field test
// reads back through get_Name. The id is needed twice and therefore not moved; only the properties
// are.
std::shared_ptr<DeviceInformation> record(std::u16string id, Platform::DevicePropertyMap p = {}) {
    return std::make_shared<DeviceInformation>(id, u"name of " + id, std::move(p));
}

// Copies the characters out and leaves the handle alone, so the caller still has to delete the
// string afterwards.
std::u16string text_of(HSTRING string) {
    return std::u16string(view_of(string));
}

// Asks for a new iterator on each call, so the answer is the map as it stands at that moment. An
// empty map gives an empty vector, because HasCurrent is read before the first get_Current. The
// checks are EXPECT, since ASSERT returns without a value and cannot be used in a function that
// has a result.
std::vector<std::u16string> keys_of(IIterable_IKeyValuePair_String_DeviceInformation* iterable) {
    std::vector<std::u16string> keys;
    com_ptr<IIterator_IKeyValuePair_String_DeviceInformation> it;
    EXPECT_EQ(iterable->lpVtbl->First(iterable, it.put()), S_OK);
    uint8_t has = 0;
    it->lpVtbl->get_HasCurrent(it.get(), &has);
    while (has) {
        com_ptr<IKeyValuePair_String_DeviceInformation> pair;
        EXPECT_EQ(it->lpVtbl->get_Current(it.get(), pair.put()), S_OK);
        HSTRING key = nullptr;
        pair->lpVtbl->get_Key(pair.get(), &key);
        keys.push_back(text_of(key));
        WindowsDeleteString(key);
        it->lpVtbl->MoveNext(it.get(), &has);
    }
    return keys;
}

// The key "Port: b" goes in before "Port: a" and is expected first, so the walk follows the order
// of insertion, not that of the keys.
TEST(DeviceMapObject, IteratesACopyOfTheEntriesTakenAtFirst) {
    auto map = std::make_shared<device_map>();
    map->Add(u"Port: b", record(u"/b"));
    map->Add(u"Port: a", record(u"/a"));
    auto object = com_ptr<IMap_String_DeviceInformation>::adopt(project_device_map(map));
    auto iterable = query<IIterable_IKeyValuePair_String_DeviceInformation>(object.get());
    ASSERT_TRUE(iterable);
    com_ptr<IIterator_IKeyValuePair_String_DeviceInformation> it;
    ASSERT_EQ(iterable->lpVtbl->First(iterable.get(), it.put()), S_OK);
    // Changes the map while the iterator is open and not yet advanced. An iterator reading the
    // live map would miss both old entries or show "Port: c".
    map->Clear();
    map->Add(u"Port: c", record(u"/c"));
    // The iterator walks what it started with; a new iteration sees the map as it is now.
    std::vector<std::u16string> walked;
    uint8_t has = 0;
    it->lpVtbl->get_HasCurrent(it.get(), &has);
    while (has) {
        com_ptr<IKeyValuePair_String_DeviceInformation> pair;
        ASSERT_EQ(it->lpVtbl->get_Current(it.get(), pair.put()), S_OK);
        HSTRING key = nullptr;
        pair->lpVtbl->get_Key(pair.get(), &key);
        walked.push_back(text_of(key));
        WindowsDeleteString(key);
        it->lpVtbl->MoveNext(it.get(), &has);
    }
    EXPECT_EQ(walked, (std::vector<std::u16string>{u"Port: b", u"Port: a"}));
    // The same iterable is used again: the copy belongs to each First call, not to the iterable.
    EXPECT_EQ(keys_of(iterable.get()), (std::vector<std::u16string>{u"Port: c"}));
}

TEST(DeviceMapObject, KeysAreComparedExactlyUnitForUnit) {
    auto map = std::make_shared<device_map>();
    auto object = com_ptr<IMap_String_DeviceInformation>::adopt(project_device_map(map));
    auto one = record(u"/one");
    auto* value = project_device_information(one);
    // Near misses of one another: a trailing space, a lower-case letter, and an embedded U+0000.
    // The last key needs its length of 8 spelled out; built from the pointer alone it would stop
    // at U+0000 and equal the first key.
    const std::vector<std::u16string> keys = {u"Port: ", u"Port:", u"port: ",
                                              std::u16string(u"Port: \0x", 8)};
    for (const auto& key : keys) {
        hstring handle(key);
        // Starts as neither 0 nor 1, so reading 0 afterwards proves that Insert wrote the answer.
        uint8_t replaced = 9;
        ASSERT_EQ(object->lpVtbl->Insert(object.get(), handle.get(), value, &replaced), S_OK);
        EXPECT_EQ(replaced, 0);
    }
    EXPECT_EQ(map->Size(), keys.size());
    hstring prefix(u"Port: ");
    // Removes one entry only. A comparison that stopped at U+0000 could take the eight-unit key
    // for this one, as their first six units are equal.
    EXPECT_EQ(object->lpVtbl->Remove(object.get(), prefix.get()), S_OK);
    EXPECT_TRUE(map->HasKey(std::u16string(u"Port: \0x", 8)));
    EXPECT_FALSE(map->HasKey(u"Port: "));
    value->lpVtbl->Release(value);
}

TEST(DeviceMapObject, GetManyWithoutAnArrayIsRefused) {
    auto map = std::make_shared<device_map>();
    map->Add(u"Port: a", record(u"/a"));
    auto object = com_ptr<IMap_String_DeviceInformation>::adopt(project_device_map(map));
    auto iterable = query<IIterable_IKeyValuePair_String_DeviceInformation>(object.get());
    com_ptr<IIterator_IKeyValuePair_String_DeviceInformation> it;
    ASSERT_EQ(iterable->lpVtbl->First(iterable.get(), it.put()), S_OK);
    // A value the call must overwrite: the count has to be 0 on failure too.
    uint32_t actual = 9;
    EXPECT_EQ(it->lpVtbl->GetMany(it.get(), 2, nullptr, &actual), E_POINTER);
    EXPECT_EQ(actual, 0u);
    // Nothing was consumed.
    uint8_t has = 0;
    it->lpVtbl->get_HasCurrent(it.get(), &has);
    EXPECT_EQ(has, 1);
    // A null array is accepted when no items are asked for, as there is nothing to store.
    EXPECT_EQ(it->lpVtbl->GetMany(it.get(), 0, nullptr, &actual), S_OK);
    EXPECT_EQ(actual, 0u);
}

// Both projections answer the same pointer, yet each hands out a reference of its own, so two
// releases are needed before the object is gone.
TEST(DeviceRecordObject, OneRecordAnswersOneObjectWhileItIsHeld) {
    auto r = record(u"/dev/ttyUSB0");
    auto* first = project_device_information(r);
    auto* second = project_device_information(r);
    EXPECT_EQ(first, second);
    EXPECT_EQ(device_information_of(first), r);
    second->lpVtbl->Release(second);
    first->lpVtbl->Release(first);
    // Once released, the record gets a new object, which still leads back to it.
    auto* later = project_device_information(r);
    EXPECT_EQ(device_information_of(later), r);
    // A count of 1 shows that nothing but this caller holds the new object. Its address is not
    // compared with the earlier one, since freed memory may be reused.
    EXPECT_EQ(reference_count(later), 1);
    later->lpVtbl->Release(later);
    // Null maps to null in both directions and is not an error.
    EXPECT_EQ(project_device_information(nullptr), nullptr);
    EXPECT_EQ(device_information_of(nullptr), nullptr);
}

// No reference is held outside the loops, so the count can reach zero in one thread while another
// is projecting the same record. Holding one here for the whole test would keep the object alive
// and hide that race.
TEST(DeviceRecordObject, ConcurrentProjectionsAndReleasesKeepOneLiveObject) {
    auto r = record(u"/dev/ttyACM0");
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                auto* object = project_device_information(r);
                // Read back while this thread still holds its reference; after the Release below
                // the pointer may be dangling.
                if (device_information_of(object) != r) {
                    ++mismatches;
                }
                object->lpVtbl->Release(object);
            }
        });
    }
    // The threads use the record and the counter by reference, so they must end before the counter
    // is read and before either goes out of scope.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(DeviceRecordObject, OnlyThePlatformsOwnRecordsAreAccepted) {
    auto map = std::make_shared<device_map>();
    auto object = com_ptr<IMap_String_DeviceInformation>::adopt(project_device_map(map));
    // Another of the platform's objects, passed where a record belongs.
    EXPECT_THROW(device_information_of(reinterpret_cast<IDeviceInformation*>(object.get())),
                 Platform::hresult_error);
    // EXPECT_THROW checks only the type, so the call is made again to see the code. Should nothing
    // be thrown, it is the check above that fails.
    try {
        device_information_of(reinterpret_cast<IDeviceInformation*>(object.get()));
    } catch (const Platform::hresult_error& failure) {
        EXPECT_EQ(failure.code(), E_INVALIDARG);
    }
}

TEST(DeviceRecordObject, AnswersItsFieldsAndAReadOnlyViewOfItsProperties) {
    auto r = record(u"/dev/serial/by-id/usb-Board_1234-if00",
                    {{u"VendorId", u"2341"}, {u"ProductId", u"0043"}, {u"SerialNumber", u"1234"}});
    auto object = com_ptr<IDeviceInformation>::adopt(project_device_information(r));
    HSTRING text = nullptr;
    ASSERT_EQ(object->lpVtbl->get_Id(object.get(), &text), S_OK);
    EXPECT_EQ(text_of(text), u"/dev/serial/by-id/usb-Board_1234-if00");
    WindowsDeleteString(text);
    ASSERT_EQ(object->lpVtbl->get_Name(object.get(), &text), S_OK);
    EXPECT_EQ(text_of(text), u"name of /dev/serial/by-id/usb-Board_1234-if00");
    WindowsDeleteString(text);
    // A null answer location is allowed here and still gives S_OK.
    EXPECT_EQ(object->lpVtbl->get_Id(object.get(), nullptr), S_OK);

    com_ptr<IMapView_String_String> properties;
    ASSERT_EQ(object->lpVtbl->get_Properties(object.get(), properties.put()), S_OK);
    uint32_t size = 0;
    properties->lpVtbl->get_Size(properties.get(), &size);
    EXPECT_EQ(size, 3u);
    hstring vendor(u"VendorId");
    ASSERT_EQ(properties->lpVtbl->Lookup(properties.get(), vendor.get(), &text), S_OK);
    EXPECT_EQ(text_of(text), u"2341");
    WindowsDeleteString(text);
    hstring absent(u"Manufacturer");
    uint8_t found = 9;
    properties->lpVtbl->HasKey(properties.get(), absent.get(), &found);
    EXPECT_EQ(found, 0);
    // The failed lookup's answer is neither read nor deleted; the variable is next used once a
    // later lookup has succeeded.
    EXPECT_EQ(properties->lpVtbl->Lookup(properties.get(), absent.get(), &text), E_BOUNDS);
    // Iterated in the order of the property names.
    auto iterable = query<IIterable_IKeyValuePair_String_String>(properties.get());
    ASSERT_TRUE(iterable);
    com_ptr<IIterator_IKeyValuePair_String_String> it;
    ASSERT_EQ(iterable->lpVtbl->First(iterable.get(), it.put()), S_OK);
    // One slot more than there are properties: asking for 4 must answer 3, and the loop stops at
    // that count, leaving the null slot alone.
    IKeyValuePair_String_String* pairs[4] = {};
    uint32_t actual = 0;
    ASSERT_EQ(it->lpVtbl->GetMany(it.get(), 4, pairs, &actual), S_OK);
    ASSERT_EQ(actual, 3u);
    // The record was made with VendorId first, so this order can't come from the order of
    // insertion.
    const std::u16string expected[] = {u"ProductId", u"SerialNumber", u"VendorId"};
    for (uint32_t i = 0; i < actual; ++i) {
        HSTRING key = nullptr;
        pairs[i]->lpVtbl->get_Key(pairs[i], &key);
        EXPECT_EQ(text_of(key), expected[i]);
        WindowsDeleteString(key);
        // Each pair in the array carries a reference that the caller must release.
        pairs[i]->lpVtbl->Release(pairs[i]);
    }
    // The view keeps the record alive on its own.
    auto* view = properties.detach();
    // Drops the test's own hold on the record and its object before the view is used again. The
    // detached view has to be released by hand at the end.
    object.reset();
    r.reset();
    ASSERT_EQ(view->lpVtbl->Lookup(view, vendor.get(), &text), S_OK);
    EXPECT_EQ(text_of(text), u"2341");
    WindowsDeleteString(text);
    view->lpVtbl->Release(view);
}

}  // namespace
}  // namespace Corvane::Abi
