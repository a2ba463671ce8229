// What the control-plane thread reports to the node: statistics, the engine's download status,
// a changed client.ini version, the accepted licence-agreement versions, and the resolver's view
// of the hosts a challenge names. Every report goes through "CLIOnlineManager_commandQueue" or
// sendMessageToCn, so it leaves only while connected.
#include <netinet/in.h>

#include <algorithm>
#include <string>
#include <vector>

#include "CLIConfig.h"
#include "CLIConstants.h"
#include "CLIControlPlaneConnection.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIOnlineManager.h"
#include "CLISharedData.h"
#include "DW.h"
#include "DWControlPlaneProtocol.h"
#include "DWData.h"
#include "DWJson.h"
#include "DWMegaUtilsZuri.h"
#include "DWNet.h"
#include "DWStrUtils.h"
#include "DWTime.h"

namespace {

const DWLog::Channel& CH = DWLogCh::CLI_ONLINE_MANAGER;
namespace P = DWControlPlaneProtocol;
using G = CLIGlobalData;

constexpr size_t S_EULA_VERSIONS_LIMIT = 4096;

std::string line(const char* name, int64_t value) {
    return std::string(name) + ":" + std::to_string(value) + "\r\n";
}

// What the resolver gave for one name over the runs.
struct DnsSeen {
    std::string raw, last;  // raw: ",<address>" per run
    int64_t minMsec = -1, maxMsec = -1, successes = 0;
};

void resolveOnce(const std::string& name, int64_t run, int64_t runs, DWTime::HiResTimer& timer,
                 DnsSeen& entry) {
    DW_LOG_TRACE(CH, "DNS resolver's details requested, resolving " + name + " (run " +
                         std::to_string(run) + " out of " + std::to_string(runs) + ")...");
    const int64_t start = timer.refTimeUsec();
    const uint32_t ip = DWNetDnsResolveHostToIp(name);
    const int64_t usec = timer.refTimeUsec() - start;
    DW_LOG_TRACE(CH, "DNS resolution of " + name + " took " + std::to_string(usec) + " usec.");
    const bool resolved = ip != INADDR_NONE;
    const std::string address = resolved ? DWNetIpToString(ip) : "0.0.0.0";
    const int64_t msec = usec / 1000;
    if (!resolved) {
        DW_LOG_WARN(CH, "Failed to get DNS server IP by resolving '" + name + "'.");
    } else {
        ++entry.successes;
        DW_LOG_INFO(CH, "'" + name + "' resolved to IP '" + address + "' in '" +
                            std::to_string(msec) + "' milliseconds.");
        entry.minMsec = entry.minMsec < 0 ? msec : std::min(entry.minMsec, msec);
        entry.maxMsec = std::max(entry.maxMsec, msec);
    }
    // Per name: different names have different addresses by nature.
    if (!entry.last.empty() && entry.last != address)
        DW_LOG_WARN(CH, "DNS resolution of " + name +
                            " resulted in receiving a different IP address of DNS "
                            "resolver: '" +
                            address + "' vs. '" + entry.last + "'.");
    entry.last = address;
    entry.raw += "," + address;
}

// The addresses of raw, each once, in the order first seen, comma-separated.
std::string distinctAddresses(const std::string& raw) {
    std::vector<std::string> parts, distinct;
    DWSplitList(parts, raw, ",", false, true);
    for (const std::string& part : parts)
        if (std::find(distinct.begin(), distinct.end(), part) == distinct.end())
            distinct.push_back(part);
    std::string list;
    for (const std::string& part : distinct) list += (list.empty() ? "" : ",") + part;
    return list;
}

}  // namespace

void CLIOnlineManager::_sendClientStats() {
    using C = P::CliCnClientStats;
    const int64_t files = _fileCollection ? static_cast<int64_t>(_fileCollection->size()) : 0;
    const int64_t downloaded = _globalData->calc64(G::lifetimeDownloadBytes);
    const int64_t ratio =
        _globalData->calc64(G::lifetimeUploadBytes) * 1000 / (downloaded < 2 ? 1 : downloaded);
    std::string outer, type, address, nat, natAddress;
    if (!DWMegaUtilsParseAddress(_globalData->getString(G::megaAddress), outer, type, address, nat,
                                 natAddress))
        nat = "unknown:udp";
    DW_LOG_INFO(CH, "Sending up CLI_CN_CLIENTSTATS message.");
    const std::string text =
        std::string(P::S_DWP) + C::S_METHOD + "\r\n" +
        line(C::S_MEMORY_USE, _globalData->calc64(G::memoryBytes)) +
        line(C::S_CPU_USE, _globalData->calc64(G::cpuCurrentPercent)) +
        line(C::S_MAX_MEMORY_USE, _globalData->calc64(G::maxMemoryBytes)) +
        line(C::S_MAX_CPU_USE, _globalData->calc64(G::cpuMaxPercent)) +
        line(C::S_NUM_ACTIVE_SHARES, _globalData->calc64(G::currentDwpSources)) +
        line(C::S_NUM_ACTIVE_DRIFTWING_SOURCES, _globalData->calc64(G::currentDriftwingSources)) +
        line(C::S_TOTAL_NUM_FILES, files) + C::S_NAT_TYPE + ":" + DWStrBeforeColon(nat) + "\r\n" +
        line(C::S_UL_DL_RATIO_X1000, ratio) + "\r\n";
    _sharedData->queuePushBack(CLISharedData::S_ONLINE_MANAGER_QUEUE, text);
    m_clientStatsTimer.interval = _configuration->calc64(CLIConfig::ClientStatPeriod) * 1000000;
}

