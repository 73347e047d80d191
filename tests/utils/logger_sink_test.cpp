#include "LoggerServerSink.h"
#include "common.h"
#include "ipc_test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdarg>
#include <cctype>

using namespace ipctest;

// glog opens the system log with its program name; recording that name shows what glog was given.
// glog's own copy of the call goes to the fortified entry point, which is stood in for too.
namespace {
std::atomic<const char*> syslogIdent{nullptr};
}
extern "C" void openlog(const char* ident, int, int)
{
    syslogIdent = ident;
}
extern "C" void __syslog_chk(int, int, const char*, ...) {}

namespace {

// Each death test's child starts afresh by running the program again: no threads of earlier cases.
void useFreshProcesses()
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
}

// The "text" member of one log datagram, checked for the framing on the way: one compact object
// with the keys in byte order and exactly one NUL at the end.
std::string logText(const std::string& datagram)
{
    static const std::string head = R"({"client_id":"unknow","message_type":"log_message","text":")";
    static const std::string tail = std::string("\"}") + '\0';
    if (std::count(datagram.begin(), datagram.end(), '\0') != 1)
        return "<bad framing: " + datagram + ">";
    if (datagram.size() < head.size() + tail.size() || datagram.compare(0, head.size(), head) != 0
        || datagram.compare(datagram.size() - tail.size(), tail.size(), tail) != 0)
        return "<bad object: " + datagram + ">";
    return datagram.substr(head.size(), datagram.size() - head.size() - tail.size());
}

// "<SEV> yyyy-mm-dd hh:mm:ss [name]: message      (file:line)" with the time cut out.
std::string withoutTime(const std::string& line)
{
    static const std::string shape = "dddd-dd-dd dd:dd:dd";
    const auto at = line.find("> ");
    if (line.empty() || line[0] != '<' || at == std::string::npos || line.size() < at + 2 + shape.size())
        return line;
    for (size_t i = 0; i < shape.size(); ++i) {
        const char c = line[at + 2 + i];
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != shape[i])
            return line;
    }
    return line.substr(0, at + 2) + "TIME" + line.substr(at + 2 + shape.size());
}

struct LineCase {
    std::string name;
    int severity;
    std::string message;
    std::string text; // the "text" member with the time cut out; empty: nothing is sent
};

class SinkLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(SinkLines, OneDatagramPerRecord)
{
    TempDir dir;
    setIpcAddressDirectory(dir.str());
    const int service = listenUnix(dir.path("LoggerServer.ipc"), SOCK_DGRAM);
    ASSERT_GE(service, 0);
    LoggerServerSink sink("wire", true);
    const LineCase& c = GetParam();
    sink.send(c.severity, "/src/deep/file.cpp", "file.cpp", 42, google::LogMessageTime(), c.message.data(),
              c.message.size());
    const std::string got = receive(service, c.text.empty() ? 100 : 3000);
    if (c.text.empty())
        EXPECT_EQ(got, "") << "nothing is sent for this message";
    else
        EXPECT_EQ(withoutTime(logText(got)), c.text) << "datagram: " << got;
    close(service);
    setIpcAddressDirectory("/tmp");
}

INSTANTIATE_TEST_SUITE_P(
    Table, SinkLines,
    ::testing::Values(
        LineCase{"warning", 1, "hello", "<WARNING> TIME [wire]: hello      (file.cpp:42)"},
        LineCase{"info", 0, "i", ""},
        LineCase{"error", 2, "err", "<ERROR> TIME [wire]: err      (file.cpp:42)"},
        LineCase{"fatal", 3, "bye", "<FATAL> TIME [wire]: bye      (file.cpp:42)"},
        LineCase{"finalLineFeedDropped", 0, "ab\n", "<INFO> TIME [wire]: ab      (file.cpp:42)"},
        LineCase{"oneOfTwoLineFeeds", 0, "ab\n\n", "<INFO> TIME [wire]: ab\\n      (file.cpp:42)"},
        LineCase{"loneLineFeed", 0, "\n", ""},
        LineCase{"empty", 0, "", ""},
        LineCase{"embeddedNul", 0, std::string("a\0b", 3), "<INFO> TIME [wire]: a\\u0000b      (file.cpp:42)"},
        LineCase{"quotesEscaped", 0, "say \"hi\"", "<INFO> TIME [wire]: say \\\"hi\\\"      (file.cpp:42)"},
        LineCase{"chinese", 0, "\xe4\xb8\xad\xe6\x96\x87", "<INFO> TIME [wire]: \xe4\xb8\xad\xe6\x96\x87      (file.cpp:42)"}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return info.param.name; });

struct BytesCase {
    std::string name;
    std::string sinkName;
    std::string message;
};

