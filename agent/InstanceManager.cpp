#include "InstanceManager.h"

#include "CLIConfig.h"
#include "CLIConstants.h"
#include "DW.h"
#include "EscapeHatch.h"

namespace Cli {

bool InstanceManager::init(const std::string& role, bool secondInstance) {
    DWInit(CLIConstants::S_MAKER_NAME_LOWER);
    const std::string fileRole = secondInstance ? role + "1" : role;
    if (!DWLog::registerWriter(new DWLog::FileWriter(EscapeHatch::logFilePath(fileRole))))
        return false;
    std::string iniText;
    EscapeHatch::applyClientIni(role, iniText);
    if (DWLog::isEnabled(DWLogCh::KEY_EVENTS, DWLog::INFO)) {
        const std::string buildTime =
            CLIConfig::getStringFromText(iniText, CLIConfig::BuildTimeString);
        DW_LOG_INFO(DWLogCh::KEY_EVENTS,
                    EscapeHatch::banner("Starting up pid: ", false, &buildTime));
    }
    return true;
}

void InstanceManager::destroy() {
    if (DWLog::isEnabled(DWLogCh::KEY_EVENTS, DWLog::INFO))
        DW_LOG_INFO(DWLogCh::KEY_EVENTS, EscapeHatch::banner("Stopping pid: ", false, nullptr));
    if (std::shared_ptr<DWLog::FileWriter> writer = DWLog::getFileWriter()) writer->reopen();
    DWLog::unregisterAllWriters();
    DWShutdown();
}

}  // namespace Cli
