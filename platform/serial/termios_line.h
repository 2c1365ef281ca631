#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace Corvane::Platform::termios_line {

/// The terminal settings of a device as they were before the platform changed them. Opaque: the
/// kernel's termios2, which carries any line speed, lives only in termios_line.cpp because its
/// header and the C library's <termios.h> cannot be included together.
class saved_settings {
  public:
    saved_settings();
    ~saved_settings();
    saved_settings(saved_settings&&) noexcept;
    saved_settings& operator=(saved_settings&&) noexcept;

    struct data;
    data& get() { return *data_; }
    const data& get() const { return *data_; }

  private:
    std::unique_ptr<data> data_;
};

/// Reads the device's settings. Answers 0, or the errno value: ENOTTY for a descriptor that is
/// not a terminal.
int capture(int fd, saved_settings& settings);

/// Puts the line into raw binary mode, 8 data bits, no parity, 1 stop bit, no software or
/// hardware flow control, CLOCAL | CREAD, at the given speed. Answers 0 or the errno value.
int make_raw(int fd, std::uint32_t baud);

/// The same, starting from settings just captured from the device rather than reading them again.
int make_raw(int fd, const saved_settings& current, std::uint32_t baud);

/// Applies saved settings again, at once (not waiting for output to drain). Answers 0 or the
/// errno value.
int restore(int fd, const saved_settings& settings);

/// The output line speed, or the errno value as a negative number.
std::int64_t baud(int fd);

/// Applies a line speed and reads it back. Answers 0; EINVAL when the device refuses the speed
/// (the driver rejects it, or settles on a speed more than 2% away), in which case the previous
/// speed is put back; or another errno value.
int set_baud(int fd, std::uint32_t rate);

/// Raises or drops DTR. Answers 0, ENOTTY for a device without modem control lines (a
/// pseudo-terminal), or another errno value.
int set_dtr(int fd, bool on);

/// Whether DTR is raised, or nothing for a device without modem control lines. `error` receives
/// the errno value of any other failure.
std::optional<bool> dtr(int fd, int& error);

/// Asks a serial driver for low-latency mode (ASYNC_LOW_LATENCY), which cuts the receive delay of
/// common USB adapters. A driver that does not know it refuses; that is not an error. Answers
/// whether the mode was off and is on now.
bool request_low_latency(int fd);

/// Turns low-latency mode off again.
void end_low_latency(int fd);

/// How many bytes wait in the driver to be sent, or the errno value as a negative number.
int output_queued(int fd);

/// Discards what waits to be sent (tcflush with TCOFLUSH).
void discard_output(int fd);

/// Discards what was received and not read yet (tcflush with TCIFLUSH). Answers 0 or the errno.
int discard_input(int fd);

/// Sets or clears exclusive mode (TIOCEXCL, TIOCNXCL): while set, the kernel refuses further
/// opens of the tty by anyone without CAP_SYS_ADMIN.
int set_exclusive(int fd, bool exclusive);

/// Whether exclusive mode is set now (TIOCGEXCL); false where the kernel cannot tell.
bool is_exclusive(int fd);

}  // namespace Corvane::Platform::termios_line
