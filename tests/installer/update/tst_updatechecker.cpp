#include "updatechecker.h"

#include "httpget.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>
#include <utility>

namespace {

// Self-signed for the address 127.0.0.1 only; the test process alone trusts it.
const char kCertificate[] = R"(-----BEGIN CERTIFICATE-----
MIIBkTCCATagAwIBAgIUXGpqaru+LWo/0NorH2aj8XlPsPUwCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJMTI3LjAuMC4xMCAXDTI2MTIxNTA2MjMwM1oYDzIxMjYxMTIx
MDYyMzAzWjAUMRIwEAYDVQQDDAkxMjcuMC4wLjEwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAATsjjbmeMH8Ur44YP9Rbo54aZdW5OtZ7UQHB8zOZRTFDtM2whUcyqvy
rV4ttpuEOK6RZkfCocpgS70K0w5DKi5Go2QwYjAdBgNVHQ4EFgQU6Vl43BUE2UXL
bZWSv8XYoho6kkUwHwYDVR0jBBgwFoAU6Vl43BUE2UXLbZWSv8XYoho6kkUwDwYD
VR0TAQH/BAUwAwEB/zAPBgNVHREECDAGhwR/AAABMAoGCCqGSM49BAMCA0kAMEYC
IQDVGTyOCXAHCouJa7lf27y8edz5Qfgg/2FeMLGt4pl0oQIhAPmJX00nCFvB6CWi
lmV5FVayUci7FIv6b/6cwcB/Exxa
-----END CERTIFICATE-----
)";
const char kPrivateKey[] = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgXDuf5vy8rIx0gvHr
0gpmSDAmtkj0PlkhNCY/HWfFtO2hRANCAATsjjbmeMH8Ur44YP9Rbo54aZdW5OtZ
7UQHB8zOZRTFDtM2whUcyqvyrV4ttpuEOK6RZkfCocpgS70K0w5DKi5G
-----END PRIVATE KEY-----
)";

const QByteArray kValidBody = R"({"latest-version": "v1.2.0", "download-url": "https://example.invalid/p.zip"})";

// What the server answers on one path.
struct Route {
    int status = 200;
    QByteArray reason = "OK";
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    qint64 generatedBytes = 0; // a body of this many bytes, produced as the client reads
    bool contentLength = true;
    bool hold = false; // answer only when released
};

struct Request {
    QByteArray method;
    QByteArray path;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray header(const QByteArray& name) const
    {
        for (const auto& header : headers) {
            if (header.first.compare(name, Qt::CaseInsensitive) == 0)
                return header.second;
        }
        return QByteArray();
    }
};

// A minimal HTTP/1.1 server on the loopback address, plain or with TLS; one request per connection.
class HttpServer : public QObject {
    Q_OBJECT

public:
    explicit HttpServer(bool tls = false)
    {
        if (tls) {
            auto* server = new QSslServer(this);
            QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
            configuration.setLocalCertificate(QSslCertificate(QByteArray(kCertificate)));
            configuration.setPrivateKey(QSslKey(QByteArray(kPrivateKey), QSsl::Ec));
            server->setSslConfiguration(configuration);
            m_server = server;
        } else {
            m_server = new QTcpServer(this);
        }
        connect(m_server, &QTcpServer::pendingConnectionAvailable, this, &HttpServer::accept);
        m_listening = m_server->listen(QHostAddress::LocalHost, 0);
        m_scheme = tls ? "https" : "http";
    }

    bool isListening() const { return m_listening; }
    QUrl url(const QString& path) const
    {
        return QUrl(QStringLiteral("%1://127.0.0.1:%2%3").arg(m_scheme).arg(m_server->serverPort()).arg(path));
    }

    QHash<QByteArray, Route> routes;
    QList<Request> requests;
    qint64 bytesSent = 0;
    int closedConnections = 0;

