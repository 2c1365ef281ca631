#include "option_table.h"

#include <getopt.h>

#include <cstdio>

namespace option_table {

namespace {

/// getopt_long's code for an option: its short name, or a number past every character for an
/// option that has none.
int code_of(const Option& option, std::size_t index) {
    return option.short_name != '\0' ? static_cast<unsigned char>(option.short_name)
                                     : 256 + static_cast<int>(index);
}

/// The name of a long option as written ("--wai=5" is "wai").
std::string_view written_name(std::string_view word) {
    word.remove_prefix(2);
    return word.substr(0, word.find('='));
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    for (;;) {
        const auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) {
            return lines;
        }
        text.remove_prefix(end + 1);
    }
}

}  // namespace

std::vector<std::string> parse(const std::vector<std::string>& args,
                               std::span<const Option> options, Positional positional,
                               const std::function<void(std::size_t, const std::string&)>& apply) {
    // "-": every argument that is not an option comes back in its place, as code 1, whatever
    // POSIXLY_CORRECT says; "+": the first one ends the options. ":": a missing value is told
    // apart from an unknown option.
    std::string short_options = positional == Positional::anywhere ? "-:" : "+:";
    std::vector<option> long_options;
    for (std::size_t i = 0; i < options.size(); ++i) {
        const Option& o = options[i];
        if (o.short_name != '\0') {
            short_options += o.short_name;
            if (o.takes_value()) {
                short_options += ':';
            }
        }
        long_options.push_back({o.long_name.data(),
                                o.takes_value() ? required_argument : no_argument, nullptr,
                                code_of(o, i)});
    }
    long_options.push_back({nullptr, 0, nullptr, 0});
    const auto index_of = [&](int code) -> std::ptrdiff_t {
        for (std::size_t i = 0; i < options.size(); ++i) {
            if (code_of(options[i], i) == code) {
                return static_cast<std::ptrdiff_t>(i);
            }
        }
        return -1;
    };

    // getopt_long takes a writable argv; it reorders nothing in the "-" mode, but it may in the
    // "+" mode, so it gets copies.
    std::vector<std::string> words;
    words.reserve(args.size() + 1);
    // getopt_long skips the program's name, which its messages would use; it makes none here.
    words.emplace_back("program");
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    std::vector<std::string> found;
    // 0 starts a new scan, forgetting the last one's state.
    optind = 0;
    opterr = 0;
    for (;;) {
        int long_index = -1;
        const int code = ::getopt_long(argc, argv.data(), short_options.c_str(),
                                       long_options.data(), &long_index);
        if (code == -1) {
            break;
        }
        if (code == 1) {
            found.emplace_back(optarg);
            continue;
        }
        // The word the option was in: a long option has one to itself, followed by its value
        // when that was given apart.
        const std::string_view last = argv[optind - 1];
        if (code == '?' && optopt == 0) {
            // An unknown long option, or an abbreviation of more than one.
            throw UsageError("unknown option '--" + std::string(written_name(last)) + "'");
        }
        if (code == '?' || code == ':') {
            const std::ptrdiff_t known = index_of(optopt);
            if (known < 0) {
                throw UsageError("unknown option '-" + std::string(1, static_cast<char>(optopt)) +
                                 "'");
            }
            const Option& o = options[static_cast<std::size_t>(known)];
            // A short option is known when it is in the table, so a known option's '?' is its
            // long form given a value it does not take. A missing value may be either form.
            const bool long_form = code == '?' || last.starts_with("--");
            if (long_form && written_name(last) != o.long_name) {
                throw UsageError("unknown option '--" + std::string(written_name(last)) + "'");
            }
            const std::string name =
                long_form ? "--" + std::string(o.long_name) : "-" + std::string(1, o.short_name);
            throw UsageError("option '" + name + "' " +
                             (code == '?' ? "takes no value" : "needs a value"));
        }
        const std::ptrdiff_t index = long_index >= 0 ? long_index : index_of(code);
        if (index < 0) {
            throw UsageError("unknown option '-" + std::string(1, static_cast<char>(code)) + "'");
        }
        const Option& o = options[static_cast<std::size_t>(index)];
        if (long_index >= 0) {
            // getopt_long takes any unambiguous abbreviation; only the whole name is an option.
            const bool apart = optarg != nullptr && optind >= 2 && argv[optind - 1] == optarg;
            const std::string_view word = apart ? argv[optind - 2] : last;
            if (written_name(word) != o.long_name) {
                throw UsageError("unknown option '--" + std::string(written_name(word)) + "'");
            }
        }
        apply(static_cast<std::size_t>(index), optarg != nullptr ? std::string(optarg) : "");
    }
    for (int i = optind; i < argc; ++i) {
        found.emplace_back(argv[i]);
    }
    return found;
}

