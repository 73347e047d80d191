#include "updatedownload.h"

#include "belowroot.h"
#include "httpget.h"
#include "packageverifier.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QLocale>
#include <QTemporaryDir>

#include <cerrno>

#include <fcntl.h>

namespace {

const char kPackageFileName[] = "/update.zip";
const char kSignatureSuffix[] = ".sig";
// An Ed25519 signature is 64 bytes; a reply far beyond that is no signature and is not kept.
constexpr qint64 kMaxSignatureReply = 4096;
// What the network thread may hold of the package before it is written out.
constexpr qint64 kDownloadBufferSize = 1024 * 1024;

bool isSecureAddress(const QUrl& url)
{
    return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
}

// Qt ends a transfer that goes without data for the request's transfer time-out as an abort; the
// job's own aborts are told apart by the reason it keeps.
bool stalled(const HttpGet& reply)
{
    return reply.error() == HttpGet::Error::Cancelled;
}

// The texts are the window's: it shows them, under its own translation context.
QString tooLargeMessage(qint64 maxSize)
{
    return QCoreApplication::translate("InstallerWindow", "Failed to download the update: %1")
        .arg(QCoreApplication::translate("InstallerWindow", "the update is larger than %1, the most this installer accepts")
                 .arg(QLocale().formattedDataSize(maxSize)));
}

QString downloadFailedStatus()
{
    return QCoreApplication::translate("InstallerWindow", "Download failed");
}

QString saveFailedStatus()
{
    return QCoreApplication::translate("InstallerWindow", "Failed to save the downloaded file");
}

QString saveFailedMessage(const QString& error)
{
    return QCoreApplication::translate("InstallerWindow", "Failed to save the downloaded file: %1").arg(error);
}

} // namespace

UpdateDownload::UpdateDownload(const QUrl& url, QObject* parent)
    : QObject(parent)
    , m_url(url)
{
}

UpdateDownload::~UpdateDownload()
{
    kill();
}

void UpdateDownload::setMaxSize(qint64 bytes)
{
    m_maxSize = bytes;
}

void UpdateDownload::setTransferTimeout(std::chrono::milliseconds timeout)
{
    m_transferTimeout = timeout;
}

void UpdateDownload::setPublicKey(const QByteArray& key)
{
    m_publicKey = key;
}

std::shared_ptr<QTemporaryDir> UpdateDownload::takeDirectory()
{
    return std::move(m_dir);
}

std::shared_ptr<const OwnedFd> UpdateDownload::takePackage()
{
    return std::move(m_package);
}

void UpdateDownload::kill()
{
    // Aborted unheard: nobody is to hear about a download that was ended.
    m_reply.reset();
    m_file.reset();
}

void UpdateDownload::start()
{
    auto dir = std::make_shared<QTemporaryDir>();
    if (!dir->isValid()) {
        emit failed(QCoreApplication::translate("InstallerWindow", "Failed to create temporary directory"), QString());
        return;
    }
    if (!isSecureAddress(m_url)) {
        // Refused before any request; the empty directory goes at once.
        dir.reset();
        const QString text = QCoreApplication::translate(
                                 "InstallerWindow", "The update address is not a secure (HTTPS) address: %1")
                                 .arg(m_url.toDisplayString());
        emit failed(text, text);
        return;
    }
    QString networkError;
    m_network = openHttpSession(&networkError);
    if (!m_network) {
        dir.reset();
        fail(downloadFailedStatus(),
             QCoreApplication::translate("InstallerWindow", "Failed to download the update: %1").arg(networkError));
        return;
    }
    m_dir = std::move(dir);
    m_packagePath = m_dir->path() + QLatin1String(kPackageFileName);
    // The body goes to the file as it arrives: memory holds a buffer of it, never the whole. A new
    // file only: whatever already sits at the name, a link included, is not written through.
    m_file = std::make_unique<QFile>(m_packagePath);
    if (!m_file->open(QIODevice::ReadWrite | QIODevice::NewOnly, QFile::ReadOwner | QFile::WriteOwner)) {
        const QString error = m_file->errorString();
        m_file.reset();
        fail(saveFailedStatus(), saveFailedMessage(error));
        return;
    }

    HttpGet::Handlers handlers;
    handlers.headers = [this](qint64 length) {
        if (length > m_maxSize)
            endPackage(downloadFailedStatus(), tooLargeMessage(m_maxSize));
    };
    handlers.readyRead = [this] {
        if (!m_failure.isEmpty() || !m_file || !m_reply)
            return;
        const QByteArray chunk = m_reply->readAll();
        if (m_file->size() + chunk.size() > m_maxSize) {
            endPackage(downloadFailedStatus(), tooLargeMessage(m_maxSize));
            return;
        }
        // A short write (a full disk) would leave a package that only fails later, and less clearly.
        if (m_file->write(chunk) != chunk.size())
            endPackage(saveFailedStatus(), saveFailedMessage(m_file->errorString()));
    };
    handlers.progress = [this](qint64 received, qint64 total) {
        if (total > 0)
            emit progress(int(20 + received * 40 / total));
    };
    handlers.finished = [this] { onPackageFinished(); };
    // A redirect may move the download, never off HTTPS.
    m_reply = m_network->get(m_url, {}, m_transferTimeout, kDownloadBufferSize, std::move(handlers));
}

