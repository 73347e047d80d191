/*
 * Checks InstallRecord, which stores the files and directories an installation created, and the
 * uninstall script built from such a record. A record is read only when a digest of its exact
 * bytes is kept for that same canonical directory, so each test points HOME and XDG_DATA_HOME at a
 * scratch directory before it plants records and digests there. The tests check which entries
 * survive parsing, that a written record states format version 1 and reads back once keepDigests()
 * has run, and that an untrusted record is replaced and not extended. Finally, generated uninstall
 * scripts are run under bash and dash against directory names full of shell syntax to show that
 * the scripts remove only recorded files.
 */
#include "installrecord.h"
#include "platformutils.h"
#include "testsupport.h"
#include "uninstallscript.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

using testsupport::fileBytes;
using testsupport::runTool;
using testsupport::ToolResult;
using testsupport::tree;
using testsupport::writeFile;
using testsupport::writeFileWithParents;

// Has the shape of a SHA-256 digest, 64 lowercase hex characters, without being the hash of any
// particular bytes.
const QByteArray kDigestA = QByteArray(64, 'a');
// A real lowercase hex digest, used where the reader must accept the content, and with wrong sizes
// to show the size check works on its own.
const QByteArray kDigestB = QCryptographicHash::hash("b", QCryptographicHash::Sha256).toHex();

QByteArray sha256Hex(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// One entry as the test compares it: "name", or "name size sha256" when its content is known.
QStringList describe(const QList<InstallRecord::File>& files)
{
    QStringList described;
    for (const InstallRecord::File& file : files) {
        described << (file.hasContent()
                          ? QStringLiteral("%1 %2 %3").arg(file.name).arg(file.size).arg(QString::fromLatin1(file.sha256))
                          : file.name);
    }
    return described;
}

} // namespace

class TestInstallRecord : public QObject {
    Q_OBJECT

private slots:
    void init();

    void readsRecords_data();
    void readsRecords();
    void writtenRecordNamesItsVersion();
    void trustRule_data();
    void trustRule();
    void trustStoreIgnoresRelativeDataHome();
    void uninstallScriptOfHostilePaths_data();
    void uninstallScriptOfHostilePaths();

private:
    // The installation directory under test; its parent, the scratch directory, also holds the
    // fake home.
    QString dir() const { return m_scratch->filePath(QStringLiteral("Brackmoor")); }
    // Puts bytes in the directory as its install record, with the digest that a run of the
    // installer keeps for it, so that only what the bytes say decides what is read.
    void plantTrustedRecord(const QByteArray& bytes);

    std::unique_ptr<QTemporaryDir> m_scratch;
};

void TestInstallRecord::init()
{
    // Kept under the system temp directory with a recognisable name pattern; it is made again
    // before every row.
    m_scratch = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/tst_installrecord-XXXXXX"));
    QVERIFY(m_scratch->isValid());
    const QString home = m_scratch->filePath(QStringLiteral("home"));
    QVERIFY(QDir().mkpath(home));
    QVERIFY(QDir().mkpath(dir()));
    // Redirects the per-user data location into the scratch directory, so that kept digests never
    // touch the real home.
    qputenv("HOME", home.toUtf8());
    qputenv("XDG_DATA_HOME", (home + QStringLiteral("/.local/share")).toUtf8());
}

void TestInstallRecord::plantTrustedRecord(const QByteArray& bytes)
{
    QVERIFY(writeFile(InstallRecord::path(dir()), bytes));
    const QString digestFile = InstallRecord::digestPath(dir());
    // The digest store's folder does not exist yet in a fresh home, so it is created before
    // writing.
    QVERIFY(QDir().mkpath(QFileInfo(digestFile).absolutePath()));
    // The directory is stored in canonical form; a digest that names any other directory is
    // ignored, as the DigestOfAnotherDirectory row shows.
    const QJsonObject kept{{QStringLiteral("version"), 1},
                           {QStringLiteral("directory"), QFileInfo(dir()).canonicalFilePath()},
                           {QStringLiteral("sha256"), QString::fromLatin1(sha256Hex(bytes))}};
    QVERIFY(writeFile(digestFile, QJsonDocument(kept).toJson(QJsonDocument::Compact)));
}

