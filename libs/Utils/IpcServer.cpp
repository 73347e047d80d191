#include "IpcServer.h"

#include "IpcAddress.h"
#include "IpcServerInternal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// The server's life: its socket, its thread and its handler. The loop, one connection's requests
// and the deferred replies have sources of their own.

namespace {

constexpr int backlog = 128;

std::string parentDirectory(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

IpcServer::IpcServer(const std::string& name, const std::string& address, int socketType, bool verbose)
    : socketType(socketType), address(address), name(name), verbose(verbose)
{
}

IpcServer::~IpcServer()
{
    stop();
}

void IpcServer::setReplyWait(int milliseconds)
{
    replyWait = milliseconds;
}

void IpcServer::setHandler(ServerHandler newHandler)
{
    std::shared_ptr<const ServerHandler> replacement;
    if (newHandler)
        replacement = std::make_shared<const ServerHandler>(std::move(newHandler));
    std::lock_guard<std::mutex> lock(handlerMutex);
    handler = std::move(replacement);
}

std::shared_ptr<const ServerHandler> IpcServer::currentHandler()
{
    std::lock_guard<std::mutex> lock(handlerMutex);
    return handler;
}

// Binds the socket in a fresh owner-only directory beside path, makes it owner-only and only then
// moves it to path: nobody else can reach it at any moment, datagrams included.
bool IpcServer::bindUnix(int fd, const std::string& path)
{
    std::string directory = parentDirectory(path) + "/XXXXXX";
    if (!mkdtemp(directory.data())) {
        IPC_SERVER_LOG(INFO) << "start: Failed to bind Unix socket: " << path << ", error: " << std::strerror(errno);
        return false;
    }
    std::string staged = directory + "/s";
    sockaddr_un local{};
    int dirFd = -1;
    if (!makeUnixAddress(staged, local)) {
        // A directory name too long for the staging path: reach it through its descriptor.
        dirFd = open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        staged = "/proc/self/fd/" + std::to_string(dirFd) + "/s";
        makeUnixAddress(staged, local);
    }
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0
        && chmod(staged.c_str(), S_IRUSR | S_IWUSR) == 0;
    if (ok && renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EINVAL) {
            // A file system without no-replace renames: the same test, then the plain rename.
            struct stat existing {};
            if (lstat(path.c_str(), &existing) == 0) {
                errno = EEXIST;
                ok = false;
            } else {
                ok = rename(staged.c_str(), path.c_str()) == 0;
            }
        } else {
            ok = false;
        }
    }
    const int error = errno;
    if (!ok)
        unlink(staged.c_str());
    if (dirFd >= 0)
        ::close(dirFd);
    rmdir(directory.c_str());
    if (!ok) {
        IPC_SERVER_LOG(INFO) << "start: Failed to bind Unix socket: " << path << ", error: " << std::strerror(error);
        return false;
    }
    struct stat bound {};
    if (lstat(path.c_str(), &bound) == 0) {
        boundFile = true;
        boundDevice = bound.st_dev;
        boundInode = bound.st_ino;
    }
    return true;
}

bool IpcServer::start()
{
    if (running)
        return true;
    IPC_SERVER_LOG(INFO) << "address: " << address;

    const IpcEndpoint endpoint = classifyIpcAddress(address);
    sockaddr_un unixAddress{};
    if (endpoint.tcp) {
        IPC_SERVER_LOG(INFO) << "Using TCP socket with port: " << endpoint.port;
        if (socketType == SOCK_DGRAM) {
            // UDP tells nothing of the sending user, so any local user could reach the handler.
            // Logged at every level: the owner would otherwise never learn why nothing arrives.
            LOG(ERROR) << "<" << name << "> start: a datagram server needs a Unix-domain path, its senders on a port "
                       << "cannot be checked: " << endpoint.port;
            return false;
        }
    } else {
        IPC_SERVER_LOG(INFO) << "Using Unix domain socket: " << address;
        if (!makeUnixAddress(endpoint.path, unixAddress)) {
            IPC_SERVER_LOG(INFO) << "start: invalid Unix socket path: " << endpoint.path;
            return false;
        }
        // Only a socket left by an earlier run is removed; any other file keeps its place.
        struct stat existing {};
        if (lstat(endpoint.path.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode))
            unlink(endpoint.path.c_str());
    }

    const int type = socketType == SOCK_DGRAM ? SOCK_DGRAM : SOCK_STREAM;
    int fd = socket(endpoint.tcp ? AF_INET : AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        IPC_SERVER_LOG(INFO) << "start" << (endpoint.tcp ? ": create TCP socket error: " : ": create Unix socket error: ")
                             << std::strerror(errno);
        return false;
    }

    bool ok = true;
    if (endpoint.tcp) {
        const int one = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0)
            IPC_SERVER_LOG(INFO) << "start: setsockopt(SO_REUSEADDR) failed: " << std::strerror(errno);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(static_cast<uint16_t>(endpoint.port & 0xffff));
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
            IPC_SERVER_LOG(INFO) << "start: Failed to bind TCP socket on port " << endpoint.port << ": "
                                 << std::strerror(errno);
            ok = false;
        }
    } else {
        ok = bindUnix(fd, endpoint.path);
    }

    if (ok && type == SOCK_DGRAM) {
        // The kernel then names the sending user of every datagram.
        const int one = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof(one)) != 0) {
            IPC_SERVER_LOG(INFO) << "start: setsockopt(SO_PASSCRED) failed: " << std::strerror(errno);
            ok = false;
        }
    }
    if (ok && type == SOCK_STREAM && listen(fd, backlog) != 0) {
        IPC_SERVER_LOG(INFO) << "start" << (endpoint.tcp ? ": Failed to listen on TCP socket: " : ": Failed to listen on Unix socket: ")
                             << std::strerror(errno);
        ok = false;
    }
    if (ok) {
        wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd < 0) {
            IPC_SERVER_LOG(INFO) << "start: eventfd failed: " << std::strerror(errno);
            ok = false;
        }
    }
    if (!ok) {
        ::close(fd);
        if (boundFile) {
            unlink(endpoint.path.c_str());
            boundFile = false;
        }
        return false;
    }

    socketFd = fd;
    onTcp = endpoint.tcp;
    running = true;
    thread = std::make_unique<std::thread>(&IpcServer::threadMain, this);
    IPC_SERVER_LOG(INFO) << "IPC server started successfully!";
    return true;
}