void UpdateDownload::endPackage(const QString& status, const QString& message)
{
    if (!m_failure.isEmpty() || !m_reply)
        return;
    m_failureStatus = status;
    m_failure = message;
    m_reply->abort();
}

QString UpdateDownload::stalledReason() const
{
    return QCoreApplication::translate("InstallerWindow", "no data arrived for %1 seconds")
        .arg(qint64(m_transferTimeout.count()) / 1000);
}

void UpdateDownload::onPackageFinished()
{
    const std::unique_ptr<HttpGet> reply = std::move(m_reply);
    std::unique_ptr<QFile> file = std::move(m_file);
    QString status = m_failureStatus;
    QString message = m_failure;
    if (message.isEmpty() && reply->error() != HttpGet::Error::None) {
        status = downloadFailedStatus();
        message = QCoreApplication::translate("InstallerWindow", "Failed to download the update: %1")
                      .arg(stalled(*reply) ? stalledReason() : reply->errorString());
    }
    if (message.isEmpty()) {
        // What the network thread still held when the reply finished.
        const QByteArray rest = reply->readAll();
        if (file->size() + rest.size() > m_maxSize) {
            status = downloadFailedStatus();
            message = tooLargeMessage(m_maxSize);
        } else if (file->write(rest) != rest.size() || !file->flush()) {
            status = saveFailedStatus();
            message = saveFailedMessage(file->errorString());
        }
    }
    if (!message.isEmpty()) {
        // Nothing of a failed download is worth keeping.
        file->remove();
        fail(status, message);
        return;
    }
    m_file = std::move(file);

    // The signature lies beside the package: the same address, ".sig" added to its path. The path
    // goes back in encoded as it came, or its escapes would be escaped a second time.
    QUrl signatureUrl = reply->url();
    signatureUrl.setPath(signatureUrl.path(QUrl::FullyEncoded) + QLatin1String(kSignatureSuffix), QUrl::TolerantMode);
    HttpGet::Handlers handlers;
    handlers.readyRead = [this] {
        if (m_reply && m_reply->bytesAvailable() > kMaxSignatureReply && !m_signatureOversized) {
            m_signatureOversized = true;
            m_reply->abort();
        }
    };
    handlers.finished = [this] { onSignatureFinished(); };
    m_reply = m_network->get(signatureUrl, {}, m_transferTimeout, 2 * kMaxSignatureReply, std::move(handlers));
}

void UpdateDownload::onSignatureFinished()
{
    const std::unique_ptr<HttpGet> reply = std::move(m_reply);
    // Whatever the outcome, nothing more is written.
    const std::unique_ptr<QFile> written = std::move(m_file);
    if (m_signatureOversized) {
        refuse(QCoreApplication::translate("InstallerWindow", "the signature is not a valid Ed25519 signature"));
    } else if (stalled(*reply)) {
        refuse(QCoreApplication::translate("InstallerWindow", "its signature could not be downloaded (%1)")
                   .arg(stalledReason()));
    } else if (reply->error() != HttpGet::Error::None) {
        refuse(QCoreApplication::translate("InstallerWindow", "its signature could not be downloaded (%1)")
                   .arg(reply->errorString()));
    } else {
        verify(*written, reply->readAll());
    }
}

void UpdateDownload::verify(const QFile& written, const QByteArray& signature)
{
    // What is checked is what the manager will read: the saved file, not the reply, through a
    // descriptor of the writer's own that goes on to the unpacking.
    const int fd = ::fcntl(written.handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        fail(saveFailedStatus(), saveFailedMessage(qt_error_string(errno)));
        return;
    }
    auto package = std::make_shared<const OwnedFd>(fd);
    QFile file;
    file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle);
    switch (PackageVerifier::verifyFile(file, signature, m_publicKey)) {
    case PackageVerifier::Result::UnreadablePackage:
        fail(saveFailedStatus(), saveFailedMessage(file.errorString()));
        return;
    case PackageVerifier::Result::Verified:
        m_package = std::move(package);
        emit finished(m_packagePath);
        return;
    case PackageVerifier::Result::NoKey:
        refuse(QCoreApplication::translate(
            "InstallerWindow", "this installer was built without a key to verify updates with, so it installs none"));
        return;
    case PackageVerifier::Result::UnusableKey:
        refuse(QCoreApplication::translate("InstallerWindow",
                                           "the installer's update key is not a usable Ed25519 public key"));
        return;
    case PackageVerifier::Result::MalformedSignature:
        refuse(QCoreApplication::translate("InstallerWindow", "the signature is not a valid Ed25519 signature"));
        return;
    case PackageVerifier::Result::BadSignature:
        refuse(QCoreApplication::translate("InstallerWindow", "the signature does not match the package"));
        return;
    }
}

void UpdateDownload::refuse(const QString& reason)
{
    qWarning() << "InstallerWindow: downloaded update refused:" << reason;
    fail(QCoreApplication::translate("InstallerWindow", "The downloaded update could not be verified."),
         QCoreApplication::translate("InstallerWindow", "The downloaded update could not be verified: %1").arg(reason));
}

void UpdateDownload::fail(const QString& status, const QString& message)
{
    emit failed(status, message);
}
