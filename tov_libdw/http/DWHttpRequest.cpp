#include "DWHttpRequest.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "DW.h"
#include "DWNet.h"
#include "DWStrUtils.h"

using R = DWHttpRequest;

const R::Header R::Header::ACCEPT_ENCODING("Accept-Encoding");
const R::Header R::Header::AUTHORIZATION("Authorization");
const R::Header R::Header::CACHE_CONTROL("Cache-Control");
const R::Header R::Header::CONNECTION("Connection");
const R::Header R::Header::CONTENT_ENCODING("Content-Encoding");
const R::Header R::Header::CONTENT_LENGTH("Content-Length");
const R::Header R::Header::COOKIE("Cookie");
const R::Header R::Header::HOST("Host");
const R::Header R::Header::IF_MODIFIED_SINCE("If-Modified-Since");
const R::Header R::Header::PRAGMA("Pragma");
const R::Header R::Header::PROXY_AUTHORIZATION("Proxy-Authorization");
const R::Header R::Header::RANGE("Range");
const R::Header R::Header::REFERER("Referer");
const R::Header R::Header::USER_AGENT("User-Agent");
const R::Header R::Header::X_SKYLOOM_CLIENT_GUID("X-Skyloom-ClientGUID");
const R::Header R::Header::X_SKYLOOM_CLIENT_VERSION("X-Skyloom-ClientVersion");
const R::Header R::Header::X_ZORVAN_REQUEST_ID("X-Zorvan-Request-ID");

const R::HttpMethod R::HttpMethod::GET("GET");
const R::HttpMethod R::HttpMethod::HEAD("HEAD");
const R::HttpMethod R::HttpMethod::PUT("PUT");
const R::HttpMethod R::HttpMethod::CONNECT("CONNECT");

const R::HttpVersion R::HttpVersion::V1_0("1.0");
const R::HttpVersion R::HttpVersion::V1_1("1.1");

const char* const R::S_ACCEPT_ENCODING_GZIP = "gzip";
const char* const R::S_CONNECTION_KEEP_ALIVE = "keep-alive";
const char* const R::S_CONTENT_ENCODING_DEFLATE = "deflate";

namespace {
const auto& CH = DWLogCh::DW_HTTP_REQUEST;

bool _isAbsoluteTarget(const std::string& target) {
    return DWStartsWithI(target, "http://") || DWStartsWithI(target, "https://");
}
// A URL with a line break or another control byte would let its text add header lines, and one
// without a host names no server.
bool _splitUrl(const std::string& url, std::string& host, std::string& scheme, std::string& path) {
    return !DWStringHasControlChars(url) && DWNet::httpUrlSplit(url, host, scheme, path) &&
           !host.empty();
}

// Query parameters whose values open an account or a session.
bool _isCredentialParameter(const std::string& name) {
    static const char* const exact[] = {
        "pass",      "pwd",       "auth",         "key",       "apikey", "api_key",
        "sig",       "signature", "session",      "sessionid", "sid",    "credentials",
        "basicauth", "queryauth", "cookiestring", "flashkey",  "dwkey",  "guid"};
    for (const char* candidate : exact)
        if (DWEqualsI(name, candidate)) return true;
    return DWContainsI(name, "password") || DWContainsI(name, "passwd") ||
           DWContainsI(name, "token") || DWContainsI(name, "secret");
}

std::string _maskQuery(const std::string& target) {
    const size_t question = target.find('?');
    if (question == std::string::npos) return target;
    std::string out = target.substr(0, question + 1);
    size_t pos = question + 1;
    while (pos <= target.size()) {
        size_t end = target.find('&', pos);
        if (end == std::string::npos) end = target.size();
        const std::string pair = target.substr(pos, end - pos);
        const size_t equals = pair.find('=');
        if (equals != std::string::npos && _isCredentialParameter(pair.substr(0, equals)))
            out += pair.substr(0, equals + 1) + "****";
        else
            out += pair;
        if (end < target.size()) out += '&';
        pos = end + 1;
    }
    return out;
}

// "scheme://user:password@host..." keeps the scheme and the host.
std::string _maskUserinfo(const std::string& url) {
    const size_t sep = url.find("://");
    if (sep == std::string::npos || url.find_first_of("/?#") != sep + 1) return url;
    const size_t from = sep + 3;
    const size_t end = std::min(url.find_first_of("/?#", from), url.size());
    const size_t at = url.rfind('@', end - 1);
    if (at == std::string::npos || at < from) return url;
    return url.substr(0, from) + "****" + url.substr(at);
}

// A request line with its URLs masked, blank for blank.
std::string _maskLineForLog(const std::string& line) {
    std::string out;
    size_t pos = 0;
    for (;;) {
        const size_t blank = line.find(' ', pos);
        out += R::maskUrlForLog(
            line.substr(pos, blank == std::string::npos ? std::string::npos : blank - pos));
        if (blank == std::string::npos) return out;
        out += ' ';
        pos = blank + 1;
    }
}
}  // namespace

std::string DWHttpRequest::maskUrlForLog(const std::string& url) {
    return _maskQuery(_maskUserinfo(url));
}

DWHttpRequest::DWHttpRequest() = default;

DWHttpRequest::DWHttpRequest(const std::string& head) {
    DWData::deserialize(head, *this, true);
}

DWHttpRequest::~DWHttpRequest() {
    closeBodyFile();
}

bool DWHttpRequest::setCommonAttributes(const std::string& url, const HttpMethod& method,
                                        const std::string& userAgent, const HttpVersion& version) {
    std::string host, scheme, path;
    if (!_splitUrl(url, host, scheme, path)) {
        DW_LOG_WARN(CH, "Improper format for absolute URI '" + maskUrlForLog(url) + "'");
        return false;
    }
    formRequestLine(*this, method, path, version);
    setHeader(Header::HOST.toString(), host);
    if (!userAgent.empty()) setHeader(Header::USER_AGENT.toString(), userAgent);
    return true;
}

