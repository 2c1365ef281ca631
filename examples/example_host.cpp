// A small host of Corvane: it lists the serial ports, connects to one, sends a line and prints
// what comes back, the way an application uses the component.
//
//   example_host [PORT-KEY] [LINE]
//
// PORT-KEY is a key of the device map ("Port: /dev/ttyUSB0"); without one, the first port is
// used. LINE defaults to "ping".

#include <chrono>
#include <cstdio>
#include <string>

#include <corvane/corvane.hpp>

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    try {
        corvane::component_library library;
        // This thread becomes the user-interface thread: lines arrive here while it pumps.
        corvane::main_view view;
        auto usb = corvane::usb::current(library);

        const corvane::device_map devices = view.wait(usb.get_device_list());
        std::printf("example: %u serial port(s)\n", devices.size());
        std::optional<corvane::device_information> device;
        std::string key;
        for (const auto& [k, d] : devices.entries()) {
            if (argc < 2 || k == argv[1]) {
                key = k;
                device = d;
                break;
            }
        }
        if (!device) {
            std::fprintf(stderr, "example: no such port\n");
            return 4;
        }

        // Each received byte arrives as one character; received_bytes gives the bytes back.
        usb.register_read_callback([](std::u16string_view line) {
            std::printf("example: received \"%s\"\n", corvane::received_bytes(line).c_str());
        });
        bool removed = false;
        usb.register_device_removed_callback([&removed] { removed = true; });

        const corvane::result connected = view.wait(usb.connect(*device));
        std::printf("example: %s: %s\n", key.c_str(), connected.message().c_str());
        if (!connected.succeeded()) {
            return 1;
        }
        const std::string line = argc > 2 ? argv[2] : "ping";
        const corvane::result written = view.wait(usb.write(line));
        std::printf("example: sent \"%s\": %s\n", line.c_str(), written.message().c_str());
        view.pump_for(1500ms);

        if (removed) {
            std::printf("example: the device was removed\n");
            return 3;
        }
        std::printf("example: %s\n", usb.disconnect().message().c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "example: %s\n", e.what());
        return 1;
    }
}
