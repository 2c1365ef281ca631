// The device map as a host changes and reads it through its binary interface: Insert, Lookup,
// HasKey, Remove, Clear, get_Size, its view, and walking it (one entry at a time and by GetMany),
// with keys of any UTF-16 (empty, U+0000, unpaired surrogates), passed as counted, reference or
// null handles, and values that are the platform's records, null, or an object of the host's own
// (which must be refused and change nothing). Every answer is checked against a std::map model
// and the order in which its keys were first added.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corvane/errors.h"
#include "corvane/foundation.h"
#include "corvane/strings.h"
#include "platform/abi/device_information_abi.h"
#include "platform/devices/device_information.h"

namespace {

using Corvane::Platform::DeviceInformation;

// Aborting makes the fuzzer report a crash and keep the input that led to it.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "device map: %s\n", what);
    std::abort();
}

// A function and not assert, so the calls written inside its argument also run in builds that
// define NDEBUG.
void check(bool condition, const char* what) {
    if (!condition) {
        fail(what);
    }
}

// Called after the failures the run expects, such as E_BOUNDS for an absent key. Both locations
// are null because neither the code nor the message is wanted.
void forget_last_error() {
    CorvaneGetLastError(nullptr, nullptr);
}

// A device record a host made itself: it has the interface's shape but is not the platform's.
HRESULT host_query(IDeviceInformation*, const GUID*, void** object) {
    *object = nullptr;
    // The answer for any identifier, IUnknown included, so the record cannot be recognised by
    // asking it for an interface.
    return E_NOINTERFACE;
}
// Serves as both AddRef and Release. The count stays at 1 because the record is static and there
// is nothing to free.
uint32_t host_count(IDeviceInformation*) {
    return 1;
}
// The entries after the first three are null, so a map that read a property of the record before
// refusing it would crash the run.
const IDeviceInformationVtbl host_table = {host_query, host_count, host_count, nullptr, nullptr,
                                           nullptr,    nullptr,    nullptr,    nullptr};
IDeviceInformation host_record{&host_table};

// The platform's records the fuzzer inserts, each held (and so answered as the same object)
// for the whole run.
struct records {
    std::array<std::shared_ptr<DeviceInformation>, 3> made;
    // The reference from each projection is kept and not given back. The checks compare pointers,
    // which works only while these objects stay alive.
    std::array<IDeviceInformation*, 3> objects{};

    records() {
        for (std::size_t i = 0; i < made.size(); ++i) {
            made[i] = std::make_shared<DeviceInformation>(
                u"/dev/ttyFUZZ" + std::u16string(1, static_cast<char16_t>(u'0' + i)), u"fuzz",
                Corvane::Platform::DevicePropertyMap{});
            objects[i] = Corvane::Abi::project_device_information(made[i]);
        }
    }
};

// Allocated once and not deleted, so the records outlast each input and no destructor runs at
// exit. The static pointer keeps them reachable for a leak checker.
records& pool() {
    static auto* held = new records;
    return *held;
}

// Lies outside the indices 0 to 2 of the pool, so a stored null can be told from a record.
constexpr int null_value = -1;

// Takes null_value or an index into the pool, and lends the pointer without adding a reference;
// the caller must not release it.
IDeviceInformation* object_of(int value) {
    return value == null_value ? nullptr : pool().objects[static_cast<std::size_t>(value)];
}

// A key as the host passes it: a counted handle, a reference handle, or (for the empty string,
// sometimes) null.
class key_handle {
  public:
    // The text is copied first because a reference handle points into text_ and header_, which
    // must live as long as the handle is used. Kind 0 makes a counted handle, any other kind a
    // reference; a null key is made by the caller without this class.
    key_handle(const std::u16string& text, int kind) : text_(text) {
        if (kind == 0) {
            check(WindowsCreateString(text_.c_str(), static_cast<uint32_t>(text_.size()),
                                      &string_) == S_OK,
                  "cannot make a key");
            counted_ = true;
        } else {
            check(WindowsCreateStringReference(text_.c_str(), static_cast<uint32_t>(text_.size()),
                                               &header_, &string_) == S_OK,
                  "cannot make a key reference");
        }
    }
    ~key_handle() {
        // Only a counted handle is owned; a reference handle has nothing to give back.
        if (counted_) {
            WindowsDeleteString(string_);
        }
    }
    // A copy would delete a counted handle twice, or hold a reference handle that points into the
    // other object.
    key_handle(const key_handle&) = delete;
    key_handle& operator=(const key_handle&) = delete;
    HSTRING get() const { return string_; }

