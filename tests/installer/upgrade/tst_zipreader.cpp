/*
 * Tests a ZIP extractor by building archives byte by byte, unpacking them into temporary sandboxes
 * and comparing the resulting directory listing and Qt warnings with each row's expectation. It
 * covers UpgradePackageDataSource::extractZipFile and extractSingleFile, and
 * ZipArchive::extractAll and crc32Update. The anonymous-namespace helpers write raw deflate data,
 * local headers, central directories and end records, with Entry letting a row force any header
 * field. describe, tree and treeOf turn expected and real trees into sorted text lines, so a
 * mismatch shows what differs. init makes any warning a failure, so every test must announce its
 * warnings through QTest::ignoreMessage before the reader runs. Some tests also drive zip and
 * unzip, read /proc, change the umask, hook archive reads or race a renaming thread against the
 * reader.
 */
#include "testsupport.h"
#include "upgradepackagedatasource.h"
#include "ziparchive.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace {

using testsupport::fileBytes;
using testsupport::writeFileWithParents;

// Compression method numbers as written in the method field: 0 keeps the bytes as they are, 8 is
// raw deflate.
constexpr quint16 kStored = 0;
constexpr quint16 kDeflate = 8;

// Deflates at level 9 with a negative window size, so zlib writes a raw stream without header or
// checksum, the form ZIP entries carry. Returns an empty array if the stream did not finish in the
// one call.
QByteArray deflateRaw(const QByteArray& data)
{
    z_stream zs{};
    deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    // deflateBound gives the largest output possible for this input, so a single Z_FINISH call has
    // room to end the stream.
    QByteArray out(qsizetype(deflateBound(&zs, uLong(data.size()))), Qt::Uninitialized);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    zs.avail_in = uInt(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = uInt(out.size());
    const int ret = deflate(&zs, Z_FINISH);
    // Keeps only what was written; total_out never exceeds the bound.
    out.truncate(qsizetype(zs.total_out));
    deflateEnd(&zs);
    return ret == Z_STREAM_END ? out : QByteArray();
}

// zlib's CRC-32 started from 0; every header gets this CRC of the entry's content unless a row
// forces another.
quint32 crcOf(const QByteArray& data)
{
    return quint32(crc32(0, reinterpret_cast<const Bytef*>(data.constData()), uInt(data.size())));
}

// One entry as the test wants it on the wire; every field the reader reads can be forced.
struct Entry {
    QByteArray name;
    QByteArray content;
    // Defaults to deflate; stored() switches to method 0.
    quint16 method = kDeflate;
    // General-purpose flags, such as 0x01 for encryption or 0x08 for a data descriptor in the rows
    // below.
    quint16 flags = 0;
    // When set, this is written as the entry's data instead of content, while content stays the
    // base for the default CRC and uncompressed size; rows use it for data that does not match the
    // header.
    std::optional<QByteArray> payload;
    // Each of these three overrides one header field; when unset, zipArchive derives it from
    // data() or content.
    std::optional<quint32> compressedSize;
    std::optional<quint32> uncompressedSize;
    std::optional<quint32> crc;

    // The bytes that follow the name in the local header: the forced payload, else content
    // deflated or as is.
    QByteArray data() const
    {
        if (payload)
            return *payload;
        return method == kDeflate ? deflateRaw(content) : content;
    }
};

Entry stored(const QByteArray& name, const QByteArray& content)
{
    Entry e;
    e.name = name;
    e.content = content;
    e.method = kStored;
    return e;
}

Entry deflated(const QByteArray& name, const QByteArray& content)
{
    Entry e;
    e.name = name;
    e.content = content;
    return e;
}

// A name ending in '/' with no data is a directory entry; zipArchive also gives it directory
// attributes in its central record.
Entry directory(const QByteArray& name)
{
    return stored(name, QByteArray());
}

// Little-endian, as every ZIP field is: 0x1234 appends 0x34, then 0x12.
void put16(QByteArray& out, quint16 v)
{
    out.append(char(v & 0xff)).append(char(v >> 8));
}

// Low half first, so a signature such as 0x04034b50 comes out as the bytes 'P', 'K', 3, 4.
void put32(QByteArray& out, quint32 v)
{
    put16(out, quint16(v & 0xffff));
    put16(out, quint16(v >> 16));
}

// Local headers, and unless told otherwise the central directory and its end record, so that
// unzip reads the same archives.
QByteArray zipArchive(const QList<Entry>& entries, bool withCentralDirectory = true)
{
    // out collects the local headers with their data; central collects one central record per
    // entry, appended after all local data.
    QByteArray out;
    QByteArray central;
    for (const Entry& e : entries) {
        const QByteArray data = e.data();
        // The defaults come from content, not from data(), so a forced payload keeps the CRC and
        // size of what it claims to hold.
        const quint32 crc = e.crc.value_or(crcOf(e.content));
        const quint32 csize = e.compressedSize.value_or(quint32(data.size()));
        const quint32 usize = e.uncompressedSize.value_or(quint32(e.content.size()));
        // The offset of this entry's local header, which its central record points back to.
        const quint32 offset = quint32(out.size());
        // Fields shared by the local header and the central record: version needed 20, flags,
        // method, time and date, CRC, both sizes, name length and a zero extra length. Both
        // records take them from here, so a forced field is equally wrong in each, and the reader
        // has no second copy to fall back on.
        auto common = [&](QByteArray& to) {
            put16(to, 20);
            put16(to, e.flags);
            put16(to, e.method);
            put16(to, 0);
            put16(to, 0x5821);
            put32(to, crc);
            put32(to, csize);
            put32(to, usize);
            put16(to, quint16(e.name.size()));
            put16(to, 0);
        };
        // The local file header signature, then the name and the entry's data, with no data
        // descriptor after it.
        put32(out, 0x04034b50);
        common(out);
        out.append(e.name).append(data);

        // The central record: its signature, the version made by, the shared fields, and then zero
        // comment length, disk number and internal attributes.
        put32(central, 0x02014b50);
        put16(central, 0x031e);
        common(central);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        const bool isDir = e.name.endsWith('/');
        // External attributes carry a Unix mode in their high 16 bits: 040755 for directories,
        // plus the low 0x10 directory bit, and 0100644 for files.
        put32(central, isDir ? (040755u << 16) | 0x10 : 0100644u << 16);
        put32(central, offset);
        central.append(e.name);
    }
    // Without a central directory the archive ends after the last entry's data; rows use this to
    // test a walk that never finds the end.
    if (!withCentralDirectory)
        return out;
    const quint32 centralOffset = quint32(out.size());
    out.append(central);
    // End of central directory record: disk numbers 0, entry counts on this disk and in total,
    // directory size and offset, and no comment.
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, quint16(entries.size()));
    put16(out, quint16(entries.size()));
    put32(out, quint32(central.size()));
    put32(out, centralOffset);
    put16(out, 0);
    return out;
}

// Low 32 bits first, as in put32.
void put64(QByteArray& out, quint64 v)
{
    put32(out, quint32(v & 0xffffffff));
    put32(out, quint32(v >> 32));
}

// The same archive in ZIP64 form: a ZIP64 end record and its locator before the end record, whose
// own counts and offsets then only point there, as writers put them for a directory past 4 GiB.
QByteArray inZip64Form(const QByteArray& archive)
{
    // The offset of the last end-record signature. Every caller passes zipArchive output, so this
    // is the real record.
    const qsizetype end = archive.lastIndexOf(QByteArray("PK\x05\x06", 4));
    // Offsets 10, 12 and 16 of the end record hold the total entry count, the central directory
    // size and its offset; these move into the ZIP64 record as 64-bit values.
    const quint16 count = qFromLittleEndian<quint16>(archive.constData() + end + 10);
    const quint32 length = qFromLittleEndian<quint32>(archive.constData() + end + 12);
    const quint32 offset = qFromLittleEndian<quint32>(archive.constData() + end + 16);
    // Everything before the old end record, with the local entries and the central directory
    // unchanged.
    QByteArray out = archive.left(end);
    const quint64 zip64End = quint64(out.size());
    // The ZIP64 end record: its size counted after its first 12 bytes (44), versions 45, disk
    // numbers 0, both counts, then the directory size and offset.
    put32(out, 0x06064b50);
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, count);
    put64(out, count);
    put64(out, length);
    put64(out, offset);
    // The ZIP64 locator: disk 0, the offset of the ZIP64 record just written, and one disk in
    // total.
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, zip64End);
    put32(out, 1);
    // A classic end record whose counts, size and offset are all ones, the values that send a
    // reader to the ZIP64 record.
    put32(out, 0x06054b50);
    put32(out, 0);
    put16(out, 0xFFFF);
    put16(out, 0xFFFF);
    put32(out, 0xFFFFFFFF);
    put32(out, 0xFFFFFFFF);
    put16(out, 0);
    return out;
}

// The warning of a name refused as no usable name, as Qt's debug stream quotes it.
QString invalidNameWarning(const QByteArray& name)
{
    QString quoted;
    // nospace stops QDebug from adding a space after the quoted string, so only the quoted name is
    // appended.
    QDebug(&quoted).nospace() << QString::fromUtf8(name);
    return QStringLiteral("文件名无效，已拒绝: ") + quoted;
}

QByteArray endRecordOnly()
{
    // A 22-byte end record: its signature and 18 zero bytes, meaning no entries and no directory,
    // with no local header at offset 0.
    QByteArray out;
    put32(out, 0x06054b50);
    out.append(18, '\0');
    return out;
}

