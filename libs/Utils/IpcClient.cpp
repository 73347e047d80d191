#include "IpcClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glog/logging.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#define IPC_CLIENT_LOG(severity) LOG_IF(severity, verbose) << "<" << name << ">"

namespace {

constexpr size_t receiveBufferSize = 10240;

// The kernel's TCP state numbers as the diagnostics interface and /proc report them.
constexpr int tcpEstablished = 1;
constexpr int tcpSynReceived = 3;
constexpr int tcpTimeWait = 6;
constexpr int tcpListen = 10;

struct TcpOwner {
    uid_t uid = 0;
    unsigned long inode = 0;
    int state = 0;
};

enum class Lookup { found, notFound, unavailable };

using Clock = std::chrono::steady_clock;

int millisecondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Connects fd within timeoutMs (negative: without a bound); 0, or the error.
int connectWithin(int fd, const sockaddr* to, socklen_t length, bool tcp, int timeoutMs)
{
    if (timeoutMs < 0)
        return ::connect(fd, to, length) == 0 ? 0 : errno;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (!tcp) {
        // A Unix-domain connect waits for room in the server's queue for as long as the send
        // time-out lets it, and says EAGAIN when that ran out.
        int error = ETIMEDOUT;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                break;
            timeval wait{static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000)};
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
            if (::connect(fd, to, length) == 0) {
                error = 0;
                break;
            }
            if (errno == EINTR)
                continue;
            error = errno == EAGAIN ? ETIMEDOUT : errno;
            break;
        }
        const timeval none{};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof(none));
        return error;
    }
    // TCP: a listener whose queue is full drops the request, and a blocking connect would resend
    // it for minutes.
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int error = ::connect(fd, to, length) == 0 ? 0 : errno;
    if (error == EINPROGRESS) {
        pollfd waitFor{fd, POLLOUT, 0};
        int ready = -1;
        while ((ready = poll(&waitFor, 1, millisecondsLeft(deadline))) < 0 && errno == EINTR) {
        }
        if (ready == 0) {
            error = ETIMEDOUT;
        } else if (ready < 0) {
            error = errno;
        } else {
            socklen_t size = sizeof(error);
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
                error = errno;
        }
    }
    fcntl(fd, F_SETFL, flags);
    return error;
}

void putAddress(const sockaddr_storage& from, __be16& port, __be32 (&addr)[4])
{
    if (from.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(from);
        port = in.sin_port;
        addr[0] = in.sin_addr.s_addr;
    } else {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(from);
        port = in6.sin6_port;
        std::memcpy(addr, &in6.sin6_addr, sizeof(in6.sin6_addr));
    }
}

// Asks the kernel's socket diagnostics for the one TCP socket whose own end is `local` and whose
// other end is `remote`: one request, no scan of the whole table.
Lookup diagLookup(const sockaddr_storage& local, const sockaddr_storage& remote, TcpOwner& owner)
{
    const int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0)
        return Lookup::unavailable;

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = local.ss_family;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    putAddress(local, message.request.id.idiag_sport, message.request.id.idiag_src);
    putAddress(remote, message.request.id.idiag_dport, message.request.id.idiag_dst);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    Lookup result = Lookup::unavailable;
    if (sendto(nl, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel))
        == static_cast<ssize_t>(sizeof(message))) {
        pollfd waitFor{nl, POLLIN, 0};
        alignas(nlmsghdr) char buffer[8192];
        if (poll(&waitFor, 1, 1000) == 1) {
            const ssize_t got = recv(nl, buffer, sizeof(buffer), 0);
            if (got > 0) {
                int left = static_cast<int>(got);
                for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
                    if (h->nlmsg_type == NLMSG_ERROR) {
                        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                        result = error->error == -ENOENT ? Lookup::notFound : Lookup::unavailable;
                        break;
                    }
                    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY
                        && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                        const auto* reply = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                        owner.uid = reply->idiag_uid;
                        owner.inode = reply->idiag_inode;
                        owner.state = reply->idiag_state;
                        result = Lookup::found;
                        break;
                    }
                }
            }
        }
    }
    ::close(nl);
    return result;
}

