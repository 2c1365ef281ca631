/* Preloaded into the libserialport consumer (LD_PRELOAD), so that libserialport opens a
 * pseudo-terminal. It reads and sets the modem lines (TIOCMGET, TIOCMSET, TIOCMBIS, TIOCMBIC)
 * whenever it opens or configures a port and fails when they fail, and a pseudo-terminal has no
 * modem lines (ENOTTY, EINVAL): those four requests are answered as a port with every line low
 * would answer them. Before that, sp_get_port_by_name reads the port's sysfs device link
 * (/sys/class/tty/NAME/device) and fails without one, which a pseudo-terminal has not either:
 * a missing link there reads as that of a plain on-board port. Every other call, and every call
 * that succeeds, passes through unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

int ioctl(int fd, unsigned long request, ...) {
    static int (*real)(int, unsigned long, ...);
    if (real == 0) {
        *(void**)&real = dlsym(RTLD_NEXT, "ioctl");
    }
    va_list rest;
    va_start(rest, request);
    void* argument = va_arg(rest, void*);
    va_end(rest);
    const int saved = errno;
    const int answer = real(fd, request, argument);
    if (answer == -1 && (request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS ||
                         request == TIOCMBIC)) {
        if (request == TIOCMGET && argument != 0) {
            *(int*)argument = 0;
        }
        errno = saved;
        return 0;
    }
    return answer;
}

ssize_t readlink(const char* path, char* target, size_t size) {
    static ssize_t (*real)(const char*, char*, size_t);
    if (real == 0) {
        *(void**)&real = dlsym(RTLD_NEXT, "readlink");
    }
    const int saved = errno;
    const ssize_t answer = real(path, target, size);
    static const char sysfs[] = "/sys/class/tty/";
    static const char link[] = "/device";
    static const char native[] = "../../../devices/platform/pseudo-terminal";
    const size_t length = strlen(path);
    if (answer == -1 && strncmp(path, sysfs, sizeof sysfs - 1) == 0 && length >= sizeof link - 1 &&
        strcmp(path + length - (sizeof link - 1), link) == 0 && size >= sizeof native) {
        memcpy(target, native, sizeof native - 1);
        errno = saved;
        return (ssize_t)(sizeof native - 1);
    }
    return answer;
}
