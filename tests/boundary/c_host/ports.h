/* Pseudo-terminals standing in for serial devices, and the virtual ports folder through which
 * the platform finds them. */
#ifndef CORVANE_TEST_C_HOST_PORTS_H
#define CORVANE_TEST_C_HOST_PORTS_H

#include <stddef.h>
#include <uchar.h>

typedef struct pty {
    int master;
    /* A slave descriptor the test keeps open and never reads, so that reading the master does
     * not fail while the component has the slave closed. */
    int slave;
    char path[64];
} pty;

void pty_open(pty* p);
void pty_close(pty* p);
/* Writes every byte to the master. */
void pty_write(pty* p, const char* bytes, size_t count);
/* Reads from the master until `count` bytes came or the deadline passed; answers how many. */
size_t pty_read(pty* p, char* bytes, size_t count, int deadline_ms);

/* Makes a temporary folder, names it in CORVANE_VIRTUAL_PORTS and turns the system's ports off.
 * Answers its path (static storage). */
const char* ports_folder_create(void);
/* Adds an entry `name` linking to `target`; writes the entry's path (the device's Id) into
 * `id` as UTF-16. */
void ports_add(const char* name, const char* target, char16_t* id, size_t id_capacity);
void ports_remove(const char* name);
void ports_folder_destroy(void);

#endif
