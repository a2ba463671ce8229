// The housekeeping thread's passes, run on the test's own thread with a test clock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CLIBrain.h"
#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLILogUploadRequester.h"
#include "CLISharedData.h"
#include "DW.h"
#include "DWClock.h"
#include "DWData.h"
#include "DWEvent.h"
#include "DWFileState.h"
#include "DWLog.h"
#include "DWStrUtils.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

class TestBrain : public CLIBrain {
public:
    using CLIBrain::CLIBrain;
    using CLIBrain::onThreadLoop;
    using CLIBrain::onThreadShutdown;
    using CLIBrain::onThreadStartup;
};

// The log-upload thread as the brain sees it: records each request.
class RecordingUploadThread : public CLILogUploadRequester {
public:
    ~RecordingUploadThread() override { stop(true); }
    void requestUpload(bool resend) override {
        std::lock_guard<std::mutex> guard(lock);
        requests.push_back(resend);
    }
    void requestPrune() override { ++prunes; }
    std::atomic<int> prunes{0};
    std::vector<bool> taken() {
        std::lock_guard<std::mutex> guard(lock);
        return requests;
    }
    std::atomic<bool> started{false}, ended{false};

protected:
    void onThreadStartup() override { started = true; }
    int64_t onThreadLoop() override { return S_UNTIL_WOKEN; }
    void onThreadShutdown() override { ended = true; }

private:
    std::mutex lock;
    std::vector<bool> requests;
};

// Threads need the library's thread table.
class LibraryEnvironment : public ::testing::Environment {
public:
    void SetUp() override { DWInit("zorvan"); }
    void TearDown() override { DWShutdown(); }
};
::testing::Environment* const s_library =
    ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);

const int64_t T0 = 1700000000LL * 1000000;
const int64_t SEC = 1000000;

class BrainTest : public ::testing::Test {
protected:
    void SetUp() override {
        DWTestLog::startCapture();
        DWLog::s_channelConfig.setFilterFromString("*,INFO+");
        dir = DWTest::makeTempDir("brain");
        build("");
    }
    void TearDown() override {
        brain.reset();
        DWLog::s_channelConfig.setFilterFromString("");
    }

    // Builds everything over a client.ini text; a second call keeps the records (a restart).
    void build(const std::string& ini) {
        brain.reset();
        // The global and shared data keep the configuration's address: re-import in place.
        if (!config) config = std::make_unique<CLIConfig>(ini, false);
        config->importFile(ini, false);
        if (!global) global = std::make_unique<CLIGlobalData>(*config);
        if (!shared) shared = std::make_unique<CLISharedData>(dir, "data.dat", config.get());
        if (!files) files = std::make_unique<CLIFileCollection>();
        files->setClientData(config.get(), shared.get(), global.get());
        makeBrain();
    }
    void makeBrain() {
        brain.reset();
        brain = std::make_unique<TestBrain>(shared.get(), global.get(), config.get(), nullptr,
                                            files.get(), nullptr);
        brain->setClock(clock.clock());
    }

    CLIBrain::FilePtr addRecord(int cid, const std::string& url, const DWFileState& state) {
        std::string key = DWFileAttributes::makeFileKey(cid, url);
        files->getOrCreate(key);
        CLIBrain::FilePtr file = files->getFile(key);
        file->setInt64(DWFileAttributes::S_CID, cid);
        file->setString(DWFileAttributes::S_URL, url);
        file->setString(DWFileAttributes::S_STATUS, state.getName());
        return file;
    }

    std::vector<DWData> drain(const std::string& queue) {
        std::vector<DWData> out;
        std::string text;
        while (shared->queuePopFront(queue, text)) {
            DWData message;
            DWData::deserialize(text, message, false);
            out.push_back(message);
        }
        return out;
    }

    void pass() { brain->onThreadLoop(); }

    std::string dir;
    DWManualClock clock{T0};
    std::unique_ptr<CLIConfig> config;
    std::unique_ptr<CLIGlobalData> global;
    std::unique_ptr<CLISharedData> shared;
    std::unique_ptr<CLIFileCollection> files;
    std::unique_ptr<TestBrain> brain;
};

int64_t runs(CLIBrain& brain, int timer) {
    return brain.getTimerRunCounts()[timer];
}

// ---- timers ----

