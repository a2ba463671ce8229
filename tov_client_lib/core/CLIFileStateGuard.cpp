#include "CLIFileStateGuard.h"

#include "CLIFileAttributes.h"
#include "DW.h"
#include "DWHttpRequest.h"
#include "DWLog.h"

CLIFileStateGuard::CLIFileStateGuard(CLIFileAttributes& attributes,
                                     DWJsonLockingData* configuration, CLIGlobalData* globalData)
    : _attributes(attributes), _configuration(configuration), _globalData(globalData) {}

bool CLIFileStateGuard::transition(const DWFileState& to) {
    DWAutoLock guard(_attributes);
    const std::string url = _attributes.getString(DWFileAttributes::S_URL);
    const DWFileState& from = _attributes.getFileState();
    DW_LOG_INFO(DWLogCh::CLI_FILE_STATE_GUARD, "Status of '" + DWHttpRequest::maskUrlForLog(url) +
                                                   "' set to " + to.getName() + " from " +
                                                   from.getName());
    _attributes.setString(DWFileAttributes::S_STATUS, to.getName());
    return true;
}
