// The upgrader's configuration check, its requests and the version numbers; the installer and
// the thread are in CLIUpgrader_Install.cpp.
#include "CLIUpgrader.h"

#include <algorithm>
#include <cstdlib>

#include "CLIConfig.h"
#include "CLIConstants.h"
#include "CLIEscapeHatch.h"
#include "CLIGlobalData.h"
#include "CLIOnlineManager.h"
#include "CLIProxyManager.h"
#include "DW.h"
#include "DWHttpBroker.h"
#include "DWHttpRequest.h"
#include "DWMegaUtils.h"
#include "DWStrUtils.h"

namespace CliLib {

namespace {

const DWLog::Channel& CH = DWLogCh::CLI_UPGRADER;
const std::string& F = CLIConstants::S_CLIENT_INI;
// Handed to isFinished on each poll; checkForUpgradeUntilDone adds no sleep of its own to its
// loop.
constexpr int64_t S_POLL_MS = 100;
constexpr int64_t S_CONFIG_TIMEOUT_SEC = 30;

}  // namespace

// Neither path starts with a slash, since getConfigUrl puts one after the host.
const std::string Upgrader::S_CONFIG_PATH = "conf/client_single_user_conf.html";
const std::string Upgrader::S_STAGING_CONFIG_PATH = "staging/conf/client_single_user_conf.html";

// Only the configuration is required. Without global data the static guid is used and installation
// attempts are not limited; without a proxy manager requests go out with an empty proxy. An empty
// clock is replaced by the system clock.
Upgrader::Upgrader(CLIConfig* configuration, CLIGlobalData* globalData,
                   CLIProxyManager* proxyManager, CLIFileCollection* fileCollection,
                   const DWClock& clock)
    : m_config(configuration),
      m_globalData(globalData),
      m_proxyManager(proxyManager),
      m_fileCollection(fileCollection),
      m_clock(clock ? clock : DWSystemClock()) {
    DW_ASSERT(CH, m_config);
}

// A thread still running is stopped here rather than left with a dangling object.
Upgrader::~Upgrader() {
    if (m_thread) {
        // The exit request must come before the join, or the join would wait for a thread nobody
        // told to stop.
        exit();
        join();
    }
}

// Fills stagingKey even when it returns an empty URL for a missing host. The key also picks the
// path, so the caller needs both results to build a matching request.
std::string Upgrader::getConfigUrl(CLIConfig& configuration, std::string& stagingKey) {
    stagingKey = EscapeHatch::getStagingKey();
    const std::string host = configuration.getString(CLIConfig::ConfigurationHostName);
    if (host.empty()) return "";
    return "https://" + host + "/" + (stagingKey.empty() ? S_CONFIG_PATH : S_STAGING_CONFIG_PATH);
}

std::string Upgrader::getConfigRequestUrl() {
    std::string stagingKey;
    std::string url = getConfigUrl(*m_config, stagingKey);
    if (url.empty()) return url;
    // The guid is always added, so it carries the "?" and each later parameter can start with "&".
    url += "?guid=" + (m_globalData ? m_globalData->getString(CLIGlobalData::guid)
                                    : CLIGlobalData::getStaticGuid());
    if (!stagingKey.empty()) url += "&" + CLIConstants::S_STAGING_KEY_PARAM + "=" + stagingKey;
    // A number from 0 to 65535 that makes repeated checks ask for differing URLs.
    url += "&rand=" + std::to_string(std::rand() % 65536);
    const std::string iniKey = getIniKey(*m_config);
    if (!iniKey.empty()) url += "&iniKey=" + iniKey;
    return url;
}

std::string Upgrader::getIniKey(CLIConfig& configuration) {
    return CLIOnlineManager::getConfigurationVersion(configuration, false);
}

// Returns null when the URL is not accepted, so callers must test the result. The query can hold
// the guid and the staging key, which is why the URL is logged through DWMaskUrlForLog.
std::unique_ptr<DWHttpRequest> Upgrader::getRequest(const std::string& url,
                                                    CLIConfig& configuration) {
    auto request = std::make_unique<DWHttpRequest>();
    using R = DWHttpRequest;
    if (!request->setCommonAttributes(url, R::HttpMethod::GET,
                                      buildUserAgent(EscapeHatch::getInstance().getBinId()),
                                      R::HttpVersion::V1_0)) {
        DW_LOG_WARN(CH, "Bad URL '" + DWMaskUrlForLog(url) + "'");
        return nullptr;
    }
    if (!configuration.test(CLIConfig::DisableEHGzip))
        request->setHeader(R::Header::ACCEPT_ENCODING.toString(), R::S_ACCEPT_ENCODING_GZIP);
    return request;
}

// The broker is put into the slot, replacing any earlier one, before the request is built. After a
// false return the slot therefore still holds a broker that is not running, and the caller has to
// reset it.
bool Upgrader::startNewDownload(std::unique_ptr<DWHttpBroker>& slot, int64_t timeoutSec,
                                const std::string& url) {
    slot = std::make_unique<DWHttpBroker>(m_proxyManager, true, "",
                                          m_config->test(CLIConfig::SslEnableSanCerts),
                                          m_config->test(CLIConfig::SslEnableExtraRootCa));
    // Seconds to microseconds: the 30 s of the configuration check become 30000000.
    slot->setSocketTimerInterval(timeoutSec * 1000000);
    std::unique_ptr<DWHttpRequest> request = getRequest(url, *m_config);
    if (!request) {
        DW_LOG_WARN(CH, "Failed to create download request for URL " + DWMaskUrlForLog(url));
        return false;
    }
    DW_LOG_INFO(CH, "Starting new download with request URL '" + DWMaskUrlForLog(url) + "'.");
    const std::string proxy = m_proxyManager ? m_proxyManager->getProxyServer() : "";
    return slot->send(url, proxy, std::move(request));
}

namespace {

// A downgrade or a new version equal to the running one is unusual; it is told, not refused.
void warnOnVersionChange(const std::string& newText, const std::string& runningBinId,
                         const std::string& binId) {
    if (newText.empty()) {
        DW_LOG_WARN(CH, "In downloaded " + F +
                            " ComponentVersion is empty.  Still attempting to proceed with "
                            "download.");
        return;
    }
    const Upgrader::Version current =
        Upgrader::parseVersion(EscapeHatch::getInstance().getComponentVersion());
    const Upgrader::Version next = Upgrader::parseVersion(newText);
    // Numbers are compared, not text: from 1.10 to 1.9 is a downgrade, and 1.2 and 1.2.0 are the
    // same version. A higher version logs nothing here.
    if (Upgrader::isVersionGreater(current, next)) {
        DW_LOG_WARN(CH, "Config " + F + " specified downgrade from current version [" +
                            Upgrader::versionToString(current) + "] to version [" +
                            Upgrader::versionToString(next) + "].");
    } else if (Upgrader::isSameVersion(current, next)) {
        DW_LOG_WARN(CH, "Config " + F + " specified \"upgrade\" from current version [" +
                            Upgrader::versionToString(current) + " (" + runningBinId +
                            ")] to the same version [" + Upgrader::versionToString(next) + " (" +
                            binId +
                            ")].  This is highly unusual in a production setting but "
                            "typical in debugging and QA.");
    }
}

}  // namespace

// One step of a check that is spread over calls. An empty m_configDownload means none is under
// way, so the call starts one; otherwise it polls the one in progress and returns S_CHECK_RUNNING
// until that finishes. The lock is held throughout, the poll included, so getDownloadedConfig,
// getInstallerUrl and shouldExit on other threads wait for the step to end.
int Upgrader::checkForUpgrade() {
    DWAutoLock guard(*this);
    if (m_config->test(CLIConfig::DisableClientIniDownload)) return S_CHECK_DONE;
    if (!m_configDownload && !_startConfigDownload()) return S_CHECK_FAILED;
    if (!m_configDownload->isFinished(S_POLL_MS)) return S_CHECK_RUNNING;
    // The broker goes with every finished check, so the next one starts afresh.
    const std::unique_ptr<DWHttpBroker> broker = std::move(m_configDownload);
    std::string body;
    if (!_takeConfigBody(*broker, body)) return S_CHECK_FAILED;
    // Kept before an installer is chosen, so the new configuration is available even when there is
    // no new version to install.
    m_downloadedConfig = body;
    CLIConfig downloaded(body, false);
    DW_LOG_INFO(CH, "Running uninstall check.");
    _chooseInstaller(downloaded);
    return S_CHECK_DONE;
}

bool Upgrader::_startConfigDownload() {
    const std::string url = getConfigRequestUrl();
    if (url.empty()) {
        DW_LOG_WARN(CH, "No configuration host is configured (" +
                            CLIConfig::ConfigurationHostName.toString() + " in " + F +
                            "), so no upgrade check is made.");
        return false;
    }
    if (!startNewDownload(m_configDownload, S_CONFIG_TIMEOUT_SEC, url)) {
        DW_LOG_WARN(CH, "Failed to start ini download.");
        // A broker left here would make the next checkForUpgrade poll it instead of starting a new
        // download.
        m_configDownload.reset();
        return false;
    }
    return true;
}

bool Upgrader::_takeConfigBody(DWHttpBroker& broker, std::string& body) {
    if (!broker.isComplete()) {
        DW_LOG_INFO(CH, "Couldn't complete " + F + " download, got error.");
        return false;
    }
    // Once a download completes, the earlier choice of installer is dropped, even if the response
    // is then rejected. A download that did not complete returns above and leaves the earlier URL
    // in place.
    m_installerUrl.clear();
    const DWHttpResponse* response = broker.getResponse();
    if (!response) {
        DW_LOG_WARN(CH, "No response!");
        return false;
    }
    if (response->getStatusCode() != 200) {
        DW_LOG_WARN(CH, "Completed " + F + " download but return code not OK (code: " +
                            std::to_string(response->getStatusCode()) + ").");
        return false;
    }
    body = response->getBody();
    // Text of nothing but white space becomes empty and is refused below. The configuration that
    // is kept also starts at its first visible character.
    DWTrimLeft(body);
    // Blank text is no configuration: taking it would empty client.ini.
    if (body.empty() || !CLIConfig::isValidFileContents(body)) {
        DW_LOG_WARN(CH, "rejecting downloaded config file");
        return false;
    }
    return true;
}

// Decides by the bin id, not by the version number: an equal id means nothing to do, even if
// ComponentVersion differs, and a different id is accepted even for a lower version. Each early
// return leaves m_installerUrl as _takeConfigBody cleared it, so a URL set here means that every
// test was passed.
void Upgrader::_chooseInstaller(CLIConfig& downloaded) {
    const std::string runningBinId = EscapeHatch::getInstance().getBinId();
    const std::string binId = downloaded.getString(CLIConfig::ClientBinId);
    const std::string installerUrl = downloaded.getString(CLIConfig::InstallerUrl);
    if (binId == runningBinId) {
        DW_LOG_INFO(CH, "Completed " + F +
                            " download but no new version. Current Version: " + runningBinId + ".");
        return;
    }
    // Both are needed: the id to tell the versions apart, the URL to fetch the installer.
    if (binId.empty() || installerUrl.empty()) {
        DW_LOG_INFO(CH, "Got configuration file specifying invalid new version '" + binId +
                            "' at URL '" + DWMaskUrlForLog(installerUrl) + "'.");
        return;
    }
    warnOnVersionChange(downloaded.getString(CLIConfig::ComponentVersion), runningBinId, binId);
    // The age limit is configured in seconds and passed in microseconds, so 3600 becomes
    // 3600000000, too large for a signed 32-bit number.
    if (m_globalData &&
        m_globalData->checkInstallationsLimit(
            installerUrl, m_config->calc64(CLIConfig::InstallerAttemptMaxAgeSec) * 1000000,
            m_config->calc64(CLIConfig::MaxRecentInstallationAttempts))) {
        DW_LOG_WARN(CH, "Completed " + F + " download, new version is '" + binId + "' at URL '" +
                            DWMaskUrlForLog(installerUrl) +
                            "' but we have tried to install this version too many times "
                            "already. Ignoring this installer.");
        return;
    }
    m_installerUrl = installerUrl;
    DW_LOG_INFO(CH, "Completed " + F + " download, new version is '" + binId + "' at URL '" +
                        DWMaskUrlForLog(m_installerUrl) + "'.");
}

// Blocks until a check ends or an exit is requested. The exit test comes first, so on the way out
// S_CHECK_DONE is returned whatever the check gave; it does not prove that a configuration was
// taken. A download still running then stays in m_configDownload.
int Upgrader::checkForUpgradeUntilDone() {
    for (;;) {
        const int result = checkForUpgrade();
        if (shouldExit()) return S_CHECK_DONE;
        if (result != S_CHECK_RUNNING) return result;
    }
}

// Either this object's own flag or the exit flag in the global data ends the work. It takes the
// lock itself, and checkForUpgradeUntilDone calls it after checkForUpgrade has released it.
bool Upgrader::shouldExit() {
    DWAutoLock guard(*this);
    if (m_exit) return true;
    return m_globalData && m_globalData->test(CLIGlobalData::exit);
}

std::string Upgrader::getDownloadedConfig() {
    DWAutoLock guard(*this);
    // A copy made under the lock. It is empty until a first body is accepted, and a later failed
    // check leaves the last accepted one in place.
    return m_downloadedConfig;
}

std::string Upgrader::getInstallerUrl() {
    DWAutoLock guard(*this);
    // Empty when the last completed response offered nothing to install.
    return m_installerUrl;
}

// Each piece between dots gives one number, and a piece without leading digits gives 0: "1.2b7.30"
// is 1, 2, 30 and "1." is 1, 0. Even empty text gives one element, a single 0, so the result is
// never empty.
Upgrader::Version Upgrader::parseVersion(const std::string& text) {
    Version version;
    size_t from = 0;
    for (;;) {
        const size_t dot = text.find('.', from);
        // Without a further dot the length is npos and the piece runs to the end of the text.
        // After a trailing dot, from equals the text's length, which substr accepts and answers
        // with an empty piece.
        const std::string piece = text.substr(from, dot == std::string::npos ? dot : dot - from);
        // Digits up to the first other character; a run too long for 32 bits saturates.
        uint64_t value = 0;
        for (const char c : piece) {
            if (c < '0' || c > '9') break;
            // Limiting after every digit keeps the value below 2^32, so the next multiplication
            // cannot overflow 64 bits. "4294967296" ends as 4294967295.
            value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(c - '0'), UINT32_MAX);
        }
        version.push_back(static_cast<uint32_t>(value));
        if (dot == std::string::npos) break;
        from = dot + 1;
    }
    return version;
}

