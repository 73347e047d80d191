/*
 * Exercises IpcChannelJson from both sides. RawPeer stands in as the remote server: it records
 * every frame and the raw bytes it receives, and answers as each test scripts it. The channel's
 * own server side is driven either through onServerMessage called directly or through sockets
 * connected to its own address. Groups of tests cover the handshake and the wire format of each
 * sender, back-channels opened by CONNECT messages, peers that stall or vanish, request and reply
 * framing, the reconnection loop, menu-item parsing, Timer, the fixed addresses and request
 * builders, logging of passwords, bad input, and races. Helpers such as TempDir, LogCapture,
 * StuckListener, framed, receive and waitUntil come from ipc_test_support.h, and each test builds
 * its own sockets under a fresh TempDir.
 */
#include "IpcChannelJson.h"
#include "IpcAddress.h"
#include "IpcClient.h"
#include "IpcServer.h"
#include "common.h"
#include "ipc_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <future>
#include <random>

using namespace ipctest;
using nlohmann::json;

// Defined in ipc_address_global.cpp and built during static initialisation, so
// IpcAddresses.WholeForTheConstantsOfOtherFiles can check that the fixed addresses were already
// complete at that point.
extern const std::string daemonAddressAtStart;

namespace {

using Records = std::vector<std::map<std::string, std::string>>;

// A plain remote server for a channel: records every message it receives (and the raw byte
// stream), answers CONNECT with `connectAnswer` (none when it is empty) and anything else with what
// `respond` returns. An answer holding the byte \x01 goes out in pieces that end there, each read by
// the channel before the next is sent.
class RawPeer {
public:
    using Responder = std::function<std::string(const json& message)>;

    // The listener is set up fully before the worker thread starts, so loop() reads a final value
    // of `listener`. On any bind or listen failure `listener` is -1, and the loop then only polls
    // accepted connections, of which there are none.
    explicit RawPeer(const std::string& address, Responder respond = {}) : respond(std::move(respond))
    {
        // The address form decides the transport: a TCP endpoint gives a loopback port to bind,
        // and anything else is treated as a Unix-domain path.
        const IpcEndpoint endpoint = classifyIpcAddress(address);
        int port = endpoint.port;
        if (endpoint.tcp) {
            listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int one = 1;
            // SO_REUSEADDR lets a port that freePort just handed out, or that an earlier test
            // closed, be bound again at once.
            setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
            sockaddr_in local = loopback(port);
            // A backlog of 16 is enough for the few connects any single test makes.
            if (bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 || listen(listener, 16) != 0) {
                close(listener);
                listener = -1;
            }
        } else {
            listener = listenUnix(address);
        }
        // The worker owns the socket loop from here until the destructor sets `stopping` and joins
        // it.
        worker = std::thread([this] { loop(); });
    }
    // The order matters. The flag is set first and the worker joined, and the loop notices the
    // flag within one 20 ms poll round. Only then are descriptors closed, so the loop never polls
    // a descriptor that was already closed by this thread.
    ~RawPeer()
    {
        stopping = true;
        worker.join();
        for (const int fd : connections)
            close(fd);
        if (listener >= 0)
            close(listener);
    }
    // False when bind or listen failed in the constructor; tests assert this before relying on the
    // peer.
    bool listening() const { return listener >= 0; }

    // Takes effect at the next CONNECT the loop handles. An empty text makes CONNECT go
    // unanswered, so a handshake waits until its own bound.
    void setConnectAnswer(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        connectAnswer = text;
    }
    // Returns a copy taken under the lock, so callers can iterate while the loop keeps appending.
    std::vector<json> messages()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }
    // Every received byte, NULs included, in arrival order across all connections. Tests compare
    // it with concatenated framed() texts.
    std::string stream()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return bytes;
    }
    // Counts received objects whose message_type equals `type`. Non-objects and discarded parse
    // results never match, because value() is only asked of objects.
    size_t count(const std::string& type)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::count_if(received.begin(), received.end(),
                             [&](const json& m) { return m.is_object() && m.value("message_type", "") == type; });
    }
    // Closes every accepted connection, as a server that goes away does.
    void dropConnections()
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const int fd : connections)
            close(fd);
        connections.clear();
    }

private:
    // Each round rebuilds the poll set from the listener plus a locked snapshot of `connections`.
    // That way connections accepted or dropped since the last round are seen, and the 20 ms poll
    // timeout bounds how long a stop request waits. `pending` keeps, per descriptor, the bytes
    // after the last NUL until the rest of the frame arrives.
    void loop()
    {
        std::map<int, std::string> pending;
        while (!stopping) {
            std::vector<pollfd> set;
            if (listener >= 0)
                set.push_back({listener, POLLIN, 0});
            {
                std::lock_guard<std::mutex> lock(mutex);
                for (const int fd : connections)
                    set.push_back({fd, POLLIN, 0});
            }
            // A timeout or poll error yields no events; the loop goes round again and rechecks
            // `stopping`.
            if (poll(set.data(), set.size(), 20) <= 0)
                continue;
            for (const pollfd& p : set) {
                if (!p.revents)
                    continue;
                if (p.fd == listener) {
                    // A failed accept is ignored, and the listener is polled again next round.
                    const int fd = accept(listener, nullptr, nullptr);
                    std::lock_guard<std::mutex> lock(mutex);
                    if (fd >= 0)
                        connections.push_back(fd);
                    continue;
                }
                char buffer[65536];
                // Up to 64 KiB per read; a frame spread over several reads is joined in `pending`.
                const ssize_t n = recv(p.fd, buffer, sizeof(buffer), 0);
                std::lock_guard<std::mutex> lock(mutex);
                // Zero or a negative count means the peer closed or the read failed. The
                // descriptor is removed from `connections` under the lock before closing, so the
                // next round no longer polls it.
                if (n <= 0) {
                    connections.erase(std::remove(connections.begin(), connections.end(), p.fd), connections.end());
                    close(p.fd);
                    continue;
                }
                // Raw bytes are kept before any parsing, so stream() shows exactly what went over
                // the wire.
                bytes.append(buffer, static_cast<size_t>(n));
                std::string& part = pending[p.fd];
                part.append(buffer, static_cast<size_t>(n));
                size_t end;
                // Each NUL ends one message. For example, "A\0B" yields message "A" and leaves "B"
                // pending until its NUL arrives.
                while ((end = part.find('\0')) != std::string::npos) {
                    const std::string text = part.substr(0, end);
                    part.erase(0, end + 1);
                    // Parsing with exceptions off gives a discarded value for bad text. That value
                    // is still recorded, so a count still sees one entry per frame.
                    const json message = json::parse(text, nullptr, false);
                    received.push_back(message);
                    std::string answer;
                    // CONNECT is answered from `connectAnswer`, and every other message from
                    // `respond`. With neither, the answer stays empty and nothing is sent.
                    if (message.is_object() && message.value("message_type", "") == "CONNECT") {
                        if (!connectAnswer.empty())
                            answer = framed("{\"message_type\":\"STRING_RESPONSE\",\"text\":\"" + connectAnswer + "\"}");
                    } else if (respond) {
                        answer = respond(message);
                    }
                    // The answer goes out in pieces cut at each \x01. After each piece the loop
                    // waits until the channel has read it, so a reply can be made to arrive over
                    // several receives. For example, "xx\x01yy\x01" followed by a frame of "zz"
                    // makes three sends. A failed send or wait abandons the rest.
                    for (const std::string& piece : split(answer, '\x01')) {
                        if (!sendAll(p.fd, piece) || !readByPeer(p.fd))
                            break;
                    }
                }
            }
        }
    }

    // Called on the loop thread while `mutex` is held, so it must not call back into this peer's
    // locked members.
    Responder respond;
    int listener = -1;
    // Written by the destructor and read by the loop thread without the mutex, hence atomic.
    std::atomic<bool> stopping{false};
    std::thread worker;
    std::mutex mutex;
    // Shared by the loop and dropConnections; every access is under `mutex`.
    std::vector<int> connections;
    std::vector<json> received;
    std::string bytes;
    // Starts as "ok", so a channel's handshake succeeds unless a test changes it.
    std::string connectAnswer = "ok";
};

// The exact CONNECT a channel sends when it has no own address: client id "unknow", and members in
// name order as json::dump writes an object.
const std::string connectFromUnknow = "{\"client_id\":\"unknow\",\"gui\":true,\"message_type\":\"CONNECT\"}";

// The channel's arguments here give an empty own address and type 0, so it has no server. The
// remote is a Unix stream path, and the final 100 is the reconnect interval.
TEST(IpcChannelHandshake, ConnectsWithUnknowWithoutAnOwnAddress)
{
    TempDir dir;
    RawPeer peer(dir.path("remote"));
    ASSERT_TRUE(peer.listening());
    IpcChannelJson channel("c", "", 0, dir.path("remote"), SOCK_STREAM, false, 100);
    EXPECT_TRUE(channel.isConnected()) << "the first handshake happens inside the constructor";
    // The whole stream is exactly one frame, so nothing but the handshake was sent during
    // construction.
    EXPECT_EQ(peer.stream(), framed(connectFromUnknow));
    EXPECT_EQ(channel.getClientId(), "unknow");
    // Without an own address there is nothing to listen on, so startServer reports failure.
    EXPECT_FALSE(channel.startServer()) << "no own address, no server";
}

// A decimal port string as the remote address selects TCP. With an own address given, that address
// becomes the client id in the handshake, even though its type here is SOCK_DGRAM.
TEST(IpcChannelHandshake, OverTcpWithAnOwnAddressAsClientId)
{
    TempDir dir;
    // freePort supplies a port for RawPeer to bind; the test asserts listening() in case the port
    // was taken meanwhile.
    const int port = freePort();
    RawPeer peer(std::to_string(port));
    ASSERT_TRUE(peer.listening());
    IpcChannelJson channel("c", dir.path("own"), SOCK_DGRAM, std::to_string(port), SOCK_STREAM, false, 100);
    EXPECT_TRUE(channel.isConnected());
    EXPECT_EQ(peer.stream(), framed("{\"client_id\":\"" + dir.path("own") + "\",\"gui\":true,\"message_type\":\"CONNECT\"}"));
}

// A remote server that never takes the connection, or takes it and never answers: the first
// attempt, connect and handshake together, ends within the handshake's bound.
struct SilentServerCase {
    const char* name;
    // Selects a TCP StuckListener instead of a Unix-domain one; it only matters when queueFull is
    // set.
    bool tcp;
    // True: a listener whose queue is already full, so the connect itself waits and times out.
    // False: a plain listener that is never accepted, so the connect completes through the backlog
    // but the CONNECT is never answered.
    bool queueFull;
};

// Lets gtest print the case by its name instead of dumping the struct's bytes.
void PrintTo(const SilentServerCase& c, std::ostream* out)
{
    *out << c.name;
}

class SilentServers : public ::testing::TestWithParam<SilentServerCase> {};

// The channel is built on its own thread, so a constructor that hangs shows up as a failed
// expectation instead of hanging the whole run.
TEST_P(SilentServers, TheConstructorReturnsWithinTheHandshakeBound)
{
    const SilentServerCase& c = GetParam();
    TempDir dir;
    LogCapture log;
    std::unique_ptr<IpcChannelJson> channel;
    std::unique_ptr<StuckListener> stuck;
    int listener = -1;
    std::string address = dir.path("remote");
    if (c.queueFull) {
        // Only this branch checks the connect-timeout log line; the never-answering listener fails
        // in the handshake instead.
        stuck = std::make_unique<StuckListener>(c.tcp, address);
        ASSERT_TRUE(stuck->ready());
        if (c.tcp)
            address = std::to_string(stuck->tcpPort());
    } else {
        // Never accepted: the kernel completes the connect from the backlog, so only the
        // handshake's bound ends the attempt.
        listener = listenUnix(address);
        ASSERT_GE(listener, 0);
    }
    std::atomic<bool> built{false};
    std::thread maker([&] {
        // Reconnect interval 50, and a further bound of 300 that this test expects the first
        // attempt to finish within.
        channel = std::make_unique<IpcChannelJson>("c", "", 0, address, SOCK_STREAM, true, 50, 300);
        built = true;
    });
    // A 3 s allowance for an attempt bounded at 300 ms leaves room for a slow or sanitized build.
    EXPECT_TRUE(waitUntil([&] { return built.load(); }, 3000)) << "the constructor still waits for the server";
    // Resetting before the join lets a connect still blocked on the full queue end, so the join
    // below cannot hang even if the expectation above failed.
    stuck.reset(); // lets a connect that still waits end
    maker.join();
    EXPECT_FALSE(channel->isConnected());
    if (c.queueFull) {
        // The expected failure text differs by transport. Only the Unix form names the address,
        // and it joins the message with ", error: ".
        const std::string failure = c.tcp ? "<c>IpcClient: Failed to connect to TCP server: Connection timed out"
                                          : "<c>IpcClient: Failed to connect to Unix socket server: " + address
                + ", error: Connection timed out";
        EXPECT_TRUE(log.has(failure)) << log.all();
    }
    // After the failed first attempt the constructor has started the background reconnect loop,
    // which logs this line once.
    EXPECT_TRUE(log.has("<c> IpcChannelJson : IpcClient start reconnect to:" + address)) << log.all();
    // The channel goes before the listener it may still be connecting to, so its loop stops while
    // the address is still bound.
    channel.reset();
    if (listener >= 0)
        close(listener);
}

