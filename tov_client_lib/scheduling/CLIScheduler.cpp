/*
 * Keeps lists of block ranges and does the byte, speed and report accounting that concrete
 * schedulers and their per-source states build on. A written block enters through a state's
 * onRecvBlock or onRecvBlocks, which add its bytes to the source's total, feed the speed meter and
 * ask the _onRecvBlock hook whether the block was new. The scheduler's file-wide totals are only
 * read here, for its report; updating them is left to derived classes. Block numbers are 32-bit,
 * while range ends and byte offsets are computed in 64 bits so that sums near the limit do not
 * wrap.
 */
#include "CLIScheduler.h"

#include <algorithm>
#include <climits>

#include "DW.h"
#include "DWStrUtils.h"

namespace {

const char S_RULE[] = "----------------------------------------------------------------------";

// " (" percentage "%), " rate: the pieces after each byte count of the performance reports. The
// rate is computed in 128 bits: a long download's byte count times 10^6 passes 2^63.
std::string shareAndRate(int64_t x, int64_t fileSize, int64_t elapsedUsec) {
    // Both divisors must be non-zero, which the two logPerformance methods check first. Elapsed
    // time is in microseconds: 3000000 bytes in 2000000 give 1500000 a second. Callers append "ps"
    // to finish the unit.
    int64_t rate = static_cast<int64_t>(static_cast<__int128>(x) * 1000000 / elapsedUsec);
    return " (" + std::to_string(x * 100 / fileSize) + "%), " + DWFormatByteSize(rate);
}

// Appends block to the runs, growing the last run when it ends there.
void appendBlock(std::vector<BlockRange>& runs, int32_t block) {
    // Relies on blocks arriving in ascending order: 5, 6 and 8 become the runs {5,2} and {8,1}.
    if (!runs.empty() && runs.back().end() == block)
        ++runs.back().length;
    else
        runs.emplace_back(block, 1);
}

}  // namespace

// --- block ranges ---

int32_t BlockRange::add(const BlockRange& range, BlockRangeList& list) {
    // The walk below relies on a sorted list whose elements have gaps between them, so an empty
    // range must not get in.
    if (range.length <= 0) return 0;
    if (list.empty()) {
        list.push_back(range);
        return range.length;
    }
    const int64_t end = range.end();
    for (auto it = list.begin(); it != list.end(); ++it) {
        const int64_t eEnd = it->end();
        // Strictly less, because a range that ends just where the element starts has to merge with
        // it rather than become a touching neighbour.
        if (end < it->offset) {
            list.insert(it, range);
            return range.length;
        }
        // Already held by one element, so a duplicate counts as no new blocks.
        if (it->offset <= range.offset && eEnd >= end) return 0;
        if (end < eEnd) {
            // Starts before the element and reaches into it (or touches its start).
            int32_t grown = it->offset - range.offset;
            // The element's end stays where it is: adding {8,4} to {10,5} gives {8,7} and returns
            // 2.
            it->offset = range.offset;
            it->length += grown;
            return grown;
        }
        // An element that ends exactly at the range's start is not skipped; it is grown below with
        // an overlap of 0.
        if (eEnd < range.offset) continue;
        // Reaches the element's end or beyond: swallow every following element it reaches.
        int64_t covered = std::min(end, eEnd) - std::max<int64_t>(range.offset, it->offset);
        int64_t newEnd = std::max(end, eEnd);
        auto next = std::next(it);
        // Adding {4,3} to {0,4}, {6,2}: the first element only touches, the second overlaps in
        // block 6. The list becomes {0,8} and the result is 3 - 1 = 2.
        while (next != list.end() && next->offset <= end) {
            covered += std::min(end, next->end()) - next->offset;
            newEnd = std::max(newEnd, next->end());
            next = list.erase(next);
        }
        it->offset = std::min(it->offset, range.offset);
        it->length = static_cast<int32_t>(newEnd - it->offset);
        return static_cast<int32_t>(range.length - covered);
    }
    // The range starts beyond the end of every element, so appending keeps the order.
    list.push_back(range);
    return range.length;
}

