/*
 * Runs one call of the local HTTP interface, from parsed parameters to a finished response. Static
 * tables map function and parameter names to their constants, and a function's flags choose which
 * checks and follow-up steps apply to it. update() drives the order: parameter check, customer and
 * referer, URL domains, user and page, then the handler and the follow-up on the files named.
 * These steps share m_cid, the customer the call acts for, and m_responseReady, which tells that
 * an answer is already built. Replies collect in m_response, where sendResponse() puts the HTTP
 * head in front of the body.
 */
#include "CLIAPIRequest.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/join.hpp>

#include <regex>

#include "CLIBrain.h"
#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIOnlineManager.h"
#include "CLISharedData.h"
#include "DW.h"
#include "DWMegaUtils.h"
#include "DWNet.h"
#include "DWNetReplies.h"
#include "DWStrUtils.h"
#include "DWSupportResource.h"
#include "DWTime.h"

namespace {

// Made on first use: the table constants register themselves during static initialisation.
DWEnumerationWithLookup::LookupMap& functionMap() {
    static DWEnumerationWithLookup::LookupMap map;
    return map;
}
std::vector<const CLIAPIRequest::ApiFunction*>& functionList() {
    static std::vector<const CLIAPIRequest::ApiFunction*> list;
    return list;
}
DWEnumerationWithLookup::LookupMap& parameterMap() {
    static DWEnumerationWithLookup::LookupMap map;
    return map;
}
std::vector<const CLIAPIRequest::ApiParameter*>& parameterList() {
    static std::vector<const CLIAPIRequest::ApiParameter*> list;
    return list;
}

const auto& CH = DWLogCh::CLI_API_REQUEST;
using FA = DWFileAttributes;

// The two legacy customers whose licence agreement a request of theirs accepts.
constexpr int32_t S_LEGACY_CID_1 = 50992;
constexpr int32_t S_LEGACY_CID_2 = 50993;

// Parameters that end up in URLs, headers or cookies of the agent's own requests: a control
// byte in them always refuses the call.
const char* const S_STRICT_PARAMETERS[] = {"url",       "originurl", "resumeurl",
                                           "basicauth", "queryauth", "cookiestring"};

// The loop variable is unsigned so that bytes of UTF-8 text do not count as control bytes: 0xC3 is
// 195 here, while as a signed char it would be -61 and fall below 32.
bool hasControlByte(const std::string& text) {
    for (unsigned char c : text)
        if (c < 32 || c == 127) return true;
    return false;
}

const char* const S_CROSS_DOMAIN_DTD = "http://www.adobe.com/xml/dtds/cross-domain-policy.dtd";

}  // namespace

CLIAPIRequest::ApiFunction::ApiFunction(const std::string& name, const std::string& description_,
                                        unsigned flags, Handler handler_)
    : DWEnumerationWithLookup(name, functionMap()),
      description(description_),
      resolvesFileCustomer(flags & FILE_CUSTOMER),
      authorizesCustomer(flags & AUTHORIZE),
      validatesUrlDomains(flags & DOMAINS),
      checksCallerUser(flags & CALLER_USER),
      touchesCacheTimestamp(flags & CACHE_TIME),
      schedulesAutoPause(flags & AUTO_PAUSE),
      handler(handler_) {
    // Only the address is stored, so an ApiFunction has to live as long as the table. The static
    // constants below do.
    functionList().push_back(this);
}

const CLIAPIRequest::ApiFunction* CLIAPIRequest::ApiFunction::find(const std::string& name) {
    auto found = functionMap().find(name);
    // The downcast holds because the map is local to this source and only the ApiFunction
    // constructor registers in it.
    return found == functionMap().end() ? nullptr : static_cast<const ApiFunction*>(found->second);
}

const std::vector<const CLIAPIRequest::ApiFunction*>& CLIAPIRequest::ApiFunction::getValues() {
    return functionList();
}

using F = CLIAPIRequest::ApiFunction;
using R = CLIAPIRequest;
// clang-format off
const F F::flashGetPolicyFile("flashGetPolicyFile", "API Request to get flash policy file",
    AUTHORIZE | CALLER_USER | CACHE_TIME | AUTO_PAUSE, nullptr);
// A null handler means update() has nothing to run. Such a function gets past the name check only
// on its side port, and its answer must come out of the referer check.
const F F::flashGetDWKey("flashGetDWKey", "API request to get DW key",
    AUTHORIZE | CALLER_USER | CACHE_TIME | AUTO_PAUSE, nullptr);
const F F::flashAuthenticate("flashAuthenticate", "API request to authenticate flash",
    AUTHORIZE | CALLER_USER | CACHE_TIME | AUTO_PAUSE, nullptr);
const F F::crossDomain("crossDomain", "API request to perform cross domain for flash",
    AUTHORIZE | CALLER_USER | CACHE_TIME | AUTO_PAUSE, nullptr);
const F F::downloadFile("downloadFile", "API request to download file",
    FILE_CUSTOMER | AUTHORIZE | DOMAINS | CALLER_USER | CACHE_TIME | AUTO_PAUSE, &R::downloadFile);
const F F::serveFile("serveFile", "API request to serve file",
    FILE_CUSTOMER | AUTHORIZE | DOMAINS | CALLER_USER | CACHE_TIME | AUTO_PAUSE, &R::serveFile);
