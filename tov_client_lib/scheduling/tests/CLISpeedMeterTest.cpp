#include "CLISpeedMeter.h"

#include <gtest/gtest.h>

namespace {

const int64_t S_T0 = 1'700'000'000'000'000;

TEST(CLISpeedMeterTest, SamplesSmoothOrReplaceTheRate) {
    struct {
        const char* name;
        int64_t gapUsec;
        int64_t addedBytes;
        double expected;
    } cases[] = {
        {"0.5 s apart keeps 1 s of the old rate", 500000, 1000, (1000 + 1.0 * 4000) / 1.5},
        {"3 s apart is the plain average", 3000000, 3000, 1000},
        {"1.5 s apart drops the old rate", 1500000, 3000, 2000},
        {"exactly 0.1 s apart is ignored", 100000, 1000, 4000},
        {"under 0.1 s apart is ignored", 50000, 1000, 4000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CLISpeedMeter meter(4000);
        meter.update(10000, S_T0);
        EXPECT_EQ(4000, meter.getRate()) << "a first sample only records";
        meter.update(10000 + c.addedBytes, S_T0 + c.gapUsec);
        EXPECT_NEAR(c.expected, meter.getRate(), 0.05);
    }
}

TEST(CLISpeedMeterTest, AnIgnoredSampleKeepsTheEarlierOne) {
    CLISpeedMeter meter(4000);
    meter.update(0, S_T0);
    meter.update(5000, S_T0 + 50000);
    EXPECT_EQ(0, meter.getLastByteTotal());
    EXPECT_EQ(S_T0, meter.getLastSampleTime());
    // Measured against the kept sample: 3000 bytes over 3 s.
    meter.update(3000, S_T0 + 3000000);
    EXPECT_NEAR(1000, meter.getRate(), 1e-9);
    EXPECT_EQ(S_T0 + 3000000, meter.getLastSampleTime());
}

}  // namespace
