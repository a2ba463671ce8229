/*
 * Exercises duration texts, timers, HTTP date parsing and formatting, the wall clock and the
 * high-resolution timer. Most tests run a table of cases in a loop, with SCOPED_TRACE naming the
 * row that fails. Output variables start from a marker such as 42 or "unchanged", so a refused
 * conversion can be seen to leave them alone. Tests that check log lines call captureAll first and
 * read the lines back with captured or capturedWith. The timer tests pass explicit times where the
 * exact edge matters and use the real clock only with wide margins.
 */
#include "DWTime.h"

#include <gtest/gtest.h>

#include <regex>

#include "TestLog.h"

using DWTestLog::captureAll;
using DWTestLog::captured;
using DWTestLog::capturedWith;

// Below 1000 the text is whole microseconds, negative values included; from there on it has two
// decimals in a larger unit. The unit is chosen before rounding: 59999999 is still under a minute,
// so it is shown in seconds and 59.999999 rounds to "60.00s", not "1.00m".
TEST(DWTimeTest, DurationTextsAndTimerEdges) {
    struct {
        int64_t usec;
        const char* text;
    } durations[] = {
        {999, "999us"},       {1000, "1.00ms"},         {1500000, "1.50s"}, {90000000, "1.50m"},
        {-5, "-5us"},         {86400000000LL, "1.00d"}, {0, "0us"},         {7200000000LL, "2.00h"},
        {59999999, "60.00s"},
    };
    for (const auto& c : durations) {
        SCOPED_TRACE(c.usec);
        EXPECT_EQ(c.text, DWTime::formatDurationUsec(c.usec));
    }

    // Remaining time is start + interval - now, cut off at 0: 250000 into an interval of 1000000
    // leaves 750000. The last row has now 10 before start, so even interval 0 has 10 left.
    const int64_t start = 1700000000000000LL;
    struct {
        int64_t interval;
        int64_t now;
        bool expired;
        int64_t remaining;
    } timers[] = {
        {1000000, start + 1000000, false, 0},  // equal is not yet expired
        {1000000, start + 1000001, true, 0},   // one microsecond later it is
        {1000000, start + 250000, false, 750000},
        {1000000, start + 5000000, true, 0},    // never negative
        {0, start + 100000000000LL, false, 0},  // interval 0 never expires
        {0, start - 10, false, 10},
    };
    for (const auto& c : timers) {
        // The trace shows the offset from start, which is easier to match to a row than the full
        // epoch time.
        SCOPED_TRACE(c.now - start);
        DWTimer timer(start, c.interval);
        EXPECT_EQ(c.expired, timer.isExpired(c.now));
        EXPECT_EQ(c.remaining, timer.getRemainingUsec(c.now));
    }
}

// A late check restarts from the moment of the check, so the timer does not fire again at once.
TEST(DWTimeTest, CheckAndRestartMeasuresFromTheCheck) {
    // Start 1000 plus interval 100 makes 1100 the last moment that is not expired. The check at
    // 1350 fires and moves start to 1350, not to 1100, so 1450 is again exactly on the edge and
    // 1451 is the first moment to fire.
    DWTimer timer(1000, 100);
    EXPECT_FALSE(timer.checkAndRestart(1100));
    EXPECT_TRUE(timer.checkAndRestart(1350));
    EXPECT_EQ(1350, timer.start);
    EXPECT_FALSE(timer.checkAndRestart(1351));
    EXPECT_FALSE(timer.checkAndRestart(1450));
    EXPECT_TRUE(timer.checkAndRestart(1451));

    // Without an argument the methods read the current time themselves. An interval of 60 seconds
    // leaves room for a slow machine between the calls.
    DWTimer armed(DWTime::getEpochTimeUsec(), 60000000);
    EXPECT_FALSE(armed.isExpired());
    EXPECT_FALSE(armed.checkAndRestart());
    EXPECT_GT(armed.getRemainingUsec(), 0);
}

