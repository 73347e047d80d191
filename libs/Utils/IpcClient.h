#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include <cstdint>
#include <string>
#include <vector>

// How an address text reads: a TCP endpoint on the local host when it begins with a decimal
// number, a Unix-domain socket path otherwise. The server reads the same forms.
struct IpcEndpoint {
    bool tcp = false;
    // TCP: the dotted host (127.0.0.1 unless the text names one before a colon) and the port as
    // read; only its low 16 bits reach the socket address.
    std::string host;
    int port = 0;
    // TCP: false when the text after a colon is no port number.
    bool portValid = true;
    // Unix-domain: the whole text.
    std::string path;
};

IpcEndpoint classifyIpcAddress(const std::string& address);

// Fills a zero-filled socket address with path. Refuses (false) a path that does not fit with its
// terminating NUL (more than 107 bytes), an empty one and one holding a NUL byte, rather than
// reaching a different socket through a cut name.
bool makeUnixAddress(const std::string& path, sockaddr_un& out);

// The effective user owning the other end of a connected stream socket, as the kernel reports it:
// the peer credentials of a Unix-domain socket (whatever PID namespace the peer is in), the owner
// of the peer's socket for TCP on this host (for a connection its listener has not handed out yet,
// the owner of that listener). False when the kernel cannot tell: a peer on another host, a socket
// in time-wait, or one closed with its file gone, which some kernels show as owned by root.
bool streamPeerUid(int fd, uid_t& uid);

// A local channel talks only to its own user and to root.
bool ipcPeerAllowed(uid_t uid);

// What the peer check of a connected stream socket found: whether the owner is known, who it is,
// and whether the channel may talk to it. Unix-domain credentials come from the kernel itself and
// admit root as well; over TCP the owner is read from the socket tables, so only a positive match
// of this process's own user admits a peer.
struct StreamPeerCheck {
    bool known = false;
    uid_t uid = 0;
    bool allowed = false;
};
StreamPeerCheck checkStreamPeer(int fd);

// A datagram goes only to a socket file that its own user or root has bound (anyone may take a
// name under /tmp first); true too when nothing is there, since the send then fails by itself.
bool ipcSocketFileAllowed(const std::string& path);

// The sending end of the local message channel: one socket towards one server address.
// Not synchronised: the owner uses one client from one thread at a time.
class IpcClient {
public:
    IpcClient(const std::string& name, const std::string& address, int socketType, bool verbose);
    ~IpcClient();

    IpcClient(const IpcClient&) = delete;
    IpcClient& operator=(const IpcClient&) = delete;

    static constexpr int defaultConnectTimeoutMs = 5000;

    // Gives up, as a failed connect, once timeoutMs have passed without the server taking the
    // connection (a full queue, a port that drops the request); a negative time-out never gives up.
    bool connect(int timeoutMs);
    bool connect() { return connect(defaultConnectTimeoutMs); }
    // For datagrams a non-empty path replaces the address as destination; a stream ignores it. A
    // datagram that the receiver cannot take at once is not sent (false).
    bool send(const std::vector<uint8_t>& data, const std::string& path);
    bool send(const std::string& text, const std::string& path);
    // Sends, then waits up to timeoutMs for one reply and reads it once. A time-out is no
    // failure: the result is true and reply stays as it was; a stream client is closed then, so
    // that a late reply never answers a later request.
    bool sendAndWait(const std::vector<uint8_t>& data, std::vector<uint8_t>& reply, int timeoutMs,
                     const std::string& path);
    bool sendAndWait(const std::string& message, std::string& reply, int timeoutMs,
                     const std::string& path);
    bool close();

    // After a failed exchange: whether the peer has gone for good, so that this client can reach
    // nothing any more. True when its socket file is missing, no longer a socket of its user or no
    // longer bound (datagrams), or when its stream connection has ended; a peer that may still be
    // there (a TCP port, a stream never connected whose file is still in place) is not gone.
    bool peerGone() const;

    int descriptor() const { return socketFd; }

private:
    bool sendDatagram(const std::vector<uint8_t>& data, const std::string& path);

    int socketFd = -1;
    int socketType;
    std::string address;
    std::string name;
    bool verbose;
    // A datagram socket connected to `address`.
    bool peerFixed = false;
};
