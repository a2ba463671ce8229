// The per-file update pass of both download mechanisms: drives the run forward (verification,
// completion, sources, searches, statistics) and tells the manager whether to close the object.
// Periodic work is gated by timers and cheap record reads: the pass runs for every open file on
// every once-a-second pass of the manager.
#include <algorithm>
#include <initializer_list>
#include <string>

#include "CLIConfig.h"
#include "CLIContentHashChecker.h"
#include "CLIDownloadManager_File.h"
#include "CLIDownloadManager_Source.h"
#include "CLIDownloadVocabulary.h"
#include "CLIFecBlame.h"
#include "CLIFileAttributes.h"
#include "CLIFileHandle.h"
#include "CLIGlobalData.h"
#include "CLIHashBlockBlame.h"
#include "CLIIntegrityChecker.h"
#include "CLIIntegrityStandIns.h"
#include "CLIObjectFactory.h"
#include "CLIScheduler.h"
#include "DW.h"
#include "DWFile.h"
#include "DWLog.h"

namespace {

const DWLog::Channel& S_CH = DWLogCh::CLI_DOWNLOAD_MANAGER_FILE;
using FA = DWFileAttributes;
constexpr int64_t S_MEGABYTE = 1048576;

}  // namespace

// Returns true only if the switch took place, which onUpdateV2 passes on as a wish to close this
// object. After a failed switch the pass continues and the next one tries again; a file already in
// simple mode is left alone.
bool CLIDownloadManager::File::_switchIfSimpleRequested() {
    if (!m_fileAttr->test(FA::S_SIMPLE_DOWNLOAD_MECHANISM) || _simpleDownloadMode) return false;
    if (!switchToSimpleDownloadMode()) return false;
    DW_LOG_INFO(S_CH, "Switching to simple download mode for '" + _url + "'");
    return true;
}

// The order matters: reasons to close come first, then the work of the downloading state, then the
// sources. A file not yet open for download takes the shorter path at the end, where only the
// integrity source is updated.
bool CLIDownloadManager::File::onUpdateV2(int64_t uploadShare) {
    const bool connected = _globalData && _globalData->test(CLIGlobalData::connectedToCn);
    // Being offline ends the download unless the configuration allows offline downloads; with no
    // configuration it is not allowed.
    if (!connected && !(_config && _config->test(CLIConfig::EnableOfflineDownloads))) {
        DW_LOG_INFO(S_CH, "Going offline, so removing download for URL '" + _url + "'");
        return true;
    }
    if (_switchIfSimpleRequested()) return true;
    if (&m_fileAttr->getFileState() == &DWFileState::S_DOWNLOADING) _updateDownloadingV2();
    if (m_fileHandlePtr && m_fileHandlePtr->isOpenForDownload()) {
        // Budgets are set ahead of the source updates so that this pass's upload share is in place
        // when they run.
        _setThrottleBudgets(uploadShare);
        return _checkIfCloseRequired(_updateAllSources());
    }
    // Until the file opens the integrity source runs on its socket's events; one that waits with
    // no connection (for proxy credentials the user is asked for) needs this pass.
    if (_integritySource && _integritySource->update(true, true)) {
        DW_LOG_INFO(S_CH, "Source '" + _integritySource->getName() +
                              "' requested self-termination on general update.");
        closeSource(_integritySource, false);
    }
    // A delete does not wait for the origin's first answer, which it may never give.
    return _completePendingStateTransitions() || _closeIfDeleteRequested();
}

// Called only in the downloading state, possibly before the file is open, so each step checks for
// the scheduler or source it depends on.
void CLIDownloadManager::File::_updateDownloadingV2() {
    _recordMegabyteTimes();
    _searchIfNeeded();
    if (_integrityScheduler && !_integritySource) _addIntegritySource();
    if (_contigutronScheduler) {
        // While an integrity scheduler exists, new HTTP sources wait until its progress has caught
        // up with the content's. With integrity at 40 and content at 50 none are added; at 50 and
        // 50 they are, up to the target count.
        if (!_simpleDownloadMode && getHttpSourceCount() < getTargetHTTPCount() &&
            (!_integrityScheduler ||
             _integrityScheduler->getProgress() >= _contigutronScheduler->getProgress()))
            _addHTTPSources();
        if (_rescheduleTimer.checkAndRestart(_now())) _reschedule();
    }
    if (m_fileAttr->test(FA::S_STREAMED)) _updateCacheRequests();
    if (_dlstatTimer.checkAndRestart(_now())) _sendDLSTAT(true, "");
}

