/* Objects the C host implements: its read and removal callbacks, completion handlers that record
 * how they were called, an object answering nothing but IUnknown, and a device record of its
 * own making. Each counts its references; the host's own reference is the first, so a count
 * back at 1 means the component holds none. */
#ifndef CORVANE_TEST_C_HOST_OBJECTS_H
#define CORVANE_TEST_C_HOST_OBJECTS_H

#include <pthread.h>
#include <stdatomic.h>

#include "corvane/corvane.h"

#define MAX_LINES 16

typedef struct read_recorder {
    Corvane_ReadCallback iface;
    atomic_int refs;
    pthread_mutex_t lock;
    /* What Invoke answers. */
    HRESULT answer;
    int calls;
    char16_t lines[MAX_LINES][64];
    uint32_t lengths[MAX_LINES];
    /* Whether every call ran on the main view's thread, and was given a reference handle. */
    int all_on_main_thread;
    int all_reference_handles;
} read_recorder;

typedef struct removed_recorder {
    Corvane_DeviceRemovedCallback iface;
    atomic_int refs;
    atomic_int calls;
    atomic_int all_on_main_thread;
} removed_recorder;

typedef struct result_handler {
    AsyncOperationCompletedHandler_Corvane_Result iface;
    atomic_int refs;
    atomic_int calls;
    atomic_int status;
} result_handler;

typedef struct map_handler {
    AsyncOperationCompletedHandler_IMap_String_DeviceInformation iface;
    atomic_int refs;
    atomic_int calls;
    atomic_int status;
} map_handler;

/* Answers QueryInterface for IUnknown only. */
typedef struct unknown_only {
    IUnknown iface;
    atomic_int refs;
} unknown_only;

/* A device record the host made: it claims the platform's runtime class name and the Id of a
 * real port, and is still not the platform's record. */
typedef struct host_device {
    IDeviceInformation iface;
    atomic_int refs;
    const char16_t* id;
} host_device;

/* Records the calling thread as the main view's thread. */
void set_main_thread(void);

void read_recorder_init(read_recorder* r, HRESULT answer);
/* Whether the recorder got line `index` with exactly this text (ASCII, or length-counted). */
int read_recorder_line_is(read_recorder* r, int index, const char16_t* text, uint32_t length);
int read_recorder_calls(read_recorder* r);

void removed_recorder_init(removed_recorder* r);
void result_handler_init(result_handler* h);
void map_handler_init(map_handler* h);
void unknown_only_init(unknown_only* u);
void host_device_init(host_device* d, const char16_t* id);

/* Waits for a Result operation to finish through a completion handler, and answers its
 * GetResults code; the Result goes to *result. Releases the operation. */
HRESULT await_result(IAsyncOperation_Corvane_Result* operation, Corvane_Result* result);

/* The same for a listing; the map goes to *map (one reference for the caller). */
HRESULT await_map(IAsyncOperation_IMap_String_DeviceInformation* operation,
                  IMap_String_DeviceInformation** map);

#endif
