#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "event_loop.h"

namespace corvane::cli {

/// What the interactive terminal needs of the connection it runs in.
class TermConnection {
  public:
    virtual EventLoop& loop() = 0;
    /// Starts writing a typed line (`as_line`: with the line ending asked for, and logged as
    /// sent), or a control character as it is (the component adds its line feed either way).
    virtual result_operation send(const std::string& text, bool as_line) = 0;
    /// Waits for a write that the loop watches to finish; answers whether it succeeded, after
    /// reporting why not.
    virtual bool settle(result_operation& op) = 0;
    /// Where received lines are printed instead of standard output; nothing puts standard
    /// output back. The printer answers false when it could not print.
    virtual void set_printer(std::function<bool(std::string_view)> printer) = 0;
    /// Turns the timestamps of received lines on or off; answers whether they are on now.
    virtual bool toggle_timestamps() = 0;

  protected:
    ~TermConnection() = default;
};

/// The default escape key: Ctrl-t.
constexpr unsigned char default_escape_key = 0x14;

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
