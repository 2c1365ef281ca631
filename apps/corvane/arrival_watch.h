#pragma once

#include <string>
#include <vector>

namespace corvane::cli {

/// Tells when a serial port may have arrived, so that monitor --reconnect lists the ports again
/// only then: the component has no arrival notice, and every listing opens each port for a
/// moment (raising DTR, which resets many boards). It watches, with inotify, the folders where a
/// port or its Id appears: /dev (a new device node, or its permissions set by udev),
/// /dev/serial/by-id (udev's stable links) and the virtual ports folder. A folder that does not
/// exist is skipped (by-id is watched once it appears); without inotify, fd() is -1.
class ArrivalWatch {
  public:
    ArrivalWatch();
    ~ArrivalWatch();
    ArrivalWatch(const ArrivalWatch&) = delete;
    ArrivalWatch& operator=(const ArrivalWatch&) = delete;

    /// Readable when something arrived in a watched folder; -1 when nothing is watched.
    int fd() const noexcept { return fd_; }

    /// Reads what is pending without waiting; answers whether anything arrived.
    bool drain();

  private:
    void watch_folders();

    int fd_ = -1;
    std::vector<std::string> folders_;
};

}  // namespace corvane::cli