TEST_F(BrainTest, FirstPassRunsEveryTimerThenEachAtItsPeriod) {
    brain->onThreadStartup();
    pass();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(runs(*brain, i), 1) << i;
    EXPECT_EQ(brain->getLogUploadRequestCount(), 1);

    struct {
        int64_t at;
        int64_t ten, thirty, minute, halfHour, upload;
    } steps[] = {
        {T0 + 1 * SEC, 1, 1, 1, 1, 1},
        {T0 + 10 * SEC, 1, 1, 1, 1, 1},  // equal to the period is not yet expired
        {T0 + 10 * SEC + 1, 2, 1, 1, 1, 1},
        {T0 + 30 * SEC + 1, 3, 2, 1, 1, 1},
        {T0 + 60 * SEC + 1, 4, 2, 2, 1, 1},  // the 30 s timer restarted at 30 s + 1 us
        {T0 + 1800 * SEC + 1, 5, 3, 3, 2, 1},
        {T0 + 3600 * SEC + 1, 6, 4, 4, 2, 2},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at - T0);
        clock.set(step.at);
        pass();
        EXPECT_EQ(runs(*brain, 0), step.ten);
        EXPECT_EQ(runs(*brain, 1), step.thirty);
        EXPECT_EQ(runs(*brain, 2), step.minute);
        EXPECT_EQ(runs(*brain, 3), step.halfHour);
        EXPECT_EQ(runs(*brain, 4), 1);
        EXPECT_EQ(brain->getLogUploadRequestCount(), step.upload);
    }
}

// What a pass sleeps: until the nearest timer is past its deadline (a millisecond of slack), or
// a second while polled work waits.
TEST_F(BrainTest, SleepsUntilTheNearestTimerOrASecondWhilePolling) {
    const int64_t slack = 1001;
    // The system monitor's samples, when its channel is on, are polled too.
    DWLog::s_channelConfig.setFilterFromString("*,INFO+;-DW_SYSTEM_MONITOR,INFO-");
    build("LogfileUploadPeriod=25\nInstallCustCodeBurnInDelaySec=7\n");
    brain->onThreadStartup();
    EXPECT_EQ(brain->onThreadLoop(), 7 * SEC + slack);  // the burn-in comes first
    clock.set(T0 + 7 * SEC + slack);
    EXPECT_EQ(brain->onThreadLoop(), 3 * SEC);  // then the ten-second timer
    EXPECT_FALSE(brain->hasBurnInTimer());
    clock.set(T0 + 10 * SEC + slack);
    EXPECT_EQ(runs(*brain, 0), 1);
    EXPECT_EQ(brain->onThreadLoop(), 10 * SEC + slack);
    EXPECT_EQ(runs(*brain, 0), 2);
    clock.set(T0 + 20 * SEC + 2 * slack);
    pass();
    clock.set(T0 + 24 * SEC);
    EXPECT_EQ(brain->onThreadLoop(), 1 * SEC + slack);  // the log upload at 25 s

    // An auto-pause due sooner is waited for; one held back by a stream is polled.
    CLIBrain::FilePtr file = addRecord(5, "http://h/a.bin", DWFileState::S_DOWNLOADING);
    file->setInt64(DWFileAttributes::S_AUTO_PAUSE, 1);
    clock.set(T0 + 26 * SEC);
    pass();
    brain->scheduleAutoPause(file);
    EXPECT_EQ(brain->nextPassUsec(), 1 * SEC + slack);
    file->setInt64(DWFileAttributes::S_ACTIVE_STREAM_COUNT, 1);
    clock.set(T0 + 28 * SEC);
    EXPECT_EQ(brain->onThreadLoop(), 1 * SEC);
    EXPECT_TRUE(brain->getAutoPause().hasEntry(file->getKey()));
    brain->getAutoPause().setPauseTime(file, -1);
    EXPECT_GT(brain->nextPassUsec(), 1 * SEC);

    // A deletion waits for the record's last holder, pass after pass.
    brain->markFileForDeletion(file, true);
    EXPECT_EQ(brain->onThreadLoop(), 1 * SEC);
    file.reset();
    EXPECT_GT(brain->onThreadLoop(), 1 * SEC);

    // A clock set back an hour does not put the brain to sleep for as long.
    clock.set(T0 - 3600 * SEC);
    EXPECT_EQ(brain->nextPassUsec(), CLIBrain::S_LONGEST_SLEEP_USEC);
    DWLog::s_channelConfig.setFilterFromString("*,INFO+");
    EXPECT_EQ(brain->nextPassUsec(), 1 * SEC);
}

TEST_F(BrainTest, ForcedRunRunsEveryTimerAndAnswersBothQueues) {
    brain->onThreadStartup();
    pass();
    clock.advance(5 * SEC);
    shared->queuePushBack("CLIBrain_commandQueue", DWData("RUN_PERIODIC_TASKS").serialize());
    pass();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(runs(*brain, i), 2) << i;
    EXPECT_EQ(brain->getLogUploadRequestCount(), 2);

    for (const std::string& queue :
         {CLISharedData::S_LOCALHOST_MANAGER_QUEUE, CLISharedData::S_GUI_MANAGER_QUEUE}) {
        SCOPED_TRACE(queue);
        std::vector<DWData> answers = drain(queue);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].getStartLine(), "RUN_PERIODIC_TASKS_DONE");
        EXPECT_EQ(answers[0].getHeader("success"), "true");
        EXPECT_EQ(answers[0].getInt64("starttime"), clock.now());
        EXPECT_EQ(answers[0].getInt64("endtime"), clock.now());
    }
    // Every fixed timer restarted at the forced run: nothing is due 9 s later.
    clock.advance(9 * SEC);
    pass();
    EXPECT_EQ(runs(*brain, 0), 2);
    EXPECT_TRUE(drain(CLISharedData::S_GUI_MANAGER_QUEUE).empty());
}

