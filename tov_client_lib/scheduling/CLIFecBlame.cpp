/*
 * Shares out blame among seeders through a set of names per hash block and a trust score per
 * seeder. fed() gathers the names for one chunk, decoded() copies them onto the hash blocks the
 * chunk touches, and failed() or settle() later uses up a block's set and adjusts the scores.
 */
#include "CLIFecBlame.h"

#include <algorithm>

void CLIFecBlame::decoded(int64_t offset, int64_t length,
                          const std::function<bool(uint32_t)>& skip) {
    if (m_hashBlockSize > 0 && length > 0 && offset >= 0 && !m_feeding.empty()) {
        // Both ends are inclusive: with hash blocks of 100 bytes, a chunk at 150 of length 100
        // ends at byte 249 and touches blocks 1 and 2.
        for (int64_t h = offset / m_hashBlockSize; h <= (offset + length - 1) / m_hashBlockSize;
             ++h) {
            const auto block = static_cast<uint32_t>(h);
            if (!skip(block)) m_blocks[block].insert(m_feeding.begin(), m_feeding.end());
        }
    }
    m_feeding.clear();
}

std::vector<std::string> CLIFecBlame::failed(uint32_t hashBlock) {
    const auto found = m_blocks.find(hashBlock);
    if (found == m_blocks.end()) return {};
    const std::set<std::string> seeders = std::move(found->second);
    m_blocks.erase(found);
    std::vector<std::string> charged;
    for (const std::string& seeder : seeders) {
        int32_t& trust = m_trust[seeder];
        trust += S_FAILED_TRUST;
        // Starting from 0, shared failures give -2, -4, -6 and -8, so the fourth one charges the
        // seeder.
        if (seeders.size() == 1 || trust <= S_CHARGE_TRUST) charged.push_back(seeder);
    }
    return charged;
}

void CLIFecBlame::settle(const std::function<bool(uint32_t)>& proved) {
    for (auto it = m_blocks.begin(); it != m_blocks.end();) {
        if (!proved(it->first)) {
            ++it;
            continue;
        }
        for (const std::string& seeder : it->second) {
            int32_t& trust = m_trust[seeder];
            trust = std::min(S_MAX_TRUST, trust + S_PASSED_TRUST);
        }
        it = m_blocks.erase(it);
    }
}

int32_t CLIFecBlame::getTrust(const std::string& seeder) const {
    const auto found = m_trust.find(seeder);
    return found == m_trust.end() ? 0 : found->second;
}

// The trust scores are kept; only the pending names go.
void CLIFecBlame::clear() {
    m_feeding.clear();
    m_blocks.clear();
}
