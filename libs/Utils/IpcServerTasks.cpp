/*
 * Handlers run through callHandler, which points two thread-locals at this server and at a task
 * slot, so that defer, called from inside the handler, can take a task in place of a reply. In
 * each loop cycle waitForTasks adds every stream and datagram task's descriptor to the poll set,
 * notes its index in a TaskWait and shortens the timeout to the task's due time. After the poll,
 * stepTasks steps those whose descriptor fired or whose time has come, and sends what a finished
 * task gives. finish instead drives one task to its end on its own, blocking.
 */
#include "IpcServer.h"

#include "IpcServerInternal.h"

#include <poll.h>
#include <sys/socket.h>

#include <climits>

// Replies that a handler defers: the loop waits for them beside everything else.

using namespace ipcserver;

namespace {

// The server whose handler runs on this thread, and where a reply that the handler defers goes.
thread_local const IpcServer* handlingServer = nullptr;
thread_local std::unique_ptr<IpcServerTask>* deferredTask = nullptr;

} // namespace

void IpcServerTask::finish(std::vector<uint8_t>& reply)
{
    // Between steps it waits on the task's descriptor, or with a negative descriptor polls no
    // descriptors at all, so that it only sleeps until the task is due.
    while (!step(reply)) {
        pollfd waitFor{descriptor(), events(), 0};
        const bool watched = waitFor.fd >= 0;
        poll(watched ? &waitFor : nullptr, watched ? 1 : 0, millisecondsUntil(due(), INT_MAX));
    }
}

bool IpcServer::defer(std::unique_ptr<IpcServerTask>& task)
{
    // False outside a handler of this server, when the handler has already deferred once (the slot
    // is full), or for an empty task; the caller then keeps its task.
    if (handlingServer != this || !deferredTask || *deferredTask || !task)
        return false;
    *deferredTask = std::move(task);
    return true;
}

bool IpcServer::callHandler(const ServerHandler& serve, const std::vector<uint8_t>& request, std::vector<uint8_t>& reply,
                            std::string& replyAddress, std::unique_ptr<IpcServerTask>& task)
{
    // Saved and restored afterwards, so that a handler running inside another handler's call on
    // this thread leaves the outer call's slot in place.
    const IpcServer* outerServer = handlingServer;
    std::unique_ptr<IpcServerTask>* outerTask = deferredTask;
    handlingServer = this;
    deferredTask = &task;
    bool ok = true;
    try {
        replyAddress = serve(request, reply);
    } catch (...) {
        IPC_SERVER_LOG(INFO) << "IpcServer : handler failed!";
        // A task deferred before the throw goes with it, so a failed request gets no late reply.
        task.reset();
        ok = false;
    }
    handlingServer = outerServer;
    deferredTask = outerTask;
    return ok;
}

void IpcServer::waitForTasks(std::vector<pollfd>& waitSet, std::vector<TaskWait>& waits, int& timeoutMs) const
{
    waits.clear();
    const auto add = [&](uint64_t key, const IpcServerTask& task) {
        // SIZE_MAX marks a task without a descriptor, which only its due time wakes.
        size_t pollIndex = SIZE_MAX;
        if (task.descriptor() >= 0) {
            pollIndex = waitSet.size();
            waitSet.push_back({task.descriptor(), task.events(), 0});
        }
        waits.push_back({key, &task, pollIndex});
        timeoutMs = millisecondsUntil(task.due(), timeoutMs);
    };
    // Stream tasks are keyed by their connection's descriptor, datagram tasks by their serial.
    for (const auto& [fd, waiting] : streamTasks)
        add(static_cast<uint64_t>(fd), *waiting.task);
    for (const auto& [serial, waiting] : datagramTasks)
        add(serial, *waiting.task);
}

void IpcServer::stepTasks(const std::vector<pollfd>& waitSet, const std::vector<TaskWait>& waits, std::vector<int>& gone)
{
    const auto now = Clock::now();
    for (const TaskWait& wait : waits) {
        // Neither its descriptor fired nor is it due: nothing to do this cycle.
        if ((wait.pollIndex == SIZE_MAX || !waitSet[wait.pollIndex].revents) && wait.task->due() > now)
            continue;
        std::vector<uint8_t> bytes;
        if (socketType == SOCK_DGRAM) {
            const auto found = datagramTasks.find(wait.key);
            // A step that returns false has not finished; the task stays and waits again in the
            // next cycle.
            if (found == datagramTasks.end() || !found->second.task->step(bytes))
                continue;
            sendDatagramReply(bytes, found->second.replyAddress);
            datagramTasks.erase(found);
            continue;
        }
        const int fd = static_cast<int>(wait.key);
        const auto found = streamTasks.find(fd);
        // Stepping one task may have given its connection the next one, which waits for the next cycle.
        if (found == streamTasks.end() || found->second.task.get() != wait.task || !found->second.task->step(bytes))
            continue;
        const IpcMessageLog::Verdict verdict = found->second.verdict;
        streamTasks.erase(found);
        // If the reply or the waiting requests fail, the connection goes into gone, and the loop
        // closes it.
        if (!reply(fd, verdict, std::move(bytes)) || !handleWaiting(fd))
            gone.push_back(fd);
    }
}
