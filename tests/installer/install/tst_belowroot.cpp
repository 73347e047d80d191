#include "belowroot.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <climits>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using testsupport::fileBytes;
using testsupport::tree;
using testsupport::writeFileWithParents;

Q_DECLARE_METATYPE(NameFault)

// Every case runs twice: with the kernel resolving whole paths (openat2) and with the walk that
// kernels without it get.
class TestBelowRoot : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void nameRule_data();
    void nameRule();
    void directories_data();
    void directories();
    void files_data();
    void files();
    void namesInTurn_data();
    void namesInTurn();
    void reading_data();
    void reading();
    void linksThatStayBelow_data();
    void linksThatStayBelow();
    void deepNames_data();
    void deepNames();

private:
    // Sets the row's way of resolving; false when this kernel cannot give it.
    bool useWay();
    static void addWays(const char* name);

    // A fresh scratch directory for each row: "root" to work below, "outside" beside it.
    std::unique_ptr<QTemporaryDir> m_sandbox;
};

void TestBelowRoot::init()
{
    m_sandbox = std::make_unique<QTemporaryDir>();
}

void TestBelowRoot::cleanup()
{
    qunsetenv("BRACKMOOR_TEST_NO_OPENAT2");
    m_sandbox.reset();
}

void TestBelowRoot::addWays(const char* name)
{
    QTest::addRow("%s, kernel", name) << false;
    QTest::addRow("%s, walk", name) << true;
}

bool TestBelowRoot::useWay()
{
    QFETCH(bool, walk);
    if (walk)
        qputenv("BRACKMOOR_TEST_NO_OPENAT2", "1");
    else
        qunsetenv("BRACKMOOR_TEST_NO_OPENAT2");
    return BelowRoot::kernelResolves() == !walk;
}

void TestBelowRoot::nameRule_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<NameFault>("fault");
    QTest::newRow("plain") << QByteArray("bkmr") << NameFault::None;
    QTest::newRow("below") << QByteArray("plugins/sub/file.so") << NameFault::None;
    QTest::newRow("dot component") << QByteArray("./bkmr") << NameFault::None;
    QTest::newRow("UTF-8") << QByteArray("文档/说明.txt") << NameFault::None;
    QTest::newRow("two dots inside a name") << QByteArray("a..b/..c") << NameFault::None;
    QTest::newRow("empty") << QByteArray() << NameFault::Empty;
    QTest::newRow("absolute") << QByteArray("/etc/passwd") << NameFault::Absolute;
    QTest::newRow("empty component") << QByteArray("a//b") << NameFault::EmptyPart;
    QTest::newRow("trailing slash") << QByteArray("a/") << NameFault::EmptyPart;
    QTest::newRow("parent") << QByteArray("..") << NameFault::ParentPart;
    QTest::newRow("parent inside") << QByteArray("a/../../b") << NameFault::ParentPart;
    QTest::newRow("parent after an empty component") << QByteArray("a//../b") << NameFault::ParentPart;
    QTest::newRow("NUL hiding a parent") << QByteArray("..\0x/escaped.txt", 16) << NameFault::NotText;
    QTest::newRow("NUL at the end") << QByteArray("bkmr\0", 5) << NameFault::NotText;
    QTest::newRow("no UTF-8") << QByteArray("bad\xff.txt") << NameFault::NotText;
    QTest::newRow("cut UTF-8") << QByteArray("\xe6\x96") << NameFault::NotText;
}

void TestBelowRoot::nameRule()
{
    QFETCH(QByteArray, name);
    QFETCH(NameFault, fault);
    QCOMPARE(nameFault(name), fault);
    QCOMPARE(isSafeName(QByteArrayView(name)), fault == NameFault::None);
    if (name.isValidUtf8())
        QCOMPARE(isSafeName(QString::fromUtf8(name)), fault == NameFault::None);
}

void TestBelowRoot::directories_data()
{
    QTest::addColumn<bool>("walk");
    addWays("directories");
}

