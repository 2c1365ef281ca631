/* A host of Corvane with its own event loop, GLib's main loop: the main view's descriptor is one
 * more source of the loop, and the component's operations report their end to the loop instead
 * of being waited on. The program lists the ports, connects to the first one, sends a line,
 * prints the first line that comes back, disconnects and quits.
 *
 *   example_glib_host [LINE]
 *
 * The main view's descriptor is readable while work is queued for the view (the read and removal
 * callbacks, and the component's own continuations); the loop then runs that work with
 * CorvaneMainViewProcessQueued, on the loop's thread. An operation's completion handler runs on
 * whichever thread finishes the operation, so it only hands the next step to the loop
 * (g_main_context_invoke). */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <glib-unix.h>
#include <glib.h>

#include <corvane/corvane.h>

#ifndef CORVANE_COMPONENT_LIBRARY_NAME
#define CORVANE_COMPONENT_LIBRARY_NAME "libcorvane.so.0"
#endif

static GMainLoop* loop;
static Corvane_IUSBClass* usb;
static IAsyncOperation_IMap_String_DeviceInformation* listing;
static IAsyncOperation_Corvane_Result* pending;
static const char* line_to_send = "ping";
static int exit_status = 1;

static void print_text(HSTRING text) {
    uint32_t length = 0;
    const char16_t* chars = WindowsGetStringRawBuffer(text, &length);
    for (uint32_t i = 0; i < length; ++i) {
        putchar(chars[i] < 0x100 ? (int)chars[i] : '?');
    }
}

/* Prints the Result of the finished operation `pending`, releases it; answers its success. */
static int take_pending(const char* what) {
    Corvane_Result result = {0};
    const int answered = pending->lpVtbl->GetResults(pending, &result) == S_OK;
    pending->lpVtbl->Release(pending);
    pending = NULL;
    printf("glib example: %s: ", what);
    print_text(result.Payload);
    putchar('\n');
    WindowsDeleteString(result.Payload);
    return answered && result.Status == Corvane_Status_Success;
}

static void quit(int status) {
    exit_status = status;
    g_main_loop_quit(loop);
}

/* ---- COM objects with a static lifetime: their reference counts do not matter ---- */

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
#define STATIC_COUNT(Interface)                            \
    static uint32_t Interface##_add_ref(Interface* This) { \
        (void)This;                                        \
        return 2;                                          \
    }                                                      \
    static uint32_t Interface##_release(Interface* This) { \
        (void)This;                                        \
        return 1;                                          \
    }
STATIC_COUNT(Corvane_ReadCallback)
STATIC_COUNT(Corvane_DeviceRemovedCallback)
STATIC_COUNT(AsyncOperationCompletedHandler_Corvane_Result)
STATIC_COUNT(AsyncOperationCompletedHandler_IMap_String_DeviceInformation)

/* The read callback: runs on the loop's thread, from the main view's source. */
static HRESULT read_query(Corvane_ReadCallback* This, const GUID* iid, void** object) {
    return answer_interface(This, iid, &IID_Corvane_ReadCallback, object);
}
/* Disconnecting removes the read callback; so does the disconnection an unplug makes. */
static gboolean disconnect(gpointer unused) {
    (void)unused;
    Corvane_Result result = {0};
    usb->lpVtbl->DisconnectDevice(usb, &result);
    printf("glib example: disconnect: ");
    print_text(result.Payload);
    putchar('\n');
    WindowsDeleteString(result.Payload);
    quit(result.Status == Corvane_Status_Success ? 0 : 1);
    return G_SOURCE_REMOVE;
}
static HRESULT read_invoke(Corvane_ReadCallback* This, HSTRING line) {
    (void)This;
    static int received = 0;
    printf("glib example: received \"");
    print_text(line);
    printf("\"\n");
    if (!received++) {
        g_idle_add(disconnect, NULL); /* after this callback has returned */
    }
    return S_OK;
}
static const Corvane_ReadCallbackVtbl read_vtbl = {read_query, Corvane_ReadCallback_add_ref,
                                                   Corvane_ReadCallback_release, read_invoke};
static Corvane_ReadCallback read_callback = {&read_vtbl};

static HRESULT removed_query(Corvane_DeviceRemovedCallback* This, const GUID* iid, void** object) {
    return answer_interface(This, iid, &IID_Corvane_DeviceRemovedCallback, object);
}
static HRESULT removed_invoke(Corvane_DeviceRemovedCallback* This) {
    (void)This;
    printf("glib example: the device was removed\n");
    quit(3);
    return S_OK;
}
static const Corvane_DeviceRemovedCallbackVtbl removed_vtbl = {
    removed_query, Corvane_DeviceRemovedCallback_add_ref, Corvane_DeviceRemovedCallback_release,
    removed_invoke};
