// File records: the typed dictionary that describes one download, the collection that the state
// file keeps under "files" (with its import checks, the customer-id remapping of file keys and the
// protection of the credentials it holds), and the answer of the proxy-credentials prompt.
#pragma once

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "DWJsonDictionary.h"
#include "DWNetProxyCredentials.h"

// Kind, static member, member name, flag word of every member of a file record.
#define DW_FILE_ATTRIBUTE_KEYS(X)                                                                 \
    X(StringKey, S_PATH, "path", S_BOTH)                                                          \
    X(StringKey, S_STATUS, "status", S_BOTH)                                                      \
    X(StringKey, S_LOCALURL, "localurl", S_BOTH)                                                  \
    X(StringKey, S_ORIGINURL, "originurl", S_BOTH)                                                \
    X(StringKey, S_CONTENTTYPE, "contenttype", S_BOTH)                                            \
    X(BoolKey, S_RESETDOWNLOAD, "resetdownload", S_BOTH)                                          \
    X(NumberKey, S_PROGRESS, "progress", S_BOTH)                                                  \
    X(NumberKey, S_UNIQUERECV, "uniquerecv", S_BOTH)                                              \
    X(NumberKey, S_TOTALRECV, "totalrecv", S_BOTH)                                                \
    X(NumberKey, S_CID, "cid", S_BOTH)                                                            \
    X(BoolKey, S_DONTSHARE, "dontshare", S_BOTH)                                                  \
    X(NumberKey, S_SIZE, "size", S_BOTH)                                                          \
    X(NumberKey, S_PEERRATIO, "peerratio", S_BOTH)                                                \
    X(NumberKey, S_PEERRECV, "peerrecv", S_BOTH)                                                  \
    X(NumberKey, S_PEERSENT, "peersent", S_BOTH)                                                  \
    X(NumberKey, S_ERROR, "error", S_BOTH)                                                        \
    X(NumberKey, S_SUBERROR, "suberror", S_BOTH)                                                  \
    X(StringKey, S_ERRORSTRING, "errorstring", S_BOTH)                                            \
    X(BoolKey, S_UNPAUSABLE, "unpausable", S_BOTH)                                                \
    X(StringKey, S_VERIFIEDCONTENTMD5, "verifiedcontentmd5", S_BOTH)                              \
    X(StringKey, S_VERIFIEDCONTENTHASH, "verifiedcontenthash", S_BOTH)                            \
    X(NumberKey, S_MAXDOWNLOADRATE, "maxdownloadrate", S_BOTH)                                    \
    X(NumberKey, S_MAXUPLOADRATE, "maxuploadrate", S_BOTH)                                        \
    X(BoolKey, S_USE_CUSTOMER_ORIGIN, "useCustomerOrigin", S_BOTH)                                \
    X(StringKey, S_API_VERSION, "apiVersion", S_NONE)                                             \
    X(BoolKey, S_ADDED, "added", S_NONE)                                                          \
    X(NumberKey, S_USE_COUNT, "useCount", S_NONE)                                                 \
    X(NumberKey, S_ACTIVE_STREAM_COUNT, "activeStreamCount", S_NONE)                              \
    X(BoolKey, S_PEER_RATIO_EXCEEDED, "peerRatioExceeded", S_NONE)                                \
    X(BoolKey, S_NO_RETRY, "noRetry", S_NONE)                                                     \
    X(BoolKey, S_RESTREAMING, "restreaming", S_NONE)                                              \
    X(NumberKey, S_DL_QUEUE_NUM, "dlQueueNum", S_NONE)                                            \
    X(BoolKey, S_MASTER_VERSION_SEARCH_SKIPPED, "masterVersionSearchSkipped", S_NONE)             \
    X(NumberKey, S_DOWNLOADRATE, "downloadrate", S_EXPORTED)                                      \
    X(StringKey, S_CHECK_TOKEN, "checkToken", S_PERSISTENT)                                       \
    X(BoolKey, S_CLOSE_FOR_DELETE, "closeForDelete", S_PERSISTENT)                                \
    X(StringKey, S_CHECK_PATH, "checkPath", S_PERSISTENT)                                         \
    X(NumberKey, S_DOWNLOADING_TIME, "downloadingTime", S_PERSISTENT)                             \
    X(ArrayKey, S_BRIMNELS, "brimnels", S_PERSISTENT)                                             \
    X(StringKey, S_REFERER, "referer", S_PERSISTENT)                                              \
    X(NumberKey, S_SEARCHES, "searches", S_PERSISTENT)                                            \
    X(BoolKey, S_SEARCH_BLACKOUT, "searchBlackout", S_PERSISTENT)                                 \
    X(BoolKey, S_SENT_SRSTART_MSG, "sentSRStartMsg", S_PERSISTENT)                                \
    X(StringKey, S_SRID, "srid", S_PERSISTENT)                                                    \
    X(StringKey, S_APP_NAME, "appName", S_PERSISTENT)                                             \
    X(NumberKey, S_AUTO_PAUSE, "autoPause", S_PERSISTENT)                                         \
    X(NumberKey, S_CACHE_TIMESTAMP, "cacheTimestamp", S_PERSISTENT)                               \
    X(StringKey, S_CONTENT_DISPOSITION, "contentDisposition", S_PERSISTENT)                       \
    X(NumberKey, S_DELAY_HTTP, "delayHttp", S_PERSISTENT)                                         \
    X(NumberKey, S_HTTP_BLOCKED_UNTIL, "httpBlockedUntil", S_PERSISTENT)                          \
    X(StringKey, S_DOT_PART_EXT, "dotPartExt", S_PERSISTENT)                                      \
    X(NumberKey, S_EXPIRATION, "expiration", S_PERSISTENT)                                        \
    X(NumberKey, S_FAILED_BYTES, "failedBytes", S_PERSISTENT)                                     \
    X(NumberKey, S_FIRST_BYTE_COUNT, "firstByteCount", S_PERSISTENT)                              \
    X(StringKey, S_HASH, "hash", S_PERSISTENT)                                                    \
    X(BoolKey, S_INITIATED, "initiated", S_PERSISTENT)                                            \
    X(StringKey, S_INTEGRITY_HASH_ALGORITHM, "integrityHashAlgorithm", S_PERSISTENT)              \
    X(BoolKey, S_INTEGRITY_INFO_MISMATCH, "integrityInfoMismatch", S_PERSISTENT)                  \
    X(StringKey, S_INTEGRITY_MASTER_HASH_ALGORITHM, "integrityMasterHashAlgorithm", S_PERSISTENT) \
    X(StringKey, S_INTEGRITY_MASTER_VERSION, "integrityMasterVersion", S_PERSISTENT)              \
    X(StringKey, S_INTEGRITY_SIGNATURE, "integritySignature", S_PERSISTENT)                       \
    X(StringKey, S_INTEGRITY_VERSION, "integrityVersion", S_PERSISTENT)                           \
    X(NumberKey, S_LAST_BYTE_COUNT, "lastByteCount", S_PERSISTENT)                                \
    X(NumberKey, S_LAST_MTIME, "lastMTime", S_PERSISTENT)                                         \
    X(NumberKey, S_COMPLETE_MTIME, "completeMTime", S_PERSISTENT)                                 \
    X(StringKey, S_LAST_MODIFIED, "lastModified", S_PERSISTENT)                                   \
    X(StringKey, S_INVALID_LAST_MODIFIED, "invalidLastModified", S_PERSISTENT)                    \
    X(StringKey, S_ORIGIN_VALIDATOR, "originValidator", S_PERSISTENT)                             \
    X(StringKey, S_METADATA_HASH, "metadataHash", S_PERSISTENT)                                   \
    X(BoolKey, S_COMPLETE_WAITING_FOR_DWMD, "completeWaitingForDwmd", S_PERSISTENT)               \
    X(StringKey, S_NAME, "name", S_PERSISTENT)                                                    \
    X(BoolKey, S_NEW_DOWNLOAD_MECHANISM, "newDownloadMechanism", S_PERSISTENT)                    \
    X(BoolKey, S_ORIGIN_ONLY, "originOnly", S_PERSISTENT)                                         \
    X(StringKey, S_URL, "url", S_PERSISTENT)                                                      \
    X(StringKey, S_OWNER, "owner", S_PERSISTENT)                                                  \
    X(StringKey, S_COPY_PATH, "copyPath", S_PERSISTENT)                                           \
    X(StringKey, S_PAUSE_REASON, "pauseReason", S_PERSISTENT)                                     \
    X(StringKey, S_SIMPLE_DOWNLOAD_REASON, "simpleDownloadReason", S_PERSISTENT)                  \
    X(BoolKey, S_SENT_PEER_RATIO_WARN, "sentPeerRatioWarn", S_PERSISTENT)                         \
    X(NumberKey, S_PREV_FAILED_BYTES, "prevFailedBytes", S_PERSISTENT)                            \
    X(NumberKey, S_PREV_PEER_RECV, "prevPeerRecv", S_PERSISTENT)                                  \
    X(NumberKey, S_PREV_TOTAL_RECV, "prevTotalRecv", S_PERSISTENT)                                \
    X(NumberKey, S_PREV_VERIFIED_BYTES, "prevVerifiedBytes", S_PERSISTENT)                        \
    X(NumberKey, S_PREV_HASHLESS_BYTES, "prevHashlessBytes", S_PERSISTENT)                        \
    X(BoolKey, S_SEQUENTIAL, "sequential", S_PERSISTENT)                                          \
    X(DoubleKey, S_START_TIME, "startTime", S_PERSISTENT)                                         \
    X(NumberKey, S_TARGET_SPEED, "targetSpeed", S_PERSISTENT)                                     \
    X(NumberKey, S_TIME_TAKEN, "timeTaken", S_PERSISTENT)                                         \
    X(NumberKey, S_TOTAL_RECV_WITH_OVERHEAD, "totalRecvWithOverhead", S_PERSISTENT)               \
    X(NumberKey, S_TRANS_ID, "transId", S_PERSISTENT)                                             \
    X(StringKey, S_TYPE, "type", S_PERSISTENT)                                                    \
    X(BoolKey, S_USE_DOT_PART, "useDotPart", S_PERSISTENT)                                        \
    X(BoolKey, S_VALID_PATH, "validPath", S_PERSISTENT)                                           \
    X(StringKey, S_VERIFIED_BITMASK, "verifiedBitmask", S_PERSISTENT)                             \
    X(NumberKey, S_VERIFIED_BYTES, "verifiedBytes", S_PERSISTENT)                                 \
    X(NumberKey, S_HASHLESS_BYTES, "hashlessBytes", S_PERSISTENT)                                 \
    X(BoolKey, S_RESUMING, "resuming", S_PERSISTENT)                                              \
    X(StringKey, S_RESUME_URL, "resumeUrl", S_PERSISTENT)                                         \
    X(StringKey, S_RESUME_FILENAME, "resumeFilename", S_PERSISTENT)                               \
    X(StringKey, S_OLD_PATH, "oldPath", S_PERSISTENT)                                             \
    X(NumberKey, S_PAUSE_TOTAL_RECV, "pauseTotalRecv", S_PERSISTENT)                              \
    X(StringKey, S_BASIC_AUTH, "basicAuth", S_PERSISTENT)                                         \
    X(StringKey, S_QUERY_AUTH, "queryAuth", S_PERSISTENT)                                         \
    X(StringKey, S_AUTH_TOKEN, "authToken", S_PERSISTENT)                                         \
    X(ArrayKey, S_URL_SET_IDS, "urlSetIds", S_PERSISTENT)                                         \
    X(BoolKey, S_ADMIN_DOWNLOAD, "adminDownload", S_PERSISTENT)                                   \
    X(ArrayKey, S_OPEN_HISTORY, "openHistory", S_PERSISTENT)                                      \
    X(StringKey, S_EXTRA_FAILURE_INFO, "extraFailureInfo", S_PERSISTENT)                          \
    X(NumberKey, S_INACTIVITY_COUNT, "inactivityCount", S_PERSISTENT)                             \
    X(NumberKey, S_STREAM_COUNT, "streamCount", S_PERSISTENT)                                     \
    X(BoolKey, S_DELETE, "delete", S_PERSISTENT)                                                  \
    X(BoolKey, S_KEEP_PHYSICAL_FILE_ON_DELETE, "keepPhysicalFileOnDelete", S_PERSISTENT)          \
    X(BoolKey, S_SENT_SR_DL_COMPLETE, "sentSrDlComplete", S_PERSISTENT)                           \
    X(NumberKey, S_HASH_BLOCK_SIZE, "hashBlockSize", S_PERSISTENT)                                \
    X(BoolKey, S_STREAMED, "streamed", S_PERSISTENT)                                              \
    X(BoolKey, S_SIMPLE_DOWNLOAD_MECHANISM, "simpleDownloadMechanism", S_PERSISTENT)              \
    X(BoolKey, S_DISABLE_STATE_REPORTS, "disableStateReports", S_PERSISTENT)                      \
    X(BoolKey, S_GOT_SETTINGS, "gotSettings", S_PERSISTENT)                                       \
    X(BoolKey, S_ENABLE_OPEN_FILE, "enableOpenFile", S_PERSISTENT)                                \
    X(BoolKey, S_ENABLE_CUSTOM_DELETE, "enableCustomDelete", S_PERSISTENT)                        \
    X(BoolKey, S_CHECK_CONTENT_MD5, "checkContentMd5", S_PERSISTENT)                              \
    X(StringKey, S_CONTENT_MD5_CONTEXT_DATA, "contentMd5ContextData", S_PERSISTENT)               \
    X(NumberKey, S_CONTENT_MD5_HASHED_OFFSET, "contentMd5HashedOffset", S_PERSISTENT)             \
    X(StringKey, S_CONTENT_MD5, "contentMd5", S_PERSISTENT)                                       \
    X(BoolKey, S_CONTENT_MD5_FAILURE, "contentMd5Failure", S_PERSISTENT)                          \
    X(NumberKey, S_CONTENT_MD5_FAILED_TIMES, "contentMd5FailedTimes", S_PERSISTENT)               \
    X(NumberKey, S_CHECK_CONTENT_HASH_TYPE, "checkContentHashType", S_PERSISTENT)                 \
    X(StringKey, S_CONTENT_HASH_CONTEXT_DATA, "contentHashContextData", S_PERSISTENT)             \
    X(NumberKey, S_CONTENT_HASHED_OFFSET, "contentHashedOffset", S_PERSISTENT)                    \
    X(StringKey, S_CONTENT_HASH, "contentHash", S_PERSISTENT)                                     \
    X(BoolKey, S_CONTENT_HASH_FAILURE, "contentHashFailure", S_PERSISTENT)                        \
    X(NumberKey, S_CONTENT_HASH_FAILED_TIMES, "contentHashFailedTimes", S_PERSISTENT)             \
    X(NumberKey, S_SERVABLE_PROGRESS, "servableProgress", S_PERSISTENT)                           \
    X(NumberKey, S_CID_UPGRADED_FROM, "cidUpgradedFrom", S_PERSISTENT)                            \
    X(NumberKey, S_HTTP_ONLY_BYTES, "httpOnlyBytes", S_PERSISTENT)                                \
    X(NumberKey, S_HASH_OFFSET, "hashOffset", S_PERSISTENT)                                       \
    X(StringKey, S_SUPPORT_RESOURCE_KEY, "supportResourceKey", S_PERSISTENT)                      \
    X(StringKey, S_PERFORMANCE_LOG, "performanceLog", S_PERSISTENT)                               \
    X(NumberKey, S_PREV_NUM_HASH_FAILURES, "prevNumHashFailures", S_PERSISTENT)                   \
    X(BoolKey, S_DISABLE_CHALLENGE_RESPONSE, "disableChallengeResponse", S_PERSISTENT)            \
    X(BoolKey, S_PEER_FOR_SPEED, "peerForSpeed", S_PERSISTENT)                                    \
    X(BoolKey, S_ENABLE_ENDGAME_FOR_HTTP, "enableEndgameForHttp", S_PERSISTENT)                   \
    X(BoolKey, S_ENABLE_ENDGAMEV2, "enableEndgamev2", S_PERSISTENT)                               \
    X(BoolKey, S_PEER_FROM_REAR, "peerFromRear", S_PERSISTENT)                                    \
    X(BoolKey, S_STRICT_MIN_SIZE, "strictMinSize", S_PERSISTENT)                                  \
    X(NumberKey, S_MAX_PEER_SOURCES, "maxPeerSources", S_PERSISTENT)                              \
    X(NumberKey, S_MAX_HTTP_SOURCES, "maxHttpSources", S_PERSISTENT)                              \
    X(NumberKey, S_NUM_HTTP_REQUESTS, "numHttpRequests", S_PERSISTENT)                            \
    X(BoolKey, S_USE_CONTENT_DISPOSITION, "useContentDisposition", S_PERSISTENT)

