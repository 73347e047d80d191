#pragma once

#include "IpcFrameReader.h"
#include "IpcMessageLog.h"
#include "IpcReplyQueue.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Takes the request bytes, fills the reply bytes (left empty: no reply) and returns the Unix-domain
// address to which a datagram reply goes; a stream server answers on the connection.
using ServerHandler = std::function<std::string(const std::vector<uint8_t>& request, std::vector<uint8_t>& reply)>;

// The receiving end of the local message channel: one loop thread that receives requests on a
// Unix-domain path or a loopback TCP port, hands each one to the handler and sends its reply.
// A Unix-domain socket is reachable by its owner only, and a stream connection is served only when
// its peer runs as the same effective user (or as root, which only Unix-domain credentials can show).
class IpcServer {
public:
    IpcServer(const std::string& name, const std::string& address, int socketType, bool verbose);
    ~IpcServer();

    // The longest request a stream connection may send; a longer one closes the connection.
    static constexpr size_t maxRequestBytes = 1u << 20;

    IpcServer(const IpcServer&) = delete;
    IpcServer& operator=(const IpcServer&) = delete;

    void setHandler(ServerHandler handler);
    // How long a reply on its way may wait for its peer to take more of it before the connection
    // is closed (1000 ms); set before start.
    void setReplyWait(int milliseconds);
    // A datagram is served only when its sender runs as the same effective user or as root, so a
    // datagram server on a TCP port, whose senders cannot be known, does not start.
    bool start();
    // Never from inside the handler: it waits for the loop thread to end.
    void stop();

private:
    int replyWait = 1000;

    void threadMain();
    void run();
    bool bindUnix(int fd, const std::string& path);
    using Clock = std::chrono::steady_clock;

    void acceptConnection();
    bool serveConnection(int fd);
    bool handleWaiting(int fd);
    // Sends what the connection takes of its queued reply, and once it is out handles the requests
    // that waited for it; false when the connection failed.
    bool flush(int fd);
    void serveDatagram();
    std::shared_ptr<const ServerHandler> currentHandler();
    // Sleeps up to ms, cut short by stop.
    void pause(int ms);

    int socketType;
    int socketFd = -1;
    std::vector<int> clientFds;
    std::string address;
    std::string name;
    std::shared_ptr<const ServerHandler> handler;
    std::unique_ptr<std::thread> thread;
    std::atomic<bool> running{false};
    std::mutex fdMutex;
    bool verbose;

    std::mutex handlerMutex;
    // Loop thread only, by connection: the reply still on its way, the requests that wait for it,
    // the message still arriving and what the log knows of it; and the time until which accepting
    // waits for descriptors to free up.
    std::map<int, IpcReplyQueue> replies;
    std::map<int, IpcMessageLog> messageLogs;
    std::map<int, IpcFrameReader> requestFrames;
    Clock::time_point acceptPausedUntil;
    bool onTcp = false;
    // Written by stop so that the loop does not sit out its whole wait.
    int wakeFd = -1;
    // The socket file this server bound, so that stop removes it and no later server's.
    bool boundFile = false;
    dev_t boundDevice = 0;
    ino_t boundInode = 0;
};
