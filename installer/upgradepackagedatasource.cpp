#include "upgradepackagedatasource.h"

#include "platformutils.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSettings>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <zlib.h>

namespace {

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
    bool take(qint64 n)
    {
        if (left() < n) {
            pos = size;
            cut = true;
            return false;
        }
        pos += n;
        return true;
    }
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
        if (!valid || stop != offset || walked.size() != records.size())
            return false;
        for (size_t i = 0; i < walked.size(); ++i) {
            if (walked[i] != records[i].offset)
                return false;
        }
        return true;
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

bool hasDotDotComponent(const QString& name)
{
    return name.split(QLatin1Char('/')).contains(QStringLiteral(".."));
}

// A link left in the target (by an earlier run or tool) would carry the write out of it.
bool runsThroughSymlink(const QString& targetDir, const QString& name)
{
    QString path = targetDir;
    for (const QString& part : name.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        path += QLatin1Char('/') + part;
        const QFileInfo info(path);
        if (info.isSymLink())
            return true;
        if (!info.exists())
            return false;
    }
    return false;
}

bool ensureDirectory(const QString& path)
{
    return QDir(path).exists() || QDir().mkpath(path);
}

// An entry's file, written under a fresh hidden name beside its own and renamed over it only once
// every byte is in and checked: a failed entry never leaves a file that looks unpacked, and the
// rename replaces whatever sits at the name instead of writing through it.
class PendingFile {
public:
    explicit PendingFile(const QString& path)
        : m_path(path)
    {
    }
    ~PendingFile()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
            ::unlink(m_temp.constData());
        }
    }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    bool open()
    {
        const QFileInfo target(m_path);
        const QByteArray prefix =
            QFile::encodeName(target.absolutePath() + QStringLiteral("/.") + target.fileName() + QLatin1Char('.'));
        for (int attempt = 0; attempt < 8 && m_fd < 0; ++attempt) {
            m_temp = prefix + QByteArray::number(QRandomGenerator::global()->generate(), 36);
            // O_EXCL never opens a file that someone else has put there meanwhile.
            m_fd = ::open(m_temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (m_fd < 0 && errno != EEXIST)
                break;
        }
        if (m_fd < 0) {
            qWarning() << "无法创建目标文件:" << m_path;
            return false;
        }
        return true;
    }

    // A short write (a full disk) must not pass for an unpacked file.
    bool write(const void* data, qint64 size)
    {
        const char* p = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t n = ::write(m_fd, p, size_t(size));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                qWarning() << "写入目标文件失败:" << m_path;
                return false;
            }
            p += n;
            size -= n;
        }
        return true;
    }

    bool commit()
    {
        const int fd = std::exchange(m_fd, -1);
        if (::close(fd) != 0) {
            ::unlink(m_temp.constData());
            qWarning() << "写入目标文件失败:" << m_path;
            return false;
        }
        if (::rename(m_temp.constData(), QFile::encodeName(m_path).constData()) != 0) {
            ::unlink(m_temp.constData());
            qWarning() << "无法创建目标文件:" << m_path;
            return false;
        }
        return true;
    }

private:
    QString m_path;
    QByteArray m_temp;
    int m_fd = -1;
};

// One inflate stream and one buffer for a whole archive: re-initialising zlib and fetching fresh
// pages for every small entry would cost more than inflating it.
class Inflater {
public:
    Inflater()
        : m_buffer(new Bytef[kChunkSize])
    {
    }
    ~Inflater()
    {
        if (m_ready)
            inflateEnd(&m_stream);
    }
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
        m_stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        m_stream.avail_in = uInt(input.size());
        quint64 room = declared;
        uLong sum = crc32(0, nullptr, 0);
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
                sum = crc32(sum, m_buffer.get(), produced);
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
    uLong sum = crc32(0, nullptr, 0);
    for (qsizetype at = 0; at < data.size(); at += kChunkSize) {
        const qsizetype n = qMin(kChunkSize, data.size() - at);
        sum = crc32(sum, reinterpret_cast<const Bytef*>(data.data() + at), uInt(n));
        if (!out.write(data.data() + at, n))
            return false;
    }
    *crc = quint32(sum);
    return true;
}

} // namespace

