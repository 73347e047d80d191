/*
 * Checks PackageVerifier against Ed25519 signatures made here with OpenSSL. initTestCase creates
 * the keys once. Each data row signs one package, then alters the package, the signature or the
 * key it hands over, and expects one Result. That result must come out the same from verify on the
 * bytes and from verifyFile on the same bytes written to a file. Two further tests cover a package
 * file that does not exist and check that the built-in key equals the file named by the build
 * setting.
 */
#include "packageverifier.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Any type other than EVP_PKEY_EC yields an Ed25519 key. Null comes back on failure, and
// initTestCase checks for it.
Key generate(int type)
{
    EVP_PKEY* key = nullptr;
    if (type == EVP_PKEY_EC)
        key = EVP_EC_gen("P-256");
    else
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    return Key(key, &EVP_PKEY_free);
}

// The public key is written as a PEM "PUBLIC KEY" block. The private key is written with no
// cipher, so no passphrase is needed. Any write failure gives an empty array.
QByteArray pem(EVP_PKEY* key, bool privateKey = false)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    const int ok = privateKey ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
                              : PEM_write_bio_PUBKEY(bio.get(), key);
    if (ok != 1)
        return QByteArray();
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // The bytes are copied into the QByteArray because data points into the BIO, which is freed on
    // return.
    return QByteArray(data, int(size));
}

// Ed25519 signs in one shot with no separate digest, hence the null digest. The first
// EVP_DigestSign call passes no buffer and only reports the size. The second fills the buffer, and
// truncate keeps the length it actually wrote.
QByteArray sign(EVP_PKEY* key, const QByteArray& message)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    size_t size = 0;
    if (EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key) != 1
        || EVP_DigestSign(context.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(message.constData()),
                          size_t(message.size()))
               != 1)
        return QByteArray();
    QByteArray signature(qsizetype(size), '\0');
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(message.constData()), size_t(message.size()))
        != 1)
        return QByteArray();
    signature.truncate(qsizetype(size));
    return signature;
}

// Turning results into text lets a failed QCOMPARE print readable names rather than integers. "?"
// covers a value outside the enum.
const char* name(PackageVerifier::Result result)
{
    switch (result) {
    case PackageVerifier::Result::Verified: return "Verified";
    case PackageVerifier::Result::NoKey: return "NoKey";
    case PackageVerifier::Result::UnusableKey: return "UnusableKey";
    case PackageVerifier::Result::MalformedSignature: return "MalformedSignature";
    case PackageVerifier::Result::BadSignature: return "BadSignature";
    case PackageVerifier::Result::UnreadablePackage: return "UnreadablePackage";
    }
    return "?";
}

// These are the alterations verify makes after signing. OtherSigner instead signs the package with
// m_other while the signer's public key is still given.
enum class Change { None, FirstByte, LastByte, Appended, Truncated, SignatureBit, SignatureShort, SignatureLong,
                    SignatureEmpty, SignatureBase64, OtherSigner };
// This is the public key text handed to the verifier; None hands over an empty array.
enum class KeyKind { Signer, None, NotPem, EcKey, PrivateKey, Truncated };

} // namespace

class TestPackageVerifier : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void verify_data();
    void verify();
    void unreadablePackageFile();
    void builtInKeyIsTheBuildSetting();

private:
    // All three keys are made in initTestCase and shared by every row. m_ec is a P-256 key that
    // the verifier must reject as unusable.
    Key m_signer{nullptr, &EVP_PKEY_free};
    Key m_other{nullptr, &EVP_PKEY_free};
    Key m_ec{nullptr, &EVP_PKEY_free};
};

void TestPackageVerifier::initTestCase()
{
    m_signer = generate(EVP_PKEY_ED25519);
    m_other = generate(EVP_PKEY_ED25519);
    m_ec = generate(EVP_PKEY_EC);
    QVERIFY(m_signer && m_other && m_ec);
}

void TestPackageVerifier::verify_data()
{
    QTest::addColumn<QByteArray>("package");
    QTest::addColumn<int>("change");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("expected");

    // The explicit length 25 covers the 24 visible bytes plus the literal's trailing NUL. 4000
    // repeats make a 100,000-byte package.
    const QByteArray package = QByteArray("PK\x03\x04 an upgrade package ", 25).repeated(4000);
    using R = PackageVerifier::Result;
    QTest::newRow("signed by the key") << package << int(Change::None) << int(KeyKind::Signer) << int(R::Verified);
    // A zero-length package has a valid signature of its own and still verifies.
    QTest::newRow("empty package, signed") << QByteArray() << int(Change::None) << int(KeyKind::Signer)
                                           << int(R::Verified);
    QTest::newRow("first byte changed") << package << int(Change::FirstByte) << int(KeyKind::Signer)
                                        << int(R::BadSignature);
    QTest::newRow("last byte changed") << package << int(Change::LastByte) << int(KeyKind::Signer)
                                       << int(R::BadSignature);
    QTest::newRow("byte appended") << package << int(Change::Appended) << int(KeyKind::Signer) << int(R::BadSignature);
    QTest::newRow("last byte cut off") << package << int(Change::Truncated) << int(KeyKind::Signer)
                                       << int(R::BadSignature);
    QTest::newRow("signature bit flipped") << package << int(Change::SignatureBit) << int(KeyKind::Signer)
                                           << int(R::BadSignature);
    QTest::newRow("signed by another key") << package << int(Change::OtherSigner) << int(KeyKind::Signer)
                                           << int(R::BadSignature);
    // 63 and 65 bytes are one short of and one over the 64-byte signature. The size is rejected
    // before any check against the package, so the result is MalformedSignature rather than
    // BadSignature.
    QTest::newRow("signature of 63 bytes") << package << int(Change::SignatureShort) << int(KeyKind::Signer)
                                           << int(R::MalformedSignature);
    QTest::newRow("signature of 65 bytes") << package << int(Change::SignatureLong) << int(KeyKind::Signer)
                                           << int(R::MalformedSignature);
    QTest::newRow("no signature") << package << int(Change::SignatureEmpty) << int(KeyKind::Signer)
                                  << int(R::MalformedSignature);
    // 64 bytes in base64 become 88 characters, so the size check catches this too.
    QTest::newRow("signature in base64") << package << int(Change::SignatureBase64) << int(KeyKind::Signer)
                                         << int(R::MalformedSignature);
    QTest::newRow("no key") << package << int(Change::None) << int(KeyKind::None) << int(R::NoKey);
    // NoKey is reported even when the signature is also missing.
    QTest::newRow("no key, no signature") << package << int(Change::SignatureEmpty) << int(KeyKind::None)
                                          << int(R::NoKey);
    QTest::newRow("key is not PEM") << package << int(Change::None) << int(KeyKind::NotPem) << int(R::UnusableKey);
    QTest::newRow("key is P-256") << package << int(Change::None) << int(KeyKind::EcKey) << int(R::UnusableKey);
    QTest::newRow("private key in place of the public one") << package << int(Change::None)
                                                            << int(KeyKind::PrivateKey) << int(R::UnusableKey);
    QTest::newRow("key cut short") << package << int(Change::None) << int(KeyKind::Truncated) << int(R::UnusableKey);
}