INSTANTIATE_TEST_SUITE_P(Table, SilentServers,
                         ::testing::Values(SilentServerCase{"UnixQueueFull", false, true},
                                           SilentServerCase{"TcpQueueFull", true, true},
                                           SilentServerCase{"UnixNeverAnswers", false, false}),
                         [](const ::testing::TestParamInfo<SilentServerCase>& info) { return info.param.name; });

// `act` performs one send on a connected channel and returns its result. `expected` is the single
// JSON text that must follow the handshake on the wire.
struct WireCase {
    std::string name;
    std::function<bool(IpcChannelJson&)> act;
    std::string expected;
};

class SendersOnTheWire : public ::testing::TestWithParam<WireCase> {};

// The exact byte comparison checks several things at once: the JSON is compact with no spaces,
// members appear in name order, each message ends with exactly one NUL, and the channel's client
// id is filled in.
TEST_P(SendersOnTheWire, CompactSortedAndOneNul)
{
    TempDir dir;
    RawPeer peer(dir.path("remote"));
    IpcChannelJson channel("c", "", 0, dir.path("remote"), SOCK_STREAM, false, 100);
    ASSERT_TRUE(channel.isConnected());
    EXPECT_TRUE(GetParam().act(channel));
    const std::string expected = framed(connectFromUnknow) + framed(GetParam().expected);
    // Delivery to RawPeer is asynchronous, so the test first waits for enough bytes and only then
    // compares them exactly.
    ASSERT_TRUE(waitUntil([&] { return peer.stream().size() >= expected.size(); }));
    EXPECT_EQ(peer.stream(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SendersOnTheWire,
    ::testing::Values(
        WireCase{"type", [](IpcChannelJson& c) { return c.send("T"); }, R"({"client_id":"unknow","message_type":"T"})"},
        WireCase{"string", [](IpcChannelJson& c) { return c.sendString("T", "h\xc3\xa9llo \xe4\xb8\xad"); },
                 "{\"client_id\":\"unknow\",\"message_type\":\"T\",\"text\":\"h\xc3\xa9llo \xe4\xb8\xad\"}"},
        WireCase{"twoTexts", [](IpcChannelJson& c) { return c.send("T", "a", "b"); },
                 R"({"client_id":"unknow","message_type":"T","text":"a","text1":"b"})"},
        WireCase{"int", [](IpcChannelJson& c) { return c.send("T", -7); },
                 R"({"client_id":"unknow","intvalue":-7,"message_type":"T"})"},
        WireCase{"textAndInt", [](IpcChannelJson& c) { return c.send("T", std::string("x"), 5); },
                 R"({"client_id":"unknow","intvalue":5,"message_type":"T","text":"x"})"},
        WireCase{"clientIdReplaced",
                 [](IpcChannelJson& c) {
                     // The caller's "bogus" client_id is replaced by the channel's own, while
                     // other members such as zeta and alpha pass through unchanged.
                     json m = {{"zeta", 1}, {"client_id", "bogus"}, {"alpha", true}};
                     return c.write(m);
                 },
                 R"({"alpha":true,"client_id":"unknow","zeta":1})"},
        WireCase{"queryStatus", [](IpcChannelJson& c) { return c.sendQueryStatus("/repo/a b"); },
                 R"({"client_id":"unknow","gui":true,"message_type":"QUERY_STATUS_ASYNC","path":"/repo/a b"})"},
        WireCase{"sublimeRun", [](IpcChannelJson& c) { return c.sendSublimeRun("f", "c", "n"); },
                 R"({"client_id":"unknow","cmd":"c","full":"f","gui":true,"message_type":"SUBLIME_RUN","native":"n"})"}),
    [](const ::testing::TestParamInfo<WireCase>& info) { return info.param.name; });

// Bytes that are not UTF-8 make json's dump throw type_error 316 while the message is serialised.
// The channel lets that exception reach the caller instead of returning false.
TEST(IpcChannelWrite, InvalidUtf8RaisesTheLibraryError)
{
    TempDir dir;
    RawPeer peer(dir.path("remote"));
    IpcChannelJson channel("c", "", 0, dir.path("remote"), SOCK_STREAM, false, 100);
    try {
        // "\xff\xfe" can never start a valid UTF-8 sequence, so this case always triggers the
        // error.
        channel.sendString("T", "\xff\xfe");
        ADD_FAILURE() << "no exception";
    } catch (const json::type_error& error) {
        EXPECT_EQ(error.id, 316);
    }
}

// With an empty remote address, no call reaches a socket. Every send and request returns false,
// the handshake reports failure, and try_re_connect leaves the channel disconnected.
TEST(IpcChannelWrite, WithoutARemoteAddressNothingIsSent)
{
    IpcChannelJson channel("c", "", 0, "", SOCK_STREAM, false, 100);
    EXPECT_FALSE(channel.send("T"));
    json reply;
    json request = {{"message_type", "T"}};
    EXPECT_FALSE(channel.request(request, reply, 10));
    EXPECT_FALSE(channel.connectHandshake());
    // Must not start a loop that could connect somewhere, since there is no address to connect to.
    channel.try_re_connect();
    EXPECT_FALSE(channel.isConnected());
}

// ---- The server side: onServerMessage, called directly ----

struct ServerCase {
    std::string name;
    // Raw bytes handed to onServerMessage. They may hold a NUL, and the bytes after it are
    // ignored.
    std::string request;
    std::string reply;   // without the NUL; empty: no reply
    std::string address; // what a datagram server would answer to
};

class ServerMessages : public ::testing::TestWithParam<ServerCase> {};

// onServerMessage returns the client id of the request, which is the address a datagram server
// would answer to. Any reply is written, framed, into `reply`, and a rejected request leaves both
// the return value and the reply empty.
TEST_P(ServerMessages, ReplyAndAddress)
{
    TempDir dir;
    // The channel has an own stream address and no remote, so it acts purely as a server here.
    IpcChannelJson channel("s", dir.path("own"), SOCK_STREAM, "", 0, false, 100);
    const ServerCase& c = GetParam();
    std::vector<uint8_t> reply;
    const std::string address = channel.onServerMessage(std::vector<uint8_t>(c.request.begin(), c.request.end()), reply);
    std::string expected = c.reply;
    // The own path is known only once TempDir exists, so the table writes OWN and the test
    // substitutes the real path.
    const std::string marker = "OWN";
    if (const auto at = expected.find(marker); at != std::string::npos)
        expected.replace(at, marker.size(), dir.path("own"));
    // An empty expected reply means the buffer must stay empty; otherwise it must hold exactly one
    // framed reply.
    EXPECT_EQ(std::string(reply.begin(), reply.end()), expected.empty() ? "" : framed(expected));
    EXPECT_EQ(address, c.address);
}

// CONNECT from a plain datagram id is answered "ok" without any contact. The two id forms the
// channel connects to by stream are answered "fail" when nothing listens at the address.
// DISCONNECT of an unknown id is still "ok". Leading and trailing blanks before the NUL are
// accepted, but other text after the object is rejected. A request also needs both message_type
// and client_id as strings, or it gets no reply and an empty address.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerMessages,
    ::testing::Values(
        ServerCase{"connectDatagram", R"({"message_type":"CONNECT","client_id":"/nowhere/peer","gui":true})",
                   R"({"client_id":"OWN","message_type":"STRING_RESPONSE","text":"ok"})", "/nowhere/peer"},
        ServerCase{"connectVscodeNotListening", R"({"message_type":"CONNECT","client_id":"/nowhere/vscode.sock"})",
                   R"({"client_id":"OWN","message_type":"STRING_RESPONSE","text":"fail"})", "/nowhere/vscode.sock"},
        ServerCase{"connectSublimeNotListening", R"({"message_type":"CONNECT","client_id":"/nowhere/sublime"})",
                   R"({"client_id":"OWN","message_type":"STRING_RESPONSE","text":"fail"})", "/nowhere/sublime"},
        ServerCase{"disconnectUnknown", R"({"message_type":"DISCONNECT","client_id":"never"})",
                   R"({"client_id":"OWN","message_type":"STRING_RESPONSE","text":"ok"})", "never"},
        ServerCase{"bytesAfterNulIgnored", std::string(R"({"message_type":"DISCONNECT","client_id":"z"})") + '\0' + "junk",
                   R"({"client_id":"OWN","message_type":"STRING_RESPONSE","text":"ok"})", "z"},
        ServerCase{"blanksBeforeNul", std::string(" {\"message_type\":\"DISCONNECT\",\"client_id\":\"z\"} \n") + '\0',
                   R"({"client_id":"OWN","message_type":"STRING_RESPONSE","text":"ok"})", "z"},
        ServerCase{"otherTypeNoHandler", R"({"message_type":"X","client_id":"a"})", "", "a"},
        ServerCase{"null", "null", "", ""},
        ServerCase{"notJson", "{not json", "", ""},
        ServerCase{"empty", "", "", ""},
        ServerCase{"array", R"([{"message_type":"CONNECT","client_id":"a"}])", "", ""},
        ServerCase{"string", R"("CONNECT")", "", ""},
        ServerCase{"noKeys", "{}", "", ""},
        ServerCase{"noClientId", R"({"message_type":"CONNECT"})", "", ""},
        ServerCase{"noType", R"({"client_id":"a"})", "", ""},
        ServerCase{"typeNotText", R"({"message_type":1,"client_id":"a"})", "", ""},
        ServerCase{"idNotText", R"({"message_type":"CONNECT","client_id":["a"]})", "", ""},
        ServerCase{"invalidUtf8", "{\"message_type\":\"CONNECT\",\"client_id\":\"\xff\"}", "", ""},
        ServerCase{"trailingJunkBeforeNul", R"({"message_type":"CONNECT","client_id":"a"} x)", "", ""}),
    [](const ::testing::TestParamInfo<ServerCase>& info) { return info.param.name; });

// The text "null" parses to a JSON null, which is logged as an empty message and returns no
// address and no reply.
TEST(IpcChannelServer, NullMessageIsLoggedAsEmpty)
{
    TempDir dir;
    LogCapture log;
    // Built with the flag set to true; the start-up log lines checked below follow from that
    // construction.
    IpcChannelJson channel("s", dir.path("own"), SOCK_STREAM, "", 0, true, 100);
    std::vector<uint8_t> reply;
    EXPECT_EQ(channel.onServerMessage({'n', 'u', 'l', 'l'}, reply), "");
    EXPECT_TRUE(reply.empty());
    EXPECT_TRUE(log.has("<s> IpcChannelJson : IpcServer message is empty!")) << log.all();
    EXPECT_TRUE(log.has("<s> IpcChannelJson: IpcChannel start!"));
    EXPECT_TRUE(log.has("<s> start my server..."));
    EXPECT_TRUE(log.has("<s> connect to server..."));
}

struct HandlerCase {
    std::string name;
    std::function<void(json*, json*)> handler;
    std::string reply; // without NUL; OWN stands for the channel's own id
};

class HandlerReplies : public ::testing::TestWithParam<HandlerCase> {};

// The handler gets pointers to the parsed request and to a reply that starts null. Only a
// non-empty object reply is framed and sent. Its client_id is set to the channel's own even when
// the handler wrote another value. Exceptions of any type from the handler leave no reply, and so
// does a reply that cannot be serialised.
TEST_P(HandlerReplies, OnlyANonEmptyObjectIsSent)
{
    TempDir dir;
    IpcChannelJson channel("s", dir.path("own"), SOCK_STREAM, "", 0, false, 100);
    channel.setHandler(GetParam().handler);
    // With n = 3, the "object" case answers n + 1 = 4.
    const std::string request = R"({"message_type":"ASK","client_id":"peer","n":3})";
    std::vector<uint8_t> reply;
    // The returned address is the requester's client_id, whatever the handler did.
    EXPECT_EQ(channel.onServerMessage(std::vector<uint8_t>(request.begin(), request.end()), reply), "peer");
    std::string expected = GetParam().reply;
    if (const auto at = expected.find("OWN"); at != std::string::npos)
        expected.replace(at, 3, dir.path("own"));
    EXPECT_EQ(std::string(reply.begin(), reply.end()), expected.empty() ? "" : framed(expected));
}

INSTANTIATE_TEST_SUITE_P(
    Table, HandlerReplies,
    ::testing::Values(
        HandlerCase{"object",
                    [](json* request, json* reply) {
                        (*reply)["n"] = (*request)["n"].get<int>() + 1;
                        (*reply)["client_id"] = "peer";
                    },
                    R"({"client_id":"OWN","n":4})"},
        HandlerCase{"leftNull", [](json*, json*) {}, ""},
        HandlerCase{"emptyObject", [](json*, json* reply) { *reply = json::object(); }, ""},
        HandlerCase{"emptyArray", [](json*, json* reply) { *reply = json::array(); }, ""},
        HandlerCase{"array", [](json*, json* reply) { *reply = json::array({1, 2}); }, ""},
        HandlerCase{"scalar", [](json*, json* reply) { *reply = 5; }, ""},
        HandlerCase{"invalidUtf8", [](json*, json* reply) { (*reply)["text"] = "\xff"; }, ""},
        HandlerCase{"throwsStd", [](json*, json*) { throw std::runtime_error("no"); }, ""},
        HandlerCase{"throwsJson", [](json* request, json*) { (void)(*request)["n"].get<std::string>(); }, ""},
        HandlerCase{"throwsAnything", [](json*, json*) { throw 7; }, ""}),
    [](const ::testing::TestParamInfo<HandlerCase>& info) { return info.param.name; });

// ---- Back-channels through the real server ----

std::string ask(int fd, const std::string& message)
{
    if (!sendAll(fd, framed(message)))
        return "";
    return receive(fd, 3000);
}

// Builds the exact STRING_RESPONSE frame the server sends, members in name order. `id` is the
// server's own address and `text` is "ok" or "fail".
std::string okFrom(const std::string& id, const char* text = "ok")
{
    return framed("{\"client_id\":\"" + id + "\",\"message_type\":\"STRING_RESPONSE\",\"text\":\"" + text + "\"}");
}

// A datagram back-channel: once a peer announces its path with CONNECT, sendToClient reaches it as
// a datagram. Unknown ids are refused, and a request to the peer is refused while the channel has
// no remote connection.
TEST(IpcChannelBackChannels, DatagramPeer)
{
    TempDir dir;
    const std::string own = dir.path("own");
    const std::string peerPath = dir.path("peer");
    // Bound before the CONNECT so that the channel's datagrams have somewhere to land.
    const int peer = listenUnix(peerPath, SOCK_DGRAM);
    IpcChannelJson channel("s", own, SOCK_STREAM, "", 0, false, 100);
    const int fd = connectUnix(own);
    ASSERT_GE(fd, 0);
    // CONNECT from the path of a plain datagram socket is answered "ok", and the path is kept as a
    // back-channel.
    EXPECT_EQ(ask(fd, "{\"message_type\":\"CONNECT\",\"client_id\":\"" + peerPath + "\",\"gui\":true}"), okFrom(own));
    json hello = {{"message_type", "HELLO"}, {"client_id", "x"}};
    EXPECT_TRUE(channel.sendToClient(hello, peerPath));
    // The client_id "x" set by the caller is replaced by the server's own address on the way out.
    EXPECT_EQ(receive(peer, 3000), framed("{\"client_id\":\"" + own + "\",\"message_type\":\"HELLO\"}"));
    EXPECT_FALSE(channel.sendToClient(hello, "someone else"));
    json reply;
    // Refused even though the back-channel exists, because the channel itself has no connection to
    // a remote server.
    EXPECT_FALSE(channel.requestFromClient(hello, reply, 100, peerPath)) << "the channel itself is not connected";
    close(fd);
    close(peer);
}

// A stream back-channel's lifecycle. A CONNECT opens a connection to the peer's listener. A
// repeated CONNECT opens a new one and closes the old. DISCONNECT closes the current one and
// forgets the id.
TEST(IpcChannelBackChannels, StreamPeerReplacedAndDisconnected)
{
    TempDir dir;
    const std::string own = dir.path("own");
    const std::string vscode = dir.path("vscode.sock");
    // Listens at an id of the stream form, so the channel connects to it instead of sending
    // datagrams.
    const int listener = listenUnix(vscode);
    IpcChannelJson channel("s", own, SOCK_STREAM, "", 0, false, 100);
    const int fd = connectUnix(own);
    const std::string connect = "{\"message_type\":\"CONNECT\",\"client_id\":\"" + vscode + "\"}";

    EXPECT_EQ(ask(fd, connect), okFrom(own));
    // The channel's connect completes through the listener's backlog, so accepting after the reply
    // still finds the connection waiting.
    const int first = accept(listener, nullptr, nullptr);
    json hello = {{"message_type", "HELLO"}};
    EXPECT_TRUE(channel.sendToClient(hello, vscode));
    EXPECT_EQ(receive(first, 3000), framed("{\"client_id\":\"" + own + "\",\"message_type\":\"HELLO\"}"));

    EXPECT_EQ(ask(fd, connect), okFrom(own));
    const int second = accept(listener, nullptr, nullptr);
    // closedByPeer sees the first connection end within 3 s of the second CONNECT.
    EXPECT_TRUE(closedByPeer(first, 3000)) << "a repeated CONNECT closes the earlier back-channel";
    EXPECT_TRUE(channel.sendToClient(hello, vscode));
    // Only non-emptiness is checked; the exact frame was already checked on the first connection.
    EXPECT_NE(receive(second, 3000), "");

    EXPECT_EQ(ask(fd, "{\"message_type\":\"DISCONNECT\",\"client_id\":\"" + vscode + "\"}"), okFrom(own));
    EXPECT_TRUE(closedByPeer(second, 3000));
    // After DISCONNECT the id is unknown, so the push is refused without touching a socket.
    EXPECT_FALSE(channel.sendToClient(hello, vscode));
    for (const int f : {fd, first, second, listener})
        close(f);
}

// requestFromClient over a stream back-channel while the channel is also connected to a remote
// server. The reply is only the first frame, and the bytes after its NUL are not part of the
// result.
TEST(IpcChannelBackChannels, RequestFromAStreamPeerWhileConnected)
{
    TempDir dir;
    const std::string own = dir.path("own");
    RawPeer remote(dir.path("remote"));
    const std::string sublime = dir.path("sublime.sock");
    // The plugin answers {"answer": q*2}, followed by loose bytes after the NUL. With q = 21 the
    // reply is {"answer":42}.
    RawPeer plugin(sublime, [](const json& m) {
        return framed(json{{"answer", m.value("q", 0) * 2}}.dump()) + "trailing bytes";
    });
    IpcChannelJson channel("s", own, SOCK_STREAM, dir.path("remote"), SOCK_STREAM, false, 100);
    ASSERT_TRUE(channel.isConnected());
    const int fd = connectUnix(own);
    EXPECT_EQ(ask(fd, "{\"message_type\":\"CONNECT\",\"client_id\":\"" + sublime + "\"}"), okFrom(own));
    json request = {{"message_type", "Q"}, {"q", 21}};
    json reply;
    // `request` is changed by the call: its client_id is set to the channel's own address, as
    // checked below.
    ASSERT_TRUE(channel.requestFromClient(request, reply, 3000, sublime));
    EXPECT_EQ(reply, json({{"answer", 42}}));
    EXPECT_EQ(request["client_id"], own);
    // An id that never sent CONNECT has no back-channel, so the request fails at once.
    EXPECT_FALSE(channel.requestFromClient(request, reply, 100, "unknown peer"));
    close(fd);
}

// Counts the entries of /proc/self/fd, including the iterator's own descriptor. Both counts in a
// test include it, so the difference between them is exact.
size_t openDescriptors()
{
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                             std::filesystem::directory_iterator()));
}

