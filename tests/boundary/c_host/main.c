/* A host written in C: it loads the component library with dlopen, finds
 * DllGetActivationFactory by name, and drives every slot of the factory, IUSBStatic, IUSBClass,
 * the operation objects and the device map against pseudo-terminals in a virtual ports folder,
 * with callbacks and completion handlers of its own. Every check compares exact answers. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "corvane/corvane.h"
#include "error_table.h"
#include "harness.h"
#include "host_objects.h"
#include "ports.h"

static PFN_DllGetActivationFactory get_factory;
static IActivationFactory* factory;
static Corvane_IUSBStatic* statics;

static pty pty_a, pty_b, pty_c;
static char16_t id_a[512], id_b[512], id_c[512];
static char16_t key_a[128], key_b[128], key_c[128];

static HSTRING_HEADER usb_name_header;

static HSTRING usb_name(void) {
    return literal(&usb_name_header, u"Corvane.USB");
}

/* "Port: " followed by the port's device node. */
static void make_key(char16_t* key, const pty* p) {
    const char* prefix = "Port: ";
    size_t n = 0;
    for (const char* c = prefix; *c; ++c) {
        key[n++] = (unsigned char)*c;
    }
    for (const char* c = p->path; *c; ++c) {
        key[n++] = (unsigned char)*c;
    }
    key[n] = 0;
}

/* ---- Helpers over the interfaces ---------------------------------------------------------- */

static Corvane_IUSBClass* activate(void) {
    IInspectable* inspectable = NULL;
    REQUIRE(factory->lpVtbl->ActivateInstance(factory, &inspectable) == S_OK);
    REQUIRE(inspectable != NULL);
    Corvane_IUSBClass* usb = NULL;
    REQUIRE(inspectable->lpVtbl->QueryInterface(inspectable, &IID_Corvane_IUSBClass,
                                                (void**)&usb) == S_OK);
    /* The instance's default interface is the pointer activation answered. */
    CHECK((void*)usb == (void*)inspectable);
    inspectable->lpVtbl->Release(inspectable);
    return usb;
}

static Corvane_IUSBClass* current(void) {
    Corvane_IUSBClass* usb = NULL;
    REQUIRE(statics->lpVtbl->get_Current(statics, &usb) == S_OK);
    REQUIRE(usb != NULL);
    return usb;
}

static IMap_String_DeviceInformation* list_devices(Corvane_IUSBClass* usb) {
    IAsyncOperation_IMap_String_DeviceInformation* operation = NULL;
    REQUIRE(usb->lpVtbl->GetDeviceList(usb, &operation) == S_OK);
    IMap_String_DeviceInformation* map = NULL;
    REQUIRE(await_map(operation, &map) == S_OK);
    REQUIRE(map != NULL);
    return map;
}

static IDeviceInformation* lookup(IMap_String_DeviceInformation* map, const char16_t* key) {
    HSTRING_HEADER header;
    IDeviceInformation* device = NULL;
    REQUIRE(map->lpVtbl->Lookup(map, literal(&header, key), &device) == S_OK);
    REQUIRE(device != NULL);
    return device;
}

static Corvane_Result connect(Corvane_IUSBClass* usb, IDeviceInformation* device) {
    IAsyncOperation_Corvane_Result* operation = NULL;
    REQUIRE(usb->lpVtbl->ConnectToDevice(usb, device, &operation) == S_OK);
    Corvane_Result result = {0};
    REQUIRE(await_result(operation, &result) == S_OK);
    return result;
}

static Corvane_Result write_text(Corvane_IUSBClass* usb, HSTRING text) {
    IAsyncOperation_Corvane_Result* operation = NULL;
    REQUIRE(usb->lpVtbl->Write(usb, text, &operation) == S_OK);
    Corvane_Result result = {0};
    REQUIRE(await_result(operation, &result) == S_OK);
    return result;
}

static Corvane_Result write_line(Corvane_IUSBClass* usb, const char16_t* text) {
    HSTRING_HEADER header;
    return write_text(usb, literal(&header, text));
}

static void disconnect_expecting(Corvane_IUSBClass* usb, Corvane_Status status,
                                 const char* payload) {
    Corvane_Result result = {0};
    CHECK_HR(usb->lpVtbl->DisconnectDevice(usb, &result), S_OK);
    CHECK_RESULT(result, status, payload);
}

static void expect_from_master(pty* p, const char* expected) {
    char got[256] = {0};
    const size_t want = strlen(expected);
    const size_t n = pty_read(p, got, want, DEADLINE_MS);
    if (n != want || memcmp(got, expected, want) != 0) {
        fprintf(stderr, "master read %zu bytes \"%.*s\", expected \"%s\"\n", n, (int)n, got,
                expected);
        ++check_failures;
    }
}

/* ---- Activation --------------------------------------------------------------------------- */

enum { racers = 8 };
static pthread_barrier_t race_start;
static IActivationFactory* raced[racers];
static HRESULT race_codes[racers];

static void* race_activation(void* slot) {
    const size_t i = (size_t)slot;
    HSTRING_HEADER header;
    HSTRING name = literal(&header, u"Corvane.USB");
    pthread_barrier_wait(&race_start);
    race_codes[i] = get_factory(name, &raced[i]);
    return NULL;
}

/* Concurrent first activations all get the factory, and it is one factory: the initialisation
 * that makes it ran once. Runs first, before anything else activates. */
static void test_concurrent_first_activation(void) {
    pthread_t threads[racers];
    pthread_barrier_init(&race_start, NULL, racers);
    for (size_t i = 0; i < racers; ++i) {
        REQUIRE(pthread_create(&threads[i], NULL, race_activation, (void*)i) == 0);
    }
    for (size_t i = 0; i < racers; ++i) {
        pthread_join(threads[i], NULL);
    }
    pthread_barrier_destroy(&race_start);
    for (size_t i = 0; i < racers; ++i) {
        CHECK_HR(race_codes[i], S_OK);
        CHECK(raced[i] != NULL && raced[i] == raced[0]);
    }
    factory = raced[0];
    for (size_t i = 1; i < racers; ++i) {
        raced[i]->lpVtbl->Release(raced[i]);
    }
}

static void test_activation_names(void) {
    static const struct {
        const char16_t* text;
        uint32_t length;
    } unknown[] = {
        {u"", 0},
        {u"Corvane.usb", 11},
        {u"Corvane.USB.", 12},
        {u"Corvane.USB\0", 12}, /* the name followed by U+0000 inside the handle */
        {u" Corvane.USB", 12},
        {u"Corvane", 7},
        {u"Windows.Devices.Enumeration.DeviceInformation", 45},
    };
    for (size_t i = 0; i < sizeof unknown / sizeof unknown[0]; ++i) {
        HSTRING name = NULL;
        REQUIRE(WindowsCreateString(unknown[i].text, unknown[i].length, &name) == S_OK);
        IActivationFactory* answer = (IActivationFactory*)&name; /* not null before the call */
        CHECK_HR(get_factory(name, &answer), CLASS_E_CLASSNOTAVAILABLE);
        CHECK(answer == NULL);
        CHECK(last_error_is(CLASS_E_CLASSNOTAVAILABLE, "is not activatable here"));
        WindowsDeleteString(name);
    }
    /* A null handle is the empty name. */
    IActivationFactory* answer = NULL;
    CHECK_HR(get_factory(NULL, &answer), CLASS_E_CLASSNOTAVAILABLE);
    CHECK(answer == NULL);

    /* The known name, also as a counted handle, answers the same factory. */
    HSTRING counted = NULL;
    REQUIRE(WindowsCreateString(u"Corvane.USB", 11, &counted) == S_OK);
    CHECK_HR(get_factory(counted, &answer), S_OK);
    CHECK(answer == factory);
    answer->lpVtbl->Release(answer);
    WindowsDeleteString(counted);

    /* A null location answers as the call would, and changes nothing. */
    CHECK_HR(get_factory(usb_name(), NULL), S_OK);
    CHECK_HR(get_factory(NULL, NULL), CLASS_E_CLASSNOTAVAILABLE);
}

