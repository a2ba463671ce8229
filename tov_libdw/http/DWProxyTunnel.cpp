// The connector's tunnel negotiations: CONNECT without credentials, with Basic and with NTLM
// proxy authentication, and the SOCKS version 4 CONNECT exchange.
//
//   CONNECT h:443 HTTP/1.1\r\n host:h:443\r\n [proxy-authorization:<value>\r\n]
//   user-agent:<product>\r\n \r\n                         (names lower-case, in name order)
//
//   SOCKS 4 request:  04 01 <port, 2 bytes big-endian> <IPv4, 4 bytes network order> 00
//   SOCKS 4 reply:    00 <code: 5a granted, 5b rejected, 5c no identd, 5d identd mismatch> <6
//   bytes>
#include <cstring>
#include <memory>
#include <vector>

#include "DW.h"
#include "DWHttpAuthentication.h"
#include "DWHttpAuthenticationNtlmWin.h"
#include "DWHttpRequest.h"
#include "DWLog.h"
#include "DWNet.h"
#include "DWProxyConnector.h"
#include "DWStrUtils.h"
#include "DWUrlCredentialsManager.h"

#include <netinet/in.h>

// Opens a tunnel through a proxy by trading messages over one shared buffer, m_negotiationBuffer:
// formFirstMessage fills it, a sending state drains it, and a receiving state gathers and judges
// the reply in it. NTLM makes this round trip twice on the same socket, and m_authentication
// carries its context from the first message to the third. An accepted reply passes through
// tunnelEstablished, which starts TLS where a context is set, before the state becomes
// S_CONNECTED. A 407 ends the current socket but can change m_proxyType, so that the next socket
// starts with a better suited first message. Wherever a receiving step here reports
// NEGOTIATION_ERROR itself, it has already called negotiationFailed or switched the kind and
// reset.
#define CH DWLogCh::DW_PROXY_CONNECTOR

using AdvanceResult = DWProxyConnector::State::AdvanceResult;

// ----- messages ------------------------------------------------------------------------------

std::string DWProxyConnector::formTunnelRequest(const std::string& authorization) const {
    // The authorization argument is the complete header value, scheme word included, as the Basic
    // and NTLM callers build it. An empty string leaves the header out, which is how the tunnel
    // without credentials asks.
    DWHttpRequest request;
    DWHttpRequest::formRequestLine(request, DWHttpRequest::HttpMethod::CONNECT, m_destination,
                                   DWHttpRequest::HttpVersion::V1_1);
    request.setHeader(DWHttpRequest::Header::HOST.toString(), m_destination);
    if (!authorization.empty())
        request.setHeader(DWHttpRequest::Header::PROXY_AUTHORIZATION.toString(), authorization);
    request.setHeader(DWHttpRequest::Header::USER_AGENT.toString(), getTunnelUserAgent());
    return request.serializeHeaders();
}

// Leaves out untouched on failure. formFirstMessage relies on that: it ignores the return value
// and takes a still empty buffer as the sign that no request could be formed.
bool DWProxyConnector::formSocksConnectMsg(std::string& out, const std::string& host, int port) {
    // The request has only two bytes for the port, so a larger value would be cut silently: 65536
    // would go out as port 0.
    if (port <= 0 || port > 65535) {
        DW_LOG_INFO(CH, "Invalid port " + DWIntToString(port) + " for SOCKS proxy destination '" +
                            host + "'.");
        return false;
    }
    const uint32_t ip = DWNetDnsResolveHostToIp(host);
    if (ip == INADDR_NONE) {
        DW_LOG_INFO(CH, "Couldn't resolve IP for '" + host + "' for SOCKS proxy.");
        return false;
    }
    char message[9];
    message[0] = 4;
    message[1] = 1;
    // High byte first, whatever the byte order of the host: port 443 is 0x01bb and goes out as 01
    // bb, port 80 as 00 50.
    message[2] = static_cast<char>((port >> 8) & 0xff);
    message[3] = static_cast<char>(port & 0xff);
    std::memcpy(message + 4, &ip, 4);  // already in network order
    // Ends the user ID field, which is empty here, so the terminator follows the address directly.
    // The proxy reads up to this zero byte to find the end of the request.
    message[8] = 0;
    // The explicit length is needed because the message contains zero bytes; a plain C string
    // assignment would stop at the first of them.
    out.assign(message, sizeof(message));
    return true;
}

