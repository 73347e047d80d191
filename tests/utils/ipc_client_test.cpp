/*
 * Checks IpcClient, the address parsing and the peer-owner checks it relies on, against small
 * peers built from raw sockets. Stream tests pair the client with a peer class or thread that
 * accepts one connection and answers on a script, then check the return value, the reply bytes and
 * whether the client kept its descriptor. Datagram tests bind receivers at Unix paths and read
 * back what the client sent. Peer tests start helper processes as another user or in another PID
 * namespace. Parameter tables drive the address, reply and send cases, and each case is checked on
 * its own.
 */
#include "IpcAddress.h"
#include "IpcClient.h"
#include "IpcPeer.h"
#include "IpcServer.h"
#include "file_test_support.h"
#include "ipc_probe_process.h"
#include "ipc_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>

using namespace ipctest;

namespace {

// One row of the address table: the text given to classifyIpcAddress, whether it should be read as
// TCP, and the host, port and port validity expected when it is.
struct AddressCase {
    std::string address;
    bool tcp;
    std::string host;
    int port;
    bool portValid;
};

class AddressForms : public ::testing::TestWithParam<AddressCase> {};

// For a TCP reading, host, port and portValid are compared; for a path reading, the path must be
// the address unchanged.
TEST_P(AddressForms, ReadAsThePortOrThePath)
{
    const AddressCase& c = GetParam();
    const IpcEndpoint endpoint = classifyIpcAddress(c.address);
    EXPECT_EQ(endpoint.tcp, c.tcp) << "address \"" << c.address << "\"";
    if (c.tcp) {
        EXPECT_EQ(endpoint.host, c.host) << c.address;
        EXPECT_EQ(endpoint.port, c.port) << c.address;
        EXPECT_EQ(endpoint.portValid, c.portValid) << c.address;
    } else {
        EXPECT_EQ(endpoint.path, c.address);
    }
}

// As the rows show, bare digits mean a loopback port. Only the leading digits count, so "42abc"
// gives 42 and " 42" gives 42. A number too large to be a port, "99999999999", becomes a path. A
// host name before the colon, "localhost:6000", is a path, while a numeric host with a non-numeric
// port stays TCP with portValid false. "-1" is read as port -1 and is still marked valid.
INSTANTIATE_TEST_SUITE_P(
    Table, AddressForms,
    ::testing::Values(AddressCase{"60002", true, "127.0.0.1", 60002, true},
                      AddressCase{"/tmp/LoggerServer.ipc", false, "", 0, true},
                      AddressCase{"127.0.0.1:6000", true, "127.0.0.1", 6000, true},
                      AddressCase{"localhost:6000", false, "", 0, true},
                      AddressCase{" 42", true, "127.0.0.1", 42, true},
                      AddressCase{"42abc", true, "127.0.0.1", 42, true},
                      AddressCase{"99999999999", false, "", 0, true},
                      AddressCase{"127.0.0.1:port", true, "127.0.0.1", 0, false},
                      AddressCase{"-1", true, "127.0.0.1", -1, true}));

// sun_path holds 108 bytes, so 107 characters plus the terminating NUL is the longest path that
// fits. 108 characters, an embedded NUL ("/tmp/a\0b" given with length 8) and an empty path are
// all refused rather than shortened.
TEST(UnixAddress, RefusesWhatDoesNotFitInsteadOfCuttingIt)
{
    sockaddr_un address{};
    const std::string longest(107, 'a');
    ASSERT_TRUE(makeUnixAddress(longest, address));
    EXPECT_EQ(std::string(address.sun_path), longest);
    EXPECT_EQ(address.sun_path[107], '\0');
    EXPECT_FALSE(makeUnixAddress(std::string(108, 'a'), address));
    EXPECT_FALSE(makeUnixAddress(std::string("/tmp/a\0b", 8), address));
    EXPECT_FALSE(makeUnixAddress("", address));
}

// A peer that answers each request on its connection with the given bytes, or not at all.
class StreamPeer {
public:
    // The worker waits up to 3000 ms for one connection, takes a single receive of up to 1000 ms,
    // and answers once if an answer was given. With no answer it stays silent, which is how the
    // time-out tests get a peer that never replies.
    explicit StreamPeer(int listenFd, std::string answer = "") : listenFd(listenFd), answer(std::move(answer))
    {
        worker = std::thread([this] {
            pollfd waitFor{this->listenFd, POLLIN, 0};
            if (poll(&waitFor, 1, 3000) != 1)
                return;
            connection = accept(this->listenFd, nullptr, nullptr);
            // Holds the mutex while the request is read and answered.
            std::lock_guard<std::mutex> lock(mutex);
            received = receive(connection, 1000);
            if (!this->answer.empty())
                sendAll(connection, this->answer);
        });
    }
    // Joins before closing, so the worker never uses a descriptor this thread has already closed.
    ~StreamPeer()
    {
        worker.join();
        if (connection >= 0)
            close(connection);
        close(listenFd);
    }
    // Joining makes sure the worker has finished writing received before it is read. The empty
    // thread put in its place keeps worker joinable, because the destructor joins again and
    // joining a thread that is not joinable throws std::system_error.
    std::string takeReceived()
    {
        worker.join();
        worker = std::thread([] {});
        return received;
    }
    // Stays -1 until the worker has accepted a connection.
    int connectionFd() { return connection; }

private:
    int listenFd;
    std::string answer;
    std::thread worker;
    std::mutex mutex;
    std::string received;
    int connection = -1;
};

// The reply must be exactly the peer's framed bytes, and the peer must have received exactly the
// request sent.
TEST(IpcClientStream, ConnectsSendsAndReadsTheReply)
{
    TempDir dir;
    const std::string path = dir.path("server");
    StreamPeer peer(listenUnix(path), framed("{\"text\":\"ok\"}"));
    IpcClient client("t", path, SOCK_STREAM, false);
    EXPECT_EQ(client.descriptor(), -1) << "a stream client has no socket before connect";
    ASSERT_TRUE(client.connect());
    std::vector<uint8_t> reply;
    const std::string request = framed("{\"a\":1}");
    ASSERT_TRUE(client.sendAndWait(std::vector<uint8_t>(request.begin(), request.end()), reply, 2000, ""));
    EXPECT_EQ(std::string(reply.begin(), reply.end()), framed("{\"text\":\"ok\"}"));
    EXPECT_EQ(peer.takeReceived(), request);
}

// listenTcp fills in the port it bound. Its decimal text is the client address, which the address
// table reads as a loopback port.
TEST(IpcClientStream, TcpOnLoopback)
{
    int port = 0;
    StreamPeer peer(listenTcp(port), framed("pong"));
    IpcClient client("t", std::to_string(port), SOCK_STREAM, false);
    ASSERT_TRUE(client.connect());
    // Starts as "old" so the check below shows the string form replaces the reply rather than
    // appending to it.
    std::string reply = "old";
    ASSERT_TRUE(client.sendAndWait(framed("ping"), reply, 2000, ""));
    EXPECT_EQ(reply, framed("pong"));
    EXPECT_EQ(peer.takeReceived(), framed("ping"));
}

// The peer is given no answer. The exchange must therefore last its whole 150 ms time-out, report
// success, leave the byte reply untouched and drop the stream.
TEST(IpcClientStream, TimeOutIsNoFailureAndLeavesTheByteReplyAlone)
{
    TempDir dir;
    const std::string path = dir.path("server");
    StreamPeer peer(listenUnix(path));
    IpcClient client("t", path, SOCK_STREAM, false);
    ASSERT_TRUE(client.connect());
    std::vector<uint8_t> reply{'x', 'y'};
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.sendAndWait(std::vector<uint8_t>{'q'}, reply, 150, ""));
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(140)) << "the wait is the time-out";
    EXPECT_EQ(std::string(reply.begin(), reply.end()), "xy");
    EXPECT_EQ(client.descriptor(), -1) << "the stream goes with its timed-out exchange";

    // A fresh connect is needed because the timed-out exchange closed the stream. The string
    // overload is then checked on a 50 ms time-out.
    ASSERT_TRUE(client.connect());
    std::string text = "kept?";
    EXPECT_TRUE(client.sendAndWait("q", text, 50, ""));
    EXPECT_EQ(text, "") << "the text form replaces the reply with the (no) bytes read";
}