static void test_factory_interfaces(void) {
    static const GUID* answered[] = {&IID_IUnknown, &IID_IInspectable, &IID_IAgileObject,
                                     &IID_IActivationFactory, &IID_Corvane_IUSBStatic};
    void* identity = identity_of(factory);
    for (size_t i = 0; i < sizeof answered / sizeof answered[0]; ++i) {
        void* object = NULL;
        CHECK_HR(factory->lpVtbl->QueryInterface(factory, answered[i], &object), S_OK);
        CHECK(object != NULL);
        CHECK(identity_of(object) == identity);
        ((IUnknown*)object)->lpVtbl->Release((IUnknown*)object);
    }
    static const GUID* refused[] = {&IID_IMarshal, &IID_Corvane_IUSBClass, &IID_IAsyncInfo,
                                    &IID_IDeviceInformation, &IID_Corvane_ReadCallback};
    for (size_t i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
        void* object = &identity;
        CHECK_HR(factory->lpVtbl->QueryInterface(factory, refused[i], &object), E_NOINTERFACE);
        CHECK(object == NULL);
    }
    void* object = &identity;
    CHECK_HR(factory->lpVtbl->QueryInterface(factory, NULL, &object), E_INVALIDARG);
    CHECK(object == NULL);
    CHECK_HR(factory->lpVtbl->QueryInterface(factory, &IID_IUnknown, NULL), E_POINTER);

    REQUIRE(factory->lpVtbl->QueryInterface(factory, &IID_Corvane_IUSBStatic, (void**)&statics) ==
            S_OK);

    uint32_t count = 0;
    GUID* iids = NULL;
    CHECK_HR(factory->lpVtbl->GetIids(factory, &count, &iids), S_OK);
    CHECK(count == 2 && iids != NULL);
    if (count == 2 && iids != NULL) {
        CHECK(CorvaneIsEqualGuid(&iids[0], &IID_IActivationFactory));
        CHECK(CorvaneIsEqualGuid(&iids[1], &IID_Corvane_IUSBStatic));
    }
    CoTaskMemFree(iids);
    HSTRING name = NULL;
    CHECK_HR(statics->lpVtbl->GetRuntimeClassName(statics, &name), S_OK);
    CHECK_TEXT(name, u"Corvane.USB");
    WindowsDeleteString(name);
    TrustLevel trust = -1;
    CHECK_HR(statics->lpVtbl->GetTrustLevel(statics, &trust), S_OK);
    CHECK(trust == BaseTrust);

    /* The factory lives as long as the process: releasing it too often leaves it working. */
    for (int i = 0; i < 5; ++i) {
        factory->lpVtbl->Release(factory);
    }
    IInspectable* instance = NULL;
    CHECK_HR(factory->lpVtbl->ActivateInstance(factory, &instance), S_OK);
    CHECK(instance != NULL);
    if (instance) {
        instance->lpVtbl->Release(instance);
    }
    /* The answer location may be null: an instance is made and dropped. */
    CHECK_HR(factory->lpVtbl->ActivateInstance(factory, NULL), S_OK);
}

static void test_instances_and_current(void) {
    Corvane_IUSBClass* one = activate();
    Corvane_IUSBClass* two = activate();
    Corvane_IUSBClass* shared = current();
    Corvane_IUSBClass* again = current();
    CHECK(one != two);
    CHECK(identity_of(one) != identity_of(two));
    CHECK(identity_of(one) != identity_of(shared) && identity_of(two) != identity_of(shared));
    CHECK(shared == again);

    HSTRING name = NULL;
    CHECK_HR(one->lpVtbl->GetRuntimeClassName(one, &name), S_OK);
    CHECK_TEXT(name, u"Corvane.USB");
    WindowsDeleteString(name);
    uint32_t count = 0;
    GUID* iids = NULL;
    CHECK_HR(shared->lpVtbl->GetIids(shared, &count, &iids), S_OK);
    CHECK(count == 1 && iids != NULL && CorvaneIsEqualGuid(&iids[0], &IID_Corvane_IUSBClass));
    CoTaskMemFree(iids);
    void* agile = NULL;
    CHECK_HR(one->lpVtbl->QueryInterface(one, &IID_IAgileObject, &agile), S_OK);
    CHECK(agile == (void*)one);
    ((IUnknown*)agile)->lpVtbl->Release((IUnknown*)agile);
    void* marshal = &agile;
    CHECK_HR(one->lpVtbl->QueryInterface(one, &IID_IMarshal, &marshal), E_NOINTERFACE);
    CHECK(marshal == NULL);

    /* The shared instance lives as long as the process: surplus Releases leave it working, and
     * Current still answers the same object. */
    for (int i = 0; i < 5; ++i) {
        shared->lpVtbl->Release(shared);
    }
    again->lpVtbl->Release(again);
    Corvane_IUSBClass* later = current();
    CHECK(later == shared);
    disconnect_expecting(later, Corvane_Status_Error, "Device was not connected");
    later->lpVtbl->Release(later);

    one->lpVtbl->Release(one);
    two->lpVtbl->Release(two);
}

/* ---- Members that answer at once ---------------------------------------------------------- */

static void test_members_answering_at_once(void) {
    Corvane_IUSBClass* usb = activate();
    Corvane_Result result = {7, (HSTRING)&result}; /* cleared by every call */

    CHECK_HR(usb->lpVtbl->DisconnectDevice(usb, &result), S_OK);
    CHECK_RESULT(result, Corvane_Status_Error, "Device was not connected");
    CHECK_HR(usb->lpVtbl->RegisterReadCallback(usb, NULL, &result), S_OK);
    CHECK_RESULT(result, Corvane_Status_Success, "Registered");
    CHECK_HR(usb->lpVtbl->RemoveReadCallback(usb, &result), S_OK);
    CHECK_RESULT(result, Corvane_Status_Success, "Read callback was removed");
    CHECK_HR(usb->lpVtbl->RegisterDeviceRemovedCallback(usb, NULL), S_OK);

    /* Null answer locations: the members run and answer success. */
    CHECK_HR(usb->lpVtbl->DisconnectDevice(usb, NULL), S_OK);
    CHECK_HR(usb->lpVtbl->RegisterReadCallback(usb, NULL, NULL), S_OK);
    CHECK_HR(usb->lpVtbl->RemoveReadCallback(usb, NULL), S_OK);

    /* Every answer's Payload is a new handle owned by the host: freeing one leaves the next. */
    Corvane_Result first = {0}, second = {0};
    CHECK_HR(usb->lpVtbl->RemoveReadCallback(usb, &first), S_OK);
    CHECK_HR(usb->lpVtbl->RemoveReadCallback(usb, &second), S_OK);
    CHECK(first.Payload != NULL && second.Payload != NULL && first.Payload != second.Payload);
    WindowsDeleteString(first.Payload);
    CHECK_RESULT(second, Corvane_Status_Success, "Read callback was removed");

    /* A call through a null interface pointer is refused, not followed. */
    CHECK_HR(usb->lpVtbl->DisconnectDevice(NULL, &result), E_POINTER);
    CHECK(last_error_is(E_POINTER, "null"));

    usb->lpVtbl->Release(usb);
}

/* A callback pointer to an object that is not the callback is refused, and not kept. */
static void test_foreign_callbacks(void) {
    Corvane_IUSBClass* usb = activate();
    unknown_only stranger;
    unknown_only_init(&stranger);
    removed_recorder removed;
    removed_recorder_init(&removed);
    read_recorder reader;
    read_recorder_init(&reader, S_OK);

    Corvane_Result result = {7, (HSTRING)&result};
    CHECK_HR(
        usb->lpVtbl->RegisterReadCallback(usb, (Corvane_ReadCallback*)&stranger.iface, &result),
        E_NOINTERFACE);
    CHECK(result.Status == 0 && result.Payload == NULL);
    CHECK(last_error_is(E_NOINTERFACE, "does not answer its interface"));
    /* A removal callback where a read callback belongs: its slot 3 takes no line. */
    CHECK_HR(usb->lpVtbl->RegisterReadCallback(usb, (Corvane_ReadCallback*)&removed.iface, &result),
             E_NOINTERFACE);
    CHECK_HR(usb->lpVtbl->RegisterDeviceRemovedCallback(
                 usb, (Corvane_DeviceRemovedCallback*)&reader.iface),
             E_NOINTERFACE);
    CHECK_HR(usb->lpVtbl->RegisterDeviceRemovedCallback(
                 usb, (Corvane_DeviceRemovedCallback*)&stranger.iface),
             E_NOINTERFACE);
    CHECK(atomic_load(&stranger.refs) == 1);
    CHECK(atomic_load(&removed.refs) == 1);
    CHECK(atomic_load(&reader.refs) == 1);

    /* Registered callbacks are held with a reference of the component's own until replaced. */
    CHECK_HR(usb->lpVtbl->RegisterReadCallback(usb, &reader.iface, &result), S_OK);
    CHECK_RESULT(result, Corvane_Status_Success, "Registered");
    CHECK(atomic_load(&reader.refs) > 1);
    CHECK_HR(usb->lpVtbl->RegisterDeviceRemovedCallback(usb, &removed.iface), S_OK);
    CHECK(atomic_load(&removed.refs) > 1);
    CHECK_HR(usb->lpVtbl->RegisterReadCallback(usb, NULL, &result), S_OK);
    CHECK_RESULT(result, Corvane_Status_Success, "Registered");
    CHECK(atomic_load(&reader.refs) == 1);
    CHECK_HR(usb->lpVtbl->RegisterDeviceRemovedCallback(usb, NULL), S_OK);
    CHECK(atomic_load(&removed.refs) == 1);

    /* An instance released with callbacks registered releases them. */
    CHECK_HR(usb->lpVtbl->RegisterReadCallback(usb, &reader.iface, NULL), S_OK);
    CHECK_HR(usb->lpVtbl->RegisterDeviceRemovedCallback(usb, &removed.iface), S_OK);
    usb->lpVtbl->Release(usb);
    CHECK(atomic_load(&reader.refs) == 1);
    CHECK(atomic_load(&removed.refs) == 1);
}

