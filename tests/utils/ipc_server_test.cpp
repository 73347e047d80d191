/*
 * Tests IpcServer end to end over Unix-domain paths and loopback TCP ports. It covers how stream
 * requests are split at NUL, trimmed and answered in order, how datagrams and their reply
 * addresses are handled, and the socket file's life and mode. It also covers the log lines and
 * what they must never show, the refusal of peers of another user, and the bounds on request size,
 * unfinished bytes, reply wait and memory. Each test starts its own server with a handler such as
 * Recorder. It talks to the server through the support helpers, other-user processes or a probe
 * process, then checks replies, handler calls and captured log lines.
 */
#include "IpcServer.h"
#include "common.h"
#include "file_test_support.h"
#include "ipc_probe_process.h"
#include "ipc_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <random>

using namespace ipctest;

namespace {

// After a CONNECT on fd: 0 when the server closed without answering, 1 when it answered, 3 when
// it did neither within 3 s.
int connectOutcome(int fd)
{
    // sizeof counts the literal's own terminator, so minus one sends "CONNECT" and the one
    // explicit NUL, 8 bytes in all; a failed send is reported as 0, the same as a close.
    const char request[] = "CONNECT\0";
    if (::send(fd, request, sizeof(request) - 1, MSG_NOSIGNAL) <= 0)
        return 0;
    pollfd waitFor{fd, POLLIN, 0};
    if (poll(&waitFor, 1, 3000) != 1)
        return 3;
    char buffer[64];
    // A close makes recv return 0; any byte received counts as an answer.
    return recv(fd, buffer, sizeof(buffer), 0) > 0 ? 1 : 0;
}

// Records every request and answers with "re:" and the request, unless the request is "quiet".
struct Recorder {
    std::mutex mutex;
    std::vector<std::string> requests;
    std::string replyAddress;

    ServerHandler handler()
    {
        // The mutex guards requests between handler calls and the test's reads through seen() and
        // count(). A "quiet" request leaves reply empty, and the tests then expect nothing back.
        // The returned string is the reply address a datagram server uses, empty unless a test
        // sets it.
        return [this](const std::vector<uint8_t>& request, std::vector<uint8_t>& reply) {
            const std::string text(request.begin(), request.end());
            std::lock_guard<std::mutex> lock(mutex);
            requests.push_back(text);
            if (text != "quiet") {
                // The reply carries its own ending NUL, which is why the tests compare it with
                // nul("re:...").
                const std::string answer = "re:" + text + std::string(1, '\0');
                reply.assign(answer.begin(), answer.end());
            }
            return replyAddress;
        };
    }
    std::vector<std::string> seen()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return requests;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return requests.size();
    }
};

// A stream server on a Unix socket of its own whose requests a Recorder answers; started by the test.
struct RecordedServer {
    // Declaration order matters: path needs dir, and server is built from path last.
    TempDir dir;
    const std::string path = dir.path("s");
    Recorder recorder;
    IpcServer server{"srv", path, SOCK_STREAM, true};

    RecordedServer() { server.setHandler(recorder.handler()); }
};

std::string nul(const std::string& text)
{
    return framed(text);
}

TEST(IpcServerStream, SplitsOneReadAtNulAndAnswersInOrder)
{
    TempDir dir;
    const std::string path = dir.path("s");
    Recorder recorder;
    IpcServer server("srv", path, SOCK_STREAM, false);
    server.setHandler(recorder.handler());
    ASSERT_TRUE(server.start());
    const int fd = connectUnix(path);
    ASSERT_GE(fd, 0);
    // Five messages go out in one write. The blank one never reaches the handler, " second "
    // arrives trimmed, and "quiet" is handled but gets nothing, so three replies come back.
    ASSERT_TRUE(sendAll(fd, nul("first") + nul("   ") + nul(" second ") + nul("quiet") + nul("third")));
    const std::string replies = receive(fd, 3000, 3);
    EXPECT_EQ(replies, nul("re:first") + nul("re:second") + nul("re:third"));
    EXPECT_EQ(recorder.seen(), (std::vector<std::string>{"first", "second", "quiet", "third"}))
        << "blank pieces and the empty piece after the final NUL never reach the handler";
    close(fd);
}

TEST(IpcServerStream, TcpOnLoopback)
{
    const int port = freePort();
    Recorder recorder;
    IpcServer server("srv", std::to_string(port), SOCK_STREAM, false);
    server.setHandler(recorder.handler());
    ASSERT_TRUE(server.start());
    const int fd = connectTcp(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, nul("ping")));
    EXPECT_EQ(receive(fd, 3000), nul("re:ping"));
    close(fd);
}

TEST(IpcServerStream, NoHandlerNoReply)
{
    TempDir dir;
    const std::string path = dir.path("s");
    IpcServer server("srv", path, SOCK_STREAM, false);
    ASSERT_TRUE(server.start());
    const int fd = connectUnix(path);
    ASSERT_TRUE(sendAll(fd, nul("anything")));
    EXPECT_EQ(receive(fd, 200), "");
    close(fd);
}

TEST(IpcServerDatagram, HandsOverTheWholeDatagramAndRepliesToTheReturnedAddress)
{
    TempDir dir;
    const std::string path = dir.path("d");
    const int replyTo = listenUnix(dir.path("reply"), SOCK_DGRAM);
    Recorder recorder;
    recorder.replyAddress = dir.path("reply");
    IpcServer server("srv", path, SOCK_DGRAM, false);
    server.setHandler(recorder.handler());
    ASSERT_TRUE(server.start());
    const int fd = connectUnix(path, SOCK_DGRAM);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, nul(" a\0b ")));
    // The reply arrives on the socket whose path the handler returned, not back through fd.
    EXPECT_EQ(receive(replyTo, 3000), nul("re:" + nul(" a\0b ")));
    ASSERT_EQ(recorder.seen().size(), 1u);
    EXPECT_EQ(recorder.seen()[0], nul(" a\0b ")) << "no split, no trim, the final NUL kept";
    close(fd);
    close(replyTo);
}

TEST(IpcServerDatagram, EmptyReplyAddressSendsNothing)
{
    TempDir dir;
    const std::string path = dir.path("d");
    const int replyTo = listenUnix(dir.path("reply"), SOCK_DGRAM);
    Recorder recorder;
    IpcServer server("srv", path, SOCK_DGRAM, false);
    server.setHandler(recorder.handler());
    ASSERT_TRUE(server.start());
    const int fd = connectUnix(path, SOCK_DGRAM);
    ASSERT_TRUE(sendAll(fd, "x"));
    // The request is handled first, so the 200 ms of silence on replyTo means no reply was sent
    // rather than a slow one.
    ASSERT_TRUE(waitUntil([&] { return recorder.count() == 1; }));
    EXPECT_EQ(receive(replyTo, 200), "");
    close(fd);
    close(replyTo);
}

TEST(IpcServerLifecycle, StartTwiceStopTwiceAndStartAgain)
{
    TempDir dir;
    const std::string path = dir.path("s");
    Recorder recorder;
    IpcServer server("srv", path, SOCK_STREAM, false);
    server.setHandler(recorder.handler());
    ASSERT_TRUE(server.start());
    // A second start on a running server succeeds; after stop removes the file, a second stop does
    // nothing, and start works again.
    EXPECT_TRUE(server.start());
    server.stop();
    EXPECT_FALSE(std::filesystem::exists(path)) << "stop removes the socket file";
    server.stop();
    ASSERT_TRUE(server.start());
    const int fd = connectUnix(path);
    ASSERT_TRUE(sendAll(fd, nul("again")));
    EXPECT_EQ(receive(fd, 3000), nul("re:again"));
    close(fd);
}

TEST(IpcServerLifecycle, SocketFileIsOwnerOnlyFromTheStart)
{
    TempDir dir;
    for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
        const std::string path = dir.path("s" + std::to_string(type));
        // With umask 0 a created socket would be open to all, so the 0600 found must come from the
        // server itself; the mask is restored before any ASSERT could return early.
        const mode_t previous = umask(0);
        IpcServer server("srv", path, type, false);
        const bool started = server.start();
        umask(previous);
        ASSERT_TRUE(started);
        struct stat info {};
        ASSERT_EQ(lstat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISSOCK(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0600u) << "type " << type << " mode " << std::oct << (info.st_mode & 0777);
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(dir.str()))
            left.push_back(entry.path().filename());
        EXPECT_EQ(left.size(), 1u) << "no staging directory stays behind";
    }
}

