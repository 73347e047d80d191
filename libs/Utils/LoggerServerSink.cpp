#include "LoggerServerSink.h"

#include "IpcAddress.h"
#include "IpcChannelJson.h"
#include "JsonText.h"
#include "common.h"

#include <absl/strings/str_format.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <iostream>
#include <new>

namespace {

std::atomic<LoggerServerSink*> processSink{nullptr};
std::mutex creationMutex;
// A thread's line buffer keeps no more than this between records.
constexpr size_t keptLineBytes = 64 * 1024;
// Drop reports come at most this often, so that they never crowd out the lines.
constexpr auto reportInterval = std::chrono::seconds(1);
// The longest single wait of the sender, so that it sees the sink's end soon.
constexpr int waitSliceMs = 50;

const char* severityName(google::LogSeverity severity)
{
    static const char* const names[] = {"INFO", "WARNING", "ERROR", "FATAL"};
    return severity >= 0 && severity < 4 ? names[severity] : "UNKNOWN";
}

// The local time to the second as localTimeString writes it, worked out once a second per thread.
void appendLocalTime(std::string& out)
{
    struct Cached {
        time_t second = -1;
        char text[32] = {};
        size_t length = 0;
    };
    thread_local Cached cached;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec != cached.second) {
        std::tm calendar{};
        cached.length = localtime_r(&now.tv_sec, &calendar)
            ? std::strftime(cached.text, sizeof(cached.text), "%Y-%m-%d %H:%M:%S", &calendar)
            : 0;
        cached.second = now.tv_sec;
    }
    out.append(cached.text, cached.length);
}

void appendDecimal(std::string& out, int value)
{
    char digits[16];
    const int length = std::snprintf(digits, sizeof(digits), "%d", value);
    out.append(digits, static_cast<size_t>(length));
}

} // namespace

LoggerServerSink* LoggerServerSink::getOrCreate(const std::string& name, bool useServer)
{
    if (LoggerServerSink* sink = processSink.load())
        return sink;
    // Concurrent first calls: one creates, the others wait for it and share its sink.
    std::lock_guard<std::mutex> lock(creationMutex);
    if (LoggerServerSink* sink = processSink.load())
        return sink;
    auto* sink = new LoggerServerSink(name, useServer);
    processSink.store(sink);
    // The sink lives on to the end, but what it still holds goes out before the process ends.
    std::atexit([] { processSink.load()->finish(); });
    // A child process has no sender thread: its lines get one of their own, and the queue's lock
    // is taken around the fork so that the child's copy of it is free.
    pthread_atfork([] { processSink.load()->mutex.lock(); }, [] { processSink.load()->mutex.unlock(); },
                   [] { processSink.load()->forgetSender(); });
    return sink;
}

LoggerServerSink* LoggerServerSink::getInstance()
{
    return processSink.load();
}

LoggerServerSink::LoggerServerSink(const std::string& name, bool useServer)
    : name(name), useServer(useServer), serviceAddress(loggerServerIpcAddress("")), lastReport(Clock::now())
{
    if (!useServer)
        return;
    channel = std::make_unique<IpcChannelJson>(name, "", 0, serviceAddress, datagramType(), false, 5000);
    // The first report may follow its drops at once.
    lastReport -= reportInterval;
    sender = std::thread([this] { runSender(); });
}

LoggerServerSink::~LoggerServerSink()
{
    finish();
}

void LoggerServerSink::finish()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping)
            return;
        stopping = true;
        stopRequested = true;
        giveUpAt = Clock::now() + std::chrono::milliseconds(finishTimeoutMs);
        if (!sender.joinable())
            return;
    }
    wake.notify_all();
    sender.join();
    if (watchFd >= 0)
        ::close(watchFd);
    watchFd = -1;
}

