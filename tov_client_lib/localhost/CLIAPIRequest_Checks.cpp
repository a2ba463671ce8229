// The caller checks of an API request: may the page use the customer it names (with the
// customer's data fetched from the control plane when missing or stale), are the URLs it wants
// on allowed domains, does the calling process run as this user, may it touch a record or the
// agent itself, and the plug-in key exchange of the two side ports.
#include <openssl/rand.h>
#include <unistd.h>

#include <boost/algorithm/string/case_conv.hpp>

#include <deque>

#include "CLIAPIRequest.h"
#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "DW.h"
#include "DWControlPlaneProtocol.h"
#include "DWMegaUtils.h"
#include "DWNet.h"
#include "DWStrUtils.h"
#include "zv_common.h"

namespace {

// Decides whether a local API request may go on, judging by its page, its port, the user behind
// its socket and the local key. Where a check has a decided flag, returning true with decided
// false means "no verdict yet", not "allowed": the check has to run again, unless a response has
// already gone out. isAuthorizedReferer and validateUrlDomains wait for the customer's data
// through custcodeMetadataAvailable, which asks the control plane and is released by
// custcodeMetadataArrival, before they compare domains. Requests on the two side ports first go
// through the key exchange, whose issued keys sit in one queue shared by the whole process.
const auto& CH = DWLogCh::CLI_API_REQUEST;
using F = CLIAPIRequest::ApiFunction;
using P = CLIAPIRequest::ApiParameter;
using FA = DWFileAttributes;

// Least time between two asks by one request; a request that is polled more often than this only
// waits.
constexpr int64_t S_ASK_INTERVAL_USEC = 10000000;          // 10 s
constexpr int64_t S_AUTH_DATA_FRESH_USEC = 86400000000LL;  // 24 h
constexpr int64_t S_FLASH_KEY_LIFETIME_USEC = 60000000;    // 60 s

// Ties the flash key a page sent for a customer to the random key issued in return.
// flashAuthenticate wants all three numbers to match the same entry.
struct FlashKeyEntry {
    int32_t cid;
    int32_t flashKey;
    int32_t dwKey;
    int64_t expiryUsec;
};

// Issued keys in order of issue; the local interface thread alone uses it.
std::deque<FlashKeyEntry>& flashKeys() {
    // Static because a key is issued in one request and looked up in later ones; a member of the
    // request would not last that long.
    static std::deque<FlashKeyEntry> keys;
    return keys;
}

bool isAny(const std::string& entry) {
    return DWEqualsI(entry, "any");
}

// An empty result covers both a missing page and a page whose host cannot be read, so callers need
// a single test to refuse either.
std::string hostOfPage(const std::string& page) {
    std::string host;
    if (page.empty() || !DWNet::extractDomainFromUrl(page, host)) return std::string();
    return host;
}

}  // namespace

// The order of the tests matters: an "any" entry admits even a request without a page, and the
// local key stands in for a matching page. Only then do a missing host or an empty list refuse. It
// reads the list as stored and fetches nothing, so callers that need current data call
// custcodeMetadataAvailable first.
bool CLIAPIRequest::_pageMatchesCustomer(int32_t cid) {
    std::vector<std::string> domains;
    m_services.globalData->getCustomerStringArray(cid, "authorizedDomains", domains);
    for (const std::string& domain : domains)
        if (isAny(domain)) return true;
    if (hasLocalKey()) return true;
    // No page, or one without a host, could be any page; no list allows no page.
    if (hostOfPage(m_referer).empty() || domains.empty()) return false;
    return DWUrlMatchesDomainList(m_referer, domains);
}

bool CLIAPIRequest::isAuthorizedReferer(const ApiFunction& function, bool& decided) {
    decided = true;
    // The side ports are found by offset: with the proxy port at 5000 they are 5001 and 5002.
    // Their handler runs first because on the third port it replaces m_referer, which the customer
    // check below then reads.
    const int proxyPort = static_cast<int>(m_services.globalData->calc64(CLIGlobalData::proxyPort));
    if (m_localPort == proxyPort + 1 || m_localPort == proxyPort + 2) {
        const bool passed = handleFlashPortRequest(function, decided);
        // Going on is right only for an allowed, decided and still unanswered request; past this
        // point a key exchange call that has its response would be judged a second time.
        if (!passed || !decided || m_responseReady) return passed;
    }
    if (!function.authorizesCustomer) return true;
    if (!custcodeMetadataAvailable()) {
        decided = false;
        return true;
    }
    return _pageMatchesCustomer(m_cid);
}

