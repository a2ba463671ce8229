// CLIHttpSource: the HTTP origin source. Fetches byte ranges of one file from the customer's
// origin over HTTP/1.0 (plain, pooled between sources) or HTTPS, one request at a time per
// kept-alive connection, directly or through the configured proxy. Through a proxy that forwards
// plain requests (no CONNECT) the source answers its 407 challenges itself, with Basic or the
// three NTLM messages on one connection:
//
//   state            entered                          next
//   Reset            start, Full reset, new challenge  request: Basic -> Negotiating,
//                                                       NTLM type 1 -> Negotiating NTLM
//   Negotiating NTLM type 1 sent                       407: type 3 formed -> Negotiating (Resend,
//                                                       same connection); other -> Complete
//   Negotiating      Basic sent (with every request),  NTLM: non-407 -> Complete; 407: the
//                    NTLM type 3 sent                  credentials were refused, new challenge
//   Complete         NTLM accepted                     a later 407 starts a new challenge
//
// A Reconnect reset keeps type and state but forgets user and password; a Full reset forgets
// all. A challenge that has the user asked for credentials (a prompt on another thread) closes
// the connection and waits, with no request, for the answer: credentials retry the request
// through the proxy, a refusal gives the proxy up. Every failure of the scheme machinery gives
// the proxy up and connects directly. Neither credentials nor the Proxy-Authorization value
// reach a log line. One update pass decides whether the source is still wanted, watches the
// time-out, asks the scheduler for the next range, writes the request, judges the response head
// and moves the body into the file; the outcome tells the file whether the source lives on.
//
// Download manager's thread only; nothing here is locked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CLICookieJar.h"
#include "CLIDownloadManager_Sources.h"
#include "CLIDownloadVocabulary.h"
#include "CLIEngineNeighbourValues.h"
#include "CLIGlobalData.h"

class CLIPersistentConnectionPool;
class DWHttpAuthenticationNtlm;
class DWHttpAuthenticationType;
class DWJsonLockingData;
class DWUrlCredentialsManager;
struct DWNetSslContext;

// What the HTTP source asks of its per-file download beyond the TCP source's needs.
class CLIHttpSourceFile : public virtual CLITcpSourceFile {
public:
    virtual int getTargetHTTPCount() = 0;
    virtual bool isSimpleDownloadMode() const = 0;
    // Accepted status head: size, settings, integrity headers. False: the source must close.
    virtual bool onHTTPSuccess(const DWData& head, bool isIntegritySource, bool rangeRequested,
                               bool initialRangeRequested) = 0;
    // True only for "Ok".
    virtual bool handleHttpUpdateResult(CLIDownloadManager::Source* source,
                                        const CLIDownloadManager::HttpUpdateResult& result) = 0;
    // Error 10 ("Received an unexpected HTTP response.") and error 12 ("Connectivity Error.":
    // 0 server unreachable, 1 request time-out) into the record.
    virtual void setUnexpectedResponseError(int subError) = 0;
    virtual void setConnectivityError(int subError) = 0;
    // Request-tracking header lines (name, value) and the response side of them.
    virtual std::vector<std::pair<std::string, std::string>> getRequestTrackingHeaders() {
        return {};
    }
    virtual void storeRequestTrackingHeadersResponse(const DWData&) {}
    virtual bool noPeersAvailable() const { return true; }
    virtual bool noPeersFound() const { return true; }
    virtual int32_t getPeerRecvSpeed() const { return 0; }
};

// The manager-wide services the HTTP source reads: the pool, the cookie jar, the proxy.
struct CLIHttpSourceServices {
    CLIPersistentConnectionPool* pool = nullptr;          // may be null
    CLICookieJar::CookieCollection* cookieJar = nullptr;  // may be null
    std::string proxyUrl;                                 // empty: direct
    DWUrlCredentialsManager* proxyCredentials = nullptr;  // may be null
    std::string userAgent;
    std::string guid;
    // The first of the local interface's three ports, whose answers are never content.
    int localPort = static_cast<int>(CLIGlobalData::S_DEFAULT_PROXY_PORT);
};

