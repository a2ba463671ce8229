// The command queue: every message on "CLIDownloadManager_commandQueue" is taken in the next
// pass, oldest first, until the queue is empty (messages posted meanwhile included), and reaches
// the first row of the table whose test holds on its start line.
//
// The control node's commands carry "DWP/1.0 " and CN_CLI_ in front, local producers post
// bare words, so most rows test the end of the start line and their order matters:
// CN_CLI_ADMINDOWNLOAD is tested before "DOWNLOAD", CN_CLI_SEARCHRESULT2 before
// "SEARCHRESULT"; "DOWNLOAD_ABORT" does not end with "DOWNLOAD"; "REMOVEALLFILES" does not
// contain "REMOVEFILE"; rows 13 to 17 compare byte for byte.
#include <string>

#include "CLIDownloadManager.h"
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

enum class Test { EndsI, EndsExact, ContainsI };

struct CommandRow {
    int row;
    Test test;
    const char* word;
};

// In test order; the first match wins.
const CommandRow S_COMMAND_ROWS[] = {
    {1, Test::EndsI, "PAUSE"},
    {2, Test::EndsI, P::AdminCli::S_DOWNLOAD},
    {3, Test::EndsI, P::CnCliAdminDownload::S_METHOD},
    {4, Test::EndsI, "DOWNLOAD"},
    {5, Test::EndsI, P::CnCliSearchResultV2::S_METHOD},
    {6, Test::EndsI, "SEARCHRESULT"},
    {7, Test::EndsI, P::CnCliMegaHelpConnect::S_METHOD},
    {8, Test::EndsI, "ADDALLFILES"},
    {9, Test::EndsI, "REMOVEALLFILES"},
    {10, Test::EndsI, "READD"},
    {11, Test::ContainsI, "REMOVEFILE"},
    {12, Test::EndsI, P::CnCliHelpConnect::S_METHOD},
    {13, Test::EndsExact, "NOTFOUND"},
    {14, Test::EndsExact, "CONNECTED"},
    {15, Test::EndsExact, "TRY_COMPLETE"},
    {16, Test::EndsExact, "DOWNLOAD_ABORT"},
    {17, Test::EndsExact, "GO_SIMPLE"},
};

bool holds(const CommandRow& row, const std::string& startLine) {
    switch (row.test) {
        case Test::EndsI:
            return DWEndsWithI(startLine, row.word);
        case Test::EndsExact:
            return DWEndsWith(startLine, row.word);
        case Test::ContainsI:
            return DWContainsI(startLine, row.word);
    }
    return false;
}

}  // namespace

int CLIDownloadManager::_findCommandRow(const std::string& startLine) {
    for (const CommandRow& row : S_COMMAND_ROWS)
        if (holds(row, startLine)) return row.row;
    return 0;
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
        const int row = _findCommandRow(message.getStartLine());
        if (row == 0) {
            DW_LOG_WARN(DWLogCh::CLI_DOWNLOAD_MANAGER, "Received unrecognized command '" +
                                                           message.getStartLine() + "', ignoring.");
            continue;
        }
        _dispatchCommand(row, message);
    }
}

void CLIDownloadManager::_dispatchCommand(int row, const DWData& message) {
    switch (row) {
        case 1:
            _onPAUSE(message);
            break;
        case 2:
        case 3:
            _onADMINDOWNLOAD(message);
            break;
        case 4:
            _onDOWNLOAD(message);
            break;
        case 5:
            handleMegaPort();
            processSearchResultV2(message);
            break;
        case 6:
            handleMegaPort();
            _onSEARCHRESULT(message);
            break;
        case 7:
            handleMegaPort();
            _onMEGAHELPCONNECT(message);
            break;
        case 8:
            _addFiles(message.getHeader("AddReason"), "", 0, -1);
            break;
        case 9:
            _removeFiles();
            break;
        case 10:
            _onREADD(message);
            break;
        case 11:
            _onREMOVEFILE(message);
            break;
        case 12:
            _onHELPCONNECT(message);
            break;
        case 13:
            _onNOTFOUND(message);
            break;
        case 14:
            _onCONNECTED();
            break;
        case 15:
            _onTRYCOMPLETE(message);
            break;
        case 16:
            _onABORTDOWNLOAD(message);
            break;
        case 17:
            _onGOSIMPLE(message);
            break;
        default:
            break;
    }
}

void CLIDownloadManager::_onCONNECTED() {
    _onlineSince = _factory.now();
    clearAdded();
    // Posts DOWNLOAD to this queue; the drain above takes those in this same pass.
    _resumeDownloads();
    if (!_stun->getAddress().empty()) sendMegaAddressToCn();
}
