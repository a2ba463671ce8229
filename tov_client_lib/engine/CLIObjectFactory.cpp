#include "CLIObjectFactory.h"

#include <algorithm>
#include <climits>

#include "CLIConfig.h"
#include "CLIContigutronScheduler.h"
#include "CLIDirectBadSourceFinder.h"
#include "CLIDownloadManager_File.h"
#include "CLIDownloadManager_Sources.h"
#include "CLIDownloadManager_UdpSources.h"
#include "CLIDriftwingSource.h"
#include "CLIDwpSource.h"
#include "CLIFirewallManager.h"
#include "CLIFirewalld.h"
#include "CLIGlobalData.h"
#include "CLIHttpIntegrityFileDownloader.h"
#include "CLIHttpSource.h"
#include "CLIIntegrityChecker.h"
#include "CLIIntegrityScheduler.h"
#include "CLIMegaPort.h"
#include "CLIPersistentConnectionPool.h"
#include "CLIProxyManager.h"
#include "CLISimpleScheduler.h"
#include "CLIStun.h"
#include "CLIVeveduSource.h"
#include "DWLog.h"

CLIObjectFactory::CLIObjectFactory(CLIGlobalData* globalData, CLIConfig* configuration,
                                   DWClock clock)
    : _globalData(globalData),
      _configuration(configuration),
      _clock(clock ? std::move(clock) : DWSystemClock()) {}

CLIObjectFactory::~CLIObjectFactory() = default;

std::unique_ptr<CLIIntegrityFileDownloader> CLIObjectFactory::createIntegrityFileDownloader(
    CLIDownloadManager::File*, const Record&, int64_t) {
    return nullptr;
}

std::unique_ptr<CLIBadSourceFinder> CLIObjectFactory::createBadSourceFinder(const std::string&,
                                                                            const std::string&) {
    return nullptr;
}

std::unique_ptr<CLIIntegrityFileDownloader> CLIDefaultObjectFactory::createIntegrityFileDownloader(
    CLIDownloadManager::File* file, const Record& record, int64_t hashBlockSize) {
    if (!record) return nullptr;
    CLIDownloadManager* manager = file ? file->getManager() : nullptr;
    auto downloader = std::make_unique<CLIHttpIntegrityFileDownloader>(
        _globalData, _configuration, record, manager ? manager->getProxyManager() : nullptr,
        getClock());
    downloader->setHashBlockSize(hashBlockSize);
    return downloader;
}

std::unique_ptr<CLIBadSourceFinder> CLIDefaultObjectFactory::createBadSourceFinder(
    const std::string& path, const std::string& url) {
    return std::make_unique<CLIDirectBadSourceFinder>(path, url, _globalData);
}

std::unique_ptr<CLIScheduler> CLIDefaultObjectFactory::createScheduler(
    const CLIScheduler::Params& params) {
    if (!params.controller) {
        DW_LOG_WARN(DWLogCh::CLI_SCHEDULER, "No scheduler without a controller");
        return nullptr;
    }
    switch (params.kind) {
        case CLIScheduler::Kind::Simple:
            return std::make_unique<CLISimpleScheduler>(params.controller, getClock());
        case CLIScheduler::Kind::Integrity:
            return std::make_unique<CLIIntegrityScheduler>(params.controller, getClock());
        case CLIScheduler::Kind::Contigutron:
            break;
    }
    const int32_t startBlock =
        static_cast<int32_t>(std::clamp<int64_t>(params.startBlock, 0, INT32_MAX));
    return std::make_unique<CLIContigutron>(
        params.controller, std::max<int64_t>(params.fileSize, 0), params.hashBlockSize, startBlock,
        params.peerFromRear, params.strictMinSize, params.blockMap, params.httpOnlyBlocks,
        params.restreaming, params.endgameV2, params.smallRangeWarnLimit, params.raiseLoggingOnWarn,
        params.url, getClock());
}

std::unique_ptr<CLIIntegrityChecker> CLIDefaultObjectFactory::createIntegrityChecker(
    const Record& record, int64_t hashBlockSize) {
    if (!record) {
        DW_LOG_WARN(DWLogCh::CLI_INTEGRITY_CHECKER, "No integrity checker without a record");
        return nullptr;
    }
    if (hashBlockSize > 0) return std::make_unique<CLIIntegrityChecker>(record, hashBlockSize);
    return std::make_unique<CLIIntegrityChecker>(record);
}