TEST(IpcServerLifecycle, LeftoverSocketIsReplacedAnyOtherFileIsKept)
{
    TempDir dir;
    LogCapture log;
    const std::string path = dir.path("s");
    // A socket this process still listens on sits at the path. The server takes the path over, yet
    // a plain file at a path makes start fail with the bind error and stays untouched.
    const int stale = listenUnix(path);
    ASSERT_GE(stale, 0);
    Recorder recorder;
    IpcServer server("srv", path, SOCK_STREAM, true);
    server.setHandler(recorder.handler());
    ASSERT_TRUE(server.start()) << "a socket still in use elsewhere is taken over";
    const int fd = connectUnix(path);
    ASSERT_TRUE(sendAll(fd, nul("new")));
    EXPECT_EQ(receive(fd, 3000), nul("re:new"));
    close(fd);
    close(stale);
    server.stop();

    const std::string plain = dir.path("plain");
    filetest::writeAll(plain, "keep me");
    IpcServer blocked("srv", plain, SOCK_STREAM, true);
    EXPECT_FALSE(blocked.start());
    EXPECT_TRUE(log.has("<srv> start: Failed to bind Unix socket: " + plain + ", error: File exists")) << log.all();
    EXPECT_EQ(filetest::readAll(plain), "keep me");
}

TEST(IpcServerLifecycle, PathOf107BytesInADeepDirectory)
{
    TempDir dir;
    // A directory of 100 bytes and a short name: 107 bytes in all, too long to stage beside it.
    std::string directory = dir.str();
    // Pads dir to exactly 100 bytes, so with "/sock.x" the path is 107, one short of the 108 bytes
    // of sun_path that its NUL needs. The temporary directory's own path must be shorter than 99
    // bytes.
    directory += "/" + std::string(100 - directory.size() - 1, 'd');
    ASSERT_TRUE(std::filesystem::create_directories(directory));
    const std::string path = directory + "/sock.x";
    ASSERT_EQ(path.size(), 107u);
    Recorder recorder;
    IpcServer server("srv", path, SOCK_STREAM, false);
    server.setHandler(recorder.handler());
    ASSERT_TRUE(server.start());
    struct stat info {};
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const int fd = connectUnix(path);
    ASSERT_TRUE(sendAll(fd, nul("deep")));
    EXPECT_EQ(receive(fd, 3000), nul("re:deep"));
    close(fd);
    // Only the socket remains in the deep directory, so no staging entry was left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory), std::filesystem::directory_iterator()), 1);
}

TEST(IpcServerLifecycle, StopRemovesOnlyItsOwnSocketFile)
{
    TempDir dir;
    const std::string path = dir.path("s");
    Recorder recorder;
    IpcServer first("one", path, SOCK_STREAM, false);
    ASSERT_TRUE(first.start());
    IpcServer second("two", path, SOCK_STREAM, false);
    second.setHandler(recorder.handler());
    // second binds the same path and takes it over while first still runs; first.stop() must then
    // leave the file alone.
    ASSERT_TRUE(second.start());
    first.stop();
    ASSERT_TRUE(std::filesystem::exists(path)) << "the earlier server removed the later one's socket";
    const int fd = connectUnix(path);
    ASSERT_TRUE(sendAll(fd, nul("still")));
    EXPECT_EQ(receive(fd, 3000), nul("re:still"));
    close(fd);
}

TEST(IpcServerLifecycle, StartFailures)
{
    TempDir dir;
    LogCapture log;
    int port = 0;
    // listenTcp fills port with the port it holds, so the server's bind finds the address in use;
    // once taken is closed, the same server object starts.
    const int taken = listenTcp(port);
    IpcServer busy("srv", std::to_string(port), SOCK_STREAM, true);
    EXPECT_FALSE(busy.start());
    EXPECT_TRUE(log.has("<srv> start: Failed to bind TCP socket on port " + std::to_string(port)
                        + ": Address already in use"))
        << log.all();
    close(taken);
    EXPECT_TRUE(busy.start()) << "start may be called again";
    busy.stop();

    // dir plus 111 bytes is longer than sun_path holds, so the path is rejected before any bind.
    const std::string tooLong = dir.str() + "/" + std::string(110, 'l');
    IpcServer longPath("srv", tooLong, SOCK_STREAM, true);
    EXPECT_FALSE(longPath.start());
    EXPECT_TRUE(log.has("<srv> start: invalid Unix socket path: " + tooLong)) << log.all();

    IpcServer noDirectory("srv", dir.path("missing/s"), SOCK_STREAM, true);
    EXPECT_FALSE(noDirectory.start());
    EXPECT_TRUE(log.has("<srv> start: Failed to bind Unix socket: " + dir.path("missing/s")
                        + ", error: No such file or directory"))
        << log.all();
}

TEST(IpcServerLogging, LinesOfAServedConnection)
{
    LogCapture log;
    RecordedServer served;
    const std::string& path = served.path;
    ASSERT_TRUE(served.server.start());
    // The verbose server logs its address, the socket kind and its start. The connection's own
    // lines come later, so the test first waits for the disconnect line.
    EXPECT_TRUE(log.has("<srv> address: " + path));
    EXPECT_TRUE(log.has("<srv> Using Unix domain socket: " + path));
    EXPECT_TRUE(log.has("<srv> IPC server started successfully!"));
    const int fd = connectUnix(path);
    ASSERT_TRUE(sendAll(fd, nul("hello") + nul("two")));
    EXPECT_EQ(receive(fd, 3000, 2), nul("re:hello") + nul("re:two"));
    close(fd);
    EXPECT_TRUE(log.waitFor("<srv> IpcServer : client disconnected!")) << log.all();
    EXPECT_TRUE(log.has("<srv> IpcServer : thread started!"));
    EXPECT_TRUE(log.has("<srv> IpcServer : accept connection! clientid:"));
    // Two requests in one write are logged one to a line, each up to its NUL, never both in one
    // line.
    EXPECT_TRUE(log.has("<srv> IpcServer : recv client request:hello")) << "up to the first NUL:\n" << log.all();
    EXPECT_FALSE(log.has(std::string("recv client request:hello\0two", 30)));
    EXPECT_TRUE(log.has("<srv> IpcServer : response:re:hello"));
}

TEST(IpcServerLogging, NoMessageHoldingAPasswordReachesTheLog)
{
    LogCapture log;
    RecordedServer served;
    const std::string& path = served.path;
    Recorder& recorder = served.recorder;
    ASSERT_TRUE(served.server.start());
    const int fd = connectUnix(path);
    const std::vector<std::string> secrets = {
        "{\"message_type\":\"DONE\",\"passwd\":\"hunter2\"}",
        "{\"message_type\":\"DONE\",\"pass\\u0077d\":\"hunter3\"}",
        "{\"a\":{\"b\":[{\"\\u0070asswd\":\"hunter4\"}]}}",
    };
    for (const auto& secret : secrets) {
        ASSERT_TRUE(sendAll(fd, nul(secret)));
        EXPECT_NE(receive(fd, 3000), "");
    }
    close(fd);
    ASSERT_TRUE(log.waitFor("client disconnected!"));
    for (const char* word : {"hunter2", "hunter3", "hunter4"})
        EXPECT_FALSE(log.has(word)) << word << " was logged:\n" << log.all();
    EXPECT_EQ(recorder.count(), secrets.size());
}

// One well-formed write whose receive boundary (10240 bytes) falls inside a message: the message
// reaches the handler whole, and the log decides on the whole message, so no part of a DONE
// request's password shows.
struct SplitCase {
    const char* name;
    std::string message;
    std::string splitBefore; // the receive boundary falls just before this text of the message
    bool secret;
};

void PrintTo(const SplitCase& c, std::ostream* out)
{
    *out << c.name;
}

const std::string doneRequest =
    R"({"client_id":"x","file_path":"/f","message_type":"DONE","passwd":"PW-Zq8-Jx3-Vm5","temp_path":"/t"})";

