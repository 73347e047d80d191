/*
 * Collects glog records while an instance exists: the constructor adds it as a sink and the
 * destructor removes it, and send appends each record's severity and text under a mutex. records
 * returns a copy, and copying is disabled because the sink is registered by address.
 */
#pragma once

#include <glog/logging.h>

#include <mutex>
#include <string>
#include <vector>

// Records the glog lines written while it lives, with their severity and text.
class LogCapture : public google::LogSink {
public:
    struct Record {
        google::LogSeverity severity;
        std::string text;
    };

    LogCapture() { google::AddLogSink(this); }
    ~LogCapture() override { google::RemoveLogSink(this); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    void send(google::LogSeverity severity, const char*, const char*, int, const google::LogMessageTime&,
              const char* message, size_t length) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        captured.push_back({severity, std::string(message, length)});
    }

    std::vector<Record> records() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return captured;
    }

private:
    mutable std::mutex mutex;
    std::vector<Record> captured;
};
