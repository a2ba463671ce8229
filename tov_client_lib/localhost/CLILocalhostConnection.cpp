/*
 * Drives one local HTTP connection through READING, RESPONDING and CLOSING. Bytes collect in the
 * receive buffer until a whole request head can be taken; the method and Host are then checked,
 * media paths are turned into serveFile calls, and the path selects an answer. Answers are written
 * to the send buffer, at once or by an API request that processRequest updates pass after pass.
 * When the buffer has been sent, the connection either resets itself and parses the next pipelined
 * request or moves to CLOSING. The owner calls readRequest before processRequest in each pass and
 * deletes the connection when readRequest returns false.
 */
#include "CLILocalhostConnection.h"

#include <boost/algorithm/string/predicate.hpp>

#include <cctype>

#include "CLIConfig.h"
#include "CLIGlobalData.h"
#include "DW.h"
#include "DWHttpBroker.h"
#include "DWMegaUtils.h"
#include "DWNet.h"
#include "DWNetReplies.h"
#include "DWStrUtils.h"

namespace {

const auto& CH = DWLogCh::CLI_LOCALHOST_CONNECTION;
const char* const S_POLICY_REQUEST = "<policy-file-request/>";
// Must equal the length of the text above, because that many bytes are erased from the receive
// buffer once the request is recognised.
constexpr size_t S_POLICY_REQUEST_LENGTH = 22;

// Methods, paths and header options are ASCII: compared without the locale, as every request
// is.
bool iequals(const std::string& text, const char* other) {
    return DWEqualsI(text, other);
}

}  // namespace

// The initialisers depend on the order in which the fields are declared: the two references and
// the clock are taken from the stored m_services, and the first time stamp calls the stored clock.
// Moving m_services or m_clock below their users would read them before they are constructed.
CLILocalhostConnection::CLILocalhostConnection(DWNetTcpSocket* socket, int localPort,
                                               const CLIAPIRequest::Services& services)
    : m_socket(socket),
      m_localPort(localPort),
      m_services(services),
      m_globalData(*m_services.globalData),
      m_configuration(*m_services.configuration),
      m_clock(m_services.clock),
      m_stateSince(m_clock()) {}

CLILocalhostConnection::~CLILocalhostConnection() {
    if (m_state == CLOSING) {
        DW_LOG_INFO(CH, "Graceful localhost connection shutdown complete");
    } else if (m_state == READING && m_persistent) {
        DW_LOG_INFO(CH, "Persistent localhost connection finished in READING ");
        DW_LOG_TRACE(CH, "Receive buffer: '" + DWHttpBroker::maskForLog(m_receiveBuffer) + "'");
    } else {
        DW_LOG_INFO(CH, "Localhost connection died prematurely in state " +
                            std::to_string(m_state) + ", aborting.");
    }
    // The API request was given this connection's send buffer and socket, so it is destroyed
    // before the socket is closed.
    m_apiRequest.reset();
    m_state = CLOSING;
    if (m_socket) DWNetTcpSocketClose(m_socket);
}

// Setting the state it already has leaves the time stamp alone, so repeated calls do not prolong
// the closing timeout.
void CLILocalhostConnection::_setState(State state) {
    if (state != m_state) m_stateSince = m_clock();
    m_state = state;
}

// Expects the answer to be in the send buffer already. From READING it moves to RESPONDING, which
// is what lets processRequest send it. The flag can only take persistence away: passing false
// keeps whatever was decided before.
void CLILocalhostConnection::markResponseReady(bool close) {
    m_responseReady = true;
    if (m_state == READING) _setState(RESPONDING);
    if (close) m_persistent = false;
}

void CLILocalhostConnection::_badRequest(const std::string& body) {
    std::string reply;
    DWNetHttpBadRequestResponse(body, reply, m_globalData.getString(CLIGlobalData::webServer));
    m_sendBuffer += reply;
    markResponseReady(true);
}

bool CLILocalhostConnection::wantsRead() const {
    return m_sendBuffer.empty() && m_receiveBuffer.size() < S_MAX_UNPARSED;
}

