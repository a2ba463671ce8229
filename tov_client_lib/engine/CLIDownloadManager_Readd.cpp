// Bulk announcements: the control node's READD (at once, or after its delay through a queue
// whose timer runs one READD at a time), ADDALLFILES and REMOVEALLFILES, and what every
// (re)connection does first: forget every announcement and resume the downloads that waited for
// the node.
//
// A READD with serials announces only the files whose identifying hash falls into them: the
// first 14 hexadecimal digits of the hash (56 bits) modulo "NumSerial". The identifying hash is
// the master version of a new-mechanism file (its version when it has none), else its "hash";
// one file per master version is announced in such a pass.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "CLIConfig.h"
#include "CLIDownloadManager.h"
#include "CLIDownloadVocabulary.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIObjectFactory.h"
#include "CLISharedData.h"
#include "DW.h"
#include "DWData.h"
#include "DWFileState.h"
#include "DWLog.h"
#include "DWSaturating.h"
#include "DWStrUtils.h"
#include "DWTime.h"

namespace {

// Turns control-node requests into one announcement or removal per file. A READD reaches _addFiles
// directly or through _readdQueue, whose front entry is the one _readdTimer is counting for; the
// interval is set to 0 once the queue runs empty. Passes over the files take a snapshot of the
// keys and look each record up again, skipping those that have gone. Resumed downloads are not
// started here: they go as DOWNLOAD messages into the download manager's queue.
const DWLog::Channel& S_CH = DWLogCh::CLI_DOWNLOAD_MANAGER;
using FA = DWFileAttributes;
using Record = boost::shared_ptr<CLIFileAttributes>;

// "3, 7,,": split at ',', trimmed, empty pieces dropped; a piece that is no number gives 0.
std::set<uint32_t> parseSerials(const std::string& text) {
    std::set<uint32_t> serials;
    size_t from = 0;
    // After the last piece, from is size + 1, which ends the loop. An empty text makes one pass,
    // adds nothing and gives an empty set, which _addFiles reads as no serials.
    while (from <= text.size()) {
        size_t end = text.find(',', from);
        if (end == std::string::npos) end = text.size();
        std::string piece = text.substr(from, end - from);
        DWTrim(piece);
        if (!piece.empty())
            serials.insert(static_cast<uint32_t>(std::strtoull(piece.c_str(), nullptr, 10)));
        from = end + 1;
    }
    return serials;
}

// The first 14 hexadecimal digits (all of a shorter text); false on any other character.
bool parseSerialHash(const std::string& hash, uint64_t& value) {
    value = 0;
    // Each digit adds 4 bits, so 14 digits always fit the 64-bit value. An empty text would give 0
    // and true, which is why the caller skips empty hashes first.
    const size_t n = std::min<size_t>(hash.size(), 14);
    for (size_t i = 0; i < n; ++i) {
        const char c = hash[i];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        value = value * 16 + static_cast<uint64_t>(digit);
    }
    return true;
}

// Matches by text and returns one of the shared reason objects. An unknown name still announces,
// as OTHERS, instead of stopping the pass.
const CLIDownloadManager::AddReason& addReasonNamed(const std::string& name) {
    for (const CLIDownloadManager::AddReason* reason : CLIDownloadManager::AddReason::values())
        if (reason->toString() == name) return *reason;
    DW_LOG_WARN(S_CH, "Unknown add reason '" + name + "', announcing as " +
                          CLIDownloadManager::AddReason::OTHERS.toString());
    return CLIDownloadManager::AddReason::OTHERS;
}

}  // namespace

// Sorting gives each pass the same order for the same files, and the copy stays valid if the
// collection changes during a pass. A null collection gives no keys, so callers that found a key
// need not check the pointer again.
std::vector<std::string> CLIDownloadManager::_sortedFileKeys() const {
    std::vector<std::string> keys;
    if (_fileCollection) keys = _fileCollection->getItems().getKeys();
    std::sort(keys.begin(), keys.end());
    return keys;
}

// ---- READD ---------------------------------------------------------------------------------

