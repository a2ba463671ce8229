// The contigutron's life: construction, sources joining and leaving, resets and speeds.
#include <algorithm>
#include <climits>

#include "CLIContigutronScheduler.h"
#include "DW.h"
#include "DWHttpRequest.h"
#include "ICLISchedulerController.h"

namespace {

// Hash blocks are at least one block; a size below that (not yet known, or bad metadata) would
// divide by zero, so such a file is treated as one hash block.
int64_t usableHashBlockSize(int64_t fileSize, int64_t hashBlockSize) {
    if (hashBlockSize >= CLIScheduler::S_BLOCK_SIZE) return hashBlockSize;
    DW_LOG_WARN(DWLogCh::CLI_SCHEDULER_CONTIGUTRON,
                "Hash block size " + std::to_string(hashBlockSize) +
                    " is below one block, scheduling the file as one hash block.");
    int64_t blocks = (std::max<int64_t>(fileSize, 1) + CLIScheduler::S_BLOCK_SIZE - 1) /
                     CLIScheduler::S_BLOCK_SIZE;
    return blocks * CLIScheduler::S_BLOCK_SIZE;
}

}  // namespace

CLIContigutron::CLIContigutron(ICLISchedulerController* controller, int64_t fileSize,
                               int64_t hashBlockSize, int32_t startBlock, bool peerFromRear,
                               bool strictMinSize, const std::string& blockMap,
                               int32_t httpOnlyBlocks, bool restreaming, bool endgameV2,
                               int32_t smallRangeWarnLimit, bool raiseLoggingOnWarn,
                               const std::string& url, DWClock clock)
    : CLIScheduler(controller, fileSize, usableHashBlockSize(fileSize, hashBlockSize), startBlock,
                   std::move(clock)),
      m_peerFromRear(peerFromRear),
      m_strictMinSize(strictMinSize),
      m_httpOnlyBlocks(httpOnlyBlocks),
      m_restreaming(restreaming),
      m_endgameV2(endgameV2),
      m_smallRangeWarnLimit(smallRangeWarnLimit),
      m_raiseLoggingOnWarn(raiseLoggingOnWarn),
      m_url(DWHttpRequest::maskUrlForLog(url)) {
    reset(startBlock, blockMap);
}

CLIContigutron::~CLIContigutron() = default;

int32_t CLIContigutron::_blockCount() const {
    return static_cast<int32_t>((m_fileSize + S_BLOCK_SIZE - 1) / S_BLOCK_SIZE);
}

int64_t CLIContigutron::_hashBlockOfBlock(int64_t block) const {
    return block * S_BLOCK_SIZE / m_hashBlockSize;
}

int32_t CLIContigutron::_blocksPerHashBlock() const {
    return static_cast<int32_t>((m_hashBlockSize + S_BLOCK_SIZE - 1) / S_BLOCK_SIZE);
}

CLIScheduler::SourceState* CLIContigutron::openSource(const std::string& name, bool isPeer,
                                                      int32_t initialSpeed) {
    DW_LOG_INFO(DWLogCh::CLI_SCHEDULER_CONTIGUTRON, "Opening source '" + name + "'.");
    auto* state = new ContigutronSourceState(this, name, isPeer, std::max(initialSpeed, 8192));
    m_states.insert(state);
    return state;
}

void CLIContigutron::closeSource(SourceState* base) {
    DW_ASSERT(DWLogCh::CLI_SCHEDULER_CONTIGUTRON, base != NULL);
    auto* state = static_cast<ContigutronSourceState*>(base);
    DW_LOG_INFO(DWLogCh::CLI_SCHEDULER_CONTIGUTRON, "Closing source '" + state->getName() + "'.");
    // The unfinished work goes back in its order: to the rear for a peer under peer-from-rear,
    // else to the front.
    if (m_peerFromRear && state->isPeer())
        _unassignedBlockRangeList.insert(_unassignedBlockRangeList.end(),
                                         state->m_rangeList.begin(), state->m_rangeList.end());
    else
        _unassignedBlockRangeList.insert(_unassignedBlockRangeList.begin(),
                                         state->m_rangeList.begin(), state->m_rangeList.end());
    if (!state->isPeer() && m_strictMinSize) _removeHttpPending(state, nullptr);
    const bool returned = !state->m_rangeList.empty();
    m_states.erase(state);
    DWDeleteOrDie(state);
    if (returned && !m_states.empty()) m_controller->onWorkToTake();
}

// Takes the state's own pending entries off the HTTP pending list: all of them, or those that
// lie inside the given range.
void CLIContigutron::_removeHttpPending(ContigutronSourceState* state, const BlockRange* inside) {
    for (auto it = state->m_httpPendingAdded.begin(); it != state->m_httpPendingAdded.end();) {
        if (inside && !BlockRange::covers(*inside, it->offset, it->length)) {
            ++it;
            continue;
        }
        auto pending =
            std::find(m_httpPendingBlockRangeList.begin(), m_httpPendingBlockRangeList.end(), *it);
        if (pending != m_httpPendingBlockRangeList.end())
            m_httpPendingBlockRangeList.erase(pending);
        it = state->m_httpPendingAdded.erase(it);
    }
}