void TestInstallRecord::readsRecords_data()
{
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("directories");

    // One file entry with size 5 and digest kDigestA, spliced into several records below.
    const QByteArray sized = R"({"name": "bkmr", "size": 5, "sha256": ")" + kDigestA + R"("})";
    QTest::newRow("names only, as the first installers wrote them")
        << QByteArray(R"({"files": ["Brackmoor", "tools/helper.sh"], "directories": ["tools"]})")
        << QStringList{"Brackmoor", "tools/helper.sh"} << QStringList{"tools"};
    QTest::newRow("sizes and digests, without a version")
        << QByteArray(R"({"files": [)" + sized + R"(, {"name": "tools/x"}], "directories": []})")
        << QStringList{"bkmr 5 " + kDigestA, "tools/x"} << QStringList();
    QTest::newRow("version 1")
        << QByteArray(R"({"version": 1, "files": [)" + sized + R"(], "directories": ["a", "a/b"]})")
        << QStringList{"bkmr 5 " + kDigestA} << QStringList{"a", "a/b"};
    // A record whose version is unknown, written as text or fractional is dropped as a whole, so
    // both lists come back empty.
    QTest::newRow("a version this installer does not know")
        << QByteArray(R"({"version": 2, "files": [)" + sized + R"(], "directories": ["a"]})") << QStringList()
        << QStringList();
    QTest::newRow("a version that is text")
        << QByteArray(R"({"version": "1", "files": ["bkmr"], "directories": []})") << QStringList() << QStringList();
    QTest::newRow("a fractional version")
        << QByteArray(R"({"version": 1.5, "files": ["bkmr"], "directories": []})") << QStringList() << QStringList();
    QTest::newRow("malformed") << QByteArray(R"({"files": ["bkmr")") << QStringList() << QStringList();
    QTest::newRow("not an object") << QByteArray(R"(["bkmr"])") << QStringList() << QStringList();

    // Hostile entries are dropped one by one; the rest of the record still counts.
    QTest::newRow("names that leave the directory")
        << QByteArray(R"({"files": ["../outside", "/etc/passwd", "a/../../b", "..", "", "ok", "a/..b"],)"
                      R"( "directories": ["..", "/usr", "x/../..", "fine"]})")
        << QStringList{"ok", "a/..b"} << QStringList{"fine"};
    // The JSON escape puts a real NUL byte into the name; that entry is dropped and the plain
    // "bkmr" after it is kept.
    QTest::newRow("a name holding NUL") << QByteArray(R"({"files": ["bkmr\u0000/../../etc", "bkmr"]})")
                                        << QStringList{"bkmr"} << QStringList();
    // The entry with content comes first, so the plain "bkmr" after it is dropped, and "d" appears
    // only once.
    QTest::newRow("the same name twice: the first entry counts")
        << QByteArray(R"({"files": [)" + sized + R"(, "bkmr"], "directories": ["d", "d"]})")
        << QStringList{"bkmr 5 " + kDigestA} << QStringList{"d"};
    // An uppercase digest, a short digest, a negative size and a size given as text each keep the
    // entry but drop its content, so all four come back as bare names.
    QTest::newRow("contents that are not sizes and SHA-256 digests: names only")
        << QByteArray(R"({"files": [{"name": "upper", "size": 5, "sha256": ")" + kDigestA.toUpper()
                      + R"("}, {"name": "short", "size": 5, "sha256": "abc"}, {"name": "negative", "size": -1,)"
                        R"( "sha256": ")" + kDigestB + R"("}, {"name": "textsize", "size": "5", "sha256": ")"
                      + kDigestB + R"("}]})")
        << QStringList{"upper", "short", "negative", "textsize"} << QStringList();
    // Only string file entries and objects with a name field count; in directories only strings
    // do, so {"name": "d"} is dropped and "e" is kept.
    QTest::newRow("entries of the wrong types")
        << QByteArray(R"({"files": [5, null, {"size": 3}, ["x"], "kept"], "directories": [1, {"name": "d"}, "e"]})")
        << QStringList{"kept"} << QStringList{"e"};
    QTest::newRow("lists of the wrong types") << QByteArray(R"({"files": "bkmr", "directories": {"a": 1}})")
                                              << QStringList() << QStringList();
}

void TestInstallRecord::readsRecords()
{
    QFETCH(QByteArray, record);
    QFETCH(QStringList, files);
    QFETCH(QStringList, directories);
    plantTrustedRecord(record);
    // A failed QVERIFY inside the helper only returns from the helper, so the test checks here and
    // stops.
    if (QTest::currentTestFailed())
        return;
    InstallRecord reader;
    const InstallRecord::Contents contents = reader.read(dir());
    QCOMPARE(describe(contents.files), files);
    QCOMPARE(contents.directories, directories);
}

