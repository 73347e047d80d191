#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <deque>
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

    IpcServer(const IpcServer&) = delete;
    IpcServer& operator=(const IpcServer&) = delete;

    void setHandler(ServerHandler handler);
    // A datagram is served only when its sender runs as the same effective user or as root, so a
    // datagram server on a TCP port, whose senders cannot be known, does not start.
    bool start();
    // Never from inside the handler: it waits for the loop thread to end.
    void stop();

private:
    void threadMain();
    void run();
    bool bindUnix(int fd, const std::string& path);
    using Clock = std::chrono::steady_clock;

    // Reply bytes that a connection has not taken yet. They wait on that connection alone while the
    // loop serves the others; a connection that takes nothing of them for a second is closed, so
    // that no part of a reply passes for the whole.
    struct Outgoing {
        std::vector<uint8_t> bytes;
        size_t sent = 0;
        Clock::time_point deadline;
    };

    // What the log shows of one connection's requests. A message is judged whole, never by the part
    // of it that one receive holds: the lines of a message still arriving wait for its end.
    class MessageLog {
    public:
        enum class Verdict { clean, secret, open };

        // Adds text to the message still arriving; with `ends` that message is complete. Returns its
        // verdict, secret already while it goes on once a password has shown. Lines held for it go
        // to `released` when it ends clean.
        Verdict extend(const std::string& text, bool ends, std::vector<std::string>& released);
        // Passes a line of a message with that verdict to `out`, holds it, or drops it.
        void line(Verdict verdict, std::string text, std::vector<std::string>& out);
        // Nothing of the message still arriving is ever logged (its connection has gone).
        void reset();

    private:
        std::string partial;
        // It holds a password, or grew too long to be judged.
        bool partialSecret = false;
        std::vector<std::string> held;
        size_t heldBytes = 0;
    };

    // A request of a connection not handled yet, with the verdict of its message for the log.
    struct Request {
        std::string bytes;
        MessageLog::Verdict verdict;
    };

    void acceptConnection();
    bool serveConnection(int fd);
    bool handleWaiting(int fd);
    bool sendNow(int fd, const std::vector<uint8_t>& bytes, size_t& sent);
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
    // Loop thread only, by connection: the reply still on its way, the requests that wait for it and
    // what the log knows of the message still arriving; and the time until which accepting waits
    // for descriptors to free up.
    std::map<int, Outgoing> outgoing;
    std::map<int, std::deque<Request>> waiting;
    std::map<int, MessageLog> messageLogs;
    Clock::time_point acceptPausedUntil;
    bool onTcp = false;
    // Written by stop so that the loop does not sit out its whole wait.
    int wakeFd = -1;
    // The socket file this server bound, so that stop removes it and no later server's.
    bool boundFile = false;
    dev_t boundDevice = 0;
    ino_t boundInode = 0;
};

// Whether text (a message as received or as about to be sent) holds a "passwd" member; such a
// text never reaches a log.
bool holdsPasswd(const std::string& text);
