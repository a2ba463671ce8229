// The resource watchdog on injected readings (aborts in child processes) and the system CPU
// monitor over a fixture /proc/stat.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "CLIBrain.h"
#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "DW.h"
#include "DWBreakpad.h"
#include "DWFile.h"
#include "DWLog.h"
#include "DW_Win32.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
// Microseconds, the unit of the CPU readings and of the elapsed time given to updateCPUAndMemory.
const int64_t SEC = 1000000;
const int64_t MIB = 1024 * 1024;

::testing::Environment* const s_library =
    ::testing::AddGlobalTestEnvironment(new DWTestLog::LibraryEnvironment);

// Makes the constructors and onThreadStartup callable from a test, so the start-up step can run
// without a housekeeping thread.
class TestBrain : public CLIBrain {
public:
    using CLIBrain::CLIBrain;
    using CLIBrain::onThreadStartup;
};

// The brain reads its resources through lambdas over the three number fields below. A test sets
// the fields, calls run, and looks at the published values and the captured warnings.
class WatchdogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Nothing below Warn is captured, which lets a test count all captured lines as warnings.
        DWTestLog::captureAll("*,WARN+");
        build("");
    }
    void TearDown() override {
        brain.reset();
        DWLog::s_channelConfig.setFilterFromString("");
    }
    // The brain is dropped first because it holds raw pointers to the objects replaced here. The
    // three readings keep their values over a rebuild, so a test that needs others has to set them
    // itself.
    void build(const std::string& ini) {
        brain.reset();
        config = std::make_unique<CLIConfig>(ini, false);
        global = std::make_unique<CLIGlobalData>(*config);
        shared = std::make_unique<CLISharedData>(DWTest::makeTempDir("watchdog"), "data.dat",
                                                 config.get());
        files = std::make_unique<CLIFileCollection>();
        files->setClientData(config.get(), shared.get(), global.get());
        brain = std::make_unique<TestBrain>(shared.get(), global.get(), config.get(), nullptr,
                                            files.get(), nullptr);
        CLIBrain::ResourceReadings readings;
        readings.processCpuUsec = [this] { return cpuUsec; };
        readings.processorCount = [this] { return processors; };
        readings.memoryBytes = [this] { return memoryBytes; };
        brain->setResourceReadings(readings);
    }
    // One ten-second run after `used` microseconds of CPU time in `elapsed`.
    void run(int64_t used, int64_t elapsed) {
        // The brain reads a running total and works out the difference itself, so the time used is
        // added to the field and does not replace it.
        cpuUsec += static_cast<uint64_t>(used);
        brain->updateCPUAndMemory(elapsed);
    }
    int64_t number(const DWJsonDictionary::NumberKey& key) { return global->calc64(key); }
    size_t logged(const std::string& text) { return DWTestLog::capturedWith(text).size(); }

    // Starts above zero because a reading of 0 stands for a failed one.
    uint64_t cpuUsec = 5 * SEC;
    // The percentage is a share of all processors together: 4 seconds used in 10 on four
    // processors are 4 of 40, or 10 %.
    int64_t processors = 4;
    int64_t memoryBytes = 10 * MIB;
    std::unique_ptr<CLIConfig> config;
    std::unique_ptr<CLIGlobalData> global;
    std::unique_ptr<CLISharedData> shared;
    std::unique_ptr<CLIFileCollection> files;
    std::unique_ptr<TestBrain> brain;
};

TEST_F(WatchdogTest, FirstRunPublishesMemoryOnly) {
    run(0, 0);
    // A share needs two totals to subtract, so the first run publishes neither a current nor a
    // highest percentage.
    EXPECT_FALSE(global->contains(CLIGlobalData::cpuCurrentPercent));
    EXPECT_FALSE(global->contains(CLIGlobalData::cpuMaxPercent));
    EXPECT_EQ(number(CLIGlobalData::memoryBytes), 10 * MIB);
    EXPECT_EQ(number(CLIGlobalData::maxMemoryBytes), 10 * MIB);
}

