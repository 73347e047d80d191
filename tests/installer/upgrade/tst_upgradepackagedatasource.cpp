/*
 * Checks UpgradePackageDataSource against real packages that the test packs itself with the zip
 * and 7z tools, covering initialize, version, description, files, updatedFiles, isFullUpdate and
 * extractFile. A message handler records the source's information lines so that tests can read the
 * unpacked directory it reports, and it passes every message on to QTest. Because init turns every
 * warning a row does not expect into a failure, each row lists its warnings as whole-line regular
 * expressions. Scripts written into m_bin and put first on PATH take the place of unzip or 7z, so
 * rows can make a tool be missing, fail, crash, hang or misbehave. PATH is set just around
 * initialize, and init and cleanup restore it as well.
 */
#include "belowroot.h"
#include "testsupport.h"
#include "upgradepackagedatasource.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using testsupport::fileBytes;
using testsupport::writeFileWithParents;

// ---- log capture -------------------------------------------------------------------------------

// Information lines tell where the source unpacked; everything still goes on to the test's own
// handler, so that expected and unexpected warnings are judged as usual.
QStringList g_infoLines;
// The handler that was in place before captureMessage, saved in initTestCase. Every message that
// is not dropped reaches it, so QTest::ignoreMessage and failOnWarning still judge those messages.
QtMessageHandler g_previousHandler = nullptr;
// Set where a row is about the archive tools alone: the built-in reader's own lines (its Chinese
// words) are not the row's subject and are dropped.
bool g_dropReaderLines = false;

// Returns true as soon as one UTF-16 code unit is at or above U+2E80. A message in plain Latin
// text, such as "Failed to extract upgrade package", therefore gives false and is kept.
bool isReaderLine(const QString& message)
{
    for (const QChar c : message) {
        if (c.unicode() >= 0x2E80)
            return true;
    }
    return false;
}

void captureMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // Only warnings are dropped, and only while a row sets the flag. A dropped line never reaches
    // the previous handler, so it needs no ignoreMessage and does not trip failOnWarning.
    if (g_dropReaderLines && type == QtWarningMsg && isReaderLine(message))
        return;
    // Information lines are both recorded and forwarded. Nothing clears them except init, so
    // several sources made in one test function all add to the same list.
    if (type == QtInfoMsg)
        g_infoLines << message;
    if (g_previousHandler)
        g_previousHandler(type, context, message);
}

// The quoted value of the last information line that starts with prefix.
QString infoValue(const QString& prefix)
{
    // Searching from the end gives the latest matching line. This matters where one test makes two
    // sources in turn, as readsTheOpenedPackage does in its loop.
    for (auto it = g_infoLines.crbegin(); it != g_infoLines.crend(); ++it) {
        if (it->startsWith(prefix)) {
            // Example: with prefix "m_tempDir:", the line m_tempDir: "/tmp/x" leaves "/tmp/x"
            // after mid and trimmed, and stripping the quotes gives /tmp/x. A value that lacks
            // either quote is returned as it is.
            QString value = it->mid(prefix.size()).trimmed();
            if (value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
                value = value.mid(1, value.size() - 2);
            return value;
        }
    }
    // No matching line gives an empty string, which the callers' isDir or listing checks then
    // catch.
    return QString();
}

// ---- files and trees ---------------------------------------------------------------------------

// One package as the test writes it to disk before an archiver packs it: files with their bytes
// ("dir/" alone makes an empty directory) and symbolic links with their targets.
struct Tree {
    // Paths relative to the package top, separated by '/'. QMap keeps them sorted by key, and
    // materialise writes them in that order, creating parent directories as it goes.
    QMap<QString, QByteArray> files;
    // Link path mapped to its target text, which ::symlink writes exactly as given, whether
    // relative, absolute, climbing or dangling.
    QMap<QString, QString> links;
};

// 65 bytes, with version 1.2.3, the notes packageKinds expects and bkmr as the one updated file.
const QByteArray kManifest = "[Version]\nNumber=1.2.3\nNotes=Faster start-up\n[Update]\nFiles=bkmr\n";
// Long enough that zip compresses rather than stores them, whatever the method.
const QByteArray kBrackmoor = QByteArray("brackmoor program\n").repeated(40);
// kBrackmoor is 18 bytes times 40, which is 720; kBkmr is 10 times 40, which is 400. Together with
// the 65-byte manifest, standardTree holds 1185 bytes, the figure the exact-budget rows use.
const QByteArray kBkmr = QByteArray("bkmr tool\n").repeated(40);

// Three top-level files and no links or directories; most rows pack this tree.
Tree standardTree()
{
    Tree tree;
    tree.files = {{QStringLiteral("release.ini"), kManifest},
                  {QStringLiteral("Brackmoor"), kBrackmoor},
                  {QStringLiteral("bkmr"), kBkmr}};
    return tree;
}

// Writes every file first and every link after, so a link's target file may already exist. A key
// ending in '/' becomes an empty directory. The result of mkpath for a link's parent is not
// checked, but a failed symlink still returns false. The function stops at the first failure,
// which can leave a partly written tree.
bool materialise(const Tree& tree, const QString& root)
{
    if (!QDir().mkpath(root))
        return false;
    for (auto it = tree.files.cbegin(); it != tree.files.cend(); ++it) {
        const QString path = root + QLatin1Char('/') + it.key();
        if (it.key().endsWith(QLatin1Char('/')) ? !QDir().mkpath(path) : !writeFileWithParents(path, it.value()))
            return false;
    }
    for (auto it = tree.links.cbegin(); it != tree.links.cend(); ++it) {
        const QString path = root + QLatin1Char('/') + it.key();
        QDir().mkpath(QFileInfo(path).absolutePath());
        if (::symlink(QFile::encodeName(it.value()).constData(), QFile::encodeName(path).constData()) != 0)
            return false;
    }
    return true;
}

// Runs program with stdout and stderr merged and waits up to 120 s. It returns -1 on timeout or
// crash and the exit code otherwise. The output is read only after the process has finished.
int run(const QString& program, const QStringList& args, const QString& workDir, QByteArray* output = nullptr)
{
    QProcess p;
    p.setWorkingDirectory(workDir);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(120000))
        return -1;
    if (output)
        *output = p.readAll();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// Packer::None writes no package at all; the other values choose the tool, the zip compression
// method, a password, or encrypted 7z headers.
enum class Packer { Zip, ZipBzip2, SevenZip, None, ZipEncrypted, SevenZipEncrypted, SevenZipEncryptedNames };

// Packs tree with the real tools into packagePath (any name: the archive is made under a name the
// tool understands, then renamed). Links are stored as links.
bool pack(Packer packer, const Tree& tree, const QString& packagePath)
{
    // The tree and the archive are both made inside work, which is removed when pack returns. The
    // rename to packagePath must therefore happen before that.
    QTemporaryDir work;
    const QString root = work.filePath(QStringLiteral("tree"));
    if (!work.isValid() || !materialise(tree, root))
        return false;
    const bool sevenZip = packer == Packer::SevenZip || packer == Packer::SevenZipEncrypted
                          || packer == Packer::SevenZipEncryptedNames;
    const QString made = work.filePath(sevenZip ? QStringLiteral("made.7z") : QStringLiteral("made.zip"));
    QStringList args;
    QString tool;
    if (sevenZip) {
        tool = QStringLiteral("/usr/bin/7z");
        // The 7z switches: a adds files, -bd turns off the progress indicator and -snl stores
        // links as links. -p sets the password and -mhe=on also encrypts the headers, which hold
        // the names.
        args = {QStringLiteral("a"), QStringLiteral("-bd"), QStringLiteral("-snl")};
        if (packer != Packer::SevenZip)
            args << QStringLiteral("-psecret");
        if (packer == Packer::SevenZipEncryptedNames)
            args << QStringLiteral("-mhe=on");
        args << made << QStringLiteral(".");
    } else {
        tool = QStringLiteral("/usr/bin/zip");
        // The zip switches: -q is quiet, -r recurses, -X leaves out extra file attributes and -y
        // stores links as links. -Z bzip2 picks the compression method and -P sets the password.
        args = {QStringLiteral("-q"), QStringLiteral("-r"), QStringLiteral("-X"), QStringLiteral("-y")};
        if (packer == Packer::ZipBzip2)
            args << QStringLiteral("-Z") << QStringLiteral("bzip2");
        if (packer == Packer::ZipEncrypted)
            args << QStringLiteral("-P") << QStringLiteral("secret");
        args << made << QStringLiteral(".");
    }
    QByteArray output;
    // The tool runs inside root with ".", so the archive's entries are relative to the tree's top
    // and carry no "tree/" prefix.
    if (run(tool, args, root, &output) != 0) {
        qWarning().noquote() << tool << "failed:" << output;
        return false;
    }
    // QFile::rename fails when the target exists, so the old file is removed first. That lets a
    // row pack to the same path again, as readsTheOpenedPackage does on every pass.
    QFile::remove(packagePath);
    return QFile::rename(made, packagePath);
}

// Everything below root, not following links: "name/" for directories, "name -> target" for
// links as written, and "name = <size> bytes, <first line>" for files, sorted.
QStringList listing(const QString& root)
{
    QStringList out;
    // Hidden and System are included so that dot files and dangling links are listed. Without
    // FollowSymlinks the iterator does not descend through a link to a directory.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        const QString rel = QDir(root).relativeFilePath(path);
        if (info.isSymLink()) {
            char target[4096];
            // readlink does not add a terminating NUL, so exactly n bytes are used. An error (-1)
            // is clamped to 0 and gives an empty target.
            const ssize_t n = ::readlink(QFile::encodeName(path).constData(), target, sizeof target);
            out << rel + QStringLiteral(" -> ") + QString::fromUtf8(target, int(qMax<ssize_t>(n, 0)));
        } else if (info.isDir()) {
            out << rel + QLatin1Char('/');
        } else {
            const QByteArray bytes = fileBytes(path);
            // indexOf gives -1 when there is no newline, and left(-1) then returns the whole file.
            // Example: kBkmr lists as "bkmr = 400 bytes, bkmr tool".
            out << QStringLiteral("%1 = %2 bytes, %3").arg(rel).arg(bytes.size()).arg(QString::fromUtf8(bytes.left(bytes.indexOf('\n'))));
        }
    }
    // Sorting makes the comparison independent of the order in which the file system hands out
    // entries.
    out.sort();
    return out;
}

