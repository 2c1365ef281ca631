// The mapping from what udev knows of a tty to its record, on property sets recorded from real
// devices with `udevadm info --query=property` (and sysfs for the machine without a udev daemon).

#include "platform/devices/udev_properties.h"

#include <sstream>

#include <gtest/gtest.h>

#include "platform/devices/udev_source.h"

namespace Corvane::Platform::udev_mapping {
namespace {

std::map<std::string, std::string> parse(const std::string& recorded) {
    std::map<std::string, std::string> properties;
    std::istringstream lines(recorded);
    std::string line;
    while (std::getline(lines, line)) {
        const auto equals = line.find('=');
        if (equals != std::string::npos) {
            properties[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return properties;
}

// An FTDI FT232R adapter on a desktop with udev (systemd 252), /dev/ttyUSB0.
const char* const ftdi_adapter =
    R"(DEVPATH=/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0
DEVNAME=/dev/ttyUSB0
MAJOR=188
MINOR=0
SUBSYSTEM=tty
USEC_INITIALIZED=5837232391
ID_BUS=usb
ID_MODEL=FT232R_USB_UART
ID_MODEL_ENC=FT232R\x20USB\x20UART
ID_MODEL_ID=6001
ID_SERIAL=FTDI_FT232R_USB_UART_A50285BI
ID_SERIAL_SHORT=A50285BI
ID_VENDOR=FTDI
ID_VENDOR_ENC=FTDI
ID_VENDOR_ID=0403
ID_REVISION=0600
ID_TYPE=generic
ID_USB_MODEL=FT232R_USB_UART
ID_USB_MODEL_ENC=FT232R\x20USB\x20UART
ID_USB_MODEL_ID=6001
ID_USB_SERIAL=FTDI_FT232R_USB_UART_A50285BI
ID_USB_SERIAL_SHORT=A50285BI
ID_USB_VENDOR=FTDI
ID_USB_VENDOR_ENC=FTDI
ID_USB_VENDOR_ID=0403
ID_USB_REVISION=0600
ID_USB_TYPE=generic
ID_USB_INTERFACES=:ffffff:
ID_USB_INTERFACE_NUM=00
ID_USB_DRIVER=ftdi_sio
ID_VENDOR_FROM_DATABASE=Future Technology Devices International, Ltd
ID_MODEL_FROM_DATABASE=FT232 Serial (UART) IC
ID_PATH=pci-0000:00:14.0-usb-0:2:1.0
ID_PATH_TAG=pci-0000_00_14_0-usb-0_2_1_0
ID_MM_CANDIDATE=1
DEVLINKS=/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0 /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0
TAGS=:systemd:
CURRENT_TAGS=:systemd:
)";

// An Arduino Uno R3, a CDC ACM board whose USB descriptors have no product string, /dev/ttyACM0.
const char* const acm_board =
    R"(DEVPATH=/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/tty/ttyACM0
DEVNAME=/dev/ttyACM0
MAJOR=166
MINOR=0
SUBSYSTEM=tty
USEC_INITIALIZED=9911204518
ID_BUS=usb
ID_VENDOR_ID=2341
ID_MODEL_ID=0043
ID_VENDOR_FROM_DATABASE=Arduino SA
ID_MODEL_FROM_DATABASE=Uno R3 (CDC ACM)
ID_VENDOR=Arduino__www.arduino.cc_
ID_VENDOR_ENC=Arduino\x20\x28www.arduino.cc\x29
ID_MODEL=0043
ID_MODEL_ENC=0043
ID_REVISION=0001
ID_SERIAL=Arduino__www.arduino.cc__0043_75735353038351F0B0A1
ID_SERIAL_SHORT=75735353038351F0B0A1
ID_TYPE=generic
ID_USB_INTERFACES=:020201:0a0000:
ID_USB_INTERFACE_NUM=00
ID_USB_DRIVER=cdc_acm
ID_PATH=pci-0000:00:14.0-usb-0:1:1.0
ID_PATH_TAG=pci-0000_00_14_0-usb-0_1_1_0
ID_MM_CANDIDATE=1
DEVLINKS=/dev/serial/by-id/usb-Arduino__www.arduino.cc__0043_75735353038351F0B0A1-if00 /dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0
TAGS=:systemd:
CURRENT_TAGS=:systemd:
)";

// The kernel's own properties of a tty, as a machine without a udev daemon has them.
const char* const kernel_only =
    R"(DEVPATH=/devices/platform/soc/20980000.usb/usb1/1-1/1-1:1.0/tty/ttyACM0
DEVNAME=ttyACM0
MAJOR=166
MINOR=0
SUBSYSTEM=tty
)";

TEST(UdevMappingTest, UsbSerialAdapter) {
    device_facts facts;
    facts.devnode = "/dev/ttyUSB0";
    facts.properties = parse(ftdi_adapter);
    const auto d = map_device(facts);
    EXPECT_EQ(d.id, "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    EXPECT_EQ(d.name, "FT232R USB UART");
    const std::map<std::string, std::string> expected = {
        {"VendorId", "0403"},
        {"ProductId", "6001"},
        {"SerialNumber", "A50285BI"},
        {"Manufacturer", "FTDI"},
        {"Product", "FT232R USB UART"},
        {"DeviceNode", "/dev/ttyUSB0"},
        {"ByPath", "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0"},
    };
    EXPECT_EQ(d.properties, expected);
}

TEST(UdevMappingTest, CdcAcmBoardWithoutProductString) {
    device_facts facts;
    facts.devnode = "/dev/ttyACM0";
    facts.properties = parse(acm_board);
    const auto d = map_device(facts);
    EXPECT_EQ(d.id,
              "/dev/serial/by-id/usb-Arduino__www.arduino.cc__0043_75735353038351F0B0A1-if00");
    // udev's model is only the product id here; the USB database names the board.
    EXPECT_EQ(d.name, "Uno R3 (CDC ACM)");
    const std::map<std::string, std::string> expected = {
        {"VendorId", "2341"},
        {"ProductId", "0043"},
        {"SerialNumber", "75735353038351F0B0A1"},
        {"Manufacturer", "Arduino (www.arduino.cc)"},
        {"Product", "Uno R3 (CDC ACM)"},
        {"DeviceNode", "/dev/ttyACM0"},
        {"ByPath", "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0"},
    };
    EXPECT_EQ(d.properties, expected);
}

// No udev daemon: no database, no links. The node is the Id, and the USB device's own sysfs
// attributes give the rest.
TEST(UdevMappingTest, BoardOnAMachineWithoutUdevDaemon) {
    device_facts facts;
    facts.properties = parse(kernel_only);
    facts.usb = {{"idVendor", "2E8A"},
                 {"idProduct", "000a"},
                 {"serial", "E660583883265F2C"},
                 {"manufacturer", "Raspberry Pi"},
                 {"product", "Pico"}};
    const auto d = map_device(facts);
    EXPECT_EQ(d.id, "/dev/ttyACM0");
    EXPECT_EQ(d.name, "Pico");
    const std::map<std::string, std::string> expected = {
        {"VendorId", "2e8a"},
        {"ProductId", "000a"},
        {"SerialNumber", "E660583883265F2C"},
        {"Manufacturer", "Raspberry Pi"},
        {"Product", "Pico"},
        {"DeviceNode", "/dev/ttyACM0"},
    };
    EXPECT_EQ(d.properties, expected);
}

// udev cleans the serial number up for its link names (a blank or a slash becomes '_'); the
// listed serial number is the device's own, from sysfs, while the Id stays udev's link.
TEST(UdevMappingTest, SerialNumberIsTheDevicesOwnString) {
    device_facts facts;
    facts.devnode = "/dev/ttyUSB0";
    facts.properties = parse(ftdi_adapter);
    facts.properties["ID_SERIAL_SHORT"] = "RIG_1_A";
    facts.properties["ID_USB_SERIAL_SHORT"] = "RIG_1_A";
    facts.properties["DEVLINKS"] = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_RIG_1_A-if00-port0";
    facts.usb = {{"idVendor", "0403"},
                 {"idProduct", "6001"},
                 {"serial", "RIG 1/A"},
                 {"manufacturer", "FTDI"},
                 {"product", "FT232R USB UART"}};
    const auto d = map_device(facts);
    EXPECT_EQ(d.id, "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_RIG_1_A-if00-port0");
    EXPECT_EQ(d.properties.at("SerialNumber"), "RIG 1/A");

    // Without the USB device's attributes, udev's form is all there is.
    facts.usb.clear();
    EXPECT_EQ(map_device(facts).properties.at("SerialNumber"), "RIG_1_A");
}

TEST(UdevMappingTest, OnBoardUartHasOnlyItsNode) {
    device_facts facts;
    facts.devnode = "/dev/ttyS4";
    facts.properties = {{"DEVNAME", "/dev/ttyS4"}, {"MAJOR", "4"}, {"MINOR", "68"}};
    const auto d = map_device(facts);
    EXPECT_EQ(d.id, "/dev/ttyS4");
    EXPECT_EQ(d.name, "ttyS4");
    EXPECT_EQ(d.properties, (std::map<std::string, std::string>{{"DeviceNode", "/dev/ttyS4"}}));
}

TEST(UdevMappingTest, DecodesEscapes) {
    EXPECT_EQ(decode_escapes("FT232R\\x20USB\\x20UART"), "FT232R USB UART");
    EXPECT_EQ(decode_escapes("a\\x28b\\x29"), "a(b)");
    EXPECT_EQ(decode_escapes("trailing\\x2"), "trailing\\x2");
    EXPECT_EQ(decode_escapes("\\xzz"), "\\xzz");
    EXPECT_EQ(decode_escapes(""), "");
}

// A remove event names only the node (a kernel event has no links); the notice must carry the
// Id the listing gave, the by-id link, or the component never matches it to its connection.
// Recorded events stand in for udev here: no machine that runs the tests can unplug an adapter.
TEST(UdevRemovalTest, RemovalOfANodeIsReportedUnderItsListedIdOnce) {
    device_facts facts;
    facts.devnode = "/dev/ttyUSB0";
    facts.properties = parse(ftdi_adapter);
    const auto d = map_device(facts);
    udev_source::removal_tracker tracker;
    tracker.replace({port_record{d.id, d.name, d.properties, 0}});
    EXPECT_EQ(tracker.removed("/dev/ttyACM0"), std::nullopt);
    EXPECT_EQ(tracker.removed("/dev/ttyUSB0"), d.id);
    EXPECT_EQ(tracker.removed("/dev/ttyUSB0"), std::nullopt);
}

TEST(UdevRemovalTest, RescanReportsWhatIsMissing) {
    udev_source::removal_tracker tracker;
    const port_record a{"/dev/serial/by-id/a", "a", {{"DeviceNode", "/dev/ttyUSB0"}}, 0};
    const port_record b{"/dev/ttyACM0", "b", {{"DeviceNode", "/dev/ttyACM0"}}, 0};
    tracker.replace({a, b});
    EXPECT_EQ(tracker.missing_from({a}), std::vector<std::string>{"/dev/ttyACM0"});
    EXPECT_TRUE(tracker.missing_from({a}).empty());
}

}  // namespace
}  // namespace Corvane::Platform::udev_mapping
