#include "DWMegaUtils.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <openssl/sha.h>

#include "DW.h"
#include "DWStrUtils.h"
#include "DW_Win32.h"
#include "zv_common.h"

std::string DWUrlEncode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '.' || c == '_' || c == '-') {
            out += c;
        } else {
            out += '%';
            out += DWToHex(&c, 1);
        }
    }
    return out;
}

std::string DWUrlDecode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            const uint32_t high = DWHexDigitValue(text[i + 1]);
            const uint32_t low = DWHexDigitValue(text[i + 2]);
            if (high < 16 && low < 16) {
                out += static_cast<char>(high << 4 | low);
                i += 2;
                continue;
            }
            out += c;  // not an escape: kept as it stands
        } else if (c == '+') {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

bool DWSplitHost(const std::string& text, std::string& host, int& port) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) {
        host = text;
        port = 0;
        return true;
    }
    host = text.substr(0, colon);
    const std::string digits = text.substr(colon + 1);
    bool ok = !host.empty() && !digits.empty() && digits.size() <= 5;
    uint32_t value = 0;
    for (size_t i = 0; ok && i < digits.size(); ++i) {
        if (digits[i] < '0' || digits[i] > '9')
            ok = false;
        else
            value = value * 10 + static_cast<uint32_t>(digits[i] - '0');
    }
    if (ok && value < 65536) {
        port = static_cast<int>(value);
        return true;
    }
    host.clear();
    port = 0;
    DW_LOG_WARN(DWLogCh::DW_NET, "Invalid hostport: " + DWNetMaskHostForLog(text));
    return false;
}

std::string DWNetMaskHostForLog(const std::string& text) {
    const size_t at = text.rfind('@');
    return at == std::string::npos ? text : "****" + text.substr(at);
}

bool DWIsHttpUrl(const std::string& text) {
    return DWStartsWithI(text, "http://") || DWStartsWithI(text, "https://");
}

namespace DWNet {

bool httpUrlSplit(const std::string& url, std::string& host, std::string& scheme,
                  std::string& path) {
    if (DWStartsWithI(url, "http://")) {
        scheme = "http://";
    } else if (DWStartsWithI(url, "https://")) {
        scheme = "https://";
    } else {
        DW_LOG_WARN(DWLogCh::DW_NET,
                    "No valid HTTP protocol supplied in URL '" + DWMaskUrlForLog(url) + "'");
        return false;
    }
    const std::string rest = url.substr(scheme.size());
    if (rest.empty()) {
        DW_LOG_WARN(DWLogCh::DW_NET,
                    "No valid host supplied in URL '" + DWMaskUrlForLog(url) + "'");
        return false;
    }
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) {
        host = rest;
        path = "/";
    } else {
        host = rest.substr(0, slash);
        path = rest.substr(slash);
    }
    return true;
}

}  // namespace DWNet

