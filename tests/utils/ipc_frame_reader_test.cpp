/*
 * Tests IpcFrameReader, which cuts received bytes into NUL-ended messages and hands each finished
 * one to a callback. It keeps the unfinished tail and refuses a message longer than its cap or
 * than what a shared IpcFrameBudget has left. Each table row feeds its receives in order, then
 * checks the messages handed on, the last feed's result and the bytes kept. The two single tests
 * follow the kept bytes through reset and through two readers that share one budget.
 */
#include "IpcFrameReader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

struct FrameCase {
    const char* name;
    // Longest message the reader accepts, its NUL not counted: with cap 4, "abcd" and a NUL is
    // whole.
    size_t cap;
    std::vector<std::string> receives;
    std::vector<std::string> messages; // handed on, in order
    bool whole;                        // the last receive stayed within the cap
    size_t pending;                    // bytes kept after the last receive
};

void PrintTo(const FrameCase& c, std::ostream* out)
{
    *out << c.name;
}

std::string nul(const std::string& text)
{
    return text + std::string(1, '\0');
}

class FrameReader : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameReader, HandsOnEachMessageOnceAndWhole)
{
    const FrameCase& c = GetParam();
    IpcFrameReader reader(c.cap);
    std::vector<std::string> got;
    bool whole = true;
    // Each feed overwrites whole, so only the last receive's result is compared; a row with no
    // receives would compare true.
    for (const auto& bytes : c.receives)
        whole = reader.feed(bytes.data(), bytes.size(), [&](std::string_view message) { got.emplace_back(message); });
    EXPECT_EQ(got, c.messages);
    EXPECT_EQ(whole, c.whole);
    EXPECT_EQ(reader.pending(), c.pending);
}

// An empty message between two NULs is still handed on. In OneOverThreeReceives the "f" after the
// NUL is the 1 byte kept. In BeyondTheCapInOneReceive "ok" goes out before "abcde" passes cap 4,
// and "abcde" is dropped even though its NUL came in the same receive.
INSTANTIATE_TEST_SUITE_P(
    Table, FrameReader,
    ::testing::Values(
        FrameCase{"SeveralInOneReceive", 100, {nul("a") + nul("") + nul("bc")}, {"a", "", "bc"}, true, 0},
        FrameCase{"OneOverThreeReceives", 100, {"ab", "cd", "e" + nul("") + "f"}, {"abcde"}, true, 1},
        FrameCase{"NulAloneEndsTheMessageKept", 100, {"abc", nul("")}, {"abc"}, true, 0},
        FrameCase{"AsLongAsTheCapInOneReceive", 4, {nul("abcd")}, {"abcd"}, true, 0},
        FrameCase{"AsLongAsTheCapOverReceives", 4, {"ab", "cd", nul("")}, {"abcd"}, true, 0},
        FrameCase{"BeyondTheCapInOneReceive", 4, {nul("ok") + nul("abcde")}, {"ok"}, false, 0},
        FrameCase{"BeyondTheCapStillArriving", 4, {"abc", "de"}, {}, false, 0},
        FrameCase{"BeyondTheCapWhenItEnds", 4, {"abc", "de" + nul("")}, {}, false, 0}),
    [](const ::testing::TestParamInfo<FrameCase>& info) { return info.param.name; });

TEST(FrameReaderMemory, ResetGivesBackWhatWasKept)
{
    IpcFrameReader reader(1u << 20);
    const std::string part(100000, 'x');
    // 100000 bytes without a NUL fit the 1 MiB cap and are all kept.
    ASSERT_TRUE(reader.feed(part.data(), part.size(), [](std::string_view) {}));
    EXPECT_EQ(reader.pending(), part.size());
    reader.reset();
    EXPECT_EQ(reader.pending(), 0u);
    std::vector<std::string> got;
    const std::string next = nul("y");
    ASSERT_TRUE(reader.feed(next.data(), next.size(), [&](std::string_view message) { got.emplace_back(message); }));
    EXPECT_EQ(got, std::vector<std::string>{"y"}) << "nothing of the message before the reset is left";
}

// Readers that share a budget keep no more than it of their messages still arriving, all together;
// what a message held goes back when it ends, when its reader is reset and when the reader goes.
TEST(FrameReaderBudget, SharedByAllItsReaders)
{
    IpcFrameBudget budget(6);
    const auto none = [](std::string_view) {};
    auto first = std::make_unique<IpcFrameReader>(100, &budget);
    IpcFrameReader second(100, &budget);
    ASSERT_TRUE(first->feed("abcd", 4, none));
    EXPECT_EQ(budget.used(), 4u);
    // first holds 4 of the 6, so the 3 bytes of "xyz" would make 7: none of them is kept or
    // counted.
    EXPECT_FALSE(second.feed("xyz", 3, none)) << "beyond the budget";
    EXPECT_TRUE(second.overBudget());
    EXPECT_EQ(second.pending(), 0u);
    EXPECT_EQ(budget.used(), 4u);
    ASSERT_TRUE(second.feed("xy", 2, none)) << "a new message within what is left";
    EXPECT_FALSE(second.overBudget());
    EXPECT_EQ(budget.used(), 6u);
    std::vector<std::string> got;
    const std::string end = nul("ef") + "g";
    // The NUL ends "abcdef" even with nothing left in the budget, and its 4 bytes come back; only
    // "g" stays held, so second's 2 plus 1 gives 3.
    ASSERT_TRUE(first->feed(end.data(), end.size(), [&](std::string_view message) { got.emplace_back(message); }))
        << "the end of a message always fits";
    EXPECT_EQ(got, std::vector<std::string>{"abcdef"});
    EXPECT_EQ(budget.used(), 3u) << "what the ended message held has come back";
    // first's message would grow to "ghijk", 5 bytes, making 7; the whole message is dropped, "g"
    // included, leaving only second's 2.
    EXPECT_FALSE(first->feed("hijk", 4, none));
    EXPECT_TRUE(first->overBudget());
    EXPECT_EQ(budget.used(), 2u);
    ASSERT_TRUE(first->feed("hi", 2, none));
    EXPECT_EQ(budget.used(), 4u);
    // unique_ptr::reset destroys the first reader, while second.reset() below is the reader's own
    // reset.
    first.reset();
    EXPECT_EQ(budget.used(), 2u) << "a reader that goes gives back what it kept";
    second.reset();
    EXPECT_EQ(budget.used(), 0u);
    IpcFrameReader small(4, &budget);
    // 5 bytes pass cap 4, while the budget, now empty, would allow 6.
    EXPECT_FALSE(small.feed("abcde", 5, none));
    EXPECT_FALSE(small.overBudget()) << "beyond its own cap, not the budget";
}

} // namespace
