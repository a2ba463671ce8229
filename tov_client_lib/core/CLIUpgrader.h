// The upgrader: checks the configuration host for a different agent build (the single-user
// configuration file, client.ini text), downloads the installer that file names into the install
// folder, verifies it (Content-MD5 and the publisher's signature), waits for a moment without
// active downloads, asks the client to shut down, and after the shut-down runs the installer and
// then the agent again.
//
//   thread: start delay --> check cycle: prepareUpgrade --(1)--> wait until safeToUpgrade
//                              ^     |(2, 3)                         --> global "exit" set, end
//                              +-----+ wait for wakeUp (a client.ini refresh) or exit
//   main thread, after join: performUpgrade (only a file that passed the signature check runs)
//
// Every member is read and written with the object's recursive lock held; checkForUpgrade holds
// it for one poll of at most 100 ms, prepareUpgrade for each of its passes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DWClock.h"
#include "DWLockable.h"

class CLIConfig;
class CLIFileCollection;
class CLIGlobalData;
class CLIProxyManager;
class DWHttpBroker;
class DWHttpRequest;
class DWHttpResponse;

namespace CliLib {

class Upgrader : public DWSimpleLockable<> {
public:
    // Result codes of the checks (checkForUpgrade never answers 1).
    static constexpr int S_CHECK_RUNNING = 0;
    static constexpr int S_INSTALLER_READY = 1;
    static constexpr int S_CHECK_DONE = 2;
    static constexpr int S_CHECK_FAILED = 3;

    using Version = std::vector<uint32_t>;

    static const std::string S_CONFIG_PATH;          // "conf/client_single_user_conf.html"
    static const std::string S_STAGING_CONFIG_PATH;  // "staging/" + S_CONFIG_PATH

    // None is owned; the global data, the proxy manager and the file records may be null.
    Upgrader(CLIConfig* configuration, CLIGlobalData* globalData, CLIProxyManager* proxyManager,
             CLIFileCollection* fileCollection, const DWClock& clock = DWSystemClock());
    virtual ~Upgrader();
    Upgrader(const Upgrader&) = delete;
    Upgrader& operator=(const Upgrader&) = delete;

    // ----- the configuration check ---------------------------------------------------------

    // "https://" + client.ini "ConfigurationHostName" + "/" + the released or, with a staging
    // key (custom-version.txt, which stagingKey receives), the staging page. Empty when no
    // configuration host is configured.
    static std::string getConfigUrl(CLIConfig& configuration, std::string& stagingKey);
    // getConfigUrl with "?guid=", the staging key, "&rand=" and "&iniKey=" appended unencoded;
    // empty without a configuration host.
    std::string getConfigRequestUrl();
    static std::string getIniKey(CLIConfig& configuration);
    // A GET over HTTP/1.0 with the agent's User-Agent; null (logged) for a bad URL.
    static std::unique_ptr<DWHttpRequest> getRequest(const std::string& url,
                                                     CLIConfig& configuration);
    // Makes a broker in slot and starts the GET on it; the slot owns the broker either way.
    bool startNewDownload(std::unique_ptr<DWHttpBroker>& slot, int64_t timeoutSec,
                          const std::string& url);
    // One poll of the configuration download: 0 running, 2 done, 3 failed.
    int checkForUpgrade();
    // Polls until done: 2 or 3; 2 as soon as the upgrader is asked to stop.
    int checkForUpgradeUntilDone();
    bool shouldExit();
    // The client.ini text of the last accepted check, leading white space removed.
    std::string getDownloadedConfig();
    std::string getInstallerUrl();

    static Version parseVersion(const std::string& text);
    static std::string versionToString(const Version& version);
    static bool isSameVersion(const Version& a, const Version& b);
    static bool isVersionGreater(const Version& a, const Version& b);

    // ----- the installer -----------------------------------------------------------------------

    // 1: installer ready (getInstallerPath), 2: nothing to install or asked to stop, 3: failed.
    int prepareUpgrade();
    // The install folder + "/" + the last path segment of the installer URL when that is a plain
    // file name, else + "/installer".
    std::string computeInstallerFileName();
    // Base64 of the file's MD5 (a Content-MD5 value); empty on failure.
    static std::string computeBase64Md5Hash(const std::string& path);
    static bool verifyBodyIntegrity(const DWHttpResponse& response);
    virtual bool safeToUpgrade();
    // Runs the prepared installer and then the agent, both by argument vector, in a detached
    // child of its own session; true when that child was started.
    virtual bool performUpgrade();
    bool isInstallerReady();
    std::string getInstallerPath();
    // Seconds between two safety checks while an installer waits: ClientIniUpdateCheckIntervalSec,
    // never less than 5.
    static int64_t safetyCheckIntervalSec(CLIConfig& configuration);

    // This platform has no legacy installation, so no rollback is ever due: true.
    static bool checkForLegacyRollback();

    // ----- the upgrade thread --------------------------------------------------------------

    void start(int64_t delaySec);
    void exit();
    void join();
    // Ends a wait for the next check (a client.ini refresh calls it).
    void wakeUp();
    // The thread's procedure.
    static void runUpgradeLoopThread(void* upgrader);

protected:
    // Waits on the wake-up condition with the lock held by guard: at most usec (< 0: without
    // limit). It may return early; callers test what they wait for. Tests on a manual clock
    // replace it.
    virtual void _waitForWakeUp(std::unique_lock<Upgrader>& guard, int64_t usec);

private:
    // The steps of checkForUpgrade, lock held: the download started (false: failed, logged), its
    // body taken when it is a configuration, and the installer it names taken into
    // m_installerUrl unless it is the running version or tried too often.
    bool _startConfigDownload();
    bool _takeConfigBody(DWHttpBroker& broker, std::string& body);
    void _chooseInstaller(CLIConfig& downloaded);
    // One pass of prepareUpgrade, lock held: 0 still downloading, else the pass's code.
    int _preparePass();
    int _failPass();
    // The installer already on disk whose hash matches the stored one and whose signature holds
    // (a failing file is deleted); false when there is none.
    bool _installerOnDisk(const std::string& path, const std::string& shownUrl);
    // Starts m_installerDownload (through the content host when enabled); false (logged) when it
    // could not start.
    bool _startInstallerDownload();
    // Saves the body as the installer and checks its signature; false (logged) on failure.
    bool _saveInstaller(const std::string& path, const std::string& body);
    // The signature check of a file on disk; a failing file is deleted.
    bool _acceptSignedFile(const std::string& path);
    void _runLoop();
    // Waits until now + seconds or exit; false when asked to stop.
    bool _waitSeconds(std::unique_lock<Upgrader>& guard, int64_t seconds);
    int64_t _nowSec() const;

    std::string m_installerUrl;
    std::string m_installerPath;
    std::unique_ptr<DWHttpBroker> m_configDownload;
    std::unique_ptr<DWHttpBroker> m_installerDownload;
    CLIConfig* m_config;
    CLIGlobalData* m_globalData;
    CLIProxyManager* m_proxyManager;
    CLIFileCollection* m_fileCollection;
    uint32_t m_thread = 0;  // DWThreadOpen's handle; 0: no thread
    std::string m_downloadedConfig;
    int64_t m_startDelaySec = 0;
    bool m_exit = false;
    int64_t m_blockedSinceSec = 0;
    uint64_t m_wakeUps = 0;  // counts wakeUp calls, so that a spurious wake-up is no new check
    std::condition_variable_any m_wakeUp;
    DWClock m_clock;
};

}  // namespace CliLib