bool CLILocalhostConnection::readRequest() {
    // A socket the server's last wait found nothing on would only answer "try again".
    if (wantsRead() && m_socket->readableAtLastWait) {
        DWNetTcpSocketRecvAppend(m_socket, m_receiveBuffer, S_RECV_CHUNK);
        // What a closing peer still sends is never parsed.
        if (m_state == CLOSING) m_receiveBuffer.clear();
    }
    // A dead socket ends the connection before the bytes read above are parsed.
    if (!DWNetTcpSocketIsAlive(m_socket)) return false;
    const int64_t held = m_clock() - m_stateSince;
    if (m_state == CLOSING && held >= S_CLOSING_TIMEOUT_USEC) {
        DW_LOG_INFO(CH, "Peer did not close, ending the connection");
        return false;
    }
    // An idle kept-alive connection may wait; a started head may not.
    if (m_state == READING && !m_receiveBuffer.empty() && held >= S_HEAD_TIMEOUT_USEC) {
        DW_LOG_WARN(CH, "Request head not complete in time, ending the connection");
        return false;
    }
    // Input that arrives during RESPONDING stays in the receive buffer; resetForNextRequest parses
    // it once the current answer is out, which keeps pipelined answers in order.
    if (m_state != READING) return true;
    _parse();
    return true;
}

void CLILocalhostConnection::feed(const std::string& bytes) {
    m_receiveBuffer += bytes;
    if (m_state == READING) _parse();
}

std::string CLILocalhostConnection::takeOutput() {
    std::string output;
    output.swap(m_output);
    return output;
}

// Takes at most one request from the buffer. The steps that refuse a request have already queued
// their answer, so returning is all that is left to do here.
void CLILocalhostConnection::_parse() {
    if (!_takeRequestHead()) return;
    const std::string line = m_request.getStartLine();
    std::string version, method, path;
    if (!DWParseHTTPMethodLine(line, m_parameters, version, method, path)) {
        DW_LOG_WARN(CH, "Malformed HTTP request: " + DWMaskRequestLineForLog(line));
        _badRequest("Invalid HTTP request: " + line);
        return;
    }
    DW_LOG_INFO(CH, "Received web proxy request '" + DWMaskRequestLineForLog(line) + "' with '" +
                        m_request.getHeader("User-Agent") + "' user agent.");
    if (!_acceptMethod(method)) return;
    const std::string server = m_globalData.getString(CLIGlobalData::webServer);
    if (!_acceptHost(server)) return;
    // Has to come before the routing: it may change path to "/api" and replace the parameters,
    // after which _route treats the media request like any other API call.
    _rewriteAdaptiveStreaming(line, path);
    _route(line, version, path, server);
}

bool CLILocalhostConnection::_takeRequestHead() {
    if (m_receiveBuffer.empty()) {
        // While nothing is buffered, each attempt moves the start time forward, so the head
        // timeout counts from the last attempt that found the buffer empty. A connection idle for
        // ten minutes does not lose its 60 seconds when the first part of a head arrives.
        m_stateSince = m_clock();
        return false;
    }
    if (isRawActionScript()) return false;
    // The same parse state is passed for every attempt at one head and is replaced as soon as that
    // head's bytes leave the buffer. A result of 0 means that the head is incomplete or, with
    // tooLarge set, refused.
    const size_t used = m_request.deserialize(m_receiveBuffer, false, &m_parseState);
    if (used == 0) {
        if (m_parseState.tooLarge) {
            DW_LOG_WARN(CH, "Request head too large, refusing it");
            m_receiveBuffer.clear();
            m_parseState = DWData::ParseState();
            _badRequest("Request head too large");
        }
        return false;
    }
    m_receiveBuffer.erase(0, used);
    m_parseState = DWData::ParseState();
    return true;
}