// Reads only the first two bytes but waits for the full 8-byte reply, so that a successful caller
// can remove the reply whole. Longer input is accepted, and the bytes after the eighth are left
// for the caller to deal with.
const DWProxyConnector::SocksResult& DWProxyConnector::handleSocksResponse(
    const std::string& bytes) {
    if (bytes.size() < 8) return SocksResult::INCOMPLETE;
    // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended where char is
    // signed: 0xff must become 255 and not 4294967295.
    const unsigned int first = static_cast<unsigned char>(bytes[0]);
    const unsigned int code = static_cast<unsigned char>(bytes[1]);
    if (first != 0) {
        DW_LOG_INFO(CH,
                    "Unexpected response from SOCKS proxy at first byte " + DWHexString(first, 1));
        return SocksResult::FAILED;
    }
    // The cases are the decimal forms of the reply codes, 90 being 0x5a and 93 being 0x5d. The
    // refusals differ only in what is logged; they all end in FAILED below.
    switch (code) {
        case 90:
            DW_LOG_INFO(CH, "Connected to SOCKS proxy, request granted");
            return SocksResult::SUCCESS;
        case 91:
            DW_LOG_INFO(CH, "Request to connect to SOCKS proxy rejected");
            break;
        case 92:
            DW_LOG_INFO(
                CH,
                "Request to connect to SOCKS proxy failed because client is not running identd "
                "(or not reachable from the server)");
            break;
        case 93:
            DW_LOG_INFO(
                CH,
                "Request to connect to SOCKS proxy failed because client's identd != ID string "
                "provided");
            break;
        default:
            DW_LOG_INFO(
                CH, "Unexpected response from SOCKS proxy at second byte " + DWHexString(code, 1));
            break;
    }
    return SocksResult::FAILED;
}

// The first message of the kind into the negotiation buffer; nothing when it cannot be formed.
bool DWProxyConnector::formFirstMessage(const State*& next) {
    // Kinds are compared by address, since each is a single static object. The buffer must be
    // empty on entry: the Basic, NTLM and SOCKS branches write to it only on success, so leftover
    // bytes would be taken for a formed message. A kind with no branch here leaves next unchanged.
    if (m_proxyType == &ProxyType::GENERIC_HTTP_TUNNEL) {
        m_negotiationBuffer = formTunnelRequest("");
        next = &S_GENERIC_HTTP_TUNNEL_SEND;
    } else if (m_proxyType == &ProxyType::HTTP_BASIC_AUTH_TUNNEL) {
        if (populateProxyCredentials())
            m_negotiationBuffer = formTunnelRequest(
                DWHttpAuthentication::basicAuthorizationValue(m_proxyUser, m_proxyPassword));
        // Set even when no credentials were available, so next alone doesn't mean there is
        // something to send; the return value decides that.
        next = &S_GENERIC_HTTP_AUTH_TUNNEL_SEND;
    } else if (m_proxyType == &ProxyType::HTTP_NTLM_AUTH_TUNNEL) {
        std::string value;
        if (formNtlmMessageType1(value)) m_negotiationBuffer = formTunnelRequest(value);
        next = &S_HTTP_NTLM_AUTH_TUNNEL_SEND_TYPE1;
    } else if (m_proxyType == &ProxyType::SOCKSV4_TUNNEL) {
        std::string host;
        int port = 0;
        if (DWSplitHost(m_destination, host, port))
            formSocksConnectMsg(m_negotiationBuffer, host, port);
        next = &S_SOCKS_TUNNEL_SEND;
    }
    return !m_negotiationBuffer.empty();
}

// ----- credentials ---------------------------------------------------------------------------

bool DWProxyConnector::populateProxyCredentials() {
    // Fills m_proxyUser and m_proxyPassword for the current entry, with m_connectionAddress as the
    // key. False means that no message can be formed now, either for good or because the user is
    // still being asked; m_credentialsPending tells the two apart.
    DW_LOG_INFO(CH, "Attempting to populate proxy credentials for proxy type '" +
                        m_proxyType->toString() + "' for connection address '" +
                        m_connectionAddress + "'");
    if (!m_credentialsManager || m_credentialsPending) return false;
    // After a wait the answer is read, never asked for again: a refusal gives the proxy up.
    if (m_credentialsAnswered) {
        // Cleared before the lookup so that the answer counts for one attempt only, whether or not
        // credentials were stored.
        m_credentialsAnswered = false;
        if (m_credentialsManager->get(m_connectionAddress, m_proxyUser, m_proxyPassword))
            return true;
        DW_LOG_INFO(CH, "No proxy credentials were given for connection address '" +
                            m_connectionAddress + "'");
        return false;
    }
    if (m_credentialsManager->getOrRequest(m_connectionAddress, m_proxyUser, m_proxyPassword))
        return true;
    // Becomes true only if the caller has opted into waiting and the manager really has a request
    // open for this entry. Otherwise the false below is a plain failure.
    m_credentialsPending =
        m_waitForCredentials && m_credentialsManager->isRequestPending(m_connectionAddress);
    return false;
}

