// Proxy-Authenticate and WWW-Authenticate values come from proxies and servers: parsing any set
// of them must not crash, must choose Basic, NTLM (only while the machine supports it) or none,
// leave the parameters empty, and choose the same whatever order the values arrived in.
//
// Input: one byte switching NTLM support, then the header values, one per line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "DWHttpAuthentication.h"
#include "DWStrUtils.h"

namespace {

const DWHttpAuthenticationType* chosen(const std::vector<std::string>& values) {
    const auto challenge = DWHttpAuthentication::parseStrongestChallengeFromHeaderValues(values);
    if (!challenge) return nullptr;
    if (!challenge->parameters.empty()) abort();
    return challenge->type;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool ntlm = data[0] & 1;
    DWHttpAuthentication::s_ntlmAvailable = ntlm;
    std::vector<std::string> values;
    DWSplitList(values, std::string(reinterpret_cast<const char*>(data + 1), size - 1), "\n", true,
                false);

    const DWHttpAuthenticationType* type = chosen(values);
    if (type && type != &DWHttpAuthenticationType::BASIC && type != &DWHttpAuthenticationType::NTLM)
        abort();
    if (type == &DWHttpAuthenticationType::NTLM && !ntlm) abort();
    if (chosen(std::vector<std::string>(values.rbegin(), values.rend())) != type) abort();
    return 0;
}
