#include "platform/serial/network_port.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include <asio/error.hpp>
#include <asio/ip/address.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include "platform/runtime/text.h"
#include "platform/runtime/thread_pool.h"
#include "platform/serial/open_ports.h"

namespace Corvane::Platform {

namespace {

// Received data waiting for the reader, and output waiting for the socket: past these the socket
// is not read (TCP holds the rest back at the server) or the writer waits.
constexpr std::size_t received_bound = 256 * 1024;
constexpr std::size_t output_bound = 64 * 1024;
constexpr std::size_t socket_read_chunk = 16 * 1024;
// A server that just let its previous connection go (a listing's, a closed port's) may still
// refuse the next one for a moment; an opening that the server ends before the negotiation is
// tried again this many times, this long apart, within the opening's bound.
constexpr int open_tries = 3;
constexpr std::chrono::milliseconds retry_pause{100};
// How long close() lets stored output reach the server.
constexpr std::chrono::milliseconds drain_bound{1000};

// The ports this process holds (or is opening): one connection per port, as a local port is held
// exclusively.
struct held_ports {
    std::mutex mutex;
    std::set<std::string> ids;
};
held_ports& held() {
    static auto* instance = new held_ports;
    return *instance;
}
bool reserve(const std::string& id) {
    auto& h = held();
    std::lock_guard lock(h.mutex);
    return h.ids.insert(id).second;
}
void release(const std::string& id) {
    auto& h = held();
    std::lock_guard lock(h.mutex);
    h.ids.erase(id);
}

// The port of an identifier that reserve() took: the reservation is given back when making the
// port fails.
std::shared_ptr<network_port> reserved_port(const std::string& id, network_url url) {
    try {
        return std::make_shared<network_port>(id, std::move(url));
    } catch (...) {
        release(id);
        throw;
    }
}

// Keepalive with short timers, so that a connection whose peer vanished (a pulled cable, a
// machine switched off) fails within seconds instead of the kernel's default two hours; a send
// that stays unacknowledged for as long fails too (TCP_USER_TIMEOUT).
void set_socket_options(int fd) {
    const int on = 1;
    const int idle = 2;
    const int interval = 1;
    const int count = 3;
    const unsigned user_timeout_ms = 5000;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
}

// Opens the socket for a peer close-on-exec from the start, as every descriptor of the library
// is. asio opens its sockets inheritable: a child that the host forks and execs meanwhile would
// keep the connection up after the port closed it, and the server would go on serving a client
// that has gone (one that takes a client at a time would refuse the next).
void open_socket(asio::ip::tcp::socket& socket, const asio::ip::tcp::endpoint& peer,
                 asio::error_code& ec) {
    const auto protocol = peer.protocol();
    const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0) {
        ec.assign(errno, asio::error::get_system_category());
        return;
    }
    socket.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
    }
}

// Resolves only the host name given, and the port as a number: no service lookup.
constexpr auto resolve_flags = asio::ip::resolver_base::numeric_service;

// Why the connections of this process ended, by port: the latest of each, for a host that tells
// its user why a port went away. Bounded: the oldest reasons go first.
constexpr std::size_t removal_reasons_kept = 256;
struct removal_reasons {
    std::mutex mutex;
    std::map<std::string, std::string> by_id;
    std::deque<std::string> order;
};
removal_reasons& reasons() {
    static auto* instance = new removal_reasons;
    return *instance;
}
void record_removal(const std::string& id, const std::string& why) {
    auto& r = reasons();
    std::lock_guard lock(r.mutex);
    if (r.by_id.insert_or_assign(id, why).second) {
        r.order.push_back(id);
        if (r.order.size() > removal_reasons_kept) {
            r.by_id.erase(r.order.front());
            r.order.pop_front();
        }
    }
}

std::string milliseconds(std::chrono::milliseconds bound) {
    return std::to_string(bound.count()) + " ms";
}

}  // namespace

struct network_port::opening {
    std::function<void(std::shared_ptr<network_port> port, std::string why)> done;
    int tries = 0;
    std::chrono::steady_clock::time_point deadline;
    std::chrono::milliseconds bound{0};
    bool resolved = false;   // the host's address is known
    bool connected = false;  // the TCP connection of the current try stands
    bool finished = false;
};