// The listing that tree gives once written to disk.
QStringList listing(const Tree& tree)
{
    // Writes the expected tree with materialise so that it is listed in the same form as an
    // unpacked directory; a directory that only file paths imply still shows as "name/". If
    // writing fails, the single marker line returned can never equal a real listing.
    QTemporaryDir dir;
    if (!dir.isValid() || !materialise(tree, dir.filePath(QStringLiteral("t"))))
        return {QStringLiteral("<cannot write the tree>")};
    return listing(dir.filePath(QStringLiteral("t")));
}

// Takes the list by value and sorts that copy.
QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

// Anchoring with ^ and $ means each pattern must match a whole warning, so callers escape the
// literal parts first. Each ignoreMessage consumes one occurrence, so a warning listed twice is
// expected exactly twice.
void ignoreWarnings(const QStringList& patterns)
{
    for (const QString& pattern : patterns)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QLatin1Char('^') + pattern + QLatin1Char('$')));
}

// Adds double quotes around text, matching the quoted paths in the expected warnings, and escapes
// the result so it can be spliced into a pattern that is already escaped.
QString quoted(const QString& text)
{
    return QRegularExpression::escape(QLatin1Char('"') + text + QLatin1Char('"'));
}

// Writes an executable stand-in for an archive tool; the body runs under /bin/sh.
bool standIn(const QString& dir, const QString& name, const QByteArray& body, bool executable = true)
{
    // Owner-only permissions; with executable false the file has no execute bit, so starting it
    // fails.
    const QString path = dir + QLatin1Char('/') + name;
    if (!writeFileWithParents(path, body))
        return false;
    return QFile::setPermissions(path, executable ? QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                  : QFile::ReadOwner | QFile::WriteOwner);
}

// The start of a stand-in archive tool: a listing (unzip -Z, 7z l) goes to the real tool, which
// leaves the unpacking to the rest of the script, with $dest the directory it is to unpack into:
// the one argument after -d (unzip) or the one starting with -o and more (7z).
QByteArray standInPrelude(bool sevenZip)
{
    // The first argument -Z (unzip's listing) or l (7z's listing) hands the whole call to the real
    // tool. Example of the loop: for "x -y -o/tmp/d pkg" dest becomes /tmp/d; a bare "-o" does not
    // match -o?*; for "... -d /tmp/d" dest is the argument after -d.
    const QByteArray tool = sevenZip ? "/usr/bin/7z" : "/usr/bin/unzip";
    return "#!/bin/sh\n"
           "case \"$1\" in -Z|l) exec " + tool + " \"$@\";; esac\n"
           "prev=\nfor a in \"$@\"; do\n"
           "  case \"$a\" in -o?*) dest=\"${a#-o}\";; esac\n"
           "  [ \"$prev\" = -d ] && dest=\"$a\"\n"
           "  prev=\"$a\"\n"
           "done\n";
}

// A package bigger unpacked than the budgets the limit rows set, and very small packed.
Tree largeTree()
{
    Tree tree;
    // 3 << 20 is 3145728 zero bytes, which compress to very little. treeBytes gives 65 + 3145728 +
    // 400 = 3146193, well past the 1 MiB (1048576) budget the limit rows set.
    tree.files = {{QStringLiteral("release.ini"), kManifest}, {QStringLiteral("Brackmoor"), QByteArray(3 << 20, '\0')},
                  {QStringLiteral("bkmr"), kBkmr}};
    return tree;
}

// Another release than standardTree's, with a bkmr of its own.
Tree otherTree()
{
    Tree tree;
    // Version 6.6.6 and a bkmr that differs from kBkmr, so reading this package instead of
    // standardTree's shows up in version() and in the listing.
    tree.files = {{QStringLiteral("release.ini"), "[Version]\nNumber=6.6.6\n[Update]\nFiles=bkmr\n"},
                  {QStringLiteral("bkmr"), QByteArray("other bkmr\n").repeated(40)}};
    return tree;
}

qint64 treeBytes(const Tree& tree)
{
    // Only file contents count. Links add nothing, and neither do "dir/" entries, whose byte
    // arrays are empty.
    qint64 total = 0;
    for (const QByteArray& data : tree.files)
        total += data.size();
    return total;
}

} // namespace

// Registers Tree with the meta-type system so it can be used as a QTest column type.
Q_DECLARE_METATYPE(Tree)

class TestUpgradePackageDataSource : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void packageKinds_data();
    void packageKinds();
    void manifestSearch_data();
    void manifestSearch();
    void fileLists_data();
    void fileLists();
    void isFullUpdate_data();
    void isFullUpdate();
    void extractFile_data();
    void extractFile();
    void archiveTools_data();
    void archiveTools();
    void toolLimits_data();
    void toolLimits();
    void unpackedDirectoryGoesWithTheSource();
    void readsTheOpenedPackage_data();
    void readsTheOpenedPackage();
    void opensThePackageOnce_data();
    void opensThePackageOnce();
    void nameThatIsNoText_data();
    void nameThatIsNoText();
    void extractFileRefusesUnsafeNames_data();
    void extractFileRefusesUnsafeNames();

private:
    // Runs the current row again as the user nobody, for refusals that root would not meet.

    std::unique_ptr<QTemporaryDir> m_scratch;
    // A directory inside m_scratch, put before the original PATH while initialize runs, so scripts
    // named unzip or 7z written here are found first.
    QString m_bin;
    // PATH as it was at start-up. It is put back in init, in cleanup and right after each
    // initialize, so a check that fails and returns early still leaves later rows the normal PATH.
    QByteArray m_originalPath;
};

// pack and the scripts call the tools by these absolute paths, so the whole run stops if any of
// them is missing. The handler is installed once, for every test.
void TestUpgradePackageDataSource::initTestCase()
{
    for (const char* tool : {"/usr/bin/zip", "/usr/bin/unzip", "/usr/bin/7z"})
        QVERIFY2(QFileInfo(QString::fromLatin1(tool)).isExecutable(), tool);
    g_previousHandler = qInstallMessageHandler(captureMessage);
    m_originalPath = qgetenv("PATH");
}

// Each row gets a new scratch directory, an empty m_bin, no recorded information lines and reader
// lines kept.
void TestUpgradePackageDataSource::init()
{
    // A warning the row does not expect is a finding, not noise.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
    m_scratch = std::make_unique<QTemporaryDir>();
    QVERIFY(m_scratch->isValid());
    m_bin = m_scratch->filePath(QStringLiteral("bin"));
    QVERIFY(QDir().mkpath(m_bin));
    qputenv("PATH", m_originalPath);
    g_infoLines.clear();
    g_dropReaderLines = false;
}

// Resetting m_scratch removes the temporary directory with every package, script and output file
// the row wrote.
void TestUpgradePackageDataSource::cleanup()
{
    qputenv("PATH", m_originalPath);
    m_scratch.reset();
}

// ---- package kinds -----------------------------------------------------------------------------

