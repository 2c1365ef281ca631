// The bytes a device sends, cut into reads wherever the fuzzer chooses, through the line splitter
// as the read loop drives it: each read split with the registration state of its moment, the
// batch taken and cleared after some reads, and the line begun when reading stops left pending.
// The lines must be those of a model that takes the stream one byte at a time, and the model's
// lines those of the whole stream split at once: at line feeds, carriage returns dropped, empty
// lines dropped, one character per byte, a line cut where it reaches the bound.
//
// Input: integers (read from the end by FuzzedDataProvider) choose the bound and, for each read,
// its length and flags; the stream's bytes are taken from the front.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "component/line_splitter.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "line splitter: %s\n", what);
    std::abort();
}

void check(bool condition, const char* what) {
    if (!condition) {
        fail(what);
    }
}

// Lines compared whole, not character by character: the fuzzer's coverage hooks on every
// character's comparison would make lines of a megabyte cost milliseconds each.
bool same(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() &&
           std::memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0;
}

// A line as the model ends it, and whether the read it ended in kept it.
struct ended_line {
    std::u16string text;
    bool kept;
};

// The fuzzer's coverage hooks are left out of the model's loops over bytes: their comparisons
// tell the fuzzer nothing about the code under test, and cost milliseconds on a line of a megabyte.
// (Not inlined: inlined into an instrumented caller, they would be instrumented after all.)
#define CORVANE_NO_COVERAGE __attribute__((no_sanitize("coverage"), noinline))

// One byte at a time, the rules written out plainly.
class model {
  public:
    explicit model(std::size_t max_line) : max_line_(max_line), pending_(max_line) {}

    // Answers how many lines ended in these bytes were dropped.
    CORVANE_NO_COVERAGE std::size_t feed(const std::vector<std::uint8_t>& bytes, bool keep) {
        std::size_t dropped = 0;
        for (const std::uint8_t byte : bytes) {
            if (byte == '\n') {
                end(keep, dropped);
            } else if (byte != '\r') {
                pending_[pending_length_++] = static_cast<char16_t>(byte);
                if (pending_length_ == max_line_) {
                    end(keep, dropped);
                }
            }
        }
        return dropped;
    }

    const std::vector<std::u16string>& batch() const { return batch_; }
    std::u16string_view pending() const { return {pending_.data(), pending_length_}; }
    const std::vector<ended_line>& ended() const { return ended_; }
    void clear_batch() { batch_.clear(); }

  private:
    void end(bool keep, std::size_t& dropped) {
        if (pending_length_ == 0) {
            return;
        }
        ended_.push_back({std::u16string(pending()), keep});
        if (keep) {
            batch_.emplace_back(pending());
        } else {
            ++dropped;
        }
        pending_length_ = 0;
    }

    std::size_t max_line_;
    std::vector<char16_t> pending_;
    std::size_t pending_length_ = 0;
    std::vector<std::u16string> batch_;
    std::vector<ended_line> ended_;
};

// One line of the stream, its carriage returns dropped and each byte made a character.
CORVANE_NO_COVERAGE std::u16string without_returns(const std::uint8_t* begin,
                                                   const std::uint8_t* end) {
    std::vector<char16_t> characters(static_cast<std::size_t>(end - begin));
    std::size_t length = 0;
    for (const std::uint8_t* byte = begin; byte != end; ++byte) {
        if (*byte != '\r') {
            characters[length++] = static_cast<char16_t>(*byte);
        }
    }
    return {characters.data(), length};
}

// The whole stream split at once: the lines between line feeds, without carriage returns, each
// cut into pieces of the bound; empty pieces dropped. The last element is what is pending.
std::vector<std::u16string> split_whole(const std::vector<std::uint8_t>& stream,
                                        std::size_t max_line) {
    std::vector<std::u16string> lines;
    const std::uint8_t* next = stream.data();
    const std::uint8_t* const end = next + stream.size();
    while (true) {
        const auto* feed = next == end ? nullptr
                                       : static_cast<const std::uint8_t*>(std::memchr(
                                             next, '\n', static_cast<std::size_t>(end - next)));
        const std::u16string line = without_returns(next, feed ? feed : end);
        // Full pieces end at the bound; the rest ends at the line feed, or is still pending.
        std::size_t at = 0;
        for (; line.size() - at >= max_line; at += max_line) {
            lines.push_back(line.substr(at, max_line));
        }
        if (!feed) {
            lines.push_back(line.substr(at));
            return lines;
        }
        if (at < line.size()) {
            lines.push_back(line.substr(at));
        }
        next = feed + 1;
    }
}

