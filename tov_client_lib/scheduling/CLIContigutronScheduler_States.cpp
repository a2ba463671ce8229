// The contigutron's source states and the rescheduling that tops each one up to its share.
#include <algorithm>
#include <climits>
#include <cmath>

#include "CLIContigutronScheduler.h"
#include "DW.h"
#include "DWStrUtils.h"
#include "ICLISchedulerController.h"

namespace {

// Moves blocks between the unassigned list and the sources' range lists, and books their arrival.
// A request makes _reschedule fill the state's range list, from which the ranges are then handed
// out; arriving blocks leave that list and the requested list before the owner updates the
// downloaded list, the counters and the controller. The assigned count must follow each change of
// a range list, because it alone decides whether a state gets more work. Controller reports come
// after the bookkeeping they depend on, as they may change the same lists.
const DWLog::Channel& S_CH = DWLogCh::CLI_SCHEDULER_CONTIGUTRON;

// Takes the blocks of part that lie in u off u: from the front or the rear as usual, from the
// middle (splitting u) when a rule moved the candidate. A candidate the rules lengthened beyond
// u empties u; blocks it took from later ranges stay there. Returns the iterator after u's
// remains.
BlockRangeList::iterator takeOff(BlockRangeList& list, BlockRangeList::iterator u,
                                 const BlockRange& part) {
    // Only the overlap of u and part is taken. If there is none, as when the restreaming buffer
    // was granted in place of a later range, u stays whole.
    int64_t from = std::max<int64_t>(u->offset, part.offset);
    int64_t to = std::min(u->end(), part.end());
    if (to <= from) return std::next(u);
    int64_t uEnd = u->end();
    if (from > u->offset)
        list.insert(u, BlockRange(u->offset, static_cast<int32_t>(from - u->offset)));
    // The piece in front was inserted as a new element, so u itself can become the piece behind.
    // Taking 15 to 19 out of 10 to 29 leaves 10 to 14 and 20 to 29 in file order.
    if (to < uEnd) {
        u->offset = static_cast<int32_t>(to);
        u->length = static_cast<int32_t>(uEnd - to);
        return std::next(u);
    }
    return list.erase(u);
}

// Converting a double that does not fit into int32_t is undefined, so large values are caught
// first. The negated comparison also sends NaN to INT32_MAX.
int32_t clampToInt32(double v) {
    if (!(v < double(INT32_MAX))) return INT32_MAX;
    return static_cast<int32_t>(v);
}

}  // namespace

CLIContigutron::ContigutronSourceState::ContigutronSourceState(CLIContigutron* owner,
                                                               const std::string& name, bool isPeer,
                                                               int32_t initialSpeed)
    : SourceState(name, owner->m_fileSize, isPeer, initialSpeed, owner->m_clock), m_owner(owner) {}

// Before holdings are known the state counts as holding nothing; once known, an empty bitmap
// stands for the whole file. Otherwise the highest bit of a byte is its first hash block: hash
// block 10 is in byte 1, shifted right by 7 - 2 = 5. Hash blocks beyond the bitmap count as
// missing.
bool CLIContigutron::ContigutronSourceState::_hasHashBlock(int64_t hashBlock) const {
    if (!m_holdingsKnown) return false;
    if (m_hasBitmap.empty()) return true;
    if (hashBlock < 0 || static_cast<uint64_t>(hashBlock / 8) >= m_hasBitmap.size()) return false;
    return (m_hasBitmap[hashBlock / 8] >> (7 - hashBlock % 8)) & 1;
}

bool CLIContigutron::ContigutronSourceState::holdsWholeFile() const {
    const int32_t blocks = m_owner->_blockCount();
    // A file without blocks has no hash block to test, so the answer is whether the holdings are
    // known at all.
    if (blocks <= 0) return m_holdingsKnown;
    const int64_t hashBlocks = m_owner->_hashBlockOfBlock(blocks - 1) + 1;
    for (int64_t h = 0; h < hashBlocks; ++h)
        if (!_hasHashBlock(h)) return false;
    return true;
}