TEST_F(BrainTest, LogUploadPeriodZeroOrNegativeDisablesTimedUploads) {
    // Periods too long for microseconds saturate: no wrap to a negative period due every pass.
    const int64_t longest = INT64_MAX / SEC;
    struct {
        const char* ini;
        bool hasOverride;
        int64_t overrideSec;
        int64_t expectedPeriodSec;
        int expectedRequests;  // the first pass and the forced run, each when due
    } cases[] = {
        {"LogfileUploadPeriod=120\n", false, 0, 120, 2},
        {"LogfileUploadPeriod=120\n", true, 0, 0, 0},
        {"LogfileUploadPeriod=120\n", true, 30, 30, 2},
        {"LogfileUploadPeriod=120\n", true, -5, 0, 0},
        {"LogfileUploadPeriod=0\n", false, 0, 0, 0},
        {"LogfileUploadPeriod=10000000000000\n", false, 0, longest, 1},
        {"LogfileUploadPeriod=120\n", true, 10000000000000, longest, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ini) + DWInt64ToString(c.overrideSec));
        global->remove(CLIGlobalData::overrideLogFileUploadPeriodSec);
        if (c.hasOverride)
            global->setInt64(CLIGlobalData::overrideLogFileUploadPeriodSec, c.overrideSec);
        build(c.ini);
        brain->onThreadStartup();
        pass();
        shared->queuePushBack(CLISharedData::S_BRAIN_QUEUE,
                              DWData("RUN_PERIODIC_TASKS").serialize());
        clock.advance(SEC);
        pass();
        clock.advance(SEC);
        pass();
        EXPECT_EQ(brain->getLogUploadTimer().interval, c.expectedPeriodSec * SEC);
        EXPECT_EQ(brain->getLogUploadRequestCount(), c.expectedRequests);
    }
    global->remove(CLIGlobalData::overrideLogFileUploadPeriodSec);
}

// ---- commands ----

TEST_F(BrainTest, CommandDispatch) {
    build("KeepLogFiles=true\n");
    struct {
        std::string text;
        int64_t uploads;
        const char* logged;
    } cases[] = {
        {DWData("UPLOADLOGFILES").serialize(), 0,
         "Not processing log files due to KeepLogFiles set"},
        {DWData("DWP/1.0 CN_CLI_UPLOADLOGFILES").serialize(), 1, nullptr},
        {DWData("DWP/1.0 ADMIN_CLI_UPLOADLOGFILES").serialize(), 1, nullptr},
        {DWData("dwp/1.0 admin_cli_uploadlogfiles").serialize(), 1, nullptr},
        {DWData("DWP/1.0 CN_CLI_RESENDLOGFILES").serialize(), 1, nullptr},
        {DWData("DWP/1.0 cn_cli_resendlogfiles").serialize(), 0,
         "Unrecognized command 'DWP/1.0 cn_cli_resendlogfiles', ignoring."},
        {DWData("HELLO").serialize(), 0, "Unrecognized command 'HELLO', ignoring."},
        {"no end of head\r\nCookie:secret=1\r\n", 0, "Malformed command, ignoring: "},
        {DWData("statemsg").serialize(), 0, nullptr},  // no such file: dropped silently
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        DWTestLog::startCapture();
        int64_t before = brain->getLogUploadRequestCount();
        shared->queuePushBack(CLISharedData::S_BRAIN_QUEUE, c.text);
        brain->processCommandQueue();
        EXPECT_EQ(brain->getLogUploadRequestCount() - before, c.uploads);
        if (c.logged) {
            EXPECT_EQ(DWTestLog::countLogged(c.logged), 1u);
        }
        EXPECT_EQ(DWTestLog::countLogged("secret=1"), 0u);
        EXPECT_EQ(shared->queueSize(CLISharedData::S_BRAIN_QUEUE), 0u);
        EXPECT_EQ(brain->getSendStateReport().pendingCount(), 0u);
    }
}

