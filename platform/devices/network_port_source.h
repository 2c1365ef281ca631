#pragma once

// The network ports source: serial ports served over TCP with Telnet Com Port Control, named by
// the user in CORVANE_NETWORK_PORTS, and the watch that reports a held one whose connection ended.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

/// An entry of the configuration that cannot be used, and why.
struct problem {
    std::string entry;   // the entry as written (or the file's path)
    std::string reason;  // "the port is not a number from 1 to 65535"
};

/// What a configuration holds: the entries to use, in order, and the ones left out.
struct configuration {
    std::vector<entry> entries;
    std::vector<problem> problems;
};

/// The entries of a configuration text: URLs separated by spaces, commas or line ends, each
/// optionally followed by #NAME (in a file a name runs to the end of its line and may hold
/// spaces). Malformed URLs and repeated ones are left out, each with its problem; lines starting
/// with '#' are comments.
configuration parse_configuration(std::string_view text, bool from_file);
/// The entries alone.
std::vector<entry> parse(std::string_view text, bool from_file);

/// The configuration: CORVANE_NETWORK_PORTS holds the list, or the path of a file that does (a
/// value that does not start with the URL scheme). Empty when the variable is unset.
configuration read_configuration();
/// The configured entries alone.
std::vector<entry> configured();

/// Records of the entries whose server accepts a connection and negotiates the serial line by
/// one deadline for them all (network_listing_bound from the call), in the entries' order; all
/// are tried at once, and each one opened is kept for the open that follows it. `done` runs
/// once, on a worker (at once, on the calling thread, for no entries).
void find_reachable(std::vector<entry> entries, std::function<void(std::vector<port_record>)> done);

/// Why the latest listing of this process left the port out: empty when it was listed, nothing
/// when no listing tried it.
std::optional<std::string> last_outcome(const std::string& id);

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
