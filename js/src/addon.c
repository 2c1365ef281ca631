/* Corvane for Node.js: the native half of the package, a Node-API addon over Corvane's binary
 * interface.
 *
 * The two libraries are loaded with dlopen by the paths the JavaScript half found (the platform
 * library with its symbols global, as the component library resolves them against it). The main
 * view is created on Node's main thread, and its wait handle is watched by a uv_poll_t of Node's
 * own loop: when it is readable, the queued work runs here, and with it the read and removal
 * callbacks. The poll handle is unreferenced except while an operation is pending or a connection
 * is open (the JavaScript half counts connections with hold()), so a script with nothing of either
 * ends as Node scripts do.
 *
 * Completion handlers run on the thread that finishes the operation: on the main thread they
 * settle the promise at once; on a worker thread of the component they queue it and wake the
 * loop through an unreferenced uv_async_t. Host objects the component releases on another thread
 * are freed the same way, since their references into JavaScript may only be dropped on the
 * main thread.
 */
#include <dlfcn.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <node_api.h>
#include <uv.h>

#include <corvane/corvane.h>

/* ---- The platform library's functions, found with dlsym ---------------------------------- */

static struct {
    HRESULT (*CreateString)(const char16_t*, uint32_t, HSTRING*);
    HRESULT (*DeleteString)(HSTRING);
    const char16_t* (*RawBuffer)(HSTRING, uint32_t*);
    HRESULT (*GetLastError)(HRESULT*, HSTRING*);
    HRESULT (*ViewCreate)(void);
    HRESULT (*ViewGetWaitHandle)(int*);
    HRESULT (*ViewProcessQueued)(uint32_t*);
    HRESULT (*ViewClose)(void);
    PFN_DllGetActivationFactory GetFactory;
} abi;

/* ---- The process's one binding ----------------------------------------------------------- */

typedef struct HostObject HostObject;
typedef struct Instance Instance;

static struct {
    napi_env env; /* the main thread's; null until init and after teardown */
    pthread_t thread;
    IActivationFactory* factory;
    Corvane_IUSBStatic* statics;
    int view_open;
    uv_poll_t poll;
    uv_async_t wake;
    int holds; /* pending operations and open connections */
    napi_ref make_result, make_error, make_device, resource;
    napi_async_context context;
    pthread_mutex_t lock;
    int alive;           /* under lock: whether the queues below may still be handed to the loop */
    HostObject* settled; /* under lock: handlers invoked on another thread */
    HostObject* dead;    /* under lock: host objects released on another thread */
    Instance* instances;
    atomic_long live_objects;
    long live_interfaces; /* main thread only: instances and device records held */
} B = {.lock = PTHREAD_MUTEX_INITIALIZER};

static int on_main_thread(void) {
    return B.env != NULL && pthread_equal(pthread_self(), B.thread);
}

/* Keeps the loop alive while anything is pending or connected, and lets it end otherwise. */
static void hold(int delta) {
    B.holds += delta;
    if (!B.view_open) {
        return;
    }
    if (B.holds > 0) {
        uv_ref((uv_handle_t*)&B.poll);
    } else {
        uv_unref((uv_handle_t*)&B.poll);
    }
}

/* ---- Converting values ------------------------------------------------------------------- */

static napi_value text_value(napi_env env, HSTRING text) {
    uint32_t length = 0;
    const char16_t* chars = abi.RawBuffer(text, &length);
    napi_value out;
    napi_create_string_utf16(env, chars, length, &out);
    return out;
}

/* The text of a JavaScript string as a new handle; E_OUTOFMEMORY or E_INVALIDARG. */
static HRESULT new_text(napi_env env, napi_value value, HSTRING* out) {
    size_t length = 0;
    *out = NULL;
    if (napi_get_value_string_utf16(env, value, NULL, 0, &length) != napi_ok) {
        return E_INVALIDARG;
    }
    char16_t* chars = malloc((length + 1) * sizeof(char16_t));
    if (chars == NULL) {
        return E_OUTOFMEMORY;
    }
    napi_get_value_string_utf16(env, value, chars, length + 1, &length);
    const HRESULT hr = abi.CreateString(chars, (uint32_t)length, out);
    free(chars);
    return hr;
}

static napi_value call_helper(napi_env env, napi_ref helper, size_t argc, napi_value* argv) {
    napi_value function, undefined, out = NULL;
    napi_get_reference_value(env, helper, &function);
    napi_get_undefined(env, &undefined);
    napi_call_function(env, undefined, function, argc, argv, &out);
    return out;
}

/* The JavaScript Error of a failure: its code and the message recorded for it. */
static napi_value failure_value(napi_env env, HRESULT code) {
    HRESULT recorded = 0;
    HSTRING message = NULL;
    napi_value argv[2];
    if (abi.GetLastError(&recorded, &message) != S_OK || recorded != code) {
        abi.DeleteString(message);
        message = NULL;
    }
    napi_create_int32(env, code, &argv[0]);
    argv[1] = text_value(env, message);
    abi.DeleteString(message);
    return call_helper(env, B.make_error, 2, argv);
}

