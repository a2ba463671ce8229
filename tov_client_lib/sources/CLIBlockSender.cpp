/*
 * Decides which 1024-byte block of an upload goes out next and keeps the record of those already
 * on their way. The peer's wishes arrive as a bit vector or as a list of runs, and the pick takes
 * from the list while it holds anything. Each source has its own in-flight record: a bit string
 * parallel to the vector, and a bounded set for the list. Every pick has to be settled by
 * onBlockSent or refuseBlock before the vector is replaced, because a vector pick leaves the scan
 * standing on its bit.
 */
#include "CLIBlockSender.h"

#include <algorithm>
#include <limits>

#include "CLIScheduler.h"
#include "DWStrUtils.h"

namespace {

std::string str(int64_t value) {
    return std::to_string(value);
}

// No bounds check: callers keep k below eight times the vector's size. Bit 10 is byte 1 under mask
// 0x20.
bool bitAt(const std::string& vector, int64_t k) {
    return (static_cast<unsigned char>(vector[size_t(k / 8)]) & (0x80 >> (k % 8))) != 0;
}

void setBit(std::string& vector, int64_t k, bool on) {
    char& byte = vector[size_t(k / 8)];
    const unsigned char mask = static_cast<unsigned char>(0x80 >> (k % 8));
    byte = static_cast<char>(on ? (static_cast<unsigned char>(byte) | mask)
                                : (static_cast<unsigned char>(byte) & ~mask));
}

const char* const S_DASHES =
    "----------------------------------------------------------------------";

}  // namespace

// The clock is read before it is moved from, because _clock is the last member declared and so the
// last initialised.
CLIBlockSender::CLIBlockSender(int64_t fileSize, DWClock clock)
    : _fileSize(fileSize), _startTimeUsec(clock()), _clock(std::move(clock)) {
    DW_ASSERT(DWLogCh::CLI_BLOCK_SENDER, fileSize > 0);
}

CLIBlockSender::~CLIBlockSender() = default;

// Rounds up so that a partial last block counts: 2500 bytes give 3523 / 1024 = 3 blocks.
int64_t CLIBlockSender::_blocksWithBytes() const {
    return (_fileSize + S_BLOCK_SIZE - 1) / S_BLOCK_SIZE;
}

void CLIBlockSender::setWANTVector(int32_t offset, bool backwards, const unsigned char* bitmask,
                                   int32_t length) {
    if (!bitmask || length < 1) {
        DW_LOG_WARN(DWLogCh::CLI_BLOCK_SENDER,
                    "Received WANT vector without bits (length=" + str(length) + "); ignoring.");
        return;
    }
    // Rounded down, so the highest offset allowed is the partial last block: block 2 in a file of
    // 2500 bytes.
    const int64_t blocks = _fileSize / S_BLOCK_SIZE;
    if (offset < 0 || offset > blocks) {
        DW_LOG_WARN(DWLogCh::CLI_BLOCK_SENDER,
                    "Received invalid WANT vector: offset=" + str(offset) + " but only " +
                        str(blocks) + " blocks; ignoring.");
        return;
    }
    DW_LOG_TRACE(DWLogCh::CLI_BLOCK_SENDER, "Received updated WANT vector, offset=" + str(offset));
    // The in-flight bits still count from the previous offset, so the old window is noted before
    // _sendOffset changes.
    const int64_t oldOffset = _sendOffset;
    const int64_t oldBits = int64_t(_inFlightVector.size()) * 8;
    const int64_t bits = int64_t(length) * 8;
    _backwards = backwards;
    _sendOffset = offset;
    // A backwards scan starts at the file's last block that holds bytes: a vector padded past
    // the end still yields its blocks.
    _sendVectorSkipOffset = backwards ? std::min(bits - 1, _blocksWithBytes() - 1 - offset) : 0;
    _sendVector.assign(reinterpret_cast<const char*>(bitmask), size_t(length));

    // Blocks sent from the previous vector are still on their way: not sent again for this one.
    const int64_t from = std::max<int64_t>(oldOffset, offset);
    // Only blocks covered by both windows matter. With 16 bits each at old offset 100 and new
    // offset 108, that is 108 to 115; block 110 is old bit 10 and new bit 2.
    const int64_t to = std::min(oldOffset + oldBits, offset + bits);
    for (int64_t b = from; b < to; ++b) {
        if (!bitAt(_inFlightVector, b - oldOffset)) continue;
        DW_LOG_TRACE(DWLogCh::CLI_BLOCK_SENDER,
                     "In-flight block #" + str(b) + " has been re-requested; clearing.");
        setBit(_sendVector, b - offset, false);
    }
    // Starts empty at the new vector's length, which onBlockSent requires to match. Blocks masked
    // above are not carried over, so a further vector can ask for them again.
    _inFlightVector.assign(size_t(length), '\0');
}

