#include "IpcServer.h"

#include "IpcAddress.h"
#include "IpcPeer.h"
#include "common.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <glog/logging.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#define IPC_SERVER_LOG(severity) LOG_IF(severity, verbose) << "<" << name << "> "

namespace {

constexpr size_t receiveBufferSize = 10240;
constexpr int backlog = 128;
constexpr int idleWaitMs = 1000;
constexpr int idlePauseMs = 100;
// Deferred datagram replies at once: beyond them the socket is not read until one ends, and the
// kernel's queue holds the senders meanwhile.
constexpr size_t maxDatagramTasks = 64;
constexpr auto refusalLogInterval = std::chrono::seconds(1);

// The server whose handler runs on this thread, and where a reply that the handler defers goes.
thread_local const IpcServer* handlingServer = nullptr;
thread_local std::unique_ptr<IpcServerTask>* deferredTask = nullptr;

int millisecondsUntil(std::chrono::steady_clock::time_point moment, int most)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(moment - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, most));
}

// The text of a buffer up to its first NUL byte, never beyond the bytes received.
std::string upToNul(const uint8_t* data, size_t size)
{
    const auto* end = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    return std::string(reinterpret_cast<const char*>(data), end ? static_cast<size_t>(end - data) : size);
}

// Accept failures that go away once descriptors or memory free up.
bool resourceShortage(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

bool transientAcceptError(int error)
{
    switch (error) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return true;
    default:
        return false;
    }
}

