/* Builds, in plain C, the COM objects a host hands out: callbacks that record their calls,
   completion handlers, an object that answers only IUnknown, and a device. Each init function
   fills storage the caller owns and starts the reference count at 1; a release that reaches 0
   frees nothing, so that storage must outlive every reference. Records are kept in atomics or
   under a mutex, because a call may arrive on another thread than the one reading them.
   await_result and await_map tie a handler to an operation, pump the main view until it is called,
   then fetch the outcome. */
#define _POSIX_C_SOURCE 200809L
#include "host_objects.h"

#include <string.h>

#include "harness.h"

/* Read without a lock by callbacks on whichever thread they arrive, so set_main_thread has to run
   on the main thread before a recorder can be called. */
static pthread_t main_thread;

void set_main_thread(void) {
    main_thread = pthread_self();
}

static int on_main_thread(void) {
    return pthread_equal(pthread_self(), main_thread);
}

/* QueryInterface, AddRef and Release of an object with a `refs` count that answers IUnknown,
 * IAgileObject and its own interface. */
#define HOST_UNKNOWN_SLOTS(Type, Interface, Iid)                                          \
    static HRESULT Type##_query(Interface* This, const GUID* iid, void** object) {        \
        if (object == NULL) {                                                             \
            return E_POINTER;                                                             \
        }                                                                                 \
        if (CorvaneIsEqualGuid(iid, &IID_IUnknown) ||                                     \
            CorvaneIsEqualGuid(iid, &IID_IAgileObject) || CorvaneIsEqualGuid(iid, Iid)) { \
            *object = This;                                                               \
            This->lpVtbl->AddRef(This);                                                   \
            return S_OK;                                                                  \
        }                                                                                 \
        *object = NULL;                                                                   \
        return E_NOINTERFACE;                                                             \
    }                                                                                     \
    static uint32_t Type##_add_ref(Interface* This) {                                     \
        return (uint32_t)atomic_fetch_add(&((Type*)This)->refs, 1) + 1;                   \
    }                                                                                     \
    static uint32_t Type##_release(Interface* This) {                                     \
        return (uint32_t)atomic_fetch_sub(&((Type*)This)->refs, 1) - 1;                   \
    }

/* ---- read_recorder ---- */

HOST_UNKNOWN_SLOTS(read_recorder, Corvane_ReadCallback, &IID_Corvane_ReadCallback)

static HRESULT read_recorder_invoke(Corvane_ReadCallback* This, HSTRING payload) {
    /* The cast holds only while the interface is the first member of the struct, so that both
       share one address. The same goes for the other objects here. */
    read_recorder* r = (read_recorder*)This;
    pthread_mutex_lock(&r->lock);
    /* Calls past MAX_LINES are still counted and still checked for thread and handle kind, but
       their text is not kept. */
    if (r->calls < MAX_LINES) {
        uint32_t length = 0;
        const char16_t* chars = WindowsGetStringRawBuffer(payload, &length);
        /* A longer payload is cut: one of 100 units is stored as its first 63 with length 63, so a
           later comparison sees only that part. */
        if (length > 63) {
            length = 63;
        }
        memcpy(r->lines[r->calls], chars, length * sizeof(char16_t));
        r->lengths[r->calls] = length;
    }
    ++r->calls;
    if (!on_main_thread()) {
        r->all_on_main_thread = 0;
    }
    /* A duplicate of a reference handle is a copy, a duplicate of a counted one the same
     * handle: this tells the two apart from the outside. */
    HSTRING copy = NULL;
    /* A NULL payload, which is the empty string, clears the flag too, and nothing sets it again
       before the next init. */
    if (WindowsDuplicateString(payload, &copy) != S_OK || payload == NULL || copy == payload) {
        r->all_reference_handles = 0;
    }
    /* Balances the duplicate in both cases, whether it made a copy or added a reference to the
       same handle. */
    WindowsDeleteString(copy);
    const HRESULT answer = r->answer;
    pthread_mutex_unlock(&r->lock);
    return answer;
}

/* The initialisers go by position: the three IUnknown slots come first, then Invoke. */
static const Corvane_ReadCallbackVtbl read_recorder_vtbl = {
    read_recorder_query, read_recorder_add_ref, read_recorder_release, read_recorder_invoke};

void read_recorder_init(read_recorder* r, HRESULT answer) {
    memset(r, 0, sizeof *r);
    r->iface.lpVtbl = &read_recorder_vtbl;
    atomic_init(&r->refs, 1);
    pthread_mutex_init(&r->lock, NULL);
    r->answer = answer;
    /* Both flags start at 1 and can only be cleared, so they also read 1 when no call ever came. A
       test has to look at the number of calls as well. */
    r->all_on_main_thread = 1;
    r->all_reference_handles = 1;
}

