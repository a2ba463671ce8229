// The schedulers and the hash-block checker of a download: the contigutron built from the record
// and the block map stored behind the content, which scheduler serves a source, the
// rebalancing after the sources changed, the hash-block table, the HAS vectors of the Driftwing
// sources and the check of a received range against verified hash blocks.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "CLIConfig.h"
#include "CLIContigutronScheduler.h"
#include "CLIDownloadErrors.h"
#include "CLIDownloadManager_File.h"
#include "CLIDownloadManager_Source.h"
#include "CLIDownloadManager_UdpSources.h"
#include "CLIFecBlame.h"
#include "CLIFileAttributes.h"
#include "CLIFileHandle.h"
#include "CLIHashBlockBlame.h"
#include "CLIIntegrityChecker.h"
#include "CLIObjectFactory.h"
#include "CLISimpleScheduler.h"
#include "DW.h"
#include "DWHashAlgorithm.h"
#include "DWLog.h"
#include "DWSaturating.h"

namespace {

const DWLog::Channel& S_CH = DWLogCh::CLI_DOWNLOAD_MANAGER_FILE;
using FA = DWFileAttributes;
constexpr int64_t S_BLOCK = CLIDownloadManager::File::S_BLOCK_SIZE;
constexpr int64_t S_HAS_BITS = 8192;
constexpr int64_t S_MAX_HAS_VECTORS = 524288;

// Up to length bytes of the file from offset; empty (logged) when it cannot be read.
std::string readBlockMap(const std::string& path, int64_t offset, int64_t length) {
    std::unique_ptr<FILE, int (*)(FILE*)> in(fopen(path.c_str(), "rb"), fclose);
    if (!in) {
        DW_LOG_WARN(S_CH, "Unable to open '" + path + "' for reading blockmap, aborting.");
        return std::string();
    }
    if (fseeko(in.get(), offset, SEEK_SET) != 0) {
        DW_LOG_WARN(S_CH, "Unable to seek to position " + std::to_string(offset) +
                              " while reading blockmap byte for '" + path +
                              "', skipping blockmap read.");
        return std::string();
    }
    std::string map(static_cast<size_t>(length), '\0');
    map.resize(fread(map.data(), 1, map.size(), in.get()));
    return map;
}

}  // namespace

std::string CLIDownloadManager::File::_readBlockMap(int64_t size, int64_t mapBytes) {
    CLIFileHandle* handle = m_fileHandlePtr.get();
    // An open download side reads it with one positioned read into the copy the handle keeps of
    // it, which the first range's bits then need not read again. Under the memory head the
    // handle would answer from memory: the map is read from the file then.
    if (!handle || !handle->isOpenForDownload() || handle->getMemBufLen() > size ||
        mapBytes > INT32_MAX)
        return readBlockMap(m_fileAttr->getString(FA::S_PATH), size, mapBytes);
    handle->mirror(size, mapBytes);
    std::string map(static_cast<size_t>(mapBytes), '\0');
    const int32_t n = handle->read(CLIFileHandle::DOWNLOAD_SIDE, size, map.data(),
                                   static_cast<int32_t>(mapBytes));
    map.resize(static_cast<size_t>(std::max<int32_t>(n, 0)));
    return map;
}

