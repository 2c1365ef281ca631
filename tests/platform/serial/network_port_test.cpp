// Network ports against a real ser2net serving a pty: listing, connecting, the line settings as
// the pty sees them, every byte both ways, the end of the connection as a removal, and the
// refusals: a port nobody serves, a server that never answers, a malformed identifier. Against
// small servers that misbehave on purpose: a listing of many silent ones, a write that fails, a
// protocol fault after data, and the reason each end is given.

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/devices/device_information.h"
#include "platform/devices/device_watcher.h"
#include "platform/devices/network_survey.h"
#include "platform/serial/data_reader.h"
#include "platform/serial/data_writer.h"
#include "platform/serial/network_port.h"
#include "platform/serial/serial_device.h"
#include "platform/serial/serial_port.h"
#include "tests/support/await.h"
#include "tests/support/eventually.h"
#include "tests/support/rerun.h"
#include "tests/support/ser2net.h"
#include "tests/support/telnet_server.h"
#include "tests/support/virtual_ports.h"

namespace Corvane::Platform {
namespace {

using Testing::ConnectionTally;
using Testing::eventually;
using Testing::narrow;
using Testing::reset_connection;
using Testing::result_of;
using Testing::send_all;
using Testing::socket_queues;
using Testing::TelnetServer;
using Testing::u16;
using namespace std::chrono_literals;

/// A local listening socket that accepts nothing itself; with `fill`, its backlog of one is
/// taken by a connection of its own, so that the kernel drops further connection requests and a
/// connect waits as for a host that does not answer.
class SilentListener {
  public:
    explicit SilentListener(bool fill) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 0) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
            Testing::throw_errno("listen");
        }
        port_ = ntohs(a.sin_port);
        if (fill) {
            for (int& c : filler_) {
                c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            }
        }
    }
    ~SilentListener() {
        for (int c : filler_) {
            if (c >= 0) {
                ::close(c);
            }
        }
        ::close(fd_);
    }
    int port() const noexcept { return port_; }
    /// Whether a connection reached the listener's queue.
    bool connected() const {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
            ::close(c);
            return true;
        }
        return false;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::array<int, 2> filler_{-1, -1};
};

std::shared_ptr<SerialDevice> open(const std::string& url) {
    return result_of(SerialDevice::FromIdAsync(u16(url)));
}

// Raises or drops the loopback interface of the calling process's network namespace.
bool set_loopback(bool up) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool done = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (done) {
        request.ifr_flags =
            static_cast<short>(up ? (request.ifr_flags | IFF_UP) : (request.ifr_flags & ~IFF_UP));
        done = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return done;
}

// Gives the namespace's loopback interface a second address, so that the resolver counts IPv4 as
// configured (getaddrinfo's AI_ADDRCONFIG, which ser2net uses, ignores 127.0.0.1 itself). It is a
// documentation address on the namespace's own loopback: nothing is ever sent to it.
bool add_loopback_address() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo:1", IFNAMSIZ - 1);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0xC0000201);  // 192.0.2.1
    std::memcpy(&request.ifr_addr, &address, sizeof address);
    const bool done = fd >= 0 && ::ioctl(fd, SIOCSIFADDR, &request) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return done;
}

