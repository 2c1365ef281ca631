// The bytes a device sends, cut into reads wherever the fuzzer chooses, through the line splitter
// as the read loop drives it: each read split with the registration state of its moment, the
// batch taken and cleared after some reads, and the line begun when reading stops handed over.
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
#include <string>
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

// A line as the model ends it, and whether the read it ended in kept it.
struct ended_line {
    std::u16string text;
    bool kept;
};

// One byte at a time, the rules written out plainly.
class model {
  public:
    explicit model(std::size_t max_line) : max_line_(max_line) {}

    // Answers how many lines ended in these bytes were dropped.
    std::size_t feed(const std::vector<std::uint8_t>& bytes, bool keep) {
        std::size_t dropped = 0;
        for (const std::uint8_t byte : bytes) {
            if (byte == '\n') {
                end(keep, dropped);
            } else if (byte != '\r') {
                pending_.push_back(static_cast<char16_t>(byte));
                if (pending_.size() == max_line_) {
                    end(keep, dropped);
                }
            }
        }
        return dropped;
    }

    const std::vector<std::u16string>& batch() const { return batch_; }
    const std::u16string& pending() const { return pending_; }
    const std::vector<ended_line>& ended() const { return ended_; }
    void clear_batch() { batch_.clear(); }

  private:
    void end(bool keep, std::size_t& dropped) {
        if (pending_.empty()) {
            return;
        }
        ended_.push_back({pending_, keep});
        if (keep) {
            batch_.push_back(pending_);
        } else {
            ++dropped;
        }
        pending_.clear();
    }

    std::size_t max_line_;
    std::u16string pending_;
    std::vector<std::u16string> batch_;
    std::vector<ended_line> ended_;
};

// The whole stream split at once: the lines between line feeds, without carriage returns, each
// cut into pieces of the bound; empty pieces dropped. The last element is what is pending.
std::vector<std::u16string> split_whole(const std::vector<std::uint8_t>& stream,
                                        std::size_t max_line) {
    std::vector<std::u16string> raw(1);
    for (const std::uint8_t byte : stream) {
        if (byte == '\n') {
            raw.emplace_back();
        } else if (byte != '\r') {
            raw.back().push_back(static_cast<char16_t>(byte));
        }
    }
    std::vector<std::u16string> lines;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const std::u16string& line = raw[i];
        const bool last = i + 1 == raw.size();
        std::size_t at = 0;
        // Full pieces end at the bound; the rest ends at the line feed, or is still pending.
        for (; line.size() - at >= max_line; at += max_line) {
            lines.push_back(line.substr(at, max_line));
        }
        if (last) {
            lines.push_back(line.substr(at));
        } else if (at < line.size()) {
            lines.push_back(line.substr(at));
        }
    }
    return lines;
}

void check_batch(const Corvane::line_splitter& splitter, const model& expected) {
    const auto lines = splitter.lines();
    check(lines.size() == expected.batch().size(), "batch size differs from the model");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        check(lines[i] == expected.batch()[i], "a line of the batch differs from the model");
    }
    check(splitter.pending() == expected.pending(), "pending line differs from the model");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    // Mostly small bounds, so that cutting is reached often; sometimes the shipped bound, which
    // the long runs below can reach.
    const bool shipped_bound = input.ConsumeIntegralInRange<int>(0, 7) == 0;
    const std::size_t max_line = shipped_bound ? Corvane::line_splitter::default_max_line
                                               : input.ConsumeIntegralInRange<std::size_t>(1, 40);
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
        check(splitter.pending() == expected.pending(), "clearing changed the pending line");
    };

    // A few megabytes at most: enough to pass the shipped bound, few enough to stay quick.
    constexpr std::size_t max_stream = std::size_t{4} << 20;
    while (input.remaining_bytes() > 0 && stream.size() < max_stream) {
        const auto flags = input.ConsumeIntegral<std::uint8_t>();
        const bool keep = (flags & 0x07) != 0;  // a callback is registered most of the time
        const bool clear = (flags & 0x08) != 0;
        const bool long_run = (flags & 0xF0) == 0xF0;
        std::vector<std::uint8_t> read;
        if (long_run) {
            // A device that sends one byte again and again: past the shipped bound at times.
            const auto byte = input.ConsumeIntegral<std::uint8_t>();
            const auto count = input.ConsumeIntegralInRange<std::size_t>(0, (3u << 20) / 2);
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
    check(delivered == kept_by_model, "delivered lines differ from the model's kept lines");

    // The model against the whole stream split at once.
    std::vector<std::u16string> whole = split_whole(stream, max_line);
    check(whole.back() == expected.pending(), "pending line differs from the whole stream's");
    whole.pop_back();
    std::vector<std::u16string> whole_lines;
    for (auto& line : whole) {
        if (!line.empty()) {
            whole_lines.push_back(std::move(line));
        }
    }
    check(whole_lines.size() == expected.ended().size(), "line count differs from the stream's");
    for (std::size_t i = 0; i < whole_lines.size(); ++i) {
        check(whole_lines[i] == expected.ended()[i].text, "a line differs from the stream's");
    }
    return 0;
}
