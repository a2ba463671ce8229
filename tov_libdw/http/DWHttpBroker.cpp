// The broker's object and request flow: starting an exchange (new connection or reuse), opening
// and preparing connections, the update loop, waits, the inactivity timer and proxy credentials.
// The state objects and the steps they share are in DWHttpBrokerStates.cpp.
#include "DWHttpBroker.h"

#include <list>
#include <vector>

#include "DW.h"
#include "DWHttpAuthentication.h"
#include "DWHttpAuthenticationNtlmWin.h"
#include "DWHttpRequest.h"
#include "DWLog.h"
#include "DWNet.h"
#include "DWNetSSL.h"
#include "DWProxyConnector.h"
#include "DWStrUtils.h"
#include "DWUrlCredentialsManager.h"

#define CH DWLogCh::DW_HTTP_BROKER

// The three results are told apart by address in sendExisting, so they are returned by reference
// and must stay single objects; a copy with the same name would match none of them.
const DWHttpBroker::SendResult DWHttpBroker::SendResult::S_ERROR("Error");
const DWHttpBroker::SendResult DWHttpBroker::SendResult::S_RETRY_NEXT("Retry next");
const DWHttpBroker::SendResult DWHttpBroker::SendResult::S_SUCCESS("Success");

// The credentials manager is borrowed: the broker never deletes it, also hands it to each
// connector, and accepts null, in which case the proxy credential methods return false. The event
// set is opened once here and serves every later connection, since no reset closes it.
DWHttpBroker::DWHttpBroker(DWUrlCredentialsManager* credentialsManager, bool followRedirects,
                           const std::string& certificateFile, bool checkCertificateAltNames,
                           bool useExtraRootCertificates, bool logFirstBytes)
    : m_state(&S_DISCONNECTED),
      m_eventSet(DWNetEventSetOpen()),
      m_socketTimer(0, S_DEFAULT_SOCKET_TIMER_USEC),
      m_certificateFile(certificateFile),
      m_credentialsManager(credentialsManager),
      m_followRedirects(followRedirects),
      m_logFirstBytes(logFirstBytes),
      m_proxyType(&DWProxyType::UNKNOWN),
      m_useExtraRootCertificates(useExtraRootCertificates),
      m_checkCertificateAltNames(checkCertificateAltNames) {}

DWHttpBroker::~DWHttpBroker() {
    // The connection leaves the event set before the members go (the TLS context, then the set).
    reset();
}

// Host matching is on whatever the arguments say; the two options only add bits to it.
int DWHttpBroker::sslContextFlags(bool checkCertificateAltNames, bool useExtraRootCertificates) {
    int flags = DW_NET_SSL_MATCH_HOST;
    if (useExtraRootCertificates) flags |= DW_NET_SSL_EXTRA_ROOTS;
    if (checkCertificateAltNames) flags |= DW_NET_SSL_CHECK_SAN;
    return flags;
}

// ----- starting an exchange ------------------------------------------------------------------

bool DWHttpBroker::send(const std::string& url, const std::string& proxyUrl,
                        std::unique_ptr<DWHttpRequest> request) {
    // Clears m_schemeAndHost, m_proxyUrl and m_request before the arguments are read. So url and
    // proxyUrl must not refer to the broker's own strings (the reference from getSchemeAndHost,
    // for example), and the new request is held by the parameter until establishRequest stores it.
    reset();
    m_schemeAndHost = DWNet::extractSchemeAndHost(url);
    m_proxyUrl = proxyUrl;
    establishRequest(std::move(request));
    return sendNew();
}

