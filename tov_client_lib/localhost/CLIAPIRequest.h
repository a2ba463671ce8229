// The API of the local interface: its fixed function and parameter tables, the attribute alias
// map, the policy documents served to browser plug-ins, and the request of one "/api" call.
//
// One request runs on the local interface thread: update() finds the function, checks the
// parameters, establishes the customer, runs the caller checks in a fixed order, calls the
// function's handler and writes the JSON (or JSONP) reply with a head of its own. A request whose
// checks must wait (customer data from the control plane, a domain verification) stays pending
// and is run again from the start on the next update(). Log lines go to "CLI_API_REQUEST".
//
// The handlers live in CLIAPIRequest_*.cpp, one file per group of functions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "CLICookieJar.h"
#include "CLIValidDomains.h"
#include "DWClock.h"
#include "DWData.h"
#include "DWEnumeration.h"
#include "DWJson.h"

class CLIAPIDownloadRequestCollection;
class CLIBrain;
class CLIConfig;
class CLIFileAttributes;
class CLIFileCollection;
class CLIGlobalData;
class CLIGUIManager;
class CLILocalhostManager;
class CLISharedData;
class DWSupportResourceCollection;
struct DWNetTcpSocket;

class CLIAPIRequest {
public:
    struct ApiCallContext;
    using Handler = void (CLIAPIRequest::*)(ApiCallContext&);

    // One function of the API: one row of the table, registered by its exact name at program
    // start, with the checks update() runs for it and its handler.
    class ApiFunction : public DWEnumerationWithLookup {
    public:
        // The named flags of a row.
        enum Flag : unsigned {
            // A record's own customer stands in for customer 0 (the file functions).
            FILE_CUSTOMER = 1u << 0,
            // The cid parameter names the customer, whose referer check then runs.
            AUTHORIZE = 1u << 1,
            // The URLs' domains must be the customer's (or validated for customer 0).
            DOMAINS = 1u << 2,
            // The caller must run as the agent's user.
            CALLER_USER = 1u << 3,
            // The records of the URLs get a fresh cache timestamp afterwards.
            CACHE_TIME = 1u << 4,
            // The records of the URLs get their automatic pause scheduled afterwards.
            AUTO_PAUSE = 1u << 5,
        };
        // handler null: a browser plug-in function, answered by the plug-in support.
        ApiFunction(const std::string& name, const std::string& description, unsigned flags,
                    Handler handler);
        // The text recorded as user activity; empty for ping.
        const std::string description;
        const bool resolvesFileCustomer;
        const bool authorizesCustomer;
        const bool validatesUrlDomains;
        const bool checksCallerUser;
        const bool touchesCacheTimestamp;
        const bool schedulesAutoPause;
        const Handler handler;
        bool hasHandler() const { return handler != nullptr; }

        // Exact, case-sensitive name; null when the table has none.
        static const ApiFunction* find(const std::string& name);
        // In table order.
        static const std::vector<const ApiFunction*>& getValues();

        static const ApiFunction flashGetPolicyFile, flashGetDWKey, flashAuthenticate, crossDomain,
            downloadFile, serveFile, pauseFile, openFile, deleteFile, deleteFileEx,
            getFileAttributes, setFileAttribute, getClientAttributes, updateUserSettings,
            promptEULA, promptEnableUploads, getEulaSelectionStatus,
            getEnableUploadsSelectionStatus, uninstall, ping, createUrlSet, getUrlSet, closeUrlSet,
            getPerformanceAttributes, runPeriodicTasks, registerUrl, getPathSelectionStatus,
            checkForLegacyRollback, control;
    };

    // One parameter name of the API.
    class ApiParameter : public DWEnumerationWithLookup {
    public:
        ApiParameter(const std::string& name, bool freeText);
        // Values may hold control characters.
        const bool freeText;

        static const ApiParameter* find(const std::string& name);
        static const std::vector<const ApiParameter*>& getValues();

        static const ApiParameter requestID, wrapper, cid, flashkey, dwkey, url, function, removing,
            path, wait, saveas, background, targetspeed, maxspeed, originurl, originonly, delayhttp,
            sequential, cookiestring, basicauth, queryauth, autopause, resumeurl, resumefilename,
            name, complete, urlSetId, resetdownload, checkcontentmd5, keepphysicalfileondelete,
            apiversion, peerboost, installcustcode, maxdownloadrate, maxuploadrate, value,
            uploadratio, uploaddisabled, uninstalltype, useCustomerOrigin, contenthashtype,
            expectedcontenthash, usecontentdisposition, noretry, guid, controlfunction;
    };

    using Parameters = std::map<std::string, std::vector<std::string>>;
    using FilePtr = boost::shared_ptr<CLIFileAttributes>;