bool UpgradePackageDataSource::extractZipFile(const QString& zipPath, const QString& targetDir,
                                              quint64 outputBudget)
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

    const auto* bytes = reinterpret_cast<const uchar*>(archive.constData());
    Cursor in{bytes, archive.size()};
    if (in.u32() != kLocalFileHeader) {
        qWarning() << "不是有效的ZIP文件，头部签名不匹配";
        return false;
    }
    in.pos = 0;

    const CentralDirectory directory = readCentralDirectory(bytes, archive.size());
    Inflater inflater;
    std::vector<quint32> walked;   // where each local header started
    bool result = true;
    bool reachedDirectory = false;
    bool endReported = false;      // the end of the data was already reported with an entry
    QString lastName;
    quint64 budgetLeft = outputBudget;
    while (!in.atEnd()) {
        const qint64 recordStart = in.pos;
        const quint32 signature = in.u32();
        if (signature != kLocalFileHeader) {
            if (signature == kCentralDirectoryHeader || signature == kEndOfCentralDirectory) {
                reachedDirectory = directory.closes(recordStart, walked);
                if (!reachedDirectory)
                    qWarning() << "ZIP文件的中央目录无效";
            } else {
                qWarning() << "ZIP文件可能已损坏，未知签名:" << QString::number(signature, 16);
            }
            endReported = true;
            result = reachedDirectory && result;
            break;
        }
        walked.push_back(quint32(recordStart));

        in.u16();   // version needed to extract
        const quint16 flags = in.u16();
        const quint16 method = in.u16();
        in.u32();   // modification time and date
        quint32 crc = in.u32();
        quint32 compressedSize = in.u32();
        quint32 uncompressedSize = in.u32();
        const quint16 nameLength = in.u16();
        const quint16 extraLength = in.u16();
        const QString name = QString::fromUtf8(in.bytes(nameLength));
        in.bytes(extraLength);
        lastName = name;
        if (in.cut) {
            qWarning() << "ZIP文件已截断:" << name;
            result = false;
            endReported = true;
            break;
        }

        // Streaming writers put these values after the data; the central directory has them too.
        const DirectoryRecord* deferred = flags & kFlagDataDescriptor ? directory.find(recordStart) : nullptr;
        if (deferred) {
            crc = deferred->crc;
            compressedSize = deferred->compressedSize;
            uncompressedSize = deferred->uncompressedSize;
        }

        const bool isDirectory = name.endsWith(QLatin1Char('/'));
        // A view into the archive: the entry's bytes are not copied, and a declared size larger
        // than what is left sizes nothing.
        const QByteArrayView data = isDirectory ? QByteArrayView() : in.bytes(compressedSize);
        const bool dataCut = in.cut;
        endReported = dataCut;
        if (deferred && !dataCut)
            skipDataDescriptor(in, *deferred);

        if (hasDotDotComponent(name)) {
            qWarning() << "文件名含有\"..\"，已拒绝:" << name;
            result = false;
            continue;
        }
        if (runsThroughSymlink(targetDir, name)) {
            qWarning() << "路径经过符号链接，已拒绝:" << name;
            result = false;
            continue;
        }
        // Without the password the entry's bytes are ciphertext, never the file.
        if (flags & kFlagEncrypted) {
            qWarning() << "不支持加密的文件:" << name;
            result = false;
            continue;
        }

        const QString outputPath = targetDir + QLatin1Char('/') + name;
        if (isDirectory) {
            if (!ensureDirectory(outputPath)) {
                qWarning() << "无法创建目录:" << QDir(outputPath).absolutePath();
                result = false;
            }
            continue;
        }

        const QString outputDir = QFileInfo(outputPath).absolutePath();
        if (!ensureDirectory(outputDir)) {
            qWarning() << "无法创建目标目录:" << outputDir;
            result = false;
            continue;
        }

        if (method == kMethodStored) {
            PendingFile out(outputPath);
            quint32 written = 0;
            if (dataCut) {
                qWarning() << "ZIP文件已截断:" << name;
                result = false;
            } else if (compressedSize != uncompressedSize) {
                qWarning() << "解压后的大小与声明不符:" << compressedSize;
                result = false;
            } else if (quint64(data.size()) > budgetLeft) {
                qWarning() << "超出解压总量上限:" << name;
                result = false;
            } else if (!out.open() || !copyStored(data, out, &written)) {
                result = false;
            } else if (written != crc) {
                qWarning() << "CRC校验失败:" << name;
                result = false;
            } else if (out.commit()) {
                budgetLeft -= quint64(data.size());
            } else {
                result = false;
            }
        } else if (method == kMethodDeflate) {
            if (uncompressedSize > budgetLeft) {
                qWarning() << "超出解压总量上限:" << name;
                result = false;
                continue;
            }
            PendingFile out(outputPath);
            quint32 inflated = 0;
            bool ok = declaredSizeFits(data.size(), compressedSize, uncompressedSize) && out.open()
                      && inflater.run(data, uncompressedSize, out, &inflated);
            if (ok && inflated != crc) {
                qWarning() << "CRC校验失败:" << name;
                ok = false;
            }
            if (ok && out.commit()) {
                budgetLeft -= uncompressedSize;
            } else {
                qWarning() << "解压文件失败:" << name;
                result = false;
            }
        } else {
            qWarning() << "不支持的压缩方法:" << method;
            result = false;
        }
    }
    // A walk that runs out of data before the central directory read a cut archive.
    if (!reachedDirectory) {
        if (!endReported)
            qWarning() << "ZIP文件已截断:" << lastName;
        result = false;
    }
    return result;
}

