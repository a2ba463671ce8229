// Response heads of the HTTP sources: every 200 or 206 head reaches the file before its body.
// The head gives the size, the settings and support information and, from the content servers
// of the maker, the integrity data: version and master version, signature and, with each range,
// the hash of the hash block the range starts. What is missing, malformed or inconsistent sends
// the file to simple download mode; the integrity data of a record is fixed by the first head
// that carries it.
//
// Everything here comes from outside (an origin, or anyone on a plain-HTTP path): a value is
// checked against the file before it indexes the hash block table or is decoded.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "CLIContentHashChecker.h"
#include "CLIDownloadErrors.h"
#include "CLIDownloadManager_File.h"
#include "CLIDownloadManager_Source.h"
#include "CLIDownloadVocabulary.h"
#include "CLIFileAttributes.h"
#include "CLIFileHandle.h"
#include "CLIHttpSource.h"
#include "CLIIntegrityChecker.h"
#include "CLIIntegrityScheduler.h"
#include "CLIScheduler.h"
#include "DWData.h"
#include "DWHashAlgorithm.h"
#include "DWLog.h"
#include "DWStrUtils.h"
#include "DWTime.h"

namespace {

const DWLog::Channel& S_CH = DWLogCh::CLI_DOWNLOAD_MANAGER_FILE;
using FA = DWFileAttributes;
using Reason = CLIDownloadManager::SimpleDownloadReason;
// The unit of the block arithmetic below: a hash block size has to be a whole multiple of it, and
// a byte position divided by it gives the block number reported to a source's state.
constexpr int64_t S_BLOCK = CLIDownloadManager::File::S_BLOCK_SIZE;

const char* const S_VERSION_HEADER = "X-Zorvan-Integrity-Data-Version";
const char* const S_MASTER_VERSION_HEADER = "X-Zorvan-Integrity-Data-Master-Version";
const char* const S_SIG_HEADER = "X-Zorvan-Integrity-Data-Sig";
const char* const S_HASH_RANGE_HEADER = "X-Zorvan-Integrity-Data-Hash-Range";
const char* const S_HASH_HEADER = "X-Zorvan-Integrity-Data-Hash";

// The longest Base64 text decoded: a digest is at most 20 bytes, the buffer leaves room to
// notice a longer one.
constexpr size_t S_HASH_BUFFER = 64;

// The code is matched with a space on both sides, so "HTTP/1.1 206 Partial Content" counts and the
// same digits inside a longer word do not. An answer that is not a 206 is read as the whole file
// starting at byte 0.
bool has206(const DWData& head) {
    return head.getStartLine().find(" 206 ") != std::string::npos;
}

// The record holds a value under the key (an absent key is not the same as an empty value).
bool holds(CLIFileAttributes& r, const DWJsonDictionary::Key& key) {
    return r.getData()->contains(key.getName());
}

// A validator longer than this is not kept (nor sent back).
constexpr size_t S_MAX_VALIDATOR = 256;

// An entity tag as stored: strong tags only, in their quotes.
bool isEntityTag(const std::string& validator) {
    // The length test keeps a single quote character from counting as both the opening and the
    // closing one. A weak tag such as W/"a1" fails because it starts with W.
    return validator.size() >= 2 && validator.front() == '"' && validator.back() == '"';
}

// A value from outside, as a log line shows it.
std::string shown(const std::string& value) {
    std::string text = value.substr(0, 80);
    // Control characters, line breaks among them, become '?' so that a header value cannot split a
    // log line. The cast matters where char is signed: bytes from 0x80 up would be negative there
    // and would be replaced as well.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return text;
}

}  // namespace

// The steps of a head, in order. What the integrity steps read stays in values; a step that
// answers false ends the source (a switch to simple download mode is then requested or
// pending).
bool CLIDownloadManager::File::onHTTPSuccess(const DWData& head, bool isIntegritySource,
                                             bool rangeRequested, bool initialRangeRequested) {
    // False means the record does not use the new download mechanism. The head is then accepted as
    // it is, and neither its size nor any integrity data is looked at.
    if (!_takeHeadInformation(head)) return true;
    // The switch is pending: the manager's GO_SIMPLE makes a new object.
    if (!_simpleDownloadMode && m_fileAttr->test(FA::S_SIMPLE_DOWNLOAD_MECHANISM)) return false;
    HeadValues values = _readHeadValues(head);
    // Both mode checks come before _storeHeadSize because they compare the head's size with the
    // one in the record. Were the new size stored first, a changed file would compare equal to
    // itself and pass.
    if (_simpleDownloadMode && !_takeSimpleHead(head, values, rangeRequested)) return false;
    if (!_simpleDownloadMode &&
        !_checkIntegrityHead(head, values, rangeRequested, initialRangeRequested))
        return false;
    if (!_storeHeadSize(values)) return false;
    // Other sources have only to agree with the record. The set-up of the run and the range hashes
    // are the business of the integrity source alone.
    if (!isIntegritySource) return true;
    // Also true for a full 200 answer, since the start of the range stays 0 unless a Content-Range
    // says otherwise.
    const bool firstRange = values.rangeStart == 0;
    // The complete file needs nothing more: a later head of this source would set the run up
    // again (resetting the restored progress) and write over the file.
    if (firstRange && _restoreRestreamedState()) return false;
    // The order of the next three steps is fixed. The set-up gives m_hashBlockSize its value, by
    // which _takeRangeHash divides, and _startFromFirstHead asks the checker about hash block 0
    // and the first block without a hash, so the hash of this head has to be handed over before it
    // runs.
    if (firstRange && !_setUpFromFirstHead(head, values)) return false;
    if (!_takeRangeHash(head, values)) return false;
    if (firstRange && !_startFromFirstHead(head, rangeRequested)) return false;
    _addHttpSourcesIfBehind();
    return true;
}

