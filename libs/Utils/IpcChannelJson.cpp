/*
 * Carries JSON messages between this process and a peer over an IpcClient and an IpcServer. Each
 * frame is a JSON object stamped with this side's client_id and ended by one zero byte. With an
 * own address, the server's handler onServerMessage parses requests, keeps CONNECT/DISCONNECT
 * back-channels in remoteClients and passes every other message to the registered handler. With a
 * remote address, the client handshakes with CONNECT; a failed stream send clears connected and
 * starts one reconnection loop on timer, which swaps in new streams until a handshake succeeds.
 * clientMutex guards the outgoing client, remoteClientsMutex the back-channel map, each peer's
 * mutex its stream, and handlerMutex the handler.
 */
#include "IpcChannelJson.h"

#include "IpcClient.h"
#include "IpcServer.h"
#include "JsonText.h"

#include <sys/socket.h>

#include <glog/logging.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>

// Logs at INFO only when verbose, prefixed with the channel name; with verbose false the streamed
// arguments are not evaluated.
#define IPC_CHANNEL_LOG LOG_IF(INFO, verbose) << "<" << name << "> "

using nlohmann::json;

namespace {

// The id getClientId returns when ownAddress is empty.
const char* const unknownClientId = "unknow";
// A thread's frame buffer keeps no more than this between messages.
constexpr size_t keptFrameBytes = 64 * 1024;
// A peer's own listener takes a connection at once or is not worth waiting for.
constexpr int backChannelConnectTimeoutMs = 500;

using Clock = std::chrono::steady_clock;

// Rounds up, so 0.2 ms left counts as 1 ms rather than 0. A deadline already passed gives 0, which
// attemptConnection treats as out of time.
int millisecondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// The reply form that CONNECT and DISCONNECT answer with; acceptsConnect looks for this type with
// the text "ok".
json stringResponse(const char* text)
{
    json reply;
    reply["message_type"] = "STRING_RESPONSE";
    reply["text"] = text;
    return reply;
}

} // namespace

// A non-blocking connect of a back-channel to a peer that sent CONNECT, run as a server task. The
// constructor starts the connect, and step advances it until it no longer waits. step then hands
// the client to addRemoteClient and frames the ok or fail answer into reply; false means still
// waiting.
struct IpcChannelJson::BackChannelConnect : IpcServerTask {
    BackChannelConnect(IpcChannelJson& channel, const std::string& clientId, std::unique_ptr<IpcClient> newClient)
        : channel(channel), clientId(clientId), client(std::move(newClient))
    {
        // The connect is bounded by backChannelConnectTimeoutMs, 500 ms.
        progress = client->beginConnect(backChannelConnectTimeoutMs);
    }
    // Once step has moved the client into the channel, these report no descriptor, no events and
    // no due time.
    int descriptor() const override { return client ? client->descriptor() : -1; }
    short events() const override { return client ? client->connectEvents() : 0; }
    Clock::time_point due() const override { return client ? client->connectDue() : Clock::time_point(); }
    bool step(std::vector<uint8_t>& reply) override
    {
        // A connect that already finished in the constructor skips continueConnect.
        if (progress == IpcClient::Progress::waiting)
            progress = client->continueConnect();
        if (progress == IpcClient::Progress::waiting)
            return false;
        // Any progress other than waiting and connected still registers the client, answered with
        // fail.
        json answer = channel.addRemoteClient(clientId, std::move(client), progress == IpcClient::Progress::connected);
        // frame throws on a string that is not valid UTF-8; reply is then left empty and the peer
        // gets no answer, but the task still counts as finished.
        try {
            reply = channel.frame(answer);
        } catch (const json::exception&) {
            reply.clear();
        }
        return true;
    }

    IpcChannelJson& channel;
    std::string clientId;
    std::unique_ptr<IpcClient> client;
    IpcClient::Progress progress;
};

// Starts the server and the client at once. For a stream remote, start's first connection attempt
// runs on this thread and can hold the constructor for about handshakeTimeoutMs.
IpcChannelJson::IpcChannelJson(const std::string& name, const std::string& ownAddress, int ownType,
                               const std::string& remoteAddress, int remoteType, bool verbose,
                               int reconnectIntervalMs, int handshakeTimeoutMs)
    : ownAddress(ownAddress),
      remoteAddress(remoteAddress),
      name(name),
      ownType(ownType),
      remoteType(remoteType),
      reconnectIntervalMs(reconnectIntervalMs),
      handshakeTimeoutMs(handshakeTimeoutMs),
      verbose(verbose)
{
    IPC_CHANNEL_LOG << "IpcChannelJson" << ": IpcChannel start!";
    start();
}