  private:
    std::u16string text_;
    HSTRING_HEADER header_{};
    HSTRING string_ = nullptr;
    bool counted_ = false;
};

// The length is taken from the handle and not from a terminator, so a key such as "a", U+0000, "b"
// keeps its three characters. The handle stays the caller's.
std::u16string text_of(HSTRING string) {
    uint32_t length = 0;
    const char16_t* buffer = WindowsGetStringRawBuffer(string, &length);
    return {buffer, length};
}

// Short keys from few characters, so that the same key comes again often.
std::u16string make_key(FuzzedDataProvider& input) {
    static constexpr char16_t alphabet[] = {u'a', u'b', u'\0', 0xD800, 0xDC00, u'/'};
    std::u16string key(input.ConsumeIntegralInRange<std::size_t>(0, 3), u'\0');
    for (auto& c : key) {
        // The range includes its upper end, one past the alphabet: 0 to 5 pick a listed character,
        // 6 takes any UTF-16 unit from the input.
        const auto pick = input.ConsumeIntegralInRange<std::size_t>(0, std::size(alphabet));
        c = pick < std::size(alphabet) ? alphabet[pick] : input.ConsumeIntegral<char16_t>();
    }
    return key;
}

// Both members hold the same keys, each once, and must be changed together. Inserting a, b and
// then a again leaves the order a, b; removing a and inserting it once more gives b, a.
struct model {
    std::map<std::u16string, int> values;
    std::vector<std::u16string> order;  // the keys in the order they were first added
};

// The pair remains the caller's to release, while the key and value it answers are released here.
// Values are compared by address, so an equal record in a new object would fail.
void check_entry(IKeyValuePair_String_DeviceInformation* pair, const std::u16string& key,
                 int value) {
    HSTRING answered_key = nullptr;
    check(pair->lpVtbl->get_Key(pair, &answered_key) == S_OK, "get_Key failed");
    check(text_of(answered_key) == key, "an entry's key differs from the model's order");
    WindowsDeleteString(answered_key);
    IDeviceInformation* answered_value = nullptr;
    check(pair->lpVtbl->get_Value(pair, &answered_value) == S_OK, "get_Value failed");
    check(answered_value == object_of(value), "an entry's value differs from the model");
    if (answered_value) {
        answered_value->lpVtbl->Release(answered_value);
    }
}