static napi_value throw_failure(napi_env env, HRESULT code) {
    napi_throw(env, failure_value(env, code));
    return NULL;
}

/* Takes the record: answers the JavaScript Result and deletes the payload. */
static napi_value result_value(napi_env env, Corvane_Result* result) {
    napi_value argv[2];
    napi_create_int32(env, result->Status, &argv[0]);
    argv[1] = text_value(env, result->Payload);
    abi.DeleteString(result->Payload);
    result->Payload = NULL;
    return call_helper(env, B.make_result, 2, argv);
}

/* ---- Host objects: callbacks and completion handlers ------------------------------------- */

enum Kind { ReadLines, Removed, ResultHandler, MapHandler };

struct HostObject {
    const void* vtbl;
    atomic_uint refs;
    enum Kind kind;
    napi_ref function;      /* ReadLines and Removed: the JavaScript function called */
    napi_deferred deferred; /* handlers: the promise settled */
    void* operation;        /* handlers: the operation, with a reference of ours */
    HostObject* next;
};

static const GUID* own_iid(enum Kind kind) {
    switch (kind) {
        case ReadLines:
            return &IID_Corvane_ReadLinesCallback;
        case Removed:
            return &IID_Corvane_DeviceRemovedCallback;
        case ResultHandler:
            return &IID_AsyncOperationCompletedHandler_Corvane_Result;
        default:
            return &IID_AsyncOperationCompletedHandler_IMap_String_DeviceInformation;
    }
}

static void destroy(HostObject* h) {
    if (h->function != NULL && B.env != NULL) {
        napi_delete_reference(B.env, h->function);
    }
    free(h);
    atomic_fetch_sub(&B.live_objects, 1);
}

static HRESULT host_query(HostObject* h, const GUID* iid, void** object) {
    if (object == NULL) {
        return E_POINTER;
    }
    if (iid != NULL &&
        (CorvaneIsEqualGuid(iid, &IID_IUnknown) || CorvaneIsEqualGuid(iid, &IID_IAgileObject) ||
         CorvaneIsEqualGuid(iid, own_iid(h->kind)))) {
        atomic_fetch_add(&h->refs, 1);
        *object = h;
        return S_OK;
    }
    *object = NULL;
    return E_NOINTERFACE;
}

static uint32_t host_add_ref(HostObject* h) {
    return atomic_fetch_add(&h->refs, 1) + 1;
}

static uint32_t host_release(HostObject* h) {
    const uint32_t left = atomic_fetch_sub(&h->refs, 1) - 1;
    if (left != 0) {
        return left;
    }
    if (on_main_thread()) {
        destroy(h);
        return 0;
    }
    /* Its reference into JavaScript is dropped on the main thread. */
    pthread_mutex_lock(&B.lock);
    if (B.alive) {
        h->next = B.dead;
        B.dead = h;
        uv_async_send(&B.wake);
        pthread_mutex_unlock(&B.lock);
        return 0;
    }
    pthread_mutex_unlock(&B.lock);
    h->function = NULL;
    destroy(h);
    return 0;
}

#define HOST_UNKNOWN(Type)                                                 \
    static HRESULT Type##_query(Type* This, const GUID* iid, void** out) { \
        return host_query((HostObject*)This, iid, out);                    \
    }                                                                      \
    static uint32_t Type##_add_ref(Type* This) {                           \
        return host_add_ref((HostObject*)This);                            \
    }                                                                      \
    static uint32_t Type##_release(Type* This) {                           \
        return host_release((HostObject*)This);                            \
    }

HOST_UNKNOWN(Corvane_ReadLinesCallback)
HOST_UNKNOWN(Corvane_DeviceRemovedCallback)
HOST_UNKNOWN(AsyncOperationCompletedHandler_Corvane_Result)
HOST_UNKNOWN(AsyncOperationCompletedHandler_IMap_String_DeviceInformation)

/* A call into JavaScript from the main view's work. An exception the function lets escape is
 * cleared here (the JavaScript half reports its callbacks' own): a failure code would end the
 * delivery of lines. */
static void call_function(napi_ref function, size_t argc, napi_value* argv) {
    napi_env env = B.env;
    napi_value fn, undefined, ignored;
    napi_get_reference_value(env, function, &fn);
    napi_get_undefined(env, &undefined);
    if (napi_call_function(env, undefined, fn, argc, argv, &ignored) == napi_pending_exception) {
        napi_value exception;
        napi_get_and_clear_last_exception(env, &exception);
    }
}

/* The lines of one delivery, each followed by a line feed, in one string: one call into
 * JavaScript a delivery, not one a line. */
