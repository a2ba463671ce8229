// Domain checks of the local interface: whether a web domain may use the interface without a
// customer id (a domain of the maker's network), and which settings apply to a customer's own
// origin. Each answer is asked of the maker's content host with a HEAD request for the domain's
// policy and cached for the answer's max-age. Everything runs on the local interface thread;
// log lines go to "CLI_VALID_DOMAINS".
//
//   no entry --ask--> unknown --200 max-age=N--> valid for N s
//                        |--other answer--------> invalid for ValidDomainsInvalidTimeoutSec
//                        \--no answer-----------> failed for ValidDomainsFailureTimeoutSec,
//                                                 reported once
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "DWClock.h"
#include "DWEnumeration.h"

class CLIConfig;
class CLIGlobalData;
class CLIProxyManager;
class DWHttpBroker;
class DWHttpResponse;
struct DWNetTcpSocket;

class CLIValidDomains {
public:
    class Status : public DWEnumeration {
    public:
        static const Status S_VALID;
        static const Status S_INVALID;
        static const Status S_UNKNOWN;  // no answer yet
        static const Status S_FAILED;   // no connection to the content host, or none configured
        using List = std::vector<const Status*>;
        // In definition order.
        static const List& getValues() { return _list(); }

    private:
        explicit Status(const std::string& name);
        static List& _list();
    };

    struct ValidationResult {
        virtual ~ValidationResult() = default;
        const Status* status = &Status::S_UNKNOWN;
        int64_t expiry = 0;  // microseconds since 1970
    };

    struct CustomerOriginValidationResult : ValidationResult {
        int64_t hashBlockSize = 0;
        int64_t maxConnections = 0;
        bool useOpenFile = false;
        bool useServeFile = false;
        bool useCustomDelete = false;
        std::string supportResourceName;
        std::string supportResourceUrl;
    };

    static constexpr const char* S_POLICY_PATH = "/skyloom.policy";
    static constexpr const char* S_CUSTOMER_ORIGIN_PATH = "/customer-origin";
    static constexpr int64_t S_HASH_BLOCK_UNIT = 1024;

    // client.ini "ContentHostBaseUrl" as the checks may use it: any "https://" URL, an "http://"
    // one only for 127.0.0.1, ::1 or localhost (development and tests). Anything else reads as
    // empty, with a Warn line; with an empty base URL the checks answer S_FAILED at once.
    static std::string getContentHostBaseUrl(CLIConfig& configuration);
    // client.ini "ConfigurationHostName", the "Host" of customer-origin checks; empty by default.
    static std::string getConfigurationHostName(CLIConfig& configuration);
    // Letters, digits, '-', '_' and '.', or an IP literal: what may go into a request's Host.
    static bool isWellFormedDomain(const std::string& domain);

    // None is owned; proxyManager may be null (no proxy).
    CLIValidDomains(CLIConfig* configuration, CLIGlobalData* globalData,
                    CLIProxyManager* proxyManager, DWClock clock = DWSystemClock());
    ~CLIValidDomains();
    CLIValidDomains(const CLIValidDomains&) = delete;
    CLIValidDomains& operator=(const CLIValidDomains&) = delete;

    // The answer as far as known now. settings (may be null) receives, for a valid customer
    // origin, the cached entry; it stays valid until that entry is replaced or removed. Callers
    // pass alreadyRetried false.
    const Status& determineValidationResult(const std::string& domain, bool useCustomerOrigin,
                                            const CustomerOriginValidationResult** settings,
                                            bool alreadyRetried = false);
    // Advances every request in progress of one family; true when one finished.
    bool update(bool useCustomerOrigin);
    // The sockets of the requests in progress, for the local server's wait.
    std::list<DWNetTcpSocket*> getSockets() const;
    size_t pendingCount() const {
        return m_pendingZorvanOrigin.size() + m_pendingCustomerOrigin.size();
    }

private:
    using Pending = std::unordered_map<std::string, std::unique_ptr<DWHttpBroker>>;

    void setValidationResult(const std::string& domain, const Status& status,
                             bool useCustomerOrigin, int64_t validitySeconds);
    void setZorvanOriginValidationResult(const std::string& domain, const Status& status,
                                         int64_t validitySeconds);
    void setCustomerOriginValidationResult(const std::string& domain,
                                           const CustomerOriginValidationResult& result,
                                           int64_t validitySeconds);
    void handleSuccessResponse(const std::string& domain, const DWHttpResponse& response,
                               bool useCustomerOrigin);
    // True when the cache decided the answer (status set).
    bool checkCacheEntry(const std::string& domain, bool useCustomerOrigin, const Status*& status,
                         const CustomerOriginValidationResult** settings);
    void setInvalidDomain(bool useCustomerOrigin, const std::string& domain);
    bool _startRequest(const std::string& domain, bool useCustomerOrigin);

    CLIConfig* m_configuration;
    CLIGlobalData* m_globalData;
    CLIProxyManager* m_proxyManager;
    DWClock m_clock;
    Pending m_pendingZorvanOrigin;
    Pending m_pendingCustomerOrigin;
    std::unordered_map<std::string, ValidationResult> m_zorvanOriginCache;
    std::unordered_map<std::string, CustomerOriginValidationResult> m_customerOriginCache;
};
