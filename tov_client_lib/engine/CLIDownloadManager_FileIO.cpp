// Block input and output of a download: received ranges to disk with the block map and
// counters, ranges back to peers, and the free-space check.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <sys/stat.h>

#include "CLIContentHashChecker.h"
#include "CLIDownloadErrors.h"
#include "CLIDownloadManager_File.h"
#include "CLIDownloadManager_Source.h"
#include "CLIFileAttributes.h"
#include "CLIFileHandle.h"
#include "CLIGlobalData.h"
#include "CLIHashBlockBlame.h"
#include "CLIHashProver.h"
#include "CLIIntegrityChecker.h"
#include "CLIIntegrityStandIns.h"
#include "CLIScheduler.h"
#include "CLISimpleScheduler.h"
#include "DW.h"
#include "DWFile.h"
#include "DWHashAlgorithm.h"
#include "DWLog.h"
#include "DWNet.h"
#include "DWNetSendFile.h"
#include "DWStrUtils.h"

namespace {

const DWLog::Channel& S_CH = DWLogCh::CLI_DOWNLOAD_MANAGER_FILE;
using FA = DWFileAttributes;

std::string errnoName(int error) {
    switch (error) {
        case ENOENT:
            return "ENOENT";
        case E2BIG:
            return "E2BIG";
        case ENOEXEC:
            return "ENOEXEC";
        case EBADF:
            return "EBADF";
        case ECHILD:
            return "ECHILD";
        case EAGAIN:
            return "EAGAIN";
        case ENOMEM:
            return "ENOMEM";
        case EACCES:
            return "EACCES";
        case EEXIST:
            return "EEXIST";
        case EXDEV:
            return "EXDEV";
        case EINVAL:
            return "EINVAL";
        case EMFILE:
            return "EMFILE";
        case ENOSPC:
            return "ENOSPC";
        case EDOM:
            return "EDOM";
        case ERANGE:
            return "ERANGE";
        case EDEADLK:
            return "EDEADLOCK";  // the same value on Linux
        case EILSEQ:
            return "EILSEQ";
        default:
            return "(unknown)";
    }
}

}  // namespace

void CLIDownloadManager::File::write(int64_t offset, int64_t length, const void* data,
                                     Source& source) {
    writeReceived(offset, length, data, 0, source, nullptr);
}

int64_t CLIDownloadManager::File::blameBlockSize(const Source& source) const {
    return source.isPeer() && m_integrityChecker && !_simpleDownloadMode
               ? std::max<int64_t>(0, m_integrityChecker->getHashBlockSize())
               : 0;
}

