/*
 * Fetches the file that holds one download's hash block digests, checks it and hands the digests
 * to the integrity checker. retry() decides whether a transfer may start now and calls download(),
 * which gives a request to a broker. processDownload() is then polled; once the broker has
 * finished, it saves the body in the cache and goes on to processIntegrityFile(), which reads the
 * file back, checks its SHA-1, parses it and fills the checker. processIntegrityFile() can also be
 * called alone for a file already in the cache. The steps share m_broker, set from the start of a
 * transfer until its result has been taken.
 */
#include "CLIHttpIntegrityFileDownloader.h"

#include "CLIConfig.h"
#include "CLIEngineNeighbourValues.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIIntegrityChecker.h"
#include "CLIProxyManager.h"
#include "DW.h"
#include "DWData.h"
#include "DWFile.h"
#include "DWHasher.h"
#include "DWHttpBroker.h"
#include "DWHttpRequest.h"
#include "DWLog.h"
#include "DWStrUtils.h"

namespace {
const DWLog::Channel& S_CH = DWLogCh::CLI_INTEGRITY_FILE_DOWNLOADER;
using FA = DWFileAttributes;
using H = CLIIntegrityMetadataHeaders;

const char* const S_INTEGRITY_FILE_CONTENT_LENGTH_HEADER = H::S_CONTENT_LENGTH;
const char* const S_INTEGRITY_FILE_HASH_HEADER = H::S_FILE_HASH;

// The file's head as the checks read it: names without regard to case, numbers as signed
// 64-bit decimal text, a missing header reading as 0 or empty.
struct IntegrityHead {
    DWData data;
    int64_t calc64(const char* name) const { return data.getInt64(name); }
    std::string get(const char* name) const { return data.getHeader(name); }
};
}  // namespace

// The pointers are stored as they come, so the objects behind them must outlive this one. An empty
// clock is replaced here because retry() calls m_clock without testing it.
CLIHttpIntegrityFileDownloader::CLIHttpIntegrityFileDownloader(
    CLIGlobalData* globalData, CLIConfig* configuration,
    const boost::shared_ptr<CLIFileAttributes>& fileAttributes, CLIProxyManager* proxyManager,
    DWClock clock)
    : m_globalData(globalData),
      m_configuration(configuration),
      m_fileAttributes(fileAttributes),
      m_proxyManager(proxyManager),
      m_clock(clock ? std::move(clock) : DWSystemClock()) {}

CLIHttpIntegrityFileDownloader::~CLIHttpIntegrityFileDownloader() = default;

std::string CLIHttpIntegrityFileDownloader::_url() const {
    return m_fileAttributes ? m_fileAttributes->getString(FA::S_URL) : "";
}

std::string CLIHttpIntegrityFileDownloader::getDownloadFileHash() const {
    return m_fileAttributes ? m_fileAttributes->getString(FA::S_HASH) : "";
}

std::string CLIHttpIntegrityFileDownloader::getMetadataHash() const {
    return m_fileAttributes ? m_fileAttributes->getString(FA::S_METADATA_HASH) : "";
}

bool CLIHttpIntegrityFileDownloader::hasMetadataHash() const {
    return !getMetadataHash().empty();
}

std::string CLIHttpIntegrityFileDownloader::getIntegrityFileName() const {
    return getMetadataHash() + ".dwmd";
}

std::string CLIHttpIntegrityFileDownloader::getIntegrityFilePath() const {
    const std::string cache = m_globalData ? m_globalData->getString(CLIGlobalData::cachePath) : "";
    return cache + "/" + getIntegrityFileName();
}

// Nothing is put between the server value and the file name, so the configured value must end in
// whatever separator the URL needs.
std::string CLIHttpIntegrityFileDownloader::_requestUrl() const {
    const std::string server =
        m_configuration ? m_configuration->getString(CLIConfig::DWMDServerURL) : "";
    return server + getMetadataHash() + ".dwmd";
}

