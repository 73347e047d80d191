#include "LoggerServerSink.h"
#include "common.h"
#include "ipc_test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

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

// A logging service on a datagram socket that reads only while `reading` is set and records what
// it takes: the lines, and the counts of the drop reports.
class Service {
public:
    explicit Service(const std::string& path) : fd(listenUnix(path, SOCK_DGRAM))
    {
        reader = std::thread([this] {
            while (!quit) {
                if (!reading) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                const std::string datagram = receive(fd, 20);
                if (datagram.empty())
                    continue;
                const std::string text = withoutTime(logText(datagram));
                std::lock_guard<std::mutex> lock(mutex);
                const auto at = text.find(reportTail);
                if (at != std::string::npos && text.compare(0, reportHead.size(), reportHead) == 0)
                    reports.push_back(std::stoull(text.substr(reportHead.size(), at - reportHead.size())));
                else
                    lines.push_back(text);
            }
        });
    }
    ~Service()
    {
        quit = true;
        reader.join();
        close(fd);
    }
    bool ok() const { return fd >= 0; }
    size_t lineCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return lines.size();
    }
    std::vector<std::string> takenLines()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
    std::vector<uint64_t> takenReports()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return reports;
    }
    // Every line sent is either taken or counted in a report.
    bool accountedFor(uint64_t sent)
    {
        std::lock_guard<std::mutex> lock(mutex);
        uint64_t counted = lines.size();
        for (const uint64_t report : reports)
            counted += report;
        return counted == sent;
    }

    std::atomic<bool> reading{false};
    static inline const std::string reportHead = "<WARNING> TIME [busy]: ";
    static inline const std::string reportTail = " log lines dropped: the logging service did not take them";

private:
    int fd;
    std::atomic<bool> quit{false};
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<uint64_t> reports;
    std::thread reader;
};

std::string lineText(int thread, int index)
{
    return "thread " + std::to_string(thread) + " line " + std::to_string(index);
}

// Logs linesEach lines from each of `threads` threads at once; true when all got through in time.
bool logFromThreads(LoggerServerSink& sink, int threads, int linesEach)
{
    std::atomic<int> finished{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < linesEach; ++i) {
                const std::string message = lineText(t, i);
                sink.send(0, "f", "f", i, google::LogMessageTime(), message.data(), message.size());
            }
            ++finished;
        });
    const bool allFinished = waitUntil([&] { return finished.load() == threads; }, 10000);
    for (auto& writer : writers)
        writer.join();
    return allFinished;
}

class SinkDelivery : public ::testing::Test {
protected:
    void SetUp() override { setIpcAddressDirectory(dir.str()); }
    void TearDown() override { setIpcAddressDirectory("/tmp"); }
    TempDir dir;
};

struct BurstCase {
    const char* name;
    int threads;
    int linesEach;
};

void PrintTo(const BurstCase& c, std::ostream* out)
{
    *out << c.name;
}

class SinkBurst : public SinkDelivery, public ::testing::WithParamInterface<BurstCase> {};

// The kernel queues about ten datagrams; a burst that fits the sink's queue reaches a service that
// reads, whole and in each thread's order, with no report.
TEST_P(SinkBurst, ReachesAReadingServiceWhole)
{
    const BurstCase& c = GetParam();
    Service service(dir.path("LoggerServer.ipc"));
    ASSERT_TRUE(service.ok());
    service.reading = true;
    LoggerServerSink sink("busy", true);
    ASSERT_TRUE(logFromThreads(sink, c.threads, c.linesEach)) << "logging waited for the service";
    const size_t total = static_cast<size_t>(c.threads) * c.linesEach;
    waitUntil([&] { return service.lineCount() >= total; }, 10000);
    const std::vector<std::string> lines = service.takenLines();
    ASSERT_EQ(lines.size(), total) << "lines the service took of the burst";
    std::vector<int> next(c.threads, 0);
    for (const std::string& line : lines) {
        int thread = -1, index = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "<INFO> TIME [busy]: thread %d line %d", &thread, &index), 2) << line;
        ASSERT_TRUE(thread >= 0 && thread < c.threads) << line;
        EXPECT_EQ(index, next[thread]) << "out of order: " << line;
        next[thread] = index + 1;
        EXPECT_EQ(line, "<INFO> TIME [busy]: " + lineText(thread, index) + "      (f:" + std::to_string(index) + ")");
    }
    EXPECT_TRUE(service.takenReports().empty()) << "a drop was reported, though nothing was dropped";
}

