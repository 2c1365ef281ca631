#include "line_editor.h"

#include <histedit.h>
#include <langinfo.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <stdexcept>

namespace corvane::cli {

namespace {

/// How many bytes the first character of `bytes` takes (0 for an incomplete one at the end);
/// an invalid byte counts as a character of its own, which read_char drops.
std::size_t first_character(std::string_view bytes, wchar_t& out) {
    std::mbstate_t state{};
    const std::size_t n = std::mbrtowc(&out, bytes.data(), bytes.size(), &state);
    if (n == static_cast<std::size_t>(-2)) {
        return 0;
    }
    if (n == static_cast<std::size_t>(-1)) {
        out = L'\0';
        return static_cast<std::size_t>(-1);
    }
    return n == 0 ? 1 : n;  // a NUL byte is a character too
}

bool utf8_locale() {
    const char* codeset = ::nl_langinfo(CODESET);
    return codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
}

}  // namespace

LineEditor::LineEditor(std::FILE* input, std::FILE* screen, std::string prompt)
    : prompt_(std::move(prompt)), screen_(screen) {
    // libedit turns typed bytes into characters, and lines back into bytes, by the locale's
    // character type. What goes to the device is UTF-8, so the editor works in UTF-8 whatever
    // the environment names.
    std::setlocale(LC_CTYPE, "");
    if (!utf8_locale()) {
        std::setlocale(LC_CTYPE, "C.UTF-8");
    }
    el_ = ::el_init("corvane", input, screen, screen);
    if (el_ == nullptr) {
        throw std::runtime_error("cannot start the line editor");
    }
    history_ = ::history_init();
    if (history_ != nullptr) {
        HistEvent event;
        ::history(history_, &event, H_SETSIZE, 500);
        ::history(history_, &event, H_SETUNIQUE, 1);
        ::el_set(el_, EL_HIST, ::history, history_);
    }
    ::el_set(el_, EL_CLIENTDATA, this);
    ::el_set(el_, EL_EDITOR, "emacs");
    ::el_set(el_, EL_PROMPT, &LineEditor::prompt_of);
    ::el_set(el_, EL_GETCFN, &LineEditor::read_char);
    // One character per el_gets call, so that the caller's loop is never held waiting for a
    // whole line.
    ::el_set(el_, EL_UNBUFFERED, 1);
    // In its editing mode libedit would turn Ctrl-C and Ctrl-Z back into signals; the caller
    // gives those keys their meaning.
    ::el_set(el_, EL_SETTY, "-d", "-isig", nullptr);
}

LineEditor::~LineEditor() {
    ::el_end(el_);
    if (history_ != nullptr) {
        ::history_end(history_);
    }
}

const char* LineEditor::prompt_of(editline* el) {
    void* self = nullptr;
    ::el_get(el, EL_CLIENTDATA, &self);
    return static_cast<LineEditor*>(self)->prompt_.c_str();
}

int LineEditor::read_char(editline* el, wchar_t* out) {
    void* data = nullptr;
    ::el_get(el, EL_CLIENTDATA, &data);
    auto& self = *static_cast<LineEditor*>(data);
    while (!self.queued_.empty()) {
        const std::size_t n = first_character(self.queued_, *out);
        if (n == 0) {
            break;
        }
        if (n == static_cast<std::size_t>(-1)) {
            // Not UTF-8: the byte cannot be part of a line the editor holds.
            self.queued_.erase(0, 1);
            continue;
        }
        self.queued_.erase(0, n);
        return 1;
    }
    // Nothing (whole) typed yet: libedit ends the key sequence it was in, if any, and el_gets
    // returns; feed() calls it again when more bytes come.
    errno = EAGAIN;
    return -1;
}

std::optional<std::string> LineEditor::feed(std::string_view bytes) {
    queued_.append(bytes);
    ::el_resize(el_);
    wchar_t ignored = 0;
    while (!queued_.empty() && first_character(queued_, ignored) != 0) {
        int count = 0;
        const char* line = ::el_gets(el_, &count);
        if (line != nullptr && count > 0 && line[count - 1] == '\n') {
            std::string text(line, static_cast<std::size_t>(count - 1));
            // Leaving and entering the unbuffered mode starts the next line afresh.
            ::el_set(el_, EL_UNBUFFERED, 0);
            ::el_set(el_, EL_UNBUFFERED, 1);
            if (history_ != nullptr && !text.empty()) {
                HistEvent event;
                ::history(history_, &event, H_ENTER, text.c_str());
            }
            return text;
        }
    }
    return std::nullopt;
}

bool LineEditor::empty() const {
    const LineInfoW* line = ::el_wline(el_);
    return line->lastchar == line->buffer;
}

void LineEditor::hide() {
    const LineInfoW* line = ::el_wline(el_);
    winsize size{};
    int columns = 80;
    if (::ioctl(fileno(screen_), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        columns = size.ws_col;
    }
    int before = ::wcswidth(line->buffer, static_cast<std::size_t>(line->cursor - line->buffer));
    if (before < 0) {
        before = static_cast<int>(line->cursor - line->buffer);
    }
    const int row = (static_cast<int>(prompt_.size()) + before) / columns;
    std::fputc('\r', screen_);
    if (row > 0) {
        std::fprintf(screen_, "\x1b[%dA", row);
    }
    std::fputs("\x1b[J", screen_);
    std::fflush(screen_);
}

void LineEditor::show() {
    // Without its own signal handlers libedit does not hear of a resized window: it asks for
    // the size before it draws.
    ::el_resize(el_);
    ::el_set(el_, EL_REFRESH);
    std::fflush(screen_);
}

bool LineEditor::print_above(std::string_view text) {
    hide();
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), screen_) == text.size() &&
                         std::fputc('\n', screen_) != EOF;
    show();
    return written && std::ferror(screen_) == 0;
}

void LineEditor::discard() {
    hide();
    queued_.clear();
}

}  // namespace corvane::cli
