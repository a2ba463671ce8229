#include "CLIProtocol.h"

#include "DWData.h"

namespace CLIProtocol {
namespace DwpSource {

using SV = AuthStatus::StatusValue;
const SV SV::AUTHORIZED("Authorized");
const SV SV::MISSING_USER("missing User");
const SV SV::MISSING_CUSTOMER_ID("missing CustomerId");
const SV SV::MISSING_URL("missing URL");
const SV SV::MISSING_HASH_OR_FILE_ID("missing Hash or FileId");
const SV SV::BOTH_HASH_AND_FILE_ID("both Hash and FileId set");
const SV SV::MAX_ACTIVE_SHARES("have max number of active shares already");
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

std::string AuthStatus::createMessage(const std::string& text) {
    DWData message("DWP/1.0 AUTH_STATUS");
    message.setHeader("Status", text);
    return message.serialize();
}

std::string AuthStatus::createMessageForValue(const StatusValue& value) {
    return createMessage(value.toString());
}

std::string CliCliDisconnect::createMessage(const std::string& reason) {
    DWData message("DWP/1.0 CLI_CLI_DISCONNECT");
    message.setHeader("Reason", reason);
    return message.serialize();
}

}  // namespace DwpSource
}  // namespace CLIProtocol