// Answers each request on its connection with "re:" and the request; the answer to "first" only
// once released, as a server that was slow with it.
class LatePeer {
public:
    // One worker thread runs loop until the destructor sets stopping. The connections vector is
    // touched only by that thread and by the destructor after the join.
    explicit LatePeer(int listenFd) : listenFd(listenFd)
    {
        worker = std::thread([this] { loop(); });
    }
    ~LatePeer()
    {
        // Stopping is set before the join; the loop checks it at least every 10 ms, the length of
        // its poll.
        stopping = true;
        worker.join();
        for (const int fd : connections)
            close(fd);
        close(listenFd);
    }
    void release() { released = true; }
    bool lateAnswerSent() const { return lateSent; }

private:
    // heldFor holds the connection whose "first" answer is still owed, or -1. The held answer is
    // sent at the top of the first turn after release, so it lags the release by at most about one
    // poll interval.
    void loop()
    {
        int heldFor = -1;
        while (!stopping) {
            if (heldFor >= 0 && released) {
                sendAll(heldFor, framed("re:first"));
                heldFor = -1;
                lateSent = true;
            }
            std::vector<pollfd> set{{listenFd, POLLIN, 0}};
            for (const int fd : connections)
                set.push_back({fd, POLLIN, 0});
            // A 10 ms poll keeps the loop responsive to stopping and released even when no socket
            // is ready.
            if (poll(set.data(), set.size(), 10) <= 0)
                continue;
            // Slot 0 is the listener; a ready listener means a new connection, which is added to
            // the set on the next turn.
            if (set[0].revents)
                connections.push_back(accept(listenFd, nullptr, nullptr));
            for (size_t i = 1; i < set.size(); ++i) {
                if (!set[i].revents)
                    continue;
                const std::string request = receive(set[i].fd, 1000);
                // "first" is held rather than answered. Any other non-empty request is answered
                // with "re:" and the request minus its last byte, framed again; an empty receive
                // gets no answer.
                if (request == framed("first"))
                    heldFor = set[i].fd;
                else if (!request.empty())
                    sendAll(set[i].fd, framed("re:" + request.substr(0, request.size() - 1)));
            }
        }
    }

    int listenFd;
    std::thread worker;
    std::vector<int> connections;
    // These flags are shared between the test thread and the worker, so they are atomic.
    std::atomic<bool> stopping{false};
    std::atomic<bool> released{false};
    std::atomic<bool> lateSent{false};
};

// The held answer is released only after the client has given up on "first". If the client kept
// that stream, "re:first" would be waiting in it and could be read as the answer to "second".
TEST(IpcClientStream, AReplyAfterTheTimeOutNeverAnswersTheNextRequest)
{
    TempDir dir;
    const std::string path = dir.path("server");
    LatePeer peer(listenUnix(path));
    IpcClient client("t", path, SOCK_STREAM, false);
    ASSERT_TRUE(client.connect());
    std::string reply = "untouched";
    ASSERT_TRUE(client.sendAndWait(framed("first"), reply, 100, ""));
    EXPECT_EQ(reply, "") << "no answer within the time-out";
    peer.release();
    // Waits until the late answer is really on the wire before going on, so the next exchange
    // meets it if the stream was kept.
    ASSERT_TRUE(waitUntil([&] { return peer.lateAnswerSent(); }));
    EXPECT_EQ(client.descriptor(), -1) << "the connection of the timed-out exchange stays open";
    // Reconnects only when the stream was dropped, so the final check still runs and shows whether
    // the late reply leaks into the second exchange.
    if (client.descriptor() < 0) {
        ASSERT_TRUE(client.connect());
    }
    ASSERT_TRUE(client.sendAndWait(framed("second"), reply, 3000, ""));
    EXPECT_EQ(reply, framed("re:second"));
}