const F F::pauseFile("pauseFile", "API request to pause file",
    FILE_CUSTOMER | AUTHORIZE | CALLER_USER | CACHE_TIME | AUTO_PAUSE, &R::pauseFile);
const F F::openFile("openFile", "API request to open file",
    FILE_CUSTOMER | AUTHORIZE | CALLER_USER | CACHE_TIME | AUTO_PAUSE, &R::openFile);
const F F::deleteFile("deleteFile", "API request to delete file",
    FILE_CUSTOMER | AUTHORIZE | CALLER_USER | CACHE_TIME | AUTO_PAUSE, &R::deleteFile);
const F F::deleteFileEx("deleteFileEx", "API request to interactively delete file",
    FILE_CUSTOMER | AUTHORIZE | CALLER_USER | CACHE_TIME | AUTO_PAUSE, &R::deleteFileEx);
// Without CACHE_TIME, reading the attributes leaves the file's cache timestamp alone. The same
// goes for setFileAttribute below.
const F F::getFileAttributes("getFileAttributes", "API request to get a file's attributes",
    FILE_CUSTOMER | AUTHORIZE | CALLER_USER | AUTO_PAUSE, &R::getFileAttributes);
// The cast picks the overload with the handler signature; the bare name would be ambiguous.
const F F::setFileAttribute("setFileAttribute", "API request to set a file attribute",
    FILE_CUSTOMER | AUTHORIZE | CALLER_USER | AUTO_PAUSE, static_cast<Handler>(&R::setFileAttribute));
// Without AUTHORIZE the cid parameter is not taken over, so m_cid stays 0 and the customer's
// referer check does not apply.
const F F::getClientAttributes("getClientAttributes", "API request to get Client attributes",
    CALLER_USER | CACHE_TIME | AUTO_PAUSE, &R::getClientAttributes);
const F F::updateUserSettings("updateUserSettings", "API request to update user settings",
    CALLER_USER | CACHE_TIME | AUTO_PAUSE, &R::updateUserSettings);
const F F::promptEULA("promptEULA", "API request to prompt EULA",
    AUTHORIZE | CALLER_USER | CACHE_TIME | AUTO_PAUSE, &R::promptEULA);
const F F::promptEnableUploads("promptEnableUploads", "API request to prompt enable uploads",
    AUTHORIZE | CALLER_USER | CACHE_TIME | AUTO_PAUSE, &R::promptEnableUploads);
const F F::getEulaSelectionStatus("getEulaSelectionStatus", "API request to get EULA selection status",
    AUTHORIZE | CALLER_USER | CACHE_TIME | AUTO_PAUSE, &R::getEulaSelectionStatus);
const F F::getEnableUploadsSelectionStatus("getEnableUploadsSelectionStatus", "API request to get enabled uploads selection status",
    AUTHORIZE | CALLER_USER | CACHE_TIME | AUTO_PAUSE, &R::getEnableUploadsSelectionStatus);
const F F::uninstall("uninstall", "API request to uninstall the Client",
    CALLER_USER | CACHE_TIME | AUTO_PAUSE, &R::uninstall);
// The empty description keeps a ping from being recorded as user activity, since update() records
// only functions that have one.
const F F::ping("ping", "",
    CACHE_TIME | AUTO_PAUSE, &R::ping);
const F F::createUrlSet("createUrlSet", "API request to create a URL set",
    AUTHORIZE | CALLER_USER | CACHE_TIME | AUTO_PAUSE, &R::createUrlSet);
const F F::getUrlSet("getUrlSet", "API request to get a URL set",
    AUTHORIZE | CALLER_USER | CACHE_TIME | AUTO_PAUSE, &R::getUrlSet);
const F F::closeUrlSet("closeUrlSet", "API request to close a URL set",
    AUTHORIZE | CALLER_USER | CACHE_TIME | AUTO_PAUSE, &R::closeUrlSet);
const F F::getPerformanceAttributes("getPerformanceAttributes", "API request to get performance attributes",
    CALLER_USER | CACHE_TIME | AUTO_PAUSE, &R::getPerformanceAttributes);
const F F::runPeriodicTasks("runPeriodicTasks", "API request to run periodic tasks",
    AUTHORIZE | CALLER_USER | CACHE_TIME | AUTO_PAUSE, &R::runPeriodicTasks);
const F F::registerUrl("registerUrl", "API request to register a URL",
    AUTHORIZE | CALLER_USER | CACHE_TIME | AUTO_PAUSE, &R::registerUrl);
const F F::getPathSelectionStatus("getPathSelectionStatus", "API request to get path selection status",
    AUTHORIZE | CALLER_USER | CACHE_TIME | AUTO_PAUSE, &R::getPathSelectionStatus);
const F F::checkForLegacyRollback("checkForLegacyRollback", "API request to check for legacy rollback",
    CALLER_USER | CACHE_TIME | AUTO_PAUSE, &R::checkForLegacyRollback);
const F F::control("control", "client control request",
    CALLER_USER | CACHE_TIME | AUTO_PAUSE, &R::control);
// clang-format on

CLIAPIRequest::ApiParameter::ApiParameter(const std::string& name, bool freeText_)
    : DWEnumerationWithLookup(name, parameterMap()), freeText(freeText_) {
    parameterList().push_back(this);
}

