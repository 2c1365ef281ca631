// libserialport in the comparison, used the way its users receive lines: an event set waits for
// the port to become readable (sp_wait), sp_nonblocking_read takes what is there, memchr finds
// the line feeds; writes are sp_blocking_write calls.
//
// The driver runs it with the modem-line shim preloaded (modem_line_shim.c): libserialport reads
// and sets the modem lines when it opens and configures a port, and a pseudo-terminal has none.

#include <libserialport.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "polled_figures.h"

namespace {

using namespace Corvane::Compare;
namespace Polled = Corvane::Compare::Polled;

void check(sp_return code, const char* what) {
    if (code < 0) {
        char* message = sp_last_error_message();
        const std::string text = std::string(what) + ": " + (message ? message : "failed");
        sp_free_error_message(message);
        throw std::runtime_error(text);
    }
}

/// The name libserialport is given for a pseudo-terminal. It finds a port's sysfs entry as
/// /sys/class/tty/ followed by the name less its "/dev/", which for /dev/pts/N does not exist;
/// with the name /dev/../../../dev/pts/N, both that lookup and the open reach the pty itself.
std::string sp_name(const std::string& path) {
    std::error_code failed;
    const auto device = std::filesystem::canonical(path, failed);
    if (failed) {
        throw std::runtime_error("cannot resolve " + path + ": " + failed.message());
    }
    return "/dev/../../.." + device.string();
}

/// The port open in raw mode at 115200 baud, and an event set waiting for it to be readable.
class Port {
  public:
    explicit Port(const std::string& path) {
        check(sp_get_port_by_name(sp_name(path).c_str(), &port_), "sp_get_port_by_name");
        check(sp_open(port_, SP_MODE_READ_WRITE), "sp_open");
        check(sp_set_baudrate(port_, 115200), "sp_set_baudrate");
        check(sp_set_bits(port_, 8), "sp_set_bits");
        check(sp_set_parity(port_, SP_PARITY_NONE), "sp_set_parity");
        check(sp_set_stopbits(port_, 1), "sp_set_stopbits");
        check(sp_set_flowcontrol(port_, SP_FLOWCONTROL_NONE), "sp_set_flowcontrol");
        check(sp_flush(port_, SP_BUF_INPUT), "sp_flush");
        check(sp_new_event_set(&events_), "sp_new_event_set");
        check(sp_add_port_events(events_, port_, SP_EVENT_RX_READY), "sp_add_port_events");
    }
    ~Port() {
        sp_free_event_set(events_);
        sp_close(port_);
        sp_free_port(port_);
    }
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    /// Waits up to `ms` milliseconds for the port to become readable (sp_wait takes 0 as no
    /// bound at all, so it waits a millisecond at least).
    void wait(int ms) {
        check(sp_wait(events_, static_cast<unsigned>(std::max(ms, 1))), "sp_wait");
    }

    /// Reads what is there; answers the byte count, 0 when nothing is there.
    std::size_t read(char* into, std::size_t room) {
        const sp_return n = sp_nonblocking_read(port_, into, room);
        check(n, "sp_nonblocking_read");
        return static_cast<std::size_t>(n);
    }

    void write_all(const char* bytes, std::size_t size) {
        const sp_return n = sp_blocking_write(port_, bytes, size, 0);
        check(n, "sp_blocking_write");
        if (static_cast<std::size_t>(n) != size) {
            throw std::runtime_error("sp_blocking_write wrote less than asked");
        }
    }

  private:
    sp_port* port_ = nullptr;
    sp_event_set* events_ = nullptr;
};

}  // namespace

// No listing: sp_list_ports finds the system's ports (through sysfs), never a folder of virtual
// ports. The many-devices figure is raw's and Corvane's.
int main(int argc, char** argv) {
    return Corvane::Compare::consumer_main(
        argc, argv, "libserialport",
        {Polled::lines<Port>, Polled::echo<Port>, Polled::write<Port>, Polled::idle<Port>, nullptr,
         nullptr});
}
