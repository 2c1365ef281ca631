#include "platform/serial/serial_port.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <new>
#include <thread>

#include <asio/error.hpp>

#include "platform/runtime/text.h"
#include "platform/runtime/thread_pool.h"
#include "platform/serial/open_ports.h"
#include "platform/serial/tty_holders.h"
#include "platform/serial/tty_policy.h"

namespace Corvane::Platform {

namespace {

// The process ran out of descriptors or memory while opening a device: its own failure, reported
// as such rather than as the device being unavailable.
class out_of_resources : public hresult_error {
  public:
    explicit out_of_resources(hresult_error failure) : hresult_error(std::move(failure)) {}
};

// Throws for an errno value that is the process's own shortage (EMFILE, ENFILE, ENOMEM): the
// device did not answer, so "not found" or "in use" would be untrue.
void fail_if_exhausted(int error, const std::string& path) {
    if (is_resource_exhaustion(error)) {
        throw out_of_resources(errno_error(error, "Cannot open " + path));
    }
}

// The path of what a descriptor has open, as the kernel names it.
std::string path_of(int fd, const std::string& fallback) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) {
        return fallback;
    }
    return std::string(buffer, static_cast<std::size_t>(n));
}

// Looked at once: /proc does not come and go under a running process.
bool have_proc_fds() {
    static const bool present = [] {
        struct stat st {};
        return ::stat("/proc/self/fd", &st) == 0 && S_ISDIR(st.st_mode);
    }();
    return present;
}

// How long close() lets queued output drain: the time the bytes take at the line's speed (ten
// bits a byte with start and stop bit), plus a margin, and never more than about a second.
std::chrono::milliseconds drain_budget(int queued, std::int64_t baud) {
    const std::int64_t rate = std::max<std::int64_t>(baud, 50);
    const std::int64_t ms = static_cast<std::int64_t>(queued) * 10 * 1000 / rate + 100;
    return std::chrono::milliseconds(std::min<std::int64_t>(ms, 1000));
}

}  // namespace

