#include "ziparchive.h"
#include "ziptarget.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace {

using ZipArchive::crc32Update;
using ZipArchive::PendingFile;

constexpr quint32 kLocalFileHeader = 0x04034b50;
constexpr quint32 kCentralDirectoryHeader = 0x02014b50;
constexpr quint32 kEndOfCentralDirectory = 0x06054b50;
constexpr quint32 kZip64EndLocator = 0x07064b50;
constexpr quint32 kZip64EndOfCentralDirectory = 0x06064b50;
constexpr quint32 kDataDescriptor = 0x08074b50;
constexpr quint16 kMethodStored = 0;
constexpr quint16 kMethodDeflate = 8;
constexpr quint16 kFlagEncrypted = 0x0001;
constexpr quint16 kFlagDataDescriptor = 0x0008;
constexpr quint16 kZip64ExtraField = 0x0001;
// A 32-bit field that holds this gives its real value in the ZIP64 extra field.
constexpr quint32 kZip64Sentinel = 0xFFFFFFFF;

// One bit of deflate input yields at most one 258-byte match, coded in two bits at the least.
constexpr quint64 kMaxDeflateRatio = 1032;

// Every entry streams through one buffer of this size, whatever its own size: large enough that
// reads, zlib and write(2) work in long runs, small enough to stay in the caches.
constexpr qsizetype kChunkSize = 256 * 1024;

#ifdef BRACKMOOR_TEST_SEAMS
std::function<void(qint64)>& readHook()
{
    static std::function<void(qint64)> hook;
    return hook;
}
#endif

quint16 le16(const uchar* p)
{
    return quint16(p[0] | p[1] << 8);
}

quint32 le32(const uchar* p)
{
    return quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
}

quint64 le64(const uchar* p)
{
    return quint64(le32(p)) | quint64(le32(p + 4)) << 32;
}

const uchar* bytesOf(QByteArrayView view)
{
    return reinterpret_cast<const uchar*>(view.data());
}

// The archive, read with pread(2) where the walk asks. A mapping would spare a copy, but a package
// that shrinks under the reader (cut by another writer, a full disk, a network file system) kills
// the process with SIGBUS at the first page past its new end; a read only comes up short.
class ArchiveFile {
public:
    explicit ArchiveFile(int fd) : m_fd(fd) {}