TEST(NetworkPortTest, ListsTheReachablePortsInTheirOrderWithTheirNames) {
    Testing::PtyPair pty;
    Testing::Ser2net server(pty);
    const int nobody = Testing::free_local_port();
    struct Case {
        const char* what;
        bool from_file;
        std::string text;
    };
    const std::vector<Case> cases = {
        // A name in the variable's list cannot hold a blank; one in a file can.
        {"a list with a name", false, Testing::network_url(nobody) + "," + server.url() + "#bench"},
        {"a file", true,
         "# boards\n" + Testing::network_url(nobody) + "\n" + server.url() + "#bench board\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string value = c.text;
        std::string file;
        if (c.from_file) {
            file = std::filesystem::temp_directory_path() /
                   ("corvane-network-ports-" + std::to_string(::getpid()));
            std::ofstream(file) << c.text;
            value = file;
        }
        Testing::NetworkPortsSetting setting(value);
        const auto devices =
            result_of(DeviceInformation::FindAllAsync(SerialDevice::GetDeviceSelector(), nullptr));
        ASSERT_EQ(devices.size(), 1u);
        EXPECT_EQ(devices[0]->Id(), server.id());
        EXPECT_EQ(devices[0]->Name(), c.from_file ? u"bench board" : u"bench");
        EXPECT_EQ(devices[0]->Properties().at(u"Host"), u"127.0.0.1");
        EXPECT_EQ(devices[0]->Properties().at(u"Port"), u16(std::to_string(server.port())));
        if (!file.empty()) {
            std::filesystem::remove(file);
        }
    }
}

TEST(NetworkPortTest, ConnectsSetsTheLineThroughTheServerAndHoldsThePort) {
    Testing::PtyPair pty;
    Testing::Ser2net server(pty);
    auto device = open(server.url());
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->PortName(), server.id());
    EXPECT_EQ(device->BaudRate(), 9600u);

    device->BaudRate(115200);
    EXPECT_EQ(device->BaudRate(), 115200u);
    const auto t = pty.settings();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200)) << "the server set the pty's speed";
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);

    // ser2net serving a pty never answers a DTR request (a pty has no modem lines): the setting
    // is remembered, as a local pty's is.
    device->IsDataTerminalReadyEnabled(true);
    EXPECT_TRUE(device->IsDataTerminalReadyEnabled());
    device->IsDataTerminalReadyEnabled(false);
    EXPECT_FALSE(device->IsDataTerminalReadyEnabled());

    EXPECT_EQ(open(server.url()), nullptr) << "one connection per port";
    device->Close();
    EXPECT_THROW(device->BaudRate(), hresult_error);
    auto again = open(server.url());
    ASSERT_NE(again, nullptr) << "a closed port can be opened again";
}

TEST(NetworkPortTest, APortAnotherClientHoldsAnswersNullUntilItLetsGo) {
    Testing::PtyPair pty;
    Testing::Ser2net server(pty);
    // Another client, on this machine or another, holds ser2net's one connection.
    const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(server.port()));
    ASSERT_EQ(::connect(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The server has taken it once it speaks on it.
    char greeting[64];
    ASSERT_GT(::recv(other, greeting, sizeof greeting, 0), 0);
    EXPECT_EQ(open(server.url()), nullptr);
    ::close(other);
    EXPECT_TRUE(eventually([&] {
        auto device = open(server.url());
        return device != nullptr;
    }));
}

TEST(NetworkPortTest, EveryByteCrossesBothWaysUnchanged) {
    Testing::PtyPair pty;
    Testing::Ser2net server(pty);
    auto device = open(server.url());
    ASSERT_NE(device, nullptr);
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i) {
        all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    }
    // Twice each, 0xFF included, so that escaped bytes meet at the edges of reads and writes.
    std::vector<std::uint8_t> twice = all;
    twice.insert(twice.end(), all.begin(), all.end());

    // To the board: through the port's write path, as the writer writes.
    auto port = device->OutputStream()->state()->port();
    std::size_t done = 0;
    ASSERT_TRUE(eventually([&] {
        int error = 0;
        const ssize_t n = port->write_some(twice.data() + done, twice.size() - done, error);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        }
        return done == twice.size();
    }));
    const std::string at_board = pty.read(twice.size());
    EXPECT_EQ(std::vector<std::uint8_t>(at_board.begin(), at_board.end()), twice);

    // From the board: through a reader.
    DataReader reader(device->InputStream());
    pty.write(std::span<const std::uint8_t>(twice));
    std::vector<std::uint8_t> received;
    while (received.size() < twice.size()) {
        const auto loaded = result_of(reader.LoadAsync(1));
        ASSERT_EQ(loaded, 1u);
        received.push_back(reader.ReadByte());
    }
    EXPECT_EQ(received, twice);
}