// A record written now names its format, and reads back as it was written.
void TestInstallRecord::writtenRecordNamesItsVersion()
{
    InstallRecord::File program{QStringLiteral("bkmr")};
    program.size = 5;
    program.sha256 = kDigestB;
    InstallRecord writer;
    QVERIFY(writer.add(dir(), {program, InstallRecord::File{QStringLiteral("old")}}, {QStringLiteral("tools")}));
    const QJsonObject written = QJsonDocument::fromJson(fileBytes(InstallRecord::path(dir()))).object();
    const QJsonValue version = written.value(QStringLiteral("version"));
    // The version must be a JSON number equal to 1; the string "1" would not pass this check.
    QVERIFY2(version.isDouble() && version.toDouble() == 1, qPrintable(fileBytes(InstallRecord::path(dir()))));

    // Without the kept digest the record written just above would read as empty, as the NoDigest
    // row of trustRule shows.
    writer.keepDigests();
    InstallRecord later;
    const InstallRecord::Contents contents = later.read(dir());
    QCOMPARE(describe(contents.files), (QStringList{"bkmr 5 " + kDigestB, "old"}));
    QCOMPARE(contents.directories, QStringList{"tools"});
}

// The ways a planted record can relate to its kept digest; only Kept produces a record that
// counts.
enum class Trust { Kept, NoDigest, DigestMismatch, DigestOfAnotherDirectory, RecordIsLink };

void TestInstallRecord::trustRule_data()
{
    QTest::addColumn<int>("trust");
    QTest::addColumn<QStringList>("files"); // what a later run reads
    QTest::newRow("digest kept for these bytes") << int(Trust::Kept) << QStringList{"bkmr"};
    QTest::newRow("no saved digest") << int(Trust::NoDigest) << QStringList();
    QTest::newRow("digest mismatch") << int(Trust::DigestMismatch) << QStringList();
    QTest::newRow("digest kept for another directory") << int(Trust::DigestOfAnotherDirectory) << QStringList();
    QTest::newRow("record is a link to a trusted record") << int(Trust::RecordIsLink) << QStringList();
}

// A record counts only when its bytes are the ones whose digest was kept for this directory;
// otherwise it reads as empty and the next write starts afresh, carrying none of its entries.
void TestInstallRecord::trustRule()
{
    QFETCH(int, trust);
    QFETCH(QStringList, files);
    const QByteArray bytes = R"({"version": 1, "files": ["bkmr"], "directories": []})";
    const QString recordPath = InstallRecord::path(dir());
    switch (Trust(trust)) {
    case Trust::Kept:
        plantTrustedRecord(bytes);
        break;
    case Trust::NoDigest:
        QVERIFY(writeFile(recordPath, bytes));
        break;
    case Trust::DigestMismatch:
        plantTrustedRecord(bytes);
        // "[ ]" parses to the same JSON as "[]", but the bytes and so the digest differ, so the
        // record is rejected even though its content is unchanged.
        QVERIFY(writeFile(recordPath, QByteArray(bytes).replace("[]", "[ ]")));
        break;
    case Trust::DigestOfAnotherDirectory: {
        plantTrustedRecord(bytes);
        const QString digestFile = InstallRecord::digestPath(dir());
        QJsonObject kept = QJsonDocument::fromJson(fileBytes(digestFile)).object();
        // Points the kept digest at another directory while the bytes still match.
        kept.insert(QStringLiteral("directory"), m_scratch->filePath(QStringLiteral("other")));
        QVERIFY(writeFile(digestFile, QJsonDocument(kept).toJson(QJsonDocument::Compact)));
        break;
    }
    case Trust::RecordIsLink: {
        plantTrustedRecord(bytes);
        const QString elsewhere = m_scratch->filePath(QStringLiteral("elsewhere.json"));
        // The trusted bytes are moved elsewhere and a symlink is put at the record's path, so the
        // bytes match but the record is refused because it is a link.
        QVERIFY(QFile::rename(recordPath, elsewhere));
        QVERIFY(QFile::link(elsewhere, recordPath));
        break;
    }
    }
    if (QTest::currentTestFailed())
        return;

    InstallRecord reader;
    QCOMPARE(describe(reader.read(dir()).files), files);
    // What the next run adds replaces an untrusted record instead of extending it.
    InstallRecord writer;
    QVERIFY(writer.add(dir(), {InstallRecord::File{QStringLiteral("uninstall")}}, {}));
    writer.keepDigests();
    InstallRecord later;
    // For Kept this gives {"bkmr", "uninstall"}; in every other row the untrusted entries are not
    // carried over and only {"uninstall"} remains.
    QCOMPARE(describe(later.read(dir()).files), files + QStringList{"uninstall"});
}