void CLIDownloadManager::File::createContigutron() {
    if (_contigutronScheduler) return;
    CLIFileAttributes& r = *m_fileAttr;
    const int64_t fileSize = r.calc64(FA::S_SIZE);
    DW_ASSERT(S_CH, fileSize > 0);
    if (m_hashBlockSize <= 0) {
        DW_LOG_INFO(S_CH, "No hash block size, so not creating regular scheduler yet for URL '" +
                              _url + "'");
        return;
    }
    const int64_t progress = r.calc64(FA::S_PROGRESS);
    DW_LOG_INFO(S_CH, "Creating contigutron for '" + _url + "'");
    const int64_t blocks = (fileSize + S_BLOCK - 1) / S_BLOCK;

    CLIScheduler::Params params;
    params.kind = CLIScheduler::Kind::Contigutron;
    params.controller = this;
    params.fileSize = fileSize;
    params.hashBlockSize = m_hashBlockSize;
    params.startBlock = progress / S_BLOCK;
    params.blockMap = _readBlockMap(fileSize, (blocks + 7) / 8);
    const int64_t httpOnlyBytes =
        std::max(r.calc64(FA::S_HTTP_ONLY_BYTES), r.calc64(FA::S_HASH_OFFSET));
    params.httpOnlyBlocks = static_cast<int32_t>(
        std::clamp<int64_t>((httpOnlyBytes + S_BLOCK - 1) / S_BLOCK, 0, INT32_MAX));
    // Taking peers' blocks from the rear only makes sense for a file of one hash block.
    if (fileSize != m_hashBlockSize) r.remove(FA::S_PEER_FROM_REAR);
    params.peerFromRear = r.test(FA::S_PEER_FROM_REAR);
    params.strictMinSize = r.test(FA::S_STRICT_MIN_SIZE);
    params.restreaming = r.test(FA::S_RESTREAMING);
    params.endgameV2 = r.test(FA::S_ENABLE_ENDGAMEV2);
    if (_config) {
        params.smallRangeWarnLimit =
            static_cast<int32_t>(_config->calc64(CLIConfig::MinSizeCountBeforeWarn));
        params.raiseLoggingOnWarn = _config->test(CLIConfig::IncreaseLoggingOnMinSizeWarn);
    }
    params.url = _url;
    if (!_manager) return;
    _contigutronScheduler = _manager->getFactory().createScheduler(params);
    if (!_contigutronScheduler) return;

    const int64_t unique = _contigutronScheduler->getUniqueRecv();
    const int64_t recordUnique = r.calc64(FA::S_UNIQUERECV);
    if (unique != recordUnique) {
        // Fewer unique bytes than recorded is expected after hash failures threw some away.
        if (recordUnique > unique || r.calc64(FA::S_FAILED_BYTES) == 0)
            DW_LOG_WARN(S_CH, "Shared data unique recv ('" + std::to_string(recordUnique) +
                                  "') != scheduler unique recv ('" + std::to_string(unique) +
                                  "').  Overwriting.");
        r.setInt64(FA::S_UNIQUERECV, unique);
    }
    const int64_t schedulerProgress = _contigutronScheduler->getProgress();
    if (schedulerProgress != progress) {
        DW_LOG_WARN(S_CH, "CLIFileAttributes::S_PROGRESS ('" + std::to_string(progress) +
                              "') != scheduler progress ('" + std::to_string(schedulerProgress) +
                              "').  Overwriting.");
        r.setInt64(FA::S_PROGRESS, schedulerProgress);
    }
}

CLIScheduler::SourceState* CLIDownloadManager::File::openSchedulerSourceState(Source* source) {
    if (!source) return nullptr;
    if (source->isIntegritySource())
        return _integrityScheduler ? _integrityScheduler->openSource(source->getName(), false, 0)
                                   : nullptr;
    if (_simpleDownloadMode) {
        CLIScheduler::SourceState* state =
            _simpleScheduler ? _simpleScheduler->openSource(source->getName(), false, 0) : nullptr;
        // The bytes held are not asked for again.
        if (auto* simple = dynamic_cast<CLISimpleScheduler::SimpleSchedulerSourceState*>(state))
            simple->setStart(m_fileAttr->calc64(FA::S_PROGRESS));
        return state;
    }
    return _contigutronScheduler
               ? _contigutronScheduler->openSource(source->getName(), source->isPeer(),
                                                   source->getInitialSpeed())
               : nullptr;
}

