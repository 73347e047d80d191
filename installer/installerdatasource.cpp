#include "installerdatasource.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QResource>

#include <cstdio>

namespace {

// Writes size bytes to path through a new file beside it that replaces path only when every byte
// made it, so a full disk leaves neither a truncated program nor a damaged earlier copy. A new
// file gets the process's default permissions, a replaced one keeps those of the file it
// replaces. Nothing is flushed to disk: QSaveFile's fsync of every file made the extraction
// several times slower than cp, and the manager copies the files on right away anyway.
bool replaceFile(const QString& path, const char* data, qint64 size)
{
    const QFileInfo target(path);
    QFile temp;
    for (int attempt = 0; attempt < 8 && !temp.isOpen(); ++attempt) {
        temp.setFileName(target.absolutePath() + QStringLiteral("/.") + target.fileName() + QLatin1Char('.')
                         + QString::number(QRandomGenerator::global()->generate(), 36));
        // NewOnly never opens a file that someone else has put there meanwhile.
        if (!temp.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered) && !temp.exists())
            return false;
    }
    if (!temp.isOpen())
        return false;

    bool ok = !target.exists() || temp.setPermissions(target.permissions());
    ok = ok && temp.write(data, size) == size;
    temp.close();
    ok = ok && temp.error() == QFileDevice::NoError;
    // QFile::rename refuses an existing destination; rename(2) replaces it in one step.
    ok = ok && std::rename(QFile::encodeName(temp.fileName()).constData(), QFile::encodeName(path).constData()) == 0;
    if (!ok)
        temp.remove();
    return ok;
}

} // namespace

InstallerDataSource::InstallerDataSource()
    : m_version(QStringLiteral("1.0.0"))
{
}

InstallerDataSource::~InstallerDataSource() = default;

bool InstallerDataSource::initialize(const QString& /*packagePath*/)
{
    m_files = {QStringLiteral("Brackmoor"), QStringLiteral("bkmr"), QStringLiteral("libnautilus_ext.so"),
               QStringLiteral("uninstall")};
    return true;
}

QStringList InstallerDataSource::files() const
{
    return m_files;
}

bool InstallerDataSource::extractFile(const QString& relativePath, const QString& destPath)
{
    const QString sourcePath = QStringLiteral(":/packagedata/") + relativePath;
    const QResource resource(sourcePath);
    if (!resource.isValid()) {
        qWarning() << "Resource file not found:" << sourcePath;
        return false;
    }
    if (!QFileInfo(sourcePath).isFile()) {
        qWarning() << "Failed to open resource file:" << sourcePath;
        return false;
    }

    // A stored resource is written straight from where it is mapped; only a compressed one is
    // inflated into memory first.
    QByteArray inflated;
    const char* bytes = reinterpret_cast<const char*>(resource.data());
    qint64 size = resource.size();
    if (resource.compressionAlgorithm() != QResource::NoCompression) {
        inflated = resource.uncompressedData();
        if (inflated.size() != resource.uncompressedSize()) {
            qWarning() << "Failed to open resource file:" << sourcePath;
            return false;
        }
        bytes = inflated.constData();
        size = inflated.size();
    }

    if (!replaceFile(destPath, bytes, size)) {
        qWarning() << "Failed to open destination file:" << destPath;
        return false;
    }
    return true;
}

QString InstallerDataSource::version() const
{
    return m_version;
}

QString InstallerDataSource::description() const
{
    return QCoreApplication::translate("InstallerDataSource", "Standard installation from installer.");
}

QStringList InstallerDataSource::updatedFiles() const
{
    return m_files;
}

bool InstallerDataSource::isFullUpdate(const QString& /*currentVersion*/) const
{
    return true;
}