// Answers the request on its connection with the given parts, each in a receive of its own, and
// then closes the connection or keeps it open until it goes.
class ScriptedPeer {
public:
    // The worker takes one request, then sends each part and waits for readByPeer before the next.
    // This makes each part arrive in a receive of its own, and it stops early if a send fails or
    // the client stops reading.
    ScriptedPeer(int listenFd, std::vector<std::string> parts, bool closeAfter)
        : listenFd(listenFd), parts(std::move(parts)), closeAfter(closeAfter)
    {
        worker = std::thread([this] {
            pollfd waitFor{this->listenFd, POLLIN, 0};
            if (poll(&waitFor, 1, 3000) != 1)
                return;
            connection = accept(this->listenFd, nullptr, nullptr);
            receive(connection, 3000);
            for (const auto& part : this->parts) {
                if (!sendAll(connection, part) || !readByPeer(connection))
                    break;
            }
            // shutdown rather than close, so the descriptor stays valid until the destructor
            // closes it after the join.
            if (this->closeAfter)
                shutdown(connection, SHUT_RDWR);
        });
    }
    ~ScriptedPeer()
    {
        worker.join();
        if (connection >= 0)
            close(connection);
        close(listenFd);
    }

private:
    int listenFd;
    std::vector<std::string> parts;
    bool closeAfter;
    std::thread worker;
    int connection = -1;
};

// One scripted reply: the parts the peer sends, whether it shuts the connection afterwards, the
// client's time-out, the expected return value, the expected reply bytes, and whether the client
// should still hold its stream.
struct ReplyCase {
    const char* name;
    std::vector<std::string> parts;
    bool closeAfter;
    int timeoutMs;
    bool ok;
    std::string reply;  // after the call; "kept" when left as it was
    bool keepsStream;
};

// Lets gtest print a case by its name instead of its raw bytes, which can hold NULs or run to
// 15000 characters.
void PrintTo(const ReplyCase& c, std::ostream* out)
{
    *out << c.name;
}

class StreamReplies : public ::testing::TestWithParam<ReplyCase> {};

// The reply starts as "kept" so a case that leaves it alone can say so, and the request is 'q'
// followed by a NUL.
TEST_P(StreamReplies, ReadUpToTheirNulOrCostTheStream)
{
    const ReplyCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.path("server");
    ScriptedPeer peer(listenUnix(path), c.parts, c.closeAfter);
    IpcClient client("t", path, SOCK_STREAM, false);
    ASSERT_TRUE(client.connect());
    std::vector<uint8_t> reply{'k', 'e', 'p', 't'};
    EXPECT_EQ(client.sendAndWait(std::vector<uint8_t>{'q', 0}, reply, c.timeoutMs, ""), c.ok);
    const std::string got(reply.begin(), reply.end());
    // The sizes are compared apart from the contents, and a failure prints only the first 40
    // bytes, since replies can be long and can contain NULs.
    EXPECT_EQ(got.size(), c.reply.size());
    EXPECT_TRUE(got == c.reply) << "reply of " << got.size() << " bytes beginning " << got.substr(0, 40);
    EXPECT_EQ(client.descriptor() >= 0, c.keepsStream);
}

// 15000 bytes plus a final NUL, more than one receive is expected to carry.
const std::string longReply = std::string(15000, 'r') + '\0';

