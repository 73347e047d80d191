#include "IpcFrameReader.h"

bool IpcFrameReader::keep(const char* data, size_t size)
{
    if (size == 0)
        return true;
    if (size > maxMessageBytes - partial.size()) {
        reset();
        return false;
    }
    partial.append(data, size);
    return true;
}