// "%08X:%04X" as /proc/net/tcp prints an IPv4 end; the 32-bit word is the raw network-order value.
std::string procEnd(const sockaddr_storage& end, bool mapped)
{
    char text[64];
    if (end.ss_family == AF_INET && !mapped) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(end);
        std::snprintf(text, sizeof(text), "%08X:%04X", in.sin_addr.s_addr, ntohs(in.sin_port));
        return text;
    }
    uint32_t words[4] = {0, 0, 0, 0};
    uint16_t port = 0;
    if (end.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(end);
        const uint8_t prefix[4] = {0, 0, 0xff, 0xff};
        std::memcpy(&words[2], prefix, 4);
        words[3] = in.sin_addr.s_addr;
        port = ntohs(in.sin_port);
    } else {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(end);
        std::memcpy(words, &in6.sin6_addr, sizeof(words));
        port = ntohs(in6.sin6_port);
    }
    std::snprintf(text, sizeof(text), "%08X%08X%08X%08X:%04X", words[0], words[1], words[2], words[3], port);
    return text;
}

// The same end with the address of any interface, as a listener bound to all of them shows it.
std::string procWildcard(const std::string& end)
{
    const auto colon = end.find(':');
    return std::string(colon, '0') + end.substr(colon);
}

// Where the diagnostics interface is missing: the same lookup through /proc/net/tcp and tcp6. A
// remote end with port 0 asks for the listener at `local`.
Lookup procLookup(const sockaddr_storage& local, const sockaddr_storage& remote, TcpOwner& owner)
{
    const bool listener = (remote.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(remote).sin_port
                                                       : reinterpret_cast<const sockaddr_in6&>(remote).sin6_port)
        == 0;
    bool readAny = false;
    for (const bool six : {false, true}) {
        if (!six && local.ss_family != AF_INET)
            continue;
        std::ifstream table(six ? "/proc/net/tcp6" : "/proc/net/tcp");
        if (!table)
            continue;
        readAny = true;
        const std::string wantLocal = procEnd(local, six);
        const std::string wantRemote = procEnd(remote, six);
        std::string line;
        std::getline(table, line);
        while (std::getline(table, line)) {
            char localText[64], remoteText[64];
            int state = 0;
            unsigned uid = 0;
            unsigned long inode = 0;
            if (std::sscanf(line.c_str(), " %*d: %63s %63s %x %*s %*s %*s %u %*d %lu", localText, remoteText,
                            &state, &uid, &inode)
                != 5)
                continue;
            const bool match = listener
                ? state == tcpListen && (wantLocal == localText || procWildcard(wantLocal) == localText)
                : wantLocal == localText && wantRemote == remoteText;
            if (match) {
                owner.uid = uid;
                owner.inode = inode;
                owner.state = state;
                return Lookup::found;
            }
        }
    }
    return readAny ? Lookup::notFound : Lookup::unavailable;
}

Lookup tcpLookup(const sockaddr_storage& local, const sockaddr_storage& remote, TcpOwner& owner)
{
    const Lookup found = diagLookup(local, remote, owner);
    return found == Lookup::unavailable ? procLookup(local, remote, owner) : found;
}

bool tcpPeerUid(int fd, uid_t& uid)
{
    sockaddr_storage self{}, peer{};
    socklen_t selfLength = sizeof(self), peerLength = sizeof(peer);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLength) != 0
        || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
        return false;
    TcpOwner owner;
    if (tcpLookup(peer, self, owner) != Lookup::found || owner.state == tcpTimeWait)
        return false;
    // A socket without a file (inode 0) is one that its listener has not handed out yet or one
    // closed with data still queued. Kernels that take the owner from the file show either as uid
    // 0, which must not pass for root; kernels that keep the creator's uid show the real one.
    if (owner.inode == 0 && owner.uid == 0) {
        if (owner.state != tcpEstablished && owner.state != tcpSynReceived)
            return false;
        // Not accepted yet: it goes to whoever holds the listening socket at that end.
        sockaddr_storage anyone{};
        anyone.ss_family = peer.ss_family;
        if (tcpLookup(peer, anyone, owner) != Lookup::found || owner.state != tcpListen || owner.inode == 0)
            return false;
    }
    uid = owner.uid;
    return true;
}

} // namespace

