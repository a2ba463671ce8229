/*
 * Finds the proxy the client should use and returns it as one text: a PAC URL, a "host:port", or
 * "$" followed by the address of a SOCKS proxy. lookupProxy tries the sources in a fixed order:
 * the entered PAC URL, auto-detection, the manual proxy entry and, if the settings store holds
 * none of these values, the environment variables. Environment values are first rewritten in the
 * form of a ProxyServer text, so that both go through the same selection. The connection check and
 * the PAC detection are replaceable functions shared by the whole process, and the check may
 * reject a proxy by emptying the text.
 */
#include "RegistryManager.h"

#include <cstdlib>

#include "DW.h"
#include "DWLog.h"
#include "DWNet.h"
#ifndef DW_REGISTRY_MANAGER_WITHOUT_PROXY_CHECK
#include "DWProxyAutoDetect.h"
#endif
#include "DWStrUtils.h"

#define CH DWLogCh::CLI_REGISTRY_MANAGER

namespace CliLib {

namespace {
const char* const S_AUTO_CONFIG_URL = "AutoConfigURL";
const char* const S_PROXY_ENABLE = "ProxyEnable";
const char* const S_PROXY_SERVER = "ProxyServer";
const char* const S_DEFAULT_CONNECTION_SETTINGS = "DefaultConnectionSettings";

#ifdef DW_REGISTRY_MANAGER_WITHOUT_PROXY_CHECK
// Builds without the socket layer look for no PAC URL.
bool noAutoProxyDetect(std::string& url, int& error) {
    // Reports the ordinary "nothing found" code, so lookupProxy logs a plain search without result
    // and moves on to the manual settings.
    url.clear();
    error = RegistryManager::S_AUTODETECTION_FAILED;
    return false;
}
#endif

#ifdef DW_REGISTRY_MANAGER_WITHOUT_PROXY_CHECK
// Builds without the socket layer hand the proxy on untested: their fetcher goes direct itself
// when it does not answer.
std::string& keepProxy(std::string& proxy) {
    return proxy;
}
#endif

// The function pointer is a local static handed out by reference. It is set up on first use, so
// setProxyCheck can be called at any time, even before the manager exists, and its assignment goes
// to this one variable.
RegistryManager::ProxyCheck& proxyCheck() {
#ifdef DW_REGISTRY_MANAGER_WITHOUT_PROXY_CHECK
    static RegistryManager::ProxyCheck check = &keepProxy;
#else
    static RegistryManager::ProxyCheck check = &DWNetCheckProxyConnection;
#endif
    return check;
}

RegistryManager::AutoProxyDetect defaultAutoProxyDetect() {
#ifdef DW_REGISTRY_MANAGER_WITHOUT_PROXY_CHECK
    return &noAutoProxyDetect;
#else
    return &DWProxyAutoDetect::detect;
#endif
}

RegistryManager::AutoProxyDetect& autoProxyDetect() {
    static RegistryManager::AutoProxyDetect detect = defaultAutoProxyDetect();
    return detect;
}

// The lower-case variable, else the upper-case one; empty when neither is set.
std::string environmentValue(const char* lower, const char* upper) {
    // A lower-case variable that is set but empty counts as unset and lets the upper-case one
    // through. Callers see an empty text for both "unset" and "empty".
    const char* value = getenv(lower);
    if (!value || !*value) value = getenv(upper);
    return value ? std::string(value) : std::string();
}

// "[scheme://][user[:password]@]host[:port][/...]" into host:port. Refuses what would change
// the meaning of a ProxyServer text (";", "=", blanks, control characters) or does not split.
bool environmentProxyAddress(const std::string& variable, const std::string& value,
                             std::string& scheme, std::string& hostPort) {
    std::string rest = value;
    DWTrim(rest);
    scheme.clear();
    const size_t schemeEnd = rest.find("://");
    if (schemeEnd != std::string::npos) {
        scheme = DWToLower(rest.substr(0, schemeEnd));
        rest.erase(0, schemeEnd + 3);
    }
    const size_t slash = rest.find('/');
    if (slash != std::string::npos) rest.erase(slash);
    // The last "@" is the separator, so a user name or password that contains one is still removed
    // completely.
    const size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        // The agent asks for proxy credentials itself; they are never taken from here.
        DW_LOG_INFO(CH, "Ignoring the credentials in " + variable);
        rest.erase(0, at + 1);
    }
    // Semicolons and equals signs are the separators of the ProxyServer text this address is put
    // into. Left in, they could add an entry for another scheme when findSchemeProxy reads the
    // text.
    if (rest.empty() || DWStringHasControlChars(rest) ||
        rest.find_first_of(";= \t") != std::string::npos) {
        DW_LOG_WARN(CH, "Ignoring " + variable + ": not a proxy address");
        return false;
    }
    std::string host;
    int port = 0;
    if (!DWSplitHost(rest, host, port)) {
        DW_LOG_WARN(CH, "Ignoring " + variable + ": not a proxy address");
        return false;
    }
    // A port of 0 stands for "none given" here. The default follows the proxy's own scheme: 1080
    // for the socks family, 443 for https, and 80 for http or a value without a scheme.
    if (port == 0) port = DWStartsWith(scheme, "socks") ? 1080 : (scheme == "https" ? 443 : 80);
    hostPort = DWComposeHostPort(host, port);
    return true;
}
}  // namespace