class CLIHttpSource final : public CLIDownloadManager::HTTPSource {
public:
    using HttpUpdateResult = CLIDownloadManager::HttpUpdateResult;
    using ProxyAuthenticationState = CLIProxyAuthenticationState;
    using ProxyAuthorizationResponseResult = CLIProxyAuthorizationResponseResult;

    static constexpr int S_MAX_REDIRECTS = 5;
    static constexpr int64_t S_DEFAULT_RETRY_AFTER_SEC = 600;

    // The origin source of the record's "originurl", connected at once (a failed connect ends
    // its first update with "Initialization error"). config: client.ini data (httptimeoutsec,
    // MinByteRange, NoHttpCache, ...); nothing is owned.
    static std::unique_ptr<CLIDownloadManager::HTTPSource> create(
        const CLIHttpSourceServices& services, CLIHttpSourceFile* file, CLIGlobalData* globalData,
        DWJsonLockingData* config, bool isIntegritySource,
        const boost::shared_ptr<CLIFileAttributes>& record, DWClock clock = DWClock());

    CLIHttpSource(const CLIHttpSourceServices& services, CLIHttpSourceFile* file,
                  CLIGlobalData* globalData, DWJsonLockingData* config, bool isIntegritySource,
                  const boost::shared_ptr<CLIFileAttributes>& record, DWClock clock = DWClock());
    ~CLIHttpSource() override;

    bool update(bool readable, bool writable) override;
    HttpUpdateResult const& updateHelper();
    std::string getName() const override;
    std::string getDescription() const;
    std::string getNameAndUrl() const;
    bool isUploading() const override { return false; }
    bool isDownloading() const override { return true; }
    bool isPeer() const override { return false; }
    void stopDownloading() override {}
    bool isIntegritySource() const override { return _isIntegritySource; }
    const HttpUpdateResult& getUpdateResult() const override { return *_result; }
    void forceClose() override { _forceClose = true; }
    bool isBusy() const { return !_requestList.empty() || !_response.isEmpty(); }
    bool waitsForRange() const override { return !isBusy(); }
    std::unique_ptr<DWProxyConnector> createConnector(bool direct) override;

    // workaround: in, the 2^32 repair is allowed; out, it was applied.
    static bool parseContentRange(const std::string& text, int64_t& first, int64_t& last,
                                  int64_t& total, bool& workaround);

    const std::string& getUrl() const { return _url; }
    int getRedirectCount() const { return _redirectCount; }
    int getSuccessfulResponses() const { return _successfulResponses; }

    // Exposed for tests: judged heads and the policies. holdResponse puts a head in place as if
    // it had just arrived for a request of (start, length) in flight.
    void holdResponse(const std::string& head, int64_t start, int64_t length);
    const HttpUpdateResult& handleResponseHead();
    void _handle503();
    void _updateBudget() override;
    // Bodies of the origin's ranges go to the file; an integrity source's answers and a body being
    // skipped do not.
    bool _bodyGoesToFile() const override {
        return !_isIntegritySource && _bodyToSkip == 0 && !_forceClose && !_headTooLarge;
    }

