#pragma once

// Removal notices for the system's serial ports, from udev's monitor.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include "platform/udev_source.h"

struct udev;
struct udev_monitor;

namespace Corvane::Platform::udev_source {

/// Follows udev remove events for tty devices and reports the Ids of vanished system ports. It
/// listens to the udev daemon's events where one runs (/run/udev/control), to the kernel's own
/// uevents where none does (as on machines booted without it), and rescans twice a second
/// where neither can be had.
class watch : public std::enable_shared_from_this<watch> {
  public:
    using removed_handler = std::function<void(const std::string& id)>;
    explicit watch(removed_handler on_removed);
    ~watch();

    /// Lists the present ports and starts following events.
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

    removed_handler on_removed_;
    mutable std::mutex mutex_;
    bool stopped_ = false;
    removal_tracker tracker_;
    struct udev* udev_ = nullptr;
    struct udev_monitor* monitor_ = nullptr;
    std::string source_;
    asio::posix::stream_descriptor descriptor_;
    asio::steady_timer timer_;
};

}  // namespace Corvane::Platform::udev_source
