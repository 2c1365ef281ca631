#include "pty_port.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace Corvane::Board {

namespace {

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

void Fd::reset(int fd) noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

PtyPort::PtyPort() {
    int master = -1;
    int slave = -1;
    char name[128] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        throw_errno("openpty");
    }
    master_.reset(master);
    const Fd own_slave(slave);
    slave_path_ = name;
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    if (::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK) != 0) {
        throw_errno("fcntl O_NONBLOCK on the pty master");
    }

    // A pty starts in cooked mode with echo and CR/LF translation. A serial board has none of
    // that, so the slave starts raw: every byte passes unchanged in both directions.
    termios settings{};
    if (::tcgetattr(slave, &settings) != 0) {
        throw_errno("tcgetattr on the pty slave");
    }
    ::cfmakeraw(&settings);
    settings.c_cflag |= CLOCAL | CREAD;
    ::cfsetispeed(&settings, B9600);
    ::cfsetospeed(&settings, B9600);
    if (::tcsetattr(slave, TCSANOW, &settings) != 0) {
        throw_errno("tcsetattr on the pty slave");
    }
    // The settings stay with the pty while the master is open. The slave's descriptor is closed
    // when the constructor returns, so from then on the master's hang-up tells whether a host
    // holds the port.
}

bool PtyPort::host_present() const noexcept {
    pollfd p{master_.get(), 0, 0};
    return ::poll(&p, 1, 0) >= 0 && (p.revents & POLLHUP) == 0;
}

Fd PtyPort::watch_opens() const {
    Fd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!watch) {
        throw_errno("inotify_init1");
    }
    if (::inotify_add_watch(watch.get(), slave_path_.c_str(), IN_OPEN) < 0) {
        throw_errno("inotify_add_watch " + slave_path_);
    }
    return watch;
}

void PtyPort::close() noexcept {
    master_.reset();
}

PortLink::PortLink(const std::filesystem::path& folder, std::string_view name,
                   const std::string& target)
    : path_(folder / std::string(name)), target_(target) {
    if (::symlink(target_.c_str(), path_.c_str()) != 0) {
        throw_errno("cannot create " + path_.string());
    }
    linked_ = true;
}

void PortLink::remove() noexcept {
    if (!linked_) {
        return;
    }
    linked_ = false;
    std::error_code error;
    if (std::filesystem::read_symlink(path_, error) == target_ && !error) {
        ::unlink(path_.c_str());
    }
}

}  // namespace Corvane::Board