// In a child process just forked, with the lock held since before the fork: the sender thread
// and what it was sending stay the parent's.
void LoggerServerSink::forgetSender()
{
    if (sender.joinable()) {
        // Both name the parent's sender thread, which the child can neither join nor wait with:
        // fresh ones take their place, the old ones are left as they are, not destroyed.
        new (&sender) std::thread();
        new (&wake) std::condition_variable();
        for (Lines* lines : {&queue, &batch}) {
            lines->bytes.clear();
            lines->ends.clear();
        }
        dropped = 0;
        senderIdle = false;
        refusedWhileWritable = 0;
    }
    mutex.unlock();
}

std::string LoggerServerSink::formatLine(google::LogSeverity severity, absl::string_view message,
                                         const char* baseFileName, int line) const
{
    std::string text;
    appendLine(text, severity, message, baseFileName, line);
    return text;
}

// "<%s> %s [%s]: %s      (%s:%d)", written piece by piece: the line is built for every record.
void LoggerServerSink::appendLine(std::string& out, google::LogSeverity severity, absl::string_view message,
                                  const char* baseFileName, int line) const
{
    out += '<';
    out += severityName(severity);
    out += "> ";
    appendLocalTime(out);
    out += " [";
    out += name;
    out += "]: ";
    out.append(message.data(), message.size());
    out += "      (";
    out += baseFileName ? baseFileName : "";
    out += ':';
    appendDecimal(out, line);
    out += ')';
}

void LoggerServerSink::enqueue(const std::string& frame)
{
    bool direct = false;
    bool notify = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping) {
            direct = true;
        } else if (queue.ends.size() >= maxQueuedLines || queue.bytes.size() + frame.size() > maxQueuedBytes) {
            ++dropped;
        } else {
            queue.bytes += frame;
            queue.ends.push_back(queue.bytes.size());
            notify = senderIdle;
            senderIdle = false;
            if (!sender.joinable())
                sender = std::thread([this] { runSender(); });
        }
    }
    if (direct)
        sendNow(frame);
    else if (notify)
        wake.notify_one();
}

void LoggerServerSink::runSender()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        const auto now = Clock::now();
        // At the end the last report goes at once: no line follows that it could crowd out.
        if (dropped > 0 && (now - lastReport >= reportInterval || (stopping && queue.ends.empty()))) {
            const uint64_t count = dropped;
            dropped = 0;
            lastReport = now;
            lock.unlock();
            std::string report;
            const bool framed = channel->frameString(
                "log_message",
                formatLine(google::GLOG_WARNING,
                           absl::StrFormat("%d log lines dropped: the logging service did not take them", count),
                           "LoggerServerSink.cpp", __LINE__),
                report);
            const bool sent = framed && deliver(report);
            lock.lock();
            // A report that did not go out leaves its lines counted for the next one, while there is one.
            if (!sent && !stopping)
                dropped += count;
            continue;
        }
        if (!queue.ends.empty()) {
            std::swap(queue, batch);
            lock.unlock();
            sendBatch();
            lock.lock();
            continue;
        }
        if (stopping)
            break;
        senderIdle = true;
        // Drops not reported yet go out after a quiet spell, once the interval allows.
        if (dropped > 0)
            wake.wait_until(lock, lastReport + reportInterval);
        else
            wake.wait(lock);
        senderIdle = false;
    }
}

// The frames were made by the callers: here they only go out, as many per call as the service
// takes, and the sender waits only once the service has refused one.
void LoggerServerSink::sendBatch()
{
    const size_t count = batch.ends.size();
    size_t done = 0;
    bool lastTry = false;
    while (done < count) {
        const size_t begin = done == 0 ? 0 : batch.ends[done - 1];
        const size_t sent = channel->writeFrames(batch.bytes.data(), begin, batch.ends.data() + done, count - done);
        done += sent;
        if (sent > 0)
            refusedWhileWritable = 0;
        if (done == count || lastTry)
            break;
        // Once the end waits no longer, the rest gets one more try without a wait.
        if (giveUp())
            lastTry = true;
        else
            waitForRoom();
    }
    batch.bytes.clear();
    batch.ends.clear();
    if (done < count) {
        std::lock_guard<std::mutex> lock(mutex);
        dropped += count - done;
    }
}