class SplitRequests : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitRequests, AreLoggedOnlyWhenTheWholeMessageHoldsNoPassword)
{
    const SplitCase& c = GetParam();
    // split is where the message is cut and also how many of its bytes belong to the first
    // receive.
    const size_t split = c.message.find(c.splitBefore);
    ASSERT_NE(split, std::string::npos);
    LogCapture log;
    RecordedServer served;
    const std::string& path = served.path;
    Recorder& recorder = served.recorder;
    ASSERT_TRUE(served.server.start());
    const std::string head = R"({"message_type":"FILL","pad":")";
    // filler gets 10240 - split - 1 bytes, the 2 being the quote and brace after the padding. With
    // its NUL and split bytes of the message that makes 10240. For a split of 60, filler has 10179
    // bytes and the first receive ends right before splitBefore.
    const std::string filler = head + std::string(10240 - split - 1 - head.size() - 2, 'f') + "\"}";
    ASSERT_EQ(filler.size() + 1 + split, 10240u);
    const int fd = connectUnix(path);
    ASSERT_TRUE(sendAll(fd, nul(filler) + nul(c.message)));
    const std::string replies = receive(fd, 3000, 2);
    ASSERT_EQ(recorder.count(), 2u);
    EXPECT_EQ(recorder.seen()[1], c.message) << "the message reaches the handler whole";
    EXPECT_EQ(std::count(replies.begin(), replies.end(), '\0'), 2);
    close(fd);
    ASSERT_TRUE(log.waitFor("client disconnected!"));
    // The filler holds no password and is logged in full; if the whole message showed in one line,
    // the server would have read it in one receive.
    EXPECT_TRUE(log.has("<srv> IpcServer : recv client request:" + filler));
    EXPECT_FALSE(log.has("recv client request:" + c.message)) << "the receive did not end where intended";
    const std::string rest = "<srv> IpcServer : recv client request:" + c.message.substr(split);
    // The line for the message shows only its part from the second receive, and that line must
    // appear exactly when the message holds no password.
    EXPECT_EQ(log.has(rest), !c.secret) << rest;
    if (c.secret) {
        // Every four characters of the password hold a '-', which no temporary name does.
        const std::string password = "PW-Zq8-Jx3-Vm5";
        std::string leaked;
        // Every 4-character window of the 14-character password, 11 in all, is looked for anywhere
        // in the log, so even a piece cut at the receive boundary is caught.
        for (size_t i = 0; i + 4 <= password.size(); ++i)
            if (log.has(password.substr(i, 4)))
                leaked += " " + password.substr(i, 4);
        EXPECT_EQ(leaked, "") << "parts of the password were logged";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SplitRequests,
    ::testing::Values(SplitCase{"BeforeThePassword", doneRequest, "PW-Zq8", true},
                      SplitCase{"InsideTheKey", doneRequest, "swd\"", true},
                      SplitCase{"InsideThePassword", doneRequest, "Jx3", true},
                      SplitCase{"AfterThePassword", doneRequest, "\",\"temp_path", true},
                      SplitCase{"PlainMessage", R"({"client_id":"x","message_type":"NOTE","text":"hello there"})",
                                "ere", false}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

TEST(HoldsPasswd, Table)
{
    // holdsPasswd looks at keys as JSON reads them, escapes included and at any depth; a key that
    // only begins like the word, and text that is not JSON, do not count.
    EXPECT_TRUE(holdsPasswd("{\"passwd\":\"x\"}"));
    EXPECT_TRUE(holdsPasswd("{\"pa\\u0073swd\":\"x\"}"));
    EXPECT_TRUE(holdsPasswd("[1,{\"k\":{\"\\u0070asswd\":1}}]"));
    EXPECT_FALSE(holdsPasswd("{\"password_hint\":\"\\u0041\"}"));
    EXPECT_FALSE(holdsPasswd("{\"message_type\":\"CONNECT\"}"));
    EXPECT_FALSE(holdsPasswd("not json \\u"));
}

TEST(IpcServerPeers, TcpPeerOfAnotherUserIsClosedAndLogged)
{
    const int port = freePort();
    Recorder recorder;
    LogCapture log;
    IpcServer server("srv", std::to_string(port), SOCK_STREAM, false);
    server.setHandler(recorder.handler());
    ASSERT_TRUE(server.start());
    // 0: refused (the server closed without answering), 1: answered, 2..: could not even try.
    const int outcome = runAsNobody([port] {
        // Runs as the other user: a failed connect gives 2, otherwise connectOutcome decides.
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = loopback(port);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            return 2;
        return connectOutcome(fd);
    });
    EXPECT_EQ(outcome, 0) << "0 refused, 1 answered, 2 no connection, 3 no close, 100 could not become nobody";
    EXPECT_TRUE(log.waitFor("<srv> IpcServer : refused connection of uid 65534")) << log.all();
    EXPECT_EQ(recorder.count(), 0u);

    // After refusing the other user, the server still serves the test's own user on the same port.
    const int own = connectTcp(port);
    ASSERT_TRUE(sendAll(own, nul("mine")));
    EXPECT_EQ(receive(own, 3000), nul("re:mine")) << "the server goes on for its own user";
    close(own);
}

// A root client as another user's server sees it: over a Unix-domain socket the kernel vouches for
// root, over TCP only a positive match of the server's own user counts.
class RootClientSeenByAnotherUser : public ::testing::TestWithParam<bool> {};

TEST_P(RootClientSeenByAnotherUser, ServedOnlyThroughUnixCredentials)
{
    const bool tcp = GetParam();
    TempDir dir;
    const std::string directory = dir.path("nobody");
    // mkdir's mode is cut by the umask, so chmod sets 0777 to let the other user create its socket
    // there, and 0755 on dir lets it pass through.
    mkdir(directory.c_str(), 0777);
    chmod(directory.c_str(), 0777);
    chmod(dir.str().c_str(), 0755);
    const int port = freePort();
    const std::string address = tcp ? std::to_string(port) : directory + "/server";
    // The probe serves as the other user and prints "ready" once it listens; its reply is "pong"
    // with the literal's NUL, five bytes.
    ProbeProcess server(asNobody, {"serve", address});
    ASSERT_TRUE(server.waitFor("ready")) << server.text();

    const int fd = tcp ? connectTcp(port) : connectUnix(address);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, nul("ping")));
    const std::string reply = receive(fd, 3000);
    // Over TCP the client's uid 0 is not the server's own user, so it is refused and logged; over
    // the Unix path the same client is answered.
    if (tcp) {
        EXPECT_EQ(reply, "") << "a root client of another user's server over TCP";
        EXPECT_TRUE(server.waitFor("<probe> IpcServer : refused connection of uid 0")) << server.text();
    } else {
        EXPECT_EQ(reply, nul("pong")) << server.text();
    }
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(UnixAndTcp, RootClientSeenByAnotherUser, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Tcp" : "Unix");
                         });

TEST(IpcServerPeers, DatagramReplyToASocketOfAnotherUserIsRefused)
{
    TempDir dir;
    chmod(dir.str().c_str(), 0755);
    const std::string shared = dir.path("open");
    mkdir(shared.c_str(), 0777);
    chmod(shared.c_str(), 0777);
    const std::string theirs = shared + "/theirs";
    // The other user's process binds a datagram socket in the shared directory, opens its mode to
    // all, reports 'r' or 'e' through ready and then waits in pause().
    NobodyProcess other([&](int ready) {
        const int fd = listenUnix(theirs, SOCK_DGRAM);
        chmod(theirs.c_str(), 0777);
        const char byte = fd >= 0 ? 'r' : 'e';
        (void)!::write(ready, &byte, 1);
        pause();
    });
    ASSERT_TRUE(other.waitReady());
    // The refusal is logged only by a verbose server: the socket is not the sender's.
    for (const bool verbose : {true, false}) {
        LogCapture log;
        Recorder recorder;
        // Every reply is aimed at the other user's socket, which its mode would let the server
        // write to; the server still refuses it, since that socket is not the sender's.
        recorder.replyAddress = theirs;
        IpcServer server("srv", dir.path("d"), SOCK_DGRAM, verbose);
        server.setHandler(recorder.handler());
        ASSERT_TRUE(server.start());
        const int fd = connectUnix(dir.path("d"), SOCK_DGRAM);
        ASSERT_TRUE(sendAll(fd, "x"));
        ASSERT_TRUE(sendAll(fd, "y"));
        // The second request is handled only once the first one's reply has been dealt with.
        ASSERT_TRUE(waitUntil([&] { return recorder.count() == 2; }));
        const std::string line = "<srv> IpcServer : refused reply address: " + theirs;
        if (verbose)
            EXPECT_TRUE(log.waitFor(line)) << log.all();
        else
            EXPECT_FALSE(log.has("<srv>")) << "a server that is not verbose wrote:\n" << log.all();
        close(fd);
    }
}