bool ipcSocketFileAllowed(const std::string& path)
{
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0)
        return true; // nothing there: the send fails by itself
    return S_ISSOCK(info.st_mode) && ipcPeerAllowed(info.st_uid);
}

IpcEndpoint classifyIpcAddress(const std::string& address)
{
    IpcEndpoint endpoint;
    int number = 0;
    try {
        number = std::stoi(address, nullptr, 10);
    } catch (const std::exception&) {
        endpoint.path = address;
        return endpoint;
    }
    endpoint.tcp = true;
    const auto colon = address.find(':');
    if (colon == std::string::npos) {
        endpoint.host = "127.0.0.1";
        endpoint.port = number;
        return endpoint;
    }
    endpoint.host = address.substr(0, colon);
    const std::string portText = address.substr(colon + 1);
    size_t used = 0;
    try {
        endpoint.port = std::stoi(portText, &used, 10);
    } catch (const std::exception&) {
        used = 0;
    }
    endpoint.portValid = used > 0;
    return endpoint;
}

bool makeUnixAddress(const std::string& path, sockaddr_un& out)
{
    std::memset(&out, 0, sizeof(out));
    out.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(out.sun_path) || path.find('\0') != std::string::npos)
        return false;
    std::memcpy(out.sun_path, path.data(), path.size());
    return true;
}

bool streamPeerUid(int fd, uid_t& uid)
{
    sockaddr_storage self{};
    socklen_t length = sizeof(self);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length) != 0)
        return false;
    if (self.ss_family == AF_UNIX) {
        ucred credentials{};
        socklen_t size = sizeof(credentials);
        // The pid is 0 for a peer in another PID namespace; the uid is valid all the same (and -1
        // when the kernel has no credentials, which matches no one).
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
            return false;
        uid = credentials.uid;
        return true;
    }
    if (self.ss_family == AF_INET || self.ss_family == AF_INET6)
        return tcpPeerUid(fd, uid);
    return false;
}

bool ipcPeerAllowed(uid_t uid)
{
    return uid == 0 || uid == geteuid();
}

StreamPeerCheck checkStreamPeer(int fd)
{
    StreamPeerCheck check;
    sockaddr_storage self{};
    socklen_t length = sizeof(self);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length) != 0)
        return check;
    check.known = streamPeerUid(fd, check.uid);
    if (check.known)
        check.allowed = self.ss_family == AF_UNIX ? ipcPeerAllowed(check.uid) : check.uid == geteuid();
    return check;
}

IpcClient::IpcClient(const std::string& name, const std::string& address, int socketType, bool verbose)
    : socketType(socketType), address(address), name(name), verbose(verbose)
{
    if (socketType == SOCK_DGRAM) {
        socketFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (socketFd < 0) {
            socketFd = -1;
            IPC_CLIENT_LOG(INFO) << "IpcClient  :create socket error!";
        }
    }
}

IpcClient::~IpcClient()
{
    close();
}