    void release()
    {
        const auto held = std::exchange(m_held, {});
        for (const auto& entry : held) {
            if (entry.first)
                respond(entry.first, entry.second);
        }
    }

private:
    void accept()
    {
        while (QTcpSocket* socket = m_server->nextPendingConnection()) {
            socket->setParent(this);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                ++closedConnections;
                socket->deleteLater();
            });
            read(socket);
        }
    }

    void read(QTcpSocket* socket)
    {
        QByteArray& buffer = m_buffers[socket];
        buffer += socket->readAll();
        const int end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QList<QByteArray> lines = buffer.left(end).split('\n');
        buffer.clear();
        Request request;
        const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
        request.method = requestLine.value(0);
        request.path = requestLine.value(1);
        for (int i = 1; i < lines.size(); ++i) {
            const int colon = lines.at(i).indexOf(':');
            if (colon > 0)
                request.headers.append({lines.at(i).left(colon).trimmed(), lines.at(i).mid(colon + 1).trimmed()});
        }
        requests.append(request);
        const Route route = routes.value(request.path, Route{404, "Not Found", {}, "no such page", 0, true, false});
        if (route.hold)
            m_held.append(qMakePair(QPointer<QTcpSocket>(socket), route));
        else
            respond(socket, route);
    }

    void respond(QTcpSocket* socket, const Route& route)
    {
        const qint64 length = route.generatedBytes > 0 ? route.generatedBytes : route.body.size();
        QByteArray head = "HTTP/1.1 " + QByteArray::number(route.status) + ' ' + route.reason + "\r\n";
        for (const auto& header : route.headers)
            head += header.first + ": " + header.second + "\r\n";
        if (route.contentLength)
            head += "Content-Length: " + QByteArray::number(length) + "\r\n";
        head += "Connection: close\r\n\r\n";
        socket->write(head);
        if (route.generatedBytes == 0) {
            socket->write(route.body);
            socket->disconnectFromHost();
            return;
        }
        // Produce the body only as fast as the peer takes it, so that the server itself stays small.
        auto remaining = std::make_shared<qint64>(route.generatedBytes);
        const auto feed = [this, socket, remaining] {
            while (*remaining > 0 && socket->bytesToWrite() < 256 * 1024) {
                const qint64 chunk = qMin<qint64>(*remaining, 64 * 1024);
                socket->write(QByteArray(chunk, ' '));
                *remaining -= chunk;
            }
            if (*remaining == 0 && socket->bytesToWrite() == 0)
                socket->disconnectFromHost();
        };
        connect(socket, &QTcpSocket::bytesWritten, this, [this, feed](qint64 written) {
            bytesSent += written;
            feed();
        });
        feed();
    }

    QTcpServer* m_server = nullptr;
    bool m_listening = false;
    QString m_scheme;
    QHash<QTcpSocket*, QByteArray> m_buffers;
    QList<QPair<QPointer<QTcpSocket>, Route>> m_held;
};

Route ok(const QByteArray& body)
{
    Route route;
    route.body = body;
    route.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    return route;
}

Route redirect(const QUrl& target)
{
    Route route;
    route.status = 302;
    route.reason = "Found";
    route.headers.append(qMakePair(QByteArray("Location"), target.toEncoded()));
    return route;
}

// A deterministic block of noise that is no JSON.
QByteArray noise(int size)
{
    QRandomGenerator generator(4711);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& byte : bytes)
        byte = char(generator.bounded(256));
    bytes[0] = '\x01';
    return bytes;
}

struct Outcome {
    bool completed = false;
    bool failed = false;
    bool available = false;
    QString text;
};

// Runs one check to its end and reports which signal came.
Outcome runCheck(UpdateChecker& checker, int timeout = 10000)
{
    QSignalSpy completed(&checker, &UpdateChecker::updateCheckCompleted);
    QSignalSpy failed(&checker, &UpdateChecker::updateCheckFailed);
    checker.checkForUpdates();
    Outcome outcome;
    QElapsedTimer clock;
    clock.start();
    while (completed.isEmpty() && failed.isEmpty() && clock.elapsed() < timeout)
        QTest::qWait(10);
    if (!completed.isEmpty()) {
        outcome.completed = true;
        outcome.available = completed.first().at(0).toBool();
        outcome.text = completed.first().at(1).toString();
    }
    if (!failed.isEmpty()) {
        outcome.failed = true;
        outcome.text = failed.first().at(0).toString();
    }
    QTest::qWait(20);
    if (completed.size() + failed.size() != 1)
        outcome.text = QStringLiteral("%1 completed and %2 failed signals").arg(completed.size()).arg(failed.size());
    return outcome;
}

} // namespace

class TestUpdateChecker : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void compareVersions_data();
    void compareVersions();
    void parseUpdateInfo_data();
    void parseUpdateInfo();
    void failedParseKeepsEarlierValues();
    void emptyChangelogKeepsEarlierText();

    void refusals_data();
    void refusals();
    void requestHeaders();
    void replies_data();
    void replies();
    void oversizedReplies_data();
    void oversizedReplies();
    void refusedConnection();
    void redirects_data();
    void redirects();
    void secondCheckIgnoredWhileRunning();
    void silentServerTimesOut();
    void destructorAbortsRunningRequest();
    void listenerMayDeleteChecker_data();
    void listenerMayDeleteChecker();
    void listenerMayStartNextCheck();
    void networkStackMadeAtFirstCheck();

private:
    QLocale m_systemLocale;
};

void TestUpdateChecker::initTestCase()
{
    // Loopback only, whatever proxy the environment names.
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificate(QSslCertificate(QByteArray(kCertificate)));
    QSslConfiguration::setDefaultConfiguration(configuration);
    m_systemLocale = QLocale();
}