std::shared_ptr<SerialDevice::impl> tty_port::open(const std::string& path, bool system_ports,
                                                   bool refuse_held) {
    if (!tty_policy::is_device_path(path)) {
        return nullptr;
    }
    // An O_PATH descriptor names the inode without opening the device: opening some character
    // devices has effects of its own (a watchdog starts counting, a modem raises DTR), so nothing
    // is opened for real before it is known to be a serial tty that may be opened.
    sys::unique_fd handle(sys::retry([&] { return ::open(path.c_str(), O_PATH | O_CLOEXEC); }));
    if (!handle) {
        fail_if_exhausted(errno, path);
        return nullptr;
    }
    struct stat checked {};
    if (::fstat(handle.get(), &checked) != 0) {
        fail_if_exhausted(errno, path);
        return nullptr;
    }
    if (!S_ISCHR(checked.st_mode)) {
        return nullptr;
    }
    const auto verdict = tty_policy::classify(checked.st_rdev, system_ports);
    if (!tty_policy::allows(verdict)) {
        return nullptr;
    }

    // Reopening through /proc/self/fd opens the very inode that was checked, however the path
    // changes meanwhile. Without /proc the path is opened again and the device number compared.
    constexpr int flags = O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    const bool through_proc = have_proc_fds();
    const std::string reopen =
        through_proc ? "/proc/self/fd/" + std::to_string(handle.get()) : path;
    sys::unique_fd fd(sys::open_device(reopen.c_str(), flags));
    if (!fd) {
        fail_if_exhausted(errno, path);
        return nullptr;
    }
    handle.reset();
    if (!through_proc) {
        // The path was opened again by name: it may lead elsewhere by now.
        struct stat opened {};
        if (::fstat(fd.get(), &opened) != 0) {
            fail_if_exhausted(errno, path);
            return nullptr;
        }
        if (!S_ISCHR(opened.st_mode) || opened.st_rdev != checked.st_rdev) {
            return nullptr;
        }
    }
    termios_line::saved_settings saved;
    if (const int e = termios_line::capture(fd.get(), saved)) {
        fail_if_exhausted(e, path);
        return nullptr;
    }
    // flock binds every opener, root included, and any program that also locks (most serial
    // tools do); TIOCEXCL makes the kernel refuse further opens of the tty to anyone without
    // CAP_SYS_ADMIN, whether or not they lock. Neither alone covers both.
    if (sys::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        // ENOLCK: the kernel had no memory left for the lock record.
        fail_if_exhausted(errno == ENOLCK ? ENOMEM : errno, path);
        return nullptr;
    }
    const bool was_exclusive = termios_line::is_exclusive(fd.get());
    termios_line::set_exclusive(fd.get(), true);
    // A program that opened the device before this one and took no lock is seen only among the
    // descriptors of its process; both would otherwise read from the device, each getting part of
    // the bytes. The look comes after TIOCEXCL, so that nobody unprivileged opens it in between.
    if (refuse_held &&
        tty_holders::held_elsewhere(checked.st_rdev, verdict == tty_policy::verdict::pty_slave)) {
        // The other holder's own exclusive flag (root opens through it) is left as it was.
        if (!was_exclusive) {
            termios_line::set_exclusive(fd.get(), false);
        }
        return nullptr;
    }
    // Bytes the device sent before this open (while a listing held the port for a moment, or
    // while nobody had it) still wait in the tty's input queue, and a Linux tty keeps them across
    // closes; they are discarded, so that the holder receives only what is sent while it has the
    // port. This comes after the raw settings, so that nothing queued under the old line
    // discipline settings survives the switch.
    int e = termios_line::make_raw(fd.get(), saved, 9600);
    if (e == 0) {
        e = termios_line::discard_input(fd.get());
    }
    if (e != 0) {
        termios_line::restore(fd.get(), saved);
        termios_line::set_exclusive(fd.get(), false);
        fail_if_exhausted(e, path);
        return nullptr;
    }
    // A pseudo-terminal has no UART whose receive delay could be cut.
    const bool low_latency_set =
        verdict != tty_policy::verdict::pty_slave && termios_line::request_low_latency(fd.get());

    std::string node = path_of(fd.get(), path);
    std::shared_ptr<tty_port> port;
    try {
        port = std::make_shared<tty_port>(std::move(fd), std::move(node), std::move(saved),
                                          low_latency_set);
    } catch (const out_of_resources&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        return nullptr;
    }
    port->opened_path_ = path;
    port->device_number_ = checked.st_rdev;
    // Device watchers follow the device from its open on, so that an unplug before they take
    // their first look is not lost.
    open_ports::add(port);
    return port;
}

tty_port::tty_port(sys::unique_fd fd, std::string node, termios_line::saved_settings saved,
                   bool low_latency_set)
    : descriptor_(reactor_io_context()),
      fd_(fd.release()),
      node_(std::move(node)),
      saved_(std::move(saved)),
      low_latency_set_(low_latency_set) {}

// The descriptor joins the reactor at its first wait, not at the open: a listing opens every port
// only to name it and close it again, and never waits on one.
void tty_port::register_locked() {
    if (registered_) {
        return;
    }
    sys::unique_fd watch(::epoll_create1(EPOLL_CLOEXEC));
    epoll_event none{};
    asio::error_code ec;
    if (!watch) {
        ec.assign(errno, asio::error::get_system_category());
    } else if (::epoll_ctl(watch.get(), EPOLL_CTL_ADD, fd_, &none) != 0) {
        ec.assign(errno, asio::error::get_system_category());
    } else {
        descriptor_.assign(watch.get(), ec);
    }
    if (ec) {
        // ENOSPC: the user's limit on watched descriptors (fs.epoll.max_user_watches).
        if (is_resource_exhaustion(ec.value()) || ec.value() == ENOSPC) {
            throw out_of_resources(errno_error(ec.value(), "Cannot watch " + node_));
        }
        throw hresult_error(errc::failed, to_utf16("Cannot watch " + node_ + ": " + ec.message()));
    }
    watch_ = watch.release();
    registered_ = true;
}