/* ---- The device map ----------------------------------------------------------------------- */

static void test_device_map(void) {
    Corvane_IUSBClass* usb = activate();
    IMap_String_DeviceInformation* map = list_devices(usb);
    HSTRING_HEADER h1, h2, h3;

    uint32_t size = 0;
    CHECK_HR(map->lpVtbl->get_Size(map, &size), S_OK);
    CHECK(size == 2);
    uint8_t found = 9;
    CHECK_HR(map->lpVtbl->HasKey(map, literal(&h1, key_a), &found), S_OK);
    CHECK(found == 1);
    CHECK_HR(map->lpVtbl->HasKey(map, literal(&h1, u"Port: "), &found), S_OK);
    CHECK(found == 0);
    CHECK_HR(map->lpVtbl->HasKey(map, NULL, &found), S_OK);
    CHECK(found == 0);

    /* Values are the platform's device records; one record answers one object. */
    IDeviceInformation* a = lookup(map, key_a);
    IDeviceInformation* a_again = lookup(map, key_a);
    IDeviceInformation* b = lookup(map, key_b);
    CHECK(a == a_again);
    CHECK(a != b);
    HSTRING text = NULL;
    CHECK_HR(a->lpVtbl->get_Id(a, &text), S_OK);
    CHECK_TEXT(text, id_a);
    WindowsDeleteString(text);
    CHECK_HR(a->lpVtbl->get_Name(a, &text), S_OK);
    CHECK_TEXT(text, u"alpha");
    WindowsDeleteString(text);
    CHECK_HR(a->lpVtbl->GetRuntimeClassName(a, &text), S_OK);
    CHECK_TEXT(text, u"Windows.Devices.Enumeration.DeviceInformation");
    WindowsDeleteString(text);
    IMapView_String_String* properties = NULL;
    CHECK_HR(a->lpVtbl->get_Properties(a, &properties), S_OK);
    REQUIRE(properties != NULL);
    CHECK_HR(properties->lpVtbl->Lookup(properties, literal(&h1, u"DeviceNode"), &text), S_OK);
    CHECK_TEXT(text, key_a + 6);
    WindowsDeleteString(text);
    CHECK_HR(properties->lpVtbl->Lookup(properties, literal(&h1, u"Nothing"), &text), E_BOUNDS);
    CHECK(text == NULL);
    properties->lpVtbl->Release(properties);
    a_again->lpVtbl->Release(a_again);

    /* The map's own identity: its class and its two interfaces. */
    CHECK_HR(map->lpVtbl->GetRuntimeClassName(map, &text), S_OK);
    CHECK_TEXT(text,
               u"Windows.Foundation.Collections.IMap`2<String, "
               u"Windows.Devices.Enumeration.DeviceInformation>");
    WindowsDeleteString(text);
    uint32_t count = 0;
    GUID* iids = NULL;
    CHECK_HR(map->lpVtbl->GetIids(map, &count, &iids), S_OK);
    CHECK(count == 2 && iids != NULL);
    if (count == 2 && iids != NULL) {
        CHECK(CorvaneIsEqualGuid(&iids[0], &IID_IMap_String_DeviceInformation));
        CHECK(CorvaneIsEqualGuid(&iids[1], &IID_IIterable_IKeyValuePair_String_DeviceInformation));
    }
    CoTaskMemFree(iids);
    TrustLevel trust = -1;
    CHECK_HR(map->lpVtbl->GetTrustLevel(map, &trust), S_OK);
    CHECK(trust == BaseTrust);

    /* An absent key. */
    IDeviceInformation* none = (IDeviceInformation*)&size;
    CHECK_HR(map->lpVtbl->Lookup(map, literal(&h1, u"Port: nowhere"), &none), E_BOUNDS);
    CHECK(none == NULL);
    CHECK(last_error_is(E_BOUNDS, "not present"));

    /* Iteration yields the entries in order: the listing's order, by entry name. */
    IIterable_IKeyValuePair_String_DeviceInformation* iterable = NULL;
    CHECK_HR(map->lpVtbl->QueryInterface(map, &IID_IIterable_IKeyValuePair_String_DeviceInformation,
                                         (void**)&iterable),
             S_OK);
    REQUIRE(iterable != NULL);
    CHECK(identity_of(iterable) == identity_of(map));
    IIterator_IKeyValuePair_String_DeviceInformation* it = NULL;
    CHECK_HR(iterable->lpVtbl->First(iterable, &it), S_OK);
    REQUIRE(it != NULL);
    const char16_t* keys[] = {key_a, key_b};
    IDeviceInformation* values[] = {a, b};
    for (int i = 0; i < 2; ++i) {
        uint8_t has = 0;
        CHECK_HR(it->lpVtbl->get_HasCurrent(it, &has), S_OK);
        CHECK(has == 1);
        IKeyValuePair_String_DeviceInformation* pair = NULL;
        CHECK_HR(it->lpVtbl->get_Current(it, &pair), S_OK);
        REQUIRE(pair != NULL);
        CHECK_HR(pair->lpVtbl->get_Key(pair, &text), S_OK);
        CHECK_TEXT(text, keys[i]);
        WindowsDeleteString(text);
        IDeviceInformation* value = NULL;
        CHECK_HR(pair->lpVtbl->get_Value(pair, &value), S_OK);
        CHECK(value == values[i]);
        value->lpVtbl->Release(value);
        pair->lpVtbl->Release(pair);
        CHECK_HR(it->lpVtbl->MoveNext(it, &has), S_OK);
        CHECK(has == (i == 0));
    }
    IKeyValuePair_String_DeviceInformation* past = (IKeyValuePair_String_DeviceInformation*)&size;
    CHECK_HR(it->lpVtbl->get_Current(it, &past), E_BOUNDS);
    CHECK(past == NULL);
    it->lpVtbl->Release(it);

    /* GetMany copies what is left, up to its capacity. */
    CHECK_HR(iterable->lpVtbl->First(iterable, &it), S_OK);
    IKeyValuePair_String_DeviceInformation* batch[4] = {0};
    uint32_t actual = 9;
    CHECK_HR(it->lpVtbl->GetMany(it, 1, batch, &actual), S_OK);
    CHECK(actual == 1 && batch[0] != NULL && batch[1] == NULL);
    CHECK_HR(it->lpVtbl->GetMany(it, 4, batch + 1, &actual), S_OK);
    CHECK(actual == 1 && batch[1] != NULL && batch[2] == NULL);
    CHECK_HR(it->lpVtbl->GetMany(it, 4, batch + 2, &actual), S_OK);
    CHECK(actual == 0);
    for (int i = 0; i < 2; ++i) {
        if (batch[i]) {
            CHECK_HR(batch[i]->lpVtbl->get_Key(batch[i], &text), S_OK);
            CHECK_TEXT(text, keys[i]);
            WindowsDeleteString(text);
            batch[i]->lpVtbl->Release(batch[i]);
        }
    }
    it->lpVtbl->Release(it);

    /* A view of the same, live map. */
    IMapView_String_DeviceInformation* view = NULL;
    CHECK_HR(map->lpVtbl->GetView(map, &view), S_OK);
    REQUIRE(view != NULL);
    CHECK_HR(view->lpVtbl->get_Size(view, &size), S_OK);
    CHECK(size == 2);
    CHECK_HR(view->lpVtbl->HasKey(view, literal(&h1, key_b), &found), S_OK);
    CHECK(found == 1);
    IIterable_IKeyValuePair_String_DeviceInformation* view_items = NULL;
    CHECK_HR(view->lpVtbl->QueryInterface(
                 view, &IID_IIterable_IKeyValuePair_String_DeviceInformation, (void**)&view_items),
             S_OK);
    REQUIRE(view_items != NULL);
    CHECK_HR(view_items->lpVtbl->First(view_items, &it), S_OK);
    REQUIRE(it != NULL);
    CHECK_HR(it->lpVtbl->GetMany(it, 4, batch, &actual), S_OK);
    CHECK(actual == 2);
    for (uint32_t i = 0; i < actual && i < 4; ++i) {
        batch[i]->lpVtbl->Release(batch[i]);
        batch[i] = NULL;
    }
    it->lpVtbl->Release(it);
    view_items->lpVtbl->Release(view_items);
    IMapView_String_DeviceInformation* halves[2] = {view, view};
    CHECK_HR(view->lpVtbl->Split(view, &halves[0], &halves[1]), S_OK);
    CHECK(halves[0] == NULL && halves[1] == NULL);

    /* Insert, Remove and Clear change the component's own map object. */
    uint8_t replaced = 9;
    CHECK_HR(map->lpVtbl->Insert(map, literal(&h2, u"Copy"), a, &replaced), S_OK);
    CHECK(replaced == 0);
    CHECK_HR(map->lpVtbl->Insert(map, literal(&h2, u"Copy"), b, &replaced), S_OK);
    CHECK(replaced == 1);
    CHECK_HR(view->lpVtbl->get_Size(view, &size), S_OK);
    CHECK(size == 3);
    IDeviceInformation* copy = NULL;
    CHECK_HR(view->lpVtbl->Lookup(view, literal(&h2, u"Copy"), &copy), S_OK);
    CHECK(copy == b);
    if (copy) {
        copy->lpVtbl->Release(copy);
    }
    /* A record the host made is not the platform's, whatever it claims. */
    host_device impostor;
    host_device_init(&impostor, id_a);
    CHECK_HR(map->lpVtbl->Insert(map, literal(&h3, u"Impostor"), &impostor.iface, &replaced),
             E_INVALIDARG);
    CHECK(last_error_is(E_INVALIDARG, "not a device record"));
    CHECK_HR(map->lpVtbl->HasKey(map, literal(&h3, u"Impostor"), &found), S_OK);
    CHECK(found == 0);
    CHECK(atomic_load(&impostor.refs) == 1);
    /* Nor is another of the platform's objects. */
    CHECK_HR(map->lpVtbl->Insert(map, literal(&h3, u"Map"), (IDeviceInformation*)view, &replaced),
             E_INVALIDARG);

    /* Every GetResults of the listing answers this same object. */
    CHECK_HR(map->lpVtbl->Remove(map, literal(&h2, u"Copy")), S_OK);
    CHECK_HR(map->lpVtbl->Remove(map, literal(&h2, u"Copy")), E_BOUNDS);
    CHECK_HR(map->lpVtbl->Clear(map), S_OK);
    CHECK_HR(view->lpVtbl->get_Size(view, &size), S_OK);
    CHECK(size == 0);

    /* Each listing makes a new map: the cleared one does not affect the next. */
    IMap_String_DeviceInformation* next = list_devices(usb);
    CHECK(identity_of(next) != identity_of(map));
    CHECK_HR(next->lpVtbl->get_Size(next, &size), S_OK);
    CHECK(size == 2);
    IDeviceInformation* a_next = lookup(next, key_a);
    HSTRING next_id = NULL;
    CHECK_HR(a_next->lpVtbl->get_Id(a_next, &next_id), S_OK);
    CHECK_TEXT(next_id, id_a);
    WindowsDeleteString(next_id);
    a_next->lpVtbl->Release(a_next);
    next->lpVtbl->Release(next);

    view->lpVtbl->Release(view);
    iterable->lpVtbl->Release(iterable);
    a->lpVtbl->Release(a);
    b->lpVtbl->Release(b);
    map->lpVtbl->Release(map);
    usb->lpVtbl->Release(usb);
}