// A readable line per path: directories end in "/", links show their target, files their bytes
// (or their size and CRC when long or binary), so a mismatch prints what differs.
QString describe(const QString& path, const QByteArray& content)
{
    // Directory lines carry no content, only the trailing slash.
    if (path.endsWith(QLatin1Char('/')))
        return path;
    // Printable means at most 48 bytes, each from space to tilde. Bytes from 0x80 up fail one of
    // the two tests whether char is signed or not.
    bool printable = content.size() <= 48;
    for (char c : content)
        printable = printable && c >= 0x20 && c < 0x7f;
    if (printable)
        return QStringLiteral("%1 = \"%2\"").arg(path, QString::fromLatin1(content));
    // Example: "hello\n" holds a newline, so a.txt shows as "a.txt = 6 bytes, crc " followed by
    // eight hex digits of its CRC.
    return QStringLiteral("%1 = %2 bytes, crc %3").arg(path).arg(content.size()).arg(crcOf(content), 8, 16, QLatin1Char('0'));
}

// The expected side of a tree comparison. Each (path, content) pair goes through describe, and
// sorting makes the order of items irrelevant.
QStringList tree(std::initializer_list<std::pair<const char*, QByteArray>> items)
{
    QStringList out;
    for (const auto& [path, content] : items)
        out << describe(QString::fromUtf8(path), content);
    out.sort();
    return out;
}

// Everything below root without following links; `skip` names top-level entries left out.
QStringList treeOf(const QString& root, const QStringList& skip = {})
{
    QStringList out;
    // QDir::System is what makes dangling links show up; Hidden brings in names starting with a
    // dot.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString rel = QDir(root).relativeFilePath(path);
        // Compares only the first path component, so skipping "archive.zip" still lists a deeper
        // file of that name.
        if (skip.contains(rel.section(QLatin1Char('/'), 0, 0)))
            continue;
        const QFileInfo info(path);
        if (info.isSymLink()) {
            char target[4096];
            // readlink writes no terminating NUL, so only n bytes are used; on failure n is -1 and
            // the target prints empty.
            const ssize_t n = ::readlink(QFile::encodeName(path).constData(), target, sizeof target);
            out << QStringLiteral("%1 -> %2").arg(rel, QString::fromUtf8(target, int(qMax<ssize_t>(n, 0))));
        } else if (info.isDir()) {
            out << rel + QLatin1Char('/');
        } else {
            QFile f(path);
            f.open(QIODevice::ReadOnly);
            out << describe(rel, f.readAll());
        }
    }
    out.sort();
    return out;
}

QStringList prefixed(const QString& prefix, const QStringList& lines)
{
    QStringList out;
    for (const QString& line : lines)
        out << prefix + line;
    return out;
}

QString dataFile(const QString& name)
{
    // Looks the file up in ../data relative to the test; QFINDTESTDATA returns an empty string,
    // with a warning, when nothing is found.
    return QFINDTESTDATA(QStringLiteral("../data/") + name);
}

// Expected warnings; "%T" stands for the target directory.
void expectWarnings(const QStringList& warnings, const QString& targetDir)
{
    // Each message is announced once. The test fails if an announced message never arrives, and,
    // because of init, if an unannounced one does. Taking w by value lets replace edit a copy.
    for (QString w : warnings)
        QTest::ignoreMessage(QtWarningMsg, w.replace(QStringLiteral("%T"), targetDir).toUtf8().constData());
}

// Reads a line such as "VmHWM:    5120 kB" from the process status and returns 5120. Returns -1
// when the file cannot be read or has no line with that key.
qint64 procStatusKb(const char* key)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(qsizetype(qstrlen(key))).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Seven bits of noise per byte: deflate keeps most of it, so compressed and real size are close.
QByteArray noise(qsizetype size, quint32 seed)
{
    // Seeded, so every run builds the same bytes and a failing row can be repeated.
    QRandomGenerator gen(seed);
    QByteArray out(size, Qt::Uninitialized);
    for (char& c : out)
        c = char(gen.generate() & 0x7f);
    return out;
}

// Runs a tool in workDir and returns its exit code. Returns -1 when the tool does not finish
// within two minutes or does not exit normally. output, if given, receives its standard output.
int run(const QString& program, const QStringList& args, const QString& workDir, QByteArray* output = nullptr)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A UTF-8 locale, so the tools treat names as UTF-8 rather than by the host's locale.
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(workDir);
    p.start(program, args);
    if (!p.waitForFinished(120000))
        return -1;
    if (output)
        *output = p.readAllStandardOutput();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// Where the reader writes in every sandbox: deep enough that a name climbing up to three levels
// still lands inside the sandbox, where the tree comparison sees it.
const QString kTargetRel = QStringLiteral("one/two/target");

QStringList sandboxTree(const QStringList& targetTree, const QStringList& extra = {})
{
    // treeOf on the sandbox also lists the target's ancestors, so they always belong to the
    // expectation.
    QStringList out = {QStringLiteral("one/"), QStringLiteral("one/two/"), QStringLiteral("one/two/target/")};
    // targetTree lines are made sandbox-relative; extra holds lines outside the target, such as
    // links or an outside directory.
    out << prefixed(kTargetRel + QLatin1Char('/'), targetTree) << extra;
    out.sort();
    return out;
}

// A fresh sandbox holding the archive as "archive.zip", with the reader's target kTargetRel below.
struct ArchiveSandbox {
    // Declared first, so the directory exists when the two paths below are initialised from it.
    // Reordering the members would build them from an unconstructed QTemporaryDir.
    QTemporaryDir dir;
    QString zipPath = dir.filePath(QStringLiteral("archive.zip"));
    QString target = dir.filePath(kTargetRel);

    // False when the temporary directory could not be made or the archive could not be written;
    // missing parents of the archive are created.
    bool hold(const QByteArray& archive) { return dir.isValid() && writeFileWithParents(zipPath, archive); }
    // Everything but the archive.
    QStringList tree() const { return treeOf(dir.path(), {QStringLiteral("archive.zip")}); }
};

} // namespace

// Each slot ending in _data feeds rows to the slot of the same name, and the others run once. Each
// test makes its own temporary directory, so rows share nothing on disk.
class TestZipReader : public QObject {
    Q_OBJECT

private slots:
    void init();
    void archive_data();
    void archive();
    void namesForTools_data();
    void namesForTools();
    void symlinkLeftInTarget_data();
    void symlinkLeftInTarget();
    void directorySwappedDuringUnpacking_data();
    void directorySwappedDuringUnpacking();
    void outputBudget_data();
    void outputBudget();
    void singleFile_data();
    void singleFile();
    void modes_data();
    void modes();
    void fullDisk_data();
    void fullDisk();
    void cutWhileRead_data();
    void cutWhileRead();
    void unopenableArchive();
    void uncreatableTarget();
    void peakMemory_data();
    void peakMemory();
    void infoZip_data();
    void infoZip();
    void corpus_data();
    void corpus();
    void crc32Update_data();
    void crc32Update();
};

void TestZipReader::init()
{
    // A warning the row does not expect is a finding, not noise.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
}