void CLIContigutron::reset(int32_t startBlock, const std::string& blockMap) {
    ++m_resetCount;
    m_remainingBlocks = 0;
    m_downloadedBlockRangeList.clear();
    _unassignedBlockRangeList.clear();
    m_httpPendingBlockRangeList.clear();
    for (ContigutronSourceState* state : m_states) state->m_httpPendingAdded.clear();
    DW_LOG_INFO(DWLogCh::CLI_SCHEDULER_CONTIGUTRON, "Resetting contigutron.");

    const int32_t b = blocksInHashBlock(0);
    const int32_t n = _blockCount();
    for (int64_t i = 0; i < n; i += b) {
        int32_t len = blocksInHashBlock(i * S_BLOCK_SIZE);
        BlockRange range(static_cast<int32_t>(i), len);
        if (m_controller->isBlockDownloaded(static_cast<int32_t>(i), false)) {
            BlockRange::add(range, m_downloadedBlockRangeList);
            if (m_resetCount == 0)
                m_bytesFoundDownloaded +=
                    std::min(m_hashBlockSize, m_fileSize - (i / b) * m_hashBlockSize);
        } else {
            BlockRange::add(range, _unassignedBlockRangeList);
            m_remainingBlocks += len;
        }
    }

    // The stored map of blocks on disk is read once, from the hash block of the start block:
    // runs of set bits inside one hash block come off the unassigned list, and a run that fills
    // its hash block is reported complete. Hash blocks the controller already had are skipped,
    // so that their blocks are neither counted twice nor reported again.
    // Past the last set bit nothing is found: the scan stops one clear byte beyond it, which still
    // ends a run there, so that a new file's empty map costs no walk over every block.
    const size_t lastSet = blockMap.find_last_not_of('\0');
    if (m_resetCount == 0 && m_remainingBlocks > 0 && lastSet != std::string::npos) {
        BlockRange run(-1, 0);
        const int64_t first = std::max<int64_t>(0, (startBlock / b) * int64_t(b));
        const int64_t mapBlocks = 8 * std::min<int64_t>(static_cast<int64_t>(blockMap.size()),
                                                        static_cast<int64_t>(lastSet) + 2);
        for (int64_t e = first; e < n && e < mapBlocks; ++e) {
            const int64_t h = (e / b) * b;
            const int32_t hl = blocksInHashBlock(h * S_BLOCK_SIZE);
            if ((e == h || e == first) &&
                BlockRange::contains(m_downloadedBlockRangeList, static_cast<int32_t>(h), hl)) {
                e = h + hl - 1;
                continue;
            }
            bool downloaded = (static_cast<uint8_t>(blockMap[e / 8]) >> (7 - e % 8)) & 1;
            if (downloaded) {
                if (run.offset < 0) run.offset = static_cast<int32_t>(e);
                ++run.length;
            }
            if (run.offset >= 0 && (!downloaded || h + hl == run.end())) {
                _takeFoundRun(run);
                run = BlockRange(-1, 0);
            }
        }
    }

    const int64_t now = m_clock();
    // The requested ranges go too: they named ranges of the emptied lists, and one left behind
    // would keep the same blocks, scheduled anew, from ever being requested again.
    for (ContigutronSourceState* state : m_states) {
        state->m_rangeList.clear();
        state->m_cancelableBlockRangeList.clear();
        state->m_assignedBlocks = 0;
        state->m_lastRecvTime = now;
        _reschedule(state, true, 0);
    }
    if (!m_states.empty()) m_controller->onWorkToTake();
}

// A run of blocks found on disk: reported when it fills its hash block, taken off the
// unassigned list, put on the downloaded list and counted as found. The downloaded list may already
// hold hash blocks further on, so the run is merged in its place rather than appended.
void CLIContigutron::_takeFoundRun(const BlockRange& run) {
    const int32_t b = blocksInHashBlock(0);
    if (run.offset % b == 0 && run.length == blocksInHashBlock(int64_t(run.offset) * S_BLOCK_SIZE))
        m_controller->onHashBlockDownloaded(run.offset / b, true);
    if (BlockRange::remove(_unassignedBlockRangeList, run.offset, run.length) != run.length)
        _DWCheckFailed(DWLogCh::CLI_SCHEDULER_CONTIGUTRON, __FILE__, __PRETTY_FUNCTION__, __LINE__,
                       "BlockRange::remove( _unassignedBlockRangeList, blockRange.offset, "
                       "blockRange.length ) == blockRange.length");
    if (BlockRange::add(run, m_downloadedBlockRangeList) != run.length)
        DW_LOG_WARN(DWLogCh::CLI_SCHEDULER_CONTIGUTRON,
                    "Downloaded list out of order. This should definitely not happen.");
    m_remainingBlocks -= run.length;
    // Counted when the run is taken, not per bit: a run still open where the map ends is
    // dropped, and its blocks are fetched (and counted) again.
    m_bytesFoundDownloaded +=
        std::min(run.end() * S_BLOCK_SIZE, m_fileSize) - int64_t(run.offset) * S_BLOCK_SIZE;
}

int32_t CLIContigutron::getSpeed(ContigutronSourceState* state, bool update) {
    if (update) state->updateSpeed();
    double rate = std::min(state->getSpeedMeter().getRate(), double(INT32_MAX));
    return std::max(2048, static_cast<int32_t>(rate));
}

void CLIContigutron::updateTotalSpeed() {
    int64_t total = 0;
    for (ContigutronSourceState* state : m_states) total += getSpeed(state, true);
    m_totalSpeed = static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
}

int64_t CLIContigutron::getProgress() {
    if (m_downloadedBlockRangeList.empty() || m_downloadedBlockRangeList.front().offset != 0)
        return 0;
    return std::min(int64_t(m_downloadedBlockRangeList.front().length) * S_BLOCK_SIZE, m_fileSize);
}

int64_t CLIContigutron::getUniqueRecv() {
    return m_uniqueFileBytesRecv + m_bytesFoundDownloaded;
}