// True means a transfer is under way, whether started by this call or an earlier one; false means
// none was started. Every refusal returns before m_broker is set, so the object stays idle and a
// later call can try again.
bool CLIHttpIntegrityFileDownloader::download() {
    const std::string url = _url();
    if (m_broker) {
        DW_LOG_INFO(S_CH, "Already downloading integrity file for '" + url +
                              "', so ignoring download request");
        return true;
    }
    const std::string metadataHash = getMetadataHash();
    if (metadataHash.empty()) {
        DW_LOG_WARN(S_CH,
                    "No integrity file hash, so ignoring request to download integrity file "
                    "for '" +
                        url + "'");
        return false;
    }
    // The hash becomes part of the URL here and of the cache path later, so anything but 40 hex
    // digits is turned away before either is built.
    if (!DWIsHex40(metadataHash)) {
        DW_LOG_WARN(S_CH, "Can't download integrity file for '" + url +
                              "', because hash is invalid '" + metadataHash + "'");
        return false;
    }
    const std::string requestUrl = _requestUrl();
    DW_LOG_INFO(S_CH, "Downloading integrity file for '" + url + "' from '" + requestUrl + "'");
    auto request = std::make_unique<DWHttpRequest>();
    const std::string userAgent =
        m_globalData ? m_globalData->getString(CLIGlobalData::userAgent) : "";
    if (!request->setCommonAttributes(requestUrl, DWHttpRequest::HttpMethod::GET, userAgent,
                                      DWHttpRequest::HttpVersion::V1_0)) {
        DW_LOG_WARN(S_CH, "Bad URL '" + requestUrl + "' when sending request for integrity file");
        return false;
    }
    const bool sanCerts = m_configuration && m_configuration->test(CLIConfig::SslEnableSanCerts);
    const bool extraRoots =
        m_configuration && m_configuration->test(CLIConfig::SslEnableExtraRootCa);
    // From this assignment on the object counts as busy: further download() calls are ignored and
    // retry() reports progress until processDownload() resets the broker.
    m_broker = std::make_unique<DWHttpBroker>(m_proxyManager, true, "", sanCerts, extraRoots);
    const std::string proxy = m_proxyManager ? m_proxyManager->getProxyServer() : "";
    m_broker->send(requestUrl, proxy, std::move(request));
    return true;
}

// Meant to be polled. False covers three cases: no transfer, one still running, and one that ended
// without usable digests; isIdle() tells the running case from the other two. True means the file
// was saved, passed its checks and was given to the checker.
bool CLIHttpIntegrityFileDownloader::processDownload(CLIIntegrityChecker& checker) {
    if (!m_broker || !m_broker->isFinished(0)) return false;
    DW_CHECK(S_CH, !checker.hasHashes());
    const std::string url = _url();
    const std::string requestUrl = _requestUrl();
    bool result = false;
    if (m_broker->isError()) {
        DW_LOG_INFO(S_CH, "Error occurred when downloading integrity file for '" + url +
                              "' from '" + requestUrl + "', cancelling");
    } else {
        const DWHttpResponse* response = m_broker->getResponse();
        DW_ASSERT(S_CH, response != NULL);
        if (response->getStatusCode() == 200) {
            const std::string path = getIntegrityFilePath();
            // The body is saved before its hash has been checked. processIntegrityFile() then
            // reads it back from the path and deletes it when it does not match, so a fresh
            // transfer and a file cached earlier go through the same checks.
            if (DWFileSaveString(path, response->getBody())) {
                DW_LOG_INFO(S_CH, "Successfully downloaded integrity file for '" + url +
                                      "' and saved to '" + path + "', opening");
                DW_CHECK(S_CH, DWFileSetHidden(path, true));
                result = processIntegrityFile(checker);
            } else {
                DW_LOG_WARN(S_CH, "Unable to save integrity file for '" + url + "' to '" + path +
                                      ", cancelling");
            }
        } else {
            DW_LOG_INFO(S_CH, "Failed to download integrity file for '" + url + "' from '" +
                                  requestUrl + "' with response '" +
                                  response->getHeaders().getStartLine() + "', cancelling");
        }
    }
    // Reached on success and on each failure of a finished transfer, so that retry() can start
    // another. It has to come after the last use of response, which was obtained from the broker.
    m_broker.reset();
    return result;
}

