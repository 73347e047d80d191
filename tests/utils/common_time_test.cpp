#include "common.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

int64_t systemNanoseconds()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

void setTimeZone(const char* zone)
{
    setenv("TZ", zone, 1);
    tzset();
}

// The UTC stamp in the local layout, as a clock that is UTC shows it.
std::string asLocalLayout(std::string utc)
{
    utc[10] = ' ';
    utc.pop_back();
    return utc;
}

// "dddd-dd-dd dd:dd:dd"
bool hasLocalLayout(const std::string& stamp)
{
    static const std::string layout = "0000-00-00 00:00:00";
    if (stamp.size() != layout.size())
        return false;
    for (size_t i = 0; i < layout.size(); ++i) {
        if (layout[i] == '0' ? !std::isdigit(static_cast<unsigned char>(stamp[i])) : stamp[i] != layout[i])
            return false;
    }
    return true;
}

struct UtcCase {
    int64_t nanoseconds;
    const char* expected;
};

void PrintTo(const UtcCase& c, std::ostream* out)
{
    *out << c.nanoseconds << " ns";
}

// Under a zone away from UTC, so that a local conversion would show.
class UtcTimeStringTest : public ::testing::TestWithParam<UtcCase> {
protected:
    void SetUp() override { setTimeZone("XST-5:30"); }
    void TearDown() override { setTimeZone("UTC"); }
};

TEST_P(UtcTimeStringTest, FormatsWholeSecondsTruncatedTowardZero)
{
    const UtcCase& c = GetParam();
    EXPECT_EQ(utcTimeString(c.nanoseconds), c.expected) << "nanoseconds " << c.nanoseconds;
}

INSTANTIATE_TEST_SUITE_P(Stamps, UtcTimeStringTest,
                         ::testing::Values(UtcCase{0, "1970-01-01T00:00:00Z"},
                                           UtcCase{1999999999, "1970-01-01T00:00:01Z"},
                                           UtcCase{999999999, "1970-01-01T00:00:00Z"},
                                           UtcCase{-999999999, "1970-01-01T00:00:00Z"},
                                           UtcCase{-1000000001, "1969-12-31T23:59:59Z"},
                                           UtcCase{1700000000123456789, "2023-11-14T22:13:20Z"},
                                           UtcCase{951782400000000000, "2000-02-29T00:00:00Z"},
                                           UtcCase{INT64_MAX, "2262-04-11T23:47:16Z"}));

TEST(CurrentTimeMillisTest, LiesBetweenTheClockReadingsAroundIt)
{
    const int64_t before = systemNanoseconds() / 1000000;
    const int64_t millis = currentTimeMillis();
    const int64_t after = systemNanoseconds() / 1000000;
    EXPECT_LE(before, millis);
    EXPECT_LE(millis, after);
}

TEST(LocalTimeStringTest, UnderUtcShowsTheUtcStampWithoutTAndZ)
{
    setTimeZone("UTC");
    // A second may turn between the readings: the local stamp must equal one of the two.
    const std::string first = asLocalLayout(utcTimeString(systemNanoseconds()));
    const std::string local = localTimeString();
    const std::string last = asLocalLayout(utcTimeString(systemNanoseconds()));
    EXPECT_EQ(local.size(), 19u) << local;
    EXPECT_TRUE(hasLocalLayout(local)) << local;
    EXPECT_TRUE(local == first || local == last) << "local " << local << ", UTC " << first << " .. " << last;
}

TEST(LocalTimeStringTest, FollowsTheLocalZone)
{
    // POSIX zone text: five and a half hours east of UTC, no zone database needed.
    setTimeZone("XST-5:30");
    const int64_t shift = (5 * 3600 + 30 * 60) * int64_t(1000000000);
    const std::string first = asLocalLayout(utcTimeString(systemNanoseconds() + shift));
    const std::string local = localTimeString();
    const std::string last = asLocalLayout(utcTimeString(systemNanoseconds() + shift));
    EXPECT_TRUE(local == first || local == last) << "local " << local << ", expected " << first << " .. " << last;
    setTimeZone("UTC");
}

// Many threads stamping at once, as log lines are stamped; the thread sanitizer build checks
// that no conversion shares a buffer.
TEST(TimeFunctionsTest, RunOnManyThreadsAtOnce)
{
    setTimeZone("UTC");
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    constexpr int kMoments = 50;
    // Each thread its own moments, stamped once beforehand on this thread: a conversion
    // through a shared buffer would hand a thread the stamp of another.
    auto moment = [](int t, int i) { return (int64_t(t) * 86400 * 400 + i) * 1000000000; };
    std::vector<std::vector<std::string>> expected(kThreads);
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kMoments; ++i)
            expected[t].push_back(utcTimeString(moment(t, i)));

    std::vector<std::thread> threads;
    std::vector<std::string> failures(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures, &expected, moment] {
            for (int i = 0; i < kRounds && failures[t].empty(); ++i) {
                const std::string local = localTimeString();
                if (!hasLocalLayout(local))
                    failures[t] = "local stamp " + local;
                const std::string utc = utcTimeString(moment(t, i % kMoments));
                if (utc != expected[t][i % kMoments])
                    failures[t] = "UTC stamp " + utc + ", expected " + expected[t][i % kMoments];
                if (currentTimeMillis() <= 0)
                    failures[t] = "clock before the epoch";
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(failures[t], "") << "thread " << t;
    EXPECT_EQ(utcTimeString((int64_t(7) * 86400 * 400 + 5) * 1000000000), "1977-09-01T00:00:05Z");
}

} // namespace
