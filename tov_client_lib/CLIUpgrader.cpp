#include "CLIUpgrader.h"

#include "CLIEscapeHatch.h"

namespace CliLib {

const std::string Upgrader::S_CONFIG_HOST = "https://config.zorvan.net/";
const std::string Upgrader::S_CONFIG_PATH = "conf/client_single_user_conf.html";
const std::string Upgrader::S_STAGING_CONFIG_PATH = "staging/conf/client_single_user_conf.html";

void Upgrader::getConfigUrl(std::string& url, std::string& stagingKey) {
    stagingKey = EscapeHatch::getStagingKey();
    url = S_CONFIG_HOST + (stagingKey.empty() ? S_CONFIG_PATH : S_STAGING_CONFIG_PATH);
}

}  // namespace CliLib