int32_t BlockRange::remove(BlockRangeList& list, int32_t offset, int32_t length) {
    DW_LOG_TRACE(DWLogCh::CLI_DOWNLOAD_MANAGER, "Removing fragment offset '" +
                                                    std::to_string(offset) + "' length '" +
                                                    std::to_string(length) + "'");
    if (length <= 0) return 0;
    const int64_t end = static_cast<int64_t>(offset) + length;
    for (auto it = list.begin(); it != list.end(); ++it) {
        const int64_t eEnd = it->end();
        // A range longer than the element takes only what this element holds; the rest is not
        // looked for in later elements. Returning at once also means the erased iterator is not
        // used again.
        if (it->offset == offset) {
            int32_t n = std::min(it->length, length);
            it->offset += n;
            it->length -= n;
            if (it->length == 0) list.erase(it);
            return n;
        }
        // Cuts from the tail, so the offset stays. A range that starts before the element removes
        // the whole element.
        if (eEnd == end) {
            int32_t n = std::min(it->length, length);
            it->length -= n;
            if (it->length == 0) list.erase(it);
            return n;
        }
        // The front part becomes a new element before this one, which keeps the rear: removing
        // {3,2} from {0,10} leaves {0,3}, {5,5}.
        if (it->offset < offset && end < eEnd) {
            list.insert(it, BlockRange(it->offset, offset - it->offset));
            it->offset = static_cast<int32_t>(end);
            it->length = static_cast<int32_t>(eEnd - end);
            return length;
        }
    }
    return 0;
}

// Walks the list once and cuts the still wanted runs against each element, so the cost does not
// grow with the number of blocks. The list may be unsorted or overlapping, as assignment lists can
// be.
int32_t BlockRange::removeEach(BlockRangeList& list, int32_t offset, int32_t length,
                               std::vector<BlockRange>* missed) {
    if (length <= 0) return 0;
    // The blocks no element visited so far held, ascending. Each block leaves the first element
    // holding it, so an element takes only what the ones before it left.
    std::vector<BlockRange> left{BlockRange(offset, length)};
    std::vector<BlockRange> rest;
    int32_t taken = 0;
    for (auto it = list.begin(); it != list.end() && !left.empty();) {
        const int64_t eStart = it->offset;
        const int64_t eEnd = it->end();
        // The wanted runs are ascending, so the first start and the last end are enough to rule an
        // element out.
        if (eEnd <= left.front().offset || eStart >= left.back().end()) {
            ++it;
            continue;
        }
        rest.clear();
        int64_t kept = eStart;  // the element's blocks before this are placed
        for (const BlockRange& r : left) {
            const int64_t from = std::max<int64_t>(r.offset, eStart);
            const int64_t to = std::min(r.end(), eEnd);
            if (to <= from) {
                rest.push_back(r);
                continue;
            }
            // What sticks out of the element on either side stays wanted and is tried on later
            // elements. Pushing the front piece before the rear one keeps the runs ascending.
            if (r.offset < from) rest.emplace_back(r.offset, static_cast<int32_t>(from - r.offset));
            if (to < r.end())
                rest.emplace_back(static_cast<int32_t>(to), static_cast<int32_t>(r.end() - to));
            // The part before a gap stays in front, where remove puts it when it splits.
            if (from > kept)
                list.insert(
                    it, BlockRange(static_cast<int32_t>(kept), static_cast<int32_t>(from - kept)));
            // With element {0,10} and wanted runs {2,1}, {5,2}, the loop inserts {0,2} and {3,2}
            // in front and ends with kept at 7.
            kept = to;
            taken += static_cast<int32_t>(to - from);
        }
        left.swap(rest);
        // Nothing was taken, so the element stays untouched. Otherwise it shrinks to the part
        // after the last cut, {7,3} in the example above, or is erased when that part is empty.
        if (kept == eStart) {
            ++it;
        } else if (kept < eEnd) {
            it->offset = static_cast<int32_t>(kept);
            it->length = static_cast<int32_t>(eEnd - kept);
            ++it;
        } else {
            it = list.erase(it);
        }
    }
    if (missed) missed->insert(missed->end(), left.begin(), left.end());
    return taken;
}

// A range spread over two elements is not found, even if they touch; lists kept with add merge
// such elements, so there the answer holds for the whole list.
bool BlockRange::contains(const BlockRangeList& list, int32_t offset, int32_t length) {
    for (const BlockRange& r : list)
        if (covers(r, offset, length)) return true;
    return false;
}

bool BlockRange::covers(const BlockRange& range, int32_t offset, int32_t length) {
    return range.offset <= offset && static_cast<int64_t>(offset) + length <= range.end();
}

// --- scheduler ---

