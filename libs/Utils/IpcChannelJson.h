#pragma once

#include "IpcChannelRequests.h"
#include "Timer.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class IpcClient;
class IpcServer;

// Receives a request of a type the channel does not answer itself; the reply starts as null and
// stays null (no reply) or becomes an object.
using MessageHandler = std::function<void(nlohmann::json* request, nlohmann::json* reply)>;

// The product family's local message channel: an own server that answers CONNECT, DISCONNECT and
// hands other messages to the handler, and a client to one remote server, opened with a CONNECT
// handshake and reopened in the background when lost. A peer's back-channel goes with its
// DISCONNECT, when an exchange through it fails and the peer has gone for good or takes nothing,
// or as the oldest beyond maxRemoteClients.
class IpcChannelJson {
public:
    // The most back-channels one channel keeps: each holds a descriptor, and a peer that vanishes
    // never says so. Beyond it the oldest goes.
    static constexpr size_t maxRemoteClients = 256;

    static constexpr int defaultHandshakeTimeoutMs = 5000;

    // handshakeTimeoutMs bounds each connection attempt: the connect and the CONNECT exchange together.
    IpcChannelJson(const std::string& name, const std::string& ownAddress, int ownType,
                   const std::string& remoteAddress, int remoteType, bool verbose, int reconnectIntervalMs,
                   int handshakeTimeoutMs = defaultHandshakeTimeoutMs);
    ~IpcChannelJson();

    IpcChannelJson(const IpcChannelJson&) = delete;
    IpcChannelJson& operator=(const IpcChannelJson&) = delete;

    bool start();
    void setHandler(MessageHandler handler);
    bool isConnected() const;
    void setConnected(bool value);
    void setReconnectInterval(int intervalMs);
    bool startServer();
    std::string getClientId() const;

    bool write(nlohmann::json& message);
    bool send(const std::string& type);
    bool sendString(const std::string& type, const std::string& text);
    // Appends the frame that sendString sends: false, with out unusable, for text that is not UTF-8.
    bool frameString(const std::string& type, const std::string& text, std::string& out) const;
    // Sends frames made by frameString, end to end in bytes from begin, the i-th ending at ends[i],
    // as many as the remote server takes at once: returns how many went.
    size_t writeFrames(const char* bytes, size_t begin, const size_t* ends, size_t count);
    bool send(const std::string& type, const std::string& text, const std::string& text1);
    bool send(const std::string& type, int intvalue);
    bool send(const std::string& type, const std::string& text, int intvalue);
    bool request(nlohmann::json& request, nlohmann::json& reply, int timeoutMs);
    bool sendToClient(nlohmann::json& message, const std::string& clientId);
    bool requestFromClient(nlohmann::json& request, nlohmann::json& reply, int timeoutMs, const std::string& clientId);

    bool connectHandshake();
    void try_re_connect();
    std::string onServerMessage(const std::vector<uint8_t>& requestBytes, std::vector<uint8_t>& replyBytes);

    bool sendQueryStatus(const std::string& path);
    bool sendSublimeRun(const std::string& full, const std::string& cmd, const std::string& native);
    bool getMenuItems(const std::string& path, std::vector<std::map<std::string, std::string>>& records, bool bg);

private:
    // A back-channel and the lock that serialises its use between the server thread and callers.
    struct RemoteClient {
        std::mutex mutex;
        std::unique_ptr<IpcClient> client;
        // Order of the CONNECT that made it, so that the oldest goes first beyond the cap.
        uint64_t serial = 0;
        // Its stream was closed after a request timed out; the next use connects it again.
        bool reopen = false;
    };

    // Called with peer.mutex held.
    void reopenIfClosed(RemoteClient& peer);
    // The connect of a stream back-channel, which the server's loop waits for beside its other work.
    struct BackChannelConnect;
    // Keeps client as the back-channel of clientId once its connect has ended; the reply to CONNECT.
    nlohmann::json addRemoteClient(const std::string& clientId, std::unique_ptr<IpcClient> client, bool reached);

    void reconnectTick();
    // After a failed exchange: marks the channel disconnected and reconnects it on the loop's
    // thread, the first attempt at once, so that the caller returns within its own time.
    void reconnectLater();
    bool handshake(int timeoutMs);
    // The CONNECT exchange on a stream that is not `client` yet.
    bool handshakeOn(IpcClient& link, int timeoutMs);
    // One connect and handshake within handshakeTimeoutMs, on a new stream that replaces `client`
    // only once greeted; false also for a reply that does not parse.
    bool attemptConnection(bool closeFirst);
    std::shared_ptr<RemoteClient> findRemoteClient(const std::string& clientId);
    // After a failed exchange through peer: drops it when its peer has gone for good or took nothing.
    void dropIfGone(const std::string& clientId, const std::shared_ptr<RemoteClient>& peer);
    std::vector<uint8_t> frame(nlohmann::json& message) const;
    // Sends framed bytes to the remote server, reconnecting when that failed while connected.
    template <typename Bytes>
    bool writeFrame(const Bytes& bytes);

    std::unique_ptr<IpcServer> server;
    std::unique_ptr<IpcClient> client;
    std::map<std::string, std::shared_ptr<RemoteClient>> remoteClients;
    uint64_t remoteClientSerial = 0;
    std::string ownAddress;
    std::string remoteAddress;
    std::string name;
    MessageHandler handler;
    Timer timer;
    int ownType;
    int remoteType;
    std::atomic<int> reconnectIntervalMs;
    int handshakeTimeoutMs;
    std::atomic<bool> connected{false};
    bool verbose;
    // Set by the destructor: no reconnection loop starts any more.
    std::atomic<bool> closing{false};

    // Serialises every use of `client`: callers' writes and requests against the reconnection, which
    // holds it only to close or replace the stream, never for a handshake.
    std::mutex clientMutex;
    std::mutex remoteClientsMutex;
    std::mutex handlerMutex;
};

// Parses a received message or reply: up to its first NUL byte, or all of it without one.
nlohmann::json parseIpcMessage(const std::vector<uint8_t>& bytes);
