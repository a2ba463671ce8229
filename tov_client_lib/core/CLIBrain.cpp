#include "CLIBrain.h"

#include <malloc.h>

#include "CLIConfig.h"
#include "CLIGlobalData.h"
#include "CLILogUploadRequester.h"
#include "CLIOnlineManager.h"
#include "CLIPersistentData.h"
#include "CLISharedData.h"
#include "DW.h"
#include "DWControlPlaneProtocol.h"
#include "DWData.h"
#include "DWFile.h"
#include "DWHttpBroker.h"
#include "DWLog.h"
#include "DWRegistry.h"
#include "DWStrUtils.h"
#include "DWSystemMonitor.h"

namespace {
const char* const S_TIMER_NAMES[] = {"ten-second", "thirty-second", "one-minute", "thirty-minute",
                                     "four-hour"};
}  // namespace

CLIBrain::CLIBrain(CLISharedData* sharedData, CLIGlobalData* globalData, CLIConfig* configuration,
                   CLIPersistentData* persistentData, CLIFileCollection* fileCollection,
                   CLIProxyManager* proxyManager)
    : _sharedData(sharedData),
      _globalData(globalData),
      _clock(DWSystemClock()),
      _autoPause(sharedData, fileCollection, _clock),
      _deleteFile(fileCollection),
      _sendStateReport(globalData, configuration, proxyManager),
      _configuration(configuration),
      _persistentData(persistentData),
      _fileCollection(fileCollection) {
    DW_ASSERT(DWLogCh::CLI_BRAIN, sharedData != nullptr);
    DW_ASSERT(DWLogCh::CLI_BRAIN, globalData != nullptr);
    DW_ASSERT(DWLogCh::CLI_BRAIN, configuration != nullptr);
}

CLIBrain::~CLIBrain() {
    // The hooks use the members below; the base's own join would come too late for them.
    stop(true);
}

void CLIBrain::setLogUploadManager(std::unique_ptr<CLILogUploadRequester> manager) {
    _logUploadManager = std::move(manager);
}

void CLIBrain::test() {
    DWThreadObject::test();
}

void CLIBrain::setClock(const DWClock& clock) {
    _clock = clock ? clock : DWSystemClock();
}

// ---- thread hooks ----

void CLIBrain::onThreadStartup() {
    _tenSecondTimer.interval = S_TEN_SECONDS_USEC;
    _thirtySecondTimer.interval = S_THIRTY_SECONDS_USEC;
    _oneMinuteTimer.interval = S_ONE_MINUTE_USEC;
    _thirtyMinuteTimer.interval = S_THIRTY_MINUTES_USEC;
    _fourHourTimer.interval = S_FOUR_HOURS_USEC;
    updateLogUploadPeriod();
    scheduleInstallationCustCodeBurnIn();
    verifyGlobalFileList();
    removeLegacyDashmere();
    acceptEULAs();
    if (_logUploadManager) _logUploadManager->start("CLILogUploadManager");
    // A command ends the sleep between passes at once.
    _sharedData->queueSetWakeEvent(CLISharedData::S_BRAIN_QUEUE, getWakeEvent());
}

int64_t CLIBrain::onThreadLoop() {
    runPeriodicTasks();
    if (_burnInTimer && _burnInTimer->isExpired(now())) {
        burnInInstallationCustCode();
        _burnInTimer.reset();
    }
    return nextPassUsec();
}