// Loads the digests from the cached file, with no transfer needed. A checker that has hashes
// already is left alone and the disk is not touched. A file that cannot be loaded or fails a check
// is deleted, so that the next attempt does not meet the same bad copy.
bool CLIHttpIntegrityFileDownloader::processIntegrityFile(CLIIntegrityChecker& checker) {
    if (checker.hasHashes()) return true;
    const std::string url = _url();
    const std::string metadataHash = getMetadataHash();
    if (metadataHash.empty()) {
        DW_LOG_INFO(S_CH, "No integrity file hash for '" + url + "', not processing");
        return false;
    }
    // Checked again here because this method can be called without download(). The path that may
    // be deleted below is built from this value.
    if (!DWIsHex40(metadataHash)) {
        DW_LOG_WARN(
            S_CH, "Invalid metadata hash '" + metadataHash + "' for '" + url + "', not processing");
        return false;
    }
    const std::string path = getIntegrityFilePath();
    std::string contents;
    if (!DWFileLoad(contents, path)) {
        DW_LOG_INFO(S_CH, "Can't open '" + path + "', attempting to delete file");
        DWFileDelete(path);
        return false;
    }
    if (!processIntegrityFileHelper(checker, path, contents)) {
        DW_LOG_WARN(S_CH, "Deleting integrity file '" + path + "' for '" + url + "'");
        DWFileDelete(path);
        return false;
    }
    return true;
}

bool CLIHttpIntegrityFileDownloader::processIntegrityFileHelper(CLIIntegrityChecker& checker,
                                                                const std::string& path,
                                                                const std::string& contents) {
    const std::string metadataHash = getMetadataHash();
    const std::string digest = DWCryptSHA1HashString(contents);
    const std::string actual = DWToHex(digest.data(), digest.size());
    // Both sides are lowered, so the letter case of the hex digits does not matter. The digest
    // covers the whole file, head included, so the head's values may be read once this has passed.
    if (DWToLower(actual) != DWToLower(metadataHash)) {
        DW_LOG_WARN(S_CH, "Integrity file hash mismatch, should be '" + metadataHash +
                              "' but actually is '" + actual + "'");
        return false;
    }
    const int64_t fileSize = m_fileAttributes ? m_fileAttributes->calc64(FA::S_SIZE) : 0;
    std::string hashes;
    int64_t actualSize = 0;
    if (!parseIntegrityData(contents, m_hashBlockSize, fileSize, getDownloadFileHash(), hashes,
                            actualSize))
        return false;
    DW_LOG_INFO(S_CH, "Opened '" + path + "' for '" + _url() +
                          "', successfully loaded partial file "
                          "hashes");
    // The table handed back is cut to 20 bytes per hash block already, so this compares only the
    // length of the body found. For 3 hash blocks the table is 60 bytes, and a body of 60 or 60 /
    // 20 * 24 = 72 bytes passes without a warning.
    const int64_t expected = static_cast<int64_t>(hashes.size());
    if (actualSize != expected && actualSize != expected / 20 * 24)
        DW_LOG_WARN(S_CH, "Actual hash data size of " + std::to_string(actualSize) +
                              " is not equivalent to expected size of " + std::to_string(expected) +
                              " or " + std::to_string(expected / 20 * 24));
    // The checker cuts the table by its own hash block size, so it must have been given the same
    // size as setHashBlockSize() here; otherwise the number of digests will as a rule not fit and
    // it turns the table down.
    checker.setHashes(hashes, fileSize);
    return true;
}