void TestUpdateChecker::cleanup()
{
    QLocale::setDefault(m_systemLocale);
}

void TestUpdateChecker::compareVersions_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<int>("expected");
    QTest::newRow("1.2 = 1.2.0") << "1.2" << "1.2.0" << 0;
    QTest::newRow("v1.10 > 1.9") << "v1.10" << "1.9" << 1;
    QTest::newRow("1.2.3-beta = 1.2.0") << "1.2.3-beta" << "1.2.0" << 0;
    QTest::newRow("V2 > 1.99") << "V2" << "1.99" << 1;
    QTest::newRow("1.1.9 < v1.2.0") << "1.1.9" << "v1.2.0" << -1;
    QTest::newRow("equal") << "1.0.0" << "1.0.0" << 0;
    QTest::newRow("longer and larger") << "1.0.0.1" << "1" << 1;
    QTest::newRow("numeric, not textual") << "1.10" << "1.2" << 1;
    QTest::newRow("empty parts count as 0") << "1..2" << "1.0.2" << 0;
    QTest::newRow("both empty") << "" << "" << 0;
    QTest::newRow("empty against 0") << "" << "0.0" << 0;
    QTest::newRow("empty against 1") << "" << "1" << -1;
    QTest::newRow("only one letter dropped") << "vv3" << "0" << 0;
    QTest::newRow("letter only on the first part") << "2.v1" << "2.1" << -1;
    QTest::newRow("beyond 32 bits counts as 0") << "1.2147483648" << "1.0" << 0;
    QTest::newRow("32-bit maximum") << "1.2147483647" << "1.2147483646" << 1;
    QTest::newRow("words") << "latest" << "0" << 0;
    QTest::newRow("negative part") << "1.-1" << "1.0" << -1;
}

void TestUpdateChecker::compareVersions()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(int, expected);
    QCOMPARE(UpdateChecker::compareVersions(a, b), expected);
    QCOMPARE(UpdateChecker::compareVersions(b, a), -expected);
}

