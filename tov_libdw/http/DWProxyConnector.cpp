// The connector's list of entries, selection, state machine, sending and receiving. The tunnel
// negotiations themselves are in DWProxyTunnel.cpp.
#include "DWProxyConnector.h"

#include <algorithm>
#include <climits>

#include "DW.h"
#include "DWHttpAuthentication.h"
#include "DWLog.h"
#include "DWNet.h"
#include "DWNetPac.h"
#include "DWStrUtils.h"
#include "DWUrlCredentialsManager.h"

#define CH DWLogCh::DW_PROXY_CONNECTOR

namespace {
const char* const S_DIRECT = "DIRECT";
const char* const S_DEFAULT_TUNNEL_USER_AGENT = "Zorvan Skyloom Interface";

// The library's own evaluator, in place from the start.
bool evaluatePac(const std::string& pacUrl, const std::string& destinationUrl,
                 std::list<std::string>& list, int maximum) {
    return DWNet::retrievePacUrlList(pacUrl, destinationUrl, list,
                                     maximum > 0 ? static_cast<unsigned>(maximum) : 0u);
}

DWProxyConnector::PacLookup& pacLookup() {
    static DWProxyConnector::PacLookup lookup = &evaluatePac;
    return lookup;
}

std::string& tunnelUserAgent() {
    static std::string userAgent = S_DEFAULT_TUNNEL_USER_AGENT;
    return userAgent;
}
}  // namespace

const DWProxyConnector::ProxyType DWProxyConnector::ProxyType::UNKNOWN("Unknown");
const DWProxyConnector::ProxyType DWProxyConnector::ProxyType::NONE("None");
const DWProxyConnector::ProxyType DWProxyConnector::ProxyType::GENERIC_HTTP("Generic HTTP");
const DWProxyConnector::ProxyType DWProxyConnector::ProxyType::GENERIC_HTTP_TUNNEL(
    "Generic HTTP Tunnel");
const DWProxyConnector::ProxyType DWProxyConnector::ProxyType::HTTP_BASIC_AUTH_TUNNEL(
    "HTTP Basic Auth Tunnel");
const DWProxyConnector::ProxyType DWProxyConnector::ProxyType::HTTP_NTLM_AUTH_TUNNEL(
    "HTTP NTLM Auth Tunnel");
const DWProxyConnector::ProxyType DWProxyConnector::ProxyType::SOCKSV4_TUNNEL("SOCKSv4 Tunnel");

const DWProxyConnector::Result DWProxyConnector::Result::OK("Ok");
const DWProxyConnector::Result DWProxyConnector::Result::DISCONNECTED("Disconnected");
const DWProxyConnector::Result DWProxyConnector::Result::NEGOTIATION_ERROR("Negotiation Error");

const DWProxyConnector::SocksResult DWProxyConnector::SocksResult::SUCCESS("Success");
const DWProxyConnector::SocksResult DWProxyConnector::SocksResult::INCOMPLETE("Incomplete");
const DWProxyConnector::SocksResult DWProxyConnector::SocksResult::FAILED("Failed");

using AdvanceResult = DWProxyConnector::State::AdvanceResult;
const AdvanceResult AdvanceResult::DISCONNECTED("Disconnected");
const AdvanceResult AdvanceResult::NEGOTIATION_ERROR("Negotiation Error");
const AdvanceResult AdvanceResult::NO_CHANGE("No change");
const AdvanceResult AdvanceResult::NO_CHANGE_WANTS_READ("No change - Wants read");
const AdvanceResult AdvanceResult::NO_CHANGE_WANTS_WRITE("No change - Wants write");
const AdvanceResult AdvanceResult::ADVANCED("Advanced");
const AdvanceResult AdvanceResult::ADVANCED_CHECK_AGAIN("Advanced - Check again");

const DWProxyConnector::DisconnectedState DWProxyConnector::S_DISCONNECTED("Disconnected");
const DWProxyConnector::ConnectingState DWProxyConnector::S_CONNECTING("Connecting");
const DWProxyConnector::ConnectedState DWProxyConnector::S_CONNECTED("Connected");
const DWProxyConnector::GenericHttpTunnelSendState DWProxyConnector::S_GENERIC_HTTP_TUNNEL_SEND(
    "Generic HTTP tunnel - sending");
const DWProxyConnector::GenericHttpTunnelReceiveState
    DWProxyConnector::S_GENERIC_HTTP_TUNNEL_RECEIVE("Generic HTTP tunnel - receiving");
const DWProxyConnector::GenericHttpAuthTunnelSendState
    DWProxyConnector::S_GENERIC_HTTP_AUTH_TUNNEL_SEND(
        "Generic HTTP authentication tunnel - sending");
