// The Telnet session on its own (negotiation, escaping, com port answers, its bounds), and a
// network port against a hostile server that floods the negotiation or never ends a
// subnegotiation.

#include "platform/serial/telnet_session.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/devices/device_information.h"
#include "platform/devices/device_watcher.h"
#include "platform/serial/serial_device.h"
#include "tests/support/await.h"
#include "tests/support/eventually.h"
#include "tests/support/virtual_ports.h"

namespace Corvane::Platform::telnet {
namespace {

using bytes = std::vector<std::uint8_t>;

// Swaps the pending output with an empty vector, so the session keeps nothing and the next call
// gives only what was queued since.
bytes take(session& s) {
    bytes out;
    out.swap(s.output());
    return out;
}

// The server's side of a good negotiation, as ser2net answers.
const bytes agreement = {iac,          do_, opt_binary, iac,     will, opt_binary, iac,    do_,
                         opt_com_port, iac, do_,        opt_sga, iac,  will,       opt_sga};

TEST(TelnetSessionTest, OpensWithTelnetOptionsOnlyAndAgreesOnce) {
    session s;
    // The opening requests are already queued before the session has received a byte. The
    // comparison is exact, so a com port subnegotiation sent ahead of the server's agreement would
    // fail it.
    EXPECT_EQ(take(s), (bytes{iac, will, opt_binary, iac, will, opt_sga, iac, will, opt_com_port,
                              iac, do_, opt_binary, iac, do_, opt_sga}));
    bytes data;
    ASSERT_TRUE(s.receive(agreement.data(), agreement.size(), data));
    EXPECT_TRUE(s.negotiated());
    EXPECT_TRUE(data.empty());
    EXPECT_TRUE(take(s).empty()) << "answers to our own requests are not answered again";
    // A request the client does not grant is declined once; repeating it changes nothing.
    const bytes echo = {iac, will, opt_echo, iac, will, opt_echo, iac, do_, 24};
    ASSERT_TRUE(s.receive(echo.data(), echo.size(), data));
    // An offer (will) is turned down with dont, a request (do) with wont.
    EXPECT_EQ(take(s), (bytes{iac, dont, opt_echo, iac, dont, opt_echo, iac, wont, 24}));
}

// One refusal is enough, with the rest of the negotiation still open. It is no protocol error:
// receive() still returns true, and the refusal shows through refused().
TEST(TelnetSessionTest, RefusingBinaryOrTheComPortOptionIsARefusal) {
    for (const bytes& answer : {bytes{iac, wont, opt_binary}, bytes{iac, dont, opt_binary},
                                bytes{iac, dont, opt_com_port}}) {
        session s;
        bytes data;
        ASSERT_TRUE(s.receive(answer.data(), answer.size(), data));
        EXPECT_TRUE(s.refused());
        EXPECT_FALSE(s.negotiated());
    }
}

TEST(TelnetSessionTest, EscapesIacBothWaysAcrossAnySplit) {
    session s;
    take(s);
    bytes all;
    for (int i = 0; i < 256; ++i) {
        all.push_back(static_cast<std::uint8_t>(i));
    }
    s.send_data(all.data(), all.size());
    bytes wire = take(s);
    // Of the 256 values only 255 equals iac, and it is sent twice: 256 + 1 = 257 bytes, with the
    // pair at indexes 255 and 256.
    ASSERT_EQ(wire.size(), 257u);
    EXPECT_EQ(wire[255], iac);
    EXPECT_EQ(wire[256], iac);
    // The wire form read back in pieces of every size gives the bytes back, with commands and
    // subnegotiations between them taken out.
    bytes incoming = {iac, 241};  // NOP
    incoming.insert(incoming.end(), wire.begin(), wire.end());
    incoming.insert(incoming.end(), {iac, sb, opt_com_port, 107, 0, iac, se});
    incoming.insert(incoming.end(), wire.begin(), wire.end());
    bytes expected = all;
    expected.insert(expected.end(), all.begin(), all.end());
    // Pieces of one byte put a break inside every iac pair and all through the subnegotiation, so
    // the session has to carry its parsing state from one receive() to the next.
    for (std::size_t piece = 1; piece <= 7; ++piece) {
        session r;
        bytes data;
        for (std::size_t i = 0; i < incoming.size(); i += piece) {
            // incoming is 2 + 257 + 7 + 257 = 523 bytes, so pieces of 7 end with one of 5, which
            // min() allows for. receive() adds to data and leaves what earlier pieces gave.
            ASSERT_TRUE(r.receive(incoming.data() + i, std::min(piece, incoming.size() - i), data));
        }
        EXPECT_EQ(data, expected) << "pieces of " << piece;
    }
}

TEST(TelnetSessionTest, ComPortCommandsAndAnswers) {
    session s;
    take(s);
    // The value goes out in four bytes, highest first: 00 01 FF FF. Each FF equals iac and is
    // doubled, which gives four iac bytes; the fifth belongs to the closing iac se.
    s.send_command(com_command::set_baudrate, 0x0001FFFF, 4);
    EXPECT_EQ(take(s), (bytes{iac, sb, opt_com_port, 1, 0x00, 0x01, iac, iac, iac, iac, iac, se}));
    const bytes answer = {iac, sb, opt_com_port, 101, 0x00,         0x01, iac, iac, iac, iac,
                          iac, se, iac,          sb,  opt_com_port, 105,  8,   iac, se};
    bytes data;
    // An answer carries the command's number plus 100: set_baudrate went out as 1 and comes back
    // as 101. Both answers arrive in one call and are kept apart by command.
    ASSERT_TRUE(s.receive(answer.data(), answer.size(), data));
    EXPECT_EQ(s.last_answer(com_command::set_baudrate).value, 0x0001FFFFu);
    EXPECT_EQ(s.last_answer(com_command::set_baudrate).count, 1u);
    EXPECT_EQ(s.last_answer(com_command::set_control).value, 8u);
    // A count of 0 tells a command that was never answered from one answered with the value 0.
    EXPECT_EQ(s.last_answer(com_command::set_parity).count, 0u);
    EXPECT_TRUE(data.empty());
}

TEST(TelnetSessionTest, AServerPastTheBoundsIsNotFollowed) {
    struct Case {
        const char* what;
        bytes stream;
    };
    bytes flood;
    // The <= makes this max_option_commands + 1 commands, one past the bound. will and wont
    // alternate, so no command repeats the one before it.
    for (std::size_t i = 0; i <= max_option_commands; ++i) {
        flood.insert(flood.end(), {iac, static_cast<std::uint8_t>(i % 2 ? will : wont), opt_echo});
    }
    bytes endless = {iac, sb, opt_com_port};
    endless.insert(endless.end(), max_subnegotiation + 1, 'x');
    bytes escaped_endless = {iac, sb, opt_com_port};
    // Each iac iac pair stands for a single payload byte, so this too is max_subnegotiation + 1
    // bytes, reached through the escape.
    for (std::size_t i = 0; i <= max_subnegotiation; ++i) {
        escaped_endless.insert(escaped_endless.end(), {iac, iac});
    }
    const std::vector<Case> cases = {
        {"option flood", flood},
        {"endless subnegotiation", endless},
        {"endless subnegotiation of escaped bytes", escaped_endless},
        {"broken subnegotiation", bytes{iac, sb, opt_com_port, 101, iac, 'x'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        session s;
        bytes data;
        EXPECT_FALSE(s.receive(c.stream.data(), c.stream.size(), data));
        EXPECT_FALSE(s.error().empty());
        const std::uint8_t more = 'a';
        EXPECT_FALSE(s.receive(&more, 1, data)) << "nothing more is taken";
        // A reply is three bytes: iac, verb and option. Nothing took the five opening requests
        // here, so they count too, and the 8 extra commands leave room for them.
        EXPECT_LE(s.output().size(), 3 * (max_option_commands + 8)) << "the replies are bounded";
    }
}

// No real server floods the negotiation or sends an endless subnegotiation, so a tiny one in the
// test does: it agrees like a good server, answers the first line settings, then misbehaves.
class HostileServer {
  public:
    explicit HostileServer(bytes misbehaviour) : misbehaviour_(std::move(misbehaviour)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0, so the kernel picks a free one, and getsockname() below writes it back
        // into a.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
            Testing::throw_errno("listen");
        }
        port_ = ntohs(a.sin_port);
        // Started last, once the socket listens and the port is known. By the time the body runs,
        // cut_off_ and go_ exist too, although they are declared after thread_, so serve() can use
        // them.
        thread_ = std::thread([this] { serve(); });
    }
    ~HostileServer() {
        ::shutdown(listener_, SHUT_RDWR);
        // The shutdown makes a blocked accept4() return, so that serve() can end. The descriptor
        // is closed only after the join, since its number could otherwise be reused while the
        // thread still works with it.
        thread_.join();
        ::close(listener_);
    }
    std::u16string id() const {
        return Testing::u16("rfc2217://127.0.0.1:" + std::to_string(port_));
    }
    /// Lets the server start misbehaving.
    void misbehave() { go_.set_value(); }
    /// Whether the client closed the connection while the server was still sending.
    bool cut_off() const { return cut_off_.load(); }

  private:
    void serve() {
        const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            return;
        }
        ::send(c, agreement.data(), agreement.size(), MSG_NOSIGNAL);
        // The client's five line settings come once it has agreed; each is answered as asked.
        bytes got;
        std::uint8_t in[4096];
        std::size_t settings = 0;
        while (settings < 5) {
            const ssize_t n = ::recv(c, in, sizeof in, 0);
            if (n <= 0) {
                ::close(c);
                return;
            }
            got.insert(got.end(), in, in + n);
            // Counted afresh over all of got after each read, since an iac and its sb may arrive
            // in different reads.
            settings = 0;
            for (std::size_t i = 0; i + 1 < got.size(); ++i) {
                settings += got[i] == iac && got[i + 1] == sb ? 1 : 0;
            }
        }
        bytes answers;
        for (std::size_t i = 0; i + 3 < got.size(); ++i) {
            if (got[i] == iac && got[i + 1] == sb) {
                answers.insert(answers.end(), {iac, sb, opt_com_port,
                                               static_cast<std::uint8_t>(got[i + 3] + 100)});
                // The value starts after iac, sb, option and command. It is copied as it came, so
                // a doubled iac stays doubled and needs no escaping again.
                std::size_t k = i + 4;
                while (k + 1 < got.size() && !(got[k] == iac && got[k + 1] == se)) {
                    answers.push_back(got[k++]);
                }
                answers.insert(answers.end(), {iac, se});
            }
        }
        ::send(c, answers.data(), answers.size(), MSG_NOSIGNAL);
        // Misbehaves only once the test has seen the port open, so that the flood meets an open
        // port rather than the opening.
        if (go_.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ::close(c);
            return;
        }
        // Then it misbehaves for a bounded time, and records whether the client cut it off.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            // MSG_NOSIGNAL turns a send to a closed connection into an error return; without it
            // SIGPIPE would by default end the test process.
            if (::send(c, misbehaviour_.data(), misbehaviour_.size(), MSG_NOSIGNAL) < 0) {
                cut_off_ = true;
                break;
            }
        }
        ::close(c);
    }