static int map_handler_called(void* context) {
    return atomic_load(&((map_handler*)context)->calls) >= 1;
}

/* Repeated GetResults of one listing answer one map, which reflects the host's changes. */
static void test_listing_results_are_one_map(void) {
    Corvane_IUSBClass* usb = activate();
    IAsyncOperation_IMap_String_DeviceInformation* operation = NULL;
    REQUIRE(usb->lpVtbl->GetDeviceList(usb, &operation) == S_OK);
    map_handler handler;
    map_handler_init(&handler);
    CHECK_HR(operation->lpVtbl->put_Completed(operation, &handler.iface), S_OK);
    REQUIRE(pump_until(map_handler_called, &handler, DEADLINE_MS));
    CHECK(atomic_load(&handler.status) == AsyncStatus_Completed);
    AsyncOperationCompletedHandler_IMap_String_DeviceInformation* back =
        (AsyncOperationCompletedHandler_IMap_String_DeviceInformation*)&handler;
    CHECK_HR(operation->lpVtbl->get_Completed(operation, &back), S_OK);
    CHECK(back == NULL); /* dropped once called */
    CHECK_HR(operation->lpVtbl->put_Completed(operation, &handler.iface),
             E_ILLEGAL_DELEGATE_ASSIGNMENT);
    CHECK(atomic_load(&handler.refs) == 1);
    IMap_String_DeviceInformation* first = NULL;
    CHECK_HR(operation->lpVtbl->GetResults(operation, &first), S_OK);
    REQUIRE(first != NULL);
    HSTRING_HEADER header;
    CHECK_HR(first->lpVtbl->Remove(first, literal(&header, key_b)), S_OK);
    IMap_String_DeviceInformation* second = NULL;
    CHECK_HR(operation->lpVtbl->GetResults(operation, &second), S_OK);
    CHECK(second == first);
    uint32_t size = 0;
    CHECK_HR(second->lpVtbl->get_Size(second, &size), S_OK);
    CHECK(size == 1);
    second->lpVtbl->Release(second);
    first->lpVtbl->Release(first);
    operation->lpVtbl->Release(operation);
    usb->lpVtbl->Release(usb);
}

/* The highest descriptor the program has open, below the limit (what lies above it belongs to
 * a tool such as valgrind). */
static int highest_descriptor(rlim_t limit) {
    int highest = 2;
    DIR* dir = opendir("/proc/self/fd");
    REQUIRE(dir != NULL);
    struct dirent* d;
    while ((d = readdir(dir)) != NULL) {
        const int fd = atoi(d->d_name);
        if (d->d_name[0] != '.' && (rlim_t)fd < limit && fd > highest) {
            highest = fd;
        }
    }
    closedir(dir);
    return highest;
}

/* A listing that fails ends its operation in error; the failure's code reaches the host through
 * IAsyncInfo and GetResults, its message through CorvaneGetLastError. Nothing but the process's
 * own descriptor limit makes the platform fail to open a device (the platform answers a
 * missing, refused or busy device with no device, which the listing skips), so the test leaves
 * exactly one descriptor free: the open's first step takes it, and its second fails. */
