// The table of one download's hash blocks: which have arrived, which are proved against their
// expected digest, which digests are known and which hash blocks are accepted without proof. A
// hash block is proved by comparing the digest of its bytes, taken by the file handle as they were
// written front to back or else read back from the download's file; the proofs are kept in the
// record's "verifiedBitmask" so that they survive a restart.
//
// Units: a block is 1024 bytes; hash block h covers bytes h * hash block size up to (not
// including) min((h + 1) * hash block size, file size). Hash block numbers are unsigned 32-bit.
//
// Two reading modes, chosen by the record's "newDownloadMechanism":
//   older  the whole hash block is digested, the last one padded with zeros to the full size;
//   newer  only the bytes that exist, from the hash block's hash offset on, 256 KiB at a time.
//
// Integrity data (sizes, digests, offsets) comes from origins: what does not fit the file is
// refused with a warning, never asserted. Download engine thread only; the record locks itself.
//
// With a prover, verify digests the downloaded hash blocks on the prover's workers, read back
// from the file: such a hash block stays Downloaded ("proving") until its proof is delivered,
// which calls the owner's callback; the owner's next verify then compares it as it would have
// compared its own digest. A write into a hash block being proved makes its proof stale (proved
// again). Hash blocks under the file handle's memory head are proved here, as without a prover.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "CLIEngineNeighbourValues.h"

class CLIFileAttributes;
class CLIFileHandle;
class CLIHashProver;
class DWHashAlgorithm;
class DWHasher;

class CLIIntegrityChecker {
public:
    static constexpr int64_t S_HASH_BLOCK_SIZE_UNKNOWN = 0;
    // The table holds at most this many hash blocks ("Excessive hash blocks" beyond).
    static constexpr int64_t S_MAX_HASH_BLOCKS = 89478485;
    // Hash block sizes are whole blocks below this.
    static constexpr int64_t S_MAX_HASH_BLOCK_SIZE = int64_t(1) << 30;
    static constexpr int64_t S_BLOCK_SIZE = 1024;

    struct HashBlock {
        using State = CLIHashBlockState;  // Undownloaded, Downloaded, Verified

        const State* state = &State::S_UNDOWNLOADED;
        std::string expectedHash;   // raw digest bytes; empty until known
        bool unverifiable = false;  // accepted without a digest comparison
        int64_t hashOffset = 0;     // the digest covers the hash block from here to its end
    };

    // The older mechanism: hash block size given (262144), SHA-1.
    CLIIntegrityChecker(const boost::shared_ptr<CLIFileAttributes>& fileAttributes,
                        int64_t hashBlockSize);
    // The newer mechanism: size, algorithm and digests arrive later.
    explicit CLIIntegrityChecker(const boost::shared_ptr<CLIFileAttributes>& fileAttributes);
    ~CLIIntegrityChecker();
    CLIIntegrityChecker(const CLIIntegrityChecker&) = delete;
    CLIIntegrityChecker& operator=(const CLIIntegrityChecker&) = delete;

    // Sets the sizes and algorithm and sizes the table (entries kept, new ones Undownloaded).
    // False, changing nothing, for a size of 0 or less, a hash block size that is not a whole
    // number of blocks below 2^30, or more than S_MAX_HASH_BLOCKS hash blocks.
    bool establishSize(int64_t fileSize, int64_t hashBlockSize, const DWHashAlgorithm* algorithm);
    // Every expected digest packed in hash block order (from the integrity metadata file).
    void setHashes(const std::string& hashes, int64_t fileSize);
    // One hash block's expected digest (raw) and the offset inside the hash block it starts at.
    // Refused with a warning for an index outside the table, a digest of the wrong length or an
    // offset outside the hash block or the file; an empty digest clears it. False when refused.
    bool setIntegrityData(uint32_t i, const std::string& expectedHash, int64_t hashOffset);
    void setUnverifiable(uint32_t i);

    bool hasHash(uint32_t i) const;
    bool hasHashes() const { return m_hashesSet; }
    bool isUnverifiable(uint32_t i) const;
    // Out of range: true, with a warning.
    bool isDownloaded(uint32_t i);
    bool isVerified(uint32_t i) const;
    // The schedulers completed hash block i; the table grows to hold it (up to the limit).
    void downloaded(uint32_t i);
    bool isAnyHashBlockDownloaded() const { return m_anyHashBlockDownloaded; }

    // Proofs of verify taken on the prover's workers from now on (null: on this thread);
    // onProof is called on this thread when one has arrived. Not owned; it must outlive the
    // proofs asked of it or drop them.
    void proveAside(CLIHashProver* prover, std::function<void()> onProof);
    bool provesAside() const { return m_prover != nullptr; }
    // A proof is being taken or waits for verify to compare it.
    bool isProving() const { return !m_proving.empty(); }
    bool isProving(uint32_t i) const { return m_proving.count(i) != 0; }
    // Bytes [offset, offset + length) of the file were written: proofs of them are stale. True
    // when a proof already arrived went stale, which then needs a verify to be taken again.
    bool written(int64_t offset, int64_t length);