void TestUpgradePackageDataSource::packageKinds_data()
{
    // packer is stored as an int because the enum is not registered as a meta-type; PACKAGE in a
    // warning is replaced with the quoted path in packageKinds.
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<int>("packer");
    QTest::addColumn<bool>("expected");
    QTest::addColumn<QStringList>("warnings"); // PACKAGE stands for the package path

    const QString failed = QStringLiteral("Failed to extract upgrade package: PACKAGE");
    // The suffix check ignores case: update.zip, Update.ZIP, update.7z and update.7Z all succeed.
    // For update.tar.gz only the last suffix, "gz", is reported.
    QTest::newRow("update.zip") << "update.zip" << int(Packer::Zip) << true << QStringList();
    QTest::newRow("Update.ZIP") << "Update.ZIP" << int(Packer::Zip) << true << QStringList();
    QTest::newRow("update.7z") << "update.7z" << int(Packer::SevenZip) << true << QStringList();
    QTest::newRow("update.7Z") << "update.7Z" << int(Packer::SevenZip) << true << QStringList();
    QTest::newRow("update.tar.gz") << "update.tar.gz" << int(Packer::Zip) << false
                                   << QStringList{QStringLiteral("Unsupported package format: \"gz\""), failed};
    QTest::newRow("no suffix") << "update" << int(Packer::Zip) << false
                               << QStringList{QStringLiteral("Unsupported package format: \"\""), failed};
    // Packer::None writes nothing, so the named file does not exist.
    QTest::newRow("missing package") << "update.zip" << int(Packer::None) << false
                                     << QStringList{QStringLiteral("Package file does not exist: PACKAGE"), failed};
    // A 7z archive under a .zip name goes to the built-in reader, whose header warning is expected
    // verbatim here.
    QTest::newRow("7z named .zip") << "update.zip" << int(Packer::SevenZip) << false
                                   << QStringList{QStringLiteral("不是有效的ZIP文件，头部签名不匹配"), failed};
}

void TestUpgradePackageDataSource::packageKinds()
{
    QFETCH(QString, fileName);
    QFETCH(int, packer);
    QFETCH(bool, expected);
    QFETCH(QStringList, warnings);

    // The row's warnings are escaped first and PACKAGE is replaced after, so the path is escaped
    // exactly once, by quoted. The letters of PACKAGE come through escaping unchanged.
    const QString package = m_scratch->filePath(fileName);
    if (Packer(packer) != Packer::None)
        QVERIFY(pack(Packer(packer), standardTree(), package));
    for (QString& w : warnings)
        w = QRegularExpression::escape(w).replace(QStringLiteral("PACKAGE"), quoted(package));
    ignoreWarnings(warnings);

    UpgradePackageDataSource source;
    QCOMPARE(source.initialize(package), expected);
    if (!expected)
        return;
    QCOMPARE(source.version(), QStringLiteral("1.2.3"));
    QCOMPARE(source.description(), QStringLiteral("Faster start-up"));
    // Compared sorted because the order follows the file system; the manifest release.ini is not
    // among the files.
    QCOMPARE(sorted(source.files()), (QStringList{QStringLiteral("Brackmoor"), QStringLiteral("bkmr")}));
    const QString out = m_scratch->filePath(QStringLiteral("out"));
    QVERIFY(source.extractFile(QStringLiteral("bkmr"), out));
    QCOMPARE(fileBytes(out), kBkmr);
}

// ---- manifest search ---------------------------------------------------------------------------

void TestUpgradePackageDataSource::manifestSearch_data()
{
    // A non-empty roots column means initialize is expected to succeed. A row whose version is
    // empty but whose roots are given leaves the version to be worked out from the chosen
    // directory.
    QTest::addColumn<Tree>("tree");
    QTest::addColumn<QString>("version");    // empty: initialize fails
    QTest::addColumn<QStringList>("roots");  // candidates for the package root ("" the top level)
    QTest::addColumn<QStringList>("warnings");

    const QByteArray v1 = "[Version]\nNumber=1.0.0\n";
    const QByteArray v2 = "[Version]\nNumber=2.0.0\n";
    const QString noIni = QStringLiteral("No ini file found in upgrade package or its subdirectories");
    const QString noUpdate = QStringLiteral("No files to update specified in ini file");
    Tree tree;

    // No manifest here has an [Update] group, so every row that gets past the manifest expects the
    // noUpdate warning.
    tree.files = {{"release.ini", v1}, {"tool", "t"}, {"sub/other.ini", v2}, {"sub/tool", "s"}};
    QTest::newRow("top level beats a subdirectory") << tree << "1.0.0" << QStringList{""} << QStringList{noUpdate};
    tree.files = {{"RELEASE.INI", v1}, {"tool", "t"}};
    QTest::newRow("suffix in any case") << tree << "1.0.0" << QStringList{""} << QStringList{noUpdate};
    tree.files = {{"a/first.ini", v1}, {"a/tool", "a"}, {"b/second.ini", v2}, {"b/tool", "b"}};
    // a holds 1.0.0 and b holds 2.0.0. Which one wins depends on the file system's order, so
    // manifestSearch fills in the version once it knows the first listed candidate.
    QTest::newRow("two subdirectories, first listed wins") << tree << "" << QStringList{"a", "b"} << QStringList{noUpdate};
    tree.files = {{"docs/readme", "r"}, {"pkg/release.ini", v2}, {"pkg/tool", "p"}};
    QTest::newRow("subdirectory without manifest is passed over") << tree << "2.0.0" << QStringList{"pkg"}
                                                                  << QStringList{noUpdate};
    tree.files = {{"a/b/release.ini", v1}, {"a/b/tool", "t"}};
    // Only the top level and its direct subdirectories are searched, so a/b/release.ini is never
    // found.
    QTest::newRow("two levels deep is not searched") << tree << "" << QStringList() << QStringList{noIni};
    tree.files = {{"tool", "t"}, {"readme.txt", "r"}};
    QTest::newRow("no manifest, no subdirectory") << tree << "" << QStringList() << QStringList{noIni};
    tree.files = {{"release.ini", "[Version]\nNotes=no number\n"}, {"tool", "t"}};
    QTest::newRow("no version number") << tree << "" << QStringList()
                                       << QStringList{QStringLiteral("Version number not found in ini file"),
                                                      QStringLiteral("Failed to parse ini file: \"*/release.ini\"")};
    tree.files = {{"release.ini", "[Version]\nNumber=\n"}, {"tool", "t"}};
    QTest::newRow("empty version number") << tree << "" << QStringList()
                                          << QStringList{QStringLiteral("Version number not found in ini file"),
                                                         QStringLiteral("Failed to parse ini file: \"*/release.ini\"")};
}

void TestUpgradePackageDataSource::manifestSearch()
{
    QFETCH(Tree, tree);
    QFETCH(QString, version);
    QFETCH(QStringList, roots);
    QFETCH(QStringList, warnings);

    const QString package = m_scratch->filePath(QStringLiteral("update.zip"));
    QVERIFY(pack(Packer::Zip, tree, package));
    for (QString& w : warnings)
        w = QRegularExpression::escape(w).replace(QStringLiteral("\\*"), QStringLiteral(".*"));
    ignoreWarnings(warnings);

    UpgradePackageDataSource source;
    // Success is expected exactly when the row names at least one candidate root.
    const bool expected = !roots.isEmpty();
    QCOMPARE(source.initialize(package), expected);
    if (!expected)
        return;

    const QString tempDir = infoValue(QStringLiteral("m_tempDir:"));
    QVERIFY2(QFileInfo(tempDir).isDir(), qPrintable(tempDir));
    QString root = tempDir;
    // {""} means the top level is the root; any other list means the source reported a
    // subdirectory, and the test reads that path from its information line.
    if (roots != QStringList{QString()}) {
        root = infoValue(QStringLiteral("Found ini file in subdirectory, setting package root to:"));
        // The file system's own order decides between candidates; ask it while the source lives.
        QStringList listed = QDir(tempDir).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Unsorted);
        // Only directories that hold an .ini file are candidates, so the rest are dropped, for
        // example docs in the "passed over" row. The first one left is the root the source should
        // have chosen.
        for (auto it = listed.begin(); it != listed.end();) {
            const QDir dir(QDir(tempDir).filePath(*it));
            if (dir.entryList({QStringLiteral("*.ini")}, QDir::Files).isEmpty())
                it = listed.erase(it);
            else
                ++it;
        }
        QVERIFY2(!listed.isEmpty(), qPrintable(tempDir));
        QCOMPARE(root, QDir(tempDir).filePath(listed.first()));
        QVERIFY2(roots.contains(listed.first()), qPrintable(listed.first()));
        // Example: if b comes first in the file system's order, the expected version becomes
        // 2.0.0.
        if (version.isEmpty())
            version = listed.first() == QLatin1String("a") ? QStringLiteral("1.0.0") : QStringLiteral("2.0.0");
    }
    QCOMPARE(source.version(), version);
    // The package's files are those beside the manifest.
    QCOMPARE(source.files(), QStringList{QStringLiteral("tool")});
    const QString out = m_scratch->filePath(QStringLiteral("out"));
    QVERIFY(source.extractFile(QStringLiteral("tool"), out));
    // The bytes come from the chosen root, where a/tool holds "a" and b/tool holds "b", so
    // extracting from the wrong root fails here.
    QCOMPARE(fileBytes(out), fileBytes(QDir(root).filePath(QStringLiteral("tool"))));
}