TEST_F(BrainTest, ForcedUploadRotatesTheLogFile) {
    std::string logPath = dir + "/Logs/debug.log";
    DWLog::registerWriter(new DWLog::FileWriter(logPath));
    DW_LOG_WARN(DWLogCh::CLI_BRAIN, "before rotation");
    shared->queuePushBack(CLISharedData::S_BRAIN_QUEUE,
                          DWData("DWP/1.0 CN_CLI_UPLOADLOGFILES").serialize());
    brain->processCommandQueue();
    std::string listing = DWTest::runAndCapture({"ls", dir + "/Logs"});
    EXPECT_NE(listing.find(".upload"), std::string::npos) << listing;
    EXPECT_EQ(brain->getLogUploadRequestCount(), 1);
}

TEST_F(BrainTest, TheLogUploadThreadRunsWithTheBrainAndTakesItsRequests) {
    auto owned = std::make_unique<RecordingUploadThread>();
    RecordingUploadThread* thread = owned.get();
    brain->setLogUploadManager(std::move(owned));
    brain->onThreadStartup();
    EXPECT_EQ("CLILogUploadManager", thread->getName());
    pass();  // the first pass asks for an upload
    for (const char* command :
         {"DWP/1.0 CN_CLI_RESENDLOGFILES", "DWP/1.0 ADMIN_CLI_UPLOADLOGFILES"})
        shared->queuePushBack(CLISharedData::S_BRAIN_QUEUE, DWData(command).serialize());
    brain->processCommandQueue();
    EXPECT_EQ((std::vector<bool>{false, true, false}), thread->taken());
    EXPECT_EQ(0u, DWTestLog::countLogged("Log upload requested"));
    brain->onThreadShutdown();
    // Stopped and joined: its thread ran from start to end.
    EXPECT_TRUE(thread->isStopRequested());
    EXPECT_TRUE(thread->started);
    EXPECT_TRUE(thread->ended);
}

// A rotation at the log file's size cap asks the log-upload thread for one prune, once.
TEST_F(BrainTest, ARotationAtTheSizeCapAsksForAPrune) {
    auto owned = std::make_unique<RecordingUploadThread>();
    RecordingUploadThread* thread = owned.get();
    brain->setLogUploadManager(std::move(owned));
    DWLog::registerWriter(new DWLog::FileWriter(dir + "/Logs/debug.log"));
    DWLog::getFileWriter()->setMaxSize(1000);
    brain->pruneAfterSizeRotation();
    EXPECT_EQ(0, thread->prunes);
    for (int i = 0; i < 30; ++i) DW_LOG_WARN(DWLogCh::CLI_BRAIN, std::string(100, 'x'));
    ASSERT_GT(DWLog::getFileWriter()->getSizeRotations(), 0u);
    brain->pruneAfterSizeRotation();
    brain->pruneAfterSizeRotation();
    EXPECT_EQ(1, thread->prunes);
}

// ---- installation customer code ----

TEST_F(BrainTest, InstallCodeBurnIn) {
    struct {
        const char* ini;
        bool stored;
        bool expectTimer;
        int64_t expectedCode;  // 0: absent
        bool expectWarning;
    } cases[] = {
        {"InstallCustCodeBurnInDelaySec=60\nDefaultInstallationCustCode=123\n", false, true, 123,
         false},
        {"InstallCustCodeBurnInDelaySec=60\nDefaultInstallationCustCode=0\n", false, true, 0, true},
        {"InstallCustCodeBurnInDelaySec=0\n", false, false, 0, false},
        {"InstallCustCodeBurnInDelaySec=-3\n", false, false, 0, false},
        {"InstallCustCodeBurnInDelaySec=60\n", true, false, 77, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        DWTestLog::startCapture();
        global->remove(CLIGlobalData::installCustCode);
        global->remove(CLIGlobalData::installTimeStampSec);
        while (global->onlineOnlyCommandListSize() > 0) global->onlineOnlyCommandListPopFront();
        if (c.stored) {
            global->setInt64(CLIGlobalData::installCustCode, 77);
            global->setString(CLIGlobalData::installTimeStampSec, "1600000000");
        }
        clock.set(T0);
        build(c.ini);
        brain->onThreadStartup();
        EXPECT_EQ(brain->hasBurnInTimer(), c.expectTimer);
        pass();
        clock.set(T0 + 61 * SEC);
        pass();
        EXPECT_FALSE(brain->hasBurnInTimer());
        EXPECT_EQ(global->calc64(CLIGlobalData::installCustCode), c.expectedCode);
        EXPECT_EQ(DWTestLog::countLogged("Default install customer code is 0, which looks invalid. "
                                         "Ignoring."),
                  c.expectWarning ? 1u : 0u);
        std::string message = global->onlineOnlyCommandListPopFront();
        if (c.expectTimer && c.expectedCode > 0) {
            EXPECT_NE(message.find("DWP/1.0 CLI_CN_INSTALL"), std::string::npos);
            EXPECT_NE(message.find("123"), std::string::npos);
        } else {
            EXPECT_EQ(message, "");
        }
    }
}

// ---- automatic pause ----

TEST_F(BrainTest, AutoPausePostsOnceDueAndNoStreamIsActive) {
    CLIBrain::FilePtr file = addRecord(5, "http://h/a.bin", DWFileState::S_DOWNLOADING);
    file->setInt64(DWFileAttributes::S_AUTO_PAUSE, 60);
    brain->scheduleAutoPause(file);
    file->setInt64(DWFileAttributes::S_ACTIVE_STREAM_COUNT, 1);

    clock.set(T0 + 60 * SEC);  // due exactly now: waits
    brain->getAutoPause().autoPauseFiles();
    EXPECT_TRUE(brain->getAutoPause().hasEntry(file->getKey()));

    for (int i = 1; i <= 3; ++i) {  // an active stream keeps it waiting, pass after pass
        clock.set(T0 + (60 + i) * SEC);
        brain->getAutoPause().autoPauseFiles();
        EXPECT_TRUE(brain->getAutoPause().hasEntry(file->getKey()));
        EXPECT_EQ(shared->queueSize(CLISharedData::S_DOWNLOAD_MANAGER_QUEUE), 0u);
    }
    file->setInt64(DWFileAttributes::S_ACTIVE_STREAM_COUNT, 0);
    brain->getAutoPause().autoPauseFiles();
    std::vector<DWData> posted = drain(CLISharedData::S_DOWNLOAD_MANAGER_QUEUE);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].getStartLine(), "PAUSE");
    EXPECT_EQ(posted[0].getHeader("CustomerID"), "5");
    EXPECT_EQ(posted[0].getHeader("URL"), "http://h/a.bin");
    EXPECT_EQ(posted[0].getHeader("Reason"), "autopause");
    EXPECT_EQ(brain->getAutoPause().size(), 0u);
    EXPECT_EQ(DWTestLog::countLogged("Auto-pausing 'http://h/a.bin'."), 1u);
}

