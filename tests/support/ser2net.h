#pragma once

// A real ser2net serving a pseudo-terminal over Telnet Com Port Control on a free local port:
// started with a configuration of the test's own, stopped by its process id. Header-only, used by
// the platform and component tests of network ports.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/tcp_table.h"
#include "tests/support/virtual_ports.h"

namespace Corvane::Testing {

/// A TCP port on 127.0.0.1 that nothing listens on at the moment of the call.
inline int free_local_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
        throw_errno("free local port");
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

/// Whether something listens on 127.0.0.1:port, read from the kernel's table (connecting to
/// find out would itself be a connection to the server).
inline bool listening(int port) {
    const std::string wanted = loopback_end(port);
    for (const auto& row : tcp_rows()) {
        if (row.local == wanted && row.state == "0A") {
            return true;
        }
    }
    return false;
}

/// Whether a connection has 127.0.0.1:port (or any address's port) as its own end: one whose
/// local end the kernel numbered from the range free ports come from. A listening socket, a
/// bound one that is not connected (CLOSE) and the end of a closed connection (TIME_WAIT) do not
/// keep a server from binding the port.
inline bool taken_by_a_connection(int port) {
    const std::string loopback = loopback_end(port);
    const std::string any = any_address_end(port);
    for (const auto& row : tcp_rows()) {
        if ((row.local == loopback || row.local == any) && row.state != "0A" && row.state != "07" &&
            row.state != "06") {
            return true;
        }
    }
    return false;
}

inline std::string network_url(int port) {
    return "rfc2217://127.0.0.1:" + std::to_string(port);
}

/// ser2net serving one pty on a free port of 127.0.0.1, one connection at a time.
class Ser2net {
  public:
    /// With `char_delay` off, ser2net sends what it read at once instead of waiting for a gap of a
    /// few characters' time on the line (its default).
    explicit Ser2net(const PtyPair& pty, bool char_delay = true) {
        char folder[] = "/tmp/corvane-ser2net-XXXXXX";
        if (::mkdtemp(folder) == nullptr) {
            throw_errno("mkdtemp");
        }
        folder_ = folder;
        config_ = folder_ + "/ser2net.yaml";
        try {
            // A port is free only when it is looked at: a connection made meanwhile (another
            // test's, its own end numbered from the same range) may take it before ser2net binds
            // it, and ser2net then runs on without listening. Such a start is made again on
            // another port.
            for (int attempt = 0;; ++attempt) {
                port_ = free_local_port();
                std::ofstream(config_)
                    << "%YAML 1.1\n---\n"
                    << "connection: &board\n"
                    << "  accepter: telnet(rfc2217),tcp,127.0.0.1," << port_ << "\n"
                    << "  connector: serialdev," << pty.slave_path() << ",9600n81,local\n"
                    << "  options:\n"
                    << "    max-connections: 1\n"
                    << "    chardelay: " << (char_delay ? "true" : "false") << "\n";
                if (start() || attempt == 4) {
                    break;
                }
            }
        } catch (...) {
            std::filesystem::remove_all(folder_);
            throw;
        }
        if (pid_ < 0) {
            std::filesystem::remove_all(folder_);
            throw std::runtime_error("ser2net found its port taken at each of five starts");
        }
    }
    ~Ser2net() {
        stop();
        std::filesystem::remove_all(folder_);
    }
    Ser2net(const Ser2net&) = delete;
    Ser2net& operator=(const Ser2net&) = delete;

    int port() const noexcept { return port_; }
    std::string url() const { return network_url(port_); }
    std::u16string id() const { return u16(url()); }

    /// Starts the server on port(); answers false, with the server stopped, when another socket
    /// took the port before the server could listen on it.
    bool start() {
        pid_ = ::fork();
        if (pid_ < 0) {
            throw_errno("fork");
        }
        if (pid_ == 0) {
            // The server ends with the test, however the test ends.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // Its messages (an mDNS service it cannot start, and the like) go to a log of its own.
            const int log =
                ::open((folder_ + "/log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (log >= 0) {
                ::dup2(log, 1);
                ::dup2(log, 2);
            }
            // -n: stay in the foreground, a child of the test; -u: no UUCP lock files.
            ::execlp("ser2net", "ser2net", "-n", "-u", "-c", config_.c_str(), "-P",
                     (folder_ + "/pid").c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!listening(port_)) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("ser2net ended at its start");
            }
            if (taken_by_a_connection(port_) && !listening(port_)) {
                stop();
                return false;
            }
            if (std::chrono::steady_clock::now() > until) {
                // A server that never came up is not left behind.
                stop();
                throw std::runtime_error("ser2net does not listen");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    /// Stops the server by its process id and waits for it to end: its connections close.
    void stop() {
        if (pid_ <= 0) {
            return;
        }
        ::kill(pid_, SIGTERM);
        int status = 0;
        // A server that does not end on SIGTERM (one that never got its port) is killed.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (::waitpid(pid_, &status, WNOHANG) != pid_) {
            if (std::chrono::steady_clock::now() > until) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        pid_ = -1;
    }

  private:
    int port_ = -1;
    pid_t pid_ = -1;
    std::string folder_;
    std::string config_;
};

/// Sets CORVANE_NETWORK_PORTS for the scope of a test.
class NetworkPortsSetting {
  public:
    explicit NetworkPortsSetting(const std::string& value) {
        ::setenv("CORVANE_NETWORK_PORTS", value.c_str(), 1);
    }
    ~NetworkPortsSetting() { ::unsetenv("CORVANE_NETWORK_PORTS"); }
    NetworkPortsSetting(const NetworkPortsSetting&) = delete;
    NetworkPortsSetting& operator=(const NetworkPortsSetting&) = delete;
};

}  // namespace Corvane::Testing
