#pragma once

#include "IpcFrameReader.h"
#include "IpcMessageLog.h"
#include "IpcReplyQueue.h"

#include <poll.h>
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

// A reply that its handler cannot give at once, such as one that waits for a connect of its own.
// The loop waits for it beside everything else, so that it holds no other peer, and the stop ends
// it at once by destroying it.
class IpcServerTask {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~IpcServerTask() = default;
    // What the next step waits for: a descriptor (-1: none) and its poll events, and the moment by
    // which it is due whatever the descriptor does.
    virtual int descriptor() const = 0;
    virtual short events() const = 0;
    virtual Clock::time_point due() const = 0;
    // Goes on; true once the task has ended, with its reply (empty: none) in reply.
    virtual bool step(std::vector<uint8_t>& reply) = 0;

    // Runs the task to its end on the calling thread, for a caller without a loop.
    void finish(std::vector<uint8_t>& reply);
};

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
    // What all connections together may hold of requests still arriving; a connection whose request
    // would pass it is closed.
    static constexpr size_t maxUnfinishedBytes = 64u << 20;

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
    // From inside the handler only: the reply to the request being handled comes from task once it
    // has ended (a datagram reply to the address the handler returns), and a stream connection's
    // later requests wait for it. False, task left as it was, when called anywhere else.
    bool defer(std::unique_ptr<IpcServerTask>& task);

    // Bytes of requests still arriving that the server holds for all its connections.
    size_t unfinishedBytes() const { return unfinished.used(); }

private:
    int replyWait = 1000;

    void threadMain();
    void run();
    bool bindUnix(int fd, const std::string& path);
    using Clock = std::chrono::steady_clock;

    void acceptConnection();
    // Refusals of a flood of peers are logged one a second, the others counted.
    void logRefusal(const std::string& line);
    void reportRefusals();
    bool serveConnection(int fd);
    bool handleWaiting(int fd);
    // Calls the handler; false when it threw. A reply it deferred is left in task.
    bool callHandler(const ServerHandler& serve, const std::vector<uint8_t>& request, std::vector<uint8_t>& reply,
                     std::string& replyAddress, std::unique_ptr<IpcServerTask>& task);
    // Logs and sends the reply to a request of connection fd; false when the connection failed.
    bool reply(int fd, IpcMessageLog::Verdict verdict, std::vector<uint8_t> bytes);
    void sendDatagramReply(const std::vector<uint8_t>& reply, const std::string& replyAddress);
    // A task as the loop waits for it: its connection (stream) or serial (datagrams), and its entry
    // in the poll set, if it has a descriptor.
    struct TaskWait {
        uint64_t key;
        const IpcServerTask* task;
        size_t pollIndex;
    };
    // Adds the tasks to the poll set and lowers timeoutMs to the first one due.
    void waitForTasks(std::vector<pollfd>& waitSet, std::vector<TaskWait>& waits, int& timeoutMs) const;
    // Steps every task that is ready or due; connections that failed meanwhile go to gone.
    void stepTasks(const std::vector<pollfd>& waitSet, const std::vector<TaskWait>& waits, std::vector<int>& gone);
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
    IpcFrameBudget unfinished{maxUnfinishedBytes};
    std::map<int, IpcFrameReader> requestFrames;
    // Loop thread only: the deferred reply that a connection waits for, with its request's verdict,
    // and the deferred datagram replies with their addresses.
    struct StreamTask {
        std::unique_ptr<IpcServerTask> task;
        IpcMessageLog::Verdict verdict;
    };
    struct DatagramTask {
        std::unique_ptr<IpcServerTask> task;
        std::string replyAddress;
    };
    std::map<int, StreamTask> streamTasks;
    std::map<uint64_t, DatagramTask> datagramTasks;
    uint64_t datagramTaskSerial = 0;
    Clock::time_point refusalsQuietUntil;
    size_t refusalsUnlogged = 0;
    Clock::time_point acceptPausedUntil;
    bool onTcp = false;
    // Written by stop so that the loop does not sit out its whole wait.
    int wakeFd = -1;
    // The socket file this server bound, so that stop removes it and no later server's.
    bool boundFile = false;
    dev_t boundDevice = 0;
    ino_t boundInode = 0;
};