TEST_F(WatchdogTest, ShareOfAllProcessorsAndItsWarnings) {
    run(0, 0);
    // The rows build on each other, since the two highest values carry over from row to row. The
    // share is cut, not rounded: 35 of 40 seconds are 87.5 and give 87. A CPU warning starts at
    // 30, so 12 of 40 seconds warn and 11.6, which are 29 %, do not. Memory warns from one byte
    // above 40 MiB, not at 41943040 itself.
    struct {
        int64_t usedUsec;
        int64_t elapsedUsec;
        int64_t bytes;
        int64_t percent;
        int64_t maxPercent;
        int64_t maxBytes;
        const char* warning;  // nullptr: none
    } cases[] = {
        {4 * SEC, 10 * SEC, 10 * MIB, 10, 10, 10 * MIB, nullptr},
        {12 * SEC, 10 * SEC, 10 * MIB, 30, 30, 10 * MIB, "CPU use is '30'!"},
        {11600000, 10 * SEC, 10 * MIB, 29, 30, 10 * MIB, nullptr},
        {0, 10 * SEC, 41943041, 0, 30, 41943041, "Memory use is '41943041' bytes!"},
        {0, 10 * SEC, 41943040, 0, 30, 41943041, nullptr},
        {35 * SEC, 10 * SEC, 20 * MIB, 87, 87, 41943041, "CPU use is '87'!"},
        {0, 10 * SEC, 5 * MIB, 0, 87, 41943041, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.percent);
        DWTestLog::clearCaptured();
        memoryBytes = c.bytes;
        run(c.usedUsec, c.elapsedUsec);
        EXPECT_EQ(number(CLIGlobalData::cpuCurrentPercent), c.percent);
        EXPECT_EQ(brain->getLastProcessCpuPercent(), c.percent);
        EXPECT_EQ(number(CLIGlobalData::cpuMaxPercent), c.maxPercent);
        EXPECT_EQ(number(CLIGlobalData::memoryBytes), c.bytes);
        EXPECT_EQ(number(CLIGlobalData::maxMemoryBytes), c.maxBytes);
        // The total is compared as well as the text, so a second, unexpected warning in a row
        // would fail too.
        EXPECT_EQ(DWTestLog::captured().size(), c.warning ? 1u : 0u);
        if (c.warning) {
            EXPECT_EQ(logged(c.warning), 1u);
        }
    }
}

// An unreadable CPU time (0) gives no percentage on that run (not a negative one) and none on
// the next.
TEST_F(WatchdogTest, FailedReadingSkipsTwoRuns) {
    run(0, 0);
    run(4 * SEC, 10 * SEC);
    ASSERT_EQ(number(CLIGlobalData::cpuCurrentPercent), 10);
    const uint64_t saved = cpuUsec;
    cpuUsec = 0;
    // Called directly, because run would add to the counter and the point here is a reading of
    // exactly 0.
    brain->updateCPUAndMemory(10 * SEC);
    // The last good percentage stays published; a failed run does not clear it.
    EXPECT_EQ(number(CLIGlobalData::cpuCurrentPercent), 10);
    // The total is now 9 + 8 = 17 seconds. Taking the failed 0 as the starting point would give 17
    // of 40 seconds, or 42 %, so this run may only store the total.
    cpuUsec = saved + 8 * SEC;
    brain->updateCPUAndMemory(10 * SEC);
    EXPECT_EQ(number(CLIGlobalData::cpuCurrentPercent), 10);
    // Two good totals in a row again: 8 of 40 seconds are 20 %.
    run(8 * SEC, 10 * SEC);
    EXPECT_EQ(number(CLIGlobalData::cpuCurrentPercent), 20);
}

TEST_F(WatchdogTest, LimitsThatOnlyWarn) {
    build("DisableAutoShutdown=true\n");
    run(0, 0);
    // Exactly 100 MiB is still within the limit. One byte more ends the process even with this
    // setting, as a later test shows.
    memoryBytes = 100 * MIB;
    // 36 of 40 seconds are 90 %, the share that ends the process when DisableAutoShutdown is not
    // set.
    run(36 * SEC, 10 * SEC);
    EXPECT_EQ(logged("CPU use is '90'!"), 1u);
    EXPECT_EQ(logged("shutting down"), 0u);
    EXPECT_EQ(logged("Memory use is '104857600' bytes!"), 1u);
    EXPECT_EQ(logged("Aborting"), 0u);
}

// In the child: the log on standard error, and a thread that logs a Trace line now and then,
// which only the widened filter lets through.
void startChild(bool withChatter) {
    DWTestLog::logToStderr(false);
    if (!withChatter) return;
    // Detached, since the loop has no end: the thread lives until the child process exits.
    std::thread([] {
        for (;;) {
            DW_LOG_TRACE(DWLogCh::DW_FILE, "chatter of another thread");
            DWThreadSleep(50000);
        }
    }).detach();
}