namespace {

// The ports a listing opened, until its open of each takes it over or the hold ends. They stay
// reserved meanwhile, as the listing's open would hold them.
struct parked_ports {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<network_port>> ports;
};
parked_ports& parked() {
    static auto* instance = new parked_ports;
    return *instance;
}

std::shared_ptr<network_port> unpark(const std::string& id) {
    auto& p = parked();
    std::lock_guard lock(p.mutex);
    const auto found = p.ports.find(id);
    if (found == p.ports.end()) {
        return nullptr;
    }
    auto port = std::move(found->second);
    p.ports.erase(found);
    return port;
}

bool is_parked(const std::string& id) {
    auto& p = parked();
    std::lock_guard lock(p.mutex);
    return p.ports.contains(id);
}

void park(const std::string& id, const std::shared_ptr<network_port>& port) {
    {
        auto& p = parked();
        std::lock_guard lock(p.mutex);
        p.ports.insert_or_assign(id, port);
    }
    auto timer = std::make_shared<asio::steady_timer>(reactor_io_context());
    timer->expires_after(network_listing_hold);
    timer->async_wait(
        [timer, id, weak = std::weak_ptr<network_port>(port)](const std::error_code&) {
            std::shared_ptr<network_port> expired;
            {
                auto& p = parked();
                std::lock_guard lock(p.mutex);
                const auto found = p.ports.find(id);
                if (found != p.ports.end() && found->second == weak.lock()) {
                    expired = std::move(found->second);
                    p.ports.erase(found);
                }
            }
            // Nobody took it: the listing ended without opening it (it failed, or was abandoned).
            if (expired) {
                expired->close();
            }
        });
}

}  // namespace

network_port::network_port(std::string id, network_url url)
    : id_(std::move(id)),
      url_(std::move(url)),
      resolver_(reactor_io_context()),
      socket_(reactor_io_context()),
      timer_(reactor_io_context()),
      read_buffer_(socket_read_chunk) {}

network_port::~network_port() {
    close();
}

std::shared_ptr<network_port> network_port::self() {
    return std::static_pointer_cast<network_port>(shared_from_this());
}

void network_port::open(const std::string& id, opened_handler done) {
    if (auto listed = unpark(id)) {
        // A listing opened the port a moment ago for this open: it is handed over as it is.
        auto port = take_over(std::move(listed));
        post_to_worker([done = std::move(done), port = std::move(port)] {
            if (port) {
                open_ports::add(port);
            }
            done(port);
        });
        return;
    }
    auto url = parse_network_url(id);
    if (!url || !reserve(id)) {
        post_to_worker([done = std::move(done)] { done(nullptr); });
        return;
    }
    auto port = reserved_port(id, std::move(*url));
    auto attempt = std::make_shared<opening>();
    attempt->done = [done = std::move(done)](std::shared_ptr<network_port> opened, std::string) {
        if (opened) {
            // Device watchers follow the port from its open on.
            open_ports::add(opened);
        }
        done(std::move(opened));
    };
    attempt->bound = network_connect_bound + network_negotiation_bound;
    attempt->deadline = std::chrono::steady_clock::now() + attempt->bound;
    start_opening(std::move(port), std::move(attempt));
}

void network_port::probe(const std::string& id, std::chrono::steady_clock::time_point start,
                         std::chrono::milliseconds bound,
                         std::function<void(std::string why)> done) {
    if (is_parked(id)) {
        // Another listing opened it a moment ago and keeps it for its own open.
        post_to_worker([done = std::move(done)] { done({}); });
        return;
    }
    auto url = parse_network_url(id);
    if (!url) {
        post_to_worker([done = std::move(done)] { done("not a network port URL"); });
        return;
    }
    if (!reserve(id)) {
        post_to_worker([done = std::move(done)] { done("held by this process already"); });
        return;
    }
    auto port = reserved_port(id, std::move(*url));
    auto attempt = std::make_shared<opening>();
    attempt->done = [done = std::move(done), id](std::shared_ptr<network_port> opened,
                                                 std::string why) {
        if (opened) {
            park(id, opened);
        }
        done(std::move(why));
    };
    attempt->deadline = start + bound;
    attempt->bound = bound;
    {
        std::lock_guard lock(port->mutex_);
        port->parked_ = true;
    }
    start_opening(std::move(port), std::move(attempt));
}

