/*
 * Client socket for the local channel, reaching either a Unix-domain path or a TCP host and port,
 * depending on how the address classifies. A connection is made either in one bounded call
 * (connect) or in steps (beginConnect, then continueConnect while it says waiting), so that a
 * caller's loop can wait on it. Both paths share prepareConnect and finishConnect, which checks
 * who owns the peer and closes the socket on any failure. Sends never block: datagrams go at once
 * or fail, and streams poll until a deadline. sendAndWait then reads one reply, through
 * IpcReplyReader for streams. close resets the descriptor and per-peer state, so the next connect
 * starts afresh.
 */
#include "IpcClient.h"

#include "IpcAddress.h"
#include "IpcPeer.h"
#include "IpcReplyReader.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glog/logging.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

// Logs only when verbose is set, with the client's name as a tag.
#define IPC_CLIENT_LOG(severity) LOG_IF(severity, verbose) << "<" << name << ">"

namespace {

// A stream reply is read in pieces of this size; a datagram reply is at most one datagram of the
// smaller size.
constexpr size_t receiveBufferSize = 64 * 1024;
// recvfrom on a datagram socket discards whatever of a longer datagram does not fit these bytes.
constexpr size_t datagramReplyBytes = 10240;
// What a send to the address gives when its socket file is not one to trust; logged already.
constexpr ssize_t refusedPeer = -2;

using Clock = std::chrono::steady_clock;

// Rounds up, so 0.3 ms left gives 1 and poll still waits briefly; a deadline already passed gives
// 0.
int millisecondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Connects fd within timeoutMs (negative: without a bound); 0, or the error.
int connectWithin(int fd, const sockaddr* to, socklen_t length, bool tcp, int timeoutMs)
{
    // With a negative time-out, this is a plain blocking connect.
    if (timeoutMs < 0)
        return ::connect(fd, to, length) == 0 ? 0 : errno;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (!tcp) {
        // A Unix-domain connect waits for room in the server's queue for as long as the send
        // time-out lets it, and says EAGAIN when that ran out.
        int error = ETIMEDOUT;
        for (;;) {
            // Each pass sets the send time-out to what is left, so a connect interrupted after
            // 1200 ms of a 5000 ms budget tries again with 3800 ms.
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
            // EAGAIN means the time-out ran out, so it is reported as ETIMEDOUT like the TCP path.
            error = errno == EAGAIN ? ETIMEDOUT : errno;
            break;
        }
        // Clears the time-out again so it does not stay on the socket for later sends.
        const timeval none{};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof(none));
        return error;
    }
    // TCP: a listener whose queue is full drops the request, and a blocking connect would resend
    // it for minutes.
    const int flags = fcntl(fd, F_GETFL);
    // Non-blocking only for the connect; the original flags come back below whatever the outcome.
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int error = ::connect(fd, to, length) == 0 ? 0 : errno;
    if (error == EINPROGRESS) {
        pollfd waitFor{fd, POLLOUT, 0};
        int ready = -1;
        // An interrupted poll is retried with only the time still left.
        while ((ready = poll(&waitFor, 1, millisecondsLeft(deadline))) < 0 && errno == EINTR) {
        }
        if (ready == 0) {
            error = ETIMEDOUT;
        } else if (ready < 0) {
            error = errno;
        } else {
            socklen_t size = sizeof(error);
            // Once the socket is writable, SO_ERROR holds the connect's result: 0, or for example
            // ECONNREFUSED.
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
                error = errno;
        }
    }
    fcntl(fd, F_SETFL, flags);
    return error;
}

} // namespace

