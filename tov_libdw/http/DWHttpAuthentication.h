// HTTP authentication, scheme-independent side: the scheme vocabulary ranked by strength, the
// parser of a 407's "Proxy-Authenticate" challenges and the Basic credentials value.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "DWEnumeration.h"

// An authentication scheme; the smaller the id, the stronger the scheme.
class DWHttpAuthenticationType : public DWEnumerationWithId<unsigned int> {
public:
    DWHttpAuthenticationType(unsigned int id, const std::string& name)
        : DWEnumerationWithId<unsigned int>(id, name) {}

    static const DWHttpAuthenticationType BASIC;      // "Basic", 100
    static const DWHttpAuthenticationType DIGEST;     // "Digest", 75
    static const DWHttpAuthenticationType NTLM;       // "NTLM", 50
    static const DWHttpAuthenticationType KERBEROS;   // "Kerberos", 35
    static const DWHttpAuthenticationType NEGOTIATE;  // "Negotiate", 25
};

// Base of the schemes the agent answers itself (NTLM derives from it); everything else here is
// static and keeps no state, so any thread may call it.
class DWHttpAuthentication {
public:
    virtual ~DWHttpAuthentication() = 0;

    struct Challenge {
        const DWHttpAuthenticationType* type = nullptr;           // never null once parsed
        std::unordered_map<std::string, std::string> parameters;  // the parser leaves it empty
    };
    using ChallengeTable = std::map<const DWHttpAuthenticationType*, Challenge>;

    // Space and horizontal tab.
    static const std::string S_WHITESPACE;
    // The 19 token separators of HTTP/1.1: ()<>@,;:\"/[]?={} followed by space and tab.
    static const std::string S_TOKEN_SEPARATORS;

    // Set at start-up once the platform's NTLM support is known; false until then.
    static std::atomic<bool> s_ntlmAvailable;

    // The strongest scheme the agent answers among the header values (in arrival order), or
    // null when there is none.
    static std::unique_ptr<Challenge> parseStrongestChallengeFromHeaderValues(
        const std::vector<std::string>& headerValues);
    // Only the first challenge of each value is read; refused values are logged and skipped.
    static void parseChallengesFromHeaderValues(ChallengeTable& table,
                                                const std::vector<std::string>& headerValues);
    // The text from start up to the first delimiter (its offset in *end, the text's length when
    // there is none); empty when the token holds a control character or a separator.
    static std::string parseToken(const std::string& text, size_t start,
                                  const std::string& delimiters, size_t* end);
    // BASIC or NTLM for their names in any letter case, else null.
    static const DWHttpAuthenticationType* lookupSupportedType(const std::string& name);

    // Base64 of user ":" password.
    static std::string encodeBasicCredentials(const std::string& user, const std::string& password);
    // "Basic " followed by the encoded credentials.
    static std::string basicAuthorizationValue(const std::string& user,
                                               const std::string& password);
};