// GET and HEAD pass, in any letter case; other methods get a "not implemented" answer and the
// connection closes. The HEAD flag is kept for the download engine, which receives it with a
// handed-over socket.
bool CLILocalhostConnection::_acceptMethod(const std::string& method) {
    if (iequals(method, "HEAD")) {
        m_isHead = true;
        return true;
    }
    if (iequals(method, "GET")) {
        m_isHead = false;
        return true;
    }
    DW_LOG_WARN(CH, "Invalid HTTP request type (must be GET)");
    std::string reply;
    DWNetHttpNotImplementedResponse(reply, m_globalData.getString(CLIGlobalData::webServer));
    m_sendBuffer += reply;
    markResponseReady(true);
    return false;
}

bool CLILocalhostConnection::_acceptHost(const std::string& server) {
    if (!m_request.hasHeader("Host") || isLoopbackHost(m_request.getHeader("Host"))) return true;
    DW_LOG_WARN(CH, "Refusing request for foreign host '" + m_request.getHeader("Host") + "'");
    std::string reply;
    DWNetHttpComposeResponse(server, {}, reply, "403 Forbidden", "Forbidden", "text/plain");
    m_sendBuffer += reply;
    markResponseReady(true);
    return false;
}

void CLILocalhostConnection::_rewriteAdaptiveStreaming(const std::string& line, std::string& path) {
    std::string url;
    if (m_configuration.test(CLIConfig::DisableMediaUrlRewrite) ||
        !isAdaptiveStreamingUrl(path, true) || !makeWebProxyUrl(path, m_parameters, url))
        return;
    // makeWebProxyUrl has already copied the query parameters into url, so they can give way to
    // those of the API call.
    m_parameters.clear();
    m_parameters["function"].push_back("serveFile");
    m_parameters["url"].push_back(url);
    DW_LOG_INFO(CH, "Got AdaptiveEdge file request: " + line + " with path '" + path +
                        "'. Created new serveFile API request for '" + url + "'");
    path = "/api";
}

void CLILocalhostConnection::_route(const std::string& line, const std::string& version,
                                    const std::string& path, const std::string& server) {
    if (iequals(path, "/api")) {
        // The state is RESPONDING while m_responseReady is still false: processRequest takes this
        // as the sign to keep updating the API request until it has an answer.
        _setState(RESPONDING);
        m_persistent = wantsPersistence(version, m_request.getHeader("Connection"));
        // The parameters are the API request's from here on.
        m_apiRequest = std::make_unique<CLIAPIRequest>(m_request, std::move(m_parameters),
                                                       m_sendBuffer, m_socket, m_localPort,
                                                       m_services, m_flashAuthenticatedCids);
        m_parameters.clear();
    } else if (iequals(path, "/crossdomain.xml") &&
               !m_configuration.test(CLIConfig::DisableCrossDomain)) {
        DW_LOG_INFO(CH, "Got crossdomain.xml policy file request");
        std::string document;
        CLIAPIRequest::buildCrossDomainPolicy(m_localPort, document, 0, m_globalData, true);
        m_sendBuffer += "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(document.size()) +
                        "\r\nContent-Type: text/x-cross-domain-policy\r\n\r\n" + document;
        markResponseReady(true);
    } else if (iequals(path, "/clientaccesspolicy.xml") &&
               !m_configuration.test(CLIConfig::DisableCrossDomainSL)) {
        DW_LOG_INFO(CH, "Got clientaccesspolicy.xml policy file request");
        std::string reply;
        DWNetHttpClientAccessPolicyResponse(reply, server, "application/xml");
        m_sendBuffer += reply;
        markResponseReady(true);
    } else if (m_persistent &&
               (DWContainsI(line, std::string("favicon.ico")) || iequals(path, "/ServerIP"))) {
        // Persistence is decided by "/api" requests alone, so reaching this branch means an
        // earlier one on this connection kept it open. The 404 then leaves it open; as a first
        // request the same path falls through to the last branch, which answers and closes.
        std::string reply;
        DWNetHttpNotFoundResponse(reply, server);
        m_sendBuffer += reply;
        markResponseReady(false);
    } else {
        DW_LOG_WARN(CH, "Invalid request: " + line);
        _badRequest("Invalid URL request: '" + path + "'.");
    }
}

