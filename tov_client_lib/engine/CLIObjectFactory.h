// The one place the download engine gets the objects of scheduling, sources and the Zuri
// transport from, and the clock it reads. The download manager is handed a factory: the agent
// hands CLIDefaultObjectFactory, tests derive from it and override only what they fake. A
// creator that answers null means "none of this kind exists here": the engine runs without it.
//
// Used by the download manager's thread only; the factory must outlive what it created.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "CLICookieJar.h"
#include "CLIDownloadManager.h"
#include "CLIScheduler.h"
#include "DWClock.h"

class CLIBadSourceFinder;
class CLIConfig;
class CLIConnectionServices;
class CLIFileAttributes;
class CLIFirewallManager;
class CLIGlobalData;
class CLIIntegrityChecker;
class CLIIntegrityFileDownloader;
class CLIMegaPort;
class CLIMegaSocket;
class CLIPersistentConnectionPool;
class CLIStun;
struct DWNetTcpSocket;

// The name the engine's first callers used for the scheduler base.
using CLISchedulerSeam = CLIScheduler;

class CLIObjectFactory {
public:
    using Record = boost::shared_ptr<CLIFileAttributes>;

    // clock null: the system clock. globalData and configuration are not owned.
    CLIObjectFactory(CLIGlobalData* globalData, CLIConfig* configuration, DWClock clock);
    virtual ~CLIObjectFactory();
    CLIObjectFactory(const CLIObjectFactory&) = delete;
    CLIObjectFactory& operator=(const CLIObjectFactory&) = delete;

    // The engine's time, microseconds since 1970; pass it to DWTimer's explicit-now forms.
    int64_t now() const { return _clock(); }
    const DWClock& getClock() const { return _clock; }

    // Any kind of block scheduler, on the factory's clock; null without a controller.
    virtual std::unique_ptr<CLIScheduler> createScheduler(const CLIScheduler::Params& params) = 0;
    // The hash-block checker of a record: hashBlockSize above 0 for the older mechanism (SHA-1,
    // that size); 0 for the newer one, whose size and algorithm come with establishSize. Null
    // without a record.
    virtual std::unique_ptr<CLIIntegrityChecker> createIntegrityChecker(const Record& record,
                                                                        int64_t hashBlockSize) = 0;
    // The .dwmd downloader of a record under the older mechanism (hash blocks of that size) for
    // the download object file; null (the default): none.
    virtual std::unique_ptr<CLIIntegrityFileDownloader> createIntegrityFileDownloader(
        CLIDownloadManager::File* file, const Record& record, int64_t hashBlockSize);
    // The finder of bad sources for the download at path from url; null (the default): none.
    virtual std::unique_ptr<CLIBadSourceFinder> createBadSourceFinder(const std::string& path,
                                                                      const std::string& url);

    // The sources of one download: file is the download object the source works for (the
    // caller, which registers the source). The HTTP source of the record's URL.
    virtual std::unique_ptr<CLIDownloadManager::HTTPSource> createHttpSource(
        CLIDownloadManager::File* file, const Record& record, bool integritySource) = 0;
    // A DWP source for peerText ("<guid>(TCP4:<address>)"); socket null: it connects itself.
    // A given socket passes to the source when one is returned.
    virtual std::unique_ptr<CLIDownloadManager::DWPSource> createDwpSource(
        CLIDownloadManager::File* file, const Record& record, const std::string& peerText,
        DWNetTcpSocket* socket, bool upload, bool switching, double initialSpeed) = 0;
    // The pool of the manager's idle connections; manager must not be null.
    virtual std::unique_ptr<CLIPersistentConnectionPool> createConnectionPool(
        CLIConnectionServices* manager) = 0;

    virtual std::unique_ptr<CLIMegaPort> createMegaPort() = 0;
    virtual std::unique_ptr<CLIStun> createStun() = 0;
    virtual std::unique_ptr<CLIFirewallManager> createFirewallManager() = 0;
    // Zuri sources; connection null: the source opens one through the Zuri port.
    virtual std::unique_ptr<CLIDownloadManager::DriftwingSource> createDriftwingSource(
        CLIDownloadManager::File* file, const Record& record, const std::string& peerAddress,
        int megaToken, CLIMegaSocket* connection, bool reuse, double initialSpeed) = 0;
    virtual std::unique_ptr<CLIDownloadManager::VeveduSource> createVeveduSource(
        CLIDownloadManager::File* file, const Record& record, const std::string& peerAddress,
        int megaToken, CLIMegaSocket* connection) = 0;

    // The agent's cookies, sent to and taken from origins; null: none.
    void setCookieJar(CLICookieJar::CookieCollection* jar) { _cookieJar = jar; }
    CLICookieJar::CookieCollection* getCookieJar() const { return _cookieJar; }

protected:
    CLIGlobalData* _globalData;
    CLIConfig* _configuration;

private:
    DWClock _clock;
    CLICookieJar::CookieCollection* _cookieJar = nullptr;
};

// Every real object: the schedulers, the integrity checker, the .dwmd downloader, the bad-source
// finder, the connection pool, the HTTP, integrity, DWP, Driftwing and Vevedu sources, the Zuri
// port, the STUN client without an address and the Linux firewall manager. A source whose file
// lacks what it needs is logged and answered null.
class CLIDefaultObjectFactory : public CLIObjectFactory {
public:
    using CLIObjectFactory::CLIObjectFactory;

    std::unique_ptr<CLIScheduler> createScheduler(const CLIScheduler::Params& params) override;
    std::unique_ptr<CLIIntegrityChecker> createIntegrityChecker(const Record& record,
                                                                int64_t hashBlockSize) override;
    std::unique_ptr<CLIIntegrityFileDownloader> createIntegrityFileDownloader(
        CLIDownloadManager::File* file, const Record& record, int64_t hashBlockSize) override;
    std::unique_ptr<CLIBadSourceFinder> createBadSourceFinder(const std::string& path,
                                                              const std::string& url) override;
    std::unique_ptr<CLIDownloadManager::HTTPSource> createHttpSource(CLIDownloadManager::File* file,
                                                                     const Record& record,
                                                                     bool integritySource) override;
    std::unique_ptr<CLIDownloadManager::DWPSource> createDwpSource(
        CLIDownloadManager::File* file, const Record& record, const std::string& peerText,
        DWNetTcpSocket* socket, bool upload, bool switching, double initialSpeed) override;
    std::unique_ptr<CLIPersistentConnectionPool> createConnectionPool(
        CLIConnectionServices* manager) override;
    std::unique_ptr<CLIMegaPort> createMegaPort() override;
    std::unique_ptr<CLIStun> createStun() override;
    std::unique_ptr<CLIFirewallManager> createFirewallManager() override;
    std::unique_ptr<CLIDownloadManager::DriftwingSource> createDriftwingSource(
        CLIDownloadManager::File* file, const Record& record, const std::string& peerAddress,
        int megaToken, CLIMegaSocket* connection, bool reuse, double initialSpeed) override;
    std::unique_ptr<CLIDownloadManager::VeveduSource> createVeveduSource(
        CLIDownloadManager::File* file, const Record& record, const std::string& peerAddress,
        int megaToken, CLIMegaSocket* connection) override;
};