const char* const RegistryManager::S_CONNECTIONS_KEY_SUFFIX = "\\Connections";
RegistryManager* RegistryManager::s_instance = nullptr;

RegistryManager& RegistryManager::getInstance() {
    static RegistryManager instance;
    return instance;
}

RegistryManager::RegistryManager() {
    DW_ASSERT(CH, s_instance == NULL);
    s_instance = this;
}

// The pointer is cleared only by the object it refers to.
RegistryManager::~RegistryManager() {
    if (s_instance == this) s_instance = nullptr;
}

void RegistryManager::setProxyCheck(ProxyCheck check) {
#ifdef DW_REGISTRY_MANAGER_WITHOUT_PROXY_CHECK
    // Null restores the build's default, so a test can undo its replacement.
    proxyCheck() = check ? check : &keepProxy;
#else
    proxyCheck() = check ? check : &DWNetCheckProxyConnection;
#endif
}

void RegistryManager::setAutoProxyDetect(AutoProxyDetect detect) {
    autoProxyDetect() = detect ? detect : defaultAutoProxyDetect();
}

bool RegistryManager::lookupProxy(std::string& out, HKEY root) {
    out.clear();
    const std::string path = DWRegistry::S_INTERNET_SETTINGS_KEY;

    std::string pacUrl;
    // A missing value leaves pacUrl empty, which is not an HTTP URL, so "not set" and "unusable"
    // both fall through to the next source.
    lookupKey(root, S_AUTO_CONFIG_URL, pacUrl, path);
    if (DWIsHttpUrl(pacUrl)) {
        DW_LOG_INFO(CH, "Using manually entered PAC URL: " + pacUrl);
        out = pacUrl;
        return true;
    }

    if (isProxyAutoDetectEnabled(root)) {
        std::string detected;
        int error = 0;
        // No outcome of the detection ends the lookup except a usable URL. A malformed result, an
        // empty search and an error are logged, and the manual settings get their turn.
        if (autoProxyDetect()(detected, error)) {
            if (DWIsHttpUrl(detected)) {
                out = detected;
                DW_LOG_INFO(CH, "Using automatically detected PAC URL: " + detected);
                return true;
            }
            DW_LOG_INFO(
                CH, "Automatically detected PAC URL has an invalid format, ignoring: " + detected);
        } else if (error == S_AUTODETECTION_FAILED) {
            DW_LOG_INFO(CH, "Auto-detection failed to find any PAC URLs.");
        } else {
            DW_LOG_WARN(CH, "WinHttpDetectAutoProxyConfigUrl failed: " + DWIntToString(error));
        }
    }

    std::string proxyServer;
    // The environment is a fallback for a store without any proxy settings. A stored ProxyEnable
    // of 0 is a decision against a proxy, so in that case the variables are not read.
    if (checkManualProxyEnabled(root)) {
        lookupKey(root, S_PROXY_SERVER, proxyServer, path);
    } else if (_storeHoldsProxySettings(root) || !proxyServerFromEnvironment(proxyServer)) {
        DW_LOG_INFO(CH,
                    "ProxyEnable is not set, not attempting to check for manual proxy entries.");
        return false;
    }

    std::string entry;
    // SOCKS wins over https, and https over http. "http=a:80;https=b:443" gives "b:443", and
    // "socks=s:1080;http=a:80" gives "$s:1080". A text without any "=" is one proxy for all
    // schemes and is taken whole. A list with none of these schemes, such as "ftp=a:21", leaves
    // the result empty, which means no proxy.
    if (findSchemeProxy(entry, proxyServer, "socks")) {
        out = "$" + entry;
    } else if (findSchemeProxy(entry, proxyServer, "https") ||
               findSchemeProxy(entry, proxyServer, "http")) {
        out = entry;
    } else if (proxyServer.find('=') == std::string::npos) {
        out = proxyServer;
    }
    if (out.empty()) return false;

    // The check receives the text by reference and may empty it, so it has to be tested again
    // afterwards.
    proxyCheck()(out);
    if (out.empty()) return false;
    DW_LOG_INFO(CH, "Using manually entered proxy setting: " + out);
    return true;
}