// Announces more back-channels than IpcChannelJson::maxRemoteClients, from datagram ids whose
// sockets do not exist. Open descriptors must stay within the cap, the oldest announcements are
// evicted first, and each eviction is logged.
TEST(IpcChannelBackChannels, AtMostTheCapTheOldestGoingFirst)
{
    TempDir dir;
    const std::string own = dir.path("own");
    IpcChannelJson channel("s", own, SOCK_STREAM, "", 0, true, 100);
    const int fd = connectUnix(own);
    ASSERT_GE(fd, 0);
    // This first exchange makes the server accept `fd` before `before` is measured, so that
    // connection's descriptors are not counted against the cap.
    ASSERT_EQ(ask(fd, connectFromUnknow), okFrom(own)) << "the server's own descriptors come first";
    // Created after set-up, so it captures only the eviction lines.
    LogCapture log;
    const size_t before = openDescriptors();
    const size_t peers = IpcChannelJson::maxRemoteClients + 20;
    const auto id = [&](size_t i) { return dir.path("peer" + std::to_string(i)); };
    for (size_t i = 0; i < peers; ++i)
        ASSERT_EQ(ask(fd, "{\"message_type\":\"CONNECT\",\"client_id\":\"" + id(i) + "\"}"), okFrom(own)) << i;
    // With N = maxRemoteClients and N + 20 announcements, at most N of them may hold a descriptor
    // at the end.
    EXPECT_LE(openDescriptors(), before + IpcChannelJson::maxRemoteClients)
        << peers << " peers that announced themselves and vanished";

    // Both paths are bound only now; a send can succeed only if the channel still holds a
    // back-channel for that id.
    const int oldest = listenUnix(id(0), SOCK_DGRAM);
    const int newest = listenUnix(id(peers - 1), SOCK_DGRAM);
    json hello = {{"message_type", "HELLO"}};
    // id(0) was the first announced, so it was the first evicted.
    EXPECT_FALSE(channel.sendToClient(hello, id(0))) << "the oldest back-channel has gone";
    EXPECT_TRUE(channel.sendToClient(hello, id(peers - 1)));
    EXPECT_NE(receive(newest, 3000), "");
    EXPECT_TRUE(log.has("<s> IpcChannelJson : too many remote clients, dropped the oldest: " + id(0))) << log.all();
    // N + 20 announcements evict exactly 20, namely ids 0 to 19. So id(20) must never appear in an
    // eviction line.
    EXPECT_FALSE(log.has("dropped the oldest: " + id(20))) << "only as many as went beyond the cap";
    for (const int f : {fd, oldest, newest})
        close(f);
}

