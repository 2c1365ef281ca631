/*
 * Hands a host the answers of network_ports and network_port in plain structs and strings, keeping
 * no state of its own.
 */
#include "platform/devices/network_survey.h"

#include "platform/devices/network_port_source.h"
#include "platform/serial/network_port.h"

namespace Corvane::Platform::network_survey {

std::vector<problem> configuration_problems() {
    std::vector<problem> found;
    for (auto& p : network_ports::read_configuration().problems) {
        found.push_back({std::move(p.entry), std::move(p.reason)});
    }
    return found;
}

std::vector<port> configured_ports() {
    std::vector<port> found;
    for (auto& e : network_ports::configured()) {
        // Braced initialisers run left to right, so e.id is copied, not moved: last_outcome still
        // reads it afterwards.
        found.push_back({e.id, std::move(e.name), network_ports::last_outcome(e.id).value_or("")});
    }
    return found;
}

std::string removal_reason(const std::string& id) {
    return network_port::removal_reason(id);
}

}  // namespace Corvane::Platform::network_survey
