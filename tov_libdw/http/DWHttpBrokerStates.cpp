// The broker's state objects: the send and receive steps they share, redirects, a plain HTTP
// proxy's 407, and the NTLM handshake toward such a proxy.
//
//   state          step done                        next        answer
//   Disconnected   -                                (Error)     Error
//   Send           message and body sent            Receive     Advanced - Check again
//   Receive        3xx except 304                   -           per handleRedirect
//   Receive        407 from a plain proxy           -           Reconnect / Reconnect next
//   Receive        any other final status           Complete    Advanced
//   NTLM type 1    type-1 request sent              NTLM type 2 Advanced - Check again
//   NTLM type 2    407 with type 2 -> type 3 ready  Send        Advanced - Check again
//   Complete       -                                Complete    No change
//   Error          -                                Error       Error
#include <algorithm>
#include <vector>

#include "DW.h"
#include "DWHttpAuthentication.h"
#include "DWHttpAuthenticationNtlm.h"
#include "DWHttpBroker.h"
#include "DWHttpRequest.h"
#include "DWLog.h"
#include "DWNet.h"
#include "DWProxyConnector.h"
#include "DWStrUtils.h"

#define CH DWLogCh::DW_HTTP_BROKER

using AdvanceResult = DWHttpBroker::State::AdvanceResult;
using Connector = DWProxyConnector;

// The shared steps return pointers to these objects and the states return references, so a null
// pointer is free to mean "this step is done, go on". A result has to be one of these long-lived
// objects, since its address leaves the function that picks it.
const AdvanceResult AdvanceResult::ERROR("Error");
const AdvanceResult AdvanceResult::NEGOTIATION_ERROR("Negotiation Error");
const AdvanceResult AdvanceResult::NO_CHANGE("No change");
const AdvanceResult AdvanceResult::ADVANCED("Advanced");
const AdvanceResult AdvanceResult::ADVANCED_CHECK_AGAIN("Advanced - Check again");
const AdvanceResult AdvanceResult::RESTART_CONNECTOR("Restart connector");
const AdvanceResult AdvanceResult::RECONNECT("Reconnect");
const AdvanceResult AdvanceResult::RECONNECT_NEXT("Reconnect next");

// One constant object per state. The `advance()` methods are const and keep everything that
// changes in the broker they are given, so a transition is just pointing `m_state` at another of
// these objects.
const DWHttpBroker::DisconnectedState DWHttpBroker::S_DISCONNECTED("Disconnected");
const DWHttpBroker::SendState DWHttpBroker::S_SEND("Send");
const DWHttpBroker::ReceiveState DWHttpBroker::S_RECEIVE("Receive");
const DWHttpBroker::CompleteState DWHttpBroker::S_COMPLETE("Complete");
const DWHttpBroker::ErrorState DWHttpBroker::S_ERROR("Error");
const DWHttpBroker::HttpNtlmAuthProxySendMessageType1State DWHttpBroker::S_NTLM_SEND_TYPE1(
    "HTTP NTLM proxy authentication - sending message type 1");
const DWHttpBroker::HttpNtlmAuthProxyReceiveMessageType2State DWHttpBroker::S_NTLM_RECEIVE_TYPE2(
    "HTTP NTLM proxy authentication - receiving message type 2");

DWHttpBroker::State::~State() = default;

namespace {

// 304 answers a conditional request and names no new location, so it is left out: 302 gives true,
// while 304 falls through to the ordinary handling of a final status.
bool isRedirect(int status) {
    return status >= 300 && status <= 399 && status != 304;
}

// 1xx answers other than 101 precede the final response; 101 switches protocols and ends HTTP.
bool isInterim(int status) {
    return status >= 100 && status <= 199 && status != 101;
}

// Narrower than the whole 2xx range: 204 gives false. In the receive state that costs only a
// warning, but while negotiating NTLM it decides between completing and `RECONNECT_NEXT`.
bool isSuccess(int status) {
    return status == 200 || status == 206;
}

}  // namespace

// ----- shared steps --------------------------------------------------------------------------