void TestUpdateChecker::parseUpdateInfo_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("info");
    QTest::addColumn<QString>("debugLine");

    const QString defaultText = QStringLiteral("New version v1.2.0 is available for download");
    const auto description = [](const QByteArray& rest) {
        return QByteArray(R"({"latest-version": "v1.2.0", "download-url": "https://example.invalid/p.zip")") +
               (rest.isEmpty() ? QByteArray() : ", " + rest) + '}';
    };
    const QString url = QStringLiteral("https://example.invalid/p.zip");

    QTest::newRow("required keys only") << description("") << "en_US" << true << "v1.2.0" << url << defaultText << "";
    QTest::newRow("info for the full locale")
        << description(R"("update-info": {"zh_CN": "full", "zh": "language", "en": "english"})") << "zh_CN" << true
        << "v1.2.0" << url << "full" << "";
    QTest::newRow("info for the language, zh_CN")
        << description(R"("update-info": {"en": "english", "zh": "chinese"})") << "zh_CN" << true << "v1.2.0" << url
        << "chinese" << "";
    QTest::newRow("english for de_DE")
        << description(R"("update-info": {"en": "english", "zh": "chinese"})") << "de_DE" << true << "v1.2.0" << url
        << "english" << "";
    QTest::newRow("only fr") << description(R"("update-info": {"fr": "french"})") << "de_DE" << true << "v1.2.0"
                             << url << "french" << "";
    QTest::newRow("first key in key order")
        << description(R"("update-info": {"ru": "russian", "fr": "french"})") << "de_DE" << true << "v1.2.0" << url
        << "french" << "";
    QTest::newRow("empty object") << description(R"("update-info": {})") << "zh_CN" << true << "v1.2.0" << url
                                  << defaultText << "";
    QTest::newRow("locale entry not a string")
        << description(R"("update-info": {"de_DE": 5, "en": "english"})") << "de_DE" << true << "v1.2.0" << url << ""
        << "";
    QTest::newRow("plain string") << description(R"("update-info": "Bug fixes")") << "en_US" << true << "v1.2.0"
                                  << url << "Bug fixes" << "";
    QTest::newRow("number") << description(R"("update-info": 42)") << "en_US" << true << "v1.2.0" << url << ""
                            << "";
    QTest::newRow("null") << description(R"("update-info": null)") << "en_US" << true << "v1.2.0" << url << ""
                          << "";
    QTest::newRow("info wins over changelog")
        << description(R"("update-info": "Bug fixes", "changelog": "https://example.invalid/notes")") << "en_US"
        << true << "v1.2.0" << url << "Bug fixes" << "";
    QTest::newRow("changelog") << description(R"("changelog": "https://example.invalid/notes")") << "en_US" << true
                               << "v1.2.0" << url << "Changelog available at: https://example.invalid/notes" << "";
    QTest::newRow("placeholders in the version stay text")
        << QByteArray(R"({"latest-version": "%2 %1", "download-url": ""})") << "en_US" << true << "%2 %1" << ""
        << "New version %2 %1 is available for download" << "";
    QTest::newRow("version not a string")
        << QByteArray(R"({"latest-version": 2, "download-url": 3})") << "en_US" << true << "" << ""
        << "New version  is available for download" << "";
    QTest::newRow("tolerant address") << QByteArray(R"({"latest-version": "2", "download-url": "https://h/a b"})")
                                      << "en_US" << true << "2" << "https://h/a%20b"
                                      << "New version 2 is available for download" << "";
    QTest::newRow("missing download-url") << QByteArray(R"({"latest-version": "v1.2.0"})") << "en_US" << false << ""
                                          << "" << "" << "JSON data missing required fields";
    QTest::newRow("missing latest-version") << QByteArray(R"({"download-url": "https://x"})") << "en_US" << false
                                            << "" << "" << "" << "JSON data missing required fields";
    QTest::newRow("top-level array") << QByteArray(R"([{"latest-version": "1", "download-url": "x"}])") << "en_US"
                                     << false << "" << "" << "" << "Error parsing JSON data";
    QTest::newRow("top-level string") << QByteArray(R"("1.2.0")") << "en_US" << false << "" << "" << ""
                                      << "Error parsing JSON data";
    QTest::newRow("empty") << QByteArray() << "en_US" << false << "" << "" << "" << "Error parsing JSON data";
    QTest::newRow("not json") << QByteArray("<html>Not here</html>") << "en_US" << false << "" << "" << ""
                              << "Error parsing JSON data";
    QTest::newRow("random bytes") << noise(4096) << "en_US" << false << "" << "" << "" << "Error parsing JSON data";
    QTest::newRow("deeply nested arrays") << QByteArray(200000, '[') << "en_US" << false << "" << "" << ""
                                          << "Error parsing JSON data";
    QTest::newRow("deeply nested inside the description")
        << QByteArray(R"({"latest-version": "1", "download-url": "x", "update-info": )") + QByteArray(100000, '[') +
               QByteArray(100000, ']') + '}'
        << "en_US" << false << "" << "" << "" << "Error parsing JSON data";
    QTest::newRow("truncated") << kValidBody.left(kValidBody.size() - 3) << "en_US" << false << "" << "" << ""
                               << "Error parsing JSON data";
}

void TestUpdateChecker::parseUpdateInfo()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, locale);
    QFETCH(bool, accepted);
    QFETCH(QString, version);
    QFETCH(QString, url);
    QFETCH(QString, info);
    QFETCH(QString, debugLine);
    QLocale::setDefault(QLocale(locale));
    QCOMPARE(QLocale().name(), locale);

    UpdateChecker checker;
    if (!debugLine.isEmpty())
        QTest::ignoreMessage(QtDebugMsg, qPrintable(debugLine));
    QCOMPARE(checker.parseUpdateInfo(json), accepted);
    QCOMPARE(checker.latestVersion(), version);
    QCOMPARE(checker.downloadUrl().toString(QUrl::FullyEncoded), url);
    QCOMPARE(checker.m_updateInfo, info);
}

void TestUpdateChecker::failedParseKeepsEarlierValues()
{
    UpdateChecker checker;
    QVERIFY(checker.parseUpdateInfo("{\"latest-version\": \"3.0\", \"download-url\": \"https://a/b\", \"update-info\": \"x\"}"));
    QTest::ignoreMessage(QtDebugMsg, "JSON data missing required fields");
    QVERIFY(!checker.parseUpdateInfo("{\"latest-version\": \"4.0\", \"update-info\": \"y\"}"));
    QTest::ignoreMessage(QtDebugMsg, "Error parsing JSON data");
    QVERIFY(!checker.parseUpdateInfo("[]"));
    QCOMPARE(checker.latestVersion(), QStringLiteral("3.0"));
    QCOMPARE(checker.downloadUrl(), QUrl(QStringLiteral("https://a/b")));
    QCOMPARE(checker.m_updateInfo, QStringLiteral("x"));
}

void TestUpdateChecker::emptyChangelogKeepsEarlierText()
{
    UpdateChecker checker;
    QVERIFY(checker.parseUpdateInfo("{\"latest-version\": \"3.0\", \"download-url\": \"u\", \"update-info\": \"earlier\"}"));
    QVERIFY(checker.parseUpdateInfo("{\"latest-version\": \"3.1\", \"download-url\": \"v\", \"changelog\": \"\"}"));
    QCOMPARE(checker.latestVersion(), QStringLiteral("3.1"));
    QCOMPARE(checker.m_updateInfo, QStringLiteral("earlier"));
    QVERIFY(checker.parseUpdateInfo("{\"latest-version\": \"3.2\", \"download-url\": \"v\", \"changelog\": 7}"));
    QCOMPARE(checker.m_updateInfo, QStringLiteral("earlier"));
}

void TestUpdateChecker::refusals_data()
{
    QTest::addColumn<bool>("withUrl");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("message");
    QTest::newRow("no URL") << false << "1.0.0" << "Update URL not set";
    QTest::newRow("no URL, no version") << false << "" << "Update URL not set";
    QTest::newRow("no version") << true << "" << "Current version not set";
}

void TestUpdateChecker::refusals()
{
    QFETCH(bool, withUrl);
    QFETCH(QString, version);
    QFETCH(QString, message);
    HttpServer server;
    QVERIFY(server.isListening());
    server.routes.insert("/updates-linux.json", ok(kValidBody));
    UpdateChecker checker;
    if (withUrl)
        checker.setUpdateUrl(server.url("/updates-linux.json"));
    checker.setCurrentVersion(version);
    QSignalSpy failed(&checker, &UpdateChecker::updateCheckFailed);
    QSignalSpy completed(&checker, &UpdateChecker::updateCheckCompleted);
    checker.checkForUpdates();
    // Refused at once, before any request.
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed.first().first().toString(), message);
    QTest::qWait(100);
    QCOMPARE(failed.size(), 1);
    QCOMPARE(completed.size(), 0);
    QCOMPARE(server.requests.size(), 0);
    QVERIFY(!checker.m_checking);
    QVERIFY(!checker.m_networkManager);

    // The refusal left the checker idle: once configured, a check goes out.
    checker.setUpdateUrl(server.url("/updates-linux.json"));
    checker.setCurrentVersion(QStringLiteral("1.0.0"));
    const Outcome outcome = runCheck(checker);
    QVERIFY2(outcome.completed, qPrintable(outcome.text));
}

void TestUpdateChecker::requestHeaders()
{
    HttpServer server;
    QVERIFY(server.isListening());
    server.routes.insert("/updates/updates-linux.json", ok(kValidBody));
    UpdateChecker checker;
    checker.setUpdateUrl(server.url("/updates/updates-linux.json"));
    checker.setCurrentVersion(QStringLiteral("1.0.0"));
    checker.checkForUpdates();
    QVERIFY(checker.m_checking);
    QVERIFY(checker.m_currentReply);
    QCOMPARE(checker.m_currentReply->reply()->request().attribute(QNetworkRequest::RedirectPolicyAttribute).toInt(),
             int(QNetworkRequest::NoLessSafeRedirectPolicy));
    QTRY_COMPARE(server.requests.size(), 1);

    const Request& request = server.requests.first();
    QCOMPARE(request.method, QByteArray("GET"));
    QCOMPARE(request.path, QByteArray("/updates/updates-linux.json"));
    QCOMPARE(request.header("User-Agent"), QByteArray("Brackmoor-Installer"));
    QCOMPARE(request.header("X-Custom-User-Agent"), QByteArray("Brackmoor-Installer"));
    QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
    QStringList order;
    for (const auto& header : request.headers) {
        if (header.first == "User-Agent" || header.first == "X-Custom-User-Agent" || header.first == "Content-Type")
            order << QString::fromLatin1(header.first);
    }
    QCOMPARE(order, QStringList({"User-Agent", "X-Custom-User-Agent", "Content-Type"}));
    QTRY_VERIFY(!checker.m_checking);
    QVERIFY(!checker.m_currentReply);
}

void TestUpdateChecker::replies_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("reason");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("current");
    QTest::addColumn<bool>("completed");
    QTest::addColumn<bool>("available");
    QTest::addColumn<QString>("text");

    QTest::newRow("newer release") << 200 << QByteArray("OK") << kValidBody << "1.1.9" << true << true
                                   << "New version v1.2.0 is available for download";
    QTest::newRow("same release") << 200 << QByteArray("OK") << kValidBody << "1.2" << true << false
                                  << "New version v1.2.0 is available for download";
    QTest::newRow("older release") << 200 << QByteArray("OK") << kValidBody << "V2" << true << false
                                   << "New version v1.2.0 is available for download";
    QTest::newRow("update text") << 200 << QByteArray("OK")
                                 << QByteArray(R"({"latest-version": "1.10", "download-url": "https://x/y",
                                                   "update-info": "Faster clones"})")
                                 << "1.9" << true << true << "Faster clones";
    QTest::newRow("missing download-url") << 200 << QByteArray("OK") << QByteArray(R"({"latest-version": "9"})")
                                          << "1.0" << false << false << "Failed to parse update information";
    QTest::newRow("top-level array") << 200 << QByteArray("OK") << QByteArray("[1, 2, 3]") << "1.0" << false
                                     << false << "Failed to parse update information";
    QTest::newRow("random bytes") << 200 << QByteArray("OK") << noise(256 * 1024) << "1.0" << false << false
                                  << "Failed to parse update information";
    QTest::newRow("deeply nested") << 200 << QByteArray("OK") << QByteArray(500000, '[') << "1.0" << false << false
                                   << "Failed to parse update information";
    QTest::newRow("empty body") << 200 << QByteArray("OK") << QByteArray() << "1.0" << false << false
                                << "Failed to parse update information";
    QTest::newRow("not found") << 404 << QByteArray("Not Found") << kValidBody << "1.0" << false << false
                               << "Not Found";
    QTest::newRow("server error") << 500 << QByteArray("Internal Server Error") << kValidBody << "1.0" << false
                                  << false << "Internal Server Error";
    QTest::newRow("forbidden") << 403 << QByteArray("Forbidden") << QByteArray() << "1.0" << false << false
                               << "Forbidden";
}