// Walks a fresh iterator in step with the model's order, where "at" is the index of the entry the
// iterator should stand on. Each pass moves at least one entry forward, whichever way it reads, so
// the loop ends.
void walk(IMap_String_DeviceInformation* map, const model& expected, FuzzedDataProvider& input) {
    IIterable_IKeyValuePair_String_DeviceInformation* iterable = nullptr;
    check(map->lpVtbl->QueryInterface(map, &IID_IIterable_IKeyValuePair_String_DeviceInformation,
                                      reinterpret_cast<void**>(&iterable)) == S_OK,
          "the map is not iterable");
    IIterator_IKeyValuePair_String_DeviceInformation* it = nullptr;
    check(iterable->lpVtbl->First(iterable, &it) == S_OK && it != nullptr, "First failed");
    // Released before the iterator is used, so the iterator has to live without it.
    iterable->lpVtbl->Release(iterable);
    const bool by_many = input.ConsumeBool();
    std::size_t at = 0;
    while (true) {
        uint8_t has = 0;
        check(it->lpVtbl->get_HasCurrent(it, &has) == S_OK, "get_HasCurrent failed");
        check((has != 0) == (at < expected.order.size()), "get_HasCurrent differs");
        if (!has) {
            break;
        }
        // GetMany with room for none answers nothing; the walk then goes on one at a time.
        const auto capacity = by_many ? input.ConsumeIntegralInRange<uint32_t>(0, 4) : 0;
        if (capacity > 0) {
            std::array<IKeyValuePair_String_DeviceInformation*, 4> items{};
            // Preset to a count that no call here can answer, so that a GetMany which leaves it
            // unwritten is noticed.
            uint32_t actual = 99;
            check(it->lpVtbl->GetMany(it, capacity, items.data(), &actual) == S_OK,
                  "GetMany failed");
            // With 5 entries and room for 4, the first call must answer 4 and the next one 1.
            check(actual == std::min<std::size_t>(capacity, expected.order.size() - at),
                  "GetMany answered another count");
            for (uint32_t i = 0; i < actual; ++i) {
                const auto& key = expected.order[at + i];
                check_entry(items[i], key, expected.values.at(key));
                // GetMany hands over a reference for each entry it stores.
                items[i]->lpVtbl->Release(items[i]);
            }
            at += actual;
            continue;
        }
        if (by_many) {
            uint32_t actual = 99;
            check(it->lpVtbl->GetMany(it, 0, nullptr, &actual) == S_OK && actual == 0,
                  "GetMany of none answered some");
        }
        IKeyValuePair_String_DeviceInformation* current = nullptr;
        check(it->lpVtbl->get_Current(it, &current) == S_OK, "get_Current failed");
        check_entry(current, expected.order[at], expected.values.at(expected.order[at]));
        current->lpVtbl->Release(current);
        uint8_t next = 0;
        // MoveNext tells whether an entry follows the move, so "at" is raised before the
        // comparison. With two entries the first call answers true (1 < 2) and the second false.
        check(it->lpVtbl->MoveNext(it, &next) == S_OK, "MoveNext failed");
        ++at;
        check((next != 0) == (at < expected.order.size()), "MoveNext answer differs");
    }
    // The walk has ended here, or the map was empty from the start; both must answer E_BOUNDS.
    IKeyValuePair_String_DeviceInformation* past = nullptr;
    check(it->lpVtbl->get_Current(it, &past) == E_BOUNDS && past == nullptr,
          "get_Current past the end is not E_BOUNDS");
    forget_last_error();
    it->lpVtbl->Release(it);
}

// A template because the map and its view are separate interface types that share these method
// names.
template <class Map>
void check_lookup(Map* map, HSTRING key, const std::u16string& text, const model& expected) {
    const auto found = expected.values.find(text);
    // Preset to an address that is not null, so a Lookup that fails without clearing its answer is
    // caught.
    IDeviceInformation* value = reinterpret_cast<IDeviceInformation*>(&value);
    const HRESULT code = map->lpVtbl->Lookup(map, key, &value);
    if (found == expected.values.end()) {
        check(code == E_BOUNDS && value == nullptr, "Lookup of an absent key is not E_BOUNDS");
        forget_last_error();
    } else {
        check(code == S_OK && value == object_of(found->second), "Lookup answered another value");
        // A key may hold null: that is S_OK with a null value, in contrast to the E_BOUNDS of an
        // absent key.
        if (value) {
            value->lpVtbl->Release(value);
        }
    }
    uint8_t present = 7;
    check(map->lpVtbl->HasKey(map, key, &present) == S_OK, "HasKey failed");
    check((present != 0) == (found != expected.values.end()), "HasKey differs from the model");
    uint32_t size = 0;
    check(map->lpVtbl->get_Size(map, &size) == S_OK && size == expected.values.size(),
          "get_Size differs from the model");
}

}  // namespace