const AdvanceResult* DWHttpBroker::State::sendCommon(DWHttpBroker& b, int64_t timeoutMs) {
    // Returns null once everything is sent; any other value is the answer the calling state must
    // pass on. One call makes at most one wait and one send, so a long message takes many calls,
    // with `NO_CHANGE` in between.
    if (!b.m_socket) {
        DW_LOG_TRACE(CH, "Socket is NULL for URL '" + b.m_schemeAndHost + "'");
        return &AdvanceResult::ERROR;
    }
    DW_ASSERT(CH, b.m_connector != NULL);
    // A connected connector only waits to write. One still connecting may need to hear from the
    // peer first, so it chooses the direction itself; false makes the wait below one for reading,
    // the same value `receiveCommon` passes.
    bool writable = true;
    if (&b.m_connector->getState() != &Connector::S_CONNECTED) {
        bool wantsRead = false;
        b.m_connector->getWantedEvents(writable, wantsRead);
    }
    bool occurred = false;
    // A failed wait lets the send find out what went wrong.
    if (!b.waitForSocketEvent(writable, timeoutMs * 1000, occurred)) occurred = true;
    // When the wait times out, `occurred` stays false and the call goes straight to the timer
    // check at the end.
    if (occurred) {
        int sent = 0;
        const Connector::Result& result = b.m_connector->send(b.m_socket.get(), b.m_outgoing, sent);
        // Connector results are told apart by address. Anything other than these two goes on, even
        // with `sent` still 0, as when a call only moves the connection setup along.
        if (&result == &Connector::Result::DISCONNECTED ||
            &result == &Connector::Result::NEGOTIATION_ERROR) {
            DW_LOG_TRACE(CH, "Sending resulted in " + result.toString() + " for URL '" +
                                 b.m_schemeAndHost + "'");
            return &result == &Connector::Result::DISCONNECTED ? &AdvanceResult::ERROR
                                                               : &AdvanceResult::NEGOTIATION_ERROR;
        }
        // Restarting the timer on progress makes it measure the time since bytes last moved rather
        // than the length of the whole transfer, so a large body is not cut off while it keeps
        // flowing.
        if (sent > 0) {
            b.m_socketTimer.start = DWTime::getEpochTimeUsec();
            // Setting the flag at once keeps this block to the first successful send; later sends
            // skip it until the flag is cleared.
            if (!b.m_firstBytesSent) {
                b.m_firstBytesSent = true;
                b.updateProxyType();
                if (b.m_logFirstBytes)
                    DW_LOG_INFO(DWLogCh::DW_HTTP_BROKER_CONNECT_DEBUG,
                                "Sent first few bytes to host [" +
                                    DWNetTcpSocketGetHost(b.m_socket.get()) +
                                    "]; resolved IP is [" + b._remoteIp() + "].  Proxy URL is [" +
                                    b.m_proxyUrl + "].");
            }
        }
        // The next part is loaded only when the last one has gone out completely. With a text
        // body, the drained head is replaced by the text; a later call drains that too, finds
        // `m_bodyStarted` set and nothing more to load, and returns null.
        if (b.m_outgoing.empty()) {
            bool fromFile = false;
            // While the type-1 request is going out the body is held back, so a drained buffer
            // already means the end of the message.
            if (!b.m_sendingNtlmType1) {
                if (!b.m_bodyStarted) {
                    // Set before the text is loaded, so that the next time the buffer drains the
                    // same text is not queued again.
                    b.m_bodyStarted = true;
                    if (b.m_request->isBodyText())
                        b.m_outgoing = b.m_request->getBodyText();
                    else
                        fromFile = true;
                } else {
                    // A text body was queued whole in the branch above, so only a file has further
                    // pieces to give.
                    fromFile = !b.m_request->isBodyText();
                }
            }
            if (fromFile) {
                std::vector<char> piece;
                // Without the rest of the file the message cannot be finished, so a failed read
                // ends the attempt. An empty piece is different: it leaves the buffer empty and
                // marks the end of the body.
                if (!b.m_request->readBodyFile(piece)) return &AdvanceResult::ERROR;
                b.m_outgoing.assign(piece.begin(), piece.end());
            }
            // An empty body ends the step in this same call. If a piece was loaded, the code falls
            // through to the timer check and the piece goes out on the next call.
            if (b.m_outgoing.empty()) {
                DW_LOG_TRACE(CH, "Done sending to '" + b.m_schemeAndHost + "'");
                return nullptr;
            }
        }
    }
    return b.checkSocketTimer("sending data to") ? &AdvanceResult::NO_CHANGE
                                                 : &AdvanceResult::ERROR;
}

