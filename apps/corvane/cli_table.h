#pragma once
// corvane's command line, declared once: its commands, each command's options with what they
// set, the help texts around them, the exit statuses, the keys of term and the environment. The
// parser, the help, and the data from which the build writes corvane(1) and the bash completion
// (corvane --dump-options) are all made from these tables.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "option_table.h"

namespace corvane::cli {

/// What a command line asks for: a command with its options, or one of corvane's own texts.
struct Request {
    enum class Show { nothing, help, version, options_data };
    Options options;
    Show show = Show::nothing;
};

/// One option: its row, from which the parser, the help, the manual and the completion are made,
/// and what it sets. `apply` throws option_table::UsageError for a value it cannot take.
struct CliOption {
    option_table::Option option;
    void (*apply)(Request& request, const std::string& value);
};

struct Command {
    std::string_view name;
    std::string_view arguments;    ///< as the list of commands shows them: "PORT LINE..."
    std::string_view usage;        ///< what follows "corvane NAME" in its usage line
    std::string_view summary;      ///< its line in the list of commands
    std::string_view description;  ///< its help's text before the options, each line ended
    /// term: the keys after the escape key, shown after the description, then `after_keys`.
    std::span<const option_table::Entry> keys;
    std::string_view after_keys;
    std::span<const CliOption> options;
    std::size_t column;  ///< where its help's option texts start
    std::span<const option_table::Entry> exits;
    int (*run)(const Options&);

    /// monitor, send and term take a PORT, which their help explains.
    bool takes_port() const noexcept { return name != "list"; }
};

/// The commands, in the order the help lists them (help itself is not one of them).
std::span<const Command> commands();
/// The command of this name; nothing for another.
const Command* find_command(std::string_view name);
/// The options before the command.
std::span<const CliOption> main_options();
/// The rows of `options`, as the parser takes them.
std::vector<option_table::Option> rows_of(std::span<const CliOption> options);

/// corvane --help.
std::string main_help();
/// corvane COMMAND --help.
std::string help_of(const Command& command);
/// corvane --dump-options: every table above as JSON, for the build's manual page and completion
/// writer (apps/corvane/docs/make_docs.py).
std::string options_data();

}  // namespace corvane::cli
