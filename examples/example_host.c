/* A small host of Corvane in C: it loads the component library, lists the serial ports,
 * connects to one, sends a line and prints what comes back, then disconnects.
 *
 *   example_host_c [PORT-KEY] [LINE]
 *
 * PORT-KEY is a key of the device map ("Port: /dev/ttyUSB0"); without one, the first port is
 * used. LINE defaults to "ping". The calling thread is the main view's thread: the read and
 * removal callbacks run on it while it pumps the view (poll on the view's descriptor, then
 * CorvaneMainViewProcessQueued). */
/* dlopen, poll and clock_gettime are POSIX; -std=c11 alone hides them. */
#define _POSIX_C_SOURCE 200809L

#include <dlfcn.h>
#include <poll.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <corvane/corvane.h>

#ifndef CORVANE_COMPONENT_LIBRARY_NAME
#define CORVANE_COMPONENT_LIBRARY_NAME "libcorvane.so.0"
#endif

/* ---- text ---- */

/* Prints a string handle; each received byte arrives as one character (U+0000 to U+00FF). */
static void print_text(HSTRING text) {
    uint32_t length = 0;
    const char16_t* chars = WindowsGetStringRawBuffer(text, &length);
    for (uint32_t i = 0; i < length; ++i) {
        putchar(chars[i] < 0x100 ? (int)chars[i] : '?');
    }
}

static int text_equals(HSTRING text, const char* ascii) {
    uint32_t length = 0;
    const char16_t* chars = WindowsGetStringRawBuffer(text, &length);
    if (length != strlen(ascii)) {
        return 0;
    }
    for (uint32_t i = 0; i < length; ++i) {
        if (chars[i] != (unsigned char)ascii[i]) {
            return 0;
        }
    }
    return 1;
}

/* A new string handle holding an ASCII or Latin-1 text; the caller deletes it. */
static HSTRING make_text(const char* bytes) {
    char16_t chars[1024];
    size_t length = strlen(bytes);
    if (length > sizeof chars / sizeof chars[0]) {
        length = sizeof chars / sizeof chars[0];
    }
    for (size_t i = 0; i < length; ++i) {
        chars[i] = (unsigned char)bytes[i];
    }
    HSTRING text = NULL;
    WindowsCreateString(chars, (uint32_t)length, &text);
    return text;
}

/* Prints a Result's payload and deletes it; answers whether it was a success. */
static int print_result(const char* what, Corvane_Result* result) {
    printf("example: %s: ", what);
    print_text(result->Payload);
    putchar('\n');
    WindowsDeleteString(result->Payload);
    result->Payload = NULL;
    return result->Status == Corvane_Status_Success;
}

/* ---- the main view ---- */

static long long now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* Runs the main view's work for `milliseconds`, or until *stop becomes non-zero. */
static void pump(int milliseconds, const atomic_int* stop) {
    int fd = -1;
    CorvaneMainViewGetWaitHandle(&fd);
    const long long until = now_ms() + milliseconds;
    for (long long now = now_ms(); now < until && !(stop && atomic_load(stop)); now = now_ms()) {
        struct pollfd p = {fd, POLLIN, 0};
        poll(&p, 1, (int)(until - now));
        CorvaneMainViewProcessQueued(NULL);
    }
}

/* Pumps the main view until the operation behind `info` has finished (the component resumes
 * its work on this thread, so a wait here must pump), for 10 s at most. */
static AsyncStatus wait_for(IAsyncInfo* info) {
    AsyncStatus status = AsyncStatus_Started;
    const long long until = now_ms() + 10000;
    while (info->lpVtbl->get_Status(info, &status) == S_OK && status == AsyncStatus_Started &&
           now_ms() < until) {
        pump(10, NULL);
    }
    return status;
}

/* ---- the callbacks: COM objects with a static lifetime, so their counts do not matter ---- */

static atomic_int removed = 0;
static atomic_int lines = 0;

