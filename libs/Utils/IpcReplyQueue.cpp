#include "IpcReplyQueue.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace {

// No socket buffer takes more at once; handing the kernel a whole large reply on every try would
// only make it look at bytes it cannot take yet.
constexpr size_t sendChunk = 256 * 1024;

} // namespace

void IpcReplyQueue::add(Request request)
{
    requests.push_back(std::move(request));
}

bool IpcReplyQueue::takeRequest(Request& request)
{
    if (pending || requests.empty())
        return false;
    request = std::move(requests.front());
    requests.pop_front();
    return true;
}

bool IpcReplyQueue::send(int fd, std::vector<uint8_t> reply, int waitMs)
{
    // Mostly the socket takes it all at once; only a rest waits.
    size_t done = 0;
    if (!sendNow(fd, reply, done))
        return false;
    if (done < reply.size()) {
        bytes = std::move(reply);
        sent = done;
        until = Clock::now() + std::chrono::milliseconds(waitMs);
        pending = true;
    }
    return true;
}

bool IpcReplyQueue::flush(int fd, int waitMs)
{
    if (!pending)
        return true;
    const size_t before = sent;
    if (!sendNow(fd, bytes, sent))
        return false;
    if (sent == bytes.size())
        dropReply();
    else if (sent > before)
        // A peer that keeps reading keeps its connection; only one that takes nothing for a while goes.
        until = Clock::now() + std::chrono::milliseconds(waitMs);
    return true;
}

void IpcReplyQueue::dropReply()
{
    bytes.clear();
    bytes.shrink_to_fit();
    sent = 0;
    pending = false;
}

// Sends from `sent` on what the socket takes without waiting; false when the connection failed.
bool IpcReplyQueue::sendNow(int fd, const std::vector<uint8_t>& bytes, size_t& sent)
{
    while (sent < bytes.size()) {
        // Never blocks the loop on a peer that stopped reading, never raises SIGPIPE.
        const size_t size = std::min(bytes.size() - sent, sendChunk);
        const ssize_t n = ::send(fd, bytes.data() + sent, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        return false;
    }
    return true;
}
