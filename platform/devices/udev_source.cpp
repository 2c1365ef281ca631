/*
 * Lists the machine's tty devices through libudev, keeps those with hardware that the tty policy
 * accepts as serial ports, and remembers ids so that a vanished device can still be named. list
 * scans the subsystem and hands each device to record_of, which collects the udev and sysfs facts
 * and leaves the choice of id, name and properties to map_device. removal_tracker is filled from
 * such records by replace; removed then looks up one node, while missing_from compares everything
 * held with a newer listing.
 */
#include "platform/devices/udev_source.h"

#include <libudev.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "platform/devices/udev_properties.h"
#include "platform/runtime/error.h"
#include "platform/serial/tty_policy.h"

namespace Corvane::Platform::udev_source {

void udev_deleter::operator()(struct udev* u) const noexcept {
    udev_unref(u);
}
void udev_deleter::operator()(struct udev_device* d) const noexcept {
    udev_device_unref(d);
}
void udev_deleter::operator()(struct udev_enumerate* e) const noexcept {
    udev_enumerate_unref(e);
}
void udev_deleter::operator()(struct udev_monitor* m) const noexcept {
    udev_monitor_unref(m);
}

namespace {

std::string text_or_empty(const char* text) {
    return text ? std::string(text) : std::string();
}

}  // namespace

bool has_hardware(udev_device* device) {
    // Virtual consoles, pseudo-terminals and the like hang off /devices/virtual and have no
    // parent device: no hardware behind them.
    if (udev_device_get_parent(device) == nullptr) {
        return false;
    }
    // serial8250 registers ttyS0..ttyS<n> whether or not a UART answers; those without one report
    // type 0 (PORT_UNKNOWN) and fail to open with EIO.
    const char* type = udev_device_get_sysattr_value(device, "type");
    // A device without a type attribute counts as hardware; only an explicit "0" rules it out.
    return type == nullptr || std::strcmp(type, "0") != 0;
}

std::optional<port_record> record_of(udev_device* device) {
    // A new set of tables is made for this one call; a loop over devices should share one through
    // the other overload, as list does.
    tty_policy::system_tables tables;
    return record_of(device, tables);
}

std::optional<port_record> record_of(udev_device* device, tty_policy::system_tables& tables) {
    const char* devnode = udev_device_get_devnode(device);
    if (devnode == nullptr) {
        return std::nullopt;
    }
    if (!has_hardware(device)) {
        return std::nullopt;
    }
    const dev_t number = udev_device_get_devnum(device);
    if (tty_policy::classify(number, true, tables) != tty_policy::verdict::serial_port) {
        return std::nullopt;
    }

    udev_mapping::device_facts facts;
    facts.devnode = devnode;
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_device_get_properties_list_entry(device)) {
        facts.properties[udev_list_entry_get_name(entry)] =
            text_or_empty(udev_list_entry_get_value(entry));
    }
    // map_device splits DEVLINKS at blanks, so links from libudev's own list are joined with
    // single spaces into the same form.
    if (facts.properties.find("DEVLINKS") == facts.properties.end()) {
        std::string links;
        udev_list_entry_foreach(entry, udev_device_get_devlinks_list_entry(device)) {
            links += (links.empty() ? "" : " ") + text_or_empty(udev_list_entry_get_name(entry));
        }
        if (!links.empty()) {
            facts.properties["DEVLINKS"] = links;
        }
    }
    // The parent is owned by the child device; it needs no unref.
    if (udev_device* usb =
            udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device")) {
        for (const char* key : {"idVendor", "idProduct", "serial", "manufacturer", "product"}) {
            if (const char* value = udev_device_get_sysattr_value(usb, key)) {
                facts.usb[key] = value;
            }
        }
    }
    const auto mapped = udev_mapping::map_device(facts);
    return port_record{mapped.id, mapped.name, mapped.properties, number};
}

// A failure thrown as hresult_error becomes an empty list here, the same answer as a machine
// without ports; a caller that must tell them apart uses the overload that takes tables.
std::vector<port_record> list() {
    tty_policy::system_tables tables;
    try {
        return list(tables);
    } catch (const hresult_error&) {
        return {};
    }
}

std::vector<port_record> list(tty_policy::system_tables& tables) {
    std::vector<port_record> records;
    // Running out of descriptors or memory is the process's failure, not an empty machine.
    const auto check = [](int error) {
        if (is_resource_exhaustion(error)) {
            throw errno_error(error, "Cannot enumerate the serial ports");
        }
    };
    udev_ptr u(udev_new());
    if (!u) {
        check(errno);
        return records;
    }
    enumerate_ptr enumerate(udev_enumerate_new(u.get()));
    if (!enumerate) {
        check(errno);
        return records;
    }
    if (const int r = udev_enumerate_add_match_subsystem(enumerate.get(), "tty"); r < 0) {
        // libudev returns a negated errno value here, while udev_new and udev_enumerate_new leave
        // it in errno.
        check(-r);
        return records;
    }
    if (const int r = udev_enumerate_scan_devices(enumerate.get()); r < 0) {
        check(-r);
        return records;
    }
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
        device_ptr device(udev_device_new_from_syspath(u.get(), udev_list_entry_get_name(entry)));
        // The device can vanish between the scan and this lookup, so a null one is skipped and the
        // rest are still listed.
        if (!device) {
            continue;
        }
        if (auto record = record_of(device.get(), tables)) {
            records.push_back(std::move(*record));
        }
    }
    std::sort(records.begin(), records.end(),
              [](const port_record& a, const port_record& b) { return natural_less(a.id, b.id); });
    return records;
}

// Forgets the node as it answers, so a second removal notice for it yields nothing.
std::optional<std::string> removal_tracker::removed(const std::string& devnode) {
    const auto it = ids_.find(devnode);
    if (it == ids_.end()) {
        return std::nullopt;
    }
    std::string id = it->second;
    ids_.erase(it);
    return id;
}

// Compares ids, not nodes: an adapter with a by-id link that moves from /dev/ttyUSB0 to
// /dev/ttyUSB1 still counts as present. Ids found missing are erased, so the next call does not
// return them again.
std::vector<std::string> removal_tracker::missing_from(const std::vector<port_record>& present) {
    std::vector<std::string> gone;
    for (auto it = ids_.begin(); it != ids_.end();) {
        const bool still = std::any_of(present.begin(), present.end(),
                                       [&](const port_record& r) { return r.id == it->second; });
        if (still) {
            ++it;
        } else {
            gone.push_back(it->second);
            it = ids_.erase(it);
        }
    }
    return gone;
}

// Discards everything held without reporting it, so missing_from has to run first when lost ids
// matter.
void removal_tracker::replace(const std::vector<port_record>& present) {
    ids_.clear();
    for (const auto& record : present) {
        const auto node = record.properties.find("DeviceNode");
        ids_[node == record.properties.end() ? record.id : node->second] = record.id;
    }
}

}  // namespace Corvane::Platform::udev_source