// A CONNECT naming a stream address that never accepts: the back-channel gives up soon, with a log
// line, and the server answers everyone else and stops meanwhile.
class UnreachableBackChannel : public ::testing::TestWithParam<bool> {};
// The parameter picks a TCP or a Unix-domain StuckListener as the target of the back-channel.
INSTANTIATE_TEST_SUITE_P(Transports, UnreachableBackChannel, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tcp" : "Unix"; });

// While one peer's back-channel connect stalls on a full queue, another peer must be answered at
// once. The stalled CONNECT must be answered "fail" with a logged timeout, and destroying the
// channel must not wait for a second stalled connect.
TEST_P(UnreachableBackChannel, FailsSoonWithoutHoldingTheServer)
{
    const bool tcp = GetParam();
    TempDir dir;
    LogCapture log;
    std::unique_ptr<IpcChannelJson> channel;
    // Goes first, whatever fails: a connect that still waits for it then ends.
    auto stuck = std::make_unique<StuckListener>(tcp, dir.path("vscode.sock"));
    ASSERT_TRUE(stuck->ready());
    // For TCP the id is the stuck port's number followed by the stream-peer name, which the
    // channel reads as a TCP back-channel. For Unix it is the stuck listener's own path.
    const std::string id = tcp ? std::to_string(stuck->tcpPort()) + "vscode" : dir.path("vscode.sock");
    const std::string own = dir.path("own");
    channel = std::make_unique<IpcChannelJson>("s", own, SOCK_STREAM, "", 0, false, 100);
    // Two separate connections, so the second peer's request competes with the stalled CONNECT on
    // a different descriptor.
    const int announcing = connectUnix(own);
    const int other = connectUnix(own);
    ASSERT_GE(other, 0);
    const std::string connect = "{\"message_type\":\"CONNECT\",\"client_id\":\"" + id + "\"}";
    ASSERT_TRUE(sendAll(announcing, framed(connect)));
    // Sent after the CONNECT, so an answer within ask's 3 s shows the server did not handle the
    // CONNECT's connect inline.
    EXPECT_EQ(ask(other, R"({"message_type":"DISCONNECT","client_id":"x"})"), okFrom(own))
        << "another peer is not answered while the back-channel connects";
    // The announcer gets "fail" once its back-channel's connect has timed out.
    EXPECT_EQ(receive(announcing, 3000), okFrom(own, "fail"));
    const std::string failure = tcp ? "<s>IpcClient: Failed to connect to TCP server: Connection timed out"
                                    : "<s>IpcClient: Failed to connect to Unix socket server: " + id
            + ", error: Connection timed out";
    EXPECT_TRUE(log.waitFor(failure)) << log.all();

    // Stopped while the next such connect is under way.
    const std::string attempt = tcp ? "<s>Using TCP socket with port: " : "<s>Using Unix domain socket: " + id;
    // A second CONNECT starts another connect to the same stuck listener.
    ASSERT_TRUE(sendAll(announcing, framed(connect)));
    // A count of two means the second connect attempt is under way before the stop begins.
    ASSERT_TRUE(waitUntil([&] { return log.count(attempt) == 2; })) << log.all();
    std::atomic<bool> stopped{false};
    // Destroyed on a helper thread, so a destructor that waits for the connect shows up as a
    // failed expectation, not a hang.
    std::thread stopper([&] {
        channel.reset();
        stopped = true;
    });
    EXPECT_TRUE(waitUntil([&] { return stopped.load(); }, 3000)) << "stopping waits for the back-channel's connect";
    // Released only after the timing check, then joined; the release ends any connect still
    // waiting so the join cannot block.
    stuck.reset();
    stopper.join();
    close(announcing);
    close(other);
}

// ---- Peers that would hold the server ----

int millisecondsUntil(std::chrono::steady_clock::time_point deadline)
{
    // Milliseconds left until the deadline, clamped at 0 once it has passed, so receive never gets
    // a negative wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max<int>(0, static_cast<int>(left.count()));
}

// Destroys the channel on a thread of its own; true when that was over within timeoutMs. The
// thread is joined in any case once `release` has run, which lets a stuck destruction end.
bool destroyedWithin(std::unique_ptr<IpcChannelJson>& channel, int timeoutMs, const std::function<void()>& release)
{
    std::atomic<bool> done{false};
    std::thread stopper([&] {
        channel.reset();
        done = true;
    });
    // The wait is bounded; past timeoutMs the destruction is counted as too slow even if it would
    // end later.
    const bool inTime = waitUntil([&] { return done.load(); }, timeoutMs);
    // Runs whether or not the destruction finished in time, so a destructor stuck on a socket is
    // freed before the join below.
    release();
    stopper.join();
    return inTime;
}

struct ConnectFloodCase {
    const char* name;
    // Where the back-channels are to go: a stuck listener on a TCP port, or on a Unix-domain path.
    bool tcpListener;
    // The type of the channel's own server: SOCK_STREAM, or SOCK_DGRAM for the datagram case.
    int serverType;
    // Stream servers: all CONNECTs in one write of one connection, or one connection each.
    bool oneWrite;
};

void PrintTo(const ConnectFloodCase& c, std::ostream* out)
{
    *out << c.name;
}

class ConnectFloods : public ::testing::TestWithParam<ConnectFloodCase> {};

// More CONNECTs than anyone would send, each naming a listener that never accepts: every one is
// answered "fail" once its own 500 ms have passed, and meanwhile other peers are answered and the
// stop ends at once. They used to hold the server one after another, 500 ms each: another peer's
// request and the stop waited about 8 s for 16 of them, so the 3 s allowed here are generous.
TEST_P(ConnectFloods, HoldNeitherOtherPeersNorTheStop)
{
    // Twenty CONNECTs, each naming the stuck listener. A datagram server gets them from one
    // socket, a stream server from one or many connections. The test then checks that another peer
    // is answered within 3 s, that each stream announcer gets "fail", and that a second round does
    // not hold up the stop.
    const ConnectFloodCase& c = GetParam();
    constexpr int flood = 20;
    const bool datagrams = c.serverType == SOCK_DGRAM;
    TempDir dir;
    LogCapture log;
    std::unique_ptr<IpcChannelJson> channel;
    // Goes before the channel whatever fails, so that connects still waiting for it end.
    auto stuck = std::make_unique<StuckListener>(c.tcpListener, dir.path("vscode.sock"));
    ASSERT_TRUE(stuck->ready());
    const std::string id = c.tcpListener ? std::to_string(stuck->tcpPort()) + "vscode" : dir.path("vscode.sock");
    // The log line each back-channel connect attempt writes; counting it tracks how many connects
    // have started.
    const std::string attempt = c.tcpListener ? "<s>Using TCP socket with port: " + std::to_string(stuck->tcpPort())
                                              : "<s>Using Unix domain socket: " + id;
    const std::string own = dir.path("own");
    // The channel must be created after `stuck`, so that it is destroyed first and its connects
    // can still be released by stuck.reset().
    channel = std::make_unique<IpcChannelJson>("s", own, c.serverType, "", 0, false, 100);
    const std::string connect = framed("{\"message_type\":\"CONNECT\",\"client_id\":\"" + id + "\"}");

    std::vector<int> announcers;
    // One announcing socket for a datagram server or a single burst, twenty stream connections
    // otherwise.
    for (int i = 0; i < (datagrams || c.oneWrite ? 1 : flood); ++i) {
        announcers.push_back(datagrams ? connectUnix(own, SOCK_DGRAM) : connectUnix(own));
        ASSERT_GE(announcers.back(), 0);
    }
    if (datagrams) {
        // The server's queue takes ten datagrams; the rest wait in the sender, for a while at most.
        const timeval wait{5, 0};
        // A 5 s send timeout keeps a datagram send blocked on a full server queue from hanging the
        // announcer thread for good.
        setsockopt(announcers[0], SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
    }
    // Returns false as soon as any send is short, which the test then reports through `announced`.
    const auto announce = [&] {
        if (c.oneWrite) {
            std::string burst;
            for (int i = 0; i < flood; ++i)
                burst += connect;
            return sendAll(announcers[0], burst);
        }
        for (int i = 0; i < flood; ++i) {
            const int fd = announcers[datagrams ? 0 : i];
            // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE
            // killing the test.
            if (::send(fd, connect.data(), connect.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(connect.size()))
                return false;
        }
        return true;
    };
    std::thread announcer;
    std::atomic<bool> announced{false};
    // The order matters: releasing the stuck listener ends the channel's connects, which lets
    // blocked announce sends finish. Then the announcer thread is joined and only then are its
    // sockets closed.
    const auto closeAll = [&] {
        stuck.reset();
        if (announcer.joinable())
            announcer.join();
        for (const int fd : announcers)
            close(fd);
    };
    // Runs on its own thread because sends into a full datagram queue block until the server
    // reads.
    announcer = std::thread([&] { announced = announce(); });
    // Waits until the first back-channel connect has begun, so the other peer below arrives while
    // the flood is pending.
    EXPECT_TRUE(log.waitFor(attempt)) << log.all();

    // Another peer, meanwhile.
    const int replies = datagrams ? listenUnix(dir.path("peer"), SOCK_DGRAM) : -1;
    // For a datagram server the other peer sends from an unbound socket. Its answer goes to the
    // client_id path bound as `replies`, which shows the server answers to the id, not to the
    // sender's address.
    const int other = datagrams ? socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0) : connectUnix(own);
    const std::string otherId = datagrams ? dir.path("peer") : "x";
    const std::string disconnect = framed("{\"message_type\":\"DISCONNECT\",\"client_id\":\"" + otherId + "\"}");
    // One 3 s deadline covers both the send and the wait for the answer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    if (datagrams) {
        // It waits for room in the server's queue behind the flood, within the same deadline.
        const timeval wait{3, 0};
        setsockopt(other, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
        sockaddr_un to = unixAddress(own);
        // Its result is not checked; a lost or timed-out send shows up as the missing answer
        // below.
        sendto(other, disconnect.data(), disconnect.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    } else {
        sendAll(other, disconnect);
    }
    // The other peer's DISCONNECT must be answered "ok" within the deadline, while the flood of
    // connects is still pending.
    EXPECT_EQ(receive(datagrams ? replies : other, millisecondsUntil(deadline)), okFrom(own))
        << "another peer is not answered while " << flood << " back-channels connect";
    if (!datagrams) {
        // Each CONNECT is answered when its own connect has ended; one connection's in turn.
        const size_t answered = c.oneWrite ? 1 : announcers.size();
        const std::string fail = okFrom(own, "fail");
        for (size_t i = 0; i < answered; ++i)
            EXPECT_EQ(receive(announcers[i], 3000).substr(0, fail.size()), fail) << "announcer " << i;
    }

    // Stopped while the next round of connects is under way.
    announcer.join();
    // Confirms the first round went out whole before a second one starts.
    EXPECT_TRUE(announced.load());
    const size_t started = log.count(attempt);
    announcer = std::thread([&] { announced = announce(); });
    // At least one new connect attempt has started, so the stop below overlaps the second round.
    EXPECT_TRUE(waitUntil([&] { return log.count(attempt) > started; })) << log.all();
    // closeAll runs after the timing check, ending the connects and the announcer, so the helper's
    // join cannot hang.
    EXPECT_TRUE(destroyedWithin(channel, 3000, closeAll)) << "the stop waits for back-channels to connect";
    close(other);
    if (replies >= 0)
        close(replies);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConnectFloods,
    ::testing::Values(ConnectFloodCase{"UnixInOneWrite", false, SOCK_STREAM, true},
                      ConnectFloodCase{"UnixOneConnectionEach", false, SOCK_STREAM, false},
                      ConnectFloodCase{"TcpOneConnectionEach", true, SOCK_STREAM, false},
                      ConnectFloodCase{"DatagramServer", false, SOCK_DGRAM, false}),
    [](const ::testing::TestParamInfo<ConnectFloodCase>& info) { return std::string(info.param.name); });

// A back-channel peer that took its connection and reads nothing: a push that it does not take
// soon fails, the back-channel goes with a log line, and the server answers everyone and stops
// at once. Pushes used to block for good once its socket buffer was full (a few hundred small
// ones), holding the pushing thread, and the whole server when the handler pushed.
class StalledBackChannels : public ::testing::TestWithParam<bool> {};
// Pushes come either from inside the server's handler, on the server thread, or from a separate
// thread.
INSTANTIATE_TEST_SUITE_P(Pushers, StalledBackChannels, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "FromTheHandler" : "FromAnotherThread";
                         });

// The peer accepts its back-channel and never reads. Pushes fill its socket buffer until one
// cannot be sent within its bound. That push alone fails, the back-channel is dropped with a log
// line, everyone else is still answered, and destruction is quick.
TEST_P(StalledBackChannels, AreDroppedWithoutHoldingAnyone)
{
    const bool fromHandler = GetParam();
    // An upper limit on the loop, far more 64-byte pushes than a socket buffer holds, so a failure
    // must come before the limit.
    constexpr int most = 20000;
    TempDir dir;
    LogCapture log;
    const std::string own = dir.path("own");
    const std::string vscode = dir.path("vscode.sock");
    // Accepted below but never read, so its receive buffer only fills up.
    const int listener = listenUnix(vscode);
    ASSERT_GE(listener, 0);
    auto channel = std::make_unique<IpcChannelJson>("s", own, SOCK_STREAM, "", 0, true, 100);
    std::atomic<int> pushed{0};
    std::atomic<int> failed{0};
    // Exactly one of the two counters grows per push, depending on sendToClient's result.
    const auto push = [&] {
        json message = {{"message_type", "PUSH"}, {"text", std::string(64, 'p')}};
        ++(channel->sendToClient(message, vscode) ? pushed : failed);
    };
    // With fromHandler, every PING triggers a push before the reply is written, so a stalled push
    // would hold the server thread itself.
    channel->setHandler([&](json*, json* reply) {
        if (fromHandler)
            push();
        *reply = {{"message_type", "PONG"}};
    });
    const int fd = connectUnix(own);
    ASSERT_EQ(ask(fd, "{\"message_type\":\"CONNECT\",\"client_id\":\"" + vscode + "\"}"), okFrom(own));
    // Kept open and unread; closing it through `release` is what frees a send still waiting on it.
    int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    // Idempotent: it closes the accepted side only once, and later calls do nothing.
    const auto release = [&] {
        // A send still blocked on the peer fails once the peer has gone.
        if (accepted >= 0)
            close(accepted);
        accepted = -1;
    };
    const std::string ping = R"({"message_type":"PING","client_id":"p"})";
    const std::string pong = framed("{\"client_id\":\"" + own + "\",\"message_type\":\"PONG\"}");

    std::thread pusher;
    std::atomic<bool> pusherDone{false};
    if (fromHandler) {
        // Stops at the first failed push. Every ping before it must still get its PONG, which
        // shows the handler's push never blocked the server beyond its bound.
        for (int i = 0; i < most && failed == 0; ++i) {
            const std::string answer = ask(fd, ping);
            EXPECT_EQ(answer, pong) << "ping " << i << " after " << pushed << " pushes";
            if (answer != pong)
                break;
        }
    } else {
        // The pusher runs until a push fails, and the test waits at most 5 s for that.
        pusher = std::thread([&] {
            for (int i = 0; i < most && failed == 0; ++i)
                push();
            pusherDone = true;
        });
        EXPECT_TRUE(waitUntil([&] { return pusherDone.load(); }, 5000))
            << "a push to a peer that takes nothing never ends; " << pushed << " pushes went";
    }
    // Exactly one failure: once the back-channel is dropped, the loops stop, because they check
    // `failed` before each round.
    EXPECT_EQ(failed.load(), 1) << pushed << " pushes went";
    EXPECT_TRUE(log.has("<s> IpcChannelJson : remote client takes nothing, dropped: " + vscode)) << log.all();
    const int other = connectUnix(own);
    EXPECT_EQ(ask(other, ping), pong) << "a fresh peer is answered";
    json message = {{"message_type", "PUSH"}};
    // Only checked when the drop happened; otherwise the earlier expectations have already
    // reported the failure.
    if (failed == 1) {
        EXPECT_FALSE(channel->sendToClient(message, vscode)) << "the back-channel has gone";
    }
    // The pusher may still be blocked in a send, so the peer is released first and only then is
    // the thread joined. The channel is never destroyed while the pusher still uses it.
    if (pusher.joinable()) {
        // Never destroyed under a caller's feet.
        release();
        pusher.join();
    }
    // release runs a second time inside destroyedWithin, where it is a no-op because `accepted` is
    // already -1.
    EXPECT_TRUE(destroyedWithin(channel, 3000, release)) << "the stop waits for a push";
    for (const int f : {fd, other, listener})
        close(f);
}

// A GUI that reads its back-channel steadily, though slower than a large push comes: it gets every
// push whole and stays. The wait of a push used to bound the whole message: such a push failed
// part-way after its 500 ms, and the GUI was dropped as one that takes nothing.
TEST(IpcChannelBackChannels, AReaderSlowerThanThePushGetsItWholeAndStays)
{
    // 2 << 20 bytes, a 2 MiB text.
    constexpr size_t large = 2u << 20;
    // At most this much each time, every 20 ms: the push takes over a second.
    constexpr size_t readAtOnce = 32 * 1024;
    // The GUI reads at most 32 KiB every 20 ms. That is about 64 reads for 2 MiB, or over a second
    // in all. The push must still arrive whole, followed by a small one, with no drop logged.
    TempDir dir;
    LogCapture log;
    const std::string own = dir.path("own");
    const std::string vscode = dir.path("vscode.sock");
    const int listener = listenUnix(vscode);
    ASSERT_GE(listener, 0);
    IpcChannelJson channel("s", own, SOCK_STREAM, "", 0, true, 100);
    const int fd = connectUnix(own);
    ASSERT_EQ(ask(fd, "{\"message_type\":\"CONNECT\",\"client_id\":\"" + vscode + "\"}"), okFrom(own));
    const int gui = accept(listener, nullptr, nullptr);
    ASSERT_GE(gui, 0);
    // Reads until two NULs have arrived, one per frame. Neither push's text contains a NUL, so the
    // count equals the number of frames. A 10 s poll limit stops a lost frame from hanging the
    // test.
    auto received = std::async(std::launch::async, [gui] {
        std::string got;
        std::vector<char> buffer(readAtOnce);
        for (long nuls = 0; nuls < 2;) {
            pollfd waitFor{gui, POLLIN, 0};
            if (poll(&waitFor, 1, 10000) != 1)
                break;
            const ssize_t n = recv(gui, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                break;
            got.append(buffer.data(), static_cast<size_t>(n));
            // Counts NULs only in the bytes this read returned, not in the rest of the buffer.
            nuls += std::count(buffer.begin(), buffer.begin() + n, '\0');
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return got;
    });
    json push = {{"message_type", "PUSH"}, {"text", std::string(large, 'p')}};
    json small = {{"message_type", "PUSH"}, {"text", "0123456789"}};
    // Expected to succeed even though the whole push takes longer than any single wait for buffer
    // room.
    EXPECT_TRUE(channel.sendToClient(push, vscode)) << "a push to a GUI that reads";
    EXPECT_TRUE(channel.sendToClient(small, vscode)) << "the push after it";
    const std::string got = received.get();
    const std::string expected = framed(push.dump()) + framed(small.dump());
    EXPECT_EQ(got.size(), expected.size());
    // On a mismatch, reports the first differing byte index instead of printing megabytes of text.
    EXPECT_TRUE(got == expected) << "the pushes differ from what was sent, first at byte "
                                 << std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first - got.begin();
    EXPECT_FALSE(log.has("IpcChannelJson : remote client takes nothing")) << log.all();
    for (const int f : {fd, gui, listener})
        close(f);
}

// A back-channel whose send fails: dropped when its peer is gone for good, kept otherwise.
struct VanishedCase {
    const char* name;
    // Stream peers use the stream id form; datagram peers use a plain path.
    bool stream;
    // What becomes of the peer after its CONNECT: 0 closed and its path removed, 1 closed with its
    // socket file left, 2 never listening (the back-channel's connect failed), its file left.
    int fate;
    // Whether a "remote client gone" line is expected after the failed send.
    bool dropped;
};

class VanishedPeers : public ::testing::TestWithParam<VanishedCase> {};

// Sets up each peer's fate after its CONNECT, then checks two things: a send to the peer fails,
// and the back-channel is dropped with a log line only in the cases marked `dropped`.
TEST_P(VanishedPeers, DroppedWhenTheAddressIsGone)
{
    const VanishedCase& c = GetParam();
    TempDir dir;
    const std::string own = dir.path("own");
    const std::string peerPath = dir.path(c.stream ? "vscode.sock" : "peer");
    int peer = -1;
    // Fate 2 binds the path without listening, so the channel's stream connect is refused and the
    // CONNECT is answered "fail".
    if (c.fate == 2) {
        peer = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = unixAddress(peerPath);
        ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    } else {
        peer = listenUnix(peerPath, c.stream ? SOCK_STREAM : SOCK_DGRAM);
    }
    ASSERT_GE(peer, 0);
    IpcChannelJson channel("s", own, SOCK_STREAM, "", 0, true, 100);
    const int fd = connectUnix(own);
    ASSERT_GE(fd, 0);
    const std::string connect = "{\"message_type\":\"CONNECT\",\"client_id\":\"" + peerPath + "\"}";
    ASSERT_EQ(ask(fd, connect), okFrom(own, c.fate == 2 ? "fail" : "ok"));
    // Accepting the stream back-channel gives an end to close, so the channel's side sees its peer
    // go.
    const int accepted = c.stream && c.fate != 2 ? accept(peer, nullptr, nullptr) : -1;

    // Created after set-up, so only the lines of the failed send are captured.
    LogCapture log;
    if (accepted >= 0)
        close(accepted);
    if (c.fate != 2) {
        close(peer);
        peer = -1;
    }
    // Fate 0 also removes the socket file; fate 1 leaves it on disk with nothing bound to it.
    if (c.fate == 0)
        unlink(peerPath.c_str());
    json hello = {{"message_type", "HELLO"}};
    EXPECT_FALSE(channel.sendToClient(hello, peerPath));
    // The expected log line depends on `dropped`: present for fates 0 and 1, absent for the stream
    // peer that never connected.
    EXPECT_EQ(log.has("<s> IpcChannelJson : remote client gone: " + peerPath), c.dropped) << log.all();

    // A dropped datagram id stays forgotten. A new socket bound at the same path gets nothing
    // until it sends CONNECT again.
    if (!c.stream && c.dropped) {
        // The same path bound anew: without a new CONNECT nothing goes there any more.
        unlink(peerPath.c_str());
        peer = listenUnix(peerPath, SOCK_DGRAM);
        EXPECT_FALSE(channel.sendToClient(hello, peerPath));
    }
    close(fd);
    if (peer >= 0)
        close(peer);
}

INSTANTIATE_TEST_SUITE_P(
    Table, VanishedPeers,
    ::testing::Values(VanishedCase{"DatagramPathRemoved", false, 0, true},
                      VanishedCase{"DatagramSocketFileLeftUnbound", false, 1, true},
                      VanishedCase{"StreamPeerClosedItsPathRemoved", true, 0, true},
                      VanishedCase{"StreamPeerClosedItsFileLeft", true, 1, true},
                      VanishedCase{"StreamNeverConnectedItsFileLeft", true, 2, false}),
    [](const ::testing::TestParamInfo<VanishedCase>& info) { return std::string(info.param.name); });

// A remote server that answered CONNECT and then stopped: it reads nothing more and takes no
// further connection, though the kernel still queues one.
class StoppedService {
public:
    // The worker waits up to 3 s for a single connection and shrinks that connection's receive
    // buffer to 64 KiB, so the channel's sends fill it quickly. It answers the handshake only if
    // the first read equals the "unknow" CONNECT frame exactly. It then keeps the descriptor and
    // never reads from it again.
    explicit StoppedService(bool tcp, const TempDir& dir) : tcp(tcp), path(dir.path("remote"))
    {
        listener = tcp ? listenTcp(port) : listenUnix(path);
        worker = std::thread([this] {
            pollfd waitFor{listener, POLLIN, 0};
            if (poll(&waitFor, 1, 3000) != 1)
                return;
            const int fd = accept(listener, nullptr, nullptr);
            // Its buffer stays as small as this, however much waits.
            const int small = 64 * 1024;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
            if (receive(fd, 3000) == framed(connectFromUnknow))
                sendAll(fd, framed(R"({"message_type":"STRING_RESPONSE","text":"ok"})"));
            // Atomic because the worker writes it while release() on the test thread may read it.
            connection = fd;
        });
    }
    // The connection is closed through release before the listener, which frees any send still
    // waiting on it.
    ~StoppedService()
    {
        release();
        close(listener);
    }
    // A TCP service is addressed by its port number as text, a Unix one by its path.
    std::string address() const { return tcp ? std::to_string(port) : path; }
    // Closes the connection: a send that still waits for it then fails.
    void release()
    {
        if (worker.joinable())
            worker.join();
        if (connection >= 0)
            close(connection);
        connection = -1;
    }

private:
    bool tcp;
    std::string path;
    int port = 0;
    int listener = -1;
    std::atomic<int> connection{-1};
    std::thread worker;
};

enum class Call { write, sendString, request };

struct StoppedServiceCase {
    const char* name;
    bool tcp;
    Call call;
    size_t bytes; // of each message
    // How many calls of the chosen kind the series makes in a row.
    int calls;
};

void PrintTo(const StoppedServiceCase& c, std::ostream* out)
{
    *out << c.name;
}

class StoppedServices : public ::testing::TestWithParam<StoppedServiceCase> {};

// Sends to a remote server that has stopped reading: the send that finds no room for a while (a
// request's within its own time-out) fails its call and costs the stream, the calls after it fail
// at once while the channel connects again in the background, and the channel goes at once. They
// used to block for good once the socket buffer was full, holding the client's lock, every other
// caller and the destructor.
TEST_P(StoppedServices, FailTheirCallsSoonAndHoldNoOne)
{
    const StoppedServiceCase& c = GetParam();
    TempDir dir;
    StoppedService service(c.tcp, dir);
    // Reconnect interval 50, and a further bound of 300.
    auto channel = std::make_unique<IpcChannelJson>("c", "", 0, service.address(), SOCK_STREAM, false, 50, 300);
    ASSERT_TRUE(channel->isConnected());
    const std::string text(c.bytes, 't');
    std::atomic<int> sent{0};
    std::atomic<int> failed{0};
    // Index of the first call that failed, or -1 while every call has succeeded.
    std::atomic<int> firstFailure{-1};
    auto series = std::async(std::launch::async, [&] {
        for (int i = 0; i < c.calls; ++i) {
            bool ok = false;
            if (c.call == Call::write) {
                json message = {{"message_type", "NOTE"}, {"text", text}};
                ok = channel->write(message);
            } else if (c.call == Call::sendString) {
                ok = channel->sendString("NOTE", text);
            } else {
                json message = {{"message_type", "ASK"}, {"text", text}};
                json reply;
                // The request's own 300 ms time-out, which bounds the wait for buffer room as well
                // as for a reply.
                ok = channel->request(message, reply, 300);
            }
            // `failed++ == 0` is true only for the first failure, so firstFailure holds its index.
            // For example, failures at calls 4 and 5 leave it at 4.
            if (ok)
                ++sent;
            else if (failed++ == 0)
                firstFailure = i;
        }
    });
    // Generous: making the messages alone takes seconds under ThreadSanitizer.
    const bool ended = series.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "still sending to a server that reads nothing after " << sent << " sends";
    // Frees the series' stuck send, so the get() below returns instead of hanging.
    if (!ended)
        service.release();
    series.get();
    // At least one call must fail, since the server never reads.
    EXPECT_GE(firstFailure.load(), 0) << "every send to a server that reads nothing succeeded";
    // Exactly the calls before the first failure succeeded, and none after it. For example, with 3
    // calls and the first failure at index 1, sent must be 1.
    EXPECT_EQ(sent.load(), std::max(firstFailure.load(), 0)) << "a send after the failed one succeeded";
    EXPECT_EQ(sent + failed, c.calls);
    // The failed send cost the stream, and with the service taking no new connection the channel
    // cannot be connected again.
    EXPECT_FALSE(channel->isConnected());
    // The channel must be destroyed within 3 s. If not, release() closes the service's connection
    // so the helper thread can end.
    EXPECT_TRUE(destroyedWithin(channel, 3000, [&] { service.release(); })) << "the stop waits for a send";
}

// The sizes are chosen to fill the 64 KiB receive buffer plus the sender's buffers: a few 1 MiB or
// 8 MiB messages, or 10000 small ones.
INSTANTIATE_TEST_SUITE_P(
    Table, StoppedServices,
    ::testing::Values(StoppedServiceCase{"UnixLargeWrites", false, Call::write, 1u << 20, 3},
                      StoppedServiceCase{"UnixManySmallStrings", false, Call::sendString, 2048, 10000},
                      StoppedServiceCase{"UnixLargeRequests", false, Call::request, 1u << 20, 3},
                      StoppedServiceCase{"TcpLargeStrings", true, Call::sendString, 8u << 20, 2},
                      StoppedServiceCase{"TcpManySmallStrings", true, Call::sendString, 2048, 10000}),
    [](const ::testing::TestParamInfo<StoppedServiceCase>& info) { return std::string(info.param.name); });

// ---- request and its replies ----

// Answers each request with "re" and its text; the "long" ones with more than a receive takes.
std::string echoReply(const json& m)
{
    // A request without text is echoed as "re": "".
    const std::string text = m.value("text", "");
    json reply = {{"re", text}};
    // 30000 bytes makes the reply larger than a single receive, as the comment above says.
    if (text == "long")
        reply["items"] = std::string(30000, 'i');
    return framed(reply.dump());
}

// Short and long requests are mixed with a reconnect interval of 20. Each request must get its own
// echo, the stream must stay connected, and the peer must see exactly one CONNECT over the whole
// run.
TEST(IpcChannelRequest, ALongReplyAnswersItsOwnRequestOnly)
{
    TempDir dir;
    RawPeer peer(dir.path("remote"), echoReply);
    IpcChannelJson channel("c", "", 0, dir.path("remote"), SOCK_STREAM, false, 20);
    ASSERT_TRUE(channel.isConnected());
    for (const std::string text : {"r1", "long", "r2", "r3", "long", "long", "r4"}) {
        json request = {{"message_type", "ASK"}, {"text", text}};
        json reply;
        bool answered = false;
        EXPECT_NO_THROW(answered = channel.request(request, reply, 3000)) << text;
        EXPECT_TRUE(answered) << text;
        EXPECT_EQ(reply.value("re", ""), text) << "the reply of another request";
        EXPECT_TRUE(channel.isConnected()) << "a whole reply keeps its stream";
    }
    EXPECT_EQ(peer.count("CONNECT"), 1u);
}

// A reply that is not one whole frame fails its own call, as a parse error where there is
// something to parse, and costs its stream: the next request gets its own reply.
struct BadReplyCase {
    const char* name;
    // Raw bytes RawPeer sends for the "bad" request; each \x01 marks where one send ends and the
    // next begins.
    std::string answer;
    // The request call is expected to throw json::parse_error, leaving `reply` untouched.
    bool throws;
    // The expected return value of request when it does not throw.
    bool ok;
};

void PrintTo(const BadReplyCase& c, std::ostream* out)
{
    *out << c.name;
}

class BadReplies : public ::testing::TestWithParam<BadReplyCase> {};

// Three rounds each make sure that one bad reply costs its stream, that the channel connects
// again, and that the next request then gets its own echo, not the remains of the bad one.
TEST_P(BadReplies, FailTheirCallAndTheNextRequestIsAnswered)
{
    const BadReplyCase& c = GetParam();
    TempDir dir;
    // Captures the case by reference; it stays valid because GetParam's object outlives `peer`.
    RawPeer peer(dir.path("remote"), [&c](const json& m) { return m.value("text", "") == "bad" ? c.answer : echoReply(m); });
    IpcChannelJson channel("c", "", 0, dir.path("remote"), SOCK_STREAM, false, 20);
    ASSERT_TRUE(channel.isConnected());
    for (int round = 0; round < 3; ++round) {
        // A sentinel value, so the test can tell whether a failed call wrote to `reply`.
        json reply = "untouched";
        json bad = {{"message_type", "ASK"}, {"text", "bad"}};
        if (c.throws) {
            EXPECT_THROW(channel.request(bad, reply, 300), json::parse_error);
            EXPECT_EQ(reply, "untouched");
        } else {
            EXPECT_EQ(channel.request(bad, reply, 300), c.ok);
        }
        // Waits for the reconnection that follows the bad reply, with 5 s allowed.
        ASSERT_TRUE(waitUntil([&] { return channel.isConnected(); }, 5000)) << "not connected again";
        json next = {{"message_type", "ASK"}, {"text", "next" + std::to_string(round)}};
        // The wrapped EXPECT_TRUE fails when the call returns false, and EXPECT_NO_THROW fails
        // when it throws.
        EXPECT_NO_THROW(EXPECT_TRUE(channel.request(next, reply, 3000)));
        EXPECT_EQ(reply, json({{"re", "next" + std::to_string(round)}}));
    }
}

// Cases that succeed: one object cut across sends and then ended by a NUL; loose bytes after a
// frame; and a complete object with no NUL, even when split inside a string. Cases that throw a
// parse error: garbage, a frame that stops partway through an object, an object followed by junk,
// and an empty frame. A bare number with no NUL fails without an exception.
INSTANTIATE_TEST_SUITE_P(
    Table, BadReplies,
    ::testing::Values(BadReplyCase{"Garbage", framed("}{ not json"), true, false},
                      BadReplyCase{"GarbageOverSeveralReceives", "xx\x01yy\x01" + framed("zz"), true, false},
                      BadReplyCase{"CutFrameThenMore", "{\"r\":" + framed("") + "{\"r\":2}", true, false},
                      BadReplyCase{"InTwoHalves", "{\"re\":\x01\"bad\"}" + framed(""), false, true},
                      BadReplyCase{"BytesAfterTheNul", framed("{\"re\":\"bad\"}") + "{\"more\":", false, true},
                      BadReplyCase{"ObjectWithoutNul", "{\"re\":\"bad\"}", false, true},
                      BadReplyCase{"ObjectWithoutNulInTwoHalves", "{\"re\":\x01\"b}a\\\"d\"}", false, true},
                      BadReplyCase{"ObjectWithoutNulThenGarbage", "{\"re\":\"bad\"}xx", true, false},
                      BadReplyCase{"NumberWithoutNul", "42", false, false},
                      BadReplyCase{"EmptyFrame", framed(""), true, false}),
    [](const ::testing::TestParamInfo<BadReplyCase>& info) { return info.param.name; });

TEST(IpcChannelRequest, TimeOutWithoutAReply)
{
    TempDir dir;
    // "silent" requests get no answer at all, so only the time-out can end them.
    RawPeer peer(dir.path("remote"), [](const json& m) { return m.value("text", "") == "silent" ? "" : echoReply(m); });
    IpcChannelJson channel("c", "", 0, dir.path("remote"), SOCK_STREAM, false, 20);
    ASSERT_TRUE(channel.isConnected());
    json reply = "untouched";
    json request = {{"message_type", "R"}, {"text", "silent"}};
    // Returns false after 100 ms, leaving the caller's reply unchanged.
    EXPECT_FALSE(channel.request(request, reply, 100)) << "no reply within the time-out";
    EXPECT_EQ(reply, "untouched");
    // A time-out costs the stream like a bad reply does; the channel must connect again in the
    // background.
    EXPECT_TRUE(waitUntil([&] { return channel.isConnected(); })) << "connected again after the time-out";
    request["text"] = "then";
    EXPECT_TRUE(channel.request(request, reply, 3000));
    EXPECT_EQ(reply, json({{"re", "then"}}));
}

// A request's time-out bounds the call: the reconnection after it runs on the loop's thread, and
// its handshake holds no other caller.
TEST(IpcChannelRequest, ACallTakesItsOwnTimeOutWhileTheReconnectionWaits)
{
    TempDir dir;
    RawPeer peer(dir.path("remote"), [](const json& m) { return m.value("text", "") == "hang" ? "" : echoReply(m); });
    // Reconnect interval 20 and a further bound of 3000, which this test treats as the time a
    // handshake may wait for its answer.
    IpcChannelJson channel("c", "", 0, dir.path("remote"), SOCK_STREAM, false, 20, 3000);
    ASSERT_TRUE(channel.isConnected());
    // From here the server hangs on every CONNECT.
    peer.setConnectAnswer("");
    // Each call must end within 1.5 s, well under the 3 s handshake bound.
    const auto within = [](std::future<bool>& call) {
        return call.wait_for(std::chrono::milliseconds(1500)) == std::future_status::ready;
    };
    json hang = {{"message_type", "ASK"}, {"text", "hang"}};
    json reply;
    // Times out after 300 ms, which starts a reconnection whose CONNECT will not be answered.
    auto first = std::async(std::launch::async, [&] { return channel.request(hang, reply, 300); });
    // The call returning within 1.5 s shows the hanging handshake does not run inside it.
    ASSERT_TRUE(within(first)) << "the reconnection ran inside the call";
    EXPECT_FALSE(first.get());
    // A second CONNECT shows the reconnection's handshake is under way.
    ASSERT_TRUE(waitUntil([&] { return peer.count("CONNECT") >= 2; })) << "no reconnection";
    // The handshake waits for its answer meanwhile.
    auto write = std::async(std::launch::async, [&] { return channel.send("NOTE"); });
    // Returns within the limit; its result is not checked, only that it did not wait for the
    // handshake.
    EXPECT_TRUE(within(write)) << "a write waited for the handshake";
    json other = {{"message_type", "ASK"}, {"text", "other"}};
    json otherReply;
    auto second = std::async(std::launch::async, [&] { return channel.request(other, otherReply, 300); });
    EXPECT_TRUE(within(second)) << "a request waited for the handshake";
    // Fails, since the channel is not connected while its handshake is pending.
    EXPECT_FALSE(second.get());
    peer.setConnectAnswer("ok");
    // The pending handshake must first reach its 3 s bound and retry, hence the 10 s allowance.
    EXPECT_TRUE(waitUntil([&] { return channel.isConnected(); }, 10000));
    EXPECT_TRUE(channel.request(other, otherReply, 3000));
    EXPECT_EQ(otherReply, json({{"re", "other"}}));
}

// A reply that comes after its request timed out, through the remote server or a back-channel:
// the next request gets its own reply, never that one.
class LateReplies : public ::testing::TestWithParam<bool> {};
// The late reply comes either through the remote server or through a stream back-channel.
INSTANTIATE_TEST_SUITE_P(RemoteAndBackChannel, LateReplies, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "BackChannel" : "Remote"; });

TEST_P(LateReplies, NeverAnswerTheNextRequest)
{
    const bool backChannel = GetParam();
    TempDir dir;
    // Delays only the "first" reply, by 200 ms, so it arrives after that request's 50 ms time-out.
    const auto slowWithFirst = [](const json& m) {
        const std::string text = m.value("text", "");
        if (text == "first")
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return framed(json{{"re", text}}.dump());
    };
    const std::string sublime = dir.path("sublime.sock");
    // In the back-channel case the remote server answers only CONNECT, so the test relies on the
    // channel being connected rather than on the remote's replies.
    RawPeer remote(dir.path("remote"), backChannel ? RawPeer::Responder() : slowWithFirst);
    RawPeer plugin(sublime, slowWithFirst);
    // Both an own address, so the back-channel can be announced, and a remote, so request has a
    // stream to use.
    IpcChannelJson channel("c", dir.path("own"), SOCK_STREAM, dir.path("remote"), SOCK_STREAM, false, 20);
    ASSERT_TRUE(channel.isConnected());
    const int fd = connectUnix(dir.path("own"));
    // Registers the plugin's stream id as a back-channel before any requestFromClient.
    if (backChannel) {
        ASSERT_EQ(ask(fd, "{\"message_type\":\"CONNECT\",\"client_id\":\"" + sublime + "\"}"),
                  okFrom(dir.path("own")));
    }
    // The same exchange goes either to the remote server or to the back-channel, depending on the
    // parameter.
    const auto exchange = [&](const std::string& text, json& reply, int timeoutMs) {
        json request = {{"message_type", "ASK"}, {"text", text}};
        return backChannel ? channel.requestFromClient(request, reply, timeoutMs, sublime)
                           : channel.request(request, reply, timeoutMs);
    };
    json reply = "untouched";
    // Fails after 50 ms, while the 200 ms late reply is still on its way.
    EXPECT_FALSE(exchange("first", reply, 50));
    EXPECT_EQ(reply, "untouched");
    // The late reply is on its way meanwhile.
    ASSERT_TRUE(waitUntil([&] { return channel.isConnected(); }));
    // Must get "second", not the late "first", which the lost stream or the discarded bytes must
    // never deliver.
    EXPECT_TRUE(exchange("second", reply, 3000));
    EXPECT_EQ(reply, json({{"re", "second"}}));
    EXPECT_TRUE(exchange("third", reply, 3000));
    EXPECT_EQ(reply, json({{"re", "third"}}));
    close(fd);
}

// ---- Reconnection ----

TEST(IpcChannelReconnect, HandshakeAnsweredFailKeepsTheLoopGoing)
{
    TempDir dir;
    RawPeer peer(dir.path("remote"));
    // Every handshake is refused until the test sets "ok".
    peer.setConnectAnswer("fail");
    IpcChannelJson channel("c", "", 0, dir.path("remote"), SOCK_STREAM, false, 30);
    EXPECT_FALSE(channel.isConnected());
    // Three or more CONNECTs show the loop keeps retrying after being refused.
    ASSERT_TRUE(waitUntil([&] { return peer.count("CONNECT") >= 3; })) << "the loop stopped after a refusal";
    EXPECT_FALSE(channel.isConnected());
    peer.setConnectAnswer("ok");
    EXPECT_TRUE(waitUntil([&] { return channel.isConnected(); }));
    // With an interval of 30 ms, a loop still running would send about three more CONNECTs in 100
    // ms. An unchanged count shows it ended once connected.
    const size_t attempts = peer.count("CONNECT");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(peer.count("CONNECT"), attempts) << "the loop ends once connected";
}

TEST(IpcChannelReconnect, ServerThatGoesAwayAndComesBack)
{
    TempDir dir;
    const std::string address = dir.path("remote");
    std::atomic<int> served{0};
    // A real IpcChannelJson plays the server, so both ends of the exchange are the library.
    auto server = std::make_unique<IpcChannelJson>("s", address, SOCK_STREAM, "", 0, false, 100);
    IpcChannelJson channel("c", "", 0, address, SOCK_STREAM, false, 40);
    ASSERT_TRUE(channel.isConnected());
    // The server's stream is gone, but the client learns this only through a failing send.
    server.reset();
    bool failed = false;
    // Up to 100 sends 2 ms apart. The first ones may still succeed into the socket buffer before
    // the closed connection shows.
    for (int i = 0; i < 100 && !failed; ++i) {
        failed = !channel.send("PING");
        if (!failed)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(failed) << "sends to a vanished server kept succeeding";
    EXPECT_FALSE(channel.isConnected());

    // A new server at the same path; the client's reconnect loop must find it without any call
    // from the test.
    server = std::make_unique<IpcChannelJson>("s", address, SOCK_STREAM, "", 0, false, 100);
    server->setHandler([&](json* request, json*) {
        if ((*request)["message_type"] == "PING")
            ++served;
    });
    // Connected again through the loop's own retries.
    ASSERT_TRUE(waitUntil([&] { return channel.isConnected(); })) << "the loop did not reach the new server";
    EXPECT_TRUE(channel.send("PING"));
    // Exactly one PING reaches the new server, namely the one sent after the reconnection.
    EXPECT_TRUE(waitUntil([&] { return served.load() == 1; }));
}

TEST(IpcChannelReconnect, OverTcpAfterTheServerRestarts)
{
    // The same port string is the server's own address and the client's remote, so both sides use
    // TCP.
    const std::string port = std::to_string(freePort());
    auto server = std::make_unique<IpcChannelJson>("s", port, SOCK_STREAM, "", 0, false, 100);
    IpcChannelJson channel("c", "", 0, port, SOCK_STREAM, false, 40);
    ASSERT_TRUE(channel.isConnected());
    server.reset();
    // Sends until the client notices the lost connection, with at most 100 tries.
    for (int i = 0; i < 100 && channel.isConnected(); ++i) {
        channel.send("PING");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(channel.isConnected());
    server = std::make_unique<IpcChannelJson>("s", port, SOCK_STREAM, "", 0, false, 100);
    EXPECT_TRUE(waitUntil([&] { return channel.isConnected(); }));
}

TEST(IpcChannelReconnect, DatagramChannelNeverConnects)
{
    TempDir dir;
    LogCapture log;
    const std::string address = dir.path("dgram");
    const int receiver = listenUnix(address, SOCK_DGRAM);
    // A datagram remote with a reconnect interval of 10, built with the flag set to true.
    IpcChannelJson channel("d", "", 0, address, SOCK_DGRAM, true, 10);
    // A datagram channel never reports itself connected, yet it can still send.
    EXPECT_FALSE(channel.isConnected());
    EXPECT_TRUE(channel.sendString("log_message", "line"));
    // The first datagram carries the message itself; no CONNECT comes before it.
    EXPECT_EQ(receive(receiver, 3000), framed(R"({"client_id":"unknow","message_type":"log_message","text":"line"})"))
        << "the first datagram is the message itself: no CONNECT";
    close(receiver);
    // Removing the path makes the next sends fail.
    unlink(address.c_str());
    EXPECT_FALSE(channel.send("LOST"));
    // Even when forced to connected, a failed send clears the flag again.
    channel.setConnected(true);
    EXPECT_FALSE(channel.send("LOST"));
    EXPECT_FALSE(channel.isConnected());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A failed datagram send starts no reconnect loop, so no "reconnect" line is logged in 50 ms.
    EXPECT_FALSE(log.has("reconnect")) << log.all();
    json request = {{"message_type", "Q"}}, reply;
    // A datagram channel has no back-channels to request from.
    EXPECT_FALSE(channel.requestFromClient(request, reply, 10, address));
    // With this construction, writes are logged with their type and text.
    EXPECT_TRUE(log.has("<d> IpcChannelJson : write:log_message value:line"));
}

TEST(IpcChannelReconnect, ConcurrentCallsStartOneLoop)
{
    TempDir dir;
    LogCapture log;
    const std::string address = dir.path("later");
    // Nothing listens at "later", so the constructor starts one reconnect loop and logs its start
    // once.
    IpcChannelJson channel("c", "", 0, address, SOCK_STREAM, true, 20);
    EXPECT_EQ(log.count("IpcClient start reconnect to:"), 1u);
    std::vector<std::thread> callers;
    // Eight threads calling try_re_connect 25 times each must not start a second loop.
    for (int t = 0; t < 8; ++t)
        callers.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                channel.try_re_connect();
                (void)channel.isConnected();
            }
        });
    for (auto& caller : callers)
        caller.join();
    EXPECT_EQ(log.count("<c> IpcChannelJson : IpcClient start reconnect to:" + address), 1u) << log.all();
    // The start line records the interval, 20 here.
    EXPECT_TRUE(log.has("<c> IpcChannelJson : reconnect to " + address + " timerout. 20"));
    EXPECT_TRUE(log.waitFor("<c> IpcChannelJson : IpcClient reconnecting to:" + address));

    // Once a peer appears, the single loop connects with exactly one CONNECT.
    RawPeer peer(address);
    EXPECT_TRUE(waitUntil([&] { return channel.isConnected(); }));
    EXPECT_TRUE(log.waitFor("<c> IpcChannelJson : IpcClient connected to:" + address));
    EXPECT_EQ(peer.count("CONNECT"), 1u);
}

// Connected throughout, while four threads call try_re_connect and send at the same time. The
// thread sanitizer build checks this for races, and afterwards the channel must still be
// connected.
TEST(IpcChannelReconnect, ConcurrentCallsWhileTheServerIsThere)
{
    TempDir dir;
    const std::string address = dir.path("remote");
    RawPeer peer(address);
    IpcChannelJson channel("c", "", 0, address, SOCK_STREAM, false, 20);
    ASSERT_TRUE(channel.isConnected());
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                channel.try_re_connect();
                channel.send("X");
            }
        });
    for (auto& caller : callers)
        caller.join();
    EXPECT_TRUE(waitUntil([&] { return channel.isConnected(); }));
}