// ---- file lists --------------------------------------------------------------------------------

void TestUpgradePackageDataSource::fileLists_data()
{
    QTest::addColumn<QByteArray>("manifest");
    // When the manifest has no [Update] group, updatedFiles is expected to equal files() and the
    // noUpdate warning is expected.
    QTest::addColumn<QStringList>("updated"); // empty: the full list
    QTest::addColumn<QString>("notes");
    QTest::addColumn<QStringList>("warnings");

    const QString noUpdate = QStringLiteral("No files to update specified in ini file");
    QTest::newRow("no update group") << QByteArray("[Version]\nNumber=2.1.0\n") << QStringList() << QString()
                                     << QStringList{noUpdate};
    QTest::newRow("update list of two")
        << QByteArray("[Version]\nNumber=2.1.0\nNotes=Two files\n[Update]\nFiles=bkmr, lib/extra.so\n")
        << QStringList{"bkmr", "lib/extra.so"} << "Two files" << QStringList();
    QTest::newRow("update list of one") << QByteArray("[Version]\nNumber=2.1.0\n[Update]\nFiles=bkmr\n")
                                        << QStringList{"bkmr"} << QString() << QStringList();
    QTest::newRow("notes in UTF-8") << QByteArray("[Version]\nNumber=2.1.0\nNotes=修复 naïve\n[Update]\nFiles=bkmr\n")
                                    << QStringList{"bkmr"} << QStringLiteral("修复 naïve") << QStringList();
}

void TestUpgradePackageDataSource::fileLists()
{
    QFETCH(QByteArray, manifest);
    QFETCH(QStringList, updated);
    QFETCH(QString, notes);
    QFETCH(QStringList, warnings);

    // Two valid manifests at the top: the first listed is taken, the other stays among the files.
    Tree tree;
    // .hidden, docs/, lib/ and the empty directory are not among files(); lib/extra.so can still
    // be named in the update list.
    tree.files = {{"release.ini", manifest},   {"notes.ini", manifest},       {"Brackmoor", "brackmoor program"},
                  {"bkmr", "bkmr tool"},       {"docs/guide.txt", "guide"},   {"lib/extra.so", "extra"},
                  {".hidden", "hidden"},       {"empty/", {}}};
    const QString package = m_scratch->filePath(QStringLiteral("update.zip"));
    QVERIFY(pack(Packer::Zip, tree, package));
    for (QString& w : warnings)
        w = QRegularExpression::escape(w);
    ignoreWarnings(warnings);

    UpgradePackageDataSource source;
    QVERIFY(source.initialize(package));
    const QString root = infoValue(QStringLiteral("m_tempDir:"));
    // QDir::Files without QDir::Hidden leaves out .hidden, so listed holds Brackmoor, bkmr and the
    // two .ini files in the file system's order.
    const QStringList listed = QDir(root).entryList(QDir::Files, QDir::Unsorted);
    const QStringList manifests = QDir(root).entryList({QStringLiteral("*.ini")}, QDir::Files, QDir::Unsorted);
    QVERIFY(!manifests.isEmpty());
    QStringList expectedFiles = listed;
    // The first .ini in the file system's order is the expected manifest, so only that one is
    // removed; the other stays.
    expectedFiles.removeAll(manifests.first());
    // Regular, visible files beside the manifest, in the file system's order; the other ".ini" stays.
    QCOMPARE(source.files(), expectedFiles);
    QCOMPARE(sorted(source.files()), sorted(QStringList{"Brackmoor", "bkmr", manifests.last()}));
    QCOMPARE(source.version(), QStringLiteral("2.1.0"));
    QCOMPARE(source.description(), notes);
    // An empty updated column stands for no [Update] group, so the full file list is expected.
    QCOMPARE(source.updatedFiles(), updated.isEmpty() ? source.files() : updated);

    // A listed name below the package root is read from there.
    for (const QString& name : source.updatedFiles()) {
        const QString out = m_scratch->filePath(QStringLiteral("out/") + name);
        QVERIFY(QDir().mkpath(QFileInfo(out).absolutePath()));
        QVERIFY2(source.extractFile(name, out), qPrintable(name));
        QCOMPARE(fileBytes(out), tree.files.value(name));
    }
}

// ---- the upgrade rule --------------------------------------------------------------------------

void TestUpgradePackageDataSource::isFullUpdate_data()
{
    QTest::addColumn<QString>("installed");
    QTest::addColumn<QString>("package");
    QTest::addColumn<bool>("full");

    // Read together, the rows expect a full update when either version is empty, when the numbers
    // of parts differ, when the first parts differ, or when the second parts are two or more
    // apart; a distance of one, upwards or downwards, is not full.
    QTest::newRow("1.2.3 to 1.3.7") << "1.2.3" << "1.3.7" << false;
    QTest::newRow("nothing installed") << "" << "1.3.7" << true;
    QTest::newRow("1.2.3 to 1.2") << "1.2.3" << "1.2" << true;
    // The rows expect "v1" to read as 0, which differs from 1 in the first part, so the update is
    // full.
    QTest::newRow("v1.2.3 to 1.2.4") << "v1.2.3" << "1.2.4" << true;
    QTest::newRow("1.2.3 to 1.2.9") << "1.2.3" << "1.2.9" << false;
    QTest::newRow("1.2.3 to 1.3.0") << "1.2.3" << "1.3.0" << false;
    QTest::newRow("1.3.0 to 1.2.5") << "1.3.0" << "1.2.5" << false;
    QTest::newRow("1.2.3 to 1.4.0") << "1.2.3" << "1.4.0" << true;
    QTest::newRow("1.4.0 to 1.2.3") << "1.4.0" << "1.2.3" << true;
    QTest::newRow("1.9.9 to 2.0.0") << "1.9.9" << "2.0.0" << true;
    QTest::newRow("1.2 to 1.2.1") << "1.2" << "1.2.1" << true;
    QTest::newRow("third parts not compared") << "1.2.999" << "1.2.0" << false;
    QTest::newRow("four parts") << "1.2.3.4" << "1.3.0.0" << false;
    // The rows expect "1..3" to have three parts with 0 in the middle: 0 against 1 is one apart
    // and not full, while 0 against 2 in the next row is full.
    QTest::newRow("empty part counts as a part, reads 0") << "1..3" << "1.1.0" << false;
    QTest::newRow("empty second part, two apart") << "1..3" << "1.2.0" << true;
    // The rows expect 99999999999 to read as 0, the same as 0.2.5's first part; 2 against 2 then
    // gives not full.
    QTest::newRow("major beyond 32 bits reads 0") << "99999999999.2.3" << "0.2.5" << false;
    QTest::newRow("letters read 0") << "x.2.3" << "0.3.0" << false;
}

void TestUpgradePackageDataSource::isFullUpdate()
{
    QFETCH(QString, installed);
    QFETCH(QString, package);
    QFETCH(bool, full);

    Tree tree;
    // The package's Number is the row's version, so version() must return it unchanged before
    // isFullUpdate is checked.
    tree.files = {{"release.ini", "[Version]\nNumber=" + package.toUtf8() + "\n[Update]\nFiles=tool\n"}, {"tool", "t"}};
    const QString path = m_scratch->filePath(QStringLiteral("update.zip"));
    QVERIFY(pack(Packer::Zip, tree, path));
    UpgradePackageDataSource source;
    QVERIFY(source.initialize(path));
    QCOMPARE(source.version(), package);
    QCOMPARE(source.isFullUpdate(installed), full);
}

// ---- extractFile -------------------------------------------------------------------------------

enum class Destination { Fresh, Existing, MissingSource, ParentMissing, DirectoryInTheWay, ReadOnlyDirectory };

// SOURCE, ROOT and DEST are replaced in extractFile with the quoted paths, after the text is
// escaped.
void TestUpgradePackageDataSource::extractFile_data()
{
    QTest::addColumn<int>("destination");
    QTest::addColumn<bool>("expected");
    QTest::addColumn<QStringList>("warnings"); // SOURCE, ROOT and DEST stand for those paths

    QTest::newRow("fresh destination") << int(Destination::Fresh) << true << QStringList();
    QTest::newRow("existing destination is replaced") << int(Destination::Existing) << true << QStringList();
    QTest::newRow("source missing") << int(Destination::MissingSource) << false
                                    << QStringList{"Source file not found: SOURCE", "Package root directory: ROOT"};
    QTest::newRow("destination directory missing") << int(Destination::ParentMissing) << false
                                                   << QStringList{"Failed to copy file from SOURCE to DEST"};
    QTest::newRow("directory in the way") << int(Destination::DirectoryInTheWay) << false
                                          << QStringList{"Failed to remove existing file: DEST"};
    QTest::newRow("existing destination in a read-only directory")
        << int(Destination::ReadOnlyDirectory) << false << QStringList{"Failed to remove existing file: DEST"};
}