void CLIDownloadManager::File::closeSchedulerSourceState(CLIScheduler::SourceState* state) {
    DW_ASSERT(S_CH, _contigutronScheduler || _simpleScheduler ||
                        (_integrityScheduler && _integritySource));
    if (!state) return;
    if (_integritySource && _integrityScheduler && _integritySource->getSourceState() == state)
        _integrityScheduler->closeSource(state);
    else if (_simpleScheduler)
        _simpleScheduler->closeSource(state);
    else if (_contigutronScheduler)
        _contigutronScheduler->closeSource(state);
}

void CLIDownloadManager::File::_reschedule() {
    DW_ASSERT(S_CH, _contigutronScheduler);
    for (Source* source : _driftwingSourceList) {
        auto* driftwing = static_cast<DriftwingSource*>(source);
        if (!driftwing->getSourceState()) driftwing->_startDownloading();
        driftwing->_processRecv(driftwing->isSwitchPending());
    }
    _contigutronScheduler->updateTotalSpeed();
}

bool CLIDownloadManager::File::verifyHashblock(int32_t index) {
    DW_ASSERT(S_CH, m_hashBlockSize);
    DW_ASSERT(S_CH, m_integrityChecker);
    const uint32_t i = static_cast<uint32_t>(index);
    if (m_integrityChecker->isVerified(i)) {
        DW_LOG_INFO(S_CH, "Already verified hash block #" + std::to_string(index));
        return true;
    }
    if (!m_fileHandlePtr || !m_integrityChecker->verifyHashBlock(i, *m_fileHandlePtr)) {
        // Peer bytes in it: the verification pass charges the peer, the origin is not to blame.
        if ((!_blame || !_blame->peerWrote(i)) && (!_fecBlame || !_fecBlame->fedInto(i)))
            _removeAllHttpConnections();
        return false;
    }
    CLIFileAttributes& r = *m_fileAttr;
    const int64_t size = r.calc64(FA::S_SIZE);
    auto grow = [&](const auto& key) {
        const int64_t old = r.calc64(key);
        r.setInt64(key,
                   std::min(size, old > size - m_hashBlockSize ? size : old + m_hashBlockSize));
    };
    grow(FA::S_VERIFIED_BYTES);
    if (i < m_integrityChecker->getHashBlockCount() && m_integrityChecker->isUnverifiable(i))
        grow(FA::S_HASHLESS_BYTES);
    return true;
}

bool CLIDownloadManager::File::createHashblockVector(bool& tooMany) {
    tooMany = false;
    if (m_hashBlockSize <= 0) {
        DW_LOG_INFO(S_CH, "Hash block size unknown for URL '" + _url + "'");
        return false;
    }
    if (!m_integrityChecker) return false;
    CLIFileAttributes& r = *m_fileAttr;
    const bool newer = r.test(FA::S_NEW_DOWNLOAD_MECHANISM);
    const bool complete = &r.getFileState() == &DWFileState::S_COMPLETE;
    const DWHashAlgorithm* algorithm = m_integrityChecker->getHashAlgorithm();
    int64_t hashBlockSize = m_integrityChecker->getHashBlockSize();
    if (newer) {
        algorithm = r.test(FA::S_USE_CUSTOMER_ORIGIN)
                        ? DWHashAlgorithm::getInstance("MD5")
                        : DWHashAlgorithm::getInstance(r.getString(FA::S_INTEGRITY_HASH_ALGORITHM));
        if (!algorithm) {
            DW_LOG_INFO(S_CH, "Hash algorithm is not set for URL '" + _url + "'");
            return false;
        }
        if (complete) r.setInt64(FA::S_VERIFIED_BYTES, r.calc64(FA::S_SIZE));
        hashBlockSize = m_hashBlockSize;
    }
    const bool ok = m_integrityChecker->initializeVerificationState(
        r.calc64(FA::S_SIZE), hashBlockSize, algorithm, complete, r.calc64(FA::S_PROGRESS));
    tooMany = !ok;
    return ok;
}