TEST(IpcChannelReconnect, IntervalKeptByARunningLoopAndZeroMeansNoPause)
{
    TempDir dir;
    LogCapture log;
    const std::string address = dir.path("none");
    const std::string tick = "IpcClient reconnecting to:" + address;
    {
        // A loop with a 10 ms interval starts in the constructor, since nothing listens at "none".
        IpcChannelJson channel("c", "", 0, address, SOCK_STREAM, true, 10);
        // Changed while the loop runs. Five more ticks within 3 s show the running loop keeps its
        // 10 ms interval instead of waiting 60 s.
        channel.setReconnectInterval(60000);
        const size_t before = log.count(tick);
        EXPECT_TRUE(waitUntil([&] { return log.count(tick) >= before + 5; }, 3000))
            << "the running loop took the new interval";
    }
    const size_t afterFirst = log.count(tick);
    {
        // Interval 0 means no pause between attempts, so at least 50 ticks must come within 3 s.
        IpcChannelJson channel("c", "", 0, address, SOCK_STREAM, true, 0);
        EXPECT_TRUE(waitUntil([&] { return log.count(tick) >= afterFirst + 50; }, 3000)) << "interval 0 pauses";
    }
}

// Twenty channels with intervals of 0 or 5 are destroyed 0 to 3 ms after construction, so
// destruction overlaps every phase of the loop.
TEST(IpcChannelReconnect, DestroyedWhileItsLoopRuns)
{
    TempDir dir;
    for (int round = 0; round < 20; ++round) {
        IpcChannelJson channel("c", "", 0, dir.path("none"), SOCK_STREAM, false, round % 3 == 0 ? 0 : 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 4));
    }
    // And with a long pause: the destructor cuts it short.
    const auto before = std::chrono::steady_clock::now();
    {
        // A 60 s pause. The destructor must interrupt it, and the check below allows 5 s.
        IpcChannelJson channel("c", "", 0, dir.path("none"), SOCK_STREAM, false, 60000);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

// ---- Menu items ----

std::string menuReply(const json& request)
{
    // The request's path picks the reply shape. Unknown paths get a reply with no menu_items,
    // "array" gets a non-object reply, and "silent" gets none.
    const std::string path = request.value("path", "");
    json reply = {{"message_type", "MENU_ITEMS_RESP"}};
    if (path == "ids")
        reply["menu_items"] = json::parse(
            R"([{"id":7},{"id":-3},{"id":true},{"id":2.9},{"id_string":"s","text":"t","icon_id":4,"path":"other"},5,{"id":1e20}])");
    else if (path == "object")
        reply["menu_items"] = json::parse(R"({"b":{"id":2},"a":{"id":1}})");
    else if (path == "single")
        reply["menu_items"] = json::parse(R"({"id":9})");
    else if (path == "nullItems")
        reply["menu_items"] = nullptr;
    else if (path == "badText")
        reply["menu_items"] = json::parse(R"([{"text":"a"},{"text":3}])");
    else if (path == "badId")
        reply["menu_items"] = json::parse(R"([{"id":"7"}])");
    else if (path == "array")
        return framed("[1]");
    else if (path == "silent")
        return "";
    return framed(reply.dump());
}

class MenuItems : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every non-CONNECT message the fixture's peer receives is answered by menuReply.
        peer = std::make_unique<RawPeer>(dir.path("daemon"), [](const json& m) { return menuReply(m); });
        channel = std::make_unique<IpcChannelJson>("c", "", 0, dir.path("daemon"), SOCK_STREAM, false, 100);
        ASSERT_TRUE(channel->isConnected());
    }
    TempDir dir;
    std::unique_ptr<RawPeer> peer;
    std::unique_ptr<IpcChannelJson> channel;
};

