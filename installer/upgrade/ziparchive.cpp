#include "ziparchive.h"
#include "crc32.h"
#include "ziptarget.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>


#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace {

using ZipArchive::PendingFile;

constexpr quint32 kLocalFileHeader = 0x04034b50;
constexpr quint32 kCentralDirectoryHeader = 0x02014b50;
constexpr quint32 kEndOfCentralDirectory = 0x06054b50;
constexpr quint32 kDataDescriptor = 0x08074b50;
constexpr quint16 kMethodStored = 0;
constexpr quint16 kMethodDeflate = 8;
constexpr quint16 kFlagEncrypted = 0x0001;
constexpr quint16 kFlagDataDescriptor = 0x0008;

// One bit of deflate input yields at most one 258-byte match, coded in two bits at the least.
constexpr quint64 kMaxDeflateRatio = 1032;

// Every entry streams through one buffer of this size, whatever its own size: large enough that
// zlib and write(2) work in long runs, small enough to stay in the caches.
constexpr qsizetype kChunkSize = 256 * 1024;

// Reading the mapped archive faults its pages in a few at a time, and a fault costs more than the
// bytes it brings; a long run is mapped in with one call instead. A kernel without the advice
// refuses it and the faults stay.
void mapIn(QByteArrayView range)
{
    if (range.size() < kChunkSize)
        return;
    static const quintptr page = quintptr(sysconf(_SC_PAGESIZE));
    const quintptr begin = quintptr(range.data()) & ~(page - 1);
    const quintptr end = quintptr(range.data() + range.size());
    madvise(reinterpret_cast<void*>(begin), size_t(end - begin), MADV_POPULATE_READ);
}

quint16 le16(const uchar* p)
{
    return quint16(p[0] | p[1] << 8);
}

quint32 le32(const uchar* p)
{
    return quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
}

// Reads little-endian fields from the archive; a field that runs past the end reads as 0 and
// leaves the cursor at the end, so a cut archive shows as one.
struct Cursor {
    const uchar* data;
    qint64 size;
    qint64 pos = 0;
    bool cut = false;

    bool atEnd() const { return pos >= size; }
    qint64 left() const { return size - pos; }
    quint16 u16() { return take(2) ? le16(data + pos - 2) : 0; }
    quint32 u32() { return take(4) ? le32(data + pos - 4) : 0; }
    // Up to n bytes from here; fewer when the data ends first.
    QByteArrayView bytes(qint64 n)
    {
        const qint64 count = qMin(n, left());
        const QByteArrayView view(reinterpret_cast<const char*>(data) + pos, count);
        pos += count;
        cut = cut || count < n;
        return view;
    }

private:
    bool take(qint64 n) { return bytes(n).size() == n; }
};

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

CentralDirectory readCentralDirectory(const uchar* data, qint64 size)
{
    CentralDirectory directory;
    constexpr qint64 kEndRecordSize = 22;
    // The end record is the last thing in the file, followed only by its comment of up to 64 KiB.
    qint64 end = -1;
    for (qint64 at = size - kEndRecordSize; at >= 0 && at >= size - kEndRecordSize - 0xFFFF; --at) {
        if (le32(data + at) == kEndOfCentralDirectory && at + kEndRecordSize + le16(data + at + 20) <= size) {
            end = at;
            break;
        }
    }
    if (end < 0)
        return directory;
    const quint16 count = le16(data + end + 10);
    const quint32 length = le32(data + end + 12);
    const quint32 offset = le32(data + end + 16);
    if (qint64(offset) + length != end)
        return directory;

    directory.offset = offset;
    directory.records.reserve(count);
    qint64 at = offset;
    for (quint16 i = 0; i < count; ++i) {
        constexpr qint64 kHeaderSize = 46;
        if (end - at < kHeaderSize || le32(data + at) != kCentralDirectoryHeader)
            return directory;
        const qint64 next = at + kHeaderSize + le16(data + at + 28) + le16(data + at + 30) + le16(data + at + 32);
        if (next > end)
            return directory;
        directory.records.push_back({le32(data + at + 42), le32(data + at + 16), le32(data + at + 20),
                                     le32(data + at + 24)});
        at = next;
    }
    std::sort(directory.records.begin(), directory.records.end(),
              [](const DirectoryRecord& a, const DirectoryRecord& b) { return a.offset < b.offset; });
    directory.valid = at == end;
    return directory;
}