TEST_F(BrainTest, AutoPauseScheduleCases) {
    struct {
        int64_t autoPause;
        const DWFileState* state;
        bool markBefore, markAfter;
        bool expectEntry, expectPause;
    } cases[] = {
        {60, &DWFileState::S_DOWNLOADING, false, false, true, true},
        {0, &DWFileState::S_DOWNLOADING, false, false, false, false},
        {-5, &DWFileState::S_DOWNLOADING, false, false, false, false},
        {60, &DWFileState::S_PAUSED, false, false, true, false},  // not downloading: dropped
        {60, &DWFileState::S_DOWNLOADING, true, false, false, false},
        {60, &DWFileState::S_DOWNLOADING, false, true, false, false},
        {INT64_MAX, &DWFileState::S_DOWNLOADING, false, false, true, false},  // saturates
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        clock.set(T0);
        CLIBrain::FilePtr file = addRecord(1, "http://h/f" + DWIntToString(n++), *c.state);
        file->setInt64(DWFileAttributes::S_AUTO_PAUSE, c.autoPause);
        if (c.markBefore) brain->markFileForDeletion(file, true);
        brain->scheduleAutoPause(file);
        if (c.markAfter) brain->markFileForDeletion(file, true);
        EXPECT_EQ(brain->getAutoPause().hasEntry(file->getKey()), c.expectEntry);
        clock.set(T0 + 61 * SEC);
        brain->getAutoPause().autoPauseFiles();
        EXPECT_EQ(drain(CLISharedData::S_DOWNLOAD_MANAGER_QUEUE).size(), c.expectPause ? 1u : 0u);
        brain->getAutoPause().setPauseTime(file, -1);
    }
}

// A new pause time wakes the brain only when it comes before every time already held: a later
// one is seen by the pass already planned for the earlier, so a file served in a loop (each
// request pushes its own time on) does not wake the brain per request.
TEST_F(BrainTest, AutoPauseWakesTheBrainOnlyForAnEarlierTime) {
    const int64_t slack = 1001;
    DWLog::s_channelConfig.setFilterFromString("*,INFO+;-DW_SYSTEM_MONITOR,INFO-");  // no polling
    const DWEvent wakeEvent = brain->getWakeEvent();
    ASSERT_NE(wakeEvent, nullptr);
    brain->onThreadStartup();
    pass();
    DWEventWait(wakeEvent, 0);
    CLIBrain::FilePtr served = addRecord(1, "http://h/served", DWFileState::S_COMPLETE);
    CLIBrain::FilePtr other = addRecord(1, "http://h/other", DWFileState::S_DOWNLOADING);
    served->setInt64(DWFileAttributes::S_AUTO_PAUSE, 1);
    other->setInt64(DWFileAttributes::S_AUTO_PAUSE, 5);
    const auto schedule = [&](int64_t at, const CLIBrain::FilePtr& file) {
        clock.set(T0 + at);
        brain->scheduleAutoPause(file);
        return DWEventWait(wakeEvent, 0);
    };

    EXPECT_TRUE(schedule(0, served));  // the first time held: T0 + 1 s
    EXPECT_EQ(brain->onThreadLoop(), 1 * SEC + slack);
    EXPECT_FALSE(schedule(0, served));        // the same time again
    EXPECT_FALSE(schedule(0, other));         // T0 + 5 s, after the one held
    EXPECT_FALSE(schedule(SEC / 2, served));  // its own entry pushed on to T0 + 1.5 s

    // The planned pass finds the time pushed on and plans for it; the pass then drops it.
    clock.set(T0 + 1 * SEC + slack);
    EXPECT_EQ(brain->onThreadLoop(), SEC / 2);
    clock.set(T0 + 3 * SEC / 2 + slack);
    EXPECT_EQ(brain->onThreadLoop(), 7 * SEC / 2);  // only the other's T0 + 5 s is left
    EXPECT_FALSE(brain->getAutoPause().hasEntry(served->getKey()));

    EXPECT_TRUE(schedule(2 * SEC, served));  // T0 + 3 s, before the other's
    EXPECT_EQ(brain->onThreadLoop(), 1 * SEC + slack);
}