    // The header a local program of this user proves itself with: the per-user key of the data
    // folder (CLILocalKey).
    static constexpr const char* S_LOCAL_KEY_HEADER = "X-Skyloom-Local-Key";

    // The stored attribute name for a setFileAttribute name ("uploaddisabled" -> "dontshare",
    // "uploadratio" -> "peerratio"); any other name unchanged.
    static std::string translateFileAttributeName(const std::string& name);

    // Replaces out by a cross-domain policy, CRLF line ends. cid above 0 allows the customer's
    // authorized domains; ports above 0 allows every domain to that port; siteControl adds the
    // site-control line.
    static void buildCrossDomainPolicy(int ports, std::string& out, int64_t cid,
                                       CLIGlobalData& globalData, bool siteControl);

    // What the handlers reach, set by the local server; none is owned. Queues are named queues of
    // sharedData (CLISharedData::S_DOWNLOAD_MANAGER_QUEUE, S_GUI_MANAGER_QUEUE, S_BRAIN_QUEUE,
    // S_ONLINE_MANAGER_QUEUE); the online manager's calls are static (CLIOnlineManager).
    struct Services {
        CLISharedData* sharedData = nullptr;
        CLIGlobalData* globalData = nullptr;
        CLIConfig* configuration = nullptr;
        CLIFileCollection* fileCollection = nullptr;
        CLIBrain* brain = nullptr;
        CLIValidDomains* validDomains = nullptr;
        CLIAPIDownloadRequestCollection* downloadRequests = nullptr;
        DWSupportResourceCollection* supportResources = nullptr;
        CLIGUIManager* guiManager = nullptr;
        CLICookieJar::CookieCollection* cookieJar = nullptr;
        CLILocalhostManager* localhostManager = nullptr;
        std::string installFolder;
        // The local-program key; empty: no request proves itself local.
        std::string localKey;
        DWClock clock = DWSystemClock();
    };

    // The customer-origin settings the domain checks found, by lower-case host; null: checked
    // but none.
    using CustomerOriginSettings =
        std::unordered_map<std::string, const CLIValidDomains::CustomerOriginValidationResult*>;

    // What update() gives a handler.
    struct ApiCallContext {
        // cid is 0 and the function is downloadFile or serveFile: the URL domains were checked
        // through CLIValidDomains instead of a customer's list.
        bool noCustomerDownload = false;
        CustomerOriginSettings customerOriginSettings;
        DWJsonObject reply;
        int statusCode = 200;
        std::string reasonPhrase = "OK";
        // Left true: update() sends reply after the follow-up steps. Cleared: the handler
        // answers itself (sendJSONResponse, sendErrorResponse) now or on a later update().
        bool replyNow = true;
        // update()'s result: true wakes the download manager.
        bool notifyDownloadManager = false;
    };

    // httpRequest and flashAuthenticatedCids are the connection's and must outlive the request;
    // the parameters are the request's own (a connection done with them moves them in). The
    // reply is appended to response. socket may be null (tests).
    CLIAPIRequest(const DWData& httpRequest, Parameters parameters, std::string& response,
                  DWNetTcpSocket* socket, int localPort, const Services& services,
                  std::set<int32_t>& flashAuthenticatedCids);
    ~CLIAPIRequest();
    CLIAPIRequest(const CLIAPIRequest&) = delete;
    CLIAPIRequest& operator=(const CLIAPIRequest&) = delete;

    // Runs the request from the start; true when the download manager must be woken.
    bool update();
    bool isResponseReady() const { return m_responseReady; }
    // The record serveFile wants streamed; once set after update() the connection hands its
    // socket and this record to the download engine (a CLICacheRequest) instead of answering.
    const FilePtr& getServedFile() const { return m_servedFile; }
    int32_t getCustomerId() const { return m_cid; }
    int32_t getRequestedCid() const { return m_requestedCid; }
    int getLocalPort() const { return m_localPort; }
    const Services& services() const { return m_services; }
    const DWData& getHttpRequest() const { return m_httpRequest; }
    const Parameters& getParameters() const { return m_parameters; }

    // ---- parameter accessors ----
    bool hasParameter(const ApiParameter& parameter) const;
    bool hasSingleValue(const ApiParameter& parameter) const;
    bool hasValues(const ApiParameter& parameter) const;
    std::string getSingleValue(const ApiParameter& parameter) const;
    int32_t getSingleIntValue(const ApiParameter& parameter) const;
    std::string getFirstValue(const ApiParameter& parameter) const;
    int32_t getFirstIntValue(const ApiParameter& parameter) const;
    std::vector<std::string> getValues(const ApiParameter& parameter) const;
    // Leading optionally signed decimal digits as 64 bits, low 32 bits kept; none give 0.
    static int32_t toInt32(const std::string& text);