void TestZipReader::archive_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<bool>("expected");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("warnings");

    // 800 bytes of repeated text: long enough for deflate to shrink, and its size appears in some
    // expected warnings.
    const QByteArray text = QByteArray("Brackmoor keeps your repositories safe.\n").repeated(20);
    const QByteArray hello("hello\n");

    // Each row holds the archive bytes, the expected return value, the tree under the target and
    // the warnings that must appear, with %T standing for the target.
    QTest::newRow("stored file") << zipArchive({stored("a.txt", hello)}) << true
                                 << tree({{"a.txt", hello}}) << QStringList();
    QTest::newRow("deflated file") << zipArchive({deflated("a.txt", text)}) << true
                                   << tree({{"a.txt", text}}) << QStringList();
    QTest::newRow("directory then file") << zipArchive({directory("bin/"), deflated("bin/tool", text)}) << true
                                         << tree({{"bin/", {}}, {"bin/tool", text}}) << QStringList();
    QTest::newRow("file makes its directories") << zipArchive({stored("bin/sub/tool", hello)}) << true
                                                << tree({{"bin/", {}}, {"bin/sub/", {}}, {"bin/sub/tool", hello}})
                                                << QStringList();
    QTest::newRow("stored size 0") << zipArchive({stored("empty", {})}) << true << tree({{"empty", {}}})
                                   << QStringList();
    {
        Entry e = deflated("empty", {});
        // A two-byte complete deflate stream holding no data, used instead of what deflateRaw
        // writes for empty input.
        e.payload = QByteArray("\x03\x00", 2);
        QTest::newRow("empty deflate stream") << zipArchive({e}) << true << tree({{"empty", {}}}) << QStringList();
    }
    QTest::newRow("spaces and non-ASCII letters")
        << zipArchive({deflated("my docs/naïve 文件.txt", text), stored("Ünïcode/ø", hello)}) << true
        << tree({{"my docs/", {}}, {"my docs/naïve 文件.txt", text}, {"Ünïcode/", {}}, {"Ünïcode/ø", hello}})
        << QStringList();
    QTest::newRow("names of dots that are no parent")
        << zipArchive({stored("...", hello), stored("..foo/bar..", hello)}) << true
        << tree({{"...", hello}, {"..foo/", {}}, {"..foo/bar..", hello}}) << QStringList();
    // Both entries share one name; only the second one's content remains.
    QTest::newRow("later entry of the same name wins")
        << zipArchive({stored("a.txt", text), stored("a.txt", hello)}) << true << tree({{"a.txt", hello}})
        << QStringList();
    // The entry is written before the reader finds that the directory is missing, so a.txt stays
    // although the run fails.
    QTest::newRow("no central directory") << zipArchive({deflated("a.txt", text)}, false) << false
                                          << tree({{"a.txt", text}})
                                          << QStringList{QStringLiteral("ZIP文件已截断: \"a.txt\"")};
    {
        Entry e = deflated("bad-crc.txt", text);
        e.crc = 0x12345678;
        // The deflated entry with a bad CRC also gives a general extraction failure warning, while
        // the stored row below gives only the CRC warning. In both cases the file is not left, and
        // the walk goes on to next.
        QTest::newRow("wrong CRC, deflated") << zipArchive({e, stored("next", hello)}) << false
                                             << tree({{"next", hello}})
                                             << QStringList{QStringLiteral("CRC校验失败: \"bad-crc.txt\""),
                                                            QStringLiteral("解压文件失败: \"bad-crc.txt\"")};
        Entry s = stored("bad-crc.txt", hello);
        // Flipping the low bit guarantees a CRC different from the real one.
        s.crc = crcOf(hello) ^ 1;
        QTest::newRow("wrong CRC, stored") << zipArchive({s, stored("next", hello)}) << false
                                           << tree({{"next", hello}})
                                           << QStringList{QStringLiteral("CRC校验失败: \"bad-crc.txt\"")};
    }
    {
        // Both well past the reader's buffer, so every entry is written in several pieces.
        const QByteArray big = noise(3 * 1024 * 1024 + 17, 5);
        QTest::newRow("entries larger than a buffer")
            << zipArchive({deflated("big.bin", big), stored("big.raw", big)}) << true
            << tree({{"big.bin", big}, {"big.raw", big}}) << QStringList();
        Entry cut = deflated("cut.bin", big);
        // Only the first 2 MiB of the stream is kept, and the compressed size in the header says 2
        // MiB, so next follows at the right place. Inflate runs out of input late in the entry,
        // after several buffers were written, and the file must still vanish.
        cut.payload = deflateRaw(big).left(2 * 1024 * 1024);
        QTest::newRow("stream cut late in a large entry leaves no file")
            << zipArchive({cut, stored("next", hello)}) << false << tree({{"next", hello}})
            << QStringList{QStringLiteral("zlib解压缩失败: -5"), QStringLiteral("解压文件失败: \"cut.bin\"")};
        Entry later = stored("a.txt", hello);
        // A forced CRC of 0, which the row expects to fail. The earlier a.txt of the same name
        // must survive with its text.
        later.crc = 0;
        QTest::newRow("failed entry leaves the earlier one of its name")
            << zipArchive({stored("a.txt", text), later}) << false << tree({{"a.txt", text}})
            << QStringList{QStringLiteral("CRC校验失败: \"a.txt\"")};
    }
    // The same cases in a directory the reader makes itself, where a free name is written in place.
    {
        // Order matters here. bad.txt fails first, then a.txt is written, then a second a.txt with
        // CRC 0 fails and must leave the first one's text. cut.bin keeps only 20 bytes of its
        // stream.
        Entry badDeflated = deflated("made/sub/bad.txt", text);
        badDeflated.crc = 0x12345678;
        Entry badStored = stored("made/sub/a.txt", hello);
        badStored.crc = 0;
        Entry cut = deflated("made/sub/cut.bin", text);
        cut.payload = deflateRaw(text).left(20);
        QTest::newRow("made directory: failed entries leave no file, nor the earlier one replaced")
            << zipArchive({badDeflated, stored("made/sub/a.txt", text), badStored, cut,
                           stored("made/sub/next", hello)})
            << false << tree({{"made/", {}}, {"made/sub/", {}}, {"made/sub/a.txt", text}, {"made/sub/next", hello}})
            << QStringList{QStringLiteral("CRC校验失败: \"made/sub/bad.txt\""),
                           QStringLiteral("解压文件失败: \"made/sub/bad.txt\""),
                           QStringLiteral("CRC校验失败: \"made/sub/a.txt\""),
                           QStringLiteral("zlib解压缩失败: -5"), QStringLiteral("解压文件失败: \"made/sub/cut.bin\"")};
        QTest::newRow("made directory: later entry of the same name wins")
            << zipArchive({stored("made/sub/a.txt", text), deflated("made/sub/a.txt", hello)}) << true
            << tree({{"made/", {}}, {"made/sub/", {}}, {"made/sub/a.txt", hello}}) << QStringList();
    }
    {
        Entry e = stored("secret", hello);
        // Flag bit 0 marks encryption, and 0x41 adds bit 6. Neither entry is written, and next
        // still is.
        e.flags = 0x01;
        Entry d = deflated("secret.txt", text);
        d.flags = 0x41;
        QTest::newRow("encrypted entries, walk goes on")
            << zipArchive({e, d, stored("next", hello)}) << false << tree({{"next", hello}})
            << QStringList{QStringLiteral("不支持加密的文件: \"secret\""),
                           QStringLiteral("不支持加密的文件: \"secret.txt\"")};
    }
    {
        Entry e = stored("a", hello);
        // An uncompressed size of 11 against 6 stored bytes. A stored entry whose two sizes differ
        // is refused, and the warning reports the 6.
        e.uncompressedSize = quint32(hello.size() + 5);
        QTest::newRow("stored sizes that differ") << zipArchive({e, stored("next", hello)}) << false
                                                  << tree({{"next", hello}})
                                                  << QStringList{QStringLiteral("解压后的大小与声明不符: 6")};
        Entry lie = stored("a", hello);
        // Both sizes say 4 of the 6 bytes, so the CRC fails and the walk resumes two bytes early.
        lie.compressedSize = 4;
        lie.uncompressedSize = 4;
        // The walk then reads "o\nPK" as the next record.
        QTest::newRow("stored sizes that lie together") << zipArchive({lie, stored("next", hello)}) << false
                                                        << QStringList()
                                                        << QStringList{QStringLiteral("CRC校验失败: \"a\""),
                                                                       QStringLiteral("ZIP文件可能已损坏，未知签名: \"4b500a6f\"")};
        Entry swallow = stored("a", hello);
        // 46 is 6 own bytes, plus the 30-byte header, 4-byte name and 6 bytes of next. The entry
        // claims all of next's record, so next is never walked, and the row expects the central
        // directory to be refused.
        swallow.compressedSize = quint32(hello.size() + 30 + 4 + hello.size());
        swallow.uncompressedSize = swallow.compressedSize;
        QTest::newRow("stored size swallowing the next entry")
            << zipArchive({swallow, stored("next", hello)}) << false << QStringList()
            << QStringList{QStringLiteral("CRC校验失败: \"a\""), QStringLiteral("ZIP文件的中央目录无效")};
    }

    // Inputs that are no archive at all share this one refusal warning and leave the target empty.
    const QString noZip = QStringLiteral("不是有效的ZIP文件，头部签名不匹配");
    QTest::newRow("only an end record") << endRecordOnly() << false << QStringList() << QStringList{noZip};
    QTest::newRow("empty file") << QByteArray() << false << QStringList() << QStringList{noZip};
    QTest::newRow("not a zip") << QByteArray("hello world, no archive") << false << QStringList()
                               << QStringList{noZip};

    // A single entry with no central directory; the rows below append trailing bytes to it.
    const QByteArray one = zipArchive({stored("a.txt", hello)}, false);
    // With one or three bytes after the entry, fewer than a signature needs, the row expects the
    // unknown signature reported as 0.
    for (int tail : {1, 3}) {
        QTest::addRow("%d stray byte%s after the last entry", tail, tail == 1 ? "" : "s")
            << one + QByteArray(tail, 'P') << false << tree({{"a.txt", hello}})
            << QStringList{QStringLiteral("ZIP文件可能已损坏，未知签名: \"0\"")};
    }
    // The four bytes after the entry are a data descriptor signature, which the walk does not
    // accept as a record.
    QTest::newRow("unknown record") << one + QByteArray("PK\x07\x08 descriptor follows") << false
                                    << tree({{"a.txt", hello}})
                                    << QStringList{QStringLiteral("ZIP文件可能已损坏，未知签名: \"8074b50\"")};
    {
        // Flag 0x08 with sizes and CRC zero in both records. The reader writes an empty file, then
        // meets the first four data bytes as the next signature.
        Entry e = stored("streamed.txt", hello);
        e.flags = 0x08;
        e.compressedSize = 0;
        e.uncompressedSize = 0;
        e.crc = 0;
        QTest::newRow("data descriptor, stored") << zipArchive({e}) << false << tree({{"streamed.txt", {}}})
                                                 << QStringList{QStringLiteral("ZIP文件可能已损坏，未知签名: \"6c6c6568\"")};
    }
    {
        // No central directory, so each cut lands in the walk. 30 + 3 ends three bytes into the
        // six-byte name, 20 ends inside the 30-byte fixed header before any name, and dropping two
        // bytes cuts the stored data.
        const QByteArray full = zipArchive({stored("abcdef", hello)}, false);
        QTest::newRow("truncated inside the name") << full.left(30 + 3) << false << QStringList()
                                                   << QStringList{QStringLiteral("ZIP文件已截断: \"abc\"")};
        QTest::newRow("truncated inside the header") << full.left(20) << false << QStringList()
                                                     << QStringList{QStringLiteral("ZIP文件已截断: \"\"")};
        QTest::newRow("truncated stored data") << full.left(full.size() - 2) << false << QStringList()
                                               << QStringList{QStringLiteral("ZIP文件已截断: \"abcdef\"")};
    }
    {
        // 30 + 7 keeps the header and the seven-byte name cut.txt, but no byte of the stream.
        const QByteArray full = zipArchive({deflated("cut.txt", text)}, false);
        QTest::newRow("truncated deflated data")
            << full.left(full.size() - 10) << false << QStringList()
            << QStringList{QStringLiteral("zlib解压缩失败: -5"), QStringLiteral("解压文件失败: \"cut.txt\"")};
        QTest::newRow("truncated right after a deflated entry's header")
            << full.left(30 + 7) << false << QStringList()
            << QStringList{QStringLiteral("zlib解压缩失败: -5"), QStringLiteral("解压文件失败: \"cut.txt\"")};
    }
    {
        Entry zero = deflated("zero", text);
        // An empty payload, so the compressed size is 0 while the uncompressed size stays 800.
        zero.payload = QByteArray();
        // No input byte can yield the declared 800: refused before inflating, as zlib refuses it.
        QTest::newRow("deflated with compressed size 0, walk goes on")
            << zipArchive({zero, stored("next", hello)}) << false << tree({{"next", hello}})
            << QStringList{QStringLiteral("zlib解压缩失败: -5"), QStringLiteral("解压文件失败: \"zero\"")};
        Entry none = deflated("none", {});
        // Both sizes 0 is still refused for a deflated entry, since no data is not even an empty
        // stream.
        none.payload = QByteArray();
        QTest::newRow("deflated with both sizes 0")
            << zipArchive({none, stored("next", hello)}) << false << tree({{"next", hello}})
            << QStringList{QStringLiteral("zlib解压缩失败: -5"), QStringLiteral("解压文件失败: \"none\"")};
    }
    {
        Entry e = deflated("short", text);
        // The stream yields 800 bytes against a declared 810, and the warning reports the 800
        // actually produced.
        e.uncompressedSize = quint32(text.size() + 10);
        QTest::newRow("stream ends before the declared size")
            << zipArchive({e, stored("next", hello)}) << false << tree({{"next", hello}})
            << QStringList{QStringLiteral("解压后的大小与声明不符: %1").arg(text.size()),
                           QStringLiteral("解压文件失败: \"short\"")};
    }
    {
        Entry e = deflated("long", text);
        // Declared one byte short of what the stream yields; the row expects zlib's -5 and no file
        // left.
        e.uncompressedSize = quint32(text.size() - 1);
        QTest::newRow("stream overruns the declared size")
            << zipArchive({e}) << false << QStringList()
            << QStringList{QStringLiteral("zlib解压缩失败: -5"), QStringLiteral("解压文件失败: \"long\"")};
    }
    {
        Entry e = deflated("corrupt", text);
        // Bytes that form no valid deflate block, so inflate reports Z_DATA_ERROR, -3.
        e.payload = QByteArray("\xff\xff\xff\xff", 4);
        QTest::newRow("corrupt deflate data")
            << zipArchive({e}) << false << QStringList()
            << QStringList{QStringLiteral("zlib解压缩失败: -3"), QStringLiteral("解压文件失败: \"corrupt\"")};
    }
    {
        Entry e = deflated("bomb", text);
        // 100 MiB declared over the deflated 800-byte text is above what the reader allows per
        // compressed byte. It is refused before inflating, and next is still written.
        e.uncompressedSize = 100u * 1024 * 1024;
        QTest::newRow("declared size beyond what the data can yield")
            << zipArchive({e, stored("next", hello)}) << false << tree({{"next", hello}})
            << QStringList{QStringLiteral("声明的解压大小超出上限: 104857600"), QStringLiteral("解压文件失败: \"bomb\"")};
    }
    {
        Entry e = stored("packed.bin", text);
        // Method 12 is bzip2 in the ZIP format; an unsupported method skips only that entry.
        e.method = 12;
        QTest::newRow("method 12, walk goes on") << zipArchive({e, stored("next", hello)}) << false
                                                 << tree({{"next", hello}})
                                                 << QStringList{QStringLiteral("不支持的压缩方法: 12")};
    }
    // x is a file, so x/y cannot get its directory; z after it is still written.
    QTest::newRow("file in the way of a directory")
        << zipArchive({stored("x", hello), stored("x/y", hello), stored("z", hello)}) << false
        << tree({{"x", hello}, {"z", hello}}) << QStringList{QStringLiteral("无法创建目标目录: \"%T/x\"")};
    QTest::newRow("file in the way of a directory entry")
        << zipArchive({stored("x", hello), directory("x/")}) << false << tree({{"x", hello}})
        << QStringList{QStringLiteral("无法创建目录: \"%T/x\"")};
    // A directory entry comes first, then a file of the same name. The file cannot replace the
    // directory, so for either method it is dropped while the directory and next stay.
    QTest::newRow("deflated file where a directory is")
        << zipArchive({directory("taken/"), deflated("taken", hello), stored("next", hello)}) << false
        << tree({{"taken/", {}}, {"next", hello}})
        << QStringList{QStringLiteral("无法创建目标文件: \"%T/taken\""), QStringLiteral("解压文件失败: \"taken\"")};
    QTest::newRow("stored file where a directory is")
        << zipArchive({directory("taken/"), stored("taken", hello), stored("next", hello)}) << false
        << tree({{"taken/", {}}, {"next", hello}}) << QStringList{QStringLiteral("无法创建目标文件: \"%T/taken\"")};
    // Any ".." component, alone or at the end, refuses the entry, file or directory; kept still
    // lands.
    QTest::newRow("parent components")
        << zipArchive({stored("..", hello), stored("a/..", hello), directory("../up/"), stored("kept", hello)}) << false
        << tree({{"kept", hello}})
        << QStringList{QStringLiteral("文件名含有\"..\"，已拒绝: \"..\""), QStringLiteral("文件名含有\"..\"，已拒绝: \"a/..\""),
                       QStringLiteral("文件名含有\"..\"，已拒绝: \"../up/\"")};

    // Kept archives: hostile ones, ones written by Python's zipfile, and fuzzer finds.
    auto kept = [](const char* file) { return fileBytes(dataFile(QString::fromLatin1(file))); };
    // Names that climb by "..", directly or after a component, are refused, and the rest of the
    // archive lands.
    QTest::newRow("zip-slip.zip")
        << kept("zip-slip.zip") << false << tree({{"kept.txt", text}, {"sub/", {}}, {"sub/kept.txt", "kept\n"}})
        << QStringList{QStringLiteral("文件名含有\"..\"，已拒绝: \"../evil\""),
                       QStringLiteral("文件名含有\"..\"，已拒绝: \"a/../../evil2\""),
                       QStringLiteral("文件名含有\"..\"，已拒绝: \"sub/../../up/\"")};
    // The row expects the entry under abs/ inside the target, and success.
    QTest::newRow("absolute-name.zip") << kept("absolute-name.zip") << true
                                       << tree({{"abs/", {}}, {"abs/name", text}}) << QStringList();
    // A symbolic-link entry lands as a plain file holding the link text. The later name under
    // link/ then cannot get its directory.
    QTest::newRow("symlink-entry.zip") << kept("symlink-entry.zip") << false
                                       << tree({{"link", "../outside"}, {"after.txt", text}})
                                       << QStringList{QStringLiteral("无法创建目标目录: \"%T/link\"")};
    // huge.bin is refused by the total output limit; after.txt still lands.
    QTest::newRow("huge-declared-size.zip") << kept("huge-declared-size.zip") << false << tree({{"after.txt", text}})
                                            << QStringList{QStringLiteral("超出解压总量上限: \"huge.bin\"")};
    QTest::newRow("bad-crc.zip") << kept("bad-crc.zip") << false << QStringList()
                                 << QStringList{QStringLiteral("CRC校验失败: \"bad-crc.txt\""),
                                                QStringLiteral("解压文件失败: \"bad-crc.txt\"")};
    QTest::newRow("truncated-deflate.zip")
        << kept("truncated-deflate.zip") << false << tree({{"first.txt", text}})
        << QStringList{QStringLiteral("zlib解压缩失败: -5"), QStringLiteral("解压文件失败: \"cut.bin\"")};
    QTest::newRow("truncated-stored.zip") << kept("truncated-stored.zip") << false << tree({{"first.txt", text}})
                                          << QStringList{QStringLiteral("ZIP文件已截断: \"cut.bin\"")};
    // Sizes and CRC-32 deferred to data descriptors are taken from the central directory.
    QTest::newRow("python-data-descriptor.zip") << kept("python-data-descriptor.zip") << true
                                                << tree({{"streamed.txt", text}, {"second.txt", text}})
                                                << QStringList();
    QTest::newRow("python-bzip2.zip") << kept("python-bzip2.zip") << false << tree({{"plain.txt", text}})
                                      << QStringList{QStringLiteral("不支持的压缩方法: 12")};
    // Both files land before the walk hits the end of the data, so the truncation warning names
    // the last entry and the run fails.
    QTest::newRow("no-central-directory.zip")
        << kept("no-central-directory.zip") << false << tree({{"first.txt", text}, {"second.txt", "second\n"}})
        << QStringList{QStringLiteral("ZIP文件已截断: \"second.txt\"")};
    QTest::newRow("swallowing-size.zip") << kept("swallowing-size.zip") << false << tree({{"first.txt", text}})
                                         << QStringList{QStringLiteral("ZIP文件的中央目录无效")};
    // The entries land first; then a central directory that does not fit the file is refused, and
    // the run fails.
    QTest::newRow("central-directory-outside.zip")
        << kept("central-directory-outside.zip") << false << tree({{"first.txt", text}, {"second.txt", "second\n"}})
        << QStringList{QStringLiteral("ZIP文件的中央目录无效")};
    // The expected signature is read from the text 100 bytes before its end, where the lying sizes
    // leave the walk. arg with base 16 prints it without leading zeros, as the other expected
    // signatures appear.
    QTest::newRow("lying-stored-sizes.zip")
        << kept("lying-stored-sizes.zip") << false << QStringList()
        << QStringList{QStringLiteral("CRC校验失败: \"lying.txt\""),
                       QStringLiteral("ZIP文件可能已损坏，未知签名: \"%1\"")
                           .arg(qFromLittleEndian<quint32>(text.constData() + text.size() - 100), 0, 16)};
    QTest::newRow("encrypted-entry.zip") << kept("encrypted-entry.zip") << false << tree({{"plain.txt", text}})
                                         << QStringList{QStringLiteral("不支持加密的文件: \"secret.txt\"")};
    // Names are judged as bytes: as a C string "..\0x" is "..", so a NUL would hide the climb.
    const auto invalidName = invalidNameWarning;
    QTest::newRow("nul-name.zip") << kept("nul-name.zip") << false << tree({{"kept.txt", text}})
                                  << QStringList{invalidName(QByteArray("..\0x/escaped.txt", 16))};
    // 0xff never occurs in UTF-8, so the whole name is refused and kept still lands.
    QTest::newRow("name that is no UTF-8")
        << zipArchive({stored("bad\xff/evil", hello), stored("kept", hello)}) << false << tree({{"kept", hello}})
        << QStringList{invalidName("bad\xff/evil")};
    // Two slashes leave an empty component, which is refused the same way.
    QTest::newRow("empty component") << zipArchive({stored("a//b", hello), stored("kept", hello)}) << false
                                     << tree({{"kept", hello}}) << QStringList{invalidName("a//b")};
    // ZIP64 is left to unzip: refused before anything is written.
    QTest::newRow("python-zip64-end-record.zip") << kept("python-zip64-end-record.zip") << false << QStringList()
                                                 << QStringList{QStringLiteral("不支持ZIP64格式的ZIP文件")};
    // A ZIP64 extra field on a single entry is refused by that entry's name, and nothing is
    // written.
    QTest::newRow("python-zip64-extra.zip") << kept("python-zip64-extra.zip") << false << QStringList()
                                            << QStringList{QStringLiteral("不支持ZIP64格式的条目: \"first.txt\"")};
}