class SinkBytes : public ::testing::TestWithParam<BytesCase> {};

// Every byte of the datagram is what the JSON library's serialiser makes of the same object: its
// escapes (short forms, lower-case \u00xx for the other control characters, "/" and DEL as they
// are) and UTF-8 passed through unchanged.
TEST_P(SinkBytes, SameAsTheJsonSerialiser)
{
    TempDir dir;
    setIpcAddressDirectory(dir.str());
    const int service = listenUnix(dir.path("LoggerServer.ipc"), SOCK_DGRAM);
    ASSERT_GE(service, 0);
    const BytesCase& c = GetParam();
    LoggerServerSink sink(c.sinkName, true);
    sink.send(1, "/src/deep/file.cpp", "file.cpp", 42, google::LogMessageTime(), c.message.data(), c.message.size());
    const std::string got = receive(service, 3000);
    static const std::string head = R"({"client_id":"unknow","message_type":"log_message","text":"<WARNING> )";
    ASSERT_GE(got.size(), head.size() + 19) << got;
    const std::string stamp = got.substr(head.size(), 19);
    ASSERT_EQ(withoutTime("<X> " + stamp), "<X> TIME") << got;
    std::string message = c.message;
    if (!message.empty() && message.back() == '\n')
        message.pop_back();
    nlohmann::json expected;
    expected["client_id"] = "unknow";
    expected["message_type"] = "log_message";
    expected["text"] = "<WARNING> " + stamp + " [" + c.sinkName + "]: " + message + "      (file.cpp:42)";
    EXPECT_EQ(got, expected.dump() + std::string(1, '\0'));
    close(service);
    setIpcAddressDirectory("/tmp");
}

INSTANTIATE_TEST_SUITE_P(
    Table, SinkBytes,
    ::testing::Values(
        BytesCase{"plain", "wire", "repository opened in 12 ms"},
        BytesCase{"quotesAndBackslashes", "wire", "say \"hi\" to C:\\dir\\ and \\\"x\\\""},
        BytesCase{"shortEscapes", "wire", "b\bf\fn\nr\rt\tend\n"},
        BytesCase{"otherControls", "wire", std::string("\x01\x02\x0b\x0e\x1b\x1f nul\0 del\x7f", 16)},
        BytesCase{"slashAndPercent", "wire", "a/b %s %d %% {}"},
        BytesCase{"utf8", "wire", "\xe4\xb8\xad\xe6\x96\x87 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        BytesCase{"trickyName", "n\"a\\m\te\xc3\xa9", "x y"},
        BytesCase{"long", "wire", std::string(9000, 'a') + "\"" + std::string(900, '\x01')}),
    [](const ::testing::TestParamInfo<BytesCase>& info) { return info.param.name; });

TEST(SinkTime, LocalTimeWhenSent)
{
    TempDir dir;
    setIpcAddressDirectory(dir.str());
    const int service = listenUnix(dir.path("LoggerServer.ipc"), SOCK_DGRAM);
    LoggerServerSink sink("t", true);
    const std::string before = localTimeString();
    sink.send(0, "f", "f", 1, google::LogMessageTime(), "now", 3);
    const std::string after = localTimeString();
    const std::string text = logText(receive(service, 3000));
    ASSERT_GE(text.size(), 26u) << text;
    const std::string stamp = text.substr(7, 19);
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, after);
    close(service);
    setIpcAddressDirectory("/tmp");
}

TEST(SinkWithoutServer, LinesGoToStandardOutput)
{
    LoggerServerSink sink("plain", false);
    ::testing::internal::CaptureStdout();
    sink.send(2, "/a/b.cpp", "b.cpp", 7, google::LogMessageTime(), "shown\n", 6);
    sink.send(0, "/a/b.cpp", "b.cpp", 8, google::LogMessageTime(), "x", 1);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(withoutTime(out), "<ERROR> TIME [plain]: shown      (b.cpp:7)\n");
}

TEST(SinkErrors, InvalidUtf8IsReportedOnStandardOutputAndLoggingGoesOn)
{
    TempDir dir;
    setIpcAddressDirectory(dir.str());
    const int service = listenUnix(dir.path("LoggerServer.ipc"), SOCK_DGRAM);
    LoggerServerSink sink("u", true);
    ::testing::internal::CaptureStdout();
    sink.send(0, "f", "f", 1, google::LogMessageTime(), "bad \xff", 5);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string errorLine = "LoggerServerSink::send error:[json.exception.type_error.316]";
    const std::string messageLine = "\nLoggerServerSink::send message:bad \xff\n";
    EXPECT_EQ(out.compare(0, errorLine.size(), errorLine), 0) << out;
    ASSERT_GE(out.size(), messageLine.size()) << out;
    EXPECT_EQ(out.substr(out.size() - messageLine.size()), messageLine) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
    sink.send(0, "f", "f", 2, google::LogMessageTime(), "fine", 4);
    EXPECT_EQ(withoutTime(logText(receive(service, 3000))), "<INFO> TIME [u]: fine      (f:2)");
    close(service);
    setIpcAddressDirectory("/tmp");
}