void CLIDownloadManager::_onREADD(const DWData& message) {
    if (!_globalData->test(CLIGlobalData::connectedToCn)) {
        DW_LOG_INFO(S_CH, "Offline, ignoring readd of files");
        return;
    }
    const int32_t delayMsec = static_cast<int32_t>(message.getInt64("DelayMsec"));
    DW_LOG_INFO(S_CH, "Received READD: " + message.serialize());
    // Takes effect on arrival, even when the READD itself is delayed.
    _globalData->setInt64(CLIGlobalData::messageThrottleRateUsec,
                          message.getInt64("ThrottlingAddRemoveUSec"));
    if (delayMsec == 0) {
        _addFilesFor(message);
        return;
    }
    // Widened before multiplying: 3000000 ms is 3000000000 us, more than 32 signed bits hold.
    const int64_t delayUsec = static_cast<int64_t>(delayMsec) * 1000;
    DW_LOG_INFO(S_CH, "Delay set for this READD for: " + DWTime::formatDurationUsec(delayUsec));
    // Tested before the push, so only the first entry starts the timer; a later one must not
    // restart the wait of the front. Each delay counts from the handling of the entry before it:
    // with 5000 ms queued at 0 s and 2000 ms at 1 s, the first runs at about 5 s and the second at
    // about 7 s, not 3 s.
    if (_readdQueue.empty()) {
        DW_LOG_INFO(S_CH, "First queued READD, setting timer.");
        _readdTimer = DWTimer(_factory.now(), delayUsec);
    }
    _readdQueue.push_back(message);
    DW_LOG_INFO(S_CH, "New READD queue size: " + std::to_string(_readdQueue.size()));
}

void CLIDownloadManager::_processReaddQueue() {
    DW_LOG_INFO(S_CH, "Processing READD queue, size: " + std::to_string(_readdQueue.size()));
    if (_readdQueue.empty()) {
        DW_LOG_WARN(S_CH, "Odd, READD alarm fired with no queued READDs.");
        _readdTimer.interval = 0;
        return;
    }
    // Copied, because pop_front() destroys the queued message while _addFilesFor still needs it.
    const DWData front = _readdQueue.front();
    _readdQueue.pop_front();
    _addFilesFor(front);
    DW_LOG_INFO(S_CH, "READD queue processed, size is now: " + std::to_string(_readdQueue.size()));
    if (_readdQueue.empty()) {
        _readdTimer.interval = 0;
        return;
    }
    // The next entry's delay starts only now, after the pass above has finished, and is narrowed
    // the same way as in _onREADD.
    const int64_t delayUsec =
        static_cast<int64_t>(static_cast<int32_t>(_readdQueue.front().getInt64("DelayMsec"))) *
        1000;
    DW_LOG_INFO(S_CH, "Will process queue again in: " + DWTime::formatDurationUsec(delayUsec));
    _readdTimer = DWTimer(_factory.now(), delayUsec);
}

void CLIDownloadManager::_addFilesFor(const DWData& readd) {
    _addFiles(AddReason::READD.toString(), readd.getHeader("Serials"),
              static_cast<int32_t>(readd.getInt64("NumSerial")),
              static_cast<int32_t>(readd.getInt64("Region")));
}

// ---- adding and removing every file ---------------------------------------------------------