// The strings are cleared only after requestNew has been called with them, so that a later attempt
// can't send the refused pair again. Without a manager they stay as they are. Any result other
// than FAIL counts as success.
bool DWRequestNewProxyCredentials(std::string& user, std::string& password,
                                  DWUrlCredentialsManager* credentialsManager,
                                  const std::string& key) {
    if (!credentialsManager) return false;
    const DWUrlCredentialsManager::RequestResult& result =
        credentialsManager->requestNew(key, user, password);
    user.clear();
    password.clear();
    return &result != &DWUrlCredentialsManager::RequestResult::FAIL;
}

// Picks the identity and forms the opening NTLM message. Stored credentials win over the logged-on
// user, who is chosen only while UNTRIED and while no request to the user is open. Once the choice
// is USING it holds for later attempts until a refusal changes it, and from REFUSED on only
// populateProxyCredentials supplies the identity.
bool DWProxyConnector::formNtlmMessageType1(std::string& value) {
    value.clear();
    // Locals, because this lookup only asks whether something is stored; m_proxyUser and
    // m_proxyPassword are filled by populateProxyCredentials.
    std::string storedUser, storedPassword;
    if (m_ntlmLoggedOnUser == LoggedOnUser::UNTRIED && !m_credentialsPending &&
        !(m_credentialsManager &&
          m_credentialsManager->get(m_connectionAddress, storedUser, storedPassword)) &&
        DWHttpAuthenticationNtlmWin::loggedOnUserAvailable()) {
        DW_LOG_INFO(CH, "Using the logged-on user's credentials for NTLM for connection address '" +
                            m_connectionAddress + "'");
        m_ntlmLoggedOnUser = LoggedOnUser::USING;
    }
    const bool loggedOnUser = m_ntlmLoggedOnUser == LoggedOnUser::USING;
    if (!loggedOnUser && !populateProxyCredentials()) return false;
    DWHttpAuthenticationNtlmWin* ntlm = DWHttpAuthenticationNtlmWin::create(m_destination);
    // Replaces the object of an earlier attempt, so each handshake starts with fresh context. The
    // new one must live until processProxyNtlmAuthMessageType2 has formed message 3 from it. A
    // null from create is stored too and makes this method return false.
    m_authentication.reset(ntlm);
    if (ntlm && loggedOnUser) ntlm->useLoggedOnUser();
    return ntlm && ntlm->formMessageType1(m_proxyUser, m_proxyPassword, value);
}

// Turns the proxy's challenge into the third NTLM message and queues it for the same socket. It
// changes no state when it returns false, so the caller has to call negotiationFailed.
bool DWProxyConnector::processProxyNtlmAuthMessageType2() {
    DWHttpAuthenticationNtlm* ntlm =
        dynamic_cast<DWHttpAuthenticationNtlm*>(m_authentication.get());
    if (!ntlm) {
        DW_LOG_WARN(CH, "Illegal state as NTLM authentication object is NULL during negotiation: " +
                            describe());
        return false;
    }
    std::string challenge;
    if (!ntlm->extractMessageType2FromResponse(m_response, challenge)) {
        DW_LOG_WARN(CH, "Could not extract NTLM type 2 message from response: " + describe());
        return false;
    }
    std::string value;
    if (!ntlm->formMessageType3(challenge, value)) {
        DW_LOG_WARN(CH, "Could not form NTLM type 3 message: " + describe());
        return false;
    }
    // Assignment, not appending: whatever was left of the proxy's reply is dropped, so that the
    // buffer holds the next request alone.
    m_negotiationBuffer = formTunnelRequest(value);
    setState(S_HTTP_NTLM_AUTH_TUNNEL_SEND_TYPE3);
    // The next reply has to be parsed from its beginning. tunnelCheckResponseCommon looks for a
    // 200 head only while the stored start line is empty, so a leftover reply would hide the
    // proxy's acceptance.
    m_response.reset();
    return true;
}