class DWFileAttributes : public DWJsonDictionary {
public:
#define DW_FILE_ATTRIBUTE_DECLARE(kind, ident, name, flags) static const kind ident;
    DW_FILE_ATTRIBUTE_KEYS(DW_FILE_ATTRIBUTE_DECLARE)
#undef DW_FILE_ATTRIBUTE_DECLARE

    explicit DWFileAttributes(DWJsonObject* json = nullptr) : DWJsonDictionary(json) {}

    // The name a download is shown under: the last part of its path without a final ".part",
    // else the last part of its URL (query included), else "".
    static std::string getDisplayName(DWFileAttributes& record);
    // "<cid>:<url>", the CID in signed decimal.
    static std::string makeFileKey(int32_t cid, const std::string& url);
    // The key with its leading CID replaced; the key unchanged (and a Warn line) when it does not
    // begin with digits and a ':'.
    static std::string fileKeySwapCid(const std::string& key, int64_t cid);
    // The members that hold the origin's credentials: protected in the state file.
    static bool isProtectedMember(const std::string& name);
    // A credential member's clear value; empty while it holds a value that did not unprotect
    // (kept as stored for the original key), which is no credential to send.
    std::string getCredential(const StringKey& key);

    static const KeyMap& getFileKeyMap() {
        return _keyMap();
    }