void TestBelowRoot::directories()
{
    if (!useWay())
        QSKIP("this kernel resolves no paths itself");
    QVERIFY(m_sandbox->isValid());
    const QString root = m_sandbox->filePath("root");
    const QString outside = m_sandbox->filePath("outside");
    QVERIFY(QDir().mkpath(root + "/have"));
    QVERIFY(QDir().mkpath(outside + "/deep"));
    QVERIFY(QFile::link(outside, root + "/link"));
    QVERIFY(QFile::link(outside, root + "/have/link"));
    QVERIFY(writeFileWithParents(root + "/file", "x"));

    BelowRoot below(root);
    QVERIFY(below.isOpen());
    OwnedFd fd;
    bool fresh = true;
    QStringList made;
    QCOMPARE(below.openDirectory("have", false, &fd, &fresh, &made), BelowRoot::Outcome::Done);
    QVERIFY(fd.isValid());
    QVERIFY(!fresh);
    QCOMPARE(below.openDirectory("", false, &fd, &fresh), BelowRoot::Outcome::Done);
    QCOMPARE(below.openDirectory("have/new/er", true, &fd, &fresh, &made), BelowRoot::Outcome::Done);
    QVERIFY(fresh);
    QCOMPARE(made, (QStringList{"have/new", "have/new/er"}));
    QVERIFY(QFileInfo(root + "/have/new/er").isDir());
    // A directory this object made stays fresh when it is opened again.
    QCOMPARE(below.openDirectory("have/new", false, &fd, &fresh), BelowRoot::Outcome::Done);
    QVERIFY(fresh);
    QCOMPARE(below.openDirectory("missing", false, &fd), BelowRoot::Outcome::Failed);

    for (const QByteArray dir : {"link", "link/deep", "have/link", "have/link/more"}) {
        made.clear();
        QCOMPARE(below.openDirectory(dir, true, &fd, nullptr, &made), BelowRoot::Outcome::ThroughLink);
        QVERIFY2(made.isEmpty(), dir.constData());
    }
    QCOMPARE(below.openDirectory("file", true, &fd), BelowRoot::Outcome::Failed);
    QCOMPARE(below.openDirectory("file/sub", true, &fd), BelowRoot::Outcome::Failed);
    QCOMPARE(below.openDirectory("have/../..", true, &fd), BelowRoot::Outcome::Failed);
    QCOMPARE(tree(outside), QStringList{"deep/"});
    QVERIFY(!BelowRoot(m_sandbox->filePath("none")).isOpen());
}

void TestBelowRoot::files_data()
{
    QTest::addColumn<bool>("walk");
    addWays("files");
}