static Corvane_DeviceRemovedCallback removed_callback = {&removed_vtbl};

/* A completion handler that hands `step` to the loop. One object per kind of operation; each
 * kind has one operation in flight at a time here. */
static gboolean (*result_step)(gpointer);

static HRESULT result_query(AsyncOperationCompletedHandler_Corvane_Result* This, const GUID* iid,
                            void** object) {
    return answer_interface(This, iid, &IID_AsyncOperationCompletedHandler_Corvane_Result, object);
}
static HRESULT result_invoke(AsyncOperationCompletedHandler_Corvane_Result* This,
                             IAsyncOperation_Corvane_Result* operation, AsyncStatus status) {
    (void)This;
    (void)operation;
    (void)status;
    g_main_context_invoke(NULL, result_step, NULL);
    return S_OK;
}
static const AsyncOperationCompletedHandler_Corvane_ResultVtbl result_vtbl = {
    result_query, AsyncOperationCompletedHandler_Corvane_Result_add_ref,
    AsyncOperationCompletedHandler_Corvane_Result_release, result_invoke};
static AsyncOperationCompletedHandler_Corvane_Result result_handler = {&result_vtbl};

static gboolean listed(gpointer unused);

static HRESULT listing_query(AsyncOperationCompletedHandler_IMap_String_DeviceInformation* This,
                             const GUID* iid, void** object) {
    return answer_interface(
        This, iid, &IID_AsyncOperationCompletedHandler_IMap_String_DeviceInformation, object);
}
static HRESULT listing_invoke(AsyncOperationCompletedHandler_IMap_String_DeviceInformation* This,
                              IAsyncOperation_IMap_String_DeviceInformation* operation,
                              AsyncStatus status) {
    (void)This;
    (void)operation;
    (void)status;
    g_main_context_invoke(NULL, listed, NULL);
    return S_OK;
}
static const AsyncOperationCompletedHandler_IMap_String_DeviceInformationVtbl listing_vtbl = {
    listing_query, AsyncOperationCompletedHandler_IMap_String_DeviceInformation_add_ref,
    AsyncOperationCompletedHandler_IMap_String_DeviceInformation_release, listing_invoke};
static AsyncOperationCompletedHandler_IMap_String_DeviceInformation listing_handler = {
    &listing_vtbl};

/* ---- the steps, each on the loop's thread ---- */

/* Starts `operation` (already in `pending`) and has `next` run when it ends. */
static void then(gboolean (*next)(gpointer)) {
    result_step = next;
    pending->lpVtbl->put_Completed(pending, &result_handler);
}

static gboolean written(gpointer unused) {
    (void)unused;
    if (!take_pending("write")) {
        quit(1);
    }
    return G_SOURCE_REMOVE; /* the reply comes to the read callback */
}

static gboolean connected(gpointer unused) {
    (void)unused;
    if (!take_pending("connect")) {
        quit(1);
        return G_SOURCE_REMOVE;
    }
    HSTRING data = NULL;
    char16_t chars[256];
    const size_t length = strlen(line_to_send) < 256 ? strlen(line_to_send) : 256;
    for (size_t i = 0; i < length; ++i) {
        chars[i] = (unsigned char)line_to_send[i];
    }
    WindowsCreateString(chars, (uint32_t)length, &data);
    const HRESULT started = usb->lpVtbl->Write(usb, data, &pending);
    WindowsDeleteString(data);
    if (started != S_OK) {
        quit(1);
        return G_SOURCE_REMOVE;
    }
    then(written);
    return G_SOURCE_REMOVE;
}

