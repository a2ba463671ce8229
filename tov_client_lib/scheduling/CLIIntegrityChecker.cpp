/*
 * Tracks each hash block of a file from undownloaded through downloaded to verified, and sends
 * those that fail their proof back to undownloaded. establishSize() sizes the list, then
 * setHashes() or setIntegrityData() supplies the expected digests. downloaded() marks what has
 * arrived and verify() proves it, either at once or through a prover whose answers wait in
 * m_proving until the next verify(). Verified hash blocks are recorded as a bitmask in the file
 * attributes, from which initializeVerificationState() restores them. Nothing here takes a lock,
 * so calls, including the prover's answers, must not overlap.
 */
#include "CLIIntegrityChecker.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "CLIFileAttributes.h"
#include "CLIFileHandle.h"
#include "CLIHashProver.h"
#include "DW.h"
#include "DWHashAlgorithm.h"
#include "DWHasher.h"
#include "DWHttpRequest.h"
#include "DWStrUtils.h"

namespace {

const DWLog::Channel& S_CH = DWLogCh::CLI_INTEGRITY_CHECKER;
const int32_t S_READ_PIECE = 262144;  // the newer mode never holds more of the file

using State = CLIIntegrityChecker::HashBlock::State;

}  // namespace

// For the older mechanism: hash block size and SHA-1 are fixed here, so setHashes() can be called
// without establishSize() first.
CLIIntegrityChecker::CLIIntegrityChecker(const boost::shared_ptr<CLIFileAttributes>& fileAttributes,
                                         int64_t hashBlockSize)
    : m_fileAttributes(fileAttributes),
      m_hashBlockSize(hashBlockSize),
      m_hashAlgorithm(&DWSha1HashAlgorithm::instance()) {}

// Leaves hash block size and algorithm to establishSize(), which has to run before digests are
// accepted.
CLIIntegrityChecker::CLIIntegrityChecker(const boost::shared_ptr<CLIFileAttributes>& fileAttributes)
    : m_fileAttributes(fileAttributes) {}

CLIIntegrityChecker::~CLIIntegrityChecker() = default;

std::string CLIIntegrityChecker::getUrl() const {
    return m_fileAttributes ? m_fileAttributes->getString(DWFileAttributes::S_URL) : std::string();
}

namespace {

// The URL in log lines, with the credentials an origin URL may carry masked.
std::string logUrl(const CLIIntegrityChecker& checker) {
    return DWHttpRequest::maskUrlForLog(checker.getUrl());
}

}  // namespace

bool CLIIntegrityChecker::_newMechanism() const {
    return m_fileAttributes && m_fileAttributes->test(DWFileAttributes::S_NEW_DOWNLOAD_MECHANISM);
}

// For a file of 600000 bytes and hash blocks of 262144, hash block 2 starts at 524288 and holds
// 75712 bytes. The result is zero or negative for a hash block past the end of the file, which is
// why some callers clamp it to 0.
int64_t CLIIntegrityChecker::_sizeInFile(uint32_t i) const {
    return std::min(m_hashBlockSize, m_fileSize - int64_t(i) * m_hashBlockSize);
}

// The digested range, from hashOffset inside hash block i, must start inside the hash block and
// the file.
bool CLIIntegrityChecker::_inFile(uint32_t i, int64_t hashOffset) const {
    if (m_fileSize <= 0 || m_hashBlockSize <= 0 || i >= m_hashBlocks.size()) return false;
    return hashOffset >= 0 && hashOffset < _sizeInFile(i);
}

// The pointer leads into m_hashBlocks, so it must not be kept across establishSize() or
// downloaded(), which can resize the vector and move its elements.
const CLIIntegrityChecker::HashBlock* CLIIntegrityChecker::getHashBlock(uint32_t i) const {
    return i < m_hashBlocks.size() ? &m_hashBlocks[i] : nullptr;
}

