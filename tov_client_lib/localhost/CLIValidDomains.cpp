#include "CLIValidDomains.h"

#include "CLIConfig.h"
#include "DWLog.h"
#include "DWStrUtils.h"

namespace {

const DWLog::Channel& CH = DWLogCh::CLI_VALID_DOMAINS;

// The host of an absolute URL after its scheme: the authority up to the port, brackets of an
// IPv6 literal removed. Empty when the authority carries user information, which could make the
// text name another host than it seems to.
std::string hostAfterScheme(const std::string& url, size_t schemeLength) {
    const std::string rest = url.substr(schemeLength);
    const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string::npos) return std::string();
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) return std::string();
        const std::string tail = authority.substr(close + 1);
        if (!tail.empty() && tail[0] != ':') return std::string();
        return authority.substr(1, close - 1);
    }
    return authority.substr(0, authority.find(':'));
}

bool isLoopbackHost(const std::string& host) {
    return host == "127.0.0.1" || host == "::1" || DWEqualsI(host, "localhost");
}

}  // namespace

const CLIValidDomains::Status CLIValidDomains::Status::S_VALID("valid");
const CLIValidDomains::Status CLIValidDomains::Status::S_INVALID("invalid");
const CLIValidDomains::Status CLIValidDomains::Status::S_UNKNOWN("unknown");
const CLIValidDomains::Status CLIValidDomains::Status::S_FAILED("failed");

CLIValidDomains::Status::Status(const std::string& name) : DWEnumeration(name) {
    _list().push_back(this);
}

CLIValidDomains::Status::List& CLIValidDomains::Status::_list() {
    static List list;
    return list;
}

std::string CLIValidDomains::getContentHostBaseUrl(CLIConfig& configuration) {
    const std::string url = configuration.getString(CLIConfig::ContentHostBaseUrl);
    if (url.empty()) return url;
    static const std::string S_HTTPS = "https://";
    static const std::string S_HTTP = "http://";
    if (DWStartsWithI(url, S_HTTPS) && !hostAfterScheme(url, S_HTTPS.size()).empty()) return url;
    if (DWStartsWithI(url, S_HTTP) && isLoopbackHost(hostAfterScheme(url, S_HTTP.size())))
        return url;
    DW_LOG_WARN(CH, "Ignoring content host base URL '" + url +
                        "': it must be https, or http on 127.0.0.1, ::1 or localhost.");
    return std::string();
}

std::string CLIValidDomains::getConfigurationHostName(CLIConfig& configuration) {
    return configuration.getString(CLIConfig::ConfigurationHostName);
}
