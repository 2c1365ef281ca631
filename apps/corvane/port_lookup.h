#pragma once

#include <string>
#include <vector>

#include "corvane/corvane.hpp"

namespace corvane::cli {

/// One entry of the device map, with what the commands show of it.
struct Port {
    std::string key;    ///< "Port: " + port name
    std::string name;   ///< the port name, the key without its prefix (/dev/ttyUSB0)
    std::string id;     ///< the record's Id
    std::string label;  ///< the record's name (a network port's #name), or empty
    device_information device;
};

/// The entries of a device map, in its order.
std::vector<Port> ports_of(const device_map& map);

/// What a PORT argument named.
struct Lookup {
    const Port* port = nullptr;       ///< the match, when there is exactly one
    std::vector<const Port*> others;  ///< every match, when there are several
};

/// Finds the port that `text` names, trying in turn: the map key ("Port: /dev/ttyUSB0"), the
/// port name (/dev/ttyUSB0), the Id (a /dev/serial/by-id link, a virtual port's entry), the name
/// a network port was given in CORVANE_NETWORK_PORTS (rfc2217://pi:2217#bench is "bench"), a path
/// that leads to the same file as a port's name or Id (a relative path, another link), and last
/// a short name when it belongs to one port only: the last component of an Id (a virtual port's
/// entry name) or of a real tty's port name (ttyUSB0), never a pty's number. The first rule that
/// matches decides.
Lookup find_port(const std::vector<Port>& ports, const std::string& text);

}  // namespace corvane::cli
