// Update checks and downloads in a program that carries no network module: each fails at once with
// the reason, and nothing waits for a reply that cannot come.
#include "httpget.h"
#include "updatechecker.h"
#include "updatedownload.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

const char kMissing[] = "the network module is missing from the installer";

} // namespace

class TestHttpGet : public QObject {
    Q_OBJECT

private slots:
    void sessionWithoutModule();
    void checkWithoutModule();
    void downloadWithoutModule();
};

void TestHttpGet::sessionWithoutModule()
{
    QString error;
    QVERIFY(!openHttpSession(&error));
    QCOMPARE(error, QString::fromLatin1(kMissing));
    // The outcome is kept: a second request finds the same answer without looking again.
    error.clear();
    QVERIFY(!openHttpSession(&error));
    QCOMPARE(error, QString::fromLatin1(kMissing));
}

void TestHttpGet::checkWithoutModule()
{
    UpdateChecker checker;
    checker.setUpdateUrl(QUrl(QStringLiteral("https://127.0.0.1:9/updates/updates-linux.json")));
    checker.setCurrentVersion(QStringLiteral("1.0.0"));
    QSignalSpy failed(&checker, &UpdateChecker::updateCheckFailed);
    QSignalSpy completed(&checker, &UpdateChecker::updateCheckCompleted);
    checker.checkForUpdates();
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed.first().first().toString(), QString::fromLatin1(kMissing));
    // Not left checking: the next attempt is not refused as one already in progress.
    checker.checkForUpdates();
    QCOMPARE(failed.size(), 2);
    QCOMPARE(completed.size(), 0);
}

void TestHttpGet::downloadWithoutModule()
{
    UpdateDownload download(QUrl(QStringLiteral("https://127.0.0.1:9/p.zip")));
    download.setMaxSize(1024);
    QSignalSpy failed(&download, &UpdateDownload::failed);
    QSignalSpy finished(&download, &UpdateDownload::finished);
    download.start();
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed.first().at(0).toString(), QStringLiteral("Download failed"));
    QCOMPARE(failed.first().at(1).toString(), QStringLiteral("Failed to download the update: %1").arg(kMissing));
    QCOMPARE(finished.size(), 0);
    // Nothing of the failed download is kept.
    QVERIFY(!download.takeDirectory());
}

QTEST_GUILESS_MAIN(TestHttpGet)
#include "tst_httpget.moc"