bool UpgradePackageDataSource::extractSingleFile(const QByteArray& compressedData, quint32 compressedSize,
                                                 quint32 uncompressedSize, const QString& outputPath)
{
    const QByteArrayView input(compressedData.constData(), qMin<qint64>(compressedSize, compressedData.size()));
    if (!declaredSizeFits(input.size(), compressedSize, uncompressedSize))
        return false;
    PendingFile out(outputPath);
    Inflater inflater;
    quint32 crc = 0;
    return out.open() && inflater.run(input, uncompressedSize, out, &crc) && out.commit();
}

// ---------------------------------------------------------------------------------------------
// The data source.

namespace {

// A part that is not a decimal number, or beyond 32 bits, reads as 0.
int versionPart(const QString& part)
{
    return part.toInt(nullptr, 10);
}

// What a tool left in its fresh directory, judged before anything of it is used: links must stay
// inside, and nothing but files, directories and links is expected of an archive.
bool staysInside(const QString& root)
{
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    bool inside = true;
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        const QString relative = QDir(root).relativeFilePath(path);
        if (info.isSymLink()) {
            const QString target = info.canonicalFilePath();
            if (target.isEmpty() || (target != canonicalRoot && !target.startsWith(canonicalRoot + QLatin1Char('/')))) {
                qWarning() << "Refusing a symbolic link that leads outside the package:" << relative;
                inside = false;
            }
        } else if (!info.isFile() && !info.isDir()) {
            qWarning() << "Refusing a package entry that is no file, directory or link:" << relative;
            inside = false;
        }
    }
    return inside;
}

// How often a running tool's output and clock are looked at.
constexpr int kToolPollMs = 100;
// A listing line is a name or a size; one this long without an end is no listing.
constexpr qint64 kMaxListingLine = 1024 * 1024;

const char* toolName(bool sevenZip)
{
    return sevenZip ? "7z" : "unzip";
}

// The bytes of the regular files below root, links not followed; stops counting past limit.
quint64 bytesBelow(const QString& root, quint64 limit)
{
    quint64 total = 0;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext() && total <= limit) {
        it.next();
        total += quint64(qMax<qint64>(it.fileInfo().size(), 0));
    }
    return total;
}

// One run of an archive tool. It gets a session of its own, so it has no terminal to ask for a
// password on and it ends with everything it started; standard input is closed.
class ToolRun {
public:
    ToolRun(const QString& tool, std::chrono::milliseconds timeLimit) : m_tool(tool), m_timeLimit(timeLimit) {}

