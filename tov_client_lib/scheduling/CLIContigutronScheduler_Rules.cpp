// The range rules every candidate passes before a source gets it, and the small-range watch.
#include <algorithm>
#include <memory>

#include "CLIContigutronScheduler.h"
#include "DW.h"
#include "DWStrUtils.h"
#include "ICLISchedulerController.h"

namespace {

// Decides how much of a candidate range a source may be given, and books the result. The adjust
// methods change the candidate in place: false means the source gets nothing from this offer,
// while true with length 0 from the source rules tells _reschedule to stop offering for now.
// _reschedule applies the strict minimum size first and the source rules second, so a range that
// was lengthened is still checked against the hash blocks the source holds. Booking puts the range
// on the source's list together with its block count, and watches for HTTP ranges below the
// minimum.
const DWLog::Channel& S_CH = DWLogCh::CLI_SCHEDULER_CONTIGUTRON;
const int64_t S_RAISED_LOGGING_SEC = 32;

std::string blockText(int64_t blocks) {
    return DWFormatByteSize(blocks * CLIScheduler::S_BLOCK_SIZE);
}

}  // namespace

// Peers, a zero m and a scheduler without the strict minimum pass unchanged. Otherwise the
// candidate grows toward m blocks, and false comes back only when it is already wholly pending or
// downloaded. On false _reschedule takes the offered blocks off the unassigned list, and the V3
// endgame steps past them.
bool CLIContigutron::_adjustBlockRangeForStrictMinSize(BlockRange& candidate,
                                                       ContigutronSourceState* state, int32_t m) {
    if (state->isPeer() || m == 0 || !m_strictMinSize) return true;
    const std::string tail = "' for file '" + m_url + "'";
    if (_isBlockRangeHttpPendingOrDownloaded(candidate)) {
        DW_LOG_TRACE(S_CH, "Range already HTTP pending or downloaded for range offset '" +
                               std::to_string(candidate.offset) + "', length '" +
                               std::to_string(candidate.length) + tail);
        return false;
    }
    const int32_t old = candidate.length;
    // Blocks from the candidate's start to the end of the file, a short last block counting as a
    // whole one. In a file of 100 blocks with m = 10, a candidate of 2 blocks at 95 has toEnd 5
    // and becomes max(2, min(5, 10)) = 5 blocks long. A candidate already longer than m keeps its
    // length.
    const int64_t toEnd =
        (m_fileSize - int64_t(candidate.offset) * S_BLOCK_SIZE + S_BLOCK_SIZE - 1) / S_BLOCK_SIZE;
    candidate.length =
        std::max<int32_t>(candidate.length, static_cast<int32_t>(std::min<int64_t>(toEnd, m)));

    // A range that may reach the end of the download loses its downloaded tail.
    if (candidate.length >= (m_fileSize - getUniqueRecv() + S_BLOCK_SIZE - 1) / S_BLOCK_SIZE) {
        const int64_t end = candidate.end();
        int32_t trimmed = 0;
        // Each pass tests the stretch from last to the original end, so trimming goes on only
        // while that tail is downloaded without a gap. With blocks 98 and 99 in, a candidate of 95
        // to 99 loses two blocks, stops at 97 and keeps 3. One block is left at the least, so the
        // trimming cannot empty the range.
        while (candidate.length > 1) {
            int64_t last = candidate.end() - 1;
            if (!BlockRange::contains(m_downloadedBlockRangeList, static_cast<int32_t>(last),
                                      static_cast<int32_t>(end - last)))
                break;
            --candidate.length;
            ++trimmed;
        }
        DW_LOG_TRACE(S_CH, "Range is the potential EOF for source '" + state->getName() +
                               "' for range offset '" + std::to_string(candidate.offset) +
                               "', new length '" + std::to_string(candidate.length) +
                               "', blocks trimmed '" + std::to_string(trimmed) + tail);
    }
    if (candidate.length > old)
        DW_LOG_TRACE(S_CH, "Range length extended for source '" + state->getName() +
                               "' for range offset '" + std::to_string(candidate.offset) +
                               "', old length '" + std::to_string(old) + "', new length '" +
                               std::to_string(candidate.length) + tail);
    else
        DW_LOG_TRACE(S_CH, "Range length OK for source '" + state->getName() +
                               "' for range offset '" + std::to_string(candidate.offset) +
                               "', length '" + std::to_string(candidate.length) + tail);

    // Peer work wholly inside the HTTP range is the HTTP source's now.
    for (ContigutronSourceState* peer : m_states) {
        if (!peer->isPeer()) continue;
        // The erased ranges do not return to the unassigned list, because the candidate covers
        // their blocks. A peer range that overlaps the candidate only in part stays with the peer.
        // The count must fall with the list, or the peer would look busier than it is and get too
        // little work.
        for (auto it = peer->m_rangeList.begin(); it != peer->m_rangeList.end();) {
            if (BlockRange::covers(candidate, it->offset, it->length)) {
                peer->m_assignedBlocks -= it->length;
                it = peer->m_rangeList.erase(it);
            } else {
                ++it;
            }
        }
    }
    return true;
}

