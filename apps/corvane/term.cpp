#include "term.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "commands.h"
#include "line_editor.h"
#include "option_table.h"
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

/// The escape key's name: Ctrl-t.
std::string escape_key_name(unsigned char escape_key) {
    return "Ctrl-" + std::string(1, static_cast<char>(escape_key + 0x60));
}

/// The menu the escape key's ? shows.
std::string menu_text(unsigned char escape_key) {
    const auto keys = menu_keys(escape_key);
    std::vector<option_table::Entry> entries;
    for (const auto& k : keys) {
        entries.push_back({k.key, k.action});
    }
    return "Keys after " + escape_key_name(escape_key) + ":\n" +
           option_table::format_entries(entries, menu_key_column) +
           "A character sent this way reaches the device followed by a line feed: the component "
           "ends every\nwrite with one.";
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
        : connection_(connection),
          escape_key_(escape_key),
          editor_(stdin, screen, "> "),
          outbox_(connection) {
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

        // What was typed before Ctrl-t q or Ctrl-D is sent before it ends; Ctrl-C and the
        // signals end it at once.
        const Outbox::End end = outbox_.run([this] { return quitting_; });
        loop.set_input(-1, nullptr);
        const int code = outbox_.close(end);
        editor_.discard();
        return code;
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
                    // Ctrl-C ends the terminal, as it ends the other commands: at once, without
                    // the lines still waiting to be sent.
                    quitting_ = true;
                    outbox_.stop();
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
            outbox_.push(std::move(*line), true);
        }
    }

    void send_character(unsigned char c) {
        outbox_.push(std::string(1, static_cast<char>(c)), false);
    }

    /// corvane's own words on the screen, above the line being typed, in brackets.
    void notice(const std::string& text) { editor_.print_above("[" + text + "]"); }

    TermConnection& connection_;
    unsigned char escape_key_;
    LineEditor editor_;
    State state_ = State::typing;
    int code_ = 0;
    bool quitting_ = false;
    Outbox outbox_;
};

}  // namespace

std::vector<MenuKey> menu_keys(unsigned char escape_key) {
    const std::string name = escape_key_name(escape_key);
    return {
        {"c", "send Ctrl-C (0x03)"},
        {"d", "send Ctrl-D (0x04)"},
        {"x HH", "send the character of hex code HH (00 to 7F); x ^K or x Ctrl-K sends Ctrl-K"},
        {"t", "timestamps on or off"},
        {"q", "quit (disconnect, status 0)"},
        {name, "send " + name + " itself"},
        {"? or h", "show these keys"},
    };
}

EventLoop::clock::duration write_bound(std::size_t bytes) {
    // 115200 bits per second at ten bits a byte: 11520 bytes a second; twice that time.
    return std::chrono::seconds(5) +
           std::chrono::microseconds(static_cast<std::int64_t>(bytes) * 2 * 1000000 / 11520);
}

std::string stalled_write(std::size_t bytes) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(write_bound(bytes));
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(waited.count()) / 1000);
    return "the device stopped taking data (a write of " + std::to_string(bytes) +
           " bytes did not finish within " + seconds + " s)";
}

Outbox::End Outbox::run(const std::function<bool()>& finished) {
    EventLoop& loop = connection_.loop();
    for (;;) {
        // A write's deadline holds once the sender is finished (the end of input, Ctrl-t q):
        // until then, whoever sends can still end it (Ctrl-C), and a write may take its time.
        // The wait ends when a write starts or the sender finishes, so that the next round
        // waits to the deadline that holds then.
        bool started = false;
        const bool was_finished = finished();
        const std::optional<EventLoop::clock::time_point> deadline =
            writing_ && was_finished ? std::optional(deadline_) : std::nullopt;
        loop.run_until(
            [&] {
                if (writing_ && writing_->done()) {
                    failed_ = !connection_.settle(*writing_);
                    if (!failed_) {
                        writing_.reset();
                    }
                }
                if (!writing_ && !queue_.empty() && !failed_ && !stop_) {
                    auto [text, as_line] = std::move(queue_.front());
                    queue_.pop_front();
                    writing_size_ = text.size() + 1;
                    writing_ = connection_.send(text, as_line);
                    deadline_ = EventLoop::clock::now() + write_bound(writing_size_);
                    loop.watch(*writing_);
                    started = true;
                }
                return started || failed_ || stop_ || finished() != was_finished ||
                       (!writing_ && queue_.empty() && finished());
            },
            deadline);
        if (failed_) {
            return End::failed;
        }
        if (stop_ || loop.stopped()) {
            return End::stopped;
        }
        if (!writing_ && queue_.empty() && finished()) {
            return End::sent;
        }
        if (writing_ && !writing_->done() && finished() && EventLoop::clock::now() >= deadline_) {
            return End::stalled;
        }
    }
}

int Outbox::close(End end) {
    EventLoop& loop = connection_.loop();
    if (end == End::stopped && writing_ && !writing_->done()) {
        // The write in flight has a moment to finish, no more: the device may have stopped
        // taking data, and whoever ended term wants it ended.
        loop.run_until([&] { return writing_->done(); }, EventLoop::clock::now() + write_grace,
                       false);
    }
    std::size_t unsent = queue_.size();
    if (writing_) {
        // A write that failed, did not finish, or fails now was not sent whole.
        if (end == End::failed || !writing_->done() || !connection_.settle(*writing_)) {
            ++unsent;
        }
        writing_.reset();
    }
    queue_.clear();
    if (end == End::stalled) {
        connection_.note_unsent(unsent, stalled_write(writing_size_));
    } else if (unsent > 0) {
        connection_.note_unsent(unsent, end == End::failed ? "a write failed"
                                        : loop.removed()   ? "the device was removed"
                                                           : "term ended before they were");
    }
    return end == End::failed || end == End::stalled ? int(exit_failure) : int(exit_ok);
}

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