void network_port::start_opening(std::shared_ptr<network_port> port,
                                 std::shared_ptr<opening> attempt) {
    std::lock_guard lock(port->mutex_);
    port->connect(std::move(attempt));
}

std::shared_ptr<network_port> network_port::take_over(std::shared_ptr<network_port> port) {
    {
        std::lock_guard lock(port->mutex_);
        if (!port->closed_ && !port->gone_) {
            port->parked_ = false;
            // What the device sent while the port waited came before this open, as the input a
            // local port discards when it is opened.
            port->received_.clear();
            port->start_read_locked();
            return port;
        }
    }
    // The server ended the connection meanwhile: the port cannot be opened now.
    port->close();
    return nullptr;
}

std::string network_port::removal_reason(const std::string& id) {
    auto& r = reasons();
    std::lock_guard lock(r.mutex);
    const auto found = r.by_id.find(id);
    return found == r.by_id.end() ? std::string() : found->second;
}

void network_port::connect(std::shared_ptr<opening> attempt) {
    ++attempt->tries;
    session_ = telnet::session();
    received_.clear();
    negotiated_ = false;
    settings_sent_ = false;
    gone_ = false;
    attempt->connected = false;
    attempt->resolved = false;
    timer_.expires_at(
        std::min(attempt->deadline, std::chrono::steady_clock::now() + network_connect_bound));
    timer_.async_wait(
        [self = self(), attempt](const std::error_code& ec) { self->on_timeout(attempt, ec); });
    // An address needs no lookup. The resolver looks names up one after another on a thread of
    // its own, so a name whose lookup hangs would hold up every port behind it.
    asio::error_code not_an_address;
    const auto address = asio::ip::make_address(url_.host, not_an_address);
    if (!not_an_address) {
        attempt->resolved = true;
        const asio::ip::tcp::endpoint peer(address, url_.port);
        asio::error_code ec;
        open_socket(socket_, peer, ec);
        if (ec) {
            finish_open(attempt, false, "the connection failed: " + ec.message());
            return;
        }
        socket_.async_connect(peer, [self = self(), attempt](const std::error_code& e) {
            self->on_connected(attempt, e);
        });
        return;
    }
    resolver_.async_resolve(
        url_.host, std::to_string(url_.port), resolve_flags,
        [self = self(), attempt](const std::error_code& ec,
                                 const asio::ip::tcp::resolver::results_type& results) {
            std::lock_guard lock(self->mutex_);
            if (attempt->finished) {
                return;
            }
            attempt->resolved = true;
            if (ec) {
                self->finish_open(attempt, false,
                                  "the host name does not resolve (" + ec.message() + ")");
                return;
            }
            self->connect_to(attempt, results, 0);
        });
}

void network_port::connect_to(std::shared_ptr<opening> attempt,
                              asio::ip::tcp::resolver::results_type endpoints, std::size_t next) {
    // The endpoints are tried in turn, as asio::async_connect tries them, each on a socket of its
    // own; asio's would open them inheritable.
    asio::error_code ec = asio::error::not_found;
    for (; next < endpoints.size(); ++next) {
        asio::error_code ignored;
        socket_.close(ignored);
        const auto peer =
            std::next(endpoints.begin(), static_cast<std::ptrdiff_t>(next))->endpoint();
        open_socket(socket_, peer, ec);
        if (ec) {
            continue;
        }
        socket_.async_connect(
            peer, [self = self(), attempt, endpoints, next](const std::error_code& e) {
                if (e && e != asio::error::operation_aborted && next + 1 < endpoints.size()) {
                    std::lock_guard lock(self->mutex_);
                    if (!attempt->finished && !self->closed_) {
                        self->connect_to(attempt, endpoints, next + 1);
                        return;
                    }
                }
                self->on_connected(attempt, e);
            });
        return;
    }
    finish_open(attempt, false, "the connection failed: " + ec.message());
}

