#pragma once

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

// What the readers of many streams may keep of their messages still arriving, all together. Only
// the thread that feeds the readers changes it; any thread may read it.
class IpcFrameBudget {
public:
    explicit IpcFrameBudget(size_t limit) : limit(limit) {}
    size_t used() const { return held.load(std::memory_order_relaxed); }

private:
    friend class IpcFrameReader;
    size_t limit;
    std::atomic<size_t> held{0};
};

// Gathers the bytes of one stream into messages, each ended by one NUL byte, however the receives
// cut them. A message still arriving is kept up to a cap, and within the budget that it shares with
// other readers, if any; what one receive completes is handed on straight from the caller's bytes,
// so that a stream of whole messages costs no copy.
class IpcFrameReader {
public:
    explicit IpcFrameReader(size_t maxMessageBytes, IpcFrameBudget* budget = nullptr)
        : maxMessageBytes(maxMessageBytes), budget(budget)
    {
    }
    ~IpcFrameReader() { reset(); }
    IpcFrameReader(const IpcFrameReader&) = delete;
    IpcFrameReader& operator=(const IpcFrameReader&) = delete;

    // Hands each message that data completes to take(std::string_view), in order and without its
    // NUL, and keeps the unfinished rest for the next call. False when the message still arriving
    // outgrows the cap or the budget: nothing is kept then, and the stream cannot be read on.
    template <typename Take>
    bool feed(const char* data, size_t size, Take&& take);

    // Bytes of a message still arriving.
    size_t pending() const { return partial.size(); }
    // Whether the last feed failed for the budget rather than for the cap.
    bool overBudget() const { return budgetExceeded; }
    // Forgets the message still arriving and gives back its memory.
    void reset();

private:
    bool keep(const char* data, size_t size, bool ending);

    size_t maxMessageBytes;
    IpcFrameBudget* budget;
    std::string partial;
    // What partial holds against the budget.
    size_t charged = 0;
    bool budgetExceeded = false;
};

template <typename Take>
bool IpcFrameReader::feed(const char* data, size_t size, Take&& take)
{
    budgetExceeded = false;
    const char* end = data + size;
    const char* nul = static_cast<const char*>(std::memchr(data, 0, size));
    if (nul && !partial.empty()) {
        if (!keep(data, static_cast<size_t>(nul - data), true))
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
    return keep(data, static_cast<size_t>(end - data), false);
}
