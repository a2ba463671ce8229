// The HTTP source's answers to a 407 of a proxy that forwards plain requests: Basic on every
// request, or the three NTLM messages on one connection (see the state table in the header).
#include <algorithm>
#include <vector>

#include "CLIHttpSource.h"
#include "DWHttpAuthentication.h"
#include "DWHttpAuthenticationNtlm.h"
#include "DWHttpAuthenticationNtlmWin.h"
#include "DWHttpResponse.h"
#include "DWLog.h"
#include "DWProxyConnector.h"
#include "DWUrlCredentialsManager.h"

namespace {
// Turns a proxy's 407 into the next move of the source and prepares the Proxy-Authorization value
// of the request that follows. _handleProxyChallenge gets a verdict from
// handleProxyAuthorizationResponse and carries it out as a reset, a new connection or a wait;
// _proxyAuthorizationStep then builds the value, and _checkNtlmCompletion ends a handshake.
// _proxyAuthType and _proxyAuthState carry the negotiation from one call to the next. Types,
// states and verdicts are compared by address, so a copy of one would match nothing.
const auto& CH = DWLogCh::CLI_DOWNLOAD_MANAGER_HTTP;
using R = CLIDownloadManager::HttpUpdateResult;
using Type = DWHttpAuthenticationType;
using State = CLIProxyAuthenticationState;
using Result = CLIProxyAuthorizationResponseResult;
}  // namespace

// Credentials are looked up by the connector's address, so a connector must exist first. A null
// manager counts as having no credentials, and a false return makes _proxyAuthorizationStep give
// the proxy up.
bool CLIHttpSource::populateProxyCredentials() {
    if (!m_connector) {
        DW_LOG_WARN(CH, "No connector when attempting to populate proxy credentials for " +
                            getNameAndUrl());
        return false;
    }
    DWUrlCredentialsManager* manager = _services.proxyCredentials;
    if (manager &&
        manager->getOrRequest(m_connector->getConnectionAddress(), _proxyUser, _proxyPassword)) {
        DW_LOG_TRACE(CH, "Credentials retrieved for " + getNameAndUrl());
        return true;
    }
    DW_LOG_TRACE(CH, "Could not get credentials for " + getNameAndUrl());
    return false;
}

bool CLIHttpSource::_proxyAuthorizationStep() {
    // No type means that no challenge has chosen one yet: the request goes out without a new
    // value, and a 407 to it picks the type.
    if (!_proxyAuthType) return true;
    const std::string who = getNameAndUrl();
    const auto noCredentials = [&] {
        DW_LOG_INFO(CH, "Could not obtain proxy credentials for " + who +
                            ", authentication type '" + _proxyAuthType->toString() + "'");
        return false;
    };
    // Basic has no handshake to remember, so credentials and value are built afresh on each call,
    // whatever the state is.
    if (_proxyAuthType == &Type::BASIC) {
        if (!populateProxyCredentials()) return noCredentials();
        _proxyAuthorization =
            DWHttpAuthentication::basicAuthorizationValue(_proxyUser, _proxyPassword);
        _proxyAuthState = &State::S_NEGOTIATING;
        return true;
    }
    if (_proxyAuthType == &Type::NTLM) {
        // Only S_RESET starts a handshake. In the later states _proxyAuthorization already holds
        // what the request needs: the type 3 message after a type 2, or nothing once
        // _checkNtlmCompletion has cleared it. Starting again here would throw away the handshake
        // in progress.
        if (_proxyAuthState != &State::S_RESET) return true;
        // For the logged-on user the test stops at its first half, so the credentials manager is
        // not consulted and nobody is asked.
        if (!_ntlmAsLoggedOnUser && !populateProxyCredentials()) return noCredentials();
        // The plain pointer is kept beside the owning _ntlmAuth because useLoggedOnUser is called
        // through the derived type. It must be called before the type 1 message is formed.
        DWHttpAuthenticationNtlmWin* ntlm =
            DWHttpAuthenticationNtlmWin::create(m_connector->getConnectionAddress());
        _ntlmAuth.reset(ntlm);
        // No NTLM on this system: the proxy is given up without more to say.
        if (!_ntlmAuth) return false;
        if (_ntlmAsLoggedOnUser) ntlm->useLoggedOnUser();
        if (!_ntlmAuth->formMessageType1(_proxyUser, _proxyPassword, _proxyAuthorization)) {
            DW_LOG_INFO(CH, "Could not create NTLM message type 1 for " + who);
            return false;
        }
        _proxyAuthState = &State::S_NEGOTIATING_NTLM;
        return true;
    }
    DW_LOG_WARN(
        CH, "Unhandled proxy authentication type '" + _proxyAuthType->toString() + "' for " + who);
    return false;
}