void TestUpdateChecker::replies()
{
    QFETCH(int, status);
    QFETCH(QByteArray, reason);
    QFETCH(QByteArray, body);
    QFETCH(QString, current);
    QFETCH(bool, completed);
    QFETCH(bool, available);
    QFETCH(QString, text);
    HttpServer server;
    QVERIFY(server.isListening());
    Route route = ok(body);
    route.status = status;
    route.reason = reason;
    server.routes.insert("/updates-linux.json", route);

    UpdateChecker checker;
    checker.setUpdateUrl(server.url("/updates-linux.json"));
    checker.setCurrentVersion(current);
    const Outcome outcome = runCheck(checker);
    QCOMPARE(outcome.completed, completed);
    QCOMPARE(outcome.failed, !completed);
    QCOMPARE(outcome.available, available);
    if (completed || text.startsWith(QLatin1String("Failed")))
        QCOMPARE(outcome.text, text);
    else
        QVERIFY2(outcome.text.contains(text), qPrintable(outcome.text));
    QVERIFY(!checker.m_checking);
    QVERIFY(!checker.m_currentReply);
    if (completed)
        QCOMPARE(checker.latestVersion(), QJsonDocument::fromJson(body).object().value("latest-version").toString());
}

void TestUpdateChecker::oversizedReplies_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("contentLength");
    QTest::addColumn<bool>("completed");
    QTest::newRow("50 MB with length") << qint64(50) * 1024 * 1024 << true << false;
    QTest::newRow("50 MB without length") << qint64(50) * 1024 * 1024 << false << false;
    QTest::newRow("one byte over the limit") << UpdateChecker::kMaxDescriptionSize + 1 << true << false;
    QTest::newRow("at the limit") << UpdateChecker::kMaxDescriptionSize << false << true;
}

