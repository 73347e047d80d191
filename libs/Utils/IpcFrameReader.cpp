#include "IpcFrameReader.h"

bool IpcFrameReader::keep(const char* data, size_t size, bool ending)
{
    if (size == 0)
        return true;
    if (size > maxMessageBytes - partial.size()) {
        reset();
        return false;
    }
    // The bytes that end a message are kept only while it is handed on: a message never fails for
    // the budget once its end has come.
    if (budget && !ending) {
        if (size > budget->limit - budget->used()) {
            reset();
            budgetExceeded = true;
            return false;
        }
        budget->held.fetch_add(size, std::memory_order_relaxed);
        charged += size;
    }
    partial.append(data, size);
    return true;
}

void IpcFrameReader::reset()
{
    if (budget)
        budget->held.fetch_sub(charged, std::memory_order_relaxed);
    charged = 0;
    std::string().swap(partial);
}
