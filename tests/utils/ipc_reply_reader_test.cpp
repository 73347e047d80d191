/*
 * Tests IpcReplyReader, which gathers one reply from successive receives. It reports the reply
 * whole when a NUL arrives or when a JSON object, array or string at its start is balanced, and
 * tooLong once the reply passes its cap; until then it reports incomplete. A table feeds each
 * row's receives and checks the state after the last one. It then checks the reply and whether it
 * ended without a NUL, or, for a reply still incomplete, whether the peer's close would complete
 * it. A second test cuts values into pieces of one to three bytes, so the value is cut at every
 * byte offset.
 */
#include "IpcReplyReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using State = IpcReplyReader::State;

std::string nul(const std::string& text)
{
    return text + std::string(1, '\0');
}

const char* stateName(State state)
{
    return state == State::whole ? "whole" : state == State::tooLong ? "tooLong" : "incomplete";
}

struct ReplyCase {
    const char* name;
    std::vector<std::string> receives;
    // When true, one NUL, and any white space before it, counts as the end of the previous reply
    // and is dropped from this one: " \n", NUL, "{}" and a NUL gives "{}" and its NUL.
    bool nulMayFollow;
    size_t cap;
    State state;           // after the last receive
    std::string reply;     // when whole
    bool endedWithoutNul;  // when whole
    bool closeGivesReply;  // when incomplete: the peer's close would end it
};

void PrintTo(const ReplyCase& c, std::ostream* out)
{
    *out << c.name;
}

class ReplyReader : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyReader, EndsAtTheNulOrWhereTheValueIsWhole)
{
    const ReplyCase& c = GetParam();
    IpcReplyReader reader(c.cap, c.nulMayFollow);
    // Starting at incomplete lets the check inside the loop run before the first receive too; it
    // fails as soon as any receive but the last ends the reply.
    State state = State::incomplete;
    for (size_t i = 0; i < c.receives.size(); ++i) {
        ASSERT_STREQ(stateName(state), "incomplete") << "ended before receive " << i;
        state = reader.feed(c.receives[i].data(), c.receives[i].size());
    }
    EXPECT_STREQ(stateName(state), stateName(c.state));
    if (state == State::whole) {
        EXPECT_EQ(std::string(reader.reply().begin(), reader.reply().end()), c.reply);
        EXPECT_EQ(reader.endedWithoutNul(), c.endedWithoutNul);
    }
    if (state == State::incomplete) {
        EXPECT_EQ(reader.closed(), c.closeGivesReply);
    }
}