TEST(NetworkPortTest, StoppingTheServerIsARemovalAndFailsTheReader) {
    Testing::PtyPair pty;
    Testing::Ser2net server(pty);
    auto device = open(server.url());
    ASSERT_NE(device, nullptr);
    DataReader reader(device->InputStream());
    auto watcher = DeviceInformation::CreateWatcher(SerialDevice::GetDeviceSelector());
    std::mutex mutex;
    std::vector<std::u16string> removed;
    watcher->Removed([&](const auto&, const auto& update) {
        std::lock_guard lock(mutex);
        removed.push_back(update->Id());
    });
    watcher->Start();
    auto load = reader.LoadAsync(1);
    server.stop();
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return !removed.empty();
    }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(removed, std::vector<std::u16string>{server.id()});
    }
    ASSERT_TRUE(Testing::completes_within(load));
    EXPECT_EQ(load.status(), AsyncStatus::Error);
    // The line cannot be set any more, and the failure says why.
    for (const auto& set :
         std::vector<std::function<void()>>{[&] { device->BaudRate(115200); },
                                            [&] { device->IsDataTerminalReadyEnabled(true); }}) {
        try {
            set();
            ADD_FAILURE() << "a setting of a port whose server is gone succeeded";
        } catch (const hresult_error& e) {
            EXPECT_NE(narrow(e.message()).find("The device is not connected: " + server.url()),
                      std::string::npos)
                << narrow(e.message());
        }
    }
    watcher->Stop();
}

// The child side of the pulled cable: in a network namespace of its own, so that taking its
// loopback interface down cuts the connection as a pulled cable does (nothing arrives, nothing
// answers) without touching the machine's network.
TEST(NetworkPortChild, APulledCableIsARemoval) {
    const auto role = Testing::child_role();
    if (!role || *role != "pulled-cable") {
        GTEST_SKIP() << "runs only as a child of another test";
    }
    // Before any other thread exists, so that the pool's threads are made in the new namespace.
    if (::unshare(CLONE_NEWNET) != 0 || !set_loopback(true) || !add_loopback_address()) {
        GTEST_SKIP() << "no network namespace of its own here: " << std::strerror(errno);
    }
    Testing::PtyPair pty;
    Testing::Ser2net server(pty);
    auto device = open(server.url());
    ASSERT_NE(device, nullptr);
    auto watcher = DeviceInformation::CreateWatcher(SerialDevice::GetDeviceSelector());
    std::atomic<bool> removed{false};
    watcher->Removed([&](const auto&, const auto& update) {
        if (update->Id() == server.id()) {
            removed = true;
        }
    });
    watcher->Start();
    ASSERT_TRUE(set_loopback(false));
    const auto pulled = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] { return removed.load(); }, 30s));
    std::printf("removal %.1f s after the cable was pulled\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - pulled).count());
    watcher->Stop();
    device->Close();
    set_loopback(true);
    Testing::report_child_ran();
}

TEST(NetworkPortTest, APulledCableIsNoticedByKeepaliveAndIsARemoval) {
    const auto child =
        Testing::run_test_in_child("NetworkPortChild.APulledCableIsARemoval",
                                   {std::string(Testing::child_role_variable) + "=pulled-cable"},
                                   false, std::chrono::seconds(60));
    ASSERT_TRUE(child.started) << child.why_not_started;
    if (!child.ran && child.exit_code == 0) {
        GTEST_SKIP() << "this machine gives no network namespace of one's own";
    }
    EXPECT_TRUE(child.ran);
    EXPECT_EQ(child.exit_code, 0);
}

TEST(NetworkPortTest, ClosingByItsOwnerIsNoRemoval) {
    Testing::PtyPair pty;
    Testing::Ser2net server(pty);
    auto watcher = DeviceInformation::CreateWatcher(SerialDevice::GetDeviceSelector());
    std::atomic<int> removals{0};
    watcher->Removed([&](const auto&, const auto&) { ++removals; });
    watcher->Start();
    auto device = open(server.url());
    ASSERT_NE(device, nullptr);
    device->Close();
    server.stop();
    // Nothing to wait for but the absence of a notice: a moment for a wrong one to arrive.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(removals.load(), 0);
    watcher->Stop();
}