// Steps over the descriptor after an entry's data when it is there and repeats what the central
// directory says; its signature is optional. Anything else is left for the walk to judge.
void skipDataDescriptor(Cursor& in, const DirectoryRecord& record)
{
    for (const qint64 at : {in.pos + 4, in.pos}) {
        if (at != in.pos && (in.left() < 4 || le32(in.data + in.pos) != kDataDescriptor))
            continue;
        if (in.size - at >= 12 && le32(in.data + at) == record.crc && le32(in.data + at + 4) == record.compressedSize
            && le32(in.data + at + 8) == record.uncompressedSize) {
            in.pos = at + 12;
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

    // Inflates the raw deflate data of one entry into out, which must yield exactly `declared`
    // bytes, and gives their CRC-32.
    bool run(QByteArrayView input, quint32 declared, PendingFile& out, quint32* crc)
    {
        const int init = m_ready ? inflateReset(&m_stream) : inflateInit2(&m_stream, -MAX_WBITS);
        if (init != Z_OK) {
            qWarning() << "zlib初始化失败:" << init;
            return false;
        }
        m_ready = true;
        mapIn(input);
        m_stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        m_stream.avail_in = uInt(input.size());
        quint64 room = declared;
        quint32 sum = 0;
        int ret = Z_OK;
        // Output room stops at the declared size: a stream that would run past it stalls, and zlib
        // reports that as it reports input that ends early.
        while (ret == Z_OK) {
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

// Writes a stored entry straight from the archive, piece by piece, and gives its CRC-32.
bool copyStored(QByteArrayView data, PendingFile& out, quint32* crc)
{
    quint32 sum = 0;
    for (qsizetype at = 0; at < data.size(); at += kChunkSize) {
        const qsizetype n = qMin(kChunkSize, data.size() - at);
        mapIn(data.sliced(at, n));
        sum = crc32Update(sum, data.data() + at, size_t(n));
        if (!out.write(data.data() + at, n))
            return false;
    }
    *crc = quint32(sum);
    return true;
}

// The fields of a local file header that the walk uses.
struct LocalHeader {
    quint16 flags = 0;
    quint16 method = 0;
    quint32 crc = 0;
    quint32 compressedSize = 0;
    quint32 uncompressedSize = 0;
    QString name;
    QByteArray rawName;   // as the archive holds it: the name rule and the writes go by these bytes

    bool isDirectory() const { return name.endsWith(QLatin1Char('/')); }
    // Below the target: a leading "/" stays inside it, and a directory's own trailing "/" is no part.
    QByteArrayView relativeName() const
    {
        QByteArrayView relative(rawName);
        while (relative.startsWith('/'))
            relative = relative.sliced(1);
        return isDirectory() && relative.endsWith('/') ? relative.chopped(1) : relative;
    }
};

// Reads the header after its signature, the name decoded as UTF-8 and the extra field skipped.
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
    in.bytes(extraLength);
    return header;
}

// What one record of the walk came to.
enum class Record {
    Unpacked,   // an entry written or a directory made; on to the next record
    Failed,     // an entry refused or not written; on to the next record
    Closed,     // the central directory, listing exactly the entries walked: the walk is done
    Broken,     // no way on: an unknown record, a cut header, a central directory that does not match
};

// One walk over the local headers of an archive in memory, writing below one target directory.
class EntryWalk {
public:
    EntryWalk(const QByteArray& archive, const QString& targetDir, quint64 outputBudget, bool* nameNotText)
        : m_in{reinterpret_cast<const uchar*>(archive.constData()), archive.size()}
        , m_directory(readCentralDirectory(m_in.data, m_in.size))
        , m_tree(targetDir)
        , m_targetDir(targetDir)
        , m_budgetLeft(outputBudget)
        , m_nameNotText(nameNotText)
    {
    }

    bool run()
    {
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
        const qint64 recordStart = m_in.pos;
        const quint32 signature = m_in.u32();
        if (signature != kLocalFileHeader)
            return endOfEntries(recordStart, signature);
        m_walked.push_back(quint32(recordStart));

        LocalHeader entry = readLocalHeader(m_in);
        m_lastName = entry.name;
        if (m_in.cut) {
            qWarning() << "ZIP文件已截断:" << entry.name;
            return Record::Broken;
        }
        // Streaming writers put these values after the data; the central directory has them too.
        const DirectoryRecord* deferred = entry.flags & kFlagDataDescriptor ? m_directory.find(recordStart) : nullptr;
        if (deferred) {
            entry.crc = deferred->crc;
            entry.compressedSize = deferred->compressedSize;
            entry.uncompressedSize = deferred->uncompressedSize;
        }
        // A view into the archive: the entry's bytes are not copied, and a declared size larger
        // than what is left sizes nothing.
        const QByteArrayView data = entry.isDirectory() ? QByteArrayView() : m_in.bytes(entry.compressedSize);
        const bool dataCut = m_in.cut;
        m_endReported = dataCut;
        if (deferred && !dataCut)
            skipDataDescriptor(m_in, *deferred);

        if (!admitted(entry))
            return Record::Failed;
        const QString outputPath = m_targetDir + QLatin1Char('/') + entry.name;
        if (entry.isDirectory())
            return makeDirectory(entry, outputPath);
        FileAt at;
        bool fresh = false;
        switch (m_tree.locate(entry.relativeName(), true, &at, &fresh)) {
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
            return writeStored(entry, data, dataCut, out);
        case kMethodDeflate:
            return writeDeflated(entry, data, out);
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
        const QByteArrayView name = entry.relativeName();
        // A directory entry "/" is the target itself.
        const NameFault fault = name.isEmpty() && entry.isDirectory() ? NameFault::None : nameFault(name);
        if (fault == NameFault::ParentPart) {
            qWarning() << "文件名含有\"..\"，已拒绝:" << entry.name;
            return false;
        }
        if (fault != NameFault::None) {
            if (fault == NameFault::NotText && m_nameNotText)
                *m_nameNotText = true;
            qWarning() << "文件名无效，已拒绝:" << entry.name;
            return false;
        }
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

    Record writeStored(const LocalHeader& entry, QByteArrayView data, bool dataCut, PendingFile& out)
    {
        if (dataCut) {
            qWarning() << "ZIP文件已截断:" << entry.name;
            return Record::Failed;
        }
        if (entry.compressedSize != entry.uncompressedSize) {
            qWarning() << "解压后的大小与声明不符:" << entry.compressedSize;
            return Record::Failed;
        }
        if (quint64(data.size()) > m_budgetLeft) {
            qWarning() << "超出解压总量上限:" << entry.name;
            return Record::Failed;
        }
        quint32 written = 0;
        if (!out.open() || !copyStored(data, out, &written))
            return Record::Failed;
        if (written != entry.crc) {
            qWarning() << "CRC校验失败:" << entry.name;
            return Record::Failed;
        }
        if (!out.commit())
            return Record::Failed;
        m_budgetLeft -= quint64(data.size());
        return Record::Unpacked;
    }

    Record writeDeflated(const LocalHeader& entry, QByteArrayView data, PendingFile& out)
    {
        if (entry.uncompressedSize > m_budgetLeft) {
            qWarning() << "超出解压总量上限:" << entry.name;
            return Record::Failed;
        }
        quint32 inflated = 0;
        bool ok = declaredSizeFits(data.size(), entry.compressedSize, entry.uncompressedSize) && out.open()
                  && m_inflater.run(data, entry.uncompressedSize, out, &inflated);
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
    bool* m_nameNotText;
};

} // namespace

namespace ZipArchive {

bool extractAll(const QString& zipPath, const QString& targetDir, quint64 outputBudget, bool* nameNotText)
{
    QFile zipFile(zipPath);
    if (!zipFile.open(QIODevice::ReadOnly)) {
        qWarning() << "无法打开ZIP文件:" << zipPath;
        return false;
    }
    // Mapped rather than copied: the walk reads the archive in place, and copying tens of
    // megabytes into fresh memory costs more than unpacking them. The mapping lives as long as
    // zipFile, which outlives every view into it; what cannot be mapped is read.
    const qint64 mappedSize = zipFile.size();
    const uchar* mapped = mappedSize > 0 ? zipFile.map(0, mappedSize) : nullptr;
    const QByteArray archive = mapped ? QByteArray::fromRawData(reinterpret_cast<const char*>(mapped), mappedSize)
                                      : zipFile.readAll();

    if (!ensureDirectory(targetDir)) {
        qWarning() << "无法创建目标目录:" << targetDir;
        return false;
    }
    if (archive.size() < 4 || le32(reinterpret_cast<const uchar*>(archive.constData())) != kLocalFileHeader) {
        qWarning() << "不是有效的ZIP文件，头部签名不匹配";
        return false;
    }
    return EntryWalk(archive, targetDir, outputBudget, nameNotText).run();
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
    return out.open() && inflater.run(input, uncompressedSize, out, &crc) && out.commit();
}

} // namespace ZipArchive
