/*
 * Works out, one pass at a time, how the agent's UDP port looks from outside, and publishes the
 * result as an address string in the global data. periodicUpdate() refreshes the host lists and
 * then takes one of two paths: discovery while m_address is empty, keep-alive once it is set. Both
 * send through the port given to start() and drain the replies queued there, choosing a handler by
 * message type. Each verdict on the NAT goes through setMegaPortAddress(), which fills m_address
 * and so switches the path; stop() empties it again.
 */
#include "CLIStun.h"

#include <algorithm>
#include <random>
#include <utility>

#include "CLIConfig.h"
#include "CLIGlobalData.h"
#include "CLIKeepalivePort.h"
#include "CLIMegaPort.h"
#include "DW.h"
#include "DWContainerDifference.h"
#include "DWJson.h"
#include "DWLog.h"
#include "DWMegaUtilsZuri.h"
#include "DWNet.h"
#include "DWStrUtils.h"
#include "DWStun.h"

#define CH DWLogCh::CLI_NAT

namespace {

std::string joined(const std::vector<std::string>& hosts) {
    std::string out;
    for (const std::string& host : hosts) out += (out.empty() ? "" : ", ") + host;
    return out;
}

void eraseAll(std::vector<std::string>& from, const std::vector<std::string>& gone) {
    for (const std::string& host : gone)
        from.erase(std::remove(from.begin(), from.end(), host), from.end());
}

// Appends hosts from the back of candidates until the list holds limit.
size_t topUp(std::vector<std::string>& list, std::vector<std::string>& candidates, size_t limit) {
    // A list already at or above the limit is left as it is, and 0 comes back. Hosts taken leave
    // candidates, so the next call cannot hand them out again.
    size_t taken = 0;
    while (list.size() < limit && !candidates.empty()) {
        list.push_back(std::move(candidates.back()));
        candidates.pop_back();
        ++taken;
    }
    return taken;
}

// Works on a copy that this function owns. A value that is not an array gives an empty list, and
// elements that are not strings are skipped.
std::vector<std::string> hostListOf(CLIGlobalData* globalData) {
    std::vector<std::string> hosts;
    std::unique_ptr<DWJsonData> value(globalData->getJsonClone(CLIGlobalData::stunHostList));
    const DWJsonArray* array = DWJsonCast<DWJsonArray>(value.get());
    if (!array) return hosts;
    for (const DWJsonData* element : *array) {
        const DWJsonString* text = DWJsonCast<DWJsonString>(element);
        if (text) hosts.push_back(text->getValue());
    }
    return hosts;
}

bool isLoopbackOrAny(const std::string& ip) {
    return ip == "0.0.0.0" || ip == "127.0.0.1";
}

}  // namespace

CLIStun::CLIStun(CLIGlobalData* globalData, CLIConfig* configuration, DWClock clock)
    : m_token(DWRandom()),
      m_globalData(globalData),
      m_config(configuration),
      m_clock(std::move(clock)) {
    // The configuration is in milliseconds and the timers in microseconds, so 500 becomes 500000.
    // The keep-alive time is only logged here; start() reads it again.
    const int64_t retry = m_config->calc64(CLIConfig::STUNRetryTimeoutMsec);
    const int64_t giveUp = m_config->calc64(CLIConfig::STUNGiveupTimeoutMsec);
    const int64_t keepAlive = m_config->calc64(CLIConfig::STUNKeepAliveTimeoutMsec);
    m_retryTimer = DWTimer(0, retry * 1000);
    m_giveUpTimer = DWTimer(0, giveUp * 1000);
    DW_LOG_TRACE(CH, "Zuri STUN initialized with: token '" + std::to_string(m_token) +
                         "', retry timeout " + std::to_string(retry) + " ms, give-up timeout " +
                         std::to_string(giveUp) + " ms, keep-alive timeout " +
                         std::to_string(keepAlive) + " ms");
}

CLIStun::~CLIStun() {
    if (m_keepAlivePort) stop();
}

