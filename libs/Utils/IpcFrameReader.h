#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

// Gathers the bytes of one stream into messages, each ended by one NUL byte, however the receives
// cut them. A message still arriving is kept up to a cap; what one receive completes is handed on
// straight from the caller's bytes, so that a stream of whole messages costs no copy.
class IpcFrameReader {
public:
    explicit IpcFrameReader(size_t maxMessageBytes) : maxMessageBytes(maxMessageBytes) {}

    // Hands each message that data completes to take(std::string_view), in order and without its
    // NUL, and keeps the unfinished rest for the next call. False when the message still arriving
    // outgrows the cap: nothing is kept then, and the stream cannot be read on.
    template <typename Take>
    bool feed(const char* data, size_t size, Take&& take);

    // Bytes of a message still arriving.
    size_t pending() const { return partial.size(); }
    // Forgets the message still arriving and gives back its memory.
    void reset() { std::string().swap(partial); }

private:
    bool keep(const char* data, size_t size);

    size_t maxMessageBytes;
    std::string partial;
};

template <typename Take>
bool IpcFrameReader::feed(const char* data, size_t size, Take&& take)
{
    const char* end = data + size;
    const char* nul = static_cast<const char*>(std::memchr(data, 0, size));
    if (nul && !partial.empty()) {
        if (!keep(data, static_cast<size_t>(nul - data)))
            return false;
        take(std::string_view(partial));
        // An idle stream holds nothing.
        reset();
        data = nul + 1;
        nul = static_cast<const char*>(std::memchr(data, 0, static_cast<size_t>(end - data)));
    }
    while (nul) {
        if (static_cast<size_t>(nul - data) > maxMessageBytes) {
            reset();
            return false;
        }
        take(std::string_view(data, static_cast<size_t>(nul - data)));
        data = nul + 1;
        nul = static_cast<const char*>(std::memchr(data, 0, static_cast<size_t>(end - data)));
    }
    return keep(data, static_cast<size_t>(end - data));
}