TEST_F(WatchdogTest, NinetyPercentEndsTheProcessUnderAWidenedFilter) {
    // EXPECT_EXIT runs this in a child process, so the counters it changes stay as they were in
    // the parent. The chatter thread must be started inside, because a fork carries over only the
    // calling thread.
    auto overload = [this] {
        startChild(true);
        run(0, 0);
        run(36 * SEC, 10 * SEC);
    };
    // The pattern fixes the order as well: the plain warning, the shutdown message, then a Trace
    // line from the other thread, which can appear only after the filter was widened, and last the
    // unclean end.
    EXPECT_EXIT(overload(), ::testing::ExitedWithCode(255),
                "CPU use is '90'!\n.*CPU use is '90'!, shutting down\\.\n.*chatter of another "
                "thread.*UNCLEAN SHUTDOWN");
}

// The memory limit ignores DisableAutoShutdown, widens nothing, and leaves a crash report.
TEST_F(WatchdogTest, MemoryAboveTheLimitEndsTheProcessWithAReport) {
    build("DisableAutoShutdown=true\n");
    const std::string dir = DWTest::tempRoot() + "/watchdog-memory";
    std::error_code ignored;
    // The folder has a fixed name, so reports of an earlier run must go first or the count of one
    // below would be wrong.
    fs::remove_all(dir, ignored);
    fs::create_directories(dir + "/Logs/dump");
    auto overload = [&] {
        startChild(false);
        // Only the child changes its working directory. The parent reaches the results through the
        // full path in dir.
        ASSERT_EQ(chdir(dir.c_str()), 0);
        DWBreakpad::breakpadInit();
        // The parent reads this file afterwards to find the message about the dump, in addition to
        // the pattern on standard error.
        DWLog::registerWriter(new DWLog::FileWriter(dir + "/Logs/debug.log"));
        run(0, 0);
        memoryBytes = 100 * MIB + 1;
        run(36 * SEC, 10 * SEC);  // 90 %: with DisableAutoShutdown only a warning
    };
    EXPECT_EXIT(overload(), ::testing::ExitedWithCode(255),
                "Memory use is '104857601' bytes!\n.*Aborting because memory use is '104857601' "
                "bytes!\n.*UNCLEAN SHUTDOWN");
    size_t reports = 0;
    // With an error code a missing folder gives an empty walk and not an exception, so the test
    // then fails on the count.
    for (const auto& entry : fs::directory_iterator(dir + "/Logs/dump", ignored)) {
        (void)entry;
        ++reports;
    }
    EXPECT_EQ(reports, 1u);
    EXPECT_NE(DWTest::readFile(dir + "/Logs/debug.log").find("minidumpCallback - dumped: "),
              std::string::npos);
}

// Free pages go back once the working set has grown by a mebibyte since the last return (or
// since it went down); a steady working set is left alone (each return reads the working set
// again, which is what is counted here).
TEST_F(WatchdogTest, FreedMemoryGoesBackAfterAGrowth) {
    int reads = 0;
    CLIBrain::ResourceReadings readings;
    readings.processCpuUsec = [this] { return cpuUsec; };
    readings.processorCount = [this] { return processors; };
    readings.memoryBytes = [&] {
        ++reads;
        return memoryBytes;
    };
    brain->setResourceReadings(readings);
    // The third row is 1 KiB short of a mebibyte above the 20 MiB at which memory was last
    // returned; the fourth reaches it and makes 21 MiB the new mark. The drop to 18 MiB moves the
    // mark down, so 924 KiB above it do nothing and 1124 KiB trigger a return.
    struct {
        int64_t kib;
        bool returned;
    } runs[] = {
        {20 * 1024, true},         // none returned yet
        {20 * 1024, false},        // steady
        {21 * 1024 - 1, false},    // under a mebibyte more
        {21 * 1024, true},         // a mebibyte more
        {21 * 1024 + 100, false},  // nothing much since
        {18 * 1024, false},        // shrunk: growth counts from here
        {19 * 1024 - 100, false},  //
        {19 * 1024 + 100, true},   // a mebibyte above where it went down to
    };
    for (const auto& r : runs) {
        SCOPED_TRACE(r.kib);
        memoryBytes = r.kib * 1024;
        reads = 0;
        // A tenth of a second is a quarter of a percent here, far from a CPU warning, and the
        // memory values stay under their own warning too.
        run(SEC / 10, 10 * SEC);
        EXPECT_EQ(reads, r.returned ? 2 : 1);
        EXPECT_EQ(number(CLIGlobalData::memoryBytes), memoryBytes);
    }
}

