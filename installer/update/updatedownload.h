#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>

class HttpGet;
class HttpSession;
class OwnedFd;
class QFile;
class QTemporaryDir;

// Fetches an upgrade package over HTTPS into a temporary directory, then its detached signature,
// and verifies the saved file against the public key. The file is written, verified and handed on
// through the one descriptor that created it, never reopened by its name, which another user may
// have made lead elsewhere by then. One job per download; it reports once, by finished or by
// failed, unless it is killed first.
class UpdateDownload : public QObject {
    Q_OBJECT

public:
    explicit UpdateDownload(const QUrl& url, QObject* parent = nullptr);
    ~UpdateDownload() override;

    // The largest package taken, the time a transfer may go without data, the key to verify with.
    void setMaxSize(qint64 bytes);
    void setTransferTimeout(std::chrono::milliseconds timeout);
    void setPublicKey(const QByteArray& key);

    // Reports at once when no download can begin (no temporary directory, an address that is not HTTPS).
    void start();
    // Ends the transfer without a report; a saved package goes with the job.
    void kill();

    // The directory that holds the saved package, handed to whoever keeps it from now on; null when
    // nothing was saved.
    std::shared_ptr<QTemporaryDir> takeDirectory();
    // The saved package as verified: a descriptor of the very file that was checked, for whoever
    // unpacks it; null unless finished was emitted.
    std::shared_ptr<const OwnedFd> takePackage();

    static constexpr std::chrono::milliseconds kTransferTimeout{60000};

signals:
    // 20 to 60 while the size of the package is known.
    void progress(int percent);
    // The package is saved and verified; its name is for messages and its suffix only, the
    // package itself is takePackage().
    void finished(const QString& packagePath);
    // status goes to the status line, message to the "Download Error" box; no box when it is empty.
    void failed(const QString& status, const QString& message);

private:
    void onPackageFinished();
    void onSignatureFinished();
    void verify(const QFile& written, const QByteArray& signature);
    // The first reason to end the package's transfer is the one reported.
    void endPackage(const QString& status, const QString& message);
    void fail(const QString& status, const QString& message);
    void refuse(const QString& reason);
    QString stalledReason() const;

    QUrl m_url;
    qint64 m_maxSize = 0;
    std::chrono::milliseconds m_transferTimeout = kTransferTimeout;
    QByteArray m_publicKey;
    std::shared_ptr<QTemporaryDir> m_dir;
    QString m_packagePath;
    // Created by this job, open from the first byte until the verification is done.
    std::unique_ptr<QFile> m_file;
    std::shared_ptr<const OwnedFd> m_package;
    std::unique_ptr<HttpSession> m_network;
    // The transfer in progress; it goes before its session.
    std::unique_ptr<HttpGet> m_reply;
    QString m_failureStatus;
    QString m_failure;
    bool m_signatureOversized = false;
};
