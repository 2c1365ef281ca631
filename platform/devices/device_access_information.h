#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/export.h"

namespace Corvane::Platform {

/// Whether the caller may open a device, with the values hosts know.
enum class DeviceAccessStatus : std::int32_t {
    Unspecified = 0,
    Allowed = 1,
    DeniedByUser = 2,
    DeniedBySystem = 3,
};

/// The access status of one device.
class CORVANE_PLATFORM_API DeviceAccessInformation {
  public:
    /// Access information for an identifier; never throws for an unknown one.
    static std::shared_ptr<DeviceAccessInformation> CreateFromId(std::u16string_view deviceId);

    /// DeniedBySystem when the operating system refuses access, Allowed when it would grant it,
    /// Unspecified when the device cannot be found.
    DeviceAccessStatus CurrentStatus() const;

    /// A seam for tests: while set, the override answers for every identifier it does not
    /// answer nothing for. Linux has no consent prompt, so DeniedByUser only arises this way.
    /// Only the tests' build of the platform defines it (access_status_override.cpp); the
    /// shipped library has no override.
    using StatusOverride = std::function<std::optional<DeviceAccessStatus>(std::u16string_view)>;
    static void SetStatusOverride(StatusOverride status);

    explicit DeviceAccessInformation(std::u16string id) : id_(std::move(id)) {}

  private:
    std::u16string id_;
};

}  // namespace Corvane::Platform