// Reuse needs the same scheme and host, an identical proxy setting and a connection that
// isReusable accepts. On that path the socket, connector and proxy authentication type stay, and
// only the per-request state is renewed.
bool DWHttpBroker::sendTryReuse(std::unique_ptr<DWHttpRequest> request, const std::string& url,
                                const std::string& proxyUrl, bool allowNew, bool& createdNew) {
    DW_ASSERT(CH, request != NULL);
    createdNew = false;
    if (DWNet::extractSchemeAndHost(url) == m_schemeAndHost && proxyUrl == m_proxyUrl &&
        isReusable()) {
        // Must come before prepareToSend, which fills m_outgoing, the authorization value and the
        // timer start that this call clears. It also drops the previous response, so a pointer
        // from getResponse then shows an emptied object.
        resetRequestState();
        establishRequest(std::move(request));
        // Redirects are counted per exchange, not over the connection's life.
        m_redirectCount = 0;
        // Only the message is prepared here; nothing is written until update runs the Send state.
        if (prepareToSend()) {
            m_state = &S_SEND;
            return true;
        }
        DW_LOG_INFO(CH,
                    "Trying to reuse connection, but failed, so trying new connection for URL '" +
                        DWHttpRequest::maskUrlForLog(url) + "'");
        // The caller's request goes on below; it must survive the reset of send.
        request = std::move(m_request);
    }
    if (allowNew) {
        DW_LOG_TRACE(CH, "Could not reuse connection to URL '" + DWHttpRequest::maskUrlForLog(url) +
                             "', proxy URL '" + DWHttpRequest::maskUrlForLog(proxyUrl) +
                             "', so creating new");
        // Set before send is called, so it is true even when opening the new connection fails.
        createdNew = true;
        return send(url, proxyUrl, std::move(request));
    }
    DW_LOG_WARN(CH, "Attempt to reuse connection to URL '" + DWHttpRequest::maskUrlForLog(url) +
                        "', proxy URL '" + DWHttpRequest::maskUrlForLog(proxyUrl) +
                        "' failed and not allowed to create new connection, so deleting request");
    // The request was not taken over or was moved back above, so it dies with the parameter on
    // return. The Error state also makes isReusable false for later calls, and only an exchange on
    // a new connection leads out of it.
    m_state = &S_ERROR;
    return false;
}

void DWHttpBroker::establishRequest(std::unique_ptr<DWHttpRequest> request) {
    DW_ASSERT(CH, request != NULL);
    m_request = std::move(request);
}

// Builds the connector for m_schemeAndHost and opens the first connection. Besides send, update
// calls it after a restart of the connector, so it relies on m_request, m_proxyUrl and
// m_schemeAndHost being set and on the old connector being gone. Each failure leaves the state at
// Error.
bool DWHttpBroker::sendNew() {
    DW_ASSERT(CH, m_connector == NULL);
    std::string destination;
    DWNetSslContext* context = nullptr;
    if (DWNetIsValidUrl(m_schemeAndHost)) {
        if (DWStartsWithI(m_schemeAndHost, "http://")) {
            // Drops the 7 characters of the scheme prefix; the https branch drops 8. What remains
            // is the destination given to the connector. A URL that is invalid or has another
            // scheme leaves it empty and is refused below.
            destination = m_schemeAndHost.substr(7);
        } else if (DWStartsWithI(m_schemeAndHost, "https://")) {
            destination = m_schemeAndHost.substr(8);
            // The context outlives all resets, so later https exchanges and redirects of this
            // broker share it. Changing the certificate members after the first https exchange
            // would therefore have no effect.
            if (!m_sslContext) {
                DW_LOG_INFO(
                    CH, "Using HTTPS and no SSL context specified, so creating default context");
                m_sslContext.reset(DWNetSslCreateContext(
                    m_certificateFile, "",
                    sslContextFlags(m_checkCertificateAltNames, m_useExtraRootCertificates), ""));
                if (!m_sslContext) {
                    DW_LOG_WARN(CH, "Could not create necessary SSL context for URL '" +
                                        m_schemeAndHost + "'");
                    m_state = &S_ERROR;
                    return false;
                }
            }
            context = m_sslContext.get();
        }
    }
    if (destination.empty()) {
        DW_LOG_WARN(CH, "Invalid URL '" + m_schemeAndHost + "'");
        m_state = &S_ERROR;
        return false;
    }
    // For http the context is still null here, which is how the connector is given a destination
    // without TLS. The pointer is borrowed from m_sslContext, which no reset releases.
    m_connector = std::make_unique<DWProxyConnector>(
        m_proxyUrl, destination, context, m_credentialsManager, m_allowNonConnectFallback, false);
    return sendExisting(true);
}

