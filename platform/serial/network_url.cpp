/*
 * Splits a network port's identifier into host and port, refusing the text at the first rule it
 * breaks. The scheme is checked first; the rest takes one of two branches, bracketed address or
 * plain host, and both leave the port text to one shared check at the end. Only the form of the
 * text is judged: nothing is looked up or connected.
 */
#include "platform/serial/network_url.h"

#include <cctype>

namespace Corvane::Platform {

bool is_network_id(std::string_view id) noexcept {
    // substr() clips a text shorter than the scheme, so a short or empty identifier compares
    // unequal instead of throwing.
    return id.substr(0, network_url_scheme.size()) == network_url_scheme;
}

std::optional<network_url> parse_network_url(std::string_view id, std::string* why) {
    const auto refuse = [why](const char* reason) -> std::optional<network_url> {
        if (why != nullptr) {
            *why = reason;
        }
        return std::nullopt;
    };
    if (!is_network_id(id)) {
        return refuse(id.find("://") != std::string_view::npos
                          ? "another scheme: only rfc2217://HOST:PORT is served"
                          : "not a URL: rfc2217://HOST:PORT");
    }
    std::string_view rest = id.substr(network_url_scheme.size());
    network_url url;
    std::string_view port;
    if (!rest.empty() && rest.front() == '[') {
        // For [::1]:4000 the bracket closes at index 4, index 5 must hold the ':', the address is
        // the 3 characters from index 1 and the port text starts at index 6.
        const auto close = rest.find(']');
        if (close == std::string_view::npos) {
            return refuse("the IPv6 address has no closing ']'");
        }
        if (close + 1 >= rest.size() || rest[close + 1] != ':') {
            return refuse("no port: rfc2217://[ADDRESS]:PORT");
        }
        const std::string_view address = rest.substr(1, close - 1);
        if (address.empty() || address.size() > 45) {
            return refuse("no IPv6 address between the brackets");
        }
        for (const char c : address) {
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') {
                return refuse("no IPv6 address between the brackets");
            }
        }
        url.host = address;
        port = rest.substr(close + 2);
    } else {
        // Split at the last colon, an unbracketed ::1:4000 gives the host ::1, which the character
        // check below refuses for its colons.
        const auto colon = rest.rfind(':');
        if (colon == std::string_view::npos) {
            return refuse("no port: rfc2217://HOST:PORT");
        }
        if (colon == 0) {
            return refuse("no host: rfc2217://HOST:PORT");
        }
        if (colon > 253) {
            return refuse("the host name is longer than 253 characters");
        }
        const std::string_view host = rest.substr(0, colon);
        for (const char c : host) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') {
                return refuse(
                    "the host holds a character other than letters, digits, '.', '-' and '_' "
                    "(no user, no path)");
            }
        }
        url.host = host;
        port = rest.substr(colon + 1);
    }
    if (port.empty()) {
        return refuse("no port number after the ':'");
    }
    std::size_t digits = 0;
    while (digits < port.size() && std::isdigit(static_cast<unsigned char>(port[digits]))) {
        ++digits;
    }
    if (digits == 0) {
        return refuse("the port is not a number from 1 to 65535");
    }
    if (digits < port.size()) {
        return refuse("text after the port number (no path, query or fragment)");
    }
    // Checked before the sum: five digits reach 99999 at most, so `value` cannot overflow. Leading
    // zeros count as digits: 00080 is port 80, 000080 is refused.
    if (digits > 5) {
        return refuse("the port is not a number from 1 to 65535");
    }
    unsigned value = 0;
    for (const char c : port) {
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) {
        return refuse("the port is not a number from 1 to 65535");
    }
    url.port = static_cast<std::uint16_t>(value);
    return url;
}

}  // namespace Corvane::Platform