// Shows how ids are converted. 7 and -3 stay as they are, true becomes "1", 2.9 is cut to "2", and
// 1e20 is clamped to INT_MAX. A bare 5 gives a record holding only the path. Every record's path
// is the requested one, even where an item carries its own "path":"other". The stale record does
// not survive.
TEST_F(MenuItems, IdCasesAndPathOfEveryRecord)
{
    Records records = {{{"stale", "x"}}};
    // The final true shows up as "bg":true in the request.
    ASSERT_TRUE(channel->getMenuItems("ids", records, true));
    const Records expected = {
        {{"id", "7"}, {"path", "ids"}},
        {{"id", "-3"}, {"path", "ids"}},
        {{"id", "1"}, {"path", "ids"}},
        {{"id", "2"}, {"path", "ids"}},
        {{"id_string", "s"}, {"text", "t"}, {"icon_id", "4"}, {"path", "ids"}},
        {{"path", "ids"}},
        {{"id", std::to_string(INT_MAX)}, {"path", "ids"}},
    };
    EXPECT_EQ(records, expected);
    // The request carries bg, details, sync and gui, along with the path and the "unknow" client
    // id.
    const json request = peer->messages().back();
    EXPECT_EQ(request, json::parse(R"({"bg":true,"client_id":"unknow","details":true,"gui":true,
                                      "message_type":"MENU_ITEMS_REQ","path":"ids","sync":true})"));
}

