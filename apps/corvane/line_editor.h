#pragma once

#include <cstdio>
#include <cwchar>
#include <optional>
#include <string>
#include <string_view>

struct editline;
struct history;

namespace corvane::cli {

/// The line being typed, edited with libedit (emacs keys, history) and drawn on a terminal.
/// Nothing here reads the terminal: the caller reads the bytes when its loop finds them ready and
/// feeds them in, so that the editor never blocks the loop. The terminal must already be in raw
/// mode (RawTerminal); libedit switches it to its own editing mode on the first key and back at
/// the end.
class LineEditor {
  public:
    /// Draws on `screen` (a terminal), `prompt` before the line.
    LineEditor(std::FILE* input, std::FILE* screen, std::string prompt);
    ~LineEditor();
    LineEditor(const LineEditor&) = delete;
    LineEditor& operator=(const LineEditor&) = delete;

    /// Feeds typed bytes. Answers the line that Enter completed (without the line end) as soon
    /// as one is; the bytes after it stay queued for the next call, so call again with nothing
    /// until it answers nothing.
    std::optional<std::string> feed(std::string_view bytes);

    /// Whether the line being typed is empty.
    bool empty() const;

    /// Erases the prompt and the line being typed from the screen, leaving the cursor at the
    /// start of the row where they began.
    void hide();
    /// Draws the prompt and the line being typed again, from the start of the cursor's row.
    void show();
    /// Text printed above the line being typed: the line is erased, the text printed on its
    /// rows, and the line drawn again below it. Answers false when the screen could not be
    /// written.
    bool print_above(std::string_view text);
    /// At the end: erases the line being typed from the screen and drops the bytes typed that
    /// the editor has not taken; none of it is sent.
    void discard();

  private:
    static int read_char(editline* el, wchar_t* out);
    static const char* prompt_of(editline* el);

    std::string prompt_;
    std::FILE* screen_;
    std::string queued_;  ///< typed bytes libedit has not taken yet
    std::mbstate_t decoding_{};
    editline* el_ = nullptr;
    history* history_ = nullptr;
};

}  // namespace corvane::cli
