/*
 * Computes the zlib-compatible CRC-32. On x86 builds whose processor supports carry-less
 * multiplication, inputs of 64 bytes or more have their 16-byte-aligned bulk folded with SIMD
 * registers, and zlib's crc32_z takes the remaining tail or the whole input otherwise. The folded
 * routine works on the register without zlib's pre- and post-inversion, so crc32Update inverts
 * around it, and the tail then continues from the result.
 */
#include "crc32.h"

#include <zlib.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define BRACKMOOR_CRC32_FOLDING 1
#endif

namespace {

#ifdef BRACKMOOR_CRC32_FOLDING

// The target attribute enables these instructions only in the marked functions, so they may run
// only after canFold has confirmed support.
#define BRACKMOOR_FOLDING_TARGET __attribute__((target("pclmul,sse4.1")))

BRACKMOOR_FOLDING_TARGET inline __m128i load(const unsigned char* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// x times both halves of k, carry-less, added to next.
BRACKMOOR_FOLDING_TARGET inline __m128i fold(__m128i x, __m128i k, __m128i next)
{
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// Folding by carry-less multiplication as in Intel's white paper on CRCs with PCLMULQDQ (2009),
// with its constants for the bit-reflected CRC-32. Takes and gives the register without zlib's
// final inversion; size is at least 64 and a multiple of 16.
BRACKMOOR_FOLDING_TARGET std::uint32_t foldedCrc(std::uint32_t crc, const unsigned char* data, std::size_t size)
{
    const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
    const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
    const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
    // The running register enters by being XORed into the low 32 bits of the first block.
    __m128i x1 = _mm_xor_si128(load(data), _mm_cvtsi32_si128(int(crc)));
    __m128i x2 = load(data + 16);
    __m128i x3 = load(data + 32);
    __m128i x4 = load(data + 48);
    data += 64;
    size -= 64;
    // Four independent accumulators each fold forward across 64 bytes, so their multiplications do
    // not wait on one another.
    for (; size >= 64; data += 64, size -= 64) {
        x1 = fold(x1, k1k2, load(data));
        x2 = fold(x2, k1k2, load(data + 16));
        x3 = fold(x3, k1k2, load(data + 32));
        x4 = fold(x4, k1k2, load(data + 48));
    }
    // The four accumulators are merged into one with the 16-byte fold constants, in order x2, x3,
    // x4.
    x1 = fold(x1, k3k4, x2);
    x1 = fold(x1, k3k4, x3);
    x1 = fold(x1, k3k4, x4);
    // Since size is a multiple of 16, this loop leaves no bytes over.
    for (; size >= 16; data += 16, size -= 16)
        x1 = fold(x1, k3k4, load(data));

    // 128 bits to 64, then Barrett's reduction to 32.
    const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k3k4, 0x10));
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 4), _mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5, 0x00));
    __m128i quotient = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10);
    quotient = _mm_clmulepi64_si128(_mm_and_si128(quotient, low32), poly, 0x00);
    // The reduced 32-bit CRC sits in lane 1 of the final register.
    return std::uint32_t(_mm_extract_epi32(_mm_xor_si128(x1, quotient), 1));
}

bool canFold()
{
    // The function-local static evaluates the CPU check once, on the first call.
    static const bool supported = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return supported;
}

#endif

} // namespace

std::uint32_t crc32Update(std::uint32_t crc, const void* data, std::size_t size)
{
    auto bytes = static_cast<const unsigned char*>(data);
#ifdef BRACKMOOR_CRC32_FOLDING
    if (size >= 64 && canFold()) {
        // For example, size 100 gives folded 96, and the last 4 bytes go to zlib; size 63 skips
        // folding entirely.
        const std::size_t folded = size & ~std::size_t(15);
        crc = ~foldedCrc(~crc, bytes, folded);
        bytes += folded;
        size -= folded;
    }
#endif
    // When the fold consumed everything, its result is returned without calling zlib.
    return size > 0 ? std::uint32_t(crc32_z(crc, bytes, size)) : crc;
}
