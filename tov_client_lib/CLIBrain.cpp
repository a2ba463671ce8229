#include "CLIBrain.h"

#include "CLIConfig.h"
#include "CLISharedData.h"
#include "DW.h"
#include "DWData.h"
#include "DWLog.h"
#include "DWStrUtils.h"

namespace {
int64_t wallClock() {
    return DWTime::getEpochTimeUsec();
}
}  // namespace

CLIBrain::CLIBrain(CLISharedData* sharedData, CLIGlobalData* globalData,
                   CLIConfig* configuration, CLIPersistentData* persistentData,
                   CLIFileCollection* fileCollection, CLIProxyManager* proxyManager)
    : _sharedData(sharedData),
      _globalData(globalData),
      _clock(wallClock),
      _autoPause(sharedData, fileCollection, _clock),
      _deleteFile(fileCollection),
      _sendStateReport(globalData, configuration, proxyManager),
      _configuration(configuration),
      _persistentData(persistentData),
      _fileCollection(fileCollection) {}

CLIBrain::~CLIBrain() {
    // The hooks use the members below; the base's own join comes too late for them.
    stop(true);
}

void CLIBrain::test() {
    DWThreadObject::test();
}

void CLIBrain::setClock(const Clock& clock) {
    _clock = clock ? clock : Clock(wallClock);
}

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
}

int64_t CLIBrain::onThreadLoop() {
    runPeriodicTasks();
    if (_burnInTimer && _burnInTimer->isExpired(now())) {
        burnInInstallationCustCode();
        _burnInTimer.reset();
    }
    return S_LOOP_PERIOD_USEC;
}

void CLIBrain::onThreadShutdown() {}

void CLIBrain::runPeriodicTasks() {}
void CLIBrain::processCommandQueue() {}
void CLIBrain::uploadLogFiles(bool, bool) {}
void CLIBrain::updateLogUploadPeriod() {}
void CLIBrain::scheduleInstallationCustCodeBurnIn() {}
void CLIBrain::burnInInstallationCustCode() {}
void CLIBrain::verifyGlobalFileList() {}
void CLIBrain::removeLegacyDashmere() {}
void CLIBrain::startFilesBlockedOnHTTP503() {}
void CLIBrain::sendSearchesForCompleteFiles() {}
void CLIBrain::deleteAdminDownloads() {}
void CLIBrain::markFileForDeletion(const FilePtr&, bool) {}
void CLIBrain::scheduleAutoPause(const FilePtr&) {}

int64_t CLIBrain::checkTimer(DWTimer& timer, bool& expired) {
    int64_t nowUsec = now();
    int64_t elapsed = timer.start == 0 ? 0 : nowUsec - timer.start;
    expired = timer.checkAndRestart(nowUsec);
    return elapsed;
}

void CLIBrain::_runTimerWork(int, int64_t) {}
void CLIBrain::_requestLogUpload(bool) {
    ++_logUploadRequests;
}

// ---- AutoPause ----

CLIBrain::AutoPause::AutoPause(CLISharedData* sharedData, CLIFileCollection* fileCollection,
                               const Clock& clock)
    : _sharedData(sharedData), _fileCollection(fileCollection), _clock(clock) {}
CLIBrain::AutoPause::~AutoPause() = default;
void CLIBrain::AutoPause::setPauseTime(const FilePtr&, int64_t) {}
void CLIBrain::AutoPause::autoPauseFiles() {}
size_t CLIBrain::AutoPause::size() {
    DW_SYNCHRONIZED_METHOD();
    return _pauseTimes.size();
}
bool CLIBrain::AutoPause::hasEntry(const std::string& fileKey) {
    DW_SYNCHRONIZED_METHOD();
    return _pauseTimes.count(fileKey) != 0;
}

// ---- DeleteFile ----

CLIBrain::DeleteFile::DeleteFile(CLIFileCollection* fileCollection)
    : _fileCollection(fileCollection) {}
CLIBrain::DeleteFile::~DeleteFile() = default;
void CLIBrain::DeleteFile::setDeleteFlag(const FilePtr&, bool) {}
void CLIBrain::DeleteFile::deleteMarkedFiles() {}
size_t CLIBrain::DeleteFile::size() {
    DW_SYNCHRONIZED_METHOD();
    return _queue.size();
}

// ---- SendStateReport ----

CLIBrain::SendStateReport::SendStateReport(CLIGlobalData* globalData, CLIConfig* configuration,
                                           CLIProxyManager* proxyManager)
    : _globalData(globalData), _configuration(configuration), _proxyManager(proxyManager) {}
CLIBrain::SendStateReport::~SendStateReport() = default;
void CLIBrain::SendStateReport::addStateMsg(const FilePtr&, const std::string&) {}
void CLIBrain::SendStateReport::sendPendingStateMsgs() {}

// ---- SystemCpuMonitor ----

CLIBrain::SystemCpuMonitor::SystemCpuMonitor() = default;
void CLIBrain::SystemCpuMonitor::update() {}
double CLIBrain::SystemCpuMonitor::getCpuPercent() {
    return _cpuPercent;
}