// While the brain polls each second (here for a deletion that waits for its last holder), a
// served file's pause time due no earlier than the pass already planned does not wake it: that
// pass finds the time and plans for it.
TEST_F(BrainTest, AutoPauseLeavesAPollingBrainAsleep) {
    const int64_t slack = 1001;
    DWLog::s_channelConfig.setFilterFromString("*,INFO+;-DW_SYSTEM_MONITOR,INFO-");
    const DWEvent wakeEvent = brain->getWakeEvent();
    ASSERT_NE(wakeEvent, nullptr);
    brain->onThreadStartup();
    CLIBrain::FilePtr held = addRecord(1, "http://h/held", DWFileState::S_PAUSED);
    brain->markFileForDeletion(held, true);
    EXPECT_EQ(brain->onThreadLoop(), 1 * SEC);  // polls: the record is still held
    DWEventWait(wakeEvent, 0);
    CLIBrain::FilePtr served = addRecord(1, "http://h/served", DWFileState::S_DOWNLOADING);
    served->setInt64(DWFileAttributes::S_AUTO_PAUSE, 1);

    brain->scheduleAutoPause(served);  // T0 + 1 s, the time the pass is planned for
    EXPECT_FALSE(DWEventWait(wakeEvent, 0));
    EXPECT_TRUE(brain->getAutoPause().hasEntry(served->getKey()));
    clock.set(T0 + 1 * SEC);
    EXPECT_EQ(brain->onThreadLoop(), slack);
}

// ---- deferred deletion ----

TEST_F(BrainTest, DeletionWaitsForTheLastHolder) {
    CLIBrain::FilePtr file = addRecord(1, "http://h/held", DWFileState::S_PAUSED);
    std::string key = file->getKey();
    brain->markFileForDeletion(file, true);
    brain->markFileForDeletion(file, true);
    EXPECT_EQ(brain->getDeleteFile().size(), 2u);

    brain->getDeleteFile().deleteMarkedFiles();  // the test still holds the record
    EXPECT_TRUE(files->getFile(key));
    EXPECT_EQ(brain->getDeleteFile().size(), 2u);

    file.reset();
    brain->getDeleteFile().deleteMarkedFiles();
    EXPECT_FALSE(files->getFile(key));
    EXPECT_EQ(brain->getDeleteFile().size(), 0u);
}

TEST_F(BrainTest, UnmarkedRecordStaysAndMarksSurviveARestart) {
    CLIBrain::FilePtr kept = addRecord(1, "http://h/kept", DWFileState::S_PAUSED);
    CLIBrain::FilePtr gone = addRecord(1, "http://h/gone", DWFileState::S_PAUSED);
    brain->markFileForDeletion(kept, true);
    brain->getDeleteFile().setDeleteFlag(kept, false);
    std::string keptKey = kept->getKey(), goneKey = gone->getKey();
    kept.reset();
    brain->getDeleteFile().deleteMarkedFiles();
    EXPECT_TRUE(files->getFile(keptKey));
    EXPECT_EQ(brain->getDeleteFile().size(), 0u);

    gone->setBool(DWFileAttributes::S_DELETE, true);  // as loaded from the state file
    gone.reset();
    makeBrain();
    EXPECT_EQ(brain->getDeleteFile().size(), 1u);
    pass();
    EXPECT_FALSE(files->getFile(goneKey));
    EXPECT_TRUE(files->getFile(keptKey));
}

