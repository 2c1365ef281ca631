#pragma once

// The identifier of a network serial port: rfc2217://HOST:PORT.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Corvane::Platform {

inline constexpr std::string_view network_url_scheme = "rfc2217://";

/// A parsed network port identifier.
struct network_url {
    std::string host;  // a host name or IPv4 address, or an IPv6 address without its brackets
    std::uint16_t port = 0;
};

/// Whether an identifier names a network port at all (its scheme), well formed or not.
bool is_network_id(std::string_view id) noexcept;

/// Parses rfc2217://HOST:PORT: a host name of letters, digits, dots, hyphens and underscores, an
/// IPv4 address or a bracketed IPv6 address, then a port from 1 to 65535. Nothing else (no user,
/// path, query or fragment). Answers nothing for any other text, and then sets `why`, when given,
/// to what is wrong with it ("the port is not a number from 1 to 65535").
std::optional<network_url> parse_network_url(std::string_view id, std::string* why = nullptr);

}  // namespace Corvane::Platform
