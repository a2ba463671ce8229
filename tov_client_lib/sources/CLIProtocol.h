// The DWP peer protocol's messages. Each is a DWData head: "DWP/1.0 <method>", header lines
// (names in lower case, matched without regard to case) and an empty line; only CLI_CLI_DATA has a
// body, exactly Length bytes after its head.
//
//   requester                               server (accepting side)
//   CLI_CLI_CONNECT  user, customerid, url, filesize "<n>WD", fileid | hash  ->
//                                      <-   AUTH_STATUS status "Authorized", wrappeddata 1, ...
//                                           (or AUTH_STATUS <refusal> and close)
//   CLI_CLI_GETDATA  offset, length, shareableprogress  (at most two in flight)  ->
//                                      <-   CLI_CLI_DATA offset, length + <length bytes>
//   CLI_CLI_SWITCH   fileid (idle pooled connection)  ->
//                                      <-   AUTH_STATUS "Authorized" | "Declined"
//   CLI_CLI_DISCONNECT reason  (either side, before it closes)
//
// Numbers are decimal: CustomerId signed 32-bit, offsets, lengths and sizes signed 64-bit.
#pragma once

#include <cstdint>
#include <string>

#include "DWEnumeration.h"

class DWData;

namespace CLIProtocol {
namespace DwpSource {

// A receiver knows a message by its method: the start line ends with it, in any case.
inline constexpr char S_CONNECT[] = "CLI_CLI_CONNECT";
inline constexpr char S_AUTH_STATUS[] = "AUTH_STATUS";
inline constexpr char S_GETDATA[] = "CLI_CLI_GETDATA";
inline constexpr char S_DATA[] = "CLI_CLI_DATA";
inline constexpr char S_SWITCH[] = "CLI_CLI_SWITCH";
inline constexpr char S_DISCONNECT[] = "CLI_CLI_DISCONNECT";
bool isMethod(const std::string& startLine, const char* method);

struct CliCliConnect {
    // "FileSize" is the size followed by "WD" (the requester takes wrapped data); "FileId" when
    // byFileId, else "Hash".
    static std::string createMessage(const std::string& user, int32_t customerId,
                                     const std::string& url, bool byFileId,
                                     const std::string& fileIdOrHash, int64_t fileSize);
};

// The answer to a CONNECT or HELPCONNECT.
struct AuthStatus {
    // Answer texts by name; a refusal that names a detail starts with its value's text.
    class StatusValue : public DWEnumeration {
    public:
        static const StatusValue AUTHORIZED;
        static const StatusValue DECLINED;
        static const StatusValue ALREADY_CONNECTED;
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
        static const StatusValue SIMPLE_DOWNLOAD_MODE;

    private:
        explicit StatusValue(const std::string& name) : DWEnumeration(name) {}
    };

    // The serialized message "DWP/1.0 AUTH_STATUS" with "Status" = text.
    static std::string createMessage(const std::string& text);
    // The same with the outcome's text.
    static std::string createMessageForValue(const StatusValue& value);
    // "Authorized" with "WrappedData" 1 and the server's own "User", "CustomerId", "Url" and
    // "FileId" (byFileId) or "Hash".
    static std::string createAuthorizedMessage(const std::string& user, int32_t customerId,
                                               const std::string& url, bool byFileId,
                                               const std::string& fileIdOrHash);
    // The answer to a refused SWITCH.
    static std::string createDeclinedMessage();
};

struct CliCliGetData {
    // shareableProgress: the requester's progress in whole hash blocks, at most the size.
    static std::string createMessage(int64_t offset, int64_t length, int64_t shareableProgress);
};

struct CliCliData {
    // The head only: the caller sends the length bytes after it.
    static std::string createMessage(int64_t offset, int64_t length);
};

struct CliCliSwitch {
    static std::string createMessage(const std::string& fileId);
};

// A refused help connection, and what an inbound connection is told when it goes unanswered.
struct CliCliDisconnect {
    // The serialized message "DWP/1.0 CLI_CLI_DISCONNECT" with "Reason" = reason.
    static std::string createMessage(const std::string& reason);
};

// The refusals of a serving source, sent as the "Status" of an AUTH_STATUS before it closes;
// the leading numbers are part of the text.
struct Refusal {
    static std::string invalidRange(int64_t offset, int64_t length);
    // Sent by a requester: a DATA head that does not answer its oldest GETDATA.
    static std::string unexpectedRange(int64_t offset, int64_t length);
    static std::string neckAndNeck(int64_t end, int64_t progress);
    static std::string reverseDeclined(int64_t end, int64_t progress, const std::string& state);
    // hashBlockEnd: the end of the last hash block touched, not capped at the size.
    static std::string incompleteHashBlock(int64_t end, int64_t progress, int64_t hashBlockEnd);
    static std::string noIntegrityData();
    // One sentence per failed block; the sentences of a range are run together.
    static std::string hashBlockFailed(int64_t block);
};

// Whether a GETDATA or DATA range lies in a file of the size: offset and length not negative,
// offset below the size, and length at most what is left after the offset (never offset +
// length, which a huge length overflows).
bool isRangeInFile(int64_t offset, int64_t length, int64_t size);

// A number header of a GETDATA: plain decimal digits only (at most 19, at most INT64_MAX),
// absent when the header is; -1 for anything else ("0x10", "1e3", "+5", "-0").
int64_t decimalHeader(const DWData& head, const std::string& name, int64_t absent);

}  // namespace DwpSource
}  // namespace CLIProtocol