const CLIAPIRequest::ApiParameter* CLIAPIRequest::ApiParameter::find(const std::string& name) {
    auto found = parameterMap().find(name);
    // As with functions, only ApiParameter objects enter this map, which makes the downcast valid.
    // An unknown name gives null.
    return found == parameterMap().end() ? nullptr
                                         : static_cast<const ApiParameter*>(found->second);
}

const std::vector<const CLIAPIRequest::ApiParameter*>& CLIAPIRequest::ApiParameter::getValues() {
    return parameterList();
}

using P = CLIAPIRequest::ApiParameter;
// clang-format off
const P P::requestID("requestID", false), P::wrapper("wrapper", false), P::cid("cid", false),
    P::flashkey("flashkey", false), P::dwkey("dwkey", false), P::url("url", false),
    P::function("function", false), P::removing("removing", false), P::path("path", true),
    P::wait("wait", false), P::saveas("saveas", false), P::background("background", false),
    P::targetspeed("targetspeed", false), P::maxspeed("maxspeed", false),
    P::originurl("originurl", false), P::originonly("originonly", false),
    P::delayhttp("delayhttp", false), P::sequential("sequential", false),
    P::cookiestring("cookiestring", false), P::basicauth("basicauth", false),
    P::queryauth("queryauth", false), P::autopause("autopause", false),
    P::resumeurl("resumeurl", false), P::resumefilename("resumefilename", true),
    P::name("name", false), P::complete("complete", false), P::urlSetId("urlSetId", false),
    P::resetdownload("resetdownload", false), P::checkcontentmd5("checkcontentmd5", false),
    P::keepphysicalfileondelete("keepphysicalfileondelete", false),
    P::apiversion("apiversion", false), P::peerboost("peerboost", false),
    P::installcustcode("installcustcode", false), P::maxdownloadrate("maxdownloadrate", false),
    P::maxuploadrate("maxuploadrate", false), P::value("value", true),
    P::uploadratio("uploadratio", false), P::uploaddisabled("uploaddisabled", false),
    P::uninstalltype("uninstalltype", false), P::useCustomerOrigin("useCustomerOrigin", false),
    P::contenthashtype("contenthashtype", false),
    P::expectedcontenthash("expectedcontenthash", false),
    P::usecontentdisposition("usecontentdisposition", false), P::noretry("noretry", false),
    P::guid("guid", false), P::controlfunction("controlfunction", false);
// clang-format on

std::string CLIAPIRequest::translateFileAttributeName(const std::string& name) {
    // Maps names used by the interface to the attribute names of the file record. A name without
    // an alias is returned unchanged, so "uploadratio" becomes "peerratio" while "path" stays
    // "path".
    static const std::map<std::string, std::string> aliases = {{"uploaddisabled", "dontshare"},
                                                               {"uploadratio", "peerratio"}};
    auto found = aliases.find(name);
    return found == aliases.end() ? name : found->second;
}

void CLIAPIRequest::buildCrossDomainPolicy(int ports, std::string& out, int64_t cid,
                                           CLIGlobalData& globalData, bool siteControl) {
    out = "<?xml version=\"1.0\"?>\r\n";
    out += std::string("<!DOCTYPE cross-domain-policy SYSTEM \"") + S_CROSS_DOMAIN_DTD + "\">\r\n";
    out += "<cross-domain-policy>\r\n";
    // Without a customer no domain is listed, and the policy holds just what ports and siteControl
    // add.
    if (cid > 0) {
        std::vector<std::string> domains;
        globalData.getCustomerStringArray(cid, "authorizedDomains", domains);
        // Taken by value, because the text is lowered and trimmed for the output.
        for (std::string domain : domains) {
            boost::algorithm::to_lower(domain);
            // "any" is a keyword in the customer's list and not a host name, so it must not appear
            // as a domain.
            if (domain == "any") continue;
            // The leading dot goes because the entry is written twice, bare and with "*.". For
            // example, ".Example.com" yields "example.com" and "*.example.com".
            if (!domain.empty() && domain[0] == '.') domain.erase(0, 1);
            out += "<allow-access-from domain=\"" + domain + "\"/>\r\n";
            out += "<allow-access-from domain=\"*." + domain + "\"/>\r\n";
        }
    }
    if (ports > 0) {
        out += "<allow-access-from domain=\"*\" to-ports=\"" + std::to_string(ports) + "\"/>\r\n";
        out += "<allow-http-request-headers-from domain=\"*\" headers=\"*\"/>\r\n";
    }
    if (siteControl)
        out += "<site-control permitted-cross-domain-policies=\"by-content-type\"/>\r\n";
    out += "</cross-domain-policy>\r\n";
}

// ---- the request ----

CLIAPIRequest::CLIAPIRequest(const DWData& httpRequest, Parameters parameters,
                             std::string& response, DWNetTcpSocket* socket, int localPort,
                             const Services& services, std::set<int32_t>& flashAuthenticatedCids)
    : m_httpRequest(httpRequest),
      m_response(response),
      m_socket(socket),
      m_parameters(std::move(parameters)),
      m_localPort(localPort),
      m_services(services),
      m_flashAuthenticatedCids(flashAuthenticatedCids) {
    // Both are used below without a null check. The other services, such as the file collection,
    // the brain and the shared data, are optional and tested where they are used.
    DW_ASSERT(CH, m_services.globalData && m_services.configuration);
}