IpcChannelJson::~IpcChannelJson()
{
    IPC_CHANNEL_LOG << "~IpcChannelJson" << ": IpcChannel stop!";
    // Set first, so that try_re_connect and reconnectLater start no new loop from here on,
    // whichever thread calls them.
    closing = true;
    // The reconnection loop first: it uses the client, and it has ended when stop returns.
    timer.stop();
    if (server) {
        server->stop();
        // The server's handler runs onServerMessage on this object, so the server goes before any
        // member that handler touches.
        server.reset();
    }
    // A handler that wrote through this channel while the server was stopping may have started
    // another loop; with the server thread gone, nothing can start one any more.
    timer.stop();
    {
        std::lock_guard<std::mutex> lock(clientMutex);
        // Reset under the lock, so a writer still inside a send finishes before the stream is
        // destroyed.
        client.reset();
    }
    // The back-channels are moved out under the lock and destroyed at the end of the destructor.
    // Closing their streams therefore never happens while remoteClientsMutex is held.
    std::map<std::string, std::shared_ptr<RemoteClient>> peers;
    {
        std::lock_guard<std::mutex> lock(remoteClientsMutex);
        peers.swap(remoteClients);
    }
}

// Reuses an existing server and client, so a second call only starts the server again and retries
// the connection. The result is always true.
bool IpcChannelJson::start()
{
    if (!ownAddress.empty()) {
        IPC_CHANNEL_LOG << "start my server...";
        if (!server) {
            server = std::make_unique<IpcServer>(name, ownAddress, ownType, verbose);
            // The handler captures this, so the server must be stopped before the channel is
            // destroyed, which the destructor does.
            server->setHandler([this](const std::vector<uint8_t>& request, std::vector<uint8_t>& reply) {
                return onServerMessage(request, reply);
            });
        }
        server->start();
    }
    IPC_CHANNEL_LOG << "connect to server...";
    if (!remoteAddress.empty()) {
        {
            std::lock_guard<std::mutex> lock(clientMutex);
            if (!client)
                client = std::make_unique<IpcClient>(name, remoteAddress, remoteType, verbose);
        }
        try_re_connect();
    }
    return true;
}

void IpcChannelJson::setHandler(MessageHandler newHandler)
{
    std::lock_guard<std::mutex> lock(handlerMutex);
    handler = std::move(newHandler);
}

bool IpcChannelJson::isConnected() const
{
    return connected;
}

void IpcChannelJson::setConnected(bool value)
{
    connected = value;
}

// Read only when a reconnection loop starts, so a loop already running keeps the interval it was
// given.
void IpcChannelJson::setReconnectInterval(int intervalMs)
{
    reconnectIntervalMs = intervalMs;
}

// False when no own address was given, since then no server exists.
bool IpcChannelJson::startServer()
{
    return server ? server->start() : false;
}

// The own address doubles as the id. onServerMessage connects each back-channel to the client_id
// of a CONNECT, so peers reach this side through it.
std::string IpcChannelJson::getClientId() const
{
    return ownAddress.empty() ? unknownClientId : ownAddress;
}