std::string parentDirectory(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

void IpcServerTask::finish(std::vector<uint8_t>& reply)
{
    while (!step(reply)) {
        pollfd waitFor{descriptor(), events(), 0};
        const bool watched = waitFor.fd >= 0;
        poll(watched ? &waitFor : nullptr, watched ? 1 : 0, millisecondsUntil(due(), INT_MAX));
    }
}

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

bool IpcServer::defer(std::unique_ptr<IpcServerTask>& task)
{
    if (handlingServer != this || !deferredTask || *deferredTask || !task)
        return false;
    *deferredTask = std::move(task);
    return true;
}

bool IpcServer::callHandler(const ServerHandler& serve, const std::vector<uint8_t>& request, std::vector<uint8_t>& reply,
                            std::string& replyAddress, std::unique_ptr<IpcServerTask>& task)
{
    const IpcServer* outerServer = handlingServer;
    std::unique_ptr<IpcServerTask>* outerTask = deferredTask;
    handlingServer = this;
    deferredTask = &task;
    bool ok = true;
    try {
        replyAddress = serve(request, reply);
    } catch (...) {
        IPC_SERVER_LOG(INFO) << "IpcServer : handler failed!";
        task.reset();
        ok = false;
    }
    handlingServer = outerServer;
    deferredTask = outerTask;
    return ok;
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

void IpcServer::pause(int ms)
{
    pollfd wake{wakeFd, POLLIN, 0};
    poll(&wake, 1, ms);
}

void IpcServer::acceptConnection()
{
    // The owner lookup of a TCP peer needs a descriptor of its own: make sure of one before the
    // connection leaves the queue, so that a full table defers it instead of refusing it.
    int reserve = -1;
    if (onTcp) {
        reserve = fcntl(wakeFd, F_DUPFD_CLOEXEC, 0);
        if (reserve < 0) {
            const int error = errno;
            IPC_SERVER_LOG(INFO) << "IpcServer : Failed to accept connection: " << std::strerror(error);
            acceptPausedUntil = Clock::now() + std::chrono::milliseconds(idlePauseMs);
            return;
        }
    }
    const int client = accept4(socketFd, nullptr, nullptr, SOCK_CLOEXEC);
    const int error = errno;
    if (reserve >= 0)
        ::close(reserve);
    if (client < 0) {
        IPC_SERVER_LOG(INFO) << "IpcServer : Failed to accept connection: " << std::strerror(error);
        if (resourceShortage(error)) {
            // The connections held go on being served meanwhile, and closing one resumes accepting.
            acceptPausedUntil = Clock::now() + std::chrono::milliseconds(idlePauseMs);
            return;
        }
        if (transientAcceptError(error))
            return;
        ::close(socketFd);
        socketFd = -1;
        return;
    }
    const StreamPeerCheck peer = checkStreamPeer(client);
    if (!peer.allowed) {
        // Logged whatever verbose says: a refused peer is worth knowing about.
        logRefusal(peer.known ? "IpcServer : refused connection of uid " + std::to_string(peer.uid)
                              : "IpcServer : refused connection of unknown owner");
        ::close(client);
        return;
    }
    IPC_SERVER_LOG(INFO) << "IpcServer : accept connection! clientid:" << client;
    std::lock_guard<std::mutex> lock(fdMutex);
    clientFds.push_back(client);
}

void IpcServer::logRefusal(const std::string& line)
{
    const auto now = Clock::now();
    if (now < refusalsQuietUntil) {
        ++refusalsUnlogged;
        return;
    }
    reportRefusals();
    LOG(WARNING) << "<" << name << "> " << line;
    refusalsQuietUntil = now + refusalLogInterval;
}

void IpcServer::reportRefusals()
{
    if (refusalsUnlogged == 0)
        return;
    LOG(WARNING) << "<" << name << "> IpcServer : refused " << refusalsUnlogged << " more connections";
    refusalsUnlogged = 0;
}

// False when the peer has gone or the connection failed.
bool IpcServer::serveConnection(int fd)
{
    char buffer[receiveBufferSize];
    const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
    if (got <= 0) {
        IPC_SERVER_LOG(INFO) << "IpcServer : client disconnected!";
        return false;
    }
    const size_t size = static_cast<size_t>(got);
    using Verdict = IpcMessageLog::Verdict;
    // A server that logs nothing keeps nothing for its log.
    IpcMessageLog* log = verbose ? &messageLogs[fd] : nullptr;
    const auto* firstNul = static_cast<const char*>(std::memchr(buffer, 0, size));
    // The connection is not read again before these are handled and their replies are out.
    IpcReplyQueue& queue = replies[fd];
    bool first = true;
    const auto take = [&](std::string_view message) {
        Verdict verdict = Verdict::clean;
        if (log && first) {
            // The line of this receive shows it up to its first NUL, which ends the message that
            // earlier receives began.
            std::vector<std::string> lines;
            log->hold(static_cast<size_t>(firstNul - buffer));
            verdict = log->end(message, "IpcServer : recv client request:", lines);
            for (const auto& line : lines)
                IPC_SERVER_LOG(INFO) << line;
        } else if (log) {
            verdict = holdsPasswd(message) ? Verdict::secret : Verdict::clean;
        }
        first = false;
        const size_t begin = message.find_first_not_of(' ');
        if (begin == std::string_view::npos)
            return;
        const size_t end = message.find_last_not_of(' ');
        queue.add({std::string(message.substr(begin, end - begin + 1)), verdict});
    };
    IpcFrameReader& frames = requestFrames.try_emplace(fd, maxRequestBytes, &unfinished).first->second;
    if (!frames.feed(buffer, size, take)) {
        if (frames.overBudget())
            IPC_SERVER_LOG(INFO) << "IpcServer : unfinished requests beyond " << maxUnfinishedBytes
                                 << " bytes in all, connection closed! clientid:" << fd;
        else
            IPC_SERVER_LOG(INFO) << "IpcServer : request too long, connection closed! clientid:" << fd;
        return false;
    }
    if (log && firstNul)
        log->begin(frames.pending());
    else if (log)
        log->hold(size);
    return handleWaiting(fd);
}

// Handles the connection's waiting requests in order, one reply at a time: the next waits until the
// reply before it is out, so that a connection never holds more than one reply.
bool IpcServer::handleWaiting(int fd)
{
    const auto found = replies.find(fd);
    if (found == replies.end())
        return true;
    IpcReplyQueue& queue = found->second;
    bool ok = true;
    IpcReplyQueue::Request request;
    // A deferred reply holds the requests after it as a reply on its way does.
    while (ok && !streamTasks.count(fd) && queue.takeRequest(request)) {
        const auto serve = currentHandler();
        if (!serve)
            continue;
        std::vector<uint8_t> bytes;
        std::string replyAddress;
        std::unique_ptr<IpcServerTask> task;
        if (!callHandler(*serve, std::vector<uint8_t>(request.bytes.begin(), request.bytes.end()), bytes, replyAddress,
                         task))
            continue;
        if (task)
            streamTasks[fd] = StreamTask{std::move(task), request.verdict};
        else
            ok = reply(fd, request.verdict, std::move(bytes));
    }
    if (queue.empty())
        replies.erase(found);
    return ok;
}

bool IpcServer::reply(int fd, IpcMessageLog::Verdict verdict, std::vector<uint8_t> bytes)
{
    if (bytes.empty())
        return true;
    if (verbose && verdict == IpcMessageLog::Verdict::clean) {
        const std::string shown = upToNul(bytes.data(), bytes.size());
        if (!holdsPasswd(shown))
            IPC_SERVER_LOG(INFO) << "IpcServer : response:" << shown;
    }
    const bool ok = replies[fd].send(fd, std::move(bytes), replyWait);
    if (!ok)
        IPC_SERVER_LOG(INFO) << "IpcServer : send to client error!";
    return ok;
}

void IpcServer::waitForTasks(std::vector<pollfd>& waitSet, std::vector<TaskWait>& waits, int& timeoutMs) const
{
    waits.clear();
    const auto add = [&](uint64_t key, const IpcServerTask& task) {
        size_t pollIndex = SIZE_MAX;
        if (task.descriptor() >= 0) {
            pollIndex = waitSet.size();
            waitSet.push_back({task.descriptor(), task.events(), 0});
        }
        waits.push_back({key, &task, pollIndex});
        timeoutMs = millisecondsUntil(task.due(), timeoutMs);
    };
    for (const auto& [fd, waiting] : streamTasks)
        add(static_cast<uint64_t>(fd), *waiting.task);
    for (const auto& [serial, waiting] : datagramTasks)
        add(serial, *waiting.task);
}

void IpcServer::stepTasks(const std::vector<pollfd>& waitSet, const std::vector<TaskWait>& waits, std::vector<int>& gone)
{
    const auto now = Clock::now();
    for (const TaskWait& wait : waits) {
        if ((wait.pollIndex == SIZE_MAX || !waitSet[wait.pollIndex].revents) && wait.task->due() > now)
            continue;
        std::vector<uint8_t> bytes;
        if (socketType == SOCK_DGRAM) {
            const auto found = datagramTasks.find(wait.key);
            if (found == datagramTasks.end() || !found->second.task->step(bytes))
                continue;
            sendDatagramReply(bytes, found->second.replyAddress);
            datagramTasks.erase(found);
            continue;
        }
        const int fd = static_cast<int>(wait.key);
        const auto found = streamTasks.find(fd);
        // Stepping one task may have given its connection the next one, which waits for the next cycle.
        if (found == streamTasks.end() || found->second.task.get() != wait.task || !found->second.task->step(bytes))
            continue;
        const IpcMessageLog::Verdict verdict = found->second.verdict;
        streamTasks.erase(found);
        if (!reply(fd, verdict, std::move(bytes)) || !handleWaiting(fd))
            gone.push_back(fd);
    }
}

bool IpcServer::flush(int fd)
{
    const auto found = replies.find(fd);
    if (found == replies.end() || !found->second.replyPending())
        return true;
    if (!found->second.flush(fd, replyWait)) {
        IPC_SERVER_LOG(INFO) << "IpcServer : send to client error!";
        return false;
    }
    return found->second.replyPending() || handleWaiting(fd);
}

void IpcServer::serveDatagram()
{
    uint8_t buffer[receiveBufferSize];
    std::memset(buffer, 0, sizeof(buffer));
    iovec data{buffer, sizeof(buffer)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * 8)];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t got = recvmsg(socketFd, &message, MSG_CMSG_CLOEXEC);
    if (got <= 0) {
        IPC_SERVER_LOG(INFO) << "IpcServer : client disconnected!";
        return;
    }
    bool known = false;
    uid_t sender = 0;
    for (cmsghdr* part = CMSG_FIRSTHDR(&message); part; part = CMSG_NXTHDR(&message, part)) {
        if (part->cmsg_level != SOL_SOCKET)
            continue;
        if (part->cmsg_type == SCM_CREDENTIALS && part->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred credentials{};
            std::memcpy(&credentials, CMSG_DATA(part), sizeof(credentials));
            sender = credentials.uid;
            known = true;
        } else if (part->cmsg_type == SCM_RIGHTS) {
            // Descriptors sent along are not wanted here; they must not fill the table.
            const size_t count = (part->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int passed = -1;
                std::memcpy(&passed, CMSG_DATA(part) + i * sizeof(int), sizeof(int));
                ::close(passed);
            }
        }
    }
    if (!known || !ipcPeerAllowed(sender)) {
        // Logged whatever verbose says, as for a refused connection.
        if (known)
            LOG(WARNING) << "<" << name << "> IpcServer : refused datagram of uid " << sender;
        else
            LOG(WARNING) << "<" << name << "> IpcServer : refused datagram of unknown sender";
        return;
    }
    if (verbose) {
        const std::string shown = upToNul(buffer, static_cast<size_t>(got));
        if (!holdsPasswd(shown))
            IPC_SERVER_LOG(INFO) << "IpcServer : recv client request:" << shown << " show:" << 1;
    }
    const auto serve = currentHandler();
    if (!serve)
        return;
    std::vector<uint8_t> reply;
    std::string replyAddress;
    std::unique_ptr<IpcServerTask> task;
    if (!callHandler(*serve, std::vector<uint8_t>(buffer, buffer + got), reply, replyAddress, task))
        return;
    if (task) {
        datagramTasks[++datagramTaskSerial] = DatagramTask{std::move(task), replyAddress};
        return;
    }
    sendDatagramReply(reply, replyAddress);
}

void IpcServer::sendDatagramReply(const std::vector<uint8_t>& reply, const std::string& replyAddress)
{
    if (reply.empty() || replyAddress.empty())
        return;
    if (verbose) {
        const std::string shown = upToNul(reply.data(), reply.size());
        if (!holdsPasswd(shown))
            IPC_SERVER_LOG(INFO) << "IpcServer : response:" << shown;
    }
    sockaddr_un target{};
    if (!makeUnixAddress(replyAddress, target)) {
        IPC_SERVER_LOG(INFO) << "IpcServer : invalid reply address: " << replyAddress;
        return;
    }
    if (!ipcSocketFileAllowed(replyAddress)) {
        IPC_SERVER_LOG(WARNING) << "IpcServer : refused reply address: " << replyAddress;
        return;
    }
    sendto(socketFd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&target),
           sizeof(target));
}

