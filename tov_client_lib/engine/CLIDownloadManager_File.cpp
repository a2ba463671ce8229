/*
 * Builds up, checks and tears down the engine's object for one download. The constructor reads the
 * download's attribute record to choose the integrity method, decide on a redownload and set the
 * rate limits; the record outlasts the object and carries identifiers, flags and file times to the
 * next one. The destructor settles the state first, then closes sources, schedulers and the file,
 * and only then moves the finished file and notes its modification time. That order matters, as
 * later steps use what earlier ones leave behind.
 */
#include "CLIDownloadManager_File.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>

#include "CLIConfig.h"
#include "CLIContentHashChecker.h"
#include "CLIDownloadErrors.h"
#include "CLIDownloadManager_Source.h"
#include "CLIDownloadVocabulary.h"
#include "CLIFecBlame.h"
#include "CLIFecLogger.h"
#include "CLIFileAttributes.h"
#include "CLIFileHandle.h"
#include "CLIFileStateGuard.h"
#include "CLIGlobalData.h"
#include "CLIHashBlockBlame.h"
#include "CLIIntegrityChecker.h"
#include "CLIIntegrityStandIns.h"
#include "CLIObjectFactory.h"
#include "CLIScheduler.h"
#include "DW.h"
#include "DWFile.h"
#include "DWHashAlgorithm.h"
#include "DWHttpBroker.h"
#include "DWLog.h"
#include "DWNet.h"
#include "DWStrUtils.h"
#include "FECController.h"

namespace {

const DWLog::Channel& S_CH = DWLogCh::CLI_DOWNLOAD_MANAGER_FILE;
using FA = DWFileAttributes;

}  // namespace