// The timers decide when the next pass is due. Deletions waiting for their last holder, state
// reports in flight, auto-pauses held back by a stream and the system monitor's samples are
// polled once a second instead. Whatever is read afresh on every pass (the log-upload period,
// log rotations, expired log filters) is seen at the next pass, ten seconds later at the latest.
int64_t CLIBrain::nextPassUsec() {
    const int64_t nowUsec = now();
    int64_t due = INT64_MAX;
    // A timer is expired once now is past its deadline: the pass after it is due a microsecond
    // later, and a little slack keeps an early wake-up from making an empty pass.
    const auto consider = [&due](const DWTimer& timer) {
        if (timer.interval <= 0 || timer.start > INT64_MAX - timer.interval - S_PASS_SLACK_USEC)
            return;
        due = std::min(due, timer.start + timer.interval + S_PASS_SLACK_USEC);
    };
    for (const DWTimer* timer : {&_tenSecondTimer, &_thirtySecondTimer, &_oneMinuteTimer,
                                 &_thirtyMinuteTimer, &_fourHourTimer, &_logUploadTimer})
        consider(*timer);
    if (_burnInTimer) consider(*_burnInTimer);
    const bool polled = _deleteFile.size() > 0 || _sendStateReport.pendingCount() > 0 ||
                        DWLog::isEnabled(DWLogCh::DW_SYSTEM_MONITOR, DWLog::INFO);
    return _autoPause.planNextPass(nowUsec, due, polled);
}

int64_t CLIBrain::AutoPause::planNextPass(int64_t nowUsec, int64_t dueUsec, bool polled) {
    DW_SYNCHRONIZED_METHOD();
    const int64_t pause = earliestPauseTime();
    if (pause < nowUsec)
        polled = true;
    else if (pause < INT64_MAX - S_PASS_SLACK_USEC)
        dueUsec = std::min(dueUsec, pause + S_PASS_SLACK_USEC);
    int64_t wait = dueUsec == INT64_MAX ? S_LONGEST_SLEEP_USEC : dueUsec - nowUsec;
    // A timer the pass left expired is polled, not spun on.
    if (wait <= 0) wait = S_LOOP_PERIOD_USEC;
    if (polled) wait = std::min(wait, S_LOOP_PERIOD_USEC);
    wait = std::min(wait, S_LONGEST_SLEEP_USEC);
    _plannedPassUsec = nowUsec + wait;
    return wait;
}

void CLIBrain::onThreadShutdown() {
    _sharedData->queueSetWakeEvent(CLISharedData::S_BRAIN_QUEUE, nullptr);
    // A pass under way ends first: its files and folders are not left half renamed.
    if (_logUploadManager) _logUploadManager->stop(true);
}

// ---- one pass ----

void CLIBrain::runLoopTasks() {
    processCommandQueue();
    _deleteFile.deleteMarkedFiles();
    _autoPause.autoPauseFiles();
    updateLogUploadPeriod();
    pruneAfterSizeRotation();
    _sendStateReport.sendPendingStateMsgs();
    _systemCpuMonitor.update();
    if (DWLog::isEnabled(DWLogCh::DW_SYSTEM_MONITOR, DWLog::INFO))
        DWSystemMonitor::getInstance().update();
    DWLog::s_channelConfig.purgeExpiredTokens();
}

void CLIBrain::runPeriodicTasks() {
    runLoopTasks();
    if (_forcedRun) {
        DW_LOG_TRACE(DWLogCh::CLI_BRAIN, "Brain got a request to force periodic tasks: start " +
                                             DWInt64ToString(_forcedRunStartUsec));
    }

    DWTimer* timers[] = {&_tenSecondTimer, &_thirtySecondTimer, &_oneMinuteTimer,
                         &_thirtyMinuteTimer, &_fourHourTimer};
    for (int i = 0; i < 5; ++i) {
        bool expired = false;
        int64_t elapsed = checkTimer(*timers[i], expired);
        if (_forcedRun) {
            timers[i]->start = now();
            expired = true;
        }
        if (expired) _runTimerWork(i, elapsed);
    }

    bool uploadDue = _forcedRun;
    if (!uploadDue) checkTimer(_logUploadTimer, uploadDue);
    if (uploadDue && _logUploadTimer.interval != 0) {
        _logUploadTimer.start = now();
        uploadLogFiles(false, false);
    }

    if (_forcedRun) {
        int64_t endUsec = now();
        DW_LOG_TRACE(DWLogCh::CLI_BRAIN,
                     "Brain finished forced periodic tasks: end " + DWInt64ToString(endUsec));
        DWData done("RUN_PERIODIC_TASKS_DONE");
        done.setHeader("success", "true");
        done.setInt64("starttime", _forcedRunStartUsec);
        done.setInt64("endtime", endUsec);
        std::string text = done.serialize();
        _sharedData->queuePushBack(CLISharedData::S_LOCALHOST_MANAGER_QUEUE, text);
        _sharedData->queuePushBack(CLISharedData::S_GUI_MANAGER_QUEUE, text);
        _forcedRun = false;
    }
}