// A valid description padded with blanks to the wanted size: only its length can make it fail.
void TestUpdateChecker::oversizedReplies()
{
    QFETCH(qint64, size);
    QFETCH(bool, contentLength);
    QFETCH(bool, completed);
    HttpServer server;
    QVERIFY(server.isListening());
    Route route;
    route.contentLength = contentLength;
    if (size <= 2 * UpdateChecker::kMaxDescriptionSize) {
        route.body = kValidBody + QByteArray(size - kValidBody.size(), ' ');
    } else {
        route.generatedBytes = size;
    }
    server.routes.insert("/updates-linux.json", route);

    UpdateChecker checker;
    checker.setUpdateUrl(server.url("/updates-linux.json"));
    checker.setCurrentVersion(QStringLiteral("1.0.0"));
    const Outcome outcome = runCheck(checker, 30000);
    QVERIFY2(outcome.completed == completed && outcome.failed == !completed, qPrintable(outcome.text));
    if (!completed) {
        QCOMPARE(outcome.text, QStringLiteral("Failed to parse update information"));
        // The checker hung up long before the whole reply went out.
        QTRY_COMPARE(server.closedConnections, 1);
        if (route.generatedBytes > 0)
            QVERIFY2(server.bytesSent < 24 * 1024 * 1024, qPrintable(QString::number(server.bytesSent)));
    }
    QVERIFY(!checker.m_checking);
}

void TestUpdateChecker::refusedConnection()
{
    quint16 port = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    UpdateChecker checker;
    checker.setUpdateUrl(QUrl(QStringLiteral("http://127.0.0.1:%1/updates-linux.json").arg(port)));
    checker.setCurrentVersion(QStringLiteral("1.0.0"));
    const Outcome outcome = runCheck(checker);
    QVERIFY2(outcome.failed, qPrintable(outcome.text));
    QVERIFY2(outcome.text.contains(QLatin1String("refused"), Qt::CaseInsensitive), qPrintable(outcome.text));
}