int read_recorder_line_is(read_recorder* r, int index, const char16_t* text, uint32_t length) {
    pthread_mutex_lock(&r->lock);
    /* The order of the tests matters: the index is checked against the calls made before a row is
       read, and equal lengths keep memcmp within what was stored. As calls can exceed MAX_LINES,
       the index itself must stay below that limit. */
    const int same = index < r->calls && r->lengths[index] == length &&
                     memcmp(r->lines[index], text, length * sizeof(char16_t)) == 0;
    pthread_mutex_unlock(&r->lock);
    return same;
}

int read_recorder_calls(read_recorder* r) {
    pthread_mutex_lock(&r->lock);
    const int calls = r->calls;
    pthread_mutex_unlock(&r->lock);
    return calls;
}

/* ---- removed_recorder ---- */

HOST_UNKNOWN_SLOTS(removed_recorder, Corvane_DeviceRemovedCallback,
                   &IID_Corvane_DeviceRemovedCallback)

static HRESULT removed_recorder_invoke(Corvane_DeviceRemovedCallback* This) {
    removed_recorder* r = (removed_recorder*)This;
    if (!on_main_thread()) {
        atomic_store(&r->all_on_main_thread, 0);
    }
    /* Counted after the thread flag is updated, so a reader that sees this call in the count also
       sees its effect on the flag. */
    atomic_fetch_add(&r->calls, 1);
    return S_OK;
}

static const Corvane_DeviceRemovedCallbackVtbl removed_recorder_vtbl = {
    removed_recorder_query, removed_recorder_add_ref, removed_recorder_release,
    removed_recorder_invoke};

void removed_recorder_init(removed_recorder* r) {
    r->iface.lpVtbl = &removed_recorder_vtbl;
    atomic_init(&r->refs, 1);
    atomic_init(&r->calls, 0);
    atomic_init(&r->all_on_main_thread, 1);
}

/* ---- result_handler and map_handler ---- */

HOST_UNKNOWN_SLOTS(result_handler, AsyncOperationCompletedHandler_Corvane_Result,
                   &IID_AsyncOperationCompletedHandler_Corvane_Result)

static HRESULT result_handler_invoke(AsyncOperationCompletedHandler_Corvane_Result* This,
                                     IAsyncOperation_Corvane_Result* operation,
                                     AsyncStatus status) {
    result_handler* h = (result_handler*)This;
    (void)operation;
    /* The status is stored before the count goes up. The wait watches the count, so once it sees 1
       the status is already that of the call. */
    atomic_store(&h->status, status);
    atomic_fetch_add(&h->calls, 1);
    return S_OK;
}

static const AsyncOperationCompletedHandler_Corvane_ResultVtbl result_handler_vtbl = {
    result_handler_query, result_handler_add_ref, result_handler_release, result_handler_invoke};

void result_handler_init(result_handler* h) {
    h->iface.lpVtbl = &result_handler_vtbl;
    atomic_init(&h->refs, 1);
    atomic_init(&h->calls, 0);
    /* No AsyncStatus has the value -1, so it marks a handler that has not been called. */
    atomic_init(&h->status, -1);
}

HOST_UNKNOWN_SLOTS(map_handler, AsyncOperationCompletedHandler_IMap_String_DeviceInformation,
                   &IID_AsyncOperationCompletedHandler_IMap_String_DeviceInformation)

static HRESULT map_handler_invoke(
    AsyncOperationCompletedHandler_IMap_String_DeviceInformation* This,
    IAsyncOperation_IMap_String_DeviceInformation* operation, AsyncStatus status) {
    map_handler* h = (map_handler*)This;
    (void)operation;
    /* Keeps the same order as result_handler_invoke, status first and count second, for the same
       reason. */
    atomic_store(&h->status, status);
    atomic_fetch_add(&h->calls, 1);
    return S_OK;
}

static const AsyncOperationCompletedHandler_IMap_String_DeviceInformationVtbl map_handler_vtbl = {
    map_handler_query, map_handler_add_ref, map_handler_release, map_handler_invoke};

void map_handler_init(map_handler* h) {
    h->iface.lpVtbl = &map_handler_vtbl;
    atomic_init(&h->refs, 1);
    atomic_init(&h->calls, 0);
    atomic_init(&h->status, -1);
}

/* ---- unknown_only ---- */

static HRESULT unknown_only_query(IUnknown* This, const GUID* iid, void** object) {
    if (object == NULL) {
        return E_POINTER;
    }
    /* IAgileObject is refused here, unlike in the objects built by the macro, so a caller that
       asks finds an object that does not declare itself agile. */
    if (CorvaneIsEqualGuid(iid, &IID_IUnknown)) {
        *object = This;
        This->lpVtbl->AddRef(This);
        return S_OK;
    }
    *object = NULL;
    return E_NOINTERFACE;
}
static uint32_t unknown_only_add_ref(IUnknown* This) {
    /* atomic_fetch_add answers the count before the change, so 1 is added to report the new one:
       from 1 to 2 it returns 2. */
    return (uint32_t)atomic_fetch_add(&((unknown_only*)This)->refs, 1) + 1;
}
static uint32_t unknown_only_release(IUnknown* This) {
    return (uint32_t)atomic_fetch_sub(&((unknown_only*)This)->refs, 1) - 1;
}
static const IUnknownVtbl unknown_only_vtbl = {unknown_only_query, unknown_only_add_ref,
                                               unknown_only_release};

