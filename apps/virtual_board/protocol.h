#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Corvane::Board {

/// How the board answers the lines it receives.
enum class Mode {
    /// Every line comes back unchanged.
    echo,
    /// A small instrument: it answers a few commands and sends readings of its own.
    sensor,
};

/// One line the board received, and what it answers (nothing for a blank line in sensor mode).
struct Exchange {
    std::string line;
    std::optional<std::string> reply;
};

/// The board's line protocol, apart from any device: bytes from the host go in, answers come out.
/// Lines end with a line feed; carriage returns are dropped wherever they stand, so hosts that
/// end lines with CR LF are understood too. Bytes are passed through as they are (UTF-8 stays
/// UTF-8). Not thread-safe; the board runs it on its one thread.
class Protocol {
  public:
    /// The longest line the board keeps; the rest of a longer line is dropped and the line is
    /// answered with an error, as a small device with a fixed input buffer would.
    static constexpr std::size_t max_line = 1024;

    Protocol(Mode mode, std::string identity);

    /// Feeds bytes received from the host and answers the lines they completed, in order. A line
    /// still open at the end stays buffered for the next call.
    std::vector<Exchange> receive(std::string_view bytes);

    /// The next periodic reading (sensor mode): a deterministic, slowly changing measurement.
    std::string next_reading();

    Mode mode() const noexcept { return mode_; }
    bool led() const noexcept { return led_; }

  private:
    std::optional<std::string> answer(const std::string& line);

    Mode mode_;
    std::string identity_;
    std::string pending_;
    bool overlong_ = false;
    bool led_ = false;
    unsigned long readings_ = 0;
};

}  // namespace Corvane::Board
