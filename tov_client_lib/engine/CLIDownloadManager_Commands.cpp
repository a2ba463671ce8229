// The command queue: every message on "CLIDownloadManager_commandQueue" is taken in the next
// pass, oldest first, until the queue is empty (messages posted meanwhile included), and reaches
// the first row of the table whose test holds on its start line.
//
// The control node's commands carry "DWP/1.0 " and CN_CLI_ in front, local producers post
// bare words, so most rows test the end of the start line and their order matters:
// CN_CLI_ADMINDOWNLOAD is tested before "DOWNLOAD", CN_CLI_SEARCHRESULT2 before
// "SEARCHRESULT"; "DOWNLOAD_ABORT" does not end with "DOWNLOAD"; "REMOVEALLFILES" does not
// contain "REMOVEFILE"; the last five rows compare byte for byte.
#include <string>

#include "CLIDownloadManager.h"
#include "CLIMessageTable.h"
#include "CLIObjectFactory.h"
#include "CLISharedData.h"
#include "CLIStun.h"
#include "DWControlPlaneProtocol.h"
#include "DWData.h"
#include "DWLog.h"
#include "DWNet.h"
#include "DWStrUtils.h"

namespace {

namespace P = DWControlPlaneProtocol;
using Self = CLIDownloadManager;  // in the table's rows
using M = CLIMessageMatch;

}  // namespace

// A queued command: the row whose method matches its start line handles it.
struct CLIDownloadManager::CommandRow {
    const char* method;
    CLIMessageMatch match;
    void (*handle)(CLIDownloadManager& self, const DWData& message);
};

// In test order; the first match wins.
const CLIDownloadManager::CommandRow CLIDownloadManager::S_COMMAND_ROWS[] = {
    {"PAUSE", M::EndsI, [](Self& self, const DWData& message) { self._onPAUSE(message); }},
    {P::AdminCli::S_DOWNLOAD, M::EndsI,
     [](Self& self, const DWData& message) { self._onADMINDOWNLOAD(message); }},
    {P::CnCliAdminDownload::S_METHOD, M::EndsI,
     [](Self& self, const DWData& message) { self._onADMINDOWNLOAD(message); }},
    {"DOWNLOAD", M::EndsI, [](Self& self, const DWData& message) { self._onDOWNLOAD(message); }},
    {P::CnCliSearchResultV2::S_METHOD, M::EndsI,
     [](Self& self, const DWData& message) {
         self.handleMegaPort();
         self.processSearchResultV2(message);
     }},
    {"SEARCHRESULT", M::EndsI,
     [](Self& self, const DWData& message) {
         self.handleMegaPort();
         self._onSEARCHRESULT(message);
     }},
    {P::CnCliMegaHelpConnect::S_METHOD, M::EndsI,
     [](Self& self, const DWData& message) {
         self.handleMegaPort();
         self._onMEGAHELPCONNECT(message);
     }},
    {"ADDALLFILES", M::EndsI,
     [](Self& self, const DWData& message) {
         self._addFiles(message.getHeader("AddReason"), "", 0, -1);
     }},
    {"REMOVEALLFILES", M::EndsI, [](Self& self, const DWData&) { self._removeFiles(); }},
    {"READD", M::EndsI, [](Self& self, const DWData& message) { self._onREADD(message); }},
    {"REMOVEFILE", M::ContainsI,
     [](Self& self, const DWData& message) { self._onREMOVEFILE(message); }},
    {P::CnCliHelpConnect::S_METHOD, M::EndsI,
     [](Self& self, const DWData& message) { self._onHELPCONNECT(message); }},
    {"NOTFOUND", M::EndsExact,
     [](Self& self, const DWData& message) { self._onNOTFOUND(message); }},
    {"CONNECTED", M::EndsExact, [](Self& self, const DWData&) { self._onCONNECTED(); }},
    {"TRY_COMPLETE", M::EndsExact,
     [](Self& self, const DWData& message) { self._onTRYCOMPLETE(message); }},
    {"DOWNLOAD_ABORT", M::EndsExact,
     [](Self& self, const DWData& message) { self._onABORTDOWNLOAD(message); }},
    {"GO_SIMPLE", M::EndsExact,
     [](Self& self, const DWData& message) { self._onGOSIMPLE(message); }},
};

const CLIDownloadManager::CommandRow* CLIDownloadManager::_findCommandRow(
    const std::string& startLine) {
    return CLIFirstMatch(S_COMMAND_ROWS, startLine);
}

int CLIDownloadManager::_commandRowNumber(const std::string& startLine) {
    const CommandRow* row = _findCommandRow(startLine);
    return row ? static_cast<int>(row - S_COMMAND_ROWS) + 1 : 0;
}

void CLIDownloadManager::_processCommands() {
    std::string text;
    while (_sharedData->queuePopFront(CLISharedData::S_DOWNLOAD_MANAGER_QUEUE, text)) {
        DWData message;
        if (message.deserialize(text) == 0) {
            DW_LOG_WARN(DWLogCh::CLI_DOWNLOAD_MANAGER,
                        "Received malformed command, ignoring: " + text);
            continue;
        }
        const CommandRow* row = _findCommandRow(message.getStartLine());
        if (!row) {
            DW_LOG_WARN(DWLogCh::CLI_DOWNLOAD_MANAGER, "Received unrecognized command '" +
                                                           message.getStartLine() + "', ignoring.");
            continue;
        }
        _dispatchCommand(row, message);
    }
}

void CLIDownloadManager::_dispatchCommand(const CommandRow* row, const DWData& message) {
    if (row) row->handle(*this, message);
}

void CLIDownloadManager::_onCONNECTED() {
    _onlineSince = _factory.now();
    clearAdded();
    // Posts DOWNLOAD to this queue; the drain above takes those in this same pass.
    _resumeDownloads();
    if (!_stun->getAddress().empty()) sendMegaAddressToCn();
}
