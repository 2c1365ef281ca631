#include "pty_port.h"

#include <fcntl.h>
#include <pty.h>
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
    slave_.reset(slave);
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
}

speed_t PtyPort::speed() const {
    termios settings{};
    // TCGETS on a pty master answers the slave's settings: the ones the host made.
    if (::tcgetattr(master_.get(), &settings) != 0) {
        throw_errno("tcgetattr on the pty master");
    }
    return ::cfgetospeed(&settings);
}

void PtyPort::close() noexcept {
    slave_.reset();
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

speed_t speed_for(unsigned long rate) noexcept {
    struct entry {
        unsigned long rate;
        speed_t speed;
    };
    static constexpr entry table[] = {
        {1200, B1200},       {2400, B2400},     {4800, B4800},     {9600, B9600},
        {19200, B19200},     {38400, B38400},   {57600, B57600},   {115200, B115200},
        {230400, B230400},   {460800, B460800}, {921600, B921600}, {1000000, B1000000},
        {2000000, B2000000},
    };
    for (const auto& e : table) {
        if (e.rate == rate) {
            return e.speed;
        }
    }
    return B0;
}

}  // namespace Corvane::Board