int64_t CLIBrain::checkTimer(DWTimer& timer, bool& expired) {
    int64_t nowUsec = now();
    int64_t elapsed = timer.start == 0 ? 0 : nowUsec - timer.start;
    expired = timer.checkAndRestart(nowUsec);
    return elapsed;
}

void CLIBrain::saveStateChanges() {
    if (_persistentData == nullptr) return;
    std::lock_guard<std::mutex> guard(_saveMutex);
    _persistentData->saveChanges();
}

void CLIBrain::_runTimerWork(int index, int64_t elapsedUsec) {
    DW_LOG_TRACE(DWLogCh::CLI_BRAIN, std::string("Running the ") + S_TIMER_NAMES[index] + " tasks");
    ++_timerRuns[index];
    switch (index) {
        case 0:
            saveStateChanges();
            if (_globalData->test(CLIGlobalData::connectedToCn)) {
                acceptEULAs();
                sendRecentEULAs();
                checkIfUploadsAreUnpaused();
            }
            updateCPUAndMemory(elapsedUsec);
            break;
        case 1:
            run30SecondTasks();
            break;
        case 2:
            deleteKnownGoodFiles();
            purgeCache();
            removeObsoleteFiles();
            break;
        case 3:
            if (_persistentData != nullptr) {
                std::lock_guard<std::mutex> guard(_saveMutex);
                _persistentData->saveFull();
            }
            sendSearchesForCompleteFiles();
            // The rewrite's copy and text of every record are freed by now: their pages go back
            // rather than stay with the process (the first pass makes one right after start-up).
            malloc_trim(0);
            break;
        case 4:
            deleteAdminDownloads();
            if (_configuration->test(CLIConfig::SetLocalhostProxyException)) {
                DWRegistry::setLocalhostProxyException();
            }
            break;
        default:
            break;
    }
}

void CLIBrain::run30SecondTasks() {
    startFilesBlockedOnHTTP503();
    if (DWLog::isEnabled(DWLogCh::DW_SYSTEM_MONITOR, DWLog::INFO))
        DW_LOG_INFO(DWLogCh::DW_SYSTEM_MONITOR, DWSystemMonitor::getInstance().toString());
}

// ---- commands ----

// Each queue entry is a serialized DWData head:
//   UPLOADLOGFILES (any prefix, any case)   upload; forced when from ADMIN_CLI or CN_CLI
//   ...CN_CLI_RESENDLOGFILES (exact case)   forced upload that resends sent files
//   STATEMSG  cidURL: <file key>  Cookie: <cookie>
//   RUN_PERIODIC_TASKS                      every timer's work on the next pass
void CLIBrain::processCommandQueue() {
    std::string text;
    while (_sharedData->queuePopFront(CLISharedData::S_BRAIN_QUEUE, text)) {
        DWData command;
        if (DWData::deserialize(text, command, false) == 0) {
            // The text may carry a state cookie or credentials: masked like a request head.
            DW_LOG_WARN(DWLogCh::CLI_BRAIN,
                        "Malformed command, ignoring: " + DWHttpBroker::maskForLog(text));
            continue;
        }
        const std::string& start = command.getStartLine();
        if (DWEndsWithI(start, "UPLOADLOGFILES")) {
            uploadLogFiles(DWContainsI(start, "ADMIN_CLI") || DWContainsI(start, "CN_CLI"), false);
        } else if (DWEndsWith(start, DWControlPlaneProtocol::CnCliResendLogFiles::S_METHOD)) {
            uploadLogFiles(true, true);
        } else if (DWEqualsI(start, "STATEMSG")) {
            _handleStateMsg(command.getHeader("cidURL"), command.getHeader("Cookie"));
        } else if (DWEqualsI(start, "RUN_PERIODIC_TASKS")) {
            _forcedRun = true;
            _forcedRunStartUsec = now();
        } else {
            DW_LOG_WARN(DWLogCh::CLI_BRAIN, "Unrecognized command '" + start + "', ignoring.");
        }
    }
}