void TestUpgradePackageDataSource::extractFile()
{
    QFETCH(int, destination);
    QFETCH(bool, expected);
    QFETCH(QStringList, warnings);

    const Destination kind = Destination(destination);
    // Root ignores a directory's write permission, so the row is handed to
    // testsupport::runCurrentRowAsNobody and this run only checks that it succeeded.
    if (kind == Destination::ReadOnlyDirectory && geteuid() == 0) {
        QVERIFY(testsupport::runCurrentRowAsNobody());
        return;
    }

    const QString package = m_scratch->filePath(QStringLiteral("update.zip"));
    QVERIFY(pack(Packer::Zip, standardTree(), package));
    UpgradePackageDataSource source;
    QVERIFY(source.initialize(package));
    const QString root = infoValue(QStringLiteral("m_tempDir:"));

    // "nope" is not in the package, so the source path is missing.
    const QString name = kind == Destination::MissingSource ? QStringLiteral("nope") : QStringLiteral("bkmr");
    const QString outDir = m_scratch->filePath(QStringLiteral("out"));
    QString dest = outDir + QStringLiteral("/bkmr");
    QVERIFY(QDir().mkpath(outDir));
    switch (kind) {
    case Destination::Existing:
    case Destination::ReadOnlyDirectory:
        QVERIFY(writeFileWithParents(dest, "old bkmr, longer than the new one\n"));
        break;
    case Destination::ParentMissing:
        dest = outDir + QStringLiteral("/missing/bkmr");
        break;
    case Destination::DirectoryInTheWay:
        // Makes dest a directory that is not empty.
        QVERIFY(writeFileWithParents(dest + QStringLiteral("/inside"), "x"));
        break;
    default:
        break;
    }
    if (kind == Destination::ReadOnlyDirectory)
        QVERIFY(QFile::setPermissions(outDir, QFile::ReadOwner | QFile::ExeOwner));

    for (QString& w : warnings) {
        w = QRegularExpression::escape(w)
                .replace(QStringLiteral("SOURCE"), quoted(QDir(root).filePath(name)))
                .replace(QStringLiteral("ROOT"), quoted(root))
                .replace(QStringLiteral("DEST"), quoted(dest));
    }
    ignoreWarnings(warnings);
    // Kept so that the read-only row can show dest still holds its old bytes.
    const QByteArray before = QFileInfo(dest).isFile() ? fileBytes(dest) : QByteArray();
    const bool result = source.extractFile(name, dest);
    // Write permission is restored before any comparison, so a failed check still leaves a
    // directory that cleanup can remove.
    if (kind == Destination::ReadOnlyDirectory)
        QFile::setPermissions(outDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QCOMPARE(result, expected);
    // A failure must leave no partial file. The exceptions are the read-only row, where the old
    // file must survive unchanged, and the directory in the way, which stays where it is.
    if (expected)
        QCOMPARE(fileBytes(dest), kBkmr);
    else if (kind == Destination::ReadOnlyDirectory)
        QCOMPARE(fileBytes(dest), before);
    else if (kind != Destination::DirectoryInTheWay)
        QVERIFY2(!QFileInfo::exists(dest), qPrintable(dest));
}

// ---- archive tools -----------------------------------------------------------------------------

enum class Tool { Real, Missing, NotExecutable, BadInterpreter, ExitsOne, Killed, LinkOutside, DanglingLink,
                  ReplacesReader };

// An empty unpacked tree means initialize must fail. Otherwise the package root must list exactly
// as that tree does, links included.
void TestUpgradePackageDataSource::archiveTools_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<int>("packer");
    QTest::addColumn<Tree>("tree");
    QTest::addColumn<int>("tool");
    QTest::addColumn<Tree>("unpacked");        // what the package root holds afterwards; empty: failure
    QTest::addColumn<QStringList>("warnings"); // regular expressions; PACKAGE the package path

    const Tree plain = standardTree();
    // bzip2 entries are beyond the reader: one warning for each of the two long files, then
    // unzip takes over. The short manifest is stored and links are tiny, so the reader has them.
    const QString bzip2 = QRegularExpression::escape(QStringLiteral("不支持的压缩方法: 12"));
    // The long files are bzip2-compressed, giving one reader warning each, which is why the
    // pattern appears twice.
    const QStringList reader{bzip2, bzip2};
    const QString failed = QRegularExpression::escape(QStringLiteral("Failed to extract upgrade package: ")) + "PACKAGE";
    // Matches the tool's name followed by a non-empty quoted string.
    auto cannotStart = [](const char* tool) {
        return QRegularExpression::escape(QStringLiteral("Failed to start archive tool: \"%1\" ").arg(QLatin1String(tool)))
               + QStringLiteral("\".+\"");
    };
    auto refusedLink = [](const char* name) {
        return QRegularExpression::escape(
            QStringLiteral("Refusing a symbolic link that leads outside the package: \"%1\"").arg(QLatin1String(name)));
    };
    // libextra.so points to bkmr and docs/current to ../Brackmoor; both resolve inside the
    // package, so the unpacked tree must keep them.
    Tree linkedInside = plain;
    linkedInside.links[QStringLiteral("libextra.so")] = QStringLiteral("bkmr");
    linkedInside.links[QStringLiteral("docs/current")] = QStringLiteral("../Brackmoor");
    Tree linkedOutside = plain;
    // An absolute target is refused, which fails the whole initialize.
    linkedOutside.links[QStringLiteral("secret")] = QStringLiteral("/etc/hostname");
    Tree climbing = plain;
    // From docs, four levels of .. climb past the package root.
    climbing.links[QStringLiteral("docs/up")] = QStringLiteral("../../../../etc");

    // unzip runs only after the reader has given up on the bzip2 entries, so these rows always
    // start with the reader's two warnings.
    QTest::newRow("reader fails, unzip unpacks") << "update.zip" << int(Packer::ZipBzip2) << plain << int(Tool::Real)
                                                 << plain << reader;
    QTest::newRow("unzip keeps links inside the package") << "update.zip" << int(Packer::ZipBzip2) << linkedInside
                                                          << int(Tool::Real) << linkedInside << reader;
    QTest::newRow("unzip unpacks an absolute link") << "update.zip" << int(Packer::ZipBzip2) << linkedOutside
                                                    << int(Tool::Real) << Tree()
                                                    << reader + QStringList{refusedLink("secret"), failed};
    QTest::newRow("unzip unpacks a climbing link") << "update.zip" << int(Packer::ZipBzip2) << climbing
                                                   << int(Tool::Real) << Tree()
                                                   << reader + QStringList{refusedLink("docs/up"), failed};
    QTest::newRow("unzip missing from PATH") << "update.zip" << int(Packer::ZipBzip2) << plain << int(Tool::Missing)
                                             << Tree() << reader + QStringList{cannotStart("unzip"), failed};
    QTest::newRow("unzip not executable") << "update.zip" << int(Packer::ZipBzip2) << plain
                                          << int(Tool::NotExecutable) << Tree()
                                          << reader + QStringList{cannotStart("unzip"), failed};
    QTest::newRow("unzip with a missing interpreter") << "update.zip" << int(Packer::ZipBzip2) << plain
                                                      << int(Tool::BadInterpreter) << Tree()
                                                      << reader + QStringList{cannotStart("unzip"), failed};
    QTest::newRow("unzip exits 1") << "update.zip" << int(Packer::ZipBzip2) << plain << int(Tool::ExitsOne) << Tree()
                                   << reader + QStringList{failed};
    QTest::newRow("unzip killed") << "update.zip" << int(Packer::ZipBzip2) << plain << int(Tool::Killed) << Tree()
                                  << reader
                                         + QStringList{QRegularExpression::escape(
                                                           QStringLiteral("Archive tool crashed: \"unzip\"")),
                                                       failed};
    // The script adds sub/up pointing to ../.., which from sub leads to dest's parent.
    QTest::newRow("unzip leaves a link up and out") << "update.zip" << int(Packer::ZipBzip2) << plain
                                                    << int(Tool::LinkOutside) << Tree()
                                                    << reader + QStringList{refusedLink("sub/up"), failed};
    // The target is absolute and does not exist; the row expects it to be refused like any other
    // link that leaves the package.
    QTest::newRow("unzip leaves a dangling link") << "update.zip" << int(Packer::ZipBzip2) << plain
                                                  << int(Tool::DanglingLink) << Tree()
                                                  << reader + QStringList{refusedLink("gone"), failed};
    {
        // The reader writes the first entry, then meets garbage; unzip's result replaces it all.
        Tree fromUnzip;
        fromUnzip.files = {{"bkmr", "from unzip\n"}, {"release.ini", "[Version]\nNumber=9.9.9\n[Update]\nFiles=bkmr\n"}};
        QTest::newRow("unzip's result replaces the reader's")
            << "update.zip" << int(Packer::Zip) << plain << int(Tool::ReplacesReader) << fromUnzip
            << QStringList{QRegularExpression::escape(QStringLiteral("ZIP文件可能已损坏，未知签名: \"6f6f6f6f\""))};
    }
    // 7z itself drops links with a ".." component.
    Tree linkedBeside = plain;
    linkedBeside.links[QStringLiteral("libextra.so")] = QStringLiteral("bkmr");
    QTest::newRow("7z unpacks a link inside") << "update.7z" << int(Packer::SevenZip) << linkedBeside << int(Tool::Real)
                                              << linkedBeside << QStringList();
    QTest::newRow("7z unpacks an absolute link") << "update.7z" << int(Packer::SevenZip) << linkedOutside
                                                 << int(Tool::Real) << Tree()
                                                 << QStringList{refusedLink("secret"), failed};
    QTest::newRow("7z missing from PATH") << "update.7z" << int(Packer::SevenZip) << plain << int(Tool::Missing)
                                          << Tree() << QStringList{cannotStart("7z"), failed};
    QTest::newRow("7z exits 1") << "update.7z" << int(Packer::SevenZip) << plain << int(Tool::ExitsOne) << Tree()
                                << QStringList{failed};
}

