#pragma once

// How a udev tty device becomes a device record: its Id, Name and property map. Kept apart from
// libudev itself so that it can be checked against recorded property sets of real adapters.

#include <map>
#include <string>
#include <string_view>

namespace Corvane::Platform::udev_mapping {

/// What udev and sysfs know of one tty device.
struct device_facts {
    /// The device node, for example /dev/ttyUSB0.
    std::string devnode;
    /// The udev properties (DEVNAME, DEVLINKS, ID_VENDOR_ID, ID_MODEL_ENC, ...). Without a udev
    /// daemon only the kernel's few (DEVNAME, MAJOR, MINOR) are there.
    std::map<std::string, std::string> properties;
    /// The sysfs attributes of the USB device the tty belongs to, when it is one: idVendor,
    /// idProduct, serial, manufacturer, product. These are there with or without a udev daemon.
    std::map<std::string, std::string> usb;
};

/// A record as the platform lists it.
struct mapped_device {
    std::string id;
    std::string name;
    std::map<std::string, std::string> properties;
};

/// The record of a device: Id is its /dev/serial/by-id link when udev made one, else the device
/// node; Name the product (udev model or the USB product string), else the node's name;
/// properties VendorId, ProductId, SerialNumber, Manufacturer, Product, DeviceNode and ByPath,
/// each present only when known.
mapped_device map_device(const device_facts& facts);

/// Undoes udev's \xNN escapes (ID_MODEL_ENC and the like keep the original string that way).
std::string decode_escapes(std::string_view text);

}  // namespace Corvane::Platform::udev_mapping