void CLIDownloadManager::File::writeReceived(int64_t offset, int64_t length, const void* data,
                                             int64_t written, Source& source,
                                             const CLIHashBlockBlame::PieceDigests* digests) {
    DW_ASSERT(S_CH, m_fileHandlePtr && m_fileHandlePtr->isOpenForDownload());
    DW_ASSERT(S_CH, length < (1 << 30));
    CLIFileAttributes& r = *m_fileAttr;
    const int64_t size = r.calc64(FA::S_SIZE);

    if (length == 0) {
        if (size == 0 && _simpleDownloadMode) {
            const int64_t progress = r.calc64(FA::S_PROGRESS);
            DW_LOG_INFO(S_CH, "Setting size to progress '" + DWFormatByteSize(progress) +
                                  "' for '" + _url + "', downloaded in simple download mode with " +
                                  (r.getData()->contains(FA::S_SIZE) ? "zero" : "unknown") +
                                  " size");
            r.setInt64(FA::S_SIZE, progress);
            if (_contentHashChecker && m_fileHandlePtr->isOpenForDownload())
                _contentHashChecker->update(*m_fileHandlePtr);
            _postTryComplete();
        }
        return;
    }
    if (length < 0) {
        DW_LOG_WARN(S_CH, "Asked to write negative length " + std::to_string(length) +
                              " to file '" + _url + "'");
        return;
    }
    if (&r.getFileState() != &DWFileState::S_DOWNLOADING) return;
    if (size != 0 && offset + length > size) {
        DW_LOG_WARN(S_CH, "Asked to write past the end of the file [" + std::to_string(offset) +
                              "-" + std::to_string(offset + length) + ") > " +
                              std::to_string(size) + " for file '" + _url + "', truncating length");
        length = size - offset;
    }
    if (offset < 0 || length <= 0) {
        DW_LOG_WARN(S_CH, "Asked to write at negative offset " + std::to_string(offset) +
                              ", length " + std::to_string(length) + " for file '" + _url + "'");
        return;
    }
    if (size > 0 && offset >= size) {
        DW_LOG_WARN(S_CH, "Asked to write at offset " + std::to_string(offset) +
                              " not less than file size " + std::to_string(size) + " for file '" +
                              _url + "'");
        return;
    }
    const bool peer = source.isPeer();
    if (peer) {
        // Closed at the next pass; what it sends until then is not taken (unless already in the
        // file, which the write below then accounts for).
        if (written == 0 && _chargedPeers.count(source.getName())) return;
        if (r.test(FA::S_STREAMED) && r.calc64(FA::S_FAILED_BYTES) > 0) {
            DW_LOG_INFO(S_CH, "Throwing away peer bytes for '" + _url +
                                  "' because there have been hash failures.");
            return;
        }
    } else if (size != 0) {
        if (offset == 0) r.increment(FA::S_FIRST_BYTE_COUNT, 1);
        if (offset + length >= size) r.increment(FA::S_LAST_BYTE_COUNT, 1);
    }
    if (!_simpleDownloadMode && _rangeContainsVerifiedBytes(offset, length, source)) {
        DW_LOG_INFO(S_CH, "Range from '" + source.getName() +
                              "' contains already verified bytes, not writing, offset: " +
                              std::to_string(offset) + ", length: " + std::to_string(length) +
                              " for '" + _url + "'");
        // The bytes outside the verified hash blocks are still written: dropped, their blocks
        // stayed requested from this source, which then had nothing left to ask for and idled
        // until the peer gave up on it.
        const int64_t hashBlockSize = m_integrityChecker->getHashBlockSize();
        const int64_t end = offset + length;
        int64_t runStart = -1;
        for (int64_t at = offset; at < end;) {
            const int64_t h = at / hashBlockSize;
            const int64_t next = std::min(end, (h + 1) * hashBlockSize);
            const bool verified = m_integrityChecker->isVerified(static_cast<uint32_t>(h));
            if (!verified && runStart < 0) runStart = at;
            if ((verified || next == end) && runStart >= 0) {
                const int64_t runEnd = verified ? at : end;
                const int64_t runWritten =
                    std::clamp<int64_t>(offset + written - runStart, 0, runEnd - runStart);
                _writeUnverified(runStart, runEnd - runStart,
                                 static_cast<const char*>(data) + (runStart - offset), runWritten,
                                 source, digests);
                runStart = -1;
            }
            at = next;
        }
        return;
    }
    _writeUnverified(offset, length, data, std::min(written, length), source, digests);
}

