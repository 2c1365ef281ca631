// The demo (./run demo runs tools/demo.sh after building), run against this build: it must end
// with status 0 and show each of its steps.

#include <gtest/gtest.h>

#include <string>

#include "tests/apps/child_process.h"

namespace Corvane::Testing {
namespace {

TEST(DemoTest, ShowsListingRepliesReadingsAndTheUnplug) {
    ChildProcess demo({"/bin/bash", CORVANE_DEMO_SCRIPT, CORVANE_BUILD_DIR});
    const auto ending = demo.wait(std::chrono::seconds(120));
    ASSERT_TRUE(ending) << demo.out() << demo.err();
    EXPECT_TRUE(ending->exited);
    EXPECT_EQ(ending->status, 0) << demo.out() << demo.err();
    const std::string out = demo.out();
    const std::string expected[] = {
        "demo-board ready at /dev/pts/",      // the board appeared
        "KEY ",                               // the listing's table
        "Port: /dev/pts/",                    // with the board's row
        ": Connected",                        // corvane connected
        "> ping\n",                           // a command
        "pong\n",                             // and its reply
        "corvane-board demo-board 0.1",       // the identity line
        "> led?\n",                           // the last command
        "reading ",                           // the board's own lines
        "disconnected from /dev/pts/",        // send disconnected at its end
        ": the device was removed",           // the unplug, reported by monitor
        "status 3: the device was removed.",  // and its exit status
        "no serial port was found",           // the board is gone from the list
        "Demo finished.",
    };
    std::size_t from = 0;
    for (const auto& text : expected) {
        const auto at = out.find(text, from);
        ASSERT_NE(at, std::string::npos) << "missing, in order: " << text << "\n" << out;
        from = at;
    }
    EXPECT_EQ(demo.err(), "");
}

}  // namespace
}  // namespace Corvane::Testing