void IpcServer::threadMain()
{
    IPC_SERVER_LOG(INFO) << "IpcServer : thread started!";
    run();
}

void IpcServer::stop()
{
    if (!running)
        return;
    running = false;
    const uint64_t one = 1;
    if (write(wakeFd, &one, sizeof(one)) < 0) {
        // The loop still notices the flag within its idle wait.
    }
    if (thread) {
        thread->join();
        thread.reset();
    }
    if (socketFd >= 0) {
        ::close(socketFd);
        socketFd = -1;
    }
    {
        std::lock_guard<std::mutex> lock(fdMutex);
        for (const int fd : clientFds)
            ::close(fd);
        clientFds.clear();
    }
    replies.clear();
    messageLogs.clear();
    requestFrames.clear();
    // Work still waiting ends here: its connects are closed, its peers get no reply.
    streamTasks.clear();
    datagramTasks.clear();
    reportRefusals();
    refusalsQuietUntil = Clock::time_point();
    acceptPausedUntil = Clock::time_point();
    ::close(wakeFd);
    wakeFd = -1;

    if (boundFile) {
        const std::string path = classifyIpcAddress(address).path;
        struct stat current {};
        if (lstat(path.c_str(), &current) == 0 && current.st_dev == boundDevice && current.st_ino == boundInode)
            unlink(path.c_str());
        boundFile = false;
    }
}