bool IpcClient::connect(int timeoutMs)
{
    const IpcEndpoint endpoint = classifyIpcAddress(address);
    if (endpoint.tcp)
        IPC_CLIENT_LOG(INFO) << "Using TCP socket with port: " << endpoint.port;
    else
        IPC_CLIENT_LOG(INFO) << "Using Unix domain socket: " << address;

    sockaddr_un unixAddress{};
    sockaddr_in tcpAddress{};
    int error = 0;
    if (endpoint.tcp) {
        tcpAddress.sin_family = AF_INET;
        tcpAddress.sin_port = htons(static_cast<uint16_t>(endpoint.port & 0xffff));
        tcpAddress.sin_addr.s_addr = inet_addr(endpoint.host.c_str());
        if (!endpoint.portValid)
            error = EINVAL;
    } else if (!makeUnixAddress(endpoint.path, unixAddress)) {
        error = endpoint.path.size() >= sizeof(unixAddress.sun_path) ? ENAMETOOLONG : EINVAL;
    }

    if (socketFd == -1 && error == 0) {
        socketFd = socket(endpoint.tcp ? AF_INET : AF_UNIX, socketType | SOCK_CLOEXEC, 0);
        if (socketFd < 0) {
            socketFd = -1;
            IPC_CLIENT_LOG(INFO) << "IpcClient: create socket error: " << std::strerror(errno);
            return false;
        }
    }

    if (error == 0 && socketType != SOCK_STREAM && !endpoint.tcp && !ipcSocketFileAllowed(endpoint.path)) {
        IPC_CLIENT_LOG(WARNING) << "IpcClient : refused peer socket: " << endpoint.path;
        close();
        return false;
    }
    if (error == 0) {
        error = endpoint.tcp
            ? connectWithin(socketFd, reinterpret_cast<sockaddr*>(&tcpAddress), sizeof(tcpAddress), true, timeoutMs)
            : connectWithin(socketFd, reinterpret_cast<sockaddr*>(&unixAddress), sizeof(unixAddress), false,
                            timeoutMs);
    }

    if (error == 0 && socketType == SOCK_STREAM) {
        const StreamPeerCheck peer = checkStreamPeer(socketFd);
        if (!peer.allowed) {
            if (peer.known)
                IPC_CLIENT_LOG(WARNING) << "IpcClient : refused peer of uid " << peer.uid << ": " << address;
            else
                IPC_CLIENT_LOG(WARNING) << "IpcClient : refused peer of unknown owner: " << address;
            close();
            return false;
        }
    }

    if (error == 0) {
        peerFixed = socketType != SOCK_STREAM;
        IPC_CLIENT_LOG(INFO) << "IpcClient: Successfully connected to server";
        return true;
    }
    if (endpoint.tcp)
        IPC_CLIENT_LOG(INFO) << "IpcClient: Failed to connect to TCP server: " << std::strerror(error);
    else
        IPC_CLIENT_LOG(INFO) << "IpcClient: Failed to connect to Unix socket server: " << endpoint.path
                             << ", error: " << std::strerror(error);
    close();
    return false;
}

// A datagram goes at once or not at all: a receiver whose queue is full fails the send rather than
// holding its sender.
bool IpcClient::sendDatagram(const std::vector<uint8_t>& data, const std::string& path)
{
    const std::string& destination = path.empty() ? address : path;
    sockaddr_un target{};
    if (!makeUnixAddress(destination, target)) {
        IPC_CLIENT_LOG(INFO) << "IpcClient : invalid Unix socket path: " << destination;
        return false;
    }
    ssize_t rc = -1;
    if (destination != address) {
        if (!ipcSocketFileAllowed(destination)) {
            IPC_CLIENT_LOG(WARNING) << "IpcClient : refused peer socket: " << destination;
            return false;
        }
        rc = sendto(socketFd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                    reinterpret_cast<sockaddr*>(&target), sizeof(target));
    } else {
        // To its own address the socket keeps the peer fixed, so that the path is looked up and its
        // owner checked once, not for every datagram; a peer that has gone (a service restarted at
        // the same path) is looked up afresh.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!peerFixed) {
                if (!ipcSocketFileAllowed(destination)) {
                    IPC_CLIENT_LOG(WARNING) << "IpcClient : refused peer socket: " << destination;
                    return false;
                }
                if (::connect(socketFd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0) {
                    rc = -1;
                    break;
                }
                peerFixed = true;
            }
            rc = ::send(socketFd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (rc >= 0 || (errno != ECONNREFUSED && errno != ENOTCONN))
                break;
            sockaddr none{};
            none.sa_family = AF_UNSPEC;
            ::connect(socketFd, &none, sizeof(none));
            peerFixed = false;
        }
    }
    if (rc <= 0) {
        IPC_CLIENT_LOG(INFO) << "IpcClient : send error! rc:" << rc;
        return false;
    }
    return true;
}

