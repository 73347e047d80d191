/*
 * Checks InstallerDataSource, which serves the files compiled under the :/packagedata resource
 * prefix to the installer through the DataSource interface. Each test gets a fresh temporary
 * directory from init() and compares what extractFile or extractFileHashed writes there with the
 * resource bytes read straight back through resourceBytes(). The tests pin down the behaviour
 * around extraction: the file lists are empty until initialize() is called, every version counts
 * as a full update, and a failed write leaves no partial file and keeps any earlier copy.
 * Build-time digests are checked against the resource contents so that a written file's size and
 * hash can be taken from that table.
 */
#include "installerdatasource.h"
#include "language.h"
#include "replacefile.h"
#include "resourcedigests.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>

#include <memory>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

// Expected result of both files() and updatedFiles() once initialize() has run, in this order.
const QStringList kPayload{"Brackmoor", "bkmr", "libnautilus_ext.so", "uninstall"};

// Returns an empty array when the resource cannot be opened, so callers that need real content
// must check for emptiness themselves.
QByteArray resourceBytes(const QString& name)
{
    QFile file(":/packagedata/" + name);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

using testsupport::FileSizeLimit;
using testsupport::fileBytes;

// Lists every entry, hidden and system ones included, sorted by name, so a stray temporary or
// backup file beside the destination makes the comparison fail.
QStringList entries(const QString& dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

class TestInstallerDataSource : public QObject {
    Q_OBJECT

private slots:
    void init();
    void listsBeforeInitialize();
    void initialize_data();
    void initialize();
    void versionAndDescription_data();
    void versionAndDescription();
    void alwaysFullUpdate_data();
    void alwaysFullUpdate();
    void deletedThroughInterface();
    void extractFile_data();
    void extractFile();
    void extractFileHashed_data();
    void extractFileHashed();
    void buildTimeDigests_data();
    void buildTimeDigests();
    void extractFileReplacesExisting();
    void extractFileFailures_data();
    void extractFileFailures();
    void extractFileFullDisk_data();
    void extractFileFullDisk();

private:
    // Recreated before every test function and every data row, so no test sees files left by
    // another.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestInstallerDataSource::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY2(m_dir->isValid(), qPrintable(m_dir->errorString()));
}

void TestInstallerDataSource::listsBeforeInitialize()
{
    InstallerDataSource source;
    // Before initialize() runs, both lists are empty, not the payload.
    QCOMPARE(source.files(), QStringList());
    QCOMPARE(source.updatedFiles(), QStringList());
}

void TestInstallerDataSource::initialize_data()
{
    QTest::addColumn<QString>("packagePath");
    QTest::addColumn<int>("calls");
    // The package path does not change the result: an empty path, a path that does not exist and
    // repeated calls all give the same payload lists.
    QTest::newRow("empty path") << QString() << 1;
    QTest::newRow("some package path") << QStringLiteral("/nonexistent/update.zip") << 1;
    QTest::newRow("called three times") << QString() << 3;
}

void TestInstallerDataSource::initialize()
{
    QFETCH(QString, packagePath);
    QFETCH(int, calls);
    InstallerDataSource source;
    // Every call must succeed, so calling initialize() again on the same source is allowed.
    for (int i = 0; i < calls; ++i)
        QVERIFY(source.initialize(packagePath));
    QCOMPARE(source.files(), kPayload);
    QCOMPARE(source.updatedFiles(), kPayload);
}

void TestInstallerDataSource::versionAndDescription_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("packagePath");
    QTest::newRow("English") << QStringLiteral("en_US") << QString();
    // With the Chinese catalogue installed the version and description must still match the
    // English strings, so neither is looked up through the translator.
    QTest::newRow("Chinese catalogue installed") << QStringLiteral("zh_CN") << QStringLiteral("/tmp/v9.9.9.zip");
}

void TestInstallerDataSource::versionAndDescription()
{
    QFETCH(QString, locale);
    QFETCH(QString, packagePath);
    QTranslator translator;
    QVERIFY(translator.load(translationResourcePath(locale)));
    QVERIFY(QCoreApplication::installTranslator(&translator));
    InstallerDataSource source;
    // The version is already set before initialize() and does not change after it, even when the
    // package path names another version.
    QCOMPARE(source.version(), QStringLiteral("1.0.0"));
    source.initialize(packagePath);
    QCOMPARE(source.version(), QStringLiteral("1.0.0"));
    QCOMPARE(source.description(), QStringLiteral("Standard installation from installer."));
    // Removed by hand because the translator object is destroyed when this function returns.
    QCoreApplication::removeTranslator(&translator);
}

void TestInstallerDataSource::alwaysFullUpdate_data()
{
    QTest::addColumn<QString>("currentVersion");
    // Covers empty, equal, older and unparsable versions; isFullUpdate must return true for each
    // of them.
    QTest::newRow("empty") << QString();
    QTest::newRow("same version") << QStringLiteral("1.0.0");
    QTest::newRow("older") << QStringLiteral("0.9.1");
    QTest::newRow("not a version") << QStringLiteral("v-latest");
}

void TestInstallerDataSource::alwaysFullUpdate()
{
    QFETCH(QString, currentVersion);
    InstallerDataSource source;
    source.initialize(QString());
    QVERIFY(source.isFullUpdate(currentVersion));
}

void TestInstallerDataSource::deletedThroughInterface()
{
    // The manager owns its source as a DataSource pointer; the payload stays untouched by it.
    const QString dest = m_dir->filePath("bkmr");
    // Held and deleted through the base-class pointer, as the manager does, to show that deleting
    // it leaves the extracted file unchanged.
    DataSource* source = new InstallerDataSource;
    QVERIFY(source->initialize(QString()));
    QVERIFY(source->extractFile("bkmr", dest));
    delete source;
    QCOMPARE(fileBytes(dest), resourceBytes("bkmr"));
}

void TestInstallerDataSource::extractFile_data()
{
    QTest::addColumn<QString>("name");
    for (const QString& name : kPayload)
        QTest::newRow(qPrintable(name)) << name;
    // Never listed, still served.
    QTest::newRow("config.json") << QStringLiteral("config.json");
    QTest::newRow("icon in a subfolder") << QStringLiteral("resources/icons/brackmoor.png");
    QTest::newRow("LICENSE.txt") << QStringLiteral("LICENSE.txt");
}

void TestInstallerDataSource::extractFile()
{
    QFETCH(QString, name);
    const QByteArray expected = resourceBytes(name);
    // Guards against a missing resource, which would otherwise compare empty against empty and
    // pass.
    QVERIFY2(!expected.isEmpty(), qPrintable(name));
    InstallerDataSource source;
    source.initialize(QString());
    const QString dest = m_dir->filePath("out");
    // Any warning printed during a successful extraction fails the test.
    QTest::failOnWarning(QRegularExpression(".*"));
    QVERIFY(source.extractFile(name, dest));
    const QByteArray written = fileBytes(dest);
    // Sizes are compared before the bytes so that a failure shows the length difference instead of
    // a binary dump.
    QCOMPARE(written.size(), expected.size());
    QVERIFY(written == expected);
    // The destination directory holds only the output afterwards, so no temporary or side file may
    // remain.
    QCOMPARE(entries(m_dir->path()), QStringList{"out"});

    // A new file gets the process's default permissions; the manager sets the executable bits.
    const mode_t mask = umask(0);
    umask(mask);
    struct stat info {};
    QCOMPARE(stat(QFile::encodeName(dest).constData(), &info), 0);
    // A new file must have exactly the default mode; for example, with umask 022 this is 0666 &
    // ~022 = 0644, with no executable bits.
    QCOMPARE(info.st_mode & 07777, mode_t(0666 & ~mask));
}

void TestInstallerDataSource::extractFileHashed_data()
{
    // Reuses the same rows, so the hashed path is checked on every payload name and on the
    // unlisted names too.
    extractFile_data();
}

// The digest comes from the bytes as they are written; the file holds just those bytes.
void TestInstallerDataSource::extractFileHashed()
{
    QFETCH(QString, name);
    const QByteArray expected = resourceBytes(name);
    // initialize() is not called here, so hashed extraction does not depend on it.
    InstallerDataSource source;
    const QString dest = m_dir->filePath("out");
    WrittenContent content;
    QVERIFY(source.extractFileHashed(name, dest, &content));
    QVERIFY(fileBytes(dest) == expected);
    QCOMPARE(content.size(), qint64(expected.size()));
    // The digest is compared as lowercase hex, which is what QByteArray::toHex() produces.
    QCOMPARE(content.sha256(), QCryptographicHash::hash(expected, QCryptographicHash::Sha256).toHex());
    QCOMPARE(entries(m_dir->path()), QStringList{"out"});
}

void TestInstallerDataSource::buildTimeDigests_data()
{
    QTest::addColumn<QString>("path");
    // Walks the whole resource tree, subfolders included, so every compiled-in file gets its own
    // row and a file left out of the digest table fails by name.
    QDirIterator it(QStringLiteral(":/packagedata"), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QTest::newRow(qPrintable(path)) << path;
    }
}

// What the build recorded for each compiled-in file is what the file holds, so the record of a
// file written from it is true without hashing it again.
void TestInstallerDataSource::buildTimeDigests()
{
    QFETCH(QString, path);
    QFile file(path);
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(path));
    const QByteArray bytes = file.readAll();
    const ResourceDigest* digest = resourceDigest(path);
    // A null result means the build recorded nothing for this path.
    QVERIFY2(digest, qPrintable("no digest recorded for " + path));
    // The recorded path must be the full resource path, including the ":/packagedata/" prefix.
    QCOMPARE(QString::fromLatin1(digest->path), path);
    QCOMPARE(digest->size, qint64(bytes.size()));
    QCOMPARE(QByteArray(digest->sha256), QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    // A lookup for a path that is not in the table returns null instead of a near match.
    QVERIFY2(!resourceDigest(path + QStringLiteral(".missing")), qPrintable(path));
}

void TestInstallerDataSource::extractFileReplacesExisting()
{
    const QString dest = m_dir->filePath("config.json");
    const QByteArray expected = resourceBytes("config.json");
    QFile old(dest);
    QVERIFY(old.open(QIODevice::WriteOnly));
    // The old file is three times longer than the new content, so a write that does not truncate
    // would leave trailing 'x' bytes behind.
    old.write(QByteArray(expected.size() * 3, 'x'));
    old.close();
    // Owner-only read and write permissions are set so that the next check can show the replaced
    // file keeps them instead of getting the default mode.
    QVERIFY(old.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));

    InstallerDataSource source;
    // Overwrites without initialize() being called.
    QVERIFY(source.extractFile("config.json", dest));
    QCOMPARE(fileBytes(dest), expected);
    // Only the user, group and other flags are compared; the file must still be user read/write
    // only, so replacing a file keeps its mode.
    QCOMPARE(QFile::permissions(dest) & 0x0777, QFileDevice::ReadUser | QFileDevice::WriteUser);
    QCOMPARE(entries(m_dir->path()), QStringList{"config.json"});
}