TEST(SinkWithoutService, NeitherPrintsNorBlocks)
{
    TempDir dir;
    setIpcAddressDirectory(dir.str());
    LoggerServerSink sink("lost", true);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 500; ++i)
        sink.send(i % 4, "f", "f", i, google::LogMessageTime(), "nobody listens", 14);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    setIpcAddressDirectory("/tmp");
}

// A logging service that does not keep up: the logging threads never wait for it, and the lines it
// did not take are counted in one line that follows once it takes lines again.
struct SlowServiceCase {
    const char* name;
    int linesPerSecond; // 0: never reads
};

void PrintTo(const SlowServiceCase& c, std::ostream* out)
{
    *out << c.name;
}

class SlowService : public ::testing::TestWithParam<SlowServiceCase> {};

TEST_P(SlowService, LoggingNeverWaitsAndWhatWasDroppedIsReported)
{
    constexpr int threads = 4;
    constexpr int linesEach = 200;
    TempDir dir;
    setIpcAddressDirectory(dir.str());
    int service = listenUnix(dir.path("LoggerServer.ipc"), SOCK_DGRAM);
    ASSERT_GE(service, 0);
    LoggerServerSink sink("busy", true);
    std::atomic<int> taken{0};
    std::atomic<bool> stopReading{false};
    std::thread reader([&] {
        const int pace = GetParam().linesPerSecond;
        while (pace > 0 && !stopReading) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1000 / pace));
            if (!receive(service, 0).empty())
                ++taken;
        }
    });
    std::atomic<int> finished{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < linesEach; ++i) {
                const std::string message = "thread " + std::to_string(t) + " line " + std::to_string(i);
                sink.send(0, "f", "f", i, google::LogMessageTime(), message.data(), message.size());
            }
            ++finished;
        });
    const bool allFinished = waitUntil([&] { return finished.load() == threads; }, 5000);
    EXPECT_TRUE(allFinished) << finished.load() << " of " << threads << " logging threads got through";
    stopReading = true;
    reader.join();
    if (!allFinished) {
        // Lets the senders that still wait go on, so that the case can end.
        close(service);
        service = -1;
    }
    for (auto& writer : writers)
        writer.join();
    ASSERT_GE(service, 0);

    while (!receive(service, 100).empty())
        ++taken;
    ASSERT_LT(taken.load(), threads * linesEach) << "the service took every line: nothing shows a drop";
    sink.send(0, "f", "f", 1, google::LogMessageTime(), "after", 5);
    const std::string report = withoutTime(logText(receive(service, 3000)));
    const std::string head = "<WARNING> TIME [busy]: ";
    const std::string tail = " log lines dropped: the logging service did not take them";
    ASSERT_EQ(report.compare(0, head.size(), head), 0) << report;
    ASSERT_NE(report.find(tail), std::string::npos) << report;
    EXPECT_EQ(report.substr(head.size(), report.find(tail) - head.size()),
              std::to_string(threads * linesEach - taken.load()))
        << "every line is either taken or counted: " << report;
    EXPECT_EQ(withoutTime(logText(receive(service, 3000))), "<INFO> TIME [busy]: after      (f:1)");
    EXPECT_EQ(receive(service, 100), "") << "one line tells of the drops";
    close(service);
    setIpcAddressDirectory("/tmp");
}

INSTANTIATE_TEST_SUITE_P(Table, SlowService,
                         ::testing::Values(SlowServiceCase{"NeverReads", 0}, SlowServiceCase{"Reads20ASecond", 20}),
                         [](const ::testing::TestParamInfo<SlowServiceCase>& info) { return info.param.name; });

// ---- Process-wide set-up: each case in a process of its own ----

// Prints why to standard error (shown when the case fails) and gives the exit code. The cases end
// with _exit: what the death-test machinery itself still holds is no leak of the code under test.
int fail(const std::string& why)
{
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
}

