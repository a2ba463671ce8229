/*
 * Puts a CLIHttpSource behind the engine's own HTTP source type. Calls such as update() and
 * getName() go inward to the wrapped source, while its requests for data, limits, scheduler states
 * and error records come back out through FileSide, which puts them to the File, the record or the
 * owner. Where the File needs to know who is acting, FileSide passes the owner and ignores the
 * source argument it was given. create() collects the connection pool, proxy and identity
 * settings. Construction and teardown are ordered, because the wrapped source holds raw pointers
 * to objects the owner keeps.
 */
#include "CLIDownloadManager_FileHttpSeam.h"

#include "CLIConfig.h"
#include "CLIDownloadErrors.h"
#include "CLIDownloadManager_ConnectionServices.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIObjectFactory.h"
#include "CLIProxyManager.h"
#include "DWLog.h"

using FA = DWFileAttributes;

// What the origin source asks of its file, answered by the File as the engine source that owns
// the origin source.
class CLIHttpOriginSource::FileSide : public CLIHttpSourceFile {
public:
    // Runs while the owner is still being constructed, before _origin exists, so it may only store
    // its arguments and must not call into the owner.
    FileSide(CLIHttpOriginSource& owner, CLIDownloadManager::File& file,
             const boost::shared_ptr<CLIFileAttributes>& record, CLIConfig* configuration)
        : _owner(owner), _file(file), _record(record), _config(configuration) {}

    std::string getUrl() const override { return _file.getUrl(); }
    // An absent size also calculates as 0, so the contains() test is what separates a file known
    // to be empty from one whose size is still unknown.
    bool hasZeroSize() const override {
        return _record->getData()->contains(FA::S_SIZE) && _record->calc64(FA::S_SIZE) == 0;
    }
    // A count of 0 is not a no-op: in simple download mode with a size of 0, the File takes its
    // current progress as the final size and tries to complete.
    void write(int64_t offset, int64_t count, const char* bytes,
               CLIDownloadManager::TCPSource*) override {
        _file.write(offset, count, bytes, _owner);
    }
    int64_t send(DWNetTcpSocket* socket, int64_t offset, int64_t length) override {
        return _file.send(socket, offset, length);
    }
    // The File finds the scheduler of the state through the owner, so the owner forgets it only
    // afterwards.
    void closeSchedulerSourceState(CLIScheduler::SourceState* state) override {
        _file.closeSchedulerSourceState(state);
        if (_owner.getSourceState() == state) _owner.setSourceState(nullptr);
    }
    int64_t getRecvLimit() const override { return _file.getRecvSpeedBudget(); }
    int64_t getSendLimit() const override { return _file.getSendSpeedBudget(); }

    DWJsonLockingData* getAttributes() override { return _record->getData().get(); }
    int64_t getHttpSourceCount() const override { return _file.getHttpSourceCount(); }
    int getTargetHTTPCount() override { return _file.getTargetHTTPCount(); }
    // The owner has to hold the state because the File's block accounting reads it back from the
    // source it is given, through getSourceState().
    CLIScheduler::SourceState* openSchedulerSourceState(CLIDownloadManager::TCPSource*) override {
        CLIScheduler::SourceState* state = _file.openSchedulerSourceState(&_owner);
        _owner.setSourceState(state);
        return state;
    }
    bool isSimpleDownload() const override { return _file.isSimpleDownloadMode(); }
    bool onHTTPSuccess(const DWData& head, bool isIntegritySource, bool rangeRequested,
                       bool initialRangeRequested) override {
        return _file.onHTTPSuccess(head, isIntegritySource, rangeRequested, initialRangeRequested);
    }
    bool handleHttpUpdateResult(CLIDownloadManager::TCPSource*,
                                const CLIDownloadManager::HttpUpdateResult& result) override {
        // Only the address is kept, so the result must outlive the source's use of it; a temporary
        // would leave getUpdateResult() dangling. It is set before the File is called, so the File
        // already sees the new outcome through the source.
        _owner._result = &result;
        return _file.handleHttpUpdateResult(&_owner, result);
    }
    // Looks the number up among the known sub-errors; one that matches no id leaves the record
    // unchanged. A negative number becomes a large unsigned value first, -1 turning into
    // 4294967295.
    void setUnexpectedResponseError(int subError) override {
        for (const CLIDownloadSubError* value : CLIErrorUnexpectedResponse::SubError::getValues())
            if (value->getId() == static_cast<unsigned int>(subError))
                CLIErrorUnexpectedResponse::setAttributes(
                    *_record, static_cast<const CLIErrorUnexpectedResponse::SubError&>(*value));
    }
    // The origin source counts 0 for an unreachable server and 1 for a request time-out.
    void setConnectivityError(int subError) override {
        // Every value other than 1 is recorded as an unreachable server, so a new sub-error number
        // needs its own case here.
        CLIErrorConnectivityError::setAttributes(
            *_record, subError == 1 ? CLIErrorConnectivityError::SubError::S_REQUEST_TIMEOUT
                                    : CLIErrorConnectivityError::SubError::S_SERVER_UNREACHABLE);
    }
    std::vector<std::pair<std::string, std::string>> getRequestTrackingHeaders() override {
        CLIDownloadManager::RequestHeaders headers;
        CLIDownloadManager::addRequestTrackingHeaders(_config, headers, *_record);
        return headers;
    }
    void storeRequestTrackingHeadersResponse(const DWData& head) override {
        CLIDownloadManager::storeRequestTrackingHeadersResponse(_config, head, *_record);
    }
    void addPerformanceLogEntry(const std::string& name, int64_t value, int64_t) override {
        _file.addPerformanceLogEntry(name, value);
    }
    // The engine source reports: the state's new bytes and its time go with the counts.
    void recordTransfer(const std::string& label, int32_t status, int64_t sent,
                        int64_t received) override {
        // Source::recordTransfer has no parameter for the status, so it is left in the owner
        // before the call.
        _owner._transferStatus = status;
        _owner.Source::recordTransfer(label, sent, received, false, true);
    }
    bool noPeersAvailable() const override { return _file.noPeersAvailable(); }
    bool noPeersFound() const override { return _file.noPeersFound(); }
    int64_t getPeerRecvSpeed() const override { return _file.getPeerRecvSpeed(); }

private:
    CLIHttpOriginSource& _owner;
    CLIDownloadManager::File& _file;
    boost::shared_ptr<CLIFileAttributes> _record;
    CLIConfig* _config;
};

