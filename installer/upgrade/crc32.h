#pragma once

#include <cstddef>
#include <cstdint>

// The CRC-32 of ZIP archives (zlib's crc32), continued from crc over size bytes; 0 starts one.
// Where the processor multiplies carry-less (PCLMULQDQ), long runs are folded sixteen bytes at a
// time, at about twice the speed of zlib's tables.
std::uint32_t crc32Update(std::uint32_t crc, const void* data, std::size_t size);