void TestUpdateChecker::redirects_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("completed");
    QTest::addColumn<int>("plainRequests");
    QTest::addColumn<QString>("text");
    QTest::newRow("http to http is followed") << "http-http" << true << 2 << "New version v1.2.0 is available for download";
    QTest::newRow("redirect loop") << "loop" << false << -1 << "";
    QTest::newRow("https directly") << "https" << true << 0 << "New version v1.2.0 is available for download";
    QTest::newRow("https to https is followed") << "https-https" << true << 0
                                                << "New version v1.2.0 is available for download";
    QTest::newRow("https to http is not followed") << "https-http" << false << 0 << "";
}

void TestUpdateChecker::redirects()
{
    QFETCH(QString, kind);
    QFETCH(bool, completed);
    QFETCH(int, plainRequests);
    QFETCH(QString, text);
    HttpServer plain;
    HttpServer secure(true);
    QVERIFY(plain.isListening());
    QVERIFY(secure.isListening());
    plain.routes.insert("/final.json", ok(kValidBody));
    plain.routes.insert("/moved.json", redirect(plain.url("/final.json")));
    plain.routes.insert("/loop.json", redirect(plain.url("/loop.json")));
    secure.routes.insert("/final.json", ok(kValidBody));
    secure.routes.insert("/moved.json", redirect(secure.url("/final.json")));
    secure.routes.insert("/downgrade.json", redirect(plain.url("/final.json")));

    QUrl url;
    if (kind == QLatin1String("http-http"))
        url = plain.url("/moved.json");
    else if (kind == QLatin1String("loop"))
        url = plain.url("/loop.json");
    else if (kind == QLatin1String("https"))
        url = secure.url("/final.json");
    else if (kind == QLatin1String("https-https"))
        url = secure.url("/moved.json");
    else
        url = secure.url("/downgrade.json");

    UpdateChecker checker;
    checker.setUpdateUrl(url);
    checker.setCurrentVersion(QStringLiteral("1.0.0"));
    const Outcome outcome = runCheck(checker, 20000);
    QVERIFY2(outcome.completed == completed && outcome.failed == !completed, qPrintable(outcome.text));
    if (!text.isEmpty())
        QCOMPARE(outcome.text, text);
    else
        QVERIFY(!outcome.text.isEmpty());
    if (plainRequests >= 0)
        QCOMPARE(plain.requests.size(), plainRequests);
    else
        QVERIFY(plain.requests.size() > 2);
}

void TestUpdateChecker::secondCheckIgnoredWhileRunning()
{
    HttpServer server;
    QVERIFY(server.isListening());
    Route route = ok(kValidBody);
    route.hold = true;
    server.routes.insert("/updates-linux.json", route);
    UpdateChecker checker;
    checker.setUpdateUrl(server.url("/updates-linux.json"));
    checker.setCurrentVersion(QStringLiteral("1.0.0"));
    QSignalSpy completed(&checker, &UpdateChecker::updateCheckCompleted);
    QSignalSpy failed(&checker, &UpdateChecker::updateCheckFailed);

    checker.checkForUpdates();
    QTRY_COMPARE(server.requests.size(), 1);
    QTest::ignoreMessage(QtDebugMsg, "Update check already in progress");
    checker.checkForUpdates();
    QTest::qWait(200);
    QCOMPARE(server.requests.size(), 1);
    QCOMPARE(completed.size() + failed.size(), 0);

    server.release();
    QTRY_COMPARE(completed.size(), 1);
    QCOMPARE(failed.size(), 0);
    QCOMPARE(completed.first().at(0).toBool(), true);

    // The first check is over: the next one goes out.
    server.routes["/updates-linux.json"].hold = false;
    checker.checkForUpdates();
    QTRY_COMPARE(completed.size(), 2);
    QCOMPARE(server.requests.size(), 2);
    QCOMPARE(failed.size(), 0);
}

void TestUpdateChecker::silentServerTimesOut()
{
    HttpServer server;
    QVERIFY(server.isListening());
    Route route = ok(kValidBody);
    route.hold = true;
    server.routes.insert("/updates-linux.json", route);
    UpdateChecker checker;
    checker.setUpdateUrl(server.url("/updates-linux.json"));
    checker.setCurrentVersion(QStringLiteral("1.0.0"));
    checker.setTransferTimeout(std::chrono::milliseconds(2000));
    QSignalSpy completed(&checker, &UpdateChecker::updateCheckCompleted);
    QSignalSpy failed(&checker, &UpdateChecker::updateCheckFailed);

    QTest::ignoreMessage(QtDebugMsg, "Update check made no progress for 2000 ms");
    checker.checkForUpdates();
    QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 10000);
    QCOMPARE(completed.size(), 0);
    QCOMPARE(failed.first().at(0).toString(), QStringLiteral("No data arrived from the update server for 2 seconds"));
    QTRY_COMPARE(server.closedConnections, 1);

    // The check is over: the next one goes out and is answered.
    server.routes["/updates-linux.json"].hold = false;
    checker.checkForUpdates();
    QTRY_COMPARE(completed.size(), 1);
    QCOMPARE(failed.size(), 1);
}

