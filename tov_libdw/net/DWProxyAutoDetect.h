// DWProxyAutoDetect: the proxy configuration (PAC) URL a network publishes, in the order the
// proxy settings of Windows look for it:
//   1. DHCP option 252 of the lease the system's DHCP client holds: NetworkManager's (over the
//      system bus) when it runs, else dhclient's lease files, else systemd-networkd's;
//   2. DNS: "http://wpad.<domain>/wpad.dat" for the first <domain> that has an address, going
//      up the host's domain and each search domain of resolv.conf, never to a public suffix
//      ("wpad.co.uk" would hand the proxy to whoever registered it).
// The text found is checked for nothing but its bound and bytes; the caller judges the scheme.
#pragma once

#include <functional>
#include <string>
#include <vector>

typedef struct sd_bus_message sd_bus_message;

namespace DWProxyAutoDetect {

// The answer of the Windows detection when no method found a URL.
constexpr int S_AUTODETECTION_FAILED = 12180;
// Longest URL taken from a lease.
constexpr size_t S_MAX_URL = 2047;

// False with S_AUTODETECTION_FAILED when nothing was found. May block for the DNS look-ups.
bool detect(std::string& url, int& error);

// ----- the steps, open for tests -----

// The option of the newest lease of a dhclient lease file ("option wpad", or "unknown-252" as
// text or colon-separated hex) or of a systemd-networkd lease file ("OPTION_252=" hex).
bool urlFromDhclientLease(const std::string& text, std::string& url);
bool urlFromNetworkdLease(const std::string& text, std::string& url);
// NetworkManager's option "wpad" of its active connections; false when it does not run.
bool urlFromNetworkManager(std::string& url);
// Its answers, each read from where the property's value starts: an object path ("/" is none),
// a list of them, and the "wpad" text of a DHCP4Config's "Options" (false when absent or not a
// text).
bool pathFromAnswer(sd_bus_message* answer, std::string& path);
std::vector<std::string> pathsFromAnswer(sd_bus_message* answer);
bool wpadFromOptions(sd_bus_message* answer, std::string& value);
// dhclient's, then systemd-networkd's lease files under the given folders.
bool urlFromLeaseFolders(const std::vector<std::string>& dhclientFolders,
                         const std::string& networkdFolder, std::string& url);

// The domains the host belongs to: the part of its name after the first dot, then resolv.conf's
// "domain" and "search" entries, each once, lower case.
std::vector<std::string> hostDomains(const std::string& hostName, const std::string& resolvConf);
// "wpad.<d>" for each domain and each of its parents above the public suffix, in order.
std::vector<std::string> wpadNames(const std::vector<std::string>& domains,
                                   const std::function<bool(const std::string&)>& isPublicSuffix);

}  // namespace DWProxyAutoDetect
