// Parsing Set-Cookie values and building the Cookie header.
#include "CLICookieJar.h"

#include <arpa/inet.h>

#include "DWHttpRequest.h"
#include "DWLog.h"
#include "DWMegaUtils.h"
#include "DWNet.h"
#include "DWStrUtils.h"
#include "DWTime.h"

namespace {
const auto& CH = DWLogCh::CLI_COOKIE_JAR;
using Cookie = CLICookieJar::Cookie;

// Lower-case host without port or user information, and the path after it.
void _splitUrl(const std::string& url, std::string& host, std::string& path) {
    std::string authority;
    DWSplitUrl(url, authority, path);
    // The last "@" ends the user information, so a password that itself holds an "@" is removed
    // whole: "a:b@c@host" leaves "host".
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);
    int port = 0;
    // If the authority can't be split into host and port, everything before the first colon is
    // taken as the host.
    if (!DWSplitHost(authority, host, port)) host = authority.substr(0, authority.find(':'));
    // Domain attributes are lower-cased too, so hosts and stored domains can be compared byte by
    // byte.
    DWToLowerInPlace(host);
}

// The URL path up to, not including, its last "/"; "/" when that leaves nothing.
// A control byte (a bare CR among them) in a name or value would reach the Cookie field of a
// request as it came; such a cookie is refused and never sent.
bool _hasControlByte(const std::string& text) {
    // The unsigned type matters: as signed chars, bytes from 128 up would be negative, pass for
    // less than 32 and get UTF-8 text refused. A tab counts as a control byte here.
    for (unsigned char c : text)
        if (c < 32 || c == 127) return true;
    return false;
}

// "/a/b/c" gives "/a/b" and "/c" gives "/"; a path without any "/" comes back unchanged.
std::string _defaultPath(const std::string& path) {
    const size_t slash = path.rfind('/');
    std::string result = slash == std::string::npos ? path : path.substr(0, slash);
    return result.empty() ? "/" : result;
}

// Resets the reused cookie and fills in the domain and path that hold unless an attribute changes
// them. The name is left unset on purpose of the parser's state: _takeName and _takeAttribute read
// "has a name" as "a cookie has begun".
void _startCookie(Cookie& cookie, const std::string& host, const std::string& path,
                  bool exactPathMatchOnly) {
    cookie.clear();
    cookie.setString(Cookie::S_DOMAIN, host);
    cookie.setString(Cookie::S_PATH, path);
    cookie.getData()->setBool(Cookie::S_EXACT_PATH_MATCH_ONLY.getName(), exactPathMatchOnly);
}

// "name" and "value" are in the key map but must not count as attributes: "name=x" in a header is
// a cookie called "name".
bool _isAttribute(const std::string& lowerWord) {
    return lowerWord != Cookie::S_NAME.getName() && lowerWord != Cookie::S_VALUE.getName() &&
           DWJsonDictionary::findKey(Cookie::getCookieKeyMap(), lowerWord) != nullptr;
}

