/*
 * Defines the values of four enumerations, each of which registers itself as it is constructed. A
 * value's constructor passes its class's _list() to CLIListedEnumeration, which appends the
 * value's address, and getValues() hands out that list. This happens during static initialisation,
 * so a list read before these constants are built can be empty or partial.
 */
#include "CLIEngineNeighbourValues.h"

CLIListedEnumeration::CLIListedEnumeration(List& list, const std::string& name)
    : DWEnumeration(name) {
    // Only the address is kept, so a value must outlive every use of the list; the static
    // constants below do.
    list.push_back(this);
}

// The list is built on the first call, made by the first value's constructor, so it exists before
// anything is pushed and is destroyed after the values.
#define CLI_LISTED_ENUMERATION_LIST(Class)       \
    CLIListedEnumeration::List& Class::_list() { \
        static List list;                        \
        return list;                             \
    }
CLI_LISTED_ENUMERATION_LIST(CLIProxyAuthenticationState)
CLI_LISTED_ENUMERATION_LIST(CLIProxyAuthorizationResponseResult)
CLI_LISTED_ENUMERATION_LIST(CLIHashBlockState)
CLI_LISTED_ENUMERATION_LIST(CLIIntegrityFileRetryResult)
#undef CLI_LISTED_ENUMERATION_LIST

const CLIProxyAuthenticationState CLIProxyAuthenticationState::S_RESET("Reset");
const CLIProxyAuthenticationState CLIProxyAuthenticationState::S_NEGOTIATING("Negotiating");
const CLIProxyAuthenticationState CLIProxyAuthenticationState::S_NEGOTIATING_NTLM(
    "Negotiating NTLM");
const CLIProxyAuthenticationState CLIProxyAuthenticationState::S_COMPLETE("Complete");

const CLIProxyAuthorizationResponseResult CLIProxyAuthorizationResponseResult::S_RECONNECT(
    "Reconnect");
const CLIProxyAuthorizationResponseResult CLIProxyAuthorizationResponseResult::S_RESEND("Resend");
const CLIProxyAuthorizationResponseResult CLIProxyAuthorizationResponseResult::S_ERROR("Error");
const CLIProxyAuthorizationResponseResult CLIProxyAuthorizationResponseResult::S_WAIT("Wait");

// Moving a definition changes getValues(): here Undownloaded is at index 0, Downloaded at 1 and
// Verified at 2.
const CLIHashBlockState CLIHashBlockState::S_UNDOWNLOADED("Undownloaded");
const CLIHashBlockState CLIHashBlockState::S_DOWNLOADED("Downloaded");
const CLIHashBlockState CLIHashBlockState::S_VERIFIED("Verified");

const CLIIntegrityFileRetryResult CLIIntegrityFileRetryResult::S_IN_PROGRESS(
    "Download already in progress");
const CLIIntegrityFileRetryResult CLIIntegrityFileRetryResult::S_NO_HASH("No integrity file hash");
const CLIIntegrityFileRetryResult CLIIntegrityFileRetryResult::S_WAITING_FOR_TIMER(
    "Waiting for timer to retry");
const CLIIntegrityFileRetryResult CLIIntegrityFileRetryResult::S_RETRY_LIMIT_REACHED(
    "Retry limit reached");
const CLIIntegrityFileRetryResult CLIIntegrityFileRetryResult::S_RETRYING("Retrying download");

const std::vector<std::string>& CLIIntegrityMetadataHeaders::getNames() {
    // Built once from constexpr literals, so it can be called even during static initialisation.
    static const std::vector<std::string> names = {S_BLOCK_SIZE, S_FILE_HASH, S_CONTENT_LENGTH,
                                                   S_NUM_BLOCKS};
    return names;
}
