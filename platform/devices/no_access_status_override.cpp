#include "platform/devices/access_status_override.h"

namespace Corvane::Platform::detail {

// The shipped library answers from the system alone. The tests link access_status_override.cpp in
// this file's place.
std::optional<DeviceAccessStatus> overridden_access_status(std::u16string_view) {
    return std::nullopt;
}

}  // namespace Corvane::Platform::detail