TEST(NetworkPortTest, UnservedAndSilentPortsAreRefusedAndNotListed) {
    SilentListener silent(false);  // accepts the connection, never negotiates
    SilentListener full(true);     // drops connection requests: a host that does not answer
    const std::vector<std::string> urls = {Testing::network_url(Testing::free_local_port()),
                                           Testing::network_url(silent.port()),
                                           Testing::network_url(full.port())};
    for (const auto& url : urls) {
        SCOPED_TRACE(url);
        EXPECT_EQ(open(url), nullptr);
    }
    Testing::NetworkPortsSetting setting(Testing::network_url(Testing::free_local_port()) + " " +
                                         Testing::network_url(full.port()));
    EXPECT_TRUE(
        result_of(DeviceInformation::FindAllAsync(SerialDevice::GetDeviceSelector(), nullptr))
            .empty());
}

TEST(NetworkPortTest, MalformedIdentifiersAnswerNullWithoutConnecting) {
    SilentListener listener(false);
    const std::string p = std::to_string(listener.port());
    for (const std::string& id : std::vector<std::string>{
             "rfc2217://127.0.0.1", "rfc2217://127.0.0.1:", "rfc2217://127.0.0.1:0",
             "rfc2217://127.0.0.1:99999", "rfc2217://127.0.0.1:" + p + "/",
             "rfc2217://127.0.0.1:" + p + "?x", "rfc2217://user@127.0.0.1:" + p, "rfc2217://:" + p,
             "rfc2217://[::1:" + p, "rfc2217://127.0.0.1:" + p + "#name",
             "rfc2217://127.0.0.1:1" + p + "x"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(open(id), nullptr);
    }
    EXPECT_FALSE(listener.connected()) << "no connection was attempted";
}

/// A device watcher that records the Ids it reports removed, and what a reader held at each.
class RemovalLog {
  public:
    explicit RemovalLog(std::function<std::size_t()> held = {}) : held_(std::move(held)) {
        watcher_ = DeviceInformation::CreateWatcher(SerialDevice::GetDeviceSelector());
        watcher_->Removed([this](const auto&, const auto& update) {
            const std::size_t held = held_ ? held_() : 0;
            std::lock_guard lock(mutex_);
            removed_.push_back(update->Id());
            held_at_removal_.push_back(held);
        });
        watcher_->Start();
    }
    ~RemovalLog() { watcher_->Stop(); }
    bool wait_for(const std::u16string& id, std::chrono::milliseconds limit = 10s) {
        return eventually(
            [&] {
                std::lock_guard lock(mutex_);
                return std::find(removed_.begin(), removed_.end(), id) != removed_.end();
            },
            limit);
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return removed_.size();
    }
    std::size_t held_at_first() {
        std::lock_guard lock(mutex_);
        return held_at_removal_.empty() ? 0 : held_at_removal_.front();
    }

  private:
    std::function<std::size_t()> held_;
    std::shared_ptr<DeviceWatcher> watcher_;
    std::mutex mutex_;
    std::vector<std::u16string> removed_;
    std::vector<std::size_t> held_at_removal_;
};

std::string text_of(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST(NetworkPortTest, AListingTriesEveryPortAtOnceWithOneDeadlineWhateverTheServersDo) {
    // Eight servers that accept and never negotiate, one that closes every connection at once,
    // a port nobody serves, and a good port served by ser2net.
    auto tally = std::make_shared<ConnectionTally>();
    std::vector<std::unique_ptr<TelnetServer>> silent;
    std::string value;
    for (int i = 0; i < 8; ++i) {
        silent.push_back(std::make_unique<TelnetServer>(TelnetServer::kind::silent,
                                                        TelnetServer::script{}, tally));
        value += silent.back()->url() + " ";
    }
    TelnetServer closes(TelnetServer::kind::closes);
    const std::string nobody = Testing::network_url(Testing::free_local_port());
    Testing::PtyPair pty;
    Testing::Ser2net server(pty);
    Testing::NetworkPortsSetting setting(value + closes.url() + " " + nobody + " " + server.url());

    // Tried one after another, the silent ones would cost 3.5 s each, 28 s in all; tried at once
    // with one deadline they cost it once. The wait allows half of the one-by-one cost.
    const auto devices =
        result_of(DeviceInformation::FindAllAsync(SerialDevice::GetDeviceSelector(), nullptr),
                  8 * (network_connect_bound + network_negotiation_bound) / 2);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]->Id(), server.id());
    // All the silent servers had their connection at one moment, one connection each.
    EXPECT_EQ(tally->most_at_once(), 8);
    for (const auto& s : silent) {
        EXPECT_TRUE(eventually([&] { return s->accepted() >= 1; }));
        EXPECT_EQ(s->accepted(), 1) << s->url();
    }
    // The listing's open of the good port takes over the connection the listing made.
    auto device = open(server.url());
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->BaudRate(), 9600u);
    device->BaudRate(115200);
    const auto t = pty.settings();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    // Each port left out has its reason.
    std::map<std::string, std::string> reasons;
    for (const auto& p : network_survey::configured_ports()) {
        reasons[p.id] = p.reason;
    }
    EXPECT_EQ(reasons.at(server.url()), "");
    EXPECT_NE(reasons.at(silent[0]->url()).find("accepted the connection but did not negotiate"),
              std::string::npos)
        << reasons.at(silent[0]->url());
    EXPECT_NE(reasons.at(closes.url()).find("ended the connection before negotiating"),
              std::string::npos)
        << reasons.at(closes.url());
    EXPECT_NE(reasons.at(nobody).find("Connection refused"), std::string::npos)
        << reasons.at(nobody);
}