// The record must not be null: its peer charges are read in the initialiser list, before the body
// runs. The manager, configuration and global data may be null; fallbacks are then used and no
// integrity objects are created.
CLIDownloadManager::File::File(CLIConfig* configuration, CLISharedData* sharedData,
                               CLIGlobalData* globalData, CLIDownloadManager* manager,
                               const boost::shared_ptr<CLIFileAttributes>& record)
    : _sharedData(sharedData),
      _globalData(globalData),
      _config(configuration),
      _manager(manager),
      m_fileAttr(record),
      _chargedPeers(record->getPeerCharges().charged),
      _refusedPeers(record->getPeerCharges().refused) {
    DW_ASSERT(S_CH, m_fileAttr);
    CLIFileAttributes& r = *m_fileAttr;
    const int64_t now = _now();
    _progressSampler.markTime = _uniqueRecvSampler.markTime = _totalRecvSampler.markTime = now;
    _searchTimer =
        DWTimer(0, _config ? _config->calc64(CLIConfig::DefaultResearchDuration) : 5000000);

    // Integrity set-up.
    _simpleDownloadMode = r.test(FA::S_SIMPLE_DOWNLOAD_MECHANISM);
    bool redownload = false;
    CLIObjectFactory* factory = _manager ? &_manager->getFactory() : nullptr;
    // Three ways to check the content. A simple download gets no integrity checker and must start
    // again if it cannot resume. The new mechanism takes the hash block size from the record. The
    // old one forces a fixed block size, writes it back to the record and also needs a separate
    // integrity file.
    if (_simpleDownloadMode) {
        redownload = !_canResumeSimple();
    } else if (r.test(FA::S_NEW_DOWNLOAD_MECHANISM)) {
        m_hashBlockSize = r.calc64(FA::S_HASH_BLOCK_SIZE);
        if (factory) m_integrityChecker = factory->createIntegrityChecker(m_fileAttr, 0);
    } else {
        m_hashBlockSize = S_OLD_HASH_BLOCK_SIZE;
        r.setInt64(FA::S_HASH_BLOCK_SIZE, S_OLD_HASH_BLOCK_SIZE);
        if (factory)
            m_integrityChecker = factory->createIntegrityChecker(m_fileAttr, S_OLD_HASH_BLOCK_SIZE);
        if (factory)
            m_integrityFileDownloader =
                factory->createIntegrityFileDownloader(this, m_fileAttr, S_OLD_HASH_BLOCK_SIZE);
    }
    // Hash blocks are proved on the manager's workers, the proofs delivered on its thread.
    if (m_integrityChecker && _manager && _manager->getHashProver())
        m_integrityChecker->proveAside(_manager->getHashProver(), [this] { _onHashProof(); });
    // A content hash failure left in the record by an earlier object forces one new download; the
    // flag is cleared so that the next object does not start over again. Without the flag the
    // count of failures is dropped, so it lasts only across failures in a row.
    if (r.test(FA::S_CONTENT_HASH_FAILURE)) {
        redownload = true;
        r.getData()->setBool(FA::S_CONTENT_HASH_FAILURE.getName(), false);
    } else {
        r.remove(FA::S_CONTENT_HASH_FAILED_TIMES);
    }
    // The checker is given a plain pointer to the integrity checker, which is null for a simple
    // download, so it must be destroyed before its target; the destructor keeps to that.
    if (r.calc64(FA::S_CHECK_CONTENT_HASH_TYPE) > 0)
        _contentHashChecker =
            std::make_unique<CLIContentHashChecker>(m_integrityChecker.get(), m_fileAttr);
    // Both reasons for starting again, a simple download that cannot resume and a failed content
    // hash, meet here, so the preparation runs once even if both hold.
    if (redownload) _prepareForRedownload();

    // An existing identifier is kept, so a later object on the same record goes on using it.
    if (r.getString(FA::S_SRID).empty()) {
        std::string srid;
        for (int i = 0; i < 10; ++i) {
            // Made unsigned before the remainder, so the result is 0 to 35; a negative one would
            // fall outside both ranges. 0 gives 'A', 25 gives 'Z', 26 gives '0' and 35 gives '9'.
            const int v = static_cast<int>(static_cast<uint32_t>(DWRandom()) % 36);
            srid += static_cast<char>(v < 26 ? 'A' + v : '0' + (v - 26));
        }
        r.setString(FA::S_SRID, srid);
    }
    _cid = static_cast<int32_t>(r.calc64(FA::S_CID));
    _url = r.getString(FA::S_URL);
    _setMaxPeerUploadRatio();

    const int64_t delayHttp = r.calc64(FA::S_DELAY_HTTP);
    // The record holds seconds and the clock runs in microseconds: a delay of 5 becomes 5000000.
    if (delayHttp > 0) _delayHttpAlarm = DWTimer(now, delayHttp * 1000000);
    r.setInt64(FA::S_CACHE_TIMESTAMP, now / 1000000);

    const DWFileState& state = r.getFileState();
    if (&state == &DWFileState::S_UNKNOWN)
        DW_LOG_WARN(S_CH, "Downloader for '" + _url + "' being created in unexpected state '" +
                              state.toString() + "', ignoring.");
    _disableServableProgress = _config && _config->test(CLIConfig::DisableServableProgress);

    const int64_t size = r.calc64(FA::S_SIZE);
    const int64_t progress = r.calc64(FA::S_PROGRESS);
    DW_CHECK(S_CH, progress <= size);
    // Unfinished progress is expected to stop on a block boundary. A complete file is exempt,
    // since its last block may be shorter. A mismatch is logged and nothing is corrected.
    if (progress != size && progress % S_BLOCK_SIZE != 0)
        DW_LOG_WARN(S_CH, "Progress not a multiple of blocksize: " + std::to_string(progress));
    _sampleForBadSourceFinder(now);
    // An integrity file is fetched only if processing what is already there does not succeed. The
    // downloader exists for the old mechanism alone, so the other two skip this.
    if (m_integrityFileDownloader && m_integrityChecker &&
        !r.getString(FA::S_METADATA_HASH).empty() &&
        !m_integrityFileDownloader->processIntegrityFile(*m_integrityChecker))
        m_integrityFileDownloader->download();

    const int64_t maxUp = r.calc64(FA::S_MAXUPLOADRATE);
    // A positive limit is raised to the configured minimum, so a tiny value cannot stall the
    // transfer: without a configuration, 500 becomes 1000. Zero or less leaves the budget
    // untouched. The download limit below works the same way.
    if (maxUp > 0)
        _sendSpeedBudget =
            std::max(maxUp, _config ? _config->calc64(CLIConfig::MinMaxUploadSpeed) : 1000);
    const int64_t maxDown = r.calc64(FA::S_MAXDOWNLOADRATE);
    if (maxDown > 0)
        _recvSpeedBudget =
            std::max(maxDown, _config ? _config->calc64(CLIConfig::MinMaxDownloadSpeed) : 1000);
}