void unknown_only_init(unknown_only* u) {
    u->iface.lpVtbl = &unknown_only_vtbl;
    atomic_init(&u->refs, 1);
}

/* ---- host_device ---- */

HOST_UNKNOWN_SLOTS(host_device, IDeviceInformation, &IID_IDeviceInformation)

static HRESULT host_device_iids(IDeviceInformation* This, uint32_t* count, GUID** iids) {
    (void)This;
    *count = 0;
    *iids = NULL;
    return S_OK;
}
static HRESULT host_device_class_name(IDeviceInformation* This, HSTRING* name) {
    (void)This;
    const char16_t* text = u"Windows.Devices.Enumeration.DeviceInformation";
    /* Each call makes a new string that the caller has to delete; the getter for the id does the
       same. */
    return WindowsCreateString(text, u16_length(text), name);
}
static HRESULT host_device_trust(IDeviceInformation* This, TrustLevel* level) {
    (void)This;
    *level = BaseTrust;
    return S_OK;
}
static HRESULT host_device_id(IDeviceInformation* This, HSTRING* id) {
    const char16_t* text = ((host_device*)This)->id;
    return WindowsCreateString(text, u16_length(text), id);
}
static HRESULT host_device_name(IDeviceInformation* This, HSTRING* name) {
    /* The name is the same text as the id, in a string of its own. */
    return host_device_id(This, name);
}
static HRESULT host_device_properties(IDeviceInformation* This,
                                      IMapView_String_String** properties) {
    (void)This;
    *properties = NULL;
    return E_NOTIMPL;
}
/* By position again: three slots of IUnknown, three of IInspectable, then the id, name and
   properties getters. */
static const IDeviceInformationVtbl host_device_vtbl = {
    host_device_query, host_device_add_ref,    host_device_release,
    host_device_iids,  host_device_class_name, host_device_trust,
    host_device_id,    host_device_name,       host_device_properties};

void host_device_init(host_device* d, const char16_t* id) {
    d->iface.lpVtbl = &host_device_vtbl;
    atomic_init(&d->refs, 1);
    /* Only the pointer is kept, so the text must end in U+0000 and outlive the device. */
    d->id = id;
}

/* ---- waiting for operations ---- */

static int result_handler_called(void* context) {
    return atomic_load(&((result_handler*)context)->calls) > 0;
}

static int map_handler_called(void* context) {
    return atomic_load(&((map_handler*)context)->calls) > 0;
}

/* Takes over the caller's reference to the operation, which must not be used afterwards. The
   handler lives on this stack frame; if the deadline passes, REQUIRE ends the program, so the
   function never returns while a pending operation still points at it. */
HRESULT await_result(IAsyncOperation_Corvane_Result* operation, Corvane_Result* result) {
    result_handler handler;
    result_handler_init(&handler);
    REQUIRE(operation != NULL);
    REQUIRE(operation->lpVtbl->put_Completed(operation, &handler.iface) == S_OK);
    /* A completion that arrives before the pumping starts is not missed, because the wait tests a
       count that stays raised. */
    REQUIRE(pump_until(result_handler_called, &handler, DEADLINE_MS));
    CHECK(atomic_load(&handler.calls) == 1);
    /* The results are fetched before the release, which may drop the last reference. The code goes
       back unchecked, so a caller can also await an operation it expects to fail. */
    const HRESULT code = operation->lpVtbl->GetResults(operation, result);
    operation->lpVtbl->Release(operation);
    /* The operation dropped the handler once it had called it. */
    CHECK(atomic_load(&handler.refs) == 1);
    return code;
}

HRESULT await_map(IAsyncOperation_IMap_String_DeviceInformation* operation,
                  IMap_String_DeviceInformation** map) {
    map_handler handler;
    map_handler_init(&handler);
    REQUIRE(operation != NULL);
    REQUIRE(operation->lpVtbl->put_Completed(operation, &handler.iface) == S_OK);
    REQUIRE(pump_until(map_handler_called, &handler, DEADLINE_MS));
    CHECK(atomic_load(&handler.calls) == 1);
    /* As in await_result, the map is fetched while the operation is still held, and a failure is
       left to the caller to judge. */
    const HRESULT code = operation->lpVtbl->GetResults(operation, map);
    operation->lpVtbl->Release(operation);
    /* A count of 1 is the reference from map_handler_init alone; 2 would mean something still
       holds a handler that is about to go out of scope. */
    CHECK(atomic_load(&handler.refs) == 1);
    return code;
}