void TestUpdateChecker::destructorAbortsRunningRequest()
{
    HttpServer server;
    QVERIFY(server.isListening());
    Route route = ok(kValidBody);
    route.hold = true;
    server.routes.insert("/updates-linux.json", route);
    auto checker = std::make_unique<UpdateChecker>();
    checker->setUpdateUrl(server.url("/updates-linux.json"));
    checker->setCurrentVersion(QStringLiteral("1.0.0"));
    int emitted = 0;
    connect(checker.get(), &UpdateChecker::updateCheckCompleted, this, [&emitted] { ++emitted; });
    connect(checker.get(), &UpdateChecker::updateCheckFailed, this, [&emitted] { ++emitted; });
    checker->checkForUpdates();
    QTRY_COMPARE(server.requests.size(), 1);
    QCOMPARE(server.closedConnections, 0);

    checker.reset();
    QCOMPARE(emitted, 0);
    // The connection goes down with the checker.
    QTRY_COMPARE(server.closedConnections, 1);
    server.release();
    QTest::qWait(100);
    QCOMPARE(emitted, 0);
}

void TestUpdateChecker::listenerMayDeleteChecker_data()
{
    QTest::addColumn<int>("status");
    QTest::newRow("after completion") << 200;
    QTest::newRow("after failure") << 404;
}

void TestUpdateChecker::listenerMayDeleteChecker()
{
    QFETCH(int, status);
    HttpServer server;
    QVERIFY(server.isListening());
    Route route = ok(kValidBody);
    route.status = status;
    server.routes.insert("/updates-linux.json", route);
    QPointer<UpdateChecker> checker = new UpdateChecker;
    checker->setUpdateUrl(server.url("/updates-linux.json"));
    checker->setCurrentVersion(QStringLiteral("1.0.0"));
    int heard = 0;
    const auto drop = [&] {
        ++heard;
        delete checker.data();
    };
    connect(checker.data(), &UpdateChecker::updateCheckCompleted, this, drop);
    connect(checker.data(), &UpdateChecker::updateCheckFailed, this, drop);
    checker->checkForUpdates();
    QTRY_VERIFY(checker.isNull());
    QTest::qWait(50);
    QCOMPARE(heard, 1);
}

void TestUpdateChecker::listenerMayStartNextCheck()
{
    HttpServer server;
    QVERIFY(server.isListening());
    server.routes.insert("/good.json", ok(kValidBody));
    UpdateChecker checker;
    checker.setUpdateUrl(server.url("/missing.json"));
    checker.setCurrentVersion(QStringLiteral("1.0.0"));
    QSignalSpy completed(&checker, &UpdateChecker::updateCheckCompleted);
    int failures = 0;
    connect(&checker, &UpdateChecker::updateCheckFailed, this, [&checker, &server, &failures] {
        if (++failures > 1)
            return;
        checker.setUpdateUrl(server.url("/good.json"));
        checker.checkForUpdates();
    });
    checker.checkForUpdates();
    QTRY_COMPARE(completed.size(), 1);
    QCOMPARE(server.requests.size(), 2);
    QCOMPARE(failures, 1);
    QVERIFY(!checker.m_checking);
    QVERIFY(!checker.m_currentReply);
}

void TestUpdateChecker::networkStackMadeAtFirstCheck()
{
    HttpServer server;
    QVERIFY(server.isListening());
    server.routes.insert("/updates-linux.json", ok(kValidBody));
    UpdateChecker checker;
    checker.setUpdateUrl(server.url("/updates-linux.json"));
    checker.setCurrentVersion(QStringLiteral("1.0.0"));
    QVERIFY(!checker.m_networkManager);

    Outcome outcome = runCheck(checker);
    QVERIFY2(outcome.completed, qPrintable(outcome.text));
    const HttpSession* first = checker.m_networkManager.get();
    QVERIFY(first);

    // Later checks go through the same one.
    outcome = runCheck(checker);
    QVERIFY2(outcome.completed, qPrintable(outcome.text));
    QCOMPARE(checker.m_networkManager.get(), first);
    QCOMPARE(server.requests.size(), 2);
}

QTEST_GUILESS_MAIN(TestUpdateChecker)
#include "tst_updatechecker.moc"