// Answers whether the rest of the head is to be processed. With a customer origin it still is, but
// the settings and support headers are left unread. Settings are taken until the record is marked
// as having them, support information until its key is filled.
bool CLIDownloadManager::File::_takeHeadInformation(const DWData& head) {
    CLIFileAttributes& r = *m_fileAttr;
    // Done before the test of the download mechanism, so the expected content hash is picked up
    // from the head under either mechanism.
    if (_contentHashChecker && r.calc64(FA::S_CHECK_CONTENT_HASH_TYPE) == 1)
        _contentHashChecker->setExpectedHashFromResponse(head);
    if (!r.test(FA::S_NEW_DOWNLOAD_MECHANISM)) return false;
    processContentDispositionHeader(head);
    if (r.test(FA::S_USE_CUSTOMER_ORIGIN)) return true;
    if (!r.test(FA::S_GOT_SETTINGS)) processSettingsHeader(head.getHeader("X-Skyloom-Settings"));
    if (r.getString(FA::S_SUPPORT_RESOURCE_KEY).empty())
        addOrUpdateSupportResource(head.getHeader("X-Skyloom-SupportInfo-Name"),
                                   head.getHeader("X-Skyloom-SupportInfo-Url"),
                                   _manager ? _manager->getSupportResources() : nullptr,
                                   m_fileAttr);
    return true;
}

CLIDownloadManager::File::HeadValues CLIDownloadManager::File::_readHeadValues(const DWData& head) {
    HeadValues values;
    determineFileSizeFromResponse(head, values.size, values.rangeStart);
    // The signature and hash block size start from what is already known. _integrityHeadReason
    // takes the signature from the head only if the record has none, while a block size in the
    // version header replaces the one set here and is then compared with the record.
    values.signature = m_fileAttr->getString(FA::S_INTEGRITY_SIGNATURE);
    values.hashBlockSize = m_hashBlockSize;
    return values;
}

// False ends the source in two different ways. A refusal with a reason always requests simple
// download mode; an unexpected full answer goes to the non-fatal error handler and requests the
// switch only for a streamed file or a size of 0.
bool CLIDownloadManager::File::_checkIntegrityHead(const DWData& head, HeadValues& values,
                                                   bool rangeRequested,
                                                   bool initialRangeRequested) {
    CLIFileAttributes& r = *m_fileAttr;
    const Reason* reason = nullptr;
    if (!isResponseCacheable(head)) {
        DW_LOG_WARN(S_CH, "Response for '" + _url +
                              "' isn't cacheable, reverting to simple download mode.");
        reason = &Reason::NOT_CACHEABLE;
    } else if ((rangeRequested && !has206(head) && !initialRangeRequested) || values.size == 0) {
        // A full answer is tolerated for the initial range request, because its body starts at
        // byte 0 as asked. For a later range it would deliver bytes from the wrong position. A
        // size of 0 ends up here whatever the status code was.
        DW_LOG_WARN(S_CH, "Received a full 200 response to our range request for '" + _url + "'");
        if (r.test(FA::S_STREAMED) || values.size == 0) {
            DW_LOG_WARN(S_CH, "Switching to simple download mode for '" + _url + "'");
            requestSimpleDownloadMode(Reason::RANGE_REQUEST_RESPONSE_200);
        }
        handleNonFatalHttpError();
        return false;
    } else {
        // The error count starts again with an answer that is cacheable, not empty and of the
        // expected kind, even if its integrity data is refused on the next line.
        _httpErrorCount = 0;
        reason = _integrityHeadReason(head, values);
    }
    if (!reason) return true;
    requestSimpleDownloadMode(*reason);
    return false;
}