// One attribute of the current cookie; false (logged) when it makes the cookie invalid.
bool _applyAttribute(Cookie& cookie, const std::string& word, const std::string& lowerWord,
                     std::string value, const std::string& host, const std::string& urlPath,
                     const std::string& defaultPath, int64_t now) {
    // For host "shop.example.com", ".example.com" is accepted: it starts with a dot, has a second
    // one, ends the host, and leaves "shop", which has no dot. ".com" fails for want of a second
    // dot.
    if (lowerWord == "domain") {
        DWToLowerInPlace(value);
        // Naming the host itself changes nothing: the cookie keeps the domain from _startCookie
        // and stays with that host alone.
        if (value == host) return true;
        const bool shaped = DWStartsWith(value, ".") && value.find('.', 1) != std::string::npos &&
                            DWEndsWith(host, value);
        // The value can be empty here, from a quoted empty attribute. Testing the shape first
        // keeps substr(1) from throwing on it.
        if (!shaped || CLICookieJar::isPublicSuffix(value.substr(1))) {
            DW_LOG_WARN(CH, "Received cookie with '" + word + "' attribute '" + value +
                                "' from host '" + host + "', rejecting invalid cookie.");
            return false;
        }
        // Only one level may be dropped. Host "a.shop.example.com" with ".example.com" leaves
        // "a.shop" and is refused; the lookup for that host stops at ".shop.example.com" and would
        // not find the cookie. DWEndsWith has already shown that the host is at least as long as
        // the value, so the subtraction can't wrap.
        if (host.substr(0, host.size() - value.size()).find('.') != std::string::npos) {
            DW_LOG_WARN(CH, "Received cookie with '" + word + "' attribute '" + value +
                                "' from host '" + host + "', rejecting invalid cookie (2).");
            return false;
        }
        cookie.setString(Cookie::S_DOMAIN, value);
    } else if (lowerWord == "path") {
        if (!DWStartsWith(urlPath, value)) {
            DW_LOG_WARN(CH, "Received cookie with '" + word + "' attribute '" + value +
                                "' from path '" + defaultPath + "', rejecting invalid cookie.");
            return false;
        }
        // Replaces the flag set by _startCookie. For the URL path "/a/b", Path=/a/b makes the
        // match exact, while Path=/a makes it a prefix match.
        cookie.getData()->setBool(Cookie::S_EXACT_PATH_MATCH_ONLY.getName(), urlPath == value);
        cookie.setString(Cookie::S_PATH, value);
    } else if (lowerWord == "expires") {
        int64_t expires = 0;
        // An expiry equal to now still passes. getCookies and getPersistentJson draw the line at
        // the same point, so keep the three comparisons alike.
        if (!DWTime::getEpochTimeSecFromHttpDate(value, expires) || expires < now) {
            DW_LOG_WARN(CH, "Received cookie with invalid '" + word + "' attribute '" + value +
                                "' from host '" + host + "', rejecting invalid cookie.");
            return false;
        }
        cookie.setInt64(Cookie::S_EXPIRES, expires);
    } else if (lowerWord == "max-age") {
        // Turned into an absolute time because later checks read only S_EXPIRES: at now = 1000, a
        // Max-Age of 60 gives 1060. When a cookie has both Expires and Max-Age, the one that comes
        // last in the header wins.
        const uint32_t seconds = DWStringToUnsigned(value);
        cookie.setInt64(Cookie::S_MAX_AGE, seconds);
        cookie.setInt64(Cookie::S_EXPIRES, now + seconds);
    } else if (lowerWord == "version") {
        cookie.setInt64(Cookie::S_VERSION, DWStringToUnsigned(value));
    } else if (lowerWord == "secure") {
        // The presence of the word is enough; a value given with it is ignored.
        cookie.getData()->setBool(Cookie::S_SECURE.getName(), true);
    } else if (lowerWord == "comment") {
        cookie.setString(Cookie::S_COMMENT, value);
    }
    // "exact-path-match-only" also ends up here: the key map knows it but no branch handles it, so
    // a header can't set that flag by name.
    return true;
}

// Where a Set-Cookie value came from, for each of its parts.
struct SetCookieScope {
    // startPath is the path each new cookie begins with: urlPath for exact matching, otherwise
    // defaultPath. Attributes are checked against urlPath, and defaultPath then serves only the
    // log.
    std::string host, urlPath, defaultPath, startPath;
    bool exactPathMatchOnly = false;
    int64_t now = 0;
};

// A word that is no attribute name: the cookie before is stored and a new one named. False
// (logged) for a control byte.
bool _takeName(const std::string& word, const std::string& value, const SetCookieScope& scope,
               Cookie& cookie, CLICookieJar::CookieCollection& jar) {
    // A cookie is complete only when the next name turns up, so it is stored now. This comes
    // before the control byte check, so a bad new part doesn't cost the finished cookie before it.
    if (cookie.getData()->contains(Cookie::S_NAME.getName())) {
        jar.setCookie(cookie);
        _startCookie(cookie, scope.host, scope.startPath, scope.exactPathMatchOnly);
    }
    if (_hasControlByte(word) || _hasControlByte(value)) {
        DW_LOG_WARN(CH,
                    "Received cookie with a control character, rejecting malformed "
                    "cookie from '" +
                        scope.host + "'");
        return false;
    }
    cookie.setString(Cookie::S_NAME, word);
    cookie.setString(Cookie::S_VALUE, value);
    return true;
}