static void test_failed_listing(void) {
    Corvane_IUSBClass* usb = activate();
    struct rlimit saved;
    REQUIRE(getrlimit(RLIMIT_NOFILE, &saved) == 0);
    const int free_one = highest_descriptor(saved.rlim_cur) + 1;
    enum { most = 4096 };
    static int fillers[most];
    int filled = 0;
    for (;;) {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        REQUIRE(fd >= 0 && filled < most);
        if (fd == free_one) {
            close(fd);
            break;
        }
        fillers[filled++] = fd;
    }
    struct rlimit tight = saved;
    tight.rlim_cur = (rlim_t)free_one + 1;
    REQUIRE(setrlimit(RLIMIT_NOFILE, &tight) == 0);

    IAsyncOperation_IMap_String_DeviceInformation* operation = NULL;
    REQUIRE(usb->lpVtbl->GetDeviceList(usb, &operation) == S_OK);
    map_handler handler;
    map_handler_init(&handler);
    CHECK_HR(operation->lpVtbl->put_Completed(operation, &handler.iface), S_OK);
    const int finished = pump_until(map_handler_called, &handler, DEADLINE_MS);
    REQUIRE(setrlimit(RLIMIT_NOFILE, &saved) == 0);
    for (int i = 0; i < filled; ++i) {
        close(fillers[i]);
    }
    REQUIRE(finished);

    const HRESULT failed_to_open = CORVANE_E_GENERAL_FAILURE; /* EMFILE: no device's answer */
    CHECK(atomic_load(&handler.status) == AsyncStatus_Error);
    IAsyncInfo* info = NULL;
    REQUIRE(operation->lpVtbl->QueryInterface(operation, &IID_IAsyncInfo, (void**)&info) == S_OK);
    AsyncStatus status = -1;
    CHECK_HR(info->lpVtbl->get_Status(info, &status), S_OK);
    CHECK(status == AsyncStatus_Error);
    HRESULT code = 0;
    CHECK_HR(info->lpVtbl->get_ErrorCode(info, &code), S_OK);
    CHECK_HR(code, failed_to_open);
    IMap_String_DeviceInformation* map = (IMap_String_DeviceInformation*)&code;
    CHECK_HR(operation->lpVtbl->GetResults(operation, &map), failed_to_open);
    CHECK(map == NULL);
    CHECK(last_error_is(failed_to_open, "Too many open files"));
    /* Every GetResults answers the failure again. */
    CHECK_HR(operation->lpVtbl->GetResults(operation, NULL), failed_to_open);
    CHECK(last_error_is(failed_to_open, "Cannot open"));
    info->lpVtbl->Release(info);
    operation->lpVtbl->Release(operation);

    /* The component goes on: the next listing finds both ports. */
    IMap_String_DeviceInformation* next = list_devices(usb);
    uint32_t size = 0;
    CHECK_HR(next->lpVtbl->get_Size(next, &size), S_OK);
    CHECK(size == 2);
    next->lpVtbl->Release(next);
    usb->lpVtbl->Release(usb);
}

/* ---- Connecting, writing, reading --------------------------------------------------------- */

static int three_lines(void* context) {
    return read_recorder_calls(context) >= 3;
}

static void test_connect_write_read(void) {
    Corvane_IUSBClass* usb = activate();
    read_recorder reader;
    read_recorder_init(&reader, S_OK);
    Corvane_Result result = {0};
    CHECK_HR(usb->lpVtbl->RegisterReadCallback(usb, &reader.iface, &result), S_OK);
    CHECK_RESULT(result, Corvane_Status_Success, "Registered");

    IMap_String_DeviceInformation* map = list_devices(usb);
    IDeviceInformation* device = lookup(map, key_a);
    /* A host object with a real port's Id is refused before anything is attempted. */
    host_device impostor;
    host_device_init(&impostor, id_a);
    IAsyncOperation_Corvane_Result* refused = (IAsyncOperation_Corvane_Result*)&result;
    CHECK_HR(usb->lpVtbl->ConnectToDevice(usb, &impostor.iface, &refused), E_INVALIDARG);
    CHECK(refused == NULL);
    CHECK(atomic_load(&impostor.refs) == 1);
    disconnect_expecting(usb, Corvane_Status_Error, "Device was not connected");

    result = connect(usb, device);
    CHECK_RESULT(result, Corvane_Status_Success, "Connected");
    result = connect(usb, device);
    CHECK_RESULT(result, Corvane_Status_Error, "Other device is open.");

    result = write_line(usb, u"hello");
    CHECK_RESULT(result, Corvane_Status_Success, "5 bytes written");
    expect_from_master(&pty_a, "hello\n");
    /* A null handle is the empty line. */
    result = write_text(usb, NULL);
    CHECK_RESULT(result, Corvane_Status_Success, "0 bytes written");
    expect_from_master(&pty_a, "\n");
    /* UTF-16 goes out as UTF-8; the count is of UTF-16 units. */
    result = write_line(usb, u"\u00e9t\u00e9");
    CHECK_RESULT(result, Corvane_Status_Success, "3 bytes written");
    expect_from_master(&pty_a, "\xc3\xa9t\xc3\xa9\n");
    /* With no answer location the write still happens. */
    HSTRING_HEADER header;
    CHECK_HR(usb->lpVtbl->Write(usb, literal(&header, u"dropped"), NULL), S_OK);
    expect_from_master(&pty_a, "dropped\n");

    /* Lines from the device reach the read callback on the main view's thread, each as a
     * reference handle; a line may hold U+0000. */
    pty_write(&pty_a, "line one\r\nline two\na\0b\n", 23);
    CHECK(pump_until(three_lines, &reader, DEADLINE_MS));
    CHECK(read_recorder_calls(&reader) == 3);
    CHECK(read_recorder_line_is(&reader, 0, u"line one", 8));
    CHECK(read_recorder_line_is(&reader, 1, u"line two", 8));
    CHECK(read_recorder_line_is(&reader, 2, u"a\0b", 3));
    CHECK(reader.all_on_main_thread);
    CHECK(reader.all_reference_handles);

    /* Disconnecting with no answer location still disconnects, and drops the read callback. */
    CHECK_HR(usb->lpVtbl->DisconnectDevice(usb, NULL), S_OK);
    disconnect_expecting(usb, Corvane_Status_Error, "Device was not connected");
    CHECK(atomic_load(&reader.refs) == 1);
    result = write_line(usb, u"late");
    CHECK_RESULT(result, Corvane_Status_Error, "Device is not connected");

    device->lpVtbl->Release(device);
    map->lpVtbl->Release(map);
    usb->lpVtbl->Release(usb);
}

static void test_connect_null_record(void) {
    Corvane_IUSBClass* usb = activate();
    Corvane_Result result = connect(usb, NULL);
    CHECK_RESULT(result, Corvane_Status_Error, "The device record is null");
    disconnect_expecting(usb, Corvane_Status_Error, "Device was not connected");
    usb->lpVtbl->Release(usb);
}

/* A read callback that answers a failure ends the delivery of lines; the component goes on. */
static int one_line(void* context) {
    return read_recorder_calls(context) >= 1;
}

static void test_failing_read_callback(void) {
    Corvane_IUSBClass* usb = activate();
    read_recorder reader;
    read_recorder_init(&reader, E_FAIL);
    CHECK_HR(usb->lpVtbl->RegisterReadCallback(usb, &reader.iface, NULL), S_OK);
    IMap_String_DeviceInformation* map = list_devices(usb);
    IDeviceInformation* device = lookup(map, key_b);
    Corvane_Result result = connect(usb, device);
    CHECK_RESULT(result, Corvane_Status_Success, "Connected");
    pty_write(&pty_b, "one\n", 4);
    CHECK(pump_until(one_line, &reader, DEADLINE_MS));
    pty_write(&pty_b, "two\n", 4);
    pump_for(300);
    CHECK(read_recorder_calls(&reader) == 1);
    result = write_line(usb, u"still");
    CHECK_RESULT(result, Corvane_Status_Success, "5 bytes written");
    expect_from_master(&pty_b, "still\n");
    disconnect_expecting(usb, Corvane_Status_Success, "Device has been disconnencted");
    CHECK(atomic_load(&reader.refs) == 1);
    device->lpVtbl->Release(device);
    map->lpVtbl->Release(map);
    usb->lpVtbl->Release(usb);
}

/* ---- Removal ------------------------------------------------------------------------------ */

static int removed_once(void* context) {
    return atomic_load(&((removed_recorder*)context)->calls) >= 1;
}

static void test_removal(void) {
    ports_add("gamma", pty_c.path, id_c, 512);
    Corvane_IUSBClass* usb = activate();
    removed_recorder removed;
    removed_recorder_init(&removed);
    CHECK_HR(usb->lpVtbl->RegisterDeviceRemovedCallback(usb, &removed.iface), S_OK);
    IMap_String_DeviceInformation* map = list_devices(usb);
    IDeviceInformation* device = lookup(map, key_c);
    Corvane_Result result = connect(usb, device);
    CHECK_RESULT(result, Corvane_Status_Success, "Connected");

    ports_remove("gamma");
    CHECK(pump_until(removed_once, &removed, DEADLINE_MS));
    CHECK(atomic_load(&removed.calls) == 1);
    CHECK(atomic_load(&removed.all_on_main_thread));
    disconnect_expecting(usb, Corvane_Status_Error, "Device was not connected");
    /* Disconnecting keeps the removal callback. */
    CHECK(atomic_load(&removed.refs) > 1);
    CHECK_HR(usb->lpVtbl->RegisterDeviceRemovedCallback(usb, NULL), S_OK);
    CHECK(atomic_load(&removed.refs) == 1);

    device->lpVtbl->Release(device);
    map->lpVtbl->Release(map);
    usb->lpVtbl->Release(usb);
}