// Tries connection addresses until one attempt is ready to send or fails for good. With false the
// authentication type chosen after a 407 is kept for the first attempt, which is what a reconnect
// to the same proxy needs. True forgets it.
bool DWHttpBroker::sendExisting(bool dropAuthenticationType) {
    DW_ASSERT(CH, m_connector != NULL);
    // Every "Retry next" drops one connection address, so the list runs out.
    for (;;) {
        const SendResult& sendResult = sendExistingHelper(dropAuthenticationType);
        if (&sendResult == &SendResult::S_SUCCESS) return true;
        if (&sendResult == &SendResult::S_ERROR) return false;
        DW_ASSERT(CH, &sendResult == &SendResult::S_RETRY_NEXT);
        m_connector->skipConnectionAddress();
        // The type was chosen for the address just skipped. The next address starts without one
        // and gets it only if its own proxy asks.
        dropAuthenticationType = true;
    }
}

// Makes one attempt on the connector's current address: clears the old connection, opens the
// socket, registers it, starts NTLM if that type is set, and serializes the first message. On
// "Retry next" the state is still Disconnected and the half-made connection stays in the members
// until the next attempt clears it.
const DWHttpBroker::SendResult& DWHttpBroker::sendExistingHelper(bool dropAuthenticationType) {
    DW_ASSERT(CH, m_connector != NULL);
    resetConnection(dropAuthenticationType);
    // This is where the loop in sendExisting ends once every address has been skipped.
    if (m_connector->getConnectionList().empty()) {
        DW_LOG_INFO(CH, "No connections left for '" + m_schemeAndHost + "'");
        m_state = &S_ERROR;
        return SendResult::S_ERROR;
    }
    m_socket.reset(m_connector->openSocket());
    if (!m_socket) {
        m_state = &S_ERROR;
        return SendResult::S_ERROR;
    }
    m_socketEntry = DWNetEventSetAddTCPSocketEntry(m_eventSet.get(), m_socket.get());
    const State* next = &S_SEND;
    if (m_proxyAuthenticationType == &DWHttpAuthenticationType::NTLM) {
        std::string storedUser, storedPassword;
        // The logged-on user is chosen only while untried, with nothing stored for this address,
        // and when the package has such credentials. The two strings only receive the lookup's
        // output; the credentials actually used are fetched by populateProxyCredentials. Once set
        // to USING, the choice holds for later attempts too, because no reset here changes it.
        if (m_ntlmLoggedOnUser == LoggedOnUser::UNTRIED &&
            !(m_credentialsManager && m_credentialsManager->get(m_connector->getConnectionAddress(),
                                                                storedUser, storedPassword)) &&
            DWHttpAuthenticationNtlmWin::loggedOnUserAvailable()) {
            DW_LOG_INFO(CH, "Using the logged-on user's credentials for NTLM for URL '" +
                                m_schemeAndHost + "'");
            m_ntlmLoggedOnUser = LoggedOnUser::USING;
        }
        const bool loggedOnUser = m_ntlmLoggedOnUser == LoggedOnUser::USING;
        // For the logged-on user this is skipped, and user and password stay empty as
        // resetConnection left them.
        if (!loggedOnUser && !populateProxyCredentials()) {
            DW_LOG_INFO(CH, "Could not populate proxy credentials");
            return SendResult::S_RETRY_NEXT;
        }
        std::unique_ptr<DWHttpAuthenticationNtlm> created = _createNtlmAuthentication();
        // The raw pointer is taken before the move because m_proxyAuthentication keeps the object
        // under its base type, while the calls below need the NTLM interface. The member owns it
        // until the connection is reset, so the later handshake steps can continue with it.
        DWHttpAuthenticationNtlm* ntlm = created.get();
        m_proxyAuthentication = std::move(created);
        // The cast yields null both when no object was created and when the object is of another
        // NTLM class, so the call is skipped in either case.
        if (auto* win = dynamic_cast<DWHttpAuthenticationNtlmWin*>(ntlm); win && loggedOnUser)
            win->useLoggedOnUser();
        // Without an NTLM object the request goes out without NTLM.
        if (ntlm) {
            if (!ntlm->formMessageType1(m_proxyUser, m_proxyPassword, m_proxyAuthorization)) {
                DW_LOG_WARN(
                    CH, "Could not create NTLM message type 1 for URL '" + m_schemeAndHost + "'");
                return SendResult::S_RETRY_NEXT;
            }
            // Must be set after resetConnection, which clears it, and before prepareToSend, which
            // reads it to announce an empty body.
            m_sendingNtlmType1 = true;
            next = &S_NTLM_SEND_TYPE1;
        }
    }
    if (!prepareToSend()) return SendResult::S_RETRY_NEXT;
    // The state changes only once the message is ready, so a failed attempt never leaves the
    // broker in a sending state.
    m_state = next;
    return SendResult::S_SUCCESS;
}

