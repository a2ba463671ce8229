#include "CLIUpgrader.h"

#include "CLIEscapeHatch.h"
#include "DW.h"
#include "DW_Win32.h"

namespace CliLib {

const std::string Upgrader::S_CONFIG_HOST = "https://config.zorvan.net/";
const std::string Upgrader::S_CONFIG_PATH = "conf/client_single_user_conf.html";
const std::string Upgrader::S_STAGING_CONFIG_PATH = "staging/conf/client_single_user_conf.html";

void Upgrader::getConfigUrl(std::string& url, std::string& stagingKey) {
    stagingKey = EscapeHatch::getStagingKey();
    url = S_CONFIG_HOST + (stagingKey.empty() ? S_CONFIG_PATH : S_STAGING_CONFIG_PATH);
}

Upgrader::Upgrader(CLIConfig* configuration, CLIGlobalData* globalData,
                   CLIProxyManager* proxyManager, CLIFileCollection* fileRecords)
    : m_configuration(configuration),
      m_globalData(globalData),
      m_proxyManager(proxyManager),
      m_fileRecords(fileRecords) {}

// A thread still running is stopped here rather than left with a dangling object.
Upgrader::~Upgrader() {
    if (m_thread) {
        exit();
        join();
    }
}

int Upgrader::checkForUpgradeUntilDone() {
    return S_CHECK_DONE;
}

int Upgrader::prepareUpgrade() {
    return S_CHECK_DONE;
}

bool Upgrader::isInstallerReady() {
    return false;
}

bool Upgrader::performUpgrade() {
    return false;
}

std::string Upgrader::getDownloadedConfig() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_downloadedConfig;
}

bool Upgrader::checkForLegacyRollback() {
    return true;
}

void Upgrader::start(int64_t delaySeconds) {
    if (!DW_CHECK(DWLogCh::CLI_UPGRADER, m_thread == 0)) return;
    m_delaySeconds = delaySeconds;
    m_thread = DWThreadOpen("CLIUpgrader", &Upgrader::_threadProc, this);
    if (!m_thread) DW_LOG_ERROR(DWLogCh::CLI_UPGRADER, "Couldn't start the upgrade thread.");
}

void Upgrader::exit() {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_exit = true;
    }
    m_wakeUp.notify_all();
}

void Upgrader::join() {
    if (!m_thread) return;
    DWThreadClose(m_thread);
    m_thread = 0;
}

bool Upgrader::shouldExit() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_exit;
}

void Upgrader::_threadProc(void* argument) {
    static_cast<Upgrader*>(argument)->_run();
}

void Upgrader::_run() {
    DW_LOG_INFO(DWLogCh::CLI_UPGRADER,
                "Upgrade thread started, delay " + std::to_string(m_delaySeconds) + "s");
    std::unique_lock<std::mutex> guard(m_mutex);
    m_wakeUp.wait(guard, [this] { return m_exit; });
    DW_LOG_INFO(DWLogCh::CLI_UPGRADER, "Upgrade thread finished");
}

}  // namespace CliLib