CLIAPIRequest::~CLIAPIRequest() = default;

// ---- parameters ----

const std::vector<std::string>* CLIAPIRequest::_values(const ApiParameter& parameter) const {
    // Null means the parameter was not sent at all, which the accessors below keep apart from a
    // parameter with an empty list of values.
    auto found = m_parameters.find(parameter.toString());
    return found == m_parameters.end() ? nullptr : &found->second;
}

bool CLIAPIRequest::hasParameter(const ApiParameter& parameter) const {
    return _values(parameter) != nullptr;
}

bool CLIAPIRequest::hasSingleValue(const ApiParameter& parameter) const {
    const auto* values = _values(parameter);
    return values && values->size() == 1;
}

bool CLIAPIRequest::hasValues(const ApiParameter& parameter) const {
    const auto* values = _values(parameter);
    return values && !values->empty();
}

// A repeated parameter counts as no value: with "cid=1&cid=2" this returns an empty string, while
// getFirstValue() returns "1".
std::string CLIAPIRequest::getSingleValue(const ApiParameter& parameter) const {
    const auto* values = _values(parameter);
    return values && values->size() == 1 ? values->front() : std::string();
}

int32_t CLIAPIRequest::getSingleIntValue(const ApiParameter& parameter) const {
    return toInt32(getSingleValue(parameter));
}

std::string CLIAPIRequest::getFirstValue(const ApiParameter& parameter) const {
    const auto* values = _values(parameter);
    return values && !values->empty() ? values->front() : std::string();
}

int32_t CLIAPIRequest::getFirstIntValue(const ApiParameter& parameter) const {
    return toInt32(getFirstValue(parameter));
}

std::vector<std::string> CLIAPIRequest::getValues(const ApiParameter& parameter) const {
    const auto* values = _values(parameter);
    return values ? *values : std::vector<std::string>();
}

int32_t CLIAPIRequest::toInt32(const std::string& text) {
    // Keeps the low 32 bits instead of clamping. 3000000000 becomes -1294967296, which the tests
    // for a value above 0 treat like a missing number.
    return static_cast<int32_t>(static_cast<uint32_t>(DWStringToInt64(text)));
}

// ---- the run ----

bool CLIAPIRequest::update() {
    // Comes before the function is even looked up, so a call with an unknown name can also settle
    // the install customer code.
    _installForCustCode();
    ApiCallContext context;
    // Needs exactly one value. A repeated "function" parameter gives an empty name and ends in the
    // error below.
    const std::string name = getSingleValue(P::function);
    DW_LOG_INFO(CH, "Received '" + name + "' request on port #" + std::to_string(m_localPort));

    const ApiFunction* function = ApiFunction::find(name);
    const Handler handler = function ? function->handler : nullptr;
    // A plug-in function with no plug-in answer of its side port is no function here either.
    if (!function || (!handler && !_sideFlashFunction(*function))) {
        // API errors travel in the JSON body with status 200, so a page has to look at the "error"
        // member and not at the HTTP status.
        context.reply.replace("error", new DWJsonString("Invalid function '" + name + "'."));
        sendJSONResponse(context.reply, 200, "OK");
        return false;
    }
    m_function = function;
    if (!function->description.empty())
        CLIOnlineManager::setUserActivity(m_services.globalData, function->description,
                                          m_services.clock);
    if (!_checkParameters(context.reply)) {
        sendJSONResponse(context.reply, 200, "OK");
        return false;
    }
    // Has to precede the checks below, which read the m_cid, m_referer and noCustomerDownload it
    // sets.
    _identifyCaller(*function, context);
    // False also covers a check that is not decided yet. In that case no error reply is written
    // here.
    if (!_refererMayCall(*function)) return false;
    // A plug-in function whose referer was accepted but which got no answer in that check ends
    // here, before the null handler could be called.
    if (!handler) {
        sendErrorResponse(*function, "Invalid function '" + name + "'.");
        return false;
    }
    if (!_callAllowed(*function, name, context)) return false;
    // Done once the call is allowed and before the handler, so the handler already finds the
    // agreement accepted.
    context.notifyDownloadManager = _acceptLegacyCustomerEula();

    (this->*handler)(context);

    // Runs after the handler, so a record the handler has just created is touched as well.
    _followUp(*function);
    // A handler may have built its own response or put it off. Sending a second time would place
    // another HTTP head in front of the first.
    if (context.replyNow && !m_responseReady)
        sendJSONResponse(context.reply, context.statusCode, context.reasonPhrase);
    return context.notifyDownloadManager;
}

void CLIAPIRequest::_identifyCaller(const ApiFunction& function, ApiCallContext& context) {
    m_cid = 0;
    m_requestedCid = 0;
    // For functions without this flag m_cid stays 0, even if the page sent a cid.
    if (function.authorizesCustomer) {
        const int32_t cid = getSingleIntValue(P::cid);
        if (cid > 0) m_cid = cid;
    }
    _resolveFileCustomer(function);
    // Evaluated after the file lookup, which resets m_cid to 0 when no record exists. A first
    // download of a URL therefore counts as one without a customer, even if a cid was sent.
    context.noCustomerDownload =
        m_cid == 0 && (&function == &F::downloadFile || &function == &F::serveFile);
    m_refererHeader = m_httpRequest.getHeader("Referer");
    m_referer = m_httpRequest.getHeader("Origin");
    // Browsers send the text "null" as Origin for pages without a usable origin. The Referer
    // header then stands in, as it does when Origin is absent.
    if (m_referer.empty() || m_referer == "null") m_referer = m_refererHeader;
}