bool LoggerServerSink::sendNow(const std::string& frame)
{
    const size_t end = frame.size();
    return channel->writeFrames(frame.data(), 0, &end, 1) == 1;
}

bool LoggerServerSink::deliver(const std::string& frame)
{
    while (!sendNow(frame)) {
        if (giveUp())
            return false;
        waitForRoom();
    }
    refusedWhileWritable = 0;
    return true;
}

bool LoggerServerSink::giveUp()
{
    // Asked after every send the service refused: no lock while the sink is not ending.
    if (!stopRequested.load(std::memory_order_relaxed))
        return false;
    std::lock_guard<std::mutex> lock(mutex);
    return stopping && (serviceMissing || Clock::now() >= giveUpAt);
}

// A datagram socket connected to the service polls writable while the service's queue has room
// and wakes when the service reads, so the sender goes at the service's pace without spinning.
void LoggerServerSink::waitForRoom()
{
    int pauseMs = 0;
    if (watchFd < 0 || refusedWhileWritable > 0) {
        if (watchFd >= 0)
            ::close(watchFd);
        watchFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un target{};
        if (watchFd >= 0
            && (!makeUnixAddress(serviceAddress, target)
                || ::connect(watchFd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0)) {
            ::close(watchFd);
            watchFd = -1;
        }
        serviceMissing = watchFd < 0;
        // Nobody at the address, or refused while there is room (another user's socket, a full
        // send buffer): try again later, more slowly each time.
        if (watchFd < 0 || refusedWhileWritable > 1)
            pauseMs = std::min(1000, 10 << std::min(refusedWhileWritable, 7));
    }
    if (pauseMs == 0) {
        pollfd waitFor{watchFd, POLLOUT, 0};
        if (::poll(&waitFor, 1, waitSliceMs) > 0)
            ++refusedWhileWritable;
        else
            refusedWhileWritable = 0;
        return;
    }
    ++refusedWhileWritable;
    std::unique_lock<std::mutex> lock(mutex);
    wake.wait_for(lock, std::chrono::milliseconds(pauseMs), [this] { return stopping; });
}

void LoggerServerSink::send(google::LogSeverity severity, const char* /*fullFileName*/, const char* baseFileName,
                            int line, const google::LogMessageTime& /*time*/, const char* message,
                            size_t messageLength)
{
    if (messageLength <= 1)
        return;
    try {
        size_t length = messageLength;
        if (message[length - 1] == '\n')
            --length;
        // Each thread keeps its line buffer, so a record costs no allocation once lines have been written.
        thread_local std::string text;
        text.clear();
        appendLine(text, severity, absl::string_view(message, length), baseFileName, line);
        if (useServer && channel) {
            // The datagram is made here, so that the sender only hands it on; a line that the JSON
            // library refuses fails here, in the caller's call, not later.
            thread_local std::string frame;
            frame.clear();
            if (channel->frameString("log_message", text, frame))
                enqueue(frame);
            else
                nlohmann::json(text).dump();
            if (frame.capacity() > keptLineBytes)
                std::string().swap(frame);
        } else {
            std::cout << text << '\n';
            std::cout.flush();
        }
        if (text.capacity() > keptLineBytes)
            std::string().swap(text);
        // The process ends right after a fatal record: what is queued goes out first.
        if (severity >= google::GLOG_FATAL)
            finish();
    } catch (const std::exception& error) {
        std::cout << "LoggerServerSink::send error:" << error.what() << '\n';
        std::cout << "LoggerServerSink::send message:" << std::string(message, messageLength) << '\n';
        std::cout.flush();
    }
}
