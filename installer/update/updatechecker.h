#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>

class HttpGet;
class HttpSession;
class QNetworkReply;

// Fetches the JSON description of the latest release and tells whether it is newer than the
// installed version. One check at a time.
class UpdateChecker : public QObject {
    Q_OBJECT

public:
    explicit UpdateChecker(QObject* parent = nullptr);
    ~UpdateChecker() override;

    void setCurrentVersion(const QString& version);
    void setUpdateUrl(const QUrl& url);
    QString latestVersion() const;
    QUrl downloadUrl() const;

    // Answers later through one of the signals, or at once when the check is refused.
    void checkForUpdates();

    // A check fails when nothing arrives for this long (kTransferTimeout unless changed).
    void setTransferTimeout(std::chrono::milliseconds timeout);
    static constexpr std::chrono::milliseconds kTransferTimeout{60000};

    // -1, 0 or 1; numeric parts compared in turn, missing or non-numeric parts count as 0.
    static int compareVersions(const QString& a, const QString& b);

    // Replies longer than this are cut off: a release description is a few hundred bytes.
    static constexpr qint64 kMaxDescriptionSize = 1024 * 1024;

signals:
    void updateCheckCompleted(bool updateAvailable, QString updateInfo);
    void updateCheckFailed(QString errorMessage);

private slots:
    void onNetworkReply(QNetworkReply* reply);

private:
    friend class TestUpdateChecker;
    friend class TestUpdateFlow;

    bool parseUpdateInfo(const QByteArray& data);
    void refuseOversizedReply(qint64 size);

    QString m_currentVersion;
    QString m_latestVersion;
    QString m_updateInfo;
    QUrl m_updateUrl;
    QUrl m_downloadUrl;
    // Opened at the first check: start-up has no use for the network stack.
    std::unique_ptr<HttpSession> m_networkManager;
    std::unique_ptr<HttpGet> m_currentReply;
    bool m_checking = false;
    bool m_replyTooLarge = false;
    std::chrono::milliseconds m_transferTimeout = kTransferTimeout;
};