std::unique_ptr<DWHttpAuthenticationNtlm> DWHttpBroker::_createNtlmAuthentication() {
    return std::unique_ptr<DWHttpAuthenticationNtlm>(
        DWHttpAuthenticationNtlmWin::create(m_connector->getDestination()));
}

// True only when the connector talks to a plain HTTP proxy. In that case the proxy itself reads
// the request head, so the authorization value goes into the request.
bool DWHttpBroker::_isGenericHttp() const {
    return m_connector &&
           &m_connector->getProxyType() == &DWProxyConnector::ProxyType::GENERIC_HTTP;
}

std::string DWHttpBroker::_remoteIp() const {
    return m_socket ? DWNetTcpSocketGetRemoteIpAddress(m_socket.get()) : std::string();
}

// Turns m_request into the bytes in m_outgoing and starts the inactivity timer. It needs an open
// connector and freshly cleared request state. False leaves m_state alone; the callers decide
// between another address, a new connection and an error.
bool DWHttpBroker::prepareToSend() {
    DW_ASSERT(CH, m_request != NULL);
    if (_isGenericHttp()) {
        if (m_proxyAuthenticationType == &DWHttpAuthenticationType::BASIC) {
            if (!populateProxyCredentials()) return false;
            m_proxyAuthorization =
                DWHttpAuthentication::basicAuthorizationValue(m_proxyUser, m_proxyPassword);
        }
        // The length is replaced only while serializing. The request itself must keep its real
        // value, because the same object is serialized again with its body for the type-3 message.
        // For a body of 500 bytes the first head says 0 and the header is 500 again afterwards.
        const std::string lengthName = DWHttpRequest::Header::CONTENT_LENGTH.toString();
        const bool hadLength = m_request->hasHeader(lengthName);
        const std::string oldLength = m_request->getHeader(lengthName);
        // The type-1 request carries no body.
        if (m_sendingNtlmType1) m_request->setHeader(lengthName, "0");
        const bool serialized = m_request->serializeHeadersForNonConnectProxy(
            m_outgoing, m_schemeAndHost, m_proxyAuthorization);
        // Restoring comes before the check of the result, so a failed serialization does not leave
        // the request with length 0. A request that had no such header loses the temporary one
        // again.
        if (m_sendingNtlmType1) {
            if (hadLength)
                m_request->setHeader(lengthName, oldLength);
            else
                m_request->removeHeader(lengthName);
        }
        if (!serialized) {
            DW_LOG_WARN(CH, "Error when serializing data to a non-CONNECT proxy for URL '" +
                                m_schemeAndHost + "'");
            return false;
        }
    } else {
        // With a direct connection or a tunnel the plain head is used, without the proxy
        // authorization value.
        m_outgoing = m_request->serializeHeaders();
    }
    if (m_outgoing.empty()) {
        DW_LOG_WARN(CH, "No message to send to URL '" + m_schemeAndHost + "'");
        return false;
    }
    // The answer to a HEAD request has no body even if it announces a length. This must follow the
    // reset of m_response and be set for each request, since a reused connection may carry
    // different methods.
    m_response.setIsHead(m_request->isHead());
    DW_LOG_TRACE(CH, "Sending request:\n" + maskForLog(m_outgoing));
    m_socketTimer.start = DWTime::getEpochTimeUsec();
    updateProxyType();
    return true;
}

