/*
 * Tests the string helpers of common.h: searching, cutting, trimming, joining and splitting text,
 * quoting paths, the printf-like streamPrintf, UUID generation, command-line splitting and string
 * copies. Most checks are parameter tables whose PrintTo overloads give gtest readable parameter
 * names. streamPrintf is compared with the C library's snprintf. splitCommandLine is compared with
 * bash itself: bashWords runs one bash process over the 400 lines from agreeingLines and reads
 * back each word, and every line's words must match splitCommandLine's.
 */
#include "common.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Declared for bashWords, which hands posix_spawnp a filtered copy of the environment.
extern char** environ;

namespace {

using Words = std::vector<std::string>;

// Brackets each word, so empty words show as "[]" in failure messages.
std::string show(const Words& words)
{
    std::string text = "{";
    for (const auto& w : words)
        text += " [" + w + "]";
    return text + " }";
}

// ------------------------------------------------------------------ contains, eraseFrom, trim, join

TEST(ContainsTest, FindsStringsAndCharacters)
{
    // An empty needle is found in any text, even an empty one, and the character form finds a zero
    // byte.
    EXPECT_TRUE(contains("abc", std::string("bc")));
    EXPECT_FALSE(contains("abc", std::string("cb")));
    EXPECT_TRUE(contains("abc", std::string()));
    EXPECT_TRUE(contains("", std::string()));
    EXPECT_FALSE(contains("", std::string("a")));
    EXPECT_TRUE(contains(std::string("a\0b", 3), '\0'));
    EXPECT_TRUE(contains("abc", 'c'));
    EXPECT_FALSE(contains("abc", 'd'));
}

struct EraseCase {
    const char* text;
    char ch;
    const char* expected;
};

void PrintTo(const EraseCase& c, std::ostream* out)
{
    *out << "[" << c.text << "] at " << c.ch;
}

class EraseFromTest : public ::testing::TestWithParam<EraseCase> {};

// Removes from the first occurrence to the end, in place, so "a$b$c" becomes "a". Without the
// character, the text is unchanged.
TEST_P(EraseFromTest, CutsAtTheFirstOccurrence)
{
    std::string text = GetParam().text;
    eraseFrom(text, GetParam().ch);
    EXPECT_EQ(text, GetParam().expected) << "text " << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Texts, EraseFromTest,
                         ::testing::Values(EraseCase{"abc$def", '$', "abc"}, EraseCase{"abc", '$', "abc"},
                                           EraseCase{"$abc", '$', ""}, EraseCase{"a$b$c", '$', "a"},
                                           EraseCase{"", '$', ""}));

struct TrimCase {
    const char* text;
    const char* characters;
    const char* expected;
};

void PrintTo(const TrimCase& c, std::ostream* out)
{
    *out << "[" << c.text << "] less [" << c.characters << "]";
}

class TrimTest : public ::testing::TestWithParam<TrimCase> {};

// Only characters in the set are removed, and only at the ends: " \ta b\t " with " " keeps its
// tabs. An empty set changes nothing, and text made only of set characters becomes empty. trim
// returns a reference to the string it was given.
TEST_P(TrimTest, RemovesTheSetAtBothEndsOnly)
{
    const TrimCase& c = GetParam();
    std::string text = c.text;
    std::string& result = trim(text, c.characters);
    EXPECT_EQ(&result, &text) << "trim works in place";
    EXPECT_EQ(text, c.expected) << "text [" << c.text << "], set [" << c.characters << "]";
}

INSTANTIATE_TEST_SUITE_P(Texts, TrimTest,
                         ::testing::Values(TrimCase{"  a b  ", " ", "a b"}, TrimCase{"    ", " ", ""},
                                           TrimCase{"", " ", ""}, TrimCase{"\t a \t", " \t", "a"},
                                           TrimCase{" \ta b\t ", " ", "\ta b\t"},
                                           TrimCase{"\t x\ty \t", " \t", "x\ty"}, TrimCase{"abc", " ", "abc"},
                                           TrimCase{"abc", "", "abc"}, TrimCase{"xxaxx", "x", "a"}));

// The separator goes only between parts: no parts give "", and two empty parts with "-" give "-".
TEST(JoinTest, PutsTheSeparatorBetweenParts)
{
    EXPECT_EQ(join({"a", "b", "c"}, ", "), "a, b, c");
    EXPECT_EQ(join({"only"}, ", "), "only");
    EXPECT_EQ(join({}, ", "), "");
    EXPECT_EQ(join({"a", "b"}, ""), "ab");
    EXPECT_EQ(join({"", ""}, "-"), "-");
    EXPECT_EQ(join({"a", ""}, "--"), "a--");
}

// ------------------------------------------------------------------ split

struct SplitCase {
    std::string text;
    std::string delimiter;
    Words expected;
};

void PrintTo(const SplitCase& c, std::ostream* out)
{
    *out << "[" << c.text << "] at [" << c.delimiter << "]";
}

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

// Every piece is kept, empty ones too, so with a non-empty delimiter n matches give n + 1 pieces:
// "" gives one empty piece and "--" at "--" gives two. Matches are taken left to right without
// overlap: "a--b---c" splits at offsets 1 and 4, leaving "-c". An empty delimiter splits into
// single characters. When the delimiter has one character, the character form is checked against
// the same table.
TEST_P(SplitTest, KeepsEveryPiece)
{
    const SplitCase& c = GetParam();
    const Words pieces = split(c.text, c.delimiter);
    EXPECT_EQ(pieces, c.expected) << "actual " << show(pieces);
    if (c.delimiter.size() == 1) {
        const Words byChar = split(c.text, c.delimiter[0]);
        EXPECT_EQ(byChar, c.expected) << "character form, actual " << show(byChar);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SplitTest,
    ::testing::Values(SplitCase{"a b", " ", {"a", "b"}}, SplitCase{"a  b", " ", {"a", "", "b"}},
                      SplitCase{" a", " ", {"", "a"}}, SplitCase{"a ", " ", {"a", ""}}, SplitCase{"", " ", {""}},
                      SplitCase{"a,,b", ",", {"a", "", "b"}},
                      SplitCase{std::string("one\0two\0", 8), std::string(1, '\0'), {"one", "two", ""}},
                      SplitCase{"a--b---c", "--", {"a", "b", "-c"}}, SplitCase{"--", "--", {"", ""}},
                      SplitCase{"abc", "", {"a", "b", "c"}}, SplitCase{"abc", "abcd", {"abc"}}));

// ------------------------------------------------------------------ quotePath

TEST(QuotePathTest, DropsOneLeadingDotSlash)
{
    // Only one leading "./" or ".\" is dropped; "../x" and "." stay as they are. The result is
    // wrapped in double quotes, and each inner double quote gets a backslash before it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"./bin/tool", "\"bin/tool\""}, {".\\tool", "\"tool\""},      {"../x", "\"../x\""},
        {".", "\".\""},                 {"", "\"\""},                 {"././x", "\"./x\""},
        {"/a b/c", "\"/a b/c\""},       {"say \"hi\"", "\"say \\\"hi\\\"\""}};
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(quotePath(path), expected) << "path " << path;
}

// ------------------------------------------------------------------ streamPrintf

struct PrintfCase {
    const char* format;
    const char* written;
    bool throws;
};

void PrintTo(const PrintfCase& c, std::ostream* out)
{
    *out << "[" << c.format << "]";
}

class StreamPrintfTest : public ::testing::TestWithParam<PrintfCase> {};

// Without arguments, "%%" writes one percent sign and any other conversion throws
// std::runtime_error. The text before the conversion is already on the stream: "x%%y%s" leaves
// "x%y", and "50%" leaves "50".
TEST_P(StreamPrintfTest, WritesTheRestOfTheFormat)
{
    const PrintfCase& c = GetParam();
    std::stringstream out;
    if (c.throws) {
        try {
            streamPrintf(out, c.format);
            ADD_FAILURE() << "no exception for " << c.format;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "invalid format string: missing arguments");
        }
    } else {
        EXPECT_NO_THROW(streamPrintf(out, c.format)) << c.format;
    }
    EXPECT_EQ(out.str(), c.written) << "format " << c.format;
}