static HRESULT answer_interface(void* This, const GUID* iid, const GUID* own, void** object) {
    if (object == NULL) {
        return E_POINTER;
    }
    if (CorvaneIsEqualGuid(iid, &IID_IUnknown) || CorvaneIsEqualGuid(iid, &IID_IAgileObject) ||
        CorvaneIsEqualGuid(iid, own)) {
        *object = This;
        return S_OK;
    }
    *object = NULL;
    return E_NOINTERFACE;
}

static HRESULT read_query(Corvane_ReadCallback* This, const GUID* iid, void** object) {
    return answer_interface(This, iid, &IID_Corvane_ReadCallback, object);
}
static uint32_t read_add_ref(Corvane_ReadCallback* This) {
    (void)This;
    return 2;
}
static uint32_t read_release(Corvane_ReadCallback* This) {
    (void)This;
    return 1;
}
/* One received line; the handle is valid only during the call. */
static HRESULT read_invoke(Corvane_ReadCallback* This, HSTRING line) {
    (void)This;
    printf("example: received \"");
    print_text(line);
    printf("\"\n");
    atomic_fetch_add(&lines, 1);
    return S_OK;
}
static const Corvane_ReadCallbackVtbl read_vtbl = {read_query, read_add_ref, read_release,
                                                   read_invoke};
static Corvane_ReadCallback read_callback = {&read_vtbl};

static HRESULT removed_query(Corvane_DeviceRemovedCallback* This, const GUID* iid, void** object) {
    return answer_interface(This, iid, &IID_Corvane_DeviceRemovedCallback, object);
}
static uint32_t removed_add_ref(Corvane_DeviceRemovedCallback* This) {
    (void)This;
    return 2;
}
static uint32_t removed_release(Corvane_DeviceRemovedCallback* This) {
    (void)This;
    return 1;
}
static HRESULT removed_invoke(Corvane_DeviceRemovedCallback* This) {
    (void)This;
    atomic_store(&removed, 1);
    return S_OK;
}
static const Corvane_DeviceRemovedCallbackVtbl removed_vtbl = {removed_query, removed_add_ref,
                                                               removed_release, removed_invoke};
static Corvane_DeviceRemovedCallback removed_callback = {&removed_vtbl};

/* ---- the host ---- */

/* Finds the device of `wanted` (or the first one when null) in the map; a counted reference. */
static IDeviceInformation* choose(IMap_String_DeviceInformation* map, const char* wanted) {
    IIterable_IKeyValuePair_String_DeviceInformation* entries = NULL;
    IIterator_IKeyValuePair_String_DeviceInformation* it = NULL;
    IDeviceInformation* chosen = NULL;
    if (map->lpVtbl->QueryInterface(map, &IID_IIterable_IKeyValuePair_String_DeviceInformation,
                                    (void**)&entries) != S_OK ||
        entries->lpVtbl->First(entries, &it) != S_OK) {
        return NULL;
    }
    uint8_t more = 0;
    it->lpVtbl->get_HasCurrent(it, &more);
    while (more && chosen == NULL) {
        IKeyValuePair_String_DeviceInformation* entry = NULL;
        if (it->lpVtbl->get_Current(it, &entry) == S_OK) {
            HSTRING key = NULL;
            entry->lpVtbl->get_Key(entry, &key);
            if (wanted == NULL || text_equals(key, wanted)) {
                entry->lpVtbl->get_Value(entry, &chosen);
                printf("example: using ");
                print_text(key);
                putchar('\n');
            }
            WindowsDeleteString(key);
            entry->lpVtbl->Release(entry);
        }
        it->lpVtbl->MoveNext(it, &more);
    }
    it->lpVtbl->Release(it);
    entries->lpVtbl->Release(entries);
    return chosen;
}

/* Waits for an operation answering a Result and prints it; answers whether it succeeded. */
static int finish(const char* what, IAsyncOperation_Corvane_Result* operation) {
    IAsyncInfo* info = NULL;
    Corvane_Result result = {0};
    int succeeded = 0;
    operation->lpVtbl->QueryInterface(operation, &IID_IAsyncInfo, (void**)&info);
    if (wait_for(info) == AsyncStatus_Completed &&
        operation->lpVtbl->GetResults(operation, &result) == S_OK) {
        succeeded = print_result(what, &result);
    } else {
        printf("example: %s did not complete\n", what);
    }
    info->lpVtbl->Release(info);
    operation->lpVtbl->Release(operation);
    return succeeded;
}

