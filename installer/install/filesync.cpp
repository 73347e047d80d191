#include "filesync.h"

#include "belowroot.h"

#include <QDebug>
#include <QFile>
#include <QList>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

#ifdef BRACKMOOR_TEST_SEAMS
std::function<bool(const QString&)>& syncHook()
{
    static std::function<bool(const QString&)> hook;
    return hook;
}
#endif

bool syncFileSystemOf(int fd, const QString& directory)
{
    if (::syncfs(fd) != 0) {
        qWarning() << "Failed to write the installed files to the disk:" << directory << qt_error_string(errno);
        return false;
    }
#ifdef BRACKMOOR_TEST_SEAMS
    if (syncHook() && !syncHook()(directory)) {
        qWarning() << "Failed to write the installed files to the disk:" << directory;
        return false;
    }
#endif
    return true;
}

} // namespace

bool syncFileSystems(const QStringList& directories)
{
    QList<dev_t> synced;
    bool ok = true;
    for (const QString& directory : directories) {
        // syncfs takes no O_PATH descriptor; reading the directory is what it needs.
        const OwnedFd fd(::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd.isValid() && errno != ENOENT) {
            // One may write into a directory that one may not read: the whole system's write-back
            // stands in for its file system's.
            ::sync();
            continue;
        }
        struct stat st;
        if (!fd.isValid() || ::fstat(fd.get(), &st) != 0 || synced.contains(st.st_dev))
            continue;
        synced << st.st_dev;
        ok = syncFileSystemOf(fd.get(), directory) && ok;
    }
    return ok;
}

#ifdef BRACKMOOR_TEST_SEAMS
void setSyncHook(std::function<bool(const QString& directory)> hook)
{
    syncHook() = std::move(hook);
}
#endif