// Bytes the response does not take yet (an incomplete head) stay in the broker's buffer and are
// offered again with the next bytes.
const AdvanceResult* DWHttpBroker::State::receiveCommon(DWHttpBroker& b, int64_t timeoutMs) {
    // If the last read filled its limit, more bytes may already be at hand, so the wait is
    // skipped. A failed wait also counts as readable, which lets `receive()` report what happened.
    bool readable = b.m_receiveFull;
    if (!readable && !b.waitForSocketEvent(false, timeoutMs * 1000, readable)) readable = true;
    if (readable) {
        DW_ASSERT(CH, b.m_connector != NULL);
        DW_ASSERT(CH, b.m_socket != NULL);
        // Body bytes of known length go straight onto the end of the body, up to its end; all
        // else passes through the buffer and the parser.
        const int64_t inPlace = b.m_received.empty() ? b.m_response.bodyBytesWantedInPlace() : 0;
        // The minimum is taken in 64 bits before narrowing: with 5,000,000,000 body bytes left,
        // casting first would not fit an int.
        const int bytesMax =
            inPlace > 0 ? static_cast<int>(std::min<int64_t>(inPlace, S_MAX_RECEIVE_IN_PLACE))
                        : S_MAX_RECEIVE;
        // Reading in place requires an empty buffer because bytes already buffered come earlier in
        // the stream; appending newer ones to the body first would put them out of order.
        std::string& into = inPlace > 0 ? b.m_response.bodyForAppend() : b.m_received;
        int received = 0;
        const Connector::Result& result =
            b.m_connector->receive(b.m_socket.get(), into, bytesMax, received);
        // Exactly the limit means there may be more, so the next call reads without waiting. A
        // shorter read makes the next call wait again.
        b.m_receiveFull = received == bytesMax;
        // Bytes written straight into the body bypass the parser, so the response has to be told
        // of them here, before its completeness is looked at.
        if (inPlace > 0 && received > 0 &&
            !b.m_response.bodyAppendedInPlace(static_cast<size_t>(received))) {
            DW_LOG_WARN(CH, "Error occurred when reading for URL '" + b.m_schemeAndHost +
                                "' resolved to '" + b._remoteIp() + "'.");
            return &AdvanceResult::ERROR;
        }
        // A body of unknown size ends when the peer closes, so closing can complete it. With a
        // known size the closed connection is reported as an error instead.
        if (&result == &Connector::Result::DISCONNECTED) {
            if (b.m_response.isBodySizeKnown()) {
                DW_LOG_TRACE(CH, "Receiving resulted in " + result.toString() + " for URL '" +
                                     b.m_schemeAndHost + "'");
                return &AdvanceResult::ERROR;
            }
            DW_LOG_INFO(
                CH, "Forcing completion due to unknown body size and closed connection for URL '" +
                        b.m_schemeAndHost + "'");
            if (!b.m_response.forceCompletionDueToClosedConnection()) {
                DW_LOG_WARN(CH, "Error occurred when forcing completion for URL '" +
                                    b.m_schemeAndHost + "' resolved to '" + b._remoteIp() + "'.");
                return &AdvanceResult::ERROR;
            }
        } else if (&result == &Connector::Result::NEGOTIATION_ERROR) {
            DW_LOG_TRACE(CH, "Receiving resulted in " + result.toString() + " for URL '" +
                                 b.m_schemeAndHost + "'");
            return &AdvanceResult::NEGOTIATION_ERROR;
        }
        if (received > 0) b.m_socketTimer.start = DWTime::getEpochTimeUsec();
        // A read takes at most one final response; interim ones (100 Continue, 103 Early Hints)
        // before it are dropped and the bytes after them parsed at once. Every round consumes
        // bytes or ends the loop.
        while (!b.m_received.empty() && !b.m_response.isComplete()) {
            size_t consumed = 0;
            if (!b.m_response.read(b.m_received, consumed, false)) {
                DW_LOG_WARN(CH, "Error occurred when reading for URL '" + b.m_schemeAndHost +
                                    "' resolved to '" + b._remoteIp() + "'.");
                return &AdvanceResult::ERROR;
            }
            // If the buffer holds a 103 head followed by a 200 head, the first round consumes and
            // drops the 103 and the second parses the 200 from what is left.
            b.m_received.erase(0, consumed);
            if (consumed == 0) break;
            // Checked only once the response is complete, when the status code is certain to have
            // been read.
            if (b.m_response.isComplete() && isInterim(b.m_response.getStatusCode())) {
                DW_LOG_TRACE(CH, "Skipping interim response with status code " +
                                     std::to_string(b.m_response.getStatusCode()) + " from URL '" +
                                     b.m_schemeAndHost + "'");
                // The final response needs a fresh start. The HEAD mark is set again after the
                // reset because an answer to HEAD has no body even when its headers state a
                // length.
                b.m_response.reset();
                b.m_response.setIsHead(b.m_request->isHead());
            }
        }
        // Null tells the calling state that a final response is ready. Any bytes after it stay in
        // `m_received`.
        if (b.m_response.isComplete()) return nullptr;
    }
    return b.checkSocketTimer("receiving data from") ? &AdvanceResult::NO_CHANGE
                                                     : &AdvanceResult::ERROR;
}

