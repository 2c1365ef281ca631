// corvane: a command-line serial terminal over the Corvane component. It loads the component
// library by name, activates Corvane.USB through the library's entry point as any host does, and
// pumps the main view on its main thread, where received lines and removal notices arrive.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli_table.h"
#include "commands.h"
#include "event_loop.h"
#include "library_path.h"
#include "port_diagnosis.h"

namespace {

using namespace corvane::cli;
using option_table::UsageError;

/// The command whose help a usage error points at; none for the main help.
std::string_view usage_command;

/// Ends the parsing of the options before the command at the first that asks for a text: the
/// text is shown whatever follows it.
struct TextAsked {};

/// Parses `args` against a table of options into `request`.
std::vector<std::string> parse(const std::vector<std::string>& args,
                               std::span<const CliOption> options, option_table::Positional mode,
                               Request& request) {
    return option_table::parse(
        args, rows_of(options), mode,
        [&](std::size_t index, const std::string& value) { options[index].apply(request, value); });
}

int print(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    return check_output(exit_ok);
}

/// Settings that select no port, or mean nothing, are accepted by the component without a word.
void warn_about_environment() {
    for (const auto& warning : environment_warnings()) {
        std::fprintf(stderr, "corvane: warning: %s\n", warning.c_str());
    }
}

int run(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    Request request;
    Options& options = request.options;
    if (const char* env = std::getenv("CORVANE_LIBRARY"); env != nullptr && *env != '\0') {
        options.library = env;
    } else {
        options.library = default_component_library(CORVANE_COMPONENT_LIBRARY_NAME);
    }

    // The options before the command: the first word that is not one is the command.
    std::vector<std::string> words;
    try {
        words = option_table::parse(args, rows_of(main_options()), option_table::Positional::stops,
                                    [&](std::size_t index, const std::string& value) {
                                        main_options()[index].apply(request, value);
                                        if (request.show != Request::Show::nothing) {
                                            throw TextAsked{};
                                        }
                                    });
    } catch (const TextAsked&) {
        switch (request.show) {
            case Request::Show::version:
                return print("corvane " CORVANE_VERSION "\n");
            case Request::Show::options_data:
                return print(options_data());
            default:
                return print(main_help());
        }
    }
    if (words.empty()) {
        throw UsageError("no command given");
    }
    const std::string name = words[0];
    const std::vector<std::string> rest(words.begin() + 1, words.end());

    if (name == "help") {
        if (rest.empty()) {
            return print(main_help());
        }
        if (const Command* c = find_command(rest[0])) {
            return print(help_of(*c));
        }
        throw UsageError("no command '" + rest[0] + "'");
    }

    const Command* command = find_command(name);
    if (command == nullptr) {
        throw UsageError("no command '" + name + "'");
    }
    // From here on, a usage error points at the command's own help.
    usage_command = command->name;

    const std::vector<std::string> positional =
        parse(rest, command->options, option_table::Positional::anywhere, request);
    if (request.show == Request::Show::help) {
        return print(help_of(*command));
    }
    if (!command->takes_port()) {
        if (!positional.empty()) {
            throw UsageError(name + " takes no argument");
        }
    } else {
        if (positional.empty()) {
            throw UsageError(name + " needs a PORT");
        }
        options.port = positional[0];
        options.lines.assign(positional.begin() + 1, positional.end());
        if (name == "send" && options.lines.empty()) {
            throw UsageError("send needs at least one LINE after the PORT");
        }
        if (name != "send" && !options.lines.empty()) {
            throw UsageError(name + " takes one PORT only");
        }
    }
    // What earlier runs killed without a chance to clean up left behind.
    sweep_direct_folders();
    if (options.names) {
        return run_list_names(options);
    }
    warn_about_environment();
    return command->run(options);
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists, so that every thread inherits the mask (see EventLoop).
    EventLoop::block_signals();
    // A write to a pipe whose reader has gone then fails with EPIPE instead of killing the
    // process, so that corvane can still disconnect cleanly and say why it ended.
    ::signal(SIGPIPE, SIG_IGN);
    try {
        return run(argc, argv);
    } catch (const UsageError& usage) {
        const std::string help = usage_command.empty()
                                     ? std::string("corvane --help")
                                     : "corvane " + std::string(usage_command) + " --help";
        std::fprintf(stderr, "corvane: %s\nTry '%s'.\n", usage.what(), help.c_str());
        return exit_usage;
    }
}