static HRESULT lines_invoke(Corvane_ReadLinesCallback* This, HSTRING lines, uint32_t count) {
    HostObject* h = (HostObject*)This;
    if (!on_main_thread() || h->function == NULL) {
        return S_OK;
    }
    napi_value argv[2];
    argv[0] = text_value(B.env, lines);
    napi_create_uint32(B.env, count, &argv[1]);
    call_function(h->function, 2, argv);
    return S_OK;
}

static HRESULT removed_invoke(Corvane_DeviceRemovedCallback* This) {
    HostObject* h = (HostObject*)This;
    if (on_main_thread() && h->function != NULL) {
        call_function(h->function, 0, NULL);
    }
    return S_OK;
}

static const Corvane_ReadLinesCallbackVtbl lines_vtbl = {
    Corvane_ReadLinesCallback_query, Corvane_ReadLinesCallback_add_ref,
    Corvane_ReadLinesCallback_release, lines_invoke};
static const Corvane_DeviceRemovedCallbackVtbl removed_vtbl = {
    Corvane_DeviceRemovedCallback_query, Corvane_DeviceRemovedCallback_add_ref,
    Corvane_DeviceRemovedCallback_release, removed_invoke};

static HostObject* new_host_object(enum Kind kind, const void* vtbl) {
    HostObject* h = calloc(1, sizeof *h);
    if (h == NULL) {
        return NULL;
    }
    h->vtbl = vtbl;
    h->kind = kind;
    atomic_init(&h->refs, 1);
    atomic_fetch_add(&B.live_objects, 1);
    return h;
}

/* ---- Device records ---------------------------------------------------------------------- */

static void release_device(napi_env env, void* data, void* hint) {
    (void)env;
    (void)hint;
    IDeviceInformation* device = data;
    device->lpVtbl->Release(device);
    B.live_interfaces--;
}

/* The collections' iterables, iterators and key/value pairs lay their slots out alike whatever
 * their element types (6: First, get_Current, get_Key; 7: get_HasCurrent, get_Value; 8:
 * MoveNext), and each writes its answer through one pointer: one walk serves them all, as the
 * binary interface is defined by its slots. */
typedef struct Collection Collection;
typedef struct CollectionVtbl {
    HRESULT (*QueryInterface)(Collection* This, const GUID* iid, void** object);
    uint32_t (*AddRef)(Collection* This);
    uint32_t (*Release)(Collection* This);
    void* inspectable[3];
    HRESULT (*slot6)(Collection* This, void* answer);
    HRESULT (*slot7)(Collection* This, void* answer);
    HRESULT (*slot8)(Collection* This, void* answer);
} CollectionVtbl;
struct Collection {
    const CollectionVtbl* lpVtbl;
};

/* Calls each(env, out, key, value) for every pair of `collection` (which answers the iterable
 * `iid`), in order; `each` takes the value, a new string handle or a counted reference. */
static void walk(napi_env env, void* collection, const GUID* iid, napi_value out,
                 void (*each)(napi_env, napi_value, HSTRING, void*)) {
    Collection* entries = NULL;
    Collection* at = NULL;
    Collection* c = collection;
    if (c != NULL && c->lpVtbl->QueryInterface(c, iid, (void**)&entries) == S_OK &&
        entries->lpVtbl->slot6(entries, &at) == S_OK) {
        uint8_t has = 0;
        at->lpVtbl->slot7(at, &has);
        while (has) {
            Collection* pair = NULL;
            if (at->lpVtbl->slot6(at, &pair) != S_OK) {
                break;
            }
            HSTRING key = NULL;
            void* value = NULL;
            pair->lpVtbl->slot6(pair, &key);
            pair->lpVtbl->slot7(pair, &value);
            pair->lpVtbl->Release(pair);
            each(env, out, key, value);
            abi.DeleteString(key);
            if (at->lpVtbl->slot8(at, &has) != S_OK) {
                break;
            }
        }
    }
    if (at != NULL) {
        at->lpVtbl->Release(at);
    }
    if (entries != NULL) {
        entries->lpVtbl->Release(entries);
    }
}

static void add_property(napi_env env, napi_value out, HSTRING key, void* value) {
    napi_set_property(env, out, text_value(env, key), text_value(env, value));
    abi.DeleteString(value);
}

static napi_value properties_value(napi_env env, IDeviceInformation* device) {
    napi_value out;
    napi_create_object(env, &out);
    IMapView_String_String* view = NULL;
    if (device->lpVtbl->get_Properties(device, &view) == S_OK && view != NULL) {
        walk(env, view, &IID_IIterable_IKeyValuePair_String_String, out, add_property);
        view->lpVtbl->Release(view);
    }
    return out;
}