// An attribute of the cookie before; false (logged) when there is none or it is invalid.
bool _takeAttribute(const std::string& word, const std::string& lowerWord, std::string value,
                    const SetCookieScope& scope, Cookie& cookie) {
    // "Path=/; a=1" fails at its first part, as there is no cookie yet for the path to belong to.
    if (!cookie.getData()->contains(Cookie::S_NAME.getName())) {
        DW_LOG_WARN(CH, "Received cookie attribute '" + word +
                            "' before any cookie name, rejecting malformed cookie from '" +
                            scope.host + "'");
        return false;
    }
    // Tested before the quotes are removed, so a value of just two quotes passes and reaches
    // _applyAttribute empty.
    if (value.empty() && lowerWord != "secure") {
        DW_LOG_WARN(CH, "Received cookie attribute '" + word +
                            "' with no value, rejecting malformed cookie from '" + scope.host +
                            "'");
        return false;
    }
    // The size test keeps a lone quote from counting as both the opening and the closing one. Only
    // attribute values are unquoted; a cookie's own value keeps its quotes.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    return _applyAttribute(cookie, word, lowerWord, value, scope.host, scope.urlPath,
                           scope.defaultPath, scope.now);
}

// One "word=value" part of the header.
bool _takePart(const std::string& part, const SetCookieScope& scope, Cookie& cookie,
               CLICookieJar::CookieCollection& jar) {
    // Splits at the first "=", so values may contain more of them: "token=ab==" gives "token" and
    // "ab==". Without any "=", the whole part is the word and the value is empty.
    const size_t equals = part.find('=');
    std::string word = part.substr(0, equals);
    std::string value = equals == std::string::npos ? std::string() : part.substr(equals + 1);
    DWTrim(word);
    DWTrim(value);
    // Used only to recognise attributes; the cookie name is stored in the case it was sent in.
    const std::string lowerWord = DWToLower(word);
    if (!_isAttribute(lowerWord)) return _takeName(word, value, scope, cookie, jar);
    return _takeAttribute(word, lowerWord, value, scope, cookie);
}

// False (logged) when the URL's host may set no cookie.
bool _hostMaySetCookies(const std::string& url, const std::string& host) {
    if (CLICookieJar::isIpAddress(host)) {
        DW_LOG_INFO(CH, "Not setting cookies from IP address, from '" +
                            DWHttpRequest::maskUrlForLog(url) + "'");
        return false;
    }
    // Cookies filed under no host would go out with every other URL that has none.
    if (host.empty()) {
        DW_LOG_WARN(CH, "Not setting cookies for a URL without a host, '" +
                            DWHttpRequest::maskUrlForLog(url) + "'");
        return false;
    }
    return true;
}

}  // namespace

bool CLICookieJar::isIpAddress(const std::string& host) {
    in_addr address{};
    return !host.empty() && inet_aton(host.c_str(), &address) != 0;
}

//   Set-Cookie: name=value; Attribute=value; Flag; name2=value2 ...
// Words that are no attribute name start a new cookie; attributes apply to the cookie before.
bool CLICookieJar::setCookies(const std::string& url, CookieCollection& jar,
                              const std::string& header, bool exactPathMatchOnly) {
    SetCookieScope scope;
    _splitUrl(url, scope.host, scope.urlPath);
    if (!_hostMaySetCookies(url, scope.host)) return false;
    const std::string& host = scope.host;
    std::vector<std::string> parts;
    DWSplitList(parts, header, ";", false, true);
    if (parts.empty()) {
        DW_LOG_WARN(CH, "Rejecting malformed Set-Cookie header '' from '" + host + "'");
        return false;
    }
    scope.defaultPath = _defaultPath(scope.urlPath);
    // Keys with a leading dot are reserved for cookies widened by a Domain attribute; a host of
    // that form would mix its own cookies with those.
    if (DWStartsWith(host, ".")) return false;
    scope.startPath = exactPathMatchOnly ? scope.urlPath : scope.defaultPath;
    scope.exactPathMatchOnly = exactPathMatchOnly;
    // Read once, so all attributes of the header are judged against the same moment.
    scope.now = jar.nowSec();

    Cookie cookie;
    _startCookie(cookie, host, scope.startPath, exactPathMatchOnly);
    bool ok = true;
    // With "a=1; Path=/; b=2", "a" is named, gets its path, and is stored when "b" appears; "b" is
    // left for the store after the loop. A bad part ends the loop: the cookie in progress is
    // dropped, those already stored stay.
    for (const std::string& part : parts) {
        if (!_takePart(part, scope, cookie, jar)) {
            ok = false;
            break;
        }
    }
    if (ok && cookie.getData()->contains(Cookie::S_NAME.getName())) jar.setCookie(cookie);
    if (!ok)
        DW_LOG_WARN(CH, "Encountered problems when parsing Set-Cookie header '' from '" + host +
                            "', not all cookies were set.");
    return ok;
}