bool tty_port::try_register_locked() noexcept {
    try {
        register_locked();
        return true;
    } catch (...) {
        return false;
    }
}

tty_port::~tty_port() {
    close();
}

std::u16string SerialDevice::impl::node16() const {
    return to_utf16(node());
}

hresult_error tty_port::closed_error() const {
    return hresult_error(errc::closed, to_utf16("The device " + node_ + " was closed"));
}

hresult_error tty_port::failure(int error, std::string_view action) const {
    if (cause_of_errno(error) == errc::device_removed) {
        return hresult_error(
            errc::device_removed,
            to_utf16("The device is not connected: " + node_ + " (" + std::strerror(error) + ")"));
    }
    return errno_error(error, "Cannot " + std::string(action) + " " + node_);
}

bool tty_port::is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::uint32_t tty_port::baud() const {
    std::lock_guard lock(mutex_);
    if (closed_) {
        throw closed_error();
    }
    const std::int64_t rate = termios_line::baud(fd_);
    if (rate < 0) {
        throw failure(static_cast<int>(-rate), "read the line speed of");
    }
    return static_cast<std::uint32_t>(rate);
}

void tty_port::set_baud(std::uint32_t rate) {
    std::lock_guard lock(mutex_);
    if (closed_) {
        throw closed_error();
    }
    const int e = termios_line::set_baud(fd_, rate);
    if (e == EINVAL) {
        throw hresult_error(errc::invalid_argument,
                            to_utf16("The device " + node_ + " does not support a line speed of " +
                                     std::to_string(rate) + " baud"));
    }
    if (e != 0) {
        throw failure(e, "set the line speed of");
    }
}

bool tty_port::dtr() const {
    std::lock_guard lock(mutex_);
    if (closed_) {
        throw closed_error();
    }
    int error = 0;
    const auto line = termios_line::dtr(fd_, error);
    if (error != 0) {
        throw failure(error, "read the modem lines of");
    }
    return line.value_or(remembered_dtr_);
}

void tty_port::set_dtr(bool on) {
    std::lock_guard lock(mutex_);
    if (closed_) {
        throw closed_error();
    }
    const int e = termios_line::set_dtr(fd_, on);
    if (e != 0 && e != ENOTTY) {
        throw failure(e, "set DTR on");
    }
    // A device without modem lines (ENOTTY) accepts the setting; it is remembered for the getter.
    remembered_dtr_ = on;
}

ssize_t tty_port::read_some(void* buffer, std::size_t size, int& error) {
    std::lock_guard lock(mutex_);
    if (closed_) {
        error = EBADF;
        return -1;
    }
    const ssize_t n = sys::read(fd_, buffer, size);
    error = n < 0 ? errno : 0;
    return n;
}

ssize_t tty_port::write_some(const void* buffer, std::size_t size, int& error) {
    std::lock_guard lock(mutex_);
    if (closed_) {
        error = EBADF;
        return -1;
    }
    const ssize_t n = sys::write(fd_, buffer, size);
    error = n < 0 ? errno : 0;
    return n;
}

ssize_t tty_port::write_gathered(const iovec* buffers, int count, int& error) {
    std::lock_guard lock(mutex_);
    if (closed_) {
        error = EBADF;
        return -1;
    }
    const ssize_t n = sys::retry([&] { return ::writev(fd_, buffers, count); });
    error = n < 0 ? errno : 0;
    return n;
}

bool tty_port::wait(bool for_writing, std::function<void(const std::error_code&)> handler) {
    std::lock_guard lock(mutex_);
    if (closed_ || !try_register_locked()) {
        return false;
    }
    (for_writing ? write_waits_ : read_waits_).push_back(std::move(handler));
    arm_locked();
    return true;
}

