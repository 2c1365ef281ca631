#include "term.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <optional>
#include <utility>

#include "commands.h"
#include "line_editor.h"
#include "raw_terminal.h"

namespace corvane::cli {

namespace {

/// A character's name as a terminal shows it: ^C, ^?, or the character.
std::string key_name(unsigned char key) {
    if (key < 0x20) {
        return std::string("^") + static_cast<char>(key + 0x40);
    }
    if (key == 0x7F) {
        return "^?";
    }
    return std::string(1, static_cast<char>(key));
}

/// The menu the escape key's ? shows.
std::string menu_text(unsigned char escape_key) {
    const std::string key = "Ctrl-" + std::string(1, static_cast<char>(escape_key + 0x60));
    std::string text = "Keys after " + key + R"(:
  c        send Ctrl-C (0x03)
  d        send Ctrl-D (0x04)
  x HH     send the character of hex code HH (00 to 7F); x ^K or x Ctrl-K sends Ctrl-K
  t        timestamps on or off
  q        quit: disconnect and end with status 0
  )";
    text += key + std::string(std::max<std::size_t>(9 - key.size(), 1), ' ') + "send " + key +
            " itself\n";
    text += R"(  ? or h   this menu
A character sent this way reaches the device followed by a line feed: the component ends every
write with one.)";
    return text;
}

int hex_value(unsigned char c) {
    if (std::isdigit(c)) {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

/// The interactive session: the keys typed, what they send, and the writes in order.
class Interactive {
  public:
    Interactive(TermConnection& connection, unsigned char escape_key, std::FILE* screen,
                bool received_above)
        : connection_(connection), escape_key_(escape_key), editor_(stdin, screen, "> ") {
        if (received_above) {
            connection_.set_printer(
                [this](std::string_view line) { return editor_.print_above(line); });
        }
    }
    ~Interactive() { connection_.set_printer(nullptr); }
    Interactive(const Interactive&) = delete;
    Interactive& operator=(const Interactive&) = delete;

    int run() {
        EventLoop& loop = connection_.loop();
        // The terminal is read only when poll finds it readable; a read then takes what is
        // there without waiting.
        loop.set_input(STDIN_FILENO, [this, &loop] {
            if (loop.stopped()) {
                // The device was removed or a signal came in this round: what is typed now
                // stays in the terminal's queue, which the restore drops.
                return;
            }
            unsigned char chunk[4096];
            const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                return;
            }
            if (n <= 0) {
                // The terminal hung up (EIO) or ended: nothing more can be typed.
                quitting_ = true;
                loop.set_input(-1, nullptr);
                return;
            }
            keys(chunk, static_cast<std::size_t>(n));
            if (quitting_) {
                loop.set_input(-1, nullptr);
            }
        });

        // One write at a time, in the order they were asked for.
        loop.run_until([&] {
            if (writing_ && writing_->done()) {
                if (!connection_.settle(*writing_)) {
                    failed_ = true;
                }
                writing_.reset();
            }
            if (!writing_ && !outgoing_.empty() && !failed_) {
                auto [text, as_line] = std::move(outgoing_.front());
                outgoing_.pop_front();
                writing_ = connection_.send(text, as_line);
                loop.watch(*writing_);
            }
            return failed_ || (quitting_ && !writing_ && outgoing_.empty());
        });
        loop.set_input(-1, nullptr);
        if (writing_) {
            // A signal or a removal ended the loop during a write; let the write finish.
            connection_.settle(*writing_);
            writing_.reset();
        }
        editor_.discard();
        return failed_ ? int(exit_failure) : int(exit_ok);
    }

  private:
    enum class State { typing, escaped, code, code_low, caret };

    /// Typed bytes: the ordinary ones go to the editor in runs, so that the escape sequence of
    /// a key (an arrow: ESC [ A) reaches it whole; the others are taken one by one.
    void keys(const unsigned char* bytes, std::size_t size) {
        std::string run;
        for (std::size_t i = 0; i < size && !quitting_; ++i) {
            const unsigned char c = bytes[i];
            if (state_ == State::typing && c != escape_key_ && c != 0x03 && c != 0x04) {
                run += static_cast<char>(c);
                continue;
            }
            type(run);
            run.clear();
            key(c);
        }
        if (!quitting_) {
            type(run);
        }
    }

    void key(unsigned char c) {
        switch (state_) {
            case State::typing:
                if (c == escape_key_) {
                    state_ = State::escaped;
                } else if (c == 0x03) {
                    // Ctrl-C ends the terminal, as it ends the other commands.
                    quitting_ = true;
                } else if (c == 0x04 && editor_.empty()) {
                    quitting_ = true;
                } else {
                    type(std::string(1, static_cast<char>(c)));
                }
                return;
            case State::escaped:
                state_ = State::typing;
                menu(c);
                return;
            case State::code:
                if (const int high = hex_value(c); high >= 0) {
                    code_ = high;
                    state_ = State::code_low;
                } else if (c == '^') {
                    state_ = State::caret;
                } else if (c < 0x20 || c == 0x7F) {
                    state_ = State::typing;
                    send_character(c);
                } else {
                    state_ = State::typing;
                    notice("x takes two hex digits (00 to 7F), ^ and a key, or a control key");
                }
                return;
            case State::code_low:
                state_ = State::typing;
                if (const int low = hex_value(c); low >= 0) {
                    const int value = code_ * 16 + low;
                    if (value > 0x7F) {
                        // The component sends text as UTF-8: a byte above 7F cannot go alone.
                        notice("only characters 00 to 7F can be sent alone");
                    } else {
                        send_character(static_cast<unsigned char>(value));
                    }
                } else {
                    notice("x takes two hex digits (00 to 7F), ^ and a key, or a control key");
                }
                return;
            case State::caret: {
                state_ = State::typing;
                const int upper = std::toupper(c);
                if (upper == '?') {
                    send_character(0x7F);
                } else if (upper >= '@' && upper <= '_') {
                    send_character(static_cast<unsigned char>(upper - 0x40));
                } else {
                    notice("^" + key_name(c) + " is not a control character");
                }
                return;
            }
        }
    }

    void menu(unsigned char c) {
        if (c == escape_key_) {
            send_character(c);
            return;
        }
        switch (c) {
            case 'c':
                send_character(0x03);
                return;
            case 'd':
                send_character(0x04);
                return;
            case 'x':
                state_ = State::code;
                return;
            case 'q':
                quitting_ = true;
                return;
            case 't':
                notice(connection_.toggle_timestamps() ? "timestamps on" : "timestamps off");
                return;
            case '?':
            case 'h':
                notice(menu_text(escape_key_));
                return;
            default:
                notice(key_name(escape_key_) + " " + key_name(c) + " is not a key of the menu (" +
                       key_name(escape_key_) + " ? shows it)");
        }
    }

    void type(std::string_view bytes) {
        if (bytes.empty()) {
            return;
        }
        for (auto line = editor_.feed(bytes); line; line = editor_.feed({})) {
            outgoing_.emplace_back(std::move(*line), true);
        }
    }

    void send_character(unsigned char c) {
        outgoing_.emplace_back(std::string(1, static_cast<char>(c)), false);
    }

    /// corvane's own words on the screen, above the line being typed, in brackets.
    void notice(const std::string& text) { editor_.print_above("[" + text + "]"); }

    TermConnection& connection_;
    unsigned char escape_key_;
    LineEditor editor_;
    State state_ = State::typing;
    int code_ = 0;
    bool quitting_ = false;
    bool failed_ = false;
    std::deque<std::pair<std::string, bool>> outgoing_;
    std::optional<result_operation> writing_;
};

}  // namespace