struct AnotherUserCase {
    const char* name;
    int socketType;
    // What the server logs of the refused peer.
    const char* refusal;
};

// A Unix-domain socket of another user, stream or datagram: its mode refuses the peer first, and
// opened up by hand the peer's credentials still keep it out.
class AnotherUserIsRefused : public ::testing::TestWithParam<AnotherUserCase> {};

TEST_P(AnotherUserIsRefused, ByModeAndByCredentials)
{
    const AnotherUserCase c = GetParam();
    const bool stream = c.socketType == SOCK_STREAM;
    TempDir dir;
    chmod(dir.str().c_str(), 0755);
    const std::string path = dir.path(stream ? "s" : "d");
    Recorder recorder;
    LogCapture log;
    IpcServer server("srv", path, c.socketType, false);
    server.setHandler(recorder.handler());
    ASSERT_TRUE(server.start());
    // 0: refused by the credentials (a stream closed without an answer, a datagram sent), 1: answered,
    // 2: could not even try, 3: a stream neither answered nor closed, 4: refused by the mode.
    const auto attempt = [&path, stream] {
        // Each attempt runs as the other user. A sendto the server drops still reports success, so
        // 0 for a datagram means sent, and only the log line shows the refusal.
        return runAsNobody([&path, stream] {
            const int fd = socket(AF_UNIX, stream ? SOCK_STREAM : SOCK_DGRAM, 0);
            sockaddr_un address = unixAddress(path);
            const auto* to = reinterpret_cast<sockaddr*>(&address);
            if (!stream) {
                const char request[] = "theirs";
                if (sendto(fd, request, sizeof(request) - 1, 0, to, sizeof(address)) < 0)
                    return errno == EACCES ? 4 : 2;
                return 0;
            }
            if (connect(fd, to, sizeof(address)) != 0)
                return errno == EACCES ? 4 : 2;
            return connectOutcome(fd);
        });
    };
    EXPECT_EQ(attempt(), 4) << "the owner-only socket must refuse the " << (stream ? "connect" : "send") << " itself";
    // With the mode open to all the peer reaches the server, so what keeps it out now is the
    // server's check of its credentials.
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    EXPECT_EQ(attempt(), 0) << "0 refused, 1 answered, 2 could not try, 3 no close, 4 refused by the mode, "
                               "100 could not become nobody";
    EXPECT_TRUE(log.waitFor(std::string("<srv> IpcServer : ") + c.refusal + " 65534")) << log.all();
    EXPECT_EQ(recorder.count(), 0u);

    const int own = connectUnix(path, c.socketType);
    ASSERT_GE(own, 0);
    // A datagram is handled whole without a NUL, while a stream message needs its NUL to end; both
    // reach the handler as "mine".
    ASSERT_TRUE(sendAll(own, stream ? nul("mine") : std::string("mine")));
    ASSERT_TRUE(waitUntil([&] { return recorder.count() >= 1; }));
    EXPECT_EQ(recorder.seen(), std::vector<std::string>{"mine"}) << "only the own user's request reaches the handler";
    close(own);
}

