// Value tables the engine shares with the HTTP source, the integrity checker and the integrity
// file downloader: each enumeration lists its values in definition order, and values are
// compared by identity. The owning classes take them under their own names:
//   CLIDownloadManager::HTTPSource::ProxyAuthenticationState     = CLIProxyAuthenticationState
//   CLIDownloadManager::HTTPSource::ProxyAuthorizationResponseResult
//                                                      = CLIProxyAuthorizationResponseResult
//   CLIIntegrityChecker::HashBlock::State                         = CLIHashBlockState
//   CLIIntegrityFileDownloader::RetryResult                       = CLIIntegrityFileRetryResult
#pragma once

#include <string>
#include <vector>

#include "DWEnumeration.h"

// A value that adds itself to its enumeration's list when built (static initialisation only).
class CLIListedEnumeration : public DWEnumeration {
public:
    using List = std::vector<const CLIListedEnumeration*>;

protected:
    CLIListedEnumeration(List& list, const std::string& name);
};

#define CLI_LISTED_ENUMERATION_BODY(Class)                                           \
public:                                                                              \
    static const List& getValues() {                                                 \
        return _list();                                                              \
    }                                                                                \
                                                                                     \
private:                                                                             \
    explicit Class(const std::string& name) : CLIListedEnumeration(_list(), name) {} \
    static List& _list();

// Where the HTTP source stands in answering a proxy's authentication challenge.
class CLIProxyAuthenticationState : public CLIListedEnumeration {
public:
    static const CLIProxyAuthenticationState S_RESET;             // none in progress
    static const CLIProxyAuthenticationState S_NEGOTIATING;       // answering with credentials
    static const CLIProxyAuthenticationState S_NEGOTIATING_NTLM;  // between type 2 and type 3
    static const CLIProxyAuthenticationState S_COMPLETE;          // the proxy accepted them
    CLI_LISTED_ENUMERATION_BODY(CLIProxyAuthenticationState)
};

// What handling a proxy's authentication response asks of the HTTP source.
class CLIProxyAuthorizationResponseResult : public CLIListedEnumeration {
public:
    static const CLIProxyAuthorizationResponseResult S_RECONNECT;  // new connection, resend
    static const CLIProxyAuthorizationResponseResult S_RESEND;     // same connection
    static const CLIProxyAuthorizationResponseResult S_ERROR;      // give up on the request
    static const CLIProxyAuthorizationResponseResult S_WAIT;       // the user is being asked
    CLI_LISTED_ENUMERATION_BODY(CLIProxyAuthorizationResponseResult)
};

// A hash block's verification state; clearing the verification returns all to Undownloaded.
class CLIHashBlockState : public CLIListedEnumeration {
public:
    static const CLIHashBlockState S_UNDOWNLOADED;  // not all its blocks received
    static const CLIHashBlockState S_DOWNLOADED;    // all received, not yet verified
    static const CLIHashBlockState S_VERIFIED;      // its digest matched
    CLI_LISTED_ENUMERATION_BODY(CLIHashBlockState)
};

// What asking the integrity file downloader to retry gave.
class CLIIntegrityFileRetryResult : public CLIListedEnumeration {
public:
    static const CLIIntegrityFileRetryResult S_IN_PROGRESS;          // wait
    static const CLIIntegrityFileRetryResult S_NO_HASH;              // search again
    static const CLIIntegrityFileRetryResult S_WAITING_FOR_TIMER;    // wait
    static const CLIIntegrityFileRetryResult S_RETRY_LIMIT_REACHED;  // pause: "nodwmd", 11/1
    static const CLIIntegrityFileRetryResult S_RETRYING;             // wait
    CLI_LISTED_ENUMERATION_BODY(CLIIntegrityFileRetryResult)
};

#undef CLI_LISTED_ENUMERATION_BODY

// Header names of an integrity metadata file, in the order the reader defines them.
struct CLIIntegrityMetadataHeaders {
    static constexpr const char* S_BLOCK_SIZE = "DW-Block-Size";       // hash block size
    static constexpr const char* S_FILE_HASH = "DW-File-Hash";         // hash of the whole file
    static constexpr const char* S_CONTENT_LENGTH = "Content-Length";  // hash data that follows
    static constexpr const char* S_NUM_BLOCKS = "DW-Num-Blocks";       // number of hash blocks
    static const std::vector<std::string>& getNames();
};