void TestBelowRoot::files()
{
    if (!useWay())
        QSKIP("this kernel resolves no paths itself");
    QVERIFY(m_sandbox->isValid());
    const QString root = m_sandbox->filePath("root");
    const QString outside = m_sandbox->filePath("outside");
    QVERIFY(writeFileWithParents(outside + "/victim", "original"));
    QVERIFY(writeFileWithParents(root + "/sub/old", "old"));
    QVERIFY(QFile::setPermissions(root + "/sub/old", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QVERIFY(QFile::link(outside + "/victim", root + "/sub/victim"));
    QVERIFY(QFile::link(outside, root + "/link"));
    BelowRoot below(root);

    QCOMPARE(below.writeFile("sub/new", "new"), BelowRoot::Outcome::Done);
    QCOMPARE(fileBytes(root + "/sub/new"), QByteArray("new"));
    // A replaced file keeps its mode unless one is given.
    QCOMPARE(below.writeFile("sub/old", "replaced"), BelowRoot::Outcome::Done);
    QCOMPARE(fileBytes(root + "/sub/old"), QByteArray("replaced"));
    QCOMPARE(testsupport::mode(root + "/sub/old"), 0700);
    QCOMPARE(below.writeFile("sub/new", "given", QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup),
             BelowRoot::Outcome::Done);
    QCOMPARE(testsupport::mode(root + "/sub/new"), 0640);
    QCOMPARE(below.writeFile("sub/old", "refused", {}, WhenExisting::Refuse), BelowRoot::Outcome::Failed);
    QCOMPARE(fileBytes(root + "/sub/old"), QByteArray("replaced"));
    // A link at the name is replaced, never written through; one on the way is refused.
    QCOMPARE(below.writeFile("sub/victim", "mine"), BelowRoot::Outcome::Done);
    QVERIFY(!QFileInfo(root + "/sub/victim").isSymLink());
    QCOMPARE(below.writeFile("link/victim", "escaped"), BelowRoot::Outcome::ThroughLink);
    QCOMPARE(below.writeFile("missing/file", "x"), BelowRoot::Outcome::Failed);

    FileAt at;
    QStringList made;
    QCOMPARE(below.locate("made/here/file", true, &at, nullptr, &made), BelowRoot::Outcome::Done);
    QCOMPARE(at.leaf(), QByteArray("file"));
    QCOMPARE(at.path(), root + "/made/here/file");
    QCOMPARE(made, (QStringList{"made", "made/here"}));
    QVERIFY(!at.exists());

    struct stat st;
    QVERIFY(below.stat("sub/new", &st));
    QCOMPARE(qint64(st.st_size), qint64(5));
    QVERIFY(!below.stat("link/victim", &st));
    QVERIFY(QFile::link(outside + "/victim", root + "/sub/again"));
    QVERIFY(below.stat("sub/again", &st));
    QVERIFY(S_ISLNK(st.st_mode));
    // Removing a link removes the link, not what it leads to.
    QCOMPARE(below.remove("sub/again"), BelowRoot::Outcome::Done);
    QVERIFY(!QFileInfo(root + "/sub/again").isSymLink());
    QCOMPARE(below.remove("sub/new"), BelowRoot::Outcome::Done);
    QCOMPARE(below.remove("sub/new"), BelowRoot::Outcome::Done);
    QCOMPARE(below.remove("link/victim"), BelowRoot::Outcome::ThroughLink);
    QCOMPARE(below.remove("sub"), BelowRoot::Outcome::Failed);

    QCOMPARE(tree(outside), QStringList{"victim"});
    QCOMPARE(fileBytes(outside + "/victim"), QByteArray("original"));
    // Nothing but the files themselves: no temporary stays beside them.
    QCOMPARE(tree(root), (QStringList{"link", "made/", "made/here/", "sub/", "sub/old", "sub/victim"}));
}

void TestBelowRoot::namesInTurn_data()
{
    QTest::addColumn<bool>("walk");
    addWays("names in turn");
}

// locateNext keeps the directory of the last name open: a directory moved away and replaced by a
// link meanwhile still takes the names that follow in it, and the link leads nowhere; a name in
// another directory opens that one anew, by the same rule as locate.
void TestBelowRoot::namesInTurn()
{
    if (!useWay())
        QSKIP("this kernel resolves no paths itself");
    QVERIFY(m_sandbox->isValid());
    const QString root = m_sandbox->filePath("root");
    const QString outside = m_sandbox->filePath("outside");
    QVERIFY(QDir().mkpath(outside));
    QVERIFY(QDir().mkpath(root + "/sub"));
    QVERIFY(QFile::link(outside, root + "/link"));
    BelowRoot below(root);
    const auto writeAt = [](const FileAt& at, const QByteArray& bytes) {
        NewFile file(at.dir(), at.leaf());
        return file.open() && file.write(bytes.constData(), bytes.size()) && file.commit();
    };

    FileAt at;
    bool fresh = true;
    QCOMPARE(below.locateNext("sub/a", false, &at, &fresh), BelowRoot::Outcome::Done);
    QVERIFY(!fresh);
    QCOMPARE(at.leaf(), QByteArray("a"));
    QCOMPARE(at.path(), root + "/sub/a");
    QVERIFY(writeAt(at, "a"));
    QVERIFY(QFile::rename(root + "/sub", root + "/moved"));
    QVERIFY(QFile::link(outside, root + "/sub"));
    QCOMPARE(below.locateNext("sub/b", false, &at, &fresh), BelowRoot::Outcome::Done);
    QVERIFY(writeAt(at, "b"));
    QCOMPARE(fileBytes(root + "/moved/b"), QByteArray("b"));

    QCOMPARE(below.locateNext("link/c", true, &at), BelowRoot::Outcome::ThroughLink);
    QCOMPARE(below.locateNext("sub/d", true, &at), BelowRoot::Outcome::ThroughLink);
    QCOMPARE(below.locateNext("missing/e", false, &at), BelowRoot::Outcome::Failed);
    QCOMPARE(below.locateNext("made/deep/f", true, &at, &fresh), BelowRoot::Outcome::Done);
    QVERIFY(fresh);
    QVERIFY(writeAt(at, "f"));
    QCOMPARE(below.locateNext("made/deep/g", true, &at, &fresh), BelowRoot::Outcome::Done);
    QVERIFY(fresh);
    QVERIFY(writeAt(at, "g"));
    QCOMPARE(below.locateNext("top", false, &at, &fresh), BelowRoot::Outcome::Done);
    QVERIFY(!fresh);
    QCOMPARE(at.path(), root + "/top");
    QVERIFY(writeAt(at, "top"));
    QCOMPARE(below.locateNext("made/deep/", false, &at), BelowRoot::Outcome::Failed);
    QCOMPARE(below.locateNext("made/..", false, &at), BelowRoot::Outcome::Failed);

    QVERIFY(tree(outside).isEmpty());
    QCOMPARE(tree(root), (QStringList{"link", "made/", "made/deep/", "made/deep/f", "made/deep/g", "moved/",
                                      "moved/a", "moved/b", "sub", "top"}));
}

void TestBelowRoot::reading_data()
{
    QTest::addColumn<bool>("walk");
    addWays("reading");
}

void TestBelowRoot::reading()
{
    if (!useWay())
        QSKIP("this kernel resolves no paths itself");
    QVERIFY(m_sandbox->isValid());
    const QString root = m_sandbox->filePath("root");
    QVERIFY(writeFileWithParents(root + "/sub/file", "bytes"));
    QVERIFY(QFile::link(root + "/sub/file", root + "/link"));
    QCOMPARE(::mkfifo(QFile::encodeName(root + "/fifo").constData(), 0600), 0);
    BelowRoot below(root);

    OwnedFd fd = below.openForReading("sub/file");
    QVERIFY(fd.isValid());
    char buffer[16] = {};
    QCOMPARE(::read(fd.get(), buffer, sizeof buffer), ssize_t(5));
    QCOMPARE(QByteArray(buffer), QByteArray("bytes"));
    // A link leads to someone else's file, a FIFO would block the reader.
    QVERIFY(!below.openForReading("link").isValid());
    QVERIFY(!below.openForReading("fifo").isValid());
    QVERIFY(!below.openForReading("sub").isValid());
    QVERIFY(!below.openForReading("missing").isValid());
}

void TestBelowRoot::linksThatStayBelow_data()
{
    QTest::addColumn<bool>("walk");
    addWays("links");
}

void TestBelowRoot::linksThatStayBelow()
{
    if (!useWay())
        QSKIP("this kernel resolves no paths itself");
    QVERIFY(m_sandbox->isValid());
    const QString root = m_sandbox->filePath("root");
    QVERIFY(writeFileWithParents(root + "/docs/file", "x"));
    QVERIFY(writeFileWithParents(m_sandbox->filePath("outside/file"), "x"));
    const QList<QPair<QString, QString>> links{
        {"docs/current", "file"},      {"docs/up", ".."},           {"sibling", "docs/current"},
        {"chain", "sibling"},          {"climb", "../outside/file"}, {"absolute", m_sandbox->filePath("outside")},
        {"dangling", "docs/none"},     {"loop", "loop"},             {"back", "../root/docs/file"},
        {"docs/deepclimb", "../../root"}};
    for (const auto& link : links)
        QVERIFY(QFile::link(link.second, root + '/' + link.first));
    BelowRoot below(root);
    for (const QByteArray inside : {"docs/current", "docs/up", "sibling", "chain", "docs/up/docs/file", "docs"})
        QVERIFY2(below.staysBelow(inside), inside.constData());
    // Leaving the root counts even on the way back into it.
    for (const QByteArray outside : {"climb", "absolute", "dangling", "loop", "back", "docs/deepclimb", "..",
                                     "docs/../..", "docs/file/x"})
        QVERIFY2(!below.staysBelow(outside), outside.constData());
}

namespace {

// Empties the directory fd, with the files of the directories in it.
void clearDirectory(int fd, int levels = 1)
{
    DIR* dir = ::fdopendir(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!dir)
        return;
    while (const dirent* entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        if (entry->d_type == DT_DIR && levels > 0) {
            const OwnedFd sub(::openat(fd, entry->d_name, O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.isValid())
                clearDirectory(sub.get(), levels - 1);
            ::unlinkat(fd, entry->d_name, AT_REMOVEDIR);
        } else {
            ::unlinkat(fd, entry->d_name, 0);
        }
    }
    ::closedir(dir);
}

// Removes a chain of `depth` directories named "d" below root and what its last one holds, by
// descriptors: no path names anything that deep.
void removeChain(const QString& root, int depth)
{
    OwnedFd fd(::open(QFile::encodeName(root).constData(), O_DIRECTORY | O_CLOEXEC));
    int reached = 0;
    for (; reached < depth && fd.isValid(); ++reached) {
        OwnedFd next(::openat(fd.get(), "d", O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.isValid())
            break;
        fd = std::move(next);
    }
    if (fd.isValid())
        clearDirectory(fd.get());
    for (; reached > 0 && fd.isValid(); --reached) {
        fd = OwnedFd(::openat(fd.get(), "..", O_DIRECTORY | O_CLOEXEC));
        ::unlinkat(fd.get(), "d", AT_REMOVEDIR);
    }
}

} // namespace

void TestBelowRoot::deepNames_data()
{
    QTest::addColumn<bool>("walk");
    addWays("deep names");
}

// An entry far deeper than a path may name, as an earlier round left it: both ways reach it, read
// it, replace it, make beside it and remove it; a link that deep is judged alike both ways.
void TestBelowRoot::deepNames()
{
    if (!useWay())
        QSKIP("this kernel resolves no paths itself");
    QVERIFY(m_sandbox->isValid());
    // Thousands of directories come and go in milliseconds on a tmpfs, in seconds on a disk.
    QTemporaryDir memory(QStringLiteral("/dev/shm/tst_belowroot-XXXXXX"));
    const QString root = (memory.isValid() ? memory.path() : m_sandbox->path()) + "/root";
    QVERIFY(QDir().mkpath(root));
    constexpr int kDepth = 3000;
    QByteArrayList parts(kDepth, QByteArrayLiteral("d"));
    const QByteArray dir = parts.join('/');
    const QByteArray entry = dir + "/entry";
    QVERIFY2(entry.size() > PATH_MAX, qPrintable(QString::number(entry.size())));
    const auto removeTree = qScopeGuard([&root] { removeChain(root, kDepth); });
    {
        OwnedFd fd(::open(QFile::encodeName(root).constData(), O_DIRECTORY | O_CLOEXEC));
        for (int i = 0; i < kDepth && fd.isValid(); ++i) {
            QCOMPARE(::mkdirat(fd.get(), "d", 0755), 0);
            fd = OwnedFd(::openat(fd.get(), "d", O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        }
        QVERIFY(fd.isValid());
        const OwnedFd file(::openat(fd.get(), "entry", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        QCOMPARE(::write(file.get(), "earlier", 7), ssize_t(7));
        QCOMPARE(::symlinkat("entry", fd.get(), "link"), 0);
    }

    BelowRoot below(root);
    OwnedFd fd;
    QCOMPARE(below.openDirectory(dir, false, &fd), BelowRoot::Outcome::Done);
    struct stat st;
    QVERIFY(below.stat(entry, &st));
    QVERIFY(S_ISREG(st.st_mode));
    const auto contents = [&below](const QByteArray& name) {
        const OwnedFd file = below.openForReading(name);
        char buffer[16] = {};
        return file.isValid() ? QByteArray(buffer, int(::read(file.get(), buffer, sizeof buffer)))
                              : QByteArray("<unreadable>");
    };
    QCOMPARE(contents(entry), QByteArray("earlier"));
    QCOMPARE(below.writeFile(entry, "replaced"), BelowRoot::Outcome::Done);
    QCOMPARE(contents(entry), QByteArray("replaced"));

    FileAt at;
    QStringList made;
    QCOMPARE(below.locate(dir + "/new/file", true, &at, nullptr, &made), BelowRoot::Outcome::Done);
    QCOMPARE(made, QStringList{QString::fromUtf8(dir + "/new")});
    QCOMPARE(below.locateNext(entry, false, &at), BelowRoot::Outcome::Done);
    QVERIFY(at.exists());
    QCOMPARE(below.writeFile(dir + "/link/x", "through"), BelowRoot::Outcome::ThroughLink);
    QCOMPARE(below.remove(entry), BelowRoot::Outcome::Done);
    QVERIFY(!below.stat(entry, &st));
    // No path this long can be resolved with its links followed: refused alike both ways.
    QVERIFY(!below.staysBelow(dir + "/link"));
}

QTEST_GUILESS_MAIN(TestBelowRoot)
#include "tst_belowroot.moc"