void IpcServer::run()
{
    std::vector<pollfd> waitSet;
    std::vector<int> connections;
    std::vector<int> gone;
    std::vector<TaskWait> taskWaits;
    const bool datagrams = socketType == SOCK_DGRAM;
    while (running && socketFd >= 0) {
        Clock::time_point now = Clock::now();
        if (refusalsUnlogged > 0 && now >= refusalsQuietUntil)
            reportRefusals();
        const bool accepting = datagrams ? datagramTasks.size() < maxDatagramTasks : now >= acceptPausedUntil;
        bool idle = accepting && streamTasks.empty() && datagramTasks.empty();
        waitSet.clear();
        waitSet.push_back({wakeFd, POLLIN, 0});
        // While descriptors are short the listening socket stays out, or it would be ready all the
        // time and crowd out the connections whose closing frees them.
        if (accepting)
            waitSet.push_back({socketFd, POLLIN, 0});
        const size_t firstConnection = waitSet.size();
        if (!datagrams) {
            std::lock_guard<std::mutex> lock(fdMutex);
            connections = clientFds;
        }
        // A connection with a reply on its way, or one still being made, is not read until it is out.
        int timeoutMs = idleWaitMs;
        for (const int fd : connections) {
            if (streamTasks.count(fd))
                continue;
            const auto pending = replies.find(fd);
            if (pending == replies.end() || !pending->second.replyPending()) {
                waitSet.push_back({fd, POLLIN, 0});
                continue;
            }
            waitSet.push_back({fd, POLLOUT, 0});
            idle = false;
            timeoutMs = millisecondsUntil(pending->second.deadline(), timeoutMs);
        }
        const size_t firstTask = waitSet.size();
        waitForTasks(waitSet, taskWaits, timeoutMs);
        if (!accepting && !datagrams)
            timeoutMs = millisecondsUntil(acceptPausedUntil, timeoutMs);
        if (refusalsUnlogged > 0)
            timeoutMs = millisecondsUntil(refusalsQuietUntil, timeoutMs);

        const int ready = poll(waitSet.data(), waitSet.size(), timeoutMs);
        if (!running || (ready > 0 && waitSet[0].revents))
            break;
        if (ready < 0) {
            if (errno != EINTR)
                IPC_SERVER_LOG(INFO) << "IpcServer : select error" << std::strerror(errno);
            continue;
        }
        if (ready == 0 && idle) {
            pause(idlePauseMs);
            continue;
        }

        gone.clear();
        if (datagrams) {
            if (accepting && waitSet[1].revents)
                serveDatagram();
            stepTasks(waitSet, taskWaits, gone);
            continue;
        }
        // Replies on their way move on in every cycle, accepting or not.
        for (size_t i = firstConnection; i < firstTask; ++i) {
            if ((waitSet[i].events & POLLOUT) && waitSet[i].revents && !flush(waitSet[i].fd))
                gone.push_back(waitSet[i].fd);
        }
        if (accepting && waitSet[1].revents)
            acceptConnection();
        // Read as well: peers that connect without end keep the listening socket ready in every cycle.
        for (size_t i = firstConnection; i < firstTask; ++i) {
            if (!(waitSet[i].events & POLLIN) || !waitSet[i].revents)
                continue;
            if ((waitSet[i].revents & POLLNVAL) || !serveConnection(waitSet[i].fd))
                gone.push_back(waitSet[i].fd);
        }
        stepTasks(waitSet, taskWaits, gone);
        now = Clock::now();
        std::vector<int> late;
        for (const auto& [fd, queue] : replies) {
            if (queue.replyPending() && queue.deadline() <= now)
                late.push_back(fd);
        }
        for (const int fd : late) {
            // The loop itself may have been held up (a slow handler, a busy machine): a peer that
            // takes bytes now is still reading; only one that takes none for a while goes.
            const auto before = replies[fd].deadline();
            if (!flush(fd)) {
                gone.push_back(fd);
                continue;
            }
            const auto found = replies.find(fd);
            if (found == replies.end() || !found->second.replyPending() || found->second.deadline() != before)
                continue;
            // A part of a reply must not pass for the whole: the peer sees the connection close.
            IPC_SERVER_LOG(INFO) << "IpcServer : reply not taken for a second, connection closed! clientid:" << fd;
            gone.push_back(fd);
            found->second.dropReply();
        }
        if (!gone.empty()) {
            std::sort(gone.begin(), gone.end());
            gone.erase(std::unique(gone.begin(), gone.end()), gone.end());
            std::lock_guard<std::mutex> lock(fdMutex);
            for (const int fd : gone) {
                replies.erase(fd);
                messageLogs.erase(fd);
                requestFrames.erase(fd);
                streamTasks.erase(fd);
                clientFds.erase(std::remove(clientFds.begin(), clientFds.end(), fd), clientFds.end());
                ::close(fd);
            }
            // Descriptors have come free.
            acceptPausedUntil = Clock::time_point();
        }
    }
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