INSTANTIATE_TEST_SUITE_P(Formats, StreamPrintfTest,
                         ::testing::Values(PrintfCase{"done", "done", false}, PrintfCase{"100%%", "100%", false},
                                           PrintfCase{"", "", false}, PrintfCase{"%%%%", "%%", false},
                                           PrintfCase{"a%d", "a", true}, PrintfCase{"50%", "50", true},
                                           PrintfCase{"x%%y%s", "x%y", true}, PrintfCase{"%", "", true}));

TEST(StreamPrintfTest, AppendsToWhatTheStreamHolds)
{
    std::stringstream out;
    out << "before ";
    // Output is appended after what the stream already holds.
    streamPrintf(out, "after");
    EXPECT_EQ(out.str(), "before after");
}

// The argument-taking members against the C library's printf for the usual conversions.
template <typename T>
void expectLikePrintf(const char* format, T value)
{
    // snprintf into 256 bytes gives the reference text; every result in these tests is far
    // shorter.
    std::stringstream out;
    streamPrintf(out, format, value);
    char expected[256];
    std::snprintf(expected, sizeof expected, format, value);
    EXPECT_EQ(out.str(), expected) << "format [" << format << "]";
}

TEST(StreamPrintfArgumentsTest, FormatsIntegersLikePrintf)
{
    for (const char* format : {"%d", "[%5d]", "[%-5d]", "%05d", "%+d", "% d", "%i", "%x", "%X", "%#x", "%o",
                               "%#o", "%.3d", "n=%d!"}) {
        // INT_MIN is written as -2147483647 - 1 because 2147483648 is not an int literal, so its
        // negation would not be an int.
        for (int value : {0, 7, -42, 255, 2147483647, -2147483647 - 1})
            expectLikePrintf(format, value);
    }
    for (const char* format : {"%u", "%x", "%08X"})
        expectLikePrintf(format, 4000000000u);
    expectLikePrintf("%ld", -1234567890123L);
    expectLikePrintf("%lld", static_cast<long long>(INT64_MIN));
    expectLikePrintf("%llu", static_cast<unsigned long long>(UINT64_MAX));
    expectLikePrintf("%zu", static_cast<size_t>(12345));
    expectLikePrintf("%c", 'Z');
    expectLikePrintf("%3c|", 'q');
}