// Adds client_id to the caller's message, which is why it takes a non-const reference. dump throws
// json::type_error on a string that is not valid UTF-8. The trailing zero byte ends the frame, and
// parseIpcMessage reads up to it.
std::vector<uint8_t> IpcChannelJson::frame(json& message) const
{
    message["client_id"] = getClientId();
    const std::string text = message.dump();
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

bool IpcChannelJson::write(json& message)
{
    return writeFrame(frame(message));
}

// The send happens under clientMutex, and reconnectLater runs after it is released, because the
// loop's attempts take clientMutex themselves. Only a failure while connected asks for a
// reconnection.
template <typename Bytes>
bool IpcChannelJson::writeFrame(const Bytes& bytes)
{
    bool sent = false;
    {
        std::lock_guard<std::mutex> lock(clientMutex);
        if (!client)
            return false;
        sent = client->send(bytes, "");
    }
    if (!sent && connected)
        reconnectLater();
    return sent;
}

bool IpcChannelJson::send(const std::string& type)
{
    json message;
    message["message_type"] = type;
    return write(message);
}

bool IpcChannelJson::sendString(const std::string& type, const std::string& text)
{
    if (verbose && !holdsPasswd(text))
        IPC_CHANNEL_LOG << "IpcChannelJson : write:" << type << " value:" << text;
    // The frame as the JSON object would serialise it, keys in their order, built straight into a
    // buffer that each thread keeps: a log line costs neither an object nor an allocation. A send
    // that logs can lead back here on the same thread (a log sink); that one gets a buffer of its own.
    thread_local std::string kept;
    thread_local bool keptInUse = false;
    std::string own;
    // A nested call on the same thread sees keptInUse and writes into own, so it cannot clear the
    // frame the outer call is still building.
    std::string& bytes = keptInUse ? own : kept;
    struct Claim {
        // owner is initialised before the constructor body sets keptInUse, so only the outermost
        // call owns kept and resets the flag.
        bool owner = !keptInUse;
        Claim() { keptInUse = true; }
        ~Claim()
        {
            if (!owner)
                return;
            // Shrinks kept after one large message; a 1 MB text would otherwise leave a megabyte
            // on each thread that sent it. Frames up to 64 KiB keep their capacity for reuse.
            if (kept.capacity() > keptFrameBytes)
                std::string().swap(kept);
            keptInUse = false;
        }
    } claim;
    bytes.clear();
    // frameString fails on invalid UTF-8 and leaves a partial frame in bytes; that frame is not
    // sent.
    if (frameString(type, text, bytes))
        return writeFrame(bytes);
    // Not valid UTF-8: the JSON library refuses it with its own error, as for any other message.
    json message;
    message["message_type"] = type;
    message["text"] = text;
    return write(message);
}

// Builds {"client_id":…,"message_type":…,"text":…} followed by a zero byte. The keys are in the
// sorted order in which nlohmann::json's default object dumps them, matching the fallback path in
// sendString.
bool IpcChannelJson::frameString(const std::string& type, const std::string& text, std::string& out) const
{
    const auto member = [&out](const char* key, const std::string& value) {
        out += key;
        return appendJsonString(out, value.data(), value.size());
    };
    if (!(member("{\"client_id\":", getClientId()) && member(",\"message_type\":", type)
          && member(",\"text\":", text)))
        return false;
    out += '}';
    out += '\0';
    return true;
}

// Sends count frames from one buffer through the client's datagram call and returns how many went
// out. A short count while connected asks for a reconnection.
size_t IpcChannelJson::writeFrames(const char* bytes, size_t begin, const size_t* ends, size_t count)
{
    size_t sent = 0;
    {
        std::lock_guard<std::mutex> lock(clientMutex);
        if (!client)
            return 0;
        sent = client->sendDatagrams(bytes, begin, ends, count);
    }
    if (sent < count && connected)
        reconnectLater();
    return sent;
}

// These overloads each build a fresh object and go through write. An overload carrying text can
// throw from frame when that text is not valid UTF-8.
bool IpcChannelJson::send(const std::string& type, const std::string& text, const std::string& text1)
{
    json message;
    message["message_type"] = type;
    message["text"] = text;
    message["text1"] = text1;
    return write(message);
}

bool IpcChannelJson::send(const std::string& type, int intvalue)
{
    json message;
    message["message_type"] = type;
    message["intvalue"] = intvalue;
    return write(message);
}

bool IpcChannelJson::send(const std::string& type, const std::string& text, int intvalue)
{
    json message;
    message["message_type"] = type;
    message["intvalue"] = intvalue;
    message["text"] = text;
    return write(message);
}

// The exchange and the parse both run under clientMutex, so no other caller's frame interleaves
// with this reply on the stream. A reply that does not parse closes the stream and is rethrown. A
// true return needs both ok and a non-empty answer.
bool IpcChannelJson::request(json& requestMessage, json& reply, int timeoutMs)
{
    const std::vector<uint8_t> bytes = frame(requestMessage);
    std::vector<uint8_t> answer;
    bool ok = false;
    bool streamLost = false;
    json parsed;
    std::exception_ptr unparsable;
    {
        std::lock_guard<std::mutex> lock(clientMutex);
        if (!client)
            return false;
        ok = client->sendAndWait(bytes, answer, timeoutMs, "");
        if (ok && !answer.empty()) {
            try {
                parsed = parseIpcMessage(answer);
            } catch (...) {
                // What follows on that stream cannot be trusted to begin a reply.
                unparsable = std::current_exception();
                client->close();
            }
        }
        // Read while still locked: sendAndWait, or the close above, may have dropped the stream
        // even when ok is true.
        streamLost = client->descriptor() < 0;
    }
    if ((!ok || streamLost) && connected)
        reconnectLater();
    // Rethrown only after the lock is released and reconnection has been asked for, so a bad reply
    // still leads to a fresh stream.
    if (unparsable)
        std::rethrow_exception(unparsable);
    if (!ok || answer.empty())
        return false;
    reply = std::move(parsed);
    return true;
}

// Returns a shared owner, so the peer stays alive while the caller uses it even if another thread
// removes it from the map meanwhile.
std::shared_ptr<IpcChannelJson::RemoteClient> IpcChannelJson::findRemoteClient(const std::string& clientId)
{
    std::lock_guard<std::mutex> lock(remoteClientsMutex);
    const auto found = remoteClients.find(clientId);
    return found == remoteClients.end() ? nullptr : found->second;
}

// Called after a failed exchange. It checks the stream under the peer's lock, then erases the map
// entry only when that entry is still this same peer.
void IpcChannelJson::dropIfGone(const std::string& clientId, const std::shared_ptr<RemoteClient>& peer)
{
    bool stalled = false;
    {
        std::lock_guard<std::mutex> lock(peer->mutex);
        // A peer that takes nothing would hold every later push for the whole time-out again.
        stalled = peer->client->sendStalled();
        if (!stalled && !peer->client->peerGone())
            return;
    }
    {
        std::lock_guard<std::mutex> lock(remoteClientsMutex);
        const auto found = remoteClients.find(clientId);
        // A CONNECT since then has put a new back-channel there, which stays.
        if (found == remoteClients.end() || found->second != peer)
            return;
        remoteClients.erase(found);
    }
    if (stalled)
        IPC_CHANNEL_LOG << "IpcChannelJson : remote client takes nothing, dropped: " << clientId;
    else
        IPC_CHANNEL_LOG << "IpcChannelJson : remote client gone: " << clientId;
}

// reopen stays set when the connect fails, so the next use tries again.
void IpcChannelJson::reopenIfClosed(RemoteClient& peer)
{
    if (peer.reopen && peer.client->connect(backChannelConnectTimeoutMs))
        peer.reopen = false;
}

// Holds the peer's mutex across the reopen and the send, so two senders to one peer do not
// interleave frames; sends to different peers run in parallel.
bool IpcChannelJson::sendToClient(json& message, const std::string& clientId)
{
    const auto peer = findRemoteClient(clientId);
    if (!peer)
        return false;
    const std::vector<uint8_t> bytes = frame(message);
    bool sent = false;
    {
        std::lock_guard<std::mutex> lock(peer->mutex);
        reopenIfClosed(*peer);
        sent = peer->client->send(bytes, "");
    }
    if (!sent)
        dropIfGone(clientId, peer);
    return sent;
}

// Unlike sendToClient, refuses while this channel's own outgoing connection is down. A failed
// exchange may drop the peer. A reply that does not parse closes the stream, marks it for
// reopening and is rethrown.
bool IpcChannelJson::requestFromClient(json& requestMessage, json& reply, int timeoutMs, const std::string& clientId)
{
    if (!connected)
        return false;
    const auto peer = findRemoteClient(clientId);
    if (!peer)
        return false;
    const std::vector<uint8_t> bytes = frame(requestMessage);
    std::vector<uint8_t> answer;
    bool ok = false;
    json parsed;
    std::exception_ptr unparsable;
    {
        std::lock_guard<std::mutex> lock(peer->mutex);
        reopenIfClosed(*peer);
        // Only a stream that was open before the exchange is marked for reopening.
        const bool wasOpen = peer->client->descriptor() >= 0;
        ok = peer->client->sendAndWait(bytes, answer, timeoutMs, "");
        if (ok && !answer.empty()) {
            try {
                parsed = parseIpcMessage(answer);
            } catch (...) {
                unparsable = std::current_exception();
                peer->client->close();
            }
        }
        // A stream that its exchange left out of step is connected again at its next use.
        peer->reopen = wasOpen && peer->client->descriptor() < 0;
    }
    if (!ok) {
        dropIfGone(clientId, peer);
        return false;
    }
    if (unparsable)
        std::rethrow_exception(unparsable);
    if (answer.empty())
        return false;
    reply = std::move(parsed);
    return true;
}

bool IpcChannelJson::connectHandshake()
{
    return handshake(handshakeTimeoutMs);
}

namespace {

json connectMessage(const std::string& clientId)
{
    json message;
    message["message_type"] = "CONNECT";
    message["client_id"] = clientId;
    message["gui"] = true;
    return message;
}

// Any other reply, including the text fail, counts as refused.
bool acceptsConnect(json& reply)
{
    return reply["message_type"] == "STRING_RESPONSE" && reply["text"] == "ok";
}

} // namespace

// A request that fails or times out returns false and leaves connected as it was; a refused reply
// clears it.
bool IpcChannelJson::handshake(int timeoutMs)
{
    json message = connectMessage(getClientId());
    json reply;
    if (!request(message, reply, timeoutMs))
        return false;
    const bool success = acceptsConnect(reply);
    connected = success;
    return success;
}

// Runs the CONNECT exchange on a candidate stream before that stream replaces the client. A reply
// that does not parse throws to attemptConnection. Success also needs the stream to be still open
// afterwards.
bool IpcChannelJson::handshakeOn(IpcClient& link, int timeoutMs)
{
    json message = connectMessage(getClientId());
    std::vector<uint8_t> answer;
    if (!link.sendAndWait(frame(message), answer, timeoutMs, "") || answer.empty())
        return false;
    json reply = parseIpcMessage(answer);
    return acceptsConnect(reply) && link.descriptor() >= 0;
}

// Connects and handshakes on a fresh stream outside clientMutex, then swaps it in. After the swap
// the old client sits in link and is destroyed on return.
bool IpcChannelJson::attemptConnection(bool closeFirst)
{
    // A server that never takes the connection costs the attempt's bound, not the connect's own.
    const auto deadline = Clock::now() + std::chrono::milliseconds(handshakeTimeoutMs);
    if (closeFirst) {
        std::lock_guard<std::mutex> lock(clientMutex);
        if (client)
            client->close();
    }
    // Callers meanwhile find the stream closed and fail at once instead of waiting for the handshake.
    auto link = std::make_unique<IpcClient>(name, remoteAddress, remoteType, verbose);
    if (!link->connect(handshakeTimeoutMs))
        return false;
    // Example: with handshakeTimeoutMs at 3000 and a connect that took 2800 ms, the handshake gets
    // 200 ms. A connect that used the whole bound leaves 0, and the attempt fails.
    const int left = millisecondsLeft(deadline);
    if (left <= 0)
        return false;
    bool greeted = false;
    try {
        greeted = handshakeOn(*link, left);
    } catch (const std::exception&) {
        // A handshake reply that does not parse counts as a failed attempt, and costs its stream.
        link->close();
    }
    // A stream whose CONNECT was refused still carries what is sent without a handshake.
    if (link->descriptor() >= 0) {
        std::lock_guard<std::mutex> lock(clientMutex);
        // The destructor has reset client, so the new stream is dropped rather than brought back.
        if (!client)
            return false;
        client.swap(link);
    }
    // connected follows the handshake, not the stream. A refused CONNECT still swaps its stream in
    // but reports failure, so the loop keeps trying.
    connected = greeted;
    return greeted;
}

// Clears connected and makes one attempt on the calling thread. A repeating reconnectTick is
// handed to the claimed timer only when that attempt fails; success releases the claim without a
// loop.
void IpcChannelJson::try_re_connect()
{
    connected = false;
    // A datagram remote has no connection to restore, and a closing channel starts nothing.
    if (remoteType != SOCK_STREAM || closing)
        return;
    {
        std::lock_guard<std::mutex> lock(clientMutex);
        if (!client)
            return;
    }
    // The claim makes the test and the start of the loop one step: two callers at once get one loop.
    if (!timer.claim())
        return;
    IPC_CHANNEL_LOG << "IpcChannelJson : reconnect to " << remoteAddress << " timerout. " << reconnectIntervalMs;

    if (attemptConnection(false)) {
        timer.release();
        return;
    }
    IPC_CHANNEL_LOG << "IpcChannelJson : IpcClient start reconnect to:" << remoteAddress;
    timer.setInterval([this] { reconnectTick(); }, reconnectIntervalMs);
}

// Like try_re_connect, except that the first attempt also runs inside the timer callback. A send
// that fails on a caller's or handler's thread therefore returns without waiting for a connect.
void IpcChannelJson::reconnectLater()
{
    connected = false;
    if (remoteType != SOCK_STREAM || closing)
        return;
    if (!timer.claim())
        return;
    IPC_CHANNEL_LOG << "IpcChannelJson : reconnect to " << remoteAddress << " timerout. " << reconnectIntervalMs;
    timer.setInterval(
        [this, first = true]() mutable {
            // first is per-loop state kept in the mutable lambda. The first call makes a plain
            // attempt without closing the client; later calls go through reconnectTick, which
            // closes it first.
            if (!first) {
                reconnectTick();
                return;
            }
            first = false;
            if (attemptConnection(false)) {
                timer.stop();
                return;
            }
            IPC_CHANNEL_LOG << "IpcChannelJson : IpcClient start reconnect to:" << remoteAddress;
        },
        reconnectIntervalMs, true);
}

// A failed tick leaves the timer running for the next interval; a success stops it.
void IpcChannelJson::reconnectTick()
{
    IPC_CHANNEL_LOG << "IpcChannelJson : IpcClient reconnecting to:" << remoteAddress;
    if (!attemptConnection(true))
        return;
    IPC_CHANNEL_LOG << "IpcChannelJson : IpcClient connected to:" << remoteAddress;
    timer.stop();
}

// Runs for each request the server hands over and returns the sender's client_id, or an empty
// string when the message is rejected before the id is read. replyBytes is left untouched whenever
// nothing is to be sent back.
std::string IpcChannelJson::onServerMessage(const std::vector<uint8_t>& requestBytes, std::vector<uint8_t>& replyBytes)
{
    json requestMessage;
    try {
        requestMessage = parseIpcMessage(requestBytes);
    } catch (const json::exception&) {
        IPC_CHANNEL_LOG << "IpcChannelJson : IpcServer message is invalid!";
        return {};
    }
    // A frame holding the JSON literal null parses but carries nothing.
    if (requestMessage.is_null()) {
        IPC_CHANNEL_LOG << "IpcChannelJson : IpcServer message is empty!";
        return {};
    }
    // A top-level array, number or string is rejected just like an object that lacks either
    // member.
    const auto typeMember = requestMessage.is_object() ? requestMessage.find("message_type") : requestMessage.end();
    const auto idMember = requestMessage.is_object() ? requestMessage.find("client_id") : requestMessage.end();
    if (typeMember == requestMessage.end() || idMember == requestMessage.end() || !typeMember->is_string()
        || !idMember->is_string()) {
        IPC_CHANNEL_LOG << "IpcChannelJson : IpcServer message is invalid!";
        return {};
    }
    const std::string type = typeMember->get<std::string>();
    const std::string clientId = idMember->get<std::string>();

    json reply;
    if (type == "CONNECT") {
        // Ids containing either of two marker words get a SOCK_STREAM back-channel and all others
        // SOCK_DGRAM. The id itself is the address that is connected to.
        const bool stream = clientId.find("sublime") != std::string::npos || clientId.find("vscode") != std::string::npos;
        auto peerClient = std::make_unique<IpcClient>(name, clientId, stream ? SOCK_STREAM : SOCK_DGRAM, true);
        if (!stream) {
            // A datagram back-channel needs no connect, so it is registered at once and answered
            // ok.
            reply = addRemoteClient(clientId, std::move(peerClient), true);
        } else {
            // The server's loop waits for the connect beside its other peers; called from anywhere
            // else, this call waits for it.
            std::unique_ptr<IpcServerTask> connecting
                = std::make_unique<BackChannelConnect>(*this, clientId, std::move(peerClient));
            // When step returns true, the connect has already ended and replyBytes holds its
            // answer. The early return skips the framing below, since replyBytes comes only from
            // the task.
            if (!connecting->step(replyBytes) && !(server && server->defer(connecting)))
                connecting->finish(replyBytes);
            return clientId;
        }
    } else if (type == "DISCONNECT") {
        // Moved out under the lock and released after it, so closing the stream never holds
        // remoteClientsMutex. An unknown id is still answered ok.
        std::shared_ptr<RemoteClient> removed;
        {
            std::lock_guard<std::mutex> lock(remoteClientsMutex);
            const auto found = remoteClients.find(clientId);
            if (found != remoteClients.end()) {
                removed = std::move(found->second);
                remoteClients.erase(found);
            }
        }
        removed.reset();
        reply = stringResponse("ok");
        IPC_CHANNEL_LOG << "IpcChannelJson : remote client disconnected: " << clientId;
    } else {
        // Copied under handlerMutex and called outside it, so setHandler does not wait for a
        // running handler, and a handler may itself call setHandler.
        MessageHandler serve;
        {
            std::lock_guard<std::mutex> lock(handlerMutex);
            serve = handler;
        }
        if (serve) {
            try {
                serve(&requestMessage, &reply);
            } catch (...) {
                // Whatever the handler does with a message, the server thread goes on.
                IPC_CHANNEL_LOG << "IpcChannelJson : message handler failed!";
                return clientId;
            }
        }
    }

    // Only an object can carry the answering channel's id; anything else goes unanswered.
    if (!reply.is_object() || reply.empty())
        return clientId;
    // frame throws on a string in the handler's reply that is not valid UTF-8; the request then
    // goes unanswered.
    try {
        replyBytes = frame(reply);
    } catch (const json::exception&) {
        replyBytes.clear();
    }
    return clientId;
}

// Registers a back-channel under clientId, replacing any earlier one for that id, and evicts the
// entry with the lowest serial once the map exceeds maxRemoteClients. Example with
// maxRemoteClients at 2 and peers A (serial 1) and B (serial 2): a CONNECT from C gets serial 3
// and A is dropped. A repeated CONNECT from B instead replaces B's entry with a new serial, so B
// counts as newest.
json IpcChannelJson::addRemoteClient(const std::string& clientId, std::unique_ptr<IpcClient> newClient, bool reached)
{
    auto peer = std::make_shared<RemoteClient>();
    peer->client = std::move(newClient);
    std::shared_ptr<RemoteClient> replaced;
    std::shared_ptr<RemoteClient> evicted;
    std::string oldestId;
    {
        std::lock_guard<std::mutex> lock(remoteClientsMutex);
        peer->serial = ++remoteClientSerial;
        std::shared_ptr<RemoteClient>& slot = remoteClients[clientId];
        replaced = std::move(slot);
        slot = std::move(peer);
        if (remoteClients.size() > maxRemoteClients) {
            // A vanished peer never sends DISCONNECT: beyond the cap the oldest back-channel goes.
            auto oldest = remoteClients.begin();
            // A linear scan is needed because the map is ordered by id, not by age, so begin() is
            // not necessarily the oldest.
            for (auto it = remoteClients.begin(); it != remoteClients.end(); ++it) {
                if (it->second->serial < oldest->second->serial)
                    oldest = it;
            }
            oldestId = oldest->first;
            evicted = std::move(oldest->second);
            remoteClients.erase(oldest);
        }
    }
    // The earlier back-channel closes as it is released here, or, when a caller is still
    // sending through it, as soon as that caller is done: the server thread never waits for one.
    replaced.reset();
    evicted.reset();
    IPC_CHANNEL_LOG << "IpcChannelJson : remote client connected: " << clientId;
    if (!oldestId.empty())
        IPC_CHANNEL_LOG << "IpcChannelJson : too many remote clients, dropped the oldest: " << oldestId;
    // The peer is registered even when its connect failed; the fail answer tells it so.
    return stringResponse(reached ? "ok" : "fail");
}

// Parses up to the first zero byte, or the whole buffer when there is none, so anything after the
// terminator is ignored. Empty or malformed text throws json::parse_error.
json parseIpcMessage(const std::vector<uint8_t>& bytes)
{
    const auto end = std::find(bytes.begin(), bytes.end(), uint8_t{0});
    return json::parse(bytes.begin(), end);
}