// Values already established are replaced with a warning, not refused. Hash blocks that remain
// after the resize keep their state and digest. Both refusals come before the first assignment, so
// a false return leaves the checker as it was.
bool CLIIntegrityChecker::establishSize(int64_t fileSize, int64_t hashBlockSize,
                                        const DWHashAlgorithm* algorithm) {
    // A multiple of S_BLOCK_SIZE is required so that each hash block starts on a block boundary,
    // which getFirstBlockOfHashBlock() relies on when it divides.
    if (fileSize <= 0 || hashBlockSize <= 0 || hashBlockSize % S_BLOCK_SIZE != 0 ||
        hashBlockSize >= S_MAX_HASH_BLOCK_SIZE) {
        DW_LOG_WARN(S_CH, "Refusing file size " + std::to_string(fileSize) +
                              " with hash block size " + std::to_string(hashBlockSize) + " for '" +
                              logUrl(*this) + "'");
        return false;
    }
    if (m_fileSize != 0 && m_fileSize != fileSize)
        DW_LOG_WARN(S_CH, "File size was already established with size " +
                              std::to_string(m_fileSize) + ", setting to " +
                              std::to_string(fileSize));
    if (m_hashBlockSize != S_HASH_BLOCK_SIZE_UNKNOWN && m_hashBlockSize != hashBlockSize)
        DW_LOG_WARN(S_CH, "Hash block size was already established with size " +
                              std::to_string(m_hashBlockSize) + ", setting to " +
                              std::to_string(hashBlockSize));
    if (m_hashAlgorithm && algorithm && m_hashAlgorithm != algorithm)
        DW_LOG_WARN(S_CH, "Hash algorithm was already established with algorithm '" +
                              m_hashAlgorithm->toString() + "', setting to '" +
                              algorithm->toString() + "'");
    // Rounds up in unsigned arithmetic, where the sum of two positive int64_t values cannot
    // overflow. For 600000 and 262144 it gives 862143 / 262144 = 3.
    const uint64_t n = (uint64_t(fileSize) + uint64_t(hashBlockSize) - 1) / uint64_t(hashBlockSize);
    if (n > uint64_t(S_MAX_HASH_BLOCKS)) {
        DW_LOG_WARN(S_CH, "Excessive hash blocks to be created " + std::to_string(n) +
                              " > max allowed " + std::to_string(S_MAX_HASH_BLOCKS) +
                              ", file size " + std::to_string(fileSize) + ", hash block size " +
                              std::to_string(hashBlockSize));
        return false;
    }
    // Proofs asked under other sizes or another algorithm tell nothing now.
    if (fileSize != m_fileSize || hashBlockSize != m_hashBlockSize || algorithm != m_hashAlgorithm)
        m_proving.clear();
    m_fileSize = fileSize;
    m_hashBlockSize = hashBlockSize;
    m_hashAlgorithm = algorithm;
    m_hashBlocks.resize(n);
    return true;
}

// Takes the digests of all hash blocks in one string, block 0 first. On any refusal m_hashesSet
// keeps its value, and under the older mechanism verify() proves nothing until it is true.
void CLIIntegrityChecker::setHashes(const std::string& hashes, int64_t fileSize) {
    if (fileSize <= 0) {
        DW_LOG_WARN(S_CH, "Illegal file size specified; aborting");
        return;
    }
    if (m_hashesSet) DW_LOG_WARN(S_CH, "Hashes were previously set");
    if (!m_hashAlgorithm) {
        DW_LOG_WARN(S_CH, "No hash algorithm specified; aborting");
        return;
    }
    // Has to come before the length test, because the number of hash blocks it sets gives the
    // expected length. The sizes therefore stay established even when the table is then refused.
    if (!establishSize(fileSize, m_hashBlockSize, m_hashAlgorithm)) return;
    const size_t d = m_hashAlgorithm->getDigestSize();
    const size_t expected = m_hashBlocks.size() * d;
    if (hashes.size() != expected) {
        DW_LOG_WARN(S_CH, "Length of hashes " + std::to_string(hashes.size()) +
                              " does not equal expected " + std::to_string(expected) +
                              "; aborting");
        return;
    }
    // With SHA-1 digests of 20 bytes, hash block 2 gets the bytes 40 to 59.
    for (size_t i = 0; i < m_hashBlocks.size(); ++i)
        m_hashBlocks[i].expectedHash = hashes.substr(i * d, d);
    m_hashesSet = true;
}

// Sets the digest of one hash block and where in it the digested range starts. A refusal changes
// nothing. The state of the hash block is not touched, so one already downloaded can be proved by
// the next verify().
bool CLIIntegrityChecker::setIntegrityData(uint32_t i, const std::string& expectedHash,
                                           int64_t hashOffset) {
    const std::string where =
        " for hash block " + std::to_string(i) + " for URL '" + logUrl(*this) + "'";
    if (i >= m_hashBlocks.size()) {
        DW_LOG_WARN(S_CH, "Refusing integrity data out of range (" +
                              std::to_string(m_hashBlocks.size()) + " hash blocks)" + where);
        return false;
    }
    if (!_inFile(i, hashOffset)) {
        DW_LOG_WARN(S_CH, "Refusing hash offset " + std::to_string(hashOffset) + where);
        return false;
    }
    // An empty digest is accepted and takes the old one away: verify() then treats the hash block
    // as not provable yet, neither passed nor failed.
    if (expectedHash.empty()) {
        DW_LOG_WARN(S_CH, "Clearing integrity data" + where);
    } else if (!m_hashAlgorithm || expectedHash.size() != m_hashAlgorithm->getDigestSize()) {
        DW_LOG_WARN(
            S_CH, "Refusing a digest of " + std::to_string(expectedHash.size()) + " bytes" + where);
        return false;
    }
    m_hashBlocks[i].expectedHash = expectedHash;
    m_hashBlocks[i].hashOffset = hashOffset;
    return true;
}

// verify() will accept this hash block without reading it, even when it has an expected digest.
// Its bytes are then counted as verified and as unverified too.
void CLIIntegrityChecker::setUnverifiable(uint32_t i) {
    if (i >= m_hashBlocks.size()) {
        DW_LOG_WARN(S_CH, "Attempted to set an out of range hash block " + std::to_string(i) +
                              " for URL '" + logUrl(*this) + "'");
        return;
    }
    m_hashBlocks[i].unverifiable = true;
}

