#include "platform/serial/tty_policy.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include "platform/runtime/sys.h"

namespace Corvane::Platform::tty_policy {

namespace {

// Unix98 pty slaves live on majors 136 to 143 (the kernel's device list).
constexpr unsigned pty_slave_first_major = 136;
constexpr unsigned pty_slave_last_major = 143;
// /dev/tty, /dev/console and /dev/ptmx.
constexpr unsigned tty_aux_major = 5;
// Major 4 holds the virtual consoles (minors 0 to 63) and the 8250 UARTs (64 and up).
constexpr unsigned tty_major = 4;
constexpr unsigned first_uart_minor = 64;

bool is_pty_slave(dev_t device) {
    const unsigned m = major(device);
    return m >= pty_slave_first_major && m <= pty_slave_last_major;
}

// The small tables of /proc and /sys this reads are a few hundred bytes; the bound only keeps a
// surprise from costing memory.
constexpr std::size_t table_limit = 64 * 1024;

std::string read_table(const std::string& path) {
    std::string text;
    sys::read_file(path.c_str(), text, table_limit);
    return text;
}

std::string read_first_line(const std::string& path) {
    std::string text = read_table(path);
    text.resize(std::min(text.size(), text.find('\n')));
    return text;
}

// "4:64" as the kernel writes it in /sys/class/tty/<name>/dev.
bool parse_device_number(std::string_view text, dev_t& device) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    char* end = nullptr;
    const std::string major_text(text.substr(0, colon));
    const std::string minor_text(text.substr(colon + 1));
    const unsigned long ma = std::strtoul(major_text.c_str(), &end, 10);
    if (end == major_text.c_str() || *end != '\0') {
        return false;
    }
    const unsigned long mi = std::strtoul(minor_text.c_str(), &end, 10);
    if (end == minor_text.c_str() || *end != '\0') {
        return false;
    }
    device = makedev(static_cast<unsigned>(ma), static_cast<unsigned>(mi));
    return true;
}

// The type column of /proc/tty/drivers for the driver that owns the device: "serial",
// "pty:slave", "system:console", "console", ... Empty when no driver claims it.
std::string driver_type(dev_t device, std::istream& in) {
    std::string line;
    while (std::getline(in, line)) {
        // name  node  major  minor-range  type; the name may be "unknown", never blank.
        std::istringstream fields(line);
        std::string name, node, major_text, minors, type;
        if (!(fields >> name >> node >> major_text >> minors >> type)) {
            continue;
        }
        if (std::strtoul(major_text.c_str(), nullptr, 10) != major(device)) {
            continue;
        }
        unsigned long first = 0;
        unsigned long last = 0;
        const auto dash = minors.find('-');
        first = std::strtoul(minors.substr(0, dash).c_str(), nullptr, 10);
        last = dash == std::string::npos
                   ? first
                   : std::strtoul(minors.substr(dash + 1).c_str(), nullptr, 10);
        if (minor(device) >= first && minor(device) <= last) {
            return type;
        }
    }
    return {};
}

}  // namespace

bool means_off(std::string_view value) {
    std::string v(value);
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
    return v == "off" || v == "0" || v == "false" || v == "no";
}

bool system_ports_enabled() {
    const char* value = std::getenv("CORVANE_SYSTEM_PORTS");
    return value == nullptr || !means_off(value);
}

std::string virtual_ports_folder() {
    const char* folder = std::getenv("CORVANE_VIRTUAL_PORTS");
    return folder == nullptr ? std::string() : std::string(folder);
}

std::vector<dev_t> active_consoles() {
    std::vector<dev_t> devices;
    std::istringstream names(read_first_line("/sys/class/tty/console/active"));
    std::string name;
    while (names >> name) {
        dev_t device = 0;
        if (name.find('/') == std::string::npos &&
            parse_device_number(read_first_line("/sys/class/tty/" + name + "/dev"), device)) {
            devices.push_back(device);
        }
    }
    // /proc/consoles names each console with its device number as the last field, for example
    // "ttyS0  -W- (EC p a)  4:64".
    std::istringstream consoles(read_table("/proc/consoles"));
    std::string line;
    while (std::getline(consoles, line)) {
        const auto space = line.find_last_of(" \t");
        dev_t device = 0;
        if (space != std::string::npos &&
            parse_device_number(std::string_view(line).substr(space + 1), device)) {
            devices.push_back(device);
        }
    }
    return devices;
}

const std::string& system_tables::drivers() {
    if (!have_drivers_) {
        drivers_ = read_table("/proc/tty/drivers");
        have_drivers_ = true;
    }
    return drivers_;
}

const std::vector<dev_t>& system_tables::consoles() {
    if (!have_consoles_) {
        consoles_ = active_consoles();
        have_consoles_ = true;
    }
    return consoles_;
}

namespace {

// The verdict, asking for the consoles and the driver table only when the device number alone
// does not decide: a listing of pseudo-terminals reads neither.
template <class Consoles, class Drivers>
verdict decide(dev_t device, bool system_ports, Consoles&& consoles, Drivers&& drivers) {
    if (is_pty_slave(device)) {
        return verdict::pty_slave;
    }
    const unsigned m = major(device);
    if (m == tty_aux_major || (m == tty_major && minor(device) < first_uart_minor)) {
        return verdict::console;
    }
    const std::vector<dev_t>& active = consoles();
    if (std::find(active.begin(), active.end(), device) != active.end()) {
        return verdict::console;
    }
    std::istringstream table(drivers());
    const std::string type = driver_type(device, table);
    if (type == "pty:slave") {
        // A legacy BSD pty slave: as harmless as a Unix98 one.
        return verdict::pty_slave;
    }
    if (type != "serial") {
        return type.rfind("system", 0) == 0 || type == "console" ? verdict::console
                                                                 : verdict::not_serial;
    }
    return system_ports ? verdict::serial_port : verdict::system_ports_off;
}

}  // namespace

verdict classify(dev_t device, bool system_ports) {
    system_tables tables;
    return classify(device, system_ports, tables);
}

verdict classify(dev_t device, bool system_ports, system_tables& tables) {
    return decide(
        device, system_ports, [&]() -> const std::vector<dev_t>& { return tables.consoles(); },
        [&]() -> const std::string& { return tables.drivers(); });
}

verdict classify(dev_t device, bool system_ports, const std::string& drivers,
                 const std::vector<dev_t>& consoles) {
    return decide(
        device, system_ports, [&]() -> const std::vector<dev_t>& { return consoles; },
        [&]() -> const std::string& { return drivers; });
}

}  // namespace Corvane::Platform::tty_policy