// True means that the status was 407 and has been dealt with, not that another attempt will
// succeed. The inner result can be ignored because that method has by then either reset the
// connector for a retry or called negotiationFailed.
bool DWProxyConnector::handleProxyAuthenticationRequired(bool requestNew) {
    if (m_response.getStatusCode() != 407) return false;
    handleProxyAuthenticationResponse(requestNew);
    return true;
}

// Decides how the entry is tried next after a 407. With requestNew false no credentials have been
// refused yet, so only the kind changes and the credentials are looked up when the next first
// message is formed. With requestNew true the ones just sent were refused, and new ones are
// requested before the kind is chosen.
bool DWProxyConnector::handleProxyAuthenticationResponse(bool requestNew) {
    std::vector<std::string> values;
    m_response.getHeaders().getHeaderValues(values,
                                            DWHttpResponse::Header::PROXY_AUTHENTICATE.toString());
    const std::unique_ptr<DWHttpAuthentication::Challenge> challenge =
        DWHttpAuthentication::parseStrongestChallengeFromHeaderValues(values);
    if (!challenge || !challenge->type) {
        DW_LOG_INFO(CH,
                    "Proxy challenge contained no supported authentication types: " + describe());
        negotiationFailed(false);
        return false;
    }
    const DWHttpAuthenticationType* scheme = challenge->type;
    if (requestNew && m_ntlmLoggedOnUser == LoggedOnUser::USING) {
        DW_LOG_INFO(CH, "The logged-on user's credentials were refused for connection address '" +
                            m_connectionAddress + "'");
        // Stops formNtlmMessageType1 from picking the logged-on user again, which would otherwise
        // repeat the same refusal on every new socket.
        m_ntlmLoggedOnUser = LoggedOnUser::REFUSED;
    }
    if (requestNew) {
        if (!DWRequestNewProxyCredentials(m_proxyUser, m_proxyPassword, m_credentialsManager,
                                          m_connectionAddress)) {
            // The user is asked on another thread: the next connection waits for the answer.
            if (!m_waitForCredentials || !m_credentialsManager ||
                !m_credentialsManager->isRequestPending(m_connectionAddress)) {
                negotiationFailed(false);
                return false;
            }
            // Not a failure: the code goes on to choose the kind, so the entry is ready once the
            // answer comes. Until the flag is cleared, populateProxyCredentials returns false
            // without asking the manager a second time.
            m_credentialsPending = true;
        } else {
            DW_LOG_INFO(CH, "Trying new credentials for proxy authentication type '" +
                                scheme->toString() + "', current proxy type '" +
                                m_proxyType->toString() + "', connection address '" +
                                m_connectionAddress + "'");
        }
    }
    if (scheme == &DWHttpAuthenticationType::BASIC) {
        // Also reached when the kind is Basic already; the retry then differs only in its
        // credentials.
        m_proxyType = &ProxyType::HTTP_BASIC_AUTH_TUNNEL;
        reset();
        return true;
    }
    if (scheme == &DWHttpAuthenticationType::NTLM) {
        // NTLM is negotiated only for tunnels that will carry TLS. Without a context the attempt
        // ends with fallback allowed, unlike the other failures in this method.
        if (m_sslContext) {
            DW_LOG_INFO(CH, "Switching to NTLM negotiation for connection address '" +
                                m_connectionAddress + "'");
            m_proxyType = &ProxyType::HTTP_NTLM_AUTH_TUNNEL;
            reset();
            return true;
        }
        DW_LOG_INFO(CH, "Not using SSL, so skipping NTLM tunneling for connection address '" +
                            m_connectionAddress + "'");
        negotiationFailed(true);
        return false;
    }
    DW_LOG_WARN(
        CH, "Somehow got unhandled authentication type " + scheme->toString() + ": " + describe());
    negotiationFailed(false);
    return false;
}

// ----- tunnel established --------------------------------------------------------------------

bool DWProxyConnector::tunnelEstablished(DWNetTcpSocket* socket) {
    if (m_sslContext) {
        // No TLS server speaks before our hello: bytes already here come from the proxy or the
        // path to it, and handing them on would pass them off as the server's protected answer.
        if (!m_negotiationBuffer.empty()) {
            DW_LOG_WARN(CH,
                        "Proxy sent " + DWUInt64ToString(m_negotiationBuffer.size()) +
                            " bytes before the TLS handshake, refusing the tunnel: " + describe());
            m_negotiationBuffer.clear();
            return false;
        }
        DW_LOG_INFO(CH, "Tunneling SSL through proxy: " + describe());
        // Without TLS the application would speak in the clear where it expects TLS: fail instead.
        if (!DWNetTcpSocketSetSsl(socket, m_sslContext, m_destination)) {
            DW_LOG_WARN(CH, "Could not start TLS through the proxy tunnel: " + describe());
            return false;
        }
    } else {
        DW_LOG_INFO(CH, "Tunneling connection through proxy: " + describe());
    }
    m_response.reset();
    return true;
}