// An object's members are taken in name order, so "a" comes before "b". A single object counts as
// a list of its members, so {"id":9} gives one bare number and a record with only the path. A null
// or missing menu_items empties the records.
TEST_F(MenuItems, ObjectSingleNullAndMissing)
{
    Records records;
    ASSERT_TRUE(channel->getMenuItems("object", records, false));
    EXPECT_EQ(records, (Records{{{"id", "1"}, {"path", "object"}}, {{"id", "2"}, {"path", "object"}}}))
        << "the members of an object in the order of their names";
    // false gives "bg":false in the request.
    EXPECT_EQ(peer->messages().back()["bg"], false);
    ASSERT_TRUE(channel->getMenuItems("single", records, false));
    EXPECT_EQ(records, (Records{{{"path", "single"}}})) << "a single object counts as items of its members";
    ASSERT_TRUE(channel->getMenuItems("nullItems", records, false));
    EXPECT_TRUE(records.empty());
    records = {{{"stale", "x"}}};
    ASSERT_TRUE(channel->getMenuItems("no menu_items", records, false));
    EXPECT_TRUE(records.empty());
}

// The first item's record is kept when the second item's number text throws type_error 302. An id
// given as a string also throws 302. A reply that is an array instead of an object throws 305 when
// it is indexed by name.
TEST_F(MenuItems, TypeErrorsKeepTheEarlierRecords)
{
    Records records;
    try {
        channel->getMenuItems("badText", records, false);
        ADD_FAILURE() << "no exception";
    } catch (const json::type_error& error) {
        EXPECT_EQ(error.id, 302);
        EXPECT_NE(std::string(error.what()).find("type must be string, but is number"), std::string::npos) << error.what();
    }
    EXPECT_EQ(records, (Records{{{"text", "a"}, {"path", "badText"}}}));
    try {
        channel->getMenuItems("badId", records, false);
        ADD_FAILURE() << "no exception";
    } catch (const json::type_error& error) {
        EXPECT_EQ(error.id, 302);
        EXPECT_NE(std::string(error.what()).find("type must be number, but is string"), std::string::npos) << error.what();
    }
    try {
        channel->getMenuItems("array", records, false);
        ADD_FAILURE() << "no exception";
    } catch (const json::type_error& error) {
        EXPECT_EQ(error.id, 305);
    }
}

// With no answer, the call returns false and leaves the caller's records unchanged.
TEST_F(MenuItems, NoAnswerWithinASecondLeavesTheRecords)
{
    Records records = {{{"kept", "yes"}}};
    EXPECT_FALSE(channel->getMenuItems("silent", records, false));
    EXPECT_EQ(records, (Records{{{"kept", "yes"}}}));
}

