#pragma once

// The selector that SerialDevice.GetDeviceSelector answers: the three device sources, the
// system's serial ports, the virtual ports folder and the network ports. The device sources parse
// it.

#include <string_view>

namespace Corvane::Platform {

/// The selector of every serial device: all three sources.
inline constexpr std::u16string_view all_serial_devices_selector =
    u"serial-devices:system,virtual,network";

}  // namespace Corvane::Platform