int CLIDownloadManager::File::receiveDescriptor(int64_t offset, int64_t length, Source& source) {
    if (!m_fileHandlePtr || !m_fileHandlePtr->isOpenForDownload() || _badSourceFinder) return -1;
    CLIFileAttributes& r = *m_fileAttr;
    if (&r.getFileState() != &DWFileState::S_DOWNLOADING) return -1;
    const int64_t size = r.calc64(FA::S_SIZE);
    if (size <= 0 || offset < 0 || length <= 0 || offset + length > size) return -1;
    if (source.isPeer() && r.test(FA::S_STREAMED) && r.calc64(FA::S_FAILED_BYTES) > 0) return -1;
    // Peer bytes below the servable progress must take it back before they reach the file, and
    // a charged peer's bytes are dropped: both on this thread.
    if (source.isPeer() &&
        (offset < r.calc64(FA::S_SERVABLE_PROGRESS) || _chargedPeers.count(source.getName())))
        return -1;
    if (!_simpleDownloadMode && m_integrityChecker && m_integrityChecker->getHashBlockSize() > 0) {
        const int64_t hashBlockSize = m_integrityChecker->getHashBlockSize();
        for (int64_t h = offset / hashBlockSize; h <= (offset + length - 1) / hashBlockSize; ++h)
            if (m_integrityChecker->isVerified(static_cast<uint32_t>(h))) return -1;
    }
    return m_fileHandlePtr->receiveDescriptor(offset, length);
}

