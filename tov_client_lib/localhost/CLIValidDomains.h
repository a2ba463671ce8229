// Domain checks of the local interface: whether a web page's domain may use a customer id, asked
// of the maker's content host. This unit holds the answers' vocabulary and the content host's
// address; the checks themselves run on the local interface thread. Log lines go to
// "CLI_VALID_DOMAINS".
#pragma once

#include <string>
#include <vector>

#include "DWEnumeration.h"

class CLIConfig;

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

    static constexpr const char* S_POLICY_PATH = "/skyloom.policy";
    static constexpr const char* S_CUSTOMER_ORIGIN_PATH = "/customer-origin";

    // client.ini "ContentHostBaseUrl" as the checks may use it: any "https://" URL, an "http://"
    // one only for 127.0.0.1, ::1 or localhost (development and tests). Anything else reads as
    // empty, with a Warn line; with an empty base URL the checks answer S_FAILED at once.
    static std::string getContentHostBaseUrl(CLIConfig& configuration);
    // client.ini "ConfigurationHostName", the "Host" of customer-origin checks; empty by default.
    static std::string getConfigurationHostName(CLIConfig& configuration);
};