bool CLICookieJar::setCookieHeaders(const std::vector<std::string>& headers, CookieCollection& jar,
                                    const std::string& url) {
    bool ok = true;
    // setCookies stands on the left of && so that it still runs after an earlier header has
    // failed.
    for (const std::string& header : headers) ok = setCookies(url, jar, header, false) && ok;
    return ok;
}

std::string CLICookieJar::getCookies(const std::string& url, CookieCollection& jar) {
    std::string host, urlPath;
    _splitUrl(url, host, urlPath);
    if (isIpAddress(host)) {
        DW_LOG_INFO(CH, "Not sending cookies to IP address, for '" +
                            DWHttpRequest::maskUrlForLog(url) + "'");
        return "";
    }
    if (host.empty()) return "";
    // These are copies, so the setCookie call in the loop can change the jar without disturbing
    // the iteration. The jar's lock is held per call, not for the whole loop.
    std::vector<std::unique_ptr<Cookie>> cookies;
    jar.getCookies(host, cookies);
    const int64_t now = jar.nowSec();
    const bool secureUrl = DWStartsWithI(url, "https://");
    std::string text;
    for (const std::unique_ptr<Cookie>& cookie : cookies) {
        const std::string name = cookie->getString(Cookie::S_NAME);
        const std::string path = cookie->getString(Cookie::S_PATH);
        const int64_t expires = cookie->calc64(Cookie::S_EXPIRES);
        // Zero means no expiry was given, and such a cookie is never dropped here. This test comes
        // first so that expired cookies are removed even when their path doesn't match.
        if (expires != 0 && expires < now) {
            DW_LOG_INFO(CH, "Cookie '" + name +
                                "' is expired, expires: " + std::to_string(expires) +
                                ", current: " + std::to_string(now) + ", removing cookie.");
            // An empty value is setCookie's sign to delete. The key is made from name, domain and
            // path, so blanking the value still finds the stored entry.
            cookie->setString(Cookie::S_VALUE, "");
            jar.setCookie(*cookie);
        } else if (!DWStartsWith(urlPath, path)) {
            DW_LOG_INFO(CH, "Path '" + DWHttpRequest::maskUrlForLog(urlPath) +
                                "' doesn't start with '" + path + "', skipping cookie.");
        } else if (cookie->getData()->test(Cookie::S_EXACT_PATH_MATCH_ONLY.getName()) &&
                   urlPath != path) {
            DW_LOG_INFO(CH, "Path '" + DWHttpRequest::maskUrlForLog(urlPath) +
                                "' doesn't exactly match '" + path + "', skipping cookie.");
        } else if (_hasControlByte(name) || _hasControlByte(cookie->getString(Cookie::S_VALUE))) {
            DW_LOG_INFO(CH, "Cookie with a control character, skipping cookie.");
        } else if (cookie->getData()->test(Cookie::S_SECURE.getName()) && !secureUrl) {
            DW_LOG_INFO(CH, "Cookie '" + name + "' is secure but '" +
                                DWHttpRequest::maskUrlForLog(url) +
                                "' isn't secure, skipping cookie.");
        } else {
            if (!text.empty()) text += "; ";
            text += name + "=" + cookie->getString(Cookie::S_VALUE);
        }
    }
    return text;
}