// Null means the head can be used. The values are filled in while the checks proceed, so after a
// refusal they may be only partly set; the caller then ends the source without storing them.
const CLIDownloadManager::SimpleDownloadReason* CLIDownloadManager::File::_integrityHeadReason(
    const DWData& head, HeadValues& values) {
    CLIFileAttributes& r = *m_fileAttr;
    // The size is -1 when Content-Length is missing or when the Content-Range of a 206 cannot be
    // parsed. Hash blocks cannot be laid out without a size.
    if (values.size < 0) {
        DW_LOG_WARN(S_CH, "Unable to determine file size for '" + _url +
                              "', downloading with a single GET request.");
        return &Reason::NO_FILE_SIZE;
    }
    if (r.test(FA::S_USE_CUSTOMER_ORIGIN)) {
        // A customer origin sends no integrity data: one hash block for the whole file.
        if (values.hashBlockSize <= 0)
            values.hashBlockSize = (values.size + S_BLOCK - 1) / S_BLOCK * S_BLOCK;
        // With no version or hash to compare, the file size is the one sign of changed content
        // here. A record without a size accepts whatever the head says.
        const int64_t stored = r.calc64(FA::S_SIZE);
        if (!holds(r, FA::S_SIZE) || stored == values.size) return nullptr;
        DW_LOG_WARN(S_CH, "File size mismatch from " + std::to_string(stored) + " to " +
                              std::to_string(values.size) + " for URL '" + _url +
                              "', downloading with a single GET request.");
        return &Reason::FILE_SIZE_MISMATCH;
    }
    if (!parseIntegrityVersionHeader(head, values.algorithm, values.version,
                                     values.hashBlockSize)) {
        DW_LOG_WARN(S_CH, "No valid version header found in response for '" + _url +
                              "', downloading with a single GET request.");
        return &Reason::NO_VALID_VERSION_HEADER;
    }
    // The parser reports -1 for a header that names no block size. The division rounds up: with
    // blocks of 1000 bytes, a file of 2500 gives (2500 + 999) / 1000 * 1000 = 3000, which covers
    // the whole file.
    if (values.hashBlockSize < 0) {
        // One hash block for the whole file, in whole blocks as the checker counts them.
        values.hashBlockSize = (values.size + S_BLOCK - 1) / S_BLOCK * S_BLOCK;
    }
    // A missing master version is no error at this point; isIntegrityDataConsistent refuses it if
    // the record already holds one. The null pointer tells the parser that no block size is
    // wanted, so a third piece in this header is ignored.
    const std::string masterText = head.getHeader(S_MASTER_VERSION_HEADER);
    if (!masterText.empty() &&
        !parseIntegrityVersionHeaderHelper(S_MASTER_VERSION_HEADER, masterText,
                                           values.masterAlgorithm, values.masterVersion, nullptr)) {
        DW_LOG_WARN(S_CH, "No valid master version header found in response for '" + _url +
                              "', downloading with a single GET request.");
        return &Reason::NO_VALID_MASTER_VERSION_HEADER;
    }
    // Once the record holds a signature, later heads need not repeat it, and one they do send is
    // not read.
    if (!holds(r, FA::S_INTEGRITY_SIGNATURE)) {
        values.signature = head.getHeader(S_SIG_HEADER);
        if (values.signature.empty()) {
            DW_LOG_WARN(S_CH, "No signature header found in response for '" + _url +
                                  "', downloading with a single GET request.");
            return &Reason::NO_SIGNATURE_HEADER;
        }
        DW_LOG_INFO(DWLogCh::CLI_CN_INVALID_MSG,
                    "Signature from response:[" + values.signature + "] for url '" + _url + "'");
    }
    // A hash block size the table cannot take would fail later as "too many hash blocks"; it is
    // as inconsistent as a changed one.
    const bool wholeBlocks = values.hashBlockSize % S_BLOCK == 0 &&
                             values.hashBlockSize < CLIIntegrityChecker::S_MAX_HASH_BLOCK_SIZE;
    // The limits also apply to a block size derived from the file size above. A large file whose
    // version header names no block size is therefore refused once its rounded size reaches the
    // maximum, which is itself excluded.
    if (wholeBlocks &&
        isIntegrityDataConsistent(values.rangeStart, values.algorithm, values.version,
                                  values.hashBlockSize, values.masterAlgorithm,
                                  values.masterVersion, values.size))
        return nullptr;
    DW_LOG_WARN(S_CH, "Inconsistent integrity data in response for '" + _url +
                          "', downloading with a single GET request.");
    return &Reason::INCONSISTENT_INTEGRITY_DATA;
}

// A resume ends in one of three ways: a 206 that continues the bytes held is accepted, a 206 that
// does not fit ends the source, and a full answer drops the bytes held and goes on with its own
// body. Without a resume only the validator is stored.
bool CLIDownloadManager::File::_takeSimpleHead(const DWData& head, const HeadValues& values,
                                               bool rangeRequested) {
    // Only a resume asks for a range in simple download mode.
    if (rangeRequested) {
        const std::string at = std::to_string(m_fileAttr->calc64(FA::S_PROGRESS));
        if (has206(head)) {
            const std::string mismatch = _simpleResumeMismatch(head, values);
            if (mismatch.empty()) {
                DW_LOG_INFO(S_CH, "Origin continues '" + _url + "' at byte " + at + ".");
                _advanceServableProgress(false);
                return true;
            }
            DW_LOG_WARN(S_CH, "Origin's answer to the resume of '" + _url + "' at byte " + at +
                                  " does not continue it (" + mismatch +
                                  "), starting over at byte 0.");
            // The body that follows starts somewhere inside the file or belongs to other content,
            // so it cannot be written at byte 0. The bytes held are dropped and this source ends,
            // with the flag marking the fresh start.
            _forgetDownloadedBytes();
            _simpleStartingOver = true;
            return false;
        }
        DW_LOG_INFO(S_CH, "Origin sent the whole of '" + _url + "' to the resume at byte " + at +
                              ", starting over at byte 0 with it.");
        // Unlike the refused 206 above, this body begins at byte 0 and can be used directly, so
        // the source stays.
        _forgetDownloadedBytes();
    }
    // Reached only by answers that start the content anew. A continuing 206 has returned already
    // and keeps the validator it was matched against.
    _storeOriginValidator(head);
    return true;
}