// ----- sending states ------------------------------------------------------------------------

const AdvanceResult& DWProxyConnector::GenericHttpTunnelSendState::advance(
    DWProxyConnector& c, DWNetTcpSocket* socket) const {
    return proxySendAdvanceCommon(c, socket, S_GENERIC_HTTP_TUNNEL_RECEIVE);
}

const AdvanceResult& DWProxyConnector::GenericHttpAuthTunnelSendState::advance(
    DWProxyConnector& c, DWNetTcpSocket* socket) const {
    return proxySendAdvanceCommon(c, socket, S_GENERIC_HTTP_AUTH_TUNNEL_RECEIVE);
}

const AdvanceResult& DWProxyConnector::HttpNtlmAuthTunnelSendType1State::advance(
    DWProxyConnector& c, DWNetTcpSocket* socket) const {
    return proxySendAdvanceCommon(c, socket, S_HTTP_NTLM_AUTH_TUNNEL_RECEIVE_TYPE2);
}

const AdvanceResult& DWProxyConnector::HttpNtlmAuthTunnelSendType3State::advance(
    DWProxyConnector& c, DWNetTcpSocket* socket) const {
    // Shares the receiving state of the Basic tunnel, because after message 3 a 407 means the same
    // as there: the credentials were refused.
    return proxySendAdvanceCommon(c, socket, S_GENERIC_HTTP_AUTH_TUNNEL_RECEIVE);
}

const AdvanceResult& DWProxyConnector::SocksTunnelSendState::advance(DWProxyConnector& c,
                                                                     DWNetTcpSocket* socket) const {
    return proxySendAdvanceCommon(c, socket, S_SOCKS_TUNNEL_RECEIVE);
}

// ----- receiving states ----------------------------------------------------------------------

// A 2xx reply to CONNECT has no body, whatever its headers say: the bytes after its head are
// the tunnel's, so the head is judged before the reply parser could take them as a body.
bool DWProxyConnector::State::tunnelCheckResponseCommon(DWProxyConnector& c, DWNetTcpSocket* socket,
                                                        const AdvanceResult*& result) {
    // An empty start line means that the reply parser hasn't taken a head yet. Once it has, the
    // reply is known not to be a 200 and later calls only feed it more of the body.
    if (c.m_response.getHeaders().getStartLine().empty()) {
        DWData head;
        DWData::ParseState parse;
        const size_t headLength = DWData::deserialize(c.m_negotiationBuffer, head, true, &parse);
        // Zero stands for both an unfinished head and one over the size limit. Only parse.tooLarge
        // separates them, and without that check an endless head would be waited for indefinitely.
        if (headLength == 0) {
            if (parse.tooLarge) {
                DW_LOG_WARN(CH, "Proxy reply head too large: " + c.describe());
                c.negotiationFailed(false);
                result = &AdvanceResult::NEGOTIATION_ERROR;
                return true;
            }
            result = &AdvanceResult::NO_CHANGE_WANTS_READ;
            return true;
        }
        if (DWHttpResponse::getStatusCode(head.getStartLine()) == 200) {
            // Removes exactly the head, so that bytes behind it stay in the buffer: with a 60-byte
            // head and 65 bytes received, 5 remain for tunnelEstablished to judge.
            c.m_negotiationBuffer.erase(0, headLength);
            if (!c.tunnelEstablished(socket)) {
                c.negotiationFailed(false);
                result = &AdvanceResult::NEGOTIATION_ERROR;
                return true;
            }
            c.setState(S_CONNECTED);
            result = &AdvanceResult::ADVANCED;
            return true;
        }
    }
    size_t consumed = 0;
    // For any other status the head is still in the buffer, since the check above only looked at a
    // copy of it, so the parser sees the reply from its first byte.
    const bool ok = c.m_response.read(c.m_negotiationBuffer, consumed, true);
    // The parser keeps its own progress between calls. Bytes it has consumed must go, or they
    // would be fed to it again when the next part arrives.
    c.m_negotiationBuffer.erase(0, consumed);
    if (!ok) {
        DW_LOG_WARN(CH, "Could not parse the proxy's reply: " + c.describe());
        c.negotiationFailed(false);
        result = &AdvanceResult::NEGOTIATION_ERROR;
        return true;
    }
    if (!c.m_response.isComplete()) {
        result = &AdvanceResult::NO_CHANGE_WANTS_READ;
        return true;
    }
    const int status = c.m_response.getStatusCode();
    // Replies taken to mean that the proxy won't or can't serve this CONNECT, so negotiationFailed
    // is told that a fallback is allowed. Other statuses, 407 among them, return false with the
    // complete reply left in m_response for the calling state.
    if (status == 403 || status == 405 || status == 501 || status == 502) {
        DW_LOG_INFO(CH, "Proxy connection failed with response '" +
                            c.m_response.getHeaders().getStartLine() + "': " + c.describe());
        c.negotiationFailed(true);
        result = &AdvanceResult::NEGOTIATION_ERROR;
        return true;
    }
    return false;
}

