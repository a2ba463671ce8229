/*
 * Hands out single blocks to integrity sources, one for each hash block from the start block on
 * that has neither a known digest nor permission to go unproved, instead of scheduling the whole
 * file. Setting the sizes builds a pending list shared by all sources; a source's range request
 * moves one entry from it to that source's own list. An entry stays there until its block arrives,
 * and closing the source returns what is left to the pending list. Sizes must be set before a
 * reset can build anything.
 */
#include "CLIIntegrityScheduler.h"

#include <algorithm>
#include <climits>

#include "DW.h"
#include "ICLISchedulerController.h"

namespace {

const DWLog::Channel& S_CH = DWLogCh::CLI_SCHEDULER_INTEGRITY;

}  // namespace

CLIIntegrityScheduler::IntegritySchedulerSourceState::IntegritySchedulerSourceState(
    CLIIntegrityScheduler* owner, const std::string& name, bool isPeer)
    : SourceState(name, owner->m_fileSize, isPeer, 0, owner->m_clock), m_owner(owner) {}

bool CLIIntegrityScheduler::IntegritySchedulerSourceState::getRangeRequest(ByteRange& range, bool,
                                                                           int32_t) {
    // Each request first tries to draw one more range, then offers the front of the source's list.
    // The front is not removed here but when its block arrives, so closeSource can still hand it
    // back.
    m_owner->_reschedule(this);
    if (m_rangeList.empty()) {
        DW_LOG_TRACE(DWLogCh::CLI_DOWNLOAD_MANAGER, "No more ranges -- Done.");
        return false;
    }
    const BlockRange& first = m_rangeList.front();
    DW_ASSERT(S_CH, first.length == 1);
    // Widened before multiplying: block 2097152 starts at byte 2147483648, one past the largest
    // int32_t.
    range.offset = int64_t(first.offset) * S_BLOCK_SIZE;
    range.length = first.length;
    return true;
}

bool CLIIntegrityScheduler::IntegritySchedulerSourceState::getRangeRequest(BlockRangeList&) {
    // No return statement follows, so this call must not come back.
    _DWAssertFailed(S_CH, __FILE__, __PRETTY_FUNCTION__, __LINE__,
                    "0 == \"We shouldn't be using driftwing sources when using the integrity "
                    "scheduler\"");
}

// A cancelled range stays in the source's list, so a later getRangeRequest can offer it again.
void CLIIntegrityScheduler::IntegritySchedulerSourceState::cancelRange(const ByteRange&) {}

int32_t CLIIntegrityScheduler::IntegritySchedulerSourceState::getRequestLimit() {
    return -1;
}

void CLIIntegrityScheduler::IntegritySchedulerSourceState::setHas(const uint8_t*, int32_t,
                                                                  int32_t) {}

bool CLIIntegrityScheduler::IntegritySchedulerSourceState::_onRecvBlock(int32_t block) {
    if (BlockRange::remove(m_rangeList, block, 1) == 1) {
        DW_LOG_TRACE(S_CH, "Expected block '" + std::to_string(block) + "' downloaded by source '" +
                               m_name + "'.");
        --m_assignedBlocks;
    } else {
        DW_LOG_INFO(S_CH, "Unexpected block '" + std::to_string(block) +
                              "' downloaded by source '" + m_name + "'.");
    }
    // Unexpected blocks are passed on as well: the owner records what arrived, whichever source
    // had it assigned.
    m_owner->_onRecvBlock(block, this);
    return true;
}

CLIIntegrityScheduler::CLIIntegrityScheduler(ICLISchedulerController* controller, DWClock clock)
    : CLIScheduler(controller, 0, 0, 0, std::move(clock)) {}

CLIIntegrityScheduler::~CLIIntegrityScheduler() = default;

void CLIIntegrityScheduler::initialize(int64_t fileSize, int64_t hashBlockSize,
                                       int32_t startBlock) {
    m_fileSize = fileSize;
    m_hashBlockSize = hashBlockSize;
    // The sizes are stored even on this early return. A file of at most one hash block needs no
    // list, and a list that still has entries is not rebuilt.
    if (fileSize <= hashBlockSize || !m_pendingBlockRangeList.empty()) return;
    // Without a start block, begin at hash block 1: 262144 / 1024 gives block 256. Hash block 0 is
    // left to _reschedule.
    const int64_t s = startBlock > 0 ? startBlock : hashBlockSize / S_BLOCK_SIZE;
    reset(static_cast<int32_t>(std::min<int64_t>(s, INT32_MAX)), std::string());
}

CLIScheduler::SourceState* CLIIntegrityScheduler::openSource(const std::string& name, bool isPeer,
                                                             int32_t) {
    DW_LOG_INFO(S_CH, "Opening integrity source '" + name + "'.");
    auto* state = new IntegritySchedulerSourceState(this, name, isPeer);
    // The new source holds no range until its first request or the next reset. It is owned here
    // until closeSource deletes it.
    m_states.insert(state);
    return state;
}