// Each stage relies on the one before: the file must be open, then waiting integrity data is
// settled, the scheduler created and a changed origin handled, and only then do progress and
// sources run. Unlike onUpdateV2, this pass has no setting that lets it continue offline.
bool CLIDownloadManager::File::onUpdate(int64_t uploadShare) {
    CLIFileAttributes& r = *m_fileAttr;
    if (!(_globalData && _globalData->test(CLIGlobalData::connectedToCn))) {
        DW_LOG_INFO(S_CH, "Going offline, so removing download for URL '" + _url + "'");
        return true;
    }
    if (!(m_fileHandlePtr && m_fileHandlePtr->isOpenForDownload())) {
        // A failed open closes the object, after giving pending state changes their chance. A
        // successful call may still leave the file unopened, which is why the same test is
        // repeated below.
        if (!_openFile(true)) {
            _completePendingStateTransitions();
            return true;
        }
        // A HEAD request for the size is under way.
        if (!(m_fileHandlePtr && m_fileHandlePtr->isOpenForDownload())) return false;
    }
    if (m_integrityFileDownloader && r.test(FA::S_COMPLETE_WAITING_FOR_DWMD)) {
        checkIntegrityFileDownload();
        // The checker is tested first because it is dereferenced in the call. If the integrity
        // data cannot be processed, _handleCompleteNoDwmd decides whether to close; otherwise the
        // waiting flag goes and the pass continues normally.
        if (!m_integrityChecker ||
            !m_integrityFileDownloader->processIntegrityFile(*m_integrityChecker))
            return _handleCompleteNoDwmd();
        r.remove(FA::S_COMPLETE_WAITING_FOR_DWMD);
    }
    const DWFileState& state = r.getFileState();
    // States are compared by address, which works because each is a single shared object. The
    // result is taken once and used for the rest of this pass.
    const bool downloading = &state == &DWFileState::S_DOWNLOADING;
    // Created here, before _handleDownloadProgress, which reschedules only if the scheduler
    // exists.
    if (!_contigutronScheduler && downloading) createContigutron();
    if (_contentChangedCount > 0) {
        DW_LOG_INFO(S_CH, "'" + _url + "' changed on origin server.  Destroying file.");
        // The recorded size, hashes and headers describe the old content, so they are dropped, but
        // only once the download has been finished into the waiting state. The object closes in
        // either case.
        if (_finishDownload(PauseReason::NONE, DWFileState::S_WAITING)) {
            for (const FA::Key* key : std::initializer_list<const FA::Key*>{
                     &FA::S_SIZE, &FA::S_HASH, &FA::S_METADATA_HASH, &FA::S_CONTENTTYPE,
                     &FA::S_CONTENT_DISPOSITION, &FA::S_LAST_MODIFIED})
                r.remove(*key);
            _resetVerification();
        }
        return true;
    }
    _setThrottleBudgets(uploadShare);
    if (downloading && _handleDownloadProgress()) return true;
    const size_t active = _updateAllSources();
    checkIntegrityFileDownload();
    return _checkIfCloseRequired(active);
}

// Returns how many sources remain, which the callers hand to _checkIfCloseRequired. Charged
// sources are closed first, so they are neither updated nor counted.
size_t CLIDownloadManager::File::_updateAllSources() {
    _closeChargedSources();
    size_t active = 0;
    int64_t rate = 0;
    for (auto it = _allSourcesList.begin(); it != _allSourcesList.end();) {
        // The iterator moves on before the update because closing the source may erase its
        // element. This needs a container, such as a linked list, whose other iterators survive an
        // erase.
        Source* source = *it++;  // the source may go now
        if (source->update(true, true)) {
            DW_LOG_INFO(S_CH, "Source '" + source->getName() +
                                  "' requested self-termination on general update.");
            closeSource(source, false);
            continue;
        }
        rate += source->getRecvSpeed();
        ++active;
    }
    // A source closed in this loop adds nothing to the rate, and with no sources left the record
    // gets 0 instead of keeping an old speed.
    m_fileAttr->setInt64(FA::S_DOWNLOADRATE, rate);
    return active;
}