std::optional<unsigned char> parse_escape_key(std::string_view text) {
    std::string_view letter = text;
    if (letter.starts_with("^")) {
        letter.remove_prefix(1);
    } else if (letter.size() == 6 && (letter.starts_with("ctrl-") || letter.starts_with("Ctrl-"))) {
        letter.remove_prefix(5);
    }
    if (letter.size() != 1 || !std::isalpha(static_cast<unsigned char>(letter[0]))) {
        return std::nullopt;
    }
    const auto key = static_cast<unsigned char>(std::tolower(letter[0]) - 0x60);
    // Ctrl-C and Ctrl-D end the terminal; the others are Backspace, Tab, the line feed and
    // Enter, which typing needs.
    for (const unsigned char taken : {0x03, 0x04, 0x08, 0x09, 0x0A, 0x0D}) {
        if (key == taken) {
            return std::nullopt;
        }
    }
    return key;
}

bool interactive_terminal() {
    return ::isatty(STDIN_FILENO) && (::isatty(STDOUT_FILENO) || ::isatty(STDERR_FILENO));
}

int run_interactive_term(TermConnection& connection, unsigned char escape_key) {
    const bool on_stdout = ::isatty(STDOUT_FILENO) != 0;
    std::FILE* screen = on_stdout ? stdout : stderr;
    RawTerminal raw(STDIN_FILENO);
    int code = exit_ok;
    {
        Interactive session(connection, escape_key, screen, on_stdout);
        code = session.run();
    }
    // The typed text that was not sent stays out of the shell that reads the terminal next.
    raw.restore(true);
    return code;
}

}  // namespace corvane::cli
