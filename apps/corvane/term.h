#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "event_loop.h"

namespace corvane::cli {

/// What term needs of the connection it runs in.
class TermConnection {
  public:
    virtual EventLoop& loop() = 0;
    /// Starts writing a typed line (`as_line`: with the line ending asked for, and logged as
    /// sent), or a control character as it is (the component adds its line feed either way).
    virtual result_operation send(const std::string& text, bool as_line) = 0;
    /// The answer of a finished write: whether it succeeded, after reporting why not.
    virtual bool settle(result_operation& op) = 0;
    /// Notes that `lines` lines were not sent, and why; reported when the connection ends.
    virtual void note_unsent(std::size_t lines, std::string why) = 0;
    /// Where received lines are printed instead of standard output; nothing puts standard
    /// output back. The printer answers false when it could not print.
    virtual void set_printer(std::function<bool(std::string_view)> printer) = 0;
    /// Turns the timestamps of received lines on or off; answers whether they are on now.
    virtual bool toggle_timestamps() = 0;

  protected:
    ~TermConnection() = default;
};

/// How long a write of `bytes` may take before the device counts as no longer taking data: the
/// bytes' time at 115200 bits per second (ten bits a byte, with the start and stop bits), twice
/// over, and five seconds more. A device reads at its line's speed or faster; one that stopped
/// reading (a peer that hangs, flow control that never releases) would hold a write for ever.
EventLoop::clock::duration write_bound(std::size_t bytes);

/// What a write of `bytes` that did not finish within write_bound says of the device.
std::string stalled_write(std::size_t bytes);

/// How long a write in flight when term is ended (Ctrl-C, a signal) may still take to finish.
constexpr std::chrono::seconds write_grace{1};

/// The lines and characters that term sends: one write at a time, in the order they were
/// asked for. Once the sender is finished, each write must finish within write_bound of its
/// start; before, a write waits as long as it takes, and stop() ends the wait.
class Outbox {
  public:
    /// How run ended.
    enum class End {
        sent,     ///< the sender was finished, and everything was sent
        failed,   ///< a write failed (reported by settle)
        stalled,  ///< after the sender finished, a write did not finish within write_bound:
                  ///< the device stopped taking data
        stopped,  ///< stop(), or the loop's events (a signal, a removal, a failed output)
    };

    explicit Outbox(TermConnection& connection) : connection_(connection) {}

    /// Queues a line (`as_line`) or a character to send.
    void push(std::string text, bool as_line) { queue_.emplace_back(std::move(text), as_line); }
    /// Ends run at once (Ctrl-C): what is queued is not sent.
    void stop() noexcept { stop_ = true; }

    /// Sends what is queued, in the connection's loop, until `finished` answers true with
    /// nothing left to send, or a write fails or stalls, or it is stopped. Lines may be pushed
    /// meanwhile from the loop's callbacks.
    End run(const std::function<bool()>& finished);

    /// After run: gives a write still in flight write_grace to finish (none when it stalled),
    /// and notes the lines that were not sent with the connection. Answers exit_failure when a
    /// write failed or stalled, else exit_ok.
    int close(End end);

  private:
    TermConnection& connection_;
    std::deque<std::pair<std::string, bool>> queue_;
    std::optional<result_operation> writing_;
    std::size_t writing_size_ = 0;
    EventLoop::clock::time_point deadline_{};
    bool failed_ = false;
    bool stop_ = false;
};

/// The default escape key: Ctrl-t.
constexpr unsigned char default_escape_key = 0x14;

/// A key of the menu after the escape key, and what it does.
struct MenuKey {
    std::string key;
    std::string action;
};

/// The keys after the escape key, with the escape key itself named ("Ctrl-t" for the default):
/// what the menu (the escape key's ?) shows, and term's help and manual page with the default.
std::vector<MenuKey> menu_keys(unsigned char escape_key);

/// Where the menu's and the help's texts of the keys start.
constexpr std::size_t menu_key_column = 11;

/// The escape key that --escape-key names: a letter, ^X or ctrl-x, for Ctrl and that letter;
/// nothing for a key that typing needs (Ctrl-C, Ctrl-D, Ctrl-H, Ctrl-I, Ctrl-J, Ctrl-M).
std::optional<unsigned char> parse_escape_key(std::string_view text);

/// Whether term is interactive: standard input is a terminal, and standard output or standard
/// error is one to draw the line being typed on.
bool interactive_terminal();

/// The interactive terminal: the terminal in raw mode, the line being typed edited with libedit
/// and kept below the received lines, Enter sending it, and the escape key's menu. It runs until
/// the user quits (the escape menu's q, Ctrl-C, or Ctrl-D on an empty line), a signal, a removal
/// or a failed write; the terminal's settings are restored on every one of these ends, with the
/// typed text that was not sent dropped. Answers exit_ok, or exit_failure after a failed write.
int run_interactive_term(TermConnection& connection, unsigned char escape_key);

}  // namespace corvane::cli