// Shows the parsed numbers, not the original text: "01.2b" is logged as "1.2".
std::string Upgrader::versionToString(const Version& version) {
    std::string text;
    for (size_t i = 0; i < version.size(); ++i) text += (i ? "." : "") + std::to_string(version[i]);
    return text;
}

namespace {

// Both versions at the length of the longer, the shorter one extended with zeros.
std::pair<Upgrader::Version, Upgrader::Version> padded(const Upgrader::Version& a,
                                                       const Upgrader::Version& b) {
    std::pair<Upgrader::Version, Upgrader::Version> both(a, b);
    const size_t length = std::max(a.size(), b.size());
    both.first.resize(length, 0);
    both.second.resize(length, 0);
    return both;
}

}  // namespace

bool Upgrader::isSameVersion(const Version& a, const Version& b) {
    const auto both = padded(a, b);
    // Vectors of different length are never equal, so without the padding 1.2 and 1.2.0 would
    // count as two versions.
    return both.first == both.second;
}

bool Upgrader::isVersionGreater(const Version& a, const Version& b) {
    const auto both = padded(a, b);
    // The first differing number decides, so 1.10 is greater than 1.9. Unpadded, 1.2.0 would count
    // as greater than 1.2 merely for being longer.
    return both.first > both.second;
}

}  // namespace CliLib