void CLIBlockSender::setRequestedRanges(const std::vector<Run>& runs) {
    _requestedRanges.clear();
    const int64_t end = _blocksWithBytes();
    int dropped = 0;
    int clipped = 0;
    for (Run run : runs) {
        // Starts at 2^31 and above arrive negative.
        if (run.count < 1 || run.offset < 0 || run.offset >= end) {
            ++dropped;
            continue;
        }
        // Added in 64 bits, since offset plus count may exceed 32. In a file of 10 blocks, the run
        // (8, 5) becomes (8, 2).
        if (int64_t(run.offset) + run.count > end) {
            run.count = static_cast<int32_t>(end - run.offset);
            ++clipped;
        }
        _requestedRanges.push_back(run);
    }
    if (dropped || clipped)
        DW_LOG_WARN(DWLogCh::CLI_BLOCK_SENDER,
                    "Received REQUEST of " + str(int64_t(runs.size())) + " runs for a file of " +
                        str(end) + " blocks: dropped " + str(dropped) + " and clipped " +
                        str(clipped) + " outside the file.");
}

bool CLIBlockSender::getNextSendBlock(int32_t& block, bool& fromVector) {
    // The choice is made once per call: if every listed block turns out to be in flight, this call
    // returns false, and the next one finds the list empty and turns to the vector.
    fromVector = _requestedRanges.empty();
    return fromVector ? _nextFromVector(block) : _nextFromRequests(block);
}

bool CLIBlockSender::_nextFromRequests(int32_t& block) {
    int32_t candidate = 0;
    do {
        // Skipped blocks are used up: a run dries out even when all of it is in flight.
        if (_requestedRanges.empty()) return false;
        Run& run = _requestedRanges.front();
        candidate = run.offset++;
        // The run goes when its last block is taken: (5, 2) yields 5, then 6, and is removed. The
        // reference is dead after that, so the candidate was copied first.
        if (run.count-- == 1) _requestedRanges.pop_front();
    } while (!_inFlightBlockSet.empty() && _inFlightBlockSet.contains(candidate));
    // Makes room by forgetting the oldest block, which keeps the set bounded; a later request for
    // that block is then served again.
    if (_inFlightBlockSet.size() >= S_MAX_IN_FLIGHT_BLOCKS)
        _inFlightBlockSet.erase(_inFlightBlockSet.oldestKey());
    _inFlightBlockSet.insert(candidate);
    block = candidate;
    return true;
}

bool CLIBlockSender::_nextFromVector(int32_t& block) {
    const int64_t step = _backwards ? -1 : 1;
    const int64_t bits = int64_t(_sendVector.size()) * 8;
    for (int64_t p = _sendVectorSkipOffset;; p += step) {
        // Stored at every step, so a hit leaves the scan on the chosen bit and a repeated call
        // returns the same block until it is settled. A position outside the vector stays there,
        // and later calls fail at once.
        _sendVectorSkipOffset = p;
        if (p < 0 || p >= bits) return false;
        const int64_t b = _sendOffset + p;
        // A block starting exactly at the end of the file passes.
        if (b * S_BLOCK_SIZE > _fileSize || b > std::numeric_limits<int32_t>::max()) return false;
        if (bitAt(_sendVector, p)) {
            block = static_cast<int32_t>(b);
            return true;
        }
    }
}

