#include "LoggerServerSink.h"

#include "IpcChannelJson.h"
#include "common.h"

#include <absl/strings/str_format.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <exception>
#include <iostream>
#include <mutex>

namespace {

std::atomic<LoggerServerSink*> processSink{nullptr};
std::mutex creationMutex;
// A thread's line buffer keeps no more than this between records.
constexpr size_t keptLineBytes = 64 * 1024;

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
        // Each thread keeps its line buffer, so a record costs no allocation once lines have been written.
        thread_local std::string text;
        text.clear();
        appendLine(text, severity, absl::string_view(message, length), baseFileName, line);
        if (useServer && channel) {
            reportDrops();
            if (!channel->sendString("log_message", text))
                ++dropped;
        } else {
            std::cout << text << '\n';
            std::cout.flush();
        }
        if (text.capacity() > keptLineBytes)
            std::string().swap(text);
    } catch (const std::exception& error) {
        std::cout << "LoggerServerSink::send error:" << error.what() << '\n';
        std::cout << "LoggerServerSink::send message:" << std::string(message, messageLength) << '\n';
        std::cout.flush();
    }
}
