// Terminal settings through the kernel's termios2 interface (TCGETS2 / TCSETS2). termios2 carries
// the line speed as a number (BOTHER), so any rate a driver supports can be set, and the speed the
// driver settled on can be read back. <asm/termbits.h> defines its own struct termios and clashes
// with <termios.h>, so this file includes only the kernel's header and does not use the C
// library's termios functions.
#include "platform/serial/termios_line.h"

#include <asm/termbits.h>
#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdlib>

#include "platform/runtime/sys.h"

namespace Corvane::Platform::termios_line {

struct saved_settings::data {
    struct termios2 settings {};
};

saved_settings::saved_settings() : data_(std::make_unique<data>()) {}
saved_settings::~saved_settings() = default;
saved_settings::saved_settings(saved_settings&&) noexcept = default;
saved_settings& saved_settings::operator=(saved_settings&&) noexcept = default;

namespace {

int get(int fd, struct termios2& t) {
    return sys::ioctl(sys::op::get_settings, fd, TCGETS2, &t) == 0 ? 0 : errno;
}

int set(int fd, const struct termios2& t) {
    return sys::ioctl(sys::op::set_settings, fd, TCSETS2, &t) == 0 ? 0 : errno;
}

void set_speed(struct termios2& t, std::uint32_t rate) {
    // BOTHER with the rate in c_ospeed; the input speed follows the output speed (CIBAUD zero).
    t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER;
    t.c_ospeed = rate;
    t.c_ispeed = rate;
}

}  // namespace

int capture(int fd, saved_settings& settings) {
    return get(fd, settings.get().settings);
}

int make_raw(int fd, std::uint32_t baud) {
    saved_settings current;
    if (const int e = capture(fd, current)) {
        return e;
    }
    return make_raw(fd, current, baud);
}

int make_raw(int fd, const saved_settings& current, std::uint32_t baud) {
    struct termios2 t = current.get().settings;
    // What cfmakeraw does, and also no flow control of either kind and no parity checking: every
    // byte passes as it is, in both directions.
    t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                   IXANY | INPCK | IUCLC | IMAXBEL | IUTF8);
    t.c_oflag &= ~(OPOST | ONLCR | OCRNL | ONOCR | ONLRET | OLCUC);
    t.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOPRT | ECHOKE | ICANON | ISIG |
                   IEXTEN | NOFLSH | TOSTOP);
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    set_speed(t, baud);
    return set(fd, t);
}

int restore(int fd, const saved_settings& settings) {
    return set(fd, settings.get().settings);
}

std::int64_t baud(int fd) {
    struct termios2 t {};
    if (const int e = get(fd, t)) {
        return -e;
    }
    return t.c_ospeed;
}

int set_baud(int fd, std::uint32_t rate) {
    if (rate == 0) {
        // B0 means "hang up" to a tty, never a speed.
        return EINVAL;
    }
    struct termios2 before {};
    if (const int e = get(fd, before)) {
        return e;
    }
    struct termios2 t = before;
    set_speed(t, rate);
    if (const int e = set(fd, t)) {
        return e;
    }
    struct termios2 after {};
    if (const int e = get(fd, after)) {
        return e;
    }
    // A driver that cannot make the rate picks the nearest one it can; more than 2% away and the
    // far end no longer decodes the bytes, so that counts as a refusal.
    const std::int64_t diff = static_cast<std::int64_t>(after.c_ospeed) - rate;
    if (std::llabs(diff) * 50 > static_cast<std::int64_t>(rate)) {
        set(fd, before);
        return EINVAL;
    }
    return 0;
}

int set_dtr(int fd, bool on) {
    int bits = TIOCM_DTR;
    const int r = sys::ioctl(sys::op::modem_lines, fd, on ? TIOCMBIS : TIOCMBIC, &bits);
    if (r == 0) {
        return 0;
    }
    // Pseudo-terminals and some USB bridges have no modem lines; the kernel answers ENOTTY or
    // EINVAL for them.
    return errno == EINVAL ? ENOTTY : errno;
}

std::optional<bool> dtr(int fd, int& error) {
    error = 0;
    int bits = 0;
    if (sys::ioctl(sys::op::modem_lines, fd, TIOCMGET, &bits) != 0) {
        if (errno != ENOTTY && errno != EINVAL) {
            error = errno;
        }
        return std::nullopt;
    }
    return (bits & TIOCM_DTR) != 0;
}

bool request_low_latency(int fd) {
    struct serial_struct info {};
    if (::ioctl(fd, TIOCGSERIAL, &info) != 0 || (info.flags & ASYNC_LOW_LATENCY) != 0) {
        return false;
    }
    info.flags |= ASYNC_LOW_LATENCY;
    return ::ioctl(fd, TIOCSSERIAL, &info) == 0;
}

void end_low_latency(int fd) {
    struct serial_struct info {};
    if (::ioctl(fd, TIOCGSERIAL, &info) == 0 && (info.flags & ASYNC_LOW_LATENCY) != 0) {
        info.flags &= ~ASYNC_LOW_LATENCY;
        ::ioctl(fd, TIOCSSERIAL, &info);
    }
}

int output_queued(int fd) {
    int queued = 0;
    if (sys::ioctl(sys::op::output_queue, fd, TIOCOUTQ, &queued) != 0) {
        return -errno;
    }
    return queued;
}

void discard_output(int fd) {
    sys::ioctl(sys::op::discard, fd, TCFLSH, TCOFLUSH);
}

int discard_input(int fd) {
    return sys::ioctl(sys::op::discard, fd, TCFLSH, TCIFLUSH) == 0 ? 0 : errno;
}

bool is_exclusive(int fd) {
    int exclusive = 0;
    return sys::retry([&] { return ::ioctl(fd, TIOCGEXCL, &exclusive); }) == 0 && exclusive != 0;
}

int set_exclusive(int fd, bool exclusive) {
    return sys::retry([&] { return ::ioctl(fd, exclusive ? TIOCEXCL : TIOCNXCL); }) == 0 ? 0
                                                                                         : errno;
}

}  // namespace Corvane::Platform::termios_line
