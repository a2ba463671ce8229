// The API of the local interface: its fixed function and parameter tables, the attribute alias
// map, the policy documents served to browser plug-ins, and the request of one "/api" call.
//
// The request object here answers "ping" only; every other function is refused with a 400 reply
// until the API functions exist.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "DWEnumeration.h"

class CLIGlobalData;

class CLIAPIRequest {
public:
    // One function of the API; registered by its exact name at program start.
    class ApiFunction : public DWEnumerationWithLookup {
    public:
        ApiFunction(const std::string& name, const std::string& description, bool resolvesFile,
                    bool authorizes, bool validatesDomains, bool checksUser, bool touchesCache,
                    bool schedulesAutoPause);
        // The text recorded as user activity; empty for ping.
        const std::string description;
        const bool resolvesFileCustomer;
        const bool authorizesCustomer;
        const bool validatesUrlDomains;
        const bool checksCallerUser;
        const bool touchesCacheTimestamp;
        const bool schedulesAutoPause;
        // The browser plug-in functions are answered by the plug-in support, not by a handler.
        bool hasHandler() const;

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

    // The stored attribute name for a setFileAttribute name ("uploaddisabled" -> "dontshare",
    // "uploadratio" -> "peerratio"); any other name unchanged.
    static std::string translateFileAttributeName(const std::string& name);

    // Replaces out by a cross-domain policy, CRLF line ends. cid above 0 allows the customer's
    // authorized domains; ports above 0 allows every domain to that port; siteControl adds the
    // site-control line.
    static void buildCrossDomainPolicy(int ports, std::string& out, int64_t cid,
                                       CLIGlobalData& globalData, bool siteControl);

    // ---- the request of one "/api" call ----

    // The response is appended to sendBuffer, which must outlive the request.
    CLIAPIRequest(const Parameters& parameters, std::string& sendBuffer, CLIGlobalData& globalData);

    // Advances the request; true when the download manager must be woken.
    bool update();
    bool isResponseReady() const { return m_responseReady; }
    // The file the request wants served through the download engine; empty for none.
    const std::string& getServedFile() const { return m_servedFile; }
    int64_t getCustomerId() const { return m_customerId; }
    // When the request asked the housekeeping thread for a periodic-tasks run; 0 for none.
    int64_t getPeriodicTasksRequestTime() const { return 0; }
    void custcodeMetadataArrival() {}
    void runPeriodicTasksDone(bool /*success*/, int64_t /*startTime*/) {}

private:
    std::string _first(const ApiParameter& parameter) const;

    Parameters m_parameters;
    std::string& m_sendBuffer;
    CLIGlobalData& m_globalData;
    std::string m_servedFile;
    int64_t m_customerId = 0;
    bool m_responseReady = false;
};