/* Takes the reference: answers makeDevice(id, name, properties, handle), or null. */
static napi_value device_value(napi_env env, IDeviceInformation* device) {
    napi_value argv[4];
    if (device == NULL) {
        napi_value null;
        napi_get_null(env, &null);
        return null;
    }
    HSTRING id = NULL, name = NULL;
    device->lpVtbl->get_Id(device, &id);
    device->lpVtbl->get_Name(device, &name);
    argv[0] = text_value(env, id);
    argv[1] = text_value(env, name);
    abi.DeleteString(id);
    abi.DeleteString(name);
    argv[2] = properties_value(env, device);
    B.live_interfaces++;
    napi_create_external(env, device, release_device, NULL, &argv[3]);
    return call_helper(env, B.make_device, 4, argv);
}

static void add_device(napi_env env, napi_value out, HSTRING key, void* device) {
    napi_value set, ignored;
    napi_get_named_property(env, out, "set", &set);
    napi_value argv[2] = {text_value(env, key), device_value(env, device)};
    napi_call_function(env, out, set, 2, argv, &ignored);
}

/* The device map as a JavaScript Map, in the component's order. */
static napi_value map_value(napi_env env, IMap_String_DeviceInformation* map) {
    napi_value global, map_class, out;
    napi_get_global(env, &global);
    napi_get_named_property(env, global, "Map", &map_class);
    napi_new_instance(env, map_class, 0, NULL, &out);
    walk(env, map, &IID_IIterable_IKeyValuePair_String_DeviceInformation, out, add_device);
    return out;
}

/* ---- Operations -------------------------------------------------------------------------- */

/* On the main thread: settles the handler's promise from its operation, and lets both go. */
static void settle(HostObject* h) {
    napi_env env = B.env;
    napi_value value;
    HRESULT hr;
    if (h->kind == ResultHandler) {
        IAsyncOperation_Corvane_Result* op = h->operation;
        Corvane_Result result = {0, NULL};
        hr = op->lpVtbl->GetResults(op, &result);
        value = hr == S_OK ? result_value(env, &result) : failure_value(env, hr);
        op->lpVtbl->Release(op);
    } else {
        IAsyncOperation_IMap_String_DeviceInformation* op = h->operation;
        IMap_String_DeviceInformation* map = NULL;
        hr = op->lpVtbl->GetResults(op, &map);
        value = hr == S_OK ? map_value(env, map) : failure_value(env, hr);
        if (map != NULL) {
            map->lpVtbl->Release(map);
        }
        op->lpVtbl->Release(op);
    }
    h->operation = NULL;
    if (hr == S_OK) {
        napi_resolve_deferred(env, h->deferred, value);
    } else {
        napi_reject_deferred(env, h->deferred, value);
    }
    h->deferred = NULL;
    hold(-1);
}

static void completed(HostObject* h) {
    if (h->deferred == NULL) {
        return; /* settled already */
    }
    if (on_main_thread()) {
        settle(h);
        return;
    }
    pthread_mutex_lock(&B.lock);
    if (B.alive) {
        host_add_ref(h);
        h->next = B.settled;
        B.settled = h;
        uv_async_send(&B.wake);
    }
    pthread_mutex_unlock(&B.lock);
}

/* A completion handler's Invoke and table, for one instantiation of the operation. */
#define COMPLETION_HANDLER(Handler, Operation, name)                                 \
    static HRESULT name##_invoke(Handler* This, Operation* op, AsyncStatus status) { \
        (void)op;                                                                    \
        (void)status;                                                                \
        completed((HostObject*)This);                                                \
        return S_OK;                                                                 \
    }                                                                                \
    static const Handler##Vtbl name##_vtbl = {Handler##_query, Handler##_add_ref,    \
                                              Handler##_release, name##_invoke};

COMPLETION_HANDLER(AsyncOperationCompletedHandler_Corvane_Result, IAsyncOperation_Corvane_Result,
                   result)
COMPLETION_HANDLER(AsyncOperationCompletedHandler_IMap_String_DeviceInformation,
                   IAsyncOperation_IMap_String_DeviceInformation, map)

/* Answers a promise of the operation's answer; takes the operation's reference. */
static napi_value promise_of(napi_env env, void* operation, enum Kind kind) {
    napi_value promise;
    HostObject* h = new_host_object(
        kind, kind == ResultHandler ? (const void*)&result_vtbl : (const void*)&map_vtbl);
    if (h == NULL) {
        ((IUnknown*)operation)->lpVtbl->Release((IUnknown*)operation);
        return throw_failure(env, E_OUTOFMEMORY);
    }
    napi_create_promise(env, &h->deferred, &promise);
    h->operation = operation;
    hold(1);
    HRESULT hr;
    if (kind == ResultHandler) {
        IAsyncOperation_Corvane_Result* op = operation;
        hr = op->lpVtbl->put_Completed(op, (AsyncOperationCompletedHandler_Corvane_Result*)h);
    } else {
        IAsyncOperation_IMap_String_DeviceInformation* op = operation;
        hr = op->lpVtbl->put_Completed(
            op, (AsyncOperationCompletedHandler_IMap_String_DeviceInformation*)h);
    }
    if (hr != S_OK && h->deferred != NULL) {
        ((IUnknown*)operation)->lpVtbl->Release((IUnknown*)operation);
        h->operation = NULL;
        napi_reject_deferred(env, h->deferred, failure_value(env, hr));
        h->deferred = NULL;
        hold(-1);
    }
    host_release(h);
    return promise;
}