CLIScheduler::CLIScheduler(ICLISchedulerController* controller, int64_t fileSize,
                           int64_t hashBlockSize, int32_t startBlock, DWClock clock)
    : m_controller(controller),
      m_fileSize(fileSize),
      m_hashBlockSize(hashBlockSize),
      m_startTime(clock()),
      m_clock(std::move(clock)) {
    DW_ASSERT(DWLogCh::CLI_SCHEDULER, controller != NULL);
    // Number of the last block: 2048 bytes give 1, 2049 give 2.
    int64_t upper = (fileSize - 1) / S_BLOCK_SIZE;
    if (fileSize != 0 && (startBlock < 0 || startBlock > upper))
        DW_LOG_WARN(DWLogCh::CLI_SCHEDULER, "Lower: 0, block: " + std::to_string(startBlock) +
                                                ", upper: " + std::to_string(upper) +
                                                ", fileSize: " + std::to_string(fileSize));
}

CLIScheduler::~CLIScheduler() = default;

int64_t CLIScheduler::computeBlockSizeInFile(int64_t n, int64_t fileSize, int64_t blockSize) {
    const int64_t offset = n * blockSize;
    if (offset < 0) {
        DW_LOG_WARN(DWLogCh::CLI_SCHEDULER, "Negative offset in computeBlockSizeInFile");
        return blockSize;
    }
    // With 2500 bytes and blocks of 1024, block 2 has 452 bytes and block 3 or later is answered
    // with 452 too. A file that is a whole number of blocks gives 0 here.
    if (offset >= fileSize) {
        // Past the end: the final block's size, never a negative length.
        DW_LOG_WARN(DWLogCh::CLI_SCHEDULER, "Excessive offset in computeBlockSizeInFile");
        return blockSize > 0 ? fileSize % blockSize : 0;
    }
    return std::min(blockSize, fileSize - offset);
}

int64_t CLIScheduler::computeStandardBlockSizeInFile(int64_t n, int64_t fileSize) {
    return computeBlockSizeInFile(n, fileSize, S_BLOCK_SIZE);
}

int64_t CLIScheduler::computeStandardBytesInFile(int64_t first, int64_t count, int64_t fileSize) {
    if (count <= 0) return 0;
    const int64_t end = first + count;
    const int64_t blocks = (fileSize + S_BLOCK_SIZE - 1) / S_BLOCK_SIZE;
    if (first < 0 || end > blocks) {
        // Blocks outside the file are warned about one by one.
        int64_t bytes = 0;
        for (int64_t b = first; b < end; ++b) bytes += computeStandardBlockSizeInFile(b, fileSize);
        return bytes;
    }
    // Only the last block can be short, so capping the end is enough: in a 2500-byte file blocks 1
    // and 2 give 2500 - 1024 = 1476, which is 1024 + 452.
    return std::min(end * S_BLOCK_SIZE, fileSize) - first * S_BLOCK_SIZE;
}

int32_t CLIScheduler::blocksInHashBlock(int64_t byteOffset) const {
    // Both counts round up, so a short final block counts as one. With 2500 bytes and hash blocks
    // of 2048, the one at offset 2048 has min(1, 2) = 1 block.
    int64_t toEnd = (m_fileSize - byteOffset + S_BLOCK_SIZE - 1) / S_BLOCK_SIZE;
    int64_t perHashBlock = (m_hashBlockSize + S_BLOCK_SIZE - 1) / S_BLOCK_SIZE;
    return static_cast<int32_t>(std::min(toEnd, perHashBlock));
}

void CLIScheduler::logPerformance(int64_t bytesSent, int64_t bytesReceived) {
    int64_t elapsed = m_clock() - m_startTime;
    // Both values are divisors in shareAndRate.
    if (m_fileSize == 0 || elapsed == 0) return;
    int64_t total = m_totalFileBytesRecv;
    int64_t unique = m_uniqueFileBytesRecv;
    auto part = [&](int64_t x) { return std::to_string(x) + shareAndRate(x, m_fileSize, elapsed); };
    DW_LOG_INFO(DWLogCh::DW_PERFORMANCE,
                std::string("\n") + S_RULE + "\n              filesize=" +
                    std::to_string(m_fileSize) + "\n total file bytes recv=" + part(total) +
                    "ps\nunique file bytes recv=" + part(unique) +
                    "ps\nredun. file bytes recv=" + part(total - unique) + "ps\n" + S_RULE +
                    "\n      total bytes sent=" + part(bytesSent) +
                    "ps\n      total bytes recv=" + part(bytesReceived) +
                    "ps\n   overhead bytes recv=" + part(bytesReceived - unique) + "ps\n" + S_RULE);
}

