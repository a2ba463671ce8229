/*
 * Checks how the monitor turns byte counters into smoothed speeds, and those speeds into send and
 * receive budgets. Samples enter through _addSample with times chosen by the test, either as
 * totals or as a table laid out like /proc/net/dev, and results are read through the getters,
 * toString and the log. The first sample only sets a base; later ones average the new rate with
 * the old speed, so the order and spacing of the calls decide the expected numbers. The monitor is
 * a single shared instance, so cases that need a fresh start reset it.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "DWNetMonitor.h"
#include "DWStrUtils.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

class DWNetMonitorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { DWTestLog::captureAll(); }
    // getInstance returns the same object for every test here, so without the reset the speeds and
    // maxima of an earlier test would enter the next one's averages and budgets.
    void SetUp() override {
        DWTestLog::clearCaptured();
        monitor = DWNetMonitor::getInstance();
        monitor->reset();
    }
    DWNetMonitor* monitor = nullptr;
};

const int64_t T0 = 1700000000000000;  // a fixed start in microseconds since 1970

}  // namespace

TEST_F(DWNetMonitorTest, FreshBudgetsAndDigest) {
    EXPECT_EQ(DWNetMonitor::getInstance(), monitor);
    int64_t send = -1, recv = -1;
    // With nothing measured, the calculation assumes a receive maximum of 131072 bytes per second
    // and a send maximum of a quarter of that, giving 131072 / 4 = 32768 and 32768 / 4 = 8192.
    // These floors stay inside the calculation: toString still reports maxima of 0.
    monitor->getBudgets(send, recv);
    EXPECT_EQ(recv, 32768);
    EXPECT_EQ(send, 8192);
    EXPECT_TRUE(DWTestLog::loggedText("maxRecv=128.00KBps, recvSpeed=0Bps, excessRecv=128.00KBps"));
    EXPECT_EQ(monitor->toString(),
              "[max, send: 0Bps, recv: 0Bps] [current process, send: 0Bps, recv: 0Bps]");
    // The arguments are send and receive pairs for the process, the interfaces and the maxima.
    // Units step by 1024, so 1536 prints as 1.50KBps.
    monitor->_setSpeeds(1536, 10, 0, 0, 2048, 1048576);
    EXPECT_EQ(
        monitor->toString(),
        "[max, send: 2.00KBps, recv: 1.00MBps] [current process, send: 1.50KBps, recv: 10Bps]");
}

TEST_F(DWNetMonitorTest, BudgetsAreAQuarterOfWhatOthersLeave) {
    // The traffic of others is the interfaces' speed minus the process's own, and at least 0. In
    // the second row the send maximum of 100000 is raised to 2000000 / 4 = 500000, hence a budget
    // of 125000. Budgets are not clamped: the last row receives (131072 - 900000) / 4 = -192232,
    // so a caller has to cope with negative values.
    struct {
        int64_t send, recv, devSend, devRecv, maxSend, maxRecv;
        int64_t sendBudget, recvBudget;
    } cases[] = {
        // (1,000,000 - (600,000 - 200,000)) / 4; send side at least a quarter of the receive side
        {0, 200000, 0, 600000, 0, 1000000, 62500, 150000},
        {0, 0, 0, 0, 100000, 2000000, 125000, 500000},
        // own traffic above the interfaces' counts as 0 traffic of others
        {900000, 900000, 100, 100, 400000, 400000, 100000, 100000},
        // others above the highest speed seen: a negative budget
        {0, 0, 900000, 900000, 0, 131072, (32768 - 900000) / 4, (131072 - 900000) / 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxRecv);
        monitor->_setSpeeds(c.send, c.recv, c.devSend, c.devRecv, c.maxSend, c.maxRecv);
        int64_t send = 0, recv = 0;
        monitor->getBudgets(send, recv);
        EXPECT_EQ(send, c.sendBudget);
        EXPECT_EQ(recv, c.recvBudget);
    }
}

TEST_F(DWNetMonitorTest, SamplesSmoothSpeedsAndSkipFailedOrWrappedReadings) {
    monitor->_addSample(T0, true, 1000, 1000);  // first: only records
    int64_t send = -1, recv = -1;
    monitor->getProcessSpeeds(send, recv);
    EXPECT_EQ(send, 0);
    monitor->addBytesSent(2000);
    monitor->addBytesReceived(4000);
    // The interfaces received 8000 bytes in this second, averaged with the old 0 to 4000, which
    // prints as 3.91KBps. The maximum follows the smoothed speed, not the raw rate of 8000.
    monitor->_addSample(T0 + 1000000, true, 3000, 9000);
    monitor->getProcessSpeeds(send, recv);
    EXPECT_EQ(send, 1000);  // (2000 B/s + 0) / 2
    EXPECT_EQ(recv, 2000);
    EXPECT_TRUE(DWTestLog::loggedText("maxSend=1000Bps, sendSpeed=1000Bps, processSend=1000Bps"));
    EXPECT_TRUE(
        DWTestLog::loggedText("maxRecv=3.91KBps, recvSpeed=3.91KBps, processRecv=1.95KBps"));

    // A sample within half a second is not averaged.
    monitor->_addSample(T0 + 1400000, true, 3000, 9000);
    monitor->getProcessSpeeds(send, recv);
    EXPECT_EQ(send, 1000);

    // A failed read and a wrapped counter leave the interface speeds as they were.
    monitor->_setSpeeds(0, 0, 7000, 7000, 7000, 7000);
    monitor->_addSample(T0 + 3400000, false, 0, 0);
    monitor->_addSample(T0 + 5400000, true, 100, 100);  // after a failure: a new base only
    // The directions are judged separately: sent falls from 100 to 50 and keeps its speed of 7000,
    // while received rises by 4000 and is averaged as usual.
    monitor->_addSample(T0 + 7400000, true, 50, 4100);  // sent went backwards
    int64_t sendBudget = 0, recvBudget = 0;
    monitor->getBudgets(sendBudget, recvBudget);
    EXPECT_EQ(monitor->toString(),
              "[max, send: 6.84KBps, recv: 6.84KBps] [current process, send: 0Bps, recv: 0Bps]");
    EXPECT_TRUE(DWTestLog::loggedText("maxSend=6.84KBps, sendSpeed=6.84KBps, processSend=0Bps"));
    // Received: (4000 B / 2 s = 2000 + 7000) / 2 = 4500.
    EXPECT_TRUE(DWTestLog::loggedText("maxRecv=6.84KBps, recvSpeed=4.39KBps, processRecv=0Bps"));
}

TEST_F(DWNetMonitorTest, UpdateRunsOnceAWhileAndCountsNoLoopback) {
    DWTestLog::clearCaptured();
    monitor->update();
    monitor->update();
    // The timer lets one update through in 2 s: one reading of the interfaces.
    EXPECT_LE(DWTestLog::countText("could not be read"), 1u);
    int64_t sent = -1, received = -1;
    monitor->getDeviceStatistics(sent, received);
    EXPECT_GE(sent, 0);
    EXPECT_GE(received, 0);

    // Received bytes are the first column and sent bytes the ninth. The last row is too short to
    // have a ninth column and is skipped without failing the table.
    const std::string procNetDev =
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
        "drop fifo colls carrier compressed\n"
        "    lo: 999999    10    0    0    0     0          0         0   999999    10    0    0   "
        " 0     0       0          0\n"
        "  eth0: 1000      5    0    0    0     0          0         0     2000     6    0    0    "
        "0     0       0          0\n"
        "loopback0: 30     1    0    0    0     0          0         0       40     1    0    0    "
        "0     0       0          0\n"
        "broken: 12 13\n";
    // An excluded name must match in full: lo is left out but loopback0 counts, so received is
    // 1000 + 30 and sent is 2000 + 40.
    EXPECT_TRUE(DWNetMonitor::sumDeviceCounters(procNetDev, {"lo"}, sent, received));
    EXPECT_EQ(received, 1030);
    EXPECT_EQ(sent, 2040);
    EXPECT_TRUE(DWTestLog::loggedText("Bytes out: 2000 Bytes in: 1000"));
    // A table without a usable row fails the reading and sets the totals to 0.
    EXPECT_FALSE(DWNetMonitor::sumDeviceCounters("garbage\n", {}, sent, received));
    EXPECT_EQ(sent + received, 0);
}

// Multiplying a jump of terabytes by 1,000,000 must not leave the 64-bit range.
TEST_F(DWNetMonitorTest, HugeJumpsGiveAHugeSpeedNotAnOverflow) {
    const int64_t max = std::numeric_limits<int64_t>::max();
    // In the first row the product is 2e19, above the signed limit of about 9.22e18, although the
    // rate itself fits. In the last row the rate is about 1.67 times the limit, so it is capped
    // before being averaged with 0.
    struct {
        int64_t jump, elapsed, speed;
    } cases[] = {
        {20000000000000, 2000000, 5000000000000},  // 20 TB in 2 s: (10 TB/s + 0) / 2
        {max, 1000000, max / 2},
        {max, 600000, max / 2},  // the rate is beyond the range: taken as the largest
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.elapsed);
        // Resetting makes the old speed 0, so the expected value is half the rate, and keeps the
        // previous row's maximum out of the digest.
        monitor->reset();
        monitor->_addSample(T0, true, 0, 0);
        // The process and the interfaces get the same jump, so one expected speed serves both
        // halves of the digest.
        monitor->addBytesReceived(c.jump);
        monitor->_addSample(T0 + c.elapsed, true, 0, c.jump);
        const std::string speed = DWFormatByteSize(c.speed) + "ps";
        EXPECT_EQ(monitor->toString(), "[max, send: 0Bps, recv: " + speed +
                                           "] [current process, send: 0Bps, recv: " + speed + "]");
    }
}

// The kernel's counters are unsigned 64-bit: the totals of a crafted table can leave the range.
TEST_F(DWNetMonitorTest, CounterSumsBeyondTheRangeFailTheReading) {
    // Builds a full row of sixteen columns, with the byte counters in first and ninth place and
    // filler elsewhere.
    auto row = [](const std::string& name, const std::string& in, const std::string& out) {
        return name + ": " + in + " 1 0 0 0 0 0 0 " + out + " 1 0 0 0 0 0 0\n";
    };
    // The limit is that of a signed 64-bit total: 9e18 + 9e18 would fit an unsigned one but is
    // refused, while the fourth row lands exactly on the limit and passes. An overflow in one
    // direction sets both totals to 0.
    struct {
        std::string rows;
        bool ok;
        int64_t sent, received;
    } cases[] = {
        {row("eth0", "9000000000000000000", "1") + row("eth1", "9000000000000000000", "1"), false,
         0, 0},
        {row("eth0", "1", "9223372036854775807") + row("eth1", "0", "1"), false, 0, 0},
        {row("eth0", "18446744073709551615", "1") + row("eth1", "18446744073709551615", "1"), false,
         0, 0},
        {row("eth0", "9223372036854775807", "5") + row("eth1", "0", "6"), true, 11,
         9223372036854775807},
        // Not a counter: the row is not read.
        {row("eth0", "-5", "7") + row("eth1", "3", "4"), true, 4, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rows);
        DWTestLog::clearCaptured();
        int64_t sent = -1, received = -1;
        EXPECT_EQ(DWNetMonitor::sumDeviceCounters(c.rows, {"lo"}, sent, received), c.ok);
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(received, c.received);
        EXPECT_EQ(DWTestLog::loggedText("'/proc/net/dev' byte counters overflow, ignoring."),
                  !c.ok);
    }
}

// Traffic is summed per interface: one that leaves the table and comes back with its lifetime
// counters, appears, or wraps brings no jump into the speeds. Readings are 2 s apart.
TEST_F(DWNetMonitorTest, InterfaceSpeedsCountOnlyDeltasOfInterfacesInBothReadings) {
    auto row = [](const std::string& name, const std::string& in, const std::string& out) {
        return name + ": " + in + " 1 0 0 0 0 0 0 " + out + " 1 0 0 0 0 0 0\n";
    };
    // Added up over two interfaces such counters leave the signed range, yet their deltas stay
    // small: 2000 bytes received on each in 2 s make 2000 bytes per second. In that case's last
    // step the oversized send delta drops the whole send side of the reading, so the speed stays
    // at 250 where a plain 0 would have halved it to 125.
    const std::string huge = "9000000000000000000", top = "18446744073709551615";
    // The expected speeds build on the steps before them, so changing or reordering one step
    // shifts the numbers of those after it.
    struct Step {
        std::string rows;
        int64_t send = 0, recv = 0, maxSend = 0, maxRecv = 0;  // the interfaces' speeds after it
        bool overflow = false;
    };
    // In the first case eth0 gains 200000 bytes in 2 s: (100000 + 0) / 2 = 50000. When eth1
    // returns, its total is only a new base; the last step counts both interfaces, (200000 +
    // 87500) / 2 = 143750. As the process itself received nothing, that peak is all traffic of
    // others and leaves a receive budget of 0.
    struct {
        const char* what;
        std::vector<Step> steps;  // the first reading only records
        int64_t sendBudget, recvBudget;
    } cases[] = {
        {"an interface leaves and comes back",
         {{row("lo", "0", "0") + row("eth0", "10000000000", "0") + row("eth1", "10000000000", "0")},
          {row("lo", "999999999", "0") + row("eth0", "10000200000", "0") +
               row("eth1", "10000000000", "0"),
           0, 50000, 0, 50000},
          {row("eth0", "10000400000", "0"), 0, 75000, 0, 75000},
          {row("eth0", "10000600000", "0") + row("eth1", "10000000000", "0"), 0, 87500, 0, 87500},
          {row("eth0", "10000800000", "0") + row("eth1", "10000200000", "0"), 0, 143750, 0,
           143750}},
         35937 / 4,
         0},
        {"counters wrap or reset, an interface appears",
         {{row("eth0", "5000", "8000") + row("wlan0", "1000", "0")},
          {row("eth0", "100", "12000") + row("wlan0", "5000", "0"), 1000, 1000, 1000, 1000},
          {row("eth0", "50", "11000") + row("wlan0", "4000", "0"), 500, 1000, 1000, 1000},
          {row("eth0", "1050", "11000") + row("wlan0", "4000", "0") +
               row("eth2", "1000000000000", "9"),
           250, 750, 1000, 1000}},
         (32768 - 250) / 4,
         (131072 - 750) / 4},
        {"two huge rows",
         {{row("eth0", huge, "18446744073709550615") + row("eth1", huge, "18446744073709550615")},
          {row("eth0", "9000000000000002000", top) + row("eth1", "9000000000000002000", top), 500,
           1000, 500, 1000},
          {row("eth0", "9000000000000004000", "500") + row("eth1", "9000000000000004000", top), 250,
           1500, 500, 1500},
          // A delta beyond the signed 64-bit range is no traffic.
          {row("eth0", "9000000000000004000", "18446744073709551000") +
               row("eth1", "9000000000000004000", top),
           250, 750, 500, 1500, true}},
         (32768 - 250) / 4,
         (131072 - 750) / 4},
    };
    // A direction in which no interface has a usable delta keeps its speed. In the second case's
    // third reading both receive counters fall, so 1000 stays, while wlan0 still gives a valid
    // send delta of 0 and the send speed halves to 500.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        monitor->reset();
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& s = c.steps[i];
            // Cleared for each step, so a line from an earlier reading with equal speeds cannot
            // satisfy the checks below.
            DWTestLog::clearCaptured();
            monitor->_addSample(T0 + static_cast<int64_t>(i) * 2000000, s.rows);
            if (i == 0) continue;
            auto bps = [](int64_t v) { return DWFormatByteSize(v) + "ps"; };
            EXPECT_TRUE(DWTestLog::loggedText("maxSend=" + bps(s.maxSend) +
                                              ", sendSpeed=" + bps(s.send) + ","));
            EXPECT_TRUE(DWTestLog::loggedText("maxRecv=" + bps(s.maxRecv) +
                                              ", recvSpeed=" + bps(s.recv) + ","));
            EXPECT_EQ(DWTestLog::loggedText("'/proc/net/dev' byte counters overflow, ignoring."),
                      s.overflow);
        }
        // Budgets reflect the state after the last step, with the floors still in force: the
        // second case receives (131072 - 750) / 4, since its own peak of 1000 is far lower.
        int64_t sendBudget = 0, recvBudget = 0;
        monitor->getBudgets(sendBudget, recvBudget);
        EXPECT_EQ(sendBudget, c.sendBudget);
        EXPECT_EQ(recvBudget, c.recvBudget);
    }
}
