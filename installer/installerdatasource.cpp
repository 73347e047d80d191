#include "installerdatasource.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QSaveFile>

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
    if (!QFile::exists(sourcePath)) {
        qWarning() << "Resource file not found:" << sourcePath;
        return false;
    }
    QFile source(sourcePath);
    if (!source.open(QIODevice::ReadOnly)) {
        qWarning() << "Failed to open resource file:" << sourcePath;
        return false;
    }
    const QByteArray bytes = source.readAll();
    source.close();

    // Written beside the destination and renamed over it only when every byte made it, so a full
    // disk leaves neither a truncated program nor a damaged earlier copy.
    QSaveFile dest(destPath);
    if (!dest.open(QIODevice::WriteOnly)) {
        qWarning() << "Failed to open destination file:" << destPath;
        return false;
    }
    if (dest.write(bytes) != bytes.size())
        dest.cancelWriting();
    if (!dest.commit()) {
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
