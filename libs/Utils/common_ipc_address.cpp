#include "common.h"

#include <sys/socket.h>

#include <mutex>


namespace {

// Both are constant-initialised: the default holds from the process's first instruction, also for
// the global constants of other files, whatever the order of their initialisation. The override
// is never destroyed, so that it still holds for their destructors at exit.
std::mutex ipcDirectoryMutex;
const std::string* ipcDirectoryOverride = nullptr;
constexpr char defaultIpcDirectory[] = "/tmp/";

} // namespace

void setIpcAddressDirectory(const std::string& directory)
{
    auto* replacement = new std::string(directory.empty() || directory.back() == '/' ? directory : directory + "/");
    std::lock_guard<std::mutex> lock(ipcDirectoryMutex);
    delete ipcDirectoryOverride;
    ipcDirectoryOverride = replacement;
}

std::string makeIpcAddress(const std::string& name, const std::string& suffix)
{
    std::lock_guard<std::mutex> lock(ipcDirectoryMutex);
    return (ipcDirectoryOverride ? *ipcDirectoryOverride : std::string(defaultIpcDirectory)) + name + suffix;
}

std::string daemonIpcAddress(const std::string& suffix)
{
    return makeIpcAddress("BrackmoorDaemon.ipc", suffix);
}

std::string productIpcAddress(const std::string& suffix)
{
    return makeIpcAddress("brackmoor.ipc", suffix);
}

std::string nautilusIpcAddress(const std::string& suffix)
{
    return makeIpcAddress("nautilus.ipc", suffix);
}

std::string explorerIpcAddress(const std::string& suffix)
{
    return makeIpcAddress("explorer.ipc", suffix);
}

std::string loggerServerIpcAddress(const std::string& suffix)
{
    return makeIpcAddress("LoggerServer.ipc", suffix);
}

std::string defaultIpcPort()
{
    return "60002";
}

int datagramType()
{
    return SOCK_DGRAM;
}