std::unique_ptr<CLIHttpOriginSource> CLIHttpOriginSource::create(
    CLIDownloadManager::File* file, const boost::shared_ptr<CLIFileAttributes>& record,
    bool integritySource, CLIObjectFactory& factory) {
    // A null file gives a null manager, so the test below covers both before anything is
    // dereferenced.
    CLIDownloadManager* manager = file ? file->getManager() : nullptr;
    if (!manager || !record) {
        DW_LOG_WARN(DWLogCh::CLI_DOWNLOAD_MANAGER_HTTP,
                    "No HTTP source without a download manager and a record");
        return nullptr;
    }
    CLIGlobalData* globalData = file->getGlobalData();
    CLIHttpSourceServices services;
    services.pool = manager->getConnectionPool();
    services.cookieJar = factory.getCookieJar();
    // Without a proxy manager the proxy fields keep their defaults. With one, proxyCredentials
    // points at the manager itself, which must stay alive as long as the source may ask it.
    if (CLIProxyManager* proxies = manager->getProxyManager()) {
        services.proxyUrl = proxies->getProxyServer();
        services.proxyCredentials = proxies;
    }
    if (globalData) {
        services.userAgent = globalData->getString(CLIGlobalData::userAgent);
        services.guid = globalData->getString(CLIGlobalData::guid);
        services.localPort = static_cast<int>(globalData->calc64(CLIGlobalData::proxyPort));
    }
    // The services still lack their connections here; the constructor creates those, because the
    // new source has to own them.
    return std::make_unique<CLIHttpOriginSource>(file, record, integritySource, services,
                                                 globalData, manager->getConfiguration(),
                                                 factory.getClock());
}

// Needs a file with a manager, since the initializers dereference both unchecked; create() makes
// sure of that.
CLIHttpOriginSource::CLIHttpOriginSource(CLIDownloadManager::File* file,
                                         const boost::shared_ptr<CLIFileAttributes>& record,
                                         bool integritySource, CLIHttpSourceServices services,
                                         CLIGlobalData* globalData, CLIConfig* configuration,
                                         DWClock clock)
    : HTTPSource(globalData, file, configuration, 0, record, clock),
      _integritySource(integritySource),
      _connections(std::make_unique<CLIDownloadManager::ConnectionServices>(*file->getManager())),
      _fileSide(std::make_unique<FileSide>(*this, *file, record, configuration)) {
    // Must come before the wrapped source is built from these services. The parameter is a copy,
    // so the caller's services stay as they were.
    services.connections = _connections.get();
    _origin = std::make_unique<CLIHttpSource>(services, _fileSide.get(), configuration,
                                              integritySource, std::move(clock));
    // Socket events reach the origin source through this one, so that the manager closes it
    // through the File when it ends.
    _origin->setEventPeer(this);
}

// The origin source's last reset records its transfer and closes its scheduler state through
// this object, so it goes first.
CLIHttpOriginSource::~CLIHttpOriginSource() {
    _origin.reset();
    // Comes after the reset because closing a scheduler state finds its scheduler through this
    // pointer.
    setSourceState(nullptr);
}

bool CLIHttpOriginSource::update(bool readable, bool writable) {
    return _origin->update(readable, writable);
}

// The null test matters during teardown: reset() clears _origin before it deletes the object, so a
// callback asking for the name at that point gets an empty string.
std::string CLIHttpOriginSource::getName() const {
    return _origin ? _origin->getName() : std::string();
}

int32_t CLIHttpOriginSource::getInitialSpeed() const {
    return _origin ? _origin->getInitialSpeed() : 0;
}

void CLIHttpOriginSource::forceClose() {
    _origin->setForceClose();
}
