#include "CLIValidDomains.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "CLIConfig.h"
#include "CLIGlobalData.h"
#include "CLIProxyManager.h"
#include "DWHttpBroker.h"
#include "DWHttpRequest.h"
#include "DWHttpResponse.h"
#include "DWLog.h"
#include "DWNet.h"
#include "DWStrUtils.h"

namespace {

const DWLog::Channel& CH = DWLogCh::CLI_VALID_DOMAINS;

// The largest block size that rounds up to a whole unit within range.
constexpr int64_t S_MAX_HASH_BLOCK = INT64_MAX - CLIValidDomains::S_HASH_BLOCK_UNIT + 1;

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

// The time validitySeconds after now; a max-age too large for the clock's range lasts as long as
// the range does.
int64_t expiryAfter(int64_t now, int64_t validitySeconds) {
    int64_t usec = 0;
    int64_t expiry = 0;
    if (__builtin_mul_overflow(validitySeconds, int64_t{1000000}, &usec) ||
        __builtin_add_overflow(now, usec, &expiry))
        return validitySeconds > 0 ? INT64_MAX : INT64_MIN;
    return expiry;
}

bool isLoopbackHost(const std::string& host) {
    return host == "127.0.0.1" || host == "::1" || DWEqualsI(host, "localhost");
}

// The largest max-age of the Cache-Control values; a header may carry several directives
// separated by commas. False when none has one.
bool largestMaxAge(const std::vector<std::string>& values, int64_t& validity) {
    static const std::string S_MAX_AGE = "max-age=";
    bool found = false;
    for (const std::string& value : values) {
        std::vector<std::string> directives;
        DWSplitList(directives, value, ",", false, true);
        for (const std::string& directive : directives) {
            if (!DWStartsWithI(directive, S_MAX_AGE)) continue;
            const int64_t seconds = DWStringToInt64(directive.substr(S_MAX_AGE.size()));
            validity = found ? std::max(validity, seconds) : seconds;
            found = true;
        }
    }
    return found;
}

// The customer origin's hash block size, rounded up to a whole unit; false (logged) when there
// is no usable one.
bool hashBlockSize(const DWData& headers, int64_t defaultBlock, int64_t& block) {
    block = defaultBlock;
    if (headers.hasHeader("X-Skyloom-Hash-Block-Size")) {
        block = headers.getInt64("X-Skyloom-Hash-Block-Size");
        // A size that cannot be rounded up to a whole unit is as bad as none.
        if (block <= 0 || block > S_MAX_HASH_BLOCK) {
            DW_LOG_WARN(CH, "Bad hash block size " + std::to_string(block) +
                                ", using default size " + std::to_string(defaultBlock));
            block = defaultBlock;
        }
    }
    const int64_t unit = CLIValidDomains::S_HASH_BLOCK_UNIT;
    if (block > S_MAX_HASH_BLOCK) block = 0;
    if (block > 0 && block % unit != 0) {
        DW_LOG_WARN(CH, "Hash block size " + std::to_string(block) +
                            " is not a multiple of block size " + std::to_string(unit) +
                            ", so rounding up");
        block = block - block % unit + unit;
    }
    if (block > 0) return true;
    DW_LOG_WARN(CH, "Bad hash block size " + std::to_string(block));
    return false;
}

// The customer origin's connection limit; false (logged) when there is no usable one.
bool maxConnections(const DWData& headers, int64_t defaultConnections, int64_t& connections) {
    connections = defaultConnections;
    if (headers.hasHeader("X-Skyloom-Max-Connections")) {
        connections = headers.getInt64("X-Skyloom-Max-Connections");
        if (connections <= 0) {
            DW_LOG_WARN(CH, "Bad max connections " + std::to_string(connections) +
                                ", using default " + std::to_string(defaultConnections));
            connections = defaultConnections;
        }
    }
    if (connections > 0) return true;
    DW_LOG_WARN(CH, "Bad max connections " + std::to_string(connections));
    return false;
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

bool CLIValidDomains::isWellFormedDomain(const std::string& domain) {
    if (domain.empty()) return false;
    unsigned char address[16];
    if (inet_pton(AF_INET6, domain.c_str(), address) == 1) return true;
    return std::all_of(domain.begin(), domain.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
    });
}

CLIValidDomains::CLIValidDomains(CLIConfig* configuration, CLIGlobalData* globalData,
                                 CLIProxyManager* proxyManager, DWClock clock)
    : m_configuration(configuration),
      m_globalData(globalData),
      m_proxyManager(proxyManager),
      m_clock(std::move(clock)) {}

CLIValidDomains::~CLIValidDomains() = default;

const CLIValidDomains::Status& CLIValidDomains::determineValidationResult(
    const std::string& domain, bool useCustomerOrigin,
    const CustomerOriginValidationResult** settings, bool alreadyRetried) {
    if (settings) *settings = nullptr;
    if (domain.empty()) {
        DW_LOG_WARN(CH, "Empty domain validation requested!");
        return Status::S_INVALID;
    }
    // Whatever else goes into the Host header of the question could change what it asks.
    if (!isWellFormedDomain(domain)) {
        DW_LOG_WARN(CH, "Refusing to verify malformed domain '" + domain + "'");
        return Status::S_INVALID;
    }
    const Status* cached = nullptr;
    if (checkCacheEntry(domain, useCustomerOrigin, cached, settings)) return *cached;

    Pending& pending = useCustomerOrigin ? m_pendingCustomerOrigin : m_pendingZorvanOrigin;
    if (pending.count(domain)) {
        DW_LOG_INFO(CH, "Domain '" + domain + "' is already being verified");
        if (!alreadyRetried && update(useCustomerOrigin))
            return determineValidationResult(domain, useCustomerOrigin, settings, true);
        return Status::S_UNKNOWN;
    }
    if (!_startRequest(domain, useCustomerOrigin)) return Status::S_FAILED;
    update(useCustomerOrigin);
    return Status::S_UNKNOWN;
}

bool CLIValidDomains::checkCacheEntry(const std::string& domain, bool useCustomerOrigin,
                                      const Status*& status,
                                      const CustomerOriginValidationResult** settings) {
    ValidationResult* entry = nullptr;
    if (useCustomerOrigin) {
        auto found = m_customerOriginCache.find(domain);
        if (found != m_customerOriginCache.end()) entry = &found->second;
    } else {
        auto found = m_zorvanOriginCache.find(domain);
        if (found != m_zorvanOriginCache.end()) entry = &found->second;
    }
    if (!entry) return false;
    auto erase = [&] {
        if (useCustomerOrigin)
            m_customerOriginCache.erase(domain);
        else
            m_zorvanOriginCache.erase(domain);
    };
    if (m_clock() < entry->expiry) {
        status = entry->status;
        if (entry->status == &Status::S_FAILED) {
            DW_LOG_INFO(CH, "Reporting domain verification failure for '" + domain +
                                "' and expiring the entry.");
            erase();
            return true;
        }
        DW_LOG_INFO(CH, "Domain entry for '" + domain + "' found in cache, validity is " +
                            status->toString());
        if (useCustomerOrigin && settings && status == &Status::S_VALID)
            *settings = static_cast<CustomerOriginValidationResult*>(entry);
        return true;
    }
    DW_LOG_INFO(CH, "Valid domain entry for '" + domain + "' with validity '" +
                        entry->status->toString() + "' expired.");
    erase();
    return false;
}

bool CLIValidDomains::_startRequest(const std::string& domain, bool useCustomerOrigin) {
    const std::string base = getContentHostBaseUrl(*m_configuration);
    if (base.empty()) {
        DW_LOG_WARN(CH, "No content host is configured (ContentHostBaseUrl), so domain '" + domain +
                            "' cannot be verified.");
        return false;
    }
    std::string host = domain;
    std::string url = base;
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (useCustomerOrigin) {
        host = getConfigurationHostName(*m_configuration);
        if (host.empty()) {
            DW_LOG_WARN(CH,
                        "No configuration host is configured (ConfigurationHostName), so "
                        "customer domain '" +
                            domain + "' cannot be verified.");
            return false;
        }
        url += std::string(S_CUSTOMER_ORIGIN_PATH) + "/" + domain;
    }
    url += S_POLICY_PATH;
    DW_LOG_INFO(CH,
                "Domain '" + domain + "' not found in cache, initiating new verification request");

    auto request = std::make_unique<DWHttpRequest>();
    using R = DWHttpRequest;
    if (!request->setCommonAttributes(url, R::HttpMethod::HEAD,
                                      m_globalData->getString(CLIGlobalData::userAgent),
                                      R::HttpVersion::V1_0)) {
        DW_LOG_WARN(CH, "Could not build the verification request for '" + domain + "'");
        return false;
    }
    request->setHeader(R::Header::HOST.toString(), host);
    request->setHeader(R::Header::X_SKYLOOM_CLIENT_GUID.toString(), m_globalData->getGuid());
    // A redirect would send the question, and the installation's GUID, somewhere else.
    auto broker = std::make_unique<DWHttpBroker>(
        m_proxyManager, false, "", m_configuration->test(CLIConfig::SslEnableSanCerts),
        m_configuration->test(CLIConfig::SslEnableExtraRootCa));
    const std::string proxy = m_proxyManager ? m_proxyManager->getProxyServer() : "";
    broker->send(url, proxy, std::move(request));
    Pending& pending = useCustomerOrigin ? m_pendingCustomerOrigin : m_pendingZorvanOrigin;
    pending[domain] = std::move(broker);
    return true;
}

bool CLIValidDomains::update(bool useCustomerOrigin) {
    Pending& pending = useCustomerOrigin ? m_pendingCustomerOrigin : m_pendingZorvanOrigin;
    std::vector<std::string> finished;
    for (auto& entry : pending) {
        const std::string& domain = entry.first;
        DWHttpBroker* broker = entry.second.get();
        if (!broker) {
            DW_LOG_WARN(CH, "Null pointer for domain '" + domain + "' -- should never happen!");
            finished.push_back(domain);
            continue;
        }
        if (!broker->isFinished(0)) continue;
        finished.push_back(domain);
        const DWHttpResponse* response = broker->isComplete() ? broker->getResponse() : nullptr;
        const int64_t failureSec =
            m_configuration->calc64(CLIConfig::ValidDomainsFailureTimeoutSec);
        if (!response) {
            DW_LOG_WARN(CH, "Failed in connecting to verification server for domain '" + domain +
                                "', proxy '" +
                                (m_proxyManager ? m_proxyManager->getProxyServer() : "") + "'");
            setValidationResult(domain, Status::S_FAILED, useCustomerOrigin, failureSec);
            continue;
        }
        const int code = response->getStatusCode();
        const DWNetTcpSocket* socket = broker->getSocket();
        const std::string remote =
            socket ? DWNetTcpSocketGetRemoteIpAddress(socket) : std::string("?");
        const std::string statusLine = response->getHeaders().getStartLine();
        const std::string where =
            "Validation request for domain '" + domain + "' handled by '" + remote + "' returned '";
        if (code == 200) {
            handleSuccessResponse(domain, *response, useCustomerOrigin);
            continue;
        }
        if (code >= 300 && code <= 399 && code != 304) {
            // Not followed: the content host answers in place or not at all.
            DW_LOG_WARN(CH, where + statusLine + "'.");
            setValidationResult(domain, Status::S_FAILED, useCustomerOrigin, failureSec);
            continue;
        }
        if (code == 400) {
            DW_LOG_WARN(CH, where + std::to_string(code) + ".  Non-Zorvan domain!");
        } else if (code == 401 || code == 403) {
            DW_LOG_INFO(CH, "Setting invalid domain due to non-authorized domain.");
        } else if (code == 412) {
            DW_LOG_INFO(CH, "Setting invalid domain due to failed precondition.");
        } else if (code == 404) {
            DW_LOG_WARN(CH, where + statusLine + "'.");
        } else {
            DW_LOG_WARN(CH, where + statusLine + "', headers: '" +
                                response->getHeaders().serialize() + "'.");
        }
        setInvalidDomain(useCustomerOrigin, domain);
    }
    for (const std::string& domain : finished) {
        if (pending.erase(domain) == 0)
            DW_LOG_WARN(CH, "Could not find broker with domain '" + domain + "' for deletion");
    }
    return !finished.empty();
}

std::list<DWNetTcpSocket*> CLIValidDomains::getSockets() const {
    std::list<DWNetTcpSocket*> sockets;
    for (const Pending* pending : {&m_pendingZorvanOrigin, &m_pendingCustomerOrigin})
        for (const auto& entry : *pending)
            if (entry.second && entry.second->getSocket())
                sockets.push_back(const_cast<DWNetTcpSocket*>(entry.second->getSocket()));
    return sockets;
}

void CLIValidDomains::setInvalidDomain(bool useCustomerOrigin, const std::string& domain) {
    setValidationResult(domain, Status::S_INVALID, useCustomerOrigin,
                        m_configuration->calc64(CLIConfig::ValidDomainsInvalidTimeoutSec));
}

void CLIValidDomains::setValidationResult(const std::string& domain, const Status& status,
                                          bool useCustomerOrigin, int64_t validitySeconds) {
    if (!useCustomerOrigin) {
        setZorvanOriginValidationResult(domain, status, validitySeconds);
        return;
    }
    CustomerOriginValidationResult result;
    result.status = &status;
    setCustomerOriginValidationResult(domain, result, validitySeconds);
}

void CLIValidDomains::setZorvanOriginValidationResult(const std::string& domain,
                                                      const Status& status,
                                                      int64_t validitySeconds) {
    ValidationResult& entry = m_zorvanOriginCache[domain];
    entry.status = &status;
    entry.expiry = expiryAfter(m_clock(), validitySeconds);
    DW_LOG_INFO(CH, "Entry for domain '" + domain +
                        "' added to valid domain cache with validity '" + status.toString() +
                        "' and expiration in " + std::to_string(validitySeconds) + " seconds");
}

void CLIValidDomains::setCustomerOriginValidationResult(
    const std::string& domain, const CustomerOriginValidationResult& result,
    int64_t validitySeconds) {
    CustomerOriginValidationResult& entry = m_customerOriginCache[domain];
    entry = result;
    entry.expiry = expiryAfter(m_clock(), validitySeconds);
    auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
    DW_LOG_INFO(CH, "Entry for customer domain '" + domain +
                        "' added to valid domain cache with validity '" + entry.status->toString() +
                        "' and expiration in " + std::to_string(validitySeconds) +
                        " seconds, hash block size " + std::to_string(entry.hashBlockSize) +
                        ", max connections " + std::to_string(entry.maxConnections) +
                        ", use open file " + flag(entry.useOpenFile) + ", use serve file " +
                        flag(entry.useServeFile) + ", use custom delete " +
                        flag(entry.useCustomDelete) + ", support resource name '" +
                        entry.supportResourceName + "', support resource URL '" +
                        entry.supportResourceUrl + "'");
}

void CLIValidDomains::handleSuccessResponse(const std::string& domain,
                                            const DWHttpResponse& response,
                                            bool useCustomerOrigin) {
    const DWData& headers = response.getHeaders();
    std::vector<std::string> values;
    headers.getHeaderValues(values, "Cache-Control");
    if (values.empty()) {
        DW_LOG_WARN(CH, "Validation request for domain '" + domain +
                            "' didn't contain the Cache-Control header! Response was '" +
                            headers.serialize() + "'");
        setInvalidDomain(useCustomerOrigin, domain);
        return;
    }
    int64_t validity = 0;
    if (!largestMaxAge(values, validity) || validity <= 0) {
        DW_LOG_WARN(CH,
                    "Validation request for domain '" + domain +
                        "' didn't contain the max-age Cache Control directive.  Response was '" +
                        headers.serialize() + "'");
        setInvalidDomain(useCustomerOrigin, domain);
        return;
    }
    if (!useCustomerOrigin) {
        setZorvanOriginValidationResult(domain, Status::S_VALID, validity);
        return;
    }
    int64_t block = 0, connections = 0;
    const bool blockOk = hashBlockSize(
        headers, m_configuration->calc64(CLIConfig::CustomerOriginDefaultHashBlockSize), block);
    const bool connectionsOk = maxConnections(
        headers, m_configuration->calc64(CLIConfig::CustomerOriginDefaultMaxConnections),
        connections);
    if (!blockOk || !connectionsOk) {
        setInvalidDomain(useCustomerOrigin, domain);
        return;
    }
    CustomerOriginValidationResult result;
    result.status = &Status::S_VALID;
    result.hashBlockSize = block;
    result.maxConnections = connections;
    result.useOpenFile = headers.getBool("X-Skyloom-Open-File");
    result.useServeFile = headers.getBool("X-Skyloom-Serve-File");
    result.useCustomDelete = headers.getBool("X-Skyloom-Delete-File");
    result.supportResourceName = headers.getHeader("X-Skyloom-SupportInfo-Name");
    result.supportResourceUrl = headers.getHeader("X-Skyloom-SupportInfo-Url");
    setCustomerOriginValidationResult(domain, result, validity);
}
