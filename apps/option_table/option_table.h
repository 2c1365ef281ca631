#pragma once
// A program's command-line options declared once, in a table: each row names the option, says
// whether it takes a value and what its help says. The same rows drive the parser (getopt_long),
// the help text, and the data (--dump-options) from which the build writes the manual page and
// the shell completion.

#include <cstddef>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace option_table {

/// One option of a program or of one of its commands.
struct Option {
    /// "wait", for --wait. A string literal: getopt_long reads it as a C string.
    std::string_view long_name;
    char short_name = '\0';  ///< 'w', for -w; '\0' when it has none
    std::string_view value;  ///< the placeholder of its value ("MS"); empty when it takes none
    /// What the help says of it, its lines as the help breaks them ('\n' between, no indentation).
    /// Empty for an option that the help, the manual and the completion leave out.
    std::string_view help;
    /// How a shell completes its value: "file" for a file name, "directory" for a folder's, else
    /// the words it may be; empty for a value that is not completed.
    std::string_view completion = {};

    bool hidden() const noexcept { return help.empty(); }
    bool takes_value() const noexcept { return !value.empty(); }
};

/// One entry of a definition list in a help text: an exit status, a key, a command.
struct Entry {
    std::string_view term;
    std::string_view text;  ///< its lines as the help breaks them ('\n' between, no indentation)
};

/// A usage error: the message says what was wrong with the arguments.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// How `parse` treats the first argument that is not an option.
enum class Positional {
    anywhere,  ///< options may follow it, up to "--" (a command's options and arguments)
    stops      ///< it ends the options: it and all that follows are positional (a command name)
};

/// Parses `args` (without the program's name) against `options` with getopt_long: long options
/// with "=value" or a separate value, short ones bundled or with their value attached, "--"
/// ending the options. A long option must be spelt out in full. Calls `apply` with each option's
/// index in `options` and its value ("" for none), in the order given, and answers the positional
/// arguments. Throws UsageError, or what `apply` throws.
std::vector<std::string> parse(const std::vector<std::string>& args,
                               std::span<const Option> options, Positional positional,
                               const std::function<void(std::size_t, const std::string&)>& apply);

/// An option as the help names it: "-w, --wait MS", or "    --eol END" without a short name.
std::string term_of(const Option& option);

/// A definition list as a help text shows it: each term indented by two, its text from `column`
/// on (a term too wide for that column stands on a line of its own), each line ending with '\n'.
std::string format_entries(std::span<const Entry> entries, std::size_t column);

/// The options that are not hidden, as a definition list (format_entries).
std::string format_options(std::span<const Option> options, std::size_t column);

/// Writes the tables as JSON, for the build's manual page and completion writer.
class JsonWriter {
  public:
    /// Starts an object member (or an array element when `name` is empty).
    JsonWriter& begin_object(std::string_view name = {});
    JsonWriter& end_object();
    JsonWriter& begin_array(std::string_view name = {});
    JsonWriter& end_array();
    JsonWriter& value(std::string_view name, std::string_view text);
    JsonWriter& options(std::string_view name, std::span<const Option> options);
    JsonWriter& entries(std::string_view name, std::span<const Entry> entries);
    const std::string& text() const noexcept { return out_; }

    /// `text` as a JSON string, quoted.
    static std::string quote(std::string_view text);

  private:
    void key(std::string_view name);

    std::string out_;
    bool first_ = true;
};

}  // namespace option_table
