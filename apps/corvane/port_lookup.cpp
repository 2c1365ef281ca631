#include "port_lookup.h"

#include <filesystem>
#include <functional>
#include <string_view>

#include "port_diagnosis.h"

namespace corvane::cli {

namespace {

constexpr std::string_view key_prefix = "Port: ";
constexpr std::string_view network_scheme = "rfc2217://";

std::string canonical(const std::string& path) {
    std::error_code error;
    auto resolved = std::filesystem::canonical(path, error);
    return error ? std::string() : resolved.string();
}

std::string base_name(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

}  // namespace

std::vector<Port> ports_of(const device_map& map) {
    std::vector<Port> ports;
    for (auto& [key, device] : map.entries()) {
        Port port;
        port.key = key;
        port.name = key.starts_with(key_prefix) ? key.substr(key_prefix.size()) : key;
        port.id = device ? device.id() : std::string();
        port.label = device ? device.name() : std::string();
        port.device = std::move(device);
        ports.push_back(std::move(port));
    }
    return ports;
}

Lookup find_port(const std::vector<Port>& ports, const std::string& text) {
    const std::string resolved = text.find('/') != std::string::npos ? canonical(text) : "";
    const std::function<bool(const Port&)> rules[] = {
        [&](const Port& p) { return p.key == text; },
        [&](const Port& p) { return p.name == text; },
        [&](const Port& p) { return p.id == text; },
        // A network port's own name, as configured; the names of local ports (a board's model)
        // are shared by every board of a kind.
        [&](const Port& p) { return p.id.starts_with(network_scheme) && p.label == text; },
        [&](const Port& p) {
            return !resolved.empty() &&
                   (canonical(p.id) == resolved || canonical(p.name) == resolved);
        },
        // A short name: the last component of the Id (a virtual port's entry name, a by-id
        // link's name), or of the port name for a real tty (ttyUSB0). A pty's node ends in a
        // bare number that says nothing about the device, so `0` never means /dev/pts/0.
        [&](const Port& p) {
            return text.find('/') == std::string::npos &&
                   (base_name(p.id) == text || (base_name(p.name) == text && !is_pty_node(p.name)));
        },
    };
    for (const auto& rule : rules) {
        Lookup found;
        for (const auto& port : ports) {
            if (rule(port)) {
                found.others.push_back(&port);
            }
        }
        if (found.others.size() == 1) {
            found.port = found.others.front();
            found.others.clear();
        }
        if (!found.others.empty() || found.port != nullptr) {
            return found;
        }
    }
    return {};
}

}  // namespace corvane::cli
