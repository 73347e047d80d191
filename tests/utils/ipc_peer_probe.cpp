// One end of the channel in a process of its own, so that a test can run that end as another
// user (setpriv) or in another PID namespace (unshare):
//   serve ADDRESS    a stream IpcServer that answers every message with "pong"; prints "ready"
//                    once it listens and runs until its standard input closes
//   connect ADDRESS  a stream IpcClient that connects, sends "ping" and prints the reply;
//                    exit code 0: answered, 1: not connected (failed or refused), 2: no answer
// Log lines go to standard error.

#include "IpcClient.h"
#include "IpcServer.h"

#include <glog/logging.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int serve(const std::string& address)
{
    IpcServer server("probe", address, SOCK_STREAM, true);
    server.setHandler([](const std::vector<uint8_t>&, std::vector<uint8_t>& reply) {
        const char pong[] = "pong";
        reply.assign(pong, pong + sizeof(pong));
        return std::string();
    });
    if (!server.start())
        return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    char buffer[64];
    while (read(STDIN_FILENO, buffer, sizeof(buffer)) > 0) {
    }
    server.stop();
    return 0;
}

int connectTo(const std::string& address)
{
    IpcClient client("probe", address, SOCK_STREAM, true);
    if (!client.connect())
        return 1;
    std::string reply;
    if (!client.sendAndWait(std::string("ping", 5), reply, 3000, "") || reply.empty())
        return 2;
    std::printf("reply: %s\n", reply.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    FLAGS_logtostderr = true;
    google::InitGoogleLogging(argv[0]);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s serve|connect ADDRESS\n", argv[0]);
        return 64;
    }
    if (std::strcmp(argv[1], "serve") == 0)
        return serve(argv[2]);
    if (std::strcmp(argv[1], "connect") == 0)
        return connectTo(argv[2]);
    return 64;
}