// Secrets never follow a redirect to another scheme, host or port: Authorization and Cookie are
// dropped there, and a request with credentials is not sent from https to http at all. A cookie
// the redirect sets is carried (its name=value only) to the same scheme, host and port.
const AdvanceResult& DWHttpBroker::State::handleRedirect(DWHttpBroker& b) {
    // Asked first, before the code below changes the request's headers or target or the broker's
    // host.
    if (!b.requestRedirect()) return AdvanceResult::ERROR;
    DW_ASSERT(CH, b.m_request != NULL);
    DWHttpRequest& request = *b.m_request;
    const DWData& head = b.m_response.getHeaders();
    const std::string location = head.getHeader(DWHttpResponse::Header::LOCATION.toString());
    // A location of "/login" is put behind the current scheme and host; any other value is taken
    // as it stands and must pass the URL check by itself.
    const std::string newUrl =
        DWStartsWith(location, "/") ? b.m_schemeAndHost + location : location;
    if (!DWNetIsValidUrl(newUrl)) {
        DW_LOG_WARN(CH, "Invalid location '" + DWHttpRequest::maskUrlForLog(location) +
                            "' provided in redirect for '" + b.m_schemeAndHost +
                            "' (resolved to '" + b._remoteIp() + "'), aborting");
        return AdvanceResult::ERROR;
    }
    const std::string newKey = DWNet::extractSchemeAndHost(newUrl);
    // Compared without regard to case, because scheme and host names are case-insensitive; a mere
    // change of capitals must not cost the request its credentials.
    const bool sameOrigin = DWEqualsI(newKey, b.m_schemeAndHost);
    const std::string authorizationName = DWHttpRequest::Header::AUTHORIZATION.toString();
    const std::string cookieName = DWHttpRequest::Header::COOKIE.toString();
    // Taken before the headers are edited below, so it reflects the request as it was sent and not
    // a cookie added by this redirect.
    const bool hasCredentials =
        request.hasHeader(authorizationName) || request.hasHeader(cookieName);
    // This test has to come before the headers are dropped: leaving HTTPS with credentials ends in
    // an error, not in a stripped request. A request without credentials may go on to http.
    if (hasCredentials && DWStartsWithI(b.m_schemeAndHost, "https://") &&
        !DWStartsWithI(newUrl, "https://")) {
        DW_LOG_WARN(CH, "Refusing redirect from '" + b.m_schemeAndHost + "' to '" +
                            DWHttpRequest::maskUrlForLog(newKey) +
                            "' as the request carries credentials and would leave HTTPS");
        return AdvanceResult::ERROR;
    }
    if (sameOrigin) {
        const std::string setCookie = head.getHeader(DWHttpResponse::Header::SET_COOKIE.toString());
        // "sid=7; Path=/" becomes "sid=7". Without a semicolon `find()` gives npos and `substr()`
        // keeps the whole value.
        std::string pair = setCookie.substr(0, setCookie.find(';'));
        DWTrim(pair);
        // The pair needs an equals sign and a name before it: "sid=" is accepted, while "=7",
        // "sid" and an empty value are skipped.
        if (pair.find('=') != std::string::npos && pair[0] != '=') {
            std::string cookie = request.getHeader(cookieName);
            // An existing "a=1" and a new "sid=7" are joined as "a=1; sid=7", the form a Cookie
            // header uses.
            if (!cookie.empty()) cookie += "; ";
            request.setHeader(cookieName, cookie + pair);
        }
    } else if (hasCredentials) {
        DW_LOG_INFO(CH, "Dropping Authorization and Cookie of the request redirected from '" +
                            b.m_schemeAndHost + "' to '" + DWHttpRequest::maskUrlForLog(newKey) +
                            "'");
        request.removeHeader(authorizationName);
        request.removeHeader(cookieName);
    }
    // The old address serves only the log line below, but must be read before
    // `updateForRedirect()` replaces the target.
    std::string oldUrl;
    request.getRequestTarget(oldUrl);
    if (DWStartsWith(oldUrl, "/")) oldUrl = b.m_schemeAndHost + oldUrl;
    if (!request.updateForRedirect(newUrl)) {
        DW_LOG_WARN(CH, "Could not update request for direct to '" +
                            DWHttpRequest::maskUrlForLog(newUrl) + "' from '" + b.m_schemeAndHost +
                            "' (resolved to '" + b._remoteIp() + "'), aborting");
        return AdvanceResult::ERROR;
    }
    DW_LOG_INFO(CH, "Redirecting from '" + DWHttpRequest::maskUrlForLog(oldUrl) + "' to '" +
                        DWHttpRequest::maskUrlForLog(newUrl) + "', redirect attempt " +
                        std::to_string(b.m_redirectCount) + "/" + std::to_string(S_MAX_REDIRECTS));
    // Changed only after the request was updated, so that request and broker name the same host,
    // and after the log lines that still need the old one. `m_state` is left alone; the returned
    // result asks the caller for a new connector.
    b.m_schemeAndHost = newKey;
    return AdvanceResult::RESTART_CONNECTOR;
}

