#pragma once

// The client side of a Telnet connection carrying a serial line (Telnet Com Port Control): option
// negotiation, IAC escaping both ways and the com port subnegotiations. No input or output of its
// own: the network port feeds it what the socket received and sends what it queues.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Corvane::Platform::telnet {

inline constexpr std::uint8_t iac = 255;
inline constexpr std::uint8_t dont = 254;
inline constexpr std::uint8_t do_ = 253;
inline constexpr std::uint8_t wont = 252;
inline constexpr std::uint8_t will = 251;
inline constexpr std::uint8_t sb = 250;
inline constexpr std::uint8_t se = 240;

inline constexpr std::uint8_t opt_binary = 0;
inline constexpr std::uint8_t opt_echo = 1;
inline constexpr std::uint8_t opt_sga = 3;
inline constexpr std::uint8_t opt_com_port = 44;

/// The com port commands a client sends; the server answers each with the command plus 100.
enum class com_command : std::uint8_t {
    set_baudrate = 1,
    set_datasize = 2,
    set_parity = 3,
    set_stopsize = 4,
    set_control = 5,
};
inline constexpr std::uint8_t server_offset = 100;

/// Values of SET-PARITY, SET-STOPSIZE and SET-CONTROL used here.
inline constexpr std::uint8_t parity_none = 1;
inline constexpr std::uint8_t stopsize_1 = 1;
inline constexpr std::uint8_t control_no_flow = 1;
inline constexpr std::uint8_t control_dtr_on = 8;
inline constexpr std::uint8_t control_dtr_off = 9;

/// The longest subnegotiation accepted, and the most option commands (WILL, WONT, DO, DONT) a
/// connection may send: a server past either is not followed but disconnected.
inline constexpr std::size_t max_subnegotiation = 64;
inline constexpr std::size_t max_option_commands = 256;

/// One connection's protocol state. Not thread-safe: the owner serialises calls.
class session {
  public:
    /// Queues the client's opening requests: binary both ways, suppress-go-ahead both ways, and
    /// the com port option on the client's side.
    session();

    /// Takes bytes received from the server: appends the data bytes among them to `data` (an
    /// escaped 0xFF as one 0xFF), answers option requests into the output queue and records the
    /// com port answers. Answers false, with error() set, when the server breaks the bounds; the
    /// session then takes nothing more.
    bool receive(const std::uint8_t* bytes, std::size_t size, std::vector<std::uint8_t>& data);

    /// Appends data bytes to the output queue, each 0xFF doubled.
    void send_data(const std::uint8_t* bytes, std::size_t size);
    /// Queues a com port command with its value, big-endian, IAC bytes doubled.
    void send_command(com_command command, std::uint32_t value, std::size_t width);

    /// What is queued for the server; the caller takes it (clears it) when it sends it.
    std::vector<std::uint8_t>& output() noexcept { return output_; }

    /// Whether the negotiation the client asked for is agreed: binary both ways and the com port
    /// option. Answers `refused()` when the server declined one of them.
    bool negotiated() const noexcept;
    bool refused() const noexcept { return refused_; }

    /// The latest answer of the server to a command, and how many answers to it came so far.
    struct answer {
        std::uint32_t value = 0;
        std::uint64_t count = 0;
    };
    answer last_answer(com_command command) const noexcept {
        return answers_[static_cast<std::size_t>(command)];
    }

    /// Why receive() stopped: empty while the server kept the bounds.
    const std::string& error() const noexcept { return error_; }

  private:
    enum class q : std::uint8_t { no, yes, want_yes, want_no };
    enum class state : std::uint8_t { data, command, option, subneg, subneg_iac, failed };

    void on_option(std::uint8_t verb, std::uint8_t option);
    void on_subnegotiation();
    void queue_option(std::uint8_t verb, std::uint8_t option);
    bool fail(std::string why);
    static bool accept_local(std::uint8_t option) noexcept;
    static bool accept_remote(std::uint8_t option) noexcept;

    state state_ = state::data;
    std::uint8_t verb_ = 0;
    std::array<q, 256> local_{};   // options on the client's side (the server says DO / DONT)
    std::array<q, 256> remote_{};  // options on the server's side (the server says WILL / WONT)
    std::vector<std::uint8_t> subneg_;
    std::vector<std::uint8_t> output_;
    std::size_t option_commands_ = 0;
    std::array<answer, 6> answers_{};
    bool refused_ = false;
    std::string error_;
};

}  // namespace Corvane::Platform::telnet
