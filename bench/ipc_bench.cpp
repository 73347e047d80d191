// The message channel against plain sockets carrying the same bytes, in one run:
//  - request and reply through two channels (a server channel with a handler, a client channel),
//    over a Unix-domain stream and over TCP on loopback, against a plain ping-pong of the same
//    request and reply bytes over the same kind of socket: median and 99th percentile round trip;
//  - log lines through the log sink to a datagram server, against plain blocking sendto of the
//    same bytes to the same server: lines per second that the server received.
// Prints the figures, the ratios against their targets and the peak memory.

#include "IpcChannelJson.h"
#include "IpcAddress.h"
#include "IpcClient.h"
#include "LoggerServerSink.h"
#include "common.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

int rounds = 5;
int roundTrips = 4000;
int logLines = 100000;

struct Latency {
    double median = 0;
    double p99 = 0;
};

Latency summarise(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[std::min(samples.size() - 1, samples.size() * 99 / 100)]};
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string framed(const json& message)
{
    return message.dump() + std::string(1, '\0');
}

int listenOn(const std::string& address)
{
    const IpcEndpoint endpoint = classifyIpcAddress(address);
    if (endpoint.tcp) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(static_cast<uint16_t>(endpoint.port));
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 || listen(fd, 8) != 0)
            std::exit((std::perror("bind"), 1));
        return fd;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un local{};
    makeUnixAddress(address, local);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 || listen(fd, 8) != 0)
        std::exit((std::perror("bind"), 1));
    return fd;
}

int connectTo(const std::string& address)
{
    const IpcEndpoint endpoint = classifyIpcAddress(address);
    int fd = -1;
    int rc = -1;
    if (endpoint.tcp) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(static_cast<uint16_t>(endpoint.port));
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote));
    } else {
        fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un remote{};
        makeUnixAddress(address, remote);
        rc = connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote));
    }
    if (rc != 0)
        std::exit((std::perror("connect"), 1));
    return fd;
}