// ----- states --------------------------------------------------------------------------------

const AdvanceResult& DWHttpBroker::DisconnectedState::advance(DWHttpBroker& broker,
                                                              int64_t timeoutMs) const {
    (void)broker;
    (void)timeoutMs;
    DW_LOG_WARN(CH, "State is " + toString() + " and cannot be advanced");
    return AdvanceResult::ERROR;
}

const AdvanceResult& DWHttpBroker::SendState::advance(DWHttpBroker& broker,
                                                      int64_t timeoutMs) const {
    // A non-null result leaves `m_state` as it is, so the next call resumes the same step. The
    // other sending and receiving states follow the same pattern.
    if (const AdvanceResult* result = sendCommon(broker, timeoutMs)) return *result;
    broker.m_state = &S_RECEIVE;
    return AdvanceResult::ADVANCED_CHECK_AGAIN;
}

const AdvanceResult& DWHttpBroker::ReceiveState::advance(DWHttpBroker& b, int64_t timeoutMs) const {
    if (const AdvanceResult* result = receiveCommon(b, timeoutMs)) return *result;
    const int status = b.m_response.getStatusCode();
    // By now the response is complete, body included, so no part of the redirect's answer is still
    // expected.
    if (isRedirect(status)) return handleRedirect(b);
    // Only a plain HTTP proxy's 407 starts authentication. On other connections it is logged and
    // then completes like any other final status.
    if (status == 407) {
        if (b._isGenericHttp())
            return handleProxyAuthenticationResponse(b) ? AdvanceResult::RECONNECT
                                                        : AdvanceResult::RECONNECT_NEXT;
        DW_LOG_WARN(CH, "Got status code " + std::to_string(status) +
                            ", but not using a non-CONNECT proxy");
    }
    // A warning only: a 404, for example, still completes the exchange, and its status stays in
    // the response.
    if (!isSuccess(status))
        DW_LOG_WARN(CH, "Unhandled status code " + std::to_string(status) + " from URL '" +
                            b.m_schemeAndHost + "' resolved to '" + b._remoteIp() + "'.");
    b.m_request->closeBodyFile();
    b.m_state = &S_COMPLETE;
    return AdvanceResult::ADVANCED;
}

