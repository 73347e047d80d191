#pragma once

// What the sources of IpcServer share; no one else includes it.

#include <glog/logging.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#define IPC_SERVER_LOG(severity) LOG_IF(severity, verbose) << "<" << name << "> "

namespace ipcserver {

constexpr size_t receiveBufferSize = 10240;
constexpr int idlePauseMs = 100;

inline int millisecondsUntil(std::chrono::steady_clock::time_point moment, int most)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(moment - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, most));
}

// The text of a buffer up to its first NUL byte, never beyond the bytes received.
inline std::string upToNul(const uint8_t* data, size_t size)
{
    const auto* end = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    return std::string(reinterpret_cast<const char*>(data), end ? static_cast<size_t>(end - data) : size);
}

} // namespace ipcserver