void CLIDownloadManager::_addFiles(const std::string& addReason, const std::string& serialsText,
                                   int64_t numSerialIn, int64_t region) {
    if (!canAddFiles(_globalData)) return;
    const std::set<uint32_t> serials = parseSerials(serialsText);
    // A 32-bit number, used unsigned as the modulus.
    const int32_t numSerial = static_cast<int32_t>(numSerialIn);
    const uint32_t modulus = static_cast<uint32_t>(numSerial);
    const std::string numText = std::to_string(numSerial);
    const std::string regionText = std::to_string(region);
    // Two forms are accepted: serials with a non-zero NumSerial and a region of 0 or more, or no
    // serials with NumSerial 0 and region -1 for all files. A mix, such as serials with NumSerial
    // 0, is refused before any file is touched. NumSerial also decides below whether the hash
    // filter runs, so the modulus is never 0 there.
    if (!serials.empty() && numSerial != 0 && region >= 0) {
        DW_LOG_INFO(S_CH, "Adding files for DN serials [" + serialsText + "' with NumSerial '" +
                              numText + "' in region '" + regionText + "', ADD reason is " +
                              addReason + ".");
    } else if (serials.empty() && numSerial == 0 && region == -1) {
        DW_LOG_INFO(S_CH, "Adding all files, ADD reason is " + addReason);
    } else {
        DW_LOG_WARN(S_CH, "Invalid READD request.  Serials = [" + serialsText +
                              "], NumSerial=" + numText + ", Region=" + regionText);
        return;
    }
    const std::vector<std::string> keys = _sortedFileKeys();
    if (keys.empty()) {
        DW_LOG_INFO(S_CH, "No files to add, done.");
        return;
    }
    const AddReason& reason = addReasonNamed(addReason);
    // Lives for this pass only, unlike the member _addedMasterVersions, and is consulted only when
    // serials are in use.
    std::set<std::string> addedMasterVersions;
    for (const std::string& key : keys) {
        const Record file = _fileCollection->getFile(key);
        if (!file) continue;
        CLIFileAttributes& r = *file;
        if (numSerial != 0) {
            std::string hash;
            if (r.test(FA::S_NEW_DOWNLOAD_MECHANISM)) {
                hash = r.getString(FA::S_INTEGRITY_MASTER_VERSION);
                // Only master versions are held to one file per pass; files that fall back to
                // their plain version are each judged on their own.
                if (!hash.empty() && addedMasterVersions.count(hash)) continue;
                if (hash.empty()) hash = r.getString(FA::S_INTEGRITY_VERSION);
            } else {
                hash = r.getString(FA::S_HASH);
            }
            if (hash.empty()) continue;
            uint64_t value = 0;
            if (!parseSerialHash(hash, value)) {
                DW_LOG_WARN(S_CH, "Illegal hash '" + hash + "'.");
                continue;
            }
            // A hash starting with twelve zeros and "1a" gives 26; with NumSerial 10 that is
            // serial 6, so the file is announced only if 6 was listed.
            if (!serials.count(static_cast<uint32_t>(value % modulus))) continue;
        }
        // Called for its side effect as well: it refreshes the record's exceeded flag before
        // deciding whether the file is left out.
        if (_checkPeerRatioExceeded(file)) continue;
        const bool complete = &r.getFileState() == &DWFileState::S_COMPLETE;
        // The master version counts as done only if _addFile succeeded, so after a refusal the
        // next file of that version still gets its turn.
        if (_addFile(reason, complete ? 1 : 0, region, file)) {
            const std::string masterVersion = r.getString(FA::S_INTEGRITY_MASTER_VERSION);
            if (!masterVersion.empty()) addedMasterVersions.insert(masterVersion);
        }
    }
}

void CLIDownloadManager::_removeFiles() {
    if (!_globalData->test(CLIGlobalData::connectedToCn)) {
        DW_LOG_INFO(S_CH, "Offline, so not removing any files");
        return;
    }
    const std::vector<std::string> keys = _sortedFileKeys();
    if (keys.empty()) {
        DW_LOG_INFO(S_CH, "No files to remove.");
        return;
    }
    // Unlike adding, removal applies no serial or ratio filter: each record still present is
    // passed on.
    for (const std::string& key : keys)
        if (const Record file = _fileCollection->getFile(key)) _removeFile(file);
}

// ---- (re)connection -------------------------------------------------------------------------

void CLIDownloadManager::clearAdded() {
    // What was announced is kept in the throttler, the master version set and a flag on each
    // record. They are cleared together, since one left over could make a file look announced on
    // the new connection.
    _messageThrottler.clear();
    _addedMasterVersions.clear();
    const std::vector<std::string> keys =
        _fileCollection ? _fileCollection->getItems().getKeys() : std::vector<std::string>();
    if (keys.empty()) {
        DW_LOG_INFO(S_CH, "No files, done.");
        return;
    }
    for (const std::string& key : keys)
        if (const Record file = _fileCollection->getFile(key)) file->setBool(FA::S_ADDED, false);
}