void check_batch(const Corvane::line_splitter& splitter, const model& expected) {
    const auto lines = splitter.lines();
    check(lines.size() == expected.batch().size(), "batch size differs from the model");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        check(same(lines[i], expected.batch()[i]), "a line of the batch differs from the model");
    }
    check(same(splitter.pending(), expected.pending()), "pending line differs from the model");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    // Small bounds, so that cutting is reached often, and now and then one of a page. Not the
    // shipped bound of a megabyte: cutting works alike for every bound, and lines of a megabyte
    // take a tenth of a second each under the fuzzer's hooks, which it would then spend most of
    // its time on (they count as new behaviour: loops of a length not seen before).
    const bool page_bound = input.ConsumeIntegralInRange<int>(0, 15) == 15;
    const std::size_t max_line =
        page_bound ? 4096 : input.ConsumeIntegralInRange<std::size_t>(1, 64);
    Corvane::line_splitter splitter(max_line);
    model expected(max_line);
    std::vector<std::uint8_t> stream;
    std::vector<std::u16string> delivered;

    const auto take_batch = [&] {
        for (const auto& line : splitter.lines()) {
            delivered.push_back(line);
        }
        splitter.clear_lines();
        expected.clear_batch();
        check(splitter.lines().empty(), "batch not empty after clearing");
        check(same(splitter.pending(), expected.pending()), "clearing changed the pending line");
    };

    // Enough to pass the larger bound many times.
    constexpr std::size_t max_stream = std::size_t{64} << 10;
    while (input.remaining_bytes() > 0 && stream.size() < max_stream) {
        const auto flags = input.ConsumeIntegral<std::uint8_t>();
        const bool keep = (flags & 0x07) != 0;  // a callback is registered most of the time
        const bool clear = (flags & 0x08) != 0;
        const bool long_run = (flags & 0xF0) == 0xF0;
        std::vector<std::uint8_t> read;
        if (long_run) {
            // A device that sends one byte again and again, past the bound.
            const auto byte = input.ConsumeIntegral<std::uint8_t>();
            const auto count = input.ConsumeIntegralInRange<std::size_t>(0, max_line + 64);
            read.assign(count, byte);
        } else {
            read =
                input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 300));
        }
        const std::size_t dropped = splitter.split(read, keep);
        check(dropped == expected.feed(read, keep), "dropped count differs from the model");
        stream.insert(stream.end(), read.begin(), read.end());
        check_batch(splitter, expected);
        if (clear) {
            take_batch();
        }
    }
    take_batch();

    // Reading stops: the line begun is handed over as one line.
    std::vector<std::u16string> kept_by_model;
    for (const auto& line : expected.ended()) {
        if (line.kept) {
            kept_by_model.push_back(line.text);
        }
    }
    check(delivered.size() == kept_by_model.size(), "delivered count differs from the model's");
    for (std::size_t i = 0; i < delivered.size(); ++i) {
        check(same(delivered[i], kept_by_model[i]), "a delivered line differs from the model's");
    }

    // The model against the whole stream split at once.
    std::vector<std::u16string> whole = split_whole(stream, max_line);
    check(same(whole.back(), expected.pending()), "pending line differs from the whole stream's");
    whole.pop_back();
    std::vector<std::u16string> whole_lines;
    for (auto& line : whole) {
        if (!line.empty()) {
            whole_lines.push_back(std::move(line));
        }
    }
    check(whole_lines.size() == expected.ended().size(), "line count differs from the stream's");
    for (std::size_t i = 0; i < whole_lines.size(); ++i) {
        check(same(whole_lines[i], expected.ended()[i].text), "a line differs from the stream's");
    }
    return 0;
}