// --- source state ---

CLIScheduler::SourceState::SourceState(const std::string& name, int64_t fileSize, bool isPeer,
                                       int32_t initialSpeed, DWClock clock)
    : m_name(name),
      m_fileSize(fileSize),
      m_startTime(clock()),
      m_lastRecvTime(m_startTime),
      m_speedMeter(initialSpeed),
      m_isPeer(isPeer),
      m_clock(std::move(clock)) {}

CLIScheduler::SourceState::~SourceState() = default;

bool CLIScheduler::SourceState::onRecvBlock(int32_t block) {
    if (m_fileSize != 0) {
        // Counted before the scheduler is asked whether the block is new, so duplicates count
        // towards the source's bytes and speed.
        m_fileBytesRecv += computeStandardBlockSizeInFile(block, m_fileSize);
        m_speedMeter.update(m_fileBytesRecv, m_clock());
        m_lastRecvTime = m_speedMeter.getLastSampleTime();
    }
    return _onRecvBlock(block);
}

int32_t CLIScheduler::SourceState::onRecvBlocks(int32_t first, int32_t count,
                                                std::vector<BlockRange>& newRuns) {
    newRuns.clear();
    if (count <= 0) return 0;
    // Keeps the end within INT32_MAX, so every block number in the loops fits the 32-bit hook. The
    // subtraction is in 64 bits because first may be negative.
    count = static_cast<int32_t>(std::min<int64_t>(count, int64_t(INT32_MAX) - first));
    const int64_t end = int64_t(first) + count;
    const int64_t blocks = (m_fileSize + S_BLOCK_SIZE - 1) / S_BLOCK_SIZE;
    if (m_fileSize != 0 && (first < 0 || end > blocks)) {
        // Outside the file: block by block, so that each block's warning comes before the
        // scheduler's line about it, as it always did.
        for (int64_t b = first; b < end; ++b) {
            m_fileBytesRecv += computeStandardBlockSizeInFile(b, m_fileSize);
            if (_onRecvBlock(static_cast<int32_t>(b)))
                appendBlock(newRuns, static_cast<int32_t>(b));
        }
        m_speedMeter.update(m_fileBytesRecv, m_clock());
        m_lastRecvTime = m_speedMeter.getLastSampleTime();
    } else {
        // Without a file size no bytes are counted and the meter is not fed, but the scheduler
        // still gets the blocks.
        if (m_fileSize != 0) {
            m_fileBytesRecv += computeStandardBytesInFile(first, count, m_fileSize);
            m_speedMeter.update(m_fileBytesRecv, m_clock());
            m_lastRecvTime = m_speedMeter.getLastSampleTime();
        }
        _onRecvBlocks(first, count, newRuns);
    }
    int32_t fresh = 0;
    for (const BlockRange& r : newRuns) fresh += r.length;
    return fresh;
}

void CLIScheduler::SourceState::_onRecvBlocks(int32_t first, int32_t count,
                                              std::vector<BlockRange>& newRuns) {
    const int64_t end = int64_t(first) + count;
    // The counter is 64-bit like the end it is compared with; each block is narrowed only for the
    // call.
    for (int64_t b = first; b < end; ++b)
        if (_onRecvBlock(static_cast<int32_t>(b))) appendBlock(newRuns, static_cast<int32_t>(b));
}

void CLIScheduler::SourceState::updateSpeed() {
    // Leaves m_lastRecvTime alone, since no data arrived.
    m_speedMeter.update(m_fileBytesRecv, m_clock());
}

void CLIScheduler::SourceState::logPerformance(int64_t bytesSent, int64_t bytesReceived) {
    int64_t elapsed = m_clock() - m_startTime;
    // Time runs from this state's creation, while the percentages are shares of the whole file.
    if (m_fileSize == 0 || elapsed == 0) return;
    auto part = [&](int64_t x) { return std::to_string(x) + shareAndRate(x, m_fileSize, elapsed); };
    DW_LOG_INFO(DWLogCh::DW_PERFORMANCE,
                std::string("\n") + S_RULE + "Source: '" + m_name +
                    "'\n              filesize=" + std::to_string(m_fileSize) +
                    "\n       file bytes recv=" + part(m_fileBytesRecv) +
                    "ps\n      total bytes recv=" + part(bytesReceived) +
                    "ps\n      total bytes sent=" + part(bytesSent) + "ps\n" + S_RULE);
}
