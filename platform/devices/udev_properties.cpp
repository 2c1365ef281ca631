#include "platform/devices/udev_properties.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <vector>

namespace Corvane::Platform::udev_mapping {

namespace {

std::string trim(std::string text) {
    const auto not_space = [](unsigned char c) { return !std::isspace(c); };
    text.erase(text.begin(), std::find_if(text.begin(), text.end(), not_space));
    text.erase(std::find_if(text.rbegin(), text.rend(), not_space).base(), text.end());
    return text;
}

const std::string* find(const std::map<std::string, std::string>& map, const char* key) {
    const auto it = map.find(key);
    return it == map.end() || trim(it->second).empty() ? nullptr : &it->second;
}

// The first of the named udev properties that is set, decoded and trimmed.
std::string first_property(const device_facts& facts, std::initializer_list<const char*> keys,
                           bool escaped = false) {
    for (const char* key : keys) {
        if (const auto* value = find(facts.properties, key)) {
            return trim(escaped ? decode_escapes(*value) : *value);
        }
    }
    return {};
}

std::string usb_attribute(const device_facts& facts, const char* key) {
    const auto* value = find(facts.usb, key);
    return value ? trim(*value) : std::string();
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The first link under a folder, in sorted order, so that a device with two links (a board with
// two serial numbers in its descriptors, say) always answers the same one.
std::string link_under(const std::vector<std::string>& links, std::string_view folder) {
    std::string best;
    for (const auto& link : links) {
        if (link.size() > folder.size() && link.compare(0, folder.size(), folder) == 0 &&
            (best.empty() || link < best)) {
            best = link;
        }
    }
    return best;
}

}  // namespace

std::string decode_escapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 3]))) {
            out.push_back(
                static_cast<char>(std::stoi(std::string(text.substr(i + 2, 2)), nullptr, 16)));
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

mapped_device map_device(const device_facts& facts) {
    std::vector<std::string> links;
    if (const auto* devlinks = find(facts.properties, "DEVLINKS")) {
        std::istringstream words(*devlinks);
        std::string link;
        while (words >> link) {
            links.push_back(link);
        }
    }
    const std::string by_id = link_under(links, "/dev/serial/by-id/");
    const std::string by_path = link_under(links, "/dev/serial/by-path/");

    std::string devnode = facts.devnode;
    if (devnode.empty()) {
        if (const auto* name = find(facts.properties, "DEVNAME")) {
            devnode = name->front() == '/' ? *name : "/dev/" + *name;
        }
    }

    // Newer udev names the USB identification ID_USB_*, older ID_*; the sysfs attributes of the
    // USB device stand in where no udev daemon filled the database.
    std::string vendor_id = first_property(facts, {"ID_VENDOR_ID", "ID_USB_VENDOR_ID"});
    if (vendor_id.empty()) {
        vendor_id = usb_attribute(facts, "idVendor");
    }
    std::string product_id = first_property(facts, {"ID_MODEL_ID", "ID_USB_MODEL_ID"});
    if (product_id.empty()) {
        product_id = usb_attribute(facts, "idProduct");
    }
    // The serial number is the device's own string, as its sysfs attribute keeps it: udev's
    // ID_SERIAL_SHORT is cleaned up for link names (a blank or a slash becomes '_'), so it
    // stands in only where the USB device's attributes could not be read.
    std::string serial = usb_attribute(facts, "serial");
    if (serial.empty()) {
        serial = first_property(facts, {"ID_SERIAL_SHORT", "ID_USB_SERIAL_SHORT"});
    }
    // The _ENC forms keep the device's own string (spaces and all) escaped; the plain forms have
    // spaces replaced by underscores, and the database forms are the usb.ids names.
    std::string manufacturer = first_property(facts, {"ID_VENDOR_ENC", "ID_USB_VENDOR_ENC"}, true);
    if (manufacturer.empty()) {
        manufacturer = usb_attribute(facts, "manufacturer");
    }
    if (manufacturer.empty()) {
        manufacturer =
            first_property(facts, {"ID_VENDOR_FROM_DATABASE", "ID_VENDOR", "ID_USB_VENDOR"});
    }
    std::string product = first_property(facts, {"ID_MODEL_ENC", "ID_USB_MODEL_ENC"}, true);
    if (product.empty()) {
        product = usb_attribute(facts, "product");
    }
    if (product.empty()) {
        product = first_property(facts, {"ID_MODEL_FROM_DATABASE", "ID_MODEL", "ID_USB_MODEL"});
    }

    // udev falls back to the hexadecimal ids where a device has no manufacturer or product
    // string (many CDC ACM boards have none): those are no names, so the next source is taken.
    const auto is_id = [](const std::string& text, const std::string& id) {
        return !id.empty() && lower(text) == lower(id);
    };
    if (is_id(manufacturer, vendor_id)) {
        manufacturer = first_property(facts, {"ID_VENDOR_FROM_DATABASE"});
    }
    if (is_id(product, product_id)) {
        product = usb_attribute(facts, "product");
        if (product.empty() || is_id(product, product_id)) {
            product = first_property(facts, {"ID_MODEL_FROM_DATABASE"});
        }
    }

    mapped_device device;
    device.id = by_id.empty() ? devnode : by_id;
    const auto slash = devnode.find_last_of('/');
    device.name = !product.empty()
                      ? product
                      : (slash == std::string::npos ? devnode : devnode.substr(slash + 1));
    const auto put = [&](const char* key, const std::string& value) {
        if (!value.empty()) {
            device.properties[key] = value;
        }
    };
    put("VendorId", lower(vendor_id));
    put("ProductId", lower(product_id));
    put("SerialNumber", serial);
    put("Manufacturer", manufacturer);
    put("Product", product);
    put("DeviceNode", devnode);
    put("ByPath", by_path);
    return device;
}

}  // namespace Corvane::Platform::udev_mapping
