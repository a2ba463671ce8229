// What the download engine asks of the integrity metadata (.dwmd) downloader and the finder of
// bad sources (CLIHttpIntegrityFileDownloader and CLIDirectBadSourceFinder implement them; tests
// put fakes in their place). Everything here belongs to the download manager's thread.
#pragma once

#include <cstdint>
#include <string>

#include "CLIEngineNeighbourValues.h"

class CLIIntegrityChecker;

// Fetches and reads the file's integrity metadata (.dwmd) file.
class CLIIntegrityFileDownloader {
public:
    using RetryResult = CLIIntegrityFileRetryResult;

    virtual ~CLIIntegrityFileDownloader();
    // Starts fetching the file; false when nothing could be started.
    virtual bool download() = 0;
    virtual const RetryResult& retry() = 0;
    virtual bool processDownload(CLIIntegrityChecker& checker) = 0;
    virtual bool processIntegrityFile(CLIIntegrityChecker& checker) = 0;
    virtual bool hasMetadataHash() const = 0;
    // Cache path, "/", the metadata hash and ".dwmd".
    virtual std::string getIntegrityFilePath() const = 0;
    virtual void setRetryCount(int count) = 0;
    // Retries made since the count was last set.
    virtual int getRetryCount() const = 0;
    virtual void setCreationInProgress(bool inProgress) = 0;
    // No retrieval or processing of the .dwmd file under way.
    virtual bool isIdle() const { return true; }
};

// Compares written ranges with a known-good direct copy of the file.
class CLIBadSourceFinder {
public:
    virtual ~CLIBadSourceFinder();
    virtual bool downloadDirect() = 0;
    // False when the range differs from the known-good copy.
    virtual bool checkBuffer(int64_t offset, int64_t length, const void* data) = 0;
};
