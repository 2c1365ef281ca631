#pragma once

// The network ports source: serial ports served over TCP with Telnet Com Port Control, named by
// the user in CORVANE_NETWORK_PORTS, and the watch that reports a held one whose connection ended.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/devices/device_sources.h"
#include "platform/serial/network_url.h"
#include "platform/serial/serial_device.h"

namespace Corvane::Platform::network_ports {

/// One configured port: its identifier (the URL) and display name (the URL when none is given).
struct entry {
    std::string id;
    std::string name;
    network_url url;  // the id, parsed
};

/// The entries of a configuration text: URLs separated by spaces, commas or line ends, each
/// optionally followed by #NAME (in a file a name runs to the end of its line and may hold
/// spaces). Malformed URLs and repeated ones are left out; lines starting with '#' are comments.
std::vector<entry> parse(std::string_view text, bool from_file);

/// The configured entries: CORVANE_NETWORK_PORTS holds the list, or the path of a file that
/// does (a value that does not start with the URL scheme). None when the variable is unset.
std::vector<entry> configured();

/// Records of the entries whose server accepts a TCP connection within the connect bound, in
/// the entries' order; all are tried at once. `done` runs once, on a pool thread.
void find_reachable(std::vector<entry> entries, std::function<void(std::vector<port_record>)> done);

/// Follows the network ports this process holds: reports a port's Id when its connection ends
/// other than by its owner's close (the server closed it, the connection failed).
class watch : public std::enable_shared_from_this<watch> {
  public:
    using removed_handler = std::function<void(const std::string& id)>;
    explicit watch(removed_handler on_removed);
    ~watch();
    void start();
    void stop();

  private:
    using port_ptr = std::shared_ptr<SerialDevice::impl>;
    void follow(const port_ptr& port);

    removed_handler on_removed_;
    std::mutex mutex_;
    bool stopped_ = false;
    std::uint64_t opened_subscription_ = 0;
    std::vector<std::weak_ptr<SerialDevice::impl>> followed_;
};

}  // namespace Corvane::Platform::network_ports
