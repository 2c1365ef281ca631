#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace Corvane::Board {

/// A move-only owner of a file descriptor.
class Fd {
  public:
    Fd() noexcept = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    void reset(int fd = -1) noexcept;

  private:
    int fd_ = -1;
};

/// The board's end of the line: a pseudo-terminal whose slave stands for the board's serial port.
/// The board talks through the master and holds no slave descriptor of its own, so the master
/// shows whether a host has the port open: the kernel reports a hang-up (POLLHUP, reads fail with
/// EIO) on the master while no one holds the slave.
class PtyPort {
  public:
    /// Opens the pair, puts the slave in raw mode at 9600 baud, the state a host finds a newly
    /// plugged board in, and lets go of the slave. Throws std::system_error.
    PtyPort();

    int master() const noexcept { return master_.get(); }
    /// Whether someone holds the slave open now (the master is not hung up).
    bool host_present() const noexcept;
    /// An inotify descriptor that becomes readable when someone opens the slave's node: a hung-up
    /// master gives no event when a host arrives, so this is how the board hears of one. Throws
    /// std::system_error.
    Fd watch_opens() const;
    /// The slave's node, for example /dev/pts/4.
    const std::string& slave_path() const noexcept { return slave_path_; }

    /// Closes the master. The kernel hangs up every opener of the slave, and the node vanishes:
    /// the board is unplugged.
    void close() noexcept;

  private:
    Fd master_;
    std::string slave_path_;
};

/// The board's entry in the virtual ports folder: a symbolic link to the slave. Removing it is
/// the first half of an unplug.
class PortLink {
  public:
    /// Creates `folder`/`name` pointing at `target`. Throws std::system_error when the entry
    /// exists already (another board has the name) or cannot be made.
    PortLink(const std::filesystem::path& folder, std::string_view name, const std::string& target);
    ~PortLink() { remove(); }
    PortLink(const PortLink&) = delete;
    PortLink& operator=(const PortLink&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }

    /// Removes the entry if it still points at this board's port; anything else that took the
    /// name since is left alone.
    void remove() noexcept;

  private:
    std::filesystem::path path_;
    std::string target_;
    bool linked_ = false;
};

}  // namespace Corvane::Board
