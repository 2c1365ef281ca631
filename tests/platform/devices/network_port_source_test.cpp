// The network ports' configuration: which identifiers are network ports, and how a list or a
// file of them is read.

#include "platform/devices/network_port_source.h"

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
        ASSERT_EQ(url.has_value(), c.valid);
        if (url) {
            EXPECT_EQ(url->host, c.host);
            EXPECT_EQ(url->port, c.port);
        }
    }
    EXPECT_TRUE(is_network_id("rfc2217://not a url"));
    EXPECT_FALSE(is_network_id("/tmp/ports/rfc2217://a:1"));
}

TEST(NetworkPortsConfigurationTest, ReadsListsAndFiles) {
    using entries = std::vector<network_ports::entry>;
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

}  // namespace
}  // namespace Corvane::Platform