// Traced cases: "MoreBytesAfterTheNul" returns "{}" and its NUL and drops the trailing bytes.
// "ObjectWithoutNulThenMore" keeps the "x{" that came in the same receive as the closing brace. A
// bare number is returned only when the peer closes, and then the stream is gone. Timing out on an
// unfinished value leaves "kept" but still reports true. Closing with nothing, or with only white
// space, reports false. One byte over maxReplyBytes fails and drops the stream.
INSTANTIATE_TEST_SUITE_P(
    Table, StreamReplies,
    ::testing::Values(
        ReplyCase{"LongerThanOneReceive", {longReply}, false, 3000, true, longReply, true},
        ReplyCase{"InThreePieces", {"{\"a\":", "\"b", "\"}" + std::string(1, '\0')}, false, 3000, true,
                  "{\"a\":\"b\"}" + std::string(1, '\0'), true},
        ReplyCase{"MoreBytesAfterTheNul", {"{}" + std::string(1, '\0') + "{\"next\""}, false, 3000, true,
                  "{}" + std::string(1, '\0'), true},
        // A peer that sends no NUL: an object, an array or a string ends where it is whole,
        // however the receives cut it; any other value at the peer's close.
        ReplyCase{"ObjectWithoutNul", {"{\"a\":1}"}, false, 3000, true, "{\"a\":1}", true},
        ReplyCase{"ObjectWithoutNulInPieces", {" {\"a\":{\"b\":", "\"}\\\\\\\"{\"", "}}\n"}, false, 3000, true,
                  " {\"a\":{\"b\":\"}\\\\\\\"{\"}}\n", true},
        ReplyCase{"ArrayOfObjectsWithoutNul", {"[{\"a\":1},", "{\"b\":[2]}]"}, false, 3000, true,
                  "[{\"a\":1},{\"b\":[2]}]", true},
        ReplyCase{"StringWithoutNulItsEscapeCut", {"\"x}\\", "\"]\""}, false, 3000, true, "\"x}\\\"]\"", true},
        ReplyCase{"ObjectWithoutNulThenMore", {"{\"a\":1}x{"}, false, 3000, true, "{\"a\":1}x{", true},
        ReplyCase{"NumberWithoutNulAtTheClose", {"42"}, true, 3000, true, "42", false},
        ReplyCase{"NumberWithoutNulNoClose", {"42"}, false, 200, true, "kept", false},
        ReplyCase{"ObjectUnfinishedAtTheClose", {"{\"a\":"}, true, 3000, true, "{\"a\":", false},
        ReplyCase{"ObjectUnfinishedWithinTheTimeOut", {"{\"a\":[1}"}, false, 200, true, "kept", false},
        ReplyCase{"PeerClosesWithoutAByte", {}, true, 3000, false, "kept", false},
        ReplyCase{"PeerClosesAfterWhiteSpace", {" \n"}, true, 3000, false, "kept", false},
        ReplyCase{"BeyondTheCap", {std::string(IpcClient::maxReplyBytes + 1, 'r')}, false, 10000, false, "kept",
                  false}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

// A stream send waits for its peer as long as the peer takes bytes, and fails, closing the
// stream, once the peer has taken none for the send time-out; the send of sendAndWait within the
// exchange's time-out. A reader slower than the send is served.
struct SendCase {
    // One send case. The peer either reads 64 kB every 20 ms or nothing; the call is send or a 300
    // ms sendAndWait; the table gives the byte count, the expected return value, whether
    // sendStalled should report a stall, and the log line expected.
    const char* name;
    bool reads;       // the peer reads, 64 kB every 20 ms; otherwise it reads nothing
    bool exchange;    // sendAndWait with a time-out of 300 ms; otherwise send
    size_t bytes;
    bool ok;
    bool stalled;     // failed as one to a peer that takes nothing
    std::string line; // logged, when not empty
};

// Prints the case by name in gtest output.
void PrintTo(const SendCase& c, std::ostream* out)
{
    *out << c.name;
}

class StreamSends : public ::testing::TestWithParam<SendCase> {};

// The test takes the server end itself with accept, so a reader thread can control exactly how
// fast bytes leave the client's send buffer.
TEST_P(StreamSends, WaitWhileThePeerTakesBytes)
{
    const SendCase& c = GetParam();
    TempDir dir;
    LogCapture log;
    const std::string path = dir.path("server");
    const int listener = listenUnix(path);
    ASSERT_GE(listener, 0);
    IpcClient client("cli", path, SOCK_STREAM, true);
    ASSERT_TRUE(client.connect());
    // connect has already completed through the listen queue, so this accept returns at once.
    const int peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::vector<char> buffer(64 * 1024);
        // A reading peer polls 50 ms for data, reads at most 64 kB, and sleeps 20 ms. That is
        // slower than the client can write, so a large send must wait on it. A non-reading peer
        // leaves the loop at once.
        while (c.reads && !done) {
            pollfd waitFor{peer, POLLIN, 0};
            // The reader stops once the client side closes or fails, seen as recv returning zero
            // or less.
            if (poll(&waitFor, 1, 50) == 1 && recv(peer, buffer.data(), buffer.size(), 0) <= 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const std::vector<uint8_t> data(c.bytes, 'd');
    std::vector<uint8_t> reply;
    const bool ok = c.exchange ? client.sendAndWait(data, reply, 300, "") : client.send(data, "");
    // done is set only after the client call returns, so a reading peer keeps draining for the
    // whole send.
    done = true;
    reader.join();
    EXPECT_EQ(ok, c.ok);
    // Only the plain send to a non-reading peer counts as stalled; the exchange that fails at its
    // own time-out does not.
    EXPECT_EQ(client.sendStalled(), c.stalled);
    EXPECT_EQ(client.descriptor() >= 0, c.ok) << "a stalled send closes its stream";
    if (!c.line.empty()) {
        EXPECT_TRUE(log.has(c.line)) << log.all();
    }
    close(peer);
    close(listener);
}

// 4u << 20 is 4194304 bytes, far more than socket buffers take without a reader. A plain send
// gives up after 500 ms with nothing taken, while the exchange gives up within its 300 ms
// time-out, and each logs its own line.
INSTANTIATE_TEST_SUITE_P(
    Table, StreamSends,
    ::testing::Values(
        SendCase{"ToAReaderSlowerThanTheSend", true, false, 4u << 20, true, false, ""},
        SendCase{"ToAPeerThatReadsNothing", false, false, 4u << 20, false, true,
                 "<cli>IpcClient : send not taken for 500 ms, connection closed!"},
        SendCase{"OfAnExchangeBeyondItsTimeOut", false, true, 4u << 20, false, false,
                 "<cli>IpcClient : send not taken within the time-out, connection closed!"}),
    [](const ::testing::TestParamInfo<SendCase>& info) { return info.param.name; });

// A peer whose NUL comes after its reply was taken as whole: the NUL belongs to that reply, and the
// next request gets its own reply, whether that one comes with a NUL or without.
TEST(IpcClientStream, ANulThatComesAfterAWholeReplyIsNotTheNextReply)
{
    TempDir dir;
    const std::string path = dir.path("server");
    const int listener = listenUnix(path);
    ASSERT_GE(listener, 0);
    IpcClient client("t", path, SOCK_STREAM, false);
    ASSERT_TRUE(client.connect());
    const int peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    // Each part of the answer in a receive of its own.
    const auto exchange = [&](const std::string& request, const std::vector<std::string>& parts) {
        // Each call gets a fresh empty reply, so a returned string comes only from this exchange.
        std::vector<uint8_t> reply;
        // The answering thread takes one request, then sends the parts. It waits for the client to
        // read before each later part but not after the last, so the last part may arrive while
        // the client is already done.
        std::thread answer([&] {
            receive(peer, 3000);
            for (size_t i = 0; i < parts.size(); ++i)
                if (!sendAll(peer, parts[i]) || (i + 1 < parts.size() && !readByPeer(peer)))
                    break;
        });
        const bool ok = client.sendAndWait(std::vector<uint8_t>(request.begin(), request.end()), reply, 3000, "");
        answer.join();
        EXPECT_TRUE(ok) << request;
        return std::string(reply.begin(), reply.end());
    };
    // The reply without a NUL is taken as whole at its closing brace.
    EXPECT_EQ(exchange(framed("1"), {"{\"a\":1}"}), "{\"a\":1}");
    // The NUL of the reply before comes late, after white space.
    EXPECT_EQ(exchange(framed("2"), {" \n", framed(""), framed("{\"b\":2}")}), framed("{\"b\":2}"));
    EXPECT_EQ(exchange(framed("3"), {"[3]"}), "[3]");
    // After a reply without a NUL, the next reply must not wait for a NUL that never comes.
    EXPECT_EQ(exchange(framed("4"), {"{\"d\":4}"}), "{\"d\":4}") << "no NUL came after the one before";
    EXPECT_EQ(exchange(framed("5"), {framed("{\"e\":5}")}), framed("{\"e\":5}"));
    // A framed empty reply arriving alone is the answer to request 6 and not a leftover NUL from
    // request 5.
    EXPECT_EQ(exchange(framed("6"), {framed("")}), framed("")) << "an empty reply of its own";
    EXPECT_GE(client.descriptor(), 0);
    close(peer);
    close(listener);
}

// A connect on a client that is already connected fails and also closes the first stream.
TEST(IpcClientStream, SecondConnectFailsAndLeavesTheClientClosed)
{
    TempDir dir;
    const std::string path = dir.path("server");
    StreamPeer peer(listenUnix(path));
    IpcClient client("t", path, SOCK_STREAM, false);
    ASSERT_TRUE(client.connect());
    EXPECT_FALSE(client.connect());
    EXPECT_EQ(client.descriptor(), -1);
}

// Each failed connect logs one line naming its cause. The lines differ for a Unix path (which
// carries the path and errno text) and for TCP (which carries the errno text only).
TEST(IpcClientStream, FailuresAndTheirLogLines)
{
    TempDir dir;
    LogCapture log;
    IpcClient missing("cli", dir.path("nothing"), SOCK_STREAM, true);
    EXPECT_FALSE(missing.connect());
    EXPECT_TRUE(log.has("<cli>IpcClient: Failed to connect to Unix socket server: " + dir.path("nothing")
                        + ", error: No such file or directory"))
        << log.all();
    EXPECT_EQ(missing.descriptor(), -1);

    // freePort yields a port nothing listens on, so the connect is refused.
    IpcClient refused("cli", std::to_string(freePort()), SOCK_STREAM, true);
    EXPECT_FALSE(refused.connect());
    EXPECT_TRUE(log.has("<cli>IpcClient: Failed to connect to TCP server: Connection refused")) << log.all();

    // The path runs well past the 107 characters sun_path allows, so the connect reports "File
    // name too long".
    const std::string tooLong = dir.str() + "/" + std::string(120, 'p');
    IpcClient longPath("cli", tooLong, SOCK_STREAM, true);
    EXPECT_FALSE(longPath.connect());
    EXPECT_TRUE(log.has("Failed to connect to Unix socket server: " + tooLong + ", error: File name too long"))
        << log.all();

    // The table reads this address as TCP with an invalid port, and the connect then fails with
    // "Invalid argument".
    IpcClient badPort("cli", "127.0.0.1:http", SOCK_STREAM, true);
    EXPECT_FALSE(badPort.connect());
    EXPECT_TRUE(log.has("<cli>IpcClient: Failed to connect to TCP server: Invalid argument")) << log.all();
}

// A server whose queue is full neither takes nor refuses the connection: the connect gives up at its
// time-out, leaves the client closed, and a later one can try again.
class ServerThatNeverAccepts : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(UnixAndTcp, ServerThatNeverAccepts, ::testing::Values(false, true));

// Two attempts with a 100 ms time-out on the same client show that a timed-out connect leaves it
// closed and usable again. Each attempt logs the failure once, so the count is 2.
TEST_P(ServerThatNeverAccepts, ConnectGivesUpAtItsTimeOut)
{
    const bool tcp = GetParam();
    TempDir dir;
    LogCapture log;
    StuckListener stuck(tcp, dir.path("server"));
    ASSERT_TRUE(stuck.ready());
    const std::string address = tcp ? std::to_string(stuck.tcpPort()) : dir.path("server");
    IpcClient client("cli", address, SOCK_STREAM, true);
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_FALSE(client.connect(100)) << "attempt " << attempt;
        EXPECT_EQ(client.descriptor(), -1);
    }
    const std::string failure = tcp ? "<cli>IpcClient: Failed to connect to TCP server: Connection timed out"
                                    : "<cli>IpcClient: Failed to connect to Unix socket server: " + address
            + ", error: Connection timed out";
    EXPECT_EQ(log.count(failure), 2u) << log.all();
}

// A stream client that never connected has nothing to send on. Both send forms fail without
// logging, and close still reports true.
TEST(IpcClientStream, SendOnAClosedClientFailsWithoutALogLine)
{
    LogCapture log;
    IpcClient client("quiet", "/nowhere", SOCK_STREAM, true);
    EXPECT_FALSE(client.send(std::string("x"), ""));
    std::vector<uint8_t> reply;
    EXPECT_FALSE(client.sendAndWait(std::vector<uint8_t>{'x'}, reply, 10, ""));
    EXPECT_FALSE(log.has("<quiet>")) << log.all();
    EXPECT_TRUE(client.close());
}

// With verbose false, a failed connect logs nothing tagged with the client's name.
TEST(IpcClientStream, SilentWhenNotVerbose)
{
    TempDir dir;
    LogCapture log;
    IpcClient client("mute", dir.path("nothing"), SOCK_STREAM, false);
    EXPECT_FALSE(client.connect());
    EXPECT_FALSE(log.has("<mute>")) << log.all();
}

// The peer goes away; sending must report it, and SIGPIPE (which would end this test program)
// must not be raised.
class PeerGone : public ::testing::TestWithParam<bool> {};

// The first sends after the peer closes can still succeed, because the kernel accepts them before
// the close is noticed. The loop therefore tries up to 200 times, 2 ms apart, and expects a
// failure rather than a SIGPIPE.
TEST_P(PeerGone, SendReturnsAnErrorWithoutSigpipe)
{
    TempDir dir;
    int port = 0;
    const bool tcp = GetParam();
    const std::string path = dir.path("server");
    const int listener = tcp ? listenTcp(port) : listenUnix(path);
    ASSERT_GE(listener, 0);
    IpcClient client("t", tcp ? std::to_string(port) : path, SOCK_STREAM, false);
    ASSERT_TRUE(client.connect());
    const int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    close(accepted);
    close(listener);
    bool failed = false;
    for (int i = 0; i < 200 && !failed; ++i) {
        failed = !client.send(std::string("data"), "");
        if (!failed)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(failed) << "a send to a closed peer kept succeeding";
}

INSTANTIATE_TEST_SUITE_P(UnixAndTcp, PeerGone, ::testing::Values(false, true));

// 1024 is the FD_SETSIZE bound of select. The test makes the client's descriptor land above it and
// checks that connect, the exchange and the time-out all still work.
TEST(IpcClientStream, DescriptorsAbove1024)
{
    HighDescriptors high;
    ASSERT_TRUE(high.ready()) << "could not raise the descriptor limit";
    TempDir dir;
    const std::string path = dir.path("server");
    StreamPeer peer(listenUnix(path), framed("answer"));
    IpcClient client("t", path, SOCK_STREAM, false);
    ASSERT_TRUE(client.connect());
    EXPECT_GE(client.descriptor(), 1024);
    std::string reply;
    ASSERT_TRUE(client.sendAndWait(framed("question"), reply, 2000, ""));
    EXPECT_EQ(reply, framed("answer"));
    // The time-out holds for a high descriptor too.
    const auto before = std::chrono::steady_clock::now();
    // The peer answers only once, so this second exchange gets no answer and must last about its
    // 100 ms time-out and still report success.
    EXPECT_TRUE(client.sendAndWait("again", reply, 100, ""));
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(90));
}

// A datagram client has its socket from the constructor, with no connect. A non-empty path
// argument sends to that path instead of the client's own address, and an empty datagram reports
// failure.
TEST(IpcClientDatagram, OpenFromTheConstructorAndPathReplacesTheAddress)
{
    TempDir dir;
    const int first = listenUnix(dir.path("first"), SOCK_DGRAM);
    const int second = listenUnix(dir.path("second"), SOCK_DGRAM);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    IpcClient client("t", dir.path("first"), SOCK_DGRAM, false);
    EXPECT_GE(client.descriptor(), 0);
    EXPECT_TRUE(client.send(std::string("one\0", 4), ""));
    EXPECT_TRUE(client.send(std::string("two"), dir.path("second")));
    EXPECT_EQ(receive(first, 1000), std::string("one\0", 4));
    EXPECT_EQ(receive(second, 1000), "two");
    EXPECT_FALSE(client.send(std::string(), "")) << "sending nothing reports failure";
    close(first);
    close(second);
}

// The client must find a receiver rebound at the same path, whether that happens between two sends
// or after a failed send.
TEST(IpcClientDatagram, FollowsAServiceRestartedAtItsPath)
{
    TempDir dir;
    const std::string path = dir.path("service");
    int service = listenUnix(path, SOCK_DGRAM);
    IpcClient client("t", path, SOCK_DGRAM, false);
    EXPECT_TRUE(client.send(std::string("1"), ""));
    EXPECT_EQ(receive(service, 1000), "1");

    // Gone and back before the next datagram: the next one reaches the new socket.
    close(service);
    // The socket file is unlinked so listenUnix can bind the path again.
    unlink(path.c_str());
    service = listenUnix(path, SOCK_DGRAM);
    EXPECT_TRUE(client.send(std::string("2"), ""));
    EXPECT_EQ(receive(service, 1000), "2");

    // Gone for a while: lost while away, delivered once back.
    close(service);
    unlink(path.c_str());
    // With no socket file at the path, the datagram fails instead of being kept for later.
    EXPECT_FALSE(client.send(std::string("lost"), ""));
    service = listenUnix(path, SOCK_DGRAM);
    EXPECT_TRUE(client.send(std::string("3"), ""));
    EXPECT_EQ(receive(service, 1000), "3");
    close(service);
}

// Datagrams end to end in one buffer, as many as the receiver takes at once, each whole and in order.
TEST(IpcClientDatagram, ManyAtOnceGoInOrderAsFarAsTheReceiverTakes)
{
    TempDir dir;
    const std::string path = dir.path("service");
    int service = listenUnix(path, SOCK_DGRAM);
    ASSERT_GE(service, 0);
    IpcClient client("t", path, SOCK_DGRAM, false);
    const std::string bytes = "skip-a-bb-ccc";
    const size_t ends[] = {6, 9, 13};
    // Offset 5 starts at "a" in "skip-a-bb-ccc". The ends 6, 9 and 13 are absolute offsets, giving
    // "a", "-bb" and "-ccc"; the return value is the number of datagrams sent.
    EXPECT_EQ(client.sendDatagrams(bytes.data(), 5, ends, 3), 3u);
    EXPECT_EQ(receive(service, 1000), "a");
    EXPECT_EQ(receive(service, 1000), "-bb");
    EXPECT_EQ(receive(service, 1000), "-ccc");

    // A receiver that does not read: what went is all that arrives, nothing more, nothing twice.
    std::string many;
    std::vector<size_t> manyEnds;
    // 300 datagrams "0" to "299" back to back, each end being the running length.
    for (int i = 0; i < 300; ++i) {
        many += std::to_string(i);
        manyEnds.push_back(many.size());
    }
    const size_t sent = client.sendDatagrams(many.data(), 0, manyEnds.data(), manyEnds.size());
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, manyEnds.size()) << "the receiver's queue holds fewer";
    for (size_t i = 0; i < sent; ++i)
        EXPECT_EQ(receive(service, 1000), std::to_string(i));
    // After the first sent datagrams, in order, nothing more may arrive within 50 ms: no duplicate
    // and no datagram beyond the count returned.
    EXPECT_EQ(receive(service, 50), "");

    // A service restarted at its path is reached anew.
    close(service);
    unlink(path.c_str());
    service = listenUnix(path, SOCK_DGRAM);
    EXPECT_EQ(client.sendDatagrams(bytes.data(), 5, ends, 1), 1u);
    EXPECT_EQ(receive(service, 1000), "a");
    close(service);
    unlink(path.c_str());
    // With the path gone, nothing is sent and the count is 0.
    EXPECT_EQ(client.sendDatagrams(bytes.data(), 5, ends, 1), 0u);
}

// The working directory moves to the temporary directory, so the relative path "60002" names a
// socket there. It is restored before any check runs.
TEST(IpcClientDatagram, APortNumberIsAPathForDatagrams)
{
    TempDir dir;
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
    ASSERT_EQ(chdir(dir.str().c_str()), 0);
    const int receiver = listenUnix("60002", SOCK_DGRAM);
    IpcClient client("t", "60002", SOCK_DGRAM, false);
    const bool sent = client.send(std::string("by path"), "");
    // If binding failed, no receive is attempted and got stays empty, so the check below fails.
    const std::string got = receiver >= 0 ? receive(receiver, 1000) : "";
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_TRUE(sent);
    EXPECT_EQ(got, "by path");
    close(receiver);
}

TEST(IpcClientDatagram, NoListenerOrLongPathFailsQuietly)
{
    TempDir dir;
    LogCapture log;
    IpcClient client("dg", dir.path("none"), SOCK_DGRAM, false);
    EXPECT_FALSE(client.send(std::string("x"), ""));
    EXPECT_FALSE(log.has("<dg>"));

    IpcClient loud("dg", dir.path("none"), SOCK_DGRAM, true);
    // 110 characters after the directory is more than sun_path holds, so the per-call path is
    // refused and logged.
    const std::string tooLong = dir.str() + "/" + std::string(110, 'x');
    EXPECT_FALSE(loud.send(std::string("x"), tooLong));
    EXPECT_TRUE(log.has("<dg>IpcClient : invalid Unix socket path: " + tooLong)) << log.all();
    // With no listener at the client's own path, the verbose client logs the failed send with its
    // return code.
    EXPECT_FALSE(loud.send(std::string("x"), ""));
    EXPECT_TRUE(log.has("<dg>IpcClient : send error! rc:-1")) << log.all();
}

// A regular file at the path is not a socket, so the send fails.
TEST(IpcClientDatagram, ANonSocketFileIsNoDestination)
{
    TempDir dir;
    const std::string path = dir.path("plain");
    filetest::writeAll(path, "file");
    IpcClient client("t", path, SOCK_DGRAM, false);
    EXPECT_FALSE(client.send(std::string("x"), ""));
}

// A directory that nobody may write into, for a socket that nobody makes.
std::string nobodyDirectory(const TempDir& dir)
{
    const std::string path = dir.path("nobody");
    mkdir(path.c_str(), 0777);
    chmod(path.c_str(), 0777);
    chmod(dir.str().c_str(), 0755);
    return path;
}

// The helper process is another user that binds the server socket and opens it to everyone with
// chmod. It then signals 'r' or 'e' on the ready pipe and stays in pause so the socket lives on.
// The client must refuse the connection and log the peer's uid.
TEST(IpcClientPeers, ServerOfAnotherUserIsRefusedOnUnixStream)
{
    TempDir dir;
    const std::string path = nobodyDirectory(dir) + "/server";
    NobodyProcess other([&](int ready) {
        const int fd = listenUnix(path);
        chmod(path.c_str(), 0777);
        const char byte = fd >= 0 ? 'r' : 'e';
        (void)!::write(ready, &byte, 1);
        pause();
    });
    ASSERT_TRUE(other.waitReady());
    LogCapture log;
    IpcClient client("cli", path, SOCK_STREAM, true);
    EXPECT_FALSE(client.connect());
    EXPECT_EQ(client.descriptor(), -1);
    // 65534 is the uid the helper process runs as.
    EXPECT_TRUE(log.has("<cli>IpcClient : refused peer of uid 65534: " + path)) << log.all();
}

// The same refusal over TCP: the listener belongs to the other user, and the log line carries the
// port as the address.
TEST(IpcClientPeers, ServerOfAnotherUserIsRefusedOnTcp)
{
    const int port = freePort();
    NobodyProcess other([&](int ready) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = loopback(port);
        const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && listen(fd, 8) == 0;
        const char byte = ok ? 'r' : 'e';
        (void)!::write(ready, &byte, 1);
        pause();
    });
    ASSERT_TRUE(other.waitReady());
    LogCapture log;
    IpcClient client("cli", std::to_string(port), SOCK_STREAM, true);
    EXPECT_FALSE(client.connect());
    EXPECT_TRUE(log.has("<cli>IpcClient : refused peer of uid 65534: " + std::to_string(port))) << log.all();
}

// For a datagram socket of another user, both send and sendDatagrams refuse. The refusal is logged
// as a refused peer, never as a send error.
TEST(IpcClientPeers, DatagramSocketOfAnotherUserIsRefused)
{
    TempDir dir;
    const std::string path = nobodyDirectory(dir) + "/dgram";
    NobodyProcess other([&](int ready) {
        const int fd = listenUnix(path, SOCK_DGRAM);
        chmod(path.c_str(), 0777);
        const char byte = fd >= 0 ? 'r' : 'e';
        (void)!::write(ready, &byte, 1);
        pause();
    });
    ASSERT_TRUE(other.waitReady());
    LogCapture log;
    IpcClient client("cli", path, SOCK_DGRAM, true);
    EXPECT_FALSE(client.send(std::string("secret"), ""));
    EXPECT_TRUE(log.has("<cli>IpcClient : refused peer socket: " + path)) << log.all();
    const size_t end = 6;
    EXPECT_EQ(client.sendDatagrams("secret", 0, &end, 1), 0u);
    EXPECT_FALSE(log.has("send error")) << "a refusal is no send error: " << log.all();
}

// A server of root as another user's client sees it: over a Unix-domain socket the kernel vouches
// for root, over TCP only a positive match of the client's own user counts.
struct RootServerCase {
    // One transport for a server of uid 0 seen by a client of another user: the probe's expected
    // exit code and a line its output must contain.
    const char* name;
    bool tcp;
    int exitCode;
    std::string expectedLine;
};

class RootServerSeenByAnotherUser : public ::testing::TestWithParam<RootServerCase> {};

// The server runs in this process, and the probe connects as the other user. Its exit code means 0
// answered, 1 not connected, 2 no answer, so the Unix case must answer "pong" and the TCP case
// must refuse uid 0.
TEST_P(RootServerSeenByAnotherUser, AcceptedOnlyThroughUnixCredentials)
{
    const RootServerCase& c = GetParam();
    TempDir dir;
    int port = 0;
    const std::string path = nobodyDirectory(dir) + "/server";
    const int listener = c.tcp ? listenTcp(port) : listenUnix(path);
    ASSERT_GE(listener, 0);
    if (!c.tcp)
        chmod(path.c_str(), 0777);
    const std::string address = c.tcp ? std::to_string(port) : path;
    StreamPeer server(listener, framed("pong"));
    ProbeProcess client(asNobody, {"connect", address});
    ASSERT_TRUE(client.started()) << "setpriv is needed to run the client as nobody";
    EXPECT_EQ(client.exitCode(), c.exitCode) << "0 answered, 1 not connected, 2 no answer\n" << client.text();
    EXPECT_NE(client.text().find(c.expectedLine), std::string::npos) << client.text();
}

INSTANTIATE_TEST_SUITE_P(
    Table, RootServerSeenByAnotherUser,
    ::testing::Values(RootServerCase{"Unix", false, 0, "reply: pong"},
                      RootServerCase{"Tcp", true, 1, "<probe>IpcClient : refused peer of uid 0: "}),
    [](const ::testing::TestParamInfo<RootServerCase>& info) { return std::string(info.param.name); });

// The kernel reports pid 0 for a peer outside the caller's PID namespace, as a sandboxed or
// containerised program of the same user is; its uid is valid all the same.
class PeerInAnotherPidNamespace : public ::testing::TestWithParam<bool> {};

// The literal "pong" with length 5 includes its terminating NUL, so the reply is "pong" followed
// by one NUL.
std::string pongReply()
{
    return std::string("pong", 5);
}

// The test is skipped where a new PID namespace cannot be made. The parameter chooses whether the
// probe process plays the server or the client.
TEST_P(PeerInAnotherPidNamespace, SameUserIsServed)
{
    if (const std::string why = whyNoNewPidNamespace(); !why.empty())
        GTEST_SKIP() << "no PID namespace here: " << why;
    const bool serverInside = GetParam();
    TempDir dir;
    const std::string path = dir.path("server");
    if (serverInside) {
        ProbeProcess server(inNewPidNamespace, {"serve", path});
        if (!server.waitFor("ready")) {
            // Waits for the probe to end so its output is complete before the failure message
            // prints it.
            server.exitCode(3000);
            FAIL() << "the probe did not start its server: " << server.text();
        }
        IpcClient client("cli", path, SOCK_STREAM, false);
        ASSERT_TRUE(client.connect());
        std::string reply;
        EXPECT_TRUE(client.sendAndWait(std::string("ping", 5), reply, 3000, ""));
        EXPECT_EQ(reply, pongReply()) << "the server in its own PID namespace sees the client's pid as 0\n"
                                      << server.text();
    } else {
        // The server runs in this process, and its handler replies "pong" with its NUL to every
        // request.
        IpcServer server("srv", path, SOCK_STREAM, false);
        server.setHandler([](const std::vector<uint8_t>&, std::vector<uint8_t>& reply) {
            const std::string pong = pongReply();
            reply.assign(pong.begin(), pong.end());
            return std::string();
        });
        ASSERT_TRUE(server.start());
        ProbeProcess client(inNewPidNamespace, {"connect", path});
        const int code = client.exitCode();
        EXPECT_EQ(code, 0) << "the client in its own PID namespace sees the server's pid as 0\n" << client.text();
        EXPECT_NE(client.text().find("reply: pong"), std::string::npos) << client.text();
    }
}

INSTANTIATE_TEST_SUITE_P(WhichSideIsInside, PeerInAnotherPidNamespace, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Server" : "Client");
                         });

