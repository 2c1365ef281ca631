#pragma once

// A serial port reached over TCP with Telnet Com Port Control: the socket on the pool's reactor,
// the Telnet session, and the bounded buffers between them and the reader and writer. Only the
// platform's serial and device sources include this header.

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "platform/serial/network_url.h"
#include "platform/serial/serial_port.h"
#include "platform/serial/telnet_session.h"

namespace Corvane::Platform {

/// How long a TCP connection may take before the port counts as unreachable.
inline constexpr std::chrono::milliseconds network_connect_bound{500};
/// How long a listing waits for all the network ports together: each is connected and
/// negotiated at once, and every one that has not answered by then is left out.
inline constexpr std::chrono::milliseconds network_listing_bound{1000};
/// How long a port the listing opened stays open for the listing's own open of it, which hands
/// it over instead of connecting again; past this it is closed.
inline constexpr std::chrono::milliseconds network_listing_hold{2000};
/// How long the Telnet negotiation and the first line settings may take after the connection.
inline constexpr std::chrono::milliseconds network_negotiation_bound{3000};
/// How long a line setting waits for the server's answer, and how long a DTR change does (a
/// server serving a device without modem lines never answers that one).
inline constexpr std::chrono::milliseconds network_answer_bound{2000};
inline constexpr std::chrono::milliseconds network_dtr_answer_bound{200};

class network_port final : public SerialDevice::impl {
  public:
    using opened_handler = std::function<void(std::shared_ptr<SerialDevice::impl> port)>;

    /// Connects to a network port and negotiates the serial line (binary both ways, the com port
    /// option, 9600 baud 8N1 without flow control). `done` runs once, on a worker, with the
    /// open port, or with null when the identifier is malformed (nothing is connected then), the
    /// port is held already by this process, the server is unreachable or refuses, or the
    /// negotiation fails or outlasts its bound. A port that a listing opened a moment ago for
    /// this open (probe) is handed over as it is, or answers null when its server ended it since.
    static void open(const std::string& id, opened_handler done);

    /// A listing's try of a port: connects and negotiates as open() does, but within `bound` of
    /// `start` (one deadline for all the ports of a listing). `done` runs once, on a worker,
    /// with nothing when the port opened, or why it did not ("the connection failed:
    /// Connection refused"). The port opened is kept for network_listing_hold, so that the open
    /// the listing makes next takes it over without connecting again; it counts as held
    /// meanwhile.
    static void probe(const std::string& id, std::chrono::steady_clock::time_point start,
                      std::chrono::milliseconds bound, std::function<void(std::string why)> done);

    /// Why the last connection of this process to the port ended other than by its owner's
    /// close ("the server closed the connection"), or nothing when none did.
    static std::string removal_reason(const std::string& id);

    network_port(std::string id, network_url url);
    ~network_port() override;
    network_port(const network_port&) = delete;
    network_port& operator=(const network_port&) = delete;

    const std::string& node() const noexcept override { return id_; }
    std::uint32_t baud() const override;
    void set_baud(std::uint32_t rate) override;
    bool dtr() const override;
    void set_dtr(bool on) override;
    void close() override;
    bool is_closed() const override;
    ssize_t read_some(void* buffer, std::size_t size, int& error) override;
    ssize_t write_some(const void* buffer, std::size_t size, int& error) override;
    bool wait(bool for_writing, std::function<void(const std::error_code&)> handler) override;
    bool attach(std::weak_ptr<port_observer> observer) override;
    void mark_gone() noexcept override {}
    const std::string& opened_path() const noexcept override { return id_; }
    dev_t device_number() const noexcept override { return 0; }
    bool hung_up() const override;
    bool still_present() const override { return !is_closed() && !hung_up(); }
    /// As for any port, but the hang-up is told only once the bytes that came before the end of
    /// the connection have been read (a read answering 0, or a reader waiting again), so that a
    /// reader holds them first; a port nobody reads tells it when it is closed (aborted).
    bool wait_hang_up(hang_up_handler handler) override;
    hresult_error closed_error() const override;
    hresult_error failure(int error, std::string_view action) const override;

  private:
    using waiter = std::function<void(const std::error_code&)>;
    struct opening;

    std::shared_ptr<network_port> self();
    void connect(std::shared_ptr<opening> attempt);
    // Under mutex_: connects to the endpoints a lookup answered, from `next` on.
    void connect_to(std::shared_ptr<opening> attempt,
                    asio::ip::tcp::resolver::results_type endpoints, std::size_t next);
    void on_connected(std::shared_ptr<opening> attempt, const std::error_code& ec);
    void on_timeout(std::shared_ptr<opening> attempt, const std::error_code& ec);
    // Ends an opening: opened, or not with `why`.
    void finish_open(std::shared_ptr<opening> attempt, bool opened, std::string why = {});
    static void start_opening(std::shared_ptr<network_port> port, std::shared_ptr<opening> attempt);
    // Hands a port a listing opened to the open that follows; null when it ended meanwhile.
    static std::shared_ptr<network_port> take_over(std::shared_ptr<network_port> port);
    void start_read_locked();
    void on_read(const std::error_code& ec, std::size_t size);
    void flush_locked();
    void on_written(const std::error_code& ec);
    // The connection ended (closed by the server, failed, or the server broke the protocol):
    // wakes the readers and writers waiting. Answers the waiters to call, outside the lock.
    std::vector<waiter> end_locked(std::string why);
    // The hang-up waiters to tell now: once the connection ended and the bytes that came before
    // its end have been taken, so that a reader holds them before anyone hears of the hang-up.
    std::vector<waiter> hang_ups_due_locked();
    static void post_calls(std::vector<waiter> waiters, const std::error_code& ec);
    void send_line_settings_locked();
    bool line_settings_answered_locked() const;
    // Sends a com port command and waits a bounded time for the server's answer to it.
    std::optional<std::uint32_t> request(telnet::com_command command, std::uint32_t value,
                                         std::size_t width, std::chrono::milliseconds bound);
    static void call(std::vector<waiter> waiters, const std::error_code& ec);

    const std::string id_;
    const network_url url_;
    mutable std::mutex mutex_;
    std::condition_variable answered_;
    asio::ip::tcp::resolver resolver_;
    asio::ip::tcp::socket socket_;
    asio::steady_timer timer_;
    telnet::session session_;
    std::vector<std::uint8_t> received_;  // data bytes not read yet
    std::vector<std::uint8_t> read_buffer_;
    std::vector<std::uint8_t> writing_;  // what the socket is sending now
    bool reading_ = false;
    bool write_pending_ = false;
    bool negotiated_ = false;
    bool settings_sent_ = false;
    bool opened_ = false;
    bool closed_ = false;
    bool gone_ = false;
    bool parked_ = false;  // opened by a listing, waiting for its open
    std::string gone_reason_;
    std::array<std::uint64_t, 6> answers_before_{};
    std::uint32_t baud_ = 9600;
    bool dtr_ = false;
    std::vector<waiter> read_waiters_;
    std::vector<waiter> write_waiters_;
    std::vector<waiter> hang_up_waiters_;
    std::vector<std::weak_ptr<port_observer>> observers_;
    std::shared_ptr<opening> pending_open_;  // the opening under way, until it ends
};

}  // namespace Corvane::Platform