void TestZipReader::archive()
{
    QFETCH(QByteArray, archive);
    QFETCH(bool, expected);
    QFETCH(QStringList, files);
    QFETCH(QStringList, warnings);

    // Warnings are announced with the real target path before the reader runs and emits them.
    ArchiveSandbox sandbox;
    QVERIFY2(sandbox.hold(archive), qPrintable(sandbox.dir.errorString()));
    expectWarnings(warnings, sandbox.target);
    // The return value and the tree are both checked, since a failing row may still leave the
    // entries that landed.
    QCOMPARE(UpgradePackageDataSource::extractZipFile(sandbox.zipPath, sandbox.target), expected);
    QCOMPARE(sandbox.tree(), sandboxTree(files));
}

void TestZipReader::namesForTools_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<bool>("nameNotText"); // no system tool may unpack the archive in the reader's place
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("warnings");

    const QByteArray hello("hello\n");
    // The length is given explicitly, because the literal's embedded NUL would otherwise end the
    // array at "..".
    const QByteArray nul("..\0x/evil", 9);
    const QString zip64 = QStringLiteral("不支持ZIP64格式的ZIP文件");
    auto kept = [](const char* file) { return fileBytes(dataFile(QString::fromLatin1(file))); };
    // A ZIP64 package is refused before the walk; its central directory still gives its names.
    QTest::newRow("zip64-nul-name.zip") << kept("zip64-nul-name.zip") << true << QStringList()
                                        << QStringList{zip64, invalidNameWarning(QByteArray("..\0x/..\0x/evil.txt", 18))};
    // inZip64Form makes the archive one the reader refuses as ZIP64 before walking. Its central
    // directory names are still judged, and the invalid UTF-8 name sets the flag.
    QTest::newRow("ZIP64, a name that is no UTF-8")
        << inZip64Form(zipArchive({stored("kept", hello), stored("bad\xff/evil", hello)})) << true << QStringList()
        << QStringList{zip64, invalidNameWarning("bad\xff/evil")};
    // A ".." name is refused but still counts as text, so the flag stays false.
    QTest::newRow("ZIP64, a \"..\" component")
        << inZip64Form(zipArchive({stored("../evil", hello), stored("kept", hello)})) << false << QStringList()
        << QStringList{zip64, QStringLiteral("文件名含有\"..\"，已拒绝: \"../evil\"")};
    QTest::newRow("ZIP64, an empty component")
        << inZip64Form(zipArchive({deflated("a//b", hello)})) << false << QStringList()
        << QStringList{zip64, invalidNameWarning("a//b")};
    QTest::newRow("python-zip64-end-record.zip")
        << kept("python-zip64-end-record.zip") << false << QStringList() << QStringList{zip64};
    QTest::newRow("python-zip64-extra.zip") << kept("python-zip64-extra.zip") << false << QStringList()
                                            << QStringList{QStringLiteral("不支持ZIP64格式的条目: \"first.txt\"")};
    // Names the walk judged already are not judged again.
    QTest::newRow("nul-name.zip") << kept("nul-name.zip") << true
                                  << tree({{"kept.txt", QByteArray("Brackmoor keeps your repositories safe.\n").repeated(20)}})
                                  << QStringList{invalidNameWarning(QByteArray("..\0x/escaped.txt", 16))};
    QTest::newRow("zip-slip.zip") << kept("zip-slip.zip") << false
                                  << tree({{"kept.txt", QByteArray("Brackmoor keeps your repositories safe.\n").repeated(20)},
                                           {"sub/", {}},
                                           {"sub/kept.txt", "kept\n"}})
                                  << QStringList{QStringLiteral("文件名含有\"..\"，已拒绝: \"../evil\""),
                                                 QStringLiteral("文件名含有\"..\"，已拒绝: \"a/../../evil2\""),
                                                 QStringLiteral("文件名含有\"..\"，已拒绝: \"sub/../../up/\"")};
    {
        // A tool unpacks by the names of the central directory, whatever the local headers say.
        Entry bzip2 = stored("packed.bz2", hello);
        // Method 12 makes this entry fail after the first one has landed under its local name.
        bzip2.method = 12;
        // The local header keeps the harmless first name that the walk writes.
        QByteArray archive = zipArchive({stored("..Zx/evil", hello), bzip2, stored("kept", hello)});
        // lastIndexOf finds the central directory copy of the first name, which follows the local
        // one. Its first five bytes become "..", NUL, "x/", so only the central directory holds
        // the NUL name.
        archive.replace(archive.lastIndexOf("..Zx/evil"), 5, QByteArray("..\0x/", 5));
        QTest::newRow("a name only the central directory holds, after a failed entry")
            << archive << true << tree({{"..Zx/", {}}, {"..Zx/evil", hello}, {"kept", hello}})
            << QStringList{QStringLiteral("不支持的压缩方法: 12"), invalidNameWarning(nul)};
    }
    // unzip reads past bytes put before an archive; the reader does not.
    QTest::newRow("bytes before the archive")
        << "JUNK" + zipArchive({stored(nul, hello), stored("kept", hello)}) << true << QStringList()
        << QStringList{QStringLiteral("不是有效的ZIP文件，头部签名不匹配"), invalidNameWarning(nul)};
}