INSTANTIATE_TEST_SUITE_P(StreamAndDatagram, AnotherUserIsRefused,
                         ::testing::Values(AnotherUserCase{"Stream", SOCK_STREAM, "refused connection of uid"},
                                           AnotherUserCase{"Datagram", SOCK_DGRAM, "refused datagram of uid"}),
                         [](const ::testing::TestParamInfo<AnotherUserCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(IpcServerDatagram, OnALoopbackPortIsRefusedAtStart)
{
    LogCapture log;
    const int port = freePort();
    for (const bool verbose : {false, true}) {
        IpcServer server("srv", std::to_string(port), SOCK_DGRAM, verbose);
        server.setHandler(Recorder().handler());
        EXPECT_FALSE(server.start()) << "the senders of UDP datagrams cannot be told apart";
    }
    // The refusal is logged by the quiet server too, so the two starts give two lines; the UDP
    // bind below shows the port was never bound.
    EXPECT_EQ(log.count("<srv> start: a datagram server needs a Unix-domain path, its senders on a port cannot be checked: "
                        + std::to_string(port)),
              2u)
        << log.all();
    const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(port);
    EXPECT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << "the port was left free";
    close(udp);
}

TEST(IpcServerRobustness, HandlerThatThrowsDoesNotEndTheLoop)
{
    TempDir dir;
    const std::string path = dir.path("s");
    IpcServer server("srv", path, SOCK_STREAM, false);
    // Requests that throw, whether a std::exception or an int, get no reply, and the loop goes on
    // with the next request of the same connection.
    server.setHandler([](const std::vector<uint8_t>& request, std::vector<uint8_t>& reply) -> std::string {
        const std::string text(request.begin(), request.end());
        if (text == "std")
            throw std::runtime_error("boom");
        if (text == "int")
            throw 42;
        reply.assign({'o', 'k', 0});
        return {};
    });
    ASSERT_TRUE(server.start());
    const int fd = connectUnix(path);
    ASSERT_TRUE(sendAll(fd, nul("std") + nul("int") + nul("fine")));
    EXPECT_EQ(receive(fd, 3000), nul("ok"));
    close(fd);
}

TEST(IpcServerRobustness, ManyConnectionsAndPeersThatCloseAtOnce)
{
    TempDir dir;
    const std::string path = dir.path("s");
    Recorder recorder;
    IpcServer server("srv", path, SOCK_STREAM, false);
    server.setHandler(recorder.handler());
    ASSERT_TRUE(server.start());
    for (int i = 0; i < 2000; ++i) {
        const int fd = connectUnix(path);
        ASSERT_GE(fd, 0) << "connection " << i;
        // Every 100th of the 2000 connections, 20 in all, sends a request and closes at once,
        // before its reply can be read.
        if (i % 100 == 0)
            sendAll(fd, nul("then gone"));
        close(fd);
    }
    const int fd = connectUnix(path);
    ASSERT_TRUE(sendAll(fd, nul("alive")));
    EXPECT_EQ(receive(fd, 5000), nul("re:alive"));
    close(fd);
}

TEST(IpcServerRobustness, ManyOpenConnectionsAbove1024)
{
    HighDescriptors high;
    ASSERT_TRUE(high.ready());
    TempDir dir;
    const std::string path = dir.path("s");
    Recorder recorder;
    IpcServer server("srv", path, SOCK_STREAM, false);
    server.setHandler(recorder.handler());
    ASSERT_TRUE(server.start());
    std::vector<int> connections;
    for (int i = 0; i < 300; ++i) {
        const int fd = connectUnix(path);
        // Each client descriptor must lie at 1024 or above, past the usual FD_SETSIZE.
        ASSERT_GE(fd, 1024);
        connections.push_back(fd);
    }
    // All accepted before the requests go out, so that every one waits in the same poll set.
    ASSERT_TRUE(waitUntil([&] {
        // The probe connects after all 300 and is answered only once the server has accepted it.
        const int probe = connectUnix(path);
        sendAll(probe, nul("probe"));
        const bool answered = receive(probe, 2000) == nul("re:probe");
        close(probe);
        return answered;
    }));
    // Each request carries its connection's index, so a reply sent on the wrong connection fails
    // that index's comparison.
    for (size_t i = 0; i < connections.size(); ++i)
        ASSERT_TRUE(sendAll(connections[i], nul("n" + std::to_string(i))));
    for (size_t i = 0; i < connections.size(); ++i) {
        EXPECT_EQ(receive(connections[i], 5000), nul("re:n" + std::to_string(i))) << "connection " << i;
        close(connections[i]);
    }
}

TEST(IpcServerRobustness, RandomBytesAndOversizedMessages)
{
    TempDir dir;
    const std::string path = dir.path("s");
    std::atomic<size_t> calls{0};
    std::atomic<size_t> longest{0};
    IpcServer server("srv", path, SOCK_STREAM, true);
    server.setHandler([&](const std::vector<uint8_t>& request, std::vector<uint8_t>& reply) -> std::string {
        ++calls;
        size_t seen = longest;
        // Keeps the largest request size across handler calls: compare_exchange_weak reloads seen
        // on failure, and the loop stops once the stored value is at least this size.
        while (request.size() > seen && !longest.compare_exchange_weak(seen, request.size())) {
        }
        if (request.size() == 5 && std::string(request.begin(), request.end()) == "alive")
            reply.assign({'y', 'e', 's', 0});
        return {};
    });
    ASSERT_TRUE(server.start());
    const int fd = connectUnix(path);
    // A fixed seed gives the same messages on every run.
    std::mt19937 random(7);
    std::string burst;
    std::string everything;
    for (int i = 0; i < 10000; ++i) {
        // Random bytes include NULs and spaces, so one generated message of 1 to 40 bytes may
        // split into several pieces; the server sees those pieces, not the generated messages.
        std::string message(1 + random() % 40, '\0');
        for (char& c : message)
            c = static_cast<char>(random());
        burst += nul(message);
        everything += nul(message);
        if (burst.size() > 60000) {
            ASSERT_TRUE(sendAll(fd, burst));
            burst.clear();
        }
    }
    // 30000 bytes with no NUL end the stream: a request still arriving, which must never reach the
    // handler.
    burst += std::string(30000, 'x');
    ASSERT_TRUE(sendAll(fd, burst));
    const int second = connectUnix(path);
    ASSERT_TRUE(sendAll(second, nul("alive")));
    EXPECT_EQ(receive(second, 5000), nul("yes"));
    size_t pieces = 0;
    // Counts what should be handed on: the pieces between NULs that are not blank once spaces are
    // trimmed; the empty piece after the final NUL counts as blank.
    for (std::string piece : split(everything, '\0'))
        pieces += !trim(piece, " ").empty();
    EXPECT_TRUE(waitUntil([&] { return calls.load() >= pieces + 1; }, 5000))
        << "every message that is not blank reaches the handler: " << calls.load() << " of " << pieces;
    EXPECT_EQ(calls.load(), pieces + 1) << "each message once, whole, and the one of the second connection";
    // No piece is longer than 40 bytes, so a larger request could only be the unfinished tail.
    EXPECT_LE(longest.load(), 40u) << "a message still arriving never reaches the handler";
    close(fd);
    close(second);
}

TEST(IpcServerRobustness, APeerThatStopsReadingDoesNotStallTheLoop)
{
    TempDir dir;
    const std::string path = dir.path("s");
    IpcServer server("srv", path, SOCK_STREAM, false);
    server.setHandler([](const std::vector<uint8_t>&, std::vector<uint8_t>& reply) -> std::string {
        // Each reply is 10000 bytes with no NUL, so the check below counts bytes, not replies.
        reply.assign(10000, 'r');
        return {};
    });
    ASSERT_TRUE(server.start());
    const int greedy = connectUnix(path);
    // The greedy peer sends up to 400 requests and never reads; a failed sendAll ends the loop
    // early.
    for (int i = 0; i < 400; ++i)
        if (!sendAll(greedy, nul("more")))
            break;
    const int other = connectUnix(path);
    ASSERT_TRUE(sendAll(other, nul("me")));
    EXPECT_EQ(receive(other, 5000, 0).size(), 10000u) << "a second peer is still served";
    close(greedy);
    close(other);
}

// A server address over a Unix-domain path or a loopback port, and a way to reach it.
class Endpoint {
public:
    // port is chosen once, at construction, so address(), both connect() calls and a server built
    // from address() all agree.
    explicit Endpoint(bool tcp) : tcp(tcp), port(tcp ? freePort() : 0) {}
    std::string address() const { return tcp ? std::to_string(port) : dir.path("s"); }
    int connect() const { return tcp ? connectTcp(port) : connectUnix(dir.path("s")); }
    // An unconnected socket: with connect(fd) a test can create descriptors first and connect them
    // later.
    int socket() const { return ::socket(tcp ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }
    bool connect(int fd) const
    {
        if (tcp) {
            sockaddr_in to = loopback(port);
            return ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
        }
        sockaddr_un to = unixAddress(dir.path("s"));
        return ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
    }

private:
    bool tcp;
    int port;
    TempDir dir;
};

std::string transportName(const ::testing::TestParamInfo<bool>& info)
{
    return info.param ? "Tcp" : "Unix";
}

// Answers every request with size bytes: 'r' and a final NUL.
ServerHandler repliesOf(size_t size, std::atomic<int>* calls = nullptr)
{
    // size must be at least 1, since back() needs an element; 200075 gives 200074 'r' and a NUL.
    return [size, calls](const std::vector<uint8_t>&, std::vector<uint8_t>& reply) -> std::string {
        reply.assign(size, 'r');
        reply.back() = 0;
        if (calls)
            ++*calls;
        return {};
    };
}

// True when the peer has closed the connection within timeoutMs, without reading what it sent.
bool hungUp(int fd, int timeoutMs)
{
    pollfd waitFor{fd, POLLRDHUP, 0};
    // POLLRDHUP asks for the peer's shutdown of its writing side; POLLHUP is reported whether
    // asked for or not.
    return poll(&waitFor, 1, timeoutMs) == 1 && (waitFor.revents & (POLLRDHUP | POLLHUP));
}

// The log with every line cut short: replies of megabytes are logged too.
std::string brief(LogCapture& log)
{
    std::string text;
    for (const auto& line : log.snapshot())
        text += line.substr(0, 160) + "\n";
    return text;
}

class IpcServerReplies : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Transports, IpcServerReplies, ::testing::Values(false, true), transportName);

struct LargeReply {
    bool tcp;
    size_t size;
};

void PrintTo(const LargeReply& row, std::ostream* out)
{
    *out << (row.tcp ? "tcp, " : "unix, ") << row.size << " bytes";
}

class IpcServerLargeReplies : public ::testing::TestWithParam<LargeReply> {};
INSTANTIATE_TEST_SUITE_P(Sizes, IpcServerLargeReplies,
                         ::testing::Values(LargeReply{false, 200075}, LargeReply{true, 200075},
                                           LargeReply{false, 1000000}, LargeReply{true, 1000000}),
                         [](const ::testing::TestParamInfo<LargeReply>& info) {
                             return std::string(info.param.tcp ? "Tcp" : "Unix") + std::to_string(info.param.size);
                         });

TEST_P(IpcServerLargeReplies, ArriveWhole)
{
    const size_t size = GetParam().size;
    Endpoint at(GetParam().tcp);
    IpcServer server("srv", at.address(), SOCK_STREAM, false);
    server.setHandler(repliesOf(size));
    ASSERT_TRUE(server.start());
    const int fd = at.connect();
    ASSERT_TRUE(sendAll(fd, nul("big")));
    // A reader that takes its time, well within the server's second.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Exactly size bytes: size - 1 'r' and the NUL that repliesOf writes last.
    const std::string whole = std::string(size - 1, 'r') + '\0';
    const std::string got = receive(fd, 3000);
    EXPECT_EQ(got.size(), size);
    EXPECT_TRUE(got == whole) << "the reply differs from what the handler made";
    ASSERT_TRUE(sendAll(fd, nul("one") + nul("two")));
    // Two requests in one write give two whole replies back to back, with no part of one inside
    // the other.
    EXPECT_TRUE(receive(fd, 3000, 2) == whole + whole) << "two large replies in a row, each whole";
    close(fd);
}

TEST_P(IpcServerReplies, AReplyNotTakenForASecondClosesOnlyThatConnection)
{
    constexpr size_t huge = 8u << 20; // more than the buffers of a loopback connection take
    constexpr size_t size = 1u << 20;
    // The verbose server writes each reply into its log before it sends it, megabytes of it here,
    // which takes seconds on a loaded machine under ThreadSanitizer: what waits behind that may
    // take as long. The second the stuck reply is given is the server's own and is not stretched.
    constexpr int behindTheLogMs = 30000;
    Endpoint at(GetParam());
    LogCapture log;
    IpcServer server("srv", at.address(), SOCK_STREAM, true);
    server.setHandler([](const std::vector<uint8_t>& request, std::vector<uint8_t>& reply) -> std::string {
        // Only "huge" gets 8 MiB; each reply's last byte is a NUL, so a part cut off before the
        // end holds none.
        reply.assign(std::string(request.begin(), request.end()) == "huge" ? huge : size, 'r');
        reply.back() = 0;
        return {};
    });
    ASSERT_TRUE(server.start());
    const int stuck = at.connect();
    // stuck never reads, so its reply stays unsent and its connection is closed after the server's
    // second, while other gets its 1 MiB whole in the meantime.
    ASSERT_TRUE(sendAll(stuck, nul("huge")));
    const int other = at.connect();
    ASSERT_TRUE(sendAll(other, nul("big")));
    EXPECT_EQ(receive(other, behindTheLogMs).size(), size) << "another connection is served meanwhile, whole";
    EXPECT_TRUE(log.waitFor("<srv> IpcServer : reply not taken for a second, connection closed! clientid:",
                            behindTheLogMs))
        << brief(log);
    const std::string part = receive(stuck, 3000);
    EXPECT_LT(part.size(), huge);
    EXPECT_EQ(part.find('\0'), std::string::npos) << "a part of the reply must not end like a whole one";
    EXPECT_TRUE(closedByPeer(stuck, 1000));
    ASSERT_TRUE(sendAll(other, nul("again")));
    EXPECT_EQ(receive(other, behindTheLogMs).size(), size) << "the other connection goes on";
    close(stuck);
    close(other);
}

// One write of many requests whose replies are large: the next request waits until the reply
// before it is out, so a connection never holds more than one reply, and other peers are served
// meanwhile.
TEST(IpcServerRobustness, OneConnectionsRequestsAreHandledOneReplyAtATime)
{
    constexpr size_t size = 1u << 20; // far more than a Unix-domain socket buffer takes
    constexpr int requests = 20;
    TempDir dir;
    const std::string path = dir.path("s");
    std::mutex mutex;
    std::vector<std::string> handled;
    // The reply wait set below keeps greedy from being closed while it reads nothing; its 20
    // replies are 20 MiB.
    IpcServer server("srv", path, SOCK_STREAM, false);
    // The greedy peer reads nothing until the other is served: no deadline may cut it off meanwhile,
    // however slow the machine.
    server.setReplyWait(60000);
    server.setHandler([&](const std::vector<uint8_t>& request, std::vector<uint8_t>& reply) -> std::string {
        const std::string text(request.begin(), request.end());
        {
            std::lock_guard<std::mutex> lock(mutex);
            handled.push_back(text);
        }
        // Each reply starts with its request's text and is padded with 'r' to 1 MiB, ending in a
        // NUL, so the order of the replies shows in their first bytes.
        reply.assign(text.begin(), text.end());
        reply.resize(size, 'r');
        reply.back() = 0;
        return {};
    });
    const auto handledCount = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return handled.size();
    };
    ASSERT_TRUE(server.start());
    const int greedy = connectUnix(path);
    std::string burst;
    for (int i = 0; i < requests; ++i)
        burst += nul("q" + std::to_string(i));
    ASSERT_TRUE(sendAll(greedy, burst));
    ASSERT_TRUE(waitUntil([&] { return handledCount() >= 1; }));
    const int other = connectUnix(path);
    ASSERT_TRUE(sendAll(other, nul("ping")));
    ASSERT_TRUE(waitUntil([&] { return handledCount() >= 2; })) << "another peer is served meanwhile";
    // Exactly two calls: greedy's first request and other's ping. Greedy's next 19 requests wait
    // until the first reply has gone out.
    EXPECT_EQ(handledCount(), 2u) << "requests were handled while the first reply was still queued";

    // Both peers read from here on.
    auto pong = std::async(std::launch::async, [&] { return receive(other, 10000); });
    // other is read on its own thread in the meantime, while greedy's 20 replies are read here for
    // up to 20 s.
    const std::string replies = receive(greedy, 20000, requests);
    ASSERT_EQ(replies.size(), requests * size) << "every reply arrives whole";
    for (int i = 0; i < requests; ++i) {
        const std::string expected = "q" + std::to_string(i) + "rr";
        // Reply i starts at i MiB with "q", its index and at least two 'r': reply 3 starts "q3rr".
        EXPECT_EQ(replies.compare(i * size, expected.size(), expected), 0) << "reply " << i << " out of order";
    }
    const std::string pongText = pong.get();
    EXPECT_EQ(pongText.size(), size) << "another peer is served meanwhile";
    EXPECT_EQ(pongText.compare(0, 4, "ping"), 0);
    EXPECT_EQ(handledCount(), static_cast<size_t>(requests) + 1);
    close(greedy);
    close(other);
}

TEST(IpcServerRobustness, PeersThatNeverReadDoNotDelayOthers)
{
    TempDir dir;
    const std::string path = dir.path("s");
    LogCapture log;
    std::atomic<int> calls{0};
    IpcServer server("srv", path, SOCK_STREAM, false);
    server.setHandler([&calls](const std::vector<uint8_t>& request, std::vector<uint8_t>& reply) -> std::string {
        ++calls;
        if (std::string(request.begin(), request.end()) == "fill")
            reply.assign(120000, 'r'); // two of them are more than a socket buffer takes
        else
            reply.assign({'o', 'k', 0});
        return {};
    });
    ASSERT_TRUE(server.start());
    std::vector<int> stalled;
    for (int i = 0; i < 20; ++i) {
        const int fd = connectUnix(path);
        ASSERT_GE(fd, 0);
        // Each of the 20 peers sends two "fill" requests and never reads; two 120000-byte replies
        // leave its second one stuck.
        ASSERT_TRUE(sendAll(fd, nul("fill") + nul("fill")));
        stalled.push_back(fd);
    }
    const int legitimate = connectUnix(path);
    ASSERT_TRUE(sendAll(legitimate, nul("mine")));
    // Each stalled reply waits on its own connection, never in the loop: 20 of them used to cost
    // 20 seconds here.
    EXPECT_EQ(receive(legitimate, 5000), nul("ok"));
    for (size_t i = 0; i < stalled.size(); ++i)
        EXPECT_TRUE(hungUp(stalled[i], 3000)) << "stalled peer " << i << " is dropped after its second";
    // 41 calls: two for each of the 20 stalled peers and one for the legitimate one.
    EXPECT_EQ(calls.load(), 2 * 20 + 1) << "every request was handled";
    EXPECT_FALSE(log.has("<srv>")) << "a server that is not verbose wrote:\n" << brief(log);
    for (const int fd : stalled)
        close(fd);
    close(legitimate);
}

class IpcServerDescriptors : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Transports, IpcServerDescriptors, ::testing::Values(false, true), transportName);

