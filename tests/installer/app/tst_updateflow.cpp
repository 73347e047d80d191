// The update flow end to end: a check against a local HTTPS server, the download of a signed
// package with its signature, the verification, and the upgrade run of the real manager; and each
// way a download is refused, with nothing installed.
#include "httpget.h"
#include "installationmanager.h"
#include "installerwindow.h"
#include "testsupport.h"
#include "updatechecker.h"
#include "upgradepackagedatasource.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QLabel>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>

namespace {

using testsupport::fileBytes;
using testsupport::writeFileWithParents;

// Runs a tool of the test's own set-up (openssl, zip); its output is shown when it fails.
bool runTool(const QString& program, const QStringList& args, const QString& workDir = QString())
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    if (!workDir.isEmpty())
        p.setWorkingDirectory(workDir);
    p.start(program, args);
    const bool ok = p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (!ok)
        qWarning().noquote() << program << args.join(QLatin1Char(' ')) << "failed:" << p.readAll();
    return ok;
}

struct Route {
    int status = 200;
    QByteArray body;
    qint64 stallAfter = -1; // sends this much of the body, then nothing more, and keeps the connection
    bool length = true;     // Content-Length given; without it the body ends when the connection does
};

// HTTP/1.1 on the loopback address, with TLS or without; one request per connection.
class HttpServer : public QObject {
public:
    HttpServer(const QSslCertificate& certificate, const QSslKey& key)
    {
        auto* server = new QSslServer(this);
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(certificate);
        configuration.setPrivateKey(key);
        server->setSslConfiguration(configuration);
        m_server = server;
        m_scheme = QStringLiteral("https");
        listen();
    }
    HttpServer()
    {
        m_server = new QTcpServer(this);
        m_scheme = QStringLiteral("http");
        listen();
    }

    bool isListening() const { return m_server->isListening(); }
    QUrl url(const QString& path) const
    {
        return QUrl(QStringLiteral("%1://127.0.0.1:%2%3").arg(m_scheme).arg(m_server->serverPort()).arg(path));
    }

    QHash<QByteArray, Route> routes;
    QList<QByteArray> requests; // "GET /path"
    // Called with each request's path before it is answered.
    std::function<void(const QByteArray& path)> onRequest;
    int connections = 0;

private:
    void listen()
    {
        connect(m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket* socket = m_server->nextPendingConnection()) {
                ++connections;
                socket->setParent(this);
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                read(socket);
            }
        });
        m_server->listen(QHostAddress::LocalHost, 0);
    }

    void read(QTcpSocket* socket)
    {
        QByteArray& buffer = m_buffers[socket];
        buffer += socket->readAll();
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QList<QByteArray> requestLine = buffer.left(buffer.indexOf("\r\n")).split(' ');
        buffer.clear();
        const QByteArray path = requestLine.value(1);
        requests << requestLine.value(0) + ' ' + path;
        if (onRequest)
            onRequest(path);
        const Route route = routes.value(path, Route{404, "no such page"});
        QByteArray head = "HTTP/1.1 " + QByteArray::number(route.status) + (route.status == 200 ? " OK" : " Not Found");
        head += "\r\nContent-Type: application/octet-stream\r\n";
        if (route.length)
            head += "Content-Length: " + QByteArray::number(route.body.size()) + "\r\n";
        head += "Connection: close\r\n\r\n";
        if (route.stallAfter >= 0) {
            socket->write(head + route.body.left(route.stallAfter));
            return;
        }
        socket->write(head + route.body);
        socket->disconnectFromHost();
    }

    QTcpServer* m_server = nullptr;
    QString m_scheme;
    QHash<QTcpSocket*, QByteArray> m_buffers;
};

struct Box {
    QMessageBox::Icon icon;
    QString title;
    QString text;
    Qt::TextFormat format;
};

// Answers each modal message box with its default button, from a timer that fires again and
// again inside the box's own event loop, and keeps what each box said.
class BoxAnswerer : public QObject {
public:
    BoxAnswerer()
    {
        connect(&m_timer, &QTimer::timeout, this, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr || !box->isVisible())
                return;
            boxes.append({box->icon(), box->windowTitle(), box->text(), box->textFormat()});
            QAbstractButton* button = box->button(answer);
            if (button == nullptr)
                button = box->defaultButton() ? box->defaultButton() : box->buttons().value(0);
            button->click();
        });
        m_timer.start(10);
    }
    QList<Box> boxes;
    // Clicked where the box has it; otherwise the default button.
    QMessageBox::StandardButton answer = QMessageBox::NoButton;

private:
    QTimer m_timer;
};

enum class Serve { Signed, ByteChanged, OtherKey, NoSignature, ShortSignature, HugeSignature, NoKeyBuiltIn,
                   HttpAddress, PackageMissing, NoUpdate, CheckFails, MarkupTexts, PackageTooLarge,
                   PackageTooLargeNoLength, PackageStalls, SignatureStalls, CheckStalls, OlderPackage,
                   OtherVersionAnnounced, InstalledSinceCheck, SignedForTheTool };

// The time-out of the rows where something stops arriving.
constexpr std::chrono::milliseconds kShortTimeout{2000};

// What a hostile update description may put where the window shows it.
const char kMarkupVersion[] = "9.9<img src=x><b>BOLD</b>";

