#include "httpget.h"

#include <QFile>

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Compiled into the installer's resources next to the images.
const char kModuleResource[] = ":/modules/brackmoor-network.so";

struct LoadedModule {
    CreateHttpSessionFunction create = nullptr;
    QString error;
};

QString systemError(const char* what)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(errno)));
}

// The module's bytes go into an anonymous file that only this process sees, and the dynamic
// loader reads them from there: nothing lands on disk, and the installer stays one file.
LoadedModule loadModule()
{
    LoadedModule module;
    QFile resource(QString::fromLatin1(kModuleResource));
    if (!resource.open(QIODevice::ReadOnly)) {
        module.error = QStringLiteral("the network module is missing from the installer");
        return module;
    }
    const QByteArray bytes = resource.readAll();
    const int fd = memfd_create("brackmoor-network", MFD_CLOEXEC);
    if (fd < 0) {
        module.error = systemError("memfd_create");
        return module;
    }
    {
        QFile copy;
        if (!copy.open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::DontCloseHandle)
            || copy.write(bytes) != bytes.size()) {
            module.error = QStringLiteral("write: %1").arg(copy.errorString());
            ::close(fd);
            return module;
        }
    }
    const QByteArray path = "/proc/self/fd/" + QByteArray::number(fd);
    // Never unloaded: replies may still be on their way to deletion when a session goes.
    void* handle = dlopen(path.constData(), RTLD_NOW | RTLD_LOCAL);
    ::close(fd);
    if (!handle) {
        module.error = QString::fromLocal8Bit(dlerror());
        return module;
    }
    module.create = reinterpret_cast<CreateHttpSessionFunction>(dlsym(handle, kCreateHttpSessionSymbol));
    if (!module.create)
        module.error = QString::fromLocal8Bit(dlerror());
    return module;
}

} // namespace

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