void TestPackageVerifier::verify()
{
    QFETCH(QByteArray, package);
    QFETCH(int, change);
    QFETCH(int, key);
    QFETCH(int, expected);

    // Signing always uses the unaltered package, so every later change to the package has to
    // surface as a mismatch.
    QByteArray signature = sign(Change(change) == Change::OtherSigner ? m_other.get() : m_signer.get(), package);
    QCOMPARE(signature.size(), PackageVerifier::kSignatureSize);
    switch (Change(change)) {
    // XOR with one bit alters exactly one bit: bit 0 of the first byte here, and bit 7 of the last
    // byte on the next line.
    case Change::FirstByte: package[0] = char(package[0] ^ 0x01); break;
    case Change::LastByte: package[package.size() - 1] = char(package[package.size() - 1] ^ 0x80); break;
    case Change::Appended: package.append('\0'); break;
    case Change::Truncated: package.chop(1); break;
    // This flips bit 2 of byte 10, leaving the length at 64 so only the cryptographic check can
    // catch it.
    case Change::SignatureBit: signature[10] = char(signature[10] ^ 0x04); break;
    case Change::SignatureShort: signature.chop(1); break;
    case Change::SignatureLong: signature.append('\0'); break;
    case Change::SignatureEmpty: signature.clear(); break;
    case Change::SignatureBase64: signature = signature.toBase64(); break;
    default: break;
    }

    QByteArray publicKey;
    switch (KeyKind(key)) {
    case KeyKind::Signer: publicKey = pem(m_signer.get()); break;
    case KeyKind::None: break;
    case KeyKind::NotPem: publicKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAA not a key"; break;
    case KeyKind::EcKey: publicKey = pem(m_ec.get()); break;
    case KeyKind::PrivateKey: publicKey = pem(m_signer.get(), true); break;
    case KeyKind::Truncated: publicKey = pem(m_signer.get()).left(60); break;
    }
    // Without this check, a pem failure would silently turn these rows into the empty-key case and
    // report NoKey.
    if (KeyKind(key) != KeyKind::None && KeyKind(key) != KeyKind::NotPem)
        QVERIFY(!publicKey.isEmpty());

    const PackageVerifier::Result result = PackageVerifier::verify(package, signature, publicKey);
    QCOMPARE(name(result), name(PackageVerifier::Result(expected)));

    // The same package as the download leaves it: a file.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath(QStringLiteral("update.zip")));
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(package) == package.size());
    file.close();
    // The file path must give the same result as the in-memory path for every row.
    QCOMPARE(name(PackageVerifier::verifyFile(file, signature, publicKey)), name(PackageVerifier::Result(expected)));
}

void TestPackageVerifier::unreadablePackageFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The file is never created, so verifyFile cannot open it and must leave an error string on
    // the QFile.
    QFile missing(dir.filePath(QStringLiteral("update.zip")));
    QCOMPARE(name(PackageVerifier::verifyFile(missing, QByteArray(64, 's'), pem(m_signer.get()))),
             name(PackageVerifier::Result::UnreadablePackage));
    QVERIFY(!missing.errorString().isEmpty());
}

void TestPackageVerifier::builtInKeyIsTheBuildSetting()
{
    // An empty build setting means a build without a key, so expected stays empty.
    const QString file = QStringLiteral(BRACKMOOR_UPDATE_PUBLIC_KEY_FILE);
    QByteArray expected;
    if (!file.isEmpty()) {
        QFile key(file);
        QVERIFY2(key.open(QIODevice::ReadOnly), qPrintable(file));
        expected = key.readAll();
    }
    QCOMPARE(PackageVerifier::builtInPublicKey(), expected);
    // A build without a key verifies nothing, whatever it is given.
    if (expected.isEmpty())
        QCOMPARE(name(PackageVerifier::verify("package", QByteArray(64, 'x'), PackageVerifier::builtInPublicKey())),
                 "NoKey");
}

QTEST_GUILESS_MAIN(TestPackageVerifier)
#include "tst_packageverifier.moc"
