#pragma once

// What the platform library knows of the ports without opening one (corvane/port_survey.h), as
// C++ values: the ports the device sources find, the network ports' configuration, why a network
// port's connection ended, and how the platform judges a terminal device. A failure of the
// platform's functions throws corvane::hresult_error.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace corvane::cli {

namespace port_survey {

/// One port the sources find, or leave out only because it is a console.
struct candidate {
    std::string id;    ///< the Id a listing gives it (a by-id link, a node, a virtual entry)
    std::string name;  ///< the source's name for it (the udev model, the entry's file name)
    std::string node;  ///< the device node it is, for example /dev/ttyUSB0 or /dev/pts/3
    dev_t device = 0;
    bool virtual_port = false;  ///< an entry of the virtual ports folder
    bool console = false;       ///< a console: never listed and never opened
};

/// The ports of the sources a listing uses now, in the listing's order, consoles last.
std::vector<candidate> survey();

}  // namespace port_survey

namespace network_survey {

/// An entry of CORVANE_NETWORK_PORTS that cannot be used (or the file it names), and why.
struct problem {
    std::string entry;
    std::string reason;
};

/// A usable configured port.
struct port {
    std::string id;      ///< its URL, the Id a listing gives it
    std::string name;    ///< its #name, or the URL when it has none
    std::string reason;  ///< why the latest listing left it out; empty when none did
};

/// The entries of CORVANE_NETWORK_PORTS that cannot be used, in their order.
std::vector<problem> configuration_problems();

/// The usable configured ports, in their order.
std::vector<port> configured_ports();

/// Why this process's last connection to the port with this Id ended other than by its owner's
/// close; empty when none did.
std::string removal_reason(const std::string& id);

}  // namespace network_survey

namespace tty_policy {

/// What a character device is, as far as opening it as a serial line goes.
enum class verdict { pty_slave, serial_port, system_ports_off, console, not_serial };

/// The platform's verdict for a character device number, with the system's ports on or off.
verdict classify(dev_t device, bool system_ports);

/// Whether the system's serial ports are on (CORVANE_SYSTEM_PORTS does not turn them off).
bool system_ports_enabled();

/// Whether a value of CORVANE_SYSTEM_PORTS turns the system's ports off.
bool means_off(std::string_view value);

}  // namespace tty_policy

}  // namespace corvane::cli