static gboolean listed(gpointer unused) {
    (void)unused;
    IMap_String_DeviceInformation* map = NULL;
    IIterable_IKeyValuePair_String_DeviceInformation* entries = NULL;
    IIterator_IKeyValuePair_String_DeviceInformation* first = NULL;
    IKeyValuePair_String_DeviceInformation* entry = NULL;
    IDeviceInformation* device = NULL;
    uint32_t size = 0;
    const HRESULT answered = listing->lpVtbl->GetResults(listing, &map);
    listing->lpVtbl->Release(listing);
    listing = NULL;
    if (answered != S_OK) {
        fprintf(stderr, "glib example: the listing failed\n");
        quit(1);
        return G_SOURCE_REMOVE;
    }
    map->lpVtbl->get_Size(map, &size);
    printf("glib example: %u serial port(s)\n", size);
    if (size > 0 &&
        map->lpVtbl->QueryInterface(map, &IID_IIterable_IKeyValuePair_String_DeviceInformation,
                                    (void**)&entries) == S_OK &&
        entries->lpVtbl->First(entries, &first) == S_OK &&
        first->lpVtbl->get_Current(first, &entry) == S_OK) {
        entry->lpVtbl->get_Value(entry, &device);
        entry->lpVtbl->Release(entry);
    }
    if (first != NULL) {
        first->lpVtbl->Release(first);
    }
    if (entries != NULL) {
        entries->lpVtbl->Release(entries);
    }
    map->lpVtbl->Release(map);
    if (device == NULL) {
        fprintf(stderr, "glib example: no port\n");
        quit(4);
        return G_SOURCE_REMOVE;
    }
    /* Registered before each connection: a disconnection removes the read callback. */
    Corvane_Result result = {0};
    usb->lpVtbl->RegisterReadCallback(usb, &read_callback, &result);
    WindowsDeleteString(result.Payload);
    usb->lpVtbl->RegisterDeviceRemovedCallback(usb, &removed_callback);
    const HRESULT started = usb->lpVtbl->ConnectToDevice(usb, device, &pending);
    device->lpVtbl->Release(device);
    if (started != S_OK) {
        quit(1);
        return G_SOURCE_REMOVE;
    }
    then(connected);
    return G_SOURCE_REMOVE;
}

static gboolean start(gpointer unused) {
    (void)unused;
    if (usb->lpVtbl->GetDeviceList(usb, &listing) != S_OK) {
        quit(1);
        return G_SOURCE_REMOVE;
    }
    listing->lpVtbl->put_Completed(listing, &listing_handler);
    return G_SOURCE_REMOVE;
}

/* The main view's source: its queued work runs here. */
static gboolean view_ready(gint fd, GIOCondition condition, gpointer unused) {
    (void)fd;
    (void)condition;
    (void)unused;
    CorvaneMainViewProcessQueued(NULL);
    return G_SOURCE_CONTINUE;
}

static guint deadline;

static gboolean give_up(gpointer unused) {
    (void)unused;
    deadline = 0;
    fprintf(stderr, "glib example: no reply within 10 s\n");
    quit(1);
    return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
    if (argc > 1) {
        line_to_send = argv[1];
    }
    void* library = dlopen(CORVANE_COMPONENT_LIBRARY_NAME, RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "glib example: %s\n", dlerror());
        return 1;
    }
    PFN_DllGetActivationFactory get_factory;
    *(void**)&get_factory = dlsym(library, "DllGetActivationFactory");
    static const char16_t class_name[] = u"Corvane.USB";
    HSTRING_HEADER header;
    HSTRING name = NULL;
    IActivationFactory* factory = NULL;
    Corvane_IUSBStatic* statics = NULL;
    if (get_factory == NULL ||
        WindowsCreateStringReference(class_name, 11, &header, &name) != S_OK ||
        get_factory(name, &factory) != S_OK ||
        factory->lpVtbl->QueryInterface(factory, &IID_Corvane_IUSBStatic, (void**)&statics) !=
            S_OK ||
        statics->lpVtbl->get_Current(statics, &usb) != S_OK) {
        fprintf(stderr, "glib example: Corvane.USB cannot be activated\n");
        return 1;
    }
    /* The loop's thread is the main view's thread. */
    int fd = -1;
    if (CorvaneMainViewCreate() != S_OK || CorvaneMainViewGetWaitHandle(&fd) != S_OK) {
        fprintf(stderr, "glib example: no main view\n");
        return 1;
    }
    loop = g_main_loop_new(NULL, FALSE);
    const guint view_source = g_unix_fd_add(fd, G_IO_IN, view_ready, NULL);
    deadline = g_timeout_add_seconds(10, give_up, NULL);

    /* The first step runs in the loop, as every later one does. */
    g_idle_add(start, NULL);
    g_main_loop_run(loop);

    if (deadline != 0) {
        g_source_remove(deadline);
    }
    g_source_remove(view_source);
    g_main_loop_unref(loop);
    usb->lpVtbl->Release(usb);
    statics->lpVtbl->Release(statics);
    factory->lpVtbl->Release(factory);
    CorvaneMainViewClose();
    return exit_status;
}