// uid starts at 12345 before each call, so a call that reports success without writing uid is
// caught. The TCP client end is checked before the accept and the accepted end after it.
TEST(IpcPeerOwner, KnownForOwnUnixAndTcpConnections)
{
    TempDir dir;
    const std::string path = dir.path("server");
    const int unixListener = listenUnix(path);
    const int unixClient = connectUnix(path);
    uid_t uid = 12345;
    ASSERT_TRUE(streamPeerUid(unixClient, uid));
    EXPECT_EQ(uid, geteuid());

    int port = 0;
    const int tcpListener = listenTcp(port);
    const int tcpClient = connectTcp(port);
    uid = 12345;
    ASSERT_TRUE(streamPeerUid(tcpClient, uid)) << "the owner of a loopback peer not yet accepted";
    EXPECT_EQ(uid, geteuid());
    const int tcpAccepted = accept(tcpListener, nullptr, nullptr);
    uid = 12345;
    ASSERT_TRUE(streamPeerUid(tcpAccepted, uid));
    EXPECT_EQ(uid, geteuid());
    for (const int fd : {unixListener, unixClient, tcpListener, tcpClient, tcpAccepted})
        close(fd);
}

// Fills what the kernel buffers for a connection, then closes it: its end lingers with data still
// queued and no socket file.
void closeWithDataQueued(int fd)
{
    fcntl(fd, F_SETFL, O_NONBLOCK);
    const std::string chunk(65536, 'x');
    while (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
    close(fd);
}

// The first connection comes from this process and is closed with data queued before it is
// accepted. Reading its owner must not report success, and checkStreamPeer must not allow it.
TEST(IpcPeerOwner, AnEndClosedWithDataQueuedNeverPassesForRoot)
{
    int port = 0;
    const int listener = listenTcp(port);
    ASSERT_GE(listener, 0);

    closeWithDataQueued(connectTcp(port));
    const int fromRoot = accept(listener, nullptr, nullptr);
    ASSERT_GE(fromRoot, 0);
    uid_t uid = 12345;
    const bool rootKnown = streamPeerUid(fromRoot, uid);
    EXPECT_FALSE(rootKnown) << "a closed end that shows uid 0 is of unknown owner, not root; read uid " << uid;
    EXPECT_FALSE(checkStreamPeer(fromRoot).allowed);

    // runAsNobody returns the closure's result, so 0 means the other user connected and closed the
    // same way, and 2 means it could not connect.
    ASSERT_EQ(runAsNobody([port] {
                  const int fd = connectTcp(port);
                  if (fd < 0)
                      return 2;
                  closeWithDataQueued(fd);
                  return 0;
              }),
              0);
    const int fromNobody = accept(listener, nullptr, nullptr);
    ASSERT_GE(fromNobody, 0);
    uid = 12345;
    const bool nobodyKnown = streamPeerUid(fromNobody, uid);
    // Kernels that keep the creator's uid on the socket show nobody; the others tell nothing.
    EXPECT_TRUE(!nobodyKnown || uid == nobodyUid) << "read uid " << uid;
    // Whatever the owner read shows, a peer closed with data queued is not allowed.
    EXPECT_FALSE(checkStreamPeer(fromNobody).allowed);
    for (const int fd : {listener, fromRoot, fromNobody})
        close(fd);
}

} // namespace
