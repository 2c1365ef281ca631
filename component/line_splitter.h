#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace Corvane {

/// Turns the bytes a device sends into lines: a line feed ends a line and is not part of it,
/// carriage returns are dropped wherever they occur, and every other byte becomes the character
/// of the same value (nothing is decoded). Empty lines are dropped. A line that reaches the
/// length bound ends there, and what follows starts the next line, so that a device that never
/// sends a line feed costs bounded memory and loses nothing.
///
/// Complete lines collect in a batch until it is cleared. The batch's strings keep their storage
/// from one batch to the next (up to a budget), so a steady stream of lines allocates nothing per
/// line. Not thread-safe: one reader at a time.
class line_splitter {
  public:
    /// The longest line, in characters: far beyond any line a device sends to be read by a host,
    /// and small enough that the line (twice that in bytes) costs little memory.
    static constexpr std::size_t default_max_line = std::size_t{1} << 20;

    explicit line_splitter(std::size_t max_line = default_max_line);

    /// Splits the bytes. Lines that end here join the batch when `keep` is true, and are dropped
    /// otherwise; answers how many were dropped. A line not ended yet stays pending, and is kept
    /// or dropped by the call in which it ends.
    std::size_t split(std::span<const std::uint8_t> bytes, bool keep);

    /// The complete lines of the batch, in the order they arrived.
    std::span<const std::u16string> lines() const noexcept { return {slots_.data(), count_}; }

    /// The characters received since the last line ended.
    const std::u16string& pending() const noexcept { return slots_[count_]; }

    /// Empties the batch; the pending line stays pending.
    void clear_lines();

  private:
    void append(const std::uint8_t* begin, const std::uint8_t* end, bool keep,
                std::size_t& dropped);
    void end_line(bool keep, std::size_t& dropped);

    std::size_t max_line_;
    // slots_[0, count_) are the batch's lines; slots_[count_] is the pending line.
    std::vector<std::u16string> slots_;
    std::size_t count_ = 0;
};

}  // namespace Corvane