// The descriptors this process has open, each with what it leads to.
std::map<int, std::string> open_descriptors() {
    std::map<int, std::string> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec);
        fds.emplace(std::stoi(entry.path().filename().string()), ec ? "?" : target.string());
    }
    return fds;
}

// Every descriptor an open port holds is closed on exec, so that a child the host starts
// meanwhile keeps none of the port's connection: the server would otherwise go on serving a
// client that has gone. The port is reached by its address and by a name, which is looked up.
TEST(NetworkPortTest, EveryDescriptorOfAnOpenPortIsClosedOnExec) {
    Testing::PtyPair pty;
    Testing::Ser2net server(pty);
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        const auto before = open_descriptors();
        auto device = open("rfc2217://" + host + ":" + std::to_string(server.port()));
        ASSERT_NE(device, nullptr);
        for (const auto& [fd, target] : open_descriptors()) {
            const int flags = ::fcntl(fd, F_GETFD);
            if (!before.contains(fd) && flags >= 0) {
                EXPECT_NE(flags & FD_CLOEXEC, 0) << fd << " leads to " << target;
            }
        }
        device->Close();
        // The server serves one client at a time: the next open waits until it has let go.
        EXPECT_TRUE(eventually([&] { return Testing::connections_to(server.port()) == 0; }));
    }
}

TEST(NetworkPortTest, APortAListingOpenedIsClosedWhenNobodyTakesIt) {
    Testing::PtyPair pty;
    Testing::Ser2net server(pty);
    Testing::NetworkPortsSetting setting(server.url());
    ASSERT_EQ(result_of(DeviceInformation::FindAllAsync(SerialDevice::GetDeviceSelector(), nullptr))
                  .size(),
              1u);
    EXPECT_EQ(Testing::connections_to(server.port()), 1) << "the listing keeps its connection";
    // Nobody opens it: the connection goes after its hold, and the port opens afresh.
    EXPECT_TRUE(eventually([&] { return Testing::connections_to(server.port()) == 0; }, 10s));
    auto device = open(server.url());
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(Testing::connections_to(server.port()), 1);
}

