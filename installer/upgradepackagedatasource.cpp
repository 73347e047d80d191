#include "upgradepackagedatasource.h"

#include "platformutils.h"

#include <QBuffer>
#include <QDataStream>
#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>

#include <functional>
#include <limits>

#include <zlib.h>

#include <signal.h>
#include <unistd.h>

namespace {

constexpr quint32 kLocalFileHeader = 0x04034b50;
constexpr quint32 kCentralDirectoryHeader = 0x02014b50;
constexpr quint32 kEndOfCentralDirectory = 0x06054b50;
constexpr quint16 kMethodStored = 0;
constexpr quint16 kMethodDeflate = 8;

// One bit of deflate input yields at most one 258-byte match, coded in two bits at the least.
constexpr quint64 kMaxDeflateRatio = 1032;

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

bool writeWholeFile(const QString& path, const char* data, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qWarning() << "无法创建目标文件:" << path;
        return false;
    }
    // A short write (a full disk) must not pass for an unpacked file.
    if (file.write(data, size) != size || !file.flush()) {
        qWarning() << "写入目标文件失败:" << path;
        return false;
    }
    file.close();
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

    QBuffer buffer;
    buffer.setData(archive);
    buffer.open(QIODevice::ReadOnly);
    QDataStream stream(&buffer);
    stream.setByteOrder(QDataStream::LittleEndian);

    quint32 signature = 0;
    stream >> signature;
    if (signature != kLocalFileHeader) {
        qWarning() << "不是有效的ZIP文件，头部签名不匹配";
        return false;
    }
    buffer.seek(0);

    bool result = true;
    quint64 budgetLeft = outputBudget;
    while (!buffer.atEnd()) {
        stream >> signature;
        if (signature != kLocalFileHeader) {
            if (signature == kCentralDirectoryHeader || signature == kEndOfCentralDirectory)
                break;
            qWarning() << "ZIP文件可能已损坏，未知签名:" << QString::number(signature, 16);
            result = false;
            break;
        }

        quint16 versionNeeded = 0, flags = 0, method = 0, modTime = 0, modDate = 0;
        quint16 nameLength = 0, extraLength = 0;
        quint32 crc = 0, compressedSize = 0, uncompressedSize = 0;
        stream >> versionNeeded >> flags >> method >> modTime >> modDate >> crc >> compressedSize
               >> uncompressedSize >> nameLength >> extraLength;
        QByteArray nameBytes(nameLength, Qt::Uninitialized);
        const int nameRead = stream.readRawData(nameBytes.data(), nameLength);
        nameBytes.truncate(qMax(nameRead, 0));
        const int extraSkipped = stream.skipRawData(extraLength);
        const QString name = QString::fromUtf8(nameBytes);
        if (stream.status() != QDataStream::Ok || nameRead != nameLength || extraSkipped != extraLength) {
            qWarning() << "ZIP文件已截断:" << name;
            result = false;
            break;
        }

        const bool isDirectory = name.endsWith(QLatin1Char('/'));
        QByteArray data;
        if (!isDirectory) {
            // A view into the archive: the entry's bytes are not copied, and a declared size
            // larger than what is left sizes nothing.
            const qint64 available = qMin<qint64>(compressedSize, archive.size() - buffer.pos());
            data = QByteArray::fromRawData(archive.constData() + buffer.pos(), available);
            buffer.seek(buffer.pos() + available);
        }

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
            if (data.size() < qint64(compressedSize)) {
                qWarning() << "ZIP文件已截断:" << name;
                result = false;
            } else if (quint64(data.size()) > budgetLeft) {
                qWarning() << "超出解压总量上限:" << name;
                result = false;
            } else if (writeWholeFile(outputPath, data.constData(), data.size())) {
                budgetLeft -= quint64(data.size());
            } else {
                result = false;
            }
        } else if (method == kMethodDeflate) {
            if (uncompressedSize > budgetLeft) {
                qWarning() << "超出解压总量上限:" << name;
                result = false;
            } else if (extractSingleFile(data, compressedSize, uncompressedSize, outputPath)) {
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
    return result;
}

bool UpgradePackageDataSource::extractSingleFile(const QByteArray& compressedData, quint32 compressedSize,
                                                 quint32 uncompressedSize, const QString& outputPath)
{
    const qint64 inputSize = qMin<qint64>(compressedSize, compressedData.size());
    // The declared size is outside input: it sizes the buffer only when the stream could fill it.
    if (quint64(uncompressedSize) > quint64(inputSize) * kMaxDeflateRatio) {
        qWarning() << "声明的解压大小超出上限:" << uncompressedSize;
        return false;
    }
    QByteArray output(qsizetype(uncompressedSize), Qt::Uninitialized);

    z_stream zs{};
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressedData.constData()));
    zs.avail_in = uInt(inputSize);
    zs.next_out = reinterpret_cast<Bytef*>(output.data());
    zs.avail_out = uInt(output.size());
    int ret = inflateInit2(&zs, -MAX_WBITS);
    if (ret != Z_OK) {
        qWarning() << "zlib初始化失败:" << ret;
        return false;
    }
    ret = inflate(&zs, Z_FINISH);
    const quint64 produced = zs.total_out;
    inflateEnd(&zs);
    if (ret != Z_STREAM_END) {
        qWarning() << "zlib解压缩失败:" << ret;
        return false;
    }
    // A stream that ends short of its declared size is as damaged as one that overruns it.
    if (produced != uncompressedSize) {
        qWarning() << "解压后的大小与声明不符:" << produced;
        return false;
    }
    return writeWholeFile(outputPath, output.constData(), output.size());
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