INSTANTIATE_TEST_SUITE_P(Table, SinkBurst,
                         ::testing::Values(BurstCase{"Fifty", 1, 50}, BurstCase{"FourThreads", 4, 2000}),
                         [](const ::testing::TestParamInfo<BurstCase>& info) { return info.param.name; });

// A service that does not read: the logging threads never wait, the queue fills and only what does
// not fit is dropped; once the service reads it gets the queue and the count of the rest, though no
// line follows the drops, and exactly: several threads drop at once.
TEST_F(SinkDelivery, DropsOnlyWhenTheServiceDoesNotReadAndCountsThemExactly)
{
    constexpr int threads = 8;
    constexpr int linesEach = 2500;
    constexpr uint64_t total = threads * linesEach;
    // The queue and the lines being sent hold twice the queue's size at most.
    static_assert(total > 2 * LoggerServerSink::maxQueuedLines + 20, "the burst must overflow the queue");
    Service service(dir.path("LoggerServer.ipc"));
    ASSERT_TRUE(service.ok());
    LoggerServerSink sink("busy", true);
    ASSERT_TRUE(logFromThreads(sink, threads, linesEach)) << "logging waited for a service that does not read";
    service.reading = true;
    const bool reported = waitUntil([&] { return service.accountedFor(total); }, 10000);
    const std::vector<std::string> lines = service.takenLines();
    const std::vector<uint64_t> reports = service.takenReports();
    uint64_t counted = 0;
    for (const uint64_t report : reports)
        counted += report;
    EXPECT_TRUE(reported) << lines.size() << " lines taken and " << counted << " counted in " << reports.size()
                          << " reports, of " << total;
    EXPECT_GE(lines.size(), LoggerServerSink::maxQueuedLines) << "the queue's lines were not delivered";
    EXPECT_EQ(reports.size(), 1u) << "the drops of one stall make one report";
}

