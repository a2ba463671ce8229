// The system monitor over fixture trees standing in for /proc and /sys, on a manual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "DWClock.h"
#include "DWLog.h"
#include "DWSystemCounters.h"
#include "DWSystemMonitor.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
const int64_t SEC = 1000000;

struct Snapshot {
    const char* stat;
    const char* diskstats;
    const char* vmstat;
    const char* snmp;
};

// Two snapshots 5 s apart. Differences: cpu busy 300 of 1000 ticks; sda 500 ms reading and
// 1000 ms writing, nvme0n1 250 ms reading (partitions and loop devices do not count); 500 pages
// in, 25 out; UDP 500 in, 600 out, 5 no-port; TCP 5000 in, 2500 out, 12 retransmitted.
const Snapshot S_FIRST = {
    "cpu  100 0 50 800 50 0 0 0 0 0\ncpu0 100 0 50 800 50 0 0 0 0 0\nintr 5\n",
    "   8       0 sda 10 0 80 1000 20 0 160 2000 0 3000 3000 0 0 0 0 0 0\n"
    "   8       1 sda1 10 0 80 900 20 0 160 1900 0 2800 2800 0 0 0 0 0 0\n"
    " 259       0 nvme0n1 1 0 8 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
    "   7       0 loop0 1 0 8 70000 0 0 0 90000 0 0 0 0 0 0 0 0 0\n",
    "nr_free_pages 1000\npswpin 100\npswpout 10\n",
    "Ip: Forwarding DefaultTTL\nIp: 1 64\n"
    "Tcp: RtoAlgorithm RtoMin RtoMax MaxConn ActiveOpens PassiveOpens AttemptFails EstabResets "
    "CurrEstab InSegs OutSegs RetransSegs InErrs OutRsts InCsumErrors\n"
    "Tcp: 1 200 120000 -1 5 5 9 0 1 10000 20000 40 0 0 0\n"
    "Udp: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors InCsumErrors "
    "IgnoredMulti MemErrors\n"
    "Udp: 1000 5 3 2000 0 0 0 0 0\n"
    "UdpLite: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors InCsumErrors "
    "IgnoredMulti MemErrors\n"
    "UdpLite: 9 9 9 9 9 9 9 9 9\n",
};
const Snapshot S_SECOND = {
    "cpu  300 0 150 1300 250 0 0 0 0 0\ncpu0 300 0 150 1300 250 0 0 0 0 0\nintr 9\n",
    "   8       0 sda 20 0 160 1500 40 0 320 3000 0 4000 4000 0 0 0 0 0 0\n"
    "   8       1 sda1 20 0 160 1400 40 0 320 2900 0 3800 3800 0 0 0 0 0 0\n"
    " 259       0 nvme0n1 2 0 16 250 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
    "   7       0 loop0 2 0 16 80000 0 0 0 99000 0 0 0 0 0 0 0 0 0\n",
    "nr_free_pages 900\npswpin 600\npswpout 35\n",
    "Ip: Forwarding DefaultTTL\nIp: 1 64\n"
    "Tcp: RtoAlgorithm RtoMin RtoMax MaxConn ActiveOpens PassiveOpens AttemptFails EstabResets "
    "CurrEstab InSegs OutSegs RetransSegs InErrs OutRsts InCsumErrors\n"
    "Tcp: 1 200 120000 -1 6 6 11 0 1 15000 22500 52 0 0 0\n"
    "Udp: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors InCsumErrors "
    "IgnoredMulti MemErrors\n"
    "Udp: 1500 10 7 2600 0 0 0 0 0\n"
    "UdpLite: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors InCsumErrors "
    "IgnoredMulti MemErrors\n"
    "UdpLite: 1 1 1 1 1 1 1 1 1\n",
};