void network_port::on_timeout(std::shared_ptr<opening> attempt, const std::error_code& ec) {
    if (ec == asio::error::operation_aborted) {
        return;
    }
    std::lock_guard lock(mutex_);
    if (!attempt->finished && !opened_) {
        const auto connect_bound = milliseconds(std::min(attempt->bound, network_connect_bound));
        finish_open(attempt, false,
                    attempt->connected
                        ? "the server accepted the connection but did not negotiate the serial "
                          "line within " +
                              milliseconds(attempt->bound)
                    : attempt->resolved
                        ? "the server did not accept a connection within " + connect_bound
                        : "the host name did not resolve within " + connect_bound);
    }
}

void network_port::on_connected(std::shared_ptr<opening> attempt, const std::error_code& ec) {
    std::lock_guard lock(mutex_);
    if (attempt->finished) {
        return;
    }
    if (ec) {
        finish_open(attempt, false, "the connection failed: " + ec.message());
        return;
    }
    attempt->connected = true;
    set_socket_options(socket_.native_handle());
    // The connection stands; the negotiation gets a bound of its own.
    timer_.expires_at(attempt->deadline);
    timer_.async_wait(
        [self = self(), attempt](const std::error_code& e) { self->on_timeout(attempt, e); });
    // The session's opening requests are Telnet options only; nothing else goes out before the
    // server has agreed to them.
    flush_locked();
    start_read_locked();
    pending_open_ = attempt;
}

void network_port::finish_open(std::shared_ptr<opening> attempt, bool opened, std::string why) {
    attempt->finished = true;
    pending_open_.reset();
    asio::error_code ignored;
    timer_.cancel();
    if (opened) {
        opened_ = true;
    } else {
        resolver_.cancel();
        socket_.close(ignored);
        closed_ = true;
        release(id_);
    }
    std::shared_ptr<network_port> port;
    if (opened) {
        port = self();
    }
    // The opener's continuation may run long (it sets the line up, starts a listing's next
    // open): a worker runs it, not the reactor.
    post_to_worker([done = std::move(attempt->done), port = std::move(port), why = std::move(why)] {
        done(port, why);
    });
}

void network_port::start_read_locked() {
    if (reading_ || closed_ || gone_ || received_.size() >= received_bound) {
        return;
    }
    reading_ = true;
    socket_.async_read_some(
        asio::buffer(read_buffer_),
        [self = self()](const std::error_code& ec, std::size_t size) { self->on_read(ec, size); });
}

void network_port::on_read(const std::error_code& ec, std::size_t size) {
    std::vector<waiter> readers;
    std::vector<waiter> hang_ups;
    {
        std::lock_guard lock(mutex_);
        reading_ = false;
        if (closed_ || ec == asio::error::operation_aborted) {
            return;
        }
        auto attempt = pending_open_;
        if (ec) {
            const std::string why = ec == asio::error::eof
                                        ? "the server closed the connection"
                                        : "the connection failed: " + ec.message();
            if (attempt && !opened_) {
                // Ended before the negotiation: perhaps the server still holds a previous
                // connection for a moment. Tried again while the opening's bound allows.
                asio::error_code ignored;
                socket_.close(ignored);
                timer_.cancel();
                if (attempt->tries < open_tries &&
                    std::chrono::steady_clock::now() + retry_pause + network_connect_bound <
                        attempt->deadline) {
                    pending_open_.reset();
                    timer_.expires_after(retry_pause);
                    timer_.async_wait([self = self(), attempt](const std::error_code& e) {
                        if (e == asio::error::operation_aborted) {
                            return;
                        }
                        std::lock_guard l(self->mutex_);
                        if (!attempt->finished && !self->closed_) {
                            self->connect(attempt);
                        }
                    });
                } else {
                    finish_open(attempt, false,
                                "the server ended the connection before negotiating (" +
                                    ec.message() + "; another client may hold the port)");
                }
                return;
            }
            readers = end_locked(why);
            hang_ups = hang_ups_due_locked();
        } else {
            if (!session_.receive(read_buffer_.data(), size, received_)) {
                // A server that floods the negotiation or never ends a subnegotiation is not
                // followed further: the connection ends here.
                const std::string why = session_.error();
                if (attempt && !opened_) {
                    finish_open(attempt, false, why);
                    return;
                }
                readers = end_locked(why);
                hang_ups = hang_ups_due_locked();
                asio::error_code ignored;
                socket_.shutdown(asio::socket_base::shutdown_both, ignored);
            } else if (session_.refused()) {
                const std::string why =
                    "the server refused binary transmission or the com port option";
                if (attempt && !opened_) {
                    finish_open(attempt, false, why);
                    return;
                }
                readers = end_locked(why);
                hang_ups = hang_ups_due_locked();
                asio::error_code ignored;
                socket_.shutdown(asio::socket_base::shutdown_both, ignored);
            } else {
                if (!negotiated_ && session_.negotiated()) {
                    negotiated_ = true;
                    send_line_settings_locked();
                }
                if (attempt && !opened_ && settings_sent_ && line_settings_answered_locked()) {
                    baud_ = session_.last_answer(telnet::com_command::set_baudrate).value;
                    finish_open(attempt, true);
                }
                flush_locked();
                answered_.notify_all();
                if (!received_.empty()) {
                    readers.swap(read_waiters_);
                }
                start_read_locked();
            }
        }
    }
    call(std::move(readers), {});
    call(std::move(hang_ups), {});
}