// ----- driving -------------------------------------------------------------------------------

bool DWHttpBroker::update(bool& finished, int64_t timeoutMs) {
    finished = false;
    const State::AdvanceResult* result = nullptr;
    // Each "Check again" moves the exchange one state on; the bound only guards against a loop.
    for (int round = 0; round < 64; ++round) {
        result = &m_state->advance(*this, timeoutMs);
        if (result != &State::AdvanceResult::ADVANCED_CHECK_AGAIN) break;
    }
    using R = State::AdvanceResult;
    // A result of "Check again" can only reach this point after all 64 rounds were used up, so it
    // counts as a failure.
    if (result == &R::ERROR || result == &R::ADVANCED_CHECK_AGAIN) {
        m_state = &S_ERROR;
        return false;
    }
    if (result == &R::NEGOTIATION_ERROR) return sendExisting(true);
    if (result == &R::RESTART_CONNECTOR || result == &R::RECONNECT ||
        result == &R::RECONNECT_NEXT) {
        // The body may already have been read in part, and the next connection must send it from
        // its start. If the file cannot be rewound, the exchange ends instead of sending a
        // truncated body.
        if (!rewindBodyFile()) {
            m_state = &S_ERROR;
            return false;
        }
        if (result == &R::RESTART_CONNECTOR) {
            // Not reset: the request, m_schemeAndHost, m_proxyUrl and the redirect count must
            // survive for sendNew and for the limit in requestRedirect.
            resetConnector();
            return sendNew();
        }
        if (result == &R::RECONNECT) return sendExisting(false);
        m_connector->skipConnectionAddress();
        return sendExisting(true);
    }
    // Only "No change" and "Advanced" get here. After a reconnect finished stays false, so the
    // caller keeps calling.
    finished = m_state == &S_COMPLETE;
    return true;
}

// Blocks until the exchange ends. The interval is in microseconds and update takes milliseconds:
// the default 60000000 becomes 60000.
bool DWHttpBroker::updateUntilFinished() {
    bool finished = false;
    while (!finished) {
        if (!update(finished, m_socketTimer.interval / 1000)) {
            DW_ASSERT(CH, isError());
            return false;
        }
    }
    return true;
}

bool DWHttpBroker::isFinished(int64_t timeoutMs) {
    bool finished = false;
    return !update(finished, timeoutMs) || finished;
}

// The pointer refers to the broker's own member, so its content lasts only until the next exchange
// or reset.
const DWHttpResponse* DWHttpBroker::getResponse() const {
    return m_state == &S_COMPLETE ? &m_response : nullptr;
}

// A server that announced the end of the connection, or an HTTP/1.0 answer without keep-alive,
// would take a second request only to drop it.
bool DWHttpBroker::_responseKeepsConnection() const {
    const DWData& head = m_response.getHeaders();
    std::vector<std::string> tokens;
    DWSplitList(tokens, head.getHeader(DWHttpResponse::Header::CONNECTION.toString()), ", ", false,
                false);
    bool keepAlive = false;
    for (const std::string& token : tokens) {
        // "close" wins wherever it stands in the list: "keep-alive, close" gives false. Without
        // either token an HTTP/1.1 answer gives true and an HTTP/1.0 answer false.
        if (DWEqualsI(token, DWHttpResponse::S_CONNECTION_CLOSE)) return false;
        if (DWEqualsI(token, DWHttpResponse::S_CONNECTION_KEEP_ALIVE)) keepAlive = true;
    }
    return keepAlive || !DWStartsWithI(head.getStartLine(), "HTTP/1.0");
}