static int run(Corvane_IUSBClass* usb, const char* wanted, const char* line) {
    IAsyncOperation_IMap_String_DeviceInformation* listing = NULL;
    IAsyncInfo* info = NULL;
    IMap_String_DeviceInformation* map = NULL;
    if (usb->lpVtbl->GetDeviceList(usb, &listing) != S_OK) {
        return 1;
    }
    listing->lpVtbl->QueryInterface(listing, &IID_IAsyncInfo, (void**)&info);
    const AsyncStatus listed = wait_for(info);
    info->lpVtbl->Release(info);
    if (listed != AsyncStatus_Completed || listing->lpVtbl->GetResults(listing, &map) != S_OK) {
        listing->lpVtbl->Release(listing);
        fprintf(stderr, "example: the listing failed\n");
        return 1;
    }
    listing->lpVtbl->Release(listing);
    uint32_t size = 0;
    map->lpVtbl->get_Size(map, &size);
    printf("example: %u serial port(s)\n", size);
    IDeviceInformation* device = choose(map, wanted);
    map->lpVtbl->Release(map);
    if (device == NULL) {
        fprintf(stderr, "example: no such port\n");
        return 4;
    }

    Corvane_Result result = {0};
    usb->lpVtbl->RegisterReadCallback(usb, &read_callback, &result);
    print_result("read callback", &result);
    usb->lpVtbl->RegisterDeviceRemovedCallback(usb, &removed_callback);

    IAsyncOperation_Corvane_Result* operation = NULL;
    const HRESULT started = usb->lpVtbl->ConnectToDevice(usb, device, &operation);
    device->lpVtbl->Release(device);
    if (started != S_OK || !finish("connect", operation)) {
        return 1;
    }
    HSTRING data = make_text(line);
    const HRESULT writing = usb->lpVtbl->Write(usb, data, &operation);
    WindowsDeleteString(data);
    if (writing != S_OK || !finish("write", operation)) {
        return 1;
    }
    pump(1500, &removed);

    /* Every disconnection, the one an unplug makes included, removes the read callback: a host
     * that connects again registers it again. */
    if (atomic_load(&removed)) {
        printf("example: the device was removed\n");
        return 3;
    }
    usb->lpVtbl->DisconnectDevice(usb, &result);
    print_result("disconnect", &result);
    return atomic_load(&lines) > 0 ? 0 : 1;
}

int main(int argc, char** argv) {
    void* library = dlopen(CORVANE_COMPONENT_LIBRARY_NAME, RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "example: %s\n", dlerror());
        return 1;
    }
    PFN_DllGetActivationFactory get_factory;
    *(void**)&get_factory = dlsym(library, "DllGetActivationFactory");
    static const char16_t class_name[] = u"Corvane.USB";
    HSTRING_HEADER header;
    HSTRING name = NULL;
    IActivationFactory* factory = NULL;
    Corvane_IUSBStatic* statics = NULL;
    Corvane_IUSBClass* usb = NULL;
    if (get_factory == NULL ||
        WindowsCreateStringReference(class_name, 11, &header, &name) != S_OK ||
        get_factory(name, &factory) != S_OK ||
        factory->lpVtbl->QueryInterface(factory, &IID_Corvane_IUSBStatic, (void**)&statics) !=
            S_OK ||
        statics->lpVtbl->get_Current(statics, &usb) != S_OK) {
        fprintf(stderr, "example: Corvane.USB cannot be activated\n");
        return 1;
    }
    /* This thread becomes the user-interface thread: callbacks arrive here while it pumps. */
    if (CorvaneMainViewCreate() != S_OK) {
        fprintf(stderr, "example: no main view\n");
        return 1;
    }
    const int status = run(usb, argc > 1 ? argv[1] : NULL, argc > 2 ? argv[2] : "ping");
    usb->lpVtbl->Release(usb);
    statics->lpVtbl->Release(statics);
    factory->lpVtbl->Release(factory);
    CorvaneMainViewClose();
    return status;
}
