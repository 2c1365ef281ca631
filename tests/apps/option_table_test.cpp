// The option table that corvane and corvane-board declare their command lines with: how its
// parser (getopt_long underneath) reads arguments, the usage errors it gives, and the lists the
// help is made of.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "apps/option_table/option_table.h"

namespace Corvane::Testing {
namespace {

using option_table::Option;
using option_table::Positional;

const Option table[] = {
    {"timestamps", 't', "", "start each line with the time"},
    {"wait", 'w', "MS", "how long to wait"},
    {"echo", 'e', "", "show what is sent"},
    {"escape", 'x', "", "show control bytes"},
    {"eol", '\0', "END", "how a line ends", "lf crlf"},
    {"escape-key", 'k', "KEY", "the escape key"},
    {"names", '\0', "", ""},
};

/// What a parse gave: each option applied, as "name" or "name=value", then "|" and the
/// positional arguments; or the usage error's message.
std::string parsed(const std::vector<std::string>& args, Positional mode = Positional::anywhere) {
    std::string out;
    try {
        const auto positional =
            option_table::parse(args, table, mode, [&](std::size_t index, const std::string& v) {
                out += std::string(table[index].long_name);
                if (table[index].takes_value()) {
                    out += "=" + v;
                }
                out += " ";
            });
        out += "|";
        for (const auto& p : positional) {
            out += " " + p;
        }
    } catch (const option_table::UsageError& e) {
        return std::string("error: ") + e.what();
    }
    return out;
}

TEST(OptionTableTest, ParsesAsGetoptLongDoesButOnlyWholeLongNames) {
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{}, "|"},
        {{"port"}, "| port"},
        // Every form of a value, in the order given.
        {{"-w", "5", "-w5", "--wait", "6", "--wait=7"}, "wait=5 wait=5 wait=6 wait=7 |"},
        {{"-tw100", "port"}, "timestamps wait=100 | port"},
        {{"--wait="}, "wait= |"},
        // A value that looks like an option is still the value.
        {{"--wait", "--echo", "-w", "-t"}, "wait=--echo wait=-t |"},
        // Options anywhere before "--"; after it, everything is an argument.
        {{"a", "-t", "b", "--", "-e", "--wait"}, "timestamps | a b -e --wait"},
        {{"-"}, "| -"},
        // "--escape" is a whole name, although "--escape-key" starts with it.
        {{"--escape", "--escape-key", "a"}, "escape escape-key=a |"},
        // A hidden option parses as any other.
        {{"--names"}, "names |"},
        {{"--eol", "crlf"}, "eol=crlf |"},
        // The errors.
        {{"--wai", "5"}, "error: unknown option '--wai'"},
        {{"--wai=5"}, "error: unknown option '--wai'"},
        {{"--e"}, "error: unknown option '--e'"},
        {{"--esc"}, "error: unknown option '--esc'"},
        {{"--frobnicate=1"}, "error: unknown option '--frobnicate'"},
        {{"-z"}, "error: unknown option '-z'"},
        {{"-tz"}, "error: unknown option '-z'"},
        {{"--echo=yes"}, "error: option '--echo' takes no value"},
        {{"--ech=yes"}, "error: unknown option '--ech'"},
        {{"--eol"}, "error: option '--eol' needs a value"},
        {{"--wait"}, "error: option '--wait' needs a value"},
        {{"-w"}, "error: option '-w' needs a value"},
        {{"-tw"}, "error: option '-w' needs a value"},
    };
    for (const auto& c : cases) {
        std::string args;
        for (const auto& a : c.args) {
            args += " '" + a + "'";
        }
        EXPECT_EQ(parsed(c.args), c.expected) << args;
    }
}

TEST(OptionTableTest, AParseStartsAfreshAfterAnError) {
    // getopt_long keeps its state between calls; a parse that ended in the middle of a cluster
    // must not leave the next one there.
    EXPECT_EQ(parsed({"-tzx"}), "error: unknown option '-z'");
    EXPECT_EQ(parsed({"-e", "port"}), "echo | port");
}

TEST(OptionTableTest, TheFirstArgumentEndsTheOptionsWhenItNamesACommand) {
    EXPECT_EQ(parsed({"-t", "send", "-e", "--", "x"}, Positional::stops),
              "timestamps | send -e -- x");
    EXPECT_EQ(parsed({"--wait", "5", "list"}, Positional::stops), "wait=5 | list");
}

TEST(OptionTableTest, OptionsFollowArgumentsWhateverPosixlyCorrectSays) {
    ::setenv("POSIXLY_CORRECT", "1", 1);
    const std::string got = parsed({"port", "-t"});
    ::unsetenv("POSIXLY_CORRECT");
    EXPECT_EQ(got, "timestamps | port");
}

TEST(OptionTableTest, TheHelpListsTheOptionsThatAreNotHidden) {
    EXPECT_EQ(option_table::format_options(table, 20),
              "  -t, --timestamps  start each line with the time\n"
              "  -w, --wait MS     how long to wait\n"
              "  -e, --echo        show what is sent\n"
              "  -x, --escape      show control bytes\n"
              "      --eol END     how a line ends\n"
              "  -k, --escape-key KEY\n"
              "                    the escape key\n");
}

TEST(OptionTableTest, AnEntrysLinesStartAtTheColumn) {
    const option_table::Entry entries[] = {
        {"0", "done"},
        {"130", "ended by a signal\nbefore it had finished"},
        {"toolong", "alone"},
    };
    EXPECT_EQ(option_table::format_entries(entries, 7),
              "  0    done\n"
              "  130  ended by a signal\n"
              "       before it had finished\n"
              "  toolong\n"
              "       alone\n");
}

TEST(OptionTableTest, TheDataIsJsonWithEveryTextEscaped) {
    option_table::JsonWriter out;
    const option_table::Entry entries[] = {{"a\"b", "c\\d\ne\x01"}};
    out.begin_object().value("program", "x").entries("exits", entries);
    out.options("options", std::span(table).subspan(4, 3)).end_object();
    EXPECT_EQ(out.text(),
              R"({"program": "x", "exits": [{"term": "a\"b", "text": "c\\d\ne\u0001"}], )"
              R"("options": [{"long": "eol", "short": "", "value": "END", "help": "how a line )"
              R"(ends", "completion": "lf crlf"}, {"long": "escape-key", "short": "k", "value": )"
              R"("KEY", "help": "the escape key", "completion": ""}]})");
}

}  // namespace
}  // namespace Corvane::Testing
