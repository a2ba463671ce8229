#include "CLIIntegrityStandIns.h"

#include <algorithm>
#include <memory>

#include "DWHashAlgorithm.h"
#include "DWHasher.h"
#include "DWLog.h"

using State = CLIIntegrityChecker::HashBlock::State;

bool FakeChecker::establishSize(int64_t fileSize, int64_t hashBlockSize,
                                const DWHashAlgorithm* algorithm) {
    if (fileSize < 0 || hashBlockSize <= 0) {
        DW_LOG_WARN(DWLogCh::CLI_INTEGRITY_CHECKER, "Refusing size " + std::to_string(fileSize) +
                                                        " with hash block size " +
                                                        std::to_string(hashBlockSize));
        return false;
    }
    const int64_t count = fileSize / hashBlockSize + (fileSize % hashBlockSize ? 1 : 0);
    if (count > S_MAX_HASH_BLOCKS) {
        DW_LOG_WARN(DWLogCh::CLI_INTEGRITY_CHECKER,
                    "Excessive hash blocks: " + std::to_string(count) + " for size " +
                        std::to_string(fileSize));
        return false;
    }
    _algorithm = algorithm ? algorithm : &DWSha1HashAlgorithm::instance();
    _fileSize = fileSize;
    _hashBlockSize = hashBlockSize;
    _blocks.assign(count, HashBlock());
    for (int64_t i = 0; i < count; ++i) _blocks[i].hashOffset = i * hashBlockSize;
    _failed.assign(count, false);
    _verifiedPrefix = 0;
    _sizeEstablished = true;
    return true;
}

bool FakeChecker::initializeVerificationState(int64_t fileSize, int64_t hashBlockSize,
                                              const DWHashAlgorithm* algorithm, bool complete,
                                              int64_t progress) {
    if (!establishSize(fileSize, hashBlockSize, algorithm)) return false;
    for (int64_t i = 0; i < getHashBlockCount(); ++i) {
        if (complete)
            _blocks[i].state = State::Verified;
        else if (_blocks[i].hashOffset + _bytesOf(i) <= progress)
            markDownloaded(i);
    }
    _updateVerifiedPrefix();
    return true;
}

const CLIIntegrityChecker::HashBlock* FakeChecker::getHashBlock(int64_t index) const {
    return _valid(index) ? &_blocks[index] : nullptr;
}

bool FakeChecker::setExpectedHash(int64_t index, const std::string& digest) {
    if (!_valid(index)) return false;
    _blocks[index].expectedHash = digest;
    return true;
}

bool FakeChecker::isVerified(int64_t index) const {
    return _valid(index) && _blocks[index].state == State::Verified;
}

bool FakeChecker::isDownloaded(int64_t index) const {
    return _valid(index) && _blocks[index].state == State::Downloaded;
}

void FakeChecker::markDownloaded(int64_t index) {
    if (!_valid(index) || _blocks[index].state == State::Verified) return;
    _blocks[index].state = State::Downloaded;
    _downloaded = true;
}

void FakeChecker::setUnverifiable(int64_t index) {
    if (_valid(index)) _blocks[index].unverifiable = true;
}

bool FakeChecker::verifyHashBlock(int64_t index, const CLIReadRange& read) {
    if (!_valid(index) || _blocks[index].expectedHash.empty() || !_algorithm) return false;
    std::string bytes;
    if (!read(_blocks[index].hashOffset, _bytesOf(index), bytes) ||
        static_cast<int64_t>(bytes.size()) != _bytesOf(index)) {
        DW_LOG_WARN(DWLogCh::CLI_INTEGRITY_CHECKER,
                    "Could not read hash block " + std::to_string(index) + " for verification");
        return false;
    }
    std::unique_ptr<DWHasher> hasher(DWHasher::createInstance(_algorithm));
    return hasher && hasher->computeHash(bytes.data(), bytes.size()) == _blocks[index].expectedHash;
}