// Returns true at once when the stored data is fresh, otherwise asks and returns false until the
// reply is signalled. Data from 1 hour ago causes no ask; data from 25 hours ago causes one, and
// the request waits. It is meant to be polled: each call may repeat the ask once the interval has
// passed.
bool CLIAPIRequest::custcodeMetadataAvailable() {
    CLIGlobalData& global = *m_services.globalData;
    int64_t lastAuth = 0;
    {
        // The customer object is used only while the lock is held; just the time is copied out. A
        // missing customer or a time that is not a number leaves 0, which counts as never fetched.
        DWAutoLock guard(global);
        if (DWJsonObject* customer = global.getCustomerData(m_cid)) {
            if (const auto* time = DWJsonCast<DWJsonNumber>(customer->get("lastDomainAuthTime")))
                lastAuth = static_cast<int64_t>(time->getValue());
        }
    }
    const int64_t now = _now();
    // Both conditions must hold: the last ask is more than 10 s back, and the data is missing or
    // older than 24 h. An ask 4 s ago therefore blocks another one even with no data at all.
    if (now - m_lastAuthorizationRequestUsec > S_ASK_INTERVAL_USEC &&
        (lastAuth == 0 || now - lastAuth > S_AUTH_DATA_FRESH_USEC)) {
        if (global.test(CLIGlobalData::connectedToCn)) {
            DW_LOG_INFO(CH,
                        "Sending CLI_CN_JSAPI_INITIALIZE request for CID " + std::to_string(m_cid));
            if (m_services.sharedData)
                m_services.sharedData->queuePushBack(
                    CLISharedData::S_ONLINE_MANAGER_QUEUE,
                    DWControlPlaneProtocol::startLineOf(
                        DWControlPlaneProtocol::CliCnJsApiInitialize::S_METHOD) +
                        "\r\nCustomerID:" + std::to_string(m_cid) + "\r\n\r\n");
        } else {
            DW_LOG_INFO(CH,
                        "Trying to get per-custcode metadata but not online yet, trying again "
                        "soon.");
        }
        // Set when offline too, although nothing was sent. This spaces out the retries and their
        // log lines, and keeps the test below from taking the request for one that needs no data.
        m_lastAuthorizationRequestUsec = now;
    }
    // Zero means this request never had to ask, so the stored data is good enough. After an ask,
    // only an arrival ends the wait; one arrival is enough even if a later call asks again.
    if (m_lastAuthorizationRequestUsec == 0 || m_authorizationArrivals >= 1) return true;
    DW_LOG_INFO(CH, "Trying to get per-custcode metadata for API request '" +
                        (m_socket ? DWNetTcpSocketGetRemoteHost(m_socket) : std::string()) +
                        "' with referer '" + m_referer + "' for customerID '" +
                        std::to_string(m_cid) +
                        "', but haven't received CN authorize reply yet, checking again soon.");
    return false;
}

// Has to be called on the waiting request itself, since the counter belongs to it. The next poll
// of custcodeMetadataAvailable then returns true.
void CLIAPIRequest::custcodeMetadataArrival() {
    ++m_authorizationArrivals;
    DW_LOG_INFO(CH, "Signaling to CN_CLI_JSAPI_INITIALIZE_RESPONSE request for customerID '" +
                        std::to_string(m_cid) + "' that authorization reply has come back.");
}

bool CLIAPIRequest::validateUrlDomains(const ApiFunction& function, bool& decided,
                                       bool noCustomerDownload, bool useCustomerOrigin,
                                       CustomerOriginSettings& settings) {
    decided = true;
    if (!function.validatesUrlDomains) return true;
    // Downloads without a customer skip this wait because their URLs are judged by
    // m_services.validDomains, not by the customer's own list.
    if (!noCustomerDownload && !custcodeMetadataAvailable()) {
        decided = false;
        return true;
    }
    const std::string cidText = std::to_string(m_cid);
    std::vector<std::string> urls = getValues(P::url);
    // The resume URL goes through the same check as the others, so one bad resume URL refuses the
    // whole request.
    if (hasValues(P::resumeurl)) urls.push_back(getFirstValue(P::resumeurl));
    for (const std::string& url : urls) {
        if (noCustomerDownload) {
            // The refusal is tested before decided, so a definite no wins at once. The first
            // undecided URL ends the loop, and the next run starts again from the first URL.
            if (!isValidDomain(url, decided, useCustomerOrigin, settings)) return false;
            if (!decided) return true;
        } else if (!isValidDomain(url, cidText)) {
            return false;
        }
    }
    return true;
}