bool CLIIntegrityChecker::hasHash(uint32_t i) const {
    return i < m_hashBlocks.size() && !m_hashBlocks[i].expectedHash.empty();
}

bool CLIIntegrityChecker::isUnverifiable(uint32_t i) const {
    return i < m_hashBlocks.size() && m_hashBlocks[i].unverifiable;
}

// True for downloaded and for verified hash blocks. States are told apart by the address of the
// shared State objects, so they must be compared as pointers.
bool CLIIntegrityChecker::isDownloaded(uint32_t i) {
    if (i >= m_hashBlocks.size()) {
        DW_LOG_WARN(S_CH, "Returning true for out of range hash block #" + std::to_string(i) +
                              " for '" + logUrl(*this) + "'");
        return true;
    }
    return m_hashBlocks[i].state != &State::S_UNDOWNLOADED;
}

bool CLIIntegrityChecker::isVerified(uint32_t i) const {
    return i < m_hashBlocks.size() && m_hashBlocks[i].state == &State::S_VERIFIED;
}

// Moves a hash block from undownloaded to downloaded. A repeated call does nothing, and a verified
// hash block is not set back.
void CLIIntegrityChecker::downloaded(uint32_t i) {
    DW_CHECK(S_CH, m_hashBlockSize != S_HASH_BLOCK_SIZE_UNKNOWN);
    if (i >= m_hashBlocks.size()) {
        if (int64_t(i) >= S_MAX_HASH_BLOCKS) {
            DW_LOG_WARN(S_CH, "Refusing to mark hash block #" + std::to_string(i) +
                                  " downloaded beyond the limit of " +
                                  std::to_string(S_MAX_HASH_BLOCKS) + " for '" + logUrl(*this) +
                                  "'");
            return;
        }
        // Bytes can arrive before the file size is known, so the list grows to reach i. The limit
        // tested above keeps a wild index from allocating without bound.
        m_hashBlocks.resize(size_t(i) + 1);
    }
    HashBlock& block = m_hashBlocks[i];
    if (block.state != &State::S_UNDOWNLOADED) return;
    DW_LOG_INFO(S_CH, "Finished downloading hash block #" + std::to_string(i) + " for '" +
                          logUrl(*this) + "'");
    block.state = &State::S_DOWNLOADED;
    m_anyHashBlockDownloaded = true;
    // A proof of an earlier copy, however written (the decoder writes past the file's writes),
    // tells nothing of this one.
    if (!m_proving.empty()) m_proving.erase(i);
}

// Proves one hash block on the calling thread and returns the result without changing any state;
// verify() and verifyAll() act on it.
bool CLIIntegrityChecker::verifyHashBlock(uint32_t i, CLIFileHandle& fileHandle) {
    DW_ASSERT(S_CH, fileHandle.isOpenForDownload());
    if (i >= m_hashBlocks.size()) {
        DW_LOG_WARN(S_CH, "Attempted to verify hash block " + std::to_string(i) +
                              " that is out of range (> " + std::to_string(m_hashBlocks.size()) +
                              ")");
        return false;
    }
    const HashBlock& block = m_hashBlocks[i];
    if (block.unverifiable) return true;
    // Sizes and offsets come from origins: establishSize and setIntegrityData refuse what does
    // not fit, and anything else that slipped through fails here instead of stopping the agent.
    if (m_hashBlockSize <= 0 || m_hashBlockSize >= S_MAX_HASH_BLOCK_SIZE ||
        !_inFile(i, block.hashOffset)) {
        DW_LOG_WARN(S_CH, "Hash block " + std::to_string(i) + " with hash offset " +
                              std::to_string(block.hashOffset) + " lies outside the file of " +
                              std::to_string(m_fileSize) + " bytes for '" + logUrl(*this) + "'");
        return false;
    }
    // For hash block 2 of 262144 bytes with a hash offset of 100 this is 524288 + 100 = 524388.
    const int64_t offset = int64_t(i) * m_hashBlockSize + block.hashOffset;
    return _newMechanism() ? _verifyNewer(i, offset, fileHandle)
                           : _verifyOlder(i, offset, fileHandle);
}

// What the file handle digested of the block's bytes as they were written, when it holds them
// all and used this checker's algorithm; null sends the caller to read the block back.
std::unique_ptr<DWHasher> CLIIntegrityChecker::_writtenDigest(int64_t offset, int64_t length,
                                                              CLIFileHandle& fileHandle) {
    std::unique_ptr<DWHasher> written = fileHandle.takeWrittenDigest(offset, length);
    // Algorithms are compared by address, which works because each is a shared instance. A digest
    // taken with another algorithm could not equal the expected one and would fail intact bytes.
    if (!written || !m_hashAlgorithm || &written->getAlgorithm() != m_hashAlgorithm) return nullptr;
    return written;
}