bool DWHttpBroker::ReceiveState::handleProxyAuthenticationResponse(DWHttpBroker& b) {
    const std::string code = std::to_string(b.m_response.getStatusCode());
    // Returning false makes the caller answer `RECONNECT_NEXT`; true makes it answer `RECONNECT`.
    if (!b.m_credentialsManager) {
        DW_LOG_INFO(CH, "Received status code " + code +
                            ", but there's no proxy credentials manager for URL '" +
                            b.m_schemeAndHost + "'");
        return false;
    }
    // This function stores the type it chose at its end, so a type found here means an earlier
    // round already tried to authenticate and was turned down.
    const DWHttpAuthenticationType* previous = b.m_proxyAuthenticationType;
    if (previous)
        DW_LOG_INFO(CH, "Failed challenge for proxy authentication type '" + previous->toString() +
                            "' for URL '" + b.m_schemeAndHost + "'");
    // A proxy may offer several schemes in separate header values, so they are collected together
    // and the strongest is picked from the whole set.
    std::vector<std::string> values;
    b.m_response.getHeaders().getHeaderValues(
        values, DWHttpResponse::Header::PROXY_AUTHENTICATE.toString());
    std::unique_ptr<DWHttpAuthentication::Challenge> challenge =
        DWHttpAuthentication::parseStrongestChallengeFromHeaderValues(values);
    if (!challenge || !challenge->type) {
        DW_LOG_INFO(CH, "Proxy challenge contained no supported authentication types for URL '" +
                            b.m_schemeAndHost + "'");
        return false;
    }
    const DWHttpAuthenticationType* chosen = challenge->type;
    if (previous && previous != chosen)
        DW_LOG_INFO(CH, "Switching authentication types from '" + previous->toString() + "' to '" +
                            chosen->toString() + "' for URL '" + b.m_schemeAndHost + "'");
    DW_ASSERT(CH, b.m_connector != NULL);
    // Tests the previous type, not the newly chosen one, so the refusal is recorded even when the
    // proxy now leads to another type. It is recorded before new credentials are requested.
    if (previous == &DWHttpAuthenticationType::NTLM &&
        b.m_ntlmLoggedOnUser == DWHttpBroker::LoggedOnUser::USING) {
        DW_LOG_INFO(CH, "The logged-on user's credentials were refused for URL '" +
                            b.m_schemeAndHost + "'");
        b.m_ntlmLoggedOnUser = DWHttpBroker::LoggedOnUser::REFUSED;
    }
    // The first 407 may simply mean that no credentials were sent, so a retry is allowed at once.
    // After a failed attempt new ones must be obtained first; otherwise the refused ones would
    // just be repeated.
    if (previous) {
        if (!b.requestProxyCredentials()) {
            DW_LOG_INFO(CH, "Could not acquire new credentials for proxy authentication type '" +
                                chosen->toString() + "' for URL '" + b.m_schemeAndHost + "'");
            return false;
        }
        DW_LOG_INFO(CH, "Retrying new credentials for proxy authentication type '" +
                            chosen->toString() + "' for URL '" + b.m_schemeAndHost + "'");
    } else {
        DW_LOG_INFO(CH,
                    "Will retry with existing or new credentials for proxy authentication type '" +
                        chosen->toString() + "' for URL '" + b.m_schemeAndHost + "'");
    }
    // Stored only on the way to a retry; each early return above leaves the previous type in
    // place.
    b.m_proxyAuthenticationType = chosen;
    return true;
}

const AdvanceResult& DWHttpBroker::HttpNtlmAuthProxySendMessageType1State::advance(
    DWHttpBroker& broker, int64_t timeoutMs) const {
    if (const AdvanceResult* result = sendCommon(broker, timeoutMs)) return *result;
    // Cleared only when the type-1 request is completely out: `sendCommon` looks at the flag
    // whenever the buffer drains, and clearing it sooner would make the body follow.
    broker.m_sendingNtlmType1 = false;
    broker.m_state = &S_NTLM_RECEIVE_TYPE2;
    return AdvanceResult::ADVANCED_CHECK_AGAIN;
}