bool CLIAPIRequest::_refererMayCall(const ApiFunction& function) {
    // With no customer there is no domain list to hold the referer against. Plug-in functions on
    // their side port still go on, because isAuthorizedReferer() is where they get their answer.
    if (m_cid <= 0 && !_sideFlashFunction(function)) return true;
    bool decided = true;
    const bool authorized = isAuthorizedReferer(function, decided);
    if (m_responseReady) return false;  // a plug-in function answered on its side port
    if (!authorized) {
        sendErrorResponse(function, "This referer domain is not authorized to use customerID " +
                                        std::to_string(m_cid) + ".");
        return false;
    }
    // Authorised but undecided still stops the call for now, without an error reply.
    return decided;
}

// Each check that fails writes its own error reply, and the first failure ends the chain. False
// without a reply means that a check has not reached its decision.
bool CLIAPIRequest::_callAllowed(const ApiFunction& function, const std::string& name,
                                 ApiCallContext& context) {
    bool decided = true;
    const bool useCustomerOrigin = DWEqualsI(getFirstValue(P::useCustomerOrigin), "true");
    // Tested before the domains, so a call that asks for a customer origin while the feature is
    // off fails without any domain lookup.
    if (useCustomerOrigin && !m_services.configuration->test(CLIConfig::CustomerOriginEnable)) {
        sendErrorResponse(function, "Using a customer origin is disabled.");
        return false;
    }
    // Also receives the context's customer origin settings, the kind of map
    // addCustomerOriginSettings() later searches by host.
    if (!validateUrlDomains(function, decided, context.noCustomerDownload, useCustomerOrigin,
                            context.customerOriginSettings)) {
        sendErrorResponse(function, "This domain is not authorized!");
        return false;
    }
    // The domain check may leave its decision open. The user and page checks wait until it is
    // made.
    if (!decided) return false;
    if (!userValid(function)) {
        sendErrorResponse(function, "This user is not allowed to call '" + name + "'.");
        return false;
    }
    if (!isAllowedCaller(function, decided)) {
        sendErrorResponse(function, "This page is not allowed to call '" + name + "'.");
        return false;
    }
    return decided;
}

bool CLIAPIRequest::_sideFlashFunction(const ApiFunction& function) const {
    const int proxyPort = static_cast<int>(m_services.globalData->calc64(CLIGlobalData::proxyPort));
    // Reads the parameter and not m_cid, because update() asks this before _identifyCaller() has
    // set m_cid.
    if (getSingleIntValue(P::cid) <= 0) return false;
    // The side ports are counted from the proxy port. With proxyPort 5000, the policy file and DW
    // key functions belong to port 5001 and flashAuthenticate to port 5002.
    return (m_localPort == proxyPort + 1 &&
            (&function == &F::flashGetPolicyFile || &function == &F::flashGetDWKey)) ||
           (m_localPort == proxyPort + 2 && &function == &F::flashAuthenticate);
}

void CLIAPIRequest::_followUp(const ApiFunction& function) {
    if (!m_services.fileCollection) return;
    const bool touch = function.touchesCacheTimestamp;
    const bool autoPause = function.schedulesAutoPause && m_services.brain;
    // Skips the lookups when neither step applies or the call named no URL.
    if ((!touch && !autoPause) || !hasValues(P::url)) return;
    for (const std::string& url : getValues(P::url)) {
        FilePtr file = m_services.fileCollection->getFile(FA::makeFileKey(m_cid, url));
        // A URL without a record, for instance after a delete, is passed over and the remaining
        // URLs are still handled.
        if (!file) continue;
        // _now() counts microseconds, while the timestamp is kept in seconds.
        if (touch) file->setInt64(FA::S_CACHE_TIMESTAMP, _now() / 1000000);
        if (autoPause) m_services.brain->scheduleAutoPause(file);
    }
}

void CLIAPIRequest::_installForCustCode() {
    CLIGlobalData& global = *m_services.globalData;
    // Held to the end of the method, so that testing for the code and storing it are one step for
    // others using this lock.
    DWAutoLock guard(global);
    // The first valid code wins: once one is stored, later requests cannot change it.
    if (!global.contains(CLIGlobalData::installCustCode)) {
        if (hasValues(P::installcustcode)) {
            const int32_t code = getSingleIntValue(P::installcustcode);
            // A code of 0 or less, or a repeated parameter, stores nothing and does not fall back
            // to the default either. A later request can still supply one.
            if (code > 0) global.setInt64(CLIGlobalData::installCustCode, code);
        } else {
            const int64_t code =
                m_services.configuration->calc64(CLIConfig::DefaultInstallationCustCode);
            if (code > 0)
                global.setInt64(CLIGlobalData::installCustCode, code);
            else
                DW_LOG_WARN(CH, "Default install customer code is " + std::to_string(code) +
                                    ", which looks invalid. Ignoring.");
        }
    }
    // Called for every request, whether or not a code was stored just now.
    CLIOnlineManager::queueInstallMessage(&global);
}

