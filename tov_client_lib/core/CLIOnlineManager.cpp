#include "CLIOnlineManager.h"

#include <mutex>
#include <string>

#include "CLIConfig.h"
#include "CLIEscapeHatch.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "DW.h"
#include "DWControlPlaneProtocol.h"
#include "DWData.h"
#include "DWNet.h"

// The any-thread half of the control-plane thread; its thread code is in online/.

std::atomic<bool> CLIOnlineManager::_shuttingDown(false);

namespace {

const DWLog::Channel& CH = DWLogCh::CLI_ONLINE_MANAGER;

// Process-wide: when the network was first seen down (0 while up) and when it was last asked.
struct NetworkState {
    std::mutex lock;
    int64_t downSinceUsec = 0;
    int64_t lastCheckUsec = 0;
    CLIOnlineManager::NetworkCheck check = nullptr;
    DWClock clock = DWSystemClock();
};

NetworkState& networkState() {
    static NetworkState state;
    return state;
}

}  // namespace

bool CLIOnlineManager::isNetworkDisconnected(CLIConfig* configuration) {
    const int64_t threshold =
        configuration ? configuration->calc64(CLIConfig::NetworkDisconnectThresholdSec) : 2;
    const int64_t minInterval =
        configuration ? configuration->calc64(CLIConfig::MinNetworkDisconnectCheckIntervalSec) : 2;
    NetworkState& state = networkState();
    std::lock_guard<std::mutex> guard(state.lock);
    const int64_t now = state.clock();
    const bool marked = state.downSinceUsec != 0;
    const int64_t elapsed = marked ? (now - state.downSinceUsec) / 1000000 : 0;
    if (marked) {
        DW_LOG_TRACE(CH, "Disconnected for " + std::to_string(elapsed) + " second(s).");
        if (elapsed < threshold) return false;
    }
    if (now - state.lastCheckUsec < minInterval * 1000000) return marked;
    state.lastCheckUsec = now;
    const bool down = state.check ? state.check() : DWNet::isNetworkDisconnected();
    if (down) {
        if (marked) {
            DW_LOG_WARN(CH, "Disconnect threshold [" + std::to_string(threshold) +
                                "] excceded after " + std::to_string(elapsed) + " second(s).");
            return true;
        }
        state.downSinceUsec = now;
        return false;
    }
    if (marked) DW_LOG_INFO(CH, "Reconnected after " + std::to_string(elapsed) + " second(s).");
    state.downSinceUsec = 0;
    return false;
}

void CLIOnlineManager::setNetworkCheck(NetworkCheck check, const DWClock& clock) {
    NetworkState& state = networkState();
    std::lock_guard<std::mutex> guard(state.lock);
    state.check = check;
    state.clock = clock ? clock : DWSystemClock();
    state.downSinceUsec = 0;
    state.lastCheckUsec = 0;
}

std::string CLIOnlineManager::getConfigurationVersion(CLIConfig& configuration,
                                                      bool appendRunningBuild) {
    CliLib::EscapeHatch& hatch = CliLib::EscapeHatch::getInstance();
    return CliLib::EscapeHatch::composeVersionString(
        configuration.getString(CLIConfig::ClientBinId),
        configuration.getString(CLIConfig::ComponentVersion),
        configuration.getString(CLIConfig::DeployId),
        configuration.getString(CLIConfig::ClientIniKey), appendRunningBuild,
        hatch.getVersionTag());
}

void CLIOnlineManager::setUserActivity(CLIGlobalData* globalData, const std::string& text,
                                       const DWClock& clock) {
    DW_LOG_INFO(CH, "User activity - " + text);
    DWAutoLock guard(*globalData);
    globalData->setString(CLIGlobalData::userActivity, text);
    globalData->setInt64(CLIGlobalData::userActivityTime,
                         (clock ? clock() : DWTime::getEpochTimeUsec()) / 1000000);
}

void CLIOnlineManager::queueInstallMessage(CLIGlobalData* globalData) {
    DWAutoLock guard(*globalData);
    if (!globalData->contains(CLIGlobalData::installCustCode) ||
        globalData->contains(CLIGlobalData::installTimeStampSec)) {
        return;
    }
    // Every API call asks until the control node acknowledges: one waiting copy is enough, more
    // would push the waiting reports out of the bounded list. The text is made once per code
    // (and thread), not for every call.
    const int64_t code = globalData->calc64(CLIGlobalData::installCustCode);
    thread_local int64_t madeFor = 0;
    thread_local std::string text;
    if (text.empty() || madeFor != code) {
        DWData message(
            DWControlPlaneProtocol::startLineOf(DWControlPlaneProtocol::CliCnInstall::S_METHOD));
        message.setInt64("InstallCustCode", code);
        text = message.serialize();
        madeFor = code;
    }
    if (!globalData->onlineOnlyCommandListContains(text))
        globalData->onlineOnlyCommandListPushBack(text);
}