// Braces and brackets share one depth count, so in {"a":[1} the '}' closes the '[' and depth 1 is
// left. Bytes after the balanced value in the same receive, such as "xx" or the tab, stay in the
// reply. A bare number or literal has no closing mark, so only the peer's close ends it. With cap
// 4, "abcd" and a NUL is whole, while ["abc"] with its 7 bytes is tooLong.
INSTANTIATE_TEST_SUITE_P(
    Table, ReplyReader,
    ::testing::Values(
        ReplyCase{"NulEndsItTheRestIgnored", {nul("{\"a\":1}") + "{\"b\""}, false, 100, State::whole,
                  nul("{\"a\":1}"), false, false},
        ReplyCase{"NulInALaterReceive", {"{\"a\":", nul("1}")}, false, 100, State::whole, nul("{\"a\":1}"), false,
                  false},
        ReplyCase{"ObjectWithoutNul", {"{\"a\":1}"}, false, 100, State::whole, "{\"a\":1}", true, false},
        ReplyCase{"BraceInAString", {"{\"a\":\"}\"", "}"}, false, 100, State::whole, "{\"a\":\"}\"}", true, false},
        ReplyCase{"EscapedQuoteBeforeABrace", {"{\"a\":\"\\\"}\"}"}, false, 100, State::whole, "{\"a\":\"\\\"}\"}",
                  true, false},
        ReplyCase{"EscapedBackslashBeforeTheQuote", {"{\"a\":\"\\\\\"}"}, false, 100, State::whole,
                  "{\"a\":\"\\\\\"}", true, false},
        ReplyCase{"EscapeCutBetweenReceives", {"{\"a\":\"\\", "\"}\"}"}, false, 100, State::whole,
                  "{\"a\":\"\\\"}\"}", true, false},
        ReplyCase{"ArrayOfObjects", {"[{\"a\":1},", "{\"b\":2}]"}, false, 100, State::whole,
                  "[{\"a\":1},{\"b\":2}]", true, false},
        ReplyCase{"BracketsCountedTogether", {"{\"a\":[1}"}, false, 100, State::incomplete, "", false, true},
        ReplyCase{"StringOfBrackets", {"\"}]{\""}, false, 100, State::whole, "\"}]{\"", true, false},
        ReplyCase{"WhiteSpaceAroundIt", {" \n", "{}\t"}, false, 100, State::whole, " \n{}\t", true, false},
        ReplyCase{"MoreAfterTheValue", {"{}xx"}, false, 100, State::whole, "{}xx", true, false},
        ReplyCase{"NumberOnlyAtTheClose", {"4", "2"}, false, 100, State::incomplete, "", false, true},
        ReplyCase{"LiteralOnlyAtTheClose", {"true"}, false, 100, State::incomplete, "", false, true},
        ReplyCase{"OnlyWhiteSpaceIsNoReply", {" \r\n\t"}, false, 100, State::incomplete, "", false, false},
        ReplyCase{"ALoneNulIsAnEmptyReply", {nul("")}, false, 100, State::whole, nul(""), false, false},
        ReplyCase{"TheNulOfTheReplyBefore", {" \n" + nul("") + nul("{}")}, true, 100, State::whole, nul("{}"),
                  false, false},
        ReplyCase{"TheNulOfTheReplyBeforeAlone", {" ", nul(""), "{}"}, true, 100, State::whole, "{}", true, false},
        ReplyCase{"NoNulCameForTheReplyBefore", {"{}"}, true, 100, State::whole, "{}", true, false},
        ReplyCase{"OnlyOneNulBelongsToTheReplyBefore", {nul("") + nul("")}, true, 100, State::whole, nul(""),
                  false, false},
        ReplyCase{"AsLongAsTheCap", {"ab", nul("cd")}, false, 4, State::whole, nul("abcd"), false, false},
        ReplyCase{"BeyondTheCapBeforeItsNul", {"ab", nul("cde")}, false, 4, State::tooLong, "", false, false},
        ReplyCase{"BeyondTheCapWithoutNul", {"[\"a", "bc\"]"}, false, 4, State::tooLong, "", false, false}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

// However the receives cut a value, it is whole at its last byte and not before.
TEST(ReplyReaderPieces, WholeAtTheLastByteWhereverTheReceivesEnd)
{
    // Escaped backslashes and quotes sit beside brackets inside strings, so a reader that
    // misjudged an escape or the end of a string would end the value too early or never.
    const std::vector<std::string> values = {
        R"({"a":[1,{"b":"}]\\\"{["}],"c":{}})",
        R"([{"x":"\u007d"},[[]],"]"])",
        R"("a \"quoted\" }")",
    };
    for (const std::string& value : values) {
        for (size_t piece = 1; piece <= 3; ++piece) {
            IpcReplyReader reader(1024, false);
            State state = State::incomplete;
            size_t at = 0;
            while (at < value.size()) {
                // The last piece is shorter whenever the value's length is not a multiple of
                // piece.
                const size_t size = std::min(piece, value.size() - at);
                ASSERT_STREQ(stateName(state), "incomplete")
                    << value << " in pieces of " << piece << ": ended before byte " << at;
                state = reader.feed(value.data() + at, size);
                at += size;
            }
            EXPECT_STREQ(stateName(state), "whole") << value << " in pieces of " << piece;
            EXPECT_EQ(std::string(reader.reply().begin(), reader.reply().end()), value);
        }
    }
}

} // namespace