    // ---- replies ----
    // Puts the head in front of the body in the response and marks it ready.
    void sendResponse(int statusCode, const std::string& reasonPhrase);
    // The reply (with requestID and the JSONP wrapper) as the body, then sendResponse.
    void sendJSONResponse(DWJsonObject& reply, int statusCode, const std::string& reasonPhrase);
    // {"error": message}, 200 OK.
    void sendJSONErrorResponse(const std::string& message);
    // serveFile: a plain 400 with the message; every other function: sendJSONErrorResponse.
    void sendErrorResponse(const ApiFunction& function, const std::string& message);

    // ---- what the handlers share ----
    // Creates the record of a new download (CLIFileCollection::addFile) and fetches it by
    // cid:url; empty when refused or not found.
    FilePtr addFile(int32_t cid, const std::string& url, const std::string& originUrl,
                    int32_t targetSpeed, bool originOnly, bool sequential, int64_t cidUpgradedFrom);
    const CLIValidDomains::CustomerOriginValidationResult* lookupCustomerOriginSettings(
        const std::string& url, const CustomerOriginSettings& settings);
    void addCustomerOriginSettings(const FilePtr& file, const CustomerOriginSettings& settings);
    bool isEdgeOnly(const std::string& cidText);
    std::string megaAddress();
    std::string externalIpAddress();
    std::string cnIpAddress();
    // 32 random bytes in Base64; empty when the generator fails (the caller fails the call).
    static std::string makeChallengeToken();
    // The User-Agent names a known downloader application.
    bool isKnownDownloaderAgent() const;
    // The request carries this user's local-program key.
    bool hasLocalKey() const;
    // Pushes a message onto a named queue of the shared data.
    void postMessage(const std::string& queue, const DWData& message);

    // ---- pending runPeriodicTasks ----
    int64_t getPeriodicTasksRequestTime() const { return m_periodicTasksRequestTime; }
    void runPeriodicTasksDone(bool success, int64_t startTime);

    // ---- customer authorization and caller checks ----
    bool isAuthorizedReferer(const ApiFunction& function, bool& decided);
    bool custcodeMetadataAvailable();
    void custcodeMetadataArrival();
    bool validateUrlDomains(const ApiFunction& function, bool& decided, bool noCustomerDownload,
                            bool useCustomerOrigin, CustomerOriginSettings& settings);
    bool isValidDomain(const std::string& url, const std::string& cidText);
    bool isValidDomain(const std::string& url, bool& decided, bool useCustomerOrigin,
                       CustomerOriginSettings& settings);
    bool userValid(const ApiFunction& function);
    // The functions that act on a record without a customer check, and those that change the
    // agent itself, need proof: the local key, a page of the record's customer, or a page of
    // the maker's network for a record of no customer.
    bool isAllowedCaller(const ApiFunction& function, bool& decided);
    bool handleFlashPortRequest(const ApiFunction& function, bool& decided);
    bool flashGetPolicyFile(std::string& out);
    bool flashGetDWKey(DWJsonObject& reply);
    bool flashAuthenticate(DWJsonObject& reply);
    // The page the request came from: Origin when sent, else Referer (replaced on the third port).
    // The caller checks judge it.
    const std::string& getReferer() const { return m_referer; }
    // The request's Referer header (replaced on the third port): what a download passes on to
    // its origin. Origin names only the site, not the page.
    const std::string& getRefererHeader() const { return m_refererHeader; }

    // ==== handlers: download and file functions (CLIAPIRequest_Download.cpp, _Files.cpp) ====
    void downloadFile(ApiCallContext& context);
    void serveFile(ApiCallContext& context);
    void pauseFile(ApiCallContext& context);
    void openFile(ApiCallContext& context);
    void deleteFile(ApiCallContext& context);
    void deleteFileEx(ApiCallContext& context);
    void getFileAttributes(ApiCallContext& context);
    void setFileAttribute(ApiCallContext& context);
    // ---- members of those functions (add what they need here) ----
    bool downloadUrl(const std::string& url, const std::string& path, bool multipleUrls,
                     DWJsonObject& reply, bool noCustomerDownload,
                     const CustomerOriginSettings& customerOriginSettings, bool serveMode);
    bool resetIfFileMissing(FilePtr& file, int32_t cid, const std::string& url, int32_t targetSpeed,
                            bool originOnly, bool sequential, const std::string& originUrl,
                            int64_t cidUpgradedFrom);
    bool resetIfFileMissingFromRecord(FilePtr& file);
    bool setFileAttribute(const std::string& name, const std::string& value, const FilePtr& file);
    // The unsafe-operation token check (CLIAPIRequest_Unsafe.cpp).
    bool validateUnsafeOperation(std::string& token, const FilePtr& file, const std::string& path,
                                 const ApiFunction& function, bool pathIsDirectory,
                                 std::string& errorMessage);
    // >>> download and file functions: their own members
    // A downloadFile refused by the check above: a download that never started leaves no record
    // (a page's probes must not fill the collection); one that did is marked for deletion.
    void dropRefusedDownload(FilePtr& file);
    // The pending challenge's token file checked against the token (used once).
    bool verifyUnsafeOperationToken(const FilePtr& file, const std::string& expected,
                                    const ApiFunction& function, std::string& errorMessage);
    // The configured legacy exemption: the URL's host is either legacy site, or below the site
    // of requestedCid; empty site domains exempt nothing.
    static bool isLegacyChallengeExempt(const std::string& url, int32_t requestedCid,
                                        const std::string& siteDomainA,
                                        const std::string& siteDomainB);
    // resumefilename as one file-name component; the URL's file name when nothing is left.
    static std::string sanitizeResumeFileName(const std::string& name, const std::string& url);
    // The record cid:url of this request's customer (or of customer 0).
    FilePtr getFileRecord(const std::string& url);
    // <<< download and file functions

