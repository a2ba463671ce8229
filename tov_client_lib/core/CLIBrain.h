// The client's housekeeping thread: once a second it drains "CLIBrain_CommandQueue", runs the
// per-pass tasks (deferred deletions, automatic pauses, state reports) and the work of five
// fixed timers (10 s, 30 s, 60 s, 30 min, 4 h) and of the log-upload timer.
//
// Other threads reach it only through its queue or through the entry points that lock a
// sub-object (markFileForDeletion, scheduleAutoPause, DeleteFile::setDeleteFlag,
// SystemCpuMonitor::getCpuPercent); never through the brain's own mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/shared_ptr.hpp>

#include "DWClock.h"
#include "DWSystemCounters.h"
#include "DWThreadObject.h"
#include "DWTime.h"

class CLIConfig;
class CLIFileAttributes;
class CLIFileCollection;
class CLIGlobalData;
class CLILogUploadRequester;
class CLIPersistentData;
class CLIProxyManager;
class CLISharedData;
class DWHttpBroker;

class CLIBrain : public DWThreadObject {
public:
    using FilePtr = boost::shared_ptr<CLIFileAttributes>;

    // A pass with work that is polled, not timed, comes again after this; otherwise the next
    // pass is due with the nearest timer (the ten-second one at the latest), and never more than
    // S_LONGEST_SLEEP_USEC later: a wall clock set back does not hold the brain asleep.
    static constexpr int64_t S_LOOP_PERIOD_USEC = 1000000;
    static constexpr int64_t S_LONGEST_SLEEP_USEC = 11000000;
    // A pass for a time is planned this long after it, so that an early wake-up finds it passed.
    static constexpr int64_t S_PASS_SLACK_USEC = 1001;
    static constexpr int64_t S_TEN_SECONDS_USEC = 10000000;
    static constexpr int64_t S_THIRTY_SECONDS_USEC = 30000000;
    static constexpr int64_t S_ONE_MINUTE_USEC = 60000000;
    static constexpr int64_t S_THIRTY_MINUTES_USEC = 1800000000;
    static constexpr int64_t S_FOUR_HOURS_USEC = 14400000000;

    // Downloads that must be paused once their time has passed and no stream is active.
    class AutoPause : public DWSynchronizedObject {
    public:
        AutoPause(CLISharedData* sharedData, CLIFileCollection* fileCollection,
                  const DWClock& clock);
        ~AutoPause() override;

        // -1 removes the file's entry; any other time sets it. No change for a file marked for
        // deletion or a missing file. True when the time set is earlier than every time held
        // before it (the file's own included) and its pass would be due before the pass the
        // brain has planned: only then must the brain be woken to plan again.
        bool setPauseTime(const FilePtr& file, int64_t timeUsec);
        // The next pass's wait from now (microseconds), given the pass due for the timers and
        // whether the brain polls; the table's earliest time joins them, and the pass planned
        // is kept for setPauseTime under the same lock, so a time set meanwhile is either seen
        // here or compared with this plan.
        int64_t planNextPass(int64_t nowUsec, int64_t dueUsec, bool polled);
        // Posts PAUSE (Reason "autopause") for every due entry whose file is downloading with no
        // active stream; entries with an active stream wait for a later pass.
        void autoPauseFiles();
        size_t size();
        bool hasEntry(const std::string& fileKey);
        // The earliest pause time of the table (microseconds), INT64_MAX when it is empty.
        int64_t earliestPauseTime();

    private:
        std::map<std::string, int64_t> _pauseTimes;
        // When the planned pass is due; INT64_MAX until the brain plans one.
        int64_t _plannedPassUsec = INT64_MAX;
        CLISharedData* _sharedData;
        CLIFileCollection* _fileCollection;
        const DWClock& _clock;
    };

    // Records marked for deletion, removed on a later pass once nobody else holds them.
    class DeleteFile : public DWSynchronizedObject {
    public:
        // Queues every record of the collection already marked for deletion.
        explicit DeleteFile(CLIFileCollection* fileCollection);
        ~DeleteFile() override;

        void setDeleteFlag(const FilePtr& file, bool flag);
        void deleteMarkedFiles();
        size_t size();

    private:
        std::list<std::string> _queue;
        CLIFileCollection* _fileCollection;
    };

    // HEAD requests to a download's own URL carrying its state cookie; polled once per pass.
    class SendStateReport {
    public:
        SendStateReport(CLIGlobalData* globalData, CLIConfig* configuration,
                        CLIProxyManager* proxyManager);
        ~SendStateReport();
        SendStateReport(const SendStateReport&) = delete;
        SendStateReport& operator=(const SendStateReport&) = delete;

