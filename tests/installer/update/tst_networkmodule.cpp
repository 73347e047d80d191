// The network module where the kernel refuses executable memory files (vm.memfd_noexec=2, set in a
// PID namespace of the test's own): it still loads, and when it cannot, the reason is named.
#include "httpget.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

namespace {

const char kChildVariable[] = "BRACKMOOR_NETWORK_MODULE_CHILD";

bool isChild()
{
    return qEnvironmentVariableIsSet(kChildVariable);
}

// Whether this kernel would refuse an executable memory file to this process.
bool executableMemoryFilesRefused()
{
    const int fd = memfd_create("probe", MFD_CLOEXEC | MFD_EXEC);
    if (fd >= 0) {
        close(fd);
        return false;
    }
    return errno == EACCES;
}

} // namespace

class TestNetworkModule : public QObject {
    Q_OBJECT

private slots:
    void loadsWhereMemoryFilesAreRefused();
    void namesWhyItCannotLoad();
    void loadsTheBytesWritten_data();
    void loadsTheBytesWritten();
    // Run only as the children of the three above, inside the namespace.
    void childLoads();
    void childFailsWithReasons();
    void childLoadsTheBytesWritten();

private:
    // Runs function of this program in a new PID namespace whose memory files may not be executable.
    void runInRefusingNamespace(const char* function, const QProcessEnvironment& extra);
};

void TestNetworkModule::runInRefusingNamespace(const char* function, const QProcessEnvironment& extra)
{
    if (!QFileInfo::exists(QStringLiteral("/proc/sys/vm/memfd_noexec")))
        QSKIP("this kernel has no vm.memfd_noexec");
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    if (unshare.isEmpty())
        QSKIP("unshare is not installed");
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kChildVariable), QStringLiteral("1"));
    environment.insert(extra);
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(unshare, {QStringLiteral("--pid"), QStringLiteral("--fork"), QStringLiteral("sh"), QStringLiteral("-c"),
                          QStringLiteral("echo 2 >/proc/sys/vm/memfd_noexec || exit 77; exec \"$0\" \"$1\""),
                          QCoreApplication::applicationFilePath(), QString::fromLatin1(function)});
    QVERIFY2(child.waitForFinished(120000), qPrintable(child.errorString()));
    const QByteArray output = child.readAll();
    if (child.exitCode() == 77 || output.contains("unshare failed"))
        QSKIP(qPrintable(QStringLiteral("unshare cannot make a PID namespace with its own vm.memfd_noexec here: ")
                         + QString::fromLocal8Bit(output)));
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, output.constData());
    QVERIFY2(output.contains("PASS   : TestNetworkModule::" + QByteArray(function) + "()"), output.constData());
}

void TestNetworkModule::loadsWhereMemoryFilesAreRefused()
{
    runInRefusingNamespace("childLoads", QProcessEnvironment());
}

void TestNetworkModule::namesWhyItCannotLoad()
{
    // A temporary directory that is a file: no directory can be made in it, even by root.
    QTemporaryFile notADirectory;
    QVERIFY(notADirectory.open());
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("TMPDIR"), notADirectory.fileName());
    runInRefusingNamespace("childFailsWithReasons", environment);
}

void TestNetworkModule::loadsTheBytesWritten_data()
{
    QTest::addColumn<QString>("swap");

    QTest::newRow("the file renamed over") << QStringLiteral("file");
    QTest::newRow("the directory renamed aside and another put in its place") << QStringLiteral("directory");
}

// What is loaded is the module the installer wrote, whatever its file's name leads to by the time
// it is loaded: another user's library put there never runs.
void TestNetworkModule::loadsTheBytesWritten()
{
    QFETCH(QString, swap);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("TMPDIR"), tmp.path());
    environment.insert(QStringLiteral("BRACKMOOR_NETWORK_MODULE_SWAP"), swap);
    runInRefusingNamespace("childLoadsTheBytesWritten", environment);
}

void TestNetworkModule::childLoads()
{
    if (!isChild())
        QSKIP("runs only as the child of loadsWhereMemoryFilesAreRefused");
    QVERIFY(executableMemoryFilesRefused());
    QString error;
    std::unique_ptr<HttpSession> session = openHttpSession(&error);
    QVERIFY2(session, qPrintable(error));
}

void TestNetworkModule::childFailsWithReasons()
{
    if (!isChild())
        QSKIP("runs only as the child of namesWhyItCannotLoad");
    QVERIFY(executableMemoryFilesRefused());
    QString error;
    QVERIFY(!openHttpSession(&error));
    QVERIFY2(error.startsWith(QStringLiteral("the network module cannot be loaded: from a memory file: ")), qPrintable(error));
    QVERIFY2(error.contains(QStringLiteral("memfd_create: ")), qPrintable(error));
    QVERIFY2(error.contains(QDir::tempPath() + QStringLiteral(": mkdtemp: ")), qPrintable(error));
}

void TestNetworkModule::childLoadsTheBytesWritten()
{
    if (!isChild())
        QSKIP("runs only as the child of loadsTheBytesWritten");
    QVERIFY(executableMemoryFilesRefused());
    const QString foreign = QStringLiteral(BRACKMOOR_FOREIGN_MODULE);
    const bool swapDirectory = qEnvironmentVariable("BRACKMOOR_NETWORK_MODULE_SWAP") == QLatin1String("directory");
    QString written;
    setModuleWrittenHook([&](const QByteArray& path) {
        written = QFile::decodeName(path);
        const QString dir = QFileInfo(written).absolutePath();
        if (swapDirectory) {
            QVERIFY(QDir().rename(dir, dir + QStringLiteral(".aside")));
            QVERIFY(QDir().mkdir(dir));
        }
        QVERIFY(QFile::copy(foreign, written + QStringLiteral(".new")));
        QCOMPARE(::rename(QFile::encodeName(written + QStringLiteral(".new")).constData(), path.constData()), 0);
    });
    QString error;
    std::unique_ptr<HttpSession> session = openHttpSession(&error);
    setModuleWrittenHook({});
    QVERIFY2(!written.isEmpty(), "the module was not written to a file");
    QVERIFY2(!qEnvironmentVariableIsSet("BRACKMOOR_FOREIGN_MODULE_LOADED"), "the other library was loaded");
    QVERIFY2(session, qPrintable(error));
}

QTEST_GUILESS_MAIN(TestNetworkModule)
#include "tst_networkmodule.moc"