// Where the reader leaves a package to a system tool, the tool would unpack it by the names of its
// central directory: each is judged by the reader's one name rule first, and a name that is no text
// keeps every tool away.
void TestZipReader::namesForTools()
{
    QFETCH(QByteArray, archive);
    QFETCH(bool, nameNotText);
    QFETCH(QStringList, files);
    QFETCH(QStringList, warnings);

    ArchiveSandbox sandbox;
    QVERIFY2(sandbox.hold(archive), qPrintable(sandbox.dir.errorString()));
    expectWarnings(warnings, sandbox.target);
    // Starts false, so a row expecting false shows that extractAll left it alone.
    bool notText = false;
    // Every row here fails, so the return value is always checked as false; the flag and the tree
    // carry each row's difference.
    QVERIFY(!ZipArchive::extractAll(sandbox.zipPath, sandbox.target, UpgradePackageDataSource::kZipOutputBudget,
                                    &notText));
    QCOMPARE(notText, nameNotText);
    QCOMPARE(sandbox.tree(), sandboxTree(files));
}

void TestZipReader::symlinkLeftInTarget_data()
{
    QTest::addColumn<QStringList>("links");      // "name -> target", made in the target before the run
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<QString>("refused");
    QTest::addColumn<QStringList>("outside");    // what the directory "outside" of the sandbox holds after

    const QByteArray evil("escaped\n");
    // The outside directory must still hold the untouched victim after every row.
    const QStringList victim{QStringLiteral("outside/"), QStringLiteral("outside/victim.txt = \"original\"")};
    // Relative targets climb three levels from one/two/target to the sandbox root; a link one
    // level deeper needs four.
    QTest::newRow("file through a directory link")
        << QStringList{QStringLiteral("link -> ../../../outside")}
        << zipArchive({stored("link/evil", evil), stored("kept", evil)}) << QStringLiteral("link/evil") << victim;
    QTest::newRow("directory entry through a link")
        << QStringList{QStringLiteral("link -> ../../../outside")}
        << zipArchive({directory("link/sub/"), stored("kept", evil)}) << QStringLiteral("link/sub/") << victim;
    QTest::newRow("link deeper down")
        << QStringList{QStringLiteral("a/link -> ../../../../outside")}
        << zipArchive({deflated("a/link/b/c", evil), stored("kept", evil)}) << QStringLiteral("a/link/b/c") << victim;
    // The link points at an existing file outside, so writing through it would overwrite
    // victim.txt.
    QTest::newRow("file over a link to a file")
        << QStringList{QStringLiteral("victim -> ../../../outside/victim.txt")}
        << zipArchive({stored("victim", evil), stored("kept", evil)}) << QStringLiteral("victim") << victim;
    // The link points at a missing file, so following it would create fresh.txt outside.
    QTest::newRow("file over a dangling link")
        << QStringList{QStringLiteral("fresh -> ../../../outside/fresh.txt")}
        << zipArchive({deflated("fresh", evil), stored("kept", evil)}) << QStringLiteral("fresh") << victim;
}

