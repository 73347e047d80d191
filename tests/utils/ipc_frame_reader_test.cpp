#include "IpcFrameReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct FrameCase {
    const char* name;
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
    for (const auto& bytes : c.receives)
        whole = reader.feed(bytes.data(), bytes.size(), [&](std::string_view message) { got.emplace_back(message); });
    EXPECT_EQ(got, c.messages);
    EXPECT_EQ(whole, c.whole);
    EXPECT_EQ(reader.pending(), c.pending);
}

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
    ASSERT_TRUE(reader.feed(part.data(), part.size(), [](std::string_view) {}));
    EXPECT_EQ(reader.pending(), part.size());
    reader.reset();
    EXPECT_EQ(reader.pending(), 0u);
    std::vector<std::string> got;
    const std::string next = nul("y");
    ASSERT_TRUE(reader.feed(next.data(), next.size(), [&](std::string_view message) { got.emplace_back(message); }));
    EXPECT_EQ(got, std::vector<std::string>{"y"}) << "nothing of the message before the reset is left";
}

} // namespace
