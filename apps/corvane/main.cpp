// corvane: a command-line serial terminal over the Corvane component. It loads the component
// library by name, activates Corvane.USB through the library's entry point as any host does, and
// pumps the main view on its main thread, where received lines and removal notices arrive.

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "event_loop.h"
#include "help_texts.h"
#include "library_path.h"
#include "port_diagnosis.h"
#include "term.h"

namespace {

using namespace corvane::cli;

struct Usage {
    std::string message;
};

/// The command whose help a usage error points at; none for the main help.
std::string_view usage_command;

struct OptionSpec {
    std::string_view long_name;
    char short_name;
    bool takes_value;
    std::function<void(const std::string&)> apply;
};

std::chrono::milliseconds parse_ms(const std::string& option, const std::string& value) {
    char* end = nullptr;
    errno = 0;
    const long long ms = std::strtoll(value.c_str(), &end, 10);
    if (value.empty() || errno != 0 || *end != '\0' || ms < 0 || ms > 86400000) {
        throw Usage{option + " needs a number of milliseconds, not '" + value + "'"};
    }
    return std::chrono::milliseconds(ms);
}

/// Parses a command's arguments: its options (long, with "=value" or a separate value; short,
/// bundled or with a value) anywhere before "--", and the positional arguments. Answers true
/// when --help was asked for.
bool parse(const std::vector<std::string>& args, std::vector<OptionSpec> specs,
           std::vector<std::string>& positional) {
    bool help = false;
    specs.push_back({"help", 'h', false, [&](const std::string&) { help = true; }});
    const auto find_long = [&](std::string_view name) -> const OptionSpec* {
        for (const auto& s : specs) {
            if (s.long_name == name) {
                return &s;
            }
        }
        return nullptr;
    };
    const auto find_short = [&](char name) -> const OptionSpec* {
        for (const auto& s : specs) {
            if (s.short_name == name) {
                return &s;
            }
        }
        return nullptr;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1,
                              args.end());
            break;
        }
        if (arg.starts_with("--")) {
            const auto equals = arg.find('=');
            const std::string name =
                arg.substr(2, equals == std::string::npos ? equals : equals - 2);
            const OptionSpec* spec = find_long(name);
            if (spec == nullptr) {
                throw Usage{"unknown option '--" + name + "'"};
            }
            if (!spec->takes_value) {
                if (equals != std::string::npos) {
                    throw Usage{"option '--" + name + "' takes no value"};
                }
                spec->apply("");
            } else if (equals != std::string::npos) {
                spec->apply(arg.substr(equals + 1));
            } else if (i + 1 < args.size()) {
                spec->apply(args[++i]);
            } else {
                throw Usage{"option '--" + name + "' needs a value"};
            }
            continue;
        }
        if (arg.size() > 1 && arg[0] == '-') {
            for (std::size_t k = 1; k < arg.size(); ++k) {
                const OptionSpec* spec = find_short(arg[k]);
                if (spec == nullptr) {
                    throw Usage{"unknown option '-" + std::string(1, arg[k]) + "'"};
                }
                if (!spec->takes_value) {
                    spec->apply("");
                    continue;
                }
                if (k + 1 < arg.size()) {
                    spec->apply(arg.substr(k + 1));
                } else if (i + 1 < args.size()) {
                    spec->apply(args[++i]);
                } else {
                    throw Usage{"option '-" + std::string(1, arg[k]) + "' needs a value"};
                }
                break;
            }
            continue;
        }
        positional.push_back(arg);
    }
    return help;
}

void print_help(std::string_view text, bool with_port, std::string_view exits) {
    std::fputs(std::string(text).c_str(), stdout);
    if (with_port) {
        std::fputs(std::string(port_text).c_str(), stdout);
        std::fputc('\n', stdout);
    }
    std::fputs(std::string(exits).c_str(), stdout);
}

/// Settings that select no port, or mean nothing, are accepted by the component without a word.
void warn_about_environment() {
    for (const auto& warning : environment_warnings()) {
        std::fprintf(stderr, "corvane: warning: %s\n", warning.c_str());
    }
}

struct Command {
    std::string_view name;
    std::string_view help;
    std::string_view exits;
    int (*run)(const Options&);

    void print_help() const { ::print_help(help, name != "list", exits); }
};

const Command commands[] = {
    {"list", list_help, list_exit_text, &run_list},
    {"monitor", monitor_help, monitor_exit_text, &run_monitor},
    {"send", send_help, send_exit_text, &run_send},
    {"term", term_help, term_exit_text, &run_term},
};

