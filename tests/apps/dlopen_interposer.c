// A preloaded library that wraps dlopen, as sanitizer runtimes and tracing tools do. The dynamic
// loader resolves a bare library name against the run path of the object that called dlopen;
// under this wrapper that object is the wrapper itself, which has no run path. With
// CORVANE_DLOPEN_LOG set, every name handed to dlopen is appended to that file, one a line.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

__attribute__((visibility("default"))) void* dlopen(const char* file, int mode) {
    void* (*next)(const char*, int) = NULL;
    // The usual way to reach a function's next definition: dlsym answers an object pointer.
    *(void**)(&next) = dlsym(RTLD_NEXT, "dlopen");
    // Called, not jumped to: a tail call would hand the real dlopen the caller's return address,
    // and the loader would search the caller's run path as if no wrapper were there.
    void* volatile handle = next == NULL ? NULL : next(file, mode);
    const char* log = getenv("CORVANE_DLOPEN_LOG");
    if (log != NULL && file != NULL) {
        FILE* out = fopen(log, "a");
        if (out != NULL) {
            fprintf(out, "%s\n", file);
            fclose(out);
        }
    }
    return handle;
}