void CLIDownloadManager::File::_writeUnverified(int64_t offset, int64_t length, const void* data,
                                                int64_t written, Source& source,
                                                const CLIHashBlockBlame::PieceDigests* digests) {
    CLIFileAttributes& r = *m_fileAttr;
    const int64_t size = r.calc64(FA::S_SIZE);
    const bool peer = source.isPeer();
    addPerformanceLogEntry(source.getName(), length);
    DW_LOG_TRACE(S_CH, "Writing to '" + _url + "', length=" + std::to_string(length) +
                           ", offset=" + std::to_string(offset));

    // A hash block written front to back is then proved from the digest its writes left; one
    // proved aside is read back there instead, off this thread.
    if (m_integrityChecker && !_simpleDownloadMode)
        m_fileHandlePtr->digestWrites(
            m_integrityChecker->provesAside() ? nullptr : m_integrityChecker->getHashAlgorithm(),
            m_integrityChecker->getHashBlockSize());
    // A peer's bytes are noted before they reach the file: a hash block they fail is charged to
    // the peer, and until proved they are not served.
    if (peer && m_integrityChecker && !_simpleDownloadMode &&
        m_integrityChecker->getHashBlockSize() > 0) {
        if (!_blame || _blame->getHashBlockSize() != m_integrityChecker->getHashBlockSize())
            _blame = std::make_unique<CLIHashBlockBlame>(m_integrityChecker->getHashBlockSize());
        _blame->written(offset, length, data, source.getName(), digests);
        _capServableProgress();
    }
    errno = 0;
    const int32_t n = m_fileHandlePtr->write(data, offset, static_cast<int32_t>(length),
                                             static_cast<int32_t>(written));
    const int error = errno;
    // Before the blocks' bits below, which may ask for the proof of a hash block they finish.
    const bool reprove = n > 0 && m_integrityChecker && m_integrityChecker->written(offset, n);
    if (n != 0) {
        if (n > 0) {
            r.increment(FA::S_TOTALRECV, n);
            if (peer) r.increment(FA::S_PEERRECV, n);
        }
        if (_badSourceFinder && !_badSourceFinder->checkBuffer(offset, length, data))
            DW_LOG_WARN(S_CH, "WARNING: Source '" + source.getName() + "' sent us bad data for '" +
                                  _url + "' offset: " + std::to_string(offset) + ", length: " +
                                  std::to_string(length) + ", fileSize: " + std::to_string(size));
        if (_simpleDownloadMode) {
            // Only what reached the file counts: a short final write must not complete it.
            r.increment(FA::S_UNIQUERECV, n);
            const int64_t before = r.calc64(FA::S_PROGRESS);
            _advanceProgress(before + n);
            // A restart resumes from the saved progress: saved every megabyte, a kill costs
            // little more than that.
            if (_manager && before >> 20 != (before + n) >> 20) _manager->saveDownloadProgress();
            if (auto* simple = dynamic_cast<CLISimpleScheduler::SimpleSchedulerSourceState*>(
                    source.getSourceState()))
                simple->updateProgress(r.calc64(FA::S_PROGRESS));
            _tryCompleteIfDone();
        } else {
            const int64_t first = offset / S_BLOCK_SIZE;
            const int64_t end = offset + n;
            int64_t last = end / S_BLOCK_SIZE;
            DW_CHECK(S_CH, offset + n <= size);
            if (size % S_BLOCK_SIZE != 0 && end >= size) ++last;
            CLIScheduler::SourceState* state = source.getSourceState();
            // The new blocks' bits go to the map in one write of the bytes that hold them, made
            // only now that their data is in the file: a kill between the two leaves blocks on
            // disk the map does not claim, never the other way round.
            std::vector<unsigned char> bits(
                last > first ? static_cast<size_t>((last - 1) / 8 - first / 8 + 1) : 0);
            int64_t low = -1;
            int64_t high = -1;
            int64_t unique = 0;
            _collectingProgress = true;
            std::vector<BlockRange> runs;
            if (state && last > first)
                state->onRecvBlocks(static_cast<int32_t>(first), static_cast<int32_t>(last - first),
                                    runs);
            for (const BlockRange& run : runs) {
                unique += CLIScheduler::computeStandardBytesInFile(run.offset, run.length, size);
                for (int64_t b = run.offset; b < run.end(); ++b)
                    bits[static_cast<size_t>(b / 8 - first / 8)] |=
                        static_cast<unsigned char>(0x80 >> (b % 8));
                if (low < 0) low = run.offset / 8;
                high = (run.end() - 1) / 8;
            }
            _collectingProgress = false;
            _applyCollectedProgress();
            if (unique > 0) r.increment(FA::S_UNIQUERECV, unique);
            if (low >= 0)
                _setBlockMapBits(low, bits.data() + (low - first / 8),
                                 static_cast<int32_t>(high - low + 1));
        }
    }
    // The file's space is allocated on a worker ahead of the writes, which then only copy; not
    // before the run's first S_RESERVE_AFTER bytes are in. The allocation holds the file's lock
    // piece after piece, and a write that waits for it waits up to milliseconds: begun at the
    // first write, it held up the passes that bring a waiting reader its first bytes.
    CLIHashProver* const workers = _manager ? _manager->getHashProver() : nullptr;
    if (workers && n > 0 && size > 0 && _reservedFor != m_fileHandlePtr.get()) {
        _writtenUnreserved += n;
        if (_writtenUnreserved >= S_RESERVE_AFTER) {
            _reservedFor = m_fileHandlePtr.get();
            _writtenUnreserved = 0;
            const int64_t from = m_fileHandlePtr->getMemBufLen();
            workers->reserve(m_fileHandlePtr->duplicateDownloadDescriptor(), from, size - from);
        }
    }
    if (n != length) {
        DW_LOG_WARN(S_CH, "Wrote " + std::to_string(n) + " of " + std::to_string(length) +
                              " bytes, error " + errnoName(error) + " (" + std::to_string(error) +
                              "), to '" + r.getString(FA::S_PATH) + "'");
        CLIErrorDiskError::setFromSystemError(error, r);
        _pendingInsufficientDiskSpace = true;
    }
    // A proof that had arrived went stale with these bytes: nothing else may ask for it again.
    if (reprove && r.test(FA::S_NEW_DOWNLOAD_MECHANISM)) _tryCompleteIfDone();
}