// Under the lock: the device's set asks for what is waited for now, and one wait on the set is
// out on the reactor while anyone waits. The set is changed after that wait is out, and every
// change makes epoll look at the device again, so that a device that is ready already reports
// to the wait just made.
void tty_port::arm_locked() {
    if (!armed_ && (hang_up_ || !read_waits_.empty() || !write_waits_.empty())) {
        armed_ = true;
        descriptor_.async_wait(asio::posix::descriptor_base::wait_read,
                               [weak = std::weak_ptr<tty_port>(std::static_pointer_cast<tty_port>(
                                    shared_from_this()))](const std::error_code& ec) {
                                   if (auto self = weak.lock()) {
                                       self->watch_reported(ec);
                                   }
                               });
    }
    epoll_event interest{};
    interest.events = (read_waits_.empty() ? 0u : static_cast<std::uint32_t>(EPOLLIN)) |
                      (write_waits_.empty() ? 0u : static_cast<std::uint32_t>(EPOLLOUT));
    ::epoll_ctl(watch_, EPOLL_CTL_MOD, fd_, &interest);
}

// On the reactor's thread: the device's set reported. The waits its events answer run here, with
// success (a hang-up or an error answers every wait: the read or write that follows meets it);
// once the device is closed, every wait runs with operation_aborted.
void tty_port::watch_reported(const std::error_code& ec) {
    std::vector<wait_handler> answered;
    std::shared_ptr<const hang_up_handler> hang_up;
    std::error_code result;
    {
        std::lock_guard lock(mutex_);
        armed_ = false;
        const auto take = [&answered](std::vector<wait_handler>& waits) {
            for (auto& wait : waits) {
                answered.push_back(std::move(wait));
            }
            waits.clear();
        };
        if (closed_ || ec) {
            result = ec ? ec : std::error_code(asio::error::operation_aborted);
            take(read_waits_);
            take(write_waits_);
            hang_up.swap(hang_up_);
        } else {
            epoll_event reported{};
            const int n = sys::retry([&] { return ::epoll_wait(watch_, &reported, 1, 0); });
            const std::uint32_t events = n > 0 ? reported.events : 0;
            const bool gone = (events & (EPOLLHUP | EPOLLERR)) != 0;
            if (gone || (events & EPOLLIN) != 0) {
                take(read_waits_);
            }
            if (gone || (events & EPOLLOUT) != 0) {
                take(write_waits_);
            }
            if (gone) {
                hang_up.swap(hang_up_);
            }
            arm_locked();
        }
    }
    // The hang-up is told before the waits it answers run, as the reactor told it when it
    // watched the device itself: the reads those waits make then meet a device known to be gone.
    if (hang_up) {
        (*hang_up)(result);
    }
    for (auto& wait : answered) {
        wait(result);
    }
}