// ---- the machine's processor load ----

class SystemCpuMonitorTest : public ::testing::Test {
protected:
    // The monitor is given a root folder and reads proc/stat below it, so the fixture must have
    // the same layout.
    void SetUp() override {
        root = DWTest::makeTempDir("cpu");
        fs::create_directories(root + "/proc");
    }
    // The extra cpu0 line stands for a single processor; its small numbers would spoil the results
    // if it were taken for the total line.
    void stat(const std::string& cpuLine) {
        DWTest::writeFile(root + "/proc/stat", cpuLine + "\ncpu0 1 1 1 1 1 1 1 1\n");
    }
    std::string root;
};

TEST_F(SystemCpuMonitorTest, PrimedByTheFirstSampleAndAfterEachFailure) {
    stat("cpu  100 0 50 800 50 0 0 0 0 0");
    CLIBrain::SystemCpuMonitor monitor(root);
    EXPECT_FALSE(monitor.isDisabled());
    // -1 stands for no value, which keeps it apart from a real load of 0.
    EXPECT_EQ(monitor.getCpuPercent(), -1.0);
    // The second row adds 1000 ticks: 200 user, 100 system, 500 idle and 200 waiting for I/O,
    // which counts as idle, so 300 are busy. The third adds 100 busy and 100 idle; the 10s in the
    // last two columns are guest time, already contained in user and nice time, and counting them
    // again would not give 50. After a failure or a counter that went back there is no valid
    // difference, hence -1.
    struct {
        const char* line;  // nullptr: file missing
        double expected;
    } passes[] = {
        {"cpu  100 0 50 800 50 0 0 0 0 0", -1.0},     // primes
        {"cpu  300 0 150 1300 250 0 0 0 0 0", 30.0},  // 300 busy of 1000
        {"cpu  400 0 150 1400 250 0 0 0 10 10", 50.0},
        {nullptr, -1.0},
        {"cpu  500 0 150 1500 250 0 0 0 0 0", -1.0},  // primes again
        {"cpu  500 0 150 1600 250 0 0 0 0 0", 0.0},
        {"cpu  400 0 150 1400 250 0 0 0 0 0", -1.0},  // went back
    };
    for (const auto& p : passes) {
        SCOPED_TRACE(p.line ? p.line : "missing");
        if (p.line)
            stat(p.line);
        else
            fs::remove(root + "/proc/stat");
        monitor.update();
        EXPECT_DOUBLE_EQ(monitor.getCpuPercent(), p.expected);
    }
}

TEST_F(SystemCpuMonitorTest, UnreadableAtSetUpStaysDisabled) {
    // No proc/stat exists yet at this point. A monitor that cannot read it at construction stays
    // off for good: the two samples below would give 30 % to a working one.
    CLIBrain::SystemCpuMonitor monitor(root);
    EXPECT_TRUE(monitor.isDisabled());
    for (const char* line :
         {"cpu  100 0 50 800 50 0 0 0 0 0", "cpu  300 0 150 1300 250 0 0 0 0 0"}) {
        stat(line);
        monitor.update();
        EXPECT_EQ(monitor.getCpuPercent(), -1.0);
    }
}

// The housekeeping pass samples the system monitor and the 30 s work logs its digest, only
// while its channel is on at Info.
TEST_F(WatchdogTest, SystemMonitorDigestFollowsItsChannel) {
    for (bool on : {false, true}) {
        SCOPED_TRACE(on);
        // Each pass gets a new brain, so nothing the first one did or scheduled carries over to
        // the second.
        build("");
        DWTestLog::captureAll(on ? "DW_SYSTEM_MONITOR,INFO+" : "*,WARN+");
        // Called by hand because no housekeeping thread runs here; the filter is set before it, so
        // start-up already sees the channel's state.
        brain->onThreadStartup();
        brain->runPeriodicTasks();
        const auto lines = DWTestLog::capturedOn(DWLogCh::DW_SYSTEM_MONITOR);
        // The digest has to be the last line on the channel. With the channel held to Warn no line
        // is expected to match, which makes the result false.
        const bool digest =
            !lines.empty() && lines.back().message.find("): [cpu: ") != std::string::npos;
        EXPECT_EQ(digest, on);
    }
}

}  // namespace
