#include "httpget.h"

#include <QDir>
#include <QFile>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// The kernel's flag (Linux 6.3) that glibc's headers of this release do not name yet.
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

namespace {

// Compiled into the installer's resources next to the images.
const char kModuleResource[] = ":/modules/brackmoor-network.so";

#ifdef BRACKMOOR_TEST_SEAMS
std::function<void(const QByteArray&)>& moduleWrittenHook()
{
    static std::function<void(const QByteArray&)> hook;
    return hook;
}
#endif

struct LoadedModule {
    CreateHttpSessionFunction create = nullptr;
    QString error;
};

QString systemError(const char* what)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(errno)));
}

// Writes all of bytes to fd; false with the reason in error otherwise.
bool writeAll(int fd, const QByteArray& bytes, QString* error)
{
    QFile copy;
    if (!copy.open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::DontCloseHandle)
        || copy.write(bytes) != bytes.size()) {
        *error = QStringLiteral("write: %1").arg(copy.errorString());
        return false;
    }
    return true;
}

// Loads the file open as fd, through the descriptor itself: no name is looked up again between
// writing the bytes and mapping them. Never unloaded: replies may still be on their way to
// deletion when a session goes.
void* openModule(int fd, QString* error)
{
    const QByteArray path = "/proc/self/fd/" + QByteArray::number(fd);
    void* handle = dlopen(path.constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        *error = QString::fromLocal8Bit(dlerror());
    return handle;
}

// An anonymous file that only this process sees: nothing lands on disk. It asks for an executable
// one by name, since a kernel set to seal memory files against execution (vm.memfd_noexec) would
// otherwise hand out one the loader cannot map; a kernel that predates the flag refuses it.
void* loadFromMemoryFile(const QByteArray& bytes, QString* error)
{
    int fd = memfd_create("brackmoor-network", MFD_CLOEXEC | MFD_EXEC);
    if (fd < 0 && errno == EINVAL)
        fd = memfd_create("brackmoor-network", MFD_CLOEXEC);
    if (fd < 0) {
        *error = systemError("memfd_create");
        return nullptr;
    }
    void* handle = nullptr;
    if (writeAll(fd, bytes, error))
        handle = openModule(fd, error);
    ::close(fd);
    return handle;
}

// Qt's answer, which is empty for a TMPDIR that does not exist.
QString temporaryDirectory()
{
    const QString dir = QDir::tempPath();
    return dir.isEmpty() ? QStringLiteral("/tmp") : dir;
}

// Where executable memory files are refused: a file in a directory of this process's own, removed
// as soon as the loader has mapped it. It is loaded through the descriptor that wrote it: in a
// shared temporary directory without the sticky bit another user can rename the directory aside
// and put a library of their own at the same path.
void* loadFromPrivateFile(const QByteArray& bytes, QString* error)
{
    QByteArray dir = QFile::encodeName(temporaryDirectory()) + "/brackmoor-network.XXXXXX";
    if (!mkdtemp(dir.data())) {
        *error = systemError("mkdtemp");
        return nullptr;
    }
    const QByteArray path = dir + "/brackmoor-network.so";
    void* handle = nullptr;
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) {
        *error = systemError("open");
    } else {
        const bool written = writeAll(fd, bytes, error);
#ifdef BRACKMOOR_TEST_SEAMS
        if (written && moduleWrittenHook())
            moduleWrittenHook()(path);
#endif
        if (written)
            handle = openModule(fd, error);
        ::close(fd);
        ::unlink(path.constData());
    }
    ::rmdir(dir.constData());
    return handle;
}

LoadedModule loadModule()
{
    LoadedModule module;
    QFile resource(QString::fromLatin1(kModuleResource));
    if (!resource.open(QIODevice::ReadOnly)) {
        module.error = QStringLiteral("the network module is missing from the installer");
        return module;
    }
    const QByteArray bytes = resource.readAll();
    QString memoryError;
    void* handle = loadFromMemoryFile(bytes, &memoryError);
    QString fileError;
    if (!handle)
        handle = loadFromPrivateFile(bytes, &fileError);
    if (!handle) {
        module.error = QStringLiteral("the network module cannot be loaded: from a memory file: %1; from %2: %3")
                           .arg(memoryError, temporaryDirectory(), fileError);
        return module;
    }
    module.create = reinterpret_cast<CreateHttpSessionFunction>(dlsym(handle, kCreateHttpSessionSymbol));
    if (!module.create)
        module.error = QString::fromLocal8Bit(dlerror());
    return module;
}

} // namespace

#ifdef BRACKMOOR_TEST_SEAMS
void setModuleWrittenHook(std::function<void(const QByteArray&)> hook)
{
    moduleWrittenHook() = std::move(hook);
}
#endif

std::unique_ptr<HttpSession> openHttpSession(QString* error)
{
    // Sessions are opened in the GUI thread; the module is loaded once.
    static const LoadedModule module = loadModule();
    if (!module.create) {
        if (error)
            *error = module.error;
        return nullptr;
    }
    return std::unique_ptr<HttpSession>(module.create());
}