/* ---- The main view and the loop ---------------------------------------------------------- */

/* Runs a piece of the loop's work as Node runs callbacks: with the handle scope and the
 * callback scope that make promise reactions and nextTick run once it is done. */
static void in_callback_scope(void (*work)(void)) {
    napi_env env = B.env;
    napi_handle_scope handles;
    napi_callback_scope scope;
    napi_value resource;
    napi_open_handle_scope(env, &handles);
    napi_get_reference_value(env, B.resource, &resource);
    napi_open_callback_scope(env, resource, B.context, &scope);
    work();
    napi_close_callback_scope(env, scope);
    napi_close_handle_scope(env, handles);
}

static void run_queued(void) {
    abi.ViewProcessQueued(NULL);
}

static void on_view_ready(uv_poll_t* poll, int status, int events) {
    (void)poll;
    (void)status;
    (void)events;
    if (B.env != NULL && B.view_open) {
        in_callback_scope(run_queued);
    }
}

static void run_woken(void) {
    pthread_mutex_lock(&B.lock);
    HostObject* settled = B.settled;
    HostObject* dead = B.dead;
    B.settled = B.dead = NULL;
    pthread_mutex_unlock(&B.lock);
    /* Oldest first, as they were queued. */
    HostObject* ordered = NULL;
    while (settled != NULL) {
        HostObject* next = settled->next;
        settled->next = ordered;
        ordered = settled;
        settled = next;
    }
    while (ordered != NULL) {
        HostObject* next = ordered->next;
        if (ordered->deferred != NULL) {
            settle(ordered);
        }
        host_release(ordered);
        ordered = next;
    }
    while (dead != NULL) {
        HostObject* next = dead->next;
        destroy(dead);
        dead = next;
    }
}

static void on_wake(uv_async_t* async) {
    (void)async;
    if (B.env != NULL) {
        in_callback_scope(run_woken);
    }
}

/* Creates the main view on this thread and adds its wait handle to the loop, once. */
static HRESULT open_view(napi_env env) {
    if (B.view_open) {
        return S_OK;
    }
    HRESULT hr = abi.ViewCreate();
    int fd = -1;
    if (hr == S_OK) {
        hr = abi.ViewGetWaitHandle(&fd);
    }
    if (hr != S_OK) {
        return hr;
    }
    uv_loop_t* loop = NULL;
    napi_get_uv_event_loop(env, &loop);
    uv_poll_init(loop, &B.poll, fd);
    uv_poll_start(&B.poll, UV_READABLE, on_view_ready);
    B.view_open = 1;
    hold(0);
    return S_OK;
}

/* ---- Instances --------------------------------------------------------------------------- */

struct Instance {
    Corvane_IUSBClass* usb;
    int connected; /* a connection is open: it keeps the loop alive */
    Instance* next;
    Instance** link;
};

/* Clears the callbacks, disconnects and lets the instance go: a released instance frees its
 * port now, not when its last reference goes. */
static void release_instance(Instance* inst) {
    if (inst->usb == NULL) {
        return;
    }
    Corvane_IUSBClass* usb = inst->usb;
    inst->usb = NULL;
    if (inst->connected) {
        inst->connected = 0;
        hold(-1);
    }
    usb->lpVtbl->RegisterReadCallback(usb, NULL, NULL);
    usb->lpVtbl->RegisterDeviceRemovedCallback(usb, NULL);
    usb->lpVtbl->DisconnectDevice(usb, NULL);
    usb->lpVtbl->Release(usb);
    B.live_interfaces--;
    *inst->link = inst->next;
    if (inst->next != NULL) {
        inst->next->link = inst->link;
    }
}

static void finalize_instance(napi_env env, void* data, void* hint) {
    (void)env;
    (void)hint;
    release_instance(data);
    free(data);
}

static napi_value instance_value(napi_env env, Corvane_IUSBClass* usb) {
    Instance* inst = calloc(1, sizeof *inst);
    if (inst == NULL) {
        usb->lpVtbl->Release(usb);
        return throw_failure(env, E_OUTOFMEMORY);
    }
    inst->usb = usb;
    inst->next = B.instances;
    inst->link = &B.instances;
    if (B.instances != NULL) {
        B.instances->link = &inst->next;
    }
    B.instances = inst;
    B.live_interfaces++;
    napi_value out;
    napi_create_external(env, inst, finalize_instance, NULL, &out);
    return out;
}