const char kOldBkmr[] = "old bkmr\n";
const char kOldBrackmoor[] = "old Brackmoor\n";

} // namespace

class TestUpdateFlow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void upgradeRun_data();
    void upgradeRun();
    void refused_data();
    void refused();
    void refusedPackageGoesAfterTheDelay();
    void networkTextsStayPlain_data();
    void networkTextsStayPlain();
    void packageVersionRefused_data();
    void packageVersionRefused();
    void swappedAfterVerification_data();
    void swappedAfterVerification();

private:
    // The directories below TMPDIR that hold a downloaded package.
    QStringList downloadDirectories() const;
    // A window in upgrade mode whose checker asks the HTTPS server; serve says what the server has.
    // packagePath is the package's address on the server as sent (percent escapes, query and all).
    std::unique_ptr<InstallerWindow> prepareWindow(Serve serve,
                                                   const QByteArray& packagePath = "/releases/1.0.1/update.zip");
    QString installDir() const { return QDir::homePath() + QStringLiteral("/Brackmoor"); }
    QStringList standInCalls() const;

    QTemporaryDir m_scratch;
    QString m_bin;
    QString m_tmp;
    QString m_hold;
    QString m_log;
    QByteArray m_package;
    QByteArray m_signature;
    // Signed by the same key, but its manifest says 0.0.1.
    QByteArray m_olderPackage;
    QByteArray m_olderSignature;
    QByteArray m_otherSignature;
    // The same release with bzip2 entries, which the built-in reader leaves to unzip, signed.
    QByteArray m_toolPackage;
    QByteArray m_toolSignature;
    // Another user's package, unsigned, that claims to be the announced release.
    QString m_foreignPackage;
    QByteArray m_publicKey;
    std::unique_ptr<HttpServer> m_https;
    std::unique_ptr<HttpServer> m_http;
    std::unique_ptr<BoxAnswerer> m_answerer;
    QStringList m_reports;
};