    // Each line of standard output goes to onLine (null: the output is discarded); withinLimits
    // is asked while the tool runs, and false stops it. True when the tool ran to its end and
    // exited with 0.
    bool run(const QStringList& arguments, const std::function<void(const QByteArray&)>& onLine,
             const std::function<bool()>& withinLimits)
    {
        QProcess process;
        process.setChildProcessModifier([] { ::setsid(); });
        process.setStandardInputFile(QProcess::nullDevice());
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        if (!onLine)
            process.setStandardOutputFile(QProcess::nullDevice());
        process.start(PlatformUtils::program(m_tool), arguments);
        if (!process.waitForStarted(-1)) {
            qWarning() << "Failed to start archive tool:" << m_tool << process.errorString();
            return false;
        }

        QElapsedTimer clock;
        clock.start();
        while (process.state() != QProcess::NotRunning) {
            if (onLine) {
                process.waitForReadyRead(kToolPollMs);
                while (process.canReadLine())
                    onLine(process.readLine());
                if (process.bytesAvailable() > kMaxListingLine) {
                    qWarning() << "Archive tool wrote a listing line too long:" << m_tool;
                    return stop(process);
                }
            } else {
                process.waitForFinished(kToolPollMs);
            }
            if (process.state() == QProcess::NotRunning)
                break;
            if (clock.elapsed() > m_timeLimit.count()) {
                qWarning() << "Stopping archive tool after its time limit:" << m_tool << qint64(m_timeLimit.count());
                return stop(process);
            }
            if (withinLimits && !withinLimits())
                return stop(process);
        }
        if (onLine) {
            while (process.canReadLine())
                onLine(process.readLine());
            if (process.bytesAvailable() > 0)
                onLine(process.readAll());
        }
        if (process.exitStatus() != QProcess::NormalExit) {
            qWarning() << "Archive tool crashed:" << m_tool;
            return false;
        }
        return process.exitCode() == 0;
    }

private:
    static bool stop(QProcess& process)
    {
        const qint64 pid = process.processId();
        if (pid > 0)
            ::kill(-pid_t(pid), SIGKILL);
        process.kill();
        process.waitForFinished(-1);
        return false;
    }

    QString m_tool;
    std::chrono::milliseconds m_timeLimit;
};

// Adds a size read from a listing; a sum past 64 bits stays at the maximum.
void addSize(quint64* total, const QByteArray& digits)
{
    bool ok = false;
    const quint64 size = digits.toULongLong(&ok);
    if (!ok || size > std::numeric_limits<quint64>::max() - *total)
        *total = std::numeric_limits<quint64>::max();
    else
        *total += size;
}

// Removes everything in dir except the entry named keep.
bool clearDirectory(const QString& dir, const QString& keep)
{
    bool cleared = true;
    const QFileInfoList entries =
        QDir(dir).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QFileInfo& entry : entries) {
        if (entry.fileName() == keep)
            continue;
        const bool removed = entry.isDir() && !entry.isSymLink() ? QDir(entry.filePath()).removeRecursively()
                                                                 : QFile::remove(entry.filePath());
        cleared = cleared && removed;
    }
    return cleared;
}

} // namespace

UpgradePackageDataSource::UpgradePackageDataSource() = default;

UpgradePackageDataSource::~UpgradePackageDataSource() = default;

void UpgradePackageDataSource::setOutputBudget(quint64 bytes)
{
    m_outputBudget = bytes;
}

void UpgradePackageDataSource::setToolTimeLimit(std::chrono::milliseconds limit)
{
    m_toolTimeLimit = limit;
}