const DWProxyConnector::GenericHttpAuthTunnelReceiveState
    DWProxyConnector::S_GENERIC_HTTP_AUTH_TUNNEL_RECEIVE(
        "Generic HTTP authentication tunnel - receiving");
const DWProxyConnector::HttpNtlmAuthTunnelSendType1State
    DWProxyConnector::S_HTTP_NTLM_AUTH_TUNNEL_SEND_TYPE1(
        "HTTP NTLM authentication tunnel - sending message type 1");
const DWProxyConnector::HttpNtlmAuthTunnelReceiveType2State
    DWProxyConnector::S_HTTP_NTLM_AUTH_TUNNEL_RECEIVE_TYPE2(
        "HTTP NTLM authentication tunnel - receiving message type 2");
const DWProxyConnector::HttpNtlmAuthTunnelSendType3State
    DWProxyConnector::S_HTTP_NTLM_AUTH_TUNNEL_SEND_TYPE3(
        "HTTP NTLM authentication tunnel - sending message type 3");
const DWProxyConnector::SocksTunnelSendState DWProxyConnector::S_SOCKS_TUNNEL_SEND(
    "SOCKS tunnel - sending");
const DWProxyConnector::SocksTunnelReceiveState DWProxyConnector::S_SOCKS_TUNNEL_RECEIVE(
    "SOCKS tunnel - receiving");
const DWProxyConnector::AwaitingCredentialsState DWProxyConnector::S_AWAITING_CREDENTIALS(
    "Awaiting credentials");

DWProxyConnector::State::~State() = default;

void DWProxyConnector::setPacLookup(PacLookup lookup) {
    pacLookup() = lookup ? lookup : &evaluatePac;
}

void DWProxyConnector::setTunnelUserAgent(const std::string& userAgent) {
    tunnelUserAgent() = userAgent;
}

std::string DWProxyConnector::getTunnelUserAgent() {
    return tunnelUserAgent();
}

DWProxyConnector::DWProxyConnector(const std::string& proxyUrl, const std::string& destination,
                                   DWNetSslContext* sslContext,
                                   DWUrlCredentialsManager* credentialsManager,
                                   bool allowNonConnectFallback, bool alreadyConnected)
    : m_destination(destination),
      m_sslContext(sslContext),
      m_proxyType(&ProxyType::UNKNOWN),
      m_proxyUrl(proxyUrl),
      m_credentialsManager(credentialsManager),
      m_allowNonConnectFallback(allowNonConnectFallback),
      m_state(&S_DISCONNECTED) {
    std::string host;
    int port = 0;
    // A destination that does not split is kept as given: opening it fails with its own line.
    if (DWSplitHost(m_destination, host, port) && port == 0)
        m_destination = DWComposeHostPort(host, m_sslContext ? 443 : 80);
    populateConnectionList();
    if (alreadyConnected) {
        setState(S_CONNECTED);
        m_proxyType = &ProxyType::NONE;
    }
}

DWProxyConnector::~DWProxyConnector() = default;

// ----- list and selection --------------------------------------------------------------------

void DWProxyConnector::populateConnectionList() {
    m_listFromPac = false;
    if (!m_proxyUrl.empty() && DWIsHttpUrl(m_proxyUrl)) {
        m_listFromPac = true;
        const std::string url = std::string(m_sslContext ? "https://" : "http://") + m_destination;
        pacLookup()(m_proxyUrl, url, m_connectionList, m_maxPacResults);
        // The lookup promises the limit; a longer answer must not make the list grow.
        while (m_connectionList.size() > static_cast<size_t>(m_maxPacResults))
            m_connectionList.pop_back();
    } else if (!m_proxyUrl.empty()) {
        m_connectionList.push_back(m_proxyUrl);
    }
    if (m_connectionList.empty() || m_connectionList.back() != S_DIRECT)
        m_connectionList.push_back(S_DIRECT);
    reset();
}

bool DWProxyConnector::isHttpTunnelKind() const {
    return m_proxyType == &ProxyType::GENERIC_HTTP_TUNNEL ||
           m_proxyType == &ProxyType::HTTP_BASIC_AUTH_TUNNEL ||
           m_proxyType == &ProxyType::HTTP_NTLM_AUTH_TUNNEL;
}