    // ==== handlers: client, settings, control, prompts and URL sets (CLIAPIRequest_Client.cpp,
    // _Prompts.cpp, _UrlSets.cpp) ====
    void getClientAttributes(ApiCallContext& context);
    void updateUserSettings(ApiCallContext& context);
    void getPerformanceAttributes(ApiCallContext& context);
    void runPeriodicTasks(ApiCallContext& context);
    void checkForLegacyRollback(ApiCallContext& context);
    void uninstall(ApiCallContext& context);
    void ping(ApiCallContext& context);
    void control(ApiCallContext& context);
    void promptEULA(ApiCallContext& context);
    void promptEnableUploads(ApiCallContext& context);
    void getEulaSelectionStatus(ApiCallContext& context);
    void getEnableUploadsSelectionStatus(ApiCallContext& context);
    void registerUrl(ApiCallContext& context);
    void getPathSelectionStatus(ApiCallContext& context);
    void createUrlSet(ApiCallContext& context);
    void getUrlSet(ApiCallContext& context);
    void closeUrlSet(ApiCallContext& context);
    // ---- members of those functions (add what they need here) ----
    void reportConnectivity(ApiCallContext& context);
    void deleteAllResumeLinks();
    std::vector<FilePtr> getUrlsWithUrlSetId(int64_t id);
    std::unique_ptr<DWJsonObject> getJsonForUrlSetId(const std::string& id);
    void promptUserForPath(const std::string& id, const std::string& urlsJson);
    void buildRegisteredUrlOptions(DWJsonObject& options);

    // ---- state the handlers keep between update() calls ----
    // runPeriodicTasks: when it asked the housekeeping thread (0: not yet), and the answer.
    int64_t m_periodicTasksRequestTime = 0;
    bool m_periodicTasksDone = false;
    bool m_periodicTasksSuccess = false;
    // serveFile: the record to stream; set it to hand the connection over.
    FilePtr m_servedFile;

private:
    const std::vector<std::string>* _values(const ApiParameter& parameter) const;
    void _installForCustCode();
    bool _checkParameters(DWJsonObject& reply);
    void _resolveFileCustomer(const ApiFunction& function);
    // The checks of update() before the handler runs: the caller's customer and referer read, the
    // referer authorized for that customer, then the customer origin, the URLs' domains, the user
    // and the page. False when the request ended there (answered, or waiting for a decision).
    void _identifyCaller(const ApiFunction& function, ApiCallContext& context);
    bool _refererMayCall(const ApiFunction& function);
    bool _callAllowed(const ApiFunction& function, const std::string& name,
                      ApiCallContext& context);
    // The configured legacy exemption applied to a download from a known downloader: true
    // (logged, recorded on the file) when it needs no challenge.
    bool _legacyChallengeExempt(const FilePtr& file, const std::string& url);
    bool _acceptLegacyCustomerEula();
    bool _pageMatchesCustomer(int32_t cid);
    bool _sideFlashFunction(const ApiFunction& function) const;
    void _followUp(const ApiFunction& function);
    int64_t _now() const { return m_services.clock(); }

    const DWData m_httpRequest;
    std::string& m_response;
    DWNetTcpSocket* m_socket;
    Parameters m_parameters;
    int m_localPort;
    int32_t m_cid = 0;
    int32_t m_requestedCid = 0;
    bool m_responseReady = false;
    std::string m_referer;
    std::string m_refererHeader;
    int64_t m_lastAuthorizationRequestUsec = 0;
    int32_t m_authorizationArrivals = 0;
    const ApiFunction* m_function = nullptr;
    Services m_services;
    std::set<int32_t>& m_flashAuthenticatedCids;
    bool m_recordAdded = false;  // by addFile: the journal gets it before the answer
};