/* ---- The operation objects ---------------------------------------------------------------- */

static int handler_called(void* context) {
    return atomic_load(&((result_handler*)context)->calls) >= 1;
}

static void test_operation_rules(void) {
    Corvane_IUSBClass* usb = activate();
    IMap_String_DeviceInformation* map = list_devices(usb);
    IDeviceInformation* device = lookup(map, key_a);
    Corvane_Result result = connect(usb, device);
    CHECK_RESULT(result, Corvane_Status_Success, "Connected");

    /* A write far larger than what the pseudo-terminal buffers stays pending until the master
     * reads it. */
    enum { big = 1 << 20 };
    char16_t* line = malloc((big + 1) * sizeof(char16_t));
    REQUIRE(line != NULL);
    for (size_t i = 0; i < big; ++i) {
        line[i] = u'a' + (char16_t)(i % 26);
    }
    line[big] = 0;
    HSTRING text = NULL;
    REQUIRE(WindowsCreateString(line, big, &text) == S_OK);
    free(line);
    IAsyncOperation_Corvane_Result* operation = NULL;
    CHECK_HR(usb->lpVtbl->Write(usb, text, &operation), S_OK);
    WindowsDeleteString(text); /* the component copied the text */
    REQUIRE(operation != NULL);
    IAsyncInfo* info = NULL;
    REQUIRE(operation->lpVtbl->QueryInterface(operation, &IID_IAsyncInfo, (void**)&info) == S_OK);
    CHECK(identity_of(info) == identity_of(operation));
    AsyncStatus status = -1;
    CHECK_HR(info->lpVtbl->get_Status(info, &status), S_OK);
    CHECK(status == AsyncStatus_Started);
    uint32_t id = 0;
    CHECK_HR(info->lpVtbl->get_Id(info, &id), S_OK);
    CHECK(id != 0);
    HSTRING name = NULL;
    CHECK_HR(info->lpVtbl->GetRuntimeClassName(info, &name), S_OK);
    CHECK_TEXT(name, u"Windows.Foundation.IAsyncOperation`1<Corvane.Result>");
    WindowsDeleteString(name);

    /* Before completion: no results, no closing. */
    Corvane_Result early = {7, (HSTRING)&early};
    CHECK_HR(operation->lpVtbl->GetResults(operation, &early), E_ILLEGAL_METHOD_CALL);
    CHECK(early.Status == 0 && early.Payload == NULL);
    CHECK(last_error_is(E_ILLEGAL_METHOD_CALL, "not completed"));
    CHECK_HR(info->lpVtbl->Close(info), E_ILLEGAL_STATE_CHANGE);

    /* One completion handler, read back while pending. */
    result_handler handler, second;
    result_handler_init(&handler);
    result_handler_init(&second);
    unknown_only stranger;
    unknown_only_init(&stranger);
    CHECK_HR(operation->lpVtbl->put_Completed(operation, NULL), E_POINTER);
    CHECK_HR(operation->lpVtbl->put_Completed(
                 operation, (AsyncOperationCompletedHandler_Corvane_Result*)&stranger.iface),
             E_NOINTERFACE);
    CHECK(atomic_load(&stranger.refs) == 1);
    CHECK_HR(operation->lpVtbl->put_Completed(operation, &handler.iface), S_OK);
    CHECK_HR(operation->lpVtbl->put_Completed(operation, &second.iface),
             E_ILLEGAL_DELEGATE_ASSIGNMENT);
    CHECK(atomic_load(&second.refs) == 1);
    AsyncOperationCompletedHandler_Corvane_Result* back = NULL;
    CHECK_HR(operation->lpVtbl->get_Completed(operation, &back), S_OK);
    CHECK(back == &handler.iface);
    if (back) {
        back->lpVtbl->Release(back);
    }

    /* Cancel: the operation is canceled at once and its handler told; the write goes on. */
    CHECK_HR(info->lpVtbl->Cancel(info), S_OK);
    CHECK(atomic_load(&handler.calls) == 1);
    CHECK(atomic_load(&handler.status) == AsyncStatus_Canceled);
    CHECK(atomic_load(&handler.refs) == 1);
    CHECK_HR(info->lpVtbl->get_Status(info, &status), S_OK);
    CHECK(status == AsyncStatus_Canceled);
    CHECK_HR(operation->lpVtbl->GetResults(operation, &early), CORVANE_E_CANCELED);
    CHECK(early.Payload == NULL);
    CHECK_HR(operation->lpVtbl->get_Completed(operation, &back), S_OK);
    CHECK(back == NULL);
    CHECK_HR(info->lpVtbl->Cancel(info), S_OK);
    char* received = malloc(big + 1);
    REQUIRE(received != NULL);
    CHECK(pty_read(&pty_a, received, big + 1, DEADLINE_MS) == big + 1);
    CHECK(received[0] == 'a' && received[big - 1] == (char)('a' + (big - 1) % 26) &&
          received[big] == '\n');
    free(received);
    pump_for(100);
    CHECK(atomic_load(&handler.calls) == 1);

    /* Close releases the operation's answer; then only Close answers. */
    CHECK_HR(info->lpVtbl->Close(info), S_OK);
    CHECK_HR(info->lpVtbl->get_Status(info, &status), E_ILLEGAL_METHOD_CALL);
    CHECK_HR(info->lpVtbl->get_Id(info, &id), E_ILLEGAL_METHOD_CALL);
    CHECK_HR(operation->lpVtbl->GetResults(operation, &early), E_ILLEGAL_METHOD_CALL);
    CHECK_HR(operation->lpVtbl->put_Completed(operation, &second.iface), E_ILLEGAL_METHOD_CALL);
    CHECK_HR(info->lpVtbl->Close(info), S_OK);
    info->lpVtbl->Release(info);
    operation->lpVtbl->Release(operation);

    /* A handler set on a finished operation runs at once, inside put_Completed. */
    HSTRING_HEADER header;
    CHECK_HR(usb->lpVtbl->Write(usb, literal(&header, u"xy"), &operation), S_OK);
    result_handler late;
    result_handler_init(&late);
    result_handler probe;
    result_handler_init(&probe);
    REQUIRE(operation->lpVtbl->put_Completed(operation, &probe.iface) == S_OK);
    CHECK(pump_until(handler_called, &probe, DEADLINE_MS));
    CHECK(atomic_load(&probe.status) == AsyncStatus_Completed);
    expect_from_master(&pty_a, "xy\n");
    /* Results can be read any number of times, each with a new Payload. */
    Corvane_Result one = {0}, two = {0};
    CHECK_HR(operation->lpVtbl->GetResults(operation, &one), S_OK);
    CHECK_HR(operation->lpVtbl->GetResults(operation, &two), S_OK);
    CHECK(one.Payload != two.Payload);
    WindowsDeleteString(one.Payload);
    CHECK_RESULT(two, Corvane_Status_Success, "2 bytes written");
    CHECK_HR(operation->lpVtbl->GetResults(operation, NULL), S_OK);
    IAsyncInfo* done = NULL;
    REQUIRE(operation->lpVtbl->QueryInterface(operation, &IID_IAsyncInfo, (void**)&done) == S_OK);
    CHECK_HR(done->lpVtbl->Cancel(done), S_OK);
    CHECK_HR(done->lpVtbl->get_Status(done, &status), S_OK);
    CHECK(status == AsyncStatus_Completed);
    HRESULT code = -1;
    CHECK_HR(done->lpVtbl->get_ErrorCode(done, &code), S_OK);
    CHECK(code == S_OK);
    uint32_t other_id = 0;
    CHECK_HR(done->lpVtbl->get_Id(done, &other_id), S_OK);
    CHECK(other_id != 0 && other_id != id);
    done->lpVtbl->Release(done);
    operation->lpVtbl->Release(operation);

    disconnect_expecting(usb, Corvane_Status_Success, "Device has been disconnencted");
    device->lpVtbl->Release(device);
    map->lpVtbl->Release(map);
    usb->lpVtbl->Release(usb);
}