// Returns true when the call may go on. Otherwise the reply holds the error and the caller has to
// send it.
bool CLIAPIRequest::_checkParameters(DWJsonObject& reply) {
    std::vector<std::string> offenders;
    bool strict = false;
    for (const auto& entry : m_parameters) {
        const ApiParameter* parameter = ApiParameter::find(entry.first);
        // Unknown parameters are logged and ignored, so they cannot make a call fail.
        if (!parameter) {
            DW_LOG_TRACE(CH, "Received invalid parameter '" + entry.first + "'");
            continue;
        }
        // Paths, resume file names and attribute values are free text and may hold any byte.
        if (parameter->freeText) continue;
        for (const std::string& value : entry.second) {
            if (!hasControlByte(value)) continue;
            offenders.push_back(entry.first);
            // One strict parameter among the offenders is enough to refuse the call, even if the
            // others could be let through.
            for (const char* name : S_STRICT_PARAMETERS) strict = strict || entry.first == name;
            // One bad value settles the parameter, so its name appears only once in the message.
            break;
        }
    }
    if (offenders.empty()) return true;
    const std::string message = "Illegal characters found in the following parameter(s): " +
                                boost::algorithm::join(offenders, ", ");
    // Values that become URLs, headers or cookies of the agent's own requests are never let
    // through, whatever the configuration says.
    if (!strict && m_services.configuration->test(CLIConfig::AllowApiParamBadFormat)) {
        DW_LOG_WARN(CH, message);
        return true;
    }
    DW_LOG_WARN(CH, "Returning error.  " + message);
    reply.replace("error", new DWJsonString(message));
    return false;
}

void CLIAPIRequest::_resolveFileCustomer(const ApiFunction& function) {
    // Without a file collection the customer stays as the page gave it.
    if (m_cid == 0 || !function.resolvesFileCustomer || !m_services.fileCollection) return;
    // The exact key only: the collection's fall-back to CID 0 would lend the record a customer.
    const std::string key = FA::makeFileKey(m_cid, getFirstValue(P::url));
    FilePtr file = m_services.fileCollection->getFile(key);
    // getFile() may return a record stored under another key, so the key is compared before the
    // record's customer is used.
    if (file && file->getKey() == key) {
        m_cid = static_cast<int32_t>(file->calc64(FA::S_CID));
    } else {
        // No such record: the call goes on without a customer, and the number asked for is kept
        // aside. With cid 123 and an unknown URL, m_cid becomes 0 and m_requestedCid 123.
        m_requestedCid = m_cid;
        m_cid = 0;
    }
}

// Returns true only for the call that changes the flag, which makes update() start with a
// notification for the download manager.
bool CLIAPIRequest::_acceptLegacyCustomerEula() {
    if (m_cid != S_LEGACY_CID_1 && m_cid != S_LEGACY_CID_2) return false;
    CLIGlobalData& global = *m_services.globalData;
    {
        // Covers the test and the change together, so two calls cannot both accept. The block ends
        // before the message is posted, so this guard is not held during the post.
        DWAutoLock guard(global);
        if (global.test(CLIGlobalData::eulaAccepted)) return false;
        global.setBool(CLIGlobalData::eulaAccepted, true);
        global.getEulaVersionData("auto_accept_legacy_cid_" + std::to_string(m_cid));
    }
    DWData message("ADDALLFILES");
    message.setHeader("AddReason", "ACCEPT_EULA");
    postMessage(CLISharedData::S_DOWNLOAD_MANAGER_QUEUE, message);
    return true;
}

// ---- replies ----

void CLIAPIRequest::sendResponse(int statusCode, const std::string& reasonPhrase) {
    CLIConfig& config = *m_services.configuration;
    // Measured before the head is inserted into the same string, because Content-Length must count
    // the body alone.
    const size_t bodyLength = m_response.size();
    std::string head = config.getString(CLIConfig::httpversion) + " " + std::to_string(statusCode) +
                       " " + reasonPhrase + "\r\n";
    head += "Server: " + m_services.globalData->getString(CLIGlobalData::webServer) + "\r\n";
    std::string date;
    if (DWTime::getFormattedDateFromEpochTimeSec(date, _now() / 1000000)) {
        // One date serves all three headers, so the reply is already expired when it arrives and
        // is not reused from a cache.
        head += "Date: " + date + "\r\nLast-Modified: " + date + "\r\nExpires: " + date + "\r\n";
    } else {
        DW_LOG_WARN(CH, "Couldn't get current time in HTTP Date format; skipping date headers");
    }
    head +=
        "Connection: keep-alive\r\n"
        "Cache-Control: max-age=0, must-revalidate, no-store, no-cache\r\n"
        "Pragma: no-cache, no-store\r\n"
        "Content-Type: text/javascript; charset=utf-8\r\n"
        "X-Content-Type-Options: nosniff\r\n"
        "Content-Length: " +
        std::to_string(bodyLength) + "\r\n\r\n";
    // The head goes in front of the body already in m_response, so the body must be complete by
    // now and this may run only once per response.
    m_response.insert(0, head);
    DW_LOG_TRACE(CH, "Request: " + DWMaskRequestLineForLog(m_httpRequest.getStartLine()));
    DW_LOG_TRACE(CH, "Response: " + m_response);
    // Tells update() and the checks that the answer exists and no other may be built.
    m_responseReady = true;
}

