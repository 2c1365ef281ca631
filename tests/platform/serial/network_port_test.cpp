// Network ports against a real ser2net serving a pty: listing, connecting, the line settings as
// the pty sees them, every byte both ways, the end of the connection as a removal, and the
// refusals: a port nobody serves, a server that never answers, a malformed identifier.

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
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/devices/device_information.h"
#include "platform/devices/device_watcher.h"
#include "platform/serial/data_reader.h"
#include "platform/serial/serial_device.h"
#include "platform/serial/serial_port.h"
#include "tests/support/await.h"
#include "tests/support/eventually.h"
#include "tests/support/rerun.h"
#include "tests/support/ser2net.h"
#include "tests/support/virtual_ports.h"

namespace Corvane::Platform {
namespace {

using Testing::eventually;
using Testing::narrow;
using Testing::result_of;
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

}  // namespace
}  // namespace Corvane::Platform
