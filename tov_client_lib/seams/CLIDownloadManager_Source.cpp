#include "CLIDownloadManager_Source.h"

#include <algorithm>
#include <string>

#include "CLIGlobalData.h"
#include "DW.h"
#include "DWJsonLocking.h"
#include "DWLog.h"
#include "DWStrUtils.h"

CLISourceFile::~CLISourceFile() = default;

CLIDownloadManager::Source::Source(CLIGlobalData* globalData, CLISourceFile* file,
                                   DWJsonLockingData* configuration, int32_t initialSpeed,
                                   const boost::shared_ptr<CLIFileAttributes>& record,
                                   DWClock clock)
    : _globalData(globalData),
      m_fileAttr(record),
      _configuration(configuration),
      _file(file),
      _initialSpeed(initialSpeed),
      _clock(clock ? std::move(clock) : DWSystemClock()) {
    DW_ASSERT(DWLogCh::CLI_DOWNLOAD_MANAGER_SOURCE, file);
    DW_ASSERT(DWLogCh::CLI_DOWNLOAD_MANAGER_SOURCE, m_fileAttr);
    _activityTimer = DWTimer(_now(), S_DEFAULT_TIMEOUT_USEC);
    _timeoutStart = _activityTimer.start;
    _lastUpdateTime = _activityTimer.start;
}

CLIDownloadManager::Source::~Source() {
    if (_bytesSent > 0 && _globalData)
        _globalData->increment(CLIGlobalData::lifetimeUploadBytes, _bytesSent);
    if (_sourceState) {
        _file->closeSchedulerSourceState(_sourceState);
        _sourceState = nullptr;
    }
    m_fileAttr.reset();
}

int64_t CLIDownloadManager::Source::_configInt(const std::string& key, int64_t fallback) const {
    return _configuration && _configuration->contains(key) ? _configuration->calc64(key) : fallback;
}

int32_t CLIDownloadManager::Source::getRecvSpeed() const {
    return _sourceState ? static_cast<int32_t>(_sourceState->getSpeedMeter().getRate()) : 0;
}

void CLIDownloadManager::Source::recordTransfer(const std::string& label, int64_t firstCount,
                                                int64_t secondCount, bool firstFlag,
                                                bool secondFlag) {
    const int64_t now = _now();
    const int64_t received = _sourceState ? _sourceState->getFileBytesRecv() : 0;
    const int64_t opened = _sourceState ? _sourceState->getStartTime() : now;
    _file->recordTransfer(label, received, secondCount, firstCount, now - opened, _transferStatus,
                          firstFlag, secondFlag);
    _transferStatus = TransferStatus::S_NONE;
    if (received > 0 && _globalData)
        _globalData->increment(CLIGlobalData::lifetimeDownloadBytes, received);
}

void CLIDownloadManager::Source::_updateBudget() {
    const int64_t now = _now();
    const int64_t elapsed = std::min(now - _lastBudgetUpdate, S_MAX_REFILL_USEC);
    // A clock set back gives a negative elapsed: nothing until it passes the last refill again.
    if (elapsed <= S_MIN_REFILL_USEC) return;
    _lastBudgetUpdate = now;
    if (isDownloading())
        _refill(_file->getRecvSpeedBudget(), _file->getNumDLPeers() + _file->getHttpSourceCount(),
                elapsed, _recvBudget, "': target download speed ", "Invalid _recvBudget = ");
    if (isUploading())
        _refill(_file->getSendSpeedBudget(), _file->getNumULPeers(), elapsed, _sendBudget,
                "': target upload speed ", "Invalid _sendBudget = ");
}

void CLIDownloadManager::Source::_refill(int64_t speedLimit, int64_t transfers, int64_t elapsed,
                                         int64_t& budget, const char* direction,
                                         const char* invalidText) {
    if (speedLimit < 0) {
        budget = S_BUDGET_UNLIMITED;
        return;
    }
    const int64_t share = speedLimit / std::max<int64_t>(transfers, 1);
    const int64_t old = budget;
    // Multiplied before dividing: share is at most a 64-bit rate and elapsed at most 2 s, so the
    // product stays far inside 64 bits for any real link.
    budget = std::min(budget + share * elapsed / 1000000, 2 * share);
    DW_LOG_TRACE(DWLogCh::CLI_DOWNLOAD_MANAGER_SOURCE,
                 "Throttling source '" + getName() + direction + DWFormatByteSize(share) +
                     "ps, budget=" + std::to_string(budget) + "B (old=" + std::to_string(old) +
                     "B), elapsed=" + std::to_string(elapsed / 1000) + "ms.");
    if (budget < 0 && budget != S_BUDGET_UNLIMITED) {
        DW_LOG_WARN(DWLogCh::CLI_DOWNLOAD_MANAGER_SOURCE,
                    invalidText + std::to_string(budget) + ", reset to 0.");
        budget = 0;
    }
}
