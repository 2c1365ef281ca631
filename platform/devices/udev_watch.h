#pragma once

// Removal notices for the system's serial ports, from udev's monitor.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include "platform/devices/udev_source.h"
#include "platform/serial/serial_port.h"

namespace Corvane::Platform::udev_source {

/// Follows udev remove events for tty devices and reports the Ids of vanished system ports. It
/// listens to the udev daemon's events where one runs (/run/udev/control), to the kernel's own
/// uevents where none does (as on machines booted without it), and rescans twice a second
/// where neither can be had.
class watch : public std::enable_shared_from_this<watch> {
  public:
    using removed_handler = std::function<void(const std::string& id)>;
    /// `virtual_path` tells the paths of virtual ports, which this watch leaves to theirs.
    watch(removed_handler on_removed, std::function<bool(const std::string& path)> virtual_path);
    ~watch();

    /// Lists the present ports and starts following events, and the system ports this process
    /// holds open: from their open on, by their descriptor, so that one unplugged before the
    /// listing, or whose hang-up comes before its remove event, is reported (once) too.
    void start();
    /// Stops following; does not wait for a notice in progress.
    void stop();

    /// Which kind of event source is in use, for diagnostics: "udev", "kernel", "rescan" or "".
    std::string source() const;

  private:
    void arm_locked();
    void on_readable(const std::error_code& ec);
    void arm_timer_locked();
    void on_timer(const std::error_code& ec);
    using port_ptr = std::shared_ptr<SerialDevice::impl>;
    void hold_locked(const port_ptr& port, const std::vector<port_record>* present,
                     std::vector<std::string>& removed);
    void on_hang_up(const std::weak_ptr<SerialDevice::impl>& port, const std::error_code& ec);
    void report_later(std::vector<std::string> removed);

    removed_handler on_removed_;
    std::function<bool(const std::string& path)> virtual_path_;
    mutable std::mutex mutex_;
    std::uint64_t opened_subscription_ = 0;
    std::set<std::string> reported_;  // Ids of held ports reported gone
    bool stopped_ = false;
    removal_tracker tracker_;
    udev_ptr udev_;
    monitor_ptr monitor_;  // its socket is descriptor_'s, lent to the reactor
    std::string source_;
    asio::posix::stream_descriptor descriptor_;
    asio::steady_timer timer_;
};

}  // namespace Corvane::Platform::udev_source
