/* What the platform knows of the serial ports without opening one, exported by the platform
 * library (libcorvane-platform): for a host that tells its user why a port is missing from a
 * listing (held by another program, denied by permissions, a console), what is wrong with the
 * network ports' configuration (CORVANE_NETWORK_PORTS), and why a network port's connection
 * ended. Plain C11; also compiles as C++.
 *
 * A list is answered as an array and its strings in one block of memory, which the caller frees
 * with one CoTaskMemFree (corvane/base.h); an empty list is a null pointer and a count of 0.
 * Strings are NUL-terminated and in UTF-8, as the system names its devices. Every function may
 * be called from any thread. A failure answers its code; CorvaneGetLastError (corvane/errors.h)
 * answers its message.
 */
#ifndef CORVANE_PORT_SURVEY_H
#define CORVANE_PORT_SURVEY_H

#include "corvane/base.h"

CORVANE_EXTERN_C_BEGIN

/// One port that the device sources find, or leave out only because it is a console.
typedef struct Corvane_PortCandidate {
    const char* id;    /* the Id a listing gives it (a by-id link, a node, a virtual entry) */
    const char* name;  /* the source's name for it (the udev model, the entry's file name) */
    const char* node;  /* the device node it is, for example /dev/ttyUSB0 or /dev/pts/3 */
    uint64_t device;   /* the node's device number (st_rdev) */
    int32_t isVirtual; /* non-zero for an entry of the virtual ports folder */
    int32_t isConsole; /* non-zero for a console: never listed and never opened */
} Corvane_PortCandidate;

/// The ports of the sources that a listing uses now (the system's ports unless
/// CORVANE_SYSTEM_PORTS turns them off, the entries of CORVANE_VIRTUAL_PORTS), in the listing's
/// order, consoles last; one device reached twice counts once. Opens no device. E_POINTER when
/// a location is null, E_OUTOFMEMORY.
CORVANE_PUBLIC HRESULT CorvanePortsSurvey(Corvane_PortCandidate** candidates, uint32_t* count);

/// A usable entry of CORVANE_NETWORK_PORTS.
typedef struct Corvane_NetworkPort {
    const char* id;     /* its URL, the Id a listing gives it */
    const char* name;   /* its #name, or the URL when it has none */
    const char* reason; /* why the latest listing of this process left it out ("the connection
                           failed: Connection refused"); empty when it was listed or when no
                           listing tried it yet */
} Corvane_NetworkPort;

/// The usable entries of CORVANE_NETWORK_PORTS, in their order. Opens no connection. E_POINTER
/// when a location is null, E_OUTOFMEMORY.
CORVANE_PUBLIC HRESULT CorvaneNetworkPortsGetConfigured(Corvane_NetworkPort** ports,
                                                        uint32_t* count);

/// An entry of CORVANE_NETWORK_PORTS that cannot be used (or the file it names), and why.
typedef struct Corvane_NetworkPortProblem {
    const char* entry;  /* as written: "rfc2217://pi:0", or the file's path */
    const char* reason; /* "the port is not a number from 1 to 65535" */
} Corvane_NetworkPortProblem;

/// The entries of CORVANE_NETWORK_PORTS that cannot be used, in their order; none when the
/// variable is unset or every entry is usable. E_POINTER when a location is null, E_OUTOFMEMORY.
CORVANE_PUBLIC HRESULT CorvaneNetworkPortsGetProblems(Corvane_NetworkPortProblem** problems,
                                                      uint32_t* count);

/// Why this process's last connection to the network port with this Id ended other than by its
/// owner's close ("the server closed the connection"), in *reason, which the caller frees with
/// CoTaskMemFree; S_FALSE and a null *reason when none did. E_POINTER when `id` or `reason` is
/// null, E_OUTOFMEMORY.
CORVANE_PUBLIC HRESULT CorvaneNetworkPortGetRemovalReason(const char* id, char** reason);

/// What a character device is, as far as opening it as a serial line goes.
typedef int32_t Corvane_DeviceKind;
enum {
    Corvane_DeviceKind_PseudoTerminal = 0, /* a pseudo-terminal's slave (/dev/pts/N): allowed */
    Corvane_DeviceKind_SerialPort = 1,     /* a serial driver's tty, allowed while the system's
                                              ports are on */
    Corvane_DeviceKind_SystemPortsOff = 2, /* a serial tty, refused: the system's ports are off */
    Corvane_DeviceKind_Console = 3,        /* a kernel console, /dev/console, /dev/tty or a
                                              virtual console: never opened */
    Corvane_DeviceKind_NotSerial = 4       /* no serial tty (a pty's master, /dev/null, ...) */
};

/// The kind of the character device with this number (st_rdev), as the platform decides before
/// it lists or opens one, with the system's ports on when `systemPorts` is non-zero. Reads the
/// driver table and the active consoles afresh. E_POINTER when `kind` is null.
CORVANE_PUBLIC HRESULT CorvaneDeviceClassify(uint64_t device, int32_t systemPorts,
                                             Corvane_DeviceKind* kind);

/// Whether the machine's own serial ports are on: *enabled is 0 when CORVANE_SYSTEM_PORTS turns
/// them off, else 1. Read at each call. E_POINTER when `enabled` is null.
CORVANE_PUBLIC HRESULT CorvaneSystemPortsGetEnabled(int32_t* enabled);

/// Whether this value of CORVANE_SYSTEM_PORTS turns the system's ports off ("off", "0", "false",
/// "no", in any case): *off is 1 then, else 0 (every other value leaves them on). E_POINTER when
/// `value` or `off` is null.
CORVANE_PUBLIC HRESULT CorvaneSystemPortsValueMeansOff(const char* value, int32_t* off);

CORVANE_EXTERN_C_END

#endif /* CORVANE_PORT_SURVEY_H */