void TestUpgradePackageDataSource::archiveTools()
{
    QFETCH(QString, fileName);
    QFETCH(int, packer);
    QFETCH(Tree, tree);
    QFETCH(int, tool);
    QFETCH(Tree, unpacked);
    QFETCH(QStringList, warnings);

    // All 7z rows in this test use Packer::SevenZip, so the encrypted kinds need not be checked
    // here.
    const bool sevenZip = Packer(packer) == Packer::SevenZip;
    const QString package = m_scratch->filePath(fileName);
    QVERIFY(pack(Packer(packer), tree, package));
    const QString name = sevenZip ? QStringLiteral("7z") : QStringLiteral("unzip");
    // Beside the package, where a link or a stray write from the unpacking would land.
    const QString beside = m_scratch->filePath(QStringLiteral("beside"));
    QVERIFY(QDir().mkpath(beside));

    // The stand-ins are found first; where the row wants the tool gone, only they are on PATH.
    QByteArray path = QFile::encodeName(m_bin) + ':' + m_originalPath;
    // Unpacks with the real tool, then does what the row asks.
    const QByteArray unpackFirst = standInPrelude(sevenZip) + "/usr/bin/" + name.toLatin1()
                                   + " \"$@\" >/dev/null 2>&1 || exit 9\n";
    switch (Tool(tool)) {
    case Tool::Real:
        break;
    case Tool::Missing:
        // m_bin is empty, so with PATH set to it alone no tool of that name can be found.
        path = QFile::encodeName(m_bin);
        break;
    case Tool::NotExecutable:
        QVERIFY(standIn(m_bin, name, "#!/bin/sh\nexit 0\n", false));
        // The only unzip or 7z on PATH has no execute bit.
        path = QFile::encodeName(m_bin);
        break;
    case Tool::BadInterpreter:
        // The script is found first on the normal PATH, but its interpreter does not exist, so
        // starting it fails.
        QVERIFY(standIn(m_bin, name, "#!/nonexistent/sh\nexit 0\n"));
        break;
    case Tool::ExitsOne:
        QVERIFY(standIn(m_bin, name, unpackFirst + "exit 1\n"));
        break;
    case Tool::Killed:
        // The shell kills itself with SIGKILL after unpacking, so the tool ends abnormally rather
        // than with an exit code.
        QVERIFY(standIn(m_bin, name, unpackFirst + "kill -9 $$\n"));
        break;
    case Tool::LinkOutside:
        QVERIFY(standIn(m_bin, name, unpackFirst + "mkdir \"$dest/sub\" && ln -s ../.. \"$dest/sub/up\"\n"));
        break;
    case Tool::DanglingLink:
        QVERIFY(standIn(m_bin, name, unpackFirst + "ln -s \"$dest/not-there\" \"$dest/gone\"\n"));
        break;
    case Tool::ReplacesReader: {
        QFile zip(package);
        QVERIFY(zip.open(QIODevice::ReadWrite));
        QByteArray bytes = zip.readAll();
        // Searching from offset 4 skips the first entry's local header and finds the second
        // entry's. Replacing it with four bytes of the same length keeps every offset in the file
        // valid.
        const qsizetype second = bytes.indexOf(QByteArray("PK\x03\x04", 4), 4);
        QVERIFY(second > 0);
        bytes.replace(second, 4, "oooo");
        QVERIFY(zip.seek(0));
        QCOMPARE(zip.write(bytes), bytes.size());
        zip.close();
        // This script ignores the package and unpacks nothing real: it writes two files of its
        // own, so the result shows whose output was kept.
        QVERIFY(standIn(m_bin, name,
                        standInPrelude(false) + "printf 'from unzip\\n' > \"$dest/bkmr\"\n"
                        "printf '[Version]\\nNumber=9.9.9\\n[Update]\\nFiles=bkmr\\n' > \"$dest/release.ini\"\n"));
        break;
    }
    }

    for (QString& w : warnings)
        w.replace(QStringLiteral("PACKAGE"), quoted(package));
    ignoreWarnings(warnings);

    // PATH is changed only for initialize. Restoring it at once keeps the later listing calls and
    // other rows on the normal PATH.
    qputenv("PATH", path);
    UpgradePackageDataSource source;
    const bool result = source.initialize(package);
    qputenv("PATH", m_originalPath);
    const bool expected = !unpacked.files.isEmpty();
    QCOMPARE(result, expected);
    QCOMPARE(listing(beside), QStringList());
    if (!expected)
        return;
    // Compared with the expected tree written to disk, so file sizes, first lines, directories and
    // link targets all have to match.
    QCOMPARE(listing(infoValue(QStringLiteral("m_tempDir:"))), listing(unpacked));
}

// What a stand-in does once the listing has passed.
enum class Limit { RealTool, WritesPastBudgetAndWaits, RewritesWithinBudget, Hangs, ListingHangs, AsksOnStandardInput };

