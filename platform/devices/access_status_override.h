#pragma once

#include <optional>
#include <string_view>

#include "platform/devices/device_access_information.h"

namespace Corvane::Platform::detail {

/// The status the tests' override answers for an identifier, or nothing: then the system's own
/// answer holds. The shipped library never overrides (no_access_status_override.cpp); the tests
/// link access_status_override.cpp in its place, which DeviceAccessInformation::SetStatusOverride
/// sets.
std::optional<DeviceAccessStatus> overridden_access_status(std::u16string_view deviceId);

}  // namespace Corvane::Platform::detail
