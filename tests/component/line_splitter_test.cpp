// Received bytes to lines: where lines end, what is dropped, the length bound, and storage that
// lines reuse from one batch to the next.

#include "component/line_splitter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

// Counts the calling thread's allocations, to show where none happen. Replacing the global
// allocation functions is the only way to see them; they apply to the whole test program.
thread_local std::size_t allocations = 0;

void* operator new(std::size_t size) {
    ++allocations;
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}

namespace Corvane {
namespace {

std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::vector<std::u16string> lines_of(const line_splitter& splitter) {
    return {splitter.lines().begin(), splitter.lines().end()};
}

struct Case {
    std::string bytes;
    std::vector<std::u16string> lines;
    std::u16string pending;
};

const Case cases[] = {
    {"abc\n", {u"abc"}, u""},
    {"abc\r\n", {u"abc"}, u""},
    {"a\rb\n", {u"ab"}, u""},
    {"\n\n\r\n\r\r\n", {}, u""},
    {"one\ntwo\r\nthree", {u"one", u"two"}, u"three"},
    {"\xE9\xC3\xA9\n", {u"\u00e9\u00c3\u00a9"}, u""},
    {std::string("a\0b\n\0", 5), {std::u16string(u"a\0b", 3)}, std::u16string(1, u'\0')},
    {"\r", {}, u""},
    {"x\r", {}, u"x"},
};

// The same bytes give the same lines however the stream is cut: whole, in two at every point,
// and one byte at a time.
TEST(LineSplitter, LinesDoNotDependOnWhereTheStreamIsCut) {
    for (const auto& c : cases) {
        std::vector<std::vector<std::string>> cuts{{c.bytes}};
        for (std::size_t at = 1; at < c.bytes.size(); ++at) {
            cuts.push_back({c.bytes.substr(0, at), c.bytes.substr(at)});
        }
        std::vector<std::string> singles;
        for (char byte : c.bytes) {
            singles.emplace_back(1, byte);
        }
        cuts.push_back(singles);
        for (const auto& pieces : cuts) {
            line_splitter splitter;
            for (const auto& piece : pieces) {
                EXPECT_EQ(splitter.split(bytes_of(piece), true), 0u);
            }
            EXPECT_EQ(lines_of(splitter), c.lines) << c.bytes << " in " << pieces.size();
            EXPECT_EQ(splitter.pending(), c.pending) << c.bytes << " in " << pieces.size();
        }
    }
}

TEST(LineSplitter, ALineAtTheBoundEndsThereAndTheRestStartsTheNext) {
    line_splitter splitter(4);
    // Carriage returns are not characters of the line, so they do not count towards the bound.
    splitter.split(bytes_of("abcdefghij\nab\r\r\rcd\nwxyz\nlong"), true);
    EXPECT_EQ(lines_of(splitter),
              (std::vector<std::u16string>{u"abcd", u"efgh", u"ij", u"abcd", u"wxyz", u"long"}));
    EXPECT_EQ(splitter.pending(), u"");
}

TEST(LineSplitter, LinesEndingWhileNotKeptAreDroppedAndCounted) {
    line_splitter splitter;
    EXPECT_EQ(splitter.split(bytes_of("gone\nalso gone\n\nhalf "), false), 2u);
    EXPECT_TRUE(splitter.lines().empty());
    // A line that began while lines were dropped is kept when it ends while they are kept.
    EXPECT_EQ(splitter.split(bytes_of("and end\nnext\n"), true), 0u);
    EXPECT_EQ(lines_of(splitter), (std::vector<std::u16string>{u"half and end", u"next"}));
}

TEST(LineSplitter, ClearingTheBatchKeepsThePendingLine) {
    line_splitter splitter;
    splitter.split(bytes_of("first\nsecond\nthi"), true);
    ASSERT_EQ(splitter.lines().size(), 2u);
    splitter.clear_lines();
    EXPECT_TRUE(splitter.lines().empty());
    EXPECT_EQ(splitter.pending(), u"thi");
    splitter.split(bytes_of("rd\n"), true);
    EXPECT_EQ(lines_of(splitter), std::vector<std::u16string>{u"third"});
}

// A steady stream of lines reuses the storage of earlier batches: once two batches have run,
// splitting and clearing a batch like them allocates nothing.
TEST(LineSplitter, ASteadyStreamAllocatesNothingPerLine) {
    line_splitter splitter;
    std::string batch;
    for (int i = 0; i < 100; ++i) {
        batch += "a line longer than a short string " + std::to_string(i) + "\n";
    }
    for (int round = 0; round < 5; ++round) {
        const auto before = allocations;
        splitter.split(bytes_of(batch), true);
        ASSERT_EQ(splitter.lines().size(), 100u);
        splitter.clear_lines();
        if (round >= 2) {
            EXPECT_EQ(allocations - before, 0u) << "round " << round;
        }
    }
}

}  // namespace
}  // namespace Corvane
