#include "LoggerServerSink.h"

#include "IpcChannelJson.h"
#include "common.h"

#include <absl/strings/str_format.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <iostream>
#include <mutex>

namespace {

std::atomic<LoggerServerSink*> processSink{nullptr};
std::mutex creationMutex;

const char* severityName(google::LogSeverity severity)
{
    static const char* const names[] = {"INFO", "WARNING", "ERROR", "FATAL"};
    return severity >= 0 && severity < 4 ? names[severity] : "UNKNOWN";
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
    return sink;
}

LoggerServerSink* LoggerServerSink::getInstance()
{
    return processSink.load();
}

LoggerServerSink::LoggerServerSink(const std::string& name, bool useServer) : name(name), useServer(useServer)
{
    if (useServer)
        channel = std::make_unique<IpcChannelJson>(name, "", 0, loggerServerIpcAddress(""), datagramType(), false, 5000);
}

LoggerServerSink::~LoggerServerSink() = default;

std::string LoggerServerSink::formatLine(google::LogSeverity severity, absl::string_view message,
                                         const char* baseFileName, int line) const
{
    return absl::StrFormat("<%s> %s [%s]: %s      (%s:%d)", severityName(severity), localTimeString(), name, message,
                           baseFileName ? baseFileName : "", line);
}

void LoggerServerSink::reportDrops()
{
    const uint64_t count = dropped.load();
    if (count == 0)
        return;
    const std::string report = formatLine(
        google::GLOG_WARNING,
        absl::StrFormat("%d log lines dropped: the logging service did not take them", count),
        "LoggerServerSink.cpp", __LINE__);
    // Lines dropped meanwhile stay counted for the next report.
    if (channel->sendString("log_message", report))
        dropped -= count;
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
        const std::string text = formatLine(severity, absl::string_view(message, length), baseFileName, line);
        if (useServer && channel) {
            reportDrops();
            if (!channel->sendString("log_message", text))
                ++dropped;
        } else {
            std::cout << text << '\n';
            std::cout.flush();
        }
    } catch (const std::exception& error) {
        std::cout << "LoggerServerSink::send error:" << error.what() << '\n';
        std::cout << "LoggerServerSink::send message:" << std::string(message, messageLength) << '\n';
        std::cout.flush();
    }
}