bool CLIAPIRequest::isValidDomain(const std::string& url, const std::string& cidText) {
    std::string hostPort, path, host;
    int port = 0;
    // If the URL cannot be split, host stays empty and, given a list of real domain names, matches
    // none of them.
    if (DWSplitUrl(url, hostPort, path)) DWSplitHost(hostPort, host, port);
    boost::algorithm::to_lower(host);
    std::vector<std::string> domains;
    m_services.globalData->getCustomerStringArray(DWStringToInt64(cidText), "validDomains",
                                                  domains);
    // A customer without a list is not restricted: any host passes, with a warning in the log.
    if (domains.empty()) {
        DW_LOG_WARN(CH, "HTTP GET: No known valid domains for CID " + cidText +
                            ", so allowing domain " + host);
        return true;
    }
    for (std::string domain : domains) {
        boost::algorithm::to_lower(domain);
        // Accepts the domain itself and its subdomains. The added dot keeps the match on a label
        // boundary: "site.test" admits "cdn.site.test" but not "mysite.test". Both sides are in
        // lower case by now.
        if (host == domain || (host.size() > domain.size() && DWEndsWith(host, "." + domain)))
            return true;
    }
    DW_LOG_WARN(CH, "HTTP GET: Invalid domain for CID '" + cidText + "'. '" + host + "'");
    return false;
}

bool CLIAPIRequest::isValidDomain(const std::string& url, bool& decided, bool useCustomerOrigin,
                                  CustomerOriginSettings& settings) {
    std::string host;
    if (!DWNet::extractDomainFromUrl(url, host)) return false;
    decided = true;
    if (!m_services.validDomains) {
        DW_LOG_WARN(CH, "Domain '" + host + "' validity status is failed");
        return false;
    }
    const CLIValidDomains::CustomerOriginValidationResult* found = nullptr;
    // Held by reference because the statuses are told apart by address; a copy would equal neither
    // S_VALID nor S_UNKNOWN, and every domain would be refused.
    const CLIValidDomains::Status& status =
        m_services.validDomains->determineValidationResult(host, useCustomerOrigin, &found);
    // Stored before the verdict is looked at, so the host gets an entry even when it is invalid or
    // still unknown; found is then whatever the lookup left there, possibly null.
    if (useCustomerOrigin) settings[host] = found;
    if (&status == &CLIValidDomains::Status::S_VALID) {
        DW_LOG_INFO(CH, "Domain '" + host + "' is valid.");
        return true;
    }
    // Unknown is no refusal: the caller sees decided false and asks again once an answer may have
    // come in.
    if (&status == &CLIValidDomains::Status::S_UNKNOWN) {
        DW_LOG_INFO(CH, "No authoritative answer for domain '" + host + "' yet.");
        decided = false;
        return true;
    }
    DW_LOG_WARN(CH, "Domain '" + host + "' validity status is " + status.toString());
    return false;
}

// Lets a call through only when the socket's peer is found and runs under the agent's own
// effective user. A missing socket or a failed lookup denies.
bool CLIAPIRequest::userValid(const ApiFunction& function) {
    if (!function.checksCallerUser) return true;
    const std::string name = function.toString();
    if (!m_socket) {
        DW_LOG_WARN(CH, "No connection to find the caller of " + name + " from, denying");
        return false;
    }
    uint32_t uid = 0;
    const int code = DWNetTcpSocketGetLocalUid(m_socket, &uid);
    // The agent never changes its user: one system call for the process, not one per call.
    static const uint32_t own = static_cast<uint32_t>(geteuid());
    if (code == 0 && uid == own) return true;
    if (code == 0) {
        std::string message = "client running as uid " + std::to_string(own) + " should deny " +
                              name + " request from uid " + std::to_string(uid);
        // The process lookup only enriches the log line. The denial stands already, so a failure
        // here changes nothing but the message.
        uint32_t pid = 0;
        DWRunningProcess process;
        std::string lookup;
        if (DWNetTcpSocketGetLocalPid(m_socket, &pid) == 0 && DWLookupProcess(process, pid, lookup))
            message += " running '" + process.executable + "'";
        DW_LOG_WARN(CH, message);
        return false;
    }
    // Whoever cannot be found out is not let in: a foreign user's process reads as "denied".
    DW_LOG_WARN(CH, "Could not find the user requesting " + name + " (error " +
                        std::to_string(code) + "), denying");
    return false;
}