// The platform's defaults for a newly opened port, as for a local one: 9600 baud, 8 data bits,
// no parity, one stop bit, no flow control.
void network_port::send_line_settings_locked() {
    for (std::size_t i = 0; i < answers_before_.size(); ++i) {
        answers_before_[i] = session_.last_answer(static_cast<telnet::com_command>(i)).count;
    }
    session_.send_command(telnet::com_command::set_baudrate, 9600, 4);
    session_.send_command(telnet::com_command::set_datasize, 8, 1);
    session_.send_command(telnet::com_command::set_parity, telnet::parity_none, 1);
    session_.send_command(telnet::com_command::set_stopsize, telnet::stopsize_1, 1);
    session_.send_command(telnet::com_command::set_control, telnet::control_no_flow, 1);
    settings_sent_ = true;
}

bool network_port::line_settings_answered_locked() const {
    for (const auto command : {telnet::com_command::set_baudrate, telnet::com_command::set_datasize,
                               telnet::com_command::set_parity, telnet::com_command::set_stopsize,
                               telnet::com_command::set_control}) {
        if (session_.last_answer(command).count <=
            answers_before_[static_cast<std::size_t>(command)]) {
            return false;
        }
    }
    return true;
}

void network_port::flush_locked() {
    if (write_pending_ || session_.output().empty() || gone_ || !socket_.is_open()) {
        return;
    }
    writing_.clear();
    writing_.swap(session_.output());
    write_pending_ = true;
    asio::async_write(
        socket_, asio::buffer(writing_),
        [self = self()](const std::error_code& ec, std::size_t) { self->on_written(ec); });
}

void network_port::on_written(const std::error_code& ec) {
    std::vector<waiter> writers;
    std::vector<waiter> readers;
    std::vector<waiter> hang_ups;
    {
        std::lock_guard lock(mutex_);
        write_pending_ = false;
        if (ec) {
            // A write that fails (a reset, the user timeout of a pulled cable) ends the
            // connection as a failed read does; its waiters are told below, outside the lock.
            if (ec != asio::error::operation_aborted && !closed_ && opened_ && !gone_) {
                readers = end_locked("the connection failed: " + ec.message());
                hang_ups = hang_ups_due_locked();
            }
        } else if (closed_) {
            // close() let the stored output go out first.
            if (session_.output().empty()) {
                asio::error_code ignored;
                timer_.cancel();
                socket_.shutdown(asio::socket_base::shutdown_send, ignored);
                socket_.close(ignored);
            } else {
                flush_locked();
            }
            return;
        } else {
            flush_locked();
            if (session_.output().size() < output_bound) {
                writers.swap(write_waiters_);
            }
        }
    }
    call(std::move(writers), {});
    call(std::move(readers), {});
    call(std::move(hang_ups), {});
}

