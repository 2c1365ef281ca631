// The waits of an open tty on the pool's reactor, over real pseudo-terminals.

#include "platform/serial/serial_port.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <asio/error.hpp>

#include "tests/support/eventually.h"
#include "tests/support/virtual_ports.h"

namespace Corvane::Platform {
namespace {

using namespace std::chrono_literals;
using Testing::eventually;
using Testing::PtyPair;

// What the waits' handlers saw, in the order they ran.
class Answers {
  public:
    std::function<void(const std::error_code&)> record(std::string name) {
        return [this, name = std::move(name)](const std::error_code& ec) {
            std::lock_guard guard(lock_);
            seen_.push_back(name + (ec ? " " + ec.message() : std::string()));
        };
    }
    std::vector<std::string> seen() const {
        std::lock_guard guard(lock_);
        return seen_;
    }
    std::size_t count() const { return seen().size(); }

  private:
    mutable std::mutex lock_;
    std::vector<std::string> seen_;
};

class TtyPortWaits : public ::testing::Test {
  protected:
    void SetUp() override {
        port = tty_port::open(pty.slave_path(), false, false);
        ASSERT_TRUE(port);
    }
    void TearDown() override {
        if (port) {
            port->close();
        }
    }

    PtyPair pty{false};
    std::shared_ptr<SerialDevice::impl> port;
};

// Input nobody read answers every wait for it, the first and the ones after, as long as it is
// there: a reader that waits again before it read gets its answer rather than waiting for more.
TEST_F(TtyPortWaits, InputNotReadYetAnswersEachWaitForIt) {
    Answers answers;
    pty.write("x");
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(port->wait(false, answers.record("read")));
        ASSERT_TRUE(eventually([&] { return answers.count() == static_cast<std::size_t>(i + 1); }))
            << "wait " << i;
    }
    char byte = 0;
    int error = 0;
    EXPECT_EQ(port->read_some(&byte, 1, error), 1);
    EXPECT_EQ(byte, 'x');
    // With the input taken, a wait waits for more.
    ASSERT_TRUE(port->wait(false, answers.record("read")));
    pty.write("y");
    EXPECT_TRUE(eventually([&] { return answers.count() == 4; }));
}

// A hang-up answers the hang-up watch first and then every wait that is out, whatever it waits
// for; a wait that follows is answered at once. A read after it meets the hang-up.
TEST_F(TtyPortWaits, AHangUpIsToldBeforeTheWaitsItAnswers) {
    Answers answers;
    ASSERT_TRUE(port->wait_hang_up(answers.record("hang-up")));
    ASSERT_TRUE(port->wait(false, answers.record("read")));
    pty.close_master();
    ASSERT_TRUE(eventually([&] { return answers.count() == 2; }));
    EXPECT_EQ(answers.seen(), (std::vector<std::string>{"hang-up", "read"}));
    EXPECT_TRUE(port->hung_up());
    ASSERT_TRUE(port->wait(true, answers.record("write")));
    EXPECT_TRUE(eventually([&] { return answers.count() == 3; }));
}

// Closing the device ends every wait that is out, the hang-up watch included, with
// operation_aborted; a wait asked for afterwards is refused.
TEST_F(TtyPortWaits, CloseEndsEveryWaitAsAborted) {
    Answers answers;
    ASSERT_TRUE(port->wait_hang_up(answers.record("hang-up")));
    ASSERT_TRUE(port->wait(false, answers.record("read")));
    port->close();
    ASSERT_TRUE(eventually([&] { return answers.count() == 2; }));
    const std::string aborted = std::error_code(asio::error::operation_aborted).message();
    for (const auto& seen : answers.seen()) {
        EXPECT_TRUE(seen.ends_with(aborted)) << seen;
    }
    EXPECT_FALSE(port->wait(false, answers.record("late")));
    EXPECT_FALSE(port->wait_hang_up(answers.record("late")));
}

// A device whose output is full answers a wait for writing once the far end reads: the wait asks
// for room to write, and is told of it.
TEST_F(TtyPortWaits, AFullDeviceAnswersAWriteWaitOnceTheFarEndReads) {
    Answers answers;
    const std::string block(4096, 'z');
    int error = 0;
    while (port->write_some(block.data(), block.size(), error) > 0) {
    }
    ASSERT_EQ(error, EAGAIN);
    // The kernel may still move some of what was written to the far end's side and make room
    // meanwhile; either way the wait is answered, and at the latest once the far end reads.
    ASSERT_TRUE(port->wait(true, answers.record("write")));
    pty.read_for(200ms);
    EXPECT_TRUE(eventually([&] { return answers.count() == 1; }));
}

}  // namespace
}  // namespace Corvane::Platform
