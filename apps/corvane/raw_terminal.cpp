/*
 * Switches a terminal to raw mode and puts the found settings back once, whichever comes first:
 * restore, the destructor, exit or a fatal signal. Each goes through restore_saved, which takes
 * the descriptor out of active_fd. The state is global because exit and signal handlers receive no
 * object, so a second live instance would overwrite the first one's settings.
 */
#include "raw_terminal.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace corvane::cli {

namespace {

// What the exit and fatal-signal paths restore; written before `active` is set.
termios saved_settings{};
std::atomic<int> active_fd{-1};

constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGQUIT, SIGTRAP};

void restore_saved() noexcept {
    const int fd = active_fd.exchange(-1);
    if (fd >= 0) {
        ::tcsetattr(fd, TCSANOW, &saved_settings);
    }
}

void on_fatal_signal(int number) {
    // Only async-signal-safe calls here: tcsetattr, signal and raise are.
    restore_saved();
    ::signal(number, SIG_DFL);
    ::raise(number);
}

}  // namespace

RawTerminal::RawTerminal(int fd) : fd_(fd) {
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0) {
        throw std::system_error(errno, std::generic_category(), "tcgetattr");
    }
    saved_settings = settings;
    static const bool registered = [] {
        std::atexit(restore_saved);
        for (const int number : fatal_signals) {
            struct sigaction action {};
            action.sa_handler = on_fatal_signal;
            sigemptyset(&action.sa_mask);
            // The same signal arriving again finds the default action, not this handler.
            action.sa_flags = SA_RESETHAND;
            ::sigaction(number, &action, nullptr);
        }
        return true;
    }();
    static_cast<void>(registered);

    termios raw = settings;
    ::cfmakeraw(&raw);
    // cfmakeraw clears OPOST too, so the output flags are put back as found.
    raw.c_oflag = settings.c_oflag;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // Set before the switch, so that a signal in between still restores; a failed switch clears it
    // again.
    active_fd = fd;
    if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
        active_fd = -1;
        throw std::system_error(errno, std::generic_category(), "tcsetattr");
    }
}

RawTerminal::~RawTerminal() {
    restore(true);
}

void RawTerminal::restore(bool discard_input) {
    // Already restored: the input is not flushed either, so a destructor that follows restore does
    // nothing.
    if (active_fd.load() != fd_) {
        return;
    }
    restore_saved();
    if (discard_input) {
        ::tcflush(fd_, TCIFLUSH);
    }
}

}  // namespace corvane::cli
