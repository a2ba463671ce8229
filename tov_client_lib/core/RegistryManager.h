// CliLib::RegistryManager: the proxy the user's Internet settings prescribe, as one text: a PAC
// URL, or a manual proxy host:port ("$" in front for SOCKS). It reads the Internet Settings
// values of the registry store (and, when the store holds none of them, the usual proxy
// environment variables); it neither evaluates PAC scripts nor reads the bypass list.
//
//   AutoConfigURL (http/https)  >  auto-detected PAC URL  >  ProxyEnable != 0 and ProxyServer:
//   "socks=" entry  >  "https="  >  "http="  >  a ProxyServer without "=" (one proxy for all)
//
// The instance has no state; every call reads the settings anew. A manual proxy is returned
// only after a TCP connection to it succeeded (at most 15 s), so a call may block.
#pragma once

#include <string>

#include "DWRegistry.h"

namespace CliLib {

class RegistryManager {
public:
    static RegistryManager& getInstance();

    RegistryManager();
    RegistryManager(const RegistryManager&) = delete;
    RegistryManager& operator=(const RegistryManager&) = delete;

    // True when out holds a PAC URL or a reachable manual proxy; out is empty otherwise.
    virtual bool lookupProxy(std::string& out, HKEY root);
    virtual ~RegistryManager();

    // The value as text, empty when it cannot be read.
    void lookupKey(HKEY root, const std::string& name, std::string& out, const std::string& path);
    bool checkManualProxyEnabled(HKEY root);
    bool isProxyAutoDetectEnabled(HKEY root);
    // The text after "<scheme>=" up to the next ";" (first occurrence, case-sensitive).
    bool findSchemeProxy(std::string& out, const std::string& proxyServer,
                         const std::string& scheme);

    // The manual proxy of the environment as a ProxyServer text ("socks=h:p;https=h:p;http=h:p"
    // or one h:p); false when it names none.
    bool proxyServerFromEnvironment(std::string& proxyServer);

    // The reachability test of a manual proxy: empties the text when no TCP connection can be
    // made. The default waits at most 15 s; tests install a shorter one.
    typedef std::string& (*ProxyCheck)(std::string& proxy);
    static void setProxyCheck(ProxyCheck check);
    // Automatic PAC URL detection; false with the error number when none was found (12180,
    // detection failed). The default asks DHCP, then DNS (DWProxyAutoDetect).
    typedef bool (*AutoProxyDetect)(std::string& url, int& error);
    static void setAutoProxyDetect(AutoProxyDetect detect);

    static const char* const S_CONNECTIONS_KEY_SUFFIX;  // "\Connections"
    static constexpr int S_AUTODETECTION_FAILED = 12180;

    static RegistryManager* s_instance;

private:
    bool _storeHoldsProxySettings(HKEY root);
};

}  // namespace CliLib
