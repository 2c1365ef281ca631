#pragma once

// Test fixtures for serial devices without hardware: a pseudo-terminal pair whose slave stands in
// for a serial device, and a virtual ports folder through which the platform's device sources find
// it. Header-only, used by the platform, component and boundary tests.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace Corvane::Testing {

/// Widens an ASCII text (a path, a name) to UTF-16, as the platform's identifiers are.
inline std::u16string u16(std::string_view ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

/// Narrows an ASCII UTF-16 text back to bytes.
inline std::string narrow(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char16_t c : text) {
        out.push_back(static_cast<char>(c));
    }
    return out;
}

[[noreturn]] inline void throw_errno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

/// A pseudo-terminal pair. The slave is the "device" the code under test opens by its path; the
/// test plays the far end through the master. Closing the master is an unplug: the kernel hangs
/// up the slave (pending reads fail with EIO) and removes /dev/pts/N at once.
///
/// The fixture keeps one slave descriptor of its own open (unless told not to) so that reading the
/// master does not fail with EIO between the code under test closing the slave and opening it
/// again. That descriptor never reads, so every byte the master sends reaches the code under test.
///
/// Closing either end may happen on another thread than the one writing or reading through the
/// master (a read callback that unplugs the device, for example); see close_master().
class PtyPair {
  public:
    explicit PtyPair(bool hold_slave = true) {
        // Both ends are close-on-exec from their open on. openpty() opens them without, and
        // FD_CLOEXEC set afterwards leaves a moment in which a child that another thread forks
        // and execs keeps the slave without the master, which the platform takes for another
        // program holding the device.
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0) {
            throw_errno("posix_openpt");
        }
        char name[128] = {};
        if (::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
            ::ptsname_r(master, name, sizeof name) != 0) {
            const int error = errno;
            ::close(master);
            errno = error;
            throw_errno("unlockpt");
        }
        // TIOCGPTPEER opens the slave through the master rather than by its path.
        const int slave = ::ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0) {
            const int error = errno;
            ::close(master);
            errno = error;
            throw_errno("TIOCGPTPEER");
        }
        master_ = master;
        slave_ = slave;
        slave_path_ = name;
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        if (!hold_slave) {
            close_slave();
        }
    }
    ~PtyPair() {
        close_slave();
        close_master();
        if (const int held = retired_master_.exchange(-1); held >= 0) {
            ::close(held);
        }
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    int master() const noexcept { return master_.load(); }
    /// The fixture's own slave descriptor, or -1 once released.
    int slave() const noexcept { return slave_.load(); }
    /// The slave's path, for example /dev/pts/3.
    const std::string& slave_path() const noexcept { return slave_path_; }
    bool master_open() const noexcept { return master() >= 0; }

    /// Writes every byte to the master, waiting for room up to the deadline; throws when the bytes
    /// could not all be written in time.
    void write(std::span<const std::uint8_t> bytes,
               std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(master(), bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                throw_errno("write to pty master");
            }
            if (!wait_for(POLLOUT, until)) {
                throw std::runtime_error("pty master: timed out writing");
            }
        }
    }
    void write(std::string_view text,
               std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), deadline);
    }

    /// Reads from the master until `count` bytes arrived or the deadline passed, and answers what
    /// arrived (possibly fewer bytes). Stops early when the slave side has no opener left.
    std::string read(std::size_t count,
                     std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        std::string out;
        char chunk[65536];
        while (out.size() < count) {
            const std::size_t want = std::min(sizeof chunk, count - out.size());
            const ssize_t n = ::read(master(), chunk, want);
            if (n > 0) {
                out.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                break;
            }
            if (!wait_for(POLLIN, until)) {
                break;
            }
        }
        return out;
    }

    /// Reads whatever arrives at the master for the given time (to check that nothing comes back,
    /// such as an echo).
    std::string read_for(std::chrono::milliseconds duration) {
        return read(static_cast<std::size_t>(-1) / 2, duration);
    }

    /// Closes the master: the device is unplugged. Safe while another thread is inside write(),
    /// read() or a wait on the master: that call then fails or sees the hang-up, and never acts on
    /// an unrelated file.
    void close_master() noexcept {
        const int fd = master_.exchange(-1);
        if (fd < 0) {
            return;
        }
        // A plain close() would free the number at once, and the kernel hands the lowest free
        // number to the next open() of any thread: a concurrent write() that loaded the number
        // before the exchange would then write into that unrelated file. dup3() of /dev/null over
        // the number drops the master's last reference (the kernel hangs up the slave) while the
        // number stays taken by a harmless file until the fixture goes.
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0 && ::dup3(null, fd, O_CLOEXEC) == fd) {
            ::close(null);
            retired_master_.store(fd);
            return;
        }
        if (null >= 0) {
            ::close(null);
        }
        ::close(fd);
    }
    /// Closes the fixture's own slave descriptor.
    void close_slave() noexcept {
        if (const int fd = slave_.exchange(-1); fd >= 0) {
            ::close(fd);
        }
    }

    /// The slave's terminal settings as the kernel holds them now.
    termios settings() const {
        termios t{};
        // On a pty master TCGETS answers the slave's settings, so this works without a slave fd.
        const int master_fd = master();
        if (::tcgetattr(master_fd >= 0 ? master_fd : slave(), &t) != 0) {
            throw_errno("tcgetattr");
        }
        return t;
    }

  private:
    bool wait_for(short events, std::chrono::steady_clock::time_point until) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd p{master(), events, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r > 0) {
                return true;
            }
            if (r < 0 && errno != EINTR) {
                throw_errno("poll pty master");
            }
        }
    }

    std::atomic<int> master_{-1};
    std::atomic<int> slave_{-1};
    // The number the master had, held by /dev/null after close_master() (see there).
    std::atomic<int> retired_master_{-1};
    std::string slave_path_;
};

/// A temporary virtual ports folder. While it lives, CORVANE_VIRTUAL_PORTS names it and
/// CORVANE_SYSTEM_PORTS is off, so the platform lists only what the test adds here.
class VirtualPortsFolder {
  public:
    VirtualPortsFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "corvane-ports-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw_errno("mkdtemp");
        }
        path_ = pattern;
        ::setenv("CORVANE_VIRTUAL_PORTS", path_.c_str(), 1);
        ::setenv("CORVANE_SYSTEM_PORTS", "off", 1);
    }
    ~VirtualPortsFolder() {
        ::unsetenv("CORVANE_VIRTUAL_PORTS");
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    VirtualPortsFolder(const VirtualPortsFolder&) = delete;
    VirtualPortsFolder& operator=(const VirtualPortsFolder&) = delete;

    const std::string& path() const noexcept { return path_; }

    /// Adds an entry `name` linking to `target` and answers its path, which is the device's Id.
    std::string add(std::string_view name, std::string_view target) {
        const std::string entry = entry_path(name);
        if (::symlink(std::string(target).c_str(), entry.c_str()) != 0) {
            throw_errno("symlink");
        }
        return entry;
    }
    /// Adds an entry for a pty's slave.
    std::string add(std::string_view name, const PtyPair& pty) {
        return add(name, pty.slave_path());
    }

    /// Removes an entry (the device is unplugged from the folder's point of view).
    void remove(std::string_view name) {
        const std::string entry = entry_path(name);
        if (::unlink(entry.c_str()) != 0 && errno != ENOENT) {
            throw_errno("unlink");
        }
    }

    std::string entry_path(std::string_view name) const { return path_ + "/" + std::string(name); }

  private:
    std::string path_;
};

}  // namespace Corvane::Testing
