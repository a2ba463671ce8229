/*
 * Reads the authentication schemes a server or proxy offers in its header values, picks the
 * strongest supported one and builds the value for Basic credentials.
 * parseStrongestChallengeFromHeaderValues fills a table through parseChallengesFromHeaderValues,
 * which cuts out each scheme with parseToken and maps it with lookupSupportedType. Types are the
 * static objects defined here and are compared by address. A value that cannot be used is logged
 * and skipped, and the others are still read.
 */
#include "DWHttpAuthentication.h"

#include "DW.h"
#include "DWStrUtils.h"

// The first number is the rank, and the lowest wins: with both offered, NTLM at 50 is chosen over
// Basic at 100.
const DWHttpAuthenticationType DWHttpAuthenticationType::BASIC(100, "Basic");
const DWHttpAuthenticationType DWHttpAuthenticationType::DIGEST(75, "Digest");
const DWHttpAuthenticationType DWHttpAuthenticationType::NTLM(50, "NTLM");
const DWHttpAuthenticationType DWHttpAuthenticationType::KERBEROS(35, "Kerberos");
const DWHttpAuthenticationType DWHttpAuthenticationType::NEGOTIATE(25, "Negotiate");

// Must stay above S_TOKEN_SEPARATORS, which is built from it: statics in one source file are
// initialised in the order of their definitions.
const std::string DWHttpAuthentication::S_WHITESPACE = " \t";
const std::string DWHttpAuthentication::S_TOKEN_SEPARATORS =
    std::string("()<>@,;:\\\"/[]?={}") + DWHttpAuthentication::S_WHITESPACE;

// Until this is set to true, each NTLM challenge is refused.
std::atomic<bool> DWHttpAuthentication::s_ntlmAvailable{false};

DWHttpAuthentication::~DWHttpAuthentication() {}

namespace {
const auto& CH = DWLogCh::DW_HTTP_AUTHENTICATION;

// A header value may hold tabs (they separate like blanks); any other control byte means the
// value was not meant as a challenge.
bool _hasControlCharsBesidesTab(const std::string& value) {
    // The unsigned type matters: with a signed char, bytes from 128 up would be negative and pass
    // for control characters.
    for (unsigned char c : value)
        if ((c < 32 && c != '\t') || c == 127) return true;
    return false;
}
}  // namespace

// Returns null when no header value holds a supported scheme.
std::unique_ptr<DWHttpAuthentication::Challenge>
DWHttpAuthentication::parseStrongestChallengeFromHeaderValues(
    const std::vector<std::string>& headerValues) {
    ChallengeTable table;
    parseChallengesFromHeaderValues(table, headerValues);
    const Challenge* strongest = nullptr;
    for (const auto& entry : table) {
        const DWHttpAuthenticationType* curAuthType = entry.second.type;
        DW_ASSERT(CH, curAuthType != NULL);
        if (!strongest || curAuthType->getId() < strongest->type->getId())
            strongest = &entry.second;
    }
    if (!strongest) return nullptr;
    // strongest points into the local table, so the caller gets a copy that outlives it.
    return std::make_unique<Challenge>(*strongest);
}