void CLIBrain::uploadLogFiles(bool force, bool resend) {
    if (!force && _configuration->test(CLIConfig::KeepLogFiles)) {
        DW_LOG_INFO(DWLogCh::CLI_BRAIN, "Not processing log files due to " +
                                            CLIConfig::KeepLogFiles.toString() + " set");
        return;
    }
    std::shared_ptr<DWLog::FileWriter> writer = DWLog::getFileWriter();
    if (writer) writer->reopen();
    ++_logUploadRequests;
    if (_logUploadManager) _logUploadManager->requestUpload(resend);
}

void CLIBrain::pruneAfterSizeRotation() {
    const std::shared_ptr<DWLog::FileWriter> writer = DWLog::getFileWriter();
    if (!writer) return;
    const uint64_t rotations = writer->getSizeRotations();
    if (rotations == _sizeRotationsPruned) return;
    _sizeRotationsPruned = rotations;
    if (_logUploadManager) _logUploadManager->requestPrune();
}

void CLIBrain::updateLogUploadPeriod() {
    int64_t seconds = _globalData->contains(CLIGlobalData::overrideLogFileUploadPeriodSec)
                          ? _globalData->calc64(CLIGlobalData::overrideLogFileUploadPeriodSec)
                          : _configuration->calc64(CLIConfig::LogfileUploadPeriod);
    // A negative period would make the timer due on every pass: it disables, as 0 does.
    if (seconds < 0) seconds = 0;
    // The number comes from a file: a period too long for microseconds saturates.
    const int64_t longest = INT64_MAX / 1000000;
    if (seconds > longest) seconds = longest;
    _logUploadTimer.interval = seconds * 1000000;
}

// ---- installation customer code ----

void CLIBrain::scheduleInstallationCustCodeBurnIn() {
    if (_globalData->contains(CLIGlobalData::installCustCode) &&
        _globalData->contains(CLIGlobalData::installTimeStampSec)) {
        return;
    }
    int64_t delaySec = _configuration->calc64(CLIConfig::InstallCustCodeBurnInDelaySec);
    if (delaySec > 0) _burnInTimer = std::make_unique<DWTimer>(now(), delaySec * 1000000);
}

void CLIBrain::burnInInstallationCustCode() {
    int64_t code = _configuration->calc64(CLIConfig::DefaultInstallationCustCode);
    DWAutoLock guard(*_globalData);
    if (!_globalData->contains(CLIGlobalData::installCustCode)) {
        if (code > 0) {
            _globalData->setInt64(CLIGlobalData::installCustCode, code);
        } else {
            DW_LOG_WARN(DWLogCh::CLI_BRAIN, "Default install customer code is " +
                                                DWInt64ToString(code) +
                                                ", which looks invalid. Ignoring.");
        }
    }
    _queueInstallMessage();
}

void CLIBrain::_queueInstallMessage() {
    CLIOnlineManager::queueInstallMessage(_globalData);
}

void CLIBrain::_setUserActivity(const std::string& text) {
    CLIOnlineManager::setUserActivity(_globalData, text, _clock);
}

// ---- legacy control panel ----

void CLIBrain::removeLegacyDashmere() {
    const std::string dashmerePath = DWGetSystemDirectory() + "/Driftwing.cpl";
    if (!DWFileExists(dashmerePath)) return;
    DW_LOG_WARN(DWLogCh::CLI_BRAIN, "Deleting legacy Driftwing control panel");
    DW_CHECK(DWLogCh::CLI_BRAIN, DWFileDelete(dashmerePath));
    DWRegistry::deleteRegistryKey(
        HKEY_LOCAL_MACHINE,
        "Software\\Microsoft\\Windows\\CurrentVersion\\Control Panel\\Extended "
        "Properties\\{305CA226-D286-468e-B848-2B2E8E697B74} 2",
        "%SystemRoot%\\system32\\Driftwing.cpl");
}