std::vector<network_port::waiter> network_port::end_locked(std::string why) {
    // The first cause is the one kept: a failed write leaves the read to fail after it.
    if (!gone_) {
        gone_ = true;
        gone_reason_ = std::move(why);
        if (opened_ && !parked_) {
            record_removal(id_, gone_reason_);
        }
    }
    answered_.notify_all();
    std::vector<waiter> woken;
    woken.swap(read_waiters_);
    for (auto& w : write_waiters_) {
        woken.push_back(std::move(w));
    }
    write_waiters_.clear();
    return woken;
}

std::vector<network_port::waiter> network_port::hang_ups_due_locked() {
    std::vector<waiter> due;
    if (gone_ && received_.empty()) {
        due.swap(hang_up_waiters_);
    }
    return due;
}

void network_port::post_calls(std::vector<waiter> waiters, const std::error_code& ec) {
    if (!waiters.empty()) {
        asio::post(reactor_io_context(),
                   [waiters = std::move(waiters), ec]() mutable { call(std::move(waiters), ec); });
    }
}

void network_port::call(std::vector<waiter> waiters, const std::error_code& ec) {
    for (auto& w : waiters) {
        w(ec);
    }
}

std::optional<std::uint32_t> network_port::request(telnet::com_command command, std::uint32_t value,
                                                   std::size_t width,
                                                   std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    const auto ended = [&] { return closed_ || gone_; };
    std::optional<std::uint32_t> answer;
    if (!ended()) {
        const auto before = session_.last_answer(command).count;
        session_.send_command(command, value, width);
        flush_locked();
        // The reactor reads the answer; this thread only waits for it, a bounded time.
        answered_.wait_for(lock, bound,
                           [&] { return ended() || session_.last_answer(command).count > before; });
        if (session_.last_answer(command).count > before) {
            answer = session_.last_answer(command).value;
        }
    }
    const bool closed = closed_;
    const bool gone = gone_;
    // The failures are made without the lock: failure() takes it to read the cause.
    lock.unlock();
    if (closed) {
        throw closed_error();
    }
    if (gone) {
        throw failure(EIO, "set the line of");
    }
    return answer;
}

std::uint32_t network_port::baud() const {
    std::lock_guard lock(mutex_);
    if (closed_) {
        throw closed_error();
    }
    return baud_;
}

void network_port::set_baud(std::uint32_t rate) {
    const auto answer = request(telnet::com_command::set_baudrate, rate, 4, network_answer_bound);
    if (!answer) {
        throw hresult_error(
            errc::timed_out,
            to_utf16("The server of " + id_ + " did not answer the request for a line speed of " +
                     std::to_string(rate) + " baud"));
    }
    if (*answer != rate) {
        throw hresult_error(errc::invalid_argument,
                            to_utf16("The device " + id_ + " does not support a line speed of " +
                                     std::to_string(rate) + " baud"));
    }
    std::lock_guard lock(mutex_);
    baud_ = rate;
}

bool network_port::dtr() const {
    std::lock_guard lock(mutex_);
    if (closed_) {
        throw closed_error();
    }
    return dtr_;
}

void network_port::set_dtr(bool on) {
    // A server serving a device without modem lines (a pty) never answers: the setting is then
    // remembered, as a local device without modem lines accepts it.
    request(telnet::com_command::set_control, on ? telnet::control_dtr_on : telnet::control_dtr_off,
            1, network_dtr_answer_bound);
    std::lock_guard lock(mutex_);
    dtr_ = on;
}

void network_port::close() {
    std::vector<waiter> woken;
    std::vector<std::weak_ptr<port_observer>> observers;
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return;
        }
        closed_ = true;
        release(id_);
        woken.swap(read_waiters_);
        for (auto& w : write_waiters_) {
            woken.push_back(std::move(w));
        }
        write_waiters_.clear();
        for (auto& w : hang_up_waiters_) {
            woken.push_back(std::move(w));
        }
        hang_up_waiters_.clear();
        observers.swap(observers_);
        asio::error_code ignored;
        resolver_.cancel();
        // From the destructor (no owner left to keep the port alive while it drains) the
        // connection is closed at once.
        auto alive = weak_from_this().lock();
        if (alive && !gone_ && (write_pending_ || !session_.output().empty())) {
            // Output already stored gets a bounded time to reach the server; then the
            // connection is closed whatever is left.
            flush_locked();
            timer_.expires_after(drain_bound);
            timer_.async_wait([self = std::move(alive)](const std::error_code& ec) {
                if (ec == asio::error::operation_aborted) {
                    return;
                }
                auto* port = static_cast<network_port*>(self.get());
                std::lock_guard l(port->mutex_);
                asio::error_code e;
                port->socket_.close(e);
            });
        } else {
            timer_.cancel();
            socket_.shutdown(asio::socket_base::shutdown_both, ignored);
            socket_.close(ignored);
        }
    }
    // The waiters hear of the close on the reactor, as a closed tty's waits are aborted there.
    post_calls(std::move(woken), asio::error::operation_aborted);
    for (const auto& weak : observers) {
        if (auto observer = weak.lock()) {
            observer->port_closed();
        }
    }
}

