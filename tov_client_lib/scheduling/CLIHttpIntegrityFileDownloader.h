// The integrity metadata (.dwmd) file of a download under the older mechanism and its downloader.
//
// The file, named by its own SHA-1 (the download's "metadataHash", 40 hex digits) with ".dwmd",
// lives hidden in the cache folder:
//
//   <first line, not examined>\r\n
//   DW-Block-Size: 262144\r\n        must equal the download's hash block size
//   Content-Length: 786432\r\n       expected to equal the "size" attribute (warning only)
//   DW-File-Hash: <text>\r\n         expected to equal the "hash" attribute (warning only)
//   DW-Num-Blocks: 3\r\n             must equal ceil(size / block size) = N
//   \r\n                             the first CR LF CR LF ends the head
//   N SHA-1 digests, 20 raw bytes each, block 0 first (24 * N bytes pass silently too; more than
//   20 * N bytes of any other length pass with a warning; only the first 20 * N are used)
//
//   idle --download--> transferring (a DWHttpBroker) --processDownload, broker finished--> idle
//
// retry() starts at most one transfer every 5 s; three counted retries (not counted while the
// control plane still creates the file), then "Retry limit reached". Used by the download
// engine's thread only; the global data, configuration and attributes are read under their locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "CLIIntegrityStandIns.h"
#include "DWClock.h"
#include "DWTime.h"

class CLIConfig;
class CLIFileAttributes;
class CLIGlobalData;
class CLIProxyManager;
class DWHttpBroker;

class CLIHttpIntegrityFileDownloader : public CLIIntegrityFileDownloader {
public:
    static constexpr int64_t S_RETRY_INTERVAL_USEC = 5000000;
    static constexpr int S_MAX_RETRIES = 3;
    static constexpr int64_t S_DIGEST_LENGTH = 20;

    // None is owned; proxyManager may be null (direct, no proxy credentials). clock null: the
    // system clock.
    CLIHttpIntegrityFileDownloader(CLIGlobalData* globalData, CLIConfig* configuration,
                                   const boost::shared_ptr<CLIFileAttributes>& fileAttributes,
                                   CLIProxyManager* proxyManager, DWClock clock = DWClock());
    ~CLIHttpIntegrityFileDownloader() override;

    void setHashBlockSize(int64_t size) { m_hashBlockSize = size; }

    std::string getDownloadFileHash() const;
    std::string getMetadataHash() const;
    bool hasMetadataHash() const override;
    std::string getIntegrityFileName() const;
    std::string getIntegrityFilePath() const override;

    bool download() override;
    bool processDownload(CLIIntegrityChecker& checker) override;
    bool processIntegrityFile(CLIIntegrityChecker& checker) override;
    bool processIntegrityFileHelper(CLIIntegrityChecker& checker, const std::string& path,
                                    const std::string& contents);
    const RetryResult& retry() override;

    void setRetryCount(int count) override { m_retryCount = count; }
    int getRetryCount() const override { return m_retryCount; }
    void setCreationInProgress(bool inProgress) override { m_creationInProgress = inProgress; }
    bool isIdle() const override { return !m_broker; }

    // The checks after the file's identity, on its contents: the digest table (20 * N bytes)
    // and the body's length when they pass; false with a Warn line naming the first failed
    // check otherwise.
    static bool parseIntegrityData(const std::string& contents, int64_t hashBlockSize,
                                   int64_t fileSize, const std::string& fileHash,
                                   std::string& hashes, int64_t& bodyLength);

private:
    std::string _url() const;
    std::string _requestUrl() const;

    std::unique_ptr<DWHttpBroker> m_broker;
    bool m_creationInProgress = false;
    int m_retryCount = 0;
    DWTimer m_retryTimer{0, S_RETRY_INTERVAL_USEC};
    int64_t m_hashBlockSize = 0;
    CLIGlobalData* m_globalData;
    CLIConfig* m_configuration;
    boost::shared_ptr<CLIFileAttributes> m_fileAttributes;
    CLIProxyManager* m_proxyManager;
    DWClock m_clock;
};