void DWHttpRequest::formRequestLine(DWData& message, const HttpMethod& method,
                                    const std::string& target, const HttpVersion& version) {
    message.setStartLine(method.toString() + " " + target + " HTTP/" + version.toString());
}

bool DWHttpRequest::extractRequestLine(const std::string& line, std::string& method,
                                       std::string& target, std::string& version) {
    std::vector<std::string> tokens;
    DWSplitList(tokens, line, " ", false, false);
    if (tokens.size() != 3) {
        DW_LOG_WARN(CH, "Did not parse request line '" + _maskLineForLog(line) +
                            "' into exactly 3 tokens, got " + std::to_string(tokens.size()));
        return false;
    }
    method = tokens[0];
    target = tokens[1];
    version = tokens[2];
    return true;
}

bool DWHttpRequest::getRequestTarget(std::string& target) const {
    std::string method, version;
    return extractRequestLine(getStartLine(), method, target, version);
}

bool DWHttpRequest::isHead() const {
    std::string method, target, version;
    return extractRequestLine(getStartLine(), method, target, version) &&
           method == HttpMethod::HEAD.toString();
}

std::string DWHttpRequest::serializeHeaders() const {
    return serialize();
}

bool DWHttpRequest::serializeHeadersForNonConnectProxy(std::string& out,
                                                       const std::string& pathPrefix,
                                                       const std::string& proxyAuthorization) {
    if (pathPrefix.empty()) {
        DW_LOG_WARN(CH, "Path prefix is empty");
        return false;
    }
    const std::string originalLine = getStartLine();
    std::vector<std::string> tokens;
    DWSplitList(tokens, originalLine, " ", false, false);
    if (tokens.size() != 3) {
        DW_LOG_WARN(CH, "Invalid request-line '" + _maskLineForLog(originalLine) + "'");
        return false;
    }
    if (!_isAbsoluteTarget(tokens[1]))
        setStartLine(tokens[0] + " " + pathPrefix + tokens[1] + " " + tokens[2]);
    const std::string& proxyAuthorizationName = Header::PROXY_AUTHORIZATION.toString();
    const bool setAuthorization = !proxyAuthorization.empty();
    // A value of the request's own would be replaced for the proxy text and come back after.
    std::vector<std::string> ownValues;
    if (setAuthorization) {
        getHeaderValues(ownValues, proxyAuthorizationName);
        setHeader(proxyAuthorizationName, proxyAuthorization);
    }
    out = serialize();
    if (setAuthorization) {
        removeHeader(proxyAuthorizationName);
        for (const std::string& value : ownValues) addHeader(proxyAuthorizationName, value);
    }
    setStartLine(originalLine);
    return true;
}

bool DWHttpRequest::updateForRedirect(const std::string& url) {
    std::string method, target, version;
    if (!extractRequestLine(getStartLine(), method, target, version)) {
        DW_LOG_WARN(CH, "Could not extract original request line");
        return false;
    }
    std::string host, scheme, path;
    if (!_splitUrl(url, host, scheme, path)) {
        DW_LOG_WARN(CH, "Redirect URL invalid '" + maskUrlForLog(url) + "'");
        return false;
    }
    const std::string newTarget = _isAbsoluteTarget(target) ? url : path;
    setStartLine(method + " " + newTarget + " " + version);
    setHeader(Header::HOST.toString(), host);
    return true;
}

void DWHttpRequest::setBody(FILE* bodyFile) {
    DW_ASSERT(CH, bodyFile != NULL);
    if (m_bodyFile) {
        DW_LOG_WARN(CH, "Existing body file when setting body file");
        closeBodyFile();
    }
    if (!m_bodyText.empty()) {
        DW_LOG_WARN(CH, "Body text is not empty when setting body file");
        m_bodyText.clear();
    }
    m_isBodyText = false;
    m_bodyFile = bodyFile;
    m_bodyFileStart = ftello(bodyFile);
}

std::string& DWHttpRequest::getBodyText() {
    if (!m_isBodyText) DW_LOG_WARN(CH, "Mode is not body text");
    return m_bodyText;
}

bool DWHttpRequest::readBodyFile(std::vector<char>& buffer) {
    if (m_isBodyText) {
        DW_LOG_WARN(CH, "Mode is not body file");
        return false;
    }
    if (!m_bodyFile) {
        DW_LOG_WARN(CH, "Body file is already closed");
        return false;
    }
    buffer.resize(S_BODY_FILE_PIECE);
    const size_t count = fread(buffer.data(), 1, S_BODY_FILE_PIECE, m_bodyFile);
    if (count == 0 && ferror(m_bodyFile)) {
        buffer.clear();
        DW_LOG_WARN(CH, "Error occurred when reading file");
        return false;
    }
    buffer.resize(count);
    return true;
}

bool DWHttpRequest::rewindBodyFile() {
    if (!m_bodyFile) return true;
    clearerr(m_bodyFile);
    if (fseeko(m_bodyFile, m_bodyFileStart, SEEK_SET) == 0) return true;
    DW_LOG_WARN(CH, "Error occurred when seeking back to original position " +
                        std::to_string(m_bodyFileStart));
    return false;
}

void DWHttpRequest::closeBodyFile() {
    if (!m_bodyFile) return;
    if (fclose(m_bodyFile) != 0) {
        const int error = errno;
        DW_LOG_WARN(CH, "Could not close file due to error '" + std::to_string(error) + "'");
    }
    m_bodyFile = nullptr;
}