void CLIDownloadManager::File::_setBlockMapBits(int64_t firstByte, const unsigned char* bits,
                                                int32_t length) {
    CLIFileAttributes& r = *m_fileAttr;
    const int64_t size = r.calc64(FA::S_SIZE);
    const int64_t at = size + firstByte;
    // The handle keeps the map in memory: its bytes are read from the file once, and each range
    // after that costs only the write of the bytes it changes.
    m_fileHandlePtr->mirror(size, ((size + S_BLOCK_SIZE - 1) / S_BLOCK_SIZE + 7) / 8);
    std::vector<unsigned char> map(static_cast<size_t>(length), 0);
    // Bytes the file does not hold yet read as zero: the map starts empty.
    m_fileHandlePtr->read(CLIFileHandle::DOWNLOAD_SIDE, at, map.data(), length);
    for (int32_t i = 0; i < length; ++i) map[static_cast<size_t>(i)] |= bits[i];
    if (m_fileHandlePtr->write(map.data(), at, length) != length)
        DW_LOG_WARN(S_CH, "Failed to write blockmap byte in '" + r.getString(FA::S_PATH) +
                              "', skipping blockmap write.");
}

int32_t CLIDownloadManager::File::read(void* buffer, int64_t offset, int32_t length) {
    DW_ASSERT(S_CH, m_fileHandlePtr && m_fileHandlePtr->isOpenForDownload());
    DW_ASSERT(S_CH, buffer);
    DW_ASSERT(S_CH, length > 0);
    DW_ASSERT(S_CH, length < (1 << 30));
    const int32_t count =
        m_fileHandlePtr->read(CLIFileHandle::DOWNLOAD_SIDE, offset, buffer, length);
    if (count != length)
        DW_LOG_WARN(S_CH, "Error Reading file '" + m_fileAttr->getString(FA::S_PATH) + "'.");
    return count;
}

bool CLIDownloadManager::File::checkOutgoingBytes(int64_t offset, int64_t length,
                                                  const void* data) {
    return !_badSourceFinder || _badSourceFinder->checkBuffer(offset, length, data);
}

int64_t CLIDownloadManager::File::send(DWNetTcpSocket* socket, int64_t offset, int64_t length) {
    DW_ASSERT(S_CH, m_fileHandlePtr && m_fileHandlePtr->isOpenForDownload());
    DW_ASSERT(S_CH, length < (1 << 30));
    if (length <= 0) return 0;
    std::vector<char> buffer;
    bool copy = false;
    int64_t sent = 0;
    int64_t remaining = length;
    while (remaining > 0) {
        const int64_t at = offset + sent;
        int32_t chunk = static_cast<int32_t>(std::min<int64_t>(remaining, S_SEND_CHUNK));
        // Bytes on disk go from the file to the socket with no copy of ours; the memory head's
        // (and every byte where the system cannot send from the file) through a buffer.
        const int descriptor = copy ? -1 : m_fileHandlePtr->sendDescriptor(at, chunk);
        int32_t got = chunk;
        int took = 0;
        if (descriptor >= 0) {
            took = DWNetTcpSocketSendFile(socket, descriptor, at, chunk);
            if (took == -2) {
                copy = true;
                continue;
            }
            // A short send is a full socket, or a file shorter than its progress says.
            struct stat info {};
            if (took == -1 ||
                (took < chunk && fstat(descriptor, &info) == 0 && info.st_size < at + chunk)) {
                got = std::max(took, 0);
                took = got;
            }
        } else {
            if (at < m_fileHandlePtr->getMemBufLen())
                chunk = static_cast<int32_t>(
                    std::min<int64_t>(chunk, m_fileHandlePtr->getMemBufLen() - at));
            if (buffer.empty()) buffer.resize(S_SEND_CHUNK);
            got = m_fileHandlePtr->read(CLIFileHandle::DOWNLOAD_SIDE, at, buffer.data(), chunk);
            if (got > 0) took = DWNetTcpSocketSend(socket, buffer.data(), got);
        }
        if (got < chunk)
            DW_LOG_WARN(S_CH, "Unable to read '" + std::to_string(chunk) + "' bytes from offset '" +
                                  std::to_string(at) + "' from file with progress '" +
                                  std::to_string(m_fileAttr->calc64(FA::S_PROGRESS)) +
                                  "', only read '" + std::to_string(got) + "'.");
        if (took > 0) {
            sent += took;
            updatePeerSent(took);
        }
        // The ratio stops an upload at the piece that reached it, not at the end of the step.
        if (got < chunk || took < got || m_fileAttr->test(FA::S_PEER_RATIO_EXCEEDED)) break;
        remaining -= took;
    }
    return sent;
}