namespace {
// Query parameters whose values open an account or a session.
bool _isCredentialParameter(const std::string& name) {
    static const char* const exact[] = {
        "pass",         "pwd",      "auth",      "key",  "apikey",      "api_key",   "sig",
        "signature",    "session",  "sessionid", "sid",  "credentials", "basicauth", "queryauth",
        "cookiestring", "flashkey", "dwkey",     "guid", "stagingkey"};
    for (const char* candidate : exact)
        if (DWEqualsI(name, candidate)) return true;
    return DWContainsI(name, "password") || DWContainsI(name, "passwd") ||
           DWContainsI(name, "token") || DWContainsI(name, "secret");
}

// A query that names a secret attribute ("name=basicAuth") carries the secret in "value".
bool _namesASecret(const std::string& query) {
    std::vector<std::string> pairs;
    DWSplitList(pairs, query, "&", false, true);
    for (const std::string& pair : pairs)
        if (DWStartsWithI(pair, "name=") && _isCredentialParameter(DWUrlDecode(pair.substr(5))))
            return true;
    return false;
}

std::string _maskQuery(const std::string& target) {
    const size_t question = target.find('?');
    if (question == std::string::npos) return target;
    const bool secretValue = _namesASecret(target.substr(question + 1));
    std::string out = target.substr(0, question + 1);
    size_t pos = question + 1;
    while (pos <= target.size()) {
        size_t end = target.find('&', pos);
        if (end == std::string::npos) end = target.size();
        const std::string pair = target.substr(pos, end - pos);
        const size_t equals = pair.find('=');
        const std::string name = equals == std::string::npos ? "" : pair.substr(0, equals);
        if (!name.empty() &&
            (_isCredentialParameter(name) || (secretValue && DWEqualsI(name, "value"))))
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

}  // namespace

std::string DWMaskUrlForLog(const std::string& url) {
    return _maskQuery(_maskUserinfo(url));
}

std::string DWMaskRequestLineForLog(const std::string& line) {
    const size_t first = line.find(' ');
    const size_t last = line.rfind(' ');
    if (first == std::string::npos || last == first) return DWMaskUrlForLog(line);
    return line.substr(0, first + 1) + DWMaskUrlForLog(line.substr(first + 1, last - first - 1)) +
           line.substr(last);
}

bool DWSplitUrl(const std::string& url, std::string& host, std::string& path) {
    std::string scheme;
    if (!DWNet::httpUrlSplit(url, host, scheme, path)) {
        host.clear();
        path.clear();
        return false;
    }
    return true;
}

// The host a browser would connect to: the authority ends at '/', a backslash (browsers read it
// as '/' in web URLs), '?' or '#', and user information before an '@' is not part of it. A host
// with characters no host name has fails, so the check never rests on a name read differently.
static bool pageHost(const std::string& url, std::string& host) {
    std::string authority, path;
    if (!DWSplitUrl(url, authority, path)) return false;
    authority = authority.substr(0, authority.find_first_of("\\?#"));
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);
    int port = 0;
    if (!DWSplitHost(authority, host, port) || host.empty()) return false;
    for (const unsigned char c : host)
        if (c <= ' ' || c == '%' || c == 0x7f) return false;
    DWToLowerInPlace(host);
    return true;
}

bool DWUrlMatchesDomainList(const std::string& url, const std::vector<std::string>& domains) {
    if (url.empty() || domains.empty()) return false;
    std::string host;
    if (!pageHost(url, host)) {
        DW_LOG_INFO(DWLogCh::DW, "No web host in page URL '" + url + "'; domain check fails");
        return false;
    }
    for (const std::string& domain : domains) {
        const std::string entry = DWToLower(domain);
        if (entry.empty()) continue;
        if (entry == "any" || entry == host) return true;
        if (host.size() > entry.size() && DWEndsWith(host, "." + entry)) return true;
    }
    return false;
}

// Parameters whose values are secrets; their values never reach the log.
static bool isCredentialName(const std::string& name) {
    static const char* const S_CREDENTIAL_WORDS[] = {"pass",       "pwd", "secret", "token", "auth",
                                                     "credential", "key", "cookie", "guid"};
    const std::string lower = DWToLower(name);
    for (const char* word : S_CREDENTIAL_WORDS)
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

std::string DWMaskValueForLog(const std::string& name, const std::string& value) {
    // A URL value may carry user information or a signed query of its own.
    return isCredentialName(name) ? std::string("***")
           : DWIsHttpUrl(value)   ? DWMaskUrlForLog(value)
                                  : value;
}

bool DWParseHTTPMethodLine(const std::string& line, std::map<std::string, std::string>& parameters,
                           std::string& version, std::string& method, std::string& path) {
    std::map<std::string, std::vector<std::string>> all;
    parameters.clear();
    if (!DWParseHTTPMethodLine(line, all, version, method, path)) return false;
    for (auto& entry : all) parameters[entry.first] = entry.second.back();
    return true;
}

bool DWParseHTTPMethodLine(const std::string& line,
                           std::map<std::string, std::vector<std::string>>& parameters,
                           std::string& version, std::string& method, std::string& path) {
    parameters.clear();
    const size_t versionAt = line.rfind("HTTP/1.");
    if (versionAt == std::string::npos) return false;
    version = line.substr(versionAt + 5);
    const size_t space = line.find(' ');
    if (space == std::string::npos) return false;
    method = line.substr(0, space);
    path = line.substr(space + 1);
    const size_t pathEnd = path.find(' ');
    if (pathEnd == std::string::npos) return false;
    path.erase(pathEnd);

    const size_t question = path.find('?');
    if (question == std::string::npos) return true;
    const std::string query = path.substr(question + 1);
    path.erase(question);
    std::vector<std::string> pieces;
    DWSplitList(pieces, query, "&", false, true);
    // Whether the query names a secret: worked out with the first line written, if any.
    std::optional<bool> namesASecret;
    const auto secretValue = [&] {
        if (!namesASecret) namesASecret = _namesASecret(query);
        return *namesASecret;
    };
    for (const std::string& piece : pieces) {
        const size_t equals = piece.find('=');
        const std::string name = DWUrlDecode(piece.substr(0, equals));
        const std::string value =
            equals == std::string::npos ? std::string() : DWUrlDecode(piece.substr(equals + 1));
        if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
            DW_LOG_WARN(DWLogCh::DW, "Refusing request line: a parameter decodes to a NUL byte");
            parameters.clear();
            return false;
        }
        // The masked value is worked out only for a line that is written.
        DW_LOG_INFO(DWLogCh::DW, "Parsed name: '" + name + "', value '" +
                                     (DWEqualsI(name, "value") && secretValue()
                                          ? std::string("***")
                                          : DWMaskValueForLog(name, value)) +
                                     "'");
        parameters[name].push_back(value);
    }
    return true;
}

std::string DWExtractReferenceNumber(const std::string& page) {
    static const char S_MARKER[] = "Reference&#32;&#35;";
    const std::string head = page.substr(0, 1024);
    const size_t start = head.find(S_MARKER);
    if (start == std::string::npos) return "No Reference # found.";
    const size_t end = head.find_first_of("\r\n\t ", start);
    if (end == std::string::npos) return "Reference number was unterminated: " + head.substr(start);

    const std::string encoded = head.substr(start, end - start);
    std::string out;
    size_t pos = 0;
    for (;;) {
        const size_t amp = encoded.find("&#", pos);
        if (amp == std::string::npos) {
            out += encoded.substr(pos);
            break;
        }
        out += encoded.substr(pos, amp - pos);
        const size_t semi = encoded.find(';', amp + 2);
        if (semi == std::string::npos || semi - (amp + 2) < 2) break;
        out += static_cast<char>(DWStringToInt64(encoded.substr(amp + 2, semi - (amp + 2))));
        pos = semi + 1;
    }
    return out;
}

std::string DWGenerateGUID() {
    char* guid = _zv_generateGuid();
    if (!guid) {
        DW_LOG_WARN(DWLogCh::DW,
                    std::string("Guid Generation Failure: ") + zv_errorToString(zv_getLastError()));
        return std::string();
    }
    std::string text(guid);
    _zv_free(&guid);
    return text;
}

std::string DWCryptSHA1Hash(const void* buffer, int64_t length) {
    DW_ASSERT(DWLogCh::DW, buffer);
    DW_ASSERT(DWLogCh::DW, length >= 0);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(static_cast<const unsigned char*>(buffer), static_cast<size_t>(length), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof(digest));
}

std::string DWGetOSDescription() {
    bool isWow64 = false;
    std::string osType, osVersion;
    DWGetOSInfo(isWow64, osType, osVersion);
    std::string description = osType + "," + osVersion;
    if (isWow64) description += ",64";
    return description;
}
