/*
 * Downloads ranges of one file from its origin over HTTP/1.0, one connection per source. Each
 * update pass checks the connection, the need for the source and the time-out, asks the scheduler
 * for a range when nothing is in flight, then sends, judges a response head and passes the body to
 * the file. The response handlers share the front of _requestList, _response and the connection
 * flags, so a head must be judged before its body is written. _resetHttp closes or pools the
 * connection, and callers read what they still need before calling it.
 */
#include "CLIHttpSource.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>

#include "CLIConnectionServices.h"
#include "CLIFileAttributes.h"
#include "CLIPersistentConnectionPool.h"
#include "DW.h"
#include "DWHttpAuthenticationNtlm.h"
#include "DWHttpBroker.h"
#include "DWHttpRequest.h"
#include "DWJsonLocking.h"
#include "DWLog.h"
#include "DWMegaUtils.h"
#include "DWNet.h"
#include "DWNetSSL.h"
#include "DWStrUtils.h"

namespace {
const auto& CH = DWLogCh::CLI_DOWNLOAD_MANAGER_HTTP;
using R = CLIDownloadManager::HttpUpdateResult;
using FA = DWFileAttributes;
using TS = CLIHttpTransferStatus;

// Whether a Connection value lists the token "close" (a comma-separated list, any case).
bool hasCloseToken(const std::string& value) {
    // The token is compared whole, so "keep-alive, Close" matches while a value such as "closed"
    // does not.
    std::vector<std::string> tokens;
    DWSplitList(tokens, value, ",", false, true);
    for (const std::string& token : tokens)
        if (DWEqualsI(token, "close")) return true;
    return false;
}

// Digits only, blanks around them allowed: a length that can be relied on.
bool isDecimal(const std::string& text) {
    // An empty or blank text has no first digit and is refused here, which also keeps the
    // find_last_not_of below from returning npos.
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return false;
    const size_t end = text.find_last_not_of(" \t") + 1;
    // Eighteen digits stay below 10^18, which fits an int64_t, so decimalValue reads a text
    // accepted here exactly and without its early stop.
    if (end - first > 18) return false;
    for (size_t i = first; i < end; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// Leading blanks and a sign allowed, digits up to the first other character; 0 for none.
int64_t decimalValue(const std::string& text) {
    // Lenient on purpose: " 42abc" gives 42 and "abc" gives 0. Callers therefore cannot tell a
    // missing or unreadable number from a real zero, and use isDecimal where that matters.
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // The bound leaves room for one more digit: a value that passes it, times 10 plus 9, is
        // still at most INT64_MAX, so the next line cannot overflow and the negation at the end is
        // defined too.
        if (value > (INT64_MAX - 9) / 10) break;  // an absurd number stops growing
        value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
}

bool startsWithI(const std::string& text, const std::string& prefix) {
    // The length test comes first so that a text shorter than the prefix is a plain mismatch.
    return text.size() >= prefix.size() && DWEqualsI(text.substr(0, prefix.size()), prefix);
}

// A CR or LF inside a header value would end the line early and let the rest be read as further
// headers. Tab counts as a control byte here as well.
bool hasControlByte(const std::string& value) {
    return std::any_of(value.begin(), value.end(), [](char c) {
        // Plain char may be signed, and a byte from 0x80 up would then be negative and look
        // smaller than 0x20. The cast keeps UTF-8 bytes acceptable.
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

// Whether the URL names one of the local interface's ports (firstPort and the two after it) on
// this machine: a loopback or any-address in any numeric form, "localhost" or a name below it.
bool isLocalInterface(const std::string& url, int firstPort) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return false;
    std::string authority = url.substr(scheme + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);
    std::string host, port;
    // An IPv6 literal holds colons itself, so its port is looked for after the closing bracket and
    // not at the last colon.
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) return false;
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':')
            port = authority.substr(close + 2);
    } else {
        // Without a colon find gives npos, and substr(0, npos) is the whole authority; port then
        // stays empty and the scheme's default applies.
        const size_t colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (colon != std::string::npos) port = authority.substr(colon + 1);
    }
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    while (!host.empty() && host.back() == '.') host.pop_back();
    const bool https = startsWithI(url, "https:");
    // An absent port means 443 or 80 by scheme, so a URL without a port still matches if the
    // interface listens there. With firstPort 5000 the ports 5000, 5001 and 5002 match; any other
    // port ends the test before the host is looked at.
    const int64_t number = port.empty() ? (https ? 443 : 80) : decimalValue(port);
    if (number < firstPort || number > firstPort + 2) return false;
    // ".localhost" has 10 characters, so the size test demands at least one character before the
    // dot.
    if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"))) return true;
    in_addr v4{};
    // inet_aton is used because it takes the short, hexadecimal, octal and single-number forms
    // too: "127.1", "0x7f.0.0.1" and "2130706433" all give 127.0.0.1. inet_pton would reject them
    // and the address would slip past this test.
    if (inet_aton(host.c_str(), &v4) != 0) {
        const uint32_t address = ntohl(v4.s_addr);
        return address == 0 || (address >> 24) == 127;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) &&
           (v6.s6_addr[12] == 127 ||
            (v6.s6_addr[12] | v6.s6_addr[13] | v6.s6_addr[14] | v6.s6_addr[15]) == 0);
}

// Lower case makes two spellings of the same origin compare equal. The scheme is part of the
// result, so a move from http to https counts as another origin.
std::string originOf(const std::string& url) {
    std::string origin = DWNet::extractSchemeAndHost(url);
    std::transform(origin.begin(), origin.end(), origin.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return origin;
}
}  // namespace

std::unique_ptr<CLIDownloadManager::HTTPSource> CLIHttpSource::create(
    const CLIHttpSourceServices& services, CLIHttpSourceFile* file, CLIGlobalData* globalData,
    DWJsonLockingData* config, bool isIntegritySource,
    const boost::shared_ptr<CLIFileAttributes>& record, DWClock clock) {
    // The constructor and the later passes use file and record without testing them, so a null one
    // is refused here. The caller gets a null pointer and has to cope with it.
    if (!file || !record || !file->getConnectionServices()) {
        DW_LOG_WARN(CH, "No HTTP source without a download manager and a record");
        return nullptr;
    }
    return std::make_unique<CLIHttpSource>(services, file, globalData, config, isIntegritySource,
                                           record, std::move(clock));
}

// The steps depend on each other: _setSplit needs _url, and getName and _connect need the _domain
// it sets. A failed connection does not make construction fail; the source is left without a
// socket and its first update ends it.
CLIHttpSource::CLIHttpSource(const CLIHttpSourceServices& services, CLIHttpSourceFile* file,
                             CLIGlobalData* globalData, DWJsonLockingData* config,
                             bool isIntegritySource,
                             const boost::shared_ptr<CLIFileAttributes>& record, DWClock clock)
    : HTTPSource(globalData, file, config, 0, record, std::move(clock)),
      _services(services),
      _httpFile(file),
      _isIntegritySource(isIntegritySource) {
    const std::string url = m_fileAttr->getString(FA::S_ORIGINURL);
    if (url.empty()) DW_LOG_WARN(CH, "Expected condition false. (!url.empty())");
    _url = url;
    // Kept for the life of the source as the yardstick for redirects: credentials are sent as long
    // as the source has not left this origin.
    _originalOrigin = originOf(url);
    _setSplit();
    _httpFile->addPerformanceLogEntry(getName(), 0);
    _connect(false);
    // The setting is in seconds and the clock in microseconds: the default of 20 becomes 20000000.
    _activityTimer.interval = _configInt("httptimeoutsec", 20) * 1000000;
}

// The file is still called here, so it must outlive its sources. The FULL reset records the
// transfer and may give the connection to the pool.
CLIHttpSource::~CLIHttpSource() {
    _httpFile->addPerformanceLogEntry(getName(), 0);
    _resetHttp(ResetType::FULL);
}

// Must run after each change of _url, since the Host header, the request path, the pool lookup and
// the log names come from these two parts. An empty part is logged and does not stop the source.
void CLIHttpSource::_setSplit() {
    DWSplitUrl(_url, _domain, _path);
    if (_domain.empty()) DW_LOG_WARN(CH, "Expected condition false. (!_domain.empty())");
    if (_path.empty()) DW_LOG_WARN(CH, "Expected condition false. (!_path.empty())");
}

// A key that is present wins even when its value is false; the fallback stands in for an absent
// key or an absent configuration.
bool CLIHttpSource::_configBool(const std::string& key, bool fallback) {
    return _configuration && _configuration->contains(key) ? _configuration->test(key) : fallback;
}

// Callers pass a pair of codes for the same failure, the first for a direct connection and the
// second for one through a proxy. It must be called while m_connector still describes the
// connection that failed.
void CLIHttpSource::_subError(int direct, int proxied) {
    const bool proxy = m_connector && m_connector->usesProxy();
    _httpFile->setUnexpectedResponseError(proxy ? proxied : direct);
}

// The object's address tells apart several sources of the same host in the log.
std::string CLIHttpSource::getName() const {
    return _domain + " (#" + DWPointerToString(this) + ")";
}

std::string CLIHttpSource::getDescription() const {
    std::string d = "HTTP ";
    if (_isIntegritySource) d += "integrity ";
    // The socket may be gone when a failure is described, so its address is asked for only while
    // there is one.
    d += "Source 'host: " + getName() +
         " (addr: " + (_s ? DWNetTcpSocketGetRemoteHost(_s.get()) : "") + ") ";
    if (m_connector && m_connector->usesProxy())
        d += "(using proxy, X-Cache: " + _response.getHeader("X-Cache") + ") ";
    d += "request ID: " + _response.getHeader("X-Zorvan-Request-ID") + " ";
    d += "file: " + DWHttpRequest::maskUrlForLog(_file->getUrl()) + "'";
    DWJsonLockingData* a = m_fileAttr->getData().get();
    if (a->contains(FA::S_BRIMNELS.getName())) {
        DWJsonArray* brimnels = a->getArray(FA::S_BRIMNELS.getName());
        if (brimnels && !brimnels->empty()) d += ", Brimnels: " + brimnels->serialize();
    }
    return d;
}

std::string CLIHttpSource::getNameAndUrl() const {
    return "Name '" + getName() + "', URL '" + DWHttpRequest::maskUrlForLog(_url) + "'";
}

// ---- the connection ---------------------------------------------------------------------------

std::unique_ptr<DWProxyConnector> CLIHttpSource::createConnector(bool direct) {
    // A direct connection gets a connector too, with an empty proxy URL. Code that holds a
    // connection can therefore ask m_connector whether it uses a proxy without a separate case.
    if (direct || _services.proxyUrl.empty())
        return std::make_unique<DWProxyConnector>("", _host, m_sslContext.get(), nullptr, false,
                                                  false);
    auto connector = std::make_unique<DWProxyConnector>(
        _services.proxyUrl, _host, m_sslContext.get(), _services.proxyCredentials, true, false);
    // The update pass keeps driving a tunnel that waits for the user's answer.
    connector->setWaitForCredentials(true);
    return connector;
}

// Reports no result: success shows in _s being set. Callers either test _s at once or leave it to
// _checkConnection, which ends the source at the next pass. Both _url and _domain must already
// name the new target.
void CLIHttpSource::_connect(bool direct) {
    const std::string fileUrl = DWHttpRequest::maskUrlForLog(_file->getUrl());
    if (startsWithI(_url, "https://")) {
        if (!m_sslContext) {
            // The values are distinct bits, so adding them combines them: with both settings at
            // their default of true the flags are 2 + 16 + 32 = 50.
            int flags = 2;
            if (_configBool("SslEnableSanCerts", true)) flags += 16;
            if (_configBool("SslEnableExtraRootCa", true)) flags += 32;
            m_sslContext.reset(DWNetSslCreateContext("", "", flags, ""));
        }
        if (!m_sslContext) {
            DW_LOG_WARN(CH, "Failed to open connection to '" + _domain + "' for '" + fileUrl +
                                "', aborting HTTP source.");
            // Returning before _openSocket means an https URL is not fetched over a connection
            // without TLS.
            return;
        }
    } else if (m_sslContext) {
        DW_LOG_WARN(CH, "Expected condition false. (m_sslContext == NULL)");
        m_sslContext.reset();
    }
    // Pooling is for plain HTTP alone; _resetHttp likewise keeps a connection with a TLS context
    // out of the pool. An existing connector means the source already has its own connection set
    // up.
    if (!m_sslContext && !m_connector && _services.pool && !_domain.empty()) {
        DWNetTcpSocket* socket = nullptr;
        int32_t speed = 0;
        std::unique_ptr<DWProxyConnector> connector =
            _services.pool->lookupHttp(_domain, socket, speed, _isIntegritySource);
        // Both parts are needed: the connector tells how requests on this socket must be written,
        // for instance with the full URL for a generic HTTP proxy.
        if (connector && socket) {
            m_connector = std::move(connector);
            _s.reset(socket);
            DW_LOG_INFO(CH, "Re-using persistent connection to '" + _domain + "' for '" + fileUrl +
                                "' with speed '" + DWFormatByteSize(speed) + "ps'");
            _initialSpeed = speed;
        }
    }
    if (_openSocket(direct, _domain))
        DW_LOG_INFO(CH, "Opened connection to '" + _domain + "' for '" + fileUrl + "'");
    else
        DW_LOG_WARN(CH, "Failed to open connection to '" + _domain + "' for '" + fileUrl +
                            "', aborting HTTP source.");
}

// An open-ended request has length -1 and so no end of its own, and would count as busy for good.
// With a Content-Length known, its end is known: a resume at 1000 with 500 bytes to come ends at
// 1500. Once the offset has reached that and nothing is buffered or left to skip, the connection
// can serve another source.
bool CLIHttpSource::_answerOver() const {
    if (_answerEnd < 0 || _requestList.size() != 1 || _wholeFileForInitialRange) return false;
    const Request& request = _requestList.front();
    return request.range.length == -1 && request.range.offset == _answerEnd &&
           _recvBuffer.empty() && _sendBuffer.empty() && _bodyToSkip == 0 && !hasReceivedAhead();
}

// The reset types are single static objects compared by address. FULL ends the use of this
// connection and may pool it, RESEND keeps what a repeated request still needs. The order matters:
// statistics are read while the socket is there, the pool is offered the connection before _reset,
// and the state the pool decision reads is cleared afterwards.
void CLIHttpSource::_resetHttp(const ResetType& type) {
    uint64_t sent = 0, received = 0;
    if (_s) DWNetTcpSocketGetStats(_s.get(), sent, received);
    if (&type != &ResetType::FULL) {
        // A partial reset does not end the source, so the transfer so far counts as good. A FULL
        // one keeps a status its caller has set and works one out only from S_NONE: nothing
        // received, received but nothing new for the file, or OK.
        _transferStatus = TS::S_OK;
    } else if (_transferStatus == TransferStatus::S_NONE) {
        const int64_t newBytes = _sourceState ? _sourceState->getFileBytesRecv() : 0;
        _transferStatus =
            received > 0 ? (newBytes > 0 ? TS::S_OK : TS::S_NOTHING_NEW) : TS::S_NOTHING_RECEIVED;
    }
    recordTransfer("origin", static_cast<int64_t>(sent), static_cast<int64_t>(received), false,
                   true);
    // A connection the origin closes after its answer would fail the next source that took it
    // from the pool, before any answer.
    if (&type == &ResetType::FULL && _s && !_forceClose && !_serverCloses &&
        (!isBusy() || _answerOver()) && _services.pool && m_connector && !m_sslContext) {
        // Released first: the pool names itself in the socket's data, which a later release
        // would clear, leaving the pool's entry to wake the manager for no peer.
        DWNetTcpSocket* socket = _releaseSocket();
        // Ownership moves in two steps. The socket has already left _s; when the pool takes the
        // entry it owns the connector too, so the pointer is released without deleting. When the
        // pool declines, the socket goes back into _s and is dealt with by the reset below.
        if (_services.pool->saveHttp(_host, m_connector.get(), socket, 0, _isIntegritySource))
            (void)m_connector.release();
        else
            _s.reset(socket);
    }
    if (&type == &ResetType::FULL) _serverCloses = false;
    // Cleared after _answerOver has used it above. An end left over from an earlier answer could
    // otherwise make the next open-ended request look finished.
    _answerEnd = -1;
    _reset(type);
    if (&type != &ResetType::RESEND) {
        // Must stay below the pool decision, which reads m_sslContext to recognise a TLS
        // connection.
        m_sslContext.reset();
        _successfulResponses = 0;
    }
    if (&type != &ResetType::RESEND) {
        _proxyUser.clear();
        _proxyPassword.clear();
        _bodyToSkip = 0;
    }
    if (&type == &ResetType::FULL) {
        // NTLM authenticates a connection and not a single request, so its state is worthless once
        // the connection is given up.
        _proxyAuthorization.clear();
        _proxyAuthType = nullptr;
        _proxyAuthState = &ProxyAuthenticationState::S_RESET;
        _ntlmAuth.reset();
        _ntlmAsLoggedOnUser = false;
        _ntlmLoggedOnUserTried = false;
    }
}

// ---- the update pass --------------------------------------------------------------------------

bool CLIHttpSource::update(bool, bool) {
    // The readiness flags are ignored, as each step finds out for itself what it can do. The
    // outcome is handed to the file, and its answer is inverted: a false from
    // handleHttpUpdateResult makes this return true.
    _result = &updateHelper();
    return !_httpFile->handleHttpUpdateResult(this, *_result);
}

// The name is logged but not the value, which may be a credential.
bool CLIHttpSource::_safe(const std::string& name, const std::string& value) {
    if (!hasControlByte(value)) return true;
    DW_LOG_WARN(CH, "Attribute '" + name + "' holds a control character, request for '" +
                        DWHttpRequest::maskUrlForLog(_file->getUrl()) + "' not sent, aborting " +
                        "HTTP source.");
    return false;
}

// One pass: each step either ends it with an outcome or lets it go on to the next.
const R& CLIHttpSource::updateHelper() {
    // No connection is open while the user is asked for the proxy's credentials.
    if (!_awaitedProxyAuthType)
        if (const R* ended = _checkConnection()) return *ended;
    // With a target of 2 and three sources the test 3 <= 2 fails, and a source with nothing in
    // flight gives up its place. An integrity source is exempt from the count.
    const bool needed =
        _isIntegritySource || _httpFile->getHttpSourceCount() <= _httpFile->getTargetHTTPCount();
    if (const R* ended = _checkNeeded(needed)) return *ended;
    if (_awaitedProxyAuthType) return _awaitProxyCredentials();
    // Has to run before _lastUpdateTime is renewed on the next line: it compares now with the
    // previous pass to recognise a stall of the thread.
    if (const R* ended = _checkTimeout()) return *ended;
    _lastUpdateTime = _now();
    if (needed && _requestList.empty())
        if (const R* ended = _makeRequest()) return *ended;
    return _requestList.empty() ? _waitIdle() : _transfer();
}

const R* CLIHttpSource::_checkConnection() {
    if (!_s) {
        DW_LOG_INFO(CH, "Initialization failed, aborting.");
        return &R::INITIALIZATION_ERROR;
    }
    // A source with a socket must have a connector, which the later steps use without a null test.
    DW_ASSERT(CH, m_connector != NULL);
    return nullptr;
}

// A surplus source finishes what it has in flight before it ends.
const R* CLIHttpSource::_checkNeeded(bool needed) {
    if (!needed && _requestList.empty()) {
        DW_LOG_INFO(CH, "HTTP source for '" + DWHttpRequest::maskUrlForLog(_file->getUrl()) +
                            "' is no longer needed and has no more requests, self-destructing.");
        _transferStatus = TS::S_OK;
        return &R::NOT_NEEDED;
    }
    if (_forceClose) {
        DW_LOG_INFO(CH, "HTTP source for '" + DWHttpRequest::maskUrlForLog(_file->getUrl()) +
                            "' is force to be closed.");
        return &R::CONNECTION_FORCE_CLOSE;
    }
    return nullptr;
}

// A stall of the manager's own thread longer than the time-out is never the source's time-out.
const R* CLIHttpSource::_checkTimeout() {
    const int64_t now = _now();
    // With an interval of 20 s and a last pass 25 s ago, data may be waiting unread, so the
    // silence proves nothing about the server. The pass goes on and reads it; a real time-out
    // shows at a later pass.
    if (now - _lastUpdateTime > _activityTimer.interval) {
        DW_LOG_WARN(CH, "HTTP source '" + getName() + "' not updated in " +
                            std::to_string((now - _lastUpdateTime) / 1000000) +
                            "s, ignoring timeout timer.");
        return nullptr;
    }
    // The user's think time at the prompt is no silence of the proxy's.
    if (m_connector && m_connector->isAwaitingCredentials()) {
        _activityTimer.start = now;
        return nullptr;
    }
    if (!_activityTimer.isExpired(now)) return nullptr;
    const std::string fileUrl = DWHttpRequest::maskUrlForLog(_file->getUrl());
    const int flags = _eventSetEntry ? DWNetEventSetGetFlags(_eventSetEntry) : 0;
    // Silence with nothing asked is no failure of the server, hence the OK status and no
    // connectivity error.
    if (_requestList.empty()) {
        DW_LOG_INFO(CH, "HTTP source for '" + fileUrl +
                            "' is no longer needed and has no more requests, "
                            "self-destructing. (2)");
        _transferStatus = TS::S_OK;
        return &R::NOT_NEEDED;
    }
    if (flags == 0) DW_LOG_WARN(CH, "HTTP source timed out when event set entry flags were empty.");
    const auto line = [&](const std::string& ending) {
        return getDescription() + " timed out after " +
               std::to_string((now - _activityTimer.start) / 1000000) + "s, aborting source (" +
               std::to_string(_requestList.size()) + " requests pending, " +
               std::to_string((now - _lastUpdateTime) / 1000000) +
               "s since last update, http count " +
               std::to_string(_httpFile->getHttpSourceCount()) + ", downloaded " +
               DWFormatByteSize(m_fileAttr->calc64(FA::S_PROGRESS)) + "/" +
               DWFormatByteSize(m_fileAttr->calc64(FA::S_SIZE)) + ", flags " +
               ((flags & 1) ? "recv " : "") + ((flags & 2) ? "send" : "") + ", " +
               std::to_string(_successfulResponses) + ending;
    };
    // Retries go from the most to the least promising. A connection that has answered before is
    // opened again; FULL sets _successfulResponses to 0, so a new connection that stays silent
    // does not come back to this branch but falls to the ones below, which keeps the retries
    // finite.
    if (_successfulResponses > 0) {
        // The text must be built before the reset, which clears the counter and the connection it
        // describes.
        DW_LOG_WARN(CH, line(" successful responses); retrying."));
        _resetHttp(ResetType::FULL);
        _connect(false);
        if (_s) return nullptr;
        DW_LOG_WARN(CH, "Failed to re-open HTTP connection for host '" + _domain + "' for '" +
                            fileUrl + "', aborting HTTP source.");
        return &R::CONNECTION_FAILURE;
    }
    // A proxy that has not given one good answer may be the obstacle, so the origin is tried
    // directly. If that stays silent too, the source ends below.
    if (m_connector->usesProxy()) {
        DW_LOG_INFO(CH, "Retrying connection to source (w/o proxy).");
        _resetHttp(ResetType::FULL);
        _connect(true);
        return &R::OK;
    }
    DW_LOG_WARN(CH, line(" successful responses); aborting."));
    _transferStatus = TS::S_TIMED_OUT;
    _httpFile->setConnectivityError(0);
    return &R::CONNECTION_FAILURE;
}

// Requests in flight: send, judge a new head, move the body, then see whether the socket lives.
const R& CLIHttpSource::_transfer() {
    _send();
    // With a receive budget of 0 nothing may be read, and asking to be woken for readable data
    // would wake the manager again and again for bytes it has to leave.
    if (_s) _updateEventSet(_recvBudget != 0, !_sendBuffer.empty());
    // The rest of a refused answer's body comes before the next head on the same connection. Until
    // it has been skipped, its bytes must not be parsed as a head.
    if (_s && _bodyToSkip > 0) _skipBody();
    // An empty _response means that the front request's head has not been judged yet; once it is
    // filled, further bytes belong to the body.
    if (_s && !_requestList.empty() && _response.isEmpty() && _bodyToSkip == 0 && _gotResponse()) {
        const R& judged = handleResponseHead();
        // A source waiting for proxy credentials has closed its connection on purpose.
        if (&judged != &R::OK || _awaitedProxyAuthType) return judged;
    }
    if (_headTooLarge) {
        _headTooLarge = false;
        DW_LOG_WARN(CH, "Response head too large from " + getDescription() + ", aborting source.");
        _subError(12, 13);
        _transferStatus = TS::S_UNSUCCESSFUL_RESPONSE;
        // The unread rest of such a head makes the connection useless to another source, so it
        // must be closed and not pooled.
        _forceClose = true;
        return R::INVALID_RESPONSE;
    }
    if (!_s) {
        DW_LOG_WARN(CH, "HTTP connection for '" + DWHttpRequest::maskUrlForLog(_file->getUrl()) +
                            "' died prematurely.");
        return R::CONNECTION_FAILURE;
    }
    if (!_requestList.empty() && !_response.isEmpty()) _writeFileData(!_isIntegritySource);
    // Tested after the write so that body bytes which arrived before the server closed still reach
    // the file.
    if (!DWNetTcpSocketIsAlive(_s.get())) return _onDeadSocket();
    if (isBusy()) return R::OK;
    if (_wholeFileForInitialRange) {
        DW_LOG_INFO(CH,
                    "Treated 200 Ok like a 206, cannot use this connection for subsequent "
                    "requests, aborting " +
                        getDescription());
        return R::SUCCESS_CLOSE;
    }
    _updateEventSet(true, true);
    return R::OK;
}

// A connection that served before is opened again; one through a proxy is tried directly.
const R& CLIHttpSource::_onDeadSocket() {
    // Status, proxy use and count are copied first because the reset clears them.
    const std::string status = DWNetTcpSocketGetStatus(_s.get());
    const bool proxied = m_connector->usesProxy();
    const int successes = _successfulResponses;
    _resetHttp(ResetType::FULL);
    if (successes > 0) {
        // In this mode the source is not opened again here; the failure goes to the file as the
        // outcome of the pass.
        if (_httpFile->isSimpleDownloadMode()) return R::CONNECTION_FAILURE;
        _connect(false);
        return R::OK;
    }
    if (proxied) {
        _connect(true);
        return R::OK;
    }
    DW_LOG_WARN(CH, "HTTP connection for '" + DWHttpRequest::maskUrlForLog(_file->getUrl()) +
                        "' died prematurely (" + status +
                        ") after 0 successful responses; aborting source.");
    _transferStatus = TS::S_DIED_UNANSWERED;
    return R::CONNECTION_FAILURE;
}

// Nothing in flight: the connection waits for nothing while it lives.
const R& CLIHttpSource::_waitIdle() {
    DW_LOG_TRACE(CH, "Source '" + getName() + "' is idle, waiting for data.");
    // The entry's flags are set to 0 so that an idle socket does not wake the manager; its end is
    // noticed by the next pass.
    if (_eventSetEntry) DWNetEventSetUpdateEntry(_eventSetEntry, 0);
    if (DWNetTcpSocketIsAlive(_s.get())) return R::OK;
    DW_LOG_WARN(CH, "Socket to '" + _domain + "' for '" +
                        DWHttpRequest::maskUrlForLog(_file->getUrl()) +
                        "' died prematurely while waiting to send request, aborting source.");
    _transferStatus = TS::S_DIED_IDLE;
    return R::CONNECTION_IDLE_TIMEOUT;
}

// What one request carries, read from the record and the jar before its head is written.
struct CLIHttpSource::RequestFields {
    std::string rangeText;  // empty: the whole file
    std::string ifRange;
    // The path, or the full URL for a generic HTTP proxy; queryAuth is added later so that it can
    // be masked in the log.
    std::string target;
    std::string queryAuth;
    std::string basicAuth;
    std::string referer;
    // Sent as If-Unmodified-Since. A server whose file is newer answers 412, which
    // handleResponseHead reports as CONTENT_CHANGED.
    std::string lastModified;
    std::string cookies;
    bool simple = false;  // the record's download mechanisms
    bool newMechanism = false;
    bool genericProxy = false;
};

// Null: the pass goes on (with or without a request); else the outcome that ends it.
const R* CLIHttpSource::_makeRequest() {
    const std::string fileUrl = DWHttpRequest::maskUrlForLog(_file->getUrl());
    CLIFileAttributes& a = *m_fileAttr;
    if (!_sourceState) {
        // Opened at the first request and kept for the following ones. It also counts the new
        // bytes that _resetHttp uses for the final status.
        _sourceState = _httpFile->openSchedulerSourceState(this);
        if (!_sourceState) {
            DW_LOG_WARN(CH, "Cannot download HTTP request from '" + fileUrl +
                                "' because can't get scheduler source, aborting.");
            return &R::NO_SCHEDULER_SOURCE;
        }
    }
    // Endgame needs the record's permission and, besides that, either that this is the sole HTTP
    // source or that peers are used for speed and the download is not bound to the origin.
    const bool allowEndgame = a.test(FA::S_ENABLE_ENDGAME_FOR_HTTP) &&
                              (_httpFile->getHttpSourceCount() <= 1 ||
                               (a.test(FA::S_PEER_FOR_SPEED) && !a.test(FA::S_ORIGIN_ONLY)));
    CLIScheduler::ByteRange range;
    if (!_sourceState->getRangeRequest(range, allowEndgame,
                                       static_cast<int32_t>(_configInt("MinByteRange", 16384)))) {
        // No range at the moment means the integrity source has done its work. Another source
        // returns null, and with _requestList still empty the pass ends in _waitIdle.
        if (_isIntegritySource) {
            DW_LOG_INFO(CH, "Integrity source no longer needed for '" + fileUrl + "'");
            return &R::NOT_NEEDED;
        }
        return nullptr;
    }
    RequestFields fields;
    _describeRange(range, fields);
    fields.genericProxy =
        &m_connector->getProxyType() == &DWProxyConnector::ProxyType::GENERIC_HTTP;
    if (fields.genericProxy && !_proxyAuthorizationStep()) {
        // From getRangeRequest on, the range is booked for this source. Each exit that does not
        // send it must cancel it, or the bytes would stay assigned to a request that does not
        // exist. The reset comes after the cancel, while _sourceState still belongs to the
        // request.
        _sourceState->cancelRange(range);
        _resetHttp(ResetType::FULL);
        _connect(true);
        return &R::OK;
    }
    _readRequestFields(fields);
    // All values are checked before the first byte enters _sendBuffer, so a refused request leaves
    // nothing half written.
    if (!_requestFieldsSafe(fields)) {
        _sourceState->cancelRange(range);
        return &R::INVALID_RESPONSE;
    }
    std::string headMasked;
    // Head and queue entry go together: responses are matched to the front of _requestList, so
    // each head sent needs its entry.
    _sendBuffer += _requestHead(fields, headMasked);
    _queueRequest(range, fields.rangeText, fileUrl, headMasked);
    return nullptr;
}

void CLIHttpSource::_describeRange(const CLIScheduler::ByteRange& range, RequestFields& fields) {
    CLIFileAttributes& a = *m_fileAttr;
    fields.simple = a.test(FA::S_SIMPLE_DOWNLOAD_MECHANISM);
    fields.newMechanism = a.test(FA::S_NEW_DOWNLOAD_MECHANISM);
    const bool simple = fields.simple;
    // In simple mode the recorded size is not used, so a whole-file request there is one from 0
    // with length -1.
    const int64_t size = simple ? 0 : a.calc64(FA::S_SIZE);
    const int64_t start = range.offset, length = range.length;
    // For a size of 1000: 0 with length 1000 sends no Range at all, 0 with length 400 gives
    // "0-399" and sets both flags, 400 with length 600 gives "400-999", and 400 with length -1
    // gives "400-". The end is inclusive, hence the - 1.
    _rangeRequested = !(start == 0 && (length == size || length == -1));
    // Remembered because a server that ignores the range and sends the whole file still starts at
    // the wanted byte, so _handleSuccess can use that answer.
    _initialRangeRequested = _rangeRequested && start == 0;
    // An open-ended range is the rest of the file: a resume, which the validator of the bytes
    // held guards (If-Range: the whole file if they changed).
    fields.rangeText = !_rangeRequested ? ""
                       : length == -1
                           ? std::to_string(start) + "-"
                           : std::to_string(start) + "-" + std::to_string(start + length - 1);
    fields.ifRange =
        simple && _rangeRequested && length == -1 ? a.getString(FA::S_ORIGIN_VALIDATOR) : "";
}

void CLIHttpSource::_readRequestFields(RequestFields& fields) {
    CLIFileAttributes& a = *m_fileAttr;
    fields.target = _path;
    if (fields.genericProxy) {
        DW_LOG_TRACE(CH, "Using non-CONNECT proxy, so rewriting path '" + _path + "' for " +
                             getNameAndUrl());
        // A proxy without CONNECT learns the origin from the request line alone, so it has to hold
        // the full URL instead of the path.
        fields.target = _url;
    }
    // Credentials stay with the origin the download was given for.
    fields.queryAuth = _leftOrigin ? "" : a.getCredential(FA::S_QUERY_AUTH);
    fields.basicAuth = _leftOrigin ? "" : a.getCredential(FA::S_BASIC_AUTH);
    fields.referer = a.getString(FA::S_REFERER);
    fields.lastModified = a.getString(FA::S_LAST_MODIFIED);
    // Cookies are picked for the current _url, so after a redirect the ones for the new location
    // are sent.
    fields.cookies =
        _services.cookieJar ? CLICookieJar::getCookies(_url, *_services.cookieJar) : "";
}

// Evaluation stops at the first bad value, so one warning is logged and names that field. A new
// field that goes into the head must be added here as well.
bool CLIHttpSource::_requestFieldsSafe(const RequestFields& fields) {
    return _safe("path", fields.target) && _safe("queryAuth", fields.queryAuth) &&
           _safe("basicAuth", fields.basicAuth) && _safe("referer", fields.referer) &&
           _safe("lastModified", fields.lastModified) && _safe("originValidator", fields.ifRange) &&
           _safe("cookie", fields.cookies) && _safe("userAgent", _services.userAgent) &&
           _safe("guid", _services.guid) && _safe("host", _domain);
}

std::string CLIHttpSource::_requestHead(const RequestFields& fields, std::string& headMasked) {
    CLIFileAttributes& a = *m_fileAttr;
    const bool simple = fields.simple, newMechanism = fields.newMechanism;
    // Two versions of the head grow side by side: the real one is returned, the masked one goes to
    // the log. A line that carries a secret must go through line() with a replacement text, not
    // through plain().
    std::string target = fields.target, masked = fields.target;
    if (!fields.queryAuth.empty()) {
        // "/f?a=1" is continued with "&", "/f" with "?".
        const char* joint = target.find('?') != std::string::npos ? "&" : "?";
        target += joint + fields.queryAuth;
        masked += joint + std::string("<omitted>");
    }
    // An integrity source asking for "0-0", the first byte alone, wants the headers of the answer
    // rather than data.
    const bool integrityFlag = _isIntegritySource && fields.rangeText == "0-0";
    bool guidLine =
        !newMechanism ||
        (!simple && (!a.getData()->contains(FA::S_INTEGRITY_SIGNATURE.getName()) || integrityFlag));
    // The size test keeps size() - 10 from wrapping around for a short path.
    if (simple && _path.size() >= 10 && _path.compare(_path.size() - 10, 10, ".bootstrap") == 0)
        guidLine = true;

    std::string head;
    const auto line = [&](const std::string& text, const std::string& shown) {
        head += text + "\r\n";
        headMasked += shown + "\r\n";
    };
    const auto plain = [&](const std::string& text) { line(text, text); };
    // A server may not answer an HTTP/1.0 request with chunked coding, so bodies are plain bytes
    // whose number Content-Length can tell. The price is that 1.0 connections close by default,
    // and Keep-Alive has to be asked for below.
    line("GET " + target + " HTTP/1.0", "GET " + masked + " HTTP/1.0");
    plain("Host: " + _domain);
    plain("User-Agent: " + _services.userAgent);
    plain(_configBool("DisableHttpPconnPool", false) && simple ? "Connection: close"
                                                               : "Connection: Keep-Alive");
    if (newMechanism && !simple)
        plain(std::string("X-Zorvan-Get-Integrity-Data: ") +
              (integrityFlag ? "integrity" : "other"));
    if (newMechanism && !a.test(FA::S_GOT_SETTINGS)) plain("X-Skyloom-Get-Settings: true");
    if (newMechanism && a.getString(FA::S_SUPPORT_RESOURCE_KEY).empty())
        plain("X-Skyloom-Get-SupportInfo: true");
    // A tracking header with a control byte is left out on its own; unlike the fields in
    // _requestFieldsSafe, it does not stop the request.
    for (const auto& [name, value] : _httpFile->getRequestTrackingHeaders())
        if (!hasControlByte(name) && !hasControlByte(value)) plain(name + ": " + value);
    if (_rangeRequested) plain("Range: bytes=" + fields.rangeText);
    if (!fields.ifRange.empty()) plain("If-Range: " + fields.ifRange);
    if (_configBool("NoHttpCache", false)) {
        plain("Cache-Control: no-cache");
        plain("Pragma: no-cache");
    }
    if (guidLine) plain("X-Skyloom-ClientGUID: " + _services.guid);
    if (!fields.lastModified.empty()) plain("If-Unmodified-Since:" + fields.lastModified);
    if (!fields.cookies.empty()) line("Cookie: " + fields.cookies, "Cookie: <omitted>");
    if (!fields.basicAuth.empty())
        line("Authorization: Basic " + fields.basicAuth, "Authorization: <omitted>");
    if (fields.genericProxy && !_proxyAuthorization.empty())
        line("Proxy-Authorization: " + _proxyAuthorization, "Proxy-Authorization: <omitted>");
    if (!fields.referer.empty()) plain("Referer: " + fields.referer);
    // The empty line ends the head; without it the server would go on waiting for headers.
    plain("");
    return head;
}

void CLIHttpSource::_queueRequest(const CLIScheduler::ByteRange& range,
                                  const std::string& rangeText, const std::string& fileUrl,
                                  const std::string& headMasked) {
    Request request;
    request.range = range;
    request.requestTime = _now();
    request.file = _tcpFile;
    _requestList.push_back(request);
    // The time-out runs from the request, so the idle time before it is not held against the
    // server.
    _activityTimer.start = request.requestTime;
    DW_LOG_TRACE(CH, "Requesting range '" + rangeText + "' for '" + fileUrl + "' from IP (" +
                         DWNetTcpSocketGetRemoteHost(_s.get()) + "): " + headMasked);
    m_fileAttr->increment(FA::S_NUM_HTTP_REQUESTS, 1);
}

// ---- response heads ---------------------------------------------------------------------------

bool CLIHttpSource::parseContentRange(const std::string& text, int64_t& first, int64_t& last,
                                      int64_t& total, bool& workaround) {
    const size_t dash = text.find('-');
    const size_t slash = text.find('/');
    if (dash == std::string::npos || slash == std::string::npos) {
        workaround = false;
        return false;
    }
    if (startsWithI(text, "bytes ")) {
        first = decimalValue(text.substr(6));
    } else {
        first = decimalValue(text);
        // Without the "bytes " prefix the text must begin with the number just read. "abc-5/10"
        // reads as 0 but does not start with "0", so it is refused instead of passing as a range
        // from 0.
        if (!startsWithI(text, std::to_string(first))) {
            workaround = false;
            return false;
        }
    }
    last = decimalValue(text.substr(dash + 1));
    total = decimalValue(text.substr(slash + 1));
    // A total written as a signed 32-bit number turns negative from 2 GiB up: 3000000000 appears
    // as -1294967296, and adding 2^32 restores it.
    if (total < 0 && workaround)
        total += 4294967296LL;
    else
        workaround = false;
    // The last byte is inclusive, so for a total of 1000 the highest valid value is 999.
    return total > 0 && 0 <= first && first <= last && last <= total - 1;
}

// Puts the source in the state it has after a head was read, with one request for the given range,
// so that handleResponseHead can judge the head. No socket is needed for this, and the handlers
// test _s before they set a transfer status.
void CLIHttpSource::holdResponse(const std::string& head, int64_t start, int64_t length) {
    _requestList.clear();
    _requestList.push_back({{start, length}, 0, _tcpFile});
    _response.clear();
    DWData::deserialize(head, _response, true);
}

const R& CLIHttpSource::handleResponseHead() {
    const R* outcome = &R::INVALID_RESPONSE;
    _httpFile->storeRequestTrackingHeadersResponse(_response);
    std::vector<std::string> cookies;
    _response.getHeaderValues(cookies, "Set-Cookie");
    // Cookies are stored before the status is looked at, so those set by a redirect are kept too,
    // and under the URL that sent them, as _url changes later.
    if (!cookies.empty() && _services.cookieJar)
        CLICookieJar::setCookieHeaders(cookies, *_services.cookieJar, _url);

    const std::string status = _response.getStartLine();
    // Once announced, the close holds for the connection even if a later head does not repeat it;
    // a FULL reset clears it.
    _serverCloses = _serverCloses || hasCloseToken(_response.getHeader("Connection"));
    _checkNtlmCompletion(status);
    const std::string ref = DWExtractReferenceNumber(_recvBuffer);
    const auto has = [&](const char* s) { return status.find(s) != std::string::npos; };
    // No blank follows the digits here, so 300 to 309 all match. One without a Location, as a 304
    // would be, ends as a redirect error.
    if (has(" 30")) return _handleRedirect();
    if (has(" 206 ") || has(" 200 ")) return _handleSuccess();
    if (has(" 412 ")) {
        DW_LOG_TRACE(CH, "Received '" + status + "' while downloading, " + getDescription() +
                             ", aborting download. " + ref);
        outcome = &R::CONTENT_CHANGED;
    } else if (has(" 401 ") || has(" 403 ")) {
        DW_LOG_WARN(CH, "Received 401/403 response '" + status +
                            "' while downloading, aborting source and letting File know, " +
                            getDescription() + " " + ref);
        if (_response.hasHeader("X-Cache"))
            m_fileAttr->setString(FA::S_EXTRA_FAILURE_INFO,
                                  "X-Cache: " + _response.getHeader("X-Cache"));
        outcome = &R::HTTP_FORBIDDEN;
    } else if (has(" 404 ")) {
        DW_LOG_WARN(CH, "File has gone missing from origin, marking NOTFOUND, " + getDescription() +
                            " " + ref);
        outcome = &R::HTTP_NOT_FOUND;
    } else if (has(" 407 ")) {
        // A 407 makes sense only from a proxy that sees the requests themselves. From anywhere
        // else it is treated as an invalid response and no credentials are offered.
        if (m_connector &&
            &m_connector->getProxyType() == &DWProxyConnector::ProxyType::GENERIC_HTTP)
            return _handleProxyChallenge();
        DW_LOG_WARN(
            CH, "Received 407 response, but not using a NON-CONNECT proxy for " + getNameAndUrl());
        _httpFile->setUnexpectedResponseError(12);
        outcome = &R::INVALID_RESPONSE;
    } else if (has(" 408 ")) {
        DW_LOG_WARN(CH, "Received 408 response from " + getDescription() + ".  Closing. " + ref);
        _httpFile->setConnectivityError(1);
        outcome = &R::REQUEST_TIMEOUT;
    } else if (has(" 503 ")) {
        _handle503();
        outcome = &R::HTTP_RETRY_AFTER;
    } else {
        DW_LOG_WARN(CH, "Received unrecognized response '" + status + "' while downloading, " +
                            getDescription() + ". " + ref + ", aborting source.");
        _subError(12, 13);
    }
    // The common end of the failing branches. Redirects, successes and a proxy challenge have
    // returned above and set their own status.
    if (_s) _transferStatus = TS::S_UNSUCCESSFUL_RESPONSE;
    DW_LOG_INFO(CH, "Requesting deletion due to unsuccessful response for " + getDescription());
    return *outcome;
}

const R& CLIHttpSource::_handleRedirect() {
    const std::string status = _response.getStartLine();
    std::string location = _response.getHeader("Location");
    const auto fail = [&](const std::string& text, int direct, int proxied) -> const R& {
        DW_LOG_WARN(CH, text);
        _subError(direct, proxied);
        if (_s) _transferStatus = TS::S_UNSUCCESSFUL_RESPONSE;
        DW_LOG_INFO(CH, "Requesting deletion due to unsuccessful response for " + getDescription());
        return R::REDIRECT_ERROR;
    };
    if (location.empty())
        return fail("Received '" + status + "' while downloading but no Location, aborting " +
                        getDescription(),
                    14, 15);
    if (location[0] == '/') {
        // The current URL is the base, not the download's first one, so a relative redirect after
        // another redirect stays on the new host.
        location = DWNet::extractSchemeAndHost(_url) + location;
        DW_LOG_INFO(CH, "Received relative redirect for '" + DWHttpRequest::maskUrlForLog(_url) +
                            "', new location is '" + DWHttpRequest::maskUrlForLog(location) + "'");
    }
    // Checked after a relative Location was completed, so both forms pass the same tests. The
    // control-byte test matters because this text becomes the request line and the Host header of
    // the next request.
    if (!DWNetIsValidUrl(location) || hasControlByte(location))
        return fail("Received '" + status + "' while downloading but invalid Location '" +
                        DWHttpRequest::maskUrlForLog(location) + "', aborting " + getDescription(),
                    16, 17);
    // The agent's own local interface would answer with its API or another record's bytes.
    if (isLocalInterface(location, _services.localPort))
        return fail("Received '" + status + "' while downloading but Location '" +
                        DWHttpRequest::maskUrlForLog(location) +
                        "' is this agent's local interface, aborting " + getDescription(),
                    16, 17);
    // Counted over the chain of redirects and not cleared on the way, so two URLs that point to
    // each other end at S_MAX_REDIRECTS.
    ++_redirectCount;
    if (_redirectCount > S_MAX_REDIRECTS)
        return fail("Received '" + status + "' while downloading but redirected " +
                        std::to_string(_redirectCount) + " times, aborting " + getDescription(),
                    18, 18);
    DW_LOG_INFO(CH, "Received '" + status + "' while downloading, redirecting to '" +
                        DWHttpRequest::maskUrlForLog(location) + "', from " + getDescription());
    // The body of the redirect is not read: the connection closes rather than being pooled.
    const bool keep = _forceClose;
    // Raised just for the reset, then put back to its old value, so the connection to the new
    // location may be pooled later.
    _forceClose = true;
    _resetHttp(ResetType::FULL);
    _forceClose = keep;
    _url = location;
    // Compared with the first origin, not the previous one. This step sets the flag and does not
    // clear it, so a redirect back to the start does not bring the query and Basic credentials
    // back.
    if (originOf(_url) != _originalOrigin) _leftOrigin = true;
    _setSplit();
    // A failure is not tested here: the source is then without a socket, and _checkConnection ends
    // it at the next pass.
    _connect(false);
    return R::OK;
}

const R& CLIHttpSource::_handleSuccess() {
    const std::string status = _response.getStartLine();
    const bool is200 = status.find(" 200 ") != std::string::npos;
    // Set before the file is asked, and makes _transfer end the source after the body, since the
    // connection is not used for further requests.
    if (_initialRangeRequested && is200) _wholeFileForInitialRange = true;
    if (!_httpFile->onHTTPSuccess(_response, _isIntegritySource, _rangeRequested,
                                  _initialRangeRequested)) {
        DW_LOG_INFO(CH, "File object has requested that we die, aborting " + getDescription());
        _takeRefusedBody();
        return R::SUCCESS_CLOSE;
    }
    CLIFileAttributes& a = *m_fileAttr;
    if (_requestList.empty()) return R::INVALID_RESPONSE;  // a head nobody asked for
    // A whole body starts at byte 0, whatever the range asked for (a resume the origin refused).
    if (_httpFile->isSimpleDownloadMode() && is200) _requestList.front().range.offset = 0;
    if (!_response.getHeader("X-Skyloom-Auth").empty())
        a.setString(FA::S_AUTH_TOKEN, _response.getHeader("X-Skyloom-Auth"));
    const std::string clText = _response.getHeader("Content-Length");
    const int64_t cl = decimalValue(clText);
    // Stays at -1 when the length is missing or not plainly decimal, so _answerOver cannot take an
    // unknown end as reached. For a refused resume the offset is already 0 here: with
    // Content-Length 5000 the end is 5000, not the old offset plus 5000.
    _answerEnd = -1;
    if (_httpFile->isSimpleDownloadMode() && isDecimal(clText))
        _answerEnd = _requestList.front().range.offset + cl;
    std::string cr = _response.getHeader("Content-Range");
    std::transform(cr.begin(), cr.end(), cr.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    bool valid = true;
    int64_t first = 0, last = 0, total = 0;
    const Request& request = _requestList.front();
    const int64_t start = request.range.offset, length = request.range.length;
    const int64_t size = a.calc64(FA::S_SIZE);
    const auto stop = [&](const std::string& text, int direct, int proxied) -> const R& {
        DW_LOG_WARN(CH, text);
        _subError(direct, proxied);
        if (_s) _transferStatus = TS::S_UNSUCCESSFUL_RESPONSE;
        DW_LOG_INFO(CH, "Requesting deletion due to unsuccessful response for " + getDescription());
        return R::INVALID_RESPONSE;
    };
    if (!is200) {
        bool workaround = true;
        valid = parseContentRange(cr, first, last, total, workaround);
        if (workaround) {
            DW_LOG_WARN(CH,
                        "Workaround for negative size in byte ranges applied. The response "
                        "was: '" +
                            DWHttpBroker::maskForLog(_response.serialize()) +
                            "'. Resulting size: '" + std::to_string(total) + "', from " +
                            getDescription());
            _subError(9, 10);
        }
    }
    if (!_httpFile->isSimpleDownloadMode()) {
        // Zero also stands for a missing or unreadable Content-Length, as decimalValue gives 0 for
        // both.
        if (cl == 0)
            return stop("Received '" + status + "' while downloading but no Content-Length '" +
                            clText + "' (expected: " + std::to_string(length) + "), aborting " +
                            getDescription(),
                        3, 4);
        // Two lengths are accepted: that of the range, or that of the whole file when the range
        // began at 0. For size 1000 and "0-399" these are 400 and 1000; 600 would shift or cut
        // data. For a range from 400 the whole file is refused.
        if (cl != length && (cl != size || start != 0))
            return stop("Received '" + status + "' while downloading but invalid Content-Length '" +
                            std::to_string(cl) + "' (expected: " + std::to_string(length) + " or " +
                            std::to_string(size) + ") and/or non-zero range offset " +
                            std::to_string(start) + ", aborting " + getDescription(),
                        1, 2);
        if (!valid)
            return stop("Received '" + status + "' while downloading but invalid Content-Range '" +
                            cr + "', aborting " + getDescription(),
                        7, 8);
        // Size, start and end must all agree with the request, because the body is written at the
        // requested offset. Offset 400 and length 600 of a 1000-byte file accept only
        // "400-999/1000". A 200 has no range to compare.
        if (!is200) {
            if (total != size)
                return stop("Received Content-Range '" + cr + "' with incorrect size, expecting " +
                                std::to_string(size) + "; aborting " + getDescription(),
                            5, 6);
            if (first != start)
                return stop("Received Content-Range '" + cr + "' with incorrect start, expecting " +
                                std::to_string(start) + "; aborting " + getDescription(),
                            7, 8);
            if (last + 1 != start + length)
                return stop("Received Content-Range '" + cr + "' with incorrect end, expecting " +
                                std::to_string(start + length - 1) + "; aborting " +
                                getDescription(),
                            7, 8);
        }
    }
    const auto track = [&](const char* header, const FA::StringKey& key,
                           const std::string& lineStart, const char* lineEnd) {
        // The first value seen is kept in the record. A later one that differs, or is missing, is
        // logged and does not replace it.
        const std::string now = _response.getHeader(header);
        const std::string old = a.getString(key);
        if (!now.empty() && old.empty())
            a.setString(key, now);
        else if (now != old)
            DW_LOG_WARN(CH, lineStart + DWHttpRequest::maskUrlForLog(_file->getUrl()) +
                                "' seems to have changed from '" + old + "' to '" + now + lineEnd);
    };
    track("Content-Type", FA::S_CONTENTTYPE, "Content type for '", "'!");
    track("Content-Disposition", FA::S_CONTENT_DISPOSITION, "Content disposition for '", "'.");
    // Counted when the head is accepted, before the body has come. From then on a dead or silent
    // connection is worth opening again.
    ++_successfulResponses;
    // A whole body for a ranged request: the file takes all of it from offset 0.
    if (!_httpFile->isSimpleDownloadMode() && cl == size && cl != length && start == 0) {
        DW_LOG_WARN(
            CH, "Asked for initial range but got whole file, will use the data. Received '" +
                    status + "' while downloading, Content-Range '" + cr + "', Content-Length '" +
                    clText + ", expected range " + std::to_string(length) + " bytes beginning " +
                    std::to_string(start) + " from " + getDescription());
        // The request must cover the whole body; with the old length the source would stop early
        // and leave the rest on the connection.
        _requestList.front().range.length = size;
    } else {
        DW_LOG_TRACE(CH, "Received '" + status + "' while downloading '" +
                             DWHttpRequest::maskUrlForLog(_file->getUrl()) +
                             "', beginning to receive response (" +
                             std::to_string(_successfulResponses) + " successful responses)");
    }
    return R::OK;
}

// Reads a short, already refused answer off the connection so that the destructor's reset finds it
// idle and can pool it. If part of the body has not arrived yet, the request stays busy and the
// connection is closed instead.
void CLIHttpSource::_takeRefusedBody() {
    // Only a body the answer says is exactly the byte range asked for: anything else (a whole
    // file for a range) would leave the rest of it on the connection.
    constexpr int64_t maxShortBody = 4096;
    if (!_isIntegritySource || !_s || _requestList.empty() || _response.isEmpty()) return;
    const int64_t length = _requestList.front().range.length;
    // An open-ended range has length -1 and no size to compare, so it is left alone, like one
    // above 4096 bytes.
    if (length <= 0 || length > maxShortBody ||
        decimalValue(_response.getHeader("Content-Length")) != length)
        return;
    _writeFileData(false);
    // Bytes beyond the answer belong to nobody: such a connection is not given to the pool.
    if (!isBusy() && !_recvBuffer.empty()) _forceClose = true;
}

// ---- 503 and the origin budget ----------------------------------------------------------------

void CLIHttpSource::_handle503() {
    const std::string fileUrl = DWHttpRequest::maskUrlForLog(_file->getUrl());
    int64_t delay = S_DEFAULT_RETRY_AFTER_SEC;
    const int64_t nowSec = _now() / 1000000;
    if (_response.hasHeader("Retry-After")) {
        const std::string value = _response.getHeader("Retry-After");
        const int64_t n = decimalValue(value);
        // An HTTP date begins with a weekday, so decimalValue gives 0 for it and the date branch
        // is tried. "120" gives a delay of 120 seconds.
        if (n != 0) {
            delay = n;
            DW_LOG_INFO(CH, "503 Retry-After header was integral value: " + std::to_string(n));
        } else {
            int64_t when = 0;
            if (DWTime::getEpochTimeSecFromHttpDate(value, when)) {
                // A date already past makes the delay negative and puts the blocked time in the
                // past: at 1000 a date of 900 gives -100, so blocked until 900.
                delay = when - nowSec;
                DW_LOG_INFO(CH, "503 Retry-After was date: " + value + " which is " +
                                    std::to_string(delay) + " seconds from now.");
            } else {
                DW_LOG_WARN(CH, "File " + fileUrl +
                                    " got 503, but Retry-After was unparseable date: " + value +
                                    ", using default retry.");
            }
        }
    } else {
        DW_LOG_WARN(CH, "File " + fileUrl +
                            " got 503 response without Retry-After header, setting default retry "
                            "timeout.");
    }
    m_fileAttr->setInt64(FA::S_HTTP_BLOCKED_UNTIL, nowSec + delay);
    DW_LOG_INFO(CH, "HTTP source for '" + fileUrl + "' sent us a 503 response. Closing.");
}

void CLIHttpSource::_updateBudget() {
    // A receive budget given by the file goes before the balance with the peers and is left to the
    // base class.
    if (_httpFile->getRecvSpeedBudget() != -1) {
        Source::_updateBudget();
        return;
    }
    const bool empty = _httpFile->noPeersAvailable(), cantConnect = _httpFile->noPeersFound();
    if (m_fileAttr->test(FA::S_STREAMED) || empty || cantConnect) {
        DW_LOG_TRACE(CH, std::string("emptyNetwork=") + (empty ? "true" : "false") +
                             ", cantConnect=" + (cantConnect ? "true" : "false") +
                             ". Going full speed from the origin.");
        _recvBudget = S_BUDGET_UNLIMITED;
        return;
    }
    const int64_t target = m_fileAttr->calc64(FA::S_TARGET_SPEED) * 1024;
    const int64_t peer = _httpFile->getPeerRecvSpeed();
    if (peer >= target) {
        DW_LOG_TRACE(CH, "Peer speed, " + DWFormatByteSize(peer) +
                             "ps, is greater than target speed, " + DWFormatByteSize(target) +
                             "ps. Removing origin.");
        _recvBudget = S_BUDGET_UNLIMITED;
        return;
    }
    const int64_t now = _now();
    // The cap keeps a long pause from turning into one large burst.
    const int64_t elapsed = std::min<int64_t>(now - _lastBudgetUpdate, S_MAX_REFILL_USEC);
    // Returning without moving _lastBudgetUpdate lets short intervals add up; otherwise frequent
    // passes would each round down to little or nothing and starve the source.
    if (elapsed <= S_MIN_REFILL_USEC) return;
    _lastBudgetUpdate = now;
    const int64_t deficit = target - peer;
    // The origin supplies what the peers lack. With a target of 500 KiB/s, that is 512000, and
    // peers at 312000, the deficit is 200000 bytes per second, and half a second adds 100000
    // bytes. A negative remainder counts as zero so that it is not deducted from the new share.
    int64_t budget = std::max<int64_t>(_recvBudget, 0) + deficit * elapsed / 1000000;
    // Unused budget is kept for at most two seconds' worth, 400000 bytes in that example; the next
    // line limits it to the largest 32-bit signed value.
    budget = std::min<int64_t>(budget, 2 * deficit);
    _recvBudget = std::min<int64_t>(budget, 2147483647);
    DW_LOG_TRACE(CH, "Peer speed, " + DWFormatByteSize(peer) + "ps, is less than target speed, " +
                         DWFormatByteSize(target) + "ps. Using origin with speed of " +
                         DWFormatByteSize(deficit) + "ps.");
}