void CLIBlockSender::onBlockSent(int32_t blockOffset, bool fromVector) {
    DW_LOG_TRACE(DWLogCh::CLI_BLOCK_SENDER, "Sent block #" + str(blockOffset));
    if (fromVector) {
        // The bit to change is found from the scan position, not from blockOffset, so both must
        // still name the same block.
        DW_ASSERT(DWLogCh::CLI_BLOCK_SENDER, blockOffset == _sendOffset + _sendVectorSkipOffset);
        if (_sendVector.size() != _inFlightVector.size())
            _DWAssertFailed(DWLogCh::CLI_BLOCK_SENDER, __FILE__, __PRETTY_FUNCTION__, __LINE__,
                            "_sendVector.size( ) == _inFlightVector.size( )");
        setBit(_sendVector, _sendVectorSkipOffset, false);
        setBit(_inFlightVector, _sendVectorSkipOffset, true);
        _sendVectorSkipOffset += _backwards ? -1 : 1;
    }
    // Blocks sent again count again, so the share in the report can pass 100%.
    _totalFileBytesSent += CLIScheduler::computeStandardBlockSizeInFile(blockOffset, _fileSize);
}

void CLIBlockSender::refuseBlock(int32_t blockOffset, bool fromVector) {
    if (fromVector) {
        DW_ASSERT(DWLogCh::CLI_BLOCK_SENDER, blockOffset == _sendOffset + _sendVectorSkipOffset);
        // Cleared without an in-flight mark, so the next vector's request for this block is not
        // masked.
        setBit(_sendVector, _sendVectorSkipOffset, false);
        _sendVectorSkipOffset += _backwards ? -1 : 1;
    } else {
        // Undoes the insertion made when the block was picked; left in, it would make later
        // requests skip a block that never went out.
        _inFlightBlockSet.erase(blockOffset);
    }
}

void CLIBlockSender::onFeedback(int result, int32_t offset) {
    DW_ASSERT(DWLogCh::CLI_BLOCK_SENDER, result >= 0 && result < DWTCPR_COUNT);
    // Counted before the early return, so the report's percentages cover acknowledged packets too.
    ++_feedbackCounts[result];
    // An acknowledged block stays in the set until it ages out, so a later request for it is
    // skipped; a lost one may be requested again.
    if (result == DWTCPR_ACKNOWLEDGED) return;
    if (!_inFlightBlockSet.erase(offset))
        _DWCheckFailed(DWLogCh::CLI_BLOCK_SENDER, __FILE__, __PRETTY_FUNCTION__, __LINE__,
                       "_inFlightBlockSet.erase( offset )");
}

void CLIBlockSender::logPerformance(int64_t totalBytesSent, int64_t totalBytesReceived) const {
    const int64_t elapsed = _clock() - _startTimeUsec;
    // Elapsed time is a divisor below, so a report within the same clock tick is dropped.
    if (elapsed == 0 || !DWLog::isEnabled(DWLogCh::DW_PERFORMANCE, DWLog::INFO)) return;
    // Multiplies before dividing to keep integer precision: 2048 bytes of a 4096-byte file in
    // 500000 microseconds give 50% and 4096 bytes per second.
    auto figures = [&](int64_t bytes) {
        return str(bytes) + " (" + str(bytes * 100 / _fileSize) + "%), " +
               DWFormatByteSize(bytes * 1000000 / elapsed) + "ps";
    };
    const int64_t file = _totalFileBytesSent;
    std::string report =
        std::string("\n") + S_DASHES + "\n              filesize=" + str(_fileSize) +
        "\n total file bytes sent=" + figures(file) + "\n" + S_DASHES +
        "\n      total bytes sent=" + figures(totalBytesSent) +
        "\n      total bytes recv=" + figures(totalBytesReceived) +
        "\n   overhead bytes sent=" + figures(totalBytesSent - file) + "\n" + S_DASHES;
    int64_t sum = 0;
    for (int64_t count : _feedbackCounts) sum += count;
    // Without feedback there is no table and no division by zero. Percentages round down, so they
    // may add up to less than 100.
    if (sum > 0) {
        report += "\n";
        for (int result = 0; result < DWTCPR_COUNT; ++result)
            report += std::string(DWTcpResultName(result)) + ": " + str(_feedbackCounts[result]) +
                      " (" + str(_feedbackCounts[result] * 100 / sum) + "%)\n";
        report += S_DASHES;
    }
    DW_LOG_INFO(DWLogCh::DW_PERFORMANCE, report);
}