bool CLIStun::start(CLIMegaPort* port) {
    DW_ASSERT(CH, m_keepAlivePort == NULL);
    DW_ASSERT(CH, port != NULL);
    const int64_t keepAlive = m_config->calc64(CLIConfig::STUNKeepAliveTimeoutMsec) * 1000;
    m_keepAlivePort = std::make_unique<CLIKeepalivePort>(keepAlive, m_clock);
    // After a failure m_port stays null, which makes periodicUpdate() return at once. The
    // keep-alive port object stays as well, so stop() has to run before start() can meet its first
    // assertion again.
    if (!m_keepAlivePort->isOpen()) {
        DW_LOG_WARN(CH, "Could not open STUN keep-alive port: not able to perform STUN.");
        return false;
    }
    m_port = port;
    m_keepAliveTimer.interval = keepAlive;
    return true;
}

// Forgets what was learned about the NAT but keeps the token and both host lists. Emptying
// m_address is what sends the next start() through discovery; the address in the global data is
// not touched.
void CLIStun::stop() {
    m_retryTimer.start = 0;
    m_giveUpTimer.start = 0;
    m_keepAliveTimer.start = 0;
    m_stunResponders.clear();
    m_stunResponses.clear();
    m_natChangedOnce = false;
    m_addressChanged = false;
    m_port = nullptr;
    m_address.clear();
    m_keepAliveHost.clear();
    m_keepAlivePort.reset();
}

bool CLIStun::periodicUpdate() {
    if (!m_port || !m_keepAlivePort) return false;
    const std::vector<std::string> hosts = hostListOf(m_globalData);
    m_keepAlivePort->update(hosts);
    updateHostListsFrom(hosts);
    // Set again only by setMegaPortAddress(), so the return value speaks for this pass alone.
    m_addressChanged = false;
    if (!m_address.empty())
        keepalivePass();
    else
        discoveryPass();
    return m_addressChanged;
}

void CLIStun::keepalivePass() {
    const int64_t period = m_keepAlivePort->getSafeKeepalivePeriod();
    m_globalData->setInt64(CLIGlobalData::natSafeKeepalivePeriodPeriod, period);
    m_keepAliveTimer.interval = period;
    const int64_t now = _now();
    const int64_t previous = m_keepAliveTimer.start;
    if (m_keepAliveTimer.checkAndRestart(now) && !m_mappingServers.empty()) {
        // The rotation comes first, so the front is the host asked last: [A, B, C] becomes [B, C,
        // A] and B is asked, then C next time. m_keepAliveHost records it because
        // processKeepAliveAndChangeNat() accepts an answer from that host alone.
        std::rotate(m_mappingServers.begin(), m_mappingServers.begin() + 1, m_mappingServers.end());
        m_keepAliveHost = m_mappingServers.front();
        DW_LOG_TRACE(CH, "Sending STUN keep-alive to '" + m_keepAliveHost + "', " +
                             std::to_string((now - previous) / 1000) +
                             " ms since the previous one");
        const std::string text = DWStun::MappingMessage(m_token, 0).serialize();
        m_port->send(m_keepAliveHost, text.data(), static_cast<int>(text.size()));
    }
    std::string text, sender;
    while (m_port->popStunMessage(text, sender)) {
        std::unique_ptr<DWStun::Message> message = DWStun::Message::createFromBuffer(text, sender);
        if (!message) continue;
        if (&message->getType() == &DWStun::MessageType::STUN_RESPONSE)
            processKeepAliveAndChangeNat(message.get(), sender);
        else if (&message->getType() == &DWStun::MessageType::CALLBACK)
            DW_LOG_INFO(CH, "Received CALLBACK from '" + sender +
                                "' but already picked address; ignoring.");
    }
}