void TestInstallerDataSource::extractFileFailures_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("relativeDest");
    // Placeholders in the expected warning are filled in per row, because the temporary directory
    // path differs on every run.
    QTest::addColumn<QString>("warning"); // <src>: the resource path, <dest>: the destination
    QTest::newRow("name the payload lacks")
        << QStringLiteral("nope") << QStringLiteral("out") << QStringLiteral("Resource file not found: \"<src>\"");
    QTest::newRow("missing destination directory")
        << QStringLiteral("bkmr") << QStringLiteral("missing/bkmr")
        << QStringLiteral("Failed to open destination file: \"<dest>\"");
    QTest::newRow("destination is a directory")
        << QStringLiteral("bkmr") << QStringLiteral("sub") << QStringLiteral("Failed to open destination file: \"<dest>\"");
}

void TestInstallerDataSource::extractFileFailures()
{
    QFETCH(QString, name);
    QFETCH(QString, relativeDest);
    QFETCH(QString, warning);
    // Created in every row so that the final listing is the same whichever way the extraction
    // failed.
    QVERIFY(QDir(m_dir->path()).mkdir("sub"));
    const QString dest = m_dir->filePath(relativeDest);
    // The missing-resource warning names the full resource path, not the bare name.
    const QString message = QString(warning).replace("<src>", ":/packagedata/" + name).replace("<dest>", dest);
    InstallerDataSource source;
    source.initialize(QString());
    // The expected warning is allowed exactly once; failOnWarning then turns any other warning
    // into a failure.
    QTest::ignoreMessage(QtWarningMsg, qPrintable(message));
    QTest::failOnWarning(QRegularExpression(".*"));
    QVERIFY(!source.extractFile(name, dest));
    // Failure leaves nothing new behind, and an existing directory is left as it was and is not
    // replaced.
    QCOMPARE(entries(m_dir->path()), QStringList{"sub"});
    QCOMPARE(entries(m_dir->filePath("sub")), QStringList());
}