// The whole hash block size is digested: a short last hash block with zeros after its bytes.
bool CLIIntegrityChecker::_verifyOlder(uint32_t i, int64_t offset, CLIFileHandle& fileHandle) {
    // The caller has checked that offset lies inside the file, so want is at least 1. A last hash
    // block of 75712 bytes in a size of 262144 leaves 186432 zeros to be digested after it.
    const int32_t want = static_cast<int32_t>(std::min(m_hashBlockSize, m_fileSize - offset));
    int32_t count = want;
    std::string actual;
    if (std::unique_ptr<DWHasher> written = _writtenDigest(offset, want, fileHandle)) {
        // The written digest covers the file's own bytes alone, so the padding is added now. If
        // adding fails, actual stays empty and _olderMatches() counts that as a mismatch.
        const std::string zeros(static_cast<size_t>(m_hashBlockSize - want), '\0');
        if (zeros.empty() || written->add(zeros.data(), zeros.size()))
            actual = written->computeAddedHash();
    } else {
        // The buffer starts out as zeros and the read fills its front, so what remains is the
        // padding. It must stay at the full hash block size, since all of it is digested.
        std::string buffer(static_cast<size_t>(m_hashBlockSize), '\0');
        count = fileHandle.read(CLIFileHandle::DOWNLOAD_SIDE, offset, buffer.data(), want);
        DW_LOG_TRACE(S_CH, "Read " + std::to_string(count) + " bytes for hashing for file '" +
                               logUrl(*this) + "'");
        std::unique_ptr<DWHasher> hasher(DWHasher::createInstance(m_hashAlgorithm));
        if (!hasher) return false;
        actual = hasher->computeHash(buffer.data(), buffer.size());
    }
    return _olderMatches(i, actual, count);
}

bool CLIIntegrityChecker::_olderMatches(uint32_t i, const std::string& actual,
                                        int32_t count) const {
    // An empty digest means that hashing failed. Without this test it would equal the empty
    // expectedHash of a hash block that has no digest.
    const std::string& expected = m_hashBlocks[i].expectedHash;
    if (!actual.empty() && actual == expected) return true;
    DW_LOG_INFO(S_CH, "Partial file hash mismatch for '" + logUrl(*this) + "', hashBlock " +
                          std::to_string(i) + " with hashBlockSize " +
                          std::to_string(m_hashBlockSize) + " should be '" +
                          DWStringToHex(expected) + "', actually is '" + DWStringToHex(actual) +
                          "', read " + std::to_string(count) + " bytes for hashing");
    return false;
}

// Only the bytes that exist are digested, read 256 KiB at a time.
bool CLIIntegrityChecker::_verifyNewer(uint32_t i, int64_t offset, CLIFileHandle& fileHandle) {
    const HashBlock& block = m_hashBlocks[i];
    // The range ends at the end of the hash block or of the file, whichever comes first. With a
    // hash offset of 100, hash block 0 gives 262144 - 100 = 262044 bytes, and hash block 2 of a
    // 600000-byte file gives 600000 - 524388 = 75612.
    const int64_t length = std::min(m_fileSize - offset, m_hashBlockSize - block.hashOffset);
    bool ok = true;
    std::string actual;
    if (std::unique_ptr<DWHasher> written = _writtenDigest(offset, length, fileHandle)) {
        actual = written->computeAddedHash();
    } else {
        std::unique_ptr<DWHasher> hasher(DWHasher::createInstance(m_hashAlgorithm));
        if (!hasher) return false;
        std::string buffer(static_cast<size_t>(std::min<int64_t>(S_READ_PIECE, length)), '\0');
        int64_t done = 0;
        // A read may return fewer bytes than asked; the next one goes on from where it stopped. An
        // error or an early end leaves done below length, which clears ok below, so the digest of
        // a partial range cannot pass.
        while (ok && done < length) {
            const int32_t want =
                static_cast<int32_t>(std::min<int64_t>(S_READ_PIECE, length - done));
            const int32_t got =
                fileHandle.read(CLIFileHandle::DOWNLOAD_SIDE, offset + done, buffer.data(), want);
            if (got <= 0) break;
            ok = hasher->add(buffer.data(), static_cast<size_t>(got));
            done += got;
        }
        ok = ok && done == length;
        actual = hasher->computeAddedHash();
    }
    return _newerMatches(i, ok, actual, length);
}

// Used for proofs done here and for those of the prover. ok tells whether the whole range was
// digested; when it is false even an equal digest is rejected.
bool CLIIntegrityChecker::_newerMatches(uint32_t i, bool ok, const std::string& actual,
                                        int64_t length) const {
    const HashBlock& block = m_hashBlocks[i];
    if (ok && !actual.empty() && actual == block.expectedHash) return true;
    DW_LOG_INFO(S_CH, "Partial file hash mismatch for '" + logUrl(*this) + "', hashBlock " +
                          std::to_string(i) + " with hashBlockSize " +
                          std::to_string(m_hashBlockSize) + " should be '" +
                          DWStringToHex(block.expectedHash) + "', actually is '" +
                          DWStringToHex(actual) + "', attempted to hash " + std::to_string(length) +
                          " bytes");
    return false;
}

// Hands later proofs to prover; with null, _prove() works on the calling thread again. Answers
// still to come for earlier jobs find no entry in m_proving, or one with a newer ticket, and
// _onProof() drops them.
void CLIIntegrityChecker::proveAside(CLIHashProver* prover, std::function<void()> onProof) {
    m_prover = prover;
    m_onProof = std::move(onProof);
    // Proofs asked of another prover are not waited for: their hash blocks are asked again.
    m_proving.clear();
    m_proofGuard = std::make_shared<int>(0);
}