IpcClient::IpcClient(const std::string& name, const std::string& address, int socketType, bool verbose)
    : socketType(socketType), address(address), name(name), verbose(verbose)
{
    // Only datagram sockets are made here, always AF_UNIX; stream and TCP sockets are made in
    // prepareConnect.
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

// Returns -1 when the socket could not be made or a datagram socket file was refused (the socket
// is then closed). Returns a positive errno for an unusable address, which skips the connect and
// goes straight to finishConnect. Returns 0 when ready to connect.
int IpcClient::prepareConnect(sockaddr_storage& to, socklen_t& length, bool& tcp)
{
    const IpcEndpoint endpoint = classifyIpcAddress(address);
    tcp = endpoint.tcp;
    if (endpoint.tcp)
        IPC_CLIENT_LOG(INFO) << "Using TCP socket with port: " << endpoint.port;
    else
        IPC_CLIENT_LOG(INFO) << "Using Unix domain socket: " << address;

    to = {};
    int error = 0;
    if (endpoint.tcp) {
        sockaddr_in tcpAddress{};
        tcpAddress.sin_family = AF_INET;
        // The port is cut to 16 bits; an invalid port still fills the address but yields EINVAL.
        tcpAddress.sin_port = htons(static_cast<uint16_t>(endpoint.port & 0xffff));
        tcpAddress.sin_addr.s_addr = inet_addr(endpoint.host.c_str());
        std::memcpy(&to, &tcpAddress, sizeof(tcpAddress));
        length = sizeof(tcpAddress);
        if (!endpoint.portValid)
            error = EINVAL;
    } else {
        sockaddr_un unixAddress{};
        if (makeUnixAddress(endpoint.path, unixAddress)) {
            std::memcpy(&to, &unixAddress, sizeof(unixAddress));
            length = sizeof(unixAddress);
        } else {
            // A path too long for sun_path gives ENAMETOOLONG; any other rejection gives EINVAL.
            error = endpoint.path.size() >= sizeof(unixAddress.sun_path) ? ENAMETOOLONG : EINVAL;
        }
    }

    // A socket is made only for a usable address and only when none exists yet, so a datagram
    // socket from the constructor is reused.
    if (socketFd == -1 && error == 0) {
        socketFd = socket(endpoint.tcp ? AF_INET : AF_UNIX, socketType | SOCK_CLOEXEC, 0);
        if (socketFd < 0) {
            socketFd = -1;
            IPC_CLIENT_LOG(INFO) << "IpcClient: create socket error: " << std::strerror(errno);
            return -1;
        }
    }

    // Datagram paths are vetted here by their socket file; stream peers are checked after
    // connecting, by credentials, in finishConnect.
    if (error == 0 && socketType != SOCK_STREAM && !endpoint.tcp && !ipcSocketFileAllowed(endpoint.path)) {
        IPC_CLIENT_LOG(WARNING) << "IpcClient : refused peer socket: " << endpoint.path;
        close();
        return -1;
    }
    return error;
}

bool IpcClient::finishConnect(int error, bool tcp)
{
    // A stream whose peer fails the owner check is closed even though the connect itself
    // succeeded.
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
        // A connected datagram socket already has its peer fixed, so sendToAddress skips the
        // lookup until that peer goes away.
        peerFixed = socketType != SOCK_STREAM;
        IPC_CLIENT_LOG(INFO) << "IpcClient: Successfully connected to server";
        return true;
    }
    if (tcp)
        IPC_CLIENT_LOG(INFO) << "IpcClient: Failed to connect to TCP server: " << std::strerror(error);
    else
        IPC_CLIENT_LOG(INFO) << "IpcClient: Failed to connect to Unix socket server: " << classifyIpcAddress(address).path
                             << ", error: " << std::strerror(error);
    close();
    return false;
}

bool IpcClient::connect(int timeoutMs)
{
    sockaddr_storage to{};
    socklen_t length = 0;
    bool tcp = false;
    // Negative: the socket is already gone. Positive: finishConnect logs the error and closes.
    int error = prepareConnect(to, length, tcp);
    if (error < 0)
        return false;
    if (error == 0)
        error = connectWithin(socketFd, reinterpret_cast<sockaddr*>(&to), length, tcp, timeoutMs);
    return finishConnect(error, tcp);
}

IpcClient::Progress IpcClient::beginConnect(int timeoutMs)
{
    ConnectWait& wait = connectWait;
    const int error = prepareConnect(wait.to, wait.length, wait.tcp);
    if (error < 0)
        return Progress::failed;
    // A non-zero error always makes finishConnect fail, after logging and closing.
    if (error > 0)
        return finishConnect(error, wait.tcp) ? Progress::connected : Progress::failed;
    // A negative time-out becomes a deadline of now, so a connect that does not finish at once
    // times out on its first step.
    wait.deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    // The original flags are kept in connectWait until connectStep puts them back.
    wait.flags = fcntl(socketFd, F_GETFL);
    fcntl(socketFd, F_SETFL, wait.flags | O_NONBLOCK);
    return connectStep(::connect(socketFd, reinterpret_cast<sockaddr*>(&wait.to), wait.length) == 0 ? 0 : errno);
}