    bytes misbehaviour_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> cut_off_{false};
    // A promise can be set only once, so misbehave() may be called once per server.
    std::promise<void> go_;
};

TEST(TelnetSessionTest, APortWhoseServerMisbehavesIsDisconnectedAndRemoved) {
    const bytes flood = {iac, will, opt_echo, iac, wont, opt_echo};
    bytes endless = {iac, sb, opt_com_port, 107};
    endless.insert(endless.end(), 4096, 0);
    for (const bytes& misbehaviour : {flood, endless}) {
        HostileServer server(misbehaviour);
        auto device = Testing::result_of(SerialDevice::FromIdAsync(server.id()));
        ASSERT_NE(device, nullptr);
        auto watcher = DeviceInformation::CreateWatcher(SerialDevice::GetDeviceSelector());
        std::atomic<bool> removed{false};
        watcher->Removed([&](const auto&, const auto& update) {
            if (update->Id() == server.id()) {
                removed = true;
            }
        });
        // Watching starts while the server still behaves, so the removal cannot happen before the
        // handler is in place.
        watcher->Start();
        server.misbehave();
        EXPECT_TRUE(Testing::eventually([&] { return removed.load(); }));
        device->Close();
        watcher->Stop();
        EXPECT_TRUE(Testing::eventually([&] { return server.cut_off(); }));
    }
}

}  // namespace
}  // namespace Corvane::Platform::telnet