bool UpgradePackageDataSource::initialize(const QString& packagePath)
{
    if (!m_tempDir.isValid()) {
        qWarning() << "Failed to create temporary directory";
        return false;
    }
    if (!extractPackage(packagePath)) {
        qWarning() << "Failed to extract upgrade package:" << packagePath;
        return false;
    }
    qInfo() << "m_tempDir:" << m_tempDir.path();

    const QStringList iniFilter{QStringLiteral("*.ini")};
    const QDir tempDir(m_tempDir.path());
    QString iniPath;
    const QStringList topLevel = tempDir.entryList(iniFilter, QDir::Files, QDir::Unsorted);
    if (!topLevel.isEmpty()) {
        iniPath = tempDir.absoluteFilePath(topLevel.first());
    } else {
        const QFileInfoList subdirectories = tempDir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Unsorted);
        for (const QFileInfo& subdirectory : subdirectories) {
            qInfo() << "Searching in subdirectory:" << subdirectory.absoluteFilePath();
            const QDir dir(subdirectory.absoluteFilePath());
            const QStringList found = dir.entryList(iniFilter, QDir::Files, QDir::Unsorted);
            if (found.isEmpty())
                continue;
            iniPath = dir.absoluteFilePath(found.first());
            m_packageRoot = subdirectory.absoluteFilePath();
            qInfo() << "Found ini file in subdirectory, setting package root to:" << m_packageRoot;
            break;
        }
        if (iniPath.isEmpty()) {
            qWarning() << "No ini file found in upgrade package or its subdirectories";
            return false;
        }
    }

    if (!parseIniFile(iniPath)) {
        qWarning() << "Failed to parse ini file:" << iniPath;
        return false;
    }
    if (m_packageRoot.isEmpty())
        m_packageRoot = tempDir.absolutePath();

    m_files = QDir(m_packageRoot).entryList(QDir::Files, QDir::Unsorted);
    m_files.removeAll(QFileInfo(iniPath).fileName());
    if (m_updatedFiles.isEmpty())
        m_updatedFiles = m_files;
    return true;
}

bool UpgradePackageDataSource::parseIniFile(const QString& iniPath)
{
    const QSettings manifest(iniPath, QSettings::IniFormat);
    m_version = manifest.value(QStringLiteral("Version/Number"), QString()).toString();
    if (m_version.isEmpty()) {
        qWarning() << "Version number not found in ini file";
        return false;
    }
    m_releaseNotes = manifest.value(QStringLiteral("Version/Notes"), QString()).toString();
    m_updatedFiles = manifest.value(QStringLiteral("Update/Files"), QStringList()).toStringList();
    if (m_updatedFiles.isEmpty())
        qWarning() << "No files to update specified in ini file";
    return true;
}

bool UpgradePackageDataSource::extractPackage(const QString& packagePath)
{
    if (!QFileInfo::exists(packagePath)) {
        qWarning() << "Package file does not exist:" << packagePath;
        return false;
    }
    const QString destination = m_tempDir.path();
    const QString kind = QFileInfo(packagePath).suffix().toLower();

    if (kind == QLatin1String("zip")) {
        if (extractZipFile(packagePath, destination, m_outputBudget))
            return true;
        qDebug() << "zlib解压失败，尝试使用外部工具";
        return unpackWithTool(ArchiveTool::Unzip, packagePath);
    }
    if (kind == QLatin1String("7z"))
        return unpackWithTool(ArchiveTool::SevenZip, packagePath);
    qWarning() << "Unsupported package format:" << kind;
    return false;
}

bool UpgradePackageDataSource::listedSize(ArchiveTool tool, const QString& packagePath, quint64* total) const
{
    const bool sevenZip = tool == ArchiveTool::SevenZip;
    // unzip sums the central directory in its summary line; 7z lists each entry's size after the
    // line of dashes that ends the archive's own properties. "-p" with nothing: no password asked.
    const QStringList arguments = sevenZip ? QStringList{QStringLiteral("l"), QStringLiteral("-slt"),
                                                         QStringLiteral("-p"), packagePath}
                                           : QStringList{QStringLiteral("-Z"), QStringLiteral("-t"), packagePath};
    static const QRegularExpression summary(QStringLiteral("^\\d+ files?, (\\d+) bytes uncompressed"));
    bool listed = false;
    bool inEntries = false;
    *total = 0;
    const auto onLine = [&](const QByteArray& rawLine) {
        const QByteArray line = rawLine.trimmed();
        if (sevenZip) {
            if (line.startsWith("----------"))
                inEntries = listed = true;
            else if (inEntries && line.startsWith("Size = "))
                addSize(total, line.mid(7));
            return;
        }
        const QRegularExpressionMatch match = summary.match(QString::fromLatin1(line));
        if (match.hasMatch()) {
            addSize(total, match.captured(1).toLatin1());
            listed = true;
        }
    };
    const QString name = QLatin1String(toolName(sevenZip));
    if (!ToolRun(name, m_toolTimeLimit).run(arguments, onLine, nullptr))
        return false;
    if (!listed)
        qWarning() << "Archive tool listed no sizes:" << name;
    return listed;
}

