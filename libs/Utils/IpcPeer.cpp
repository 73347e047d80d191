#include "IpcPeer.h"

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

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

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