// Returns true when the object should close. One of three paths is taken: complete without
// integrity hashes, complete and verified, or still in need of sources. The periodic statistics
// follow for a pass that has not returned.
bool CLIDownloadManager::File::_handleDownloadProgress() {
    CLIFileAttributes& r = *m_fileAttr;
    // Read once: other threads may change the record during the pass.
    const int64_t size = r.calc64(FA::S_SIZE);
    // Taken before verification, so bytes that arrive during this pass count toward completion
    // only in the next one.
    const int64_t progress = r.calc64(FA::S_PROGRESS);
    const bool verified = _attemptVerifyAllHashblocks();
    const bool open = m_fileHandlePtr && m_fileHandlePtr->isOpenForDownload();
    if (_contentHashChecker && open) _contentHashChecker->update(*m_fileHandlePtr);
    _recordMegabyteTimes();
    // A size of 0 must not match a progress of 0, or a download whose size is still unknown would
    // pass as complete.
    const bool complete = size != 0 && progress == size;
    // True only for a download that has an integrity downloader but no hashes to check against;
    // one without such a downloader must get through verification.
    const bool lacksDwmdHashes =
        m_integrityFileDownloader && !(m_integrityChecker && m_integrityChecker->hasHashes());
    // The flag is kept in the record so that the report goes out once, although a complete file
    // can come through here on several passes.
    if (complete && (verified || lacksDwmdHashes) && !r.test(FA::S_SENT_SR_DL_COMPLETE)) {
        _sendStateReport(4, "");
        r.setBool(FA::S_SENT_SR_DL_COMPLETE, true);
    }
    // With the content complete and the integrity download no longer busy, there is nothing left
    // to wait for. If _handleCompleteNoDwmd returns false, the pass goes on to the statistics.
    if (size > 0 && complete && lacksDwmdHashes && !_integrityDownloaderBusy()) {
        if (_handleCompleteNoDwmd()) return true;
    } else if (complete && verified) {
        // The check over the whole content follows the block checks and can still reject the file.
        // The object closes on failure; when _handleHashFailures returns false, the download is
        // first put back to waiting.
        if (_contentHashChecker && !_contentHashChecker->verify()) {
            if (!_handleHashFailures()) _finishDownload(PauseReason::NONE, DWFileState::S_WAITING);
            return true;
        }
        const bool reverify = _config && _config->cidTest(_cid, CLIConfig::ReverifyOnComplete);
        int64_t bad = 0;
        int64_t total = 0;
        std::string list;
        // Without the setting the re-verification is skipped altogether and the download counts as
        // good.
        const bool ok = !reverify || _reverifyAllHashblocks(bad, total, list);
        if (ok) {
            // A download written under a temporary ".part" name still has a move ahead of it; any
            // other is complete right away.
            const DWFileState& target =
                r.test(FA::S_USE_DOT_PART) ? DWFileState::S_MOVING : DWFileState::S_COMPLETE;
            if (!_finishDownload(PauseReason::NONE, target)) return true;
        } else {
            // The re-verification has put the scheduler back to the first bad block.
            DW_LOG_WARN(S_CH, "WARNING: Full hash block re-verification for '" + _url +
                                  "' failed (on complete) badBlocks: " + std::to_string(bad) +
                                  ", totalBlocks: " + std::to_string(total) +
                                  ", badBlockList: " + list + "opens: " + _getOpenFileHistory());
        }
    } else {
        // Also reached when all bytes are there but verification has not succeeded and integrity
        // hashes are still being fetched, so the search goes on in that case too.
        _searchIfNeeded();
        if (getHttpSourceCount() < getTargetHTTPCount()) _addHTTPSources();
        if (_contigutronScheduler && _rescheduleTimer.checkAndRestart(_now())) _reschedule();
    }
    // The state is read again because _finishDownload may have changed it above; a download that
    // has just finished sends no periodic report here.
    if (&r.getFileState() == &DWFileState::S_DOWNLOADING && _dlstatTimer.checkAndRestart(_now()))
        _sendDLSTAT(true, "");
    return false;
}

