#pragma once

#include <absl/strings/string_view.h>
#include <glog/logging.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class IpcChannelJson;

// The glog sink of the product's programs: each log record becomes one "log_message" datagram to
// the logging service, or a line on standard output when the sink has no service. A record never
// waits for the service: a line it cannot take at once is dropped and counted, and the count goes
// out in a line of its own before the next line that it takes.
class LoggerServerSink : public google::LogSink {
public:
    // The process-wide sink, created by the first call; later calls ignore their arguments.
    static LoggerServerSink* getOrCreate(const std::string& name, bool useServer);
    // The process-wide sink, or null before getOrCreate.
    static LoggerServerSink* getInstance();

    LoggerServerSink(const std::string& name, bool useServer);
    ~LoggerServerSink() override;

    void send(google::LogSeverity severity, const char* fullFileName, const char* baseFileName, int line,
              const google::LogMessageTime& time, const char* message, size_t messageLength) override;

private:
    std::string formatLine(google::LogSeverity severity, absl::string_view message, const char* baseFileName,
                           int line) const;
    void appendLine(std::string& out, google::LogSeverity severity, absl::string_view message,
                    const char* baseFileName, int line) const;
    // Sends the line that tells how many lines were dropped, if any were.
    void reportDrops();

    std::unique_ptr<IpcChannelJson> channel;
    std::string name;
    bool useServer;
    // Lines that the logging service did not take at once, not reported yet.
    std::atomic<uint64_t> dropped{0};
};
