// What the download engine asks of the integrity subsystem: the per-file hash-block checker,
// the integrity metadata (.dwmd) downloader, the whole-content hash check and the finder of bad
// sources. The agent uses FakeChecker (CLIIntegrityStandIns.h) until the real checker takes its
// place; the other three have no stand-in and are not created yet.
//
// A hash block is a fixed-size range of the file (the last may be short) with one expected
// digest. Everything here belongs to the download manager's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "DWEnumeration.h"

class CLIIntegrityChecker;
class DWHashAlgorithm;

// Reads exactly length bytes at offset of the file being checked; false when it cannot.
using CLIReadRange = std::function<bool(int64_t offset, int64_t length, std::string& bytes)>;

class CLIIntegrityChecker {
public:
    // The table holds at most this many hash blocks ("Excessive hash blocks" beyond).
    static constexpr int64_t S_MAX_HASH_BLOCKS = 89478485;
    static constexpr int64_t S_BLOCK_SIZE = 1024;  // the schedulers' block

    struct HashBlock {
        enum class State { Undownloaded, Downloaded, Verified };
        static const char* stateName(State state);

        std::string expectedHash;   // raw digest; empty while unknown
        bool unverifiable = false;  // counts as done without a hash
        int64_t hashOffset = 0;
        State state = State::Undownloaded;
    };

    struct VerifyResult {
        int64_t failedBlocks = 0;
        int64_t failedBytes = 0;
        int64_t newlyVerifiedBytes = 0;
        int64_t hashlessBytes = 0;
        std::vector<int64_t> newlyVerified;
    };

    struct VerifyAllResult {
        int64_t badBlocks = 0;
        int64_t totalBlocks = 0;
        int64_t failedBytes = 0;
        std::string badBlockList;  // comma-separated hash block indices
    };

    virtual ~CLIIntegrityChecker();

    // Sets size, hash block size and algorithm and sizes the table; false (with a warning) for
    // a size that would need more than S_MAX_HASH_BLOCKS or a hash block size that is not
    // positive.
    virtual bool establishSize(int64_t fileSize, int64_t hashBlockSize,
                               const DWHashAlgorithm* algorithm) = 0;
    // establishSize, then the state the file had: all verified when complete, otherwise the
    // hash blocks within the first progress bytes downloaded and waiting for verification.
    virtual bool initializeVerificationState(int64_t fileSize, int64_t hashBlockSize,
                                             const DWHashAlgorithm* algorithm, bool complete,
                                             int64_t progress) = 0;
    virtual bool isSizeEstablished() const = 0;
    virtual int64_t getHashBlockSize() const = 0;
    virtual int64_t getHashBlockCount() const = 0;
    virtual const HashBlock* getHashBlock(int64_t index) const = 0;
    // Hands the checker a hash block's expected digest; false for an index outside the table.
    virtual bool setExpectedHash(int64_t index, const std::string& digest) = 0;

    virtual bool isVerified(int64_t index) const = 0;
    virtual bool isDownloaded(int64_t index) const = 0;
    // All blocks of the hash block have arrived. Sets the sticky downloaded flag.
    virtual void markDownloaded(int64_t index) = 0;
    // True once any hash block was marked downloaded; nothing clears it.
    virtual bool hasDownloaded() const = 0;
    virtual void setUnverifiable(int64_t index) = 0;

    // Re-reads the hash block and compares its digest with the expected one.
    virtual bool verifyHashBlock(int64_t index, const CLIReadRange& read) = 0;
    // Verifies every downloaded, hashed, unverified block; true when every block is done
    // (verified or unverifiable). A failed block returns to Undownloaded.
    virtual bool verify(const CLIReadRange& read, bool streamed, VerifyResult& result) = 0;
    // Re-verifies every downloaded block; true when none failed.
    virtual bool verifyAll(const CLIReadRange& read, VerifyAllResult& result) = 0;

    virtual bool isAnyHashBlockVerifiable() const = 0;
    // True with no table yet, or when some block neither verified nor unverifiable lacks a hash.
    virtual bool isMissingHashes() const = 0;
    // Hash blocks that failed verification and start before the byte position.
    virtual int64_t getNumBadBlocks(int64_t upToByte) const = 0;
    virtual void clearVerificationState() = 0;
    // Bytes from the start covered by consecutive verified hash blocks.
    virtual int64_t getVerifiedPrefix() const = 0;
    // 1024-byte block indices for restarting a scheduler; the block count when there is none.
    virtual int64_t getFirstUndownloadedBlock() const = 0;
    virtual int64_t getFirstBlockWithoutHash() const = 0;
};

// Fetches and reads the file's integrity metadata (.dwmd) file.
class CLIIntegrityFileDownloader {
public:
    class RetryResult : public DWEnumeration {
    public:
        static const RetryResult DOWNLOAD_IN_PROGRESS;
        static const RetryResult RETRY_LIMIT_REACHED;
        static const RetryResult RETRYING_DOWNLOAD;
        static const RetryResult NO_INTEGRITY_FILE_HASH;
        static const RetryResult WAITING_FOR_TIMER;

    private:
        explicit RetryResult(const std::string& name) : DWEnumeration(name) {}
    };

    virtual ~CLIIntegrityFileDownloader();
    virtual void download() = 0;
    virtual const RetryResult& retry() = 0;
    virtual bool processDownload(CLIIntegrityChecker& checker) = 0;
    virtual bool processIntegrityFile(CLIIntegrityChecker& checker) = 0;
    virtual bool hasMetadataHash() const = 0;
    // Cache path, "/", the metadata hash and ".dwmd".
    virtual std::string getIntegrityFilePath() const = 0;
    virtual void setRetryCount(int count) = 0;
    virtual void setCreationInProgress(bool inProgress) = 0;
};

// The whole-content hash named by the record's "checkContentHashType".
class CLIContentHashChecker {
public:
    // "md5" gives 2, "sha1" 3, anything else 0.
    static int hashTypeFromName(const std::string& name);

    virtual ~CLIContentHashChecker();
    virtual void setExpectedHashFromResponse(const std::string& contentMd5) = 0;
    // Feeds the newly contiguous bytes, up to contiguousEnd, and remembers how far it got.
    virtual void update(const CLIReadRange& read, int64_t contiguousEnd) = 0;
    virtual bool verify() = 0;
    virtual void reset() = 0;
};

// Compares written ranges with a known-good direct copy of the file.
class CLIBadSourceFinder {
public:
    virtual ~CLIBadSourceFinder();
    virtual bool downloadDirect() = 0;
    // False when the range differs from the known-good copy.
    virtual bool checkBuffer(int64_t offset, int64_t length, const void* data) = 0;
};