void TestZipReader::symlinkLeftInTarget()
{
    QFETCH(QStringList, links);
    QFETCH(QByteArray, archive);
    QFETCH(QString, refused);
    QFETCH(QStringList, outside);

    QTemporaryDir sandbox;
    QVERIFY(sandbox.isValid());
    const QString zipPath = sandbox.filePath(QStringLiteral("archive.zip"));
    QVERIFY(writeFileWithParents(zipPath, archive));
    QVERIFY(writeFileWithParents(sandbox.filePath(QStringLiteral("outside/victim.txt")), "original"));
    const QString target = sandbox.filePath(kTargetRel);
    QStringList linkLines;
    // Each "name -> target" line becomes a real link inside the target before the run, with its
    // parents made first.
    for (const QString& link : links) {
        const QString name = link.section(QStringLiteral(" -> "), 0, 0);
        const QString to = link.section(QStringLiteral(" -> "), 1);
        const QString path = target + QLatin1Char('/') + name;
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        QVERIFY2(::symlink(QFile::encodeName(to).constData(), QFile::encodeName(path).constData()) == 0,
                 qPrintable(path));
        // A link in a subdirectory adds that directory's line, then the link's own line, in the
        // same form treeOf prints.
        if (name.contains(QLatin1Char('/')))
            linkLines << kTargetRel + QLatin1Char('/') + name.section(QLatin1Char('/'), 0, -2) + QLatin1Char('/');
        linkLines << kTargetRel + QLatin1Char('/') + link;
    }

    // Only the entry through or over the link is refused; kept beside it lands.
    expectWarnings({QStringLiteral("路径经过符号链接，已拒绝: \"%1\"").arg(refused)}, target);
    QCOMPARE(UpgradePackageDataSource::extractZipFile(zipPath, target), false);
    // The links stay as made, and outside holds only victim.txt with its original text.
    QCOMPARE(treeOf(sandbox.path(), {QStringLiteral("archive.zip")}),
             sandboxTree(tree({{"kept", "escaped\n"}}), linkLines + outside));
}

void TestZipReader::outputBudget_data()
{
    QTest::addColumn<quint16>("method");
    QTest::addColumn<quint64>("budget");
    QTest::addColumn<QStringList>("written");
    QTest::addColumn<bool>("brokenFirst");   // a corrupt entry of 100 declared bytes before a, b and c

    const QStringList all{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
    for (quint16 method : {kStored, kDeflate}) {
        const char* kind = method == kStored ? "stored" : "deflated";
        // Each entry yields 100 bytes. 300 allows all three, 299 stops at the third, and 99
        // refuses even the first.
        QTest::addRow("%s, budget holds all", kind) << method << quint64(300) << all << false;
        QTest::addRow("%s, budget holds two", kind) << method << quint64(299) << all.mid(0, 2) << false;
        QTest::addRow("%s, budget holds none", kind) << method << quint64(99) << QStringList() << false;
        // With the broken entry first and a budget of 300, all three still land, because the
        // failed entry's 100 declared bytes are not charged.
        QTest::addRow("%s, a failed entry uses none of it", kind) << method << quint64(300) << all << true;
    }
}

void TestZipReader::outputBudget()
{
    QFETCH(quint16, method);
    QFETCH(quint64, budget);
    QFETCH(QStringList, written);
    QFETCH(bool, brokenFirst);

    const QByteArray content(100, 'x');
    QList<Entry> entries;
    if (brokenFirst) {
        // Declares 100 bytes but holds invalid deflate data, so it fails with -3 before a, b and
        // c.
        Entry broken = deflated("broken", content);
        broken.payload = QByteArray("\xff\xff\xff\xff", 4);
        entries << broken;
        QTest::ignoreMessage(QtWarningMsg, "zlib解压缩失败: -3");
        QTest::ignoreMessage(QtWarningMsg, "解压文件失败: \"broken\"");
    }
    for (const char* name : {"a", "b", "c"}) {
        Entry e = method == kStored ? stored(name, content) : deflated(name, content);
        entries << e;
    }
    QTemporaryDir sandbox;
    QVERIFY(sandbox.isValid());
    const QString zipPath = sandbox.filePath(QStringLiteral("archive.zip"));
    QVERIFY(writeFileWithParents(zipPath, zipArchive(entries)));
    const QString target = sandbox.filePath(QStringLiteral("target"));

    QStringList expectedTree;
    // Each entry past the budget must produce the total-limit warning naming it.
    for (const char* name : {"a", "b", "c"}) {
        if (written.contains(QLatin1String(name)))
            expectedTree << describe(QString::fromLatin1(name), content);
        else
            QTest::ignoreMessage(QtWarningMsg, QStringLiteral("超出解压总量上限: \"%1\"").arg(QLatin1String(name)).toUtf8());
    }
    // Success only when every entry landed and none failed.
    QCOMPARE(UpgradePackageDataSource::extractZipFile(zipPath, target, budget), written.size() == 3 && !brokenFirst);
    QCOMPARE(treeOf(target), expectedTree);
}

void TestZipReader::singleFile_data()
{
    QTest::addColumn<QByteArray>("compressed");
    QTest::addColumn<quint32>("compressedSize");
    QTest::addColumn<quint32>("uncompressedSize");
    QTest::addColumn<bool>("expected");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("warnings");

    // 2200 bytes of repeated text, which deflate shrinks well.
    const QByteArray text = QByteArray("upgrade package entry ").repeated(100);
    const QByteArray packed = deflateRaw(text);
    const quint32 n = quint32(packed.size());
    const quint32 size = quint32(text.size());
    QTest::newRow("whole stream") << packed << n << size << true << text << QStringList();
    // A compressed size past the end of the data is accepted; the row succeeds with the whole
    // content.
    QTest::newRow("compressed size past the data") << packed << n + 1000 << size << true << text << QStringList();
    // Four bytes short of the stream, so inflate runs out of input and reports -5.
    QTest::newRow("compressed size cuts the stream") << packed << n - 4 << size << false << QByteArray()
                                                     << QStringList{QStringLiteral("zlib解压缩失败: -5")};
    // A declaration one byte too small fails with -5, like an overrun in an archive entry.
    QTest::newRow("declared size too small") << packed << n << size - 1 << false << QByteArray()
                                             << QStringList{QStringLiteral("zlib解压缩失败: -5")};
    // One byte too large: the stream ends at 2200, and the warning reports that.
    QTest::newRow("declared size too large") << packed << n << size + 1 << false << QByteArray()
                                             << QStringList{QStringLiteral("解压后的大小与声明不符: %1").arg(size)};
    // One byte past 1032 times the compressed size is refused before inflating; 1032 is deflate's
    // largest expansion per input byte.
    QTest::newRow("declared size past 1032 per input byte")
        << packed << n << n * 1032 + 1 << false << QByteArray()
        << QStringList{QStringLiteral("声明的解压大小超出上限: %1").arg(n * 1032 + 1)};
    // With no input at all, even an all-ones declaration fails as zlib's -5, not by the bound.
    QTest::newRow("declared 4 GiB from 0 bytes") << QByteArray() << 0u << 0xFFFFFFFFu << false << QByteArray()
                                                 << QStringList{QStringLiteral("zlib解压缩失败: -5")};
    // Correct sizes, but no data at all.
    QTest::newRow("data ends before any byte") << QByteArray() << n << size << false << QByteArray()
                                               << QStringList{QStringLiteral("zlib解压缩失败: -5")};
    // Long runs of one byte come closest to deflate's limit and must still pass the bound.
    const QByteArray zeros(8 * 1024 * 1024, '\0');
    const QByteArray packedZeros = deflateRaw(zeros);
    QTest::newRow("near the deflate limit") << packedZeros << quint32(packedZeros.size()) << quint32(zeros.size())
                                            << true << zeros << QStringList();
    QTest::newRow("corrupt data") << QByteArray("\xff\xff\xff\xff", 4) << 4u << size << false << QByteArray()
                                  << QStringList{QStringLiteral("zlib解压缩失败: -3")};
}

void TestZipReader::singleFile()
{
    QFETCH(QByteArray, compressed);
    QFETCH(quint32, compressedSize);
    QFETCH(quint32, uncompressedSize);
    QFETCH(bool, expected);
    QFETCH(QByteArray, content);
    QFETCH(QStringList, warnings);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString out = dir.filePath(QStringLiteral("out.bin"));
    expectWarnings(warnings, dir.path());
    // Takes the compressed bytes and both declared sizes directly, with no archive around them.
    QCOMPARE(UpgradePackageDataSource::extractSingleFile(compressed, compressedSize, uncompressedSize, out), expected);
    // Nothing but the finished file, and only on success: no partial or temporary file stays.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             expected ? QStringList{QStringLiteral("out.bin")} : QStringList());
    if (expected)
        QVERIFY2(fileBytes(out) == content, qPrintable(describe(out, fileBytes(out))));
}

void TestZipReader::modes_data()
{
    QTest::addColumn<int>("mask");
    // Three masks (the usual one, owner-only and group-writable), so the expected modes differ per
    // row.
    QTest::newRow("umask 022") << 022;
    QTest::newRow("umask 077") << 077;
    QTest::newRow("umask 002") << 002;
}

// Unpacked files and directories get the process's default modes, also where an earlier file of
// the same name had others.
void TestZipReader::modes()
{
    QFETCH(int, mask);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString zipPath = dir.filePath(QStringLiteral("a.zip"));
    const QByteArray text = QByteArray("mode of an unpacked file\n").repeated(20);
    // old is stored over an existing file, new and dir/inner are deflated, and made/inner needs a
    // directory the reader creates.
    QVERIFY(writeFileWithParents(zipPath, zipArchive({stored("old", text), deflated("new", text), directory("dir/"),
                                                      deflated("dir/inner", text), stored("made/inner", text)})));
    const QString target = dir.filePath(QStringLiteral("target"));
    QVERIFY(QDir().mkpath(target));
    // The earlier old has owner read, write and execute plus group execute, modes the unpacked
    // file must not keep.
    QVERIFY(testsupport::writeFile(target + QStringLiteral("/old"), "earlier",
                                   QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeGroup));

    // umask is process-wide. It is restored before any check, because a failing QVERIFY returns at
    // once and would leave the mask set for later tests.
    const mode_t previous = umask(mode_t(mask));
    const bool result = UpgradePackageDataSource::extractZipFile(zipPath, target);
    umask(previous);
    QVERIFY(result);
    // With umask 022, files must be 0644 and directories 0755; with 077, 0600 and 0700.
    const int file = 0666 & ~mask;
    const int directoryMode = 0777 & ~mask;
    for (const char* name : {"old", "new", "dir/inner", "made/inner"}) {
        const QString path = target + QLatin1Char('/') + QLatin1String(name);
        QCOMPARE(fileBytes(path), text);
        QVERIFY2(testsupport::mode(path) == file,
                 qPrintable(QStringLiteral("%1: mode %2, expected %3").arg(path).arg(testsupport::mode(path), 0, 8).arg(file, 0, 8)));
    }
    for (const char* name : {"dir", "made"}) {
        const QString path = target + QLatin1Char('/') + QLatin1String(name);
        QVERIFY2(testsupport::mode(path) == directoryMode,
                 qPrintable(QStringLiteral("%1: mode %2, expected %3").arg(path).arg(testsupport::mode(path), 0, 8).arg(directoryMode, 0, 8)));
    }
}

void TestZipReader::fullDisk_data()
{
    QTest::addColumn<quint16>("method");
    QTest::addColumn<bool>("earlierFile");   // "big" is there before the run

    // Two rows per method: a fresh name, and a name whose earlier file must survive whole.
    for (quint16 method : {kStored, kDeflate}) {
        const char* kind = method == kStored ? "stored" : "deflated";
        QTest::addRow("%s entry past the room", kind) << method << false;
        QTest::addRow("%s entry past the room over an earlier file", kind) << method << true;
    }
}

// A disk that fills up in the middle of an entry: that entry leaves no file, or the earlier one of
// its name whole, and the run fails; the entries that fit are written whole.
void TestZipReader::fullDisk()
{
    QFETCH(quint16, method);
    QFETCH(bool, earlierFile);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString zipPath = dir.filePath(QStringLiteral("a.zip"));
    const QByteArray small("fits\n");
    // Larger than the room, and than the reader's buffer, so that the room ends inside a write.
    const QByteArray big = noise(700 * 1024, 11);
    const Entry entry = method == kStored ? stored("big", big) : deflated("big", big);
    QVERIFY(writeFileWithParents(zipPath, zipArchive({stored("before", small), entry, stored("after", small)})));
    const QString target = dir.filePath(QStringLiteral("target"));
    const QByteArray earlier("the earlier big\n");
    if (earlierFile)
        QVERIFY(writeFileWithParents(target + QStringLiteral("/big"), earlier));

    // The write failure names the target path; a deflated entry also adds the general extraction
    // failure warning.
    QTest::ignoreMessage(QtWarningMsg, QStringLiteral("写入目标文件失败: \"%1/big\"").arg(target).toUtf8());
    if (method == kDeflate)
        QTest::ignoreMessage(QtWarningMsg, "解压文件失败: \"big\"");
    bool result = true;
    {
        // The inner block ends the limit before the tree below is read.
        testsupport::FileSizeLimit limit(300 * 1024);
        QVERIFY(limit.active());
        result = UpgradePackageDataSource::extractZipFile(zipPath, target);
    }
    QCOMPARE(result, false);
    // big leaves nothing, or the earlier 16-byte file untouched; before and after land whole.
    QStringList expected = tree({{"before", small}, {"after", small}});
    if (earlierFile)
        expected = tree({{"before", small}, {"after", small}, {"big", earlier}});
    QCOMPARE(treeOf(target), expected);
}

void TestZipReader::cutWhileRead_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<qint64>("cutWhenPast");   // the archive is cut once the reader has read this far
    QTest::addColumn<qint64>("cutTo");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("warnings");

    const QByteArray hello("hello\n");
    const QByteArray big = noise(3 * 1024 * 1024, 21);
    const qint64 mb = 1024 * 1024;
    // The archive is cut to 1 MiB once the reader has read 2 MiB, in the middle of a 3 MiB entry.
    QTest::newRow("stored entry") << zipArchive({stored("big.raw", big), stored("next", hello)}) << 2 * mb << mb
                                  << QStringList() << QStringList{QStringLiteral("ZIP文件已截断: \"big.raw\"")};
    QTest::newRow("deflated entry")
        << zipArchive({deflated("big.bin", big), stored("next", hello)}) << 2 * mb << mb << QStringList()
        << QStringList{QStringLiteral("zlib解压缩失败: -5"), QStringLiteral("解压文件失败: \"big.bin\"")};
    const QByteArray first = noise(600 * 1024, 22);
    // first is 600 KiB and ends before the cut, so it lands; second is cut.
    QTest::newRow("entry after a whole one")
        << zipArchive({stored("first", first), deflated("second", big), stored("next", hello)}) << 2 * mb << mb
        << tree({{"first", first}})
        << QStringList{QStringLiteral("zlib解压缩失败: -5"), QStringLiteral("解压文件失败: \"second\"")};
}