// Hands out the first assigned range that has at least one block not yet requested, and notes it
// as requested in the same step. Ranges left over from earlier calls are served too, so an HTTP
// source works off its list before it is rescheduled.
bool CLIContigutron::ContigutronSourceState::getRangeRequest(ByteRange& range, bool allowEndgame,
                                                             int32_t minBytes) {
    if (isPeer() || m_assignedBlocks == 0) m_owner->_reschedule(this, allowEndgame, minBytes);
    for (const BlockRange& r : m_rangeList) {
        // add returns the number of blocks that were new to the list; 0 means that the whole range
        // was requested before. A range with only some new blocks is handed out whole.
        if (BlockRange::add(r, m_cancelableBlockRangeList) == 0) continue;
        if (!isPeer() && m_owner->m_strictMinSize) {
            // From here on the strict minimum size rule refuses these blocks to other HTTP
            // sources. The state's own copy must be kept in step, since it tells what to take off
            // again on a cancel or close.
            m_owner->m_httpPendingBlockRangeList.push_back(r);
            m_httpPendingAdded.push_back(r);
        }
        DW_LOG_TRACE(S_CH, "Old-skool request made by source '" + m_name + "' for range offset '" +
                               std::to_string(r.offset) + "', length '" + std::to_string(r.length) +
                               "'.");
        range.offset = int64_t(r.offset) * S_BLOCK_SIZE;
        // The last block may be short, so the byte length is cut at the end of the file.
        range.length = std::min(int64_t(r.length) * S_BLOCK_SIZE, m_fileSize - range.offset);
        return true;
    }
    DW_LOG_TRACE(S_CH, "Old-skool request made by source '" + m_name + "', no range available.");
    range.offset = -1;
    range.length = 0;
    return false;
}

// Gives the complete list of assigned ranges, including those returned by earlier calls, and does
// not mark them as requested. The minimum of 0 switches off the strict minimum size rule for this
// pass.
bool CLIContigutron::ContigutronSourceState::getRangeRequest(BlockRangeList& rangeList) {
    m_owner->_reschedule(this, true, 0);
    rangeList = m_rangeList;
    return !rangeList.empty();
}

// The result still holds whatever the state was assigned before, endgame work included; only this
// pass takes nothing from other sources.
bool CLIContigutron::ContigutronSourceState::getUnassignedRangeRequest(BlockRangeList& rangeList) {
    m_owner->_reschedule(this, false, 0);
    rangeList = m_rangeList;
    return !rangeList.empty();
}

// Takes back the request, not the assignment: the blocks stay in the range list and the assigned
// count, so the next one-range request can hand them out again.
void CLIContigutron::ContigutronSourceState::cancelRange(const ByteRange& range) {
    // Clamped: the range comes from the source's own request, but a wrong one must not wrap.
    int64_t first = std::clamp<int64_t>(range.offset / S_BLOCK_SIZE, INT32_MIN, INT32_MAX);
    // Part of a block counts as a whole one, and a length of 0 or less gives no blocks.
    int64_t count = range.length > 0 ? (range.length - 1) / S_BLOCK_SIZE + 1 : 0;
    BlockRange cancelled(static_cast<int32_t>(first),
                         static_cast<int32_t>(std::min<int64_t>(count, INT32_MAX)));
    DW_LOG_TRACE(S_CH, "Old-skool cancel request made by source '" + m_name +
                           "' for range offset '" + std::to_string(cancelled.offset) +
                           "', length '" + std::to_string(cancelled.length) + "'.");
    if (!isPeer() && m_owner->m_strictMinSize) m_owner->_removeHttpPending(this, &cancelled);
    // The blocks being cancelled are expected to be on the requested list still; a smaller number
    // removed is reported as a failed check.
    if (BlockRange::remove(m_cancelableBlockRangeList, cancelled.offset, cancelled.length) !=
        cancelled.length)
        _DWCheckFailed(
            S_CH, __FILE__, __PRETTY_FUNCTION__, __LINE__,
            "BlockRange::remove( m_cancelableBlockRangeList, offset, length ) == length");
}

