#include "platform/devices/device_access_information.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/devices/access_status_override.h"
#include "platform/runtime/error.h"
#include "platform/runtime/text.h"
#include "platform/serial/tty_policy.h"

namespace Corvane::Platform {

namespace {

// The status for a path that could not be looked at: the system refusing access (a folder on the
// way that may not be searched counts, too) is DeniedBySystem; anything else means the device
// cannot be found, and has no status.
DeviceAccessStatus status_of_errno(int error) {
    return cause_of_errno(error) == errc::access_denied ? DeviceAccessStatus::DeniedBySystem
                                                        : DeviceAccessStatus::Unspecified;
}

}  // namespace

std::shared_ptr<DeviceAccessInformation> DeviceAccessInformation::CreateFromId(
    std::u16string_view deviceId) {
    return std::make_shared<DeviceAccessInformation>(std::u16string(deviceId));
}

DeviceAccessStatus DeviceAccessInformation::CurrentStatus() const {
    if (const auto status = detail::overridden_access_status(id_)) {
        return *status;
    }
    const std::string path = to_utf8(id_);
    if (!tty_policy::is_device_path(path)) {
        return DeviceAccessStatus::Unspecified;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return status_of_errno(errno);
    }
    if (!S_ISCHR(st.st_mode)) {
        return DeviceAccessStatus::Unspecified;
    }
    switch (tty_policy::classify(st.st_rdev, tty_policy::system_ports_enabled())) {
        case tty_policy::verdict::not_serial:
            return DeviceAccessStatus::Unspecified;
        case tty_policy::verdict::console:
        case tty_policy::verdict::system_ports_off:
            // The platform itself refuses these: a kernel console, or a serial line of the
            // machine while the system's ports are off.
            return DeviceAccessStatus::DeniedBySystem;
        case tty_policy::verdict::pty_slave:
        case tty_policy::verdict::serial_port:
            break;
    }
    // The permission check open() would make, with the effective ids, without opening the device
    // (opening a serial port raises its modem lines, which resets some boards).
    if (::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) != 0) {
        return status_of_errno(errno);
    }
    return DeviceAccessStatus::Allowed;
}

}  // namespace Corvane::Platform
