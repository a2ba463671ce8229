// CLIIterativeHostResolver: turns the configured STUN hosts ("name:port") into resolved
// addresses ("a.b.c.d:port") and keeps resolving in rounds, one every timeBetweenResolutionsSec,
// until the nominal number of distinct addresses is known or only literal addresses are left.
// Names that do not resolve stay in the set to resolve; literal addresses leave it at once.
// Used by the control-plane thread alone.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "DWClock.h"
#include "DWTime.h"

class CLIIterativeHostResolver {
public:
    using Set = std::unordered_set<std::string>;
    // resolveName: a name's IPv4 addresses (null: DWNetDnsResolveNameToIpList); for tests.
    using NameResolver = void (*)(const std::string& name, std::vector<uint32_t>* results);

    explicit CLIIterativeHostResolver(const DWClock& clock = DWSystemClock(),
                                      NameResolver resolveName = nullptr);
    virtual ~CLIIterativeHostResolver();
    CLIIterativeHostResolver(const CLIIterativeHostResolver&) = delete;
    CLIIterativeHostResolver& operator=(const CLIIterativeHostResolver&) = delete;

    // Applies a configuration; a change starts over with an empty resolved set and runs a round.
    // True when the resolved set changed.
    bool updateConfig(const Set& hosts, int64_t timeBetweenResolutionsSec,
                      uint32_t maxResolutionsPerRound, uint32_t nominalNumResolvedHosts);
    // One round of passes; true when the number of resolved addresses changed.
    bool resolve();
    // A further round is due.
    bool isRoundDue() const;
    // Microseconds until isRoundDue holds (0 when it does), INT64_MAX without a round timer.
    int64_t usecUntilRoundDue() const;

    const Set& getResolved() const { return m_resolved; }
    size_t size() const { return m_resolved.size(); }
    const Set& getToResolve() const { return m_toResolve; }

private:
    std::vector<std::string> _resolveEntry(const std::string& entry);

    DWClock m_clock;
    NameResolver m_resolveName;
    Set m_resolved;
    Set m_configured;
    Set m_toResolve;
    DWTimer m_roundTimer;
    int64_t m_timeBetweenResolutionsSec = 0;
    uint32_t m_maxResolutionsPerRound = 0;
    uint32_t m_nominalNumResolvedHosts = 0;
};