// A package that shrinks under the reader (another writer, a full disk, a network file system) is
// a cut archive: the run fails and the process goes on.
void TestZipReader::cutWhileRead()
{
    QFETCH(QByteArray, archive);
    QFETCH(qint64, cutWhenPast);
    QFETCH(qint64, cutTo);
    QFETCH(QStringList, files);
    QFETCH(QStringList, warnings);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString zipPath = dir.filePath(QStringLiteral("a.zip"));
    QVERIFY(writeFileWithParents(zipPath, archive));
    const QByteArray path = QFile::encodeName(zipPath);
    bool cut = false;
    // The hook receives how far the reader has read. The first call past cutWhenPast truncates the
    // file, and cut records whether that worked.
    ZipArchive::setReadHook([&](qint64 readUpTo) {
        if (!cut && readUpTo >= cutWhenPast)
            cut = ::truncate(path.constData(), cutTo) == 0;
    });
    // The hook is process-wide; the guard clears it even when a check returns early, so later
    // tests read without it.
    const auto unhook = qScopeGuard([] { ZipArchive::setReadHook({}); });

    const QString target = dir.filePath(QStringLiteral("target"));
    expectWarnings(warnings, target);
    QCOMPARE(UpgradePackageDataSource::extractZipFile(zipPath, target), false);
    // Shows that the cut happened during the run, so the failure came from it.
    QVERIFY(cut);
    QCOMPARE(treeOf(target), files);
}

void TestZipReader::unopenableArchive()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString missing = dir.filePath(QStringLiteral("missing.zip"));
    // A missing archive gives one warning naming it, returns false, and creates nothing, not even
    // the target.
    QTest::ignoreMessage(QtWarningMsg, QStringLiteral("无法打开ZIP文件: \"%1\"").arg(missing).toUtf8());
    QCOMPARE(UpgradePackageDataSource::extractZipFile(missing, dir.filePath(QStringLiteral("target"))), false);
    QCOMPARE(treeOf(dir.path()), QStringList());
}

void TestZipReader::uncreatableTarget()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString zipPath = dir.filePath(QStringLiteral("a.zip"));
    QVERIFY(writeFileWithParents(zipPath, zipArchive({stored("a", "data")})));
    QVERIFY(writeFileWithParents(dir.filePath(QStringLiteral("file")), "in the way"));
    // Its parent path runs through a regular file, so the target cannot be made.
    const QString target = dir.filePath(QStringLiteral("file/target"));
    QTest::ignoreMessage(QtWarningMsg, QStringLiteral("无法创建目标目录: \"%1\"").arg(target).toUtf8());
    QCOMPARE(UpgradePackageDataSource::extractZipFile(zipPath, target), false);
}

void TestZipReader::peakMemory_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<bool>("expected");
    QTest::addColumn<QStringList>("warnings");

    // A small archive declaring 4 GiB, refused by the total limit.
    const QByteArray huge = fileBytes(dataFile(QStringLiteral("huge-declared-size.zip")));
    QTest::newRow("4 GiB declared in a small archive")
        << huge << false << QStringList{QStringLiteral("超出解压总量上限: \"huge.bin\"")};
    {
        Entry e = deflated("bomb", QByteArray(1000, 'z'));
        // An all-ones declared size over 1000 bytes of data.
        e.uncompressedSize = 0xFFFFFFFFu;
        QTest::newRow("4 GiB declared over 1000 bytes of data")
            << zipArchive({e}) << false << QStringList{QStringLiteral("超出解压总量上限: \"bomb\"")};
    }
    // 24 MiB of noise, more than the 16 MiB growth limit, so holding an entry whole in memory
    // would fail the check.
    const QByteArray big = noise(24 * 1024 * 1024, 9);
    QTest::newRow("24 MB deflated entry") << zipArchive({deflated("big.bin", big)}) << true << QStringList();
    QTest::newRow("24 MB stored entry") << zipArchive({stored("big.raw", big)}) << true << QStringList();
}

void TestZipReader::peakMemory()
{
    QFETCH(QByteArray, archive);
    QFETCH(bool, expected);
    QFETCH(QStringList, warnings);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString zipPath = dir.filePath(QStringLiteral("a.zip"));
    QVERIFY(writeFileWithParents(zipPath, archive));
    archive.clear();
    expectWarnings(warnings, dir.path());

    // Writing 5 resets the peak resident size to the current one.
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    QVERIFY2(clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1, qPrintable(clearRefs.errorString()));
    clearRefs.close();
    // VmHWM is the peak resident size in kB; the growth is converted to bytes below.
    const qint64 before = procStatusKb("VmHWM:");
    QCOMPARE(UpgradePackageDataSource::extractZipFile(zipPath, dir.filePath(QStringLiteral("target"))), expected);
    const qint64 growth = (procStatusKb("VmHWM:") - before) * 1024;
    // The archive is read through a small window and entries stream through a small buffer: nothing
    // grows with the archive or its entries.
    const qint64 limit = 16 * 1024 * 1024;
    // before > 0 shows that the status line was read, since procStatusKb returns -1 otherwise.
    QVERIFY2(before > 0 && growth < limit,
             qPrintable(QStringLiteral("peak grew by %1 bytes, limit %2").arg(growth).arg(limit)));
}

