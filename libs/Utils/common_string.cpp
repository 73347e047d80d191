/*
 * Provides string helpers: searching, trimming, joining, splitting through Abseil, quoting a path,
 * a checked printf-style formatter, UUIDs and a command-line splitter. The streamPrintf template
 * in common.h takes one argument per call. nextConversion copies literal text up to the next
 * conversion and returns it, the argument is formatted with Abseil's untyped formatter, and the
 * recursion ends in the non-template streamPrintf here, which rejects any conversion left over.
 */
#include "common.h"

#include <absl/strings/str_replace.h>
#include <absl/strings/str_split.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

bool contains(const std::string& text, const std::string& needle)
{
    return text.find(needle) != std::string::npos;
}

bool contains(const std::string& text, char ch)
{
    return text.find(ch) != std::string::npos;
}

void eraseFrom(std::string& text, char ch)
{
    const auto at = text.find(ch);
    if (at != std::string::npos)
        text.erase(at);
}

std::string& trim(std::string& text, const std::string& characters)
{
    if (text.empty())
        return text;
    const auto first = text.find_first_not_of(characters);
    if (first == std::string::npos) {
        text.clear();
        return text;
    }
    text.erase(0, first);
    // After the leading run is erased, find_last_not_of cannot return npos, because first proved
    // at least one character stays: trim("--ab-", "-") gives "ab".
    text.erase(text.find_last_not_of(characters) + 1);
    return text;
}

std::string join(const std::vector<std::string>& parts, const std::string& separator)
{
    std::string result;
    for (const auto& part : parts) {
        result += part;
        result += separator;
    }
    // Every part is followed by a separator and the last separator is removed again: {"a", "b"}
    // with ", " builds "a, b, " and ends as "a, b". With no parts nothing is erased.
    if (!parts.empty())
        result.erase(result.size() - separator.size());
    return result;
}

std::vector<std::string> split(const std::string& text, char delimiter)
{
    return absl::StrSplit(text, absl::ByChar(delimiter));
}

std::vector<std::string> split(const std::string& text, const std::string& delimiter)
{
    return absl::StrSplit(text, absl::ByString(delimiter));
}

std::string quotePath(const std::string& path)
{
    absl::string_view rest(path);
    // Only one leading "./" or ".\" is dropped.
    if (rest.size() >= 2 && rest[0] == '.' && (rest[1] == '/' || rest[1] == '\\'))
        rest.remove_prefix(2);
    // Without the escape a quote in the name would end the quoted word early.
    return absl::StrFormat("\"%s\"", absl::StrReplaceAll(rest, {{"\"", "\\\""}}));
}

void streamPrintf(std::stringstream& out, const char* format)
{
    if (!format)
        return;
    // This is reached once the arguments are used up, so any single "%" is a conversion left
    // without an argument.
    for (const char* c = format; *c; ++c) {
        if (*c == '%') {
            if (c[1] != '%')
                throw std::runtime_error("invalid format string: missing arguments");
            ++c;
        }
        out << *c;
    }
}

namespace common_detail {

const char* nextConversion(std::stringstream& out, const char* format, std::string& conversion)
{
    const char* c = format;
    for (; c && *c; ++c) {
        if (*c != '%') {
            out << *c;
            continue;
        }
        if (c[1] == '%') {
            out << '%';
            ++c;
            continue;
        }
        const char* start = c++;
        while (*c && std::strchr("-+ #0", *c))
            ++c;
        while (std::isdigit(static_cast<unsigned char>(*c)))
            ++c;
        if (*c == '.') {
            ++c;
            while (std::isdigit(static_cast<unsigned char>(*c)))
                ++c;
        }
        // Length modifiers are accepted for printf habits; the argument's type decides.
        while (*c && std::strchr("hlLjztq", *c))
            ++c;
        // No "%n" (it writes through a pointer) and no "*" widths taken from the arguments.
        if (!*c || !std::strchr("csdiouxXfFeEgGaAp", *c))
            throw std::runtime_error("invalid format string: bad conversion \"" +
                                     std::string(start, *c ? c + 1 : c) + "\"");
        conversion.assign(start, c + 1);
        return c + 1;
    }
    // Reaching the end of format while an argument still waits means there are more arguments than
    // conversions.
    throw std::runtime_error("invalid format string: too many arguments");
}

void throwMismatch(const std::string& conversion)
{
    throw std::runtime_error("invalid format string: argument does not suit \"" + conversion + "\"");
}

} // namespace common_detail