// To be called when bytes of the file change. Proofs pending for the hash blocks touched are
// marked stale, so their digests will not be compared. True means that one of them had arrived
// already: no further m_onProof call will come for it, so the caller has to see to the next
// verify() itself.
bool CLIIntegrityChecker::written(int64_t offset, int64_t length) {
    if (m_proving.empty() || m_hashBlockSize <= 0 || length <= 0 || offset < 0) return false;
    bool arrived = false;
    // Clamped before the cast, since a larger number would wrap round to a low hash block and mark
    // the wrong proofs. A write of 300 bytes at 262000 ends at 262299 and so touches hash blocks 0
    // and 1 of 262144 bytes.
    const auto first =
        static_cast<uint32_t>(std::min<int64_t>(offset / m_hashBlockSize, UINT32_MAX));
    const int64_t last = (offset + length - 1) / m_hashBlockSize;
    for (auto it = m_proving.lower_bound(first);
         it != m_proving.end() && int64_t(it->first) <= last; ++it) {
        it->second.stale = true;
        arrived = arrived || it->second.arrived;
    }
    return arrived;
}

// Called again for the same hash block until it is settled. The first call submits a job and
// returns PROVING, as do later ones until the answer is in. An answer that is not stale is
// compared and gives PROVED or FAILED, and a stale one leads to a new job.
CLIIntegrityChecker::Outcome CLIIntegrityChecker::_prove(uint32_t i, CLIFileHandle& fileHandle) {
    const HashBlock& block = m_hashBlocks[i];
    const bool valid = m_hashBlockSize > 0 && m_hashBlockSize < S_MAX_HASH_BLOCK_SIZE &&
                       _inFile(i, block.hashOffset);
    const int64_t offset = int64_t(i) * m_hashBlockSize + block.hashOffset;
    // What is not read from the file (the memory head), or not read at all, is settled here.
    if (!m_prover || block.unverifiable || !valid ||
        offset < static_cast<int64_t>(fileHandle.getMemBufLen()))
        return verifyHashBlock(i, fileHandle) ? Outcome::PROVED : Outcome::FAILED;
    const bool newer = _newMechanism();
    // Must be the same ranges that _verifyNewer() and _verifyOlder() digest, or a proof would
    // depend on where it was computed.
    const int64_t length = newer ? std::min(m_fileSize - offset, m_hashBlockSize - block.hashOffset)
                                 : std::min(m_hashBlockSize, m_fileSize - offset);
    auto found = m_proving.find(i);
    if (found != m_proving.end()) {
        // A stale proof is waited for as well, so a file that is still being written does not pile
        // up jobs for the same hash block.
        if (!found->second.arrived) return Outcome::PROVING;
        Proving proof = std::move(found->second);
        // The entry goes before the comparison, so that an answer is used once. The expected
        // digest is read at this point, not when the job was submitted.
        m_proving.erase(found);
        if (!proof.stale)
            return (newer ? _newerMatches(i, proof.read == length, proof.digest, length)
                          : _olderMatches(i, proof.digest, static_cast<int32_t>(proof.read)))
                       ? Outcome::PROVED
                       : Outcome::FAILED;
    }
    CLIHashProver::Job job;
    job.descriptor = fileHandle.duplicateDownloadDescriptor();
    // Without a descriptor to give to the job, the hash block is proved here and now.
    if (job.descriptor < 0)
        return verifyHashBlock(i, fileHandle) ? Outcome::PROVED : Outcome::FAILED;
    job.offset = offset;
    job.length = length;
    // The older mechanism digests a short last hash block with zeros up to the full size; the
    // newer one digests the existing bytes alone.
    job.padTo = newer ? 0 : m_hashBlockSize;
    job.algorithm = m_hashAlgorithm;
    job.hashBlock = i;
    // Tickets keep rising, so a late answer to an abandoned job for this hash block is not
    // mistaken for the answer to this one.
    job.ticket = ++m_lastTicket;
    job.guard = m_proofGuard;
    // The receiver captures this and changes m_proving without a lock. It must therefore run on
    // the thread that uses the checker, and not after the checker is gone.
    job.receiver = [this](const CLIHashProver::Proof& proof) {
        _onProof(proof.hashBlock, proof.ticket, proof.digest, proof.read);
    };
    // Entered before submit(), so that an answer finds its entry however soon it comes, and while
    // job.ticket can still be read, before job is moved from.
    m_proving[i] = Proving{job.ticket, false, false, std::string(), 0};
    m_prover->submit(std::move(job));
    return Outcome::PROVING;
}

// Stores an answer without judging it; the next verify() compares it. Answers to dropped or
// replaced jobs, and second answers, are ignored.
void CLIIntegrityChecker::_onProof(uint32_t i, uint64_t ticket, std::string digest, int64_t read) {
    const auto found = m_proving.find(i);
    if (found == m_proving.end() || found->second.ticket != ticket || found->second.arrived) return;
    found->second.arrived = true;
    found->second.digest = std::move(digest);
    found->second.read = read;
    // Kept last: the callback may run verify(), which can erase the entry that found points to.
    if (m_onProof) m_onProof();
}