TEST(NetworkPortTest, AFailedWriteEndsTheConnectionAndTellsItsWaiters) {
    // The server sends until the port stops reading (nobody reads it, so it stops at its bound),
    // then resets the connection: the port's next write fails, with no read pending that could
    // notice the reset first.
    std::atomic<std::size_t> sent{0};
    std::atomic<int> client{0};
    std::atomic<bool> reset{false};
    TelnetServer server(TelnetServer::kind::negotiates, [&](int c, int client_port) {
        client = client_port;
        const std::vector<std::uint8_t> chunk(16 * 1024, 'x');
        while (!reset && !server.stopping()) {
            const ssize_t n = ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else {
                std::this_thread::sleep_for(1ms);
            }
        }
        reset_connection(c);
        return true;
    });
    auto device = open(server.url());
    ASSERT_NE(device, nullptr);
    RemovalLog removals;
    // The data bytes the port took from the socket: what was sent (the negotiation's bytes too)
    // less what the kernel still holds, less the negotiation's bytes. The total is read before
    // the queues, so that bytes sent in between make the figure smaller, never larger.
    const auto taken = [&]() -> std::size_t {
        const std::size_t total = server.negotiation_bytes() + sent.load();
        const auto at_server = socket_queues(server.port(), client.load());
        const auto at_client = socket_queues(client.load(), server.port());
        if (!at_server || !at_client ||
            total < at_server->send + at_client->receive + server.negotiation_bytes()) {
            return 0;
        }
        return total - at_server->send - at_client->receive - server.negotiation_bytes();
    };
    ASSERT_TRUE(eventually([&] { return client.load() != 0 && taken() >= 256 * 1024; }))
        << "the port stops reading once it holds 256 KiB nobody read";
    reset = true;
    ASSERT_TRUE(eventually([&] {
        return !socket_queues(client.load(), server.port()).has_value();
    })) << "the reset reached the port's socket";

    // The write is taken at once, as a socket takes it; sending it fails.
    DataWriter writer(device->OutputStream());
    writer.WriteString(u"ping\n");
    result_of(writer.StoreAsync());
    auto port = device->OutputStream()->state()->port();
    ASSERT_TRUE(eventually([&] {
        int error = 0;
        return port->write_some("", 0, error) < 0 && error == EIO;
    })) << "the failed write ended the connection";
    // What came before the reset is still read, and then the port has hung up.
    DataReader reader(device->InputStream());
    std::size_t read = 0;
    for (;;) {
        auto load = reader.LoadAsync(64 * 1024);
        ASSERT_TRUE(Testing::completes_within(load));
        if (load.status() == AsyncStatus::Error) {
            break;
        }
        std::vector<std::uint8_t> bytes(load.get());
        reader.ReadBytes(bytes);
        EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 'x'),
                  static_cast<std::ptrdiff_t>(bytes.size()));
        read += bytes.size();
    }
    EXPECT_GE(read, 256u * 1024);
    EXPECT_TRUE(removals.wait_for(server.id())) << "the removal watch heard of it";
    EXPECT_NE(network_survey::removal_reason(server.url()).find("the connection failed"),
              std::string::npos)
        << network_survey::removal_reason(server.url());
}