// Each entry starts from its own kind: "$" is SOCKS, anything else the HTTP tunnel unless a kind
// was learnt for this very entry (a plain proxy, or the authentication it asked for). A kind
// learnt for another entry never carries over, so SOCKS is not spoken to an HTTP proxy.
void DWProxyConnector::selectConnectionAddress() {
    if (!m_connectionList.empty() && m_connectionList.front() != S_DIRECT) {
        const std::string& entry = m_connectionList.front();
        if (entry[0] == '$') {
            m_proxyType = &ProxyType::SOCKSV4_TUNNEL;
            m_connectionAddress = entry.substr(1);
        } else {
            m_connectionAddress = entry;
            const bool learnt = m_kindEntry == entry &&
                                (isHttpTunnelKind() || m_proxyType == &ProxyType::GENERIC_HTTP);
            if (!learnt) m_proxyType = &ProxyType::GENERIC_HTTP_TUNNEL;
        }
        m_kindEntry = entry;
    } else {
        m_connectionAddress = m_destination;
        m_proxyType = &ProxyType::NONE;
        m_kindEntry.clear();
    }
}

bool DWProxyConnector::usesProxy() const {
    return m_proxyType != &ProxyType::UNKNOWN && m_proxyType != &ProxyType::NONE;
}

const DWProxyType& DWProxyConnector::getExternalProxyType() const {
    const bool pac = m_listFromPac;
    if (m_proxyType == &ProxyType::NONE) return pac ? DWProxyType::DIRECT_PAC : DWProxyType::DIRECT;
    if (m_proxyType == &ProxyType::GENERIC_HTTP)
        return pac ? DWProxyType::HTTP_NON_CONNECT_PAC : DWProxyType::HTTP_NON_CONNECT;
    if (m_proxyType == &ProxyType::GENERIC_HTTP_TUNNEL)
        return pac ? DWProxyType::HTTP_CONNECT_PAC : DWProxyType::HTTP_CONNECT;
    if (m_proxyType == &ProxyType::HTTP_BASIC_AUTH_TUNNEL)
        return pac ? DWProxyType::HTTP_CONNECT_BASIC_AUTH_PAC
                   : DWProxyType::HTTP_CONNECT_BASIC_AUTH;
    if (m_proxyType == &ProxyType::HTTP_NTLM_AUTH_TUNNEL)
        return pac ? DWProxyType::HTTP_CONNECT_NTLM_AUTH_PAC : DWProxyType::HTTP_CONNECT_NTLM_AUTH;
    if (m_proxyType == &ProxyType::SOCKSV4_TUNNEL)
        return pac ? DWProxyType::SOCKSV4_PAC : DWProxyType::SOCKSV4;
    return DWProxyType::UNKNOWN;
}

std::string DWProxyConnector::describe() const {
    return "Destination address '" + m_destination + "', State '" + m_state->toString() +
           "', Proxy type '" + m_proxyType->toString() + "', External proxy type '" +
           getExternalProxyType().toString() + "', Connection address '" + m_connectionAddress +
           "'";
}

// ----- life cycle ----------------------------------------------------------------------------

void DWProxyConnector::setState(const State& state) {
    m_state = &state;
    if (m_state == &S_CONNECTED) DW_LOG_TRACE(CH, "Established connection to: " + describe());
}

void DWProxyConnector::reset() {
    setState(S_DISCONNECTED);
    m_connectionAddress.clear();
    m_response.reset();
    m_negotiationBuffer.clear();
    m_proxyPassword.clear();
    m_proxyUser.clear();
    m_authentication.reset();
}

DWNetTcpSocket* DWProxyConnector::openSocket() {
    reset();
    // Every failed open drops one entry, so this ends once the list is used up.
    for (;;) {
        selectConnectionAddress();
        const bool direct = m_proxyType == &ProxyType::NONE;
        DW_LOG_INFO(CH, std::string("Opening ") + (direct ? "direct" : "proxy") +
                            " connection to: " + describe());
        DWNetTcpSocket* socket =
            DWNetTcpSocketOpen(direct ? m_sslContext : nullptr, m_connectionAddress);
        if (socket) {
            setState(S_CONNECTING);
            return socket;
        }
        negotiationFailed(false);
        if (m_connectionList.empty()) return nullptr;
    }
}

bool DWProxyConnector::skipConnectionAddress() {
    bool skipped = false;
    if (!m_connectionList.empty()) {
        DW_LOG_INFO(CH, "Skipping connection address: " + describe());
        m_connectionList.pop_front();
        skipped = true;
        m_credentialsPending = false;
        m_credentialsAnswered = false;
        m_ntlmLoggedOnUser = LoggedOnUser::UNTRIED;
    } else {
        DW_LOG_INFO(CH, "Could not skip connection address, as connection list is empty");
    }
    reset();
    return skipped;
}