// By hand: 300/1000 = 30 %; (500 + 250) ms / 5000 ms = 15 %, 1000 / 5000 = 20 %; 500/5 = 100
// and 25/5 = 5 pages/s; 500/5, 600/5, 5/5 datagrams/s and 7 errors; 5000/5, 2500/5, 12/5 = 2
// segments/s and 11 failures.
const char* const S_DIGEST =
    "[cpu: 30%] [disk, read: 15% write: 20%] [swap, in: 100, out: 5] "
    "[udp, in: 100, out: 120, noport: 1, error: 7] "
    "[tcp, in: 1000, out: 500, rexmit: 2, connect fail: 11] ";

class SystemMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        DWTestLog::captureAll("DW_SYSTEM_MONITOR,*");
        root = DWTest::makeTempDir("proc");
        fs::create_directories(root + "/proc/net");
        for (const char* disk : {"sda", "nvme0n1"}) {
            fs::create_directories(root + "/sys/block/" + disk);
            fs::create_directory_symlink("../../devices/" + std::string(disk),
                                         root + "/sys/block/" + disk + "/device");
        }
        fs::create_directories(root + "/sys/block/loop0");
    }
    void write(const Snapshot& s, bool withDiskstats = true) {
        DWTest::writeFile(root + "/proc/stat", s.stat);
        if (withDiskstats) DWTest::writeFile(root + "/proc/diskstats", s.diskstats);
        DWTest::writeFile(root + "/proc/vmstat", s.vmstat);
        DWTest::writeFile(root + "/proc/net/snmp", s.snmp);
    }
    // The texts of the Warn lines on the monitor's channel, one a line.
    std::string warnings() {
        std::string out;
        for (const auto& line : DWTestLog::capturedOn(DWLogCh::DW_SYSTEM_MONITOR)) {
            if (line.severity != DWLog::WARN.toString()) continue;
            std::string text = line.message;
            const size_t at = text.find("): ");
            if (at != std::string::npos) text = text.substr(at + 3);
            if (!text.empty() && text.back() == '\n') text.pop_back();
            out += (out.empty() ? "" : "\n") + text;
        }
        return out;
    }

    std::string root;
    DWManualClock clock;
};

TEST_F(SystemMonitorTest, DigestOfTwoSamplesFiveSecondsApart) {
    write(S_FIRST);
    DWSystemMonitor monitor(root, clock.clock(), "6.1.0");
    EXPECT_FALSE(monitor.isCounterless());
    // Before any sample: nothing read, nothing logged.
    EXPECT_EQ(monitor.toString(),
              "[cpu: 0%] [disk, read: -1% write: -1%] [swap, in: -1, out: -1] "
              "[udp, in: -1, out: -1, noport: -1, error: -1] "
              "[tcp, in: -1, out: -1, rexmit: -1, connect fail: -1] ");
    monitor.update();
    // One sample: the totals are there, the rates need a second one; still no warning.
    EXPECT_EQ(monitor.toString(),
              "[cpu: 0%] [disk, read: -1% write: -1%] [swap, in: -1, out: -1] "
              "[udp, in: -1, out: -1, noport: -1, error: 3] "
              "[tcp, in: -1, out: -1, rexmit: -1, connect fail: 9] ");
    write(S_SECOND);
    clock.advance(5 * SEC - 1);
    monitor.update();  // not due yet: the second file set is not read
    EXPECT_EQ(monitor.getCpuUtil(), 0);
    clock.advance(1);
    monitor.update();
    EXPECT_EQ(monitor.toString(), S_DIGEST);
    int32_t read = 0, written = 0;
    EXPECT_TRUE(monitor.getDiskUtil(read, written));
    EXPECT_EQ(read, 15);
    EXPECT_EQ(written, 20);
    EXPECT_EQ(warnings(), "");
}