int32_t CLIContigutron::ContigutronSourceState::getRequestLimit() {
    return 1000000;
}

// The bitmap comes from a peer: a first block outside the file is refused, and bytes beyond the
// file's hash blocks are dropped, so the bitmap never outgrows the file.
void CLIContigutron::ContigutronSourceState::setHas(const uint8_t* bytes, int32_t length,
                                                    int32_t firstBlock) {
    // An empty file has no valid first block, so each announcement for it is refused here.
    const int32_t blocks = m_owner->_blockCount();
    if (firstBlock < 0 || firstBlock >= blocks) {
        DW_LOG_WARN(S_CH, "Ignoring HAS from source '" + m_name + "' with first block '" +
                              std::to_string(firstBlock) + "' outside the file's " +
                              std::to_string(blocks) + " blocks.");
        return;
    }
    const int64_t hashBlocks = m_owner->_hashBlockOfBlock(blocks - 1) + 1;
    const size_t maxBytes = static_cast<size_t>((hashBlocks + 7) / 8);
    const uint32_t blocksPerByte = static_cast<uint32_t>(m_owner->m_hashBlockSize / 128);
    // The byte that holds firstBlock's bit, rounded down. With a hash block size of 32768 one byte
    // spans 256 blocks, so a first block of 512 gives byte 2.
    const size_t start = static_cast<uint32_t>(firstBlock) / blocksPerByte;
    size_t count = bytes && length > 0 ? static_cast<size_t>(length) : 0;
    count = std::min(count, maxBytes > start ? maxBytes - start : 0);
    // An announcement that covers nothing still tells that the peer holds no hash block.
    if (!m_holdingsKnown && count == 0) m_hasBitmap.assign(1, 0);
    // The test above needs the old value of this flag. Without the zero byte it stores, the bitmap
    // would stay empty and _hasHashBlock would read that as the whole file.
    m_holdingsKnown = true;
    // Bytes skipped between the old end and start are filled with zero, so their hash blocks count
    // as missing. Bytes that were there before are overwritten, not merged, so a later
    // announcement can also withdraw hash blocks.
    if (m_hasBitmap.size() < start + count) m_hasBitmap.resize(start + count);
    std::copy(bytes, bytes + count, m_hasBitmap.begin() + static_cast<ptrdiff_t>(start));

    const int64_t lastByte = m_fileSize - 1;
    bool returned = false;
    // Assigned ranges are checked against the new bitmap, because the peer may have been given
    // work it turns out not to hold. A range that fails goes back whole, before the erase ends the
    // life of the element.
    for (auto it = m_rangeList.begin(); it != m_rangeList.end();) {
        int64_t f = m_owner->_hashBlockOfBlock(it->offset);
        int64_t l = std::min(it->end() * S_BLOCK_SIZE - 1, lastByte) / m_owner->m_hashBlockSize;
        if (_hasHashBlock(f) && _hasHashBlock(l)) {
            ++it;
            continue;
        }
        DW_LOG_INFO(S_CH, "Cancelling request with blockOffset '" + std::to_string(it->offset) +
                              "' as received HAS and peer doesn't have region.");
        m_owner->_returnToUnassigned(*it, this);
        m_assignedBlocks -= it->length;
        it = m_rangeList.erase(it);
        returned = true;
    }
    // One call after the loop covers all returned ranges, and only when another source exists that
    // could take them.
    if (returned && m_owner->m_states.size() > 1) m_owner->m_controller->onWorkToTake();
}