void CLIOnlineManager::sendDlstatToCn(DWData& command) {
    // The engine always stamps its reports; one without is dropped rather than sent undated.
    if (!DW_CHECK(CH, command.hasHeader(CLIConstants::S_TIMESTAMP))) return;
    command.setStartLine(std::string(P::S_DWP) + P::CliCnDlStat::S_METHOD);
    const int64_t stamp = command.getInt64(CLIConstants::S_TIMESTAMP);
    command.removeHeader(CLIConstants::S_TIMESTAMP);
    const int64_t offsetMsec = (_clock() - stamp) / 1000;
    command.setInt64(P::CliCnDlStat::S_TIME_STAMP_OFFSET_MSEC, offsetMsec < 0 ? 0 : offsetMsec);
    const std::string text = command.serialize();
    sendMessageToCn(command, text);
    DW_LOG_INFO(DWLogCh::CLI_CN_INVALID_MSG,
                "sending out CLI_CN_MSG:[\n" + CLIControlPlaneConnection::textForLog(text) + "]");
}

void CLIOnlineManager::sendNewConfigToCnIfNeeded() {
    if (!_globalData->test(G::connectedToCn)) {
        DW_LOG_WARN(CH,
                    "isOnline() is false. This is a bug, but not crashing because we don't like "
                    "to crash clients.");
        return;
    }
    const std::string binId = _configuration->getString(CLIConfig::ClientBinId);
    const std::string version = _configuration->getString(CLIConfig::ComponentVersion);
    const std::string deployId = _configuration->getString(CLIConfig::DeployId);
    if (binId == m_clientBinId && version == m_componentVersion && deployId == m_deployId) return;
    const std::string values = "ClientBinId = [" + binId + "]; ComponentVersion = [" + version +
                               "]; DeployId = [" + deployId + "].";
    if (binId.empty() || version.empty() || deployId.empty()) {
        DW_LOG_WARN(CH, "client.ini contains a changed version component that is empty: " + values);
        return;
    }
    using U = P::CliCnConfigUpdate;
    DWData update(std::string(P::S_DWP) + U::S_METHOD);
    update.setHeader(U::S_CLIENT_BIN_ID, binId);
    update.setHeader(U::S_COMPONENT_VERSION, version);
    update.setHeader(U::S_DEPLOY_ID, deployId);
    DW_LOG_INFO(CH, "client.ini versions component(s) changing.  TO: " + values +
                        "  FROM: ClientBinId = [" + m_clientBinId + "]; ComponentVersion = [" +
                        m_componentVersion + "]; DeployId = [" + m_deployId + "].");
    m_clientBinId = binId;
    m_componentVersion = version;
    m_deployId = deployId;
    _sharedData->queuePushBack(CLISharedData::S_ONLINE_MANAGER_QUEUE, update.serialize());
}

void CLIOnlineManager::sendEulaStatus() {
    std::string versions;
    {
        DWAutoLock guard(*_globalData);
        const DWJsonObject* accepted =
            _globalData->contains(G::eulaVersions)
                ? _globalData->getData()->getObject(G::eulaVersions.getName())
                : nullptr;
        if (accepted) {
            bool first = true;
            for (const auto& member : *accepted) {
                if (first) {
                    versions = member.first;
                    first = false;
                } else if (versions.size() + member.first.size() < S_EULA_VERSIONS_LIMIT) {
                    versions += ";" + member.first;
                } else {
                    break;
                }
            }
        }
    }
    _sharedData->queuePushBack(CLISharedData::S_ONLINE_MANAGER_QUEUE,
                               std::string(P::S_DWP) + P::CliCnEulaStatus::S_METHOD + "\r\n" +
                                   P::CliCnEulaStatus::S_EULA_VERSIONS + ": " + versions +
                                   "\r\n\r\n");
}

// ----- DNS diagnostics -------------------------------------------------------------------------

void CLIOnlineManager::getDnsInfo(DWData& message, const std::vector<std::string>& names) {
    const int64_t runs = _configuration->calc64(CLIConfig::DnsInfoRuns);
    if (runs <= 0 || names.empty()) {
        DW_LOG_TRACE(CH, "No DNS resolver info requested or the feature is currently disabled.");
        return;
    }
    std::vector<DnsSeen> seen(names.size());
    DWTime::HiResTimer timer;
    for (int64_t run = 0; run < runs; ++run)
        for (size_t i = 0; i < names.size(); ++i) resolveOnce(names[i], run, runs, timer, seen[i]);
    std::vector<std::string> hosts, addresses, mins, maxs, counts;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string list = distinctAddresses(seen[i].raw);
        DW_LOG_TRACE(CH, "DNS resolution info: host='" + names[i] + "', ip='" + list +
                             "', min=" + std::to_string(seen[i].minMsec) +
                             ", max=" + std::to_string(seen[i].maxMsec) +
                             ", successful calls=" + std::to_string(seen[i].successes) + ".");
        hosts.push_back(names[i]);
        addresses.push_back(list);
        mins.push_back(std::to_string(seen[i].minMsec));
        maxs.push_back(std::to_string(seen[i].maxMsec));
        counts.push_back(std::to_string(seen[i].successes));
    }
    using C = P::CliCnChallenge;
    message.setHeaderList(C::S_DNS_HOST_NAME, hosts);
    message.setHeaderList(C::S_DNS, addresses);
    message.setHeaderList(C::S_DNS_TIME_MIN_MSEC, mins);
    message.setHeaderList(C::S_DNS_TIME_MAX_MSEC, maxs);
    message.setHeaderList(C::S_DNS_RESOLUTIONS, counts);
}