TEST(NetworkPortTest, DataBeforeAProtocolFaultIsReadBeforeTheHangUpIsTold) {
    const std::string before = "one\ntwo\nthree\n";
    std::vector<std::uint8_t> burst(before.begin(), before.end());
    // A subnegotiation past the bound, then data the port must not take: one write, one read.
    burst.insert(burst.end(), {telnet::iac, telnet::sb, telnet::opt_com_port});
    burst.insert(burst.end(), telnet::max_subnegotiation + 1, 'z');
    const std::string after = "after\n";
    burst.insert(burst.end(), after.begin(), after.end());
    std::atomic<bool> go{false};
    std::atomic<bool> burst_sent{false};
    TelnetServer server(TelnetServer::kind::negotiates, [&](int c, int) {
        while (!go && !server.stopping()) {
            std::this_thread::sleep_for(1ms);
        }
        burst_sent = send_all(c, burst);
        // The connection stays up: the port ends it itself.
        while (!server.stopping()) {
            char in[256];
            if (::recv(c, in, sizeof in, 0) <= 0) {
                break;
            }
        }
        return false;
    });
    auto device = open(server.url());
    ASSERT_NE(device, nullptr);
    std::unique_ptr<DataReader> reader;
    std::mutex reader_mutex;
    RemovalLog removals([&]() -> std::size_t {
        std::lock_guard lock(reader_mutex);
        return reader ? reader->UnconsumedBufferLength() : 0;
    });
    go = true;
    ASSERT_TRUE(eventually([&] { return burst_sent.load(); }));
    // Nobody reads yet: the end is not told while the bytes before it wait to be read. A moment
    // for a wrong notice to arrive.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(removals.count(), 0u) << "told of the hang-up before the data was read";
    {
        std::lock_guard lock(reader_mutex);
        reader = std::make_unique<DataReader>(device->InputStream());
    }
    ASSERT_TRUE(removals.wait_for(server.id()));
    EXPECT_EQ(removals.held_at_first(), before.size()) << "the reader held the data when told";
    auto load = reader->LoadAsync(1024);
    ASSERT_TRUE(Testing::completes_within(load));
    ASSERT_EQ(load.status(), AsyncStatus::Completed);
    std::vector<std::uint8_t> got(load.get());
    reader->ReadBytes(got);
    EXPECT_EQ(text_of(got), before) << "what came before the fault, and nothing after it";
    auto end = reader->LoadAsync(1);
    ASSERT_TRUE(Testing::completes_within(end));
    EXPECT_EQ(end.status(), AsyncStatus::Error);
    EXPECT_NE(network_survey::removal_reason(server.url()).find("subnegotiation longer than"),
              std::string::npos)
        << network_survey::removal_reason(server.url());
}

TEST(NetworkPortTest, EveryEndOfAConnectionKeepsItsReason) {
    using namespace telnet;
    struct Case {
        const char* what;
        std::function<bool(int)> end;  // answers whether it closed the socket itself
        const char* reason;
    };
    const auto sending = [](std::vector<std::uint8_t> bytes) {
        return [bytes](int c) {
            send_all(c, bytes);
            return false;
        };
    };
    std::vector<std::uint8_t> flood;
    for (std::size_t i = 0; i <= max_option_commands; ++i) {
        flood.insert(flood.end(), {iac, static_cast<std::uint8_t>(i % 2 ? will : wont), opt_echo});
    }
    std::vector<std::uint8_t> endless = {iac, sb, opt_com_port, 107};
    endless.insert(endless.end(), max_subnegotiation + 1, 0);
    const std::vector<Case> cases = {
        {"closed by the server",
         [](int c) {
             ::close(c);
             return true;
         },
         "the server closed the connection"},
        {"reset",
         [](int c) {
             reset_connection(c);
             return true;
         },
         "the connection failed: Connection reset by peer"},
        {"too many option commands", sending(flood),
         "the server sent more than 256 option negotiations"},
        {"a subnegotiation too long", sending(endless),
         "the server sent a subnegotiation longer than 64 bytes"},
        {"binary mode refused", sending({iac, wont, opt_binary}),
         "the server refused binary transmission or the com port option"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> go{false};
        TelnetServer server(TelnetServer::kind::negotiates, [&](int fd, int) {
            while (!go && !server.stopping()) {
                std::this_thread::sleep_for(1ms);
            }
            if (c.end(fd)) {
                return true;
            }
            // The port ends the connection itself after a fault; the server waits for that.
            char in[256];
            while (!server.stopping() && ::recv(fd, in, sizeof in, 0) > 0) {
            }
            return false;
        });
        auto device = open(server.url());
        ASSERT_NE(device, nullptr);
        DataReader reader(device->InputStream());
        RemovalLog removals;
        go = true;
        ASSERT_TRUE(removals.wait_for(server.id()));
        EXPECT_EQ(network_survey::removal_reason(server.url()), c.reason);
        // A write after the end fails with the same reason.
        DataWriter writer(device->OutputStream());
        writer.WriteString(u"late\n");
        try {
            result_of(writer.StoreAsync());
            ADD_FAILURE() << "a write after the end succeeded";
        } catch (const hresult_error& e) {
            EXPECT_NE(narrow(e.message()).find(c.reason), std::string::npos) << narrow(e.message());
        }
    }
}

}  // namespace
}  // namespace Corvane::Platform
