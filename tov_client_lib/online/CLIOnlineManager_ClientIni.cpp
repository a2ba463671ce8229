// The control-plane thread's client.ini refresh and the configuration pass that applies a
// configuration to the running agent.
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

namespace {

const DWLog::Channel& CH = DWLogCh::CLI_ONLINE_MANAGER;
using G = CLIGlobalData;
const char* const S_FILE = "'client.ini'";

}  // namespace

// Turns the configured seconds into microseconds. A zero or negative rate falls back to
// 3,600,000,000, one hour, so the refresh timer cannot be given an interval that has always run
// out. A setting of 600 gives 600,000,000.
int64_t CLIOnlineManager::_clientIniRefreshUsec(CLIConfig& configuration) {
    const int64_t usec = configuration.calc64(CLIConfig::ClientINIRefreshRate) * 1000000;
    return usec > 0 ? usec : 3'600'000'000LL;
}

// One random draw picks the direction by its low bit, a second the distance, which stays below a
// tenth of the interval. For one hour the result lies between 3,240 and 3,960 seconds. An interval
// under 10 gives a range of 0, and the test then avoids a remainder by zero.
void CLIOnlineManager::setIntervalWithJitter(DWTimer& timer, int64_t intervalUsec) {
    const int32_t sign = DWRandom();
    const int64_t range = intervalUsec * 10 / 100;
    const int64_t offset = range > 0 ? DWRandom() % range : 0;
    timer.interval = (sign & 1) ? intervalUsec + offset : intervalUsec - offset;
}

// A non-null m_confDownload means a download is in flight. Until it finishes the call does nothing
// else, so two downloads cannot overlap.
void CLIOnlineManager::_refreshClientIni(int64_t now) {
    if (m_confDownload) {
        if (m_confDownload->isFinished(0)) updateClientIni();
        return;
    }
    // The setting stops new downloads alone: one already under way has been dealt with above and
    // is still applied.
    if (_configuration->test(CLIConfig::DisableClientIniDownload) ||
        !m_clientIniTimer.isExpired(now))
        return;
    // A download that cannot start waits a whole period too.
    m_clientIniTimer.start = now;
    _downloadClientINI();
}

void CLIOnlineManager::_downloadClientINI() {
    std::string base, stagingKey;
    // An override leaves stagingKey empty, so the staging parameter is then not added to the URL.
    if (_globalData->contains(G::clientIniUrlOverride))
        base = _globalData->getString(G::clientIniUrlOverride);
    else
        CliLib::EscapeHatch::getInstance().getConfigUrl(*_configuration, base, stagingKey);
    if (base.empty()) {
        DW_LOG_WARN(CH, "No configuration host is configured (" +
                            CLIConfig::ConfigurationHostName.toString() + " in " +
                            CLIConstants::S_CLIENT_INI + "), so " + S_FILE + " is not refreshed.");
        return;
    }
    std::string url = base + "?guid=" + _globalData->getGuid() +
                      "&stage=upgrade&rand=" + std::to_string(DWRandom() % 10000000);
    const std::string version = getConfigurationVersion(*_configuration, false);
    if (!version.empty()) url += "&iniKey=" + version;
    if (!stagingKey.empty()) url += "&" + CLIConstants::S_STAGING_KEY_PARAM + "=" + stagingKey;
    const std::string agent =
        CliLib::buildUserAgent(_configuration->getString(CLIConfig::ClientBinId));
    DW_LOG_INFO(DWLogCh::KEY_EVENTS, std::string("Updating ") + S_FILE + " from URL [" +
                                         DWMaskUrlForLog(url) + "]; user agent = [" + agent + "].");
    auto request = std::make_unique<DWHttpRequest>();
    if (!request->setCommonAttributes(url, DWHttpRequest::HttpMethod::GET, agent,
                                      DWHttpRequest::HttpVersion::V1_0)) {
        DW_LOG_WARN(CH, "Bad URL '" + DWMaskUrlForLog(url) + "'");
        return;
    }
    // The broker is kept as a member because the request outlives this call; _refreshClientIni
    // polls it on later passes. The early returns above leave it null, and the next try then waits
    // for the timer.
    m_confDownload = std::make_unique<DWHttpBroker>(
        _proxyManager, true, "", _configuration->test(CLIConfig::SslEnableSanCerts),
        _configuration->test(CLIConfig::SslEnableExtraRootCa));
    m_confDownload->send(url, _proxyManager ? _proxyManager->getProxyServer() : "",
                         std::move(request));
}