// A sample of downloads gets a trusted direct copy to compare written ranges with: those whose
// customer's BSFFrequency divides the current second.
void CLIDownloadManager::File::_sampleForBadSourceFinder(int64_t nowUsec) {
    const std::string path = m_fileAttr->getString(FA::S_PATH);
    const int64_t frequency = _config ? _config->cidCalc64(_cid, CLIConfig::BSFFrequency) : 0;
    // The zero test has to come before the remainder, or a switched-off frequency would divide by
    // zero. With a frequency of 60 a download created in second 120 is sampled and one in second
    // 121 is not.
    if (!_manager || path.empty() || _badSourceFinder || frequency == 0 ||
        (nowUsec / 1000000) % frequency != 0)
        return;
    _badSourceFinder = _manager->getFactory().createBadSourceFinder(path, _url);
    // A finder whose direct copy failed has nothing to compare with, so it is dropped and the
    // download goes on without one.
    if (_badSourceFinder && !_badSourceFinder->downloadDirect()) {
        DW_LOG_INFO(S_CH,
                    "Failed at direct download for bad source finder for file '" + _url + "'");
        _badSourceFinder.reset();
    }
}

// The first positive ratio wins: the file's own, then the user's setting, then the
// configuration's. With 0, 3 and 5 the result is 3, and the flag records that it came from the
// user setting. If none is positive the ratio ends up as 0 with an empty scope in the log.
void CLIDownloadManager::File::_setMaxPeerUploadRatio() {
    _peerRatioFromUserSetting = false;
    std::string scope;
    int64_t ratio = m_fileAttr->calc64(FA::S_PEERRATIO);
    if (ratio > 0) {
        scope = "file";
    } else {
        ratio = _globalData ? _globalData->calc64(CLIGlobalData::userSettingPeerRatio) : 0;
        if (ratio > 0) {
            scope = "user";
            _peerRatioFromUserSetting = true;
        } else {
            ratio = _config ? _config->calc64(CLIConfig::MaxUploadRatio) : 0;
            if (ratio > 0) scope = "global";
        }
    }
    _maxPeerUploadRatio = ratio;
    DW_LOG_TRACE(S_CH, "Set max peer UL/DL " + scope + " ratio to " + std::to_string(ratio));
}

// Takes the time from the manager's factory, so that timers here agree with the manager's clock;
// the system time serves when there is no manager.
int64_t CLIDownloadManager::File::_now() const {
    return _manager ? _manager->getFactory().now() : DWTime::getEpochTimeUsec();
}

// Having no manager counts as stopping, so the destructor then ends an active download as
// disconnected, not paused.
bool CLIDownloadManager::File::_managerStopping() const {
    return !_manager || _manager->isStopRequested();
}