TEST_P(IpcServerDescriptors, ServesWhatItHoldsWhileAcceptsFailAndAcceptsAgainOnceDescriptorsFree)
{
    Endpoint at(GetParam());
    LogCapture log;
    Recorder recorder;
    IpcServer server("srv", at.address(), SOCK_STREAM, false);
    server.setHandler(recorder.handler());
    ASSERT_TRUE(server.start());
    constexpr int peers = 24;
    std::vector<int> fds;
    // All 24 sockets are created before the limit, so only the server's accepts run into it.
    for (int i = 0; i < peers; ++i)
        fds.push_back(at.socket());
    {
        // Room for a few connections only: the rest wait in the listen queue while accepts fail.
        DescriptorLimit limit(4);
        ASSERT_TRUE(limit.ready());
        for (int i = 0; i < peers; ++i) {
            ASSERT_TRUE(at.connect(fds[i])) << "peer " << i << ": " << std::strerror(errno);
            ASSERT_TRUE(sendAll(fds[i], nul("p" + std::to_string(i))));
        }
        // Each peer leaves once answered, which frees a descriptor for the next one.
        for (int i = 0; i < peers; ++i) {
            // Peer i is answered once enough earlier peers have closed to free a descriptor for
            // its accept.
            ASSERT_EQ(receive(fds[i], 3000), nul("re:p" + std::to_string(i))) << "peer " << i;
            close(fds[i]);
            fds[i] = -1;
        }
    }
    EXPECT_EQ(recorder.count(), static_cast<size_t>(peers));
    const int fresh = at.connect();
    ASSERT_TRUE(sendAll(fresh, nul("after")));
    EXPECT_EQ(receive(fresh, 3000), nul("re:after"));
    close(fresh);
    // Failed accepts are not logged by a quiet server.
    EXPECT_FALSE(log.has("<srv>")) << "a server that is not verbose wrote:\n" << log.all();
    for (const int fd : fds)
        if (fd >= 0)
            close(fd);
}

class IpcServerRequests : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Transports, IpcServerRequests, ::testing::Values(false, true), transportName);