void DWProxyConnector::negotiationFailed(bool allowFallback) {
    const ProxyType* old = m_proxyType;
    if (allowFallback && m_allowNonConnectFallback && !m_sslContext && isHttpTunnelKind())
        m_proxyType = &ProxyType::GENERIC_HTTP;
    const std::string address = m_connectionAddress;
    if (m_proxyType != old) {
        DW_LOG_INFO(CH, "Connection to '" + address + "' type '" + old->toString() +
                            "' failed, switching to '" + m_proxyType->toString() + "'");
        reset();
        return;
    }
    DW_LOG_INFO(CH, "Connection to '" + address + "' type '" + old->toString() +
                        "' failed, clearing connection");
    if (!skipConnectionAddress())
        DW_LOG_WARN(CH, "Connection list is somehow empty when skipping connection to '" + address +
                            "' due to failure");
}

// ----- driving -------------------------------------------------------------------------------

bool DWProxyConnector::advanceConnection(DWNetTcpSocket* socket, const Result*& result) {
    if (!socket) {
        DW_LOG_INFO(CH, "Socket is NULL");
        result = &Result::DISCONNECTED;
        return false;
    }
    const AdvanceResult* advance = nullptr;
    // "Check again" comes at most once per step of a negotiation; the bound is only a guard.
    for (int round = 0; round < 16; ++round) {
        advance = &m_state->advance(*this, socket);
        if (advance != &AdvanceResult::ADVANCED_CHECK_AGAIN) break;
    }
    if (advance == &AdvanceResult::DISCONNECTED) {
        reset();
        result = &Result::DISCONNECTED;
        return false;
    }
    if (advance == &AdvanceResult::NEGOTIATION_ERROR) {
        result = &Result::NEGOTIATION_ERROR;
        return false;
    }
    result = &Result::OK;
    return m_state == &S_CONNECTED;
}

const DWProxyConnector::Result& DWProxyConnector::send(DWNetTcpSocket* socket, std::string& buffer,
                                                       int& sent) {
    sent = 0;
    const Result* result = nullptr;
    if (!advanceConnection(socket, result)) return *result;
    const int length =
        buffer.size() > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(buffer.size());
    const int count = length > 0 ? DWNetTcpSocketSend(socket, buffer.data(), length) : 0;
    if (count <= 0 && !DWNetTcpSocketIsAlive(socket)) {
        reset();
        return Result::DISCONNECTED;
    }
    if (count > 0) {
        sent = count;
        buffer.erase(0, static_cast<size_t>(count));
    }
    return Result::OK;
}

const DWProxyConnector::Result& DWProxyConnector::receive(DWNetTcpSocket* socket, std::string& out,
                                                          int bytesMax, int& received) {
    DW_ASSERT(CH, bytesMax >= 0);
    received = 0;
    const Result* result = nullptr;
    if (!advanceConnection(socket, result)) return *result;
    if (!m_negotiationBuffer.empty()) {
        // Bytes the proxy sent right after its reply belong to the application.
        const size_t n = std::min(static_cast<size_t>(bytesMax), m_negotiationBuffer.size());
        out.append(m_negotiationBuffer, 0, n);
        m_negotiationBuffer.erase(0, n);
        received = static_cast<int>(n);
        if (received == bytesMax) return Result::OK;
        bytesMax -= received;
    }
    const int count = DWNetTcpSocketRecvAppend(socket, out, bytesMax);
    if (count > 0) received += count;
    if (received != 0 || DWNetTcpSocketIsAlive(socket)) return Result::OK;
    reset();
    return Result::DISCONNECTED;
}

void DWProxyConnector::getWantedEvents(bool& wantsWrite, bool& wantsRead) const {
    const State* s = m_state;
    const bool connecting = s == &S_CONNECTING;
    wantsWrite = connecting || s == &S_GENERIC_HTTP_TUNNEL_SEND ||
                 s == &S_GENERIC_HTTP_AUTH_TUNNEL_SEND ||
                 s == &S_HTTP_NTLM_AUTH_TUNNEL_SEND_TYPE1 ||
                 s == &S_HTTP_NTLM_AUTH_TUNNEL_SEND_TYPE3 || s == &S_SOCKS_TUNNEL_SEND;
    wantsRead = connecting || s == &S_GENERIC_HTTP_TUNNEL_RECEIVE ||
                s == &S_GENERIC_HTTP_AUTH_TUNNEL_RECEIVE ||
                s == &S_HTTP_NTLM_AUTH_TUNNEL_RECEIVE_TYPE2 || s == &S_SOCKS_TUNNEL_RECEIVE;
}

// ----- states without negotiation ----------------------------------------------------------