IpcClient::Progress IpcClient::continueConnect()
{
    // The socket was closed in the meantime, so nothing is left to continue.
    if (socketFd < 0)
        return Progress::failed;
    const ConnectWait& wait = connectWait;
    int error = 0;
    if (wait.tcp) {
        pollfd state{socketFd, POLLOUT, 0};
        socklen_t size = sizeof(error);
        // A zero-wait poll: if the socket is not yet writable, the connect counts as still in
        // progress; once writable, SO_ERROR tells the result.
        if (poll(&state, 1, 0) != 1)
            error = EINPROGRESS;
        else if (getsockopt(socketFd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
            error = errno;
    } else if (::connect(socketFd, reinterpret_cast<const sockaddr*>(&wait.to), wait.length) != 0) {
        error = errno;
    }
    return connectStep(error);
}

IpcClient::Progress IpcClient::connectStep(int error)
{
    ConnectWait& wait = connectWait;
    // A TCP connect goes on by itself; a Unix-domain listener whose queue is full tells no one when
    // room comes up, so the connect is tried again shortly.
    const bool underWay = wait.tcp ? error == EINPROGRESS || error == EINTR : error == EAGAIN || error == EINTR;
    if (underWay) {
        const auto now = Clock::now();
        if (now < wait.deadline) {
            // For example, a Unix EAGAIN at 0 ms of a 5000 ms budget sets due to 10 ms; at 4995 ms
            // it is capped at the deadline. TCP takes the deadline itself.
            wait.due = wait.tcp ? wait.deadline : std::min(now + std::chrono::milliseconds(10), wait.deadline);
            return Progress::waiting;
        }
        error = ETIMEDOUT;
    }
    // Blocking mode is restored before finishConnect, which may close the socket, whether the
    // connect succeeded or not.
    fcntl(socketFd, F_SETFL, wait.flags);
    return finishConnect(error, wait.tcp) ? Progress::connected : Progress::failed;
}

// A datagram goes at once or not at all: a receiver whose queue is full fails the send rather than
// holding its sender.
bool IpcClient::sendDatagram(const void* data, size_t size, const std::string& path)
{
    // An empty path means the client's own address.
    const std::string& destination = path.empty() ? address : path;
    sockaddr_un target{};
    if (!makeUnixAddress(destination, target)) {
        IPC_CLIENT_LOG(INFO) << "IpcClient : invalid Unix socket path: " << destination;
        return false;
    }
    ssize_t rc = -1;
    // Any other path is vetted on every send and reached with sendto, leaving the fixed peer as it
    // is.
    if (destination != address) {
        if (!ipcSocketFileAllowed(destination)) {
            IPC_CLIENT_LOG(WARNING) << "IpcClient : refused peer socket: " << destination;
            return false;
        }
        rc = sendto(socketFd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT,
                    reinterpret_cast<sockaddr*>(&target), sizeof(target));
    } else {
        rc = sendToAddress(target, [&] { return ::send(socketFd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT); });
    }
    // A send of zero bytes counts as a failure too; refusedPeer was logged already where it arose.
    if (rc <= 0) {
        if (rc != refusedPeer)
            IPC_CLIENT_LOG(INFO) << "IpcClient : send error! rc:" << rc;
        return false;
    }
    return true;
}

// To its own address the socket keeps the peer fixed, so that the path is looked up and its owner
// checked once, not for every datagram; a peer that has gone (a service restarted at the same
// path) is looked up afresh.
template <typename Transmit>
ssize_t IpcClient::sendToAddress(const sockaddr_un& target, Transmit transmit)
{
    ssize_t rc = -1;
    // At most two passes. The first may find the fixed peer gone (ECONNREFUSED or ENOTCONN); it
    // then dissolves the association with AF_UNSPEC and looks the path up once more.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!peerFixed) {
            if (!ipcSocketFileAllowed(address)) {
                IPC_CLIENT_LOG(WARNING) << "IpcClient : refused peer socket: " << address;
                return refusedPeer;
            }
            if (::connect(socketFd, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0)
                return -1;
            peerFixed = true;
        }
        rc = transmit();
        // Any other error, such as EAGAIN from a full queue, ends the sending at once without a
        // retry.
        if (rc >= 0 || (errno != ECONNREFUSED && errno != ENOTCONN))
            break;
        sockaddr none{};
        none.sa_family = AF_UNSPEC;
        ::connect(socketFd, &none, sizeof(none));
        peerFixed = false;
    }
    return rc;
}

// Many datagrams per call, so that a burst costs the kernel one entry per batch, not per line.
size_t IpcClient::sendDatagrams(const char* bytes, size_t begin, const size_t* ends, size_t count)
{
    // Streams and empty batches send nothing here.
    if (socketFd == -1 || socketType == SOCK_STREAM || count == 0)
        return 0;
    sockaddr_un target{};
    if (!makeUnixAddress(address, target)) {
        IPC_CLIENT_LOG(INFO) << "IpcClient : invalid Unix socket path: " << address;
        return 0;
    }
    constexpr size_t batch = 64;
    iovec pieces[batch];
    mmsghdr messages[batch];
    size_t sent = 0;
    while (sent < count) {
        const size_t n = std::min(batch, count - sent);
        // Frames lie end to end: frame i runs from ends[i-1] (from begin for the first) to
        // ends[i]. For example, begin 0 and ends {5,12,20} give lengths 5, 7 and 8.
        size_t from = sent == 0 ? begin : ends[sent - 1];
        for (size_t i = 0; i < n; ++i) {
            pieces[i].iov_base = const_cast<char*>(bytes + from);
            pieces[i].iov_len = ends[sent + i] - from;
            from = ends[sent + i];
            // No destination is set, so each message goes to the peer fixed by sendToAddress.
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &pieces[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const ssize_t rc = sendToAddress(target, [&] {
            return static_cast<ssize_t>(
                ::sendmmsg(socketFd, messages, static_cast<unsigned>(n), MSG_NOSIGNAL | MSG_DONTWAIT));
        });
        if (rc <= 0) {
            if (rc != refusedPeer)
                IPC_CLIENT_LOG(INFO) << "IpcClient : send error! rc:" << rc;
            break;
        }
        // sendmmsg reports how many went; fewer than n means the receiver stopped taking, so the
        // rest are left and the caller learns how many went, in order.
        sent += static_cast<size_t>(rc);
        if (static_cast<size_t>(rc) < n)
            break;
    }
    return sent;
}

bool IpcClient::send(const std::vector<uint8_t>& data, const std::string& path)
{
    return sendBytes(data.data(), data.size(), path);
}

bool IpcClient::sendBytes(const void* data, size_t size, const std::string& path,
                          std::optional<Clock::time_point> deadline)
{
    if (socketFd == -1)
        return false;
    IPC_CLIENT_LOG(INFO) << "IpcClient : socket:" << socketFd;
    if (socketType != SOCK_STREAM)
        return sendDatagram(data, size, path);
    return sendStream(data, size, deadline);
}

bool IpcClient::sendStream(const void* data, size_t size, std::optional<Clock::time_point> deadline)
{
    // stalled is cleared on every send and set only when a send without a deadline times out.
    stalled = false;
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t done = 0;
    // Without a deadline, the limit is sendTimeoutMs since the last progress; with one, it bounds
    // the whole send.
    auto due = deadline ? *deadline : Clock::now() + std::chrono::milliseconds(sendTimeoutMs);
    // A send of nothing goes to the system as well, which reports it as a failure.
    do {
        // MSG_NOSIGNAL: a peer that has gone gives an error here, never SIGPIPE.
        const ssize_t rc = ::send(socketFd, bytes + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (rc > 0) {
            done += static_cast<size_t>(rc);
            // A peer that keeps reading keeps its connection, however long the message.
            if (!deadline)
                due = Clock::now() + std::chrono::milliseconds(sendTimeoutMs);
            continue;
        }
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Waits for room for at most the time left, then tries again.
            if (const int left = millisecondsLeft(due); left > 0) {
                pollfd waitFor{socketFd, POLLOUT, 0};
                poll(&waitFor, 1, left);
                continue;
            }
            // An exchange that ran out of its own time takes its stream along, as its reply would;
            // only a peer that took nothing for a while is one that takes nothing.
            stalled = !deadline;
            if (deadline)
                IPC_CLIENT_LOG(WARNING) << "IpcClient : send not taken within the time-out, connection closed!";
            else
                IPC_CLIENT_LOG(WARNING) << "IpcClient : send not taken for " << sendTimeoutMs
                                        << " ms, connection closed!";
            close();
            return false;
        }
        // A zero return or any other error fails without closing the stream.
        IPC_CLIENT_LOG(INFO) << "IpcClient : send error! rc:" << rc;
        return false;
    } while (done < size);
    return true;
}

bool IpcClient::send(const std::string& text, const std::string& path)
{
    return sendBytes(text.data(), text.size(), path);
}

bool IpcClient::sendAndWait(const std::vector<uint8_t>& data, std::vector<uint8_t>& reply, int timeoutMs,
                            const std::string& path)
{
    // The deadline covers both the send and the wait for the reply.
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    if (!sendBytes(data.data(), data.size(), path, deadline))
        return false;
    const bool stream = socketType == SOCK_STREAM;
    // The reader joins stream pieces into one reply of at most maxReplyBytes and is told whether
    // the previous reply ended without a NUL.
    IpcReplyReader replies(maxReplyBytes, nulMayFollow);
    for (;;) {
        // poll, unlike select, takes any descriptor number; an interrupted wait goes on for the rest.
        pollfd waitFor{socketFd, POLLIN, 0};
        int ready = -1;
        if (timeoutMs >= 0) {
            while ((ready = poll(&waitFor, 1, millisecondsLeft(deadline))) < 0 && errno == EINTR) {
            }
        }
        if (ready < 0) {
            IPC_CLIENT_LOG(INFO) << "IpcClient : select error!";
            if (stream)
                close();
            return false;
        }
        // A time-out still returns true, leaving reply as it was.
        if (ready == 0) {
            // A reply that comes after all would pass for the answer to the next request: the
            // stream goes with its exchange, and the owner connects anew.
            if (stream)
                close();
            return true;
        }

        char buffer[receiveBufferSize];
        // A stream is read up to 64 KiB per pass; a datagram reply is a single recvfrom.
        const ssize_t got = stream ? recv(socketFd, buffer, sizeof(buffer), 0)
                                   : recvfrom(socketFd, buffer, datagramReplyBytes, 0, nullptr, nullptr);
        if (got <= 0) {
            if (got < 0 && errno == EINTR)
                continue;
            // End of stream is accepted only when the reader takes the close as the reply's end;
            // otherwise it is an error.
            if (got == 0 && stream && replies.closed()) {
                // A peer that ends its reply by closing the connection.
                reply.swap(replies.reply());
                close();
                return true;
            }
            IPC_CLIENT_LOG(ERROR) << "IpcClient : recv error! rc:" << got;
            if (stream)
                close();
            return false;
        }
        if (!stream) {
            // For datagrams, the first datagram is the whole reply.
            reply.assign(buffer, buffer + got);
            return true;
        }
        switch (replies.feed(buffer, static_cast<size_t>(got))) {
        case IpcReplyReader::State::whole:
            reply.swap(replies.reply());
            // Remembered so that the next reply's reader knows how this one ended.
            nulMayFollow = replies.endedWithoutNul();
            return true;
        case IpcReplyReader::State::tooLong:
            IPC_CLIENT_LOG(ERROR) << "IpcClient : reply longer than " << maxReplyBytes << " bytes!";
            close();
            return false;
        case IpcReplyReader::State::incomplete:
            break;
        }
    }
}

bool IpcClient::sendAndWait(const std::string& message, std::string& reply, int timeoutMs, const std::string& path)
{
    std::vector<uint8_t> bytes;
    // On a time-out, which still returns true, bytes stays empty, so reply becomes empty here.
    if (!sendAndWait(std::vector<uint8_t>(message.begin(), message.end()), bytes, timeoutMs, path))
        return false;
    reply.assign(bytes.begin(), bytes.end());
    return true;
}

// For a stream, a hang-up, an error, or end of stream seen by a peek counts as gone; data waiting
// does not. For a Unix address, the socket file is then checked: a missing path, a file that is
// not a socket, or a disallowed owner counts as gone. A TCP peer is judged only by its socket.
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
    // When no probe socket can be made, the peer is not treated as gone.
    if (probe < 0)
        return false;
    const bool refused = ::connect(probe, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0
        && errno == ECONNREFUSED;
    ::close(probe);
    return refused;
}

bool IpcClient::close()
{
    // Closing twice does nothing more; the result is always true.
    if (socketFd == -1)
        return true;
    IPC_CLIENT_LOG(INFO) << "IpcClient  :close socket:" << socketFd;
    ::close(socketFd);
    socketFd = -1;
    // A later socket starts with no fixed peer and with no memory of how the last reply ended.
    peerFixed = false;
    nulMayFollow = false;
    return true;
}