void CLIAPIRequest::sendJSONResponse(DWJsonObject& reply, int statusCode,
                                     const std::string& reasonPhrase) {
    // The page's own id is echoed so that it can match the reply to its request.
    if (hasParameter(P::requestID))
        reply.replace("requestID", new DWJsonString(getFirstValue(P::requestID)));
    std::string prefix, suffix;
    if (hasParameter(P::wrapper)) {
        // Only a callback name may wrap the reply: anything else around it would let a page
        // make the reply mean something else (script, markup) when it is read back.
        static const std::regex S_CALLBACK("([A-Za-z_$][A-Za-z0-9_$.]*\\()\\*(\\)|\\);)");
        const std::string wrapper = getFirstValue(P::wrapper);
        std::smatch match;
        // A wrapper that fails either test is not used: the reply goes out as bare JSON, with
        // "error" set to the reason.
        if (wrapper.find('*') == std::string::npos) {
            reply.replace("error", new DWJsonString("Wrapper argument needs one * entry."));
        } else if (!std::regex_match(wrapper, match, S_CALLBACK)) {
            reply.replace("error",
                          new DWJsonString("Wrapper argument must be a callback name, \"(*)\"."));
        } else {
            prefix = "/**/" + match[1].str();
            suffix = match[2].str();
        }
    }
    m_response += prefix;
    reply.serializeTo(m_response, -1);
    m_response += suffix;
    sendResponse(statusCode, reasonPhrase);
}

void CLIAPIRequest::sendJSONErrorResponse(const std::string& message) {
    DW_LOG_INFO(CH, "API error : " + message);
    DWJsonObject reply;
    reply.replace("error", new DWJsonString(message));
    sendJSONResponse(reply, 200, "OK");
}

void CLIAPIRequest::sendErrorResponse(const ApiFunction& function, const std::string& message) {
    // Callers of serveFile expect a file and not JSON, so their errors go out as a plain HTTP bad
    // request.
    if (&function != &F::serveFile) {
        sendJSONErrorResponse(message);
        return;
    }
    // The bad request reply is a complete HTTP response, so nothing collected earlier may stay in
    // front of it.
    m_response.clear();
    DWNetHttpBadRequestResponse(message, m_response,
                                m_services.globalData->getString(CLIGlobalData::webServer));
    m_responseReady = true;
}

// ---- shared by the handlers ----

CLIAPIRequest::FilePtr CLIAPIRequest::addFile(int32_t cid, const std::string& url,
                                              const std::string& originUrl, int32_t targetSpeed,
                                              bool originOnly, bool sequential,
                                              int64_t cidUpgradedFrom) {
    CLIFileCollection* files = m_services.fileCollection;
    // Null comes back when there is no collection, when it refuses the file, or when the new
    // record cannot be found again.
    if (!files ||
        !files->addFile(originUrl, url, cid, targetSpeed, originOnly, sequential, cidUpgradedFrom))
        return FilePtr();
    // The collection's addFile() gives only success or failure, so the record is fetched by the
    // key made from the same customer and URL.
    FilePtr file = files->getFile(FA::makeFileKey(cid, url));
    if (!file) DW_LOG_WARN(CH, "Could not retrieve just added file for URL '" + url + "'");
    if (file) m_recordAdded = true;
    return file;
}

const CLIValidDomains::CustomerOriginValidationResult* CLIAPIRequest::lookupCustomerOriginSettings(
    const std::string& url, const CustomerOriginSettings& settings) {
    std::string host;
    if (!DWNet::extractDomainFromUrl(url, host)) {
        DW_LOG_WARN(CH, "Could not extract domain from URL");
        return nullptr;
    }
    // Settings are stored per host, so every URL of one host shares them. Null is returned if the
    // URL has no host, the host has no entry or the entry is empty.
    auto found = settings.find(host);
    const std::string where = "URL '" + url + "', domain '" + host + "'";
    if (found == settings.end()) {
        DW_LOG_WARN(CH, "No settings for " + where);
        return nullptr;
    }
    if (!found->second) {
        DW_LOG_WARN(CH, "Settings are NULL for " + where);
        return nullptr;
    }
    DW_LOG_INFO(CH, "Found settings for " + where);
    // Points to the settings object itself and not to a copy, so it is valid only as long as that
    // object lives.
    return found->second;
}