std::string term_of(const Option& option) {
    std::string term = option.short_name != '\0' ? std::string("-") + option.short_name + ", "
                                                 : std::string("    ");
    term += "--" + std::string(option.long_name);
    if (option.takes_value()) {
        term += " " + std::string(option.value);
    }
    return term;
}

std::string format_entries(std::span<const Entry> entries, std::size_t column) {
    std::string out;
    for (const auto& e : entries) {
        const auto lines = lines_of(e.text);
        out += "  " + std::string(e.term);
        // Two blanks at least between a term and its text.
        const bool alone = 2 + e.term.size() + 2 > column;
        std::size_t first = 0;
        if (alone) {
            out += '\n';
        } else {
            out += std::string(column - 2 - e.term.size(), ' ');
            out += std::string(lines[0]) + '\n';
            first = 1;
        }
        for (std::size_t i = first; i < lines.size(); ++i) {
            out += std::string(column, ' ') + std::string(lines[i]) + '\n';
        }
    }
    return out;
}

std::string format_options(std::span<const Option> options, std::size_t column) {
    std::vector<std::string> terms;
    for (const auto& o : options) {
        if (!o.hidden()) {
            terms.push_back(term_of(o));
        }
    }
    // The entries point into `terms`, which no longer grows.
    std::vector<Entry> entries;
    std::size_t next = 0;
    for (const auto& o : options) {
        if (!o.hidden()) {
            entries.push_back({terms[next++], o.help});
        }
    }
    return format_entries(entries, column);
}

std::string JsonWriter::quote(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

void JsonWriter::key(std::string_view name) {
    if (!first_) {
        out_ += ", ";
    }
    first_ = false;
    if (!name.empty()) {
        out_ += quote(name) + ": ";
    }
}

JsonWriter& JsonWriter::begin_object(std::string_view name) {
    key(name);
    out_ += '{';
    first_ = true;
    return *this;
}

JsonWriter& JsonWriter::end_object() {
    out_ += '}';
    first_ = false;
    return *this;
}

JsonWriter& JsonWriter::begin_array(std::string_view name) {
    key(name);
    out_ += '[';
    first_ = true;
    return *this;
}

JsonWriter& JsonWriter::end_array() {
    out_ += ']';
    first_ = false;
    return *this;
}

JsonWriter& JsonWriter::value(std::string_view name, std::string_view text) {
    key(name);
    out_ += quote(text);
    return *this;
}

JsonWriter& JsonWriter::options(std::string_view name, std::span<const Option> options) {
    begin_array(name);
    for (const auto& o : options) {
        if (o.hidden()) {
            continue;
        }
        begin_object();
        value("long", o.long_name);
        value("short", o.short_name != '\0' ? std::string_view(&o.short_name, 1) : "");
        value("value", o.value);
        value("help", o.help);
        value("completion", o.completion);
        end_object();
    }
    return end_array();
}

JsonWriter& JsonWriter::entries(std::string_view name, std::span<const Entry> entries) {
    begin_array(name);
    for (const auto& e : entries) {
        begin_object().value("term", e.term).value("text", e.text).end_object();
    }
    return end_array();
}

}  // namespace option_table