const AdvanceResult& DWProxyConnector::State::httpTunnelReceive(DWProxyConnector& c,
                                                                DWNetTcpSocket* socket,
                                                                bool requestNew) {
    const AdvanceResult* result = nullptr;
    if (!proxyReceiveDataCommon(c, socket, result)) return *result;
    if (tunnelCheckResponseCommon(c, socket, result)) return *result;
    // An error is reported even when the switch to another kind worked, because this socket is
    // finished either way; the retry happens on the next one.
    if (c.handleProxyAuthenticationRequired(requestNew)) return AdvanceResult::NEGOTIATION_ERROR;
    DW_LOG_WARN(CH, "Unexpected proxy response '" + c.m_response.getHeaders().getStartLine() +
                        "': " + c.describe());
    c.negotiationFailed(false);
    return AdvanceResult::NEGOTIATION_ERROR;
}

const AdvanceResult& DWProxyConnector::GenericHttpTunnelReceiveState::advance(
    DWProxyConnector& c, DWNetTcpSocket* socket) const {
    // This request carried no credentials, so a 407 is a first demand for them and not a refusal.
    return httpTunnelReceive(c, socket, false);
}

const AdvanceResult& DWProxyConnector::GenericHttpAuthTunnelReceiveState::advance(
    DWProxyConnector& c, DWNetTcpSocket* socket) const {
    // Credentials have been sent by the time this state is entered, so a 407 means that they were
    // refused and new ones are needed.
    return httpTunnelReceive(c, socket, true);
}

const AdvanceResult& DWProxyConnector::HttpNtlmAuthTunnelReceiveType2State::advance(
    DWProxyConnector& c, DWNetTcpSocket* socket) const {
    const AdvanceResult* result = nullptr;
    if (!proxyReceiveDataCommon(c, socket, result)) return *result;
    if (tunnelCheckResponseCommon(c, socket, result)) return *result;
    // The 407 isn't passed to handleProxyAuthenticationRequired here, since at this step it is the
    // expected carrier of the challenge. Message 3 is already in the buffer on success, hence the
    // request to check again at once.
    if (c.processProxyNtlmAuthMessageType2()) return AdvanceResult::ADVANCED_CHECK_AGAIN;
    c.negotiationFailed(false);
    return AdvanceResult::NEGOTIATION_ERROR;
}

const AdvanceResult& DWProxyConnector::SocksTunnelReceiveState::advance(
    DWProxyConnector& c, DWNetTcpSocket* socket) const {
    const AdvanceResult* result = nullptr;
    if (!proxyReceiveDataCommon(c, socket, result)) return *result;
    const SocksResult& socks = handleSocksResponse(c.m_negotiationBuffer);
    // The partial reply stays in the buffer and later bytes are appended: 5 bytes followed by 3
    // make the 8 that can be judged.
    if (&socks == &SocksResult::INCOMPLETE) return AdvanceResult::NO_CHANGE_WANTS_READ;
    if (&socks == &SocksResult::SUCCESS) {
        // The reply has to go before tunnelEstablished runs, which with TLS treats any remaining
        // byte as a reason to refuse the tunnel.
        c.m_negotiationBuffer.erase(0, 8);
        if (!c.tunnelEstablished(socket)) {
            c.negotiationFailed(false);
            return AdvanceResult::NEGOTIATION_ERROR;
        }
        c.setState(S_CONNECTED);
        return AdvanceResult::ADVANCED;
    }
    DW_LOG_INFO(CH, "SOCKS negotiation failure: " + c.describe());
    c.negotiationFailed(false);
    return AdvanceResult::NEGOTIATION_ERROR;
}