// Looks for the bare policy request before any HTTP parsing. The document is sent on the port two
// above the proxy port, for example 9002 when that is 9000; on another port nothing is queued.
// Either way the request is consumed and the connection closes after whatever is in the send
// buffer.
bool CLILocalhostConnection::isRawActionScript() {
    if (!DWStartsWithI(m_receiveBuffer, S_POLICY_REQUEST)) return false;
    const int policyPort = static_cast<int>(m_globalData.calc64(CLIGlobalData::proxyPort)) + 2;
    if (m_localPort == policyPort) {
        std::string document;
        CLIAPIRequest::buildCrossDomainPolicy(policyPort, document, 0, m_globalData, false);
        m_sendBuffer += document;
    } else {
        DW_LOG_WARN(CH, "Got ActionScript policy file request on wrong port.");
    }
    m_receiveBuffer.erase(0, S_POLICY_REQUEST_LENGTH);
    markResponseReady(true);
    return true;
}

bool CLILocalhostConnection::wantsPersistence(const std::string& version,
                                              const std::string& connection) {
    bool close = false, keepAlive = false;
    size_t from = 0;
    // The bound includes the size itself, so an empty value is examined once as an empty option.
    // For "keep-alive, close" the options start at 0 and 11, the next start of 18 exceeds the
    // length of 17, and "close" wins.
    while (from <= connection.size()) {
        size_t end = connection.find(',', from);
        if (end == std::string::npos) end = connection.size();
        std::string option = connection.substr(from, end - from);
        DWTrim(option);
        close = close || iequals(option, "close");
        keepAlive = keepAlive || iequals(option, "keep-alive");
        from = end + 1;
    }
    if (close) return false;
    // HTTP/1.1 and later minor versions persist unless told otherwise; HTTP/1.0 only on request.
    return keepAlive || version != "1.0";
}

// The name must match exactly once brackets and port are removed: "[::1]:9000" gives "::1" and
// "localhost:9000" gives "localhost". An empty value, an unclosed bracket, text other than a port
// after the bracket and an unbracketed "::1" are all refused.
bool CLILocalhostConnection::isLoopbackHost(const std::string& host) {
    std::string name = host;
    if (!name.empty() && name[0] == '[') {
        const size_t close = name.find(']');
        if (close == std::string::npos) return false;
        const std::string rest = name.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') return false;
        name = name.substr(1, close - 1);
        return name == "::1";
    }
    name = name.substr(0, name.find(':'));
    return name == "127.0.0.1" || iequals(name, "localhost");
}

bool CLILocalhostConnection::isBootstrapUrl(const std::string& url) {
    return boost::algorithm::ends_with(url, ".bootstrap");
}

// Asked for every served request and every pass of a waiting one: the ASCII comparisons of the
// string utilities, not the locale's.
bool CLILocalhostConnection::isAdaptiveStreamingUrl(const std::string& url, bool includeManifests) {
    const std::string p = url.substr(0, url.find('?'));
    if (DWStartsWithI(p, "/ms/")) {
        if (includeManifests && (DWEndsWithI(p, std::string(".isml/Manifest")) ||
                                 DWEndsWithI(p, std::string(".ism/Manifest"))))
            return true;
        return DWContainsI(p, std::string("/Fragments(")) &&
               (DWContainsI(p, std::string(".isml/QualityLevels(")) ||
                DWContainsI(p, std::string(".ism/QualityLevels(")));
    }
    if (!DWStartsWithI(p, "/adobe/")) return false;
    if (includeManifests && boost::algorithm::ends_with(p, ".f4m")) return true;
    if (isBootstrapUrl(p)) return true;
    // The text begins with "/adobe/" here, so back() always has a character to return.
    // "/adobe/host/clipSeg1-Frag12" matches, while the same name followed by ".tmp" does not.
    return p.find("Seg") != std::string::npos && p.find("-Frag") != std::string::npos &&
           std::isdigit(static_cast<unsigned char>(p.back()));
}

