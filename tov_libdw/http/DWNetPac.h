// Proxy auto-configuration: the proxies a PAC script names for one destination URL.
//
//   fetch the script (GET, direct)  -->  run it in the helper program  -->  translate the answer
//   12167 when the fetch fails          12166 when the script fails       "PROXY h:p" -> h:p
//                                                                          "SOCKS h:p" -> $h:p
//
// The script is downloaded code: it runs only in the helper (skyloom_pac, beside the running
// program), started per look-up under an address-space and a CPU limit and killed at a deadline,
// with the usual PAC helpers and nothing else. Look-ups block the calling thread and may run on
// many threads at once; nothing is shared between them. Messages go to DW_NET.
#pragma once

#include <cstdint>
#include <list>
#include <string>

namespace DWNet {
// Empties proxies, then fills it with at most maxResults entries in the script's order: "DIRECT",
// host:port (HTTP) or "$"host:port (SOCKS). True when the list is valid (empty only for
// maxResults 0); false when there is no answer and the proxy is unusable.
bool retrievePacUrlList(const std::string& pacUrl, const std::string& destinationUrl,
                        std::list<std::string>& proxies, unsigned maxResults);
}  // namespace DWNet

class DWNetPac {
public:
    static constexpr int S_ERROR_INVALID_URL = 12005;
    static constexpr int S_ERROR_BAD_AUTO_PROXY_SCRIPT = 12166;
    static constexpr int S_ERROR_UNABLE_TO_DOWNLOAD_SCRIPT = 12167;

    static constexpr int64_t S_MAX_SCRIPT_BYTES = 1024 * 1024;
    static constexpr int64_t S_FETCH_SOCKET_TIMER_USEC = 10000000;  // 10 s of inactivity
    static constexpr int64_t S_DEFAULT_DEADLINE_MS = 5000;
    static constexpr uint64_t S_MAX_ADDRESS_SPACE_BYTES = 256ull * 1024 * 1024;

    // The helper program; "" (the default) is skyloom_pac in the running program's folder.
    static void setHelperPath(const std::string& path);
    static std::string getHelperPath();
    // How long the helper may run (the CPU limit follows it); 0 restores the default.
    static void setDeadlineMs(int64_t deadlineMs);

    // FindProxyForURL's answer as the proxy text of the list: "PROXY h:p" gives "h:p", "SOCKS h:p"
    // and "SOCKS4 h:p" give "socks://h:p", "DIRECT" (any case) stays; other kinds (HTTPS, SOCKS5)
    // and pieces without a host are left out with an Info line. The pieces are joined by ";".
    static std::string translateAnswer(const std::string& answer);
    // The reason text of an error code ("Error #" and the code for those without a name).
    static std::string reasonOf(int code);
};
