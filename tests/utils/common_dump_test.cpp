/*
 * Tests the byte-formatting helpers of common.h: hexString, md5Hex and the two dumps QHexdump and
 * QChardump, whose output is caught through LogCapture. The dump tests build their expected text
 * from columns (offset, hex groups or raw bytes, filler spaces, printable bytes) using the local
 * helpers, and then spell out a few layouts literally. Each dump is expected as exactly two INFO
 * records: first the function name with a colon, then the whole body. buffer() supplies the input
 * bytes for every dump case, so its line feed and 0xC8 byte appear in every expected layout.
 */
#include "common.h"
#include "common_log_capture.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Each byte becomes two upper-case hex digits and a space, the last byte included, so no bytes
// give "". The 0x0A case shows that the leading zero is kept.
TEST(HexStringTest, WritesEachByteAsTwoUpperCaseDigitsAndASpace)
{
    const std::vector<std::pair<Bytes, std::string>> cases = {
        {{}, ""},
        {{0x80}, "80 "},
        {{0x01, 0xAB, 0xFF}, "01 AB FF "},
        {{0x00, 0x0A, 0x7F}, "00 0A 7F "},
    };
    for (const auto& [bytes, expected] : cases)
        EXPECT_EQ(hexString(bytes.data(), bytes.size()), expected) << "expected " << expected;
}

// One MD5 input with its expected lower-case hex digest. text is a std::string so that inputs
// holding zero bytes keep their full length.
struct DigestCase {
    std::string text;
    const char* digest;
};

// gtest prints parameters through PrintTo. Only the length is shown here, since some inputs hold
// zero bytes.
void PrintTo(const DigestCase& c, std::ostream* out)
{
    *out << c.text.size() << " bytes";
}

class Md5HexTest : public ::testing::TestWithParam<DigestCase> {};

TEST_P(Md5HexTest, MatchesTheReferenceDigest)
{
    EXPECT_EQ(md5Hex(GetParam().text), GetParam().digest) << "input of " << GetParam().text.size() << " bytes";
}

// The test suite of RFC 1321 (appendix A.5), then inputs with zero bytes inside.
INSTANTIATE_TEST_SUITE_P(
    Rfc1321, Md5HexTest,
    ::testing::Values(
        DigestCase{"", "d41d8cd98f00b204e9800998ecf8427e"}, DigestCase{"a", "0cc175b9c0f1b6a831c399e269772661"},
        DigestCase{"abc", "900150983cd24fb0d6963f7d28e17f72"},
        DigestCase{"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        DigestCase{"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        DigestCase{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
                   "d174ab98d277d9f5a5611c2c9f419d9f"},
        DigestCase{"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
                   "57edf4a22be3c955ac49da2e2107b67a"},
        DigestCase{std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b"},
        DigestCase{std::string(1, '\0'), "93b885adfe0da089cdf634904fd59f71"}));

// If md5Hex stopped at the first zero byte, "a\0b" would hash like "a". The second check shows
// that the byte after the zero changes the digest too.
TEST(Md5HexTest, CoversTheBytesAfterAZeroByte)
{
    EXPECT_NE(md5Hex(std::string("a\0b", 3)), md5Hex("a"));
    EXPECT_NE(md5Hex(std::string("a\0b", 3)), md5Hex(std::string("a\0c", 3)));
}

// ------------------------------------------------------------------ dumps

// One dump line, built from its columns: offset, middle column, filler, printable column.
std::string line(const char* offset, const std::string& middle, size_t filler, const std::string& printable)
{
    // The two spaces separate the eight-digit offset from the middle column. filler pads a short
    // last line so that its printable column starts where it does on full lines.
    return std::string(offset) + "  " + middle + std::string(filler, ' ') + printable + "\n";
}

// A test buffer: "ABC..." with a line feed at offset 3 and a byte 0xC8 at offset 5.
Bytes buffer(int length)
{
    // Letters repeat every 26 bytes, so in a 33-byte buffer offset 32 holds 'G'. The line feed and
    // 0xC8 give the printable column two bytes to show as '.', and QChardump's raw column two
    // bytes to pass through unchanged.
    Bytes bytes;
    for (int i = 0; i < length; ++i)
        bytes.push_back(static_cast<unsigned char>('A' + i % 26));
    if (length > 3)
        bytes[3] = 0x0A;
    if (length > 5)
        bytes[5] = 0xC8;
    return bytes;
}

// Three characters per byte, high nibble first, with lower-case digits: 0xC8 gives "c8 ".
std::string hexGroups(const Bytes& bytes, size_t from, size_t n)
{
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (size_t i = from; i < from + n; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
        text += ' ';
    }
    return text;
}

// Copies the bytes unchanged, which is what QChardump's middle column is expected to hold.
std::string raw(const Bytes& bytes, size_t from, size_t n)
{
    return std::string(bytes.begin() + from, bytes.begin() + from + n);
}

// No locale is set here, so std::isprint uses the C locale: both 0x0A and 0xC8 become '.'.
std::string printableOf(const Bytes& bytes, size_t from, size_t n)
{
    std::string text;
    for (size_t i = from; i < from + n; ++i)
        text += std::isprint(bytes[i]) ? char(bytes[i]) : '.';
    return text;
}

// The text that glog hands its sinks: the record without its final line feed.
std::string asLogged(std::string dump)
{
    if (!dump.empty() && dump.back() == '\n')
        dump.pop_back();
    return dump;
}

// The name and ": " come as one record and the whole body as a second. ASSERT_EQ returns from this
// helper only, so the calling test goes on after a wrong record count.
void expectDumpRecords(const LogCapture& log, const char* name, const std::string& dump)
{
    const auto records = log.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].severity, google::GLOG_INFO);
    EXPECT_EQ(records[0].text, std::string(name) + ": ");
    EXPECT_EQ(records[1].severity, google::GLOG_INFO);
    EXPECT_EQ(records[1].text, asLogged(dump));
}

