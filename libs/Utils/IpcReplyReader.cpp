/*
 * Gathers one reply from a stream's receives. feed first drops a NUL left over from the reply
 * before, then either cuts the reply at its first NUL or lets scan track brackets and strings, so
 * that a reply sent without a NUL ends when its value closes. scan keeps its position in members,
 * so a value split across receives resumes where it stopped.
 */
#include "IpcReplyReader.h"

#include <cstring>

namespace {

bool isJsonSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

} // namespace

IpcReplyReader::IpcReplyReader(size_t maxBytes, bool nulMayFollow) : maxBytes(maxBytes), nulMayFollow(nulMayFollow)
{
}

IpcReplyReader::State IpcReplyReader::feed(const char* data, size_t size)
{
    // Receives of white space alone are dropped and leave the flag set; only the first receive
    // that brings anything else decides whether a leading NUL is skipped.
    if (nulMayFollow) {
        size_t skipped = 0;
        while (skipped < size && isJsonSpace(data[skipped]))
            ++skipped;
        if (skipped == size)
            return State::incomplete;
        nulMayFollow = false;
        if (data[skipped] == '\0')
            ++skipped;
        data += skipped;
        size -= skipped;
    }
    const auto* nul = static_cast<const char*>(std::memchr(data, 0, size));
    const size_t length = nul ? static_cast<size_t>(nul - data) : size;
    // Tested as the room left, so the sum cannot overflow. The stored bytes never pass maxBytes,
    // so the subtraction never wraps. The swap frees the buffer instead of only emptying it.
    if (length > maxBytes - bytes.size()) {
        std::vector<uint8_t>().swap(bytes);
        return State::tooLong;
    }
    if (nul) {
        // The NUL is kept; whatever follows it in this receive is dropped.
        bytes.insert(bytes.end(), data, nul + 1);
        return State::whole;
    }
    // Example: a receive of {"a":[1 leaves depth at 2, and a later ]} brings it to 0, which ends
    // the value.
    const bool ended = scan(data, size);
    bytes.insert(bytes.end(), data, data + size);
    if (!ended)
        return State::incomplete;
    // Whatever else this receive brought belongs to the reply: white space passes, anything else
    // fails the parse, as it would before a NUL.
    valueEnded = true;
    return State::whole;
}

bool IpcReplyReader::scan(const char* data, size_t size)
{
    for (size_t i = 0; i < size; ++i) {
        const char c = data[i];
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"') {
                inString = false;
                // A quote inside an object or array only leaves the string; only a top-level
                // string ends the value here.
                if (within == Within::string)
                    return true;
            }
            continue;
        }
        switch (within) {
        case Within::nothing:
            if (isJsonSpace(c))
                break;
            started = true;
            if (c == '{' || c == '[') {
                within = Within::brackets;
                depth = 1;
            } else if (c == '"') {
                within = Within::string;
                inString = true;
            } else {
                // A number or a literal could go on in the next receive.
                within = Within::other;
                return false;
            }
            break;
        case Within::brackets:
            if (c == '"')
                inString = true;
            else if (c == '{' || c == '[')
                ++depth;
            else if ((c == '}' || c == ']') && --depth == 0)
                return true;
            break;
        case Within::string:
        // A value that no bracket or quote can end is not scanned further.
        case Within::other:
            return false;
        }
    }
    return false;
}