// Under repeated overload the reports come at most once a second, and the lines keep flowing; drops
// left when the sink ends are reported then.
TEST_F(SinkDelivery, ReportsAtMostOnceASecondAndAtTheEnd)
{
    Service service(dir.path("LoggerServer.ipc"));
    ASSERT_TRUE(service.ok());
    uint64_t total = 0;
    const auto start = std::chrono::steady_clock::now();
    {
        LoggerServerSink sink("busy", true);
        for (int round = 0; round < 3; ++round) {
            // Each round overflows the queue, then lets the service take it: at least a full queue.
            service.reading = false;
            constexpr int linesEach = LoggerServerSink::maxQueuedLines + 100;
            const size_t before = service.lineCount();
            ASSERT_TRUE(logFromThreads(sink, 2, linesEach));
            total += 2 * linesEach;
            service.reading = true;
            waitUntil([&] { return service.lineCount() >= before + LoggerServerSink::maxQueuedLines; }, 10000);
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(waitUntil([&] { return service.accountedFor(total); }, 3000))
        << service.lineCount() << " lines taken of " << total;
    const size_t reports = service.takenReports().size();
    EXPECT_GE(reports, 1u);
    // One a second, and one more at the end.
    EXPECT_LE(reports, static_cast<size_t>(seconds) + 2) << "reports in " << seconds << " s";
}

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

// Logging set up to a logging service listening in dir, under the name "abc"; the service's
// socket, or -1 without one.
int logToServiceIn(const TempDir& dir)
{
    setIpcAddressDirectory(dir.str());
    const int service = listenUnix(dir.path("LoggerServer.ipc"), SOCK_DGRAM);
    if (service >= 0)
        initLogging(true, "abc");
    return service;
}

int loggingThroughTheService()
{
    TempDir dir;
    const int service = logToServiceIn(dir);
    if (service < 0)
        return fail("no service socket");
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

// Lines still queued when the process exits: the service starts reading only then (from an exit
// handler that runs before the sink's), and a handler that runs after the sink's counts at once
// what arrived, without waiting for anything still on its way.
namespace atExit {
constexpr int lines = 2000;
std::atomic<bool> reading{false};
std::atomic<bool> stop{false};
int taken = 0;
int service = -1;
TempDir* dir = nullptr;
std::thread* reader = nullptr;

void takeLine(const std::string& datagram)
{
    if (logText(datagram).find("]: line ") != std::string::npos)
        ++taken;
}

void check()
{
    stop = true;
    reader->join();
    char buffer[4096];
    for (ssize_t n; (n = recv(service, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0;)
        takeLine(std::string(buffer, static_cast<size_t>(n)));
    if (taken != lines)
        std::fprintf(stderr, "%d of %d lines reached the service by the exit\n", taken, lines);
    delete dir;
    _exit(taken == lines ? 0 : 1);
}
} // namespace atExit

void logThenExit()
{
    // logText's constants are made now, so that they outlive every exit handler below.
    atExit::takeLine("");
    std::atexit(atExit::check);
    atExit::dir = new TempDir;
    setIpcAddressDirectory(atExit::dir->str());
    atExit::service = listenUnix(atExit::dir->path("LoggerServer.ipc"), SOCK_DGRAM);
    atExit::reader = new std::thread([] {
        while (!atExit::reading)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        while (!atExit::stop)
            atExit::takeLine(receive(atExit::service, 20));
    });
    initLogging(true, "abc");
    std::atexit([] { atExit::reading = true; });
    for (int i = 0; i < atExit::lines; ++i)
        LOG(INFO) << "line " << i;
    std::exit(0);
}

TEST(InitLogging, QueuedLinesGoOutAtExit)
{
    useFreshProcesses();
    EXPECT_EXIT(logThenExit(), ::testing::ExitedWithCode(0), "");
}

// A process that forks after setting up logging: the child's lines reach the service through a
// sender of the child's own, the parent's lines are not sent twice, and the child's exit ends.
int linesOfAForkedChild()
{
    TempDir dir;
    const int service = logToServiceIn(dir);
    if (service < 0)
        return fail("no service socket");
    LOG(INFO) << "parent line";
    int parentSeen = 0, childSeen = 0, status = 0;
    const auto take = [&](const std::string& datagram) {
        const std::string text = logText(datagram);
        parentSeen += text.find("]: parent line") != std::string::npos;
        childSeen += text.find("]: child line ") != std::string::npos;
    };
    // The parent's sender is idle by the fork: a sanitizer's allocator, unlike the C library's,
    // stays locked in the child when another thread held it at the fork.
    take(receive(service, 3000));
    constexpr int childLines = 30;
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        for (int i = 0; i < childLines; ++i)
            LOG(INFO) << "child line " << i;
        // What the exit handler does; a leak check at exit would count what the parent's threads
        // held as lost.
        LoggerServerSink::getInstance()->finish();
        _exit(0);
    }
    pid_t ended = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ended == 0 && std::chrono::steady_clock::now() < deadline) {
        take(receive(service, 20));
        ended = waitpid(child, &status, WNOHANG);
    }
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return fail("the child did not end");
    }
    for (std::string datagram; !(datagram = receive(service, 200)).empty();)
        take(datagram);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return fail("the child's exit failed: status " + std::to_string(status));
    if (childSeen != childLines || parentSeen != 1)
        return fail(std::to_string(childSeen) + " of the child's " + std::to_string(childLines) + " lines, and "
                    + std::to_string(parentSeen) + " copies of the parent's line");
    return 0;
}

TEST(InitLogging, ForkedChildLogsThroughASenderOfItsOwn)
{
    useFreshProcesses();
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot follow a thread started after a fork of a threaded process";
#endif
    EXPECT_EXIT(_exit(linesOfAForkedChild()), ::testing::ExitedWithCode(0), "");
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
