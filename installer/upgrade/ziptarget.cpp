/*
 * Wraps NewFile for one entry's file and logs each failure under the entry's path; the caller
 * opens it, writes any number of times, then commits.
 */
#include "ziptarget.h"

#include <QDebug>

#include <utility>

namespace ZipArchive {

PendingFile::PendingFile(const FileAt& at, QString path, bool inPlace)
    : m_path(std::move(path)), m_file(at.dir(), at.leaf(), inPlace)
{
}

// m_own is declared before m_file, so the FileAt built here exists before m_file takes its
// directory and leaf.
PendingFile::PendingFile(const QString& path)
    : m_own(FileAt::ofPath(path)), m_path(path), m_file(m_own.dir(), m_own.leaf())
{
}

bool PendingFile::open()
{
    if (m_file.open())
        return true;
    qWarning() << "无法创建目标文件:" << m_path;
    return false;
}

bool PendingFile::write(const void* data, qint64 size)
{
    if (m_file.write(data, size))
        return true;
    qWarning() << "写入目标文件失败:" << m_path;
    return false;
}

bool PendingFile::commit()
{
    // A failed close is reported as a failed write, and commit is then never tried.
    if (!m_file.close()) {
        qWarning() << "写入目标文件失败:" << m_path;
        return false;
    }
    if (m_file.commit())
        return true;
    qWarning() << "无法创建目标文件:" << m_path;
    return false;
}

} // namespace ZipArchive
