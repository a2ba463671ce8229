/*
 * Turns configured host entries into a set of address:port strings, in rounds, since repeated
 * lookups of a name may bring further addresses. updateConfig stores new settings, empties the set
 * and runs a round at once. resolve repeats the lookups until enough addresses are known or the
 * passes run out, and arms a timer if it is still short. Nothing here runs by itself: the owner
 * watches the timer and calls resolve again.
 */
#include "CLIIterativeHostResolver.h"

#include "DW.h"
#include "DWMegaUtils.h"
#include "DWNet.h"

namespace {

const DWLog::Channel& CH = DWLogCh::CLI_ONLINE_MANAGER;

template <class Items>
std::string joined(const Items& items) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}

}  // namespace

// An empty clock or resolver is replaced by a default. A timer interval of 0 means that no round
// is planned.
CLIIterativeHostResolver::CLIIterativeHostResolver(const DWClock& clock, NameResolver resolveName)
    : m_clock(clock ? clock : DWSystemClock()),
      m_resolveName(resolveName ? resolveName : DWNetDnsResolveNameToIpList),
      m_roundTimer(0, 0) {}

CLIIterativeHostResolver::~CLIIterativeHostResolver() = default;

bool CLIIterativeHostResolver::isRoundDue() const {
    return m_roundTimer.interval != 0 && m_roundTimer.isExpired(m_clock());
}

// INT64_MAX stands for no planned round. With the deadline 60 microseconds away the answer is 61,
// as the round is not yet due at exactly 60.
int64_t CLIIterativeHostResolver::usecUntilRoundDue() const {
    if (m_roundTimer.interval == 0) return INT64_MAX;
    if (isRoundDue()) return 0;
    // Expired only once past its deadline.
    return m_roundTimer.getRemainingUsec(m_clock()) + 1;
}

// An entry that does not split into name and port gives an empty list. A name with two addresses
// and port 443 gives two strings, both ending in :443.
std::vector<std::string> CLIIterativeHostResolver::_resolveEntry(const std::string& entry) {
    std::string name;
    int port = 0;
    std::vector<std::string> out;
    if (!DWSplitHost(entry, name, port)) return out;
    std::vector<uint32_t> ips;
    m_resolveName(name, &ips);
    for (uint32_t ip : ips) out.push_back(DWComposeHostPort(DWNetIpToString(ip), port));
    return out;
}

bool CLIIterativeHostResolver::updateConfig(const Set& hosts, int64_t timeBetweenResolutionsSec,
                                            uint32_t maxResolutionsPerRound,
                                            uint32_t nominalNumResolvedHosts) {
    // The same settings again leave the resolved set and the running timer untouched.
    if (hosts == m_configured && timeBetweenResolutionsSec == m_timeBetweenResolutionsSec &&
        maxResolutionsPerRound == m_maxResolutionsPerRound &&
        nominalNumResolvedHosts == m_nominalNumResolvedHosts)
        return false;
    m_timeBetweenResolutionsSec = timeBetweenResolutionsSec;
    m_maxResolutionsPerRound = maxResolutionsPerRound;
    m_nominalNumResolvedHosts = nominalNumResolvedHosts;
    m_configured = hosts;
    // A working copy that resolve shrinks; m_configured stays whole for the comparison above.
    m_toResolve = hosts;
    DW_LOG_INFO(CH,
                "New config: hostsToResolve [" + joined(hosts) +
                    "]; timeBetweenResolutionsSec = " + std::to_string(timeBetweenResolutionsSec) +
                    " sec; maxResolutionsPerRound = " + std::to_string(maxResolutionsPerRound) +
                    "; nominalNumResolvedHosts = " + std::to_string(nominalNumResolvedHosts) + ".");
    // Read before the clear. Below, resolve stands first in the ||, so the round runs whatever
    // this value is.
    const bool hadAny = !m_resolved.empty();
    m_resolved.clear();
    // An emptied set is a change even when this round finds nothing.
    return resolve() || hadAny;
}

bool CLIIterativeHostResolver::resolve() {
    DW_LOG_INFO(CH, "Resolving [" + joined(m_toResolve) + "].  Current resolved set: [" +
                        joined(m_resolved) + "].");
    const size_t before = m_resolved.size();
    const bool hadNames = !m_toResolve.empty();
    // The size is tested between passes, so one pass may overshoot the wanted number. With
    // m_maxResolutionsPerRound at 2, passes 0, 1 and 2 run before the break; at 0 there is one
    // pass.
    for (uint32_t pass = 0; m_resolved.size() < m_nominalNumResolvedHosts;) {
        std::vector<std::string> literal;
        for (const std::string& entry : m_toResolve) {
            const std::vector<std::string> results = _resolveEntry(entry);
            DW_LOG_INFO(CH, "Attempt " + std::to_string(pass) + ", source host '" + entry +
                                "'; results: [" + joined(results) + "].");
            if (results.size() == 1 && results.front() == entry) {
                DW_LOG_INFO(
                    CH, "Host '" + entry + "' already contains an IP.  Won't resolve it again.");
                literal.push_back(entry);
            }
            m_resolved.insert(results.begin(), results.end());
        }
        // Erased after the loop, because erasing an entry while walking the set would invalidate
        // the iterator in use. The addresses stay in m_resolved.
        for (const std::string& entry : literal) m_toResolve.erase(entry);
        if (++pass > m_maxResolutionsPerRound) break;
    }
    if (m_resolved.size() < m_nominalNumResolvedHosts && !m_toResolve.empty()) {
        DW_LOG_INFO(CH, "Still not enough hosts (want " +
                            std::to_string(m_nominalNumResolvedHosts) +
                            ").  Next round of resolutions in " +
                            std::to_string(m_timeBetweenResolutionsSec) + " sec.");
        // Seconds to microseconds, counted from the end of this round.
        m_roundTimer = DWTimer(m_clock(), m_timeBetweenResolutionsSec * 1000000);
    } else {
        DW_LOG_INFO(CH, "Got enough hosts (wanted " + std::to_string(m_nominalNumResolvedHosts) +
                            "), or all hosts were already IPs.");
        m_roundTimer.interval = 0;
    }
    if (m_resolved.empty() && hadNames)
        DW_LOG_WARN(CH, "Currently have no resolved hosts after resolve attempt.");
    DW_LOG_INFO(CH, "After resolution:  Current set to resolve: [" + joined(m_toResolve) +
                        "].  Current resolved set: [" + joined(m_resolved) + "].");
    // This method only adds to m_resolved, so an equal size means an unchanged set.
    return m_resolved.size() != before;
}
