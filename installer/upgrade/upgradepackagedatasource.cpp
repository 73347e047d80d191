/*
 * Serves upgrade packages. initialize unpacks the package into the temporary directory, finds the
 * INI manifest either at the top level or in the first subdirectory that holds one, parses it, and
 * lists the files beside it. extractFile later copies files from that package root by relative
 * name. The package descriptor is opened once in extractPackage, unless it was handed over, and
 * both the ZIP reader and the archive tools read it. Accessors return empty values until
 * initialize has succeeded.
 */
#include "upgradepackagedatasource.h"

#include "belowroot.h"
#include "ziparchive.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <cerrno>

#include <fcntl.h>

namespace {

// A part that is not a decimal number, or beyond 32 bits, reads as 0.
int versionPart(const QString& part)
{
    // For example, "3a" reads as 0, so "1.3a.0" compares its minor part as 0.
    return part.toInt(nullptr, 10);
}

#ifdef BRACKMOOR_TEST_SEAMS
// The hook is a function-local static, so one hook serves every instance in the process.
std::function<void(const QString&)>& unpackHook()
{
    static std::function<void(const QString&)> hook;
    return hook;
}
#endif

} // namespace

UpgradePackageDataSource::UpgradePackageDataSource() = default;

UpgradePackageDataSource::UpgradePackageDataSource(std::shared_ptr<const OwnedFd> package)
    : m_package(std::move(package))
{
}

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
    // The temporary directory is created with the object; if that failed, there is nowhere to
    // unpack.
    if (!m_tempDir.isValid()) {
        qWarning() << "Failed to create temporary directory";
        return false;
    }
#ifdef BRACKMOOR_TEST_SEAMS
    // The hook runs before extractPackage checks or opens the path.
    if (unpackHook())
        unpackHook()(packagePath);
#endif
    if (!extractPackage(packagePath)) {
        qWarning() << "Failed to extract upgrade package:" << packagePath;
        return false;
    }
    qInfo() << "m_tempDir:" << m_tempDir.path();

    const QStringList iniFilter{QStringLiteral("*.ini")};
    const QDir tempDir(m_tempDir.path());
    QString iniPath;
    // The listing is unsorted, so with several top-level INI files, the one taken depends on
    // directory order.
    const QStringList topLevel = tempDir.entryList(iniFilter, QDir::Files, QDir::Unsorted);
    if (!topLevel.isEmpty()) {
        iniPath = tempDir.absoluteFilePath(topLevel.first());
    } else {
        // Only one level of subdirectories is searched, and the first subdirectory holding an INI
        // file becomes the package root.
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
    // A top-level manifest leaves the root unset until here, so it becomes the temporary directory
    // itself.
    if (m_packageRoot.isEmpty())
        m_packageRoot = tempDir.absolutePath();

    // Only regular files directly in the root are listed, never files of nested directories, and
    // the manifest is removed from the list.
    m_files = QDir(m_packageRoot).entryList(QDir::Files, QDir::Unsorted);
    m_files.removeAll(QFileInfo(iniPath).fileName());
    // A manifest that names no files means every listed file is updated.
    if (m_updatedFiles.isEmpty())
        m_updatedFiles = m_files;
    return true;
}

bool UpgradePackageDataSource::parseIniFile(const QString& iniPath)
{
    // A missing or unreadable file yields empty values, which shows up as a missing version
    // number.
    const QSettings manifest(iniPath, QSettings::IniFormat);
    m_version = manifest.value(QStringLiteral("Version/Number"), QString()).toString();
    if (m_version.isEmpty()) {
        qWarning() << "Version number not found in ini file";
        return false;
    }
    m_releaseNotes = manifest.value(QStringLiteral("Version/Notes"), QString()).toString();
    // A missing key leaves the list empty; initialize then falls back to every file in the package
    // root.
    m_updatedFiles = manifest.value(QStringLiteral("Update/Files"), QStringList()).toStringList();
    if (m_updatedFiles.isEmpty())
        qWarning() << "No files to update specified in ini file";
    return true;
}