TEST(StreamPrintfArgumentsTest, FormatsStringsLikePrintf)
{
    for (const char* format : {"%s", "[%10s]", "[%-10s]", "[%.3s]", "<%s>"}) {
        for (const char* value : {"", "word", "with space", "longer than ten"})
            expectLikePrintf(format, value);
    }
    std::stringstream out;
    // %s takes std::string, std::string_view and absl::string_view as well as char pointers, and
    // width applies as with printf: "ab" in %4s gives "  ab".
    streamPrintf(out, "%s and %s, [%4s]", std::string("std::string"), std::string_view("string_view"),
                 absl::string_view("ab"));
    EXPECT_EQ(out.str(), "std::string and string_view, [  ab]");
}

TEST(StreamPrintfArgumentsTest, FormatsFloatingPointLikePrintf)
{
    for (const char* format : {"%f", "%.2f", "%10.3f", "%-10.1f|", "%e", "%.3E", "%g", "%G", "%+.0f", "%a"}) {
        for (double value : {0.0, 1.5, -2.25, 3.14159265358979, 1e-7, 6.02e23, -0.0})
            expectLikePrintf(format, value);
    }
}

TEST(StreamPrintfArgumentsTest, FormatsSeveralArgumentsInOrder)
{
    std::stringstream out;
    // Arguments fill the conversions in order, and "%%" takes none.
    streamPrintf(out, "%s=%d (%.1f%%) %x", "load", 42, 99.5, 255u);
    EXPECT_EQ(out.str(), "load=42 (99.5%) ff");
}

struct BadFormatCase {
    const char* name;
    // call receives the stream; the generic lambdas in the table convert to this std::function.
    std::function<void(std::stringstream&)> call;
    const char* written;
};

void PrintTo(const BadFormatCase& c, std::ostream* out)
{
    *out << c.name;
}

class StreamPrintfBadFormatTest : public ::testing::TestWithParam<BadFormatCase> {};