TEST(MenuItemsDisconnected, NothingSentNothingChanged)
{
    TempDir dir;
    RawPeer peer(dir.path("daemon"));
    peer.setConnectAnswer("fail");
    // The refused handshake and the 60 s interval keep the channel disconnected for the whole
    // test.
    IpcChannelJson channel("c", "", 0, dir.path("daemon"), SOCK_STREAM, false, 60000);
    ASSERT_FALSE(channel.isConnected());
    Records records = {{{"kept", "yes"}}};
    EXPECT_FALSE(channel.getMenuItems("x", records, false));
    EXPECT_FALSE(channel.sendSublimeRun("f", "c", "n"));
    EXPECT_EQ(records, (Records{{{"kept", "yes"}}}));
    // The status query is sent even when disconnected, and reaches the peer; the menu request and
    // the run request are refused before sending.
    EXPECT_TRUE(channel.sendQueryStatus("/q")) << "the status query does not look at the connection";
    EXPECT_TRUE(waitUntil([&] { return peer.count("QUERY_STATUS_ASYNC") == 1; }));
    EXPECT_EQ(peer.count("MENU_ITEMS_REQ"), 0u);
    EXPECT_EQ(peer.count("SUBLIME_RUN"), 0u);
}

// ---- Timer ----

TEST(TimerLoop, TicksUntilStoppedFromInsideOrOutside)
{
    Timer timer;
    std::atomic<int> ticks{0};
    // A claim is exclusive: a second claim fails until the first is given up.
    ASSERT_TRUE(timer.claim());
    EXPECT_FALSE(timer.claim()) << "a second claim while the first holds";
    // Ticks every 1 ms. The third tick stops the loop from inside its own callback.
    timer.setInterval([&] {
        if (++ticks == 3)
            timer.stop();
    }, 1);
    EXPECT_TRUE(waitUntil([&] { return ticks.load() == 3; }));
    // Once that loop has ended, the claim is free again.
    EXPECT_TRUE(waitUntil([&] { return timer.claim(); })) << "a loop stopped by its own tick ends";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // No tick comes after the stop, even 20 ms later.
    EXPECT_EQ(ticks.load(), 3);

    // A 60 s interval. No tick comes before the first pause, so the count stays at 3.
    timer.setInterval([&] { ++ticks; }, 60000);
    const auto before = std::chrono::steady_clock::now();
    // Must return well within 5 s, cutting the 60 s pause short.
    timer.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5)) << "stop cuts the pause short";
    EXPECT_EQ(ticks.load(), 3);
    // The stop freed the claim, so it can be taken again, and it is released so the timer ends
    // unclaimed.
    EXPECT_TRUE(timer.claim());
    timer.release();
}

// ---- Fixed addresses ----

TEST(IpcAddresses, ProductAddressesUnderTmp)
{
    // The fixed addresses sit under /tmp by default.
    EXPECT_EQ(daemonIpcAddress(""), "/tmp/BrackmoorDaemon.ipc");
    EXPECT_EQ(loggerServerIpcAddress(""), "/tmp/LoggerServer.ipc");
    EXPECT_EQ(productIpcAddress(""), "/tmp/brackmoor.ipc");
    EXPECT_EQ(nautilusIpcAddress(""), "/tmp/nautilus.ipc");
    EXPECT_EQ(explorerIpcAddress(""), "/tmp/explorer.ipc");
    // The suffix is appended directly, with no separator.
    EXPECT_EQ(daemonIpcAddress("-2"), "/tmp/BrackmoorDaemon.ipc-2") << "the suffix follows without a separator";
    EXPECT_EQ(makeIpcAddress("name", "suffix"), "/tmp/namesuffix");
    // The default port comes back as text, not as a number.
    EXPECT_EQ(defaultIpcPort(), "60002");
    EXPECT_EQ(datagramType(), 2);
}

TEST(IpcAddresses, WholeForTheConstantsOfOtherFiles)
{
    // The value computed during static initialisation equals the one computed here.
    EXPECT_EQ(daemonAddressAtStart, "/tmp/BrackmoorDaemon.ipc")
        << "made during static initialisation, in a file of its own";
}

TEST(IpcAddresses, TestsMoveThemIntoTheirOwnDirectory)
{
    TempDir dir;
    // Both a directory without and one with a trailing slash give exactly one separator before the
    // name.
    setIpcAddressDirectory(dir.str());
    EXPECT_EQ(loggerServerIpcAddress(""), dir.path("LoggerServer.ipc"));
    setIpcAddressDirectory(dir.str() + "/");
    EXPECT_EQ(daemonIpcAddress("x"), dir.path("BrackmoorDaemon.ipcx"));
    // Restored to /tmp, so later tests see the default addresses.
    setIpcAddressDirectory("/tmp");
    EXPECT_EQ(loggerServerIpcAddress(""), "/tmp/LoggerServer.ipc");
}

// ---- Request builders ----

TEST(RequestBuilders, MembersOfEachMessage)
{
    json target;
    queryStatusRequest("/p", target);
    EXPECT_EQ(target, json::parse(R"({"gui":true,"message_type":"QUERY_STATUS_ASYNC","path":"/p"})"));
    target = nullptr;
    menuItemsRequest("/m", target);
    EXPECT_EQ(target, json::parse(R"({"gui":true,"message_type":"MENU_ITEMS_REQ","path":"/m"})"));
    target = nullptr;
    sublimeRunRequest("F", "C", "N", target);
    EXPECT_EQ(target, json::parse(R"({"cmd":"C","full":"F","gui":true,"message_type":"SUBLIME_RUN","native":"N"})"));
    target = nullptr;
    // Both forms return true. With the flag set, only del, file_path and the type are written.
    // Without it, the temp path and password are written instead of del.
    EXPECT_TRUE(doneMessage(target, "/f", true, "/t", "secret"));
    EXPECT_EQ(target, json::parse(R"({"del":true,"file_path":"/f","message_type":"DONE"})"));
    target = nullptr;
    EXPECT_TRUE(doneMessage(target, "/f", false, "/t", "secret"));
    EXPECT_EQ(target, json::parse(R"({"file_path":"/f","message_type":"DONE","passwd":"secret","temp_path":"/t"})"));
}

TEST(RequestBuilders, KeepOtherMembersAndReplaceTheirOwn)
{
    // The builders set only their own members: other members stay, and an earlier path or gui is
    // overwritten.
    json target = {{"extra", 1}, {"path", "old"}, {"gui", false}};
    queryStatusRequest("/new", target);
    EXPECT_EQ(target, json::parse(R"({"extra":1,"gui":true,"message_type":"QUERY_STATUS_ASYNC","path":"/new"})"));
    json array = json::array();
    // A target that is not an object cannot take named members, so the builder throws type_error.
    EXPECT_THROW(menuItemsRequest("/x", array), json::type_error);
}

// ---- Passwords stay out of the log ----

TEST(IpcChannelLogging, DoneMessageWithPasswordIsNeverLogged)
{
    TempDir dir;
    LogCapture log;
    const std::string own = dir.path("daemon");
    std::atomic<int> done{0};
    IpcChannelJson daemon("d", own, SOCK_STREAM, "", 0, true, 100);
    // Echoes the password back, so it also passes through the reply path.
    daemon.setHandler([&](json* request, json* reply) {
        if ((*request)["message_type"] == "DONE") {
            ++done;
            (*reply)["message_type"] = "DONE";
            (*reply)["passwd"] = (*request)["passwd"];
        }
    });
    // The client connects to the daemon's own address.
    IpcChannelJson plugin("p", "", 0, own, SOCK_STREAM, true, 100);
    ASSERT_TRUE(plugin.isConnected());
    json message;
    doneMessage(message, "/f", false, "/t", "s3cr3t-word");
    json reply;
    ASSERT_TRUE(plugin.request(message, reply, 3000));
    EXPECT_EQ(reply["passwd"], "s3cr3t-word");
    // A text that merely contains a passwd member must not be logged either.
    plugin.sendString("NOTE", "{\"passwd\":\"other-s3cr3t\"}");
    // Only the DONE request reached the handler's counter; the NOTE is not a DONE.
    EXPECT_EQ(done.load(), 1);
    // Gives the server thread time to log the NOTE before the log is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(log.has("s3cr3t")) << log.all();
    // Other requests are still logged, so the absence of the password text is not just an empty
    // log.
    EXPECT_TRUE(log.has("IpcServer : recv client request:")) << "the other requests are still logged";
}

// ---- Bad input: the server thread stays ----

TEST(IpcChannelRobustness, BadInputLeavesTheServerAlive)
{
    TempDir dir;
    const std::string own = dir.path("own");
    std::atomic<int> handled{0};
    IpcChannelJson channel("s", own, SOCK_STREAM, "", 0, false, 100);
    channel.setHandler([&](json* request, json* reply) {
        ++handled;
        const std::string type = (*request)["message_type"];
        if (type == "THROW")
            throw std::runtime_error("handler failure");
        if (type == "THROW_INT")
            throw 1;
        (*reply)["echo"] = (*request)["payload"];
    });
    const int fd = connectUnix(own);
    // A fixed seed makes the random frames the same on every run.
    std::mt19937 random(11);
    std::string burst;
    // 10000 frames of 1 to 64 random bytes each. Random NULs split them into even more frames.
    // They are sent in bursts of about 50 KB.
    for (int i = 0; i < 10000; ++i) {
        std::string message(1 + random() % 64, '\0');
        for (char& c : message)
            c = static_cast<char>(random());
        burst += framed(message);
        if (burst.size() > 50000) {
            ASSERT_TRUE(sendAll(fd, burst));
            burst.clear();
        }
    }
    // Shapes meant to break a parser: non-objects, null members, invalid UTF-8, handler exceptions
    // of two types, nesting 12000 levels deep, long strings, 10240 open braces and 50000 blanks.
    const std::vector<std::string> shapes = {
        "null", "[]", "[1,2,3]", "{}", "true", "\"text\"", "12", R"({"message_type":"X"})", R"({"client_id":"a"})",
        R"({"message_type":null,"client_id":"a"})", "{\"message_type\":\"X\",\"client_id\":\"\xc3\x28\"}",
        "\xff\xfe\xfd", R"({"message_type":"THROW","client_id":"a"})", R"({"message_type":"THROW_INT","client_id":"a"})",
        R"({"message_type":"X","client_id":"a","payload":)" + std::string(12000, '[') + "]}",
        R"({"message_type":"X","client_id":"a","payload":")" + std::string(10240, 'p') + "\"}",
        std::string(10240, '{'), std::string(50000, ' ')};
    for (const auto& shape : shapes)
        burst += framed(shape);
    ASSERT_TRUE(sendAll(fd, burst));
    // Peers that connect and leave at once.
    for (int i = 0; i < 50; ++i)
        close(connectUnix(own));

    // A fresh connection must still get its echo after all of that.
    const int check = connectUnix(own);
    EXPECT_EQ(ask(check, R"({"message_type":"X","client_id":"c","payload":"still here"})"),
              framed("{\"client_id\":\"" + own + "\",\"echo\":\"still here\"}"));
    // At least three valid requests reached the handler: the two throwing ones and the check.
    EXPECT_TRUE(waitUntil([&] { return handled.load() >= 3; }));
    close(fd);
    close(check);
}

// ---- Races: run under ThreadSanitizer ----

TEST(IpcChannelConcurrency, BackChannelsChangingWhileUsed)
{
    TempDir dir;
    const std::string own = dir.path("own");
    RawPeer remote(dir.path("remote"));
    const std::string vscode = dir.path("vscode.sock");
    RawPeer plugin(vscode, [](const json&) { return framed(R"({"r":1})"); });
    const std::string dgramPath = dir.path("peer");
    const int dgram = listenUnix(dgramPath, SOCK_DGRAM);
    IpcChannelJson channel("s", own, SOCK_STREAM, dir.path("remote"), SOCK_STREAM, false, 50);
    ASSERT_TRUE(channel.isConnected());
    std::atomic<bool> stop{false};
    // Keeps the datagram peer's queue empty so the channel's sends to it never block.
    std::thread drain([&] {
        while (!stop)
            receive(dgram, 20);
    });
    // On one connection, alternates between the two ids, and every third message is a DISCONNECT,
    // so the back-channels keep appearing and disappearing.
    std::thread announcer([&] {
        const int fd = connectUnix(own);
        for (int i = 0; i < 60; ++i) {
            const std::string id = i % 2 ? vscode : dgramPath;
            ask(fd, "{\"message_type\":\"" + std::string(i % 3 == 2 ? "DISCONNECT" : "CONNECT") + "\",\"client_id\":\"" + id + "\"}");
        }
        close(fd);
        stop = true;
    });
    std::vector<std::thread> users;
    for (int t = 0; t < 3; ++t)
        users.emplace_back([&, t] {
            while (!stop) {
                json message = {{"message_type", "N"}};
                json reply;
                if (t == 0)
                    channel.sendToClient(message, dgramPath);
                else
                    channel.requestFromClient(message, reply, 200, vscode);
                // The handler is replaced while the server thread may be calling the old one; the
                // thread sanitizer build checks this for races.
                channel.setHandler([](json*, json*) {});
                (void)channel.isConnected();
            }
        });
    announcer.join();
    for (auto& user : users)
        user.join();
    drain.join();
    close(dgram);
}

} // namespace
