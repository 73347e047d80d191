/*
 * Guards an installation directory with an exclusive, non-blocking flock on a hidden regular file
 * inside it, reached only through a descriptor of the directory and never through a link.
 * acquire() drops whatever was held, opens the directory, then loops: open or create the name,
 * check that it is a regular file, lock it, and confirm that the name still leads to the locked
 * file. refuse() and release() share the two descriptors and the error text with it. release()
 * unlinks the file only while the name still refers to the held file, then closes both
 * descriptors.
 */
#include "installlock.h"

#include <QDebug>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kLockName[] = ".brackmoor-install.lock";

// Identity by device and inode, so a file put under the same name counts as a different file.
bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Covers sockets and device files with the last reason; a zeroed mode after a failed fstat ends
// there too.
QString kindReason(mode_t mode)
{
    if (S_ISLNK(mode))
        return InstallLock::tr("it is a symbolic link");
    if (S_ISDIR(mode))
        return InstallLock::tr("it is a directory");
    if (S_ISFIFO(mode))
        return InstallLock::tr("it is a FIFO");
    return InstallLock::tr("it is no regular file");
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

QString InstallLock::errorString() const
{
    return m_errorString;
}

InstallLock::Result InstallLock::acquire(const QString& installDir)
{
    // Releasing first means a second acquire never keeps the descriptors or the lock of an earlier
    // one.
    release();
    m_errorString.clear();
    m_lockPath = QDir(installDir).filePath(fileName());
    m_dirFd = ::open(QFile::encodeName(installDir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_dirFd < 0) {
        qWarning() << "Failed to open the installation directory to lock it:" << installDir << std::strerror(errno);
        return Result::Failed;
    }
    // The holder before may remove the file between our open and our lock; then the lock is on a
    // file nobody else will ever lock, and the open is tried again.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // O_NOFOLLOW makes a link fail the open instead of being followed, and O_NONBLOCK keeps a
        // FIFO from hanging the open; both cases are then explained from what fstatat finds.
        const int fd = ::openat(m_dirFd, kLockName, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                                0600);
        if (fd < 0) {
            const int error = errno;
            struct stat named {};
            // When something stands under the name but could not be opened, the reason comes from
            // what it is, not from errno.
            if (::fstatat(m_dirFd, kLockName, &named, AT_SYMLINK_NOFOLLOW) == 0)
                return refuse(S_ISREG(named.st_mode) ? tr("it cannot be opened (%1)").arg(systemError(error))
                                                     : kindReason(named.st_mode));
            // Only a directory that takes no new file at all goes on without its lock.
            if (error == EROFS || error == EACCES || error == EPERM || error == ENOSPC || error == EDQUOT) {
                release();
                return Result::Unwritable;
            }
            return refuse(tr("it cannot be created (%1)").arg(systemError(error)));
        }
        struct stat opened {};
        if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            ::close(fd);
            return refuse(kindReason(opened.st_mode));
        }
        // LOCK_NB turns a lock held elsewhere into EWOULDBLOCK, which becomes Busy rather than a
        // wait.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            if (error == EWOULDBLOCK) {
                release();
                return Result::Busy;
            }
            return refuse(tr("it cannot be locked (%1)").arg(systemError(error)));
        }
        struct stat named {};
        // A holder that released between our open and our flock has unlinked this file; a new one
        // may stand under the name, so the loop opens again.
        if (::fstatat(m_dirFd, kLockName, &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(opened, named)) {
            m_fd = fd;
            return Result::Held;
        }
        ::close(fd);
    }
    return refuse(tr("it keeps being replaced while it is being locked"));
}

InstallLock::Result InstallLock::refuse(const QString& reason)
{
    release();
    m_errorString = tr("The lock file %1 of the installation directory was refused: %2.").arg(m_lockPath, reason);
    qWarning() << "Refusing the lock file of the installation directory:" << m_lockPath << reason;
    return Result::Refused;
}

void InstallLock::release()
{
    if (m_fd >= 0) {
        // Removed while still held, and only while the name is still this file: a run that opened
        // it meanwhile sees the name gone and opens a new one.
        struct stat held {};
        struct stat named {};
        // An unlink without this check could remove a newer lock file that another run created and
        // holds.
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