int run(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    Options options;
    if (const char* env = std::getenv("CORVANE_LIBRARY"); env != nullptr && *env != '\0') {
        options.library = env;
    } else {
        options.library = default_component_library(CORVANE_COMPONENT_LIBRARY_NAME);
    }

    // Options before the command.
    std::size_t first = 0;
    while (first < args.size() && args[first].starts_with("-")) {
        const std::string& arg = args[first];
        if (arg == "-h" || arg == "--help") {
            print_help(main_help, false, exit_text);
            return check_output(exit_ok);
        }
        if (arg == "--version") {
            std::fputs("corvane " CORVANE_VERSION "\n", stdout);
            return check_output(exit_ok);
        }
        if (arg == "--library" && first + 1 < args.size()) {
            options.library = args[first + 1];
            first += 2;
        } else if (arg.starts_with("--library=")) {
            options.library = arg.substr(10);
            ++first;
        } else {
            throw Usage{"unknown option '" + arg + "'"};
        }
    }
    if (first == args.size()) {
        throw Usage{"no command given"};
    }
    const std::string name = args[first];
    const std::vector<std::string> rest(args.begin() + static_cast<long>(first) + 1, args.end());

    if (name == "help") {
        for (const auto& c : commands) {
            if (!rest.empty() && rest[0] == c.name) {
                c.print_help();
                return check_output(exit_ok);
            }
        }
        if (!rest.empty()) {
            throw Usage{"no command '" + rest[0] + "'"};
        }
        print_help(main_help, false, exit_text);
        return check_output(exit_ok);
    }

    const Command* command = nullptr;
    for (const auto& c : commands) {
        if (c.name == name) {
            command = &c;
        }
    }
    if (command == nullptr) {
        throw Usage{"no command '" + name + "'"};
    }
    // From here on, a usage error points at the command's own help.
    usage_command = command->name;

    const auto set = [](bool& flag) { return [&flag](const std::string&) { flag = true; }; };
    std::vector<OptionSpec> specs;
    if (name == "list") {
        specs = {{"json", 'j', false, set(options.json)}, {"all", 'a', false, set(options.all)}};
    } else {
        specs = {{"timestamps", 't', false, set(options.timestamps)},
                 {"quiet", 'q', false, set(options.quiet)},
                 {"log", 'l', true,
                  [&](const std::string& v) {
                      if (v.empty()) {
                          throw Usage{"--log needs a file name"};
                      }
                      options.log = v;
                  }},
                 {"escape", 'x', false, set(options.escape)}};
        if (name == "send" || name == "term") {
            specs.push_back({"wait", 'w', true,
                             [&](const std::string& v) { options.wait = parse_ms("--wait", v); }});
        }
        if (name == "send" || name == "term") {
            specs.push_back({"eol", '\0', true, [&](const std::string& v) {
                                 if (v == "lf") {
                                     options.eol.clear();
                                 } else if (v == "crlf" || v == "cr") {
                                     // The component appends the line feed either way.
                                     options.eol = "\r";
                                 } else {
                                     throw Usage{"--eol needs lf, crlf or cr, not '" + v + "'"};
                                 }
                             }});
        }
        if (name == "term") {
            specs.push_back({"escape-key", 'k', true, [&](const std::string& v) {
                                 const auto key = parse_escape_key(v);
                                 if (!key) {
                                     throw Usage{
                                         "--escape-key needs a letter, ^X or ctrl-x "
                                         "(not C, D, H, I, J or M), not '" +
                                         v + "'"};
                                 }
                                 options.escape_key = *key;
                             }});
        }
        if (name == "send") {
            specs.push_back({"until", 'u', true, [&](const std::string& v) {
                                 RE2::Options settings;
                                 // The error goes into the usage message, not to standard error.
                                 settings.set_log_errors(false);
                                 // A line is the device's bytes, UTF-8 or not: the pattern
                                 // matches bytes, "." any one of them, \xNN that byte, and the
                                 // UTF-8 of a pattern still matches the same UTF-8 received.
                                 settings.set_encoding(RE2::Options::EncodingLatin1);
                                 auto pattern = std::make_shared<const RE2>(v, settings);
                                 if (!pattern->ok()) {
                                     throw Usage{"--until needs a regular expression, not '" + v +
                                                 "': " + pattern->error()};
                                 }
                                 options.until = std::move(pattern);
                                 options.until_pattern = v;
                             }});
            specs.push_back({"interval", 'i', true, [&](const std::string& v) {
                                 options.interval = parse_ms("--interval", v);
                             }});
            specs.push_back({"echo", 'e', false, set(options.echo)});
            specs.push_back({"count", 'n', true, [&](const std::string& v) {
                                 char* end = nullptr;
                                 errno = 0;
                                 const unsigned long n = std::strtoul(v.c_str(), &end, 10);
                                 if (v.empty() || v[0] == '-' || errno != 0 || *end != '\0') {
                                     throw Usage{"--count needs a number of lines, not '" + v +
                                                 "'"};
                                 }
                                 options.count = n;
                             }});
        }
    }
    std::vector<std::string> positional;
    if (name == "list") {
        // Not in the help: what the shell completion asks for.
        specs.push_back({"names", '\0', false, set(options.names)});
    } else if (name == "monitor") {
        specs.push_back({"reconnect", 'r', false, set(options.reconnect)});
    }
    if (parse(rest, specs, positional)) {
        command->print_help();
        return check_output(exit_ok);
    }
    if (name == "list") {
        if (!positional.empty()) {
            throw Usage{"list takes no argument"};
        }
    } else {
        if (positional.empty()) {
            throw Usage{name + " needs a PORT"};
        }
        options.port = positional[0];
        options.lines.assign(positional.begin() + 1, positional.end());
        if (name == "send" && options.lines.empty()) {
            throw Usage{"send needs at least one LINE after the PORT"};
        }
        if (name != "send" && !options.lines.empty()) {
            throw Usage{name + " takes one PORT only"};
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
    } catch (const Usage& usage) {
        const std::string help = usage_command.empty()
                                     ? std::string("corvane --help")
                                     : "corvane " + std::string(usage_command) + " --help";
        std::fprintf(stderr, "corvane: %s\nTry '%s'.\n", usage.message.c_str(), help.c_str());
        return exit_usage;
    }
}