// Checks the cheap conditions first, then polls the socket without waiting. Unconsumed bytes in
// m_received also rule out reuse, as they would be taken for the start of the next answer.
bool DWHttpBroker::isReusable() {
    if (m_state != &S_COMPLETE || m_response.hasFailed() || !m_received.empty() ||
        !_responseKeepsConnection())
        return false;
    // Bytes past the end of the response (a body longer than announced, left unread by a read
    // into place) or the peer's close wait on the socket: the next answer would begin with them.
    bool occurred = false;
    if (!waitForSocketEvent(false, 0, occurred) || occurred) return false;
    return waitForSocketEvent(true, 0, occurred);
}

// Waits for one direction on the broker's socket. False means the socket is missing or dead, and
// occurred is then left unset; a timeout returns true with occurred false. A timeout of 0 still
// polls once.
bool DWHttpBroker::waitForSocketEvent(bool writable, int64_t timeoutUsec, bool& occurred) {
    if (!m_socket || !m_socketEntry) {
        DW_LOG_WARN(CH, "No socket or socket entry for URL '" + m_schemeAndHost + "'");
        return false;
    }
    const int wanted = writable ? DW_NET_EVENT_WRITE : DW_NET_EVENT_READ;
    DWNetEventSetUpdateEntry(m_socketEntry, wanted);
    const int64_t start = DWTime::getEpochTimeUsec();
    int64_t remaining = timeoutUsec;
    // Each pass waits at most a slice, so a dead socket or an expired timer is seen quickly.
    for (;;) {
        if (!DWNetTcpSocketIsAlive(m_socket.get())) {
            DW_LOG_TRACE(CH, "Socket died while waiting for URL '" + m_schemeAndHost + "'");
            return false;
        }
        std::list<DWNetEvent> events;
        // A timeout of 600000 is waited in slices of about 250000, 250000 and 100000 microseconds.
        // The rest is recomputed from the clock after each pass, so early wake-ups do not lengthen
        // the total.
        const int64_t slice =
            remaining < 0 ? 0
                          : (remaining > S_MAX_WAIT_SLICE_USEC ? S_MAX_WAIT_SLICE_USEC : remaining);
        DWNetEventSetWait(m_eventSet.get(), slice, events);
        for (const DWNetEvent& event : events) {
            if (event.entry == m_socketEntry && (event.flags & wanted)) {
                occurred = true;
                return true;
            }
        }
        if (!DWNetTcpSocketIsAlive(m_socket.get())) {
            DW_LOG_TRACE(CH, "Socket died while waiting for URL '" + m_schemeAndHost + "'");
            return false;
        }
        remaining = start + timeoutUsec - DWTime::getEpochTimeUsec();
        // An expired inactivity timer looks the same as an ordinary timeout here; checkSocketTimer
        // is what tells them apart.
        if (remaining <= 0 || m_socketTimer.isExpired()) {
            occurred = false;
            return true;
        }
    }
}

bool DWHttpBroker::checkSocketTimer(const std::string& activity) {
    if (!m_socketTimer.isExpired()) return true;
    DW_LOG_WARN(CH, "Timer expired when " + activity + " URL '" + m_schemeAndHost + "'");
    return false;
}

bool DWHttpBroker::requestRedirect() {
    if (!m_followRedirects) {
        DW_LOG_INFO(CH,
                    "Got redirect when going to '" + m_schemeAndHost + "', but not set to follow");
        return false;
    }
    // With the limit of 5, the fifth redirect raises the count to 5 and is allowed; the sixth is
    // refused.
    if (m_redirectCount < S_MAX_REDIRECTS) {
        ++m_redirectCount;
        return true;
    }
    DW_LOG_WARN(CH, "Too many redirects (" + std::to_string(m_redirectCount) + ") for '" +
                        m_schemeAndHost + "'");
    return false;
}

