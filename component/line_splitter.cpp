#include "component/line_splitter.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace Corvane {

namespace {

// How many characters of storage the batch keeps between batches. Lines of a busy stream reuse
// it, so they allocate nothing; beyond it, storage is released, so that one burst of many long
// lines does not hold its memory for the rest of the connection.
constexpr std::size_t retained_budget = std::size_t{256} << 10;

// Each byte becomes the character of the same value. Blocks of a fixed size, so that the
// compiler vectorises them at -O2 too (its cheapest cost model takes only loops whose count it
// knows), then the rest one at a time. The text and the line never overlap.
char16_t* widen(const std::uint8_t* __restrict begin, const std::uint8_t* end,
                char16_t* __restrict out) {
    constexpr std::size_t block = 32;
    const auto count = static_cast<std::size_t>(end - begin);
    std::size_t i = 0;
    for (; i + block <= count; i += block) {
        for (std::size_t j = 0; j < block; ++j) {
            out[i + j] = static_cast<char16_t>(begin[i + j]);
        }
    }
    for (; i < count; ++i) {
        out[i] = static_cast<char16_t>(begin[i]);
    }
    return out + count;
}

}  // namespace

line_splitter::line_splitter(std::size_t max_line) : max_line_(std::max<std::size_t>(max_line, 1)) {
    slots_.emplace_back();
}

std::size_t line_splitter::split(std::span<const std::uint8_t> bytes, bool keep) {
    std::size_t dropped = 0;
    const std::uint8_t* next = bytes.data();
    const std::uint8_t* const end = next + bytes.size();
    while (next < end) {
        const auto* feed = static_cast<const std::uint8_t*>(
            std::memchr(next, '\n', static_cast<std::size_t>(end - next)));
        append(next, feed ? feed : end, keep, dropped);
        if (!feed) {
            break;
        }
        end_line(keep, dropped);
        next = feed + 1;
    }
    return dropped;
}

void line_splitter::append(const std::uint8_t* begin, const std::uint8_t* end, bool keep,
                           std::size_t& dropped) {
    while (begin < end) {
        std::u16string& line = slots_[count_];
        const std::size_t old_size = line.size();
        const std::size_t take =
            std::min(static_cast<std::size_t>(end - begin), max_line_ - old_size);
        line.resize(old_size + take);
        // Carriage returns are rare: memchr finds each, and the runs between them are widened by
        // a loop with no branch and no dependence between bytes, which the compiler vectorises.
        char16_t* out = line.data() + old_size;
        const std::uint8_t* run = begin;
        const std::uint8_t* const stop = begin + take;
        while (run < stop) {
            const auto* cr = static_cast<const std::uint8_t*>(
                std::memchr(run, '\r', static_cast<std::size_t>(stop - run)));
            const std::uint8_t* const run_end = cr ? cr : stop;
            out = widen(run, run_end, out);
            run = cr ? cr + 1 : stop;
        }
        line.resize(static_cast<std::size_t>(out - line.data()));
        begin = stop;
        if (line.size() == max_line_) {
            end_line(keep, dropped);
        }
    }
}

void line_splitter::end_line(bool keep, std::size_t& dropped) {
    std::u16string& line = slots_[count_];
    if (line.empty()) {
        return;
    }
    if (!keep) {
        line.clear();
        ++dropped;
        return;
    }
    ++count_;
    if (count_ == slots_.size()) {
        slots_.emplace_back();
    }
    slots_[count_].clear();
}

void line_splitter::clear_lines() {
    if (count_ == 0) {
        return;
    }
    // The pending line moves to the front; the storage of the delivered lines is kept for the
    // next batch within the budget.
    std::swap(slots_[0], slots_[count_]);
    std::size_t retained = slots_[0].capacity();
    for (std::size_t i = 1; i <= count_; ++i) {
        std::u16string& slot = slots_[i];
        slot.clear();
        if (retained + slot.capacity() > retained_budget) {
            std::u16string().swap(slot);
        }
        retained += slot.capacity();
    }
    count_ = 0;
}

}  // namespace Corvane