// Many small requests in one stream: wherever a receive ends, each request reaches the handler
// once and whole, and each gets its reply, in order.
TEST_P(IpcServerRequests, PipelinedAcrossReceiveBoundaries)
{
    constexpr int requests = 20000;
    Endpoint at(GetParam());
    Recorder recorder;
    IpcServer server("srv", at.address(), SOCK_STREAM, false);
    server.setHandler(recorder.handler());
    ASSERT_TRUE(server.start());
    const int fd = at.connect();
    ASSERT_GE(fd, 0);
    std::string burst;
    std::string expected;
    for (int i = 0; i < requests; ++i) {
        burst += nul("request-" + std::to_string(i));
        expected += nul("re:request-" + std::to_string(i));
    }
    // Replies are read while the burst still goes out, so they never back up while 20000 requests
    // are being sent.
    auto replies = std::async(std::launch::async, [&] { return receive(fd, 20000, requests); });
    ASSERT_TRUE(sendAll(fd, burst));
    const std::string got = replies.get();
    EXPECT_EQ(std::count(got.begin(), got.end(), '\0'), requests);
    // On a mismatch, the offset of the first differing byte is reported.
    EXPECT_TRUE(got == expected) << "replies differ from the requests, first at byte "
                                 << std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first - got.begin();
    EXPECT_EQ(recorder.count(), static_cast<size_t>(requests));
    close(fd);
}

TEST_P(IpcServerRequests, OneAsLongAsTheCapArrivesWholeALongerOneClosesItsConnection)
{
    Endpoint at(GetParam());
    std::atomic<size_t> longest{0};
    IpcServer server("srv", at.address(), SOCK_STREAM, false);
    server.setHandler([&](const std::vector<uint8_t>& request, std::vector<uint8_t>& reply) -> std::string {
        longest = std::max(longest.load(), request.size());
        reply.assign({'o', 'k', 0});
        return {};
    });
    ASSERT_TRUE(server.start());
    const int fd = at.connect();
    // A request of exactly maxRequestBytes, its NUL not counted, is handed on whole.
    ASSERT_TRUE(sendAll(fd, nul(std::string(IpcServer::maxRequestBytes, 'a'))));
    EXPECT_EQ(receive(fd, 5000), nul("ok"));
    EXPECT_EQ(longest.load(), IpcServer::maxRequestBytes);
    const int beyond = at.connect();
    // One byte past the cap and no NUL: the connection is closed while that request is still
    // arriving.
    sendAll(beyond, std::string(IpcServer::maxRequestBytes + 1, 'b'));
    EXPECT_TRUE(closedByPeer(beyond, 5000)) << "a request beyond the cap keeps its connection";
    ASSERT_TRUE(sendAll(fd, nul("again")));
    EXPECT_EQ(receive(fd, 5000), nul("ok")) << "the other connection goes on";
    close(fd);
    close(beyond);
}

// What all connections hold of requests still arriving has a bound of its own: the connection
// whose request would pass it is closed, the others go on and are served, and what each held goes
// back as its request ends. A thousand connections used to hold up to 1 MiB each.
TEST_P(IpcServerRequests, UnfinishedOnesAreBoundedInAll)
{
    constexpr size_t each = IpcServer::maxRequestBytes;
    // One unfinished request at the cap per connection; filling of them come as close to
    // maxUnfinishedBytes as whole requests allow.
    constexpr size_t filling = IpcServer::maxUnfinishedBytes / each;
    Endpoint at(GetParam());
    LogCapture log;
    IpcServer server("srv", at.address(), SOCK_STREAM, true);
    server.setHandler([](const std::vector<uint8_t>& request, std::vector<uint8_t>& reply) -> std::string {
        const std::string answer = std::to_string(request.size());
        reply.assign(answer.begin(), answer.end());
        reply.push_back(0);
        return {};
    });
    ASSERT_TRUE(server.start());
    const std::string part(each, 'u');
    std::vector<int> fds;
    for (size_t i = 0; i < filling; ++i) {
        fds.push_back(at.connect());
        ASSERT_TRUE(sendAll(fds.back(), part)) << "connection " << i;
        // Waiting for the exact total after each connection ensures the server has read all of it
        // before the next one starts.
        ASSERT_TRUE(waitUntil([&] { return server.unfinishedBytes() == (i + 1) * each; }, 10000))
            << "connection " << i << ": the server holds " << server.unfinishedBytes();
    }
    const int beyond = at.connect();
    // With the total at filling times each, this one byte is what passes the bound, as the
    // expected log line shows.
    ASSERT_TRUE(sendAll(beyond, "{"));
    EXPECT_TRUE(closedByPeer(beyond, 5000)) << "a request that passes the bound keeps its connection";
    EXPECT_TRUE(log.waitFor("<srv> IpcServer : unfinished requests beyond 67108864 bytes in all, connection "
                            "closed! clientid:"))
        << brief(log);
    EXPECT_EQ(server.unfinishedBytes(), filling * each);
    // A request that ends gives back what it held, and so does a connection that closes.
    ASSERT_TRUE(sendAll(fds[0], nul("")));
    // A lone NUL ends fds[0]'s request of each bytes, so the reply is that number in decimal, and
    // those bytes come back.
    EXPECT_EQ(receive(fds[0], 5000), nul(std::to_string(each)));
    EXPECT_EQ(server.unfinishedBytes(), (filling - 1) * each);
    const int next = at.connect();
    // A full request from a new connection fits in the room fds[0] gave back.
    ASSERT_TRUE(sendAll(next, nul(part)));
    EXPECT_EQ(receive(next, 5000), nul(std::to_string(each))) << "a connection in the room that came free";
    for (const int fd : fds)
        close(fd);
    // Closing the connections with their unfinished requests gives all of it back.
    EXPECT_TRUE(waitUntil([&] { return server.unfinishedBytes() == 0; }, 5000))
        << "held after every connection closed: " << server.unfinishedBytes();
    close(next);
    close(beyond);
}

// What a server holds for connections whose messages are still arriving: the bytes of each message
// and little more, whether it logs or not; all of it goes back when the connections go.
struct HeldCase {
    const char* name;
    bool verbose;
    size_t receiveBytes;
    size_t messageBytes;
};

void PrintTo(const HeldCase& c, std::ostream* out)
{
    *out << c.name;
}

class MessagesInProgress : public ::testing::TestWithParam<HeldCase> {};

TEST_P(MessagesInProgress, CostTheirBytesAndGoBackWithTheirConnections)
{
    const HeldCase& c = GetParam();
    constexpr int connections = 20;
    TempDir dir;
    const std::string path = dir.path("s");
    IpcServer server("srv", path, SOCK_STREAM, c.verbose);
    server.setHandler([](const std::vector<uint8_t>&, std::vector<uint8_t>& reply) -> std::string {
        reply.assign({'o', 'k', 0});
        return {};
    });
    ASSERT_TRUE(server.start());
    std::vector<int> fds;
    for (int i = 0; i < connections; ++i) {
        fds.push_back(connectUnix(path));
        // One request and its answer on each connection before measuring, so that the cost every
        // connection has anyway is already in before.
        ASSERT_TRUE(sendAll(fds.back(), nul("{\"hello\":1}")));
        ASSERT_EQ(receive(fds.back(), 3000), nul("ok"));
    }
    const size_t before = allocatedBytes();
    const std::string chunk(c.receiveBytes, 'm');
    for (const int fd : fds) {
        ASSERT_TRUE(sendAll(fd, "{\"m\":\""));
        for (size_t sent = 0; sent < c.messageBytes; sent += chunk.size()) {
            // Each piece waits until the server has read the one before, so that it takes one receive.
            ASSERT_TRUE(readByPeer(fd));
            ASSERT_TRUE(sendAll(fd, chunk));
        }
        ASSERT_TRUE(readByPeer(fd));
    }
    const size_t held = allocatedBytes();
    const double perConnection = (static_cast<double>(held) - static_cast<double>(before)) / connections;
    // The bound per connection is 1.25 times the message plus 16 KiB: 91384 bytes for a 60000-byte
    // message, 20134 for 3000 bytes.
    EXPECT_LT(perConnection, c.messageBytes * 1.25 + 16 * 1024)
        << "held for one connection while " << c.messageBytes << " bytes of a message arrived in receives of "
        << c.receiveBytes;
    for (const int fd : fds)
        close(fd);
    // After the closes, less than 1 KiB per connection, 20480 bytes for all 20, may stay.
    EXPECT_TRUE(waitUntil([&] { return allocatedBytes() < before + connections * 1024; }, 5000))
        << "still held after the connections went: " << allocatedBytes() - before;
}

INSTANTIATE_TEST_SUITE_P(Table, MessagesInProgress,
                         ::testing::Values(HeldCase{"VerboseOneByteAtATime", true, 1, 3000},
                                           HeldCase{"VerboseInKilobytes", true, 1000, 60000},
                                           HeldCase{"QuietInKilobytes", false, 1000, 60000}),
                         [](const ::testing::TestParamInfo<HeldCase>& info) { return info.param.name; });