        void addStateMsg(const FilePtr& file, const std::string& cookie);
        void sendPendingStateMsgs();
        size_t pendingCount() const { return _brokers.size(); }

    private:
        std::list<std::unique_ptr<DWHttpBroker>> _brokers;
        CLIGlobalData* _globalData;
        CLIConfig* _configuration;
        CLIProxyManager* _proxyManager;
    };

    // The machine's processor load over the last pass, from the "cpu" line of /proc/stat. Only
    // the brain's thread calls update; getCpuPercent may be called from any thread.
    class SystemCpuMonitor : public DWSynchronizedObject {
    public:
        // root: the folder whose proc/stat is read ("" the real one; tests hand a fixture).
        // Unreadable now: disabled for good, the value stays -1.0.
        explicit SystemCpuMonitor(const std::string& root = "");
        ~SystemCpuMonitor() override;
        // One sample; the first good one after set-up or a failure only primes the monitor.
        void update();
        // Percent of all processors, -1.0 when no value is available.
        double getCpuPercent() const { return _lastValue.load(); }
        bool isDisabled() const { return _disabled; }

    private:
        DWCpuTimesReader _reader;
        std::atomic<double> _lastValue{-1.0};
        bool _primed = false;
        bool _disabled = false;
        DWCpuTimes _previous;
    };

    // What the resource watchdog reads; tests hand their own.
    struct ResourceReadings {
        std::function<uint64_t()> processCpuUsec;  // user plus system time, 0 when unreadable
        std::function<int64_t()> processorCount;
        std::function<int64_t()> memoryBytes;  // working set, 0 when unreadable
    };
    static ResourceReadings systemResourceReadings();

    CLIBrain(CLISharedData* sharedData, CLIGlobalData* globalData, CLIConfig* configuration,
             CLIPersistentData* persistentData, CLIFileCollection* fileCollection,
             CLIProxyManager* proxyManager);
    ~CLIBrain() override;
    CLIBrain(const CLIBrain&) = delete;
    CLIBrain& operator=(const CLIBrain&) = delete;

    void test() override;

    // The log-upload thread, owned from here on; set before the brain starts, which starts it
    // too. Without one, upload requests are only counted.
    void setLogUploadManager(std::unique_ptr<CLILogUploadRequester> manager);

    // Entry points for other threads; each locks only the sub-object concerned.
    void markFileForDeletion(const FilePtr& file, bool mark);
    void scheduleAutoPause(const FilePtr& file);
    // Appends what changed to the state file now: a new record a caller was told about must
    // survive a crash. The brain's own saves take the same lock.
    void saveStateChanges();

    AutoPause& getAutoPause() { return _autoPause; }
    DeleteFile& getDeleteFile() { return _deleteFile; }
    SendStateReport& getSendStateReport() { return _sendStateReport; }
    SystemCpuMonitor& getSystemCpuMonitor() { return _systemCpuMonitor; }

    // The pass steps; public so that tests can run them on their own thread without starting
    // the brain's. The brain's thread is the only caller otherwise.
    void runPeriodicTasks();
    // Microseconds from now until the next pass is due (what onThreadLoop sleeps).
    int64_t nextPassUsec();
    void processCommandQueue();
    void uploadLogFiles(bool force, bool resend);
    void updateLogUploadPeriod();
    // Asks the log-upload thread to prune once the file writer has rotated at its size cap.
    void pruneAfterSizeRotation();
    void scheduleInstallationCustCodeBurnIn();
    void burnInInstallationCustCode();
    void verifyGlobalFileList();
    void removeLegacyDashmere();
    void startFilesBlockedOnHTTP503();
    void sendSearchesForCompleteFiles();
    void deleteAdminDownloads();
    // The resource watchdog: elapsedUsec since its last run (0 on the first). Publishes CPU share
    // and working set, warns from 30 % or above 40 MiB, aborts from 90 % (unless
    // DisableAutoShutdown) or above 100 MiB.
    void updateCPUAndMemory(int64_t elapsedUsec);
    // Pages freed after a burst (downloads, a full save, large answers) stay with the process
    // until they are given back: each run of the watchdog, right after the ten-second save, gives
    // them back once the working set has grown by S_TRIM_GROWTH_BYTES since the last return (or
    // since it went down). A steady working set costs nothing.
    void returnFreedMemory(int64_t memoryBytes);
    static constexpr int64_t S_TRIM_GROWTH_BYTES = 1024 * 1024;
    void setResourceReadings(const ResourceReadings& readings) { _readings = readings; }
    int64_t getLastProcessCpuPercent() const { return _lastProcessCpuPercent; }

