/*
 * Turns bytes into text for logs and identifiers. hexString and md5Hex return strings, while
 * QHexdump and QChardump build a dump with dumpLines and log it at INFO as two records, a header
 * and the dump itself. dumpLines walks the data sixteen bytes at a time and writes, for each line,
 * an offset, a column supplied by the caller's lambda, and a printable column.
 */
#include "common.h"

#include <absl/strings/str_format.h>
#include <glog/logging.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <sstream>

std::string hexString(const unsigned char* data, size_t length)
{
    std::string text;
    // Each byte takes three characters, so the string never reallocates.
    text.reserve(length * 3);
    for (size_t i = 0; i < length; ++i)
        absl::StrAppendFormat(&text, "%02X ", static_cast<unsigned>(data[i]));
    return text;
}

std::string md5Hex(const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // The size check confirms exactly 16 digest bytes before 32 hex digits are written.
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr) != 1 || size != 16) {
        // Only a libcrypto without MD5 (a FIPS-only set-up) ends here.
        LOG(ERROR) << "md5Hex : MD5 digest unavailable.";
        return {};
    }
    std::string hex;
    hex.reserve(32);
    for (unsigned int i = 0; i < size; ++i)
        absl::StrAppendFormat(&hex, "%02x", static_cast<unsigned>(digest[i]));
    return hex;
}

namespace {

constexpr int kDumpWidth = 16;

char printable(unsigned char byte)
{
    // Taking an unsigned char keeps the value within isprint's defined range.
    return std::isprint(byte) ? static_cast<char>(byte) : '.';
}

// rawColumn writes one line's bytes and returns the filler that keeps a short last line aligned.
template <typename Byte, typename RawColumn>
std::string dumpLines(const Byte* data, int length, RawColumn rawColumn)
{
    std::ostringstream dump;
    // 64 bits: stepping an int offset past a length near INT_MAX would overflow.
    for (int64_t offset = 0; offset < length; offset += kDumpWidth) {
        // A length of 20 gives one line of 16 bytes and a last line of 4.
        const int n = static_cast<int>(std::min<int64_t>(kDumpWidth, length - offset));
        dump << absl::StrFormat("%08x  ", static_cast<unsigned>(offset));
        dump << rawColumn(data + offset, n);
        for (int i = 0; i < n; ++i)
            dump << printable(static_cast<unsigned char>(data[offset + i]));
        dump << '\n';
    }
    return dump.str();
}

} // namespace

void QHexdump(const unsigned char* data, int length)
{
    const std::string dump = dumpLines(data, length, [](const unsigned char* line, int n) {
        std::string column;
        for (int i = 0; i < n; ++i)
            absl::StrAppendFormat(&column, "%02x ", static_cast<unsigned>(line[i]));
        // Each missing byte is padded by three spaces, the width of "xx ": a 4-byte line gets 36,
        // which keeps its printable column in line with full lines.
        return column + std::string(3 * (kDumpWidth - n), ' ');
    });
    LOG(INFO) << "QHexdump" << ": ";
    LOG(INFO) << dump;
}

void QChardump(const char* data, int length)
{
    const std::string dump = dumpLines(data, length, [](const char* line, int n) {
        // One space per missing byte pads the raw column to sixteen characters.
        return std::string(line, n) + std::string(kDumpWidth - n, ' ');
    });
    LOG(INFO) << "QChardump" << ": ";
    LOG(INFO) << dump;
}