const AdvanceResult& DWProxyConnector::DisconnectedState::advance(DWProxyConnector& connector,
                                                                  DWNetTcpSocket* socket) const {
    (void)connector;
    (void)socket;
    DW_LOG_INFO(CH, "State is " + toString() + " and cannot be advanced");
    return AdvanceResult::DISCONNECTED;
}

const AdvanceResult& DWProxyConnector::ConnectedState::advance(DWProxyConnector& connector,
                                                               DWNetTcpSocket* socket) const {
    (void)connector;
    (void)socket;
    return AdvanceResult::NO_CHANGE;
}

const AdvanceResult& DWProxyConnector::ConnectingState::advance(DWProxyConnector& c,
                                                                DWNetTcpSocket* socket) const {
    int want = 0;
    if (!DWNetTcpSocketIsAlive(socket) || !DWNetTcpSocketOpenContinue(socket, &want)) {
        c.negotiationFailed(false);
        return AdvanceResult::NEGOTIATION_ERROR;
    }
    if (want == 1) return AdvanceResult::NO_CHANGE_WANTS_READ;
    if (want == 2) return AdvanceResult::NO_CHANGE_WANTS_WRITE;
    if (want != 0) return AdvanceResult::NO_CHANGE;
    if (!c.isHttpTunnelKind() && c.m_proxyType != &ProxyType::SOCKSV4_TUNNEL) {
        c.setState(S_CONNECTED);
        return AdvanceResult::ADVANCED;
    }
    c.m_negotiationBuffer.clear();
    const State* next = nullptr;
    c.formFirstMessage(next);
    if (c.m_credentialsPending) {
        c.m_negotiationBuffer.clear();
        DW_LOG_INFO(CH, "Waiting for the proxy credentials asked for: " + c.describe());
        c.setState(S_AWAITING_CREDENTIALS);
        return AdvanceResult::NO_CHANGE;
    }
    if (!c.m_negotiationBuffer.empty() && next) {
        c.setState(*next);
        return AdvanceResult::ADVANCED_CHECK_AGAIN;
    }
    DW_LOG_INFO(CH, "Could not form tunnel negotiation message to: " + c.describe());
    c.negotiationFailed(false);
    return AdvanceResult::NEGOTIATION_ERROR;
}

// The socket stays as it is, unused: the answer is tried on a fresh one, since the proxy may
// well have closed this one while the user thought.
const AdvanceResult& DWProxyConnector::AwaitingCredentialsState::advance(
    DWProxyConnector& c, DWNetTcpSocket* socket) const {
    (void)socket;
    if (c.m_credentialsManager && c.m_credentialsManager->isRequestPending(c.m_connectionAddress))
        return AdvanceResult::NO_CHANGE;
    DW_LOG_INFO(CH, "Proxy credentials request answered, connecting again: " + c.describe());
    c.m_credentialsPending = false;
    c.m_credentialsAnswered = true;
    c.reset();
    return AdvanceResult::NEGOTIATION_ERROR;
}

// ----- steps shared by the negotiating states ----------------------------------------------

const AdvanceResult& DWProxyConnector::State::proxySendAdvanceCommon(DWProxyConnector& c,
                                                                     DWNetTcpSocket* socket,
                                                                     const State& next) {
    if (!c.m_negotiationBuffer.empty()) {
        DWNetTcpSocketSendString(socket, c.m_negotiationBuffer);
        if (!DWNetTcpSocketIsAlive(socket)) {
            DW_LOG_INFO(CH, "Proxy connection died: " + c.describe());
            c.negotiationFailed(false);
            return AdvanceResult::NEGOTIATION_ERROR;
        }
    } else {
        DW_LOG_WARN(CH, "Nothing to send");
    }
    if (!c.m_negotiationBuffer.empty()) return AdvanceResult::NO_CHANGE_WANTS_WRITE;
    c.setState(next);
    return AdvanceResult::ADVANCED;
}

bool DWProxyConnector::State::proxyReceiveDataCommon(DWProxyConnector& c, DWNetTcpSocket* socket,
                                                     const AdvanceResult*& result) {
    if (DWNetTcpSocketRecvAppend(socket, c.m_negotiationBuffer, S_MAX_NEGOTIATION_RECV) > 0)
        return true;
    if (DWNetTcpSocketIsAlive(socket)) {
        result = &AdvanceResult::NO_CHANGE_WANTS_READ;
        return false;
    }
    DW_LOG_INFO(CH, "Proxy connection died: " + c.describe());
    c.negotiationFailed(true);
    result = &AdvanceResult::NEGOTIATION_ERROR;
    return false;
}
