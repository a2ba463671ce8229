// The user's answer to a request for proxy credentials, stored by name with the answer.
#pragma once

#include <string>

#include "DWEnumeration.h"

namespace DWNet {

class RequestProxyCredentialsResult : public DWEnumerationWithLookup {
public:
    static const RequestProxyCredentialsResult OK;        // "Ok"
    static const RequestProxyCredentialsResult ERROR;     // "Error"
    static const RequestProxyCredentialsResult CANCELED;  // "Canceled"

    // The value registered under exactly that name, or null (an unknown status).
    static const RequestProxyCredentialsResult* lookup(const std::string& name);

private:
    explicit RequestProxyCredentialsResult(const std::string& name)
        : DWEnumerationWithLookup(name, _lookupMap()) {}
    // Made on first use, so that it exists before the values register themselves.
    static LookupMap& _lookupMap() {
        static LookupMap map;
        return map;
    }
};

inline const RequestProxyCredentialsResult RequestProxyCredentialsResult::OK("Ok");
inline const RequestProxyCredentialsResult RequestProxyCredentialsResult::ERROR("Error");
inline const RequestProxyCredentialsResult RequestProxyCredentialsResult::CANCELED("Canceled");

inline const RequestProxyCredentialsResult* RequestProxyCredentialsResult::lookup(
    const std::string& name) {
    const LookupMap& map = _lookupMap();
    auto it = map.find(name);
    return it == map.end() ? nullptr
                           : static_cast<const RequestProxyCredentialsResult*>(it->second);
}

}  // namespace DWNet
