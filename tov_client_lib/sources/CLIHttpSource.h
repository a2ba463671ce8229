// CLIHttpSource: the HTTP origin source. Fetches byte ranges of one file from the customer's
// origin over HTTP/1.0 (plain, pooled between sources) or HTTPS, one request at a time per
// kept-alive connection, directly or through the configured proxy. One update pass decides
// whether the source is still wanted, watches the time-out, asks the scheduler for the next
// range, writes the request, judges the response head and moves the body into the file; the
// outcome tells the file whether the source lives on.
//
// Download manager's thread only; nothing here is locked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CLICookieJar.h"
#include "CLIDownloadManager_TCPSource.h"
#include "CLIDownloadVocabulary.h"
#include "CLIGlobalData.h"

class CLIPersistentConnectionPool;
class DWJsonLockingData;
class DWUrlCredentialsManager;
struct DWNetSslContext;

// What the HTTP source asks of its per-file download beyond the TCP source's needs.
class CLIHttpSourceFile : public CLITcpSourceFile {
public:
    // The file's attribute record (never null while the source lives).
    virtual DWJsonLockingData* getAttributes() = 0;
    virtual int64_t getHttpSourceCount() const = 0;
    virtual int getTargetHTTPCount() = 0;
    virtual CLIScheduler::SourceState* openSchedulerSourceState(
        CLIDownloadManager::TCPSource* source) = 0;
    virtual bool isSimpleDownload() const = 0;
    // Accepted status head: size, settings, integrity headers. False: the source must close.
    virtual bool onHTTPSuccess(const DWData& head, bool isIntegritySource, bool rangeRequested,
                               bool initialRangeRequested) = 0;
    // True only for "Ok".
    virtual bool handleHttpUpdateResult(CLIDownloadManager::TCPSource* source,
                                        const CLIDownloadManager::HttpUpdateResult& result) = 0;
    // Error 10 ("Received an unexpected HTTP response.") and error 12 ("Connectivity Error.").
    virtual void setUnexpectedResponseError(int subError) = 0;
    virtual void setConnectivityError(int subError) = 0;
    // Request-tracking header lines (name, value) and the response side of them.
    virtual std::vector<std::pair<std::string, std::string>> getRequestTrackingHeaders() {
        return {};
    }
    virtual void storeRequestTrackingHeadersResponse(const DWData&) {}
    virtual void addPerformanceLogEntry(const std::string&, int64_t, int64_t) {}
    virtual void recordTransfer(const std::string&, int32_t, int64_t, int64_t) {}
    virtual bool noPeersAvailable() const { return true; }
    virtual bool noPeersFound() const { return true; }
    virtual int64_t getPeerRecvSpeed() const { return 0; }
};

// The manager-wide services the HTTP source reads: the pool, the cookie jar, the proxy.
struct CLIHttpSourceServices {
    CLIConnectionServices* connections = nullptr;
    CLIPersistentConnectionPool* pool = nullptr;          // may be null
    CLICookieJar::CookieCollection* cookieJar = nullptr;  // may be null
    std::string proxyUrl;                                 // empty: direct
    DWUrlCredentialsManager* proxyCredentials = nullptr;  // may be null
    std::string userAgent;
    std::string guid;
    // The first of the local interface's three ports, whose answers are never content.
    int localPort = static_cast<int>(CLIGlobalData::S_DEFAULT_PROXY_PORT);
};

class CLIHttpSource : public CLIDownloadManager::TCPSource {
public:
    using HttpUpdateResult = CLIDownloadManager::HttpUpdateResult;

    static constexpr int S_MAX_REDIRECTS = 5;
    static constexpr int64_t S_DEFAULT_RETRY_AFTER_SEC = 600;

    // config: client.ini data (httptimeoutsec, MinByteRange, NoHttpCache, ...); not owned.
    CLIHttpSource(const CLIHttpSourceServices& services, CLIHttpSourceFile* file,
                  DWJsonLockingData* config, bool isIntegritySource,
                  DWClock clock = DWSystemClock());
    ~CLIHttpSource() override;

    bool update(bool readable, bool writable) override;
    HttpUpdateResult const& updateHelper();
    std::string getName() const override;
    std::string getDescription() const;
    std::string getNameAndUrl() const;
    bool isBusy() const { return !_requestList.empty() || !_response.isEmpty(); }
    bool isIntegritySource() const { return _isIntegritySource; }
    void setForceClose() { _forceClose = true; }
    std::unique_ptr<DWProxyConnector> createConnector(bool direct) override;

    // workaround: in, the 2^32 repair is allowed; out, it was applied.
    static bool parseContentRange(const std::string& text, int64_t& first, int64_t& last,
                                  int64_t& total, bool& workaround);

    const std::string& getUrl() const { return _url; }
    int getRedirectCount() const { return _redirectCount; }
    int getSuccessfulResponses() const { return _successfulResponses; }
    int64_t getRecvBudget() const { return _recvBudget; }
    int32_t getTransferStatus() const { return _transferStatus; }

    // Exposed for tests: judged heads and the policies.
    const HttpUpdateResult& handleResponseHead();
    void _handle503();
    void _updateBudget() override;

protected:
    void _connect(bool direct);
    void _resetHttp(const ResetType& type);
    const HttpUpdateResult* _makeRequest();

private:
    const HttpUpdateResult& _handleRedirect();
    const HttpUpdateResult& _handleSuccess();
    void _setSplit();
    // A value bound for a header line or the target; false (logged) when it holds a control
    // byte.
    bool _safe(const std::string& name, const std::string& value);
    std::string _attr(const std::string& key);
    int64_t _configInt(const std::string& key, int64_t fallback);
    bool _configBool(const std::string& key, bool fallback);
    void _subError(int direct, int proxied);

    CLIHttpSourceServices _services;
    CLIHttpSourceFile* _httpFile;
    DWJsonLockingData* _config;
    std::string _url;
    std::string _domain;
    std::string _path;
    int32_t _redirectCount = 0;
    int32_t _successfulResponses = 0;
    bool _isIntegritySource;
    bool _rangeRequested = false;
    bool _initialRangeRequested = false;
    bool _wholeFileForInitialRange = false;
    DWNetSslContext* m_sslContext = nullptr;
    std::string _proxyAuthorization;
    bool _forceClose = false;
    // Once a redirect leaves the original scheme, host and port, no credential follows.
    std::string _originalOrigin;
    bool _leftOrigin = false;
};
