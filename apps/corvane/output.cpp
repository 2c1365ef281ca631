#include "output.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "option_table.h"

namespace corvane::cli {

namespace {

int first_output_error = 0;

void note_output_error() {
    if (first_output_error == 0) {
        first_output_error = errno != 0 ? errno : EIO;
    }
}

std::size_t display_width(std::string_view text) {
    std::size_t width = 0;
    for (const char c : text) {
        // Count the first byte of every UTF-8 sequence, not its continuation bytes.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++width;
        }
    }
    return width;
}

/// The length of the well-formed UTF-8 character at the start of `text` (Unicode's table of
/// well-formed byte sequences: no overlong form, no surrogate, nothing above U+10FFFF), or 0 when
/// it starts with none.
std::size_t utf8_sequence_size(std::string_view text) {
    const auto at = [&](std::size_t i) {
        return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
    };
    const unsigned lead = at(0);
    std::size_t size = 0;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        size = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        size = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        size = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // Only the second byte has a narrower range; the others are plain continuation bytes.
    if (at(1) < low || at(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < size; ++i) {
        if (at(i) < 0x80 || at(i) > 0xBF) {
            return 0;
        }
    }
    return size;
}

}  // namespace

std::string format_table(const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        if (widths.size() < row.size()) {
            widths.resize(row.size());
        }
        for (std::size_t i = 0; i < row.size(); ++i) {
            widths[i] = std::max(widths[i], display_width(row[i]));
        }
    }
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) {
                line.append(widths[i] - display_width(row[i]) + 2, ' ');
            }
        }
        out += line + "\n";
    }
    return out;
}

std::string json_string(std::string_view text) {
    return option_table::JsonWriter::quote(text);
}

std::string time_of_day() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                  local.tm_sec, static_cast<int>(millis));
    return text;
}

bool print_line(std::string_view line) {
    if (first_output_error != 0) {
        return false;
    }
    errno = 0;
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
        std::fputc('\n', stdout) == EOF) {
        note_output_error();
        return false;
    }
    return flush_output();
}

bool flush_output() {
    if (first_output_error != 0) {
        return false;
    }
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        note_output_error();
        return false;
    }
    return true;
}

int output_error() {
    return first_output_error;
}

std::string escape_controls(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    const auto hex = [&out](unsigned char byte) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(byte));
        out += escaped;
    };
    for (std::size_t i = 0; i < line.size();) {
        const auto byte = static_cast<unsigned char>(line[i]);
        if (byte >= 0x80) {
            // A well-formed UTF-8 character passes as it is, unless it is one of the C1
            // controls (U+0080 to U+009F), which a terminal may act on as it does on ESC. Any
            // other byte from 0x80 up (a stray continuation byte, a cut or overlong sequence, a
            // byte of another encoding) is shown as \xNN: raw, it would garble the terminal.
            const std::size_t size = utf8_sequence_size(line.substr(i));
            if (size == 0) {
                hex(byte);
                ++i;
                continue;
            }
            if (byte == 0xC2 && static_cast<unsigned char>(line[i + 1]) < 0xA0) {
                hex(byte);
                hex(static_cast<unsigned char>(line[i + 1]));
            } else {
                out.append(line.substr(i, size));
            }
            i += size;
            continue;
        }
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte == 0x1B) {
            out += "\\e";
        } else if (byte < 0x20 || byte == 0x7F) {
            hex(byte);
        } else {
            out += static_cast<char>(byte);
        }
        ++i;
    }
    return out;
}

}  // namespace corvane::cli