bool CLIDownloadManager::File::_checkSpace() {
    CLIFileAttributes& r = *m_fileAttr;
    // Without a size nothing is measured.
    if (r.calc64(FA::S_SIZE) == 0) return _checkSpace(0);
    return _checkSpace(static_cast<int64_t>(DWFileSize(r.getString(FA::S_PATH))));
}

bool CLIDownloadManager::File::_checkSpace(int64_t onDisk) {
    CLIFileAttributes& r = *m_fileAttr;
    const int64_t size = r.calc64(FA::S_SIZE);
    if (size == 0) {
        DW_LOG_INFO(S_CH, "Size of '" + _url + "' unknown, can't check for free disk space.");
        return true;
    }
    const std::string path = r.getString(FA::S_PATH);
    if (onDisk >= size) return true;
    uint64_t total = 0;
    uint64_t freeBytes = 0;
    if (!DWFileGetFreeSpace(DWDirTrimLast(path), total, freeBytes)) {
        DW_LOG_WARN(S_CH, "Unable to check disk space while downloading '" + _url +
                              "', no idea if there's more than '" + DWFormatByteSize(size) +
                              "' free.");
        return true;
    }
    const int64_t remaining = size - r.calc64(FA::S_PROGRESS);
    if (remaining >= static_cast<int64_t>(freeBytes)) {
        DW_LOG_INFO(S_CH, "Cannot download '" + _url + "' because is '" + std::to_string(size) +
                              "' bytes (" + std::to_string(remaining) + " remain) and only " +
                              std::to_string(freeBytes) + " free, tagging " +
                              "INSUFFICIENTDISKSPACE" + ".");
        CLIErrorDiskError::setAttributes(r, CLIErrorDiskError::SubError::S_INSUFFICIENT_DISK_SPACE);
        _pendingInsufficientDiskSpace = true;
        return false;
    }
    return true;
}

void CLIDownloadManager::File::setIntegrityData(
    const std::string& version, const DWHashAlgorithm* algorithm, int64_t hashBlockSize,
    const DWHashAlgorithm* masterAlgorithm, const std::string& masterVersion,
    const std::string& signature, const DWData& responseHead) {
    CLIFileAttributes& r = *m_fileAttr;
    const std::string name = algorithm ? algorithm->toString() : "SHA1";
    r.setString(FA::S_INTEGRITY_HASH_ALGORITHM, name);
    r.setString(FA::S_INTEGRITY_VERSION, version);
    r.setInt64(FA::S_HASH_BLOCK_SIZE, hashBlockSize);
    r.setString(FA::S_INTEGRITY_SIGNATURE, signature);
    std::string masterText;
    if (!masterVersion.empty() && masterAlgorithm) {
        r.setString(FA::S_INTEGRITY_MASTER_HASH_ALGORITHM, masterAlgorithm->toString());
        r.setString(FA::S_INTEGRITY_MASTER_VERSION, masterVersion);
        masterText = ", masterHashAlgorithm '" + masterAlgorithm->toString() +
                     "', masterVersion '" + masterVersion + "'";
    }
    const std::string signatureText = signature.empty() ? "" : "', signature '" + signature;
    const std::string text = "Received integrity version with algorithm '" + name + "', version '" +
                             version + "', hashblock size '" + std::to_string(hashBlockSize) +
                             signatureText + masterText + "'" + " for '" + _url + "'";
    DW_LOG_INFO(S_CH, text);
    DW_LOG_INFO(DWLogCh::CLI_CN_INVALID_MSG, text);
    performStartingDownloadTasksIfNeeded(responseHead);
}