void TestUpgradePackageDataSource::toolLimits_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<int>("packer");
    QTest::addColumn<Tree>("tree");
    QTest::addColumn<int>("limit");
    // 0 for the budget or the time limit leaves the source's default in place; toolLimits then
    // calls no setter.
    QTest::addColumn<qint64>("budget");        // 0: the default
    QTest::addColumn<int>("timeLimitMs");      // 0: the default
    QTest::addColumn<bool>("expected");
    QTest::addColumn<QStringList>("warnings"); // regular expressions; PACKAGE the package path

    const QString failed = QRegularExpression::escape(QStringLiteral("Failed to extract upgrade package: ")) + "PACKAGE";
    auto pastBudget = [](const char* tool, qint64 total) {
        return QRegularExpression::escape(
            QStringLiteral("Package would unpack past the output budget: \"%1\" %2").arg(QLatin1String(tool)).arg(total));
    };
    auto outputPastBudget = [](const char* tool) {
        return QRegularExpression::escape(
            QStringLiteral("Archive tool output passed the budget: \"%1\"").arg(QLatin1String(tool)));
    };
    auto outOfTime = [](const char* tool) {
        return QRegularExpression::escape(
            QStringLiteral("Stopping archive tool after its time limit: \"%1\" 500").arg(QLatin1String(tool)));
    };
    const Tree large = largeTree();
    const Tree plain = standardTree();
    const qint64 plainBytes = treeBytes(plain);

    // The built-in reader stops at the budget; the tools are held to the same one.
    QTest::newRow("unzip: listing past the budget")
        << "update.zip" << int(Packer::Zip) << large << int(Limit::RealTool) << qint64(1 << 20) << 0 << false
        << QStringList{pastBudget("unzip", treeBytes(large)), failed};
    QTest::newRow("7z: listing past the budget")
        << "update.7z" << int(Packer::SevenZip) << large << int(Limit::RealTool) << qint64(1 << 20) << 0 << false
        << QStringList{pastBudget("7z", treeBytes(large)), failed};
    // plainBytes is 1185: a budget of 1185 passes and 1184 fails, with 1185 in the warning. The
    // reader's lines are dropped, so no bzip2 warnings are listed.
    QTest::newRow("unzip: exactly the budget") << "update.zip" << int(Packer::ZipBzip2) << plain << int(Limit::RealTool)
                                               << plainBytes << 0 << true << QStringList();
    QTest::newRow("unzip: one byte over the budget")
        << "update.zip" << int(Packer::ZipBzip2) << plain << int(Limit::RealTool) << plainBytes - 1 << 0 << false
        << QStringList{pastBudget("unzip", plainBytes), failed};
    QTest::newRow("7z: exactly the budget") << "update.7z" << int(Packer::SevenZip) << plain << int(Limit::RealTool)
                                            << plainBytes << 0 << true << QStringList();
    // A listing that says less than the tool writes: stopped while it runs.
    QTest::newRow("unzip: output past the budget while it runs")
        << "update.zip" << int(Packer::ZipBzip2) << plain << int(Limit::WritesPastBudgetAndWaits) << qint64(1 << 20)
        << 0 << false << QStringList{outputPastBudget("unzip"), failed};
    QTest::newRow("7z: output past the budget while it runs")
        << "update.7z" << int(Packer::SevenZip) << plain << int(Limit::WritesPastBudgetAndWaits) << qint64(1 << 20)
        << 0 << false << QStringList{outputPastBudget("7z"), failed};
    // Writing past the budget is no output past it: what the files hold decides.
    QTest::newRow("unzip: writes past the budget into one file, which stays within it")
        << "update.zip" << int(Packer::ZipBzip2) << plain << int(Limit::RewritesWithinBudget) << qint64(1 << 20) << 0
        << true << QStringList();
    // Every run has a time limit.
    QTest::newRow("unzip: unpacking past the time limit") << "update.zip" << int(Packer::ZipBzip2) << plain
                                                          << int(Limit::Hangs) << qint64(0) << 500 << false
                                                          << QStringList{outOfTime("unzip"), failed};
    // This script has no prelude, so the listing call itself sleeps past the 500 ms limit.
    QTest::newRow("7z: listing past the time limit") << "update.7z" << int(Packer::SevenZip) << plain
                                                     << int(Limit::ListingHangs) << qint64(0) << 500 << false
                                                     << QStringList{outOfTime("7z"), failed};
    // No tool can wait for an answer: standard input is closed, no terminal, no password.
    QTest::newRow("a tool that reads standard input") << "update.7z" << int(Packer::SevenZip) << plain
                                                      << int(Limit::AsksOnStandardInput) << qint64(0) << 0 << false
                                                      << QStringList{failed};
    QTest::newRow("unzip: encrypted package") << "update.zip" << int(Packer::ZipEncrypted) << plain
                                              << int(Limit::RealTool) << qint64(0) << 0 << false
                                              << QStringList{failed};
    QTest::newRow("7z: encrypted package") << "update.7z" << int(Packer::SevenZipEncrypted) << plain
                                           << int(Limit::RealTool) << qint64(0) << 0 << false << QStringList{failed};
    QTest::newRow("7z: encrypted names") << "update.7z" << int(Packer::SevenZipEncryptedNames) << plain
                                         << int(Limit::RealTool) << qint64(0) << 0 << false << QStringList{failed};
}

void TestUpgradePackageDataSource::toolLimits()
{
    QFETCH(QString, fileName);
    QFETCH(int, packer);
    QFETCH(Tree, tree);
    QFETCH(int, limit);
    QFETCH(qint64, budget);
    QFETCH(int, timeLimitMs);
    QFETCH(bool, expected);
    QFETCH(QStringList, warnings);

    // The suffix decides which tool the script is named after.
    const bool sevenZip = fileName.endsWith(QLatin1String(".7z"));
    const QString name = sevenZip ? QStringLiteral("7z") : QStringLiteral("unzip");
    const QString package = m_scratch->filePath(fileName);
    QVERIFY(pack(Packer(packer), tree, package));
    // Written by a stand-in that was not stopped in time.
    const QString ranToTheEnd = m_scratch->filePath(QStringLiteral("ran-to-the-end"));
    // Only a script that reaches its last line creates this file.
    const QByteArray marker = "touch '" + QFile::encodeName(ranToTheEnd) + "'\n";
    switch (Limit(limit)) {
    case Limit::RealTool:
        break;
    case Limit::WritesPastBudgetAndWaits:
        QVERIFY(standIn(m_bin, name, standInPrelude(sevenZip) + "head -c 3000000 /dev/zero > \"$dest/big\"\nsleep 5\n" + marker));
        break;
    case Limit::RewritesWithinBudget:
        QVERIFY(standIn(m_bin, name,
                        standInPrelude(sevenZip) + "/usr/bin/" + name.toLatin1() + " \"$@\" >/dev/null || exit 9\n"
                            "for i in 1 2 3 4 5 6; do head -c 300000 /dev/zero > \"$dest/scratch\"; sleep 0.2; done\n"
                            "rm \"$dest/scratch\"\n" + marker));
        break;
    case Limit::Hangs:
        QVERIFY(standIn(m_bin, name, standInPrelude(sevenZip) + "sleep 30\n" + marker));
        break;
    case Limit::ListingHangs:
        QVERIFY(standIn(m_bin, name, "#!/bin/sh\nsleep 30\n" + marker));
        break;
    case Limit::AsksOnStandardInput:
        QVERIFY(standIn(m_bin, name, standInPrelude(sevenZip) + "read answer || exit 2\n" + marker));
        break;
    }
    for (QString& w : warnings)
        w.replace(QStringLiteral("PACKAGE"), quoted(package));
    ignoreWarnings(warnings);
    // The rows here list only the tools' warnings, so the built-in reader's lines are dropped.
    g_dropReaderLines = true;

    qputenv("PATH", QFile::encodeName(m_bin) + ':' + m_originalPath);
    UpgradePackageDataSource source;
    if (budget > 0)
        source.setOutputBudget(quint64(budget));
    if (timeLimitMs > 0)
        source.setToolTimeLimit(std::chrono::milliseconds(timeLimitMs));
    const bool result = source.initialize(package);
    qputenv("PATH", m_originalPath);
    QCOMPARE(result, expected);
    // Only the rewriting script must finish. Rows with the real tool write no marker, so they pass
    // the "not stopped" check trivially.
    if (Limit(limit) == Limit::RewritesWithinBudget)
        QVERIFY2(QFileInfo::exists(ranToTheEnd), "the tool was stopped");
    else
        QVERIFY2(!QFileInfo::exists(ranToTheEnd), "the tool was not stopped");
    if (expected)
        QCOMPARE(listing(infoValue(QStringLiteral("m_tempDir:"))), listing(tree));
}

// The unpacked directory must exist while the source lives, serve repeated extractFile calls, and
// be removed once the source is destroyed at the end of the inner block.
void TestUpgradePackageDataSource::unpackedDirectoryGoesWithTheSource()
{
    const QString package = m_scratch->filePath(QStringLiteral("update.zip"));
    QVERIFY(pack(Packer::Zip, standardTree(), package));
    QString tempDir;
    {
        UpgradePackageDataSource source;
        QVERIFY(source.initialize(package));
        tempDir = infoValue(QStringLiteral("m_tempDir:"));
        QVERIFY2(QFileInfo(tempDir + QStringLiteral("/bkmr")).isFile(), qPrintable(tempDir));
        // extractFile can be called any number of times after initialize.
        for (int i = 0; i < 2; ++i) {
            const QString out = m_scratch->filePath(QStringLiteral("out%1").arg(i));
            QVERIFY(source.extractFile(QStringLiteral("Brackmoor"), out));
            QCOMPARE(fileBytes(out), kBrackmoor);
        }
    }
    QVERIFY2(!QFileInfo::exists(tempDir), qPrintable(tempDir));
}

namespace {

// The ways a package is unpacked, each with the warnings it brings: the reader, unzip where the
// reader meets entries it cannot inflate, 7z.
void addUnpackingRows(bool withReader)
{
    // The reader-only row runs no archive tool, so opensThePackageOnce leaves it out: its script
    // would never run.
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<int>("packer");
    QTest::addColumn<QStringList>("warnings");

    const QString bzip2 = QRegularExpression::escape(QStringLiteral("不支持的压缩方法: 12"));
    if (withReader)
        QTest::newRow("the reader") << "update.zip" << int(Packer::Zip) << QStringList();
    // bzip2 entries send the reader's two warnings ahead of unzip.
    QTest::newRow("unzip") << "update.zip" << int(Packer::ZipBzip2) << QStringList{bzip2, bzip2};
    QTest::newRow("7z") << "update.7z" << int(Packer::SevenZip) << QStringList();
}

} // namespace

void TestUpgradePackageDataSource::readsTheOpenedPackage_data()
{
    addUnpackingRows(true);
}