    // The file key of the record's "cid" (its low 32 bits, signed) and "url".
    std::string getKey() override;
    // "status" is exported as the name of the external state.
    DWJsonData* exportValue(const std::string& name, DWJsonData* value) override;
    const KeyMap& getKeyMap() const override {
        return _keyMap();
    }

private:
    static KeyMap& _keyMap();
};

class DWFileCollection : public DWJsonDictionaryCollection {
public:
    // The record under the key, else the one of the same URL under CID 0, else empty.
    boost::shared_ptr<DWFileAttributes> getFile(const std::string& key);

    const KeyMap& getItemKeyMap() const override { return DWFileAttributes::getFileKeyMap(); }
    // Rejects records without a status or with one that no state (but S_UNKNOWN) has.
    bool isValidItem(const std::string& key, DWJsonObject* item) override;
    Item createItem(DWJsonObject* json) override;
    // Files records under CID 0 and unprotects their credentials.
    void adjustJsonForImport(DWJsonObject* json) override;
    // Files records under the CID they were upgraded from and protects their credentials.
    void adjustJsonForExport(DWJsonObject* json) override;

    // Moves records holding a numeric "cidUpgradedFrom" to the key of CID 0 (import) or of that
    // CID (export), unless the new key is taken.
    static void mangleCids(DWJsonObject* json, bool import);
    // Protects (or, on import, unprotects) the credential members of every record; a value that
    // cannot be protected is left out rather than stored in clear.
    static void protectCredentials(DWJsonObject* json, bool import);
};

// The user's answer to the proxy-credentials prompt; never saved nor logged.
class DWProxyCredentialsUserResult : public DWJsonDictionary {
public:
    static const StringKey S_STATUS_CODE;  // a DWNet::RequestProxyCredentialsResult name
    static const StringKey S_USERNAME;
    static const StringKey S_PASSWORD;

    explicit DWProxyCredentialsUserResult(DWJsonObject* json = nullptr) : DWJsonDictionary(json) {}

    // The answer's status, or null when "StatusCode" names none.
    const DWNet::RequestProxyCredentialsResult* getStatusCode();
    void setStatusCode(const DWNet::RequestProxyCredentialsResult& status);

    std::string getKey() override { return "DWProxyCredentialsUserResult"; }
    const KeyMap& getKeyMap() const override { return _keyMap(); }
    bool isCredentialMember(const std::string& name) const override;

private:
    static KeyMap& _keyMap();
};
