#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Gathers one reply from the receives of a stream. A reply ends at its first NUL byte (which it
// keeps; what follows in the same receive is ignored). A peer that sends no NUL is served too: an
// object, an array or a string ends with the receive that makes it whole, and any reply at the
// peer's close. Each byte is looked at once, however the receives cut the reply.
class IpcReplyReader {
public:
    enum class State { incomplete, whole, tooLong };

    // A reply may hold up to maxBytes before its NUL. nulMayFollow: the reply before ended without
    // its NUL, so a NUL that comes first, after white space, still belongs to that one.
    IpcReplyReader(size_t maxBytes, bool nulMayFollow);

    // Takes the bytes of one receive.
    State feed(const char* data, size_t size);
    // The peer has closed: whether what came so far is a reply (something besides white space).
    bool closed() const { return started; }
    std::vector<uint8_t>& reply() { return bytes; }
    // The reply ended without its NUL, which may still come.
    bool endedWithoutNul() const { return valueEnded; }

private:
    // Scans the value's bytes; true once the value has ended within them.
    bool scan(const char* data, size_t size);

    size_t maxBytes;
    bool nulMayFollow;
    std::vector<uint8_t> bytes;

    // Where the scan is: before the value, inside an object or array (depth counts both kinds of
    // bracket), inside a string, or in a value that only its NUL or the close ends.
    enum class Within { nothing, brackets, string, other };
    Within within = Within::nothing;
    bool started = false;
    bool inString = false;
    bool escaped = false;
    size_t depth = 0;
    bool valueEnded = false;
};