void CLIIntegrityScheduler::closeSource(SourceState* base) {
    DW_ASSERT(S_CH, base != NULL);
    auto* state = static_cast<IntegritySchedulerSourceState*>(base);
    DW_LOG_INFO(S_CH, "Closing source '" + state->getName() +
                          "', blocks left: " + std::to_string(state->m_rangeList.size()));
    // Unfinished ranges go to the front, so they are the next ones handed out. This must happen
    // before the state is deleted.
    m_pendingBlockRangeList.insert(m_pendingBlockRangeList.begin(), state->m_rangeList.begin(),
                                   state->m_rangeList.end());
    m_states.erase(state);
    DWDeleteOrDie(state);
}

void CLIIntegrityScheduler::reset(int32_t startBlock, const std::string&) {
    if (m_fileSize == 0) {
        DW_LOG_INFO(S_CH, "Scheduler cannot be reset without a file size.");
        return;
    }
    // The hash block size comes from the origin: one that is not a whole number of blocks
    // would step through the file by 0 blocks.
    if (m_hashBlockSize < S_BLOCK_SIZE || m_hashBlockSize % S_BLOCK_SIZE != 0) {
        DW_LOG_WARN(S_CH, "Scheduler cannot be reset with hash block size " +
                              std::to_string(m_hashBlockSize) + ".");
        return;
    }
    m_pendingCount = 0;
    m_pendingBlockRangeList.clear();
    DW_LOG_INFO(S_CH,
                "Resetting integrity scheduler with startBlock " + std::to_string(startBlock));

    const int64_t b = blocksInHashBlock(0);
    const int64_t n = (m_fileSize + S_BLOCK_SIZE - 1) / S_BLOCK_SIZE;
    const int64_t toEnd = n - startBlock;
    // Number of hash block steps from startBlock to the end, rounded up. For 1000000 bytes, b =
    // 256 and startBlock 256: n = 977, toEnd = 721, k = 3, so the loop visits blocks 768, 512 and
    // 256, in hash blocks 3, 2 and 1. A start at or past the end gives k = 0 and an empty list.
    const int64_t k = toEnd > 0 ? (toEnd + b - 1) / b : 0;
    for (int64_t f = startBlock + (k - 1) * b; k > 0 && f >= startBlock; f -= b) {
        const int32_t h = static_cast<int32_t>(f * S_BLOCK_SIZE / m_hashBlockSize);
        if (m_controller->hasHashForHashblock(h) || m_controller->isHashblockUnverifiable(h))
            continue;
        BlockRange::add(BlockRange(static_cast<int32_t>(f), 1), m_pendingBlockRangeList);
        ++m_pendingCount;
    }

    m_startBlock = startBlock;
    const int64_t now = m_clock();
    for (IntegritySchedulerSourceState* state : m_states) {
        // Old assignments are dropped because the pending list was just rebuilt from the digests
        // still missing; each source then draws one range from it.
        state->m_rangeList.clear();
        state->m_assignedBlocks = 0;
        state->m_lastRecvTime = now;
        _reschedule(state);
    }
}

void CLIIntegrityScheduler::_reschedule(IntegritySchedulerSourceState* state) {
    BlockRange range;
    if (!m_pendingBlockRangeList.empty()) {
        range = m_pendingBlockRangeList.front();
        m_pendingBlockRangeList.pop_front();
    } else {
        // Hash block 0 comes last: its hash may still arrive with the other sources' data. It
        // joins the list once: a copy per request would be asked again after it arrived.
        if (m_controller->hasHashForHashblock(0) || m_controller->isHashblockUnverifiable(0) ||
            BlockRange::contains(state->m_rangeList, 0, 1))
            return;
        range = BlockRange(0, 1);
    }
    state->m_rangeList.push_back(range);
    state->m_assignedBlocks += range.length;
    DW_LOG_INFO(S_CH, "Added blockrange offset='" + std::to_string(range.offset) + "', length='" +
                          std::to_string(range.length) +
                          "' to blockrange list for integrity source '" + state->getName() + "'.");
}

void CLIIntegrityScheduler::_onRecvBlock(int32_t block, IntegritySchedulerSourceState* state) {
    // A block already recorded adds nothing, so a repeated arrival does not lower the pending
    // count twice.
    if (BlockRange::add(BlockRange(block, 1), m_downloadedBlockRangeList) == 0) return;
    DW_LOG_INFO(S_CH, "Block '" + std::to_string(block) + "' downloaded by integrity source '" +
                          state->getName() + "'.");
    --m_pendingCount;
}

void CLIIntegrityScheduler::updateTotalSpeed() {}

int64_t CLIIntegrityScheduler::getProgress() {
    // Progress stays 0 until block 0 has arrived, which is normally requested last.
    if (m_downloadedBlockRangeList.empty() || m_downloadedBlockRangeList.front().offset != 0 ||
        m_hashBlockSize == 0)
        return 0;
    // The last range's offset plus one hash block, capped at the file size: with 262144-byte hash
    // blocks, a last range at block 512 gives 786432, while one at block 768 gives 1048576, cut to
    // 1000000 for a file of that size.
    return std::min(
        m_hashBlockSize + int64_t(m_downloadedBlockRangeList.back().offset) * S_BLOCK_SIZE,
        m_fileSize);
}

int64_t CLIIntegrityScheduler::getUniqueRecv() {
    return m_uniqueFileBytesRecv;
}