// Peers that connect and close without end keep the listening socket ready in every cycle; the
// connections already open are read all the same. They used to wait until the flood ended or the
// descriptors ran out, which is more than the 3 s allowed here. (Over TCP a connect to a full
// queue waits a second for its retry, which leaves the listening socket idle now and then.)
TEST(IpcServerRobustness, OpenConnectionsAreReadWhileConnectionsPourIn)
{
    Endpoint at(false);
    Recorder recorder;
    IpcServer server("srv", at.address(), SOCK_STREAM, false);
    server.setHandler(recorder.handler());
    ASSERT_TRUE(server.start());
    const int held = at.connect();
    ASSERT_TRUE(sendAll(held, nul("first")));
    ASSERT_EQ(receive(held, 3000), nul("re:first"));

    std::atomic<bool> stop{false};
    std::atomic<int> connects{0};
    // Long enough for the reply's 3 s after a slow start.
    const auto floodEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::thread> flooders;
    // Four threads connect and close until stop is set or floodEnd passes.
    for (int t = 0; t < 4; ++t)
        flooders.emplace_back([&] {
            while (!stop && std::chrono::steady_clock::now() < floodEnd) {
                const int fd = at.connect();
                if (fd >= 0)
                    ++connects;
                close(fd);
            }
        });
    // 200 connects show the flood is under way before the ping goes out.
    const bool flooding = waitUntil([&] { return connects.load() >= 200; }, 5000);
    const bool sent = sendAll(held, nul("ping"));
    const std::string reply = receive(held, 3000);
    const bool floodLasted = std::chrono::steady_clock::now() < floodEnd;
    stop = true;
    for (auto& flooder : flooders)
        flooder.join();
    // The assertions come after the join: an ASSERT that returned earlier would leave joinable
    // threads, and destroying one calls std::terminate.
    ASSERT_TRUE(flooding && sent) << connects << " connects";
    EXPECT_EQ(reply, nul("re:ping")) << "a held connection waits while others connect and close";
    EXPECT_TRUE(floodLasted) << "the reply came only once the flood was over";
    close(held);
}

// "<srv> IpcServer : refused N more connections": N, or 0 for any other line.
size_t refusalsCounted(const std::string& line)
{
    const std::string head = "<srv> IpcServer : refused ";
    const std::string tail = " more connections";
    const auto at = line.find(head);
    if (at == std::string::npos || line.find(tail) == std::string::npos)
        return 0;
    // For "<srv> IpcServer : refused 12 more connections" the number after the head gives 12; a
    // "refused connection of uid" line lacks the tail and gives 0.
    return std::strtoul(line.c_str() + at + head.size(), nullptr, 10);
}

// Another user's flood of connections over TCP: each is refused, and the log gets a line now and
// then with the count of the others instead of one line each.
TEST(IpcServerPeers, RefusalsOfAFloodAreCountedNotLoggedOneByOne)
{
    constexpr int attempts = 300;
    const int port = freePort();
    Recorder recorder;
    LogCapture log;
    IpcServer server("srv", std::to_string(port), SOCK_STREAM, false);
    server.setHandler(recorder.handler());
    ASSERT_TRUE(server.start());
    // The exit code: how many attempts were not refused (each one waits for the server's close).
    const int notRefused = runAsNobody([port] {
        // left counts the attempts the server did not close within 3 s; the exit code is capped at
        // 99 so it never reaches 100, which stands for a failed user switch.
        int left = attempts;
        for (int i = 0; i < attempts; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address = loopback(port);
            if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && closedByPeer(fd, 3000))
                --left;
            close(fd);
        }
        return std::min(left, 99);
    });
    EXPECT_EQ(notRefused, 0) << "100: could not become nobody";
    const std::string line = "<srv> IpcServer : refused connection of uid 65534";
    // Each of the 300 refusals must appear exactly once, either as a line of its own or within a
    // count.
    const auto accounted = [&] {
        size_t total = log.count(line);
        for (const auto& logged : log.snapshot())
            total += refusalsCounted(logged);
        return total;
    };
    EXPECT_TRUE(waitUntil([&] { return accounted() == attempts; }, 5000))
        << "every refusal is logged or counted: " << accounted() << " of " << attempts << "\n" << log.all();
    // At most 10 of the 300 refusals get a line of their own.
    EXPECT_LE(log.count(line), 10u) << "one line for each refused connection";
    EXPECT_EQ(recorder.count(), 0u);
}

// A deferred reply that is ready at a moment of its own.
class TimedTask : public IpcServerTask {
public:
    TimedTask(const std::string& text, std::chrono::milliseconds after, std::atomic<int>& alive)
        : text(text), at(Clock::now() + after), alive(alive)
    {
        // alive counts the tasks not yet destroyed, so the test can see when the server has let go
        // of them.
        ++alive;
    }
    ~TimedTask() override { --alive; }
    // No descriptor and no events, so only the time given by due() makes the task ready.
    int descriptor() const override { return -1; }
    short events() const override { return 0; }
    Clock::time_point due() const override { return at; }
    // Before at it returns false and leaves reply alone; from at on it fills reply and returns
    // true.
    bool step(std::vector<uint8_t>& reply) override
    {
        if (Clock::now() < at)
            return false;
        reply.assign(text.begin(), text.end());
        return true;
    }

private:
    std::string text;
    Clock::time_point at;
    std::atomic<int>& alive;
};

// Deferred replies keep their connection's order and hold no other peer; the stop ends those still
// waiting at once. "never" waits a minute: made on the loop thread, it would hold everything.
TEST(IpcServerDeferred, KeepTheirConnectionsOrderAndHoldNoOneElse)
{
    TempDir dir;
    const std::string path = dir.path("s");
    std::atomic<int> alive{0};
    IpcServer server("srv", path, SOCK_STREAM, false);
    server.setHandler([&](const std::vector<uint8_t>& request, std::vector<uint8_t>& reply) -> std::string {
        const std::string text(request.begin(), request.end());
        const auto after = text == "never" ? std::chrono::minutes(1) : std::chrono::milliseconds(300);
        std::unique_ptr<IpcServerTask> task;
        // Only "never" and requests starting with "later" are deferred; their replies then come
        // from the task.
        if (text == "never" || text.rfind("later", 0) == 0)
            task = std::make_unique<TimedTask>(nul("re:" + text), after, alive);
        // When there is no task or defer refuses it, the handler answers at once.
        if (!task || !server.defer(task)) {
            const std::string answer = nul("re:" + text);
            reply.assign(answer.begin(), answer.end());
        }
        return {};
    });
    ASSERT_TRUE(server.start());
    std::unique_ptr<IpcServerTask> outside = std::make_unique<TimedTask>("", std::chrono::milliseconds(0), alive);
    // Outside a handler call, defer refuses and leaves the task with the caller.
    EXPECT_FALSE(server.defer(outside)) << "outside a handler call";
    EXPECT_TRUE(outside != nullptr);
    outside.reset();

    const int slow = connectUnix(path);
    // "now" is ready at once, yet its reply waits behind "later1", and "later2" comes after it:
    // three replies in request order.
    ASSERT_TRUE(sendAll(slow, nul("later1") + nul("now") + nul("later2")));
    EXPECT_EQ(receive(slow, 3000, 3), nul("re:later1") + nul("re:now") + nul("re:later2"));
    ASSERT_TRUE(sendAll(slow, nul("never") + nul("behind")));
    // An alive count of 1 means only the task of "never" remains, with "behind" queued after it.
    ASSERT_TRUE(waitUntil([&] { return alive.load() == 1; }));
    const int other = connectUnix(path);
    ASSERT_TRUE(sendAll(other, nul("other")));
    EXPECT_EQ(receive(other, 3000), nul("re:other")) << "another peer waits for a deferred reply";

    std::atomic<bool> stopped{false};
    // stop runs on its own thread, so the test can bound it by 3 s against the minute that the
    // task of "never" would wait.
    std::thread stopper([&] {
        server.stop();
        stopped = true;
    });
    EXPECT_TRUE(waitUntil([&] { return stopped.load(); }, 3000)) << "the stop waits for a deferred reply";
    stopper.join();
    EXPECT_EQ(alive.load(), 0) << "the stop ends the work still waiting";
    EXPECT_TRUE(closedByPeer(slow, 1000));
    close(slow);
    close(other);
}

} // namespace
