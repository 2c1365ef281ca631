#pragma once

// The system's serial ports, through libudev: the listing, and the bookkeeping that turns a removal
// event into the Id the listing gave.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/devices/device_sources.h"
#include "platform/serial/tty_policy.h"

struct udev;
struct udev_device;
struct udev_enumerate;
struct udev_monitor;

namespace Corvane::Platform::udev_source {

/// Drops one reference to a libudev object: the owners below hold exactly one each.
struct udev_deleter {
    void operator()(struct udev* u) const noexcept;
    void operator()(struct udev_device* d) const noexcept;
    void operator()(struct udev_enumerate* e) const noexcept;
    void operator()(struct udev_monitor* m) const noexcept;
};
using udev_ptr = std::unique_ptr<struct udev, udev_deleter>;
using device_ptr = std::unique_ptr<struct udev_device, udev_deleter>;
using enumerate_ptr = std::unique_ptr<struct udev_enumerate, udev_deleter>;
using monitor_ptr = std::unique_ptr<struct udev_monitor, udev_deleter>;

/// The tty devices backed by hardware (USB serial adapters, CDC ACM boards, UARTs with a port
/// behind them), in a stable order. Never virtual consoles, pseudo-terminals, serial8250
/// placeholders with no UART, or the active kernel consoles. Empty where udev cannot enumerate.
/// Does not look at CORVANE_SYSTEM_PORTS; callers do.
std::vector<port_record> list();
/// The same for a listing, deciding with the listing's tty tables. Throws when the process runs
/// out of descriptors or memory (EMFILE, ENFILE, ENOMEM) while enumerating.
std::vector<port_record> list(tty_policy::system_tables& tables);

/// Whether a udev tty device has hardware behind it: a parent device, and for a serial8250 port
/// a UART that answered. Consoles pass, as long as they are such a port.
bool has_hardware(struct udev_device* device);

/// The record of one udev tty device, or nothing when it is not a serial port worth listing.
std::optional<port_record> record_of(struct udev_device* device);
/// The same, deciding with the tty tables of one listing.
std::optional<port_record> record_of(struct udev_device* device, tty_policy::system_tables& tables);

/// Which device nodes are known and under which Id, so that a removal event, which names only the
/// node (a kernel event carries no DEVLINKS), is reported under the Id the listing gave.
class removal_tracker {
  public:
    void add(const std::string& devnode, const std::string& id) { ids_[devnode] = id; }
    /// The Id to report for a removed node, once; nothing for a node that was never known.
    std::optional<std::string> removed(const std::string& devnode);
    /// The Ids gone since the snapshot, for a rescan that found `present`.
    std::vector<std::string> missing_from(const std::vector<port_record>& present);
    void replace(const std::vector<port_record>& present);

  private:
    std::map<std::string, std::string> ids_;  // device node -> Id
};

}  // namespace Corvane::Platform::udev_source