const AdvanceResult& DWHttpBroker::HttpNtlmAuthProxyReceiveMessageType2State::advance(
    DWHttpBroker& b, int64_t timeoutMs) const {
    if (const AdvanceResult* result = receiveCommon(b, timeoutMs)) return *result;
    const int status = b.m_response.getStatusCode();
    if (isRedirect(status)) {
        DW_LOG_WARN(CH, "While negotiating NTLM, received unexpected redirect status code " +
                            std::to_string(status));
        return handleRedirect(b);
    }
    // Here a 407 is the expected answer, as it carries the proxy's type-2 challenge.
    if (status == 407) {
        // The cast gives null both when there is no authentication object and when it is of
        // another kind; the chain below handles the two alike.
        DWHttpAuthenticationNtlm* ntlm =
            dynamic_cast<DWHttpAuthenticationNtlm*>(b.m_proxyAuthentication.get());
        // Each test in the chain relies on those before it: `ntlm` is used only after the null
        // check, and type 3 is formed only from an extracted challenge. A link that fails logs its
        // reason and drops to `RECONNECT_NEXT`.
        std::string challenge, type3;
        if (!b._isGenericHttp()) {
            DW_LOG_WARN(CH,
                        "Illegal state as connector is not configured for a non-CONNECT proxy when "
                        "negotiating NTLM for URL '" +
                            b.m_schemeAndHost + "'");
        } else if (b.m_proxyAuthenticationType != &DWHttpAuthenticationType::NTLM) {
            DW_LOG_WARN(CH, "Illegal state as authentication type is not '" +
                                DWHttpAuthenticationType::NTLM.toString() + "' for URL '" +
                                b.m_schemeAndHost + "'");
        } else if (!ntlm) {
            DW_LOG_WARN(CH, "Illegal state when negotiating as NTLM object is NULL for URL '" +
                                b.m_schemeAndHost + "'");
        } else if (!ntlm->extractMessageType2FromResponse(b.m_response, challenge)) {
            DW_LOG_WARN(
                CH, "Could not extract NTLM message type 2 for URL '" + b.m_schemeAndHost + "'");
        } else if (!ntlm->formMessageType3(challenge, type3)) {
            DW_LOG_WARN(CH,
                        "Could not form NTLM message type 3 for URL '" + b.m_schemeAndHost + "'");
        } else {
            // The connection stays open: the request with its body follows on it.
            b.resetRequestState();
            // The type-3 message was formed from the response before the reset and kept in a local
            // string. It is handed over after the reset and before the request is prepared.
            b.m_proxyAuthorization = type3;
            if (b.prepareToSend()) {
                // From here the normal send and receive states take over. If the proxy answers 407
                // again, the receive state treats it as a failed NTLM attempt.
                b.m_state = &S_SEND;
                return AdvanceResult::ADVANCED_CHECK_AGAIN;
            }
            DW_LOG_WARN(CH, "Failed preparing to send NTLM message type 3 for URL '" +
                                b.m_schemeAndHost + "'");
        }
        return AdvanceResult::RECONNECT_NEXT;
    }
    DW_LOG_WARN(CH, "Unexpected status code " + std::to_string(status) + " from URL '" +
                        b.m_schemeAndHost + "' when negotiating NTLM, expected type 2 message");
    // Codes such as 403 or 502 end the negotiation on this connection; only 200 and 206 are
    // considered further as possible final answers.
    if (!isSuccess(status)) return AdvanceResult::RECONNECT_NEXT;
    // The proxy answered the type-1 request, which carried no body: that answer only stands for a
    // request without one.
    if (b.m_request->isBodyText() && b.m_request->getBodyText().empty()) {
        // Reached for an empty text body only. A request with text or a file to send goes on to
        // the warning below, since accepting this answer would report success for a body that
        // never left.
        b.m_request->closeBodyFile();
        b.m_state = &S_COMPLETE;
        return AdvanceResult::ADVANCED;
    }
    DW_LOG_WARN(
        CH,
        "Failing due to body not having been sent and we already got a success status for URL '" +
            b.m_schemeAndHost + "'");
    return AdvanceResult::RECONNECT_NEXT;
}

const AdvanceResult& DWHttpBroker::CompleteState::advance(DWHttpBroker& broker,
                                                          int64_t timeoutMs) const {
    (void)broker;
    (void)timeoutMs;
    // Advancing a finished exchange again does no harm: nothing is touched and the answer stays
    // `NO_CHANGE`.
    DW_LOG_TRACE(CH, "State is already " + toString());
    return AdvanceResult::NO_CHANGE;
}

const AdvanceResult& DWHttpBroker::ErrorState::advance(DWHttpBroker& broker,
                                                       int64_t timeoutMs) const {
    (void)broker;
    (void)timeoutMs;
    // Final as well, but unlike the complete state it repeats the error on every call, so a caller
    // that keeps advancing cannot mistake it for success.
    DW_LOG_TRACE(CH, "State is " + toString() + " and cannot be advanced");
    return AdvanceResult::ERROR;
}
