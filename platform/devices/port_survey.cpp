/*
 * Builds the list of serial ports present without opening any. survey appends the system's ports,
 * the virtual entries, the system consoles and then the virtual consoles, and finally keeps the
 * first candidate for each device number. The system parts are left out when tty_policy turns
 * system ports off.
 */
#include "platform/devices/port_survey.h"

#include <libudev.h>

#include <set>

#include "platform/devices/udev_source.h"
#include "platform/devices/virtual_port_source.h"
#include "platform/serial/tty_policy.h"

namespace Corvane::Platform::port_survey {

namespace {

candidate from_entry(const virtual_ports::entry& e, bool console) {
    return candidate{e.id, e.name, e.target, e.device, true, console};
}

// The active kernel consoles that are serial ports with hardware behind them (a UART, a USB
// adapter): the ports the system source leaves out because they are consoles.
std::vector<candidate> system_consoles() {
    std::vector<candidate> found;
    udev_source::udev_ptr u(udev_new());
    if (!u) {
        return found;
    }
    for (const dev_t number : tty_policy::active_consoles()) {
        udev_source::device_ptr device(udev_device_new_from_devnum(u.get(), 'c', number));
        if (!device || !udev_source::has_hardware(device.get())) {
            continue;
        }
        const char* node = udev_device_get_devnode(device.get());
        const char* name = udev_device_get_sysname(device.get());
        // A console without a device node is skipped, as id and node both come from it.
        if (node != nullptr) {
            found.push_back(candidate{node, name ? name : node, node, number, false, true});
        }
    }
    return found;
}

}  // namespace

std::vector<candidate> survey() {
    const bool system_ports = tty_policy::system_ports_enabled();
    std::vector<candidate> all;
    if (system_ports) {
        for (const auto& record : udev_source::list()) {
            const auto node = record.properties.find("DeviceNode");
            all.push_back(candidate{record.id, record.name,
                                    node != record.properties.end() ? node->second : record.id,
                                    record.device, false, false});
        }
    }
    // The call below fills this with the entries that are consoles, which are held back so that
    // they come last.
    std::vector<virtual_ports::entry> consoles;
    for (const auto& e :
         virtual_ports::list(tty_policy::virtual_ports_folder(), system_ports, consoles)) {
        all.push_back(from_entry(e, false));
    }
    if (system_ports) {
        for (auto& c : system_consoles()) {
            all.push_back(std::move(c));
        }
    }
    for (const auto& e : consoles) {
        all.push_back(from_entry(e, true));
    }
    std::vector<candidate> unique;
    std::set<dev_t> seen;
    for (auto& c : all) {
        // insert reports false for a number already seen, so the order of the appends decides: a
        // virtual entry that leads to a listed system port is dropped and the system's id stays.
        if (seen.insert(c.device).second) {
            unique.push_back(std::move(c));
        }
    }
    return unique;
}

}  // namespace Corvane::Platform::port_survey