void TestInstallerDataSource::extractFileFullDisk_data()
{
    QTest::addColumn<bool>("existing");
    QTest::newRow("new destination") << false;
    QTest::newRow("earlier copy in place") << true;
}

void TestInstallerDataSource::extractFileFullDisk()
{
    QFETCH(bool, existing);
    const QString dest = m_dir->filePath("bkmr");
    // Only written in the "earlier copy in place" row, which checks that a failed write keeps the
    // earlier file.
    const QByteArray earlier("an earlier copy that must survive\n");
    if (existing) {
        QFile file(dest);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(earlier);
    }
    const QByteArray payload = resourceBytes("bkmr");
    const rlim_t room = 4096;
    // If the program fitted in 4096 bytes, the limit would never cut the write and the test would
    // prove nothing.
    QVERIFY2(payload.size() > qsizetype(room), "the payload program must not fit into the room left");

    InstallerDataSource source;
    // A write cut short by the limit is expected to produce this same open-failure warning.
    QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("Failed to open destination file: \"%1\"").arg(dest)));
    bool result = true;
    {
        // The limit lasts only for this block, so the retry at the end runs without it.
        FileSizeLimit limit(room);
        QVERIFY(limit.active());
        result = source.extractFile("bkmr", dest);
    }
    QVERIFY(!result);
    if (existing) {
        // The earlier copy survives byte for byte, so the new content must be written elsewhere
        // and only put in place after it is complete.
        QCOMPARE(fileBytes(dest), earlier);
        QCOMPARE(entries(m_dir->path()), QStringList{"bkmr"});
    } else {
        // With no earlier file, a failed write must not leave a truncated program at the
        // destination.
        QVERIFY2(!QFileInfo::exists(dest), "a truncated program was left behind");
        QCOMPARE(entries(m_dir->path()), QStringList());
    }

    // With room again the same call succeeds, so the refusal above came from the short write.
    QVERIFY(source.extractFile("bkmr", dest));
    // Only the size is compared here; the byte-exact match is covered by extractFile.
    QCOMPARE(fileBytes(dest).size(), payload.size());
}

QTEST_GUILESS_MAIN(TestInstallerDataSource)
#include "tst_installerdatasource.moc"