bool CLIAPIRequest::isAllowedCaller(const ApiFunction& function, bool& decided) {
    decided = true;
    // Functions are compared by address, so function must be one of the static ApiFunction objects
    // and not a copy of one.
    const bool changesAgent = &function == &F::uninstall || &function == &F::updateUserSettings ||
                              &function == &F::checkForLegacyRollback ||
                              &function == &F::runPeriodicTasks;
    if (changesAgent) {
        if (hasLocalKey()) return true;
        DW_LOG_WARN(CH, "Refusing " + function.toString() + " without the local key");
        return false;
    }
    const bool actsOnRecord = &function == &F::getFileAttributes || &function == &F::pauseFile ||
                              &function == &F::deleteFile || &function == &F::deleteFileEx ||
                              &function == &F::setFileAttribute || &function == &F::openFile ||
                              (&function == &F::registerUrl && hasParameter(P::resetdownload));
    // Only a request that names no customer and lacks the local key needs the record check;
    // without a file collection there are no records to compare.
    if (!actsOnRecord || m_cid != 0 || hasLocalKey() || !m_services.fileCollection) return true;
    // m_cid is 0 here, so the record key is built with customer 0, except for registerUrl, which
    // takes the number straight from its cid parameter.
    const int32_t cid = &function == &F::registerUrl ? getSingleIntValue(P::cid) : m_cid;
    for (const std::string& url : getValues(P::url)) {
        FilePtr file = m_services.fileCollection->getFile(FA::makeFileKey(cid, url));
        if (!file) continue;
        // A record that was upgraded belongs to the customer it came from: upgraded-from 77 with
        // cid 1234 gives 77, upgraded-from 0 with cid 1234 gives 1234. If neither is positive, the
        // record has no customer.
        const int64_t owner = file->calc64(FA::S_CID_UPGRADED_FROM);
        const int64_t recordCid = file->calc64(FA::S_CID);
        const int32_t customer = static_cast<int32_t>(owner > 0 ? owner : recordCid);
        if (customer > 0) {
            // Continues instead of returning, because every URL of the request has to pass; one
            // foreign record refuses them all.
            if (_pageMatchesCustomer(customer)) continue;
            DW_LOG_WARN(CH, "Page '" + m_referer + "' may not touch the download of customer " +
                                std::to_string(customer));
            return false;
        }
        // A record of no customer: a page of the maker's network.
        const std::string host = hostOfPage(m_referer);
        if (host.empty() || !m_services.validDomains) return false;
        const CLIValidDomains::Status& status =
            m_services.validDomains->determineValidationResult(host, false, nullptr);
        if (&status == &CLIValidDomains::Status::S_UNKNOWN) {
            decided = false;
            return true;
        }
        if (&status != &CLIValidDomains::Status::S_VALID) {
            DW_LOG_WARN(CH, "Page '" + m_referer + "' may not touch '" + url + "'");
            return false;
        }
    }
    return true;
}

