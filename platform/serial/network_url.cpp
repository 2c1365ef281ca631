#include "platform/serial/network_url.h"

#include <cctype>

namespace Corvane::Platform {

bool is_network_id(std::string_view id) noexcept {
    return id.substr(0, network_url_scheme.size()) == network_url_scheme;
}

std::optional<network_url> parse_network_url(std::string_view id) {
    if (!is_network_id(id)) {
        return std::nullopt;
    }
    std::string_view rest = id.substr(network_url_scheme.size());
    network_url url;
    std::string_view port;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
            return std::nullopt;
        }
        const std::string_view address = rest.substr(1, close - 1);
        if (address.empty() || address.size() > 45) {
            return std::nullopt;
        }
        for (const char c : address) {
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') {
                return std::nullopt;
            }
        }
        url.host = address;
        port = rest.substr(close + 2);
    } else {
        const auto colon = rest.rfind(':');
        if (colon == std::string_view::npos || colon == 0 || colon > 253) {
            return std::nullopt;
        }
        const std::string_view host = rest.substr(0, colon);
        for (const char c : host) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') {
                return std::nullopt;
            }
        }
        url.host = host;
        port = rest.substr(colon + 1);
    }
    if (port.empty() || port.size() > 5) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (const char c : port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) {
        return std::nullopt;
    }
    url.port = static_cast<std::uint16_t>(value);
    return url;
}

}  // namespace Corvane::Platform
