// The upgrader: the thread that checks the configuration host for a newer agent, downloads and
// prepares its installer and runs it. Only the configuration address is here yet; the thread and
// its checks join it when the upgrader itself is built.
#pragma once

#include <string>

namespace CliLib {

class Upgrader {
public:
    // The configuration host, ending with "/".
    static const std::string S_CONFIG_HOST;
    static const std::string S_CONFIG_PATH;          // "conf/client_single_user_conf.html"
    static const std::string S_STAGING_CONFIG_PATH;  // "staging/" + S_CONFIG_PATH

    // The address client.ini is fetched from: the staging page when the installation carries a
    // staging key (custom-version.txt), which stagingKey receives; else the released one.
    static void getConfigUrl(std::string& url, std::string& stagingKey);
};

}  // namespace CliLib