void CLIStun::discoveryPass() {
    const std::string localAddress = m_port->getLocalAddress();
    if (!localAddress.empty()) {
        const int64_t now = _now();
        // Giving up is timed from the first pass that has a local address, not from start().
        if (m_giveUpTimer.start == 0) m_giveUpTimer.start = now;
        // Tested before the retry, so the pass that gives up sends no more requests. Replies still
        // queued are drained below and ignored, because m_address is set by then.
        if (m_giveUpTimer.isExpired(now)) {
            setRestrictedNat(localAddress);
        } else if (m_retryTimer.checkAndRestart(now)) {
            // Two unequal reports do not stay stored, since processMappingResponse() settles on
            // SYMMETRIC at once and clears them. Two stored reports therefore agree, and only the
            // question of filtering is left.
            if (m_stunResponses.size() < 2 || m_stunResponses[0] != m_stunResponses[1])
                sendMappingRequests();
            else
                sendFilteringRequests();
        }
    }
    std::string text, sender;
    while (m_port->popStunMessage(text, sender)) {
        std::unique_ptr<DWStun::Message> message = DWStun::Message::createFromBuffer(text, sender);
        if (!message) continue;
        if (&message->getType() == &DWStun::MessageType::STUN_RESPONSE)
            processMappingResponse(message.get(), sender);
        else if (&message->getType() == &DWStun::MessageType::CALLBACK)
            processFilteringResponse(message.get(), sender);
    }
}

// Changes as little as possible: hosts missing from the new list go, the others keep their role,
// and free places are filled at random. An empty list empties both, and then no requests go out.
void CLIStun::updateHostListsFrom(const std::vector<std::string>& newStunHostList) {
    const size_t n = newStunHostList.size();
    DW_CHECK(
        CH, (newStunHostList.size() == 0) || (newStunHostList.size() >= S_MIN_STUN_HOST_LIST_SIZE));
    std::vector<std::string> removals1, additions1;
    DWComputeAssocContainerDifference(m_mappingServers, newStunHostList, &removals1, &additions1);
    eraseAll(m_mappingServers, removals1);
    std::vector<std::string> removals2, candidates;
    // Compares with additions1, the new hosts without the mapping ones, rather than with the whole
    // list. This keeps the two lists disjoint: a callback from a host the port has already sent to
    // would not show that strangers can get in.
    DWComputeAssocContainerDifference(m_filteringServers, additions1, &removals2, &candidates);
    eraseAll(m_filteringServers, removals2);
    std::shuffle(candidates.begin(), candidates.end(), std::mt19937(DWRandom()));
    // Each role gets at most half of the hosts. Starting from empty lists, 5 hosts give 2 mapping,
    // 2 filtering and one spare; 8 hosts give 4 mapping, min(4, 3) = 3 filtering and one spare.
    const size_t mappingAdded =
        topUp(m_mappingServers, candidates, std::min(n / 2, S_MAX_MAPPING_SERVERS));
    const size_t filteringAdded =
        topUp(m_filteringServers, candidates, std::min(n / 2, S_MAX_FILTERING_SERVERS));
    if (mappingAdded || !removals1.empty())
        DW_LOG_TRACE(CH, "The Zuri STUN mapping host list has changed to: [" +
                             joined(m_mappingServers) + "]");
    if (filteringAdded || !removals2.empty())
        DW_LOG_TRACE(CH, "The Zuri STUN filtering host list has changed to: [" +
                             joined(m_filteringServers) + "]");
}

void CLIStun::sendMappingRequests() {
    const std::string text = DWStun::MappingMessage(m_token, 0).serialize();
    for (const std::string& host : m_mappingServers) {
        DW_LOG_INFO(CH, "Sending mapping STUN request to '" + host + "' with token #" +
                            std::to_string(m_token));
        m_port->send(host, text.data(), static_cast<int>(text.size()));
    }
}

// Needs a stored report, as m_stunResponses[0] is read without a test; discoveryPass() calls this
// only with two equal ones. Each filtering host is requested through every mapping host, so 3 and
// 4 hosts make 12 sends per retry.
void CLIStun::sendFilteringRequests() {
    for (const std::string& filtering : m_filteringServers) {
        const std::string text =
            DWStun::FilteringMessage(filtering, m_stunResponses[0], m_token).serialize();
        for (const std::string& mapping : m_mappingServers) {
            DW_LOG_INFO(CH, "Sending filtering STUN request to '" + mapping + "' for '" +
                                filtering + "' with token #" + std::to_string(m_token));
            m_port->send(mapping, text.data(), static_cast<int>(text.size()));
        }
    }
}