void CLIHttpSource::_checkNtlmCompletion(const std::string& statusLine) {
    // NTLM authenticates the connection and not the single request, so after success the value and
    // the handshake object are dropped. A head such as "HTTP/1.0 200 OK" completes it even
    // straight after type 1, when the proxy wanted no type 3. Basic stays in S_NEGOTIATING,
    // because its value goes with each request.
    if (_proxyAuthType != &Type::NTLM ||
        (_proxyAuthState != &State::S_NEGOTIATING &&
         _proxyAuthState != &State::S_NEGOTIATING_NTLM) ||
        statusLine.find(" 407 ") != std::string::npos)
        return;
    _proxyAuthState = &State::S_COMPLETE;
    _proxyAuthorization.clear();
    _ntlmAuth.reset();
}

const Result& CLIHttpSource::handleProxyAuthorizationResponse() {
    const std::string who = getNameAndUrl();
    // This state means that type 1 was the last message sent, so the 407 should carry the proxy's
    // type 2. In any other state a 407 is a fresh challenge or a refusal and is handled further
    // down.
    if (_proxyAuthState == &State::S_NEGOTIATING_NTLM) {
        if (_proxyAuthType != &Type::NTLM) {
            DW_LOG_WARN(CH, "Illegal state as authentication type is not '" +
                                Type::NTLM.toString() + "' for " + who);
            return Result::S_ERROR;
        }
        if (!_ntlmAuth) {
            DW_LOG_WARN(CH, "Illegal state when negotiating NTLM as object is NULL for " + who);
            return Result::S_ERROR;
        }
        // The type 2 message is extracted from a separate head, read from the serialised response.
        // _response itself is still needed: after S_RESEND, _handleProxyChallenge takes the
        // Content-Length from it.
        DWHttpResponse head;
        head.setIsHead(true);
        size_t consumed = 0;
        head.read(_response.serialize(), consumed, true);
        std::string challenge;
        if (!_ntlmAuth->extractMessageType2FromResponse(head, challenge)) {
            DW_LOG_WARN(CH, "Could not extract NTLM message type 2 for " + who);
            return Result::S_ERROR;
        }
        // Type 3 replaces type 1 in _proxyAuthorization. It must come from the same _ntlmAuth
        // object that formed type 1, as both belong to one handshake.
        if (!_ntlmAuth->formMessageType3(challenge, _proxyAuthorization)) {
            DW_LOG_WARN(CH, "Could not form NTLM message type 3 for " + who);
            return Result::S_ERROR;
        }
        DW_LOG_INFO(CH, "Formed NTLM message type 3 for " + who);
        // Leaving S_NEGOTIATING_NTLM matters: if this state stayed, a 407 that refuses type 3
        // would be searched for another type 2 instead of being treated as a new challenge.
        _proxyAuthState = &State::S_NEGOTIATING;
        return Result::S_RESEND;
    }
    if (_proxyAuthType)
        DW_LOG_INFO(CH, "Failed challenge for proxy authentication type '" +
                            _proxyAuthType->toString() + "' for " + who);
    std::vector<std::string> values;
    _response.getHeaderValues(values, DWHttpResponse::Header::PROXY_AUTHENTICATE.toString());
    const std::unique_ptr<DWHttpAuthentication::Challenge> challenge =
        DWHttpAuthentication::parseStrongestChallengeFromHeaderValues(values);
    if (!challenge || !challenge->type) {
        DW_LOG_INFO(CH, "Proxy challenge contained no supported authentication types for " + who);
        return Result::S_ERROR;
    }
    const Type* chosen = challenge->type;
    const std::string proxy = m_connector ? m_connector->getConnectionAddress() : "";
    DWUrlCredentialsManager* manager = _services.proxyCredentials;
    // Stored credentials are tried only while no type is set, which is the first challenge. Once a
    // type is set they may be the very ones refused, and trying them again could loop.
    if (!_proxyAuthType && manager && manager->get(proxy, _proxyUser, _proxyPassword)) {
        DW_LOG_INFO(CH, "Retrying with retrieved credentials for proxy authentication type '" +
                            chosen->toString() + "' for " + who);
        _proxyAuthType = chosen;
        _proxyAuthState = &State::S_RESET;
        return Result::S_RECONNECT;
    }
    // Single sign-on first, as browsers do: the user is asked only once the proxy refused it.
    // A handshake that completed before signs in again on a new connection.
    const bool signedInBefore = _ntlmAsLoggedOnUser && _proxyAuthState == &State::S_COMPLETE;
    if (chosen == &Type::NTLM && (!_ntlmLoggedOnUserTried || signedInBefore) &&
        DWHttpAuthenticationNtlmWin::loggedOnUserAvailable()) {
        DW_LOG_INFO(CH,
                    "Retrying with the logged-on user's credentials for proxy authentication "
                    "type 'NTLM' for " +
                        who);
        _ntlmLoggedOnUserTried = true;
        _ntlmAsLoggedOnUser = true;
        _proxyAuthType = chosen;
        _proxyAuthState = &State::S_RESET;
        return Result::S_RECONNECT;
    }
    // From here on the handshake must use a named user, so the next S_RESET pass goes through
    // populateProxyCredentials again.
    _ntlmAsLoggedOnUser = false;
    if (_proxyAuthType && _proxyAuthType != chosen)
        DW_LOG_INFO(CH, "Switching authentication types from '" + _proxyAuthType->toString() +
                            "' to '" + chosen->toString() + "' for " + who);
    if (!DWRequestNewProxyCredentials(_proxyUser, _proxyPassword, manager, proxy)) {
        // The user is asked on another thread: the request waits for the answer, unsent.
        if (manager && manager->isRequestPending(proxy)) {
            // The chosen type is parked here and not in _proxyAuthType, which changes only once
            // there are credentials to use with it.
            _awaitedProxyAuthType = chosen;
            return Result::S_WAIT;
        }
        DW_LOG_INFO(CH, "Could not acquire new credentials for proxy authentication type '" +
                            chosen->toString() + "' for " + who);
        return Result::S_ERROR;
    }
    DW_LOG_INFO(CH, "Retrying with new credentials for proxy authentication type '" +
                        chosen->toString() + "' for " + who);
    _proxyAuthType = chosen;
    // S_RESET makes _proxyAuthorizationStep form a new type 1 on the new connection when the type
    // is NTLM.
    _proxyAuthState = &State::S_RESET;
    return Result::S_RECONNECT;
}