    // Up to n bytes at `at`; fewer where the file ends now (or cannot be read further).
    qint64 read(qint64 at, char* to, qint64 n) const
    {
        qint64 done = 0;
        while (done < n) {
            const ssize_t got = ::pread(m_fd, to + done, size_t(n - done), off_t(at + done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            done += got;
        }
        return done;
    }

private:
    int m_fd;
};

// Reads the archive front to back through one window: the headers and data of small entries come
// in a few long reads, a large entry piece by piece. A field that runs past the end reads as 0 and
// leaves the cursor at the end, so a cut archive shows as one; a read that finds the file shorter
// than it was measured moves the end to where the file ends now.
class Cursor {
public:
    Cursor(const ArchiveFile& file, qint64 size) : m_file(file), m_size(size), m_window(new char[kChunkSize]) {}

    qint64 pos() const { return m_pos; }
    bool cut() const { return m_cut; }
    bool atEnd() const { return m_pos >= m_size; }
    qint64 left() const { return m_size - m_pos; }

    quint16 u16()
    {
        const QByteArrayView b = bytes(2);
        return b.size() == 2 ? le16(bytesOf(b)) : 0;
    }
    quint32 u32()
    {
        const QByteArrayView b = bytes(4);
        return b.size() == 4 ? le32(bytesOf(b)) : 0;
    }

    // Up to n bytes from here (n at most kChunkSize); fewer when the data ends first. The view
    // lasts until the next read.
    QByteArrayView bytes(qint64 n)
    {
        const QByteArrayView view = peek(n);
        m_pos += view.size();
        m_cut = m_cut || view.size() < n;
        return view;
    }

    // The same without moving on.
    QByteArrayView peek(qint64 n) { return window(n, n); }

    // The next bytes of a run of n from here, as many as one read brings; none only where the data
    // ends, which cuts the run.
    QByteArrayView piece(qint64 n)
    {
        const QByteArrayView view = window(qMin<qint64>(n, kChunkSize), 1);
        m_pos += view.size();
        m_cut = m_cut || (view.isEmpty() && n > 0);
#ifdef BRACKMOOR_TEST_SEAMS
        if (readHook())
            readHook()(m_pos);
#endif
        return view;
    }

    // Moves to `at`, or to the end when the data ends before it, which cuts.
    void seek(qint64 at)
    {
        m_pos = qMin(at, m_size);
        m_cut = m_cut || at > m_size;
    }

private:
    // Up to `want` bytes from here, read anew when the window holds fewer than `atLeast` of them.
    QByteArrayView window(qint64 want, qint64 atLeast)
    {
        want = qMax<qint64>(0, qMin(want, left()));
        qint64 held = m_pos >= m_windowStart && m_pos < m_windowStart + m_windowLength
                          ? m_windowStart + m_windowLength - m_pos : 0;
        if (held < qMin(want, atLeast)) {
            const qint64 n = qMin<qint64>(kChunkSize, left());
            m_windowStart = m_pos;
            m_windowLength = m_file.read(m_pos, m_window.get(), n);
            if (m_windowLength < n)
                m_size = m_pos + m_windowLength;
            held = m_windowLength;
        }
        return QByteArrayView(m_window.get() + (m_pos - m_windowStart), qMin(held, want));
    }

    const ArchiveFile& m_file;
    qint64 m_size;
    qint64 m_pos = 0;
    bool m_cut = false;
    std::unique_ptr<char[]> m_window;
    qint64 m_windowStart = 0;
    qint64 m_windowLength = 0;
};

bool hasZip64Extra(QByteArrayView extra)
{
    for (qsizetype at = 0; at + 4 <= extra.size(); at += 4 + le16(bytesOf(extra) + at + 2)) {
        if (le16(bytesOf(extra) + at) == kZip64ExtraField)
            return true;
    }
    return false;
}

// What the central directory says of one entry: the local header it belongs to, and the values a
// local header may defer to a data descriptor.
struct DirectoryRecord {
    quint32 offset;
    quint32 crc;
    quint32 compressedSize;
    quint32 uncompressedSize;
};

// The central directory as its end record places it. Valid only when it lies wholly inside the
// archive, right before the end record, and holds exactly the records the end record counts.
struct CentralDirectory {
    bool valid = false;
    bool zip64 = false;   // a ZIP64 end record, or a record whose values only its ZIP64 extra field holds
    qint64 offset = -1;
    std::vector<DirectoryRecord> records;   // sorted by offset

    const DirectoryRecord* find(qint64 localHeader) const
    {
        const auto it = std::lower_bound(records.begin(), records.end(), localHeader,
                                         [](const DirectoryRecord& r, qint64 at) { return r.offset < at; });
        return it != records.end() && it->offset == localHeader ? &*it : nullptr;
    }

    // True when the walk that stopped at `stop` met exactly the local headers this directory lists.
    bool closes(qint64 stop, const std::vector<quint32>& walked) const
    {
        return valid && stop == offset
               && std::equal(walked.begin(), walked.end(), records.begin(), records.end(),
                             [](quint32 at, const DirectoryRecord& r) { return at == r.offset; });
    }
};

// The end record, the last thing in the file but for its comment of up to 64 KiB, and the locator
// right before it of the ZIP64 end record that more than 65,535 entries or offsets past 4 GiB need.
struct EndRecords {
    qint64 end = -1;          // where the end record starts; -1 when there is none
    quint16 count = 0;
    quint32 length = 0;
    quint32 offset = 0;
    qint64 zip64Locator = -1; // where the ZIP64 locator starts; -1 when there is none
    quint64 zip64End = 0;     // where the locator places the ZIP64 end record
};

EndRecords findEndRecords(const ArchiveFile& file, qint64 size)
{
    EndRecords ends;
    constexpr qint64 kEndRecordSize = 22;
    constexpr qint64 kLocatorSize = 20;
    const qint64 tailSize = qMin<qint64>(size, kLocatorSize + kEndRecordSize + 0xFFFF);
    QByteArray tailBytes(tailSize, Qt::Uninitialized);
    if (file.read(size - tailSize, tailBytes.data(), tailSize) < tailSize)
        return ends;
    const uchar* tail = bytesOf(tailBytes);
    qint64 end = -1;
    for (qint64 at = tailSize - kEndRecordSize; at >= 0 && at >= tailSize - kEndRecordSize - 0xFFFF; --at) {
        if (le32(tail + at) == kEndOfCentralDirectory && at + kEndRecordSize + le16(tail + at + 20) <= tailSize) {
            end = at;
            break;
        }
    }
    if (end < 0)
        return ends;
    if (end >= kLocatorSize && le32(tail + end - kLocatorSize) == kZip64EndLocator) {
        ends.zip64Locator = end - kLocatorSize + size - tailSize;
        ends.zip64End = le64(tail + end - kLocatorSize + 8);
    }
    ends.count = le16(tail + end + 10);
    ends.length = le32(tail + end + 12);
    ends.offset = le32(tail + end + 16);
    ends.end = end + size - tailSize;
    return ends;
}

constexpr qint64 kDirectoryHeaderSize = 46;

// Reads the fixed part of a central directory record into header; false when the data ends first
// or holds no such record there.
bool readDirectoryHeader(Cursor& in, uchar* header)
{
    const QByteArrayView fixed = in.bytes(kDirectoryHeaderSize);
    if (fixed.size() < kDirectoryHeaderSize)
        return false;
    std::copy(fixed.begin(), fixed.end(), header);
    return le32(header) == kCentralDirectoryHeader;
}

CentralDirectory readCentralDirectory(const ArchiveFile& file, qint64 size)
{
    CentralDirectory directory;
    const EndRecords ends = findEndRecords(file, size);
    if (ends.end < 0)
        return directory;
    if (ends.zip64Locator >= 0) {
        directory.zip64 = true;
        return directory;
    }
    if (qint64(ends.offset) + ends.length != ends.end)
        return directory;

    directory.offset = ends.offset;
    directory.records.reserve(ends.count);
    Cursor in(file, ends.end);
    in.seek(ends.offset);
    for (quint16 i = 0; i < ends.count; ++i) {
        uchar header[kDirectoryHeaderSize];
        if (!readDirectoryHeader(in, header))
            return directory;
        in.seek(in.pos() + le16(header + 28));
        const QByteArrayView extra = in.bytes(le16(header + 30));
        if ((le32(header + 20) == kZip64Sentinel || le32(header + 24) == kZip64Sentinel
             || le32(header + 42) == kZip64Sentinel) && hasZip64Extra(extra)) {
            directory.zip64 = true;
            return directory;
        }
        in.seek(in.pos() + le16(header + 32));
        if (in.cut())
            return directory;
        directory.records.push_back({le32(header + 42), le32(header + 16), le32(header + 20), le32(header + 24)});
    }
    std::sort(directory.records.begin(), directory.records.end(),
              [](const DirectoryRecord& a, const DirectoryRecord& b) { return a.offset < b.offset; });
    directory.valid = in.atEnd();
    return directory;
}

// Gives each record of the central directory, ZIP64 form included, to onName with its name and the
// offset of its local header (as its 32-bit field holds it) until onName returns false; false when
// the directory cannot be read that far. The directory is taken to end where its end record (or
// ZIP64 end record) starts, so it is found behind bytes put before the archive as a system tool
// finds it.
bool forEachDirectoryName(const ArchiveFile& file, qint64 size,
                          const std::function<bool(QByteArrayView name, quint32 localHeader)>& onName)
{
    const EndRecords ends = findEndRecords(file, size);
    if (ends.end < 0)
        return false;
    quint64 count = ends.count;
    quint64 length = ends.length;
    qint64 directoryEnd = ends.end;
    if (ends.zip64Locator >= 0) {
        constexpr qint64 kZip64EndSize = 56;
        if (ends.zip64Locator < kZip64EndSize || ends.zip64End > quint64(ends.zip64Locator - kZip64EndSize))
            return false;
        uchar record[kZip64EndSize];
        if (file.read(qint64(ends.zip64End), reinterpret_cast<char*>(record), kZip64EndSize) < kZip64EndSize
            || le32(record) != kZip64EndOfCentralDirectory)
            return false;
        count = le64(record + 32);
        length = le64(record + 40);
        directoryEnd = qint64(ends.zip64End);
    }
    if (length > quint64(directoryEnd))
        return false;
    Cursor in(file, directoryEnd);
    in.seek(directoryEnd - qint64(length));
    // Every record takes its fixed part at the least, so a count beyond the directory's bytes ends it.
    for (quint64 i = 0; i < count; ++i) {
        uchar header[kDirectoryHeaderSize];
        if (!readDirectoryHeader(in, header))
            return false;
        const QByteArrayView name = in.bytes(le16(header + 28));
        if (in.cut())
            return false;
        if (!onName(name, le32(header + 42)))
            return true;
        in.seek(in.pos() + le16(header + 30) + le16(header + 32));
        if (in.cut())
            return false;
    }
    return true;
}

// Steps over the descriptor after an entry's data when it is there and repeats what the central
// directory says; its signature is optional. Anything else is left for the walk to judge.
void skipDataDescriptor(Cursor& in, const DirectoryRecord& record)
{
    const QByteArrayView next = in.peek(16);
    const uchar* p = bytesOf(next);
    for (const qint64 at : {4, 0}) {
        if (at != 0 && (next.size() < 4 || le32(p) != kDataDescriptor))
            continue;
        if (next.size() - at >= 12 && le32(p + at) == record.crc && le32(p + at + 4) == record.compressedSize
            && le32(p + at + 8) == record.uncompressedSize) {
            in.seek(in.pos() + at + 12);
            return;
        }
    }
}

bool ensureDirectory(const QString& path)
{
    return QDir(path).exists() || QDir().mkpath(path);
}

// One inflate stream and one buffer for a whole archive: re-initialising zlib and fetching fresh
// pages for every small entry would cost more than inflating it.
class Inflater {
public:
    Inflater() : m_buffer(new Bytef[kChunkSize]) {}
    ~Inflater() { if (m_ready) inflateEnd(&m_stream); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Inflates the raw deflate data of one entry, taken from `input` piece by piece until it gives
    // none, into out, which must yield exactly `declared` bytes, and gives their CRC-32.
    bool run(const std::function<QByteArrayView()>& input, quint32 declared, PendingFile& out, quint32* crc)
    {
        const int init = m_ready ? inflateReset(&m_stream) : inflateInit2(&m_stream, -MAX_WBITS);
        if (init != Z_OK) {
            qWarning() << "zlib初始化失败:" << init;
            return false;
        }
        m_ready = true;
        m_stream.avail_in = 0;
        quint64 room = declared;
        quint32 sum = 0;
        int ret = Z_OK;
        // Output room stops at the declared size: a stream that would run past it stalls, and zlib
        // reports that as it reports input that ends early.
        while (ret == Z_OK) {
            if (m_stream.avail_in == 0) {
                const QByteArrayView piece = input();
                m_stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
                m_stream.avail_in = uInt(piece.size());
            }
            const uInt offered = uInt(qMin<quint64>(kChunkSize, room));
            m_stream.next_out = m_buffer.get();
            m_stream.avail_out = offered;
            ret = inflate(&m_stream, Z_NO_FLUSH);
            const uInt produced = offered - m_stream.avail_out;
            if (produced > 0) {
                sum = crc32Update(sum, m_buffer.get(), produced);
                if (!out.write(m_buffer.get(), produced))
                    return false;
                room -= produced;
            }
        }
        if (ret != Z_STREAM_END) {
            qWarning() << "zlib解压缩失败:" << ret;
            return false;
        }
        // A stream that ends short of its declared size is as damaged as one that overruns it.
        if (m_stream.total_out != declared) {
            qWarning() << "解压后的大小与声明不符:" << quint64(m_stream.total_out);
            return false;
        }
        *crc = quint32(sum);
        return true;
    }

private:
    std::unique_ptr<Bytef[]> m_buffer;
    z_stream m_stream{};
    bool m_ready = false;
};

// The declared size is outside input: it is refused before anything is inflated when the bytes
// at hand could never yield it. When they are fewer than declared, or none, the cause is the
// input that ended, which zlib itself would report as a buffer error.
bool declaredSizeFits(qint64 available, quint32 compressedSize, quint32 uncompressedSize)
{
    if (quint64(uncompressedSize) <= quint64(available) * kMaxDeflateRatio)
        return true;
    if (available < qint64(compressedSize) || available == 0)
        qWarning() << "zlib解压缩失败:" << Z_BUF_ERROR;
    else
        qWarning() << "声明的解压大小超出上限:" << uncompressedSize;
    return false;
}

// Copies the `size` bytes of a stored entry from the archive, piece by piece, and gives their
// CRC-32; false when the archive ends first or a write fails.
bool copyStored(Cursor& in, qint64 size, PendingFile& out, quint32* crc)
{
    quint32 sum = 0;
    for (qint64 left = size; left > 0;) {
        const QByteArrayView piece = in.piece(left);
        if (piece.isEmpty())
            return false;
        sum = crc32Update(sum, piece.data(), size_t(piece.size()));
        if (!out.write(piece.data(), piece.size()))
            return false;
        left -= piece.size();
    }
    *crc = sum;
    return true;
}

// Below the target: a leading "/" stays inside it, and a directory's own trailing "/" is no part.
QByteArrayView relativeName(QByteArrayView rawName)
{
    while (rawName.startsWith('/'))
        rawName = rawName.sliced(1);
    return rawName.endsWith('/') ? rawName.chopped(1) : rawName;
}

enum class NameVerdict {
    Admitted,
    Refused,
    NotText,   // refused for bytes that are no text: another reader would take it its own way
};

// The reader's one name rule, for the names of the local headers and of the central directory
// alike, on the bytes the archive holds; a refused name is logged.
NameVerdict judgeName(QByteArrayView rawName)
{
    const QByteArrayView name = relativeName(rawName);
    // A directory entry "/" is the target itself.
    const NameFault fault = name.isEmpty() && rawName.endsWith('/') ? NameFault::None : nameFault(name);
    if (fault == NameFault::None)
        return NameVerdict::Admitted;
    if (fault == NameFault::ParentPart) {
        qWarning() << "文件名含有\"..\"，已拒绝:" << QString::fromUtf8(rawName);
        return NameVerdict::Refused;
    }
    qWarning() << "文件名无效，已拒绝:" << QString::fromUtf8(rawName);
    return fault == NameFault::NotText ? NameVerdict::NotText : NameVerdict::Refused;
}

// The fields of a local file header that the walk uses.
struct LocalHeader {
    quint16 flags = 0;
    quint16 method = 0;
    quint32 crc = 0;
    quint32 compressedSize = 0;
    quint32 uncompressedSize = 0;
    bool zip64 = false;   // its sizes are only in its ZIP64 extra field
    QString name;
    QByteArray rawName;   // as the archive holds it: the name rule and the writes go by these bytes

    bool isDirectory() const { return rawName.endsWith('/'); }
    QByteArrayView relativeName() const { return ::relativeName(rawName); }
};

// Reads the header after its signature, the name decoded as UTF-8 and the extra field read only
// for the ZIP64 sizes that the 32-bit fields may stand in for.
LocalHeader readLocalHeader(Cursor& in)
{
    LocalHeader header;
    in.u16();   // version needed to extract
    header.flags = in.u16();
    header.method = in.u16();
    in.u32();   // modification time and date
    header.crc = in.u32();
    header.compressedSize = in.u32();
    header.uncompressedSize = in.u32();
    const quint16 nameLength = in.u16();
    const quint16 extraLength = in.u16();
    const QByteArrayView name = in.bytes(nameLength);
    header.rawName = name.toByteArray();
    header.name = QString::fromUtf8(name);
    const QByteArrayView extra = in.bytes(extraLength);
    header.zip64 = (header.compressedSize == kZip64Sentinel || header.uncompressedSize == kZip64Sentinel)
                   && hasZip64Extra(extra);
    return header;
}

// What one record of the walk came to.
enum class Record {
    Unpacked,   // an entry written or a directory made; on to the next record
    Failed,     // an entry refused or not written; on to the next record
    Closed,     // the central directory, listing exactly the entries walked: the walk is done
    Broken,     // no way on: an unknown record, a cut header, a central directory that does not match
};

// One walk over the local headers of an archive, writing below one target directory.
class EntryWalk {
public:
    EntryWalk(const ArchiveFile& archive, qint64 size, const QString& targetDir, quint64 outputBudget)
        : m_in(archive, size)
        , m_directory(readCentralDirectory(archive, size))
        , m_tree(targetDir)
        , m_targetDir(targetDir)
        , m_budgetLeft(outputBudget)
    {
    }

    // Whether a name the walk judged was refused as no text.
    bool nameNotText() const { return m_nameNotText; }
    // Where the local headers start whose names the walk judged, in ascending order.
    const std::vector<quint32>& judged() const { return m_judged; }

    bool run()
    {
        // Left to the system tool at once rather than found wanting after the whole walk.
        if (m_directory.zip64) {
            qWarning() << "不支持ZIP64格式的ZIP文件";
            return false;
        }
        if (!m_tree.isOpen()) {
            qWarning() << "无法创建目标目录:" << m_targetDir;
            return false;
        }
        bool result = true;
        while (!m_in.atEnd()) {
            const Record record = next();
            if (record == Record::Closed)
                return result;
            if (record == Record::Broken)
                return false;
            result = result && record == Record::Unpacked;
        }
        // Out of data before the central directory: a cut archive.
        if (!m_endReported)
            qWarning() << "ZIP文件已截断:" << m_lastName;
        return false;
    }

private:
    Record next()
    {
        const qint64 recordStart = m_in.pos();
        const quint32 signature = m_in.u32();
        if (signature != kLocalFileHeader)
            return endOfEntries(recordStart, signature);
        m_walked.push_back(quint32(recordStart));

        LocalHeader entry = readLocalHeader(m_in);
        m_lastName = entry.name;
        if (m_in.cut()) {
            qWarning() << "ZIP文件已截断:" << entry.name;
            return Record::Broken;
        }
        // Left to the system tool, before the bogus 32-bit sizes send the walk astray.
        if (entry.zip64) {
            qWarning() << "不支持ZIP64格式的条目:" << entry.name;
            return Record::Broken;
        }
        // unpack() judges the name first of all.
        m_judged.push_back(quint32(recordStart));
        // Streaming writers put these values after the data; the central directory has them too.
        const DirectoryRecord* deferred = entry.flags & kFlagDataDescriptor ? m_directory.find(recordStart) : nullptr;
        if (deferred) {
            entry.crc = deferred->crc;
            entry.compressedSize = deferred->compressedSize;
            entry.uncompressedSize = deferred->uncompressedSize;
        }
        // The entry's data is read only as it is written, and a declared size larger than what is
        // left sizes nothing; the walk goes on after it whatever became of the entry.
        const qint64 dataStart = m_in.pos();
        const qint64 dataSize = entry.isDirectory() ? 0 : entry.compressedSize;
        const qint64 available = qMin(dataSize, m_in.left());
        const Record record = unpack(entry, available);
        m_in.seek(dataStart + dataSize);
        m_endReported = m_in.cut();
        if (deferred && !m_in.cut())
            skipDataDescriptor(m_in, *deferred);
        return record;
    }

    Record unpack(const LocalHeader& entry, qint64 available)
    {
        if (!admitted(entry))
            return Record::Failed;
        const QString outputPath = m_targetDir + QLatin1Char('/') + entry.name;
        if (entry.isDirectory())
            return makeDirectory(entry, outputPath);
        FileAt at;
        bool fresh = false;
        switch (m_tree.locateNext(entry.relativeName(), true, &at, &fresh)) {
        case BelowRoot::Outcome::Done:
            break;
        case BelowRoot::Outcome::ThroughLink:
            qWarning() << "路径经过符号链接，已拒绝:" << entry.name;
            return Record::Failed;
        case BelowRoot::Outcome::Failed:
            qWarning() << "无法创建目标目录:" << QFileInfo(outputPath).absolutePath();
            return Record::Failed;
        }
        // In a directory made by this walk nothing but its own files and directories can be.
        if (!fresh && at.isLink()) {
            qWarning() << "路径经过符号链接，已拒绝:" << entry.name;
            return Record::Failed;
        }
        PendingFile out(at, outputPath, fresh);
        switch (entry.method) {
        case kMethodStored:
            return writeStored(entry, available, out);
        case kMethodDeflate:
            return writeDeflated(entry, available, out);
        default:
            qWarning() << "不支持的压缩方法:" << entry.method;
            return Record::Failed;
        }
    }

    Record endOfEntries(qint64 recordStart, quint32 signature) const
    {
        if (signature != kCentralDirectoryHeader && signature != kEndOfCentralDirectory) {
            qWarning() << "ZIP文件可能已损坏，未知签名:" << QString::number(signature, 16);
            return Record::Broken;
        }
        if (m_directory.closes(recordStart, m_walked))
            return Record::Closed;
        qWarning() << "ZIP文件的中央目录无效";
        return Record::Broken;
    }

    bool admitted(const LocalHeader& entry)
    {
        const NameVerdict verdict = judgeName(entry.rawName);
        m_nameNotText = m_nameNotText || verdict == NameVerdict::NotText;
        if (verdict != NameVerdict::Admitted)
            return false;
        const QByteArrayView name = entry.relativeName();
        // Without the password the entry's bytes are ciphertext, never the file. The walk through
        // the target tells of links for every other entry.
        if (entry.flags & kFlagEncrypted) {
            FileAt at;
            const BelowRoot::Outcome found = m_tree.locate(name, false, &at);
            if (found == BelowRoot::Outcome::ThroughLink || (found == BelowRoot::Outcome::Done && at.isLink()))
                qWarning() << "路径经过符号链接，已拒绝:" << entry.name;
            else
                qWarning() << "不支持加密的文件:" << entry.name;
            return false;
        }
        return true;
    }

    Record makeDirectory(const LocalHeader& entry, const QString& path)
    {
        OwnedFd dir;
        switch (m_tree.openDirectory(entry.relativeName(), true, &dir)) {
        case BelowRoot::Outcome::Done:
            return Record::Unpacked;
        case BelowRoot::Outcome::ThroughLink:
            qWarning() << "路径经过符号链接，已拒绝:" << entry.name;
            return Record::Failed;
        case BelowRoot::Outcome::Failed:
            break;
        }
        qWarning() << "无法创建目录:" << QDir(path).absolutePath();
        return Record::Failed;
    }

    Record writeStored(const LocalHeader& entry, qint64 available, PendingFile& out)
    {
        if (available < qint64(entry.compressedSize)) {
            qWarning() << "ZIP文件已截断:" << entry.name;
            return Record::Failed;
        }
        if (entry.compressedSize != entry.uncompressedSize) {
            qWarning() << "解压后的大小与声明不符:" << entry.compressedSize;
            return Record::Failed;
        }
        if (quint64(available) > m_budgetLeft) {
            qWarning() << "超出解压总量上限:" << entry.name;
            return Record::Failed;
        }
        quint32 written = 0;
        if (!out.open())
            return Record::Failed;
        if (!copyStored(m_in, available, out, &written)) {
            // The archive shrank while it was read.
            if (m_in.cut())
                qWarning() << "ZIP文件已截断:" << entry.name;
            return Record::Failed;
        }
        if (written != entry.crc) {
            qWarning() << "CRC校验失败:" << entry.name;
            return Record::Failed;
        }
        if (!out.commit())
            return Record::Failed;
        m_budgetLeft -= quint64(available);
        return Record::Unpacked;
    }

    Record writeDeflated(const LocalHeader& entry, qint64 available, PendingFile& out)
    {
        if (entry.uncompressedSize > m_budgetLeft) {
            qWarning() << "超出解压总量上限:" << entry.name;
            return Record::Failed;
        }
        quint32 inflated = 0;
        qint64 left = available;
        const auto input = [&]() {
            const QByteArrayView piece = left > 0 ? m_in.piece(left) : QByteArrayView();
            left -= piece.size();
            return piece;
        };
        bool ok = declaredSizeFits(available, entry.compressedSize, entry.uncompressedSize) && out.open()
                  && m_inflater.run(input, entry.uncompressedSize, out, &inflated);
        if (ok && inflated != entry.crc) {
            qWarning() << "CRC校验失败:" << entry.name;
            ok = false;
        }
        if (!ok || !out.commit()) {
            qWarning() << "解压文件失败:" << entry.name;
            return Record::Failed;
        }
        m_budgetLeft -= entry.uncompressedSize;
        return Record::Unpacked;
    }

    Cursor m_in;
    CentralDirectory m_directory;
    Inflater m_inflater;
    BelowRoot m_tree;
    QString m_targetDir;
    quint64 m_budgetLeft;
    std::vector<quint32> m_walked;   // where each local header started
    QString m_lastName;
    bool m_endReported = false;      // the end of the data was already reported with the last entry
    std::vector<quint32> m_judged;   // the local headers whose names were judged
    bool m_nameNotText = false;
};

// Whether the walk has judged this central directory name already: it judged the local header the
// record points to, and that header holds the same name.
bool judgedByWalk(const ArchiveFile& file, const std::vector<quint32>& judged, quint32 localHeader,
                  QByteArrayView name)
{
    constexpr qint64 kHeaderSize = 30;
    if (!std::binary_search(judged.begin(), judged.end(), localHeader))
        return false;
    QByteArray local(kHeaderSize + name.size(), Qt::Uninitialized);
    return file.read(localHeader, local.data(), local.size()) == local.size()
           && le16(bytesOf(local) + 26) == name.size() && QByteArrayView(local).sliced(kHeaderSize) == name;
}

} // namespace

namespace ZipArchive {

bool extractAll(const QString& zipPath, const QString& targetDir, quint64 outputBudget, bool* nameNotText)
{
    QFile zipFile(zipPath);
    if (!zipFile.open(QIODevice::ReadOnly)) {
        qWarning() << "无法打开ZIP文件:" << zipPath;
        return false;
    }
    return extractAll(zipFile.handle(), targetDir, outputBudget, nameNotText);
}

bool extractAll(int zipFd, const QString& targetDir, quint64 outputBudget, bool* nameNotText)
{
    const ArchiveFile archive(zipFd);
    struct stat st;
    const qint64 size = ::fstat(zipFd, &st) == 0 ? qint64(st.st_size) : 0;

    if (!ensureDirectory(targetDir)) {
        qWarning() << "无法创建目标目录:" << targetDir;
        return false;
    }
    std::vector<quint32> judged;
    bool notText = false;
    bool unpacked = false;
    uchar head[4];
    if (size < 4 || archive.read(0, reinterpret_cast<char*>(head), 4) < 4 || le32(head) != kLocalFileHeader) {
        qWarning() << "不是有效的ZIP文件，头部签名不匹配";
    } else {
        EntryWalk walk(archive, size, targetDir, outputBudget);
        unpacked = walk.run();
        notText = walk.nameNotText();
        judged = walk.judged();
    }
    // A system tool would unpack by the names of the central directory: those the walk has not
    // judged (all of them where it could not begin, as in a ZIP64 package) are judged by the same
    // rule before the caller may hand the archive to one.
    if (!unpacked && nameNotText && !notText) {
        forEachDirectoryName(archive, size, [&](QByteArrayView name, quint32 localHeader) {
            if (!judgedByWalk(archive, judged, localHeader, name))
                notText = judgeName(name) == NameVerdict::NotText;
            return !notText;
        });
    }
    if (nameNotText && notText)
        *nameNotText = true;
    return unpacked;
}

bool inflateFile(const QByteArray& compressedData, quint32 compressedSize, quint32 uncompressedSize,
                 const QString& outputPath)
{
    const QByteArrayView input(compressedData.constData(), qMin<qint64>(compressedSize, compressedData.size()));
    if (!declaredSizeFits(input.size(), compressedSize, uncompressedSize))
        return false;
    PendingFile out(outputPath);
    Inflater inflater;
    quint32 crc = 0;
    bool given = false;
    const auto once = [&]() {
        const QByteArrayView piece = given ? QByteArrayView() : input;
        given = true;
        return piece;
    };
    return out.open() && inflater.run(once, uncompressedSize, out, &crc) && out.commit();
}

quint32 crc32Update(quint32 crc, const void* data, std::size_t size)
{
    return libdeflate_crc32(crc, data, size);
}

#ifdef BRACKMOOR_TEST_SEAMS
void setReadHook(std::function<void(qint64)> hook)
{
    readHook() = std::move(hook);
}
#endif

} // namespace ZipArchive