std::unique_ptr<CLIDownloadManager::HTTPSource> CLIDefaultObjectFactory::createHttpSource(
    CLIDownloadManager::File* file, const Record& record, bool integritySource) {
    CLIDownloadManager* manager = file ? file->getManager() : nullptr;
    if (!manager) {
        DW_LOG_WARN(DWLogCh::CLI_DOWNLOAD_MANAGER_HTTP,
                    "No HTTP source without a download manager and a record");
        return nullptr;
    }
    CLIHttpSourceServices services;
    services.pool = manager->getConnectionPool();
    services.cookieJar = getCookieJar();
    if (CLIProxyManager* proxies = manager->getProxyManager()) {
        services.proxyUrl = proxies->getProxyServer();
        services.proxyCredentials = proxies;
    }
    CLIGlobalData* globalData = file->getGlobalData();
    if (globalData) {
        services.userAgent = globalData->getString(CLIGlobalData::userAgent);
        services.guid = globalData->getString(CLIGlobalData::guid);
        services.localPort = static_cast<int>(globalData->calc64(CLIGlobalData::proxyPort));
    }
    return CLIHttpSource::create(services, file, globalData, manager->getConfiguration(),
                                 integritySource, record, getClock());
}

// Without a download manager the socket stays with the caller, who closes it.
std::unique_ptr<CLIDownloadManager::DWPSource> CLIDefaultObjectFactory::createDwpSource(
    CLIDownloadManager::File* file, const Record& record, const std::string& peerText,
    DWNetTcpSocket* socket, bool upload, bool switching, double initialSpeed) {
    CLIDownloadManager* manager = file ? file->getManager() : nullptr;
    if (!manager || !record || !file->getConnectionServices()) {
        DW_LOG_WARN(
            DWLogCh::CLI_DOWNLOAD_MANAGER_DWP,
            "No DWP source without a download manager and a record; dropping peer " + peerText);
        return nullptr;
    }
    const int32_t speed = static_cast<int32_t>(std::clamp<double>(initialSpeed, 0, INT32_MAX));
    return std::make_unique<CLIDwpSource>(file->getGlobalData(), file, peerText, socket,
                                          manager->getConfiguration(), upload, switching, speed,
                                          record, getClock());
}

std::unique_ptr<CLIPersistentConnectionPool> CLIDefaultObjectFactory::createConnectionPool(
    CLIConnectionServices* manager) {
    return std::make_unique<CLIPersistentConnectionPool>(manager, _configuration, getClock());
}

std::unique_ptr<CLIMegaPort> CLIDefaultObjectFactory::createMegaPort() {
    return std::make_unique<CLIMegaPort>(_configuration, getClock(), true);
}

std::unique_ptr<CLIStun> CLIDefaultObjectFactory::createStun() {
    return std::make_unique<CLIStun>(_globalData, _configuration, getClock());
}

std::unique_ptr<CLIFirewallManager> CLIDefaultObjectFactory::createFirewallManager() {
    return std::make_unique<CLIFirewallManager>(CLIMakeHostFirewall());
}

// A Zuri source needs the manager's Zuri port; without it the given connection stays with the
// caller.
std::unique_ptr<CLIDownloadManager::DriftwingSource> CLIDefaultObjectFactory::createDriftwingSource(
    CLIDownloadManager::File* file, const Record& record, const std::string& peerAddress,
    int megaToken, CLIMegaSocket* connection, bool reuse, double initialSpeed) {
    if (!file || !record || !file->getMegaPort() || megaToken < 0 || megaToken > 65535) {
        DW_LOG_WARN(
            DWLogCh::CLI_DOWNLOAD_MANAGER_DRIFTWING_SOURCE,
            "No Driftwing source without a Zuri port and a record; dropping peer " + peerAddress);
        return nullptr;
    }
    const int32_t speed = static_cast<int32_t>(std::clamp<double>(initialSpeed, 0, INT32_MAX));
    return std::make_unique<CLIDriftwingSource>(
        file, file->getSharedData(), file->getGlobalData(), peerAddress, megaToken,
        file->getManager()->getConfiguration(), connection, reuse, speed, record, getClock());
}

std::unique_ptr<CLIDownloadManager::VeveduSource> CLIDefaultObjectFactory::createVeveduSource(
    CLIDownloadManager::File* file, const Record& record, const std::string& peerAddress,
    int megaToken, CLIMegaSocket* connection) {
    if (!file || !record || !file->getMegaPort() || megaToken < 0 || megaToken > 65535) {
        DW_LOG_WARN(
            DWLogCh::CLI_DOWNLOAD_MANAGER_VEVEDU_SOURCE,
            "No Vevedu source without a Zuri port and a record; dropping peer " + peerAddress);
        return nullptr;
    }
    return std::make_unique<CLIVeveduSource>(
        file->getManager()->getConfiguration(), file->getSharedData(), file->getGlobalData(), file,
        peerAddress, megaToken, connection, record, getClock());
}