// One pass over the hash blocks of the file, proving those that are downloaded. True means that
// all are verified. False may also mean that something is missing, has no digest yet or is still
// with the prover, so the caller looks at numBadBlocks for real failures. The counts cover this
// pass alone, while failed is appended to and not cleared.
bool CLIIntegrityChecker::verify(CLIFileHandle& fileHandle, int32_t& numBadBlocks,
                                 int64_t& badBytes, int64_t& verifiedBytes,
                                 int64_t& unverifiedBytes, bool markUnverifiableOnFailure,
                                 std::vector<uint32_t>* failed) {
    DW_ASSERT(S_CH, fileHandle.isOpenForDownload());
    numBadBlocks = 0;
    badBytes = verifiedBytes = unverifiedBytes = 0;
    if (m_fileSize == 0) {
        DW_LOG_INFO(S_CH, "File size unknown for '" + logUrl(*this) + "'");
        return false;
    }
    if (!_newMechanism() && !m_hashesSet) {
        DW_LOG_INFO(S_CH, "Verification information unknown for '" + logUrl(*this) + "'");
        return false;
    }
    // The index of the last hash block: (600000 - 1) / 262144 = 2. Subtracting 1 first keeps a
    // file that ends exactly on a boundary from asking for one hash block more.
    const uint64_t last = uint64_t(m_fileSize - 1) / uint64_t(m_hashBlockSize);
    if (last >= m_hashBlocks.size()) {
        DW_LOG_WARN(S_CH, "Last hash block " + std::to_string(last) + " is out of range " +
                              std::to_string(m_hashBlocks.size()));
        return false;
    }
    m_verifiedRangeLength = 0;
    bool result = true;
    for (uint32_t i = 0; i <= last; ++i) {
        HashBlock& block = m_hashBlocks[i];
        const int64_t s = _sizeInFile(i);
        // A proof for a hash block settled otherwise since (or undone: its next copy is proved
        // anew) is of no use.
        if (block.state != &State::S_DOWNLOADED && !m_proving.empty()) m_proving.erase(i);
        if (block.state == &State::S_UNDOWNLOADED) {
            result = false;
        } else if (block.state == &State::S_DOWNLOADED) {
            if (block.expectedHash.empty() && !block.unverifiable) {
                // Stays downloaded, so a digest that arrives later can still prove it without
                // another transfer.
                result = false;  // cannot be proved yet
            } else if (const Outcome outcome = _prove(i, fileHandle); outcome == Outcome::PROVING) {
                result = false;
            } else if (outcome == Outcome::PROVED) {
                block.state = &State::S_VERIFIED;
                verifiedBytes += s;
                if (block.unverifiable) unverifiedBytes += s;
            } else {
                // Back to undownloaded so that it is fetched again; getFirstUndownloadedBlock()
                // will find it.
                block.state = &State::S_UNDOWNLOADED;
                result = false;
                ++numBadBlocks;
                badBytes += s;
                if (failed) failed->push_back(i);
                // Its next copy is accepted unproved.
                if (markUnverifiableOnFailure) block.unverifiable = true;
            }
        }
        // result turns false at the first hash block that is not verified and stays so, which
        // makes this the length of the verified bytes from the start of the file. With hash blocks
        // 0 and 1 verified and 2 missing it ends at 524288.
        if (result) m_verifiedRangeLength += s;
    }
    // The record is written once per pass, and not at all when no hash block became verified.
    if (verifiedBytes > 0) serializeVerifiedHashBlockVector();
    return result;
}

// Proves every hash block again from scratch, whatever its state, without the prover and without
// stopping at the first failure. Those that fail become undownloaded, and their numbers go to
// badBlockList with a space after each, as in "3 7 ".
bool CLIIntegrityChecker::verifyAll(uint32_t& numHashBlocks, CLIFileHandle& fileHandle,
                                    int32_t& numFailed, int64_t& failedBytes,
                                    std::string& badBlockList) {
    numHashBlocks = getHashBlockCount();
    if (m_hashBlockSize > 0) {
        const uint64_t fileBlocks =
            (uint64_t(std::max<int64_t>(m_fileSize, 0)) + uint64_t(m_hashBlockSize) - 1) /
            uint64_t(m_hashBlockSize);
        DW_CHECK(S_CH, fileBlocks == numHashBlocks);
    }
    failedBytes = 0;
    numFailed = 0;
    badBlockList.clear();
    bool result = true;
    for (uint32_t i = 0; i < numHashBlocks; ++i) {
        if (verifyHashBlock(i, fileHandle)) continue;
        DW_LOG_INFO(S_CH, "Hash block " + std::to_string(i) + " failed reverification for '" +
                              logUrl(*this) + "', marking undownloaded.");
        DW_CHECK(S_CH, isVerified(i));
        m_hashBlocks[i].state = &State::S_UNDOWNLOADED;
        // downloaded() can have grown the list past the end of the file. Such a hash block fails
        // its proof and has a size of zero or less, which must not reduce the sum.
        failedBytes += std::max<int64_t>(_sizeInFile(i), 0);
        ++numFailed;
        badBlockList += std::to_string(i) + " ";
        result = false;
    }
    if (!result)
        DW_LOG_WARN(S_CH, "One or more hash blocks (" + std::to_string(numFailed) +
                              ") failed reverification for '" + logUrl(*this) + "'");
    return result;
}

