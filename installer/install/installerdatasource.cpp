#include "installerdatasource.h"

#include "replacefile.h"
#include "resourcedigests.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QResource>

#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

// Linux 5.14; older kernels refuse it, and the pages come in as the write reads them.
#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif

namespace {

// A stored resource lies in the program's file mapping, whose pages are mapped in one fault at a
// time as a write reads them; one call maps them all beforehand, from the page cache where they are.
void mapInAdvance(const uchar* data, qint64 size)
{
    const std::uintptr_t page = std::uintptr_t(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t begin = std::uintptr_t(data) & ~(page - 1);
    void* const start = reinterpret_cast<void*>(begin);
    const std::size_t length = std::size_t(std::uintptr_t(data) + std::uintptr_t(size) - begin);
    if (::madvise(start, length, MADV_POPULATE_READ) != 0)
        ::madvise(start, length, MADV_WILLNEED);
}

} // namespace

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
        mapInAdvance(resource.data(), resource.size());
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