/* ---- The functions the JavaScript half calls --------------------------------------------- */

#define ARGS(n)                     \
    size_t argc = n;                \
    napi_value argv[n > 0 ? n : 1]; \
    napi_get_cb_info(env, info, &argc, argv, NULL, NULL);

/* The arguments, the first of them an instance (usb): a member's call returns when it is not. */
#define USB_ARGS(n)                                \
    ARGS(n)                                        \
    Corvane_IUSBClass* usb = usb_of(env, argv[0]); \
    if (usb == NULL) {                             \
        return NULL;                               \
    }

static napi_value type_error(napi_env env, const char* message) {
    napi_throw_type_error(env, NULL, message);
    return NULL;
}

/* The instance behind the first argument; throws when it was released. */
static Corvane_IUSBClass* usb_of(napi_env env, napi_value value) {
    Instance* inst = NULL;
    if (napi_get_value_external(env, value, (void**)&inst) != napi_ok || inst == NULL) {
        type_error(env, "not a Corvane.USB instance");
        return NULL;
    }
    if (inst->usb == NULL) {
        napi_throw_error(env, "ERR_CORVANE_RELEASED", "this USB instance has been released");
        return NULL;
    }
    if (open_view(env) != S_OK) {
        throw_failure(env, E_ILLEGAL_METHOD_CALL);
        return NULL;
    }
    return inst->usb;
}

static int is_type(napi_env env, napi_value value, napi_valuetype type) {
    napi_valuetype actual;
    return napi_typeof(env, value, &actual) == napi_ok && actual == type;
}

static void* symbol(void* library, const char* name, int* missing) {
    void* found = dlsym(library, name);
    *missing |= found == NULL;
    return found;
}

static void teardown(void* unused);

/* init(platformPath, componentPath, makeResult, makeError, makeDevice) */
static napi_value js_init(napi_env env, napi_callback_info info) {
    ARGS(5)
    if (B.env != NULL) {
        napi_throw_error(env, "ERR_CORVANE_LOADED", "corvane is loaded already");
        return NULL;
    }
    char paths[2][4096];
    size_t length;
    for (int i = 0; i < 2; ++i) {
        if (napi_get_value_string_utf8(env, argv[i], paths[i], sizeof paths[i], &length) !=
            napi_ok) {
            return type_error(env, "library paths are strings");
        }
    }
    void* platform = dlopen(paths[0], RTLD_NOW | RTLD_GLOBAL);
    void* component = platform != NULL ? dlopen(paths[1], RTLD_NOW | RTLD_LOCAL) : NULL;
    if (component == NULL) {
        napi_throw_error(env, "ERR_CORVANE_LIBRARY", dlerror());
        return NULL;
    }
    int missing = 0;
    *(void**)&abi.CreateString = symbol(platform, "WindowsCreateString", &missing);
    *(void**)&abi.DeleteString = symbol(platform, "WindowsDeleteString", &missing);
    *(void**)&abi.RawBuffer = symbol(platform, "WindowsGetStringRawBuffer", &missing);
    *(void**)&abi.GetLastError = symbol(platform, "CorvaneGetLastError", &missing);
    *(void**)&abi.ViewCreate = symbol(platform, "CorvaneMainViewCreate", &missing);
    *(void**)&abi.ViewGetWaitHandle = symbol(platform, "CorvaneMainViewGetWaitHandle", &missing);
    *(void**)&abi.ViewProcessQueued = symbol(platform, "CorvaneMainViewProcessQueued", &missing);
    *(void**)&abi.ViewClose = symbol(platform, "CorvaneMainViewClose", &missing);
    *(void**)&abi.GetFactory = symbol(component, "DllGetActivationFactory", &missing);
    if (missing) {
        napi_throw_error(env, "ERR_CORVANE_LIBRARY",
                         "the Corvane libraries lack a function of their interface");
        return NULL;
    }
    static const char16_t class_name[] = u"Corvane.USB";
    HSTRING name = NULL;
    HRESULT hr = abi.CreateString(class_name, 11, &name);
    if (hr == S_OK) {
        hr = abi.GetFactory(name, &B.factory);
    }
    abi.DeleteString(name);
    if (hr == S_OK) {
        hr = B.factory->lpVtbl->QueryInterface(B.factory, &IID_Corvane_IUSBStatic,
                                               (void**)&B.statics);
    }
    if (hr != S_OK) {
        napi_throw_error(env, "ERR_CORVANE_LIBRARY", "Corvane.USB cannot be activated");
        return NULL;
    }
    B.env = env;
    B.thread = pthread_self();
    napi_create_reference(env, argv[2], 1, &B.make_result);
    napi_create_reference(env, argv[3], 1, &B.make_error);
    napi_create_reference(env, argv[4], 1, &B.make_device);
    napi_value resource, resource_name;
    napi_create_object(env, &resource);
    napi_create_reference(env, resource, 1, &B.resource);
    napi_create_string_utf8(env, "corvane", NAPI_AUTO_LENGTH, &resource_name);
    napi_async_init(env, resource, resource_name, &B.context);
    uv_loop_t* loop = NULL;
    napi_get_uv_event_loop(env, &loop);
    uv_async_init(loop, &B.wake, on_wake);
    uv_unref((uv_handle_t*)&B.wake);
    pthread_mutex_lock(&B.lock);
    B.alive = 1;
    pthread_mutex_unlock(&B.lock);
    napi_add_env_cleanup_hook(env, teardown, NULL);
    return NULL;
}