void CLIDownloadManager::File::_searchIfNeeded() {
    // HTTP sources are left out: the target concerns peers alone.
    const int32_t have = static_cast<int32_t>(_dwpSourceList.size() + _driftwingSourceList.size() +
                                              _veveduSourceList.size());
    const int32_t target = getMaxPeerSources();
    if (m_fileAttr->test(FA::S_ORIGIN_ONLY) || have >= target) {
        // A search for metadata only.
        if (m_integrityFileDownloader && !m_integrityFileDownloader->hasMetadataHash())
            _searchAgain(0, false);
        return;
    }
    // Only the shortfall is asked for: with a target of 20 and 15 peers connected, wanted is 5.
    _searchAgain(target - have, false);
}

// A wanted of 0 means a search for metadata alone. The force argument bypasses only the timer
// check here and is passed on to the manager; the refusals before it apply to forced searches as
// well.
void CLIDownloadManager::File::_searchAgain(int wanted, bool force) {
    CLIFileAttributes& r = *m_fileAttr;
    if (!(_globalData && _globalData->test(CLIGlobalData::connectedToCn))) {
        DW_LOG_INFO(S_CH, "Not performing search, because we are offline");
        return;
    }
    const std::string head = "Not issuing a search for '" + _url;
    if (_simpleDownloadMode) {
        DW_LOG_INFO(S_CH, head + "' because it is in simple download mode.");
        return;
    }
    if (r.test(FA::S_RESTREAMING)) {
        DW_LOG_INFO(S_CH, head + "' because it is re-streaming.");
        return;
    }
    if (r.test(FA::S_STREAMED) && r.calc64(FA::S_FAILED_BYTES) > 0) {
        DW_LOG_INFO(S_CH, head + "' because it is streaming and had hash failures.");
        return;
    }
    if (r.test(FA::S_NEW_DOWNLOAD_MECHANISM)) {
        // This also stops metadata searches: an origin-only download of the new mechanism ends
        // here even with a wanted of 0.
        if (!r.test(FA::S_GOT_SETTINGS) || r.test(FA::S_ORIGIN_ONLY)) {
            DW_LOG_INFO(S_CH, head +
                                  "', because we are downloading only from the origin in new "
                                  "download mode or the settings are unknown");
            return;
        }
        // The checker must exist by now, since it is dereferenced just below whenever vevedu is
        // off.
        DW_ASSERT(S_CH, m_integrityChecker != NULL);
        const bool vevedu = _config && _config->test(CLIConfig::EnableVevedu);
        // Without vevedu, peers are searched for only once at least one hash block can be checked.
        if (!vevedu && !m_integrityChecker->isAnyHashBlockVerifiable()) {
            DW_LOG_INFO(S_CH, head + "', because no hashblocks are verifiable.");
            return;
        }
        if (vevedu && _config->test(CLIConfig::VeveduSeeder)) {
            DW_LOG_INFO(S_CH, head + "', because we're a vevedu' seeder only.");
            return;
        }
    }
    // This test comes before the pool is touched, so an unforced call takes pooled connections
    // only when a search is due.
    if (!force && !_searchTimer.isExpired(_now())) return;
    // Connections already at hand are used before the network is asked, and they stay in use even
    // if the manager then refuses the search.
    const int32_t reused =
        reusePooledConnections(r.getString(FA::S_INTEGRITY_MASTER_VERSION), wanted);
    if (reused > 0)
        DW_LOG_INFO(S_CH, "Reused " + std::to_string(reused) + " connections for '" + _url + "'");
    if (!_manager || !_manager->isTimeToSearch(_searchTimer, force, m_fileAttr)) return;
    const std::string seconds = std::to_string(_searchTimer.interval / 1000000);
    if (wanted < 1)
        DW_LOG_INFO(S_CH, "Searching for metadata for download '" + _url + "'; will re-search in " +
                              seconds + "s.");
    else
        DW_LOG_INFO(S_CH, "Searching for " + std::to_string(wanted - reused) + " sources (have " +
                              std::to_string(_driftwingSourceList.size()) + ", " +
                              std::to_string(_numDLPeers) + " ready, target is " +
                              std::to_string(getMaxPeerSources()) + ") to download '" + _url +
                              "'; will re-search in " + seconds + "s.");
    // Wanting 5 and reusing 2 searches for 3; reusing all 5 searches for none. The separate test
    // for 0 is needed because a metadata search has wanted equal to a reused count of 0 and would
    // otherwise be skipped.
    if (wanted == 0 || wanted != reused) sendSearch(_manager, wanted - reused, false, m_fileAttr);
}

