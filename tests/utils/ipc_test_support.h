#pragma once

// Helpers of the channel tests: a private directory per test, a glog sink that keeps what was
// logged, plain sockets to play the other end, and a child process that runs as nobody.

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <glog/logging.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator, whose header not every compiler ships.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace ipctest {

// Bytes the program holds on the heap at the moment.
inline size_t allocatedBytes()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

constexpr uid_t nobodyUid = 65534;
constexpr gid_t nogroupGid = 65534;

class TempDir : public testsupport::TempDir {
public:
    TempDir() : testsupport::TempDir("ipct") {}
};

// Keeps every log line (the message text, without glog's prefix) while it exists.
class LogCapture : public google::LogSink {
public:
    LogCapture() { google::AddLogSink(this); }
    ~LogCapture() override { google::RemoveLogSink(this); }

    void send(google::LogSeverity, const char*, const char*, int, const google::LogMessageTime&,
              const char* message, size_t length) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        lines.emplace_back(message, length);
    }

    std::vector<std::string> snapshot()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
    size_t count(const std::string& needle)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return line.find(needle) != std::string::npos; });
    }
    bool has(const std::string& needle) { return count(needle) > 0; }
    bool waitFor(const std::string& needle, int timeoutMs = 3000);
    std::string all()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::string text;
        for (const auto& line : lines)
            text += line + "\n";
        return text;
    }

private:
    std::mutex mutex;
    std::vector<std::string> lines;
};

inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 3000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline bool LogCapture::waitFor(const std::string& needle, int timeoutMs)
{
    return waitUntil([&] { return has(needle); }, timeoutMs);
}

inline sockaddr_un unixAddress(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    return address;
}

