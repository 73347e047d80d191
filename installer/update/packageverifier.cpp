/*
 * Verifies Ed25519 detached signatures over upgrade packages through OpenSSL's EVP interface.
 * verify parses the PEM key, checks its type and the signature length, then runs a one-shot
 * DigestVerify. verifyFile maps the package file and hands the mapping to verify without copying
 * it. The deleter structs let unique_ptr free each OpenSSL object on every return path.
 */
#include "packageverifier.h"

#include <QFile>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

// Generated from the build setting.
extern const char kBrackmoorUpdatePublicKey[];

namespace {

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

} // namespace

PackageVerifier::Result PackageVerifier::verify(const QByteArray& package, const QByteArray& signature,
                                                const QByteArray& publicKeyPem)
{
    if (publicKeyPem.isEmpty())
        return Result::NoKey;

    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(publicKeyPem.constData(), int(publicKeyPem.size())));
    // A null BIO skips parsing and leaves a null key, which is reported as UnusableKey.
    std::unique_ptr<EVP_PKEY, KeyFree> key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr)
                                               : nullptr);
    // Whatever OpenSSL queued about this key must not surface in the next, unrelated call.
    ERR_clear_error();
    // The order of checks decides which result a caller sees: a 63-byte signature gives
    // MalformedSignature with an Ed25519 key, but UnusableKey with an RSA key.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        return Result::UnusableKey;
    if (signature.size() != kSignatureSize)
        return Result::MalformedSignature;

    std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    // Ed25519 hashes internally: no digest is named, and the whole message goes in one call.
    const auto* signatureBytes = reinterpret_cast<const unsigned char*>(signature.constData());
    const auto* packageBytes = reinterpret_cast<const unsigned char*>(package.constData());
    // Any failure here, including a null context or a failed init, is reported as BadSignature
    // rather than as a separate error.
    const bool verified =
        context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1
        && EVP_DigestVerify(context.get(), signatureBytes, size_t(signature.size()), packageBytes,
                                    size_t(package.size()))
               == 1;
    ERR_clear_error();
    return verified ? Result::Verified : Result::BadSignature;
}

PackageVerifier::Result PackageVerifier::verifyFile(QFile& package, const QByteArray& signature,
                                                    const QByteArray& publicKeyPem)
{
    if (!package.isOpen() && !package.open(QIODevice::ReadOnly))
        return Result::UnreadablePackage;
    const qint64 size = package.size();
    // Nothing to map in an empty file.
    if (size == 0)
        return verify(QByteArray(), signature, publicKeyPem);
    // A file that cannot be mapped returns null; that case and a failed open are the only
    // UnreadablePackage outcomes.
    uchar* data = package.map(0, size);
    if (data == nullptr)
        return Result::UnreadablePackage;
    const Result result =
        verify(QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size)), signature, publicKeyPem);
    package.unmap(data);
    return result;
}

QByteArray PackageVerifier::builtInPublicKey()
{
    return QByteArray(kBrackmoorUpdatePublicKey);
}
