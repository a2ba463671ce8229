// The hash-block checker the agent uses until the real one takes its place: a table of hash
// blocks checked with DWHasher (SHA-1 unless the size names another algorithm). It keeps no
// state in the record; initializeVerificationState rebuilds from the complete flag and the
// progress alone. Belongs to the download manager's thread.
#pragma once

#include <vector>

#include "CLIIntegrityChecker.h"

class FakeChecker : public CLIIntegrityChecker {
public:
    FakeChecker() = default;

    bool establishSize(int64_t fileSize, int64_t hashBlockSize,
                       const DWHashAlgorithm* algorithm) override;
    bool initializeVerificationState(int64_t fileSize, int64_t hashBlockSize,
                                     const DWHashAlgorithm* algorithm, bool complete,
                                     int64_t progress) override;
    bool isSizeEstablished() const override { return _sizeEstablished; }
    int64_t getHashBlockSize() const override { return _hashBlockSize; }
    int64_t getHashBlockCount() const override { return static_cast<int64_t>(_blocks.size()); }
    const HashBlock* getHashBlock(int64_t index) const override;
    bool setExpectedHash(int64_t index, const std::string& digest) override;

    bool isVerified(int64_t index) const override;
    bool isDownloaded(int64_t index) const override;
    void markDownloaded(int64_t index) override;
    bool hasDownloaded() const override { return _downloaded; }
    void setUnverifiable(int64_t index) override;

    bool verifyHashBlock(int64_t index, const CLIReadRange& read) override;
    bool verify(const CLIReadRange& read, bool streamed, VerifyResult& result) override;
    bool verifyAll(const CLIReadRange& read, VerifyAllResult& result) override;

    bool isAnyHashBlockVerifiable() const override;
    bool isMissingHashes() const override;
    int64_t getNumBadBlocks(int64_t upToByte) const override;
    void clearVerificationState() override;
    int64_t getVerifiedPrefix() const override { return _verifiedPrefix; }
    int64_t getFirstUndownloadedBlock() const override;
    int64_t getFirstBlockWithoutHash() const override;

private:
    bool _valid(int64_t index) const;
    int64_t _bytesOf(int64_t index) const;
    void _updateVerifiedPrefix();
    int64_t _toBlock(int64_t hashIndex) const { return hashIndex * _hashBlockSize / S_BLOCK_SIZE; }

    const DWHashAlgorithm* _algorithm = nullptr;
    int64_t _fileSize = 0;
    int64_t _hashBlockSize = 0;
    bool _sizeEstablished = false;
    bool _downloaded = false;
    int64_t _verifiedPrefix = 0;
    std::vector<HashBlock> _blocks;
    std::vector<bool> _failed;  // failed verification since the last clear
};