    // The cache and file clean-ups of the one-minute timer, in this order.
    void deleteKnownGoodFiles();
    void purgeCache();
    void removeObsoleteFiles();
    // Adds every regular file under the folder to the map (normalised full path to bytes) and
    // returns their total; symbolic links are neither followed nor counted.
    using OnDiskMap = std::map<std::string, uint64_t>;
    static uint64_t getDirectorySize(const std::string& folder, OnDiskMap& onDisk);

    // Licence agreements: accepteula.txt in the install folder, written by the C interface (the
    // writer's rule is beside the reader, in CLIBrain_Eula.cpp).
    void acceptEULAs();
    // True when the version is new to the global data.
    bool acceptEULA(const std::string& agreement);
    void sendRecentEULAs();
    void checkIfUploadsAreUnpaused();
    // The acceptance file, and the brain's own name for it once claimed; both in the install
    // folder.
    static const std::string S_EULA_FILE;          // "accepteula.txt"
    static const std::string S_CLAIMED_EULA_FILE;  // "accepteula.txt.claimed"

    // For tests: the clock of every step of the brain and its tables.
    void setClock(const DWClock& clock);
    int64_t now() const { return _clock(); }
    // Upload requests made since construction (handed to the log-upload thread when there is
    // one).
    int64_t getLogUploadRequestCount() const { return _logUploadRequests; }
    const DWTimer& getLogUploadTimer() const { return _logUploadTimer; }
    bool hasBurnInTimer() const { return _burnInTimer != nullptr; }
    // Times each fixed timer's work ran (10 s, 30 s, 60 s, 30 min, 4 h).
    const int64_t* getTimerRunCounts() const { return _timerRuns; }

protected:
    void onThreadStartup() override;
    int64_t onThreadLoop() override;
    void onThreadShutdown() override;

private:
    void runLoopTasks();
    // Elapsed time since the timer's start (0 before its first start); restarts it when expired.
    int64_t checkTimer(DWTimer& timer, bool& expired);
    void _runTimerWork(int index, int64_t elapsedUsec);
    void _handleStateMsg(const std::string& fileKey, const std::string& cookie);
    void run30SecondTasks();
    // What the control-plane thread would do for these, when it has not done them itself.
    void _queueInstallMessage();
    void _setUserActivity(const std::string& text);
    // Reads, deletes and accepts one acceptance file; false when it could not be read whole (it
    // stays for the next run).
    bool _acceptEulaFile(const std::string& path);
    // Renames accepteula.txt to the claimed name under the writers' lock; false when there was
    // nothing to claim or it could not be claimed (logged).
    bool _claimEulaFile(const std::string& path, const std::string& claimedPath);
    void _pushConfigUpdateAndAddAllFiles(const std::string& addReason);
    // The purge's reading of the cache folders (the legacy one too): every file on disk, the bytes
    // they use and the volume's free bytes. False (logged) when the free space is unknown.
    bool _measureCache(const std::string& base, OnDiskMap& onDisk, int64_t& used,
                       int64_t& freeSpace);

    CLISharedData* _sharedData;
    CLIGlobalData* _globalData;
    DWClock _clock;
    DWTimer _tenSecondTimer;
    DWTimer _thirtySecondTimer;
    DWTimer _oneMinuteTimer;
    DWTimer _thirtyMinuteTimer;
    DWTimer _fourHourTimer;
    DWTimer _logUploadTimer;
    std::unique_ptr<DWTimer> _burnInTimer;
    AutoPause _autoPause;
    DeleteFile _deleteFile;
    SendStateReport _sendStateReport;
    SystemCpuMonitor _systemCpuMonitor;
    CLIConfig* _configuration;
    CLIPersistentData* _persistentData;
    std::mutex _saveMutex;  // one save of the state file at a time
    CLIFileCollection* _fileCollection;
    ResourceReadings _readings = systemResourceReadings();
    uint64_t _previousProcessCpuUsec = 0;
    int64_t _lastProcessCpuPercent = 0;
    // The working set left by the last return of free pages.
    int64_t _trimmedMemoryBytes = 0;
    bool _forcedRun = false;
    int64_t _forcedRunStartUsec = 0;
    int64_t _logUploadRequests = 0;
    // The file writer's rotations at its size cap already answered with a prune.
    uint64_t _sizeRotationsPruned = 0;
    std::unique_ptr<CLILogUploadRequester> _logUploadManager;
    int64_t _timerRuns[5] = {0, 0, 0, 0, 0};
};