bool CLIDownloadManager::File::_setUpHashblocks() {
    bool tooMany = false;
    if (createHashblockVector(tooMany)) {
        _sendInitialStateReport();
        return true;
    }
    if (tooMany) {
        CLIErrorForbidden::setAttributes(*m_fileAttr,
                                         CLIErrorForbidden::SubError::S_EXCESSIVE_HASH_BLOCKS);
        return false;
    }
    return true;
}

bool CLIDownloadManager::File::createHASVectors(std::vector<std::string>& out) {
    if (!m_integrityChecker) {
        DW_LOG_WARN(S_CH,
                    "CR 996600: We shouldn't be creating HAS vectors without a checker, for '" +
                        _url + "'");
        return false;
    }
    if (m_integrityChecker->getFileSize() <= 0 || m_hashBlockSize <= 0) return false;
    const int64_t size = m_fileAttr->calc64(FA::S_SIZE);
    // The hash block size can come from an origin: no product or sum here may overflow.
    const int64_t perVector = DWSaturatingMultiply(m_hashBlockSize, S_HAS_BITS);
    const int64_t n = size / perVector + (size % perVector ? 1 : 0);
    if (n - 1 >= S_MAX_HAS_VECTORS) {
        DW_LOG_WARN(S_CH, "Too many HAS vectors needed (" + std::to_string(n) + ") for '" + _url +
                              "' with a hashblock size of '" + std::to_string(m_hashBlockSize) +
                              "'");
        return false;
    }
    const int64_t hashBlocks = size / m_hashBlockSize + (size % m_hashBlockSize ? 1 : 0);
    for (int64_t v = 0; v < n; ++v) {
        std::string vector(6 + S_HAS_BITS / 8, '\0');
        vector[0] = 2;
        // Wraps past 2^32 blocks as the peers read it.
        const uint32_t first = static_cast<uint32_t>(static_cast<uint64_t>(v) *
                                                     static_cast<uint64_t>(m_hashBlockSize) * 8);
        for (int b = 0; b < 4; ++b) vector[2 + b] = static_cast<char>((first >> (8 * b)) & 0xff);
        for (int64_t i = 0; i < S_HAS_BITS && v * S_HAS_BITS + i < hashBlocks; ++i)
            if (m_integrityChecker->isVerified(static_cast<uint32_t>(v * S_HAS_BITS + i)))
                vector[6 + i / 8] = static_cast<char>(vector[6 + i / 8] | (128 >> (i % 8)));
        out.push_back(std::move(vector));
    }
    return true;
}

bool CLIDownloadManager::File::_rangeContainsVerifiedBytes(int64_t offset, int64_t length,
                                                           Source& source) {
    const int64_t size = m_fileAttr->calc64(FA::S_SIZE);
    DW_CHECK(S_CH, offset + length <= size);
    if (!m_integrityChecker || m_integrityChecker->getHashBlockSize() <= 0) return false;
    const int64_t hashBlockSize = m_integrityChecker->getHashBlockSize();
    const int64_t first = offset / S_BLOCK;
    int64_t end = (offset + length) / S_BLOCK;
    if (offset + length == size && size % S_BLOCK != 0) ++end;
    bool result = false;
    for (int64_t b = first; b < end; ++b) {
        const int64_t h = b * S_BLOCK / hashBlockSize;
        if (!m_integrityChecker->isVerified(static_cast<uint32_t>(h))) continue;
        result = true;
        DW_LOG_INFO(S_CH, "A hash block in this range is already marked verified for file '" +
                              _url + "' hashblock: " + std::to_string(h) + ", block: " +
                              std::to_string(b) + ", offset: " + std::to_string(offset) +
                              ", length: " + std::to_string(length));
        CLIScheduler::SourceState* state = source.getSourceState();
        if (state) DW_CHECK(S_CH, state->onRecvBlock(static_cast<int32_t>(b)) == false);
    }
    return result;
}
