/*
 * Runs one update check at a time. checkForUpdates validates its settings, opens the network
 * session on first use and issues a GET whose handlers cap the reply size. onNetworkReply turns
 * the finished request into exactly one signal, after parseUpdateInfo has extracted the latest
 * version, the download URL and a localized message. m_replyTooLarge marks a reply aborted for
 * size, so that its cancellation is reported as a parse failure rather than a time-out.
 */
#include "updatechecker.h"

#include "httpget.h"
#include "productversion.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLocale>
#include <QStringList>

namespace {

const char* const kUserAgent = "Brackmoor-Installer";

} // namespace

UpdateChecker::UpdateChecker(QObject* parent)
    : QObject(parent)
{
}

UpdateChecker::~UpdateChecker()
{
    // A running request is aborted unheard and goes before its session.
    m_currentReply.reset();
    m_checking = false;
}

void UpdateChecker::setCurrentVersion(const QString& version)
{
    m_currentVersion = version;
}

void UpdateChecker::setTransferTimeout(std::chrono::milliseconds timeout)
{
    m_transferTimeout = timeout;
}

void UpdateChecker::setUpdateUrl(const QUrl& url)
{
    m_updateUrl = url;
}

QString UpdateChecker::latestVersion() const
{
    return m_latestVersion;
}

QUrl UpdateChecker::downloadUrl() const
{
    return m_downloadUrl;
}

void UpdateChecker::checkForUpdates()
{
    // A second call while a check runs is dropped with no signal at all, so the caller still
    // receives only the first check's answer.
    if (m_checking) {
        qDebug() << "Update check already in progress";
        return;
    }
    if (m_updateUrl.isEmpty()) {
        emit updateCheckFailed(tr("Update URL not set"));
        return;
    }
    if (m_currentVersion.isEmpty()) {
        emit updateCheckFailed(tr("Current version not set"));
        return;
    }

    // After a success the session stays open for later checks. A failed open leaves it null, so
    // each later check asks again and gets back the same error from openHttpSession's one-time
    // module load.
    if (!m_networkManager) {
        QString error;
        m_networkManager = openHttpSession(&error);
        if (!m_networkManager) {
            qWarning() << "Update check impossible, no network support:" << error;
            emit updateCheckFailed(error);
            return;
        }
    }

    m_checking = true;
    m_replyTooLarge = false;
    const HttpHeaders headers{{"User-Agent", kUserAgent},
                              {"X-Custom-User-Agent", kUserAgent},
                              {"Content-Type", "application/json"}};
    HttpGet::Handlers handlers;
    // A Content-Length over 1 MiB aborts before any body arrives. A missing length (-1) is never
    // over the limit, so the readyRead check below has to catch those replies.
    handlers.headers = [this](qint64 length) {
        if (length > kMaxDescriptionSize)
            refuseOversizedReply(length);
    };
    // The body stays unread in the reply until it has finished, so what is available is all received.
    handlers.readyRead = [this] {
        if (m_currentReply && m_currentReply->bytesAvailable() > kMaxDescriptionSize)
            refuseOversizedReply(m_currentReply->bytesAvailable());
    };
    // The reply pointer is passed along so that onNetworkReply can ignore a finished signal from a
    // request that is no longer current.
    handlers.finished = [this] { onNetworkReply(m_currentReply ? m_currentReply->reply() : nullptr); };
    // A server that accepts the request and then says nothing must not keep the check going; the
    // network thread stops reading once twice the largest description waits unread.
    m_currentReply = m_networkManager->get(m_updateUrl, headers, m_transferTimeout, 2 * kMaxDescriptionSize,
                                           std::move(handlers));
}

void UpdateChecker::refuseOversizedReply(qint64 size)
{
    if (m_replyTooLarge || !m_currentReply)
        return;
    qDebug() << "Update information too large:" << size;
    // Set before the abort: abort emits finished at once, and onNetworkReply must already see the
    // flag to report a parse failure instead of a time-out.
    m_replyTooLarge = true;
    m_currentReply->abort();
}