void CLIDownloadManager::_resumeDownloads() {
    const bool offlineDownloads = _config->test(CLIConfig::EnableOfflineDownloads);
    for (const std::string& key : _sortedFileKeys()) {
        const Record file = _fileCollection->getFile(key);
        if (!file) continue;
        CLIFileAttributes& r = *file;
        const DWFileState& state = r.getFileState();
        // DISCONNECTED files always qualify. WAITING ones do too, except new-mechanism files while
        // offline downloads are enabled, as those need not wait for the node. Records marked for
        // deletion are passed over.
        const bool candidate = &state == &DWFileState::S_DISCONNECTED ||
                               (&state == &DWFileState::S_WAITING &&
                                !(offlineDownloads && r.test(FA::S_NEW_DOWNLOAD_MECHANISM)));
        if (!candidate || r.test(FA::S_DELETE)) continue;
        DWData message("DOWNLOAD");
        message.setInt64("CustomerID", r.calc64(FA::S_CID));
        message.setHeader("URL", r.getString(FA::S_URL));
        // Set here because _onDOWNLOAD marks only PAUSED files as resuming, and before the push so
        // that the mark is there when the message is handled.
        r.setBool(FA::S_RESUMING, true);
        _sharedData->queuePushBack(CLISharedData::S_DOWNLOAD_MANAGER_QUEUE, message.serialize());
    }
}

// ---- the upload ratio -----------------------------------------------------------------------

bool CLIDownloadManager::_checkPeerRatioExceeded(const Record& file) {
    // Updates the record's exceeded flag and returns it. The first positive ratio wins: the file's
    // own, then the user's setting, then the configured maximum; zero or less means not set, and
    // if none is positive there is no limit.
    CLIFileAttributes& r = *file;
    const std::string url = r.getString(FA::S_ORIGINURL);
    int64_t ratio = r.calc64(FA::S_PEERRATIO);
    const char* source = "file";
    if (ratio <= 0) {
        ratio = _globalData->calc64(CLIGlobalData::userSettingPeerRatio);
        source = "user";
    }
    if (ratio <= 0) {
        ratio = _config->calc64(CLIConfig::MaxUploadRatio);
        source = "global";
    }
    const int64_t size = r.calc64(FA::S_SIZE);
    if (size == 0 && r.test(FA::S_PEER_RATIO_EXCEEDED))
        DW_LOG_WARN(S_CH, "File size unknown yet we're in ratio exceeded state for '" + url +
                              "', very odd.");
    if (size != 0 && ratio > 0) {
        // A page sets "peerratio": the product saturates instead of overflowing.
        const int64_t limit = DWSaturatingMultiply(size, ratio);
        const int64_t sent = r.calc64(FA::S_PEERSENT);
        const std::string head =
            std::string(" peer UL/DL ") + source + " ratio (" + std::to_string(ratio) + ") ";
        // Whole-number division, for the log only; the size is known not to be 0 here.
        const std::string current = std::to_string(sent / size);
        // Reaching the limit already counts: with size 1000 and ratio 3, 3000 bytes sent is
        // exceeded, while 2999 is not, though the log shows 2.
        const bool exceeded = sent >= limit;
        if (exceeded)
            DW_LOG_INFO(S_CH, "Max" + head + "exceeded for '" + url + "', current: " + current +
                                  ", disabling peer uploads for this file.");
        else
            DW_LOG_INFO(S_CH, "Under max" + head + "for '" + url + "', current: " + current +
                                  ", enabling peer uploads for this file.");
        r.setBool(FA::S_PEER_RATIO_EXCEEDED, exceeded);
        return r.test(FA::S_PEER_RATIO_EXCEEDED);
    }
    DW_LOG_INFO(S_CH,
                "No peer UL/DL ratio set for '" + url + "', enabling peer uploads for this file.");
    // Also lifts an earlier block once the ratio is no longer set, and lets a file of unknown size
    // be announced.
    r.setBool(FA::S_PEER_RATIO_EXCEEDED, false);
    return r.test(FA::S_PEER_RATIO_EXCEEDED);
}
