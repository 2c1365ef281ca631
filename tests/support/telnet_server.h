#pragma once

// Small TCP servers on 127.0.0.1 that misbehave on purpose, for the network ports' tests: one that
// accepts and stays silent, one that accepts and closes at once, and one that negotiates as
// ser2net does and then runs a script of the test's own on the connection (sends lines and a
// protocol fault, resets, closes). ser2net cannot be made to do any of this. Header-only.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/serial/telnet_session.h"
#include "tests/support/tcp_table.h"
#include "tests/support/virtual_ports.h"

namespace Corvane::Testing {

/// How many connections some servers have open at once, and the most they had.
struct ConnectionTally {
    std::mutex mutex;
    int open = 0;
    int most = 0;
    void opened() {
        std::lock_guard lock(mutex);
        most = std::max(most, ++open);
    }
    void closed() {
        std::lock_guard lock(mutex);
        --open;
    }
    int most_at_once() {
        std::lock_guard lock(mutex);
        return most;
    }
};

/// Sends all of `bytes`, blocking; answers false when the client is gone.
inline bool send_all(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

/// The server's side of a good negotiation, as ser2net answers it: agrees to binary both ways,
/// the com port option and suppress-go-ahead, then answers the client's five line settings as
/// asked. Answers false when the client went away first; adds the bytes it sent to `sent`.
inline bool negotiate_as_ser2net(int c, std::size_t* sent = nullptr) {
    using namespace Platform::telnet;
    const std::vector<std::uint8_t> agreement = {iac, do_,  opt_binary,   iac, will, opt_binary,
                                                 iac, do_,  opt_com_port, iac, do_,  opt_sga,
                                                 iac, will, opt_sga};
    if (!send_all(c, agreement)) {
        return false;
    }
    if (sent != nullptr) {
        *sent += agreement.size();
    }
    std::vector<std::uint8_t> got;
    std::uint8_t in[4096];
    std::size_t settings = 0;
    while (settings < 5) {
        const ssize_t n = ::recv(c, in, sizeof in, 0);
        if (n <= 0) {
            return false;
        }
        got.insert(got.end(), in, in + n);
        settings = 0;
        for (std::size_t i = 0; i + 1 < got.size(); ++i) {
            settings += got[i] == iac && got[i + 1] == sb ? 1 : 0;
        }
    }
    std::vector<std::uint8_t> answers;
    for (std::size_t i = 0; i + 3 < got.size(); ++i) {
        if (got[i] == iac && got[i + 1] == sb) {
            answers.insert(answers.end(),
                           {iac, sb, opt_com_port, static_cast<std::uint8_t>(got[i + 3] + 100)});
            std::size_t k = i + 4;
            while (k + 1 < got.size() && !(got[k] == iac && got[k + 1] == se)) {
                answers.push_back(got[k++]);
            }
            answers.insert(answers.end(), {iac, se});
        }
    }
    if (sent != nullptr) {
        *sent += answers.size();
    }
    return send_all(c, answers);
}

/// Ends a connection with a reset instead of an orderly close.
inline void reset_connection(int c) {
    const linger abort_on_close{1, 0};
    ::setsockopt(c, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    ::close(c);
}

/// The receive and send queues of a TCP socket of this machine's, from the kernel's table
/// (/proc/net/tcp), found by its local and remote ports on 127.0.0.1; nothing when no such
/// socket is connected.
struct SocketQueues {
    std::size_t send = 0;
    std::size_t receive = 0;
};
inline std::optional<SocketQueues> socket_queues(int local_port, int remote_port) {
    const std::string local = loopback_end(local_port);
    const std::string remote = loopback_end(remote_port);
    for (const auto& row : tcp_rows()) {
        // 01 is ESTABLISHED, 08 CLOSE_WAIT: a socket whose peer sent its end is still connected.
        if (row.local == local && row.remote == remote &&
            (row.state == "01" || row.state == "08")) {
            const auto colon = row.queues.find(':');
            SocketQueues q;
            q.send = std::stoul(row.queues.substr(0, colon), nullptr, 16);
            q.receive = std::stoul(row.queues.substr(colon + 1), nullptr, 16);
            return q;
        }
    }
    return std::nullopt;
}

/// How many connected sockets of this machine's lead to 127.0.0.1:port, from the kernel's table:
/// the clients' ends of the server's connections. Each is counted once, by its own address and
/// port: the table can list one socket on more than one row (seen under load, while the other
/// sockets of the machine came and went: one client's socket, the same inode, on three rows).
inline int connections_to(int port) {
    const std::string remote = loopback_end(port);
    std::set<std::string> clients;
    for (const auto& row : tcp_rows()) {
        if (row.remote == remote && row.state == "01") {
            clients.insert(row.local);
        }
    }
    return static_cast<int>(clients.size());
}

/// A server on a free port of 127.0.0.1 that accepts connections one thread of its own serves.
class TelnetServer {
  public:
    enum class kind {
        silent,      ///< accepts every connection and never sends a byte
        closes,      ///< accepts every connection and closes it at once
        negotiates,  ///< negotiates as ser2net, then runs the script on the connection
    };
    /// Runs on the server's thread with the connected socket and the client's port; the server
    /// closes the socket afterwards unless the script answers true (it closed it itself).
    using script = std::function<bool(int fd, int client_port)>;

    explicit TelnetServer(kind k, script s = {}, std::shared_ptr<ConnectionTally> tally = {})
        : kind_(k), script_(std::move(s)), tally_(std::move(tally)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size) != 0 ||
            ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
            throw_errno("listen");
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~TelnetServer() {
        stopping_ = true;
        const char b = 0;
        [[maybe_unused]] const auto ignored = ::write(wake_[1], &b, 1);
        thread_.join();
        for (const int c : connections_) {
            ::close(c);
            if (tally_) {
                tally_->closed();
            }
        }
        ::close(listener_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    TelnetServer(const TelnetServer&) = delete;
    TelnetServer& operator=(const TelnetServer&) = delete;

    int port() const noexcept { return port_; }
    std::string url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }
    std::u16string id() const { return u16(url()); }
    /// The connections accepted so far.
    int accepted() const { return accepted_.load(); }
    /// The bytes the last negotiation sent, before the script ran.
    std::size_t negotiation_bytes() const { return negotiation_bytes_.load(); }
    /// Whether the stop was asked for: a script that waits checks it.
    bool stopping() const { return stopping_.load(); }

  private:
    void serve() {
        for (;;) {
            std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
            for (const int c : connections_) {
                fds.push_back({c, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            if (fds[0].revents != 0) {
                return;
            }
            // A silent server notices the client's close, so that the tally counts only the
            // connections open now.
            for (std::size_t i = 2; i < fds.size(); ++i) {
                if (fds[i].revents == 0) {
                    continue;
                }
                char in[4096];
                const ssize_t n = ::recv(fds[i].fd, in, sizeof in, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN)) {
                    ::close(fds[i].fd);
                    std::erase(connections_, fds[i].fd);
                    if (tally_) {
                        tally_->closed();
                    }
                }
            }
            if (fds[1].revents == 0) {
                continue;
            }
            sockaddr_in peer{};
            socklen_t size = sizeof peer;
            const int c =
                ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
            if (c < 0) {
                continue;
            }
            ++accepted_;
            switch (kind_) {
                case kind::silent:
                    if (tally_) {
                        tally_->opened();
                    }
                    connections_.push_back(c);
                    break;
                case kind::closes:
                    ::close(c);
                    break;
                case kind::negotiates: {
                    // One connection at a time, as ser2net's max-connections: 1.
                    bool closed = false;
                    std::size_t sent = 0;
                    const bool agreed = negotiate_as_ser2net(c, &sent);
                    negotiation_bytes_ = sent;
                    if (agreed && script_) {
                        closed = script_(c, ntohs(peer.sin_port));
                    }
                    if (!closed) {
                        ::close(c);
                    }
                    break;
                }
            }
        }
    }

    kind kind_;
    script script_;
    std::shared_ptr<ConnectionTally> tally_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::vector<int> connections_;
    std::atomic<int> accepted_{0};
    std::atomic<std::size_t> negotiation_bytes_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace Corvane::Testing