// An empty result means the answer continues the file; otherwise the text is the reason shown in
// the log. With 5000 bytes held of 20000, the answer has to say "bytes 5000-19999/20000" and carry
// the stored validator unchanged.
std::string CLIDownloadManager::File::_simpleResumeMismatch(const DWData& head,
                                                            const HeadValues& values) {
    CLIFileAttributes& r = *m_fileAttr;
    if (values.size < 0) return "no usable Content-Range";
    if (values.rangeStart != r.calc64(FA::S_PROGRESS))
        return "its range starts at " + std::to_string(values.rangeStart);
    if (values.size != r.calc64(FA::S_SIZE))
        return "its length is " + std::to_string(values.size) + ", not " +
               std::to_string(r.calc64(FA::S_SIZE));
    const std::string stored = r.getString(FA::S_ORIGIN_VALIDATOR);
    // Without one nothing says the bytes held are the ones sent now.
    if (stored.empty()) return "no validator kept for the bytes held";
    // The stored text shows which header it came from: only an entity tag is kept in quotes, and
    // an HTTP date has none.
    const char* const name = isEntityTag(stored) ? "ETag" : "Last-Modified";
    const std::string now = head.getHeader(name);
    if (now != stored)
        return std::string(name) + " '" + shown(now) + "', not '" + shown(stored) + "'";
    return "";
}