// Runs the plug-in key exchange. On the second port a page obtains a key with flashGetPolicyFile
// and reads it with flashGetDWKey; on the third the plug-in presents it with flashAuthenticate.
// After that, other calls on the third port for the same customer get a page assigned and go on to
// the normal checks.
bool CLIAPIRequest::handleFlashPortRequest(const ApiFunction& function, bool& decided) {
    decided = true;
    const int proxyPort = static_cast<int>(m_services.globalData->calc64(CLIGlobalData::proxyPort));
    const bool second = m_localPort == proxyPort + 1;
    std::deque<FlashKeyEntry>& keys = flashKeys();
    // Every key lives equally long, so the queue is also in order of expiry and dropping from the
    // front is enough. This runs before any lookup below, which do not test the expiry themselves.
    const int64_t now = _now();
    while (!keys.empty() && keys.front().expiryUsec < now) keys.pop_front();

    if (second && (&function == &F::flashGetPolicyFile || &function == &F::flashGetDWKey)) {
        // Stays false both while the customer's data is awaited and after a response was sent, so
        // isAuthorizedReferer stops in either case. Only the refusal below turns it back to true.
        decided = false;
        if (!custcodeMetadataAvailable()) return true;
        if (!_pageMatchesCustomer(m_cid)) {
            decided = true;
            return false;
        }
        if (&function == &F::flashGetPolicyFile) {
            std::string policy;
            if (!flashGetPolicyFile(policy)) {
                sendJSONErrorResponse("Could not issue a key.");
                return true;
            }
            m_response += policy;
            sendResponse(200, "OK");
        } else {
            DWJsonObject reply;
            flashGetDWKey(reply);
            sendJSONResponse(reply, 200, "OK");
        }
        return true;
    }
    if (!second && &function == &F::flashAuthenticate) {
        DWJsonObject reply;
        // Remembers the customer, not the key, so later calls on this object still pass after the
        // key has expired.
        if (flashAuthenticate(reply)) m_flashAuthenticatedCids.insert(m_cid);
        sendJSONResponse(reply, 200, "OK");
        decided = false;
        return true;
    }
    if (second) return true;
    // Third port: a plug-in socket sends no page; one that passed the key exchange stands for
    // the customer's first authorized domain.
    if (!m_flashAuthenticatedCids.count(m_cid)) return false;
    // With the list "a.test", "b.test" the page becomes the root of a.test, which then passes the
    // domain check. An empty list or a leading "any" leaves no page: "any" still passes, while an
    // empty list needs the local key.
    std::vector<std::string> domains;
    m_services.globalData->getCustomerStringArray(m_cid, "authorizedDomains", domains);
    if (domains.empty() || isAny(domains.front()))
        m_referer.clear();
    else
        m_referer = "http://" + domains.front() + "/";
    m_refererHeader = m_referer;
    return true;
}

bool CLIAPIRequest::flashGetPolicyFile(std::string& out) {
    uint32_t random = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&random), sizeof random) != 1) {
        DW_LOG_WARN(CH, "The random generator failed; no plug-in key issued");
        return false;
    }
    // The mask keeps 30 bits, so the key lies between 0 and 1073741823 and is never negative.
    // Asking twice with the same flash key adds a second entry and leaves the first in place.
    flashKeys().push_back({m_cid, getSingleIntValue(P::flashkey),
                           static_cast<int32_t>(random & 0x3FFFFFFF),
                           _now() + S_FLASH_KEY_LIFETIME_USEC});
    buildCrossDomainPolicy(0, out, m_cid, *m_services.globalData, false);
    return true;
}

// Returns the oldest live key for the pair and leaves the entry in the queue, because
// flashAuthenticate still has to find it. A miss is told to the page in the reply; the HTTP status
// stays 200.
bool CLIAPIRequest::flashGetDWKey(DWJsonObject& reply) {
    const int32_t flashKey = getSingleIntValue(P::flashkey);
    for (const FlashKeyEntry& entry : flashKeys()) {
        if (entry.cid != m_cid || entry.flashKey != flashKey) continue;
        reply.replace("dwkey", new DWJsonNumber(entry.dwKey));
        return true;
    }
    DW_LOG_WARN(CH, "CID:FlashKey '" + std::to_string(m_cid) + ":" + std::to_string(flashKey) +
                        "' not found in request for DW Key.");
    reply.replace("error", new DWJsonString("Invalid CID/FlashKey pair."));
    return false;
}

// Goes through all entries instead of stopping at the first with this flash key, so when a pair
// was issued two keys, either one is accepted.
bool CLIAPIRequest::flashAuthenticate(DWJsonObject& reply) {
    const int32_t flashKey = getSingleIntValue(P::flashkey);
    const int32_t dwKey = getSingleIntValue(P::dwkey);
    for (const FlashKeyEntry& entry : flashKeys()) {
        if (entry.cid == m_cid && entry.flashKey == flashKey && entry.dwKey == dwKey) {
            reply.replace("authenticated", new DWJsonBool(true));
            return true;
        }
    }
    DW_LOG_WARN(CH, "Invalid keys '" + std::to_string(m_cid) + ":" + std::to_string(flashKey) +
                        ":" + std::to_string(dwKey) + "' in authentication attempt.");
    reply.replace("authenticated", new DWJsonBool(false));
    reply.replace("error", new DWJsonString("Invalid CID/FlashKey/DWKey set."));
    return false;
}