TEST_F(SystemMonitorTest, MissingSourcesAreListedAndReadMinusOne) {
    write(S_FIRST, false);
    DWSystemMonitor monitor(root, clock.clock(), "6.1.0");
    EXPECT_EQ(warnings(),
              "PdhAddCounter failed on the following counters: "
              "\\PhysicalDisk(_Total)\\% Disk Read Time"
              "PDH_CSTATUS_NO_OBJECT; "
              "\\PhysicalDisk(_Total)\\% Disk Write TimePDH_CSTATUS_NO_OBJECT; ");
    DWTestLog::clearCaptured();
    monitor.update();
    write(S_SECOND, false);
    clock.advance(5 * SEC);
    monitor.update();
    EXPECT_EQ(monitor.toString(),
              "[cpu: 30%] [disk, read: -1% write: -1%] [swap, in: 100, out: 5] "
              "[udp, in: 100, out: 120, noport: 1, error: 7] "
              "[tcp, in: 1000, out: 500, rexmit: 2, connect fail: 11] ");
    // From the second sample on a counter that cannot be formatted is reported.
    EXPECT_EQ(warnings(),
              "PdhGetFormattedCounterValue failed with: [-1073738820] The handle is not a valid "
              "PDH object.");
}

// The version text picks the counter names: a first digit above 5 the IPv4 ones.
TEST_F(SystemMonitorTest, VersionPicksTheCounterNames) {
    DWTest::writeFile(root + "/proc/stat", S_FIRST.stat);
    struct {
        const char* version;
        const char* udpPath;
    } cases[] = {
        {"6.1.0-18-amd64", "\\UDPv4\\Datagrams Received/sec"},
        {"9", "\\UDPv4\\Datagrams Received/sec"},
        {"5.10", "\\UDP\\Datagrams Received/sec"},
        {"unknown", "\\UDP\\Datagrams Received/sec"},
        {"", "\\UDP\\Datagrams Received/sec"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        DWTestLog::clearCaptured();
        DWSystemMonitor monitor(root, clock.clock(), c.version);
        EXPECT_STREQ(monitor.getCounterPath(5), c.udpPath);
        EXPECT_STREQ(monitor.getCounterPath(0), "\\Processor(_Total)\\% Processor Time");
        EXPECT_NE(warnings().find(std::string(c.udpPath) + "PDH_CSTATUS_NO_OBJECT; "),
                  std::string::npos);
    }
}

TEST_F(SystemMonitorTest, NothingReadableIsCounterless) {
    DWSystemMonitor monitor(root, clock.clock(), "6");
    EXPECT_TRUE(monitor.isCounterless());
    monitor.update();
    EXPECT_EQ(monitor.toString(),
              "PDH Counterless system (typical on non-English machines), no data available");
    EXPECT_EQ(warnings(), "");
}

// A source that breaks after set-up, or a counter that goes back: -1 and one line per getter.
TEST_F(SystemMonitorTest, UnreadableOrShrinkingCountersAfterSetUp) {
    write(S_SECOND);
    DWSystemMonitor monitor(root, clock.clock(), "6");
    monitor.update();
    write(S_FIRST);  // every counter smaller
    fs::remove(root + "/proc/vmstat");
    clock.advance(5 * SEC);
    monitor.update();
    EXPECT_EQ(monitor.toString(),
              "[cpu: 0%] [disk, read: -1% write: -1%] [swap, in: -1, out: -1] "
              "[udp, in: -1, out: -1, noport: -1, error: -1] "
              "[tcp, in: -1, out: -1, rexmit: -1, connect fail: -1] ");
    // The processor's negative value is not reported; the others are, once per getter.
    EXPECT_EQ(warnings(),
              "PdhGetFormattedCounterValue failed with: [-2147481642] A counter with a negative "
              "value was detected.\n"
              "PdhGetFormattedCounterValue failed with: [-1073738822] The returned data is not "
              "valid.\n"
              "PdhGetFormattedCounterValue failed with: [-2147481642] A counter with a negative "
              "value was detected.\n"
              "PdhGetFormattedCounterValue failed with: [-2147481642] A counter with a negative "
              "value was detected.");
}

TEST(SystemCountersTest, MalformedFilesAreRefused) {
    const std::string root = DWTest::makeTempDir("bad");
    fs::create_directories(root + "/proc/net");
    struct {
        const char* file;
        const char* text;
    } cases[] = {
        {"/proc/stat", "cpu 1 2 3\n"},
        {"/proc/stat", "cpu0 1 2 3 4 5 6 7 8\n"},
        {"/proc/stat", "cpu 1 2 3 4 5 6 7 x8\n"},
        {"/proc/stat", "cpu 1 2 3 4 5 6 7 18446744073709551616\n"},
        {"/proc/vmstat", "pswpin 5\n"},
        {"/proc/net/snmp", "Udp: InDatagrams NoPorts\nUdp: 1\n"},
        {"/proc/net/snmp", "Udp: InDatagrams\nTcp: 1\n"},
        {"/proc/net/snmp", "Tcp: InSegs OutSegs RetransSegs AttemptFails\nTcp: 1 2 3 x\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.text);
        DWTest::writeFile(root + c.file, c.text);
        DWCpuTimes cpu;
        DWSwapCounts swap;
        DWNetCounts net;
        EXPECT_FALSE(DWReadCpuTimes(root, cpu) && std::string(c.file) == "/proc/stat");
        EXPECT_FALSE(DWReadSwapCounts(root, swap) && std::string(c.file) == "/proc/vmstat");
        EXPECT_FALSE(DWReadNetCounts(root, net) && std::string(c.file) == "/proc/net/snmp");
    }
    // No /sys/block: no disk figures, even with diskstats.
    DWTest::writeFile(root + "/proc/diskstats", S_FIRST.diskstats);
    DWDiskTimes disk;
    EXPECT_FALSE(DWReadDiskTimes(root, disk));
}

// The reader keeps the kernel's file open and reads it again from the start: each sample must
// be a fresh one (a stale buffer would stand still), and agree with a whole-file read.
TEST(SystemCountersTest, OpenCpuReaderSamplesTheKernelAfresh) {
    DWCpuTimesReader reader;
    DWCpuTimes before, first, after;
    ASSERT_TRUE(DWReadCpuTimes("", before));
    ASSERT_TRUE(reader.read(first));
    ASSERT_TRUE(DWReadCpuTimes("", after));
    EXPECT_LE(before.total, first.total);
    EXPECT_LE(first.total, after.total);
    EXPECT_LE(before.busy, first.busy);
    EXPECT_LE(first.busy, after.busy);
    // Clock ticks of idle processors count too, so the total moves within a few ticks.
    DWCpuTimes later = first;
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(DWTest::scaledMs(10000));
    while (later.total == first.total && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(reader.read(later));
    }
    EXPECT_GT(later.total, first.total);
}

// A fixture tree is read as it stands at each call, also after it was replaced.
TEST(SystemCountersTest, CpuReaderOfAFixtureFollowsTheFile) {
    const std::string root = DWTest::makeTempDir("cpureader");
    fs::create_directories(root + "/proc");
    DWCpuTimesReader reader(root);
    DWCpuTimes cpu;
    EXPECT_FALSE(reader.read(cpu));
    DWTest::writeFile(root + "/proc/stat", "intr 5\ncpu  100 0 50 800 50 0 0 0 0 0\n");
    ASSERT_TRUE(reader.read(cpu));
    EXPECT_EQ(cpu.total, 1000u);
    EXPECT_EQ(cpu.busy, 150u);
    fs::remove(root + "/proc/stat");
    DWTest::writeFile(root + "/proc/stat", "cpu  200 0 50 800 50 0 0 0 0 0\n");
    ASSERT_TRUE(reader.read(cpu));
    EXPECT_EQ(cpu.total, 1100u);
    fs::remove(root + "/proc/stat");
    EXPECT_FALSE(reader.read(cpu));
}

}  // namespace
