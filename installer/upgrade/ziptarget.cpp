#include "ziptarget.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ZipArchive {

PendingFile::PendingFile(int dir, QByteArray prefix, QByteArray leaf, QString path, bool inPlace)
    : m_dir(dir), m_prefix(std::move(prefix)), m_leaf(std::move(leaf)), m_path(std::move(path)),
      m_inPlace(inPlace)
{
}

PendingFile::PendingFile(const QString& path)
    : PendingFile(AT_FDCWD, QFile::encodeName(QFileInfo(path).absolutePath()) + '/',
                  QFile::encodeName(QFileInfo(path).fileName()), path, false)
{
}

PendingFile::~PendingFile()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        ::unlinkat(m_dir, m_temp.constData(), 0);
    }
}

bool PendingFile::open()
{
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    if (m_inPlace) {
        m_temp = m_prefix + m_leaf;
        m_fd = ::openat(m_dir, m_temp.constData(), kFlags, 0666);
        if (m_fd >= 0)
            return true;
        m_inPlace = false;
    }
    const QByteArray prefix = m_prefix + '.' + m_leaf + '.';
    for (int attempt = 0; attempt < 8 && m_fd < 0; ++attempt) {
        m_temp = prefix + QByteArray::number(QRandomGenerator::global()->generate(), 36);
        // O_EXCL never opens a file that someone else has put there meanwhile.
        m_fd = ::openat(m_dir, m_temp.constData(), kFlags, 0666);
        if (m_fd < 0 && errno != EEXIST)
            break;
    }
    if (m_fd < 0) {
        qWarning() << "无法创建目标文件:" << m_path;
        return false;
    }
    return true;
}

bool PendingFile::write(const void* data, qint64 size)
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

bool PendingFile::commit()
{
    const int fd = std::exchange(m_fd, -1);
    if (::close(fd) != 0) {
        ::unlinkat(m_dir, m_temp.constData(), 0);
        qWarning() << "写入目标文件失败:" << m_path;
        return false;
    }
    if (m_inPlace)
        return true;
    if (::renameat(m_dir, m_temp.constData(), m_dir, (m_prefix + m_leaf).constData()) != 0) {
        ::unlinkat(m_dir, m_temp.constData(), 0);
        qWarning() << "无法创建目标文件:" << m_path;
        return false;
    }
    return true;
}

TargetTree::~TargetTree()
{
    if (m_lastFd >= 0)
        ::close(m_lastFd);
    if (m_rootFd >= 0)
        ::close(m_rootFd);
}

bool TargetTree::openRoot(const QString& targetDir)
{
    m_rootFd = ::open(QFile::encodeName(targetDir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return m_rootFd >= 0;
}

TargetTree::Outcome TargetTree::open(const QByteArray& dir)
{
    if (m_lastFd >= 0 && dir == m_lastDir)
        return Outcome::Ready;
    if (m_lastFd >= 0)
        ::close(std::exchange(m_lastFd, -1));
    int fd = ::dup(m_rootFd);
    if (fd < 0)
        return Outcome::Failed;
    QByteArray walked;
    bool fresh = false;
    for (const QByteArray& part : dir.split('/')) {
        if (part.isEmpty() || part == ".")
            continue;
        walked += walked.isEmpty() ? part : '/' + part;
        const Outcome step = descend(fd, part, walked, &fresh);
        if (step != Outcome::Ready) {
            ::close(fd);
            return step;
        }
    }
    m_lastFd = fd;
    m_lastDir = dir;
    m_lastFresh = fresh;
    return Outcome::Ready;
}

bool TargetTree::isLink(const QByteArray& leaf) const
{
    struct stat st;
    return !m_lastFresh && ::fstatat(m_lastFd, leaf.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0
           && S_ISLNK(st.st_mode);
}

TargetTree::Outcome TargetTree::descend(int& fd, const QByteArray& part, const QByteArray& walked, bool* fresh)
{
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const bool made = !m_made.isEmpty() && m_made.contains(walked);
    int child = ::openat(fd, part.constData(), kFlags);
    bool createdNow = false;
    if (child < 0 && errno == ENOENT && ::mkdirat(fd, part.constData(), 0777) == 0) {
        createdNow = true;
        m_made.insert(walked);
        child = ::openat(fd, part.constData(), kFlags);
    }
    if (child < 0) {
        struct stat st;
        const bool link = ::fstatat(fd, part.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
        return link ? Outcome::ThroughLink : Outcome::Failed;
    }
    ::close(fd);
    fd = child;
    *fresh = createdNow || made;
    return Outcome::Ready;
}

} // namespace ZipArchive