bool CLILocalhostConnection::makeWebProxyUrl(const std::string& path,
                                             const CLIAPIRequest::Parameters& parameters,
                                             std::string& url) {
    size_t slash[4];
    size_t from = 0;
    for (size_t& at : slash) {
        at = path.find('/', from);
        if (at == std::string::npos) return false;
        from = at + 1;
    }
    if (slash[0] != 0 || slash[1] < 2 || slash[2] <= slash[1] + 2) return false;
    const std::string first = path.substr(1, slash[1] - 1);
    if (first != "ms" && first != "adobe") return false;
    std::string result =
        "http://" + path.substr(slash[1] + 1, slash[2] - slash[1] - 1) + path.substr(slash[2]);
    bool firstParameter = true;
    // A parameter given several times contributes its first value only.
    for (const auto& parameter : parameters) {
        result += firstParameter ? "?" : "&";
        firstParameter = false;
        result += parameter.first + "=" +
                  (parameter.second.empty() ? std::string() : parameter.second.front());
    }
    url = result;
    return true;
}

void CLILocalhostConnection::processRequest(CLILocalhostConnection& connection, bool& wantWrite,
                                            bool& notify, bool& handedOver) {
    CLILocalhostConnection& c = connection;
    // A kept-alive connection may hold the next pipelined request already parsed.
    while (c.m_state == RESPONDING) {
        if (!c.m_responseReady && c.m_apiRequest) {
            notify = c.m_apiRequest->update() || notify;
            const CLIAPIRequest::FilePtr served = c.m_apiRequest->getServedFile();
            if (served && !c.m_apiRequest->isResponseReady()) {
                if (c.handOverServedFile(served)) {
                    handedOver = true;
                    return;
                }
                // The failed hand-over left the API request in place, so it can still produce the
                // error answer that the next lines send.
                c.m_apiRequest->sendErrorResponse(CLIAPIRequest::ApiFunction::serveFile,
                                                  "Could not serve the file.");
            }
            if (c.m_apiRequest->isResponseReady()) c.markResponseReady(false);
        }
        if (!c.m_responseReady) return;
        if (c.m_socket) {
            DWNetTcpSocketSendString(c.m_socket, c.m_sendBuffer);
        } else {
            c.m_output += c.m_sendBuffer;
            c.m_sendBuffer.clear();
        }
        // Leftover output keeps the state at RESPONDING with m_responseReady set, so the next pass
        // continues sending without updating the API request again.
        if (!c.m_sendBuffer.empty()) {
            wantWrite = true;
            return;
        }
        // May parse the next buffered request and return to RESPONDING, in which case the loop
        // answers it in the same pass.
        c.finishResponse(false);
    }
    // The shut-down is sent once. The connection then stays in CLOSING until the peer is gone or
    // readRequest finds the closing timeout expired.
    if (c.m_state == CLOSING && !c.m_shutdownSent) {
        wantWrite = false;
        c.m_shutdownSent = true;
        DW_LOG_INFO(CH, "Beginning graceful shutdown");
        if (c.m_socket) DWNetTcpSocketShutdown(c.m_socket);
    }
}

// Also called by the local server when a lent socket comes back. The result tells whether the
// connection stays open for another request.
bool CLILocalhostConnection::finishResponse(bool close) {
    m_apiRequest.reset();
    if (close) m_persistent = false;
    if (!m_persistent) {
        _setState(CLOSING);
        return false;
    }
    resetForNextRequest();
    return true;
}

// Everything belonging to the old request is cleared before the last step, because _parse may fill
// the same fields for the next request and leave READING again.
void CLILocalhostConnection::resetForNextRequest() {
    _setState(READING);
    m_sendBuffer.clear();
    m_request = DWData();
    m_parameters.clear();
    m_responseReady = false;
    m_apiRequest.reset();
    m_isHead = false;
    // Bytes of a pipelined request may already be waiting.
    if (!m_receiveBuffer.empty()) _parse();
}