void TestUpdateFlow::initTestCase()
{
    QVERIFY2(QDir::homePath().startsWith(QDir::tempPath()) && QDir::homePath() != QDir::tempPath(),
             qPrintable(QStringLiteral("HOME is not a private temporary directory: ") + QDir::homePath()));
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    const QString zip = QStandardPaths::findExecutable(QStringLiteral("zip"));
    QVERIFY2(!openssl.isEmpty() && !zip.isEmpty(), "openssl and zip are needed");
    QVERIFY(m_scratch.isValid());
    const QString keys = m_scratch.filePath(QStringLiteral("keys"));
    QVERIFY(QDir().mkpath(keys));

    // A server certificate for 127.0.0.1 that only this process trusts.
    QVERIFY(runTool(openssl, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                              "-keyout", keys + "/tls.key", "-out", keys + "/tls.crt", "-days", "2", "-subj",
                              "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}));
    const QSslCertificate certificate(fileBytes(keys + "/tls.crt"));
    const QSslKey tlsKey(fileBytes(keys + "/tls.key"), QSsl::Ec);
    QVERIFY(!certificate.isNull() && !tlsKey.isNull());
    QSslConfiguration trusted = QSslConfiguration::defaultConfiguration();
    trusted.addCaCertificates({certificate});
    QSslConfiguration::setDefaultConfiguration(trusted);

    // The package as a release would make it: zip, then a detached Ed25519 signature.
    const QString tree = m_scratch.filePath(QStringLiteral("tree"));
    QVERIFY(writeFileWithParents(tree + "/release.ini", "[Version]\nNumber=1.0.1\nNotes=Faster checks\n[Update]\nFiles=bkmr\n"));
    QVERIFY(writeFileWithParents(tree + "/bkmr", QByteArray("#!/bin/sh\n# new bkmr\n").repeated(2000)));
    QVERIFY(writeFileWithParents(tree + "/Brackmoor", QByteArray("new Brackmoor\n").repeated(2000)));
    const QString package = m_scratch.filePath(QStringLiteral("update.zip"));
    QVERIFY(runTool(zip, {"-q", "-X", "-r", package, "."}, tree));
    for (const char* name : {"signer", "other"}) {
        const QString base = keys + QLatin1Char('/') + QLatin1String(name);
        QVERIFY(runTool(openssl, {"genpkey", "-algorithm", "ed25519", "-out", base + ".pem"}));
        QVERIFY(runTool(openssl, {"pkey", "-in", base + ".pem", "-pubout", "-out", base + ".pub"}));
        QVERIFY(runTool(openssl, {"pkeyutl", "-sign", "-rawin", "-inkey", base + ".pem", "-in", package, "-out",
                                  base + ".sig"}));
    }
    m_package = fileBytes(package);
    m_signature = fileBytes(keys + "/signer.sig");
    const QString toolPackage = m_scratch.filePath(QStringLiteral("tool.zip"));
    QVERIFY(runTool(zip, {"-q", "-X", "-r", "-Z", "bzip2", toolPackage, "."}, tree));
    QVERIFY(runTool(openssl, {"pkeyutl", "-sign", "-rawin", "-inkey", keys + "/signer.pem", "-in", toolPackage, "-out",
                              keys + "/tool.sig"}));
    m_toolPackage = fileBytes(toolPackage);
    m_toolSignature = fileBytes(keys + "/tool.sig");

    const QString foreignTree = m_scratch.filePath(QStringLiteral("foreign-tree"));
    QVERIFY(writeFileWithParents(foreignTree + "/release.ini", "[Version]\nNumber=1.0.1\n[Update]\nFiles=bkmr\n"));
    QVERIFY(writeFileWithParents(foreignTree + "/bkmr", "#!/bin/sh\n# foreign bkmr\n"));
    m_foreignPackage = m_scratch.filePath(QStringLiteral("foreign.zip"));
    QVERIFY(runTool(zip, {"-q", "-X", "-r", m_foreignPackage, "."}, foreignTree));

    // An older release, correctly signed: what a lying description could offer as the new one.
    const QString olderTree = m_scratch.filePath(QStringLiteral("older-tree"));
    QVERIFY(writeFileWithParents(olderTree + "/release.ini", "[Version]\nNumber=0.0.1\nNotes=Old\n[Update]\nFiles=bkmr\n"));
    QVERIFY(writeFileWithParents(olderTree + "/bkmr", "#!/bin/sh\n# old release bkmr\n"));
    const QString olderPackage = m_scratch.filePath(QStringLiteral("older.zip"));
    QVERIFY(runTool(zip, {"-q", "-X", "-r", olderPackage, "."}, olderTree));
    QVERIFY(runTool(openssl, {"pkeyutl", "-sign", "-rawin", "-inkey", keys + "/signer.pem", "-in", olderPackage, "-out",
                              keys + "/older.sig"}));
    m_olderPackage = fileBytes(olderPackage);
    m_olderSignature = fileBytes(keys + "/older.sig");
    m_otherSignature = fileBytes(keys + "/other.sig");
    m_publicKey = fileBytes(keys + "/signer.pub");
    QCOMPARE(m_signature.size(), 64);
    QVERIFY(m_signature != m_otherSignature);

    m_https = std::make_unique<HttpServer>(certificate, tlsKey);
    m_http = std::make_unique<HttpServer>();
    QVERIFY(m_https->isListening() && m_http->isListening());

    // Only stand-ins are found by name; the icon-cache one waits while the hold file exists.
    m_bin = m_scratch.filePath(QStringLiteral("bin"));
    m_tmp = m_scratch.filePath(QStringLiteral("tmp"));
    m_hold = m_scratch.filePath(QStringLiteral("hold"));
    m_log = m_scratch.filePath(QStringLiteral("standins.log"));
    QVERIFY(QDir().mkpath(m_bin));
    for (const char* tool : {"gtk-update-icon-cache", "update-desktop-database", "update-mime-database", "killall"}) {
        const QByteArray name(tool);
        QByteArray body = "#!/bin/sh\nprintf '%s\\n' '" + name + " '\"$*\" >> '" + QFile::encodeName(m_log) + "'\n";
        if (name == "gtk-update-icon-cache")
            body += "while [ -e '" + QFile::encodeName(m_hold) + "' ]; do /bin/sleep 0.02; done\n";
        if (name == "killall")
            body += "exit 1\n";
        QVERIFY(writeFileWithParents(m_bin + QLatin1Char('/') + QLatin1String(tool), body,
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
    // The real unzip, for packages the built-in reader leaves to it.
    QVERIFY(QFile::link(QStringLiteral("/usr/bin/unzip"), m_bin + QStringLiteral("/unzip")));
    qputenv("PATH", QFile::encodeName(m_bin));
    qputenv("BRACKMOOR_TEST_SYSTEM_ROOT", QFile::encodeName(m_scratch.filePath(QStringLiteral("root"))));
}

void TestUpdateFlow::init()
{
    // Temporary directories land where the test can see them.
    QDir(m_tmp).removeRecursively();
    QVERIFY(QDir().mkpath(m_tmp));
    qputenv("TMPDIR", QFile::encodeName(m_tmp));
    QFile::remove(m_hold);
    QFile::remove(m_log);

    const QString home = QDir::homePath();
    QDir(home).removeRecursively();
    QVERIFY(QDir().mkpath(home + QStringLiteral("/Desktop")));
    QVERIFY(writeFileWithParents(home + QStringLiteral("/.bashrc"), "# shell start-up\n"));
    QVERIFY(writeFileWithParents(home + QStringLiteral("/.config/Brackmoor.ini"), "[General]\nSVersion=1.0.0\n"));
    QVERIFY(writeFileWithParents(installDir() + QStringLiteral("/bkmr"), kOldBkmr));
    QVERIFY(writeFileWithParents(installDir() + QStringLiteral("/Brackmoor"), kOldBrackmoor));

    m_https->routes.clear();
    m_https->requests.clear();
    m_https->onRequest = nullptr;
    m_http->requests.clear();
    m_http->connections = 0;
    m_reports.clear();
    m_answerer = std::make_unique<BoxAnswerer>();
}

void TestUpdateFlow::cleanup()
{
    UpgradePackageDataSource::setUnpackHook({});
    QFile::remove(m_hold);
    m_answerer.reset();
}

QStringList TestUpdateFlow::downloadDirectories() const
{
    QStringList found;
    for (const QFileInfo& dir : QDir(m_tmp).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (QFileInfo(dir.filePath() + QStringLiteral("/update.zip")).isFile())
            found << dir.fileName();
    }
    return found;
}

QStringList TestUpdateFlow::standInCalls() const
{
    if (!QFileInfo::exists(m_log))
        return {};
    return QString::fromUtf8(fileBytes(m_log)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

std::unique_ptr<InstallerWindow> TestUpdateFlow::prepareWindow(Serve serve, const QByteArray& packagePath)
{
    QByteArray package = m_package;
    QByteArray signature = m_signature;
    QByteArray download = m_https->url(QString()).toEncoded() + packagePath;
    QByteArray latest = "1.0.1";
    switch (serve) {
    case Serve::ByteChanged:
        package[package.size() / 2] = char(package[package.size() / 2] ^ 0x20);
        break;
    case Serve::OtherKey:
        signature = m_otherSignature;
        break;
    case Serve::ShortSignature:
        signature = signature.left(40);
        break;
    case Serve::HugeSignature:
        signature = QByteArray(200 * 1024, 'S');
        break;
    case Serve::HttpAddress:
        download = m_http->url(QStringLiteral("/releases/1.0.1/update.zip")).toEncoded();
        break;
    case Serve::NoUpdate:
        latest = "1.0.0";
        break;
    case Serve::MarkupTexts:
        latest = kMarkupVersion;
        break;
    case Serve::OlderPackage:
        package = m_olderPackage;
        signature = m_olderSignature;
        latest = "9.9.9";
        break;
    case Serve::OtherVersionAnnounced:
        latest = "9.9.9";
        break;
    case Serve::SignedForTheTool:
        package = m_toolPackage;
        signature = m_toolSignature;
        break;
    default:
        break;
    }
    Route check;
    if (serve == Serve::CheckStalls)
        check.stallAfter = 0;
    if (serve != Serve::CheckFails) {
        const QByteArray info = serve == Serve::MarkupTexts ? R"(, "update-info": "<h1>Big</h1> &amp; <i>news</i>")" : "";
        check.body = R"({"latest-version": ")" + latest + R"(", "download-url": ")" + download + '"' + info + '}';
        m_https->routes.insert("/updates-linux.json", check);
    }
    // The signature's address is the package's with ".sig" after the path, before any query.
    const qsizetype query = packagePath.indexOf('?');
    const QByteArray signaturePath = query < 0 ? packagePath + ".sig"
                                               : packagePath.left(query) + ".sig" + packagePath.mid(query);
    Route packageRoute{200, package};
    packageRoute.length = serve != Serve::PackageTooLargeNoLength;
    if (serve == Serve::PackageStalls)
        packageRoute.stallAfter = package.size() / 2;
    Route signatureRoute{200, signature};
    if (serve == Serve::SignatureStalls)
        signatureRoute.stallAfter = 10;
    if (serve != Serve::PackageMissing && serve != Serve::MarkupTexts)
        m_https->routes.insert(packagePath, packageRoute);
    if (serve != Serve::NoSignature)
        m_https->routes.insert(signaturePath, signatureRoute);
    m_http->routes.insert("/releases/1.0.1/update.zip", {200, package});

    auto window = std::make_unique<InstallerWindow>();
    window->m_upgradeMode = true;
    window->m_updatePublicKey = serve == Serve::NoKeyBuiltIn ? QByteArray() : m_publicKey;
    window->m_updateChecker->setUpdateUrl(m_https->url(QStringLiteral("/updates-linux.json")));
    if (serve == Serve::PackageTooLarge || serve == Serve::PackageTooLargeNoLength)
        window->m_maxDownloadSize = m_package.size() - 1;
    if (serve == Serve::PackageStalls || serve == Serve::SignatureStalls || serve == Serve::CheckStalls) {
        window->m_transferTimeout = kShortTimeout;
        window->m_updateChecker->setTransferTimeout(kShortTimeout);
    }
    connect(window->m_installationManager, &InstallationManager::progressUpdated, this,
            [this](int percentage, const QString& message) { m_reports << QStringLiteral("%1 %2").arg(percentage).arg(message); });
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get()))
        qWarning("window not exposed");
    return window;
}

void TestUpdateFlow::upgradeRun_data()
{
    QTest::addColumn<QByteArray>("packagePath");
    QTest::addColumn<QByteArray>("signaturePath");

    QTest::newRow("plain address") << QByteArray("/releases/1.0.1/update.zip")
                                   << QByteArray("/releases/1.0.1/update.zip.sig");
    QTest::newRow("percent escapes") << QByteArray("/releases/1.0.1/Brackmoor%20Update%2B1.zip")
                                     << QByteArray("/releases/1.0.1/Brackmoor%20Update%2B1.zip.sig");
    QTest::newRow("query string") << QByteArray("/releases/1.0.1/update.zip?channel=stable&t=a%2Fb")
                                  << QByteArray("/releases/1.0.1/update.zip.sig?channel=stable&t=a%2Fb");
}

void TestUpdateFlow::upgradeRun()
{
    QFETCH(QByteArray, packagePath);
    QFETCH(QByteArray, signaturePath);

    auto window = prepareWindow(Serve::Signed, packagePath);
    // A package of exactly the largest size is taken.
    window->m_maxDownloadSize = m_package.size();
    InstallationManager* manager = window->m_installationManager;
    QSignalSpy completed(manager, &InstallationManager::installationCompleted);
    QList<int> progress;
    connect(window->progressBar, &QProgressBar::valueChanged, this, [&progress](int value) { progress << value; });
    QVERIFY(writeFileWithParents(m_hold, "hold"));
    // A shown window that has not checked for updates has no network stack yet.
    QVERIFY(!window->m_updateChecker->m_networkManager);

    window->onCheckForUpdatesClicked();
    QCOMPARE(window->statusLabel->text(), QStringLiteral("Checking for updates..."));
    QTRY_VERIFY_WITH_TIMEOUT(window->m_installing || window->m_closeOnly, 30000);
    QVERIFY2(window->m_installing, qPrintable(window->statusLabel->text() + QStringLiteral("; the server saw: ")
                                              + QString::fromLatin1(m_https->requests.join(", "))));
    // Held in the platform step: the package must still be there for the worker.
    QTRY_VERIFY_WITH_TIMEOUT(standInCalls().join('\n').contains("gtk-update-icon-cache"), 60000);
    QCOMPARE(downloadDirectories().size(), 1);
    QVERIFY(window->m_installing);
    QCOMPARE(window->primaryButton->text(), QStringLiteral("Cancel"));
    QFile::remove(m_hold);

    QTRY_COMPARE_WITH_TIMEOUT(completed.size(), 1, 60000);
    QTRY_COMPARE_WITH_TIMEOUT(manager->thread(), QCoreApplication::instance()->thread(), 30000);
    QCOMPARE(completed.at(0).at(0).toBool(), true);
    QCOMPARE(completed.at(0).at(1).toString(),
             QStringLiteral("Brackmoor has been successfully installed to %1.").arg(installDir()));

    // The check, the package and its signature, over HTTPS; nothing else.
    QCOMPARE(m_https->requests,
             (QList<QByteArray>{"GET /updates-linux.json", "GET " + packagePath, "GET " + signaturePath}));
    // The window's progress: the check, the download from 20 on, 60 once saved and verified.
    QVERIFY2(progress.size() >= 3, qPrintable(QString::number(progress.size())));
    QCOMPARE(progress.at(0), 10);
    QCOMPARE(progress.at(1), 20);
    const qsizetype saved = progress.indexOf(60);
    QVERIFY2(saved > 1, "no 60 after the download");
    for (qsizetype i = 2; i < saved; ++i)
        QVERIFY2(progress.at(i) >= progress.at(i - 1) && progress.at(i) <= 60, qPrintable(QString::number(progress.at(i))));

    // The manager's upgrade reports.
    for (const char* report : {"15 Upgrading from version 1.0.0 to 1.0.1...", "22 Terminating running Brackmoor processes...",
                               "25 Performing incremental update...", "75 Skipping shortcut creation in upgrade mode...",
                               "100 Installation completed successfully."}) {
        QVERIFY2(m_reports.contains(QLatin1String(report)),
                 qPrintable(QStringLiteral("missing \"%1\" in:\n%2").arg(QLatin1String(report), m_reports.join('\n'))));
    }
    QVERIFY2(standInCalls().contains(QStringLiteral("killall -9 bkmr")), qPrintable(standInCalls().join('\n')));

    // Incremental: bkmr replaced, Brackmoor left.
    QCOMPARE(fileBytes(installDir() + "/bkmr"), QByteArray("#!/bin/sh\n# new bkmr\n").repeated(2000));
    QCOMPARE(fileBytes(installDir() + "/Brackmoor"), QByteArray(kOldBrackmoor));
    QCOMPARE(window->statusLabel->text(), QStringLiteral("Upgrade completed successfully."));
    QCOMPARE(window->primaryButton->text(), QStringLiteral("Finish"));
    // The run has ended: its package is gone at once.
    QTRY_COMPARE_WITH_TIMEOUT(downloadDirectories(), QStringList(), 1000);
    QCOMPARE(m_answerer->boxes.size(), 0);
}

void TestUpdateFlow::refused_data()
{
    QTest::addColumn<int>("serve");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("box");          // critical "Download Error" text as a regular expression; empty: none
    QTest::addColumn<QStringList>("requests"); // what the HTTPS server saw
    QTest::addColumn<bool>("downloaded");      // the package was saved before the refusal

    const QString check = QStringLiteral("GET /updates-linux.json");
    const QString pkg = QStringLiteral("GET /releases/1.0.1/update.zip");
    const QString sig = QStringLiteral("GET /releases/1.0.1/update.zip.sig");
    const QString unverified = QStringLiteral("The downloaded update could not be verified.");
    auto because = [](const QString& reason) {
        return QRegularExpression::escape(QStringLiteral("The downloaded update could not be verified: ")) + reason;
    };
    const QString mismatch = because(QRegularExpression::escape(QStringLiteral("the signature does not match the package")));
    const QString malformed = because(QRegularExpression::escape(QStringLiteral("the signature is not a valid Ed25519 signature")));

    QTest::newRow("one byte changed") << int(Serve::ByteChanged) << unverified << mismatch
                                      << QStringList{check, pkg, sig} << true;
    QTest::newRow("signed by another key") << int(Serve::OtherKey) << unverified << mismatch
                                           << QStringList{check, pkg, sig} << true;
    QTest::newRow("no signature") << int(Serve::NoSignature) << unverified
                                  << because(QStringLiteral("its signature could not be downloaded \\(.*Not Found.*\\)"))
                                  << QStringList{check, pkg, sig} << true;
    QTest::newRow("signature of 40 bytes") << int(Serve::ShortSignature) << unverified << malformed
                                           << QStringList{check, pkg, sig} << true;
    QTest::newRow("signature reply of 200 KB") << int(Serve::HugeSignature) << unverified << malformed
                                               << QStringList{check, pkg, sig} << true;
    QTest::newRow("no key in the build")
        << int(Serve::NoKeyBuiltIn) << unverified
        << because(QRegularExpression::escape(
               QStringLiteral("this installer was built without a key to verify updates with, so it installs none")))
        << QStringList{check, pkg, sig} << true;
    QTest::newRow("http address") << int(Serve::HttpAddress)
                                  << QStringLiteral("The update address is not a secure (HTTPS) address: HTTPADDRESS")
                                  << QRegularExpression::escape(
                                         QStringLiteral("The update address is not a secure (HTTPS) address: HTTPADDRESS"))
                                  << QStringList{check} << false;
    QTest::newRow("package not found") << int(Serve::PackageMissing) << QStringLiteral("Download failed")
                                       << QRegularExpression::escape(QStringLiteral("Failed to download the update: "))
                                              + QStringLiteral(".*Not Found.*")
                                       << QStringList{check, pkg} << false;
    const QString tooLarge = QRegularExpression::escape(
        QStringLiteral("Failed to download the update: the update is larger than %1, the most this installer accepts")
            .arg(QLocale().formattedDataSize(m_package.size() - 1)));
    const QString noData = QStringLiteral("no data arrived for 2 seconds");
    QTest::newRow("package over the size limit") << int(Serve::PackageTooLarge) << QStringLiteral("Download failed")
                                                 << tooLarge << QStringList{check, pkg} << false;
    QTest::newRow("package over the size limit, no length given")
        << int(Serve::PackageTooLargeNoLength) << QStringLiteral("Download failed") << tooLarge
        << QStringList{check, pkg} << false;
    QTest::newRow("package stops arriving") << int(Serve::PackageStalls) << QStringLiteral("Download failed")
                                            << QRegularExpression::escape(
                                                   QStringLiteral("Failed to download the update: ") + noData)
                                            << QStringList{check, pkg} << false;
    QTest::newRow("signature stops arriving")
        << int(Serve::SignatureStalls) << unverified
        << because(QRegularExpression::escape(
               QStringLiteral("its signature could not be downloaded (%1)").arg(noData)))
        << QStringList{check, pkg, sig} << true;
    QTest::newRow("check never answered") << int(Serve::CheckStalls)
                                          << QStringLiteral("Update check failed. Please check your network connection.")
                                          << QString() << QStringList{check} << false;
    QTest::newRow("no update") << int(Serve::NoUpdate) << QStringLiteral("You are already using the latest version.")
                               << QString() << QStringList{check} << false;
    QTest::newRow("check fails") << int(Serve::CheckFails)
                                 << QStringLiteral("Update check failed. Please check your network connection.")
                                 << QString() << QStringList{check} << false;
}

void TestUpdateFlow::refused()
{
    QFETCH(int, serve);
    QFETCH(QString, status);
    QFETCH(QString, box);
    QFETCH(QStringList, requests);
    QFETCH(bool, downloaded);

    auto window = prepareWindow(Serve(serve));
    const QString httpAddress = m_http->url(QStringLiteral("/releases/1.0.1/update.zip")).toDisplayString();
    status.replace(QStringLiteral("HTTPADDRESS"), httpAddress);
    box.replace(QStringLiteral("HTTPADDRESS"), QRegularExpression::escape(httpAddress));
    const bool expectBox = !box.isEmpty();

    window->onCheckForUpdatesClicked();
    QTRY_VERIFY_WITH_TIMEOUT(window->m_closeOnly, 30000);
    if (expectBox)
        QTRY_COMPARE_WITH_TIMEOUT(m_answerer->boxes.size(), 1, 10000);

    QCOMPARE(window->statusLabel->text(), status);
    QVERIFY(window->statusLabel->isVisible());
    QVERIFY(!window->progressBar->isVisible());
    QCOMPARE(window->primaryButton->text(), QStringLiteral("Close"));
    QVERIFY(window->primaryButton->isVisible());
    QVERIFY(!window->secondaryButton->isVisible());
    QVERIFY(!window->m_installing);
    if (expectBox) {
        const Box shown = m_answerer->boxes.value(0);
        QCOMPARE(shown.icon, QMessageBox::Critical);
        QCOMPARE(shown.title, QStringLiteral("Download Error"));
        QVERIFY2(QRegularExpression(QLatin1Char('^') + box + QLatin1Char('$')).match(shown.text).hasMatch(),
                 qPrintable(QStringLiteral("box said \"%1\", expected /%2/").arg(shown.text, box)));
    } else {
        QCOMPARE(m_answerer->boxes.size(), 0);
    }

    QStringList seen;
    for (const QByteArray& request : m_https->requests)
        seen << QString::fromLatin1(request);
    QCOMPARE(seen, requests);
    // The plain address is never contacted.
    QCOMPARE(m_http->connections, 0);

    // Nothing installed: the manager never ran, the old files stand.
    QCOMPARE(m_reports, QStringList());
    QCOMPARE(fileBytes(installDir() + "/bkmr"), QByteArray(kOldBkmr));
    QCOMPARE(fileBytes(installDir() + "/Brackmoor"), QByteArray(kOldBrackmoor));
    QCOMPARE(standInCalls().join(QLatin1Char('\n')), QString());

    // A saved package waits for its removal timer; the window's end takes it along.
    QCOMPARE(downloadDirectories().size(), downloaded ? 1 : 0);
    window.reset();
    QTRY_COMPARE_WITH_TIMEOUT(downloadDirectories(), QStringList(), 1000);
}

// A refused package waits for the removal delay (five seconds unless a test shortens it), then goes.
void TestUpdateFlow::refusedPackageGoesAfterTheDelay()
{
    auto window = prepareWindow(Serve::ByteChanged);
    QCOMPARE(window->m_downloadRemovalDelay, std::chrono::milliseconds(5000));
    const std::chrono::milliseconds delay(800);
    window->m_downloadRemovalDelay = delay;
    window->onCheckForUpdatesClicked();
    QTRY_COMPARE_WITH_TIMEOUT(m_answerer->boxes.size(), 1, 30000);
    QCOMPARE(downloadDirectories().size(), 1);
    // Kept by a timer of exactly the delay, which the removal then waits for.
    bool scheduled = false;
    for (const QTimer* timer : window->findChildren<QTimer*>())
        scheduled = scheduled || (timer->isActive() && timer->isSingleShot() && timer->intervalAsDuration() == delay);
    QVERIFY2(scheduled, "no removal timer of the delay");
    QTRY_COMPARE_WITH_TIMEOUT(downloadDirectories(), QStringList(), 10000);
    QVERIFY(window->isVisible());
}

void TestUpdateFlow::networkTextsStayPlain_data()
{
    QTest::addColumn<bool>("upgradeMode");

    QTest::newRow("asked: the question box") << false;
    QTest::newRow("automatic: the status line and the error box") << true;
}

void TestUpdateFlow::networkTextsStayPlain()
{
    QFETCH(bool, upgradeMode);

    auto window = prepareWindow(Serve::MarkupTexts);
    window->m_upgradeMode = upgradeMode;
    m_answerer->answer = QMessageBox::No;
    // Runs after the window's own slot: what the status line shows once the answer is in.
    QString status;
    Qt::TextFormat statusFormat = Qt::AutoText;
    connect(window->m_updateChecker, &UpdateChecker::updateCheckCompleted, this, [&] {
        status = window->statusLabel->text();
        statusFormat = window->statusLabel->textFormat();
    });

    window->onCheckForUpdatesClicked();
    QTRY_COMPARE_WITH_TIMEOUT(m_answerer->boxes.size(), 1, 30000);
    const Box shown = m_answerer->boxes.at(0);
    if (!upgradeMode) {
        QCOMPARE(shown.title, QStringLiteral("Update Available"));
        QCOMPARE(shown.text, QStringLiteral("A new version is available: <h1>Big</h1> &amp; <i>news</i>\n\n"
                                            "Would you like to download it now?"));
        QCOMPARE(shown.format, Qt::PlainText);
        return;
    }
    QCOMPARE(status, QStringLiteral("New version %1 available. Downloading...").arg(QLatin1String(kMarkupVersion)));
    QCOMPARE(statusFormat, Qt::PlainText);
    QCOMPARE(shown.title, QStringLiteral("Download Error"));
    QVERIFY2(shown.text.startsWith(QStringLiteral("Failed to download the update: ")), qPrintable(shown.text));
    QCOMPARE(shown.format, Qt::PlainText);
    QCOMPARE(window->statusLabel->textFormat(), Qt::PlainText);
}

void TestUpdateFlow::packageVersionRefused_data()
{
    QTest::addColumn<int>("serve");
    QTest::addColumn<QString>("reason");

    QTest::newRow("older package announced as 9.9.9")
        << int(Serve::OlderPackage)
        << QStringLiteral("The downloaded update is version 0.0.1, but version 9.9.9 was announced; it has not been "
                          "installed.");
    QTest::newRow("newer package announced as another version")
        << int(Serve::OtherVersionAnnounced)
        << QStringLiteral("The downloaded update is version 1.0.1, but version 9.9.9 was announced; it has not been "
                          "installed.");
    QTest::newRow("installed version caught up since the check")
        << int(Serve::InstalledSinceCheck)
        << QStringLiteral("The downloaded update is version 1.0.1, which is not newer than the installed version "
                          "1.0.1; it has not been installed.");
}

// A correctly signed package is installed only as the version the description announced, and only
// over an older one: nothing of a package that says otherwise is installed.
void TestUpdateFlow::packageVersionRefused()
{
    QFETCH(int, serve);
    QFETCH(QString, reason);

    auto window = prepareWindow(Serve(serve));
    if (Serve(serve) == Serve::InstalledSinceCheck)
        QVERIFY(writeFileWithParents(QDir::homePath() + QStringLiteral("/.config/Brackmoor.ini"), "[General]\nSVersion=v1.0.1\n"));
    InstallationManager* manager = window->m_installationManager;
    QSignalSpy completed(manager, &InstallationManager::installationCompleted);

    window->onCheckForUpdatesClicked();
    QTRY_VERIFY_WITH_TIMEOUT(window->m_closeOnly || window->primaryButton->text() == QLatin1String("Finish"), 60000);
    QCOMPARE(window->statusLabel->text(), QStringLiteral("Upgrade failed."));
    QTRY_COMPARE_WITH_TIMEOUT(m_answerer->boxes.size(), 1, 10000);
    const Box shown = m_answerer->boxes.at(0);
    QCOMPARE(shown.icon, QMessageBox::Critical);
    QCOMPARE(shown.title, QStringLiteral("Upgrade Failed"));
    QCOMPARE(shown.text, QStringLiteral("Failed to upgrade Brackmoor: ") + reason);
    QCOMPARE(window->primaryButton->text(), QStringLiteral("Close"));
    QCOMPARE(completed.size(), 1);
    QCOMPARE(completed.at(0).at(0).toBool(), false);

    // Nothing installed: no upgrade step began, no process was stopped, the old files stand.
    QVERIFY2(m_reports.filter(QStringLiteral("Upgrading from")).isEmpty(), qPrintable(m_reports.join('\n')));
    QCOMPARE(standInCalls(), QStringList());
    QCOMPARE(fileBytes(installDir() + "/bkmr"), QByteArray(kOldBkmr));
    QCOMPARE(fileBytes(installDir() + "/Brackmoor"), QByteArray(kOldBrackmoor));
    // The run has ended: its package goes with it.
    QTRY_COMPARE_WITH_TIMEOUT(downloadDirectories(), QStringList(), 1000);
}

// How another user in a shared temporary directory without the sticky bit gets their own package
// unpacked once the real one has been verified.
enum class Swap {
    // The name is given to the other package once verification is done.
    RenamedOver,
    // Before verification the download's directory is renamed aside and one of the other user's put
    // in its place, with a link to the real package under the package's name; once verification
    // is done the link leads to the other package.
    DirectoryAndLink,
};

void TestUpdateFlow::swappedAfterVerification_data()
{
    QTest::addColumn<int>("serve");
    QTest::addColumn<int>("swap");

    QTest::newRow("reader: the package renamed over") << int(Serve::Signed) << int(Swap::RenamedOver);
    QTest::newRow("reader: the directory swapped, the link exchanged") << int(Serve::Signed)
                                                                      << int(Swap::DirectoryAndLink);
    QTest::newRow("unzip: the directory swapped, the link exchanged") << int(Serve::SignedForTheTool)
                                                                     << int(Swap::DirectoryAndLink);
}

// What is unpacked and installed is the file that was verified, whatever its name leads to later.
void TestUpdateFlow::swappedAfterVerification()
{
    QFETCH(int, serve);
    QFETCH(int, swap);

    auto window = prepareWindow(Serve(serve));
    QSignalSpy completed(window->m_installationManager, &InstallationManager::installationCompleted);
    QString aside;
    if (Swap(swap) == Swap::DirectoryAndLink) {
        // The signature is asked for once the package is saved; it is verified once it has come.
        m_https->onRequest = [&](const QByteArray& path) {
            if (!path.endsWith(".sig"))
                return;
            const QStringList found = downloadDirectories();
            QCOMPARE(found.size(), 1);
            const QString dir = m_tmp + QLatin1Char('/') + found.first();
            aside = dir + QStringLiteral(".aside");
            QVERIFY(QDir().rename(dir, aside));
            QVERIFY(QDir().mkdir(dir));
            QVERIFY(QFile::link(aside + QStringLiteral("/update.zip"), dir + QStringLiteral("/update.zip")));
        };
    }
    // What the package's name leads to once the other user is done, read as the run begins to unpack.
    QByteArray atTheName;
    UpgradePackageDataSource::setUnpackHook([&](const QString& packagePath) {
        const QByteArray name = QFile::encodeName(packagePath);
        const QByteArray replacement = name + ".new";
        if (Swap(swap) == Swap::RenamedOver) {
            QFile::copy(m_foreignPackage, QFile::decodeName(replacement));
        } else {
            ::symlink(QFile::encodeName(m_foreignPackage).constData(), replacement.constData());
        }
        ::rename(replacement.constData(), name.constData());
        atTheName = fileBytes(packagePath);
    });

    window->onCheckForUpdatesClicked();
    QTRY_COMPARE_WITH_TIMEOUT(completed.size(), 1, 60000);
    QCOMPARE(atTheName, fileBytes(m_foreignPackage));
    // What was installed is the verified package.
    QVERIFY2(completed.at(0).at(0).toBool(), qPrintable(completed.at(0).at(1).toString()));
    QCOMPARE(fileBytes(installDir() + "/bkmr"), QByteArray("#!/bin/sh\n# new bkmr\n").repeated(2000));
    QCOMPARE(fileBytes(installDir() + "/Brackmoor"), QByteArray(kOldBrackmoor));
    if (!aside.isEmpty())
        QVERIFY(QDir(aside).removeRecursively());
    QTRY_COMPARE_WITH_TIMEOUT(downloadDirectories(), QStringList(), 1000);
}

QTEST_MAIN(TestUpdateFlow)
#include "tst_updateflow.moc"