std::string generateUuid()
{
    std::random_device device("default");
    unsigned char bytes[16];
    // Every byte straight from the device: an engine seeded from one 32-bit value could give
    // only 2^32 different identifiers, and repeats would turn up after some 10^5 calls.
    for (int i = 0; i < 16; i += 4) {
        const uint32_t value = device();
        for (int k = 0; k < 4; ++k)
            bytes[i + k] = static_cast<unsigned char>(value >> (8 * k));
    }
    // The high nibble of byte 6 becomes 4 for the version, and the top two bits of byte 8 become
    // binary 10 for the variant: 0xFF turns into 0x4F and 0xBF.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);

    std::string uuid;
    uuid.reserve(36);
    for (int i = 0; i < 16; ++i) {
        absl::StrAppendFormat(&uuid, "%02x", static_cast<unsigned>(bytes[i]));
        // Dashes after bytes 3, 5, 7 and 9 give groups of 4, 2, 2, 2 and 6 bytes, which are
        // 8-4-4-4-12 hex digits.
        if (i == 3 || i == 5 || i == 7 || i == 9)
            uuid += '-';
    }
    return uuid;
}

std::vector<std::string> splitCommandLine(const std::string& commandLine)
{
    // Without "$" or quotes, a plain split at spaces is enough, and doubled spaces still give
    // empty words.
    if (commandLine.find_first_of("$\"'") == std::string::npos)
        return split(commandLine, ' ');

    // find_first_not_of, with the command line as the set, picks the first candidate character
    // that the line does not contain, so the placeholder never meets real text.
    const auto candidate = std::string("#%&!?").find_first_not_of(commandLine);
    if (candidate == std::string::npos)
        return {};
    const char placeholder = "#%&!?"[candidate];

    // Every space becomes the placeholder. Those inside quoted stretches are turned back into
    // spaces below, so the split separates only unquoted words.
    std::string work = absl::StrReplaceAll(commandLine, {{" ", std::string(1, placeholder)}});

    // A quote opens a stretch only when it comes in pairs over the whole line; an odd one
    // (an apostrophe in a word) is an ordinary character.
    const auto doubles = std::count(work.begin(), work.end(), '"');
    const auto singles = std::count(work.begin(), work.end(), '\'');
    char closing = 0;
    // With placeholder '#', "run 'a b' c" becomes "run#'a#b'#c", then "run#'a b'#c", which splits
    // into run, 'a b' and c before the quotes are stripped.
    for (char& c : work) {
        if (closing) {
            if (c == closing)
                closing = 0;
            else if (c == placeholder)
                c = ' ';
        } else if ((c == '"' && doubles % 2 == 0) || (c == '\'' && singles % 2 == 0)) {
            closing = c;
        }
    }

    // The cut comes after the quote pass, so a "$" inside quotes also drops the rest of the line.
    eraseFrom(work, '$');

    std::vector<std::string> words = split(work, placeholder);
    for (auto& word : words) {
        if (word.empty() || (word.front() != '"' && word.front() != '\''))
            continue;
        // A lone quote character becomes an empty word. A word whose closing character differs
        // from its opening quote keeps both.
        if (word.size() == 1)
            word.clear();
        else if (word.back() == word.front())
            word = word.substr(1, word.size() - 2);
    }
    return words;
}

std::string copyString(const std::string& text)
{
    return text;
}

std::string duplicateString(const std::string& text)
{
    return text;
}
