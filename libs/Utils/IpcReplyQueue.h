#pragma once

#include "IpcMessageLog.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

// What one stream connection still owes its peer: the requests not handled yet and the reply on its
// way. The reply waits on that connection alone while the loop serves the others; a connection that
// takes nothing of it for a while is closed, so that no part of a reply passes for the whole.
class IpcReplyQueue {
public:
    using Clock = std::chrono::steady_clock;

    // A request not handled yet, with the verdict of its message for the log.
    struct Request {
        std::string bytes;
        IpcMessageLog::Verdict verdict;
    };

    void add(Request request);
    // Takes the next request; none while a reply is on its way, so that a connection never holds
    // more than one reply.
    bool takeRequest(Request& request);
    bool replyPending() const { return pending; }
    bool empty() const { return requests.empty() && !pending; }
    // Until when the reply on its way may wait for its peer to take more of it.
    Clock::time_point deadline() const { return until; }

    // Sends what the socket takes of reply without waiting and keeps the rest, which then may wait
    // waitMs for the peer; false when the connection failed.
    bool send(int fd, std::vector<uint8_t> reply, int waitMs);
    // Sends more of the reply on its way; a peer that takes some gets another waitMs. False when the
    // connection failed.
    bool flush(int fd, int waitMs);
    void dropReply();

private:
    static bool sendNow(int fd, const std::vector<uint8_t>& bytes, size_t& sent);

    std::deque<Request> requests;
    std::vector<uint8_t> bytes;
    size_t sent = 0;
    Clock::time_point until;
    bool pending = false;
};
