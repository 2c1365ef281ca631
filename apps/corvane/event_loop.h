#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "corvane/corvane.hpp"

namespace corvane::cli {

/// The main thread's loop. It pumps the main view (so that received lines and removal notices
/// are delivered on this thread, as the component intends), takes the signals that end the
/// program (SIGINT, SIGTERM, SIGHUP) through a descriptor, wakes when a watched operation
/// finishes, and optionally reads an input descriptor. Everything runs on the calling thread.
class EventLoop {
  public:
    using clock = std::chrono::steady_clock;

    /// Blocks the ending signals for the whole process; call it first in main, before any thread
    /// starts, so that every thread the libraries start inherits the mask and the signals reach
    /// the loop's descriptor.
    static void block_signals();

    explicit EventLoop(main_view& view);
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    /// Makes the loop wake when the operation finishes (it takes the operation's completion
    /// handler).
    template <class Abi>
    void watch(async_operation<Abi>& op) {
        op.on_completed([fd = wake_fd_](AsyncStatus) { wake(fd); });
    }

    /// Reads `fd` whenever it is readable, by calling `on_readable`; -1 stops.
    void set_input(int fd, std::function<void()> on_readable);

    /// Runs until `done` answers true, a signal arrived or a removal was noted (unless
    /// `stop_on_events` is false), or the deadline passed. `done` is tested before the first
    /// wait and after each round of events.
    void run_until(const std::function<bool()>& done,
                   std::optional<clock::time_point> deadline = std::nullopt,
                   bool stop_on_events = true);

    /// Runs for a while (until a signal or a removal ends it early).
    void run_for(std::chrono::milliseconds duration) {
        run_until([] { return false; }, clock::now() + duration);
    }

    /// The number of the signal that arrived, or 0.
    int interrupted() const noexcept { return signal_; }
    /// Whether a removal was noted (note_removal, from the removal callback).
    bool removed() const noexcept { return removed_; }
    void note_removal() noexcept { removed_ = true; }
    /// Forgets a noted removal (monitor --reconnect, before it waits for the device again).
    void clear_removal() noexcept { removed_ = false; }
    /// Whether a write to standard output or the log failed (note_output_failure): the program
    /// then ends as after a signal, with a clean disconnection.
    bool output_failed() const noexcept { return output_failed_; }
    void note_output_failure() noexcept { output_failed_ = true; }
    bool stopped() const noexcept { return signal_ != 0 || removed_ || output_failed_; }

  private:
    static void wake(int fd) noexcept;

    main_view& view_;
    int view_fd_ = -1;
    int signal_fd_ = -1;
    int wake_fd_ = -1;
    int input_fd_ = -1;
    std::function<void()> on_input_;
    int signal_ = 0;
    bool removed_ = false;
    bool output_failed_ = false;
};

}  // namespace corvane::cli
