#pragma once

#include <QByteArray>

class QFile;

// Checks a downloaded upgrade package against the detached Ed25519 signature published beside it
// (the raw 64 signature bytes, as "openssl pkeyutl -sign -rawin" writes them) and a PEM public key.
// Nothing downloaded is installed unless this says Verified.
class PackageVerifier {
public:
    enum class Result {
        Verified,
        NoKey,              // the key is empty: the build has none, so nothing can be trusted
        UnusableKey,        // not a PEM Ed25519 public key
        MalformedSignature, // not 64 bytes
        BadSignature,       // the package or the signature has been changed, or another key signed it
        UnreadablePackage   // the package file cannot be opened or mapped (verifyFile only)
    };

    PackageVerifier() = delete;

    static Result verify(const QByteArray& package, const QByteArray& signature, const QByteArray& publicKeyPem);
    // The package as a file, opened for reading when it is not open: mapped, never read into
    // memory whole, so a large package costs no heap.
    static Result verifyFile(QFile& package, const QByteArray& signature, const QByteArray& publicKeyPem);

    // The key of this build (the CMake setting BRACKMOOR_UPDATE_PUBLIC_KEY), empty when it has none.
    static QByteArray builtInPublicKey();

    static constexpr int kSignatureSize = 64;
};