// The streamed flag changes nothing here: every candidate is checked in index order.
bool FakeChecker::verify(const CLIReadRange& read, bool, VerifyResult& result) {
    result = VerifyResult();
    bool allDone = !_blocks.empty();
    for (int64_t i = 0; i < getHashBlockCount(); ++i) {
        HashBlock& block = _blocks[i];
        if (block.state == State::Verified) continue;
        if (block.unverifiable) {
            if (block.state == State::Downloaded) result.hashlessBytes += _bytesOf(i);
            continue;
        }
        if (block.state != State::Downloaded || block.expectedHash.empty()) {
            if (block.state == State::Downloaded) result.hashlessBytes += _bytesOf(i);
            allDone = false;
            continue;
        }
        if (verifyHashBlock(i, read)) {
            block.state = State::Verified;
            result.newlyVerifiedBytes += _bytesOf(i);
            result.newlyVerified.push_back(i);
        } else {
            block.state = State::Undownloaded;
            _failed[i] = true;
            ++result.failedBlocks;
            result.failedBytes += _bytesOf(i);
            allDone = false;
        }
    }
    _updateVerifiedPrefix();
    return allDone;
}

bool FakeChecker::verifyAll(const CLIReadRange& read, VerifyAllResult& result) {
    result = VerifyAllResult();
    for (int64_t i = 0; i < getHashBlockCount(); ++i) {
        HashBlock& block = _blocks[i];
        if (block.state == State::Undownloaded || block.expectedHash.empty()) continue;
        ++result.totalBlocks;
        if (verifyHashBlock(i, read)) continue;
        block.state = State::Undownloaded;
        _failed[i] = true;
        ++result.badBlocks;
        result.failedBytes += _bytesOf(i);
        if (!result.badBlockList.empty()) result.badBlockList += ",";
        result.badBlockList += std::to_string(i);
    }
    _updateVerifiedPrefix();
    return result.badBlocks == 0;
}

bool FakeChecker::isAnyHashBlockVerifiable() const {
    return std::any_of(_blocks.begin(), _blocks.end(),
                       [](const HashBlock& b) { return !b.unverifiable; });
}

bool FakeChecker::isMissingHashes() const {
    if (_blocks.empty()) return true;
    return std::any_of(_blocks.begin(), _blocks.end(), [](const HashBlock& b) {
        return b.state != State::Verified && !b.unverifiable && b.expectedHash.empty();
    });
}

int64_t FakeChecker::getNumBadBlocks(int64_t upToByte) const {
    int64_t count = 0;
    for (int64_t i = 0; i < getHashBlockCount() && _blocks[i].hashOffset < upToByte; ++i)
        count += _failed[i] ? 1 : 0;
    return count;
}

void FakeChecker::clearVerificationState() {
    for (HashBlock& block : _blocks) block.state = State::Undownloaded;
    _failed.assign(_blocks.size(), false);
    _verifiedPrefix = 0;
}

int64_t FakeChecker::getFirstUndownloadedBlock() const {
    for (int64_t i = 0; i < getHashBlockCount(); ++i)
        if (_blocks[i].state == State::Undownloaded) return _toBlock(i);
    return (_fileSize + S_BLOCK_SIZE - 1) / S_BLOCK_SIZE;
}

int64_t FakeChecker::getFirstBlockWithoutHash() const {
    for (int64_t i = 0; i < getHashBlockCount(); ++i) {
        const HashBlock& b = _blocks[i];
        if (b.state != State::Verified && !b.unverifiable && b.expectedHash.empty())
            return _toBlock(i);
    }
    return (_fileSize + S_BLOCK_SIZE - 1) / S_BLOCK_SIZE;
}

bool FakeChecker::_valid(int64_t index) const {
    return index >= 0 && index < getHashBlockCount();
}

int64_t FakeChecker::_bytesOf(int64_t index) const {
    return std::min(_hashBlockSize, _fileSize - _blocks[index].hashOffset);
}

void FakeChecker::_updateVerifiedPrefix() {
    int64_t bytes = 0;
    for (int64_t i = 0; i < getHashBlockCount() && _blocks[i].state == State::Verified; ++i)
        bytes += _bytesOf(i);
    _verifiedPrefix = bytes;
}
