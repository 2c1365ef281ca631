#pragma once

// The network ports as the user configured them, for a host that tells its user what is wrong
// with the configuration, why a configured port is missing from a listing, and why a connection
// to one ended. Opens no connection. Hosts reach it through the platform library's C functions
// (corvane/port_survey.h).

#include <string>
#include <vector>

namespace Corvane::Platform::network_survey {

/// An entry of CORVANE_NETWORK_PORTS that cannot be used (or the file it names), and why.
struct problem {
    std::string entry;   ///< as written: "rfc2217://pi:0", or the file's path
    std::string reason;  ///< "the port is not a number from 1 to 65535"
};

/// A usable configured port.
struct port {
    std::string id;    ///< its URL, the Id a listing gives it
    std::string name;  ///< its #name, or the URL when it has none
    /// Why the latest listing of this process left it out ("the connection failed: Connection
    /// refused"); empty when it was listed or when no listing tried it yet.
    std::string reason;
};

/// The entries of CORVANE_NETWORK_PORTS that cannot be used, in their order; empty when the
/// variable is unset or every entry is usable.
std::vector<problem> configuration_problems();

/// The usable configured ports, in their order.
std::vector<port> configured_ports();

/// Why this process's last connection to the port with this Id ended other than by its owner's
/// close ("the server closed the connection", "the connection failed: Connection reset by
/// peer"); empty when none did.
std::string removal_reason(const std::string& id);

}  // namespace Corvane::Platform::network_survey