TEST_P(StreamPrintfBadFormatTest, ThrowsAndKeepsWhatWasWritten)
{
    std::stringstream out;
    // Each error throws std::runtime_error, and what was written before the failing point stays. A
    // surplus argument is found only after the whole format is written ("1;", "text"). A
    // mismatched type, %n, a width taken from the arguments, an unknown conversion and a final "%"
    // throw at the conversion, after its prefix.
    EXPECT_THROW(GetParam().call(out), std::runtime_error);
    EXPECT_EQ(out.str(), GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, StreamPrintfBadFormatTest,
    ::testing::Values(
        BadFormatCase{"MissingArgument", [](auto& out) { streamPrintf(out, "%d and %d", 1); }, "1 and "},
        BadFormatCase{"ArgumentLeftOver", [](auto& out) { streamPrintf(out, "%d;", 1, 2); }, "1;"},
        BadFormatCase{"NoConversionAtAll", [](auto& out) { streamPrintf(out, "text", 1); }, "text"},
        BadFormatCase{"StringForInteger", [](auto& out) { streamPrintf(out, "a%db", "x"); }, "a"},
        BadFormatCase{"IntegerForString", [](auto& out) { streamPrintf(out, "a%sb", 5); }, "a"},
        BadFormatCase{"WritingConversion", [](auto& out) { int n = 0; streamPrintf(out, "a%n", &n); }, "a"},
        BadFormatCase{"WidthFromArguments", [](auto& out) { streamPrintf(out, "a%*d", 3, 4); }, "a"},
        BadFormatCase{"UnknownConversion", [](auto& out) { streamPrintf(out, "a%y", 3); }, "a"},
        BadFormatCase{"PercentAtTheEnd", [](auto& out) { streamPrintf(out, "a%", 3); }, "a"}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ generateUuid

// Groups of 8-4-4-4-12 lower-case hex digits, "4" opening the third, 8, 9, a or b the fourth.
bool hasUuidLayout(const std::string& uuid)
{
    // 36 characters with dashes at 8, 13, 18 and 23 and lower-case hex digits elsewhere; index 14
    // holds the version digit and index 19 the variant digit.
    if (uuid.size() != 36)
        return false;
    for (size_t i = 0; i < uuid.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? uuid[i] != '-' : std::string("0123456789abcdef").find(uuid[i]) == std::string::npos)
            return false;
    }
    return uuid[14] == '4' && std::string("89ab").find(uuid[19]) != std::string::npos;
}

TEST(GenerateUuidTest, LayoutCheckRejectsMisshapenIdentifiers)
{
    // The checker itself is checked first: one good identifier, then a wrong version, a wrong
    // variant, an upper-case digit, a moved dash and one digit short.
    EXPECT_TRUE(hasUuidLayout("0123abcd-ef01-4abc-8def-0123456789ab"));
    for (const char* bad : {"0123abcd-ef01-5abc-8def-0123456789ab", "0123abcd-ef01-4abc-cdef-0123456789ab",
                            "0123ABCD-ef01-4abc-8def-0123456789ab", "0123abcd-ef014-abc-8def-0123456789ab",
                            "0123abcd-ef01-4abc-8def-0123456789a"})
        EXPECT_FALSE(hasUuidLayout(bad)) << bad;
}

TEST(GenerateUuidTest, HasTheVersionFourLayoutAndNeverRepeats)
{
    // Enough identifiers that a generator with only 2^32 states would most likely repeat one.
    constexpr int kThreads = 8;
    // 8 × 16000 = 128000 identifiers. From only 2^32 states, about 128000² / 2^33 ≈ 1.9 repeated
    // pairs would be expected.
    constexpr int kPerThread = 16000;
    std::vector<Words> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread fills only its own vector, so the threads share nothing while generating.
        threads.emplace_back([&made, t] {
            made[t].reserve(kPerThread);
            for (int i = 0; i < kPerThread; ++i)
                made[t].push_back(generateUuid());
        });
    }
    for (auto& thread : threads)
        thread.join();

    std::set<std::string> distinct;
    std::set<char> variants;
    for (const auto& list : made) {
        for (const auto& uuid : list) {
            ASSERT_EQ(uuid.size(), 36u) << uuid;
            ASSERT_TRUE(hasUuidLayout(uuid)) << uuid;
            variants.insert(uuid[19]);
            distinct.insert(uuid);
        }
    }
    EXPECT_EQ(distinct.size(), size_t(kThreads) * kPerThread) << "identifiers repeated";
    // Among 128000 identifiers, each of the four variant digits is expected at least once.
    EXPECT_EQ(variants.size(), 4u) << "every variant digit 8, 9, a, b turns up";
}

// ------------------------------------------------------------------ splitCommandLine

struct CommandLineCase {
    const char* name;
    std::string line;
    Words expected;
};

void PrintTo(const CommandLineCase& c, std::ostream* out)
{
    *out << "[" << c.line << "]";
}

class SplitCommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(SplitCommandLineTest, FollowsItsOwnRules)
{
    const CommandLineCase& c = GetParam();
    const Words words = splitCommandLine(c.line);
    EXPECT_EQ(words, c.expected) << "line [" << c.line << "], actual " << show(words);
}

// The table fixes these rules. Words are cut at each single space, and a tab is ordinary. A quote
// that opens one word and a matching quote that closes a later word join the words between them,
// without the quotes. A quote inside a word stays, and quotes that do not pair up this way stay as
// text (ThreeDoubleQuotes, UnclosedWithEvenCount). A word that is a lone quote becomes empty. "$"
// drops the rest of the line, leaving an empty word in its place. In both cases where all of "#",
// "%", "&", "!" and "?" occur, the result is empty.
INSTANTIATE_TEST_SUITE_P(
    Lines, SplitCommandLineTest,
    ::testing::Values(
        CommandLineCase{"Plain", "ls -l /tmp", {"ls", "-l", "/tmp"}},
        CommandLineCase{"DoubleSpace", "ls  -l", {"ls", "", "-l"}},
        CommandLineCase{"Empty", "", {""}},
        CommandLineCase{"TabIsOrdinary", "a\tb c", {"a\tb", "c"}},
        CommandLineCase{"QuotedWord", "open \"a b.txt\"", {"open", "a b.txt"}},
        CommandLineCase{"SingleQuotedWord", "cat 'x  y'", {"cat", "x  y"}},
        CommandLineCase{"ThreeDoubleQuotes", "say \"a b\" \"c", {"say", "\"a", "b\"", "\"c"}},
        CommandLineCase{"DollarCutsTheRest", "echo x $HOME y", {"echo", "x", ""}},
        CommandLineCase{"DollarInsideQuotes", "echo \"a $b\" c", {"echo", "\"a "}},
        CommandLineCase{"AllPlaceholdersTaken", "a#b%c&d!e? \"f g\"", {}},
        CommandLineCase{"HashTakenPercentUsed", "a#b \"c d\" e", {"a#b", "c d", "e"}},
        CommandLineCase{"HashAndPercentTaken", "#% \"x y\"", {"#%", "x y"}},
        CommandLineCase{"FourTaken", "#%&! \"x y\" ?", {}},
        CommandLineCase{"FourTakenLastFree", "#%&! \"x y\"", {"#%&!", "x y"}},
        CommandLineCase{"ApostropheInAWord", "echo don't \"a b\"", {"echo", "don't", "a b"}},
        CommandLineCase{"QuoteInsideAWordStays", "a\"b c\"d", {"a\"b c\"d"}},
        CommandLineCase{"OtherQuoteInsideStretch", "\"it's here\" 'x", {"it's here", "'x"}},
        CommandLineCase{"LoneQuoteWordBecomesEmpty", "a ' b", {"a", "", "b"}},
        CommandLineCase{"EmptyQuotedWord", "a \"\" b", {"a", "", "b"}},
        CommandLineCase{"OnlyADollar", "$", {""}},
        CommandLineCase{"UnclosedWithEvenCount", "'a \"b' c \"d e", {"a \"b", "c", "\"d e"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The words bash makes of each line, one line after another, in a single run.
std::vector<Words> bashWords(const std::vector<std::string>& lines)
{
    // Each line becomes a printf '%s\0' over its words followed by a printf of a line feed, so
    // bash ends every word with a zero byte and every line with a line feed.
    std::string script;
    for (const auto& line : lines)
        script += "printf '%s\\0' " + line + "; printf '\\n'\n";

    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, the pipe's write end becomes stdout and both original descriptors are closed.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
    char bash[] = "bash", noProfile[] = "--norc", dashC[] = "-c";
    char* argv[] = {bash, noProfile, dashC, script.data(), nullptr};
    // Without BASH_ENV, which a non-interactive bash would source first.
    std::vector<char*> environment;
    for (char** e = environ; *e; ++e) {
        // rfind at position 0 tests whether the entry starts with "BASH_ENV=".
        if (std::string(*e).rfind("BASH_ENV=", 0) != 0)
            environment.push_back(*e);
    }
    environment.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "bash", &actions, nullptr, argv, environment.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end before reading, so read returns 0 once bash exits. Reading
    // everything before waitpid keeps bash from blocking on a full pipe. If spawning failed, read
    // sees end of file at once and the error is thrown afterwards.
    close(pipeFds[1]);
    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, n);
    close(pipeFds[0]);
    if (spawned != 0)
        throw std::runtime_error("cannot start bash");
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("bash failed");

    std::vector<Words> all;
    Words current;
    std::string word;
    // A zero byte ends a word, and a line feed with no word in progress ends a line. A line feed
    // inside a word would be kept as text; the generated lines contain none.
    for (char c : output) {
        if (c == '\0') {
            current.push_back(word);
            word.clear();
        } else if (c == '\n' && word.empty()) {
            all.push_back(current);
            current.clear();
        } else {
            word += c;
        }
    }
    return all;
}

// Lines on which both splitters agree by design: single spaces between words, no "$", no
// backslash, and each quote pair wrapping a whole, non-empty word without the other quote.
// Unquoted words keep to characters that bash takes literally; quoted ones may hold spaces
// and the placeholder candidates "#", "%" and "&", which moves the placeholder.
std::vector<std::string> agreeingLines()
{
    static const std::string plain = "abcXYZ0189-_./,:+=@%";
    static const std::string quoted = "abcXYZ0189-_./,:+=@%  ;&|<>()*[]~#{}";
    std::mt19937 engine(20240305);  // fixed: the same table on every run
    auto pick = [&engine](const std::string& from) { return from[engine() % from.size()]; };

    std::vector<std::string> lines;
    for (int n = 0; n < 400; ++n) {
        std::string line;
        // Each line gets 1 to 6 words of 1 to 8 characters. Kind 0 is unquoted, 1 is wrapped in
        // double quotes, and 2 in apostrophes.
        const int words = 1 + int(engine() % 6);
        for (int w = 0; w < words; ++w) {
            if (w > 0)
                line += ' ';
            const int kind = n < 40 ? 0 : int(engine() % 3);  // the first lines hold no quote at all
            const int length = 1 + int(engine() % 8);
            std::string word;
            if (kind == 0) {
                for (int i = 0; i < length; ++i)
                    word += pick(plain);
            } else {
                const char quote = kind == 1 ? '"' : '\'';
                word += quote;
                for (int i = 0; i < length; ++i)
                    word += pick(quoted);
                word += quote;
            }
            line += word;
        }
        lines.push_back(line);
    }
    return lines;
}

TEST(SplitCommandLineShellTest, AgreesWithBashOnWholeQuotedWords)
{
    const std::vector<std::string> lines = agreeingLines();
    std::vector<Words> expected;
    try {
        expected = bashWords(lines);
    } catch (const std::exception& e) {
        // FAIL returns from the test when bash cannot be started or exits with an error.
        FAIL() << e.what();
    }
    // One entry per line is needed, or the indexing below would run past expected.
    ASSERT_EQ(expected.size(), lines.size());
    int withQuotes = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find_first_of("\"'") != std::string::npos)
            ++withQuotes;
        const Words words = splitCommandLine(lines[i]);
        EXPECT_EQ(words, expected[i]) << "line [" << lines[i] << "]\n  bash " << show(expected[i]) << "\n  ours "
                                      << show(words);
    }
    EXPECT_GT(withQuotes, 300) << "the table holds quoted lines";
}

TEST(CopyStringTest, CopiesEveryByte)
{
    // Covers an empty text, embedded zero bytes and 100000 bytes; both copyString and
    // duplicateString must give back every byte.
    for (const std::string& text : {std::string(), std::string("abc"), std::string("a\0b\0", 4),
                                    std::string(100000, 'x')}) {
        const std::string copy = copyString(text);
        const std::string duplicate = duplicateString(text);
        EXPECT_EQ(copy, text) << "size " << text.size();
        EXPECT_EQ(duplicate, text) << "size " << text.size();
    }
}

} // namespace