bool RegistryManager::findSchemeProxy(std::string& out, const std::string& proxyServer,
                                      const std::string& scheme) {
    // Looking for "https=" in "http=a:80;https=b:443" finds index 10; the address starts at 10 + 5
    // + 1 = 16 and, with no further semicolon, runs to the end: "b:443". A search for "http=" does
    // not stop at "https=", because the "s" stands before the equals sign.
    const size_t at = proxyServer.find(scheme + "=");
    if (at == std::string::npos) return false;
    const size_t start = at + scheme.size() + 1;
    const size_t end = proxyServer.find(';', start);
    out = proxyServer.substr(start, end == std::string::npos ? std::string::npos : end - start);
    return true;
}

void RegistryManager::lookupKey(HKEY root, const std::string& name, std::string& out,
                                const std::string& path) {
    out.clear();
    const HKEY registryKey = root;
    DW_CHECK(CH, registryKey);
    DW_CHECK(CH, !path.empty());
    if (!registryKey || path.empty()) return;
    std::string value;
    // Results are told apart by address: SUCCESS is one particular object, and the call returns a
    // reference to it. On any other result the output stays empty, so callers cannot distinguish a
    // missing value from an empty one.
    if (&DWRegistry::getRegistryKey(root, path, name, value, true) != &DWRegistry::SUCCESS) return;
    // A string ends at its first zero byte, as the data of a string value would.
    const size_t zero = value.find('\0');
    if (zero != std::string::npos) value.erase(zero);
    out = value;
}

bool RegistryManager::checkManualProxyEnabled(HKEY root) {
    const std::string path = DWRegistry::S_INTERNET_SETTINGS_KEY;
    const HKEY registryKey = root;
    DW_CHECK(CH, registryKey);
    DW_CHECK(CH, !path.empty());
    if (!registryKey) return false;
    std::string text;
    const DWRegistry::OperationResult& result =
        DWRegistry::getRegistryKey(root, path, S_PROXY_ENABLE, text, true);
    if (&result != &DWRegistry::SUCCESS) return false;  // no key or no value: not enabled
    std::string digits = text;
    DWTrim(digits);
    // Only plain decimal digits are accepted. A sign, a hexadecimal form or an empty text is
    // logged and means "not enabled".
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
        DW_LOG_WARN(CH, std::string("Failed to read registry key: ") + S_PROXY_ENABLE +
                            ", error: not a 32-bit number");
        return false;
    }
    // A 32-bit value: only its low 32 bits count, as a DWORD would hold them.
    const uint32_t number = static_cast<uint32_t>(DWStringToInt64(digits.substr(0, 18)));
    // Any value other than zero enables the proxy. Because of the cut to 32 bits, 4294967296
    // counts as 0 and 4294967297 as 1. The limit of 18 digits keeps the conversion within an
    // int64_t.
    return number != 0;
}