// A source made for a package that is open already unpacks that file, whatever is at its path by
// then: another package, or nothing at all.
void TestUpgradePackageDataSource::readsTheOpenedPackage()
{
    QFETCH(QString, fileName);
    QFETCH(int, packer);
    QFETCH(QStringList, warnings);

    const QString package = m_scratch->filePath(fileName);
    const QString otherPackage = m_scratch->filePath(QStringLiteral("other-") + fileName);
    QVERIFY(pack(Packer(packer), otherTree(), otherPackage));
    // Each pass packs the package again because the previous pass removed it. Only the second pass
    // leaves nothing at the path.
    for (const bool somethingThere : {true, false}) {
        QVERIFY(pack(Packer(packer), standardTree(), package));
        // The descriptor is opened before the file is removed, so it still reads the original
        // package; the source gets it through the shared pointer.
        const auto opened =
            std::make_shared<const OwnedFd>(::open(QFile::encodeName(package).constData(), O_RDONLY | O_CLOEXEC));
        QVERIFY(opened->isValid());
        QVERIFY(QFile::remove(package));
        if (somethingThere)
            QVERIFY(QFile::copy(otherPackage, package));
        // Called on each pass because every initialize repeats the row's warnings, and each
        // ignoreMessage consumes one.
        ignoreWarnings(warnings);
        UpgradePackageDataSource source(opened);
        QVERIFY2(source.initialize(package), somethingThere ? "another package at the path" : "nothing at the path");
        // 1.2.3 belongs to standardTree, so this proves the opened file was read and not the other
        // package now at the path (6.6.6).
        QCOMPARE(source.version(), QStringLiteral("1.2.3"));
        QCOMPARE(listing(infoValue(QStringLiteral("m_tempDir:"))), listing(standardTree()));
    }
}

void TestUpgradePackageDataSource::opensThePackageOnce_data()
{
    addUnpackingRows(false);
}

// A source that opens the package itself does so once: the reader, the tool's listing and its
// unpacking all read that file, though the path leads to another package from the listing on.
void TestUpgradePackageDataSource::opensThePackageOnce()
{
    QFETCH(QString, fileName);
    QFETCH(int, packer);
    QFETCH(QStringList, warnings);

    const QString package = m_scratch->filePath(fileName);
    QVERIFY(pack(Packer(packer), standardTree(), package));
    const QString otherPackage = m_scratch->filePath(QStringLiteral("other-") + fileName);
    QVERIFY(pack(Packer(packer), otherTree(), otherPackage));
    const QByteArray name = fileName.endsWith(QLatin1String(".7z")) ? "7z" : "unzip";
    // On every run the script replaces the package path with the other package, copying to ".new"
    // first and then renaming, and then runs the real tool with its arguments unchanged.
    QVERIFY(standIn(m_bin, QString::fromLatin1(name),
                    "#!/bin/sh\ncp '" + QFile::encodeName(otherPackage) + "' '" + QFile::encodeName(package)
                        + ".new' && mv '" + QFile::encodeName(package) + ".new' '" + QFile::encodeName(package)
                        + "' || exit 9\nexec /usr/bin/" + name + " \"$@\"\n"));

    ignoreWarnings(warnings);
    qputenv("PATH", QFile::encodeName(m_bin) + ':' + m_originalPath);
    UpgradePackageDataSource source;
    const bool initialized = source.initialize(package);
    qputenv("PATH", m_originalPath);
    QVERIFY(initialized);
    // Confirms the script did run and swap the file; the version 1.2.3 check that follows shows
    // the source still read the original.
    QCOMPARE(fileBytes(package), fileBytes(otherPackage));
    QCOMPARE(source.version(), QStringLiteral("1.2.3"));
    QCOMPARE(listing(infoValue(QStringLiteral("m_tempDir:"))), listing(standardTree()));
}

// The .moc include is needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestUpgradePackageDataSource)
#include "tst_upgradepackagedatasource.moc"

void TestUpgradePackageDataSource::nameThatIsNoText_data()
{
    QTest::addColumn<bool>("zip64");
    QTest::newRow("package the reader walks") << false;
    // Its entries are left to unzip, but its names are not.
    QTest::newRow("package in ZIP64 form") << true;
}

// "..\0x" is a plain name as text and ".." as a C string: the reader refuses it, and no archive tool
// gets to read it its own way (unzip makes "__" of it and unpacks the rest), whether the reader
// walks the package or leaves its entries to unzip.
void TestUpgradePackageDataSource::nameThatIsNoText()
{
    QFETCH(bool, zip64);
    const QString package = m_scratch->filePath(QStringLiteral("update.zip"));
    if (zip64) {
        // The data file holds the full name twice, checked by count before use.
        QVERIFY(QFile::copy(QFINDTESTDATA("../data/zip64-nul-name.zip"), package));
        QCOMPARE(testsupport::fileBytes(package).count(QByteArray("..\0x/..\0x/evil.txt", 18)), 2);
    } else {
        Tree tree = standardTree();
        // A placeholder of the same length as the bad name, so writing the NUL bytes later changes
        // no size or offset.
        tree.files.insert(QStringLiteral("..Zx/..Zx/escaped.txt"), "escaped\n");
        QVERIFY(pack(Packer::Zip, tree, package));
        QByteArray bytes = testsupport::fileBytes(package);
        // Each full name is expected twice in the archive, and every "..Zx/" is then overwritten
        // with five bytes that hold a NUL.
        QCOMPARE(bytes.count("..Zx/..Zx/escaped.txt"), 2);
        bytes.replace("..Zx/", QByteArray("..\0x/", 5));
        QVERIFY(writeFileWithParents(package, bytes));
    }
    // The real unzip, behind a stand-in that notes each run.
    const QString ran = m_scratch->filePath(QStringLiteral("unzip-ran"));
    // The script appends its arguments to ran and then runs the real unzip, so ran exists only if
    // unzip was started at all.
    QVERIFY(standIn(m_bin, QStringLiteral("unzip"),
                    "#!/bin/sh\necho \"$*\" >> " + QFile::encodeName(ran) + "\nexec /usr/bin/unzip \"$@\"\n"));
    qputenv("PATH", QFile::encodeName(m_bin) + ':' + m_originalPath);

    g_dropReaderLines = true;
    ignoreWarnings({QStringLiteral("A package entry's name is no text; no archive tool unpacks it: ") + quoted(package),
                    QStringLiteral("Failed to extract upgrade package: ") + quoted(package)});
    // The source unpacks two levels below the scratch directory, where a climb of two would land.
    const QString tmp = m_scratch->filePath(QStringLiteral("a/tmp"));
    QVERIFY(QDir().mkpath(tmp));
    // A snapshot of everything under scratch, taken after the script is written, so any file the
    // unpacking leaves behind, or ran itself, changes it.
    const QStringList before = testsupport::tree(m_scratch->path());
    const QByteArray originalTmp = qgetenv("TMPDIR");
    // TMPDIR is put back only after the source has been destroyed at the end of the inner block.
    qputenv("TMPDIR", QFile::encodeName(tmp));
    bool initialized = true;
    {
        UpgradePackageDataSource source;
        initialized = source.initialize(package);
    }
    qputenv("TMPDIR", originalTmp);
    QVERIFY(!initialized);
    QVERIFY2(!QFileInfo::exists(ran), testsupport::fileBytes(ran).constData());
    // Nothing may be added or removed anywhere in scratch, including the two levels a climbing
    // name could reach.
    QCOMPARE(testsupport::tree(m_scratch->path()), before);
}

void TestUpgradePackageDataSource::extractFileRefusesUnsafeNames_data()
{
    QTest::addColumn<QString>("name");
    // fromUtf8 keeps the NUL as a character, so the QString holds all 16 characters.
    QTest::newRow("NUL") << QString::fromUtf8(QByteArray("..\0x/release.ini", 16));
    QTest::newRow("parent") << QStringLiteral("../outside");
    QTest::newRow("absolute") << QStringLiteral("/etc/passwd");
    // An empty component between two slashes is refused like a climb or an absolute path.
    QTest::newRow("empty component") << QStringLiteral("a//b");
}

// A name from the manifest's list leads nowhere but below the package root.
void TestUpgradePackageDataSource::extractFileRefusesUnsafeNames()
{
    QFETCH(QString, name);
    const QString package = m_scratch->filePath(QStringLiteral("update.zip"));
    QVERIFY(pack(Packer::Zip, standardTree(), package));
    UpgradePackageDataSource source;
    QVERIFY(source.initialize(package));
    const QString dest = m_scratch->filePath(QStringLiteral("out/file"));
    QVERIFY(QDir().mkpath(QFileInfo(dest).absolutePath()));
    QString shown;
    // QDebug prints the QString quoted, with special characters escaped, giving the form expected
    // in the warning; the result is escaped again for the pattern.
    QDebug(&shown).nospace() << name;
    ignoreWarnings({QStringLiteral("Refusing a file name that leaves the package: ") + QRegularExpression::escape(shown)});
    QVERIFY(!source.extractFile(name, dest));
    // A refused name must not create the destination file.
    QVERIFY(!QFileInfo::exists(dest));
}