// Works on its arguments alone. The checks run from the head to the body, and hashes stays empty
// unless all of them pass.
bool CLIHttpIntegrityFileDownloader::parseIntegrityData(const std::string& contents,
                                                        int64_t hashBlockSize, int64_t fileSize,
                                                        const std::string& fileHash,
                                                        std::string& hashes, int64_t& available) {
    hashes.clear();
    available = 0;
    const auto getDownloadFileHash = [&fileHash] { return fileHash; };
    IntegrityHead integrityData;
    // The four bytes of the blank line belong to the head, so the body starts at headEnd + 4. A
    // missing blank line and a head that does not deserialize both leave consumed at 0 and end in
    // the same refusal.
    const size_t headEnd = contents.find("\r\n\r\n");
    const size_t consumed =
        headEnd == std::string::npos
            ? 0
            : integrityData.data.deserialize(std::string_view(contents).substr(0, headEnd + 4));
    if (consumed == 0) {
        DW_LOG_WARN(S_CH, "Unable to deserialize integrity file");
        return false;
    }
    // Together with the equality test below this makes blockSize positive, which the division for
    // expectedBlocks needs.
    if (hashBlockSize <= 0) {
        DW_LOG_WARN(S_CH, "Expected hash block size of " + std::to_string(hashBlockSize) +
                              " is not properly set");
        return false;
    }
    const int64_t blockSize = integrityData.calc64(H::S_BLOCK_SIZE);
    if (blockSize != hashBlockSize) {
        DW_LOG_WARN(S_CH, "Integrity file hash block size of " + std::to_string(blockSize) +
                              " does not match expected size of " + std::to_string(hashBlockSize));
        return false;
    }
    DW_CHECK(S_CH, integrityData.calc64(S_INTEGRITY_FILE_CONTENT_LENGTH_HEADER) == fileSize);
    DW_CHECK(S_CH, integrityData.get(S_INTEGRITY_FILE_HASH_HEADER) == getDownloadFileHash());
    const int64_t numBlocks = integrityData.calc64(H::S_NUM_BLOCKS);
    // Rounds up without adding first, so sizes near the 64-bit limit do not overflow. With blocks
    // of 262144 bytes, a size of 786432 gives 3, 786433 gives 4 and 0 gives 0. A negative size
    // gives -1, and the numBlocks < 0 test keeps a header of -1 from matching it.
    const int64_t expectedBlocks =
        fileSize < 0 ? -1 : fileSize / blockSize + (fileSize % blockSize != 0 ? 1 : 0);
    if (numBlocks != expectedBlocks || numBlocks < 0) {
        DW_LOG_WARN(S_CH, "Invalid number of hashes, expected " + std::to_string(expectedBlocks) +
                              " but got '" + std::to_string(numBlocks) + "'");
        return false;
    }
    const int64_t needed = S_DIGEST_LENGTH * numBlocks;
    // Cannot go below zero, since the blank line was found inside contents. It is set even when
    // the body turns out too short.
    available = static_cast<int64_t>(contents.size() - (headEnd + 4));
    if (available < needed) {
        DW_LOG_WARN(S_CH, "Insufficient hash data, expected at least " + std::to_string(needed) +
                              " but only found " + std::to_string(available));
        return false;
    }
    hashes = contents.substr(headEnd + 4, static_cast<size_t>(needed));
    return true;
}

// The order of the tests matters. A running transfer is reported before the timer is asked, so
// polling does not use up an interval, and the timer comes before the count, so calls made too
// early cost no try.
const CLIIntegrityFileDownloader::RetryResult& CLIHttpIntegrityFileDownloader::retry() {
    if (m_broker) return RetryResult::S_IN_PROGRESS;
    if (!m_retryTimer.checkAndRestart(m_clock())) return RetryResult::S_WAITING_FOR_TIMER;
    // Starting from 0, three calls that get past the timer raise the count to 3 and the fourth
    // gets the limit. While creation is in progress the count is neither tested nor raised, so
    // tries go on even with the count at the limit.
    if (!m_creationInProgress) {
        if (m_retryCount >= S_MAX_RETRIES) return RetryResult::S_RETRY_LIMIT_REACHED;
        ++m_retryCount;
    }
    // Comes after the count, so a try made before the metadata hash is known uses up one of the
    // three, unless creation is in progress.
    if (!hasMetadataHash()) return RetryResult::S_NO_HASH;
    download();
    return RetryResult::S_RETRYING;
}
