#include "installerdatasource.h"

#include "replacefile.h"
#include "resourcedigests.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QResource>

bool DataSource::extractFileHashed(const QString& relativePath, const QString& destPath, WrittenContent* /*content*/)
{
    return extractFile(relativePath, destPath);
}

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
    return extractFileHashed(relativePath, destPath, nullptr);
}

bool InstallerDataSource::extractFileHashed(const QString& relativePath, const QString& destPath,
                                            WrittenContent* content)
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

    // A stored resource is written straight from where it is mapped, which lasts as long as the
    // program; only a compressed one is inflated into memory first.
    QByteArray bytes;
    if (resource.compressionAlgorithm() == QResource::NoCompression) {
        bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(resource.data()), resource.size());
    } else {
        bytes = resource.uncompressedData();
        if (bytes.size() != resource.uncompressedSize()) {
            qWarning() << "Failed to open resource file:" << sourcePath;
            return false;
        }
    }

    // The build took the digest of the very file the resource compiler read; a file that all of
    // these bytes went into holds that content: it is one this process created in a directory it
    // made, and a short write fails the extraction.
    const ResourceDigest* digest = content ? resourceDigest(sourcePath) : nullptr;
    const bool known = digest && digest->size == bytes.size();
    if (!(known ? replaceFile(destPath, bytes.constData(), bytes.size()) : replaceFile(destPath, bytes, {}, content))) {
        qWarning() << "Failed to open destination file:" << destPath;
        return false;
    }
    if (known)
        *content = WrittenContent(digest->size, QByteArray(digest->sha256));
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