void UpdateChecker::onNetworkReply(QNetworkReply* reply)
{
    // Forget the reply before telling anyone: a listener may start the next check or delete us.
    if (!m_currentReply || m_currentReply->reply() != reply)
        return;
    // Moving the request out first means a listener that calls checkForUpdates again finds no
    // current request and m_checking false. The local keeps the old reply alive until this method
    // returns.
    const std::unique_ptr<HttpGet> finished = std::move(m_currentReply);
    m_checking = false;

    if (m_replyTooLarge) {
        m_replyTooLarge = false;
        emit updateCheckFailed(tr("Failed to parse update information"));
        return;
    }
    // Qt ends a transfer past its time-out as an abort, and the checker's only other abort is above.
    if (finished->error() == HttpGet::Error::Cancelled) {
        qDebug() << "Update check made no progress for" << qint64(m_transferTimeout.count()) << "ms";
        // With the default 60000 ms the message says 60 seconds. Integer division truncates, so
        // 1500 ms would read as 1.
        emit updateCheckFailed(tr("No data arrived from the update server for %1 seconds")
                                   .arg(qint64(m_transferTimeout.count()) / 1000));
        return;
    }
    if (finished->error() != HttpGet::Error::None) {
        emit updateCheckFailed(finished->errorString());
        return;
    }

    const QByteArray body = finished->readAll();
    // An update is reported only when the current version compares strictly lower. For example,
    // 1.2 against 1.10 gives -1, because parts compare as numbers (2 < 10).
    if (parseUpdateInfo(body))
        emit updateCheckCompleted(compareVersions(m_currentVersion, m_latestVersion) < 0, m_updateInfo);
    else
        emit updateCheckFailed(tr("Failed to parse update information"));
}

bool UpdateChecker::parseUpdateInfo(const QByteArray& data)
{
    const QJsonDocument document = QJsonDocument::fromJson(data);
    if (document.isNull() || !document.isObject()) {
        qDebug() << "Error parsing JSON data";
        return false;
    }
    const QJsonObject description = document.object();
    if (!description.contains(QLatin1String("latest-version")) || !description.contains(QLatin1String("download-url"))) {
        qDebug() << "JSON data missing required fields";
        return false;
    }

    m_latestVersion = description.value(QLatin1String("latest-version")).toString();
    // Both fields must be present, but their types are not checked: a non-string value becomes an
    // empty string.
    m_downloadUrl = QUrl(description.value(QLatin1String("download-url")).toString(), QUrl::TolerantMode);

    const QString defaultInfo = tr("New version %1 is available for download").arg(m_latestVersion);
    if (description.contains(QLatin1String("update-info"))) {
        const QJsonValue info = description.value(QLatin1String("update-info"));
        if (info.isObject()) {
            const QJsonObject texts = info.toObject();
            // The system's locale, not the installer's interface language.
            const QString localeName = QLocale().name();
            // For a locale named de_AT, the lookup tries de_AT, then de, then en, then the first
            // entry the object iterates; an empty object gives the default text.
            const QString language = localeName.section(QLatin1Char('_'), 0, 0);
            if (texts.contains(localeName))
                m_updateInfo = texts.value(localeName).toString();
            else if (texts.contains(language))
                m_updateInfo = texts.value(language).toString();
            else if (texts.contains(QLatin1String("en")))
                m_updateInfo = texts.value(QLatin1String("en")).toString();
            else if (texts.isEmpty())
                m_updateInfo = defaultInfo;
            else
                m_updateInfo = texts.begin().value().toString();
        } else {
            m_updateInfo = info.toString();
        }
    } else if (description.contains(QLatin1String("changelog"))) {
        const QString changelog = description.value(QLatin1String("changelog")).toString();
        if (!changelog.isEmpty())
            m_updateInfo = tr("Changelog available at: %1").arg(changelog);
    } else {
        m_updateInfo = defaultInfo;
    }
    return true;
}

int UpdateChecker::compareVersions(const QString& a, const QString& b)
{
    return ProductVersion::compare(a, b);
}