bool UpgradePackageDataSource::extractPackage(const QString& packagePath)
{
    // A handed-over descriptor is read instead of the path, so the path need not exist.
    if (!m_package && !QFileInfo::exists(packagePath)) {
        qWarning() << "Package file does not exist:" << packagePath;
        return false;
    }
    const QString destination = m_tempDir.path();
    // The kind comes only from the suffix and ignores case, so "pkg.ZIP" counts as zip.
    const QString kind = QFileInfo(packagePath).suffix().toLower();
    if (kind != QLatin1String("zip") && kind != QLatin1String("7z")) {
        qWarning() << "Unsupported package format:" << kind;
        return false;
    }
    if (!m_package) {
        const QByteArray path = QFile::encodeName(packagePath);
        // The OwnedFd is made even when open fails; isValid then tells the failure, and errno
        // still holds its cause for the message.
        m_package = std::make_shared<const OwnedFd>(::open(path.constData(), O_RDONLY | O_CLOEXEC));
        if (!m_package->isValid()) {
            qWarning() << "Failed to open upgrade package:" << packagePath << qt_error_string(errno);
            return false;
        }
    }
    const int package = m_package->get();

    if (kind == QLatin1String("zip")) {
        bool nameNotText = false;
        // The reader writes straight into the temporary directory and sets nameNotText when an
        // entry's name is no text.
        if (ZipArchive::extractAll(package, destination, m_outputBudget, &nameNotText))
            return true;
        // A tool would read such a name its own way (unzip makes "__" of a NUL) and unpack the rest.
        if (nameNotText) {
            qWarning() << "A package entry's name is no text; no archive tool unpacks it:" << packagePath;
            return false;
        }
        qDebug() << "zlib解压失败，尝试使用外部工具";
        // The tool reads the same open descriptor, not the path.
        return unpackWithTool(ArchiveTool::Program::Unzip, package);
    }
    // 7z packages go to the tool directly.
    return unpackWithTool(ArchiveTool::Program::SevenZip, package);
}

bool UpgradePackageDataSource::unpackWithTool(ArchiveTool::Program program, int packageFd) const
{
    const ArchiveTool tool(program, m_outputBudget, m_toolTimeLimit);
    // Any outcome other than Unpacked counts as failure.
    return tool.unpack(packageFd, m_tempDir.path()) == ArchiveTool::Outcome::Unpacked;
}

// The budget defaults to kZipOutputBudget.
bool UpgradePackageDataSource::extractZipFile(const QString& zipPath, const QString& targetDir, quint64 outputBudget)
{
    return ZipArchive::extractAll(zipPath, targetDir, outputBudget);
}

bool UpgradePackageDataSource::extractSingleFile(const QByteArray& compressedData, quint32 compressedSize,
                                                 quint32 uncompressedSize, const QString& outputPath)
{
    return ZipArchive::inflateFile(compressedData, compressedSize, uncompressedSize, outputPath);
}

#ifdef BRACKMOOR_TEST_SEAMS
void UpgradePackageDataSource::setUnpackHook(std::function<void(const QString&)> hook)
{
    unpackHook() = std::move(hook);
}
#endif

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

// Example: current "2.3.1" against package "2.4.0" gives a minor distance of -1, so the update is
// incremental; "2.5.0" against "2.3.0" is full. The patch part is never compared, and fewer than
// three parts means a full update.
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
    // Widening to qint64 keeps the subtraction from overflowing int for extreme parts, such as
    // INT_MAX minus a negative value.
    const qint64 minorDistance = qint64(versionPart(current.at(1))) - versionPart(package.at(1));
    return minorDistance > 1 || minorDistance < -1;
}

bool UpgradePackageDataSource::extractFile(const QString& relativePath, const QString& destPath)
{
    // Names come from the manifest too: none may lead out of the package.
    if (!isSafeName(relativePath)) {
        qWarning() << "Refusing a file name that leaves the package:" << relativePath;
        return false;
    }
    const QString sourcePath = QDir(m_packageRoot).filePath(relativePath);
    if (!QFile::exists(sourcePath)) {
        qWarning() << "Source file not found:" << sourcePath;
        qWarning() << "Package root directory:" << m_packageRoot;
        return false;
    }
    // QFile::copy does not overwrite an existing file, so the destination is removed first.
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
