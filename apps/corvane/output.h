#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::cli {

/// Text columns padded to the widest cell, separated by two blanks; the last column is not
/// padded. Widths count UTF-8 code points, so names with accents line up.
std::string format_table(const std::vector<std::vector<std::string>>& rows);

/// A JSON string literal, quotes included: control characters, quotes and backslashes escaped,
/// UTF-8 passed through.
std::string json_string(std::string_view text);

/// The local time of day with milliseconds, "14:03:07.250", for timestamped lines.
std::string time_of_day();

/// Writes one line (the line feed added) to standard output and flushes it, so that a reader
/// at the other end of a pipe sees each line as it arrives. Answers false when standard output
/// failed (now or before): output_error() then tells why.
bool print_line(std::string_view line);

/// Flushes standard output; answers false when it failed, now or before.
bool flush_output();

/// The errno of the first failed write to standard output (EPIPE when its reader has gone,
/// ENOSPC for a full device), or 0.
int output_error();

/// The line with its control bytes made visible: \t, \e, \xNN for the others (DEL and the C1
/// controls U+0080 to U+009F included, each of their bytes), \\ for a backslash, and \xNN for
/// every byte from 0x80 up that is not part of a well-formed UTF-8 character; printable ASCII
/// and well-formed UTF-8 pass unchanged.
std::string escape_controls(std::string_view line);

}  // namespace corvane::cli
