#pragma once

#include <absl/strings/string_view.h>
#include <glog/logging.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class IpcChannelJson;

// The glog sink of the product's programs: each log record becomes one "log_message" datagram to
// the logging service, or a line on standard output when the sink has no service. A record never
// waits for the service: it joins a bounded queue that one sender thread hands on at the pace the
// service reads. Only a record that finds the queue full is dropped; the drops are counted and
// reported in a line of their own, at most once a second (and once more at the sink's end), also
// when no line follows them.
class LoggerServerSink : public google::LogSink {
public:
    // What the queue holds at most: enough for a burst, little memory when the service stalls. The
    // sender takes the queue whole, so that the lines it is sending make at most as many again.
    static constexpr size_t maxQueuedLines = 8192;
    static constexpr size_t maxQueuedBytes = 2u << 20;
    // How long the sink's end waits for the service to take what is still queued.
    static constexpr int finishTimeoutMs = 1000;

    // The process-wide sink, created by the first call; later calls ignore their arguments. Its
    // queue is delivered when the process exits.
    static LoggerServerSink* getOrCreate(const std::string& name, bool useServer);
    // The process-wide sink, or null before getOrCreate.
    static LoggerServerSink* getInstance();

    LoggerServerSink(const std::string& name, bool useServer);
    ~LoggerServerSink() override;

    void send(google::LogSeverity severity, const char* fullFileName, const char* baseFileName, int line,
              const google::LogMessageTime& time, const char* message, size_t messageLength) override;

    // Gives the service up to finishTimeoutMs to take the queued lines, counts the rest as dropped,
    // reports the drops and stops the sender; later records go to the service one try each.
    void finish();

private:
    using Clock = std::chrono::steady_clock;

    std::string formatLine(google::LogSeverity severity, absl::string_view message, const char* baseFileName,
                           int line) const;
    void appendLine(std::string& out, google::LogSeverity severity, absl::string_view message,
                    const char* baseFileName, int line) const;
    // Lines end to end and where each ends: once grown, the buffers serve every later burst.
    struct Lines {
        std::string bytes;
        std::vector<size_t> ends;
    };

    // Queues a line's datagram, or counts it as dropped when the queue is full.
    void enqueue(const std::string& frame);
    void sendBatch();
    void runSender();
    // Sends one datagram, waiting for the service to make room; false once the sink's end has given up.
    bool deliver(const std::string& frame);
    bool sendNow(const std::string& frame);
    // Waits a short while for room in the service's queue, or for the sink's end.
    void waitForRoom();
    bool giveUp();
    void forgetSender();

    std::unique_ptr<IpcChannelJson> channel;
    std::string name;
    bool useServer;

    // The service's socket, for waiting until its queue has room; never written to.
    std::string serviceAddress;
    int watchFd = -1;
    // Sends refused right after the service seemed to have room: the watch sees another socket.
    int refusedWhileWritable = 0;
    // Nobody was at the address at the last look: the sink's end does not wait for anyone.
    bool serviceMissing = false;

    std::mutex mutex;
    std::condition_variable wake;
    Lines queue;
    // The lines the sender is handing on; its own.
    Lines batch;
    // Lines not delivered and not reported yet; guarded by mutex, so concurrent drops all count.
    uint64_t dropped = 0;
    Clock::time_point lastReport;
    bool senderIdle = false;
    bool stopping = false;
    std::atomic<bool> stopRequested{false};
    Clock::time_point giveUpAt = Clock::time_point::max();
    // Started with the sink, and again in a child process at its first line.
    std::thread sender;
};