// The first four rows write the same moment in the RFC 1123, RFC 850 and ANSI-C forms, so they
// must all give 784111777. Blanks and line ends around the date and the case of its names do not
// matter.
TEST(DWTimeTest, HttpDatesInEveryAcceptedForm) {
    captureAll();
    struct {
        const char* text;
        int64_t seconds;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Sun Nov 06 08:49:37 1994", 784111777},
        {"  Sun, 06 Nov 1994 08:49:37 GMT\r\n", 784111777},
        {"sun, 06 nov 1994 08:49:37 GMT", 784111777},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
        {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
        {"Wednesday, 19-Jan-05 03:14:07 GMT", 1106104447},  // two-digit years below 70 are 20xx
        {"Tue, 19 Jan 2038 03:14:08 GMT", 2147483648LL},    // past the 32-bit end
        {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799LL},
        {"Tue, 29 Feb 2000 12:00:00 GMT", 951825600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Starting at 42 proves that the output is written even in the rows whose result is 0.
        int64_t out = 42;
        EXPECT_TRUE(DWTime::getEpochTimeSecFromHttpDate(c.text, out));
        EXPECT_EQ(c.seconds, out);
    }
    // Capturing began before the loop, so the count covers all rows. Just one of them has an
    // ANSI-C date with a blank in place of the day's first digit; the row with "Nov 06" needs no
    // rewriting.
    ASSERT_EQ(1u,
              capturedWith("Converted HTTP date header from Sun Nov  6 08:49:37 1994 to Sun Nov "
                           "06 08:49:37 1994 in order to check ANSI-C specification due to "
                           "single-digit day")
                  .size());
}

TEST(DWTimeTest, UnparsableHttpDateLogsEachFormAndKeepsTheOutput) {
    captureAll();
    int64_t out = 42;
    EXPECT_FALSE(DWTime::getEpochTimeSecFromHttpDate("06 Nov 1994", out));
    EXPECT_EQ(42, out);
    const auto lines = captured();
    // One line for each form tried, in this order, and one for the final refusal; any further line
    // would break the count.
    ASSERT_EQ(4u, lines.size());
    const char* expected[] = {
        "Could not parse date '06 Nov 1994' using RFC 1123 specification",
        "Could not parse date '06 Nov 1994' using RFC 850 specification",
        "Could not parse date '06 Nov 1994' using ANSI-C specification",
        "Could not parse date '06 Nov 1994' with an accepted HTTP header date specification",
    };
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NE(std::string::npos, lines[i].message.find(expected[i])) << lines[i].message;
        // A form that does not match is only INFO, since the next one may still fit. The WARN
        // comes once all three have failed.
        EXPECT_EQ(i < 3 ? "INFO" : "WARN", lines[i].severity);
        EXPECT_EQ("DW_TIME", lines[i].channel);
    }

    // Dates from outside: wrong fields, impossible days, trailing text, empty input.
    const char* bad[] = {
        "",
        "Sun, 31 Feb 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 24:00:00 GMT",
        "Sun, 06 Nov 1994 08:60:37 GMT",
        "Sun, 06 Nov 1994 08:49:37 UTC",
        "Sun, 06 Nov 1994 08:49:37 GMTx",
        "Sun, 06 Foo 1994 08:49:37 GMT",
        "Sun, 6 Nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 94 08:49:37 GMT",
        "Sun Nov  6 08:49:37",
        "Sun Nov  x 08:49:37 1994",
        "Sun, 29 Feb 1900 00:00:00 GMT",
    };
    // The variable out is deliberately not reset between rows: it must still hold 42 from the
    // start of the test, so a write by any refused text shows up. 1900 is divisible by 100 but not
    // by 400 and has no 29 February, unlike 2000 in the accepted dates.
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(DWTime::getEpochTimeSecFromHttpDate(text, out));
        EXPECT_EQ(42, out);
    }
}

TEST(DWTimeTest, FormattedDatesAndRoundTrip) {
    captureAll();
    struct {
        int64_t seconds;
        const char* text;
    } cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
        {2147483648LL, "Tue, 19 Jan 2038 03:14:08 GMT"},
        {4102444800LL, "Fri, 01 Jan 2100 00:00:00 GMT"},
        {951825600, "Tue, 29 Feb 2000 12:00:00 GMT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        std::string text = "unchanged";
        ASSERT_TRUE(DWTime::getFormattedDateFromEpochTimeSec(text, c.seconds));
        EXPECT_EQ(c.text, text);
        // Parsing the text again must give back the seconds it was made from, before 1970 and past
        // the 32-bit range too.
        int64_t back = 0;
        ASSERT_TRUE(DWTime::getEpochTimeSecFromHttpDate(text, back));
        EXPECT_EQ(c.seconds, back);
    }
    // The step is 1143 days and 10231 seconds, so the date and the time of day both change from
    // pass to pass. The 52 values run from 1966 into the 2120s.
    for (int64_t s = -100000000; s < 5000000000LL; s += 98765431) {
        std::string text;
        int64_t back = 0;
        ASSERT_TRUE(DWTime::getFormattedDateFromEpochTimeSec(text, s));
        ASSERT_TRUE(DWTime::getEpochTimeSecFromHttpDate(text, back)) << text;
        ASSERT_EQ(s, back) << text;
    }

    // These seconds lie about 292 billion years from 1970 on either side. The conversion must
    // report failure and leave the text as it was.
    std::string text = "unchanged";
    EXPECT_FALSE(DWTime::getFormattedDateFromEpochTimeSec(text, INT64_MAX));
    EXPECT_EQ("unchanged", text);
    EXPECT_EQ(1u, capturedWith("Could not convert current time '9223372036854775807'").size());
    EXPECT_FALSE(DWTime::getFormattedDateFromEpochTimeSec(text, INT64_MIN));
    EXPECT_EQ("unchanged", text);
}