// The XDG rule: a relative XDG_DATA_HOME counts as unset, so the kept digests go below the home
// directory and never below the working directory.
void TestInstallRecord::trustStoreIgnoresRelativeDataHome()
{
    const QString home = QString::fromLocal8Bit(qgetenv("HOME"));
    const QString work = m_scratch->filePath(QStringLiteral("work"));
    QVERIFY(QDir().mkpath(work));
    // A relative value; if it were used, the digests would land under the working directory set
    // below.
    qputenv("XDG_DATA_HOME", "relative/data");
    const QString savedCwd = QDir::currentPath();
    QVERIFY(QDir::setCurrent(work));
    // Restores the working directory even when a QVERIFY returns early, so later tests do not run
    // inside the scratch directory.
    const auto restore = qScopeGuard([&savedCwd] { QDir::setCurrent(savedCwd); });
    const QString digestFile = InstallRecord::digestPath(dir());
    QVERIFY2(digestFile.startsWith(home + QStringLiteral("/.local/share/brackmoor-installer/records/")),
             qPrintable(digestFile));
    InstallRecord writer;
    QVERIFY(writer.add(dir(), {InstallRecord::File{QStringLiteral("bkmr")}}, {}));
    writer.keepDigests();
    // Nothing was written below the working directory, even though writing and keeping both
    // happened with it set.
    QCOMPARE(tree(work), QStringList());
    QVERIFY(QFileInfo(digestFile).isFile());
    InstallRecord later;
    QCOMPARE(describe(later.read(dir()).files), QStringList{"bkmr"});
}

void TestInstallRecord::uninstallScriptOfHostilePaths_data()
{
    QTest::addColumn<QString>("name"); // of the installation directory, and of a file in it
    QTest::addColumn<QString>("shell");
    // Every name is tried under both bash and dash, because the script is meant for /bin/sh and
    // the two quote differently.
    for (const char* shell : {"bash", "dash"}) {
        QTest::addRow("%s, plain", shell) << QStringLiteral("Brackmoor") << shell;
        QTest::addRow("%s, spaces", shell) << QStringLiteral("My Programs") << shell;
        QTest::addRow("%s, single quotes", shell) << QStringLiteral("it's 'quoted'") << shell;
        QTest::addRow("%s, dollar and backtick", shell) << QStringLiteral("$HOME `touch pwned` $(touch pwned)") << shell;
        QTest::addRow("%s, backslashes and double quotes", shell) << QStringLiteral("back\\slash \"q\" \\") << shell;
        QTest::addRow("%s, newline and tab", shell) << QStringLiteral("line\nbreak\tand tab") << shell;
        QTest::addRow("%s, glob and separators", shell) << QStringLiteral("*; rm -rf ~ & | ? [a]") << shell;
        QTest::addRow("%s, non-ASCII", shell) << QStringLiteral("Ünïcødé 中文") << shell;
        // Names that look like the template's own placeholders must appear in the script as
        // written, not be replaced.
        QTest::addRow("%s, placeholders of the template", shell) << QStringLiteral("@files@ @install_dir@") << shell;
        QTest::addRow("%s, everything", shell) << QStringLiteral("'\"$`\\% \n;'\\''") << shell;
    }
}

