#include "installlock.h"

#include <QDebug>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kLockName[] = ".brackmoor-install.lock";

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

InstallLock::~InstallLock()
{
    release();
}

QString InstallLock::fileName()
{
    return QLatin1String(kLockName);
}

InstallLock::Result InstallLock::acquire(const QString& installDir)
{
    release();
    m_dirFd = ::open(QFile::encodeName(installDir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_dirFd < 0) {
        qWarning() << "Failed to open the installation directory to lock it:" << installDir << std::strerror(errno);
        return Result::Refused;
    }
    // The holder before may remove the file between our open and our lock; then the lock is on a
    // file nobody else will ever lock, and the open is tried again.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = ::openat(m_dirFd, kLockName, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                                0600);
        if (fd < 0) {
            const int error = errno;
            release();
            if (error == EROFS || error == EACCES || error == EPERM || error == ENOSPC || error == EDQUOT)
                return Result::Unwritable;
            qWarning() << "Refusing the lock file of the installation directory:" << installDir << std::strerror(error);
            return Result::Refused;
        }
        struct stat opened {};
        if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            ::close(fd);
            release();
            qWarning() << "Refusing a lock file of the installation directory that is no regular file:" << installDir;
            return Result::Refused;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            release();
            if (error == EWOULDBLOCK)
                return Result::Busy;
            qWarning() << "Failed to lock the installation directory:" << installDir << std::strerror(error);
            return Result::Refused;
        }
        struct stat named {};
        if (::fstatat(m_dirFd, kLockName, &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(opened, named)) {
            m_fd = fd;
            return Result::Held;
        }
        ::close(fd);
    }
    release();
    qWarning() << "Failed to lock the installation directory:" << installDir;
    return Result::Refused;
}

void InstallLock::release()
{
    if (m_fd >= 0) {
        // Removed while still held, and only while the name is still this file: a run that opened
        // it meanwhile sees the name gone and opens a new one.
        struct stat held {};
        struct stat named {};
        if (::fstat(m_fd, &held) == 0 && ::fstatat(m_dirFd, kLockName, &named, AT_SYMLINK_NOFOLLOW) == 0
            && sameFile(held, named))
            ::unlinkat(m_dirFd, kLockName, 0);
        ::close(m_fd);
        m_fd = -1;
    }
    if (m_dirFd >= 0) {
        ::close(m_dirFd);
        m_dirFd = -1;
    }
}
