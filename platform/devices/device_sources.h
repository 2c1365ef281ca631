#pragma once

// What the device sources (the system's serial ports through udev, the virtual ports folder, the
// network ports) answer, and the selector that names them.

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/devices/device_information.h"
#include "platform/serial/device_selector.h"

namespace Corvane::Platform {

/// One device as a source lists it, in UTF-8 until it becomes a DeviceInformation.
struct port_record {
    std::string id;
    std::string name;
    std::map<std::string, std::string> properties;
    dev_t device = 0;  // the character device number, to recognise one device listed twice
};

/// Converts a record into the public, immutable form.
std::shared_ptr<DeviceInformation> to_device_information(const port_record& record);

/// Which sources a selector names.
struct source_set {
    bool system = false;
    bool virtual_ports = false;
    bool network = false;
};

/// The sources a selector names: "serial-devices:" followed by one or more of "system",
/// "virtual" and "network", separated by commas, each once. Nothing for any other text.
std::optional<source_set> parse_selector(std::u16string_view selector);

/// Orders text with runs of digits compared as numbers, so that ttyUSB2 comes before ttyUSB10.
bool natural_less(std::string_view a, std::string_view b);

}  // namespace Corvane::Platform