void TestZipReader::infoZip_data()
{
    QTest::addColumn<QStringList>("zipOptions");
    QTest::addColumn<bool>("directoryEntries");

    // zip options: -0 stores, -9 and -6 choose deflate levels, and -D leaves out directory
    // entries.
    QTest::newRow("stored") << QStringList{QStringLiteral("-0")} << true;
    QTest::newRow("deflated") << QStringList{QStringLiteral("-9")} << true;
    QTest::newRow("deflated, no directory entries") << QStringList{QStringLiteral("-6"), QStringLiteral("-D")} << false;
}

// Archives written by Info-ZIP: the reader lands exactly what unzip lands, and what was packed.
void TestZipReader::infoZip()
{
    QFETCH(QStringList, zipOptions);
    QFETCH(bool, directoryEntries);

    // Both tools must be installed; without them the test fails rather than skips.
    for (const char* tool : {"zip", "unzip"})
        QVERIFY2(!QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty(), tool);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString source = dir.filePath(QStringLiteral("source"));
    QVERIFY(writeFileWithParents(source + QStringLiteral("/plain.txt"), "plain text\n"));
    QVERIFY(writeFileWithParents(source + QStringLiteral("/empty"), QByteArray()));
    QVERIFY(writeFileWithParents(source + QStringLiteral("/my docs/naïve 文件.txt"), QByteArray("spaces and letters\n").repeated(50)));
    QVERIFY(writeFileWithParents(source + QStringLiteral("/bin/tool"), noise(200 * 1024, 3)));
    QVERIFY(writeFileWithParents(source + QStringLiteral("/nested/deeper/zeros.dat"), QByteArray(1024 * 1024, '\0')));
    QVERIFY(QDir().mkpath(source + QStringLiteral("/emptydir")));

    const QString zipPath = dir.filePath(QStringLiteral("package.zip"));
    // Zipping "." from inside source keeps the names relative to it.
    QCOMPARE(run(QStringLiteral("zip"), QStringList{QStringLiteral("-r"), QStringLiteral("-q")} << zipOptions
                                                 << zipPath << QStringLiteral("."), source), 0);
    const QString byReader = dir.filePath(QStringLiteral("reader"));
    const QString byUnzip = dir.filePath(QStringLiteral("unzip"));
    QCOMPARE(UpgradePackageDataSource::extractZipFile(zipPath, byReader), true);
    // -o overwrites without asking, -q keeps the tool quiet, and -d sets the output directory.
    QCOMPARE(run(QStringLiteral("unzip"), {QStringLiteral("-o"), QStringLiteral("-q"), zipPath, QStringLiteral("-d"), byUnzip},
                 dir.path()), 0);

    // First the reader against unzip, then the reader against the packed source.
    QCOMPARE(treeOf(byReader), treeOf(byUnzip));
    QStringList packed = treeOf(source);
    if (!directoryEntries)
        packed.removeAll(QStringLiteral("emptydir/"));
    QCOMPARE(treeOf(byReader), packed);
}

void TestZipReader::corpus_data()
{
    QTest::addColumn<QString>("path");
    // The seed archives are looked up relative to the test; the test fails if none are found.
    const QString corpus = QFINDTESTDATA("../../../fuzz/corpus/zipreader");
    QVERIFY2(!corpus.isEmpty(), "fuzz/corpus/zipreader not found");
    // Sorted by name, so the rows keep a stable order.
    const QFileInfoList seeds = QDir(corpus).entryInfoList(QDir::Files, QDir::Name);
    QVERIFY2(!seeds.isEmpty(), qPrintable(corpus));
    for (const QFileInfo& seed : seeds)
        QTest::newRow(qPrintable(seed.fileName())) << seed.absoluteFilePath();
}

// The fuzzer's seeds are valid archives of several writers: each unpacks as unzip unpacks it.
void TestZipReader::corpus()
{
    QFETCH(QString, path);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString byReader = dir.filePath(QStringLiteral("reader"));
    const QString byUnzip = dir.filePath(QStringLiteral("unzip"));
    QCOMPARE(UpgradePackageDataSource::extractZipFile(path, byReader), true);
    QCOMPARE(run(QStringLiteral("unzip"), {QStringLiteral("-o"), QStringLiteral("-q"), path, QStringLiteral("-d"), byUnzip},
                 dir.path()), 0);
    QCOMPARE(treeOf(byReader), treeOf(byUnzip));
}

// The reader's CRC-32 against zlib's: lengths around the 16- and 64-byte steps of vector code, data
// that starts off alignment, and a CRC continued over pieces that split a block.
void TestZipReader::crc32Update_data()
{
    QTest::addColumn<int>("offset");
    QTest::addColumn<int>("length");
    QTest::addColumn<QList<int>>("pieces");

    QTest::newRow("empty") << 0 << 0 << QList<int>{};
    // Lengths around 16 and 64 bytes, plus a page-sized and a megabyte-sized one, each at an
    // aligned and a misaligned start.
    for (const int length : {1, 15, 16, 17, 63, 64, 65, 79, 80, 127, 128, 129, 4096 + 13, (1 << 20) + 5}) {
        for (const int offset : {0, 3}) {
            QTest::addRow("%d bytes at offset %d", length, offset) << offset << length << QList<int>{};
        }
    }
    // Pieces of 1, 63, 64, 100, 16 and 5000 sum to 5244; the final call covers the remaining 64756
    // bytes.
    QTest::newRow("continued over pieces") << 1 << 70000 << QList<int>{1, 63, 64, 100, 16, 5000};
}

void TestZipReader::crc32Update()
{
    QFETCH(int, offset);
    QFETCH(int, length);
    QFETCH(QList<int>, pieces);

    // offset spare bytes come before the data, so the CRC starts that far into the buffer.
    QByteArray bytes(offset + length, Qt::Uninitialized);
    // Seeded by length, so every row's data is the same on each run.
    QRandomGenerator generator{quint32(length)};
    for (char& c : bytes)
        c = char(generator.generate());
    const QByteArray data = bytes.mid(offset);

    // The CRC of nothing is 0; each call continues from the previous value, as zlib's crc32 does.
    quint32 crc = 0;
    qsizetype at = 0;
    for (const int piece : pieces) {
        crc = ZipArchive::crc32Update(crc, bytes.constData() + offset + at, size_t(piece));
        at += piece;
    }
    // The rest after the pieces; for rows without pieces, the whole length in one call.
    crc = ZipArchive::crc32Update(crc, bytes.constData() + offset + at, size_t(length - at));
    QCOMPARE(crc, crcOf(data));
}

void TestZipReader::directorySwappedDuringUnpacking_data()
{
    QTest::addColumn<bool>("walk"); // the component walk of kernels without openat2
    QTest::newRow("resolved by the kernel") << false;
    QTest::newRow("walked component by component") << true;
}

// A writer in the target swaps a directory with a link out of it, again and again, while the
// reader writes into that directory: entries may fail, none lands where the link leads.
void TestZipReader::directorySwappedDuringUnpacking()
{
    QFETCH(bool, walk);
    // The variable switches the reader to its component-by-component path; the guard unsets it
    // even on an early return.
    if (walk)
        qputenv("BRACKMOOR_TEST_NO_OPENAT2", "1");
    const auto restore = qScopeGuard([] { qunsetenv("BRACKMOOR_TEST_NO_OPENAT2"); });
    QList<Entry> entries;
    // 100 stored and 100 deflated entries under sub, so many files are opened while the swapper
    // runs.
    for (int i = 0; i < 100; ++i)
        entries << stored("sub/file" + QByteArray::number(i), "content\n")
                << deflated("sub/deep/file" + QByteArray::number(i), QByteArray(4096, 'x'));
    QTemporaryDir sandbox;
    QVERIFY(sandbox.isValid());
    const QString zipPath = sandbox.filePath(QStringLiteral("archive.zip"));
    QVERIFY(writeFileWithParents(zipPath, zipArchive(entries)));
    const QString outside = sandbox.filePath(QStringLiteral("outside"));
    // outside/deep mirrors the names inside sub, so a write through the link would find its
    // directory ready.
    QVERIFY(QDir().mkpath(outside + QStringLiteral("/deep")));

    // Entries fail unpredictably while the directory moves, so every message is dropped instead of
    // announced; the guard restores the previous handler.
    QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    const auto keepQuiet = qScopeGuard([previous] { qInstallMessageHandler(previous); });
    for (int round = 0; round < 20; ++round) {
        const QString target = sandbox.filePath(QStringLiteral("target%1").arg(round));
        QVERIFY(QDir().mkpath(target + QStringLiteral("/sub/deep")));
        // swap is a link to outside, so exchanging it with sub makes target/sub a link out of the
        // target at random moments.
        QVERIFY(QFile::link(outside, target + QStringLiteral("/swap")));
        const QByteArray sub = QFile::encodeName(target + QStringLiteral("/sub"));
        const QByteArray swap = QFile::encodeName(target + QStringLiteral("/swap"));
        std::atomic<bool> stop{false};
        // Swaps sub and swap atomically in a loop until stopped. stop is atomic because the main
        // thread sets it while this thread reads it.
        std::unique_ptr<QThread> swapper(QThread::create([&] {
            while (!stop)
                ::renameat2(AT_FDCWD, sub.constData(), AT_FDCWD, swap.constData(), RENAME_EXCHANGE);
        }));
        swapper->start();
        // The result is ignored; only where the files land is checked.
        UpgradePackageDataSource::extractZipFile(zipPath, target);
        stop = true;
        swapper->wait();
        // outside must still hold only deep/ after every round.
        const QStringList landed = treeOf(outside, {});
        QVERIFY2(landed == QStringList{QStringLiteral("deep/")},
                 qPrintable(QStringLiteral("round %1: %2").arg(round).arg(landed.join(' '))));
    }
}

// A test main that runs with a QCoreApplication and no GUI.
QTEST_GUILESS_MAIN(TestZipReader)
#include "tst_zipreader.moc"
