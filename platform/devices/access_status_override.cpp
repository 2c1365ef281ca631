#include "platform/devices/access_status_override.h"

#include <functional>
#include <memory>
#include <mutex>

namespace Corvane::Platform {

namespace {

// The override is copied out under the lock and called outside it, so that it may take its time
// or set another override without deadlocking.
std::mutex override_mutex;
std::shared_ptr<const DeviceAccessInformation::StatusOverride> status_override;

}  // namespace

void DeviceAccessInformation::SetStatusOverride(StatusOverride status) {
    std::lock_guard lock(override_mutex);
    status_override = status ? std::make_shared<const StatusOverride>(std::move(status)) : nullptr;
}

namespace detail {

std::optional<DeviceAccessStatus> overridden_access_status(std::u16string_view deviceId) {
    std::shared_ptr<const DeviceAccessInformation::StatusOverride> hook;
    {
        std::lock_guard lock(override_mutex);
        hook = status_override;
    }
    if (hook) {
        return (*hook)(deviceId);
    }
    return std::nullopt;
}

}  // namespace detail

}  // namespace Corvane::Platform