void CLIDownloadManager::File::_storeOriginValidator(const DWData& head) {
    CLIFileAttributes& r = *m_fileAttr;
    // If-Range takes only a strong validator: an entity tag not marked weak, else a modification
    // time at least a second before the answer's own Date.
    std::string validator = head.getHeader("ETag");
    // Example: with a weak tag, a Last-Modified of 12:00:09 and a Date of 12:00:10, the difference
    // is 1 and the time is kept. With both at 12:00:10 it is dropped, since the file could change
    // again within that second and keep the same time.
    if (!isEntityTag(validator)) {
        validator = head.getHeader("Last-Modified");
        int64_t modified = 0;
        int64_t date = 0;
        if (!DWTime::getEpochTimeSecFromHttpDate(validator, modified) ||
            !DWTime::getEpochTimeSecFromHttpDate(head.getHeader("Date"), date) ||
            date - modified < 1)
            validator.clear();
    }
    // The value goes back to the origin in a later request, where a line break would start another
    // header line.
    const bool clean = std::none_of(validator.begin(), validator.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    // When nothing fits, an older validator is removed as well, because it would describe bytes
    // other than those of this answer. A later resume then finds none and starts over.
    if (!validator.empty() && clean && validator.size() <= S_MAX_VALIDATOR)
        r.setString(FA::S_ORIGIN_VALIDATOR, validator);
    else
        r.remove(FA::S_ORIGIN_VALIDATOR);
}

bool CLIDownloadManager::File::_storeHeadSize(HeadValues& values) {
    CLIFileAttributes& r = *m_fileAttr;
    // Has to be read before the size is stored, or it would be true for each head with a size. The
    // space check below and the hash block set-up in _setUpFromFirstHead run only when it is
    // false.
    values.hadSize = holds(r, FA::S_SIZE);
    if (values.size >= 0) {
        r.setInt64(FA::S_SIZE, values.size);
        // The space is checked once in simple download mode, when the record learns its size; a
        // resume, which has the size already, skips it. An unknown size leaves the record as it
        // was and is not checked.
        if (_simpleDownloadMode && !values.hadSize && !_checkSpace()) {
            DW_LOG_WARN(S_CH, "Simple download mode encountered insufficient disk space for URL '" +
                                  r.getString(FA::S_URL) + "'");
            return false;
        }
    }
    // From here on the new body replaces the complete file, so the state saved for it must not
    // come back. If it were kept, _endRestreaming could declare the file complete again when the
    // run is interrupted.
    if (_simpleDownloadMode && r.test(FA::S_RESTREAMING)) {
        DW_LOG_INFO(S_CH, "Successful response for restreamed file " + _url +
                              " in simple download mode, clearing stored state.");
        r.discardPreRestreamingState();
        r.remove(FA::S_RESTREAMING);
    }
    return true;
}

// A head at byte 0 that passed the integrity check matches the version, size and block size in the
// record, so the file on disk is still the right one and no body is needed. With HTTP-only bytes
// or a hash offset in the record this shortcut is not taken and the restream goes on.
bool CLIDownloadManager::File::_restoreRestreamedState() {
    CLIFileAttributes& r = *m_fileAttr;
    if (std::max(r.calc64(FA::S_HTTP_ONLY_BYTES), r.calc64(FA::S_HASH_OFFSET)) != 0 ||
        !r.test(FA::S_RESTREAMING))
        return false;
    r.restorePreRestreamingState();
    DW_LOG_INFO(S_CH, "Integrity check for re-streamed file " + _url +
                          " is OK, restoring pre-restreaming state.");
    _postTryComplete();
    return true;
}

bool CLIDownloadManager::File::_setUpFromFirstHead(const DWData& head, const HeadValues& values) {
    CLIFileAttributes& r = *m_fileAttr;
    // A customer origin has no integrity data to store, so only the start tasks run. Otherwise the
    // data is written once; when the record already has a version, this head was compared with it
    // and nothing is overwritten.
    if (r.test(FA::S_USE_CUSTOMER_ORIGIN)) {
        performStartingDownloadTasksIfNeeded(head);
    } else if (!holds(r, FA::S_INTEGRITY_VERSION)) {
        setIntegrityData(values.version, values.algorithm, values.hashBlockSize,
                         values.masterAlgorithm, values.masterVersion, values.signature, head);
    }
    // Set before the table is built and before any range is turned into a hash block number. The
    // table is built only if the size was unknown until this head.
    m_hashBlockSize = values.hashBlockSize;
    // The table set-up fails only for too many hash blocks (the record then carries the error).
    if (!values.hadSize && !_setUpHashblocks()) {
        requestSimpleDownloadMode(Reason::EXCESSIVE_HASHBLOCKS);
        return false;
    }
    return _openFile(false);
}

bool CLIDownloadManager::File::_takeRangeHash(const DWData& head, const HeadValues& values) {
    // This check has to come first: processIntegrityHashHeader divides by the hash block size,
    // uses the result as an index and decodes the hash into a fixed buffer without testing any of
    // it again.
    if (!_integrityHeadersUsable(values.rangeStart, values.size, head)) {
        DW_LOG_WARN(S_CH, "Inconsistent integrity data in response for '" + _url +
                              "', downloading with a single GET request.");
        requestSimpleDownloadMode(Reason::INCONSISTENT_INTEGRITY_DATA);
        return false;
    }
    // The answer is turned round: processIntegrityHashHeader says true when the hash completed the
    // file, and then the source has nothing left to fetch.
    return !processIntegrityHashHeader(values.rangeStart, head.getHeader(S_HASH_HEADER),
                                       head.getHeader(S_HASH_RANGE_HEADER));
}

bool CLIDownloadManager::File::_startFromFirstHead(const DWData& head, bool rangeRequested) {
    CLIFileAttributes& r = *m_fileAttr;
    createContigutron();
    // Hash block 0 is tried here because processIntegrityHashHeader leaves it out. If its bytes
    // are already held, the hash that has just arrived may be all the file was waiting for.
    if (m_integrityChecker && m_integrityChecker->getHashBlockCount() > 0 &&
        m_integrityChecker->isDownloaded(0) && _tryCompleteIfDone())
        return false;
    const int64_t fileSize = r.calc64(FA::S_SIZE);
    // Example: 5,000,000 HTTP-only bytes for a file of 3,000,000 become 3,000,000, which is then
    // the length of the memory buffer. The clamp below keeps a value above INT32_MAX from wrapping
    // in the cast.
    if (r.calc64(FA::S_HTTP_ONLY_BYTES) > fileSize) r.setInt64(FA::S_HTTP_ONLY_BYTES, fileSize);
    if (m_fileHandlePtr)
        m_fileHandlePtr->setMemBufLen(static_cast<int32_t>(
            std::clamp<int64_t>(r.calc64(FA::S_HTTP_ONLY_BYTES), 0, INT32_MAX)));
    _searchAgain(getMaxPeerSources(), false);
    // Without integrity data from the head every hash block is taken as it arrives.
    if (r.test(FA::S_USE_CUSTOMER_ORIGIN) || (rangeRequested && !has206(head))) {
        // This includes a full 200 to the initial range request: its body runs through all hash
        // blocks, but its head carries at most the hash of the first. Marking the blocks needs a
        // checker, so without one the file can only go on in simple download mode.
        if (!m_integrityChecker) {
            requestSimpleDownloadMode(Reason::NO_INTEGRITY_CHECKER);
            return false;
        }
        for (uint32_t i = 0; i < m_integrityChecker->getHashBlockCount(); ++i)
            m_integrityChecker->setUnverifiable(i);
    }
    if (auto* scheduler = dynamic_cast<CLIIntegrityScheduler*>(_integrityScheduler.get())) {
        // Read after the hash of this head was handed over and the loop above has run, so the
        // scheduler starts from the checker's present state. The cast above gives null for a
        // missing scheduler or one of another type, and the step is skipped.
        const int64_t first =
            m_integrityChecker ? m_integrityChecker->getFirstBlockWithoutHash() : 0;
        scheduler->initialize(fileSize, m_hashBlockSize,
                              static_cast<int32_t>(std::clamp<int64_t>(first, 0, INT32_MAX)));
    }
    _httpThrottleTimer.start = 0;
    return true;
}

// HTTP sources are added only while the hashes keep up with the data. With 2 of 4 sources running,
// hash progress at 30 and data progress at 40, none is added, as more data sources would soon run
// out of blocks with a hash. Without an integrity scheduler only the number of sources counts.
void CLIDownloadManager::File::_addHttpSourcesIfBehind() {
    if (_contigutronScheduler && getHttpSourceCount() < getTargetHTTPCount() &&
        (!_integrityScheduler ||
         _integrityScheduler->getProgress() >= _contigutronScheduler->getProgress()))
        _addHTTPSources();
}

void CLIDownloadManager::File::determineFileSizeFromResponse(const DWData& head, int64_t& size,
                                                             int64_t& rangeStart) {
    rangeStart = 0;
    // Content-Length is required even for a 206, although the size then comes from Content-Range.
    // "bytes 1000-1999/5000" with a length of 1000 gives a size of 5000 and a range start of 1000;
    // a full answer of length 5000 gives 5000 and 0.
    const std::string length = head.getHeader("Content-Length");
    if (length.empty()) {
        size = -1;
        return;
    }
    if (!has206(head)) {
        size = DWStringToInt64(length);
        return;
    }
    const std::string range = head.getHeader("Content-Range");
    int64_t first = 0;
    int64_t last = 0;
    int64_t total = 0;
    bool workaround = true;
    if (CLIHttpSource::parseContentRange(range, first, last, total, workaround)) {
        size = total;
        rangeStart = first;
        return;
    }
    DW_LOG_WARN(
        S_CH, "Unparsable Content-Range header received for '" + _url + "' header '" + range + "'");
    size = -1;
}

// Only the text "no-cache" in either header counts. Other directives, such as no-store or
// max-age=0, are not considered, and a head without both headers is cacheable.
bool CLIDownloadManager::File::isResponseCacheable(const DWData& head) {
    return head.getHeader("Cache-Control").find("no-cache") == std::string::npos &&
           head.getHeader("Pragma").find("no-cache") == std::string::npos;
}

bool CLIDownloadManager::File::parseIntegrityVersionHeader(const DWData& head,
                                                           const DWHashAlgorithm*& algorithm,
                                                           std::string& version,
                                                           int64_t& hashBlockSize) {
    const std::string value = head.getHeader(S_VERSION_HEADER);
    if (value.empty()) {
        DW_LOG_WARN(S_CH, std::string("Header ") + S_VERSION_HEADER + " not found");
        return false;
    }
    return parseIntegrityVersionHeaderHelper(S_VERSION_HEADER, value, algorithm, version,
                                             &hashBlockSize);
}

// The value holds an algorithm, a version and an optional block size, separated by spaces: "ALG v7
// 65536" gives a block size of 65536, "ALG v7" gives -1. The algorithm and version are written
// before the block size is checked, so they are meaningful only if the answer is true.
bool CLIDownloadManager::File::parseIntegrityVersionHeaderHelper(const std::string& name,
                                                                 const std::string& value,
                                                                 const DWHashAlgorithm*& algorithm,
                                                                 std::string& version,
                                                                 int64_t* hashBlockSize) {
    std::vector<std::string> pieces;
    DWSplitList(pieces, value, " ", false, true);
    if (pieces.size() < 2 || pieces.size() > 3) {
        DW_LOG_WARN(S_CH, "Improper " + name + " header '" + value + "'");
        return false;
    }
    algorithm = DWHashAlgorithm::getInstance(pieces[0]);
    if (!algorithm) {
        DW_LOG_WARN(S_CH, "Bad hash algorithm '" + pieces[0] + "' found in " + name + " header '" +
                              value + "'");
        return false;
    }
    version = pieces[1];
    if (!hashBlockSize) return true;
    if (pieces.size() == 2) {
        *hashBlockSize = -1;
        return true;
    }
    const int64_t read = DWStringToInt64(pieces[2]);
    // Zero and negative numbers are refused, so the caller can rely on -1 meaning that the header
    // named no block size.
    if (read <= 0) {
        DW_LOG_WARN(S_CH, "Invalid hash block size " + std::to_string(read) +
                              " in version header '" + value + "'");
        return false;
    }
    *hashBlockSize = read;
    return true;
}

bool CLIDownloadManager::File::isIntegrityDataConsistent(
    int64_t rangeStart, const DWHashAlgorithm* algorithm, const std::string& version,
    int64_t hashBlockSize, const DWHashAlgorithm* masterAlgorithm, const std::string& masterVersion,
    int64_t size) {
    CLIFileAttributes& r = *m_fileAttr;
    // Only a head at byte 0 with no progress made may bring values the record lacks. Later, a new
    // algorithm or version would describe content other than the bytes already held.
    const bool first = r.calc64(FA::S_PROGRESS) == 0 && rangeStart == 0;
    if (!_checkHashAlgorithmAndVersion(FA::S_INTEGRITY_HASH_ALGORITHM, first,
                                       FA::S_INTEGRITY_VERSION, algorithm, version))
        return false;
    if (holds(r, FA::S_HASH_BLOCK_SIZE) && r.calc64(FA::S_HASH_BLOCK_SIZE) != hashBlockSize) {
        DW_LOG_WARN(S_CH, "Hashblock size changed from '" +
                              std::to_string(r.calc64(FA::S_HASH_BLOCK_SIZE)) + "' to '" +
                              std::to_string(hashBlockSize) + "'");
        return false;
    }
    if (!_checkHashAlgorithmAndVersion(FA::S_INTEGRITY_MASTER_HASH_ALGORITHM, first,
                                       FA::S_INTEGRITY_MASTER_VERSION, masterAlgorithm,
                                       masterVersion))
        return false;
    if (holds(r, FA::S_SIZE) && r.calc64(FA::S_SIZE) != size) {
        DW_LOG_WARN(S_CH, "File size changed from '" + std::to_string(r.calc64(FA::S_SIZE)) +
                              "' to '" + std::to_string(size) + "'");
        return false;
    }
    return true;
}

// A stored value has to be repeated exactly, and a value the record lacks is accepted only from
// the first head. If neither side has one, as with a file that has no master version, the check
// passes.
bool CLIDownloadManager::File::_checkHashAlgorithmAndVersion(
    const DWJsonDictionary::StringKey& algorithmKey, bool first,
    const DWJsonDictionary::StringKey& versionKey, const DWHashAlgorithm* algorithm,
    const std::string& version) {
    CLIFileAttributes& r = *m_fileAttr;
    if (holds(r, algorithmKey)) {
        // _integrityHeadReason has already refused a head without a main algorithm, so null here
        // comes from a missing master header while the record holds a master algorithm.
        if (!algorithm) return false;
        const std::string stored = r.getString(algorithmKey);
        if (stored != algorithm->toString()) {
            DW_LOG_WARN(S_CH, algorithmKey.getName() + " changed from '" + stored + "' to '" +
                                  algorithm->toString() + "'");
            return false;
        }
    } else if (algorithm && !first) {
        DW_LOG_WARN(S_CH,
                    "Previously had no hash algorithm and not at beginning, but just received " +
                        algorithmKey.getName() + " with value " + algorithm->toString());
        return false;
    }
    if (holds(r, versionKey)) {
        const std::string stored = r.getString(versionKey);
        if (stored == version) return true;
        DW_LOG_WARN(S_CH,
                    versionKey.getName() + " changed from '" + stored + "' to '" + version + "'");
        return false;
    }
    if (first || version.empty()) return true;
    DW_LOG_WARN(S_CH, "Previously had no hash algorithm and not at beginning, but just received " +
                          versionKey.getName() + " with value \"" + version + "\"");
    return false;
}

// Only the number after "bytes=" is read, up to the first character that is no digit:
// "bytes=4096-65535" gives 4096. A missing or malformed value gives 0, the same as no offset.
uint32_t CLIDownloadManager::File::parseIntegrityHashRangeHeader(const std::string& value) {
    if (value.empty()) return 0;
    const std::string marker = "bytes=";
    const size_t at = value.find(marker);
    if (at == std::string::npos || at + marker.size() >= value.size()) {
        DW_LOG_WARN(S_CH, std::string("Received an invalid '") + S_HASH_RANGE_HEADER +
                              "' header value for '" + _url + "', value: '" + value + "'");
        return 0;
    }
    uint64_t offset = 0;
    // The limit is applied at each digit, so the product by ten stays far inside 64 bits however
    // long the number is. "bytes=99999999999-" ends at 4294967295, which still fits the return
    // type.
    for (size_t i = at + marker.size(); i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i)
        offset =
            std::min<uint64_t>(offset * 10 + static_cast<uint64_t>(value[i] - '0'), UINT32_MAX);
    DW_LOG_INFO(S_CH, "Received hash offset '" + std::to_string(offset) + "' for '" + _url + "'");
    return static_cast<uint32_t>(offset);
}

bool CLIDownloadManager::File::_integrityHeadersUsable(int64_t rangeStart, int64_t size,
                                                       const DWData& head) {
    CLIFileAttributes& r = *m_fileAttr;
    // Also refuses an empty file and an unknown size of -1, since no range start lies below them,
    // and it guards the division that follows.
    if (rangeStart < 0 || rangeStart >= size || m_hashBlockSize <= 0) return false;
    if (!m_integrityChecker) return true;
    // Example: with hash blocks of 65536 bytes, a range starting at 150000 falls into hash block
    // 2, so the table must have at least three entries.
    const int64_t block = rangeStart / m_hashBlockSize;
    if (block >= static_cast<int64_t>(m_integrityChecker->getHashBlockCount())) return false;
    if (r.test(FA::S_USE_CUSTOMER_ORIGIN)) return true;
    const std::string hash = head.getHeader(S_HASH_HEADER);
    // A missing hash is allowed; processIntegrityHashHeader then marks the block as unverifiable.
    // Only a hash that is present has to be well formed.
    if (hash.empty()) return true;
    const DWHashAlgorithm* algorithm = m_integrityChecker->getHashAlgorithm();
    if (!algorithm)
        algorithm = DWHashAlgorithm::getInstance(r.getString(FA::S_INTEGRITY_HASH_ALGORITHM));
    // At most 64 characters are decoded, which yields no more than 48 bytes and so fits the
    // buffer.
    if (!algorithm || hash.size() > S_HASH_BUFFER) return false;
    unsigned char bytes[S_HASH_BUFFER];
    const int n = DWFromBase64(hash, bytes, sizeof bytes);
    // The digest must have exactly the length of its algorithm: for one of 20 bytes, a hash that
    // decodes to 19 or 21 is refused. Testing n first keeps a negative result out of the unsigned
    // comparison.
    return n > 0 && static_cast<size_t>(n) == algorithm->getDigestSize();
}

// True means the file was completed by this hash. The caller must have passed the head through
// _integrityHeadersUsable.
bool CLIDownloadManager::File::processIntegrityHashHeader(int64_t rangeStart,
                                                          const std::string& hash,
                                                          const std::string& range) {
    CLIFileAttributes& r = *m_fileAttr;
    const bool customerOrigin = r.test(FA::S_USE_CUSTOMER_ORIGIN);
    const int64_t block = rangeStart / m_hashBlockSize;
    std::string text = "Got hash? hashBlock '" + std::to_string(block) + "', customer origin " +
                       DWBoolToString(customerOrigin);
    if (!customerOrigin) text += ", hash '" + hash + "'";
    DW_LOG_INFO(DWLogCh::CLI_SCHEDULER,
                text + ", current progress '" + std::to_string(r.calc64(FA::S_PROGRESS)) + "'");
    CLIScheduler::SourceState* state =
        _integritySource ? _integritySource->getSourceState() : nullptr;
    // The source state counts in blocks of S_BLOCK, not in hash blocks, hence the separate
    // division.
    if (state) state->onRecvBlock(static_cast<int32_t>(rangeStart / S_BLOCK));
    if (!m_integrityChecker) return false;
    const auto hashBlock = static_cast<uint32_t>(block);
    // No hash will come for this block. Marking it lets the data sources take it instead of
    // holding back for one.
    if (customerOrigin || hash.empty()) {
        m_integrityChecker->setUnverifiable(hashBlock);
    } else {
        unsigned char bytes[S_HASH_BUFFER];
        const int n = DWFromBase64(hash, bytes, sizeof bytes);
        const std::string digest(reinterpret_cast<const char*>(bytes),
                                 n > 0 ? static_cast<size_t>(n) : 0);
        int64_t offset = parseIntegrityHashRangeHeader(range);
        // An ignored offset does not discard the hash, which is stored with offset 0. With hash
        // blocks of 65536 bytes, an offset of 4096 for block 0 is kept, while 65536 for block 0 or
        // 4096 for block 3 becomes 0.
        if (offset != 0 && block != 0) {
            DW_LOG_WARN(S_CH, "Received hash offset '" + std::to_string(offset) + "' for '" + _url +
                                  "' for hashblock '" + std::to_string(block) +
                                  "', but this should only happen for hashblock 0, ignoring.");
            offset = 0;
        } else if (offset != 0 && offset >= r.calc64(FA::S_HASH_BLOCK_SIZE)) {
            DW_LOG_WARN(S_CH, "Hash offset '" + std::to_string(offset) +
                                  "' is >= hash block size '" +
                                  std::to_string(r.calc64(FA::S_HASH_BLOCK_SIZE)) + "' for '" +
                                  _url + "', ignoring.");
            offset = 0;
        }
        // An offset the checker refuses (past the end of the file) is not kept either.
        if (m_integrityChecker->setIntegrityData(hashBlock, digest, offset) && offset != 0)
            r.setInt64(FA::S_HASH_OFFSET, offset);
    }
    // The data sources hold back from hash blocks without a hash; one that ran out of them
    // waits idle, with no traffic to update it before the once-a-second pass.
    onWorkToTake();
    // The bytes of a later hash block can arrive before its hash, so the hash may be the last
    // thing the file needed. Block 0 is left to _startFromFirstHead, which tries it after
    // createContigutron.
    if (block != 0 && m_integrityChecker->isDownloaded(hashBlock)) return _tryCompleteIfDone();
    return false;
}

void CLIDownloadManager::File::onWorkToTake() {
    if (!_manager || (_httpSourceList.empty() && _dwpSourceList.empty())) return;
    // Only notes the request, once for the file and once for the manager. The sources are updated
    // later by wakeWaitingSources, not in the middle of processing a head.
    _wakeWaitingSources = true;
    _manager->_sourcesToWake = true;
}

void CLIDownloadManager::File::wakeWaitingSources() {
    if (!_wakeWaitingSources || !_manager) return;
    // Cleared before the updates, so a request raised while they run is kept for the next pass
    // instead of being wiped at the end.
    _wakeWaitingSources = false;
    // A peer that caught up with the hashes waits as an HTTP source does: both are woken.
    std::vector<Source*> waiting;
    // The waiting sources are gathered first because an update can change the lists being walked.
    // The integrity source is left out: it brings the hashes the others wait for.
    for (Source* source : _httpSourceList)
        if (!source->isIntegritySource() && source->waitsForRange()) waiting.push_back(source);
    for (Source* source : _dwpSourceList)
        if (source->waitsForRange()) waiting.push_back(source);
    for (Source* source : waiting) {
        // One closed by an earlier update is gone.
        const auto& list = source->isPeer() ? _dwpSourceList : _httpSourceList;
        if (std::find(list.begin(), list.end(), source) == list.end()) continue;
        _manager->_updatePeer(source, 0);
    }
}

void CLIDownloadManager::File::performStartingDownloadTasksIfNeeded(const DWData& head) {
    CLIFileAttributes& r = *m_fileAttr;
    // The start time is the origin's own Date, in seconds since the epoch, and is written once. If
    // the header is missing or cannot be parsed the key stays absent, so a later call can still
    // fill it; the initiate message is handled either way.
    if (!holds(r, FA::S_START_TIME)) {
        const std::string date = head.getHeader("Date");
        int64_t seconds = 0;
        if (date.empty())
            DW_LOG_WARN(S_CH, std::string("Missing or empty ") + "Date" + " header in response");
        else if (!DWTime::getEpochTimeSecFromHttpDate(date, seconds))
            DW_LOG_WARN(S_CH, "Could not parse date header for start time");
        else
            r.getData()->setDouble(FA::S_START_TIME.getName(), static_cast<double>(seconds));
    }
    sendInitiateMessageIfNeeded();
}
