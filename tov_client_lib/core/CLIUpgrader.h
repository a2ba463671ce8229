// The upgrader: the thread that checks the configuration host for a newer agent, downloads and
// prepares its installer and runs it. Only the configuration address and the thread's life are
// here yet: until the checks are built, a check finds nothing to do and no installer is ever
// ready, and the thread only waits to be told to exit.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

class CLIConfig;
class CLIFileCollection;
class CLIGlobalData;
class CLIProxyManager;

namespace CliLib {

class Upgrader {
public:
    // Result codes of the checks.
    static constexpr int S_CHECK_RUNNING = 0;
    static constexpr int S_INSTALLER_READY = 1;
    static constexpr int S_CHECK_DONE = 2;
    static constexpr int S_CHECK_FAILED = 3;

    // None is owned; the proxy manager and the file records may be null.
    Upgrader(CLIConfig* configuration, CLIGlobalData* globalData, CLIProxyManager* proxyManager,
             CLIFileCollection* fileRecords);
    ~Upgrader();
    Upgrader(const Upgrader&) = delete;
    Upgrader& operator=(const Upgrader&) = delete;

    // 2 when the check is finished (or the upgrader was asked to exit), 3 when it failed.
    int checkForUpgradeUntilDone();
    // 1 only when an installer is ready to run.
    int prepareUpgrade();
    bool isInstallerReady();
    // True when a prepared installer was started.
    bool performUpgrade();
    // The client.ini text the last check downloaded; empty when none.
    std::string getDownloadedConfig();
    const std::string& getInstallerUrl() const { return m_installerUrl; }
    // Whether a rollback to the legacy installation is due and, if so, starts it; false when the
    // check fails. This platform has no legacy installation, so nothing is ever due.
    static bool checkForLegacyRollback();

    // The upgrade thread; exit() interrupts its wait, join() waits for it to end.
    void start(int64_t delaySeconds);
    void exit();
    void join();
    bool shouldExit();

    // The configuration host, ending with "/".
    static const std::string S_CONFIG_HOST;
    static const std::string S_CONFIG_PATH;          // "conf/client_single_user_conf.html"
    static const std::string S_STAGING_CONFIG_PATH;  // "staging/" + S_CONFIG_PATH

    // The address client.ini is fetched from: the staging page when the installation carries a
    // staging key (custom-version.txt), which stagingKey receives; else the released one.
    static void getConfigUrl(std::string& url, std::string& stagingKey);

private:
    static void _threadProc(void* argument);
    void _run();

    CLIConfig* m_configuration;
    CLIGlobalData* m_globalData;
    CLIProxyManager* m_proxyManager;
    CLIFileCollection* m_fileRecords;
    std::string m_downloadedConfig;
    std::string m_installerUrl;
    int64_t m_delaySeconds = 0;
    bool m_exit = false;
    uint32_t m_thread = 0;
    std::mutex m_mutex;
    std::condition_variable m_wakeUp;
};

}  // namespace CliLib