// ----- proxy credentials ---------------------------------------------------------------------

bool DWHttpBroker::populateProxyCredentials() {
    if (!m_proxyAuthenticationType) {
        DW_LOG_WARN(CH,
                    "Attempting to populate proxy credentials with no HTTP proxy authentication "
                    "type for URL '" +
                        m_schemeAndHost + "'");
        return false;
    }
    if (!m_credentialsManager) {
        DW_LOG_WARN(CH,
                    "Proxy credentials manager is NULL when attempting to populate proxy "
                    "credentials for URL '" +
                        m_schemeAndHost + "'");
        return false;
    }
    if (!m_connector) {
        DW_LOG_WARN(CH,
                    "Connector is NULL when attempting to populate proxy credentials for URL '" +
                        m_schemeAndHost + "'");
        return false;
    }
    // Credentials are looked up by the address of the current connection, not by the destination,
    // so skipping to another address may yield different ones.
    const std::string& address = m_connector->getConnectionAddress();
    DW_LOG_INFO(CH,
                "Attempting to populate proxy credentials for HTTP proxy authentication type '" +
                    m_proxyAuthenticationType->toString() + "' for connection address '" + address +
                    "'");
    if (m_credentialsManager->getOrRequest(address, m_proxyUser, m_proxyPassword)) return true;
    DW_LOG_INFO(CH, "Could not get proxy credentials for proxy type '" +
                        m_proxyAuthenticationType->toString() + "' for URL '" + m_schemeAndHost +
                        "'");
    return false;
}

// Asks the manager for new credentials; any result but FAIL counts as success. The user and
// password written here are cleared by the reset before a reconnect, and populateProxyCredentials
// then fetches them from the manager again.
bool DWHttpBroker::requestProxyCredentials() {
    DW_ASSERT(CH, m_connector != NULL);
    if (!m_credentialsManager) return false;
    const DWUrlCredentialsManager::RequestResult& result = m_credentialsManager->requestNew(
        m_connector->getConnectionAddress(), m_proxyUser, m_proxyPassword);
    return &result != &DWUrlCredentialsManager::RequestResult::FAIL;
}

// Refines the connector's type with the authentication in use, for plain HTTP proxies only. For
// example, HTTP_NON_CONNECT_PAC with NTLM becomes HTTP_NON_CONNECT_NTLM_AUTH_PAC; other types pass
// unchanged. It depends on m_proxyAuthenticationType, so it has to run again when that changes.
const DWProxyType& DWHttpBroker::updateProxyType() {
    if (!m_connector) {
        m_proxyType = &DWProxyType::UNKNOWN;
        return *m_proxyType;
    }
    const DWProxyType* type = &m_connector->getExternalProxyType();
    const bool basic = m_proxyAuthenticationType == &DWHttpAuthenticationType::BASIC;
    const bool ntlm = m_proxyAuthenticationType == &DWHttpAuthenticationType::NTLM;
    if (type == &DWProxyType::HTTP_NON_CONNECT) {
        if (basic) type = &DWProxyType::HTTP_NON_CONNECT_BASIC_AUTH;
        if (ntlm) type = &DWProxyType::HTTP_NON_CONNECT_NTLM_AUTH;
    } else if (type == &DWProxyType::HTTP_NON_CONNECT_PAC) {
        if (basic) type = &DWProxyType::HTTP_NON_CONNECT_BASIC_AUTH_PAC;
        if (ntlm) type = &DWProxyType::HTTP_NON_CONNECT_NTLM_AUTH_PAC;
    }
    m_proxyType = type;
    return *m_proxyType;
}

