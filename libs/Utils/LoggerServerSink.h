#pragma once

#include <glog/logging.h>

#include <memory>
#include <string>

class IpcChannelJson;

// The glog sink of the product's programs: each log record becomes one "log_message" datagram to
// the logging service, or a line on standard output when the sink has no service.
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
    std::unique_ptr<IpcChannelJson> channel;
    std::string name;
    bool useServer;
};