// The store holds the binary value as hexadecimal digits, two per byte.
bool RegistryManager::isProxyAutoDetectEnabled(HKEY root) {
    std::string hex;
    lookupKey(root, S_DEFAULT_CONNECTION_SETTINGS, hex,
              std::string(DWRegistry::S_INTERNET_SETTINGS_KEY) + S_CONNECTIONS_KEY_SUFFIX);
    bool enabled = false;
    // The even length matters for the access below: more than 16 digits then means at least 18, so
    // index 17 exists. A missing value arrives as an empty text, which passes this test and ends
    // as "not enabled" without a warning.
    const bool isHex =
        hex.size() % 2 == 0 && hex.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    if (!isHex) {
        DW_LOG_WARN(CH, std::string("Ignoring ") + S_DEFAULT_CONNECTION_SETTINGS +
                            ": not hexadecimal bytes");
    } else if (hex.size() > 16) {  // longer than 8 bytes
        // Byte 8 is made of the digits at 16 and 17, and its bit 0x08 is the auto-detection
        // switch. The digits "09" give 9, which has the bit, so detection is on; "01" gives 1 and
        // it is off.
        const uint32_t byte8 = DWHexDigitValue(hex[16]) * 16 + DWHexDigitValue(hex[17]);
        enabled = (byte8 & 0x08) != 0;
    }
    DW_LOG_INFO(
        CH, enabled ? "Proxy auto-detection is enabled." : "Proxy auto-detection is not enabled.");
    return enabled;
}

// The mere presence of one of the four values counts, whatever it contains, because even an empty
// or zero value shows that the store has been configured. A null root holds nothing.
bool RegistryManager::_storeHoldsProxySettings(HKEY root) {
    if (!root) return false;
    std::string ignored;
    const std::string path = DWRegistry::S_INTERNET_SETTINGS_KEY;
    for (const char* name : {S_AUTO_CONFIG_URL, S_PROXY_ENABLE, S_PROXY_SERVER})
        if (&DWRegistry::getRegistryKey(root, path, name, ignored, true) == &DWRegistry::SUCCESS)
            return true;
    return &DWRegistry::getRegistryKey(root, path + S_CONNECTIONS_KEY_SUFFIX,
                                       S_DEFAULT_CONNECTION_SETTINGS, ignored,
                                       true) == &DWRegistry::SUCCESS;
}

bool RegistryManager::proxyServerFromEnvironment(std::string& proxyServer) {
    proxyServer.clear();
    const std::string noProxy = environmentValue("no_proxy", "NO_PROXY");
    if (DWStartsWith(noProxy, "*")) {
        DW_LOG_INFO(CH, "no_proxy is '*': no proxy from the environment");
        return false;
    }
    std::string scheme, address, single;
    const std::string all = environmentValue("all_proxy", "ALL_PROXY");
    // A SOCKS address becomes a list entry at once, while an http or https one is set aside in
    // single, since it serves only when no list entry comes about.
    if (!all.empty() && environmentProxyAddress("all_proxy", all, scheme, address)) {
        if (scheme == "socks" || scheme == "socks4" || scheme == "socks4a")
            proxyServer = "socks=" + address;
        else if (scheme.empty() || scheme == "http" || scheme == "https")
            single = address;
        else
            DW_LOG_INFO(CH, "Ignoring all_proxy: proxy scheme '" + scheme + "' is not supported");
    }
    struct {
        const char* lower;
        const char* upper;
        const char* entry;
    } const variables[] = {{"https_proxy", "HTTPS_PROXY", "https"},
                           {"http_proxy", "HTTP_PROXY", "http"}};
    for (const auto& v : variables) {
        const std::string value = environmentValue(v.lower, v.upper);
        // The helper clears and refills scheme on every call that gets this far, so nothing from
        // all_proxy or the previous round leaks into the test below.
        if (value.empty() || !environmentProxyAddress(v.lower, value, scheme, address)) continue;
        if (!scheme.empty() && scheme != "http" && scheme != "https") {
            DW_LOG_INFO(CH, std::string("Ignoring ") + v.lower + ": proxy scheme '" + scheme +
                                "' is not supported");
            continue;
        }
        // Builds the list form that findSchemeProxy reads. With both variables set the result is
        // "https=a:443;http=b:80"; the separator is left out before the first entry.
        proxyServer += (proxyServer.empty() ? "" : ";") + std::string(v.entry) + "=" + address;
    }
    // The address from all_proxy steps in only if the list stayed empty. It carries no "=", so
    // lookupProxy takes it whole as the proxy for all schemes.
    if (proxyServer.empty()) proxyServer = single;
    if (!proxyServer.empty()) DW_LOG_INFO(CH, "Proxy from the environment: " + proxyServer);
    return !proxyServer.empty();
}

}  // namespace CliLib
