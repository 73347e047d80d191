#include "IpcServer.h"

#include "IpcServerInternal.h"

#include <sys/socket.h>

#include <cstring>

// One stream connection: its receives gathered into requests, which are handled in order, one
// reply at a time.

using namespace ipcserver;

// False when the peer has gone or the connection failed.
bool IpcServer::serveConnection(int fd)
{
    char buffer[receiveBufferSize];
    const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
    if (got <= 0) {
        IPC_SERVER_LOG(INFO) << "IpcServer : client disconnected!";
        return false;
    }
    const size_t size = static_cast<size_t>(got);
    using Verdict = IpcMessageLog::Verdict;
    // A server that logs nothing keeps nothing for its log.
    IpcMessageLog* log = verbose ? &messageLogs[fd] : nullptr;
    const auto* firstNul = static_cast<const char*>(std::memchr(buffer, 0, size));
    // The connection is not read again before these are handled and their replies are out.
    IpcReplyQueue& queue = replies[fd];
    bool first = true;
    const auto take = [&](std::string_view message) {
        Verdict verdict = Verdict::clean;
        if (log && first) {
            // The line of this receive shows it up to its first NUL, which ends the message that
            // earlier receives began.
            std::vector<std::string> lines;
            log->hold(static_cast<size_t>(firstNul - buffer));
            verdict = log->end(message, "IpcServer : recv client request:", lines);
            for (const auto& line : lines)
                IPC_SERVER_LOG(INFO) << line;
        } else if (log) {
            verdict = holdsPasswd(message) ? Verdict::secret : Verdict::clean;
        }
        first = false;
        const size_t begin = message.find_first_not_of(' ');
        if (begin == std::string_view::npos)
            return;
        const size_t end = message.find_last_not_of(' ');
        queue.add({std::string(message.substr(begin, end - begin + 1)), verdict});
    };
    IpcFrameReader& frames = requestFrames.try_emplace(fd, maxRequestBytes, &unfinished).first->second;
    if (!frames.feed(buffer, size, take)) {
        if (frames.overBudget())
            IPC_SERVER_LOG(INFO) << "IpcServer : unfinished requests beyond " << maxUnfinishedBytes
                                 << " bytes in all, connection closed! clientid:" << fd;
        else
            IPC_SERVER_LOG(INFO) << "IpcServer : request too long, connection closed! clientid:" << fd;
        return false;
    }
    if (log && firstNul)
        log->begin(frames.pending());
    else if (log)
        log->hold(size);
    return handleWaiting(fd);
}

// Handles the connection's waiting requests in order, one reply at a time: the next waits until the
// reply before it is out, so that a connection never holds more than one reply.
bool IpcServer::handleWaiting(int fd)
{
    const auto found = replies.find(fd);
    if (found == replies.end())
        return true;
    IpcReplyQueue& queue = found->second;
    bool ok = true;
    IpcReplyQueue::Request request;
    // A deferred reply holds the requests after it as a reply on its way does.
    while (ok && !streamTasks.count(fd) && queue.takeRequest(request)) {
        const auto serve = currentHandler();
        if (!serve)
            continue;
        std::vector<uint8_t> bytes;
        std::string replyAddress;
        std::unique_ptr<IpcServerTask> task;
        if (!callHandler(*serve, std::vector<uint8_t>(request.bytes.begin(), request.bytes.end()), bytes, replyAddress,
                         task))
            continue;
        if (task)
            streamTasks[fd] = StreamTask{std::move(task), request.verdict};
        else
            ok = reply(fd, request.verdict, std::move(bytes));
    }
    if (queue.empty())
        replies.erase(found);
    return ok;
}

bool IpcServer::reply(int fd, IpcMessageLog::Verdict verdict, std::vector<uint8_t> bytes)
{
    if (bytes.empty())
        return true;
    if (verbose && verdict == IpcMessageLog::Verdict::clean) {
        const std::string shown = upToNul(bytes.data(), bytes.size());
        if (!holdsPasswd(shown))
            IPC_SERVER_LOG(INFO) << "IpcServer : response:" << shown;
    }
    const bool ok = replies[fd].send(fd, std::move(bytes), replyWait);
    if (!ok)
        IPC_SERVER_LOG(INFO) << "IpcServer : send to client error!";
    return ok;
}

bool IpcServer::flush(int fd)
{
    const auto found = replies.find(fd);
    if (found == replies.end() || !found->second.replyPending())
        return true;
    if (!found->second.flush(fd, replyWait)) {
        IPC_SERVER_LOG(INFO) << "IpcServer : send to client error!";
        return false;
    }
    return found->second.replyPending() || handleWaiting(fd);
}
