/* A host in C, compiled and linked with nothing but what pkg-config says about Corvane: it loads
 * the component library by the path the package names, activates Corvane.USB, and lists the
 * ports (blocking on the listing from a thread without a main view). */
/* nanosleep and dlopen are POSIX; -std=c11 alone hides them. */
#define _POSIX_C_SOURCE 200809L

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <corvane/errors.h>
#include <corvane/strings.h>
#include <corvane/usb.h>

#ifndef COMPONENT_LIBRARY
#error "COMPONENT_LIBRARY is the component library's path"
#endif

int main(void) {
    void* library = dlopen(COMPONENT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "c host: %s\n", dlerror());
        return 1;
    }
    PFN_DllGetActivationFactory get_factory;
    *(void**)&get_factory = dlsym(library, "DllGetActivationFactory");
    if (get_factory == NULL) {
        fprintf(stderr, "c host: no DllGetActivationFactory\n");
        return 1;
    }
    static const char16_t name[] = u"Corvane.USB";
    HSTRING_HEADER header;
    HSTRING class_name = NULL;
    IActivationFactory* factory = NULL;
    if (WindowsCreateStringReference(name, 11, &header, &class_name) != S_OK ||
        get_factory(class_name, &factory) != S_OK) {
        fprintf(stderr, "c host: no factory\n");
        return 1;
    }
    Corvane_IUSBStatic* statics = NULL;
    Corvane_IUSBClass* usb = NULL;
    IAsyncOperation_IMap_String_DeviceInformation* listing = NULL;
    if (factory->lpVtbl->QueryInterface(factory, &IID_Corvane_IUSBStatic, (void**)&statics) !=
            S_OK ||
        statics->lpVtbl->get_Current(statics, &usb) != S_OK ||
        usb->lpVtbl->GetDeviceList(usb, &listing) != S_OK) {
        fprintf(stderr, "c host: cannot list\n");
        return 1;
    }
    IAsyncInfo* info = NULL;
    listing->lpVtbl->QueryInterface(listing, &IID_IAsyncInfo, (void**)&info);
    AsyncStatus status = AsyncStatus_Started;
    for (int i = 0; i < 2000 && status == AsyncStatus_Started; ++i) {
        const struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, NULL);
        info->lpVtbl->get_Status(info, &status);
    }
    IMap_String_DeviceInformation* map = NULL;
    uint32_t size = 0;
    /* GetResults answers the operation's failure, or E_ILLEGAL_METHOD_CALL while it runs. */
    const HRESULT answered = listing->lpVtbl->GetResults(listing, &map);
    if (answered != S_OK) {
        const char* name = CorvaneErrorName(answered);
        fprintf(stderr, "c host: the listing failed: %s (%s)\n",
                name != NULL ? CorvaneErrorMessage(answered) : "a code not in the table",
                name != NULL ? name : "?");
        return 1;
    }
    if (map->lpVtbl->get_Size(map, &size) != S_OK) {
        fprintf(stderr, "c host: the listing has no size\n");
        return 1;
    }
    printf("c host: %u port(s)\n", size);
    map->lpVtbl->Release(map);
    info->lpVtbl->Release(info);
    listing->lpVtbl->Release(listing);
    usb->lpVtbl->Release(usb);
    statics->lpVtbl->Release(statics);
    factory->lpVtbl->Release(factory);
    return 0;
}