// An unexpected block, for instance one the endgame took away after it was requested, is still
// passed to the owner and may be new to the file. Only an expected one lowers the assigned count.
// The result tells whether the file gained the block.
bool CLIContigutron::ContigutronSourceState::_onRecvBlock(int32_t block) {
    if (BlockRange::remove(m_rangeList, block, 1) == 1) {
        DW_LOG_TRACE(S_CH, "Expected block '" + std::to_string(block) + "' downloaded by source '" +
                               m_name + "'.");
        --m_assignedBlocks;
    } else {
        DW_LOG_INFO(S_CH, "Unexpected block '" + std::to_string(block) +
                              "' downloaded by source '" + m_name + "'.");
    }
    BlockRange::remove(m_cancelableBlockRangeList, block, 1);
    return m_owner->_onRecvBlock(block, this);
}

void CLIContigutron::ContigutronSourceState::_onRecvBlocks(int32_t first, int32_t count,
                                                           std::vector<BlockRange>& newRuns) {
    // Both paths must leave the same state behind; the first does its bookkeeping in runs, the
    // other is the general way for input that _canRecvRange turns down.
    if (m_owner->_canRecvRange(this, first, count))
        m_owner->_onRecvBlocks(first, count, this, newRuns);
    else
        SourceState::_onRecvBlocks(first, count, newRuns);
}

void CLIContigutron::ContigutronSourceState::_takeReceived(int32_t from, int32_t to) {
    std::vector<BlockRange> unexpected;
    // removeEach gives the number of blocks that were assigned, so blocks that were not leave the
    // count alone and are gathered for the log.
    m_assignedBlocks -= BlockRange::removeEach(m_rangeList, from, to - from, &unexpected);
    if (DWLog::isEnabled(S_CH, DWLog::INFO))
        for (const BlockRange& r : unexpected)
            for (int64_t b = r.offset; b < r.end(); ++b)
                DW_LOG_INFO(S_CH, "Unexpected block '" + std::to_string(b) +
                                      "' downloaded by source '" + m_name + "'.");
    BlockRange::removeEach(m_cancelableBlockRangeList, from, to - from, nullptr);
}

// The range goes to the end from which this kind of source is served, so it is offered again
// first. The unassigned list is therefore not kept in file order.
void CLIContigutron::_returnToUnassigned(const BlockRange& range, ContigutronSourceState* state) {
    if (m_peerFromRear && state->isPeer())
        _unassignedBlockRangeList.push_back(range);
    else
        _unassignedBlockRangeList.push_front(range);
}

bool CLIContigutron::_onRecvBlock(int32_t block, ContigutronSourceState* state) {
    if (!DW_CHECK(S_CH, block >= 0 && block < _blockCount())) return false;
    const int64_t size = computeStandardBlockSizeInFile(block, m_fileSize);
    m_totalFileBytesRecv += size;
    // A duplicate ends here: it has raised the total of received bytes but not the unique bytes or
    // the remaining count, and it triggers no report.
    if (BlockRange::add(BlockRange(block, 1), m_downloadedBlockRangeList) == 0) return false;
    DW_LOG_TRACE(S_CH, "Block '" + std::to_string(block) + "' downloaded by source '" +
                           state->getName() + "'.");
    // Unique bytes grow only while the reset count is 0; the remaining count falls in any case.
    if (m_resetCount == 0) m_uniqueFileBytesRecv += size;
    --m_remainingBlocks;

    // Progress is rounded up to blocks so that a short last block counts: two and a half blocks
    // give 3, and block 2 is reported. The report is made for each new block, even if the
    // contiguous part did not grow.
    int64_t contiguous = (getProgress() + S_BLOCK_SIZE - 1) / S_BLOCK_SIZE;
    if (contiguous > 0)
        m_controller->onContiguousBlockDownloaded(static_cast<int32_t>(contiguous - 1));

    // Only a new block gets this far, so the report comes with the block that completes the hash
    // block, not with duplicates after it.
    int64_t h = _hashBlockOfBlock(block);
    int64_t s = h * m_hashBlockSize / S_BLOCK_SIZE;
    int32_t c = blocksInHashBlock(h * m_hashBlockSize);
    if (BlockRange::contains(m_downloadedBlockRangeList, static_cast<int32_t>(s), c))
        m_controller->onHashBlockDownloaded(static_cast<int32_t>(h), false);
    return true;
}