// Keeps, for three byte counters, the average milliseconds taken by each megabyte crossed. One
// clock reading serves all three, so their samples from a pass share the same end time.
void CLIDownloadManager::File::_recordMegabyteTimes() {
    CLIFileAttributes& r = *m_fileAttr;
    const int64_t now = _now();
    const std::pair<const FA::Key*, MegabyteSampler*> counters[] = {
        {&FA::S_PROGRESS, &_progressSampler},
        {&FA::S_UNIQUERECV, &_uniqueRecvSampler},
        {&FA::S_TOTALRECV, &_totalRecvSampler}};
    for (const auto& [key, sampler] : counters) {
        const int64_t value = r.calc64(*key);
        if (value < sampler->lastMark + S_MEGABYTE) continue;
        // From a mark at 1 MB, a value of 3.5 MB crosses two boundaries, so k is 2; if 4,000,000
        // microseconds have passed, two samples of 2000 ms are added. The lower bound of 1
        // protects the division.
        const int64_t k = std::max<int64_t>(1, value / S_MEGABYTE - sampler->lastMark / S_MEGABYTE);
        const int64_t each = (now - sampler->markTime) / k / 1000;
        sampler->samples.insert(sampler->samples.end(), static_cast<size_t>(k), each);
        // The mark is rounded down to a whole megabyte, so in that example it becomes 3 MB and the
        // remaining half counts toward the next sample.
        sampler->lastMark = value / S_MEGABYTE * S_MEGABYTE;
        sampler->markTime = now;
    }
}

void CLIDownloadManager::File::_setThrottleBudgets(int64_t uploadShare) {
    CLIFileAttributes& r = *m_fileAttr;
    // Testing the level first avoids building the message on each pass when tracing is off.
    if (DWLog::isEnabled(S_CH, DWLog::TRACE))
        DW_LOG_TRACE(S_CH, "Updating '" + _url + "' in state '" + r.getFileState().getName() +
                               "' (" + std::to_string(_now() / 1000 % 1000) + ")");
    const int64_t maxUp = r.calc64(FA::S_MAXUPLOADRATE);
    const int64_t maxDown = r.calc64(FA::S_MAXDOWNLOADRATE);
    // A limit of 0 or less becomes -1, meaning unlimited. A positive one is raised to the
    // configured minimum: without a configuration 200 becomes 1000, while 5000 stays.
    _sendSpeedBudget =
        maxUp <= 0
            ? -1
            : std::max(maxUp, _config ? _config->calc64(CLIConfig::MinMaxUploadSpeed) : 1000);
    _recvSpeedBudget =
        maxDown <= 0
            ? -1
            : std::max(maxDown, _config ? _config->calc64(CLIConfig::MinMaxDownloadSpeed) : 1000);
    if (_manager && _manager->useNetworkBudgets()) {
        // Unlimited is handled apart because the minimum of -1 and the share would be -1 and lift
        // the cap. A budget of 5000 with a share of 3000 gives 3000. The receive budget is not
        // shared out.
        _sendSpeedBudget =
            _sendSpeedBudget == -1 ? uploadShare : std::min(_sendSpeedBudget, uploadShare);
        DW_LOG_TRACE(S_CH,
                     "Set " + _url + " _sendSpeedBudget = " + std::to_string(_sendSpeedBudget) +
                         " Bytes per sec, _recvSpeedBudget = " + std::to_string(_recvSpeedBudget) +
                         " Bytes per sec.");
    }
}

// Three outcomes: a complete file is left untouched, a restream loses only its verification state,
// and any other download loses its bytes together with the integrity file.
void CLIDownloadManager::File::_prepareForRedownload() {
    CLIFileAttributes& r = *m_fileAttr;
    if (&r.getFileState() == &DWFileState::S_COMPLETE) return;
    // A restream keeps the complete file until the origin's answer replaces it: a restream that
    // fails gives the record back as it was.
    if (r.hasPreRestreamingState()) {
        DW_LOG_INFO(S_CH, "Restreaming '" + _url + "': its complete file stays until replaced.");
        _resetVerification();
        return;
    }
    _forgetDownloadedBytes();
    if (m_integrityFileDownloader) DWFileDelete(m_integrityFileDownloader->getIntegrityFilePath());
}

