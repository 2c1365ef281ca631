#pragma once

// The serial ports present, as the device sources see them before a listing opens any: for a
// host that wants to tell why a port is missing from a listing (held by another program, denied
// by permissions, a console) without opening it. Hosts reach it through the platform library's
// C functions (corvane/port_survey.h).

#include <sys/types.h>

#include <string>
#include <vector>

namespace Corvane::Platform::port_survey {

/// One port the sources find, or leave out only because it is a console.
struct candidate {
    std::string id;    ///< the Id a listing gives it (a by-id link, a node, a virtual entry)
    std::string name;  ///< the source's name for it (the udev model, the entry's file name)
    std::string node;  ///< the device node it is, for example /dev/ttyUSB0 or /dev/pts/3
    dev_t device = 0;
    bool virtual_port = false;  ///< an entry of the virtual ports folder
    bool console = false;       ///< a console: never listed and never opened
};

/// The candidates of the sources that a listing uses now (the system's ports unless
/// CORVANE_SYSTEM_PORTS turns them off, the entries of CORVANE_VIRTUAL_PORTS), in the listing's
/// order, consoles last; one device reached twice counts once. Opens no device.
std::vector<candidate> survey();

}  // namespace Corvane::Platform::port_survey