TEST_F(BrainTest, StartUpMarksRecordsWhoseFileIsGone) {
    std::string present = dir + "/present.bin";
    DWTest::writeFile(present, "x");
    std::string missing = dir + "/missing.bin";
    addRecord(1, "http://h/present", DWFileState::S_COMPLETE)
        ->setString(DWFileAttributes::S_PATH, present);
    addRecord(1, "http://h/missing", DWFileState::S_COMPLETE)
        ->setString(DWFileAttributes::S_PATH, missing);
    addRecord(1, "http://h/nopath", DWFileState::S_WAITING);
    // A path through a file (ENOTDIR) is as missing as an absent one.
    std::string belowFile = present + "/inner.bin";
    addRecord(1, "http://h/belowfile", DWFileState::S_COMPLETE)
        ->setString(DWFileAttributes::S_PATH, belowFile);

    brain->onThreadStartup();
    pass();
    EXPECT_EQ(DWTestLog::countLogged("Marking file at '" + missing + "' for deletion."), 1u);
    EXPECT_EQ(DWTestLog::countLogged("Marking file at '" + belowFile + "' for deletion."), 1u);
    EXPECT_EQ(DWTestLog::countLogged("Marking file at '"), 2u);
    EXPECT_FALSE(files->getFile("1:http://h/missing"));
    EXPECT_FALSE(files->getFile("1:http://h/belowfile"));
    EXPECT_TRUE(files->getFile("1:http://h/present"));
    EXPECT_TRUE(files->getFile("1:http://h/nopath"));
}

// A file that exists but cannot be looked at (a folder briefly unreadable) keeps its record.
TEST_F(BrainTest, StartUpKeepsRecordsWhoseFileCannotBeLookedAt) {
    const std::string folder = DWTest::makeTempDir("unreadable");
    chmod(folder.c_str(), 0777);
    const std::string sealed = folder + "/sealed";
    mkdir(sealed.c_str(), 0700);
    const std::string path = sealed + "/movie.bin";
    DWTest::writeFile(path, "half a download");
    CLIBrain::FilePtr file = addRecord(1, "http://h/movie.bin", DWFileState::S_PAUSED);
    file->setString(DWFileAttributes::S_PATH, path);
    file->setInt64(DWFileAttributes::S_PROGRESS, 15);
    file.reset();
    chmod(sealed.c_str(), 0);
    const int result = DWTest::runUnableToRead(folder, [this, path] {
        DWTestLog::startCapture();
        brain->verifyGlobalFileList();
        brain->getDeleteFile().deleteMarkedFiles();
        CLIBrain::FilePtr kept = files->getFile("1:http://h/movie.bin");
        if (!kept || kept->test(DWFileAttributes::S_DELETE)) return 1;
        if (kept->calc64(DWFileAttributes::S_PROGRESS) != 15) return 2;
        if (DWTestLog::countLogged("Keeping file at '" + path + "': it could not be looked at") !=
            1)
            return 3;
        return DWTestLog::countLogged("Marking file at '") == 0 ? 0 : 4;
    });
    chmod(sealed.c_str(), 0700);
    if (result == -1)
        GTEST_SKIP() << "this process cannot give up the right to read a mode-000 folder";
    EXPECT_EQ(0, result);
}

TEST_F(BrainTest, AdminDownloadsGoOnTheFirstPass) {
    addRecord(1, "http://h/admin", DWFileState::S_COMPLETE)
        ->setBool(DWFileAttributes::S_ADMIN_DOWNLOAD, true);
    addRecord(1, "http://h/user", DWFileState::S_COMPLETE);
    brain->onThreadStartup();
    pass();  // marks it; the next pass's deletions remove it
    EXPECT_EQ(DWTestLog::countLogged("Deleting admin download 'http://h/admin'."), 1u);
    clock.advance(SEC);
    pass();
    EXPECT_FALSE(files->getFile("1:http://h/admin"));
    EXPECT_TRUE(files->getFile("1:http://h/user"));
}

// ---- 503 retries and searches ----

TEST_F(BrainTest, Http503BlockedFilesRetryOnceTheirSecondHasPassed) {
    const int64_t nowSec = T0 / SEC;
    CLIBrain::FilePtr due = addRecord(1, "http://h/due", DWFileState::S_WAITING);
    due->setInt64(DWFileAttributes::S_HTTP_BLOCKED_UNTIL, nowSec - 1);
    CLIBrain::FilePtr same = addRecord(1, "http://h/same", DWFileState::S_WAITING);
    same->setInt64(DWFileAttributes::S_HTTP_BLOCKED_UNTIL, nowSec);
    brain->startFilesBlockedOnHTTP503();
    EXPECT_FALSE(due->getData()->contains("httpBlockedUntil"));
    EXPECT_TRUE(same->getData()->contains("httpBlockedUntil"));
    EXPECT_EQ(DWTestLog::countLogged("Retrying download of HTTP 503 blocked file 'http://h/due'."),
              1u);
    EXPECT_EQ(DWTestLog::countLogged("Retrying download of HTTP 503 blocked file '"), 1u);
    EXPECT_EQ(global->getString(CLIGlobalData::userActivity),
              "Retrying download of HTTP 503 blocked file");
    EXPECT_EQ(global->calc64(CLIGlobalData::userActivityTime), nowSec);
}