bool CLIContigutron::_canRecvRange(const ContigutronSourceState* state, int32_t first,
                                   int32_t count) const {
    // Trace lines are written per block; a hash block that is no whole number of blocks does
    // not hold exactly the blocks that map to it; remove treats an empty element apart.
    auto empty = [](const BlockRange& r) { return r.length <= 0; };
    // The sum is made in 64 bits so that a large count cannot wrap and pass. Blocks outside the
    // file thus take the other path, where the owner refuses them singly.
    return !DWLog::isEnabled(S_CH, DWLog::TRACE) &&
           !DWLog::isEnabled(DWLogCh::CLI_DOWNLOAD_MANAGER, DWLog::TRACE) && first >= 0 &&
           int64_t(first) + count <= _blockCount() && m_hashBlockSize % S_BLOCK_SIZE == 0 &&
           std::none_of(state->m_rangeList.begin(), state->m_rangeList.end(), empty) &&
           std::none_of(state->m_cancelableBlockRangeList.begin(),
                        state->m_cancelableBlockRangeList.end(), empty);
}

// Hash block by hash block: up to the last new block of each, the state's part and the owner's
// part of _onRecvBlock for all its blocks at once, then the reports that last block would make,
// then the rest of the hash block. The reports may change the lists, so what follows a report is
// read from them afresh.
void CLIContigutron::_onRecvBlocks(int32_t first, int32_t count, ContigutronSourceState* state,
                                   std::vector<BlockRange>& newRuns) {
    const int64_t perHashBlock = _blocksPerHashBlock();
    const int64_t end = int64_t(first) + count;
    bool unreported = false;  // new blocks since the last contiguous report
    // Reports at most once for a batch of new blocks. It runs before each hash block report and
    // once at the end, so the controller hears of the contiguous part first, as in the
    // single-block path.
    auto reportContiguous = [&] {
        if (!unreported) return;
        unreported = false;
        const int64_t contiguous = (getProgress() + S_BLOCK_SIZE - 1) / S_BLOCK_SIZE;
        if (contiguous > 0)
            m_controller->onContiguousBlockDownloaded(static_cast<int32_t>(contiguous - 1));
    };
    std::vector<BlockRange> fresh;
    for (int64_t s = first; s < end;) {
        const int64_t h = s / perHashBlock;
        const int64_t hashStart = h * perHashBlock;
        const int64_t e = std::min(end, hashStart + perHashBlock);
        // The blocks of s ... e - 1 not downloaded yet (the list is sorted and merged).
        fresh.clear();
        int64_t at = s;
        // Collects the gaps between downloaded ranges. With s = 16, e = 32 and blocks 18 to 21 and
        // 30 to 40 downloaded, fresh becomes 16 to 17 and 22 to 29.
        for (const BlockRange& r : m_downloadedBlockRangeList) {
            if (r.end() <= at) continue;
            if (r.offset >= e) break;
            if (r.offset > at)
                fresh.emplace_back(static_cast<int32_t>(at), static_cast<int32_t>(r.offset - at));
            at = r.end();
            if (at >= e) break;
        }
        if (at < e) fresh.emplace_back(static_cast<int32_t>(at), static_cast<int32_t>(e - at));
        // c is the block after the last new one, 30 in the example above. If nothing is new, c
        // equals s and the whole stretch is booked as duplicates further down.
        const int64_t c = fresh.empty() ? s : fresh.back().end();
        if (c > s) {
            state->_takeReceived(static_cast<int32_t>(s), static_cast<int32_t>(c));
            // The total counts duplicates inside s to c - 1 too: 14 blocks in the example, while
            // the remaining count below falls by only the 10 new ones.
            m_totalFileBytesRecv += computeStandardBytesInFile(s, c - s, m_fileSize);
            BlockRange::add(BlockRange(static_cast<int32_t>(s), static_cast<int32_t>(c - s)),
                            m_downloadedBlockRangeList);
            for (const BlockRange& r : fresh) {
                if (m_resetCount == 0)
                    m_uniqueFileBytesRecv +=
                        computeStandardBytesInFile(r.offset, r.length, m_fileSize);
                m_remainingBlocks -= r.length;
                // Runs that touch are joined, also across hash blocks, so the caller gets as few
                // runs as possible.
                if (!newRuns.empty() && newRuns.back().end() == r.offset)
                    newRuns.back().length += r.length;
                else
                    newRuns.push_back(r);
            }
            unreported = true;
            const int32_t blocks = blocksInHashBlock(h * m_hashBlockSize);
            // Only new blocks can complete a hash block, so the test sits inside this branch. An
            // incomplete one goes on to book its rest without a report.
            if (BlockRange::contains(m_downloadedBlockRangeList, static_cast<int32_t>(hashStart),
                                     blocks)) {
                reportContiguous();
                m_controller->onHashBlockDownloaded(static_cast<int32_t>(h), false);
                // The rest of the hash block is looked at after the reports, as block by block.
                s = c;
                continue;
            }
        }
        // What is left after the last new block is duplicates: they leave the state's lists and
        // raise the total, nothing else.
        if (c < e) {
            state->_takeReceived(static_cast<int32_t>(c), static_cast<int32_t>(e));
            m_totalFileBytesRecv += computeStandardBytesInFile(c, e - c, m_fileSize);
        }
        s = e;
    }
    reportContiguous();
}