// Sets verified hash blocks back to downloaded, so that the next verify() proves them again
// without a new transfer. The stored bitmask goes too, or a restart would bring the old results
// back. Expected digests and unverifiable marks stay.
void CLIIntegrityChecker::clearVerificationState() {
    DW_LOG_INFO(S_CH, "Resetting all verified hashBlocks for '" + logUrl(*this) + "'");
    if (m_fileAttributes) m_fileAttributes->remove(DWFileAttributes::S_VERIFIED_BITMASK);
    m_proving.clear();
    for (uint32_t i = 0; i < m_hashBlocks.size(); ++i) {
        if (m_hashBlocks[i].state != &State::S_VERIFIED) continue;
        DW_LOG_INFO(S_CH, "Hash block #" + std::to_string(i) +
                              " was previously verified, marking downloaded.");
        m_hashBlocks[i].state = &State::S_DOWNLOADED;
    }
}

// Rebuilds the states when a download is taken up again. With complete set, all hash blocks become
// verified without being read. Otherwise those below progress become downloaded, and the stored
// bitmask raises some of them to verified.
bool CLIIntegrityChecker::initializeVerificationState(int64_t fileSize, int64_t hashBlockSize,
                                                      const DWHashAlgorithm* algorithm,
                                                      bool complete, int64_t progress) {
    if (m_initialized) DW_LOG_WARN(S_CH, "Already initialized previously");
    if (!establishSize(fileSize, hashBlockSize, algorithm)) return false;
    m_initialized = true;
    m_proving.clear();
    if (complete) {
        for (HashBlock& block : m_hashBlocks) block.state = &State::S_VERIFIED;
        return true;
    }
    const uint32_t h = getLastHashBlock(fileSize, progress);
    // Has to come before the bitmask is read, because a set bit for a hash block that is still
    // undownloaded makes the whole bitmask void.
    for (uint32_t i = 0; i < h; ++i) downloaded(i);
    deserializeVerifiedHashBlockVector(h);
    return true;
}

// Gives the number of hash blocks that progress covers completely, not an index. The short last
// one counts once progress reaches the file size: of 600000 bytes in hash blocks of 262144,
// progress 599999 gives 2 and 600000 gives 3.
uint32_t CLIIntegrityChecker::getLastHashBlock(int64_t fileSize, int64_t progress) {
    if (m_hashBlockSize <= 0) return 0;
    if (progress > fileSize) {
        DW_LOG_WARN(S_CH, "Progress " + std::to_string(progress) + " > file size " +
                              std::to_string(fileSize) + ", truncating");
        progress = fileSize;
    }
    if (progress <= 0) return 0;
    int64_t h = progress / m_hashBlockSize;
    if (progress == fileSize && progress % m_hashBlockSize != 0) ++h;
    return static_cast<uint32_t>(std::min<int64_t>(h, S_MAX_HASH_BLOCKS));
}

// Converts to units of S_BLOCK_SIZE. If eight blocks make up a hash block, hash block 3 starts at
// block 24.
int64_t CLIIntegrityChecker::getFirstBlockOfHashBlock(uint32_t i) const {
    return int64_t(i) * m_hashBlockSize / S_BLOCK_SIZE;
}

// When nothing is left to fetch, the result is the block just after the last hash block, so
// callers must be ready for a number past the end.
int64_t CLIIntegrityChecker::getFirstUndownloadedBlock() {
    if (m_hashBlockSize <= 0) return 0;
    for (uint32_t i = 0; i < m_hashBlocks.size(); ++i)
        if (m_hashBlocks[i].state == &State::S_UNDOWNLOADED) return getFirstBlockOfHashBlock(i);
    DW_LOG_WARN(S_CH, "Didn't find an undownloaded hash block");
    return getFirstBlockOfHashBlock(getHashBlockCount());
}

// 0 stands both for hash block 0 and for none found; isMissingHashes() helps to tell the two
// apart.
int64_t CLIIntegrityChecker::getFirstBlockWithoutHash() const {
    if (m_hashBlockSize <= 0) return 0;
    for (uint32_t i = 0; i < m_hashBlocks.size(); ++i) {
        const HashBlock& b = m_hashBlocks[i];
        if (b.state != &State::S_VERIFIED && b.expectedHash.empty())
            return getFirstBlockOfHashBlock(i);
    }
    return 0;
}

// An empty list counts as missing, since nothing is known yet. Verified and unverifiable hash
// blocks need no digest any more, so they do not count.
bool CLIIntegrityChecker::isMissingHashes() const {
    if (m_hashBlocks.empty()) return true;
    return std::any_of(m_hashBlocks.begin(), m_hashBlocks.end(), [](const HashBlock& b) {
        return b.state != &State::S_VERIFIED && b.expectedHash.empty() && !b.unverifiable;
    });
}