// The brain's lines that name a download's URL hide the password of its userinfo.
TEST_F(BrainTest, UrlLogLinesHideTheUserinfoPassword) {
    const std::string url =
        "http://bob:s3cretPW@127.0.0.1:" + std::to_string(DWTest::freeTcpPort()) + "/f.bin";
    CLIBrain::FilePtr file = addRecord(1, url, DWFileState::S_DOWNLOADING);
    file->setInt64(DWFileAttributes::S_AUTO_PAUSE, 1);
    brain->scheduleAutoPause(file);
    clock.set(T0 + 2 * SEC);
    brain->getAutoPause().autoPauseFiles();
    file->setInt64(DWFileAttributes::S_HTTP_BLOCKED_UNTIL, T0 / SEC);
    brain->startFilesBlockedOnHTTP503();
    file->setBool(DWFileAttributes::S_ADMIN_DOWNLOAD, true);
    brain->deleteAdminDownloads();
    for (const char* logged : {"Auto-pausing 'http://",
                               "Retrying download of HTTP 503 blocked "
                               "file 'http://",
                               "Deleting admin download 'http://"}) {
        EXPECT_EQ(DWTestLog::countLogged(logged), 1u) << logged;
    }
    // Only the brain's own lines: the download manager's are its own.
    for (const std::string& line : DWTestLog::capturedMessages()) {
        if (line.rfind("CLIBrain", 0) == 0) {
            EXPECT_EQ(line.find("s3cretPW"), std::string::npos) << line;
        }
    }
}

TEST_F(BrainTest, SearchesOnlyForCompleteFilesOfTheOlderMechanism) {
    struct {
        const char* url;
        int64_t size, progress;
        bool newMechanism;
        const char* metadataHash;
        bool expectSearch;
    } cases[] = {
        {"http://h/complete", 100, 100, false, "", true},
        {"http://h/partial", 100, 50, false, "", false},
        {"http://h/empty", 0, 0, false, "", false},
        {"http://h/new", 100, 100, true, "", false},
        {"http://h/hashed", 100, 100, false, "abc", false},
    };
    for (const auto& c : cases) {
        CLIBrain::FilePtr file = addRecord(9, c.url, DWFileState::S_COMPLETE);
        file->setInt64(DWFileAttributes::S_SIZE, c.size);
        file->setInt64(DWFileAttributes::S_PROGRESS, c.progress);
        file->setBool(DWFileAttributes::S_NEW_DOWNLOAD_MECHANISM, c.newMechanism);
        file->setString(DWFileAttributes::S_METADATA_HASH, c.metadataHash);
        file->setInt64(DWFileAttributes::S_TRANS_ID, 42);
        file->setString(DWFileAttributes::S_AUTH_TOKEN, "tok");
    }
    brain->sendSearchesForCompleteFiles();
    std::vector<DWData> searches = drain(CLISharedData::S_ONLINE_MANAGER_QUEUE);
    ASSERT_EQ(searches.size(), 1u);
    EXPECT_EQ(searches[0].getStartLine(), "DWP/1.0 CLI_CN_SEARCH");
    EXPECT_EQ(searches[0].getHeader("CustomerID"), "9");
    EXPECT_EQ(searches[0].getHeader("Url"), "http://h/complete");
    EXPECT_EQ(searches[0].getHeader("Auth"), "tok");
    EXPECT_EQ(searches[0].getHeader("NumResults"), "0");
    EXPECT_EQ(searches[0].getHeader("TransId"), "42");
}

// The real thread: its first pass runs right after start-up, and stop(true) ends it.
TEST_F(BrainTest, ThreadAnswersAForcedRunAndStops) {
    brain->setClock(nullptr);  // wall clock
    shared->queuePushBack(CLISharedData::S_BRAIN_QUEUE, DWData("RUN_PERIODIC_TASKS").serialize());
    brain->start("CLIBrain");
    std::string answer;
    for (int i = 0; i < 500 && !shared->queuePopFront(CLISharedData::S_GUI_MANAGER_QUEUE, answer);
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    brain->stop(true);
    DWData done;
    ASSERT_GT(DWData::deserialize(answer, done, false), 0u);
    EXPECT_EQ(done.getStartLine(), "RUN_PERIODIC_TASKS_DONE");
    EXPECT_EQ(done.getHeader("success"), "true");
    EXPECT_EQ(shared->queueSize(CLISharedData::S_LOCALHOST_MANAGER_QUEUE), 1u);
    EXPECT_GE(runs(*brain, 0), 1);
}

}  // namespace