// Every path goes into the script as one single-quoted word, so the script removes exactly the
// recorded files, whatever their names hold, and runs nothing that a name spells.
void TestInstallRecord::uninstallScriptOfHostilePaths()
{
    QFETCH(QString, name);
    QFETCH(QString, shell);
    // The same name is used as the installation directory and as a file inside it, so it appears
    // in the script both as a prefix and as a leaf.
    const QString installDir = m_scratch->filePath(name);
    const QByteArray program = "#!/bin/sh\n";
    const QByteArray inner = "inner\n";
    QVERIFY(writeFileWithParents(installDir + QStringLiteral("/bkmr"), program));
    QVERIFY(writeFileWithParents(installDir + QStringLiteral("/sub/") + name, inner));
    QVERIFY(writeFile(installDir + QStringLiteral("/notes.txt"), "the user's notes\n"));
    // What a name would reach if the shell split or expanded it.
    QVERIFY(writeFile(m_scratch->filePath(QStringLiteral("decoy")), "the user's decoy\n"));
    // Snapshot of the scratch tree taken before the script runs; it is compared again after the
    // run to show nothing outside was touched.
    const QStringList around = tree(m_scratch->path(), {name});

    InstallRecord::File bkmr{QStringLiteral("bkmr")};
    InstallRecord::File innerFile{QStringLiteral("sub/") + name};
    // Fills in size and sha256 from the file on disk, so the script removes the file only if its
    // content still matches.
    QVERIFY(InstallRecord::readContent(installDir + QStringLiteral("/bkmr"), &bkmr));
    QVERIFY(InstallRecord::readContent(installDir + QStringLiteral("/sub/") + name, &innerFile));
    UninstallScript script;
    script.installDir = installDir;
    // The script lists itself among the files, but it must be removed as the running script and
    // not through remove_installed, as checked below.
    script.contents.files = {bkmr, innerFile, InstallRecord::File{QStringLiteral("uninstall.sh")}};
    script.contents.directories = {QStringLiteral("sub")};
    // The record is written into the installation directory, then its own size and digest are read
    // back, so the script also removes the record only if it is unchanged.
    QVERIFY(writeFile(InstallRecord::path(installDir), InstallRecord::serialize(script.contents)));
    script.record = InstallRecord::File{InstallRecord::fileName()};
    QVERIFY(InstallRecord::readContent(InstallRecord::path(installDir), &script.record));
    script.recordDigestPath = m_scratch->filePath(QStringLiteral("digest.json"));
    script.scriptName = QStringLiteral("uninstall.sh");
    script.extensionDir = m_scratch->filePath(QStringLiteral("extensions"));
    script.extensionLibrary = installDir + QStringLiteral("/libnautilus_ext.so");
    const QByteArray text = uninstallScriptText(script);

    QVERIFY2(text.startsWith("#!/bin/sh\n") && text.contains("\necho \"Uninstalling Brackmoor...\"\necho\n"),
             text.constData());
    // Each ' becomes '\'' (close the quote, an escaped quote, open again); for example it's
    // becomes 'it'\''s. The opening quote is included and the closing one is added after "/bkmr".
    const QString quotedDir = QStringLiteral("'") + QString(installDir).replace('\'', "'\\''");
    // The program is "#!/bin/sh\n", 10 bytes, so the expected line passes the path, '10' and the
    // digest as three separate single-quoted words.
    const QString removal = QStringLiteral("remove_installed %1/bkmr' '%2' '%3'\n")
                                .arg(quotedDir, QString::number(program.size()), QString::fromLatin1(bkmr.sha256));
    QVERIFY2(text.contains(removal.toUtf8()), qPrintable(removal + "\nnot in:\n" + text));
    QVERIFY2(!text.contains(("remove_installed " + quotedDir + "/uninstall.sh'").toUtf8()),
             "the script is removed as the file being run only");
    const QString scriptPath = installDir + QStringLiteral("/uninstall.sh");
    QVERIFY(writeFile(scriptPath, text));
    // -n parses the script without running it, so a quoting error shows up as a syntax failure
    // before anything is deleted.
    const ToolResult syntax = runTool(shell, {QStringLiteral("-n"), scriptPath}, {}, m_scratch->path());
    QVERIFY2(syntax.exitCode == 0, syntax.output.constData());
    // SC2016: the single quotes are meant; SC1003: a backslash that ends a quoted path is the path's.
    const ToolResult lint = runTool(QStringLiteral("shellcheck"),
                                    {QStringLiteral("-e"), QStringLiteral("SC2016,SC1003"), scriptPath}, {}, m_scratch->path());
    QVERIFY2(lint.exitCode == 0, lint.output.constData());

    // Runs from the scratch directory with "y" as its input, so the uninstall goes ahead.
    const ToolResult run = runTool(shell, {scriptPath}, "y\n", m_scratch->path());
    QVERIFY2(run.exitCode == 0, run.output.constData());
    QVERIFY2(run.output.endsWith("Brackmoor has been uninstalled.\n"), run.output.constData());
    // Only the unrecorded notes.txt remains; the program, the inner file, "sub", the record and
    // the script itself are all gone.
    QCOMPARE(tree(installDir), QStringList{QStringLiteral("notes.txt")});
    QCOMPARE(tree(m_scratch->path(), {name}), around);
    // The decoy is unchanged, so no part of a name reached a path outside the installation
    // directory.
    QCOMPARE(fileBytes(m_scratch->filePath(QStringLiteral("decoy"))), QByteArray("the user's decoy\n"));
}

QTEST_GUILESS_MAIN(TestInstallRecord)
#include "tst_installrecord.moc"