// Collects two reports from different hosts. If both name port 5000, they stay stored and a later
// retry sends filtering requests; 5000 and then 5001 gives SYMMETRIC with the second report at
// once.
void CLIStun::processMappingResponse(DWStun::Message* message, const std::string& sender) {
    DWStun::MappingResponse* response =
        DWStun::MappingResponse::castMessage(message, m_token, sender);
    if (!response) return;
    // Only a host that was asked may tell the address the agent publishes.
    if (std::find(m_mappingServers.begin(), m_mappingServers.end(), sender) ==
        m_mappingServers.end()) {
        DW_LOG_WARN(CH, "Received STUN_RESPONSE from '" + sender +
                            "', which is not a mapping host that was asked, ignoring.");
        return;
    }
    if (!m_address.empty()) {
        DW_LOG_TRACE(
            CH, "Already set address to '" + m_address + "', ignoring extraneous STUN_RESPONSE.");
        return;
    }
    if (m_stunResponses.size() >= 2) {
        DW_LOG_TRACE(CH, "Received extra STUN_RESPONSE from '" + sender +
                             "' but already received two, ignoring.");
        return;
    }
    // A repeat must not fill the second place: two answers from one host show a single
    // destination's mapping, and a symmetric NAT would pass for a cone.
    if (std::find(m_stunResponders.begin(), m_stunResponders.end(), sender) !=
        m_stunResponders.end()) {
        DW_LOG_TRACE(CH, "Received secondary STUN_RESPONSE from '" + sender + "', ignoring.");
        return;
    }
    const std::string mapped = response->getMessage().getHeader("To");
    DW_LOG_INFO(CH, "Received first STUN_RESPONSE from '" + sender + "' indicating NAT host '" +
                        mapped + "'");
    m_stunResponders.push_back(sender);
    m_stunResponses.push_back(mapped);
    // Only a stored report extends the wait; the ignored ones have returned above.
    m_giveUpTimer.start = _now();
    if (m_stunResponses.size() == 2 && m_stunResponses[0] != m_stunResponses[1])
        setMegaPortAddress(DWStun::UdpNatType::SYMMETRIC, m_stunResponses[1]);
}

void CLIStun::processFilteringResponse(DWStun::Message* message, const std::string& sender) {
    if (!m_address.empty()) {
        DW_LOG_INFO(CH,
                    "Already set address to '" + m_address + "', ignoring extraneous CALLBACK.");
    } else if (m_stunResponses.empty()) {
        DW_LOG_WARN(CH, "Haven't received any STUN responses but am getting a CALLBACK from '" +
                            sender + "', ignoring.");
    } else {
        if (!DWStun::FilteringResponse::castMessage(message, m_token, sender)) return;
        DW_CHECK(CH, m_stunResponses.size() == 2);
        const bool equal = DW_CHECK(
            CH, (m_stunResponses.size() >= 2) && (m_stunResponses[0] == m_stunResponses[1]));
        const std::string first = m_stunResponses[0];
        setMegaPortAddress(equal ? DWStun::UdpNatType::FULLSTATIC : DWStun::UdpNatType::FULLCONE,
                           first);
        DW_LOG_INFO(CH,
                    "Received CALLBACK from '" + sender + "', CONE address: '" + m_address + "'");
    }
    m_giveUpTimer.start = _now();
}

// Settles for what is known when no callback came in time. With two equal reports the ports
// decide: local 4500 seen as 4500 gives RSTRSTATIC, seen as 61000 gives RSTRCONE. With fewer than
// two, the mapping is unconfirmed and FW is published.
void CLIStun::setRestrictedNat(const std::string& localAddress) {
    DW_CHECK(CH, (m_stunResponses.size() != 2) || (m_stunResponses[0] == m_stunResponses[1]));
    DW_CHECK(CH, m_stunResponses.size() != 1);
    if (m_stunResponses.size() > 1) {
        const std::string first = m_stunResponses[0];
        setMegaPortAddress(DWGetPort(localAddress) == DWGetPort(first)
                               ? DWStun::UdpNatType::RSTRSTATIC
                               : DWStun::UdpNatType::RSTRCONE,
                           first);
    } else {
        setMegaPortAddress(DWStun::UdpNatType::FW, "0.0.0.0:0");
    }
    DW_LOG_INFO(CH, "Giving up on a better NAT, setting address '" + m_address + "'");
}