// Each pass decodes one operation and one key, applies them to the map and to the model, and
// compares. Choosing the operation uses up input, so the loop ends with the data.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    // Kept beside the projected interface, so that the component's side can be checked after each
    // change the host makes.
    auto shared = std::make_shared<Corvane::Abi::device_map>();
    IMap_String_DeviceInformation* map = Corvane::Abi::project_device_map(shared);
    model expected;

    while (input.remaining_bytes() > 0) {
        const auto op = input.ConsumeIntegralInRange<int>(0, 7);
        const std::u16string text = make_key(input);
        // Kind 2, the null handle, is possible only for an empty key, as null can stand for no
        // other text.
        const int kind = text.empty() ? input.ConsumeIntegralInRange<int>(0, 2)
                                      : input.ConsumeIntegralInRange<int>(0, 1);
        // Destroyed at the end of the pass, and a reference handle's characters with it, so the
        // map must have made its own copy of any key it stores.
        std::unique_ptr<key_handle> handle;
        if (kind < 2) {
            handle = std::make_unique<key_handle>(text, kind);
        }
        HSTRING key = handle ? handle->get() : nullptr;
        switch (op) {
            case 0:
            case 1: {  // Insert
                // 0 to 2 pick a record of the pool, 3 stores null and 4 passes the host's own
                // record.
                const auto pick = input.ConsumeIntegralInRange<int>(0, 4);
                const int value = pick < 3 ? pick : null_value;
                const bool foreign = pick == 4;
                uint8_t replaced = 7;
                const HRESULT code = map->lpVtbl->Insert(
                    map, key, foreign ? &host_record : object_of(value), &replaced);
                if (foreign) {
                    check(code == E_INVALIDARG, "a host's own record was not refused");
                    forget_last_error();
                    // Leaves before the model is touched; the size check after the switch then
                    // shows that no entry was added.
                    break;
                }
                check(code == S_OK, "Insert failed");
                // Read before the model changes, since the answer tells whether the key was there
                // before: 0 for the first insertion of a key, nonzero for the next.
                const bool existed = expected.values.contains(text);
                check((replaced != 0) == existed, "Insert's answer differs from the model");
                if (!existed) {
                    expected.order.push_back(text);
                }
                expected.values[text] = value;
                break;
            }
            case 2: {  // Remove
                const HRESULT code = map->lpVtbl->Remove(map, key);
                // Erasing from the model also tells whether the key was present, and so which
                // answer is due.
                if (expected.values.erase(text) == 0) {
                    check(code == E_BOUNDS, "Remove of an absent key is not E_BOUNDS");
                    forget_last_error();
                } else {
                    check(code == S_OK, "Remove failed");
                    // The find cannot miss, as a key just erased from the values is also in the
                    // order; erasing the end iterator would be undefined.
                    expected.order.erase(
                        std::find(expected.order.begin(), expected.order.end(), text));
                }
                break;
            }
            case 3:
                check_lookup(map, key, text, expected);
                break;
            case 4: {  // the view reads the same entries
                IMapView_String_DeviceInformation* view = nullptr;
                check(map->lpVtbl->GetView(map, &view) == S_OK && view, "GetView failed");
                // The view gets the same checks as the map, so it must show the entries as they
                // are now.
                check_lookup(view, key, text, expected);
                view->lpVtbl->Release(view);
                break;
            }
            case 5:
                walk(map, expected, input);
                break;
            case 6:
                // Clears for only one of eight values, so that the map has a chance to grow
                // between clearings.
                if (input.ConsumeIntegralInRange<int>(0, 7) == 0) {
                    check(map->lpVtbl->Clear(map) == S_OK, "Clear failed");
                    expected = {};
                }
                break;
            default:
                check_lookup(map, key, text, expected);
                break;
        }
        // The map the component holds sees what the host did.
        check(shared->Size() == expected.values.size(), "the component's map differs");
    }
    // The input is used up by now, so the provider answers its lowest values and this last walk
    // goes one entry at a time.
    walk(map, expected, input);
    map->lpVtbl->Release(map);
    return 0;
}
