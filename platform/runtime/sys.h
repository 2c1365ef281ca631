#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace Corvane::Platform::sys {

/// Runs a system call again while it fails with EINTR, and answers its last result.
template <class F>
auto retry(F&& call) {
    for (;;) {
        auto result = call();
        if (result != -1 || errno != EINTR) {
            return result;
        }
    }
}

/// Closes a descriptor, keeping errno as the caller had it. close() is not retried on EINTR:
/// Linux releases the descriptor even then.
inline void close_keeping_errno(int fd) noexcept {
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

/// A move-only owner of a file descriptor.
class unique_fd {
  public:
    unique_fd() noexcept = default;
    explicit unique_fd(int fd) noexcept : fd_(fd) {}
    unique_fd(unique_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    unique_fd& operator=(unique_fd&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) {
            close_keeping_errno(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

/// The device operations that go through the seam below, named by what they do rather than by
/// their ioctl numbers, so that a test can fail one without knowing the kernel's constants.
enum class op : std::uint8_t {
    open_device,   // opening a device node for reading and writing
    read,          // reading from a device
    write,         // writing to a device
    lock,          // flock() on a device
    get_settings,  // reading the terminal settings
    set_settings,  // applying terminal settings (line speed, raw mode, restore)
    modem_lines,   // reading or changing the modem control lines (DTR)
    output_queue,  // asking how many bytes wait to be sent
    discard,       // discarding queued bytes (tcflush)
};

/// A test seam. While an injector is set, every operation above asks it first; a non-zero answer
/// is an errno value the operation then fails with, without reaching the kernel. It exists for
/// failures that no pseudo-terminal can produce (a line speed the device refuses, a failing
/// driver). Passing an empty function removes it. Only the tests' build of the platform defines
/// it (fault_injection.cpp); the shipped library has no injector.
using fault_injector = std::function<int(op operation, int fd)>;
void set_fault_injector(fault_injector injector);

/// The errno value the injector answers for the operation, or 0. The shipped library always
/// answers 0 (no_fault_injection.cpp).
int injected_fault(op operation, int fd) noexcept;

namespace detail {
inline int fail_with(int error) noexcept {
    errno = error;
    return -1;
}
}  // namespace detail

/// open() of a device node, through the seam, retried on EINTR.
inline int open_device(const char* path, int flags) {
    if (const int e = injected_fault(op::open_device, -1)) {
        return detail::fail_with(e);
    }
    return retry([&] { return ::open(path, flags); });
}

/// read() through the seam, retried on EINTR.
inline ssize_t read(int fd, void* buffer, std::size_t size) {
    if (const int e = injected_fault(op::read, fd)) {
        return detail::fail_with(e);
    }
    return retry([&] { return ::read(fd, buffer, size); });
}

/// write() through the seam, retried on EINTR.
inline ssize_t write(int fd, const void* buffer, std::size_t size) {
    if (const int e = injected_fault(op::write, fd)) {
        return detail::fail_with(e);
    }
    return retry([&] { return ::write(fd, buffer, size); });
}

/// flock() through the seam, retried on EINTR.
inline int flock(int fd, int operation) {
    if (const int e = injected_fault(op::lock, fd)) {
        return detail::fail_with(e);
    }
    return retry([&] { return ::flock(fd, operation); });
}

/// Reads a file (a table in /proc or /sys, a configuration file) up to `limit` bytes through a
/// descriptor that is close-on-exec from its open, as every descriptor of the library is: a
/// std::ifstream's is not, and a child that the host forks and execs meanwhile would keep it.
/// Answers false, with errno set, when the file cannot be opened; a failed read ends the text
/// where it failed.
inline bool read_file(const char* path, std::string& text, std::size_t limit) {
    text.clear();
    unique_fd fd(retry([&] { return ::open(path, O_RDONLY | O_CLOEXEC); }));
    if (!fd) {
        return false;
    }
    char chunk[4096];
    while (text.size() < limit) {
        const std::size_t want = std::min(sizeof chunk, limit - text.size());
        const ssize_t n = retry([&] { return ::read(fd.get(), chunk, want); });
        if (n <= 0) {
            break;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

/// ioctl() through the seam, under the name of what it does, retried on EINTR.
template <class Arg>
int ioctl(op operation, int fd, unsigned long request, Arg arg) {
    if (const int e = injected_fault(operation, fd)) {
        return detail::fail_with(e);
    }
    return retry([&] { return ::ioctl(fd, request, arg); });
}

}  // namespace Corvane::Platform::sys
