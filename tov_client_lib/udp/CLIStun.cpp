#include "CLIStun.h"

#include "DWLog.h"

CLIStun::CLIStun(CLIGlobalData* globalData, CLIConfig* configuration)
    : _globalData(globalData), _configuration(configuration) {}

CLIStun::~CLIStun() = default;

void CLIStun::start(CLIMegaPort* port) {
    if (port)
        DW_LOG_INFO(DWLogCh::CLI_NAT,
                    "No STUN probing in this build; the Zuri address stays "
                    "unknown");
}

void CLIStun::stop() {}

bool CLIStun::periodicUpdate() {
    return false;
}
