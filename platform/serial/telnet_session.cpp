/*
 * Runs the client's half of a Telnet connection as a state machine fed one byte at a time, so a
 * command cut in two by a socket read resumes at the next call. Received bytes are sorted into
 * plain data for the caller, option commands that may queue a reply, and subnegotiations whose
 * answers are recorded. Requests, replies, data and com port commands share one output queue and
 * leave in the order they were queued. Breaking a bound ends the session for good.
 */
#include "platform/serial/telnet_session.h"

namespace Corvane::Platform::telnet {

session::session() {
    // Marking each request as outstanding lets on_option() take the server's agreement as its
    // answer: DO 44 then moves local_[44] to yes and queues nothing.
    for (const std::uint8_t option : {opt_binary, opt_sga, opt_com_port}) {
        local_[option] = q::want_yes;
        queue_option(will, option);
    }
    for (const std::uint8_t option : {opt_binary, opt_sga}) {
        remote_[option] = q::want_yes;
        queue_option(do_, option);
    }
}

bool session::accept_local(std::uint8_t option) noexcept {
    return option == opt_binary || option == opt_sga || option == opt_com_port;
}

// The server's echo is declined: the board's own bytes are what the host reads.
bool session::accept_remote(std::uint8_t option) noexcept {
    // The com port option is granted on the client's side only, so a server's WILL 44 is answered
    // with DONT 44.
    return option == opt_binary || option == opt_sga;
}

bool session::negotiated() const noexcept {
    // Suppress-go-ahead is requested but not required here.
    return local_[opt_binary] == q::yes && remote_[opt_binary] == q::yes &&
           local_[opt_com_port] == q::yes;
}

void session::queue_option(std::uint8_t verb, std::uint8_t option) {
    output_.insert(output_.end(), {iac, verb, option});
}

bool session::fail(std::string why) {
    state_ = state::failed;
    error_ = std::move(why);
    return false;
}

bool session::receive(const std::uint8_t* bytes, std::size_t size,
                      std::vector<std::uint8_t>& data) {
    // Failure is sticky. Data bytes that preceded the failing one in the same call have already
    // been appended to `data`.
    if (state_ == state::failed) {
        return false;
    }
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t b = bytes[i];
        switch (state_) {
            case state::data:
                if (b == iac) {
                    state_ = state::command;
                } else {
                    data.push_back(b);
                }
                break;
            case state::command:
                if (b == iac) {
                    data.push_back(iac);
                    state_ = state::data;
                } else if (b >= will) {
                    // IAC was handled above, so b is 251 to 254 here: one of the four verbs, with
                    // its option byte still to come.
                    verb_ = b;
                    state_ = state::option;
                } else if (b == sb) {
                    subneg_.clear();
                    state_ = state::subneg;
                } else {
                    // NOP, go-ahead, a stray SE and the other two-byte commands carry nothing
                    // for a serial line.
                    state_ = state::data;
                }
                break;
            case state::option:
                // The count runs over the whole connection and is never reset; the 257th command
                // fails before it is acted on.
                if (++option_commands_ > max_option_commands) {
                    return fail("the server sent more than " + std::to_string(max_option_commands) +
                                " option negotiations");
                }
                on_option(verb_, b);
                state_ = state::data;
                break;
            case state::subneg:
                if (b == iac) {
                    state_ = state::subneg_iac;
                } else if (subneg_.size() >= max_subnegotiation) {
                    return fail("the server sent a subnegotiation longer than " +
                                std::to_string(max_subnegotiation) + " bytes");
                } else {
                    subneg_.push_back(b);
                }
                break;
            case state::subneg_iac:
                if (b == se) {
                    on_subnegotiation();
                    state_ = state::data;
                } else if (b == iac) {
                    // A doubled IAC is stored as one byte and needs its own check, or a run of
                    // such pairs would grow the buffer past the bound.
                    if (subneg_.size() >= max_subnegotiation) {
                        return fail("the server sent a subnegotiation longer than " +
                                    std::to_string(max_subnegotiation) + " bytes");
                    }
                    subneg_.push_back(iac);
                    state_ = state::subneg;
                } else {
                    return fail("the server broke off a subnegotiation");
                }
                break;
            case state::failed:
                return false;
        }
    }
    return true;
}

// Each side's state changes only on a request it can grant or on the end of its own request, so
// that two peers never answer each other in a loop.
void session::on_option(std::uint8_t verb, std::uint8_t option) {
    // WILL and WONT speak of the server's side, DO and DONT of the client's. DO 1 (echo), for
    // example, finds local_[1] at no, is not acceptable and gets WONT 1.
    const bool remote = verb == will || verb == wont;
    const bool enable = verb == will || verb == do_;
    auto& s = remote ? remote_[option] : local_[option];
    const bool acceptable = remote ? accept_remote(option) : accept_local(option);
    const std::uint8_t yes_reply = remote ? do_ : will;
    const std::uint8_t no_reply = remote ? dont : wont;
    if (enable) {
        switch (s) {
            case q::no:
                if (acceptable) {
                    s = q::yes;
                    queue_option(yes_reply, option);
                } else {
                    queue_option(no_reply, option);
                }
                break;
            case q::want_yes:
                s = q::yes;
                break;
            case q::want_no:
                s = q::no;
                break;
            case q::yes:
                break;
        }
        return;
    }
    // Only an option in force is acknowledged when it ends; a refusal of the client's own request
    // needs no reply.
    switch (s) {
        case q::yes:
            s = q::no;
            queue_option(no_reply, option);
            break;
        case q::want_yes:
        case q::want_no:
            s = q::no;
            break;
        case q::no:
            break;
    }
    // Without binary transmission both ways, or without the com port option, the line is not
    // transparent or cannot be set: such a connection is of no use as a serial port.
    if (option == opt_binary || (!remote && option == opt_com_port)) {
        // Stays set even if the server agrees later.
        refused_ = true;
    }
}

void session::on_subnegotiation() {
    if (subneg_.size() < 2 || subneg_[0] != opt_com_port) {
        return;
    }
    const std::uint8_t code = subneg_[1];
    // Codes 101 to 105 pass, giving indexes 1 to 5, which keeps the access to the six-element
    // answers_ in range.
    if (code <= server_offset || code > server_offset + 5) {
        // Notices of line and modem state, flow control and purge answers: not followed.
        return;
    }
    std::uint32_t value = 0;
    // Reads up to four big-endian bytes: 00 01 C2 00 gives 115200. An answer without value bytes
    // records 0 and still counts.
    for (std::size_t i = 2; i < subneg_.size() && i < 6; ++i) {
        value = (value << 8) | subneg_[i];
    }
    auto& a = answers_[code - server_offset];
    a.value = value;
    ++a.count;
}

void session::send_data(const std::uint8_t* bytes, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        output_.push_back(bytes[i]);
        if (bytes[i] == iac) {
            output_.push_back(iac);
        }
    }
}

void session::send_command(com_command command, std::uint32_t value, std::size_t width) {
    output_.insert(output_.end(), {iac, sb, opt_com_port, static_cast<std::uint8_t>(command)});
    // Counting down sends the highest byte first. A width above 4 would shift the 32-bit value by
    // 32 or more, which is undefined.
    for (std::size_t i = width; i-- > 0;) {
        const auto b = static_cast<std::uint8_t>(value >> (8 * i));
        output_.push_back(b);
        if (b == iac) {
            output_.push_back(iac);
        }
    }
    // This IAC stays single because it ends the subnegotiation; a doubled one would be read as a
    // value byte.
    output_.insert(output_.end(), {iac, se});
}

}  // namespace Corvane::Platform::telnet