CLIDownloadManager::File::~File() {
    CLIFileAttributes& r = *m_fileAttr;
    const DWFileState& state = r.getFileState();
    // A download still active here must not leave that state in the record. While connected and
    // running it becomes paused, with a warning unless it is being deleted or its last-modified
    // value was found invalid; otherwise it becomes disconnected.
    if (&state == &DWFileState::S_DOWNLOADING) {
        const bool connected = _globalData && _globalData->test(CLIGlobalData::connectedToCn);
        if (connected && !_managerStopping()) {
            if (!r.test(FA::S_DELETE) && r.getString(FA::S_INVALID_LAST_MODIFIED).empty())
                DW_LOG_WARN(S_CH, "File '" + _url + "' shouldn't be in the '" + state.toString() +
                                      "' state on destruction when connected to the CN.");
            _finishDownload(PauseReason::UNKNOWN, DWFileState::S_PAUSED);
        } else {
            _finishDownload(PauseReason::DISCONNECTED, DWFileState::S_DISCONNECTED);
        }
    }
    // Sources: DWP, Driftwing, Vevedu (before the FEC coders go), HTTP, then the integrity one.
    for (auto* list :
         {&_dwpSourceList, &_driftwingSourceList, &_veveduSourceList, &_httpSourceList})
        while (!list->empty()) closeSource(list->front(), false);
    // The loops above take the front source until each list is empty, so they depend on
    // closeSource unlinking what it closes. The integrity source sits in a single pointer instead
    // of a list.
    if (_integritySource) closeSource(_integritySource, false);
    while (!_cacheRequestList.empty()) _detachCacheRequest(_cacheRequestList.front());

    // Reported once per record: the flag set below stays in the record, so later objects for the
    // same download keep quiet.
    if (r.test(FA::S_PEER_RATIO_EXCEEDED) && !r.test(FA::S_SENT_PEER_RATIO_WARN)) {
        int64_t size = r.calc64(FA::S_SIZE);
        if (size == 0) {
            DW_LOG_WARN(S_CH,
                        "How are we sending but don't have the file size?, file '" + _url + "'");
            // Avoids a division by zero below; the logged ratio is then simply the bytes sent.
            // Normally it is truncated: 2500 sent of a 1000 byte file shows as 2.
            size = 1;
        }
        const int64_t sent = r.calc64(FA::S_PEERSENT);
        DW_LOG_WARN(S_CH, "Exceeded peer ratio " + std::to_string(_maxPeerUploadRatio) +
                              ", current ratio: " + std::to_string(sent / size) + ", peer sent: " +
                              std::to_string(sent) + ", file size: " + std::to_string(size));
        r.getData()->setBool(FA::S_SENT_PEER_RATIO_WARN.getName(), true);
    }

    // The schedulers go before the FEC coders and the integrity objects they ask; the Vevedu
    // sources, which use the coders, are closed above.
    _contigutronScheduler.reset();
    _simpleScheduler.reset();
    _integrityScheduler.reset();
    _fec.reset();

    if (m_fileHandlePtr && m_fileHandlePtr->isOpenForDownload()) {
        // Bytes received ahead on the workers may still be going to the descriptor.
        if (_manager) _manager->_finishReceiveAhead();
        m_fileHandlePtr->closeForDownload();
    }
    // Serves that ended before the download left the serve side open for each other.
    if (m_fileHandlePtr && m_fileHandlePtr.use_count() == 1 && m_fileHandlePtr->isOpenForServe())
        m_fileHandlePtr->closeForServe();
    // The reference still names the state found on entry, so a download ended as paused or
    // disconnected above does not count as complete.
    const bool complete = &state == &DWFileState::S_COMPLETE || &state == &DWFileState::S_MOVING;
    // Runs after the handle is closed and before the time is taken: a successful move changes the
    // path in the record, and _setLastMTime reads the file at that path.
    if (complete) _moveAfterClose();
    _setLastMTime(complete);

    m_httpSizeBroker.reset();
    _badSourceFinder.reset();
    m_integrityFileDownloader.reset();
    // The content hash checker keeps its state in the record; it reads the integrity checker.
    _contentHashChecker.reset();
    m_integrityChecker.reset();

    if (_config && _config->test(CLIConfig::EnablePerformanceLog)) {
        std::string text;
        // Each key is followed by its time and value pairs and closed with a dollar sign. Key 'a'
        // with time 5000 and value 7 gives a|5|7$. The text is appended to what earlier objects
        // left in the record.
        for (const auto& [key, entries] : _performanceLog) {
            text += key;
            for (const auto& [time, value] : entries)
                text += "|" + std::to_string(time / 1000) + "|" + std::to_string(value);
            text += "$";
        }
        r.setString(FA::S_PERFORMANCE_LOG, r.getString(FA::S_PERFORMANCE_LOG) + text);
    }

    // The counters and lists are expected to have been emptied by the closing steps above.
    // Whatever was still in them would be lost with the object.
    DW_CHECK(S_CH, !_dlstatHashedContentBytesReceived);
    DW_CHECK(S_CH, !_dlstatPeerContentBytesReceived);
    DW_CHECK(S_CH, !_dlstatTotalBytesReceived);
    DW_CHECK(S_CH, !_dlstatPeerTotalBytesReceived);
    DW_CHECK(S_CH, !_dlstatTotalBytesSent);
    DW_CHECK(S_CH, !_dlstatPeerTime);
    DW_CHECK(S_CH, !_searchCount);
    DW_CHECK(S_CH, m_fileHandlePtr.get() == NULL || !m_fileHandlePtr->isOpenForDownload());
    DW_CHECK(S_CH, !m_httpSizeBroker);
    DW_CHECK(S_CH, _dlstatSourceNameList.empty());
    DW_CHECK(S_CH, _dlstatSourceContentBytesReceivedList.empty());
    DW_CHECK(S_CH, _dlstatSourceTimeList.empty());
    DW_CHECK(S_CH, _dlstatSourceStatusList.empty());
    DW_CHECK(S_CH, _httpSourceList.empty());
    DW_CHECK(S_CH, _dwpSourceList.empty());
    DW_CHECK(S_CH, _driftwingSourceList.empty());
}

