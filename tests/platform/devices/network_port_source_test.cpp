// The network ports' configuration: which identifiers are network ports, and how a list or a
// file of them is read.

#include "platform/devices/network_port_source.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/serial/network_url.h"

namespace Corvane::Platform {
namespace {

TEST(NetworkUrlTest, TakesHostAndPortAndNothingElse) {
    struct Case {
        const char* id;
        bool valid;
        const char* host;
        int port;
    };
    const Case cases[] = {
        {"rfc2217://127.0.0.1:2217", true, "127.0.0.1", 2217},
        {"rfc2217://pi.local:1", true, "pi.local", 1},
        {"rfc2217://lab-rack_3:65535", true, "lab-rack_3", 65535},
        {"rfc2217://[::1]:4000", true, "::1", 4000},
        {"rfc2217://[fe80::1:2]:4000", true, "fe80::1:2", 4000},
        {"rfc2217://host:0", false, "", 0},
        {"rfc2217://host:65536", false, "", 0},
        {"rfc2217://host:123456", false, "", 0},
        {"rfc2217://host:", false, "", 0},
        {"rfc2217://host", false, "", 0},
        {"rfc2217://:2217", false, "", 0},
        {"rfc2217://host:22a", false, "", 0},
        {"rfc2217://host:-1", false, "", 0},
        {"rfc2217://host:2217/", false, "", 0},
        {"rfc2217://host:2217?x=1", false, "", 0},
        {"rfc2217://host:2217#name", false, "", 0},
        {"rfc2217://user@host:2217", false, "", 0},
        {"rfc2217://ho st:2217", false, "", 0},
        {"rfc2217://[::1:2217", false, "", 0},
        {"rfc2217://[::1]2217", false, "", 0},
        {"rfc2217://[]:2217", false, "", 0},
        {"rfc2217://[g::1]:2217", false, "", 0},
        {"RFC2217://host:2217", false, "", 0},
        {"telnet://host:2217", false, "", 0},
        {"/dev/ttyUSB0", false, "", 0},
        {"", false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto url = parse_network_url(c.id);
        // A mismatch here ends the whole test, so the rows after it go unchecked. Past this line,
        // url holds a value exactly when the row is a valid one.
        ASSERT_EQ(url.has_value(), c.valid);
        if (url) {
            EXPECT_EQ(url->host, c.host);
            EXPECT_EQ(url->port, c.port);
        }
    }
    // is_network_id asks less than the parser: an identifier that begins with the scheme counts
    // even when the rest is malformed, and one that holds the scheme further in, as a path may,
    // does not.
    EXPECT_TRUE(is_network_id("rfc2217://not a url"));
    EXPECT_FALSE(is_network_id("/tmp/ports/rfc2217://a:1"));
}

TEST(NetworkPortsConfigurationTest, ReadsListsAndFiles) {
    using entries = std::vector<network_ports::entry>;
    // The sizes are compared first because this form of std::equal takes its length from a alone
    // and would read past the end of a shorter b.
    const auto same = [](const entries& a, const entries& b) {
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(), [](auto& x, auto& y) {
                   return x.id == y.id && x.name == y.name && x.url.host == y.url.host &&
                          x.url.port == y.url.port;
               });
    };
    struct Case {
        const char* what;
        const char* text;
        // Chooses the syntax: blanks and commas part the entries of a list, while a file has one
        // entry a line, so that its names may hold blanks.
        bool from_file;
        entries expected;
    };
    const Case cases[] = {
        {"blanks and commas",
         "rfc2217://a:1, rfc2217://b:2#bee,,rfc2217://c:3",
         false,
         {{"rfc2217://a:1", "rfc2217://a:1", {"a", 1}},
          {"rfc2217://b:2", "bee", {"b", 2}},
          {"rfc2217://c:3", "rfc2217://c:3", {"c", 3}}}},
        {"malformed and repeated left out",
         "rfc2217://a:1 rfc2217://a rfc2217://a:1#again x",
         false,
         {{"rfc2217://a:1", "rfc2217://a:1", {"a", 1}}}},
        {"empty", "", false, {}},
        {"a file with comments and names with blanks",
         "# the lab\n\n  rfc2217://a:1#bench board one \r\nrfc2217://b:2\n#rfc2217://c:3\nnot a "
         "url\n",
         true,
         {{"rfc2217://a:1", "bench board one", {"a", 1}},
          {"rfc2217://b:2", "rfc2217://b:2", {"b", 2}}}},
        {"a file without a last line end",
         "rfc2217://a:1#x",
         true,
         {{"rfc2217://a:1", "x", {"a", 1}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(same(network_ports::parse(c.text, c.from_file), c.expected));
    }
}

TEST(NetworkUrlTest, SaysWhatIsWrongWithAMalformedUrl) {
    struct Case {
        const char* id;
        const char* reason;
    };
    // A port of twenty digits is too large for a signed 64-bit integer and must still get the
    // range reason, not wrap round to some valid port. "-1" counts as a bad number, but "2217junk"
    // as text after a good one.
    const Case cases[] = {
        {"rfc2217://host:0", "the port is not a number from 1 to 65535"},
        {"rfc2217://host:65536", "the port is not a number from 1 to 65535"},
        {"rfc2217://host:12345678901234567890", "the port is not a number from 1 to 65535"},
        {"rfc2217://host:-1", "the port is not a number from 1 to 65535"},
        {"rfc2217://host:", "no port number after the ':'"},
        {"rfc2217://host", "no port: rfc2217://HOST:PORT"},
        {"rfc2217://:2217", "no host: rfc2217://HOST:PORT"},
        {"rfc2217://host:2217/x", "text after the port number (no path, query or fragment)"},
        {"rfc2217://host:2217junk", "text after the port number (no path, query or fragment)"},
        {"rfc2217://user@host:2217",
         "the host holds a character other than letters, digits, '.', '-' and '_' (no user, no "
         "path)"},
        {"rfc2217://[::1:2217", "the IPv6 address has no closing ']'"},
        {"rfc2217://[::1]2217", "no port: rfc2217://[ADDRESS]:PORT"},
        {"rfc2217://[]:2217", "no IPv6 address between the brackets"},
        {"telnet://host:2217", "another scheme: only rfc2217://HOST:PORT is served"},
        {"host:2217", "not a URL: rfc2217://HOST:PORT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // Fresh for each row, so that a reason left by the row before cannot satisfy the check.
        std::string why;
        EXPECT_FALSE(parse_network_url(c.id, &why).has_value());
        EXPECT_EQ(why, c.reason);
    }
    // Filled beforehand to show that a successful parse leaves the caller's string alone.
    std::string why = "untouched";
    EXPECT_TRUE(parse_network_url("rfc2217://host:1", &why).has_value());
    EXPECT_EQ(why, "untouched");
}

TEST(NetworkPortsConfigurationTest, NamesEachEntryLeftOutWithItsReason) {
    using problems = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* what;
        const char* text;
        bool from_file;
        std::size_t usable;
        // In the order of the text, since the vectors are compared element by element.
        problems expected;
    };
    // The list has five items: one is usable and four are problems, each named as written, with
    // its "#again" where it has one. In the file, the comment line is neither an entry nor a
    // problem, and the blanks before an entry and the '\r' after it are not part of the reported
    // text.
    const Case cases[] = {
        {"a list",
         "rfc2217://a:0,rfc2217://a:1 telnet://b:2 rfc2217://a:1#again rfc2217://[::1:3",
         false,
         1,
         {{"rfc2217://a:0", "the port is not a number from 1 to 65535"},
          {"telnet://b:2", "another scheme: only rfc2217://HOST:PORT is served"},
          {"rfc2217://a:1#again", "listed already: each port is listed once"},
          {"rfc2217://[::1:3", "the IPv6 address has no closing ']'"}}},
        {"a file",
         "# the lab\nrfc2217://a:1#bench\r\n  rfc2217://b:2/x#name with blanks\r\nnot a url\n",
         true,
         1,
         {{"rfc2217://b:2/x#name with blanks",
           "text after the port number (no path, query or fragment)"},
          {"not a url", "not a URL: rfc2217://HOST:PORT"}}},
        {"nothing wrong", "rfc2217://a:1 rfc2217://b:2", false, 2, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto configuration = network_ports::parse_configuration(c.text, c.from_file);
        EXPECT_EQ(configuration.entries.size(), c.usable);
        problems got;
        for (const auto& p : configuration.problems) {
            got.emplace_back(p.entry, p.reason);
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST(NetworkPortsConfigurationTest, AValueThatNamesNoFileIsAProblem) {
    // The process id keeps test processes that run at the same time out of each other's folder.
    const auto folder = std::filesystem::temp_directory_path() /
                        ("corvane-network-config-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string long_file = (folder / "long").string();
    {
        // The stream lives in a block of its own, so the file is flushed and closed before
        // read_configuration opens it.
        std::ofstream out(long_file);
        out << "rfc2217://first:1\n";
        // Past the 64 KiB that are read.
        for (int i = 0; i < 4096; ++i) {
            out << "# a comment line of some length, to make the file long  \n";
        }
        // 4096 lines of 57 bytes put this entry about 228 KiB into the file, so only the first
        // entry is expected to be usable.
        out << "rfc2217://last:2\n";
    }
    struct Case {
        std::string value;
        std::size_t usable;
        std::string entry;
        std::string reason_start;
    };
    // A value that is a malformed URL gets the parser's reason, not the one for a missing file.
    // The long file gives both a usable entry and a problem.
    const std::vector<Case> cases = {
        {(folder / "missing").string(), 0, (folder / "missing").string(),
         "no such file, and not a URL (No such file or directory)"},
        {folder.string(), 0, folder.string(), "not a file of URLs, one a line"},
        {"telnet://board:23", 0, "telnet://board:23", "another scheme"},
        {"rfc2217://board", 0, "rfc2217://board", "no port"},
        {long_file, 1, long_file, "the file is longer than 64 KiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ::setenv("CORVANE_NETWORK_PORTS", c.value.c_str(), 1);
        // The variable is set for this call alone and cleared before the checks, because a failed
        // ASSERT leaves the test and later tests would still see the value.
        const auto configuration = network_ports::read_configuration();
        ::unsetenv("CORVANE_NETWORK_PORTS");
        EXPECT_EQ(configuration.entries.size(), c.usable);
        // Must hold before problems[0] is read below; indexing an empty vector is undefined.
        ASSERT_EQ(configuration.problems.size(), 1u);
        EXPECT_EQ(configuration.problems[0].entry, c.entry);
        EXPECT_TRUE(configuration.problems[0].reason.starts_with(c.reason_start))
            << configuration.problems[0].reason;
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace Corvane::Platform