bool IpcClient::send(const std::vector<uint8_t>& data, const std::string& path)
{
    if (socketFd == -1)
        return false;
    IPC_CLIENT_LOG(INFO) << "IpcClient : socket:" << socketFd;
    if (socketType != SOCK_STREAM)
        return sendDatagram(data, path);
    // MSG_NOSIGNAL: a peer that has gone gives an error here, never SIGPIPE.
    const ssize_t rc = ::send(socketFd, data.data(), data.size(), MSG_NOSIGNAL);
    if (rc <= 0) {
        IPC_CLIENT_LOG(INFO) << "IpcClient : send error! rc:" << rc;
        return false;
    }
    return true;
}

bool IpcClient::send(const std::string& text, const std::string& path)
{
    return send(std::vector<uint8_t>(text.begin(), text.end()), path);
}

bool IpcClient::sendAndWait(const std::vector<uint8_t>& data, std::vector<uint8_t>& reply, int timeoutMs,
                            const std::string& path)
{
    if (!send(data, path))
        return false;

    // poll, unlike select, takes any descriptor number; an interrupted wait goes on for the rest.
    pollfd waitFor{socketFd, POLLIN, 0};
    int ready = -1;
    if (timeoutMs >= 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        int left = timeoutMs;
        while ((ready = poll(&waitFor, 1, left)) < 0 && errno == EINTR) {
            const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            left = remaining.count() > 0 ? static_cast<int>(remaining.count()) : 0;
        }
    }
    if (ready < 0) {
        IPC_CLIENT_LOG(INFO) << "IpcClient : select error!";
        return false;
    }
    if (ready == 0) {
        // A reply that comes after all would pass for the answer to the next request: the stream goes
        // with its exchange, and the owner connects anew.
        if (socketType == SOCK_STREAM)
            close();
        return true;
    }

    uint8_t buffer[receiveBufferSize];
    const ssize_t got = socketType == SOCK_STREAM ? recv(socketFd, buffer, sizeof(buffer), 0)
                                                  : recvfrom(socketFd, buffer, sizeof(buffer), 0, nullptr, nullptr);
    if (got <= 0) {
        IPC_CLIENT_LOG(ERROR) << "IpcClient : recv error! rc:" << got;
        return false;
    }
    reply.assign(buffer, buffer + got);
    return true;
}

bool IpcClient::sendAndWait(const std::string& message, std::string& reply, int timeoutMs, const std::string& path)
{
    std::vector<uint8_t> bytes;
    if (!sendAndWait(std::vector<uint8_t>(message.begin(), message.end()), bytes, timeoutMs, path))
        return false;
    reply.assign(bytes.begin(), bytes.end());
    return true;
}

bool IpcClient::peerGone() const
{
    if (socketType == SOCK_STREAM && socketFd >= 0) {
        pollfd state{socketFd, POLLIN, 0};
        if (poll(&state, 1, 0) == 1) {
            if (state.revents & (POLLHUP | POLLERR | POLLNVAL))
                return true;
            char byte = 0;
            const ssize_t got = recv(socketFd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                return true;
        }
    }
    const IpcEndpoint endpoint = classifyIpcAddress(address);
    if (endpoint.tcp)
        return false;
    struct stat info {};
    if (lstat(endpoint.path.c_str(), &info) != 0)
        return errno == ENOENT || errno == ENOTDIR;
    if (!S_ISSOCK(info.st_mode) || !ipcPeerAllowed(info.st_uid))
        return true;
    if (socketType == SOCK_STREAM)
        return false;
    // A datagram socket file outlives its socket: ask whether anyone is still bound there.
    sockaddr_un target{};
    if (!makeUnixAddress(endpoint.path, target))
        return true;
    const int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;
    const bool refused = ::connect(probe, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0
        && errno == ECONNREFUSED;
    ::close(probe);
    return refused;
}

bool IpcClient::close()
{
    if (socketFd == -1)
        return true;
    IPC_CLIENT_LOG(INFO) << "IpcClient  :close socket:" << socketFd;
    ::close(socketFd);
    socketFd = -1;
    peerFixed = false;
    return true;
}
