/*
 * Wraps a libcrypto EVP context for SHA-256; any failure in creating, initialising or updating it
 * sets m_ok false for good, and hex() then returns empty.
 */
#include "sha256.h"

#include <openssl/evp.h>

#include <algorithm>

namespace {

// Bounds each call into libcrypto; its size_t length takes any size, this keeps qint64 honest.
const qint64 kChunk = 1 << 20;

} // namespace

void Sha256::ContextFree::operator()(evp_md_ctx_st* context) const
{
    EVP_MD_CTX_free(context);
}

Sha256::Sha256()
{
    m_context.reset(EVP_MD_CTX_new());
    m_ok = m_context && EVP_DigestInit_ex(m_context.get(), EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() = default;

void Sha256::add(const char* data, qint64 size)
{
    // At most kChunk bytes go in per call: 2.5 MiB is fed in three calls of 1, 1 and 0.5 MiB.
    for (qint64 done = 0; m_ok && done < size; done += kChunk) {
        const size_t piece = size_t(std::min(kChunk, size - done));
        m_ok = EVP_DigestUpdate(m_context.get(), data + done, piece) == 1;
    }
    // The count grows by every byte passed in, even after a failed update.
    m_size += size;
}

QByteArray Sha256::hex()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // 32 bytes is SHA-256's digest length, so a success gives 64 hex characters.
    if (!m_ok || EVP_DigestFinal_ex(m_context.get(), digest, &length) != 1 || length != 32)
        return {};
    return QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex();
}

QByteArray Sha256::hex(const char* data, qint64 size)
{
    Sha256 hash;
    hash.add(data, size);
    return hash.hex();
}