void CLIAPIRequest::addCustomerOriginSettings(const FilePtr& file,
                                              const CustomerOriginSettings& settings) {
    if (!file) return;
    file->setBool(FA::S_USE_CUSTOMER_ORIGIN, true);
    file->setBool(FA::S_ORIGIN_ONLY, true);
    const std::string url = file->getString(FA::S_URL);
    const auto* found = lookupCustomerOriginSettings(url, settings);
    // Both are filled on either path below, from the host's settings or from the configured
    // defaults.
    int64_t blockSize = 0, maxConnections = 0;
    if (found) {
        blockSize = found->hashBlockSize;
        maxConnections = found->maxConnections;
        file->setBool(FA::S_ENABLE_OPEN_FILE, found->useOpenFile);
        file->setBool(FA::S_ENABLE_CUSTOM_DELETE, found->useCustomDelete);
        std::string host;
        // The resource is optional: without a store, a name or a host the file simply gets no
        // resource key.
        if (m_services.supportResources && !found->supportResourceName.empty() &&
            DWNet::extractDomainFromUrl(url, host)) {
            // The host is part of the key, so equal names on two hosts stay apart:
            // "dl.example.com" and "logo" give "dl.example.com:logo".
            const std::string key = host + ":" + found->supportResourceName;
            auto resource = m_services.supportResources->getOrCreate(key);
            if (resource) {
                resource->setString(DWSupportResource::S_DOMAIN_NAME, host);
                resource->setString(DWSupportResource::S_RESOURCE_NAME, found->supportResourceName);
                resource->setString(DWSupportResource::S_RESOURCE_URL, found->supportResourceUrl);
                resource->setInt64(DWSupportResource::S_LAST_MODIFIED_TIME, _now() / 1000000);
                // Set only once the resource exists, so that the file does not refer to an entry
                // that could not be created.
                file->setString(FA::S_SUPPORT_RESOURCE_KEY, key);
            }
        }
    } else {
        DW_LOG_WARN(CH, "Expected settings for URL '" + url +
                            "' but none found, so adding default settings");
        blockSize = m_services.configuration->calc64(CLIConfig::CustomerOriginDefaultHashBlockSize);
        maxConnections =
            m_services.configuration->calc64(CLIConfig::CustomerOriginDefaultMaxConnections);
    }
    file->setInt64(FA::S_HASH_BLOCK_SIZE, blockSize);
    file->setInt64(FA::S_MAX_HTTP_SOURCES, maxConnections);
    // Set with defaults too, so a file whose host has no entry also counts as having its settings.
    file->setBool(FA::S_GOT_SETTINGS, true);
}

bool CLIAPIRequest::isEdgeOnly(const std::string& cidText) {
    const bool edgeOnly =
        m_services.globalData->getCustomerBool(DWStringToInt64(cidText), "edgeOnly");
    if (edgeOnly) DW_LOG_INFO(CH, "Customer " + cidText + " currently has edge-only activated");
    return edgeOnly;
}

std::string CLIAPIRequest::megaAddress() {
    return m_services.globalData->getString(CLIGlobalData::megaAddress);
}

std::string CLIAPIRequest::externalIpAddress() {
    return m_services.globalData->getString(CLIGlobalData::externalIpAddress);
}

std::string CLIAPIRequest::cnIpAddress() {
    return m_services.globalData->getString(CLIGlobalData::cnIpAddress);
}

void CLIAPIRequest::runPeriodicTasksDone(bool success, int64_t startTime) {
    // Only a run that began at or after the request answers it. For a request made at 100, a run
    // started at 90 is ignored and one started at 100 counts. A request time of 0 or less means
    // nobody is waiting.
    if (m_periodicTasksRequestTime <= 0 || startTime < m_periodicTasksRequestTime) return;
    m_periodicTasksSuccess = success;
    m_periodicTasksDone = true;
    DW_LOG_TRACE(CH, std::string("Marking runPeriodicTasks as done: ") +
                         (success ? "true" : "false") + "; " +
                         std::to_string(m_periodicTasksRequestTime) +
                         " <= " + std::to_string(startTime));
}

std::string CLIAPIRequest::makeChallengeToken() {
    unsigned char bytes[32];
    // RAND_bytes() returns 1 on success only. On failure the buffer must not be used, so the
    // caller gets an empty string and has to treat it as no token.
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        DW_LOG_WARN(CH, "The random generator failed; no challenge token");
        return std::string();
    }
    return DWToBase64(bytes, sizeof bytes);
}

bool CLIAPIRequest::isKnownDownloaderAgent() const {
    const std::string agent = m_httpRequest.getHeader("User-Agent");
    // This marker counts whatever the configuration lists. The configured names are likewise
    // matched anywhere in the agent text, ignoring case.
    if (DWContainsI(agent, "(null)")) return true;
    std::vector<std::string> tokens;
    DWSplitList(tokens, m_services.configuration->getString(CLIConfig::KnownDownloaderAgents), ",",
                false, true);
    for (const std::string& token : tokens)
        if (DWContainsI(agent, token)) return true;
    return false;
}

bool CLIAPIRequest::hasLocalKey() const {
    const std::string& key = m_services.localKey;
    // An unset key matches nothing; otherwise an empty header would compare equal to it.
    if (key.empty() || !m_httpRequest.hasHeader(S_LOCAL_KEY_HEADER)) return false;
    const std::string given = m_httpRequest.getHeader(S_LOCAL_KEY_HEADER);
    // The lengths are compared first because CRYPTO_memcmp() reads key.size() bytes from both
    // buffers. Its running time does not depend on where they differ, so it tells nothing about
    // how much of a guess was right.
    return given.size() == key.size() && CRYPTO_memcmp(given.data(), key.data(), key.size()) == 0;
}

void CLIAPIRequest::postMessage(const std::string& queue, const DWData& message) {
    // Without shared data the message is dropped silently, and the caller does not learn of it.
    if (m_services.sharedData) m_services.sharedData->queuePushBack(queue, message.serialize());
}
