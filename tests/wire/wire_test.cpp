// The channel against an independent peer: a Python program that knows only the wire form.

#include "IpcChannelJson.h"
#include "LoggerServerSink.h"
#include "common.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// Tests the JSON IPC channel and the log sink against a Python peer started as a child process,
// whose only view of them is the bytes on the socket. Peer runs WIRE_PYTHON on WIRE_PEER with a
// mode and socket paths, and reports progress as lines on its standard output. Each test follows
// the same order: start the peer, wait for its ready line before touching the channel, drive the
// exchange, then wait for "DONE" and a zero exit code. Each test uses its own directory, so socket
// paths never clash and are removed afterwards.
extern char** environ;

using nlohmann::json;

namespace {

// The fixed prefix gives paths like /tmp/wire.XXXXXX/daemon.ipc, short enough for a socket
// address.
class TempDir : public testsupport::TempDir {
public:
    TempDir() : testsupport::TempDir("wire") {}
};

// The Python peer as a child process; its standard output is read line by line.
class Peer {
public:
    explicit Peer(const std::vector<std::string>& args)
    {
        std::vector<std::string> all = {WIRE_PYTHON, WIRE_PEER};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& arg : all)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        int out[2];
        // When the pipe fails, outFd stays -1, so poll ignores it and line() returns "" after its
        // timeout.
        if (pipe(out) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Only stdout is redirected; the peer's stderr still reaches the test log, which the
        // message on the handshake assertion relies on.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent must drop its write end; otherwise read never sees end of file after the peer
        // exits.
        close(out[1]);
        outFd = out[0];
    }
    ~Peer()
    {
        if (pid > 0) {
            // The peer is killed and reaped so no zombie outlives the test; after exitCode() has
            // reaped it, pid is -1 and this is skipped.
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (outFd >= 0)
            close(outFd);
    }

    // The next line of the peer's output, or "" when none comes within the time.
    std::string line(int timeoutMs = 8000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // Lines already buffered are returned before any new read, so one read holding several
            // lines serves several calls.
            const auto end = buffered.find('\n');
            if (end != std::string::npos) {
                std::string text = buffered.substr(0, end);
                buffered.erase(0, end + 1);
                return text;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd waitFor{outFd, POLLIN, 0};
            // The poll timeout is the time left, so the whole wait across several reads stays
            // within timeoutMs.
            if (left.count() <= 0 || poll(&waitFor, 1, static_cast<int>(left.count())) != 1)
                return "";
            char chunk[4096];
            const ssize_t n = read(outFd, chunk, sizeof(chunk));
            // End of file or a read error gives "", and any unterminated partial line stays in
            // buffered.
            if (n <= 0)
                return "";
            buffered.append(chunk, static_cast<size_t>(n));
        }
    }

    // The peer's exit code, or -1 when it does not end within the time.
    int exitCode(int timeoutMs = 8000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // The child is checked every 5 ms without blocking; an exit by signal counts as -1.
            const pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }

private:
    pid_t pid = -1;
    int outFd = -1;
    std::string buffered;
};

TEST(Wire, ChannelAsClientOfAnIndependentServer)
{
    TempDir dir;
    const std::string address = dir.path("daemon.ipc");
    Peer peer({"server", address});
    ASSERT_EQ(peer.line(), "READY");
    IpcChannelJson channel("wire", "", 0, address, SOCK_STREAM, false, 100);
    ASSERT_TRUE(channel.isConnected()) << "the peer checks the handshake bytes; see its error above";

    // The line the peer prints back shows that the channel sorts keys, replaces the caller's
    // client_id with "unknow" and escapes the quotes while keeping non-ASCII bytes raw.
    json note = {{"text", "\xe4\xb8\xad\xe6\x96\x87 \"q\""}, {"message_type", "NOTE"}, {"client_id", "bogus"}, {"n", -1}};
    ASSERT_TRUE(channel.write(note));
    EXPECT_EQ(peer.line(),
              "NOTE {\"client_id\":\"unknow\",\"message_type\":\"NOTE\",\"n\":-1,\"text\":\"\xe4\xb8\xad\xe6\x96\x87 \\\"q\\\"\"}");

    // Each mode name goes to the peer as the request text, and the repeats put the modes in
    // differing orders; every reply must be the same echo.
    for (const std::string mode : {"plain", "after", "bare", "split", "bare", "plain"}) {
        json request = {{"message_type", "ECHO"}, {"text", mode}, {"text1", mode}};
        json reply;
        ASSERT_TRUE(channel.request(request, reply, 3000)) << mode;
        EXPECT_EQ(reply, json({{"echo", mode}})) << mode;
    }

    std::vector<std::map<std::string, std::string>> records;
    ASSERT_TRUE(channel.getMenuItems("ids", records, false));
    // Every record gains the requested path, and the last reply entry carries only that path.
    const std::vector<std::map<std::string, std::string>> expected = {
        {{"id", "7"}, {"path", "ids"}}, {{"id", "-3"}, {"path", "ids"}}, {{"id", "1"}, {"path", "ids"}},
        {{"id", "2"}, {"path", "ids"}}, {{"path", "ids"}}};
    EXPECT_EQ(records, expected);
    // In the "bad" reply, a number stands where text is expected, so a json type_error with id 302
    // must escape getMenuItems.
    try {
        channel.getMenuItems("bad", records, true);
        ADD_FAILURE() << "a number as text raised nothing";
    } catch (const json::type_error& error) {
        EXPECT_EQ(error.id, 302);
    }
    // The earlier records are replaced, and the entry parsed before the error is kept.
    EXPECT_EQ(records, (std::vector<std::map<std::string, std::string>>{{{"text", "first"}, {"path", "bad"}}}));

    ASSERT_TRUE(channel.send("QUIT"));
    EXPECT_EQ(peer.line(), "DONE");
    EXPECT_EQ(peer.exitCode(), 0);
}

TEST(Wire, IndependentClientOfTheChannelsServer)
{
    TempDir dir;
    const std::string own = dir.path("own.ipc");
    // This time the channel serves on its own path, and its handler answers ASK by appending "!"
    // to the text.
    IpcChannelJson channel("wire", own, SOCK_STREAM, "", 0, false, 100);
    channel.setHandler([](json* request, json* reply) {
        if ((*request)["message_type"] == "ASK")
            (*reply)["answer"] = (*request)["text"].get<std::string>() + "!";
    });
    const std::string dgram = dir.path("peer.dgram");
    const std::string vscode = dir.path("vscode.sock");
    Peer peer({"client", own, own, dgram, vscode, dir.path("vscode-missing.sock")});

    // Pushes go to each client path only after the peer reports that path connected; sending
    // earlier would find no listener.
    ASSERT_EQ(peer.line(), "DGRAM_CONNECTED");
    json hello = {{"message_type", "HELLO"}, {"text", "\xe4\xb8\xad"}};
    EXPECT_TRUE(channel.sendToClient(hello, dgram));
    ASSERT_EQ(peer.line(), "VSCODE_CONNECTED");
    json push = {{"message_type", "PUSH"}, {"intvalue", 3}};
    EXPECT_TRUE(channel.sendToClient(push, vscode));
    EXPECT_EQ(peer.line(), "DONE");
    EXPECT_EQ(peer.exitCode(), 0);
}

TEST(Wire, LogLineAsOneDatagram)
{
    TempDir dir;
    // The logger's address is derived from this directory, so the peer must be started with it
    // before the sink is built.
    setIpcAddressDirectory(dir.str());
    Peer peer({"log", loggerServerIpcAddress(""), "wire"});
    ASSERT_EQ(peer.line(), "READY");
    LoggerServerSink sink("wire", true);
    const std::string message = "hello wire\n";
    sink.send(google::GLOG_WARNING, "/src/file.cpp", "file.cpp", 42, google::LogMessageTime(), message.data(),
              message.size());
    EXPECT_EQ(peer.line(), "DONE");
    EXPECT_EQ(peer.exitCode(), 0);
    setIpcAddressDirectory("/tmp");
}

} // namespace