int concurrentFirstCalls()
{
    if (LoggerServerSink::getInstance() != nullptr)
        return fail("a sink before the first getOrCreate");
    constexpr int threads = 16;
    std::atomic<int> waiting{0};
    std::vector<LoggerServerSink*> seen(threads, nullptr);
    std::vector<std::thread> callers;
    for (int i = 0; i < threads; ++i)
        callers.emplace_back([&, i] {
            // All start together, so that the first calls really meet.
            ++waiting;
            while (waiting.load() < threads)
                std::this_thread::yield();
            seen[i] = LoggerServerSink::getOrCreate("one", false);
        });
    for (auto& caller : callers)
        caller.join();
    for (LoggerServerSink* sink : seen)
        if (sink != seen[0] || sink == nullptr)
            return fail("two sinks were created");
    if (LoggerServerSink::getOrCreate("two", true) != seen[0] || LoggerServerSink::getInstance() != seen[0])
        return fail("a later call made another sink");
    ::testing::internal::CaptureStdout();
    seen[0]->send(0, "f", "f", 1, google::LogMessageTime(), "line", 4);
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (withoutTime(out) != "<INFO> TIME [one]: line      (f:1)\n")
        return fail("the first arguments did not stay: " + out);
    return 0;
}

TEST(SinkInstance, ConcurrentFirstCallsCreateOneSink)
{
    useFreshProcesses();
    EXPECT_EXIT(_exit(concurrentFirstCalls()), ::testing::ExitedWithCode(0), "");
}

int loggingThroughTheService()
{
    TempDir dir;
    setIpcAddressDirectory(dir.str());
    const int service = listenUnix(dir.path("LoggerServer.ipc"), SOCK_DGRAM);
    if (service < 0)
        return fail("no service socket");
    initLogging(true, "abc");
    SYSLOG(INFO) << "to the system log";
    const char* ident = syslogIdent.load();
    if (!ident || std::string(ident) != std::string(13, ' ') + "abc")
        return fail(std::string("glog's program name: '") + (ident ? ident : "(none)") + "'");
    if (LoggerServerSink::getInstance() == nullptr)
        return fail("initLogging made no sink");
    receive(service, 1000); // the system-log record
    const int line = __LINE__ + 1;
    LOG(WARNING) << "hello";
    const std::string expected = "<WARNING> TIME [abc]: hello      (logger_sink_test.cpp:" + std::to_string(line) + ")";
    const std::string got = withoutTime(logText(receive(service, 3000)));
    if (got != expected)
        return fail("line: '" + got + "' expected '" + expected + "'");

    initLogging(false, "zzz");
    if (FLAGS_logtostderr || FLAGS_alsologtostderr || FLAGS_log_prefix)
        return fail("a second initLogging changed the flags");
    LOG(INFO) << "once";
    const std::string first = logText(receive(service, 3000));
    if (first.find("[abc]: once") == std::string::npos)
        return fail("after the second call: " + first);
    const std::string second = receive(service, 200);
    if (!second.empty())
        return fail("a second sink sent: " + second);
    if (std::string(syslogIdent.load()) != std::string(13, ' ') + "abc")
        return fail("the program name did not live on");
    return 0;
}

TEST(InitLogging, ThroughTheLoggingServiceOnce)
{
    useFreshProcesses();
    EXPECT_EXIT(_exit(loggingThroughTheService()), ::testing::ExitedWithCode(0), "");
}

int toStandardError(const std::string& name, const std::string& expectedProgramName)
{
    TempDir dir;
    FLAGS_log_dir = dir.str();
    initLogging(false, name);
    if (!FLAGS_logtostderr || !FLAGS_alsologtostderr || FLAGS_minloglevel != 0 || FLAGS_log_prefix)
        return fail("flags not set for standard error");
    if (LoggerServerSink::getInstance() != nullptr)
        return fail("a sink without the service");
    SYSLOG(INFO) << "syslog record";
    const char* ident = syslogIdent.load();
    if (!ident || std::string(ident) != expectedProgramName)
        return fail(std::string("glog's program name: '") + (ident ? ident : "(none)") + "'");
    LOG(INFO) << "info record";
    LOG(ERROR) << "error record";
    if (std::filesystem::directory_iterator(dir.str()) != std::filesystem::directory_iterator())
        return fail("a log file was written");
    return 0;
}

struct NameCase {
    std::string name;
    std::string programName;
};

class ProgramNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(ProgramNames, PaddedTo16AndEveryRecordOnStandardError)
{
    const NameCase& c = GetParam();
    useFreshProcesses();
    EXPECT_EXIT(_exit(toStandardError(c.name, c.programName)), ::testing::ExitedWithCode(0),
                "(^|\n)info record\n(.*\n)?error record\n");
}

INSTANTIATE_TEST_SUITE_P(Table, ProgramNames,
                         ::testing::Values(NameCase{"", std::string(16, ' ')},
                                           NameCase{"abcdefghijklmno", " abcdefghijklmno"},
                                           NameCase{"abcdefghijklmnop", "abcdefghijklmnop"},
                                           NameCase{"a much longer program name", "a much longer program name"}));

} // namespace
