/*
 * Runs a single-threaded wait around poll(), multiplexing the view's queued work, ending signals,
 * cross-thread wakeups and an optional input descriptor. Signals arrive as data through a
 * signalfd, so block_signals() has to come first, before other threads start and inherit the mask.
 * Each pass of run_until() tests its exit conditions, sleeps, then dispatches whatever became
 * ready.
 */
#include "event_loop.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace corvane::cli {

namespace {

sigset_t ending_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

[[noreturn]] void throw_errno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

void EventLoop::block_signals() {
    const sigset_t set = ending_signals();
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
}

EventLoop::EventLoop(main_view& view) : view_(view), view_fd_(view.wait_handle()) {
    const sigset_t set = ending_signals();
    signal_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signal_fd_ < 0) {
        throw_errno("signalfd");
    }
    // The wake descriptor lives for the rest of the process: an operation the loop watched may
    // finish on a pool thread at any time, even after the loop is gone, and write to it.
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        throw_errno("eventfd");
    }
}

EventLoop::~EventLoop() {
    ::close(signal_fd_);
}

// A failed write can be ignored: the descriptor is non-blocking, and a full counter is already
// readable, so the loop wakes anyway.
void EventLoop::wake(int fd) noexcept {
    const uint64_t one = 1;
    [[maybe_unused]] const auto ignored = ::write(fd, &one, sizeof one);
}

// A negative fd stops the watching of input.
void EventLoop::set_input(int fd, std::function<void()> on_readable) {
    input_fd_ = fd;
    on_input_ = std::move(on_readable);
}

void EventLoop::run_until(const std::function<bool()>& done,
                          std::optional<clock::time_point> deadline, bool stop_on_events) {
    while (!(stop_on_events && stopped()) && !done()) {
        int timeout_ms = -1;
        if (deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock::now());
            // The cast truncates: 5.7 ms left gives 5 and a timeout of 6, while 0.7 ms gives 0 and
            // counts as expired.
            if (left.count() <= 0) {
                return;
            }
            // Round up, so that the loop does not spin through the last millisecond.
            timeout_ms = static_cast<int>(left.count()) + 1;
        }
        pollfd fds[4] = {
            {view_fd_, POLLIN, 0},
            {signal_fd_, POLLIN, 0},
            {wake_fd_, POLLIN, 0},
            {input_fd_, POLLIN, 0},
        };
        // Input sits last so that a count of 3 leaves it out.
        const int ready = ::poll(fds, input_fd_ >= 0 ? 4 : 3, timeout_ms);
        if (ready < 0) {
            // Going round again recomputes the timeout from the deadline.
            if (errno == EINTR) {
                continue;
            }
            throw_errno("poll");
        }
        if (fds[0].revents & POLLIN) {
            view_.process_queued();
        }
        // Takes one signal per pass; another still pending keeps the descriptor readable for the
        // next poll.
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info{};
            if (::read(signal_fd_, &info, sizeof info) == sizeof info) {
                signal_ = static_cast<int>(info.ssi_signo);
            }
        }
        // Reading resets the counter, merging several wakes into one; left unread, it would make
        // every poll return at once.
        if (fds[2].revents & POLLIN) {
            uint64_t count = 0;
            [[maybe_unused]] const auto ignored = ::read(wake_fd_, &count, sizeof count);
        }
        // Hangup and error also reach the callback, which must consume the condition or unset the
        // input, or the loop spins.
        if (input_fd_ >= 0 && (fds[3].revents & (POLLIN | POLLHUP | POLLERR)) && on_input_) {
            on_input_();
        }
    }
}

}  // namespace corvane::cli