/* When Node's environment ends (the script's end, process.exit): the component must not call
 * into JavaScript any more, so every instance clears its callbacks and disconnects, and the main
 * view closes. */
static void teardown(void* unused) {
    (void)unused;
    pthread_mutex_lock(&B.lock);
    B.alive = 0;
    HostObject* settled = B.settled;
    B.settled = NULL;
    pthread_mutex_unlock(&B.lock);
    while (B.instances != NULL) {
        release_instance(B.instances);
    }
    while (settled != NULL) {
        HostObject* next = settled->next;
        settled->deferred = NULL;
        host_release(settled);
        settled = next;
    }
    if (B.view_open) {
        uv_poll_stop(&B.poll);
        uv_close((uv_handle_t*)&B.poll, NULL);
        B.view_open = 0;
        abi.ViewClose();
    }
    uv_close((uv_handle_t*)&B.wake, NULL);
    B.env = NULL;
}

static napi_value js_current(napi_env env, napi_callback_info info) {
    (void)info;
    Corvane_IUSBClass* usb = NULL;
    const HRESULT hr = B.statics->lpVtbl->get_Current(B.statics, &usb);
    return hr == S_OK ? instance_value(env, usb) : throw_failure(env, hr);
}

static napi_value js_create(napi_env env, napi_callback_info info) {
    (void)info;
    IInspectable* made = NULL;
    Corvane_IUSBClass* usb = NULL;
    HRESULT hr = B.factory->lpVtbl->ActivateInstance(B.factory, &made);
    if (hr == S_OK) {
        hr = made->lpVtbl->QueryInterface(made, &IID_Corvane_IUSBClass, (void**)&usb);
        made->lpVtbl->Release(made);
    }
    return hr == S_OK ? instance_value(env, usb) : throw_failure(env, hr);
}

static napi_value js_release(napi_env env, napi_callback_info info) {
    ARGS(1)
    Instance* inst = NULL;
    if (napi_get_value_external(env, argv[0], (void**)&inst) == napi_ok && inst != NULL) {
        release_instance(inst);
    }
    return NULL;
}

static napi_value js_get_device_list(napi_env env, napi_callback_info info) {
    USB_ARGS(1)
    IAsyncOperation_IMap_String_DeviceInformation* op = NULL;
    const HRESULT hr = usb->lpVtbl->GetDeviceList(usb, &op);
    return hr == S_OK ? promise_of(env, op, MapHandler) : throw_failure(env, hr);
}

/* connect(usb, handle or null): the handle is a device record's external. */
static napi_value js_connect(napi_env env, napi_callback_info info) {
    USB_ARGS(2)
    IDeviceInformation* device = NULL;
    if (!is_type(env, argv[1], napi_null) &&
        napi_get_value_external(env, argv[1], (void**)&device) != napi_ok) {
        return type_error(env, "not a device record");
    }
    IAsyncOperation_Corvane_Result* op = NULL;
    const HRESULT hr = usb->lpVtbl->ConnectToDevice(usb, device, &op);
    return hr == S_OK ? promise_of(env, op, ResultHandler) : throw_failure(env, hr);
}

static napi_value js_write(napi_env env, napi_callback_info info) {
    USB_ARGS(2)
    if (!is_type(env, argv[1], napi_string)) {
        return type_error(env, "write takes a string");
    }
    HSTRING data = NULL;
    HRESULT hr = new_text(env, argv[1], &data);
    IAsyncOperation_Corvane_Result* op = NULL;
    if (hr == S_OK) {
        hr = usb->lpVtbl->Write(usb, data, &op);
    }
    abi.DeleteString(data);
    return hr == S_OK ? promise_of(env, op, ResultHandler) : throw_failure(env, hr);
}

/* The Result a member answers directly, or the failure thrown. */
static napi_value direct_result(napi_env env, HRESULT hr, Corvane_Result* result) {
    if (hr != S_OK) {
        abi.DeleteString(result->Payload);
        return throw_failure(env, hr);
    }
    return result_value(env, result);
}

