#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The sending end of the local message channel: one socket towards one server address.
// Not synchronised: the owner uses one client from one thread at a time.
class IpcClient {
public:
    IpcClient(const std::string& name, const std::string& address, int socketType, bool verbose);
    ~IpcClient();

    IpcClient(const IpcClient&) = delete;
    IpcClient& operator=(const IpcClient&) = delete;

    static constexpr int defaultConnectTimeoutMs = 5000;
    // The longest reply a stream takes; a longer one fails its exchange.
    static constexpr size_t maxReplyBytes = 16u << 20;

    // Gives up, as a failed connect, once timeoutMs have passed without the server taking the
    // connection (a full queue, a port that drops the request); a negative time-out never gives up.
    bool connect(int timeoutMs);
    bool connect() { return connect(defaultConnectTimeoutMs); }

    // The same connect for an owner with a loop of its own, which it never holds: begin it, then go
    // on with it whenever descriptor() shows connectEvents() or connectDue() has come, until it has
    // ended. It fails, as connect does, once timeoutMs have passed.
    enum class Progress { connected, failed, waiting };
    Progress beginConnect(int timeoutMs);
    Progress continueConnect();
    short connectEvents() const { return connectWait.tcp ? POLLOUT : 0; }
    std::chrono::steady_clock::time_point connectDue() const { return connectWait.due; }

    // A stream send waits for its peer as long as the peer takes bytes; once it has taken none for
    // timeoutMs (defaultSendTimeoutMs), the send fails and closes the connection, so that no part
    // of a message passes for the whole. The send of sendAndWait is bounded by its time-out instead.
    static constexpr int defaultSendTimeoutMs = 500;
    void setSendTimeout(int timeoutMs) { sendTimeoutMs = std::max(timeoutMs, 0); }
    // Whether the last send failed that way, not for a time-out of sendAndWait: the peer takes nothing.
    bool sendStalled() const { return stalled; }

    // For datagrams a non-empty path replaces the address as destination; a stream ignores it. A
    // datagram that the receiver cannot take at once is not sent (false).
    bool send(const std::vector<uint8_t>& data, const std::string& path);
    bool send(const std::string& text, const std::string& path);
    // Datagrams to the address, end to end in bytes from begin, the i-th ending at ends[i]: as many
    // as the receiver takes at once, in order; returns how many went.
    size_t sendDatagrams(const char* bytes, size_t begin, const size_t* ends, size_t count);
    // Sends, then waits for one reply, both within timeoutMs: one datagram, or on a stream the bytes
    // up to and with the first NUL, however many receives they take (what follows the NUL in the
    // same receive is ignored); from a peer that sends no NUL, an object, array or string once it is
    // whole, or what came before the peer closed. A time-out is no failure: the result is true and
    // reply stays as it was. A stream left in the middle of a request or a reply (a time-out, a peer
    // that failed, a reply beyond maxReplyBytes) is closed, so that no reply ever answers another
    // request; the owner connects anew.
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
    using Clock = std::chrono::steady_clock;

    // Where connect goes: 0 and the address, the error that fails the connect before it began, or
    // -1 when it has failed already, logged and closed.
    int prepareConnect(sockaddr_storage& to, socklen_t& length, bool& tcp);
    // Checks the peer of a connect that ended with error (0: connected), logs, closes on failure.
    bool finishConnect(int error, bool tcp);
    Progress connectStep(int error);
    // A stream send is bounded by deadline when one is given, otherwise by sendTimeoutMs without
    // progress.
    bool sendBytes(const void* data, size_t size, const std::string& path,
                   std::optional<Clock::time_point> deadline = std::nullopt);
    bool sendDatagram(const void* data, size_t size, const std::string& path);
    // Runs transmit on the socket connected to the address, connecting it first when needed.
    template <typename Transmit>
    ssize_t sendToAddress(const sockaddr_un& target, Transmit transmit);
    bool sendStream(const void* data, size_t size, std::optional<Clock::time_point> deadline);

    // The connect under way in beginConnect and continueConnect.
    struct ConnectWait {
        sockaddr_storage to{};
        socklen_t length = 0;
        bool tcp = false;
        int flags = 0;
        Clock::time_point deadline;
        Clock::time_point due;
    } connectWait;
    int sendTimeoutMs = defaultSendTimeoutMs;
    bool stalled = false;

    int socketFd = -1;
    int socketType;
    std::string address;
    std::string name;
    bool verbose;
    // A datagram socket connected to `address`.
    bool peerFixed = false;
    // The last reply on this stream ended without its NUL, which may still come.
    bool nulMayFollow = false;
};