// Expected lines for one input length: hexLines for QHexdump and charLines for QChardump, each
// ending in a line feed.
struct DumpCase {
    int length;
    std::vector<std::string> hexLines;
    std::vector<std::string> charLines;
};

DumpCase dumpCase(int length)
{
    const Bytes b = buffer(length);
    const char* offsets[] = {"00000000", "00000010", "00000020"};
    DumpCase c{length, {}, {}};
    // One line per started block of 16 bytes, so length 0 gives no line and an empty body. A hex
    // line needs 3 filler spaces per missing byte and a raw line needs 1; with 20 bytes the second
    // line holds 4 bytes, giving 36 and 12 spaces. The offsets table covers lengths up to 48.
    for (int k = 0; 16 * k < length; ++k) {
        const size_t from = 16 * k;
        const size_t n = std::min<size_t>(16, length - from);
        c.hexLines.push_back(line(offsets[k], hexGroups(b, from, n), 3 * (16 - n), printableOf(b, from, n)));
        c.charLines.push_back(line(offsets[k], raw(b, from, n), 16 - n, printableOf(b, from, n)));
    }
    return c;
}

class DumpTest : public ::testing::TestWithParam<int> {};

TEST_P(DumpTest, QHexdumpLaysOutSixteenBytesALine)
{
    const DumpCase c = dumpCase(GetParam());
    // Rebuilt here because dumpCase keeps only the expected text, not the bytes.
    const Bytes b = buffer(c.length);
    LogCapture log;
    QHexdump(b.data(), c.length);
    std::string dump;
    for (const auto& l : c.hexLines)
        dump += l;
    expectDumpRecords(log, "QHexdump", dump);
}

TEST_P(DumpTest, QChardumpLaysOutSixteenBytesALine)
{
    const DumpCase c = dumpCase(GetParam());
    const Bytes b = buffer(c.length);
    LogCapture log;
    QChardump(reinterpret_cast<const char*>(b.data()), c.length);
    std::string dump;
    for (const auto& l : c.charLines)
        dump += l;
    expectDumpRecords(log, "QChardump", dump);
}

// 0 gives an empty body, 1 and 17 a lone byte on the last line, 16 one full line, 20 a partial
// second line, and 33 a third line.
INSTANTIATE_TEST_SUITE_P(Lengths, DumpTest, ::testing::Values(0, 1, 16, 17, 20, 33));

// The layouts spelled out, so that the column builder above cannot share a mistake.
TEST(DumpLayoutTest, SeventeenBytesInBothDumps)
{
    // With 17 bytes the second line holds only 'Q': that is 45 = 3 × 15 spaces of hex filler and
    // 15 of raw filler. In the raw line, the line feed and 0xC8 appear as they are.
    const Bytes b = buffer(17);
    {
        LogCapture log;
        QHexdump(b.data(), 17);
        expectDumpRecords(log, "QHexdump",
                          "00000000  41 42 43 0a 45 c8 47 48 49 4a 4b 4c 4d 4e 4f 50 ABC.E.GHIJKLMNOP\n"
                          "00000010  51 " + std::string(45, ' ') + "Q\n");
    }
    {
        LogCapture log;
        QChardump(reinterpret_cast<const char*>(b.data()), 17);
        expectDumpRecords(log, "QChardump",
                          "00000000  ABC\nE\xc8GHIJKLMNOPABC.E.GHIJKLMNOP\n"
                          "00000010  Q" + std::string(15, ' ') + "Q\n");
    }
}

TEST(DumpLayoutTest, TwentyBytesLeaveThirtySixSpacesOfFiller)
{
    const Bytes b = buffer(20);
    LogCapture log;
    QHexdump(b.data(), 20);
    const auto records = log.records();
    ASSERT_EQ(records.size(), 2u);
    // Cuts after the first line feed to get the second line. The record carries no final line
    // feed, so that line ends in "QRST".
    const std::string second = records[1].text.substr(records[1].text.find('\n') + 1);
    EXPECT_EQ(second, "00000010  51 52 53 54 " + std::string(36, ' ') + "QRST");
}

TEST(DumpLayoutTest, ThirdLineStartsAtHexOffsetTwenty)
{
    const Bytes b = buffer(33);
    for (bool hex : {true, false}) {
        LogCapture log;
        if (hex)
            QHexdump(b.data(), 33);
        else
            QChardump(reinterpret_cast<const char*>(b.data()), 33);
        const auto records = log.records();
        ASSERT_EQ(records.size(), 2u);
        const std::string& dump = records[1].text;
        // Searching for a line feed followed by "0000" skips the raw line feed at offset 3, which
        // is followed by "E".
        const auto third = dump.rfind("\n0000");
        ASSERT_NE(third, std::string::npos) << dump;
        EXPECT_EQ(dump.substr(third + 1, 10), "00000020  ") << (hex ? "QHexdump" : "QChardump");
    }
}

TEST(DumpLayoutTest, ANegativeLengthGivesAnEmptyDump)
{
    // A negative length still logs both records, with an empty body.
    const Bytes b = buffer(4);
    LogCapture hexLog;
    QHexdump(b.data(), -5);
    expectDumpRecords(hexLog, "QHexdump", "");
    LogCapture charLog;
    QChardump(reinterpret_cast<const char*>(b.data()), -1);
    expectDumpRecords(charLog, "QChardump", "");
}

} // namespace