// Checks the bookkeeping at two levels. Broken peer counts or source lists abort the process, as
// later code would act on them, while inconsistent statistics are only logged.
void CLIDownloadManager::File::test() {
    const std::string pre = "CLIDownloadManager::File::test invariant failed; (";
    const std::string post = ") is not true.";
    const int peers = static_cast<int>(_dwpSourceList.size() + _driftwingSourceList.size());
    auto fatal = [&](bool ok, const char* expression) {
        if (ok) return;
        DW_LOG_ERROR(S_CH, pre + expression + post);
        DWAbort();
    };
    auto warn = [&](bool ok, const char* expression) {
        if (!ok) DW_LOG_WARN(S_CH, pre + expression + post);
    };
    // Downloading and uploading peers are each held against the number of DWP and Driftwing
    // sources, not their sum, so one source may count in both directions.
    fatal(_numDLPeers >= 0, "_numDLPeers >= 0");
    fatal(_numULPeers >= 0, "_numULPeers >= 0");
    fatal(_numDLPeers <= peers,
          "_numDLPeers <= (int)_dwpSourceList.size( ) + (int)_driftwingSourceList.size( )");
    fatal(_numULPeers <= peers,
          "_numULPeers <= (int)_dwpSourceList.size( ) + (int)_driftwingSourceList.size( )");
    // Without a contigutron these counters must stay zero.
    const bool contigutron = static_cast<bool>(_contigutronScheduler);
    warn(contigutron || !_dlstatHashedContentBytesReceived,
         "_contigutronScheduler || !_dlstatHashedContentBytesReceived");
    warn(contigutron || !_dlstatPeerContentBytesReceived,
         "_contigutronScheduler || !_dlstatPeerContentBytesReceived");
    warn(contigutron || !_dlstatPeerTotalBytesReceived,
         "_contigutronScheduler || !_dlstatPeerTotalBytesReceived");
    warn(contigutron || !_dlstatPeerTime, "_contigutronScheduler || !_dlstatPeerTime");
    warn(_dlstatPeerContentBytesReceived <= _dlstatPeerTotalBytesReceived,
         "_dlstatPeerContentBytesReceived <= _dlstatPeerTotalBytesReceived");
    warn(_dlstatPeerContentBytesReceived <= _dlstatTotalBytesReceived,
         "_dlstatPeerContentBytesReceived <= _dlstatTotalBytesReceived");
    warn(contigutron || !_numDLPeers, "_contigutronScheduler || !_numDLPeers");
    // The combined list must match the separate ones: 2 DWP sources, 1 HTTP source and the
    // integrity source make 4. Code that adds or removes a source has to update both places, or
    // the process ends here.
    fatal(_allSourcesList.size() == _dwpSourceList.size() + _driftwingSourceList.size() +
                                        _veveduSourceList.size() + _httpSourceList.size() +
                                        (_integritySource ? 1 : 0),
          "_allSourcesList.size( ) == _dwpSourceList.size( ) + _driftwingSourceList.size( ) + "
          "_veveduSourceList.size() + _httpSourceList.size( ) + ( _integritySource ? 1 : 0 )");
}

