#pragma once

// The selector that SerialDevice.GetDeviceSelector answers: both device sources, the system's
// serial ports and the virtual ports folder. The device sources parse it.

#include <string_view>

namespace Corvane::Platform {

/// The selector of every serial device: both sources.
inline constexpr std::u16string_view all_serial_devices_selector = u"serial-devices:system,virtual";

}  // namespace Corvane::Platform