// Puts the counters, blame records, size and file length back to the start together, because they
// describe the same bytes; leaving one behind would credit the new run with data it does not have.
void CLIDownloadManager::File::_forgetDownloadedBytes() {
    CLIFileAttributes& r = *m_fileAttr;
    for (const FA::Key* key : std::initializer_list<const FA::Key*>{
             &FA::S_PROGRESS, &FA::S_SERVABLE_PROGRESS, &FA::S_UNIQUERECV, &FA::S_TOTALRECV,
             &FA::S_PEERRECV, &FA::S_VERIFIED_BYTES, &FA::S_HASHLESS_BYTES})
        r.setInt64(*key, 0);
    // What was servable and who wrote which bytes went with the bytes.
    _servableHigh = -1;
    _failedHashBlocks.clear();
    if (_blame) _blame->clear();
    if (_fecBlame) _fecBlame->clear();
    // Without a size and an origin validator _canResumeSimple refuses, so the next run cannot take
    // the emptied file for a partial copy.
    r.remove(FA::S_SIZE);
    r.remove(FA::S_ORIGIN_VALIDATOR);
    // A new size gets its space reserved again.
    _reservedFor = nullptr;
    _writtenUnreserved = 0;
    const std::string path = r.getString(FA::S_PATH);
    // The file is emptied rather than deleted. A failure to do so is only logged, and the record
    // is reset all the same.
    if (!path.empty()) {
        if (!DWFileSetLength(path, 0))
            DW_LOG_INFO(S_CH, "Unable to set 0 length size for '" + path + "'");
        if (!DWFileSetHidden(path, true))
            DW_LOG_INFO(S_CH, "Unable to set file as hidden for '" + path + "'");
        r.setInt64(FA::S_LAST_MTIME, 0);
    }
    _resetVerification();
}

// A true result has a side effect: the servable progress is set back to 0. A false one changes
// nothing, so discarding the old bytes is left to the caller.
bool CLIDownloadManager::File::_canResumeSimple() {
    CLIFileAttributes& r = *m_fileAttr;
    // A restream keeps its complete copy aside: its own rules decide. A Content-MD5 to check
    // must come with the whole body, which a range answer is not.
    if (r.hasPreRestreamingState() || r.test(FA::S_RESTREAMING) ||
        r.calc64(FA::S_CHECK_CONTENT_HASH_TYPE) == 1)
        return false;
    const int64_t size = r.calc64(FA::S_SIZE);
    const int64_t progress = r.calc64(FA::S_PROGRESS);
    const std::string path = r.getString(FA::S_PATH);
    // Called while the object is built, before _url is set.
    const std::string url = r.getString(FA::S_URL);
    // Resuming needs a validator to compare with the origin's copy and a progress strictly between
    // 0 and the size; at either end there is nothing to continue.
    if (r.getString(FA::S_ORIGIN_VALIDATOR).empty() || size <= 0 || progress <= 0 ||
        progress >= size || path.empty())
        return false;
    // Progress counts only bytes written: a shorter file lost some of them (or is another).
    const int64_t onDisk = static_cast<int64_t>(DWFileSize(path));
    // With 5000 bytes counted, a file of 4096 is refused. A longer file passes, since its length
    // can include space reserved ahead of the writes.
    if (onDisk < progress) {
        DW_LOG_INFO(S_CH, "Not resuming '" + url + "': its file holds " + std::to_string(onDisk) +
                              " bytes of the " + std::to_string(progress) + " counted.");
        return false;
    }
    DW_LOG_INFO(S_CH, "Resuming '" + url + "' in simple download mode at byte " +
                          std::to_string(progress) + " of " + std::to_string(size) + ".");
    // Nothing of the copy is served until the origin says it is still the one it sends.
    r.setInt64(FA::S_SERVABLE_PROGRESS, 0);
    _servableHigh = -1;
    return true;
}

// Touches neither the file nor its counters, which is why a restream can call it and still keep
// its complete copy.
void CLIDownloadManager::File::_resetVerification() {
    if (m_integrityChecker) m_integrityChecker->clearVerificationState();
    if (_contentHashChecker) _contentHashChecker->reset();
}