void CLIStun::setMegaPortAddress(const DWStun::UdpNatType& natType, const std::string& natHost) {
    DW_ASSERT(CH, m_port);
    DW_CHECK(CH, DWIsValidHost(natHost));
    std::string local = m_port->getLocalAddress();
    const std::string ip = m_globalData->getString(CLIGlobalData::ipAddress);
    // Peers cannot reach a loopback or unspecified address, so the IP from the global data
    // replaces it and the port is kept. If that IP is no better, the local string stays.
    if ((local.empty() || local.find("127.0.0.1") != std::string::npos ||
         local.find("0.0.0.0") != std::string::npos) &&
        !ip.empty() && !isLoopbackOrAny(ip))
        local = ip + ":" + std::to_string(DWGetPort(local));
    // DWMegaUtilsParseAddress() has to be able to read this layout, as
    // processKeepAliveAndChangeNat() gets the NAT type and address back out of m_address.
    const std::string tail =
        "(lan:udp:" + local + ";" + natType.toString() + ":udp:" + natHost + ")";
    const std::string address = m_globalData->getString(CLIGlobalData::guid) + tail;
    m_port->setExternalAddress(natHost);
    if (!m_address.empty())
        DW_LOG_INFO(CH, "Changing mega address from '" + m_address + "' to '" + tail + "'.");
    else
        DW_LOG_INFO(CH, "Setting first mega address to '" + tail + "'");
    m_address = address;
    m_globalData->setString(CLIGlobalData::megaAddress, address);
    // natHost may refer to an element of m_stunResponses, as in the symmetric case, so the lists
    // are cleared only after its last use.
    m_stunResponders.clear();
    m_stunResponses.clear();
    m_addressChanged = true;
}

// Each answer is compared with the published address. On a cone type with port 5000 published,
// 5001 and then 5000 changes nothing, while 5001 and then 5002 switches to SYMMETRIC with 5002.
// Two answers of 5001 in a row count as two changes as well.
void CLIStun::processKeepAliveAndChangeNat(DWStun::Message* message, const std::string& sender) {
    DWStun::MappingResponse* response =
        DWStun::MappingResponse::castMessage(message, m_token, sender);
    if (!response) return;
    // A late answer from the host asked before the last rotation ends here and leaves
    // m_natChangedOnce as it was.
    if (sender != m_keepAliveHost) {
        DW_LOG_WARN(CH, "Received STUN_RESPONSE from '" + sender + "' but asked '" +
                            m_keepAliveHost + "', ignoring.");
        return;
    }
    std::string outer, type, address, natType, natAddress;
    DWMegaUtilsParseAddress(m_address, outer, type, address, natType, natAddress);
    const std::string mapped = response->getMessage().getHeader("To");
    if (DWEqualsI(mapped, natAddress)) {
        DW_LOG_TRACE(CH, "NAT mapping has not changed from '" + natAddress + "'");
        m_natChangedOnce = false;
    } else if (natType == DWStun::UdpNatType::SYMMETRIC.getFullName()) {
        // A symmetric NAT maps each destination separately, so differing answers from rotating
        // hosts are normal. No branch here leaves this type.
        DW_LOG_INFO(CH, "NAT mapping has changed from '" + natAddress + "' to '" + mapped +
                            "' but '" + natType + "' so ignoring.");
    } else if (natType == DWStun::UdpNatType::FW.getFullName()) {
        DW_LOG_INFO(
            CH, "NAT mapping has changed once on '" + natType + "'; switching to '" + mapped + "'");
        setMegaPortAddress(DWStun::UdpNatType::RSTRCONE, mapped);
        // The switch itself counts as the first change: if the next answer differs from the
        // address just published, the type becomes SYMMETRIC, while a matching one clears the
        // flag.
        m_natChangedOnce = true;
    } else if (m_natChangedOnce) {
        DW_LOG_WARN(CH, "NAT mapping has changed twice on '" + natType + "'; switching to '" +
                            mapped + "'");
        setMegaPortAddress(DWStun::UdpNatType::SYMMETRIC, mapped);
        m_natChangedOnce = false;
    } else {
        DW_LOG_INFO(CH, "NAT mapping has changed once on '" + natType + "'; ignoring.");
        m_natChangedOnce = true;
    }
}