bool CLIIntegrityChecker::isAnyHashBlockVerifiable() {
    if (m_hashBlockSize <= 0) {
        DW_LOG_INFO(S_CH, "Hashblock size unknown for '" + logUrl(*this) + "'");
        return false;
    }
    return std::any_of(m_hashBlocks.begin(), m_hashBlocks.end(),
                       [](const HashBlock& b) { return !b.expectedHash.empty(); });
}

// Counts the undownloaded hash blocks below progress, such as those that verify() sent back after
// the download had moved past them.
int32_t CLIIntegrityChecker::getNumBadBlocks(int64_t progress) {
    if (m_fileSize == 0) {
        DW_LOG_WARN(S_CH, "File size is unknown for '" + logUrl(*this) + "'");
        return 0;
    }
    // getLastHashBlock() does not look at the length of the list, so its result is limited here
    // before it is used as an index bound.
    const uint32_t h = std::min(getLastHashBlock(m_fileSize, progress), getHashBlockCount());
    int32_t count = 0;
    for (uint32_t i = 0; i < h; ++i)
        if (m_hashBlocks[i].state == &State::S_UNDOWNLOADED) ++count;
    return count;
}

// Works from the present states and not from the sum kept by the last verify(), so changes made
// since then are included. It stops at the first hash block that is not verified, even if later
// ones are.
int64_t CLIIntegrityChecker::getVerifiedRangeLength() {
    if (m_fileSize == 0 || m_hashBlockSize <= 0) {
        DW_LOG_INFO(S_CH, "File size unknown for '" + logUrl(*this) + "'");
        return 0;
    }
    int64_t bytes = 0;
    for (uint32_t i = 0; i < m_hashBlocks.size() && m_hashBlocks[i].state == &State::S_VERIFIED;
         ++i)
        bytes += std::max<int64_t>(_sizeInFile(i), 0);
    return bytes;
}

// One bit per hash block, most significant first, 1 for Verified; Base64 in the record.
void CLIIntegrityChecker::serializeVerifiedHashBlockVector() {
    const size_t n = m_hashBlocks.size();
    if (n == 0 || !m_fileAttributes) return;
    // Ten hash blocks need (10 + 7) / 8 = 2 bytes. Hash block 10 is then bit 0x80 >> 2 = 0x20 of
    // byte 1, and the unused bits at the end stay 0.
    std::string bytes((n + 7) / 8, '\0');
    for (size_t i = 0; i < n; ++i)
        if (m_hashBlocks[i].state == &State::S_VERIFIED)
            bytes[i / 8] =
                static_cast<char>(static_cast<uint8_t>(bytes[i / 8]) | (0x80 >> (i % 8)));
    m_fileAttributes->setString(DWFileAttributes::S_VERIFIED_BITMASK, DWStringToBase64(bytes));
}

// Applies the stored bitmask to the first count hash blocks. Set bits raise them from downloaded
// to verified; clear bits change nothing, so those are proved in the usual way.
void CLIIntegrityChecker::deserializeVerifiedHashBlockVector(uint32_t count) {
    if (!m_fileAttributes) return;
    const std::string text = m_fileAttributes->getString(DWFileAttributes::S_VERIFIED_BITMASK);
    if (text.empty()) return;
    // Each Base64 character carries 6 bits, so this is room enough whatever the padding. A mask of
    // 2 bytes is stored as 4 characters and gets 3 bytes here; the extra one stays 0 and so marks
    // nothing as verified.
    std::string bytes((6 * text.size() + 7) / 8, '\0');
    if (DWFromBase64(text, bytes.data(), bytes.size()) <= 0) {
        DW_LOG_WARN(S_CH, "Unable to convert verified bitmask from base64, ignoring for file '" +
                              logUrl(*this) + "'");
        return;
    }
    const uint64_t bits = 6 * uint64_t(text.size());
    for (uint32_t i = 0; i < bits && i < count && i < m_hashBlocks.size(); ++i) {
        // Reads the bits in the order in which serializeVerifiedHashBlockVector() sets them; the
        // two must be changed together.
        if (!((static_cast<uint8_t>(bytes[i / 8]) >> (7 - i % 8)) & 1)) continue;
        if (m_hashBlocks[i].state == &State::S_UNDOWNLOADED) {
            DW_LOG_WARN(S_CH, "Bitmask says undownloaded hashBlock " + std::to_string(i) +
                                  " is verified, ignoring bitmask for file '" + logUrl(*this) +
                                  "'");
            // One contradiction discredits the whole bitmask. It is removed from the record, and
            // the verified hash blocks before this one go back to downloaded, to be proved from
            // the file instead.
            m_fileAttributes->remove(DWFileAttributes::S_VERIFIED_BITMASK);
            for (uint32_t j = 0; j < i; ++j)
                if (m_hashBlocks[j].state == &State::S_VERIFIED)
                    m_hashBlocks[j].state = &State::S_DOWNLOADED;
            return;
        }
        m_hashBlocks[i].state = &State::S_VERIFIED;
    }
}