TEST(DWTimeTest, ClockAndCompactTimestamp) {
    DWTimeOfDay now;
    DWGetTimeOfDay(&now);
    // A null pointer must be accepted; the call only has to return.
    DWGetTimeOfDay(nullptr);
    EXPECT_GE(now.microseconds, 0);
    EXPECT_LT(now.microseconds, 1000000);
    const int64_t usec = DWTime::getEpochTimeUsec();
    // usec is read after now, so it may not be smaller. The upper bound of 10 seconds only allows
    // for a slow run.
    EXPECT_GE(usec, now.seconds * 1000000 + now.microseconds);
    EXPECT_LT(usec - (now.seconds * 1000000 + now.microseconds), 10000000);
    EXPECT_TRUE(std::regex_match(DWTime::getCompactTimestamp(), std::regex("[0-9]{6}_[0-9]{6}")));
}

namespace {
// Readers handed to HiResTimer in place of the real ones; the return value says whether the read
// worked. This one fails without touching its output.
bool failingReader(int64_t*) {
    return false;
}
// The read itself succeeds, so the failure the test expects must come from the timer rejecting so
// low a frequency.
bool slowFrequency(int64_t* v) {
    *v = 999;
    return true;
}
// Counts calls across the whole process and is not reset, so only the first call of
// counterThatFailsLater succeeds.
int s_counterCalls = 0;
bool counterThatFailsLater(int64_t* v) {
    *v = 1000;
    return ++s_counterCalls == 1;
}
// A million ticks per second makes one tick one microsecond.
bool frequencyMhz(int64_t* v) {
    *v = 1000000;
    return true;
}
}  // namespace

TEST(DWTimeTest, HiResTimerFollowsTheWallClockAndFallsBack) {
    captureAll();
    DWTime::HiResTimer& timer = DWTime::hiResTimer();
    EXPECT_FALSE(timer.hasFailed());
    const int64_t wall = DWTime::getEpochTimeUsec();
    const int64_t hires = timer.refTimeUsec();
    EXPECT_LT(std::llabs(hires - wall), 1000000);
    // hires was read earlier, so a new reading may be equal but never smaller.
    EXPECT_LE(hires, timer.refTimeUsec());
    timer.logInfo();
    auto lines = captured();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("INFO", lines[0].severity);
    // The built-in readers report 1000000000 ticks per second, which makes a tick one nanosecond.
    EXPECT_TRUE(std::regex_search(
        lines[0].message, std::regex("m_initialTimeTimeUsec = [0-9]+; m_initialTicks = [0-9]+; "
                                     "m_ticksPerSec = 1000000000\\.")));

    // Each row breaks one read: the frequency fails, the frequency is too low, or the counter
    // fails. Each alone must put the timer into its failed state.
    struct {
        DWTime::HiResTimer::CounterReader frequency;
        DWTime::HiResTimer::CounterReader counter;
    } broken[] = {{failingReader, frequencyMhz},
                  {slowFrequency, frequencyMhz},
                  {frequencyMhz, failingReader}};
    for (const auto& c : broken) {
        // Capturing starts afresh for each row, so the exact count of two lines covers the
        // construction, one reading and logInfo of a single timer.
        captureAll();
        DWTime::HiResTimer failed(c.frequency, c.counter);
        EXPECT_TRUE(failed.hasFailed());
        // A failed timer still gives a usable time, within one second of the wall clock.
        EXPECT_LT(std::llabs(failed.refTimeUsec() - DWTime::getEpochTimeUsec()), 1000000);
        failed.logInfo();
        lines = captured();
        ASSERT_EQ(2u, lines.size());
        EXPECT_NE(
            std::string::npos,
            lines[0].message.find("HiResTimer construction failed earlier.  refTimeUsec() will "
                                  "fall back to less precise time measurement."));
        EXPECT_EQ("WARN", lines[1].severity);
    }

    // A counter that fails after construction: one Warn line, then the wall clock for good.
    captureAll();
    // The constructor uses up the one successful counter read. The first refTimeUsec then meets
    // the failure, sets the failed state and still returns the wall-clock time.
    DWTime::HiResTimer later(frequencyMhz, counterThatFailsLater);
    EXPECT_FALSE(later.hasFailed());
    EXPECT_LT(std::llabs(later.refTimeUsec() - DWTime::getEpochTimeUsec()), 1000000);
    EXPECT_TRUE(later.hasFailed());
    // Another reading after the failure must stay silent, which the count of one below proves.
    later.refTimeUsec();
    EXPECT_EQ(1u, capturedWith("QueryPerformanceCounter failed!").size());
}

// Runs during static initialisation, before the tests start. GoogleTest takes ownership of the
// environment, so nothing here deletes it.
static ::testing::Environment* const s_library =
    ::testing::AddGlobalTestEnvironment(new DWTestLog::LibraryEnvironment);