bool network_port::is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

ssize_t network_port::read_some(void* buffer, std::size_t size, int& error) {
    std::unique_lock lock(mutex_);
    if (closed_) {
        error = EBADF;
        return -1;
    }
    if (received_.empty()) {
        if (gone_) {
            // The connection ended: a hang-up, as read() answering 0 on a tty. The reader holds
            // every byte that came before it now, so the hang-up is told.
            auto due = hang_ups_due_locked();
            lock.unlock();
            post_calls(std::move(due), {});
            error = 0;
            return 0;
        }
        error = EAGAIN;
        return -1;
    }
    const std::size_t n = std::min(size, received_.size());
    std::memcpy(buffer, received_.data(), n);
    received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(n));
    // Reading resumes once the reader made room.
    start_read_locked();
    error = 0;
    return static_cast<ssize_t>(n);
}

ssize_t network_port::write_some(const void* buffer, std::size_t size, int& error) {
    std::lock_guard lock(mutex_);
    if (closed_) {
        error = EBADF;
        return -1;
    }
    if (gone_) {
        error = EIO;
        return -1;
    }
    if (session_.output().size() >= output_bound) {
        error = EAGAIN;
        return -1;
    }
    const std::size_t n = std::min(size, output_bound - session_.output().size());
    session_.send_data(static_cast<const std::uint8_t*>(buffer), n);
    flush_locked();
    error = 0;
    return static_cast<ssize_t>(n);
}

bool network_port::wait(bool for_writing, std::function<void(const std::error_code&)> handler) {
    std::lock_guard lock(mutex_);
    if (closed_) {
        return false;
    }
    const bool ready =
        gone_ || (for_writing ? session_.output().size() < output_bound : !received_.empty());
    if (ready) {
        if (!for_writing) {
            // A reader that comes back for more after the end has taken what came before it.
            post_calls(hang_ups_due_locked(), {});
        }
        asio::post(reactor_io_context(), [handler = std::move(handler)] { handler({}); });
    } else if (for_writing) {
        write_waiters_.push_back(std::move(handler));
    } else {
        read_waiters_.push_back(std::move(handler));
    }
    return true;
}

bool network_port::attach(std::weak_ptr<port_observer> observer) {
    std::lock_guard lock(mutex_);
    if (closed_) {
        return false;
    }
    std::erase_if(observers_, [](const auto& o) { return o.expired(); });
    observers_.push_back(std::move(observer));
    return true;
}

bool network_port::hung_up() const {
    std::lock_guard lock(mutex_);
    return !closed_ && gone_;
}

bool network_port::wait_hang_up(hang_up_handler handler) {
    std::lock_guard lock(mutex_);
    if (closed_) {
        return false;
    }
    hang_up_waiters_.push_back(std::move(handler));
    post_calls(hang_ups_due_locked(), {});
    return true;
}

hresult_error network_port::closed_error() const {
    return hresult_error(errc::closed, to_utf16("The device " + id_ + " was closed"));
}

hresult_error network_port::failure(int error, std::string_view action) const {
    if (cause_of_errno(error) == errc::device_removed) {
        std::string why;
        {
            std::lock_guard lock(mutex_);
            why = gone_reason_.empty() ? std::strerror(error) : gone_reason_;
        }
        return hresult_error(errc::device_removed,
                             to_utf16("The device is not connected: " + id_ + " (" + why + ")"));
    }
    return errno_error(error, "Cannot " + std::string(action) + " " + id_);
}

}  // namespace Corvane::Platform
