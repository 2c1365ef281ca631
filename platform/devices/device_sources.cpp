/*
 * Converts listed ports from UTF-8 into the public UTF-16 records, decides from a selector's text
 * which sources take part, and gives names a numeric-aware order. The functions share no state and
 * work only on their arguments. A selector is accepted whole or not at all, so callers never see a
 * partly filled source set.
 */
#include "platform/devices/device_sources.h"

#include <cctype>

#include "platform/runtime/text.h"

namespace Corvane::Platform {

std::shared_ptr<DeviceInformation> to_device_information(const port_record& record) {
    DevicePropertyMap properties;
    for (const auto& [key, value] : record.properties) {
        properties.emplace(to_utf16(key), to_utf16(value));
    }
    return std::make_shared<DeviceInformation>(to_utf16(record.id), to_utf16(record.name),
                                               std::move(properties));
}

std::optional<source_set> parse_selector(std::u16string_view selector) {
    constexpr std::u16string_view prefix = u"serial-devices:";
    if (selector.substr(0, prefix.size()) != prefix) {
        return std::nullopt;
    }
    source_set sources;
    std::u16string_view rest = selector.substr(prefix.size());
    for (;;) {
        const auto comma = rest.find(u',');
        // Without a further comma, the count is npos and the name is all that remains.
        const auto name = rest.substr(0, comma);
        // A repeated name fails its own test and falls through to the rejection below, as does an
        // empty name.
        if (name == u"system" && !sources.system) {
            sources.system = true;
        } else if (name == u"virtual" && !sources.virtual_ports) {
            sources.virtual_ports = true;
        } else if (name == u"network" && !sources.network) {
            sources.network = true;
        } else {
            return std::nullopt;
        }
        if (comma == std::u16string_view::npos) {
            return sources;
        }
        // After a trailing comma this leaves empty text, which the next round rejects.
        rest = rest.substr(comma + 1);
    }
}

bool natural_less(std::string_view a, std::string_view b) {
    std::size_t i = 0;
    std::size_t j = 0;
    const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            // Compare the runs of digits as numbers: skip leading zeros, then the longer run is
            // the larger number, then the first differing digit decides.
            std::size_t ei = i;
            std::size_t ej = j;
            while (ei < a.size() && digit(a[ei])) {
                ++ei;
            }
            while (ej < b.size() && digit(b[ej])) {
                ++ej;
            }
            std::size_t si = i;
            std::size_t sj = j;
            // Stops before the last digit, so "000" is kept as "0".
            while (si + 1 < ei && a[si] == '0') {
                ++si;
            }
            while (sj + 1 < ej && b[sj] == '0') {
                ++sj;
            }
            // No conversion to an integer, so long runs cannot overflow: 2 against 10 gives
            // lengths 1 and 2.
            if (ei - si != ej - sj) {
                return ei - si < ej - sj;
            }
            const int c = a.substr(si, ei - si).compare(b.substr(sj, ej - sj));
            if (c != 0) {
                return c < 0;
            }
            // Equal numbers may differ in width, as "007" and "7", so the two positions can drift
            // apart.
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j]) {
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        }
        ++i;
        ++j;
    }
    // At least one text is used up here; the one with nothing left comes first.
    if (a.size() - i != b.size() - j) {
        return a.size() - i < b.size() - j;
    }
    // Equal but for leading zeros: fall back to plain order so that the order stays strict.
    return a < b;
}

}  // namespace Corvane::Platform