// Each list is asked for the whole range by itself, so a range that is partly pending and partly
// downloaded, but whole in neither, does not count as covered.
bool CLIContigutron::_isBlockRangeHttpPendingOrDownloaded(const BlockRange& range) {
    const std::string tail = "' for file '" + m_url + "'";
    if (BlockRange::contains(m_httpPendingBlockRangeList, range.offset, range.length)) {
        DW_LOG_TRACE(
            S_CH, "Range already pending HTTP acquisition or downloaded for range offset '" +
                      std::to_string(range.offset) + "', length '" + std::to_string(range.length) +
                      tail);
        return true;
    }
    if (BlockRange::contains(m_downloadedBlockRangeList, range.offset, range.length)) {
        DW_LOG_TRACE(S_CH, "Range already downloaded for range offset '" +
                               std::to_string(range.offset) + "', length '" +
                               std::to_string(range.length) + tail);
        return true;
    }
    return false;
}

// Three outcomes matter to the caller. False means that this range does not suit the source and
// another one may; true with length 0 ends the handing out for now; true with a length is a grant,
// which may start later than the offer, or be shorter or longer.
bool CLIContigutron::_adjustBlockRangeForSource(ContigutronSourceState* state,
                                                BlockRange& candidate) {
    const int32_t k = m_httpOnlyBlocks;
    if (k > 0) {
        if (state->isPeer() && candidate.offset < k) {
            // The end stays fixed while the start moves up to k: with k = 10, blocks 6 to 13
            // become offset 10 and length 4. A candidate that lies wholly below k ends up with
            // length 0 and is refused, so that the caller tries the next range.
            int64_t end = candidate.end();
            candidate.offset = k;
            candidate.length = static_cast<int32_t>(std::max<int64_t>(end - k, 0));
            DW_LOG_INFO(S_CH,
                        "First " + std::to_string(k) + " blocks need to come from HTTP sources; " +
                            " adjusting block range, offset='" + std::to_string(candidate.offset) +
                            " length='" + std::to_string(candidate.length) + "'");
            if (candidate.length == 0) return false;
        } else if (!state->isPeer() && m_restreaming) {
            // The candidate is replaced, wherever it lay, by the first k blocks or the whole file
            // if that is shorter. The hash block checks below are skipped for it.
            candidate = BlockRange(0, std::min(k, _blockCount()));
            DW_LOG_INFO(S_CH, "Only giving '" + state->getName() + "' " + std::to_string(k) +
                                  " blocks to satisify the memory buffer.");
            return true;
        }
    }

    const int32_t perHashBlock = _blocksPerHashBlock();
    // f and l are the first and last hash blocks the candidate touches; l is capped at the file's
    // last byte because the last block may be short.
    const int64_t f = _hashBlockOfBlock(candidate.offset);
    const int64_t l =
        std::min(candidate.end() * S_BLOCK_SIZE - 1, m_fileSize - 1) / m_hashBlockSize;
    // Ends the candidate with hash block g (never beyond the end of the file).
    auto cutAfter = [&](int64_t g) {
        // The new length can be smaller or larger than the old one. With 16 blocks per hash block,
        // a candidate of 40 blocks at 20 cut after hash block 1 gets 16 * 2 - 20 = 12 blocks,
        // while one of 4 blocks at 20 grows to the same 12.
        int64_t length = int64_t(perHashBlock) * (g + 1) - candidate.offset;
        length = std::min<int64_t>(length, _blockCount() - int64_t(candidate.offset));
        DW_LOG_INFO(S_CH, "BlockRange spans undownloadable blocks, offset = '" +
                              std::to_string(candidate.offset) + "' length = '" +
                              std::to_string(candidate.length) + "' adjusted length = '" +
                              std::to_string(length) + "'");
        candidate.length = static_cast<int32_t>(length);
        return true;
    };
    for (int64_t i = f; i <= l; ++i) {
        const int32_t hashBlock = static_cast<int32_t>(i);
        // A missing first hash block refuses the range, so that the walk can look further; a later
        // one only shortens the range to the hash blocks before it.
        if (!state->_hasHashBlock(i)) {
            if (i == f) return false;
            return cutAfter(i - 1);
        }
        if (m_controller->isHashblockUnverifiable(hashBlock)) {
            DW_LOG_INFO(S_CH, "Hashblock '" + std::to_string(i) + "' is unverifiable.");
            // An HTTP source may take an unverifiable hash block, but the range ends with it. A
            // peer must stop before it, and gets an empty candidate when the range starts there.
            if (!state->isPeer()) return cutAfter(i);
            if (i == f) {
                candidate = BlockRange(0, 0);
                return true;
            }
            return cutAfter(i - 1);
        }
        // This applies to HTTP sources as well as peers: no range reaches into a hash block
        // without a hash, unless an earlier return has settled the candidate.
        if (!m_controller->hasHashForHashblock(hashBlock)) {
            DW_LOG_INFO(S_CH, "Hashblock '" + std::to_string(i) + "' has no hash.");
            if (i == f) {
                candidate = BlockRange(0, 0);
                return true;
            }
            return cutAfter(i - 1);
        }
    }
    return true;
}