void CLIContigutron::_reschedule(ContigutronSourceState* state, bool allowEndgame,
                                 int32_t minBytes) {
    // The swarm's time for the rest of the file. A total speed of 0 is divided as 1 to avoid a
    // division by zero, and with nothing remaining the lower clamp still gives 0.5.
    double t = double(m_remainingBlocks) * S_BLOCK_SIZE / std::max(m_totalSpeed, 1);
    if (t > 4) t = 4;
    if (!(t > 0.5)) t = 0.5;
    const int32_t speed = getSpeed(state, false);
    // For a source that does 100 blocks a second and a swarm that needs 10 seconds, t is 4, so
    // should is 400 blocks and longest 200.
    int32_t should = clampToInt32(std::ceil(speed * t / S_BLOCK_SIZE));
    int32_t longest = static_cast<int32_t>(std::max<int64_t>(2 * int64_t(speed) / S_BLOCK_SIZE, 1));
    // A minimum below one block would round to 0 ranges; it is treated as no minimum.
    const int32_t m = minBytes / S_BLOCK_SIZE;
    if (minBytes != 0 && m > 0) {
        // The share is rounded up to a multiple of the minimum: 25 blocks with m = 10 become 30.
        // The limit on one range rises to the same value, so that it cannot cut a range below the
        // minimum.
        should = clampToInt32(std::ceil(double(should) / m) * m);
        longest = should;
    }
    DW_LOG_TRACE(S_CH, "Source '" + state->getName() + "' has '" +
                           std::to_string(state->m_assignedBlocks) +
                           "' blocks assigned, should have '" + std::to_string(should) +
                           "' with speed '" + DWFormatByteSize(speed) + "ps'.");
    const bool fromRear = m_peerFromRear && state->isPeer();
    const int32_t assignedBefore = state->m_assignedBlocks;

    bool done = false;
    // Each pass ends at its first grant or drop and starts over, because takeOff may have erased
    // or split the element the walk stood on. Each restart has removed blocks from the unassigned
    // list, so the loop comes to an end.
    while (!done && state->m_assignedBlocks < should && !_unassignedBlockRangeList.empty()) {
        const int32_t need = should - state->m_assignedBlocks;
        bool restart = false;
        auto walk = [&](BlockRangeList::iterator u) {
            // One range of the walk; false ends the walk.
            const int32_t N = std::min({need, u->length, longest});
            // From the rear the offer is the last N blocks of the range: 20 out of 100 to 149 are
            // 130 to 149.
            const BlockRange offered(fromRear ? u->offset + u->length - N : u->offset, N);
            BlockRange candidate = offered;
            if (!_adjustBlockRangeForStrictMinSize(candidate, state, m)) {
                // These blocks are pending or downloaded, so they need no further source. The
                // offered range is removed, and the state's need is unchanged for the next pass.
                takeOff(_unassignedBlockRangeList, u, offered);
                restart = true;
                return false;
            }
            // The source cannot use the start of this offer, so the range stays unassigned for
            // others and the walk moves on.
            if (!_adjustBlockRangeForSource(state, candidate)) return true;
            if (candidate.length == 0) {
                done = true;
                return false;
            }
            _addBlockRangeToSource(minBytes, state, candidate, false);
            // The granted candidate is removed, not the offer, so blocks a rule cut away stay
            // unassigned.
            takeOff(_unassignedBlockRangeList, u, candidate);
            DW_LOG_INFO(S_CH, "Added hashblock '" +
                                  std::to_string(int64_t(candidate.offset) * S_BLOCK_SIZE /
                                                 m_hashBlockSize) +
                                  "' blockrange offset='" + std::to_string(candidate.offset) + "(" +
                                  DWFormatByteSize(int64_t(candidate.offset) * S_BLOCK_SIZE) +
                                  ")', length='" + std::to_string(candidate.length) + "(" +
                                  DWFormatByteSize(int64_t(candidate.length) * S_BLOCK_SIZE) +
                                  ")' to blockrange list for source '" + state->getName() +
                                  "' for file '" + m_url + "'");
            // A grant the rules changed (or the restreaming buffer) is all this state gets now.
            bool restreamingGrant = !state->isPeer() && m_restreaming && m_httpOnlyBlocks > 0;
            if (candidate == offered && !restreamingGrant)
                restart = true;
            else
                done = true;
            return false;
        };
        // The iterator is stepped back before use because end() has no element. In both directions
        // the walk breaks right after a list change, so a stale iterator is never advanced.
        if (fromRear) {
            for (auto it = _unassignedBlockRangeList.end();
                 it != _unassignedBlockRangeList.begin();)
                if (!walk(--it)) break;
        } else {
            for (auto it = _unassignedBlockRangeList.begin(); it != _unassignedBlockRangeList.end();
                 ++it)
                if (!walk(it)) break;
        }
        // The walk passed all ranges without a grant or drop, and another pass would give the same
        // result.
        if (!restart) done = true;
    }
    // What an HTTP source was just given, a peer waiting idle may take in its endgame.
    if (!state->isPeer() && state->m_assignedBlocks > assignedBefore && m_states.size() > 1)
        m_controller->onWorkToTake();

    // The endgame waits until the unassigned list is empty, even if what remains there does not
    // suit this source.
    if (allowEndgame && state->m_assignedBlocks < should && _unassignedBlockRangeList.empty() &&
        m_states.size() > 1) {
        if (m_strictMinSize && !state->isPeer()) {
            // The V3 endgame duplicates peer work rather than moving it, so it is held back while
            // this source still has a range of its own.
            if (state->m_rangeList.empty()) _endgameV3(state, should, minBytes);
        } else if (m_endgameV2) {
            _endgameV2(state, should, minBytes);
        } else {
            _endgameV1(state, should, minBytes);
        }
    }
}
