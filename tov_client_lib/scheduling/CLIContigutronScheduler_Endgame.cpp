// The endgame: once nothing is unassigned, a source below its share (the thief) takes work that
// other sources (the victims) still hold.
//
//   V1  every other source gives up to an equal share of the thief's need, visited in set order
//       from the state after the thief around to it;
//   V2  only sources slower than the thief give, the slowest first, as much as the thief needs;
//   V3  an HTTP source under the strict minimum size duplicates one range of peer work.
//
// V1 and V2 take from the rear of the victim's last range. A taken block leaves the victim's
// range list and assigned count but not its requested ranges: a request already on its way may
// still deliver it, and the second delivery is only a duplicate.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <set>
#include <vector>

#include "CLIContigutronScheduler.h"
#include "DW.h"
#include "DWStrUtils.h"

namespace {

const DWLog::Channel& S_CH = DWLogCh::CLI_SCHEDULER_CONTIGUTRON;

// "offset(bytes)', length='length(bytes)" of a grant, the part every endgame line shares.
std::string grantText(const BlockRange& r) {
    const int64_t block = CLIScheduler::S_BLOCK_SIZE;
    return std::to_string(r.offset) + "(" + DWFormatByteSize(int64_t(r.offset) * block) +
           ")', length='" + std::to_string(r.length) + "(" +
           DWFormatByteSize(int64_t(r.length) * block) + ")'";
}

int64_t truncatedRate(const CLIScheduler::SourceState* state) {
    return static_cast<int64_t>(state->getSpeedMeter().getRate());
}

// Takes the granted blocks off the victim's last range r. A grant is the rear of r unless the
// range rules moved or shortened the candidate; then exactly the granted blocks leave r (split
// when they lie in its middle), so that no block is dropped from every list.
void takeFromVictim(BlockRangeList& list, int32_t& assigned, const BlockRange& granted) {
    BlockRange& r = list.back();
    const int64_t rEnd = r.end();
    assigned -= granted.length;
    if (granted.end() == rEnd) {
        r.length -= granted.length;
        if (r.length <= 0) list.pop_back();
        return;
    }
    const BlockRange tail(static_cast<int32_t>(granted.end()),
                          static_cast<int32_t>(rEnd - granted.end()));
    r.length = granted.offset - r.offset;
    if (r.length <= 0) list.pop_back();
    list.push_back(tail);
}

}  // namespace

void CLIContigutron::_endgameV1(ContigutronSourceState* thief, int32_t should, int32_t minBytes) {
    const int32_t others = static_cast<int32_t>(m_states.size()) - 1;
    if (others < 1) return;
    const int32_t share = std::max((should - thief->m_assignedBlocks) / others, 1);

    auto it = m_states.find(thief);
    if (it == m_states.end()) return;
    for (auto next = std::next(it);; ++next) {
        if (next == m_states.end()) next = m_states.begin();
        ContigutronSourceState* victim = *next;
        if (victim == thief) break;
        const bool victimHttp = !victim->isPeer();
        if (victimHttp && (!thief->isPeer() || m_strictMinSize)) continue;

        int32_t quota = share;
        while (!victim->m_rangeList.empty() && quota >= 1) {
            const BlockRange& r = victim->m_rangeList.back();
            const int32_t g = std::min(r.length, quota);
            BlockRange candidate(r.offset + r.length - g, g);
            if (m_strictMinSize && _isBlockRangeHttpPendingOrDownloaded(candidate)) {
                // Already coming from HTTP or in: nobody needs these blocks from the victim.
                takeFromVictim(victim->m_rangeList, victim->m_assignedBlocks, candidate);
                continue;
            }
            if (thief->isPeer() && victimHttp &&
                (!_adjustBlockRangeForSource(thief, candidate) || candidate.length == 0))
                break;
            const BlockRange granted(candidate.offset, std::min(candidate.length, g));
            _addBlockRangeToSource(minBytes, thief, granted, true);
            takeFromVictim(victim->m_rangeList, victim->m_assignedBlocks, granted);
            quota -= granted.length;
            DW_LOG_TRACE(S_CH, "Added range offset='" + grantText(granted) +
                                   " to range list for source '" + thief->getName() +
                                   "' stolen from '" + victim->getName() + "' for '" + m_url + "'");
        }
        if (thief->m_assignedBlocks >= should) break;
    }
}

