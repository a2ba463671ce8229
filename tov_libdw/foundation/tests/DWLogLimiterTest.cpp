#include "DWLogLimiter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestLog.h"

namespace {

// One step: move the clock, offer a line, and what the limiter answers.
struct Step {
    int64_t advanceUsec;
    bool admitted;
    const char* suffix;
};

void play(DWLogLimiter& limiter, DWManualClock& clock, const std::vector<Step>& steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        clock.advance(steps[i].advanceUsec);
        std::string suffix = "stale";
        EXPECT_EQ(steps[i].admitted, limiter.admit(suffix));
        EXPECT_EQ(steps[i].suffix, suffix);
    }
}

TEST(DWLogLimiter, OneLinePerIntervalThenTheCountOfTheRest) {
    DWManualClock clock;
    DWLogLimiter limiter(clock.clock());
    play(limiter, clock,
         {{0, true, ""},
          {1, false, ""},
          {4'000'000, false, ""},
          {5'999'998, false, ""},  // 1 us short of the interval
          {1, true, " (and 3 more in the last 10 s)"},
          {0, false, ""},
          // Quiet for a while: the count covers the whole time since the interval began.
          {25'000'000, true, " (and 1 more in the last 25 s)"},
          // Nothing held back: no count.
          {10'000'000, true, ""}});
    EXPECT_EQ(0u, limiter.heldBack());
}

TEST(DWLogLimiter, BurstLetsThatManyThroughPerInterval) {
    DWManualClock clock;
    DWLogLimiter limiter(clock.clock(), 1'000'000, 3);
    play(limiter, clock,
         {{0, true, ""},
          {0, true, ""},
          {0, true, ""},
          {0, false, ""},
          {0, false, ""},
          {1'000'000, true, " (and 2 more in the last 1 s)"},
          {0, true, ""}});
}

// A clock set back (the wall clock corrected) opens a new interval at once instead of holding
// every line back until the clock has caught up again.
TEST(DWLogLimiter, AClockSetBackStartsANewInterval) {
    DWManualClock clock;
    DWLogLimiter limiter(clock.clock());
    play(limiter, clock,
         {{0, true, ""}, {0, false, ""}, {-3'600'000'000, true, " (and 1 more in the last 10 s)"}});
}

// Through the statement: only enabled statements count or build their text, and a flood leaves
// one line with its count.
TEST(DWLogLimiter, TheStatementWritesOneLineForAFlood) {
    DWTestLog::captureAll("*,WARN+");
    DWManualClock clock;
    DWLogLimiter limiter(clock.clock());
    int built = 0;
    const auto text = [&] {
        ++built;
        return std::string("Dropped a datagram");
    };
    for (int i = 0; i < 1000; ++i)
        DW_LOG_LIMITED(limiter, DWLogCh::DW_MEGA_PORT, DWLog::INFO, text());
    EXPECT_EQ(0, built);
    EXPECT_EQ(0u, limiter.heldBack());
    for (int i = 0; i < 1000; ++i)
        DW_LOG_LIMITED(limiter, DWLogCh::DW_MEGA_PORT, DWLog::WARN, text());
    clock.advance(10'000'000);
    DW_LOG_LIMITED(limiter, DWLogCh::DW_MEGA_PORT, DWLog::WARN, text());
    EXPECT_EQ(2, built);
    EXPECT_EQ((std::vector<std::string>{"Dropped a datagram\n",
                                        "Dropped a datagram (and 999 more in the last 10 s)\n"}),
              [] {
                  std::vector<std::string> texts;
                  for (const std::string& m : DWTestLog::capturedMessages())
                      texts.push_back(m.substr(m.find("): ") + 3));
                  return texts;
              }());
    DWLog::s_channelConfig.setFilterTokens(DWLog::S_DEFAULT_FILTER);
}

}  // namespace
