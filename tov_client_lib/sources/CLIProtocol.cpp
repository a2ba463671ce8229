/*
 * Composes the text messages two peers exchange and checks the numbers that arrive in them. Each
 * message is begun by head, filled with headers and returned as serialized text; sending it is
 * left to the caller. CONNECT and the authorized AUTH_STATUS share setFile, so both describe a
 * file the same way. On the receiving side isMethod recognizes a start line, decimalHeader turns a
 * header into a number or -1, and isRangeInFile rejects the negative values that result.
 */
#include "CLIProtocol.h"

#include <cstdint>

#include "DWData.h"
#include "DWStrUtils.h"

namespace CLIProtocol {
namespace DwpSource {

namespace {

// Puts the method last on the start line, which is the part isMethod compares.
DWData head(const char* method) {
    return DWData(std::string("DWP/1.0 ") + method);
}

// Writes either "FileId" or "Hash", not both; the answer texts below include a refusal for neither
// and one for both.
void setFile(DWData& message, const std::string& user, int32_t customerId, const std::string& url,
             bool byFileId, const std::string& fileIdOrHash) {
    message.setHeader("User", user);
    message.setInt("CustomerId", customerId);
    message.setHeader("Url", url);
    message.setHeader(byFileId ? "FileId" : "Hash", fileIdOrHash);
}

std::string range(int64_t offset, int64_t length) {
    return "(" + std::to_string(offset) + ", " + std::to_string(length) + ")";
}

}  // namespace

// Only the end of the line is compared, so no method's full name may be the ending of another's.
// The CLI_CLI_ prefix ensures that here: "CLI_CLI_GETDATA" ends in "DATA" but not in
// "CLI_CLI_DATA", and "CLI_CLI_DISCONNECT" does not end in "CLI_CLI_CONNECT".
bool isMethod(const std::string& startLine, const char* method) {
    return DWEndsWithI(startLine, method, std::char_traits<char>::length(method));
}

std::string CliCliConnect::createMessage(const std::string& user, int32_t customerId,
                                         const std::string& url, bool byFileId,
                                         const std::string& fileIdOrHash, int64_t fileSize) {
    DWData message = head(S_CONNECT);
    setFile(message, user, customerId, url, byFileId, fileIdOrHash);
    // A size of 1000 goes out as "1000WD", so the header is set as text rather than as a number.
    message.setHeader("FileSize", std::to_string(fileSize) + "WD");
    return message.serialize();
}

using SV = AuthStatus::StatusValue;
// These texts are what a peer receives as "Status", so rewording one changes the protocol's
// output, not just a log line.
const SV SV::AUTHORIZED("Authorized");
const SV SV::DECLINED("Declined");
const SV SV::ALREADY_CONNECTED("Already connected");
const SV SV::MISSING_USER("missing User");
const SV SV::MISSING_CUSTOMER_ID("missing CustomerId");
const SV SV::MISSING_URL("missing URL");
const SV SV::MISSING_HASH_OR_FILE_ID("missing Hash or FileId");
const SV SV::BOTH_HASH_AND_FILE_ID("both Hash and FileId set");
const SV SV::MAX_ACTIVE_SHARES("have max number of active shares already");
// The trailing space, like the one in the other texts that end in a space, separates the detail
// that follows.
const SV SV::NO_SUCH_FILE("we don't have a file with ");
const SV SV::EXPECTED_CID("we have a file, but expected cid ");
const SV SV::RATIO_EXCEEDED("peer UL/DL ratio exceeded");
const SV SV::DONT_SHARE("dontshare is set");
const SV SV::UPLOADS_PAUSED("uploads paused by user");
const SV SV::COULD_NOT_OPEN_FILE("could not open file");
const SV SV::FILE_ID_MISMATCH("fileId mismatch: ");
const SV SV::HASH_MISMATCH("hash mismatch: ");
const SV SV::NO_FILE_ATTRIBUTES("Couldn't get FileAttributes for ");
const SV SV::NO_HELPCONNECT("didn't request HELPCONNECT");
const SV SV::SIMPLE_DOWNLOAD_MODE("in simple download mode");

std::string AuthStatus::createMessage(const std::string& text) {
    DWData message = head(S_AUTH_STATUS);
    message.setHeader("Status", text);
    return message.serialize();
}

std::string AuthStatus::createMessageForValue(const StatusValue& value) {
    return createMessage(value.toString());
}

std::string AuthStatus::createAuthorizedMessage(const std::string& user, int32_t customerId,
                                                const std::string& url, bool byFileId,
                                                const std::string& fileIdOrHash) {
    // Starts from its own head because createMessage returns finished text, to which no more
    // headers could be added.
    DWData message = head(S_AUTH_STATUS);
    message.setHeader("Status", SV::AUTHORIZED.toString());
    message.setHeader("WrappedData", "1");
    setFile(message, user, customerId, url, byFileId, fileIdOrHash);
    return message.serialize();
}

std::string AuthStatus::createDeclinedMessage() {
    return createMessageForValue(SV::DECLINED);
}

std::string CliCliGetData::createMessage(int64_t offset, int64_t length,
                                         int64_t shareableProgress) {
    DWData message = head(S_GETDATA);
    message.setInt64("Offset", offset);
    message.setInt64("Length", length);
    message.setInt64("ShareableProgress", shareableProgress);
    return message.serialize();
}

std::string CliCliData::createMessage(int64_t offset, int64_t length) {
    DWData message = head(S_DATA);
    message.setInt64("Offset", offset);
    message.setInt64("Length", length);
    return message.serialize();
}

std::string CliCliSwitch::createMessage(const std::string& fileId) {
    DWData message = head(S_SWITCH);
    message.setHeader("FileId", fileId);
    return message.serialize();
}

std::string CliCliDisconnect::createMessage(const std::string& reason) {
    DWData message = head(S_DISCONNECT);
    message.setHeader("Reason", reason);
    return message.serialize();
}

std::string Refusal::invalidRange(int64_t offset, int64_t length) {
    return "invalid offset/length " + range(offset, length);
}

std::string Refusal::unexpectedRange(int64_t offset, int64_t length) {
    return "unexpected offset/length " + range(offset, length);
}

// For end 4096 and progress 1024 the text reads "32 neck and neck: requesting up to 4096 but
// progress only 1024".
std::string Refusal::neckAndNeck(int64_t end, int64_t progress) {
    return "32 neck and neck: requesting up to " + std::to_string(end) + " but progress only " +
           std::to_string(progress);
}

std::string Refusal::reverseDeclined(int64_t end, int64_t progress, const std::string& state) {
    return "33 reverse declined: requesting up to " + std::to_string(end) + " but progress only " +
           std::to_string(progress) + " and we're '" + state + "'";
}

std::string Refusal::incompleteHashBlock(int64_t end, int64_t progress, int64_t hashBlockEnd) {
    return "34 incomplete hash block: requesting up to " + std::to_string(end) + " and progress " +
           std::to_string(progress) + " but end of hash block is " + std::to_string(hashBlockEnd);
}

std::string Refusal::noIntegrityData() {
    return "74 don't have the DWMD file yet.";
}

// There is no space after the full stop, so sentences joined directly read "...verify.75 hashblock
// #4...".
std::string Refusal::hashBlockFailed(int64_t block) {
    return "75 hashblock #" + std::to_string(block) + " failed hash verify.";
}

// The order matters: once offset is known to be from 0 to size - 1, size - offset cannot overflow.
// With size 100 and offset 90, length 10 passes and 11 fails. Length 0 passes at offset 99 but not
// at 100, and an empty file has no valid range.
bool isRangeInFile(int64_t offset, int64_t length, int64_t size) {
    return offset >= 0 && length >= 0 && offset < size && length <= size - offset;
}

int64_t decimalHeader(const DWData& head, const std::string& name, int64_t absent) {
    // The fallback is for a missing header only; one that is present but empty gives -1.
    if (!head.hasHeader(name)) return absent;
    const std::string text = head.getHeader(name);
    // INT64_MAX has 19 digits. Leading zeros count too, so a number padded to 20 digits is
    // refused.
    if (text.empty() || text.size() > 19) return -1;
    int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return -1;
        const int digit = c - '0';
        // Tested before multiplying, since signed overflow is undefined. After 922337203685477580
        // a last digit of 7 passes, giving exactly INT64_MAX; for 8 the limit drops to
        // 922337203685477579 and the number is refused.
        if (value > (INT64_MAX - digit) / 10) return -1;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace DwpSource
}  // namespace CLIProtocol