void CLIContigutron::_endgameV2(ContigutronSourceState* thief, int32_t should, int32_t minBytes) {
    // Ordered by the truncated rate: for rates of 0 and more, "a is below b truncated" is the
    // same as comparing the truncated rates, and equal ones keep their insertion order.
    auto slower = [](const ContigutronSourceState* a, const ContigutronSourceState* b) {
        return truncatedRate(a) < truncatedRate(b);
    };
    std::multiset<ContigutronSourceState*, decltype(slower)> bySpeed(slower);
    for (ContigutronSourceState* state : m_states) bySpeed.insert(state);

    const int64_t thiefRate = truncatedRate(thief);
    for (auto it = bySpeed.begin(); it != bySpeed.end() && thief->m_assignedBlocks < should; ++it) {
        ContigutronSourceState* victim = *it;
        if (victim == thief || truncatedRate(victim) >= thiefRate) break;
        const bool victimHttp = !victim->isPeer();
        if (victimHttp && !thief->isPeer()) continue;

        while (!victim->m_rangeList.empty()) {
            const int32_t need = should - thief->m_assignedBlocks;
            if (need < 1) break;
            const BlockRange& r = victim->m_rangeList.back();
            const int32_t g = std::min(r.length, need);
            BlockRange candidate(r.offset + r.length - g, g);
            if (thief->isPeer() && victimHttp &&
                (!_adjustBlockRangeForSource(thief, candidate) || candidate.length == 0))
                break;
            const BlockRange granted(candidate.offset, std::min(candidate.length, g));
            _addBlockRangeToSource(minBytes, thief, granted, true);
            takeFromVictim(victim->m_rangeList, victim->m_assignedBlocks, granted);
            DW_LOG_TRACE(S_CH, "Added range offset='" + grantText(granted) +
                                   " to range list for source '" + thief->getName() + "' speed '" +
                                   DWFormatByteSize(thiefRate) + "ps' stolen from '" +
                                   victim->getName() + "' speed '" +
                                   DWFormatByteSize(truncatedRate(victim)) + "ps'. (V2) for '" +
                                   m_url + "'");
        }
    }
}

void CLIContigutron::_endgameV3(ContigutronSourceState* thief, int32_t should, int32_t minBytes) {
    std::vector<BlockRange> peerWork;
    for (ContigutronSourceState* state : m_states)
        if (state->isPeer())
            peerWork.insert(peerWork.end(), state->m_rangeList.begin(), state->m_rangeList.end());
    std::stable_sort(peerWork.begin(), peerWork.end(),
                     [](const BlockRange& a, const BlockRange& b) { return a.offset < b.offset; });

    const int32_t m = minBytes / S_BLOCK_SIZE;
    for (size_t i = 0; i < peerWork.size();) {
        BlockRange& u = peerWork[i];
        BlockRange candidate(u.offset, std::min(u.length, std::max(should, 1)));
        const int32_t offered = candidate.length;
        if (!_adjustBlockRangeForStrictMinSize(candidate, thief, m)) {
            u.offset += offered;
            u.length -= offered;
            if (u.length <= 0) ++i;
            continue;
        }
        _addBlockRangeToSource(minBytes, thief, candidate, true);
        DW_LOG_TRACE(S_CH, "Added range offset='" + grantText(candidate) +
                               " to range list for source '" + thief->getName() + "' speed '" +
                               DWFormatByteSize(truncatedRate(thief)) +
                               "ps', stolen from peers (V3) for '" + m_url + "'");
        return;
    }
}