// Reconnect keeps the connector (and so the proxy); Resend keeps the connection for NTLM's
// type 3, once the 407's body is out of the way; Wait closes the connection (the proxy would
// drop it idle long before a user answers) and keeps the connector; Error gives the proxy up.
const R& CLIHttpSource::_handleProxyChallenge() {
    const Result& result = handleProxyAuthorizationResponse();
    if (&result == &Result::S_RECONNECT) {
        _resetHttp(ResetType::RECONNECT);
        _connect(false);
    } else if (&result == &Result::S_WAIT) {
        _resetHttp(ResetType::RECONNECT);
    } else if (&result == &Result::S_RESEND) {
        // Both sizes are taken before the reset, so that they describe the 407 itself. With a
        // Content-Length of 300 and 120 bytes already held, 180 remain to be skipped; with 300 or
        // more held, none do. Left unread, those bytes would be taken for the start of the next
        // response head.
        const int64_t length = std::max<int64_t>(0, _response.getInt64("Content-Length"));
        const int64_t held = static_cast<int64_t>(_recvBuffer.size());
        _resetHttp(ResetType::RESEND);
        _bodyToSkip = std::max<int64_t>(0, length - held);
    } else {
        // Any verdict other than the three above lands here, S_ERROR included.
        _resetHttp(ResetType::FULL);
        _connect(true);
    }
    return R::OK;
}

// Polled by the update pass until the prompt is answered: credentials retry the request through
// the proxy, a refusal gives the proxy up as an immediate one would have.
const R& CLIHttpSource::_awaitProxyCredentials() {
    DWUrlCredentialsManager* manager = _services.proxyCredentials;
    const std::string proxy = m_connector ? m_connector->getConnectionAddress() : "";
    // While the prompt is open the pass ends here with OK, which keeps the source alive without a
    // request.
    if (manager && m_connector && manager->isRequestPending(proxy)) return R::OK;
    // The parked type is taken and cleared before either outcome, so one answer is acted on once.
    const Type* chosen = _awaitedProxyAuthType;
    _awaitedProxyAuthType = nullptr;
    const std::string who = getNameAndUrl();
    if (!manager || !m_connector || !manager->get(proxy, _proxyUser, _proxyPassword)) {
        DW_LOG_INFO(CH, "Could not acquire new credentials for proxy authentication type '" +
                            chosen->toString() + "' for " + who);
        _resetHttp(ResetType::FULL);
        _connect(true);
        return R::OK;
    }
    DW_LOG_INFO(CH, "Retrying with new credentials for proxy authentication type '" +
                        chosen->toString() + "' for " + who);
    _proxyAuthType = chosen;
    _proxyAuthState = &State::S_RESET;
    // The wait is no silence of the connection's.
    _activityTimer.start = _now();
    _lastUpdateTime = _activityTimer.start;
    _connect(false);
    return R::OK;
}

void CLIHttpSource::_skipBody() {
    std::string dropped;
    int received = 0;
    // The read is capped at what is left of the body, so it can't swallow bytes of the next
    // response. The count falls only by what arrived; a larger body takes several calls. The
    // connector must exist.
    m_connector->receive(_s.get(), dropped,
                         static_cast<int>(std::min<int64_t>(_bodyToSkip, S_BODY_READ)), received);
    if (received > 0) _bodyToSkip -= received;
}
