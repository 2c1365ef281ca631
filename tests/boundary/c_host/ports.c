/*
 * Gives the tests pseudo-terminal pairs, driven from the master end under deadlines, and one
 * temporary folder of symbolic links announced through environment variables. The folder's path
 * lives in a single static buffer that ports_folder_create fills, so it must run before the other
 * folder functions, and only one folder is tracked at a time. The path that pty_open stores can
 * serve as the target of ports_add, which hands back the link's own path as the identifier.
 */
#define _GNU_SOURCE
#include "ports.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pty.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "harness.h"

static char folder[4096];

void pty_open(pty* p) {
    REQUIRE(openpty(&p->master, &p->slave, p->path, NULL, NULL) == 0);
    fcntl(p->master, F_SETFD, FD_CLOEXEC);
    fcntl(p->slave, F_SETFD, FD_CLOEXEC);
    /* With a non-blocking master, read and write return EAGAIN instead of waiting, which lets the
       loops below check their deadlines. */
    fcntl(p->master, F_SETFL, fcntl(p->master, F_GETFL) | O_NONBLOCK);
}

void pty_close(pty* p) {
    if (p->slave >= 0) {
        close(p->slave);
        /* Marking the end closed makes a second pty_close harmless; the number might by then
           belong to another descriptor. */
        p->slave = -1;
    }
    if (p->master >= 0) {
        close(p->master);
        p->master = -1;
    }
}

static long long now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

void pty_write(pty* p, const char* bytes, size_t count) {
    const long long until = now_ms() + DEADLINE_MS;
    size_t done = 0;
    while (done < count) {
        const ssize_t n = write(p->master, bytes + done, count - done);
        if (n > 0) {
            done += (size_t)n;
            continue;
        }
        REQUIRE(n < 0 && (errno == EAGAIN || errno == EINTR));
        REQUIRE(now_ms() < until);
        struct pollfd w = {p->master, POLLOUT, 0};
        poll(&w, 1, 10);
    }
}

size_t pty_read(pty* p, char* bytes, size_t count, int deadline_ms) {
    const long long until = now_ms() + deadline_ms;
    size_t done = 0;
    while (done < count) {
        const ssize_t n = read(p->master, bytes + done, count - done);
        if (n > 0) {
            done += (size_t)n;
            continue;
        }
        /* The deadline counts only once nothing is ready, so waiting bytes are still collected
           with a deadline of 0. errno is consulted only after n == 0 is ruled out, as it has
           meaning only on failure. */
        if (n == 0 || (errno != EAGAIN && errno != EINTR) || now_ms() >= until) {
            break;
        }
        struct pollfd r = {p->master, POLLIN, 0};
        poll(&r, 1, 10);
    }
    return done;
}

const char* ports_folder_create(void) {
    snprintf(folder, sizeof folder, "%s/corvane-c-host-XXXXXX",
             getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
    REQUIRE(mkdtemp(folder) != NULL);
    char resolved[PATH_MAX];
    REQUIRE(realpath(folder, resolved) != NULL);
    REQUIRE(strlen(resolved) < sizeof folder);
    memcpy(folder, resolved, strlen(resolved) + 1);
    setenv("CORVANE_VIRTUAL_PORTS", folder, 1);
    setenv("CORVANE_SYSTEM_PORTS", "off", 1);
    return folder;
}

void ports_add(const char* name, const char* target, char16_t* id, size_t id_capacity) {
    char entry[sizeof folder + 256];
    snprintf(entry, sizeof entry, "%s/%s", folder, name);
    REQUIRE(symlink(target, entry) == 0);
    const size_t length = strlen(entry);
    REQUIRE(length < id_capacity);
    /* Copies the terminating null too, hence the strict capacity check above. */
    for (size_t i = 0; i <= length; ++i) {
        id[i] = (unsigned char)entry[i];
    }
}

void ports_remove(const char* name) {
    char entry[sizeof folder + 256];
    snprintf(entry, sizeof entry, "%s/%s", folder, name);
    /* An entry that is already gone counts as removed. */
    REQUIRE(unlink(entry) == 0 || errno == ENOENT);
}

void ports_folder_destroy(void) {
    DIR* dir = opendir(folder);
    if (dir != NULL) {
        struct dirent* d;
        while ((d = readdir(dir)) != NULL) {
            if (strcmp(d->d_name, ".") != 0 && strcmp(d->d_name, "..") != 0) {
                ports_remove(d->d_name);
            }
        }
        closedir(dir);
    }
    /* rmdir takes only an empty directory, so the links must be unlinked first. */
    rmdir(folder);
}