    // Proves every downloaded hash block that can be proved; a mismatch goes back to
    // Undownloaded (and, with markUnverifiableOnFailure, is accepted unproved next time). The
    // outputs are set to 0 first. True when every hash block of the file is Verified; hash blocks
    // being proved aside are neither verified nor failed yet. failed (when given) gets the
    // numbers of the hash blocks that failed.
    bool verify(CLIFileHandle& fileHandle, int32_t& numBadBlocks, int64_t& badBytes,
                int64_t& verifiedBytes, int64_t& unverifiedBytes, bool markUnverifiableOnFailure,
                std::vector<uint32_t>* failed = nullptr);
    // Proves hash block i whatever its state; false for anything outside the file.
    bool verifyHashBlock(uint32_t i, CLIFileHandle& fileHandle);
    // Proves every hash block again; failures become Undownloaded and are listed as "1 3 ".
    bool verifyAll(uint32_t& numHashBlocks, CLIFileHandle& fileHandle, int32_t& numFailed,
                   int64_t& failedBytes, std::string& badBlockList);
    // Forgets every proof (Verified becomes Downloaded) and the stored bitmask.
    void clearVerificationState();
    // Sets up the table of a download opened again: all Verified when complete, else the hash
    // blocks within progress Downloaded and the stored proofs restored.
    bool initializeVerificationState(int64_t fileSize, int64_t hashBlockSize,
                                     const DWHashAlgorithm* algorithm, bool complete,
                                     int64_t progress);

    // Hash blocks covered by the first progress bytes; the short last one counts once complete.
    uint32_t getLastHashBlock(int64_t fileSize, int64_t progress);
    int64_t getFirstBlockOfHashBlock(uint32_t i) const;
    int64_t getFirstUndownloadedBlock();
    int64_t getFirstBlockWithoutHash() const;
    bool isMissingHashes() const;
    bool isAnyHashBlockVerifiable();
    // Undownloaded hash blocks below progress: failed ones waiting for a new copy.
    int32_t getNumBadBlocks(int64_t progress);
    // Bytes of the run of Verified hash blocks from hash block 0.
    int64_t getVerifiedRangeLength();

    void serializeVerifiedHashBlockVector();
    void deserializeVerifiedHashBlockVector(uint32_t count);

    std::string getUrl() const;
    int64_t getFileSize() const { return m_fileSize; }
    int64_t getHashBlockSize() const { return m_hashBlockSize; }
    const DWHashAlgorithm* getHashAlgorithm() const { return m_hashAlgorithm; }
    uint32_t getHashBlockCount() const { return static_cast<uint32_t>(m_hashBlocks.size()); }
    // Null outside the table.
    const HashBlock* getHashBlock(uint32_t i) const;

private:
    int64_t _sizeInFile(uint32_t i) const;
    bool _inFile(uint32_t i, int64_t hashOffset) const;
    bool _newMechanism() const;
    std::unique_ptr<DWHasher> _writtenDigest(int64_t offset, int64_t length,
                                             CLIFileHandle& fileHandle);
    bool _verifyOlder(uint32_t i, int64_t offset, CLIFileHandle& fileHandle);
    bool _verifyNewer(uint32_t i, int64_t offset, CLIFileHandle& fileHandle);
    bool _olderMatches(uint32_t i, const std::string& actual, int32_t count) const;
    bool _newerMatches(uint32_t i, bool ok, const std::string& actual, int64_t length) const;
    enum class Outcome { PROVED, FAILED, PROVING };
    // verifyHashBlock, or its proof aside.
    Outcome _prove(uint32_t i, CLIFileHandle& fileHandle);
    void _onProof(uint32_t i, uint64_t ticket, std::string digest, int64_t read);

    boost::shared_ptr<CLIFileAttributes> m_fileAttributes;
    int64_t m_fileSize = 0;
    int64_t m_hashBlockSize = S_HASH_BLOCK_SIZE_UNKNOWN;
    std::vector<HashBlock> m_hashBlocks;
    const DWHashAlgorithm* m_hashAlgorithm = nullptr;
    bool m_anyHashBlockDownloaded = false;
    bool m_initialized = false;
    bool m_hashesSet = false;
    int64_t m_verifiedRangeLength = 0;

    struct Proving {
        uint64_t ticket = 0;
        bool arrived = false;
        bool stale = false;  // written since it was asked for
        std::string digest;
        int64_t read = 0;
    };
    CLIHashProver* m_prover = nullptr;
    std::function<void()> m_onProof;
    std::map<uint32_t, Proving> m_proving;  // by hash block
    uint64_t m_lastTicket = 0;
    // Proofs are delivered only while it lives: the checker's life.
    std::shared_ptr<int> m_proofGuard = std::make_shared<int>(0);
};