// Plain ping-pong: the server answers each request with the fixed reply, as the channel's loop does
// (wait for readable, one receive, one send).
std::vector<double> plainPingPong(const std::string& address, const std::string& request, const std::string& reply)
{
    const int listener = listenOn(address);
    std::thread server([&] {
        const int fd = accept(listener, nullptr, nullptr);
        char buffer[10240];
        for (;;) {
            pollfd waitFor{fd, POLLIN, 0};
            poll(&waitFor, 1, 1000);
            const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                break;
            send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
        close(fd);
    });
    const int fd = connectTo(address);
    std::vector<double> samples;
    char buffer[10240];
    for (int i = 0; i < roundTrips + 200; ++i) {
        const auto start = Clock::now();
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        pollfd waitFor{fd, POLLIN, 0};
        poll(&waitFor, 1, 1000);
        recv(fd, buffer, sizeof(buffer), 0);
        if (i >= 200)
            samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    close(fd);
    server.join();
    close(listener);
    if (!classifyIpcAddress(address).tcp)
        unlink(address.c_str());
    return samples;
}

json pingMessage()
{
    return {{"message_type", "PING"}, {"path", "/home/user/repository/src/file.cpp"}, {"intvalue", 42}};
}

void pongHandler(json* request, json* reply)
{
    (*reply)["message_type"] = "PONG";
    (*reply)["path"] = (*request)["path"];
    (*reply)["intvalue"] = (*request)["intvalue"];
}

std::vector<double> channelRoundTrips(const std::string& address)
{
    IpcChannelJson server("bench", address, SOCK_STREAM, "", 0, false, 1000);
    server.setHandler(pongHandler);
    IpcChannelJson client("bench", "", 0, address, SOCK_STREAM, false, 1000);
    if (!client.isConnected())
        std::exit((std::fprintf(stderr, "channel did not connect to %s\n", address.c_str()), 1));
    std::vector<double> samples;
    for (int i = 0; i < roundTrips + 200; ++i) {
        json request = pingMessage();
        json reply;
        const auto start = Clock::now();
        if (!client.request(request, reply, 1000))
            std::exit((std::fprintf(stderr, "no reply\n"), 1));
        if (i >= 200)
            samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return samples;
}

// The bytes that the two channels exchange, for the plain ping-pong to carry.
std::pair<std::string, std::string> channelBytes(const std::string& serverAddress)
{
    json request = pingMessage();
    request["client_id"] = "unknow";
    json reply;
    pongHandler(&request, &reply);
    reply["client_id"] = serverAddress;
    return {framed(request), framed(reply)};
}

void compareRoundTrips(const char* kind, const std::string& channelAddress, const std::string& plainAddress)
{
    std::vector<double> channelMedians, channelP99, plainMedians, plainP99;
    const auto bytes = channelBytes(channelAddress);
    for (int round = 0; round < rounds; ++round) {
        const Latency plain = summarise(plainPingPong(plainAddress, bytes.first, bytes.second));
        const Latency channel = summarise(channelRoundTrips(channelAddress));
        plainMedians.push_back(plain.median);
        plainP99.push_back(plain.p99);
        channelMedians.push_back(channel.median);
        channelP99.push_back(channel.p99);
    }
    const double ratio = median(channelMedians) / median(plainMedians);
    std::printf("%-12s request %zu B, reply %zu B, %d rounds of %d round trips\n", kind, bytes.first.size(),
                bytes.second.size(), rounds, roundTrips);
    std::printf("  channel     median %8.2f us   p99 %8.2f us\n", median(channelMedians), median(channelP99));
    std::printf("  plain       median %8.2f us   p99 %8.2f us\n", median(plainMedians), median(plainP99));
    std::printf("  ratio of medians %.2f (target at most 2.00): %s\n", ratio, ratio <= 2.0 ? "met" : "MISSED");
}

// A datagram server that counts the log lines that arrive (a drop report is no line). It takes
// whatever is queued in one call and waits in the kernel otherwise, so that it is never what holds
// a sender back.
class CountingServer {
public:
    explicit CountingServer(const std::string& path) : path(path)
    {
        fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un local{};
        makeUnixAddress(path, local);
        const int size = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0)
            std::exit((std::perror("bind"), 1));
        worker = std::thread([this] { receiveAll(); });
    }
    ~CountingServer()
    {
        finish();
        close(fd);
        unlink(path.c_str());
    }
    // Waits until everything sent before has been received, and returns the count of lines.
    long finish()
    {
        if (worker.joinable()) {
            const int sender = socket(AF_UNIX, SOCK_DGRAM, 0);
            sockaddr_un target{};
            makeUnixAddress(path, target);
            sendto(sender, "", 0, 0, reinterpret_cast<sockaddr*>(&target), sizeof(target));
            close(sender);
            worker.join();
        }
        return received;
    }

private:
    void receiveAll()
    {
        constexpr int batch = 64;
        static char buffers[batch][2048];
        iovec pieces[batch];
        mmsghdr messages[batch];
        for (;;) {
            for (int i = 0; i < batch; ++i) {
                pieces[i] = {buffers[i], sizeof(buffers[i])};
                messages[i] = {};
                messages[i].msg_hdr.msg_iov = &pieces[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            const int count = recvmmsg(fd, messages, batch, MSG_WAITFORONE, nullptr);
            if (count <= 0)
                return;
            for (int i = 0; i < count; ++i) {
                // An empty datagram, sent by finish after the last line, ends the loop.
                if (messages[i].msg_len == 0)
                    return;
                if (!memmem(buffers[i], messages[i].msg_len, dropReport, sizeof(dropReport) - 1))
                    ++received;
            }
        }
    }

    static constexpr char dropReport[] = " log lines dropped: ";
    std::string path;
    int fd = -1;
    std::atomic<long> received{0};
    std::thread worker;
};

// Lines per second that the service received, from the first line sent until the last one arrived,
// through the sink and through plain blocking sendto of the same bytes to the same kind of server.
void compareLogLines(const std::string& directory)
{
    setIpcAddressDirectory(directory);
    const std::string path = loggerServerIpcAddress("");
    const std::string message = "repository /home/user/repository opened in 12 ms";
    const int line = 118;

    // The datagram the sink sends, built once for the plain run.
    json sample;
    sample["client_id"] = "unknow";
    sample["message_type"] = "log_message";
    sample["text"] = "<INFO> " + localTimeString() + " [bench]: " + message + "      (ipc_bench.cpp:118)";
    const std::string bytes = framed(sample);

    std::vector<double> sinkRates, plainRates, callerNs;
    long sinkLost = 0, plainLost = 0;
    for (int round = 0; round < rounds; ++round) {
        {
            CountingServer server(path);
            const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
            sockaddr_un target{};
            makeUnixAddress(path, target);
            const auto start = Clock::now();
            for (int i = 0; i < logLines; ++i)
                sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&target),
                       sizeof(target));
            const long received = server.finish();
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            plainRates.push_back(received / seconds);
            close(fd);
            plainLost += logLines - received;
        }
        {
            CountingServer server(path);
            auto sink = std::make_unique<LoggerServerSink>("bench", true);
            const auto start = Clock::now();
            for (int i = 0; i < logLines; ++i)
                sink->send(google::GLOG_INFO, "/src/ipc_bench.cpp", "ipc_bench.cpp", line,
                           google::LogMessageTime(), message.data(), message.size());
            const auto logged = Clock::now();
            // The sink's end hands on what it still holds.
            sink.reset();
            const long received = server.finish();
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            sinkRates.push_back(received / seconds);
            callerNs.push_back(std::chrono::duration<double, std::nano>(logged - start).count() / logLines);
            sinkLost += logLines - received;
        }
    }
    const double ratio = median(sinkRates) / median(plainRates);
    std::printf("log lines   datagram %zu B, %d rounds of %d lines, counted as the service received them\n",
                bytes.size(), rounds, logLines);
    std::printf("  sink        %10.0f lines/s  (%ld not received; %.0f ns per line in the logging thread)\n",
                median(sinkRates), sinkLost, median(callerNs));
    std::printf("  sendto      %10.0f lines/s  (%ld not received)\n", median(plainRates), plainLost);
    std::printf("  ratio of rates %.2f (target at least 0.80): %s\n", ratio, ratio >= 0.8 ? "met" : "MISSED");
    setIpcAddressDirectory("/tmp");
}

int freePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(local);
    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    close(fd);
    return ntohs(local.sin_port);
}

} // namespace

int main(int argc, char** argv)
{
    // The back-channels log every step of theirs; the figures are what this program prints.
    FLAGS_minloglevel = google::GLOG_ERROR;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--rounds")
            rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (option == "--round-trips")
            roundTrips = std::max(10, std::atoi(argv[i + 1]));
        else if (option == "--log-lines")
            logLines = std::max(100, std::atoi(argv[i + 1]));
    }
    char pattern[] = "/tmp/ipc-bench.XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    const std::string directory = pattern;

    compareRoundTrips("unix stream", directory + "/channel.ipc", directory + "/plain.ipc");
    compareRoundTrips("tcp", std::to_string(freePort()), std::to_string(freePort()));
    compareLogLines(directory);

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak memory %ld KiB\n", usage.ru_maxrss);
    std::filesystem::remove_all(directory);
    return 0;
}