bool UpgradePackageDataSource::unpackWithTool(ArchiveTool tool, const QString& packagePath)
{
    const bool sevenZip = tool == ArchiveTool::SevenZip;
    const QString name = QLatin1String(toolName(sevenZip));
    quint64 listed = 0;
    if (!listedSize(tool, packagePath, &listed))
        return false;
    if (listed > m_outputBudget) {
        qWarning() << "Package would unpack past the output budget:" << name << listed;
        return false;
    }

    // Hidden, so that no listing of the package sees it; inside m_tempDir, so that the result can
    // be renamed into place and goes with m_tempDir whatever happens.
    QTemporaryDir staging(m_tempDir.path() + QStringLiteral("/.unpack-XXXXXX"));
    if (!staging.isValid()) {
        qWarning() << "Failed to create temporary directory";
        return false;
    }
    const QString dir = staging.path();
    // An empty password: an encrypted entry fails instead of asking for one.
    const QStringList arguments = sevenZip
        ? QStringList{QStringLiteral("x"), QStringLiteral("-y"), QStringLiteral("-p"), QStringLiteral("-o") + dir,
                      packagePath}
        : QStringList{QStringLiteral("-o"), QStringLiteral("-P"), QString(), packagePath, QStringLiteral("-d"), dir};
    // The listing may not tell the truth: what is written counts.
    const auto withinBudget = [&] {
        if (bytesBelow(dir, m_outputBudget) <= m_outputBudget)
            return true;
        qWarning() << "Archive tool output passed the budget:" << name;
        return false;
    };
    if (!ToolRun(name, m_toolTimeLimit).run(arguments, nullptr, withinBudget))
        return false;
    if (!withinBudget())
        return false;
    if (!staysInside(dir))
        return false;

    // The tool's result replaces whatever the built-in reader left behind.
    const QString stagingName = QFileInfo(staging.path()).fileName();
    if (!clearDirectory(m_tempDir.path(), stagingName)) {
        qWarning() << "Failed to clear the unpacking directory:" << m_tempDir.path();
        return false;
    }
    const QDir from(staging.path());
    const QDir to(m_tempDir.path());
    for (const QString& name :
         from.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
        if (!QDir().rename(from.filePath(name), to.filePath(name))) {
            qWarning() << "Failed to move unpacked entry:" << from.filePath(name);
            return false;
        }
    }
    return true;
}

QStringList UpgradePackageDataSource::files() const
{
    return m_files;
}

QStringList UpgradePackageDataSource::updatedFiles() const
{
    return m_updatedFiles;
}

QString UpgradePackageDataSource::version() const
{
    return m_version;
}

QString UpgradePackageDataSource::description() const
{
    return m_releaseNotes;
}

bool UpgradePackageDataSource::isFullUpdate(const QString& currentVersion) const
{
    if (currentVersion.isEmpty() || m_version.isEmpty())
        return true;
    const QStringList current = currentVersion.split(QLatin1Char('.'));
    const QStringList package = m_version.split(QLatin1Char('.'));
    if (current.size() < 3 || package.size() < 3)
        return true;
    if (versionPart(current.at(0)) != versionPart(package.at(0)))
        return true;
    const qint64 minorDistance = qint64(versionPart(current.at(1))) - versionPart(package.at(1));
    return minorDistance > 1 || minorDistance < -1;
}

bool UpgradePackageDataSource::extractFile(const QString& relativePath, const QString& destPath)
{
    const QString sourcePath = QDir(m_packageRoot).filePath(relativePath);
    if (!QFile::exists(sourcePath)) {
        qWarning() << "Source file not found:" << sourcePath;
        qWarning() << "Package root directory:" << m_packageRoot;
        return false;
    }
    if (QFile::exists(destPath) && !QFile::remove(destPath)) {
        qWarning() << "Failed to remove existing file:" << destPath;
        return false;
    }
    if (!QFile::copy(sourcePath, destPath)) {
        qWarning() << "Failed to copy file from" << sourcePath << "to" << destPath;
        return false;
    }
    return true;
}