// List and count change together here, since _reschedule measures a source's need by the count
// alone. The caller takes the blocks away from their former place afterwards.
void CLIContigutron::_addBlockRangeToSource(int32_t minBytes, ContigutronSourceState* state,
                                            const BlockRange& range, bool scavenged) {
    state->m_rangeList.push_back(range);
    state->m_assignedBlocks += range.length;
    if (state->isPeer() || int64_t(range.length) * S_BLOCK_SIZE >= minBytes ||
        m_smallRangeCount >= m_smallRangeWarnLimit)
        return;
    // The counter stops at the limit, so reaching it writes one warning: with a limit of 3, the
    // third small range warns and later ones return above. With minBytes 0 no range counts as
    // small.
    if (++m_smallRangeCount < m_smallRangeWarnLimit) return;
    std::string text = "There have been " + std::to_string(m_smallRangeCount) + " small (<" +
                       DWFormatByteSize(minBytes) +
                       ") block ranges scheduled to HTTP sources for '" + m_url +
                       "', progress: " + DWFormatByteSize(getProgress()) +
                       ", file size: " + DWFormatByteSize(m_fileSize) +
                       ", unassigned range stats: " + _unassignedRangeStats();
    if (scavenged) text += " (scavenged)";
    DW_LOG_WARN(S_CH, text);
    if (scavenged || !m_raiseLoggingOnWarn) return;
    DW_LOG_WARN(S_CH, "Bumping up logging to debug scheduler.");
    const DWLog::MetaChannel* meta = DWLog::MetaChannel::getByName("CLI_DOWNLOAD_AND_SCHEDULERS");
    if (!DW_CHECK(S_CH, meta != NULL)) return;
    // The last argument is the clock reading divided by 1000000 plus the constant, so a reading of
    // 5000000 gives 5 + 32 = 37.
    DWLog::FilterTokens tokens(std::make_unique<DWLog::MetaChannelFilterToken>(
        *meta, false, nullptr, DWLog::FilterToken::S_MODE_EXACT,
        m_clock() / 1000000 + S_RAISED_LOGGING_SEC));
    DWLog::s_channelConfig.addFilterTokens(tokens);
}

// "(count: n shortest: [offset,length] longest: [...] mean: length)"; an empty list shows
// zeros.
std::string CLIContigutron::_unassignedRangeStats() const {
    int64_t count = 0, total = 0;
    const BlockRange* shortest = nullptr;
    const BlockRange* longest = nullptr;
    for (const BlockRange& r : _unassignedBlockRangeList) {
        ++count;
        total += r.length;
        // Strict comparisons keep the earliest range among equal lengths. Both pointers are set by
        // the first range, so testing shortest alone is enough to detect an empty list.
        if (!shortest || r.length < shortest->length) shortest = &r;
        if (!longest || r.length > longest->length) longest = &r;
    }
    BlockRange none;
    if (!shortest) shortest = longest = &none;
    auto pair = [](const BlockRange* r) {
        return "[" + blockText(r->offset) + "," + blockText(r->length) + "]";
    };
    // The mean is rounded down to whole blocks: lengths 2, 5 and 4 give 11 / 3 = 3. An empty list
    // skips the division.
    return "(count: " + std::to_string(count) + " shortest: " + pair(shortest) +
           " longest: " + pair(longest) + " mean: " + blockText(count ? total / count : 0) + ")";
}
