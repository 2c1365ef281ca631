#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace Corvane::Platform {

/// Which terminal devices the platform may open, and why it refuses the others. Both device
/// sources and SerialDevice.FromIdAsync decide through here, so that nothing lists a device it
/// would refuse to open, and nothing opens a device it would refuse to list.
namespace tty_policy {

/// What a character device is, as far as opening it as a serial line goes.
enum class verdict {
    pty_slave,         // a Unix98 pseudo-terminal slave (/dev/pts/N): always allowed
    serial_port,       // a tty of a serial driver, allowed while the system's ports are on
    system_ports_off,  // a serial tty, refused because CORVANE_SYSTEM_PORTS=off
    console,           // an active kernel console, /dev/console, /dev/tty or a virtual console
    not_serial,        // a character device that is no serial tty (a pty master, /dev/null, ...)
};

/// Whether an identifier can name a device node at all: an absolute path without a NUL byte.
/// Anything else (empty, a relative path, a name such as "COM3", text that the system calls would
/// cut short at a NUL) names no device, and is answered so without a system call: a relative path
/// would be resolved against the working folder, which is not what an identifier means.
inline bool is_device_path(std::string_view path) {
    return !path.empty() && path.front() == '/' && path.find('\0') == std::string_view::npos;
}

/// Whether the verdict lets the device be opened.
inline bool allows(verdict v) {
    return v == verdict::pty_slave || v == verdict::serial_port;
}

/// The driver table (/proc/tty/drivers) and the active consoles, each read when a verdict first
/// needs it and then kept, so that one listing decides on all its devices with one reading.
/// Pseudo-terminals and the fixed console numbers need neither. Not thread-safe; one per listing.
class system_tables {
  public:
    const std::string& drivers();
    const std::vector<dev_t>& consoles();

  private:
    bool have_drivers_ = false;
    bool have_consoles_ = false;
    std::string drivers_;
    std::vector<dev_t> consoles_;
};

/// The verdict for a character device number. `system_ports` is whether the system's serial
/// ports are on. Reads /proc/tty/drivers and the active consoles afresh at each call (when the
/// device number alone does not decide), so that a console moved at run time is still refused.
verdict classify(dev_t device, bool system_ports);

/// The same against the tables of one listing.
verdict classify(dev_t device, bool system_ports, system_tables& tables);

/// The same from a given driver table (the text of /proc/tty/drivers) and consoles.
verdict classify(dev_t device, bool system_ports, const std::string& drivers,
                 const std::vector<dev_t>& consoles);

/// Whether the system's serial ports are on: false when CORVANE_SYSTEM_PORTS is "off" (or "0",
/// "false", "no"). Read at each call.
bool system_ports_enabled();

/// Whether a value of CORVANE_SYSTEM_PORTS turns the system's ports off ("off", "0", "false",
/// "no", in any case); every other value leaves them on.
bool means_off(std::string_view value);

/// The folder of virtual ports, CORVANE_VIRTUAL_PORTS, or empty when unset. Read at each call.
std::string virtual_ports_folder();

/// The device numbers of the active kernel consoles (/sys/class/tty/console/active and
/// /proc/consoles).
std::vector<dev_t> active_consoles();

}  // namespace tty_policy

}  // namespace Corvane::Platform
