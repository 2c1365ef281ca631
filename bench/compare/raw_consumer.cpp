// The comparison's floor: the least a program can do with a serial port. epoll waits for
// readability, read() fills one buffer, memchr finds the line feeds; writes are plain write()
// calls. No library of ours is linked, so its CPU time and resident set are the floor's alone.

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "polled_figures.h"

namespace {

using namespace Corvane::Compare;
namespace Polled = Corvane::Compare::Polled;

[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

/// An open port in raw mode, and an epoll set waiting for it to become readable.
class Port {
  public:
    explicit Port(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) {
            fail("open");
        }
        termios t{};
        if (::tcgetattr(fd_, &t) != 0) {
            fail("tcgetattr");
        }
        ::cfmakeraw(&t);
        ::cfsetspeed(&t, B115200);
        t.c_cflag |= CLOCAL | CREAD;
        if (::tcsetattr(fd_, TCSANOW, &t) != 0) {
            fail("tcsetattr");
        }
        ::tcflush(fd_, TCIFLUSH);
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event e{};
        e.events = EPOLLIN;
        if (epoll_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd_, &e) != 0) {
            fail("epoll");
        }
    }
    ~Port() {
        ::close(epoll_);
        ::close(fd_);
    }
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    /// Waits up to `ms` milliseconds for input; answers whether there is some.
    bool wait(int ms) {
        epoll_event e{};
        const int n = ::epoll_wait(epoll_, &e, 1, ms);
        if (n < 0 && errno != EINTR) {
            fail("epoll_wait");
        }
        return n > 0;
    }

    /// Reads what is there into `into`; answers the byte count, 0 when nothing is there.
    std::size_t read(char* into, std::size_t room) {
        const ssize_t n = ::read(fd_, into, room);
        if (n > 0) {
            return static_cast<std::size_t>(n);
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            fail("read");
        }
        return 0;
    }

    /// Writes every byte, waiting for room when the kernel's buffer is full.
    void write_all(const char* bytes, std::size_t size) {
        while (size > 0) {
            const ssize_t n = ::write(fd_, bytes, size);
            if (n > 0) {
                bytes += n;
                size -= static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EAGAIN) {
                pollfd p{fd_, POLLOUT, 0};
                ::poll(&p, 1, 1000);
            } else if (n < 0 && errno != EINTR) {
                fail("write");
            }
        }
    }

    int fd() const { return fd_; }

  private:
    int fd_ = -1;
    int epoll_ = -1;
};

// The direct floor of a listing: per port, what opening a serial port exclusively and putting
// it into raw mode costs, and restoring it and closing it again.
void list(const Arguments& a) {
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(a.port)) {
        entries.push_back(entry.path().string());
    }
    ready_and_wait_for_go();
    const long repeats = a.count(0);
    std::vector<double> per_listing;
    for (long r = 0; r <= repeats; ++r) {
        const auto start = Clock::now();
        long opened = 0;
        for (const auto& entry : std::filesystem::directory_iterator(a.port)) {
            const int fd = ::open(entry.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            termios saved{};
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::ioctl(fd, TIOCEXCL) == 0 &&
                ::tcgetattr(fd, &saved) == 0) {
                termios line = saved;
                ::cfmakeraw(&line);
                ::cfsetspeed(&line, B9600);
                line.c_cflag |= CLOCAL | CREAD;
                if (::tcsetattr(fd, TCSANOW, &line) == 0) {
                    ++opened;
                }
                ::tcsetattr(fd, TCSANOW, &saved);
                ::ioctl(fd, TIOCNXCL);
            }
            ::close(fd);
        }
        // The first round warms the caches and is not counted.
        if (r > 0) {
            per_listing.push_back(seconds_since(start) * 1e6);
        }
        if (opened != static_cast<long>(entries.size())) {
            throw std::runtime_error("a port of the folder did not open");
        }
    }
    Result()
        .set("ports", static_cast<double>(entries.size()))
        .set("listing_us", percentile(per_listing, 50))
        .print();
}

// One epoll loop over every port of the folder: each wake-up reads the ports that are ready, each
// with its own line splitter.
void many(const Arguments& a) {
    std::vector<std::unique_ptr<Port>> ports;
    for (const auto& entry : std::filesystem::directory_iterator(a.port)) {
        ports.push_back(std::make_unique<Port>(entry.path().string()));
    }
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) {
        fail("epoll_create1");
    }
    for (std::size_t i = 0; i < ports.size(); ++i) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = i;
        if (::epoll_ctl(epoll, EPOLL_CTL_ADD, ports[i]->fd(), &e) != 0) {
            fail("epoll_ctl");
        }
    }
    std::vector<LineSplitter> splitters(ports.size());
    ManyTally tally(static_cast<std::size_t>(a.count(0)), ports.size());
    const auto span = std::chrono::duration_cast<Clock::duration>(a.cap(1));
    ready_and_wait_for_go();
    std::vector<epoll_event> ready(ports.size());
    while (!tally.over(span)) {
        const int n = ::epoll_wait(epoll, ready.data(), static_cast<int>(ready.size()), 1000);
        if (n < 0 && errno != EINTR) {
            fail("epoll_wait");
        }
        for (int r = 0; r < n; ++r) {
            const auto i = static_cast<std::size_t>(ready[static_cast<std::size_t>(r)].data.u64);
            splitters[i].pump(*ports[i],
                              [&](const char*, std::size_t size) { tally.add(i, size + 1); });
        }
    }
    ::close(epoll);
    tally.print();
}

}  // namespace

int main(int argc, char** argv) {
    return Corvane::Compare::consumer_main(argc, argv, "raw",
                                           {Polled::lines<Port>, Polled::echo<Port>,
                                            Polled::write<Port>, Polled::idle<Port>, list, many});
}