// Gives a finished download its final name by stripping the part extension. Returns true only if
// the file was really moved. The handle must be closed before the call.
bool CLIDownloadManager::File::_moveAfterClose() {
    CLIFileAttributes& r = *m_fileAttr;
    const std::string ext = r.getString(FA::S_DOT_PART_EXT);
    if (ext.empty()) {
        DW_LOG_INFO(S_CH, "No dot part ext specified, leaving download of '" + _url +
                              "' in the working directory.");
        return false;
    }
    const std::string path = r.getString(FA::S_PATH);
    if (path.size() >= ext.size() && boost::algorithm::iends_with(path, ext)) {
        // The comparison ignores case but the lengths are equal, so cutting by length is exact:
        // 'a.zip.PART' with '.part' becomes 'a.zip'.
        const std::string target = path.substr(0, path.size() - ext.size());
        DW_LOG_INFO(S_CH, "Moving download '" + _url + "' from '" + path + "' to '" + target + "'");
        // Only the file this download made is moved, never a link put in its place.
        const bool moved = !DWFileIsLink(path) && DWFileMove(path, target);
        if (!moved && DWFileIsLink(path))
            DW_LOG_WARN(S_CH, "'" + path + "' is a link, not moving it to '" + target + "'");
        if (moved) r.setString(FA::S_PATH, target);
        // Reached whether or not the move worked. After a failure the path in the record still
        // names the part file, where the content is, and with the extension removed no second move
        // is tried.
        r.getStateGuard().transition(DWFileState::S_COMPLETE);
        r.remove(FA::S_USE_DOT_PART);
        r.remove(FA::S_DOT_PART_EXT);
        return moved;
    }
    // The path no longer carries the extension, which is taken as a sign of an earlier move. The
    // state is left alone, and removing the attributes makes a further call return early.
    DW_LOG_WARN(S_CH, "File '" + _url + "' is already moved, strange...");
    r.remove(FA::S_USE_DOT_PART);
    r.remove(FA::S_DOT_PART_EXT);
    return false;
}

// Stores the file's modification time as the value _checkLastMTime later compares with. Returns 0,
// leaving the stored times as they were, if there is no path or the time cannot be read.
int64_t CLIDownloadManager::File::_setLastMTime(bool complete) {
    CLIFileAttributes& r = *m_fileAttr;
    const std::string path = r.getString(FA::S_PATH);
    if (path.empty()) return 0;
    const int64_t mtime = DWFileMTime(path);
    if (mtime == 0) {
        DW_LOG_WARN(S_CH, "Hmm, stat returned 0 mtime for '" + _url + "'");
        return 0;
    }
    r.setInt64(FA::S_LAST_MTIME, mtime);
    // Written once: a later call for a complete file updates the last time but keeps the first
    // completion time, so a change after completion stays visible.
    if (complete && r.calc64(FA::S_COMPLETE_MTIME) == 0) r.setInt64(FA::S_COMPLETE_MTIME, mtime);
    return mtime;
}

// Compares the file with the times stored by _setLastMTime and logs differences, changing nothing.
// A caller that already has the modification time passes it to save a second look at the file; 0
// means it is read here.
void CLIDownloadManager::File::_checkLastMTime(bool complete, int64_t measured) {
    CLIFileAttributes& r = *m_fileAttr;
    const std::string path = r.getString(FA::S_PATH);
    if (path.empty()) return;
    const int64_t last = r.calc64(FA::S_LAST_MTIME);
    const int64_t mtime = measured != 0 ? measured : DWFileMTime(path);
    // Zero on either side means unknown, not different, so there is nothing to compare.
    if (mtime == 0 || last == 0) {
        DW_LOG_INFO(S_CH, "Either stat or file attributes returned 0 mtime for '" + _url +
                              "', stat '" + std::to_string(mtime) + "', last '" +
                              std::to_string(last) + "'");
        return;
    }
    if (mtime != last)
        DW_LOG_WARN(S_CH, "Last mtime for '" + _url +
                              "' is not what we think it should be, mtime '" +
                              std::to_string(mtime) + "', expect '" + std::to_string(last) +
                              "' status: " + r.getFileState().toString());
    const int64_t cm = r.calc64(FA::S_COMPLETE_MTIME);
    // With a stored last and completion time of 100 and a file now at 120, the check above and the
    // first one here warn, while the second stays silent because the stored times agree.
    if (complete && cm != 0) {
        if (mtime != cm)
            DW_LOG_WARN(S_CH, "Complete mtime for '" + _url +
                                  "' is not what we think it should be, mtime '" +
                                  std::to_string(mtime) + "', expect '" + std::to_string(cm) + "'");
        if (cm != last)
            DW_LOG_WARN(S_CH, "Complete and last mtimes differ for '" + _url + "', complete '" +
                                  std::to_string(cm) + "', last '" + std::to_string(last) + "'");
    }
}

// The coders go first, before the data source and while their logger is still in place. The
// built-in logger is restored before the pointer is cleared, so the logging hook is switched back
// before this object lets go of its own logger.
void CLIDownloadManager::File::FecCoder::reset() {
    decoder.reset();
    encoder.reset();
    dataSource.reset();
    CLIFecLogger::restoreBuiltIn();
    logger = nullptr;
}