bool tty_port::hung_up() const {
    std::lock_guard lock(mutex_);
    if (closed_) {
        return false;
    }
    // A tty whose far end closed (a pty master, an unplugged adapter) polls POLLHUP, and a hung-up
    // descriptor POLLERR too, until it is closed.
    pollfd probe{fd_, POLLIN, 0};
    return sys::retry([&] { return ::poll(&probe, 1, 0); }) > 0 &&
           (probe.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool tty_port::still_present() const {
    if (is_closed() || hung_up()) {
        return false;
    }
    struct stat now {};
    return ::stat(opened_path_.c_str(), &now) == 0 && S_ISCHR(now.st_mode) &&
           now.st_rdev == device_number_;
}

bool tty_port::wait_hang_up(hang_up_handler handler) {
    std::lock_guard lock(mutex_);
    if (closed_) {
        return false;
    }
    if (!try_register_locked()) {
        // Without the reactor the hang-up is not followed; other notices still are.
        return false;
    }
    hang_up_ = std::make_shared<const hang_up_handler>(std::move(handler));
    arm_locked();
    return true;
}

bool tty_port::attach(std::weak_ptr<port_observer> observer) {
    std::lock_guard lock(mutex_);
    if (closed_) {
        return false;
    }
    // A reader or writer waits on the device: it joins the reactor now, so that a failure to
    // do so is the failure of making the reader or writer, with its reason.
    register_locked();
    std::erase_if(observers_, [](const auto& o) { return o.expired(); });
    observers_.push_back(std::move(observer));
    return true;
}

bool tty_port::watch_readable(int wait_set, std::uint64_t token, bool on) {
    std::lock_guard lock(mutex_);
    if (closed_) {
        return false;
    }
    epoll_event interest{};
    interest.events = EPOLLIN;
    interest.data.u64 = token;
    const auto held = std::find(wait_sets_.begin(), wait_sets_.end(), wait_set);
    if (!on) {
        if (held != wait_sets_.end()) {
            wait_sets_.erase(held);
            ::epoll_ctl(wait_set, EPOLL_CTL_DEL, fd_, &interest);
        }
        return true;
    }
    if (held != wait_sets_.end()) {
        return ::epoll_ctl(wait_set, EPOLL_CTL_MOD, fd_, &interest) == 0;
    }
    if (::epoll_ctl(wait_set, EPOLL_CTL_ADD, fd_, &interest) != 0) {
        return false;
    }
    wait_sets_.push_back(wait_set);
    return true;
}

bool tty_port::readable_now() const {
    std::lock_guard lock(mutex_);
    if (closed_) {
        return false;
    }
    pollfd probe{fd_, POLLIN, 0};
    return sys::retry([&] { return ::poll(&probe, 1, 0); }) > 0 && probe.revents != 0;
}

void tty_port::close() {
    std::vector<std::weak_ptr<port_observer>> observers;
    int fd = -1;
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return;
        }
        closed_ = true;
        // Out of every wait set before the number is given back: a set that kept it would report
        // a closed device (or whatever the number is reused for) to a thread that reads nothing
        // from it any more.
        for (const int wait_set : wait_sets_) {
            epoll_event unused{};
            ::epoll_ctl(wait_set, EPOLL_CTL_DEL, fd_, &unused);
        }
        wait_sets_.clear();
        // release() takes the device's set off the reactor and aborts the wait on it (its
        // handler runs later, on the reactor's thread, finds the device closed and ends every wait). The
        // device itself is closed last: the settings are put back first.
        if (registered_) {
            ::close(descriptor_.release());
            watch_ = -1;
        }
        fd = fd_;
        fd_ = -1;
        observers.swap(observers_);
    }
    for (const auto& weak : observers) {
        if (auto observer = weak.lock()) {
            observer->port_closed();
        }
    }
    finish_close(fd);
}

void tty_port::finish_close(int fd) {
    if (fd < 0) {
        return;
    }
    // A Linux tty waits in close() until its output has drained, up to 30 seconds by default
    // (closing_wait), and longer for a device that stopped reading. So the bytes already queued
    // get the time they take at the line's speed, and what is still queued after that is
    // discarded, which leaves close() nothing to wait for. A device that hung up is not waited for.
    if (!gone_.load()) {
        int queued = termios_line::output_queued(fd);
        if (queued > 0) {
            const auto deadline =
                std::chrono::steady_clock::now() + drain_budget(queued, termios_line::baud(fd));
            while (queued > 0 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                queued = termios_line::output_queued(fd);
            }
            if (queued > 0) {
                termios_line::discard_output(fd);
            }
        }
    }
    // Put back what the device had before it was opened, so that a listing, which opens and
    // closes every port, leaves each one as it found it. On a hung-up tty these fail harmlessly.
    termios_line::restore(fd, saved_);
    if (low_latency_set_) {
        termios_line::end_low_latency(fd);
    }
    termios_line::set_exclusive(fd, false);
    sys::retry([&] { return ::flock(fd, LOCK_UN); });
    ::close(fd);
}

}  // namespace Corvane::Platform