void CLIOnlineManager::updateClientIni() {
    DW_ASSERT(CH, m_confDownload != NULL);
    DW_ASSERT(CH, m_confDownload->isFinished(0));
    // Moving the broker out clears the in-flight mark on every way out of this method, so failures
    // too leave room for the next download.
    const std::unique_ptr<DWHttpBroker> broker = std::move(m_confDownload);
    const int64_t now = _clock();
    // The period counts from the end of the download, not its start. The failure returns below
    // keep the present interval; a new jittered one is set further down, after the configuration
    // has been applied.
    m_clientIniTimer.start = now;
    if (broker->isError()) {
        DW_LOG_INFO(CH, std::string("Failed to update ") + S_FILE + " due to error");
        return;
    }
    const DWHttpResponse* response = broker->getResponse();
    DW_ASSERT(CH, response != NULL);
    if (response->getStatusCode() != 200) {
        DW_LOG_INFO(CH, std::string("Failed to update ") + S_FILE + " responded '" +
                            response->getHeaders().getStartLine() + "'");
        return;
    }
    DW_LOG_INFO(CH, std::string("Updated ") + S_FILE + ", reloading.");
    std::string visible = response->getBody();
    DWTrim(visible);
    // Blank text would empty client.ini: it is refused like any text the configuration refuses.
    const std::string path =
        _globalData->getString(G::installPath) + "/" + CLIConstants::S_CLIENT_INI;
    // A refused text does not end the refresh: the steps below still run, on the client.ini that
    // is on disk. The trimmed copy serves the blank test alone, and the body is saved untrimmed.
    if (visible.empty() || !CLIConfig::saveFile(path, response->getBody()))
        DW_LOG_WARN(CH, "rejecting downloaded config file");
    applyConfiguration();
    const int64_t sources = _configuration->calc64(CLIConfig::ondemandsources);
    if (sources > 0) _globalData->setInt64(G::maxSources, sources);
    // Has to follow applyConfiguration, so that a changed refresh rate counts from this period on.
    setIntervalWithJitter(m_clientIniTimer, _clientIniRefreshUsec(*_configuration));
    _onClientIniRefreshed();
    m_clientStatsTimer.interval = _configuration->calc64(CLIConfig::ClientStatPeriod) * 1000000;
    // A timer that already runs keeps its start and merely takes the new interval.
    if (m_clientStatsTimer.start == 0) m_clientStatsTimer.start = now;
}

// The import comes first because the later steps read _configuration. With no install path it is
// skipped, and the values already held are applied again.
void CLIOnlineManager::applyConfiguration() {
    const std::string folder = _globalData->getString(G::installPath);
    if (!folder.empty())
        _configuration->importFile(folder + "/" + CLIConstants::S_CLIENT_INI, true);
    // A filter stored by _onCN_CLI_SETTINGSOVERRIDE outranks the one in client.ini, so a refresh
    // does not undo it.
    applyLogFilter(_globalData->contains(G::overrideLogFilter)
                       ? _globalData->getString(G::overrideLogFilter)
                       : _configuration->getString(CLIConfig::LogFilterString));
    DWLog::setWriterPrefix(
        CliLib::EscapeHatch::makeLogPrefix(getConfigurationVersion(*_configuration, true)));
    if (const std::shared_ptr<DWLog::FileWriter> writer = DWLog::getFileWriter()) {
        // A negative cap becomes 0; cast directly, -1 would turn into the largest unsigned value.
        const int64_t cap = _configuration->calc64(CLIConfig::MaxLogFileSize);
        writer->setMaxSize(cap > 0 ? static_cast<uint64_t>(cap) : 0);
    }
    _configureHostResolver();
    if (_globalData->test(G::connectedToCn)) sendNewConfigToCnIfNeeded();
}

void CLIOnlineManager::applyLogFilter(const std::string& filter) {
    // Each configuration read applies it: the filter in force is kept, and its line not repeated.
    DWLog::FilterTokens tokens;
    // The comparison uses the parsed filter's own text, not the raw string. An empty or unparsable
    // filter does not take this shortcut and goes on to setFilterFromString.
    if (!filter.empty() && tokens.parseString(filter) && !tokens.empty() &&
        tokens.toString() == DWLog::s_channelConfig.getFilterString())
        return;
    DWLog::s_channelConfig.setFilterFromString(filter);
}