/* Cancel does not reach a connection attempt: it runs to its end and the device is connected. */
static void test_cancel_connect(void) {
    Corvane_IUSBClass* usb = activate();
    IMap_String_DeviceInformation* map = list_devices(usb);
    IDeviceInformation* device = lookup(map, key_b);
    IAsyncOperation_Corvane_Result* operation = NULL;
    CHECK_HR(usb->lpVtbl->ConnectToDevice(usb, device, &operation), S_OK);
    IAsyncInfo* info = NULL;
    REQUIRE(operation->lpVtbl->QueryInterface(operation, &IID_IAsyncInfo, (void**)&info) == S_OK);
    CHECK_HR(info->lpVtbl->Cancel(info), S_OK);
    info->lpVtbl->Release(info);
    operation->lpVtbl->Release(operation);
    /* Writes answer "not connected" until the attempt has connected. */
    int connected = 0;
    for (int attempt = 0; attempt < DEADLINE_MS / 20 && !connected; ++attempt) {
        Corvane_Result result = write_line(usb, u"ping");
        connected = result.Status == Corvane_Status_Success;
        WindowsDeleteString(result.Payload);
        if (!connected) {
            pump_for(20);
        }
    }
    CHECK(connected);
    expect_from_master(&pty_b, "ping\n");
    disconnect_expecting(usb, Corvane_Status_Success, "Device has been disconnencted");
    device->lpVtbl->Release(device);
    map->lpVtbl->Release(map);
    usb->lpVtbl->Release(usb);
}

/* With no answer location the attempt still runs, and connects. */
static void test_connect_without_answer_location(void) {
    Corvane_IUSBClass* usb = activate();
    IMap_String_DeviceInformation* map = list_devices(usb);
    IDeviceInformation* device = lookup(map, key_b);
    CHECK_HR(usb->lpVtbl->ConnectToDevice(usb, device, NULL), S_OK);
    int connected = 0;
    for (int attempt = 0; attempt < DEADLINE_MS / 20 && !connected; ++attempt) {
        Corvane_Result result = write_line(usb, u"pong");
        connected = result.Status == Corvane_Status_Success;
        WindowsDeleteString(result.Payload);
        if (!connected) {
            pump_for(20);
        }
    }
    CHECK(connected);
    expect_from_master(&pty_b, "pong\n");
    disconnect_expecting(usb, Corvane_Status_Success, "Device has been disconnencted");
    device->lpVtbl->Release(device);
    map->lpVtbl->Release(map);
    usb->lpVtbl->Release(usb);
}

/* ---- Lifetimes ---------------------------------------------------------------------------- */

/* An instance the host releases is destroyed and disconnects: its device can be opened again.
 * The device is held exclusively while connected, which a second instance sees. */
static void test_released_instance_disconnects(void) {
    Corvane_IUSBClass* first = activate();
    Corvane_IUSBClass* second = activate();
    read_recorder reader;
    read_recorder_init(&reader, S_OK);
    CHECK_HR(first->lpVtbl->RegisterReadCallback(first, &reader.iface, NULL), S_OK);
    IMap_String_DeviceInformation* map = list_devices(first);
    IDeviceInformation* device = lookup(map, key_a);
    Corvane_Result result = connect(first, device);
    CHECK_RESULT(result, Corvane_Status_Success, "Connected");
    result = connect(second, device);
    CHECK(result.Status == Corvane_Status_Error);
    CHECK(text_is_joined(result.Payload, "Unknown error, possibly opened by another app : ", id_a));
    WindowsDeleteString(result.Payload);

    CHECK(first->lpVtbl->Release(first) == 0);
    int reopened = 0;
    for (int attempt = 0; attempt < DEADLINE_MS / 20 && !reopened; ++attempt) {
        result = connect(second, device);
        reopened = result.Status == Corvane_Status_Success;
        WindowsDeleteString(result.Payload);
        if (!reopened) {
            pump_for(20);
        }
    }
    CHECK(reopened);
    CHECK(atomic_load(&reader.refs) == 1);
    disconnect_expecting(second, Corvane_Status_Success, "Device has been disconnencted");
    device->lpVtbl->Release(device);
    map->lpVtbl->Release(map);
    CHECK(second->lpVtbl->Release(second) == 0);
}

/* A board that sends numbered lines from a thread of its own until it is told to stop. */
typedef struct streaming_board {
    pty* port;
    atomic_int stop;
    pthread_t thread;
} streaming_board;

static void* stream_lines(void* context) {
    streaming_board* board = context;
    char line[32];
    for (unsigned n = 0; !atomic_load(&board->stop); ++n) {
        const int length = snprintf(line, sizeof line, "streamed %u\n", n);
        /* The master does not block: while nobody reads the pty, the line waits for room. */
        for (int done = 0; done < length && !atomic_load(&board->stop);) {
            const ssize_t written = write(board->port->master, line + done, length - done);
            if (written > 0) {
                done += (int)written;
            } else {
                struct pollfd room = {board->port->master, POLLOUT, 0};
                poll(&room, 1, 5);
            }
        }
    }
    return NULL;
}

static int five_lines(void* context) {
    return read_recorder_calls(context) >= 5;
}

/* Whether the port behind a pty is free of the component's lock: the test's own descriptor of
 * the slave takes the lock itself for a moment. */
static int port_unlocked(pty* p) {
    if (flock(p->slave, LOCK_EX | LOCK_NB) != 0) {
        return 0;
    }
    flock(p->slave, LOCK_UN);
    return 1;
}

/* An instance the host releases after lines were delivered, while its device is silent, while it
 * sends, or while a line waits for the user-interface thread (which the host does not run then),
 * disconnects as one released before any line does: the port is free for another instance. The
 * read loop waits for the device's next bytes, or for the delivery, and must not keep the
 * instance alive across either wait. */
static void test_released_instance_frees_its_port_after_lines(void) {
    enum { silent, streaming, delivery_waiting };
    static const struct {
        const char* name;
        int state;
    } cases[] = {{"silent", silent},
                 {"streaming", streaming},
                 {"a delivery waits for the user-interface thread", delivery_waiting}};
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const int failures_before = check_failures;
        Corvane_IUSBClass* first = activate();
        Corvane_IUSBClass* second = activate();
        read_recorder reader;
        read_recorder_init(&reader, S_OK);
        CHECK_HR(first->lpVtbl->RegisterReadCallback(first, &reader.iface, NULL), S_OK);
        IMap_String_DeviceInformation* map = list_devices(first);
        IDeviceInformation* device = lookup(map, key_a);
        Corvane_Result result = connect(first, device);
        CHECK_RESULT(result, Corvane_Status_Success, "Connected");
        pty_write(&pty_a, "one\ntwo\nthree\n", 14);
        CHECK(pump_until(three_lines, &reader, DEADLINE_MS));
        streaming_board board = {&pty_a, 0, 0};
        if (cases[i].state == streaming) {
            REQUIRE(pthread_create(&board.thread, NULL, stream_lines, &board) == 0);
            CHECK(pump_until(five_lines, &reader, DEADLINE_MS));
        } else {
            pump_for(100);
        }
        int view = -1;
        CHECK_HR(CorvaneMainViewGetWaitHandle(&view), S_OK);
        if (cases[i].state == delivery_waiting) {
            /* The next line's delivery is queued for the view, which nobody runs until the port is
             * seen free. */
            pty_write(&pty_a, "four\n", 5);
            struct pollfd queued = {view, POLLIN, 0};
            CHECK(poll(&queued, 1, DEADLINE_MS) == 1);
        }

        CHECK(first->lpVtbl->Release(first) == 0);
        if (cases[i].state == delivery_waiting) {
            int unlocked = 0;
            for (int attempt = 0; attempt < DEADLINE_MS / 20 && !unlocked; ++attempt) {
                unlocked = port_unlocked(&pty_a);
                if (!unlocked) {
                    struct timespec pause = {0, 20000000};
                    nanosleep(&pause, NULL);
                }
            }
            CHECK(unlocked);
            CHECK(read_recorder_calls(&reader) == 3);
        }
        int reopened = 0;
        for (int attempt = 0; attempt < DEADLINE_MS / 20 && !reopened; ++attempt) {
            result = connect(second, device);
            reopened = result.Status == Corvane_Status_Success;
            WindowsDeleteString(result.Payload);
            if (!reopened) {
                pump_for(20);
            }
        }
        if (cases[i].state == streaming) {
            atomic_store(&board.stop, 1);
            pthread_join(board.thread, NULL);
        }
        CHECK(reopened);
        pump_for(20);
        CHECK(atomic_load(&reader.refs) == 1);
        if (reopened) {
            disconnect_expecting(second, Corvane_Status_Success, "Device has been disconnencted");
        }
        device->lpVtbl->Release(device);
        map->lpVtbl->Release(map);
        CHECK(second->lpVtbl->Release(second) == 0);
        if (check_failures != failures_before) {
            fprintf(stderr, "  in the case: %s\n", cases[i].name);
        }
    }
}

