#include "IpcServer.h"

#include "IpcAddress.h"
#include "IpcPeer.h"
#include "IpcServerInternal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

// The loop thread: one poll over everything the server waits for, accepting connections,
// receiving datagrams, and closing what has failed.

using namespace ipcserver;

namespace {

constexpr int idleWaitMs = 1000;
// Deferred datagram replies at once: beyond them the socket is not read until one ends, and the
// kernel's queue holds the senders meanwhile.
constexpr size_t maxDatagramTasks = 64;
constexpr auto refusalLogInterval = std::chrono::seconds(1);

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

} // namespace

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