inline sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A plain listening or bound socket at a path; -1 on failure.
inline int listenUnix(const std::string& path, int type = SOCK_STREAM)
{
    const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un address = unixAddress(path);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
        || (type == SOCK_STREAM && listen(fd, 64) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

inline int listenTcp(int& port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof(address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 64) != 0
        || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

// A loopback port that nothing listens on at the moment.
inline int freePort()
{
    int port = 0;
    const int fd = listenTcp(port);
    close(fd);
    return port;
}

inline int connectUnix(const std::string& path, int type = SOCK_STREAM)
{
    const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un address = unixAddress(path);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline int connectTcp(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool sendAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Waits until the peer of a Unix-domain stream has read everything sent on fd, so that the next
// send reaches it in a receive of its own.
inline bool readByPeer(int fd, int timeoutMs = 5000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int unread = 0;
        if (ioctl(fd, SIOCOUTQ, &unread) != 0)
            return false;
        if (unread == 0)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
}

// What arrives within timeoutMs; on a stream it stops once `until` NUL bytes have come, at the
// peer's close, or at the time-out. A datagram socket returns one datagram.
inline std::string receive(int fd, int timeoutMs, int until = 1)
{
    std::string got;
    int nuls = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd waitFor{fd, POLLIN, 0};
        if (poll(&waitFor, 1, static_cast<int>(left.count())) != 1)
            break;
        char buffer[65536];
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0)
            break;
        got.append(buffer, static_cast<size_t>(n));
        // Only the new bytes are counted: replies of megabytes arrive in many pieces.
        nuls += static_cast<int>(std::count(buffer, buffer + n, '\0'));
        int type = 0;
        socklen_t size = sizeof(type);
        getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size);
        if (type == SOCK_DGRAM || nuls >= until)
            break;
    }
    return got;
}

// A stream listener that never accepts and whose queue is full: a connect to it neither succeeds
// nor fails on its own (a Unix-domain one waits for room, a TCP one resends its SYN for minutes).
class StuckListener {
public:
    explicit StuckListener(bool tcp, const std::string& path = "") : tcp(tcp)
    {
        listener = ::socket(tcp ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (tcp) {
            sockaddr_in local = loopback(0);
            socklen_t length = sizeof(local);
            if (bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 || listen(listener, 0) != 0
                || getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length) != 0)
                return;
            port = ntohs(local.sin_port);
        } else {
            sockaddr_un local = unixAddress(path);
            if (bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 || listen(listener, 0) != 0)
                return;
        }
        // Queue connections until one finds no room.
        for (int i = 0; i < 64 && !full; ++i) {
            const int fd = ::socket(tcp ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            fillers.push_back(fd);
            sockaddr_in tcpTo = loopback(port);
            sockaddr_un unixTo = unixAddress(path);
            const int rc = tcp ? ::connect(fd, reinterpret_cast<sockaddr*>(&tcpTo), sizeof(tcpTo))
                               : ::connect(fd, reinterpret_cast<sockaddr*>(&unixTo), sizeof(unixTo));
            if (rc == 0)
                continue;
            if (!tcp) {
                full = errno == EAGAIN;
                break;
            }
            if (errno != EINPROGRESS)
                break;
            pollfd waitFor{fd, POLLOUT, 0};
            full = poll(&waitFor, 1, 200) == 0;
        }
    }
    ~StuckListener()
    {
        for (const int fd : fillers)
            close(fd);
        if (listener >= 0)
            close(listener);
    }
    StuckListener(const StuckListener&) = delete;
    StuckListener& operator=(const StuckListener&) = delete;

    bool ready() const { return full; }
    int tcpPort() const { return port; }

private:
    bool tcp;
    int listener = -1;
    int port = 0;
    bool full = false;
    std::vector<int> fillers;
};

// True when the peer has closed the connection within timeoutMs (data before the close is read
// and dropped).
inline bool closedByPeer(int fd, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd waitFor{fd, POLLIN, 0};
        if (poll(&waitFor, 1, static_cast<int>(left.count())) != 1)
            return false;
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0)
            return true;
    }
}

inline std::string framed(const std::string& json)
{
    return json + std::string(1, '\0');
}

// Raises the descriptor limit and fills the low numbers, so that what is opened next lies at 1024
// or above. The filler descriptors close when the object goes.
class HighDescriptors {
public:
    HighDescriptors()
    {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        saved = limit;
        if (limit.rlim_cur < 8192) {
            limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        for (;;) {
            const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                break;
            fillers.push_back(fd);
            if (fd >= 1030)
                break;
        }
    }
    ~HighDescriptors()
    {
        for (const int fd : fillers)
            close(fd);
        setrlimit(RLIMIT_NOFILE, &saved);
    }
    bool ready() const { return !fillers.empty() && fillers.back() >= 1030; }

private:
    std::vector<int> fillers;
    rlimit saved{};
};

// Lowers the soft descriptor limit so that at most `room` more descriptors can be opened, and
// restores it when the object goes.
class DescriptorLimit {
public:
    explicit DescriptorLimit(int room)
    {
        getrlimit(RLIMIT_NOFILE, &saved);
        const int next = open("/dev/null", O_RDONLY | O_CLOEXEC);
        close(next);
        rlimit lowered = saved;
        lowered.rlim_cur = static_cast<rlim_t>(next + room);
        applied = next >= 0 && setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;
    bool ready() const { return applied; }

private:
    rlimit saved{};
    bool applied = false;
};

// Runs body in a child process that has dropped to nobody:nogroup; returns the child's exit code
// (body's result), or -1 when it did not exit normally. The body sticks to plain system calls.
inline int runAsNobody(const std::function<int()>& body)
{
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(nogroupGid, nogroupGid, nogroupGid) != 0
            || setresuid(nobodyUid, nobodyUid, nobodyUid) != 0)
            _exit(100);
        _exit(body());
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// A child that runs as nobody in the background until stopped; `ready` is written when it is set up.
class NobodyProcess {
public:
    explicit NobodyProcess(const std::function<void(int readyFd)>& body)
    {
        int pipeFds[2];
        if (pipe(pipeFds) != 0)
            return;
        std::fflush(nullptr);
        pid = fork();
        if (pid == 0) {
            close(pipeFds[0]);
            if (setgroups(0, nullptr) != 0 || setresgid(nogroupGid, nogroupGid, nogroupGid) != 0
                || setresuid(nobodyUid, nobodyUid, nobodyUid) != 0)
                _exit(100);
            body(pipeFds[1]);
            _exit(0);
        }
        close(pipeFds[1]);
        readFd = pipeFds[0];
    }
    ~NobodyProcess()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            int status = 0;
            waitpid(pid, &status, 0);
        }
        if (readFd >= 0)
            close(readFd);
    }
    // Waits for the child's one-byte "ready" signal.
    bool waitReady(int timeoutMs = 3000)
    {
        pollfd waitFor{readFd, POLLIN, 0};
        char byte = 0;
        return poll(&waitFor, 1, timeoutMs) == 1 && read(readFd, &byte, 1) == 1;
    }

private:
    pid_t pid = -1;
    int readFd = -1;
};

} // namespace ipctest