static napi_value js_disconnect(napi_env env, napi_callback_info info) {
    USB_ARGS(1)
    Corvane_Result result = {0, NULL};
    return direct_result(env, usb->lpVtbl->DisconnectDevice(usb, &result), &result);
}

static napi_value js_remove_read(napi_env env, napi_callback_info info) {
    USB_ARGS(1)
    Corvane_Result result = {0, NULL};
    return direct_result(env, usb->lpVtbl->RemoveReadCallback(usb, &result), &result);
}

/* A callback object over a JavaScript function, or null for null; *failed on an error thrown. */
static HostObject* callback_of(napi_env env, napi_value fn, enum Kind kind, const void* vtbl,
                               int* failed) {
    *failed = 0;
    if (is_type(env, fn, napi_null)) {
        return NULL;
    }
    if (!is_type(env, fn, napi_function)) {
        type_error(env, "the callback must be a function or null");
        *failed = 1;
        return NULL;
    }
    HostObject* h = new_host_object(kind, vtbl);
    if (h == NULL) {
        throw_failure(env, E_OUTOFMEMORY);
        *failed = 1;
        return NULL;
    }
    napi_create_reference(env, fn, 1, &h->function);
    return h;
}

/* registerRead(usb, fn(lines, count) or null) */
static napi_value js_register_read(napi_env env, napi_callback_info info) {
    USB_ARGS(2)
    int failed;
    HostObject* h = callback_of(env, argv[1], ReadLines, &lines_vtbl, &failed);
    if (failed) {
        return NULL;
    }
    Corvane_Result result = {0, NULL};
    const HRESULT hr = usb->lpVtbl->RegisterReadCallback(usb, (Corvane_ReadCallback*)h, &result);
    if (h != NULL) {
        host_release(h);
    }
    return direct_result(env, hr, &result);
}

static napi_value js_register_removed(napi_env env, napi_callback_info info) {
    USB_ARGS(2)
    int failed;
    HostObject* h = callback_of(env, argv[1], Removed, &removed_vtbl, &failed);
    if (failed) {
        return NULL;
    }
    const HRESULT hr =
        usb->lpVtbl->RegisterDeviceRemovedCallback(usb, (Corvane_DeviceRemovedCallback*)h);
    if (h != NULL) {
        host_release(h);
    }
    return hr == S_OK ? NULL : throw_failure(env, hr);
}

/* setConnected(usb, open): whether the instance has a connection open. */
static napi_value js_set_connected(napi_env env, napi_callback_info info) {
    ARGS(2)
    Instance* inst = NULL;
    bool open = false;
    napi_get_value_bool(env, argv[1], &open);
    if (napi_get_value_external(env, argv[0], (void**)&inst) == napi_ok && inst != NULL &&
        inst->usb != NULL && inst->connected != (int)open) {
        inst->connected = open;
        hold(open ? 1 : -1);
    }
    return NULL;
}

/* What a leak check compares: host objects alive, interfaces held, holds, the poll's state. */
static napi_value js_stats(napi_env env, napi_callback_info info) {
    (void)info;
    napi_value out, v;
    napi_create_object(env, &out);
    napi_create_int64(env, atomic_load(&B.live_objects), &v);
    napi_set_named_property(env, out, "hostObjects", v);
    napi_create_int64(env, B.live_interfaces, &v);
    napi_set_named_property(env, out, "interfaces", v);
    napi_create_int32(env, B.holds, &v);
    napi_set_named_property(env, out, "holds", v);
    napi_get_boolean(env, B.view_open && uv_has_ref((uv_handle_t*)&B.poll), &v);
    napi_set_named_property(env, out, "keepsAlive", v);
    return out;
}

/* The component's count of references to an instance (AddRef's answer less the one it adds). */
static napi_value js_reference_count(napi_env env, napi_callback_info info) {
    USB_ARGS(1)
    usb->lpVtbl->AddRef(usb);
    napi_value out;
    napi_create_uint32(env, usb->lpVtbl->Release(usb), &out);
    return out;
}

NAPI_MODULE_INIT() {
    static const struct {
        const char* name;
        napi_callback function;
    } functions[] = {
        {"init", js_init},
        {"current", js_current},
        {"create", js_create},
        {"release", js_release},
        {"getDeviceList", js_get_device_list},
        {"connect", js_connect},
        {"write", js_write},
        {"disconnect", js_disconnect},
        {"registerRead", js_register_read},
        {"removeRead", js_remove_read},
        {"registerRemoved", js_register_removed},
        {"setConnected", js_set_connected},
        {"stats", js_stats},
        {"referenceCount", js_reference_count},
    };
    for (size_t i = 0; i < sizeof functions / sizeof functions[0]; ++i) {
        napi_value fn;
        napi_create_function(env, functions[i].name, NAPI_AUTO_LENGTH, functions[i].function, NULL,
                             &fn);
        napi_set_named_property(env, exports, functions[i].name, fn);
    }
    return exports;
}