    // Fills _proxyUser and _proxyPassword for the connector's proxy: stored ones, else asked for.
    bool populateProxyCredentials();
    // What a 407 from a proxy that forwards plain requests asks of the source.
    const ProxyAuthorizationResponseResult& handleProxyAuthorizationResponse();
    const ProxyAuthenticationState& getProxyAuthenticationState() const { return *_proxyAuthState; }
    const DWHttpAuthenticationType* getProxyAuthenticationType() const { return _proxyAuthType; }

private:
    void _connect(bool direct);
    void _resetHttp(const ResetType& type);
    // The steps of one update pass, in order; null lets the pass go on.
    const HttpUpdateResult* _checkConnection();
    const HttpUpdateResult* _checkNeeded(bool needed);
    const HttpUpdateResult* _checkTimeout();
    const HttpUpdateResult* _makeRequest();
    // The steps of a request: its range (and _rangeRequested), the values it carries, their check
    // for control bytes, its head (headMasked: the same with secrets omitted, for the log) and
    // its entry in _requestList.
    struct RequestFields;
    void _describeRange(const CLIScheduler::ByteRange& range, RequestFields& fields);
    void _readRequestFields(RequestFields& fields);
    bool _requestFieldsSafe(const RequestFields& fields);
    std::string _requestHead(const RequestFields& fields, std::string& headMasked);
    void _queueRequest(const CLIScheduler::ByteRange& range, const std::string& rangeText,
                       const std::string& fileUrl, const std::string& headMasked);
    const HttpUpdateResult& _transfer();
    const HttpUpdateResult& _waitIdle();
    const HttpUpdateResult& _onDeadSocket();

    const HttpUpdateResult& _handleRedirect();
    const HttpUpdateResult& _handleSuccess();
    // The file refused an integrity answer: its body (a byte or so) is read when it is here, so
    // that the connection is idle and whole again and the pool may take it when the source ends.
    void _takeRefusedBody();
    void _setSplit();
    // A value bound for a header line or the target; false (logged) when it holds a control
    // byte.
    bool _safe(const std::string& name, const std::string& value);
    bool _configBool(const std::string& key, bool fallback);
    void _subError(int direct, int proxied);

    // The Proxy-Authorization value of the next request through a plain proxy into
    // _proxyAuthorization; false: the proxy is given up (the caller connects directly).
    bool _proxyAuthorizationStep();
    // On every response head: an NTLM handshake that got past its 407s is complete.
    void _checkNtlmCompletion(const std::string& statusLine);
    const HttpUpdateResult& _handleProxyChallenge();
    const HttpUpdateResult& _awaitProxyCredentials();
    // Reads and drops what is left of a 407's body before the next head on the connection.
    void _skipBody();

    CLIHttpSourceServices _services;
    CLIHttpSourceFile* _httpFile;
    const HttpUpdateResult* _result = &HttpUpdateResult::OK;
    std::string _url;
    std::string _domain;
    std::string _path;
    int32_t _redirectCount = 0;
    int32_t _successfulResponses = 0;
    bool _isIntegritySource;
    bool _rangeRequested = false;
    bool _initialRangeRequested = false;
    bool _wholeFileForInitialRange = false;
    DWNetSslContextPtr m_sslContext;
    const DWHttpAuthenticationType* _proxyAuthType = nullptr;
    std::unique_ptr<DWHttpAuthenticationNtlm> _ntlmAuth;
    const ProxyAuthenticationState* _proxyAuthState = &ProxyAuthenticationState::S_RESET;
    std::string _proxyUser;
    std::string _proxyPassword;
    std::string _proxyAuthorization;
    // The NTLM handshake signs in as the logged-on user; tried once per proxy, before the user
    // is asked, when the system holds that user's credentials.
    bool _ntlmAsLoggedOnUser = false;
    bool _ntlmLoggedOnUserTried = false;
    // The challenge's type while the user is asked for credentials; null when nobody is.
    const DWHttpAuthenticationType* _awaitedProxyAuthType = nullptr;
    int64_t _bodyToSkip = 0;
    bool _forceClose = false;
    // The last answer on the connection said "Connection: close": it is not given to the pool.
    bool _serverCloses = false;
    // Where the body of a simple download's answer ends by its Content-Length (-1: unknown). Its
    // request asks for the rest of the file and stays open after the last byte; a connection
    // whose answer ended there holds nothing more of it and may go to the pool.
    int64_t _answerEnd = -1;
    bool _answerOver() const;
    // Once a redirect leaves the original scheme, host and port, no credential follows.
    std::string _originalOrigin;
    bool _leftOrigin = false;
};
