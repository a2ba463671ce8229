// Messages of the DWP peer protocol that the download engine composes itself.
#pragma once

#include <string>

#include "DWEnumeration.h"

namespace CLIProtocol {
namespace DwpSource {

// The answer to a CONNECT or HELPCONNECT.
struct AuthStatus {
    // Answer texts by name; a refusal that names a detail starts with its value's text.
    class StatusValue : public DWEnumeration {
    public:
        static const StatusValue AUTHORIZED;
        static const StatusValue MISSING_USER;
        static const StatusValue MISSING_CUSTOMER_ID;
        static const StatusValue MISSING_URL;
        static const StatusValue MISSING_HASH_OR_FILE_ID;
        static const StatusValue BOTH_HASH_AND_FILE_ID;
        static const StatusValue MAX_ACTIVE_SHARES;
        static const StatusValue NO_SUCH_FILE;
        static const StatusValue EXPECTED_CID;
        static const StatusValue RATIO_EXCEEDED;
        static const StatusValue DONT_SHARE;
        static const StatusValue UPLOADS_PAUSED;
        static const StatusValue COULD_NOT_OPEN_FILE;
        static const StatusValue FILE_ID_MISMATCH;
        static const StatusValue HASH_MISMATCH;
        static const StatusValue NO_FILE_ATTRIBUTES;
        static const StatusValue NO_HELPCONNECT;

    private:
        explicit StatusValue(const std::string& name) : DWEnumeration(name) {}
    };

    // The serialized message "DWP/1.0 AUTH_STATUS" with "Status" = text.
    static std::string createMessage(const std::string& text);
    // The same with the outcome's text.
    static std::string createMessageForValue(const StatusValue& value);
};

// A refused help connection, and what an inbound connection is told when it goes unanswered.
struct CliCliDisconnect {
    // The serialized message "DWP/1.0 CLI_CLI_DISCONNECT" with "Reason" = reason.
    static std::string createMessage(const std::string& reason);
};

}  // namespace DwpSource
}  // namespace CLIProtocol