/* ---- The main view ------------------------------------------------------------------------ */

/* A view's thread for test_main_view_run: makes its view and runs it until it is closed. A close
 * that lands between the making and the run leaves Run no view (E_ILLEGAL_METHOD_CALL, as
 * documented); the view is then made again, so that the test sees a close during a run. */
typedef struct {
    atomic_int done;
    HRESULT code;
} view_runner;

static void* run_main_view(void* context) {
    view_runner* runner = context;
    HRESULT code = E_ILLEGAL_METHOD_CALL;
    for (int attempt = 0; attempt < 1000 && code == E_ILLEGAL_METHOD_CALL; ++attempt) {
        code = CorvaneMainViewCreate();
        if (code == S_OK) {
            code = CorvaneMainViewRun();
        }
    }
    runner->code = code;
    atomic_store(&runner->done, 1);
    return NULL;
}

/* Pumps from a thread that is not the view's: refused, and the failure is that thread's. */
static void* process_elsewhere(void* answer) {
    HRESULT* codes = answer;
    codes[0] = CorvaneMainViewProcessQueued(NULL);
    codes[1] = last_error_is(RPC_E_WRONG_THREAD, "another thread");
    return NULL;
}

static void test_main_view_functions(void) {
    CHECK_HR(CorvaneMainViewCreate(), E_ILLEGAL_METHOD_CALL);
    CHECK_HR(CorvaneMainViewGetWaitHandle(NULL), E_POINTER);
    pthread_t thread;
    HRESULT codes[2] = {0, 0};
    /* This thread's last failure, E_POINTER above, is its own. */
    CHECK(last_error_is(E_POINTER, "no location"));
    REQUIRE(pthread_create(&thread, NULL, process_elsewhere, codes) == 0);
    pthread_join(thread, NULL);
    CHECK_HR(codes[0], RPC_E_WRONG_THREAD);
    CHECK(codes[1] == 1);
    HRESULT none = -1;
    CHECK_HR(CorvaneGetLastError(&none, NULL), S_FALSE);
    CHECK(none == 0);
}

/* Run pumps a view made on another thread until the view is closed; then the view is gone. */
static void test_main_view_run(void) {
    CHECK_HR(CorvaneMainViewClose(), S_OK);
    CHECK_HR(CorvaneMainViewClose(), S_FALSE);
    CHECK_HR(CorvaneMainViewProcessQueued(NULL), E_ILLEGAL_METHOD_CALL);
    int fd = 0;
    CHECK_HR(CorvaneMainViewGetWaitHandle(&fd), E_ILLEGAL_METHOD_CALL);
    CHECK(fd == -1);
    pthread_t thread;
    view_runner runner = {0, 1};
    REQUIRE(pthread_create(&thread, NULL, run_main_view, &runner) == 0);
    /* Closes the thread's view whenever it exists, until its run has ended. */
    while (!atomic_load(&runner.done)) {
        if (CorvaneMainViewGetWaitHandle(&fd) == S_OK) {
            CorvaneMainViewClose();
        }
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, NULL);
    }
    pthread_join(thread, NULL);
    CHECK_HR(runner.code, S_OK);
    CHECK_HR(CorvaneMainViewGetWaitHandle(&fd), E_ILLEGAL_METHOD_CALL);
}

/* The table of tests, in the order a whole run takes them. The build registers each by its name
 * (the argument of TEST_ENTRY), so that each runs as a test of its own. */
#define TEST_ENTRY(name) \
    { #name, test_##name }
static const struct {
    const char* name;
    void (*run)(void);
} tests[] = {
    TEST_ENTRY(concurrent_first_activation),
    TEST_ENTRY(activation_names),
    TEST_ENTRY(factory_interfaces),
    TEST_ENTRY(instances_and_current),
    TEST_ENTRY(members_answering_at_once),
    TEST_ENTRY(foreign_callbacks),
    TEST_ENTRY(device_map),
    TEST_ENTRY(listing_results_are_one_map),
    TEST_ENTRY(failed_listing),
    TEST_ENTRY(connect_write_read),
    TEST_ENTRY(connect_null_record),
    TEST_ENTRY(failing_read_callback),
    TEST_ENTRY(removal),
    TEST_ENTRY(operation_rules),
    TEST_ENTRY(cancel_connect),
    TEST_ENTRY(connect_without_answer_location),
    TEST_ENTRY(released_instance_disconnects),
    TEST_ENTRY(released_instance_frees_its_port_after_lines),
    TEST_ENTRY(main_view_functions),
    TEST_ENTRY(main_view_run),
    TEST_ENTRY(error_table),
};

static const size_t test_count = sizeof tests / sizeof tests[0];

/* What every test but the first two finds ready: the factory (which concurrent_first_activation
 * obtains itself) and its IUSBStatic (which factory_interfaces obtains itself). */
static void prepare(void (*run)(void)) {
    if (factory == NULL && run != test_concurrent_first_activation) {
        REQUIRE(get_factory(usb_name(), &factory) == S_OK);
        REQUIRE(factory != NULL);
    }
    if (statics == NULL && run != test_concurrent_first_activation &&
        run != test_factory_interfaces) {
        REQUIRE(factory->lpVtbl->QueryInterface(factory, &IID_Corvane_IUSBStatic,
                                                (void**)&statics) == S_OK);
    }
}

static void run_test(size_t i) {
    const int before = check_failures;
    prepare(tests[i].run);
    tests[i].run();
    printf("%s %s\n", check_failures == before ? "ok  " : "FAIL", tests[i].name);
    fflush(stdout);
}

/* Without an argument, runs every test in order; with one, runs the test of that name alone. */
int main(int argc, char** argv) {
    if (argc > 2) {
        fprintf(stderr, "usage: %s [TEST]\n", argv[0]);
        return 2;
    }
    size_t only = test_count;
    if (argc == 2) {
        for (size_t i = 0; i < test_count; ++i) {
            if (strcmp(argv[1], tests[i].name) == 0) {
                only = i;
            }
        }
        if (only == test_count) {
            fprintf(stderr, "no test named %s\n", argv[1]);
            return 2;
        }
    }
    setenv("CORVANE_SYSTEM_PORTS", "off", 1);
    set_main_thread();
    ports_folder_create();
    pty_open(&pty_a);
    pty_open(&pty_b);
    pty_open(&pty_c);
    ports_add("alpha", pty_a.path, id_a, 512);
    ports_add("beta", pty_b.path, id_b, 512);
    make_key(key_a, &pty_a);
    make_key(key_b, &pty_b);
    make_key(key_c, &pty_c);

    void* library = dlopen(CORVANE_COMPONENT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 2;
    }
    /* ISO C has no conversion from dlsym's object pointer to a function pointer; POSIX
     * guarantees that the bits are the function's address. */
    void* entry = dlsym(library, "DllGetActivationFactory");
    REQUIRE(entry != NULL);
    memcpy(&get_factory, &entry, sizeof get_factory);
    /* The component's own C++ types are not exported: Corvane::USB::Current() stays hidden. */
    CHECK(dlsym(library, "_ZN7Corvane3USB7CurrentEv") == NULL);

    REQUIRE(CorvaneMainViewCreate() == S_OK);

    if (only != test_count) {
        run_test(only);
    } else {
        for (size_t i = 0; i < test_count; ++i) {
            run_test(i);
        }
    }

    if (statics != NULL) {
        statics->lpVtbl->Release(statics);
    }
    if (factory != NULL) {
        factory->lpVtbl->Release(factory);
    }
    pty_close(&pty_a);
    pty_close(&pty_b);
    pty_close(&pty_c);
    ports_folder_destroy();
    dlclose(library);
    if (check_failures != 0) {
        printf("%d checks failed\n", check_failures);
        return 1;
    }
    printf("all checks passed\n");
    return 0;
}