// Adds to the caller's table without clearing it, so types already in there count as duplicates.
// Each value yields at most one challenge, of which only the type is recorded.
void DWHttpAuthentication::parseChallengesFromHeaderValues(
    ChallengeTable& table, const std::vector<std::string>& headerValues) {
    bool ntlmRefused = false;
    bool knownSchemeRefused = false;
    for (const std::string& value : headerValues) {
        if (_hasControlCharsBesidesTab(value)) {
            DW_LOG_INFO(CH, "Control character detected in header value, ignoring");
            continue;
        }
        // Skips leading commas and blanks: in ", Basic" the scheme starts at index 2.
        const size_t start = value.find_first_not_of(", \t");
        if (start == std::string::npos) {
            DW_LOG_INFO(CH, "No authentication type");
            continue;
        }
        // The scheme ends only at a space: a scheme followed directly by a comma or a tab keeps
        // the separator and is refused as a whole.
        size_t end = 0;
        const std::string scheme = parseToken(value, start, " ", &end);
        if (scheme.empty()) {
            DW_LOG_INFO(CH, "Could not parse authentication type token successfully");
            continue;
        }
        const DWHttpAuthenticationType* type = lookupSupportedType(scheme);
        // This comes before the table is touched, so a refused NTLM leaves no entry that could be
        // picked as strongest.
        if (type == &DWHttpAuthenticationType::NTLM && !s_ntlmAvailable) {
            DW_LOG_INFO(CH, "NTLM logic implemented, but local machine does not support it");
            ntlmRefused = true;
            continue;
        }
        if (type) {
            // The first challenge of a type wins.
            if (table.count(type)) {
                DW_LOG_INFO(CH, "Duplicate authentication type " + type->toString() +
                                    " detected, ignoring");
                continue;
            }
            // The lookup creates the entry, so its type must be set at once: choosing the
            // strongest asserts that it is not null.
            Challenge& challenge = table[type];
            challenge.type = type;
            continue;
        }
        // These schemes are recognised but have no support here. They are remembered for the
        // summary below, unlike wholly unknown names.
        if (DWEqualsI(scheme, DWHttpAuthenticationType::NEGOTIATE.toString()) ||
            DWEqualsI(scheme, DWHttpAuthenticationType::KERBEROS.toString()) ||
            DWEqualsI(scheme, DWHttpAuthenticationType::DIGEST.toString())) {
            DW_LOG_INFO(CH,
                        DWToLower(scheme) + ": Unsupported authentication type '" + scheme + "'");
            knownSchemeRefused = true;
            continue;
        }
        DW_LOG_INFO(CH, "Unsupported authentication type '" + scheme + "'");
    }
    // The summary appears only if the table is empty and Negotiate, Kerberos or Digest was
    // refused. A refused NTLM alone logs just its own line; together with one of those it selects
    // the first text.
    if (table.empty() && knownSchemeRefused) {
        if (ntlmRefused)
            DW_LOG_INFO(CH,
                        "Common proxy type requested, but local machine does not support one "
                        "or more of them");
        else
            DW_LOG_INFO(CH, "Common proxy type requested, but we do not support any of them");
    }
}

// Takes the text from start up to the first delimiter, or to the end if there is none. For "Basic
// realm" with start 0 and a blank as delimiter, end becomes 5 and the token is "Basic". end is set
// even when the result is empty, and a start past the text gives an empty token.
std::string DWHttpAuthentication::parseToken(const std::string& text, size_t start,
                                             const std::string& delimiters, size_t* end) {
    size_t stop = start < text.size() ? text.find_first_of(delimiters, start) : std::string::npos;
    if (stop == std::string::npos) stop = text.size();
    if (end) *end = stop;
    if (start >= stop) return std::string();
    std::string token = text.substr(start, stop - start);
    // One bad character refuses the whole token; nothing is trimmed.
    if (DWStringHasControlChars(token) ||
        token.find_first_of(S_TOKEN_SEPARATORS) != std::string::npos) {
        DW_LOG_INFO(CH, "Parsed token, but contains either a control character or separator");
        return std::string();
    }
    return token;
}

// Ignores case and returns one of the shared static objects, never a copy, so callers can compare
// addresses. Null means the scheme is unsupported, which includes Digest.
const DWHttpAuthenticationType* DWHttpAuthentication::lookupSupportedType(const std::string& name) {
    if (DWEqualsI(name, DWHttpAuthenticationType::BASIC.toString()))
        return &DWHttpAuthenticationType::BASIC;
    if (DWEqualsI(name, DWHttpAuthenticationType::NTLM.toString()))
        return &DWHttpAuthenticationType::NTLM;
    return nullptr;
}

// User "a" with password "b" is joined to "a:b" and becomes "YTpi". The receiver splits at the
// first colon, so the user name must not contain one, while the password may.
std::string DWHttpAuthentication::encodeBasicCredentials(const std::string& user,
                                                         const std::string& password) {
    return DWStringToBase64(user + ":" + password);
}

std::string DWHttpAuthentication::basicAuthorizationValue(const std::string& user,
                                                          const std::string& password) {
    return DWHttpAuthenticationType::BASIC.toString() + " " +
           encodeBasicCredentials(user, password);
}