bool DWHttpBroker::rewindBodyFile() {
    if (!m_request) {
        DW_LOG_WARN(CH, "Ignoring request to reset the body file when the request is NULL");
        return true;
    }
    if (m_request->isBodyText()) return true;
    return m_request->rewindBodyFile();
}

// ----- resets, from the narrowest ------------------------------------------------------------

void DWHttpBroker::resetRequestState() {
    m_outgoing.clear();
    m_sendingNtlmType1 = false;
    m_bodyStarted = false;
    m_response.reset();
    m_received.clear();
    m_receiveFull = false;
    m_socketTimer.start = 0;
    m_firstBytesSent = false;
    m_proxyAuthorization.clear();
}

void DWHttpBroker::resetConnection(bool dropAuthenticationType) {
    m_state = &S_DISCONNECTED;
    // The entry must leave the event set while the socket still exists; only then may the socket
    // be closed. The pointer is nulled so that a second reset does not remove it twice.
    if (m_socketEntry) {
        DWNetEventSetRemoveEntry(m_eventSet.get(), m_socketEntry);
        m_socketEntry = nullptr;
    }
    m_socket.reset();
    m_proxyType = &DWProxyType::UNKNOWN;
    // An NTLM handshake is bound to its connection, so its object must go with the socket; the
    // next attempt creates a new one.
    m_proxyAuthentication.reset();
    m_proxyUser.clear();
    m_proxyPassword.clear();
    if (dropAuthenticationType) m_proxyAuthenticationType = nullptr;
    resetRequestState();
}

void DWHttpBroker::resetConnector() {
    if (m_connector) {
        DW_LOG_INFO(CH, "Deleting existing connector to '" + m_schemeAndHost + "'");
        m_connector.reset();
    }
    resetConnection(true);
}

// Returns the broker to its idle state but keeps the TLS context, the event set, the timer
// interval and m_ntlmLoggedOnUser. The request is destroyed too, so a caller that still needs it
// must move it out first, as sendTryReuse does.
void DWHttpBroker::reset() {
    resetConnector();
    m_schemeAndHost.clear();
    m_proxyUrl.clear();
    m_request.reset();
    m_redirectCount = 0;
}

// ----- the request head in the log -----------------------------------------------------------

namespace {

// Expects the bare name without the colon; case does not matter. A new header that carries a
// secret has to be added here, or its value appears in the trace log.
bool isSecretHeader(const std::string& name) {
    return DWEqualsI(name, "authorization") || DWEqualsI(name, "proxy-authorization") ||
           DWEqualsI(name, "cookie") || DWEqualsI(name, "set-cookie") ||
           DWEqualsI(name, "x-skyloom-auth") || DWEqualsI(name, "x-skyloom-local-key");
}

}  // namespace

// Works line by line and keeps the line ends, including the blank line that closes the head. The
// first line has its target masked; in the others only listed headers change, so "Cookie: a=1"
// becomes "Cookie:****".
std::string DWHttpBroker::maskForLog(const std::string& head) {
    std::string out;
    size_t pos = 0;
    bool first = true;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        const bool last = end == std::string::npos;
        if (last) end = head.size();
        std::string line = head.substr(pos, end - pos);
        if (first) {
            // "METHOD target VERSION"
            const size_t a = line.find(' ');
            // The target is everything between the first and the last space, so spaces inside it
            // are masked along with it.
            const size_t b = line.rfind(' ');
            if (a != std::string::npos && b > a)
                line = line.substr(0, a + 1) +
                       DWHttpRequest::maskUrlForLog(line.substr(a + 1, b - a - 1)) + line.substr(b);
        } else {
            const size_t colon = line.find(':');
            if (colon != std::string::npos && isSecretHeader(line.substr(0, colon)))
                line = line.substr(0, colon + 1) + "****";
        }
        first = false;
        out += line;
        if (!last) out += "\r\n";
        // Skips the two characters of the line end; without one, pos reaches the end of the text
        // and the loop stops.
        pos = last ? end : end + 2;
    }
    return out;
}
