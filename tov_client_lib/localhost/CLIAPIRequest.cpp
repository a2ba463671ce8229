#include "CLIAPIRequest.h"

#include <boost/algorithm/string/case_conv.hpp>

#include "CLIGlobalData.h"
#include "DW.h"
#include "DWNetReplies.h"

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

const char* const S_CROSS_DOMAIN_DTD = "http://www.adobe.com/xml/dtds/cross-domain-policy.dtd";

}  // namespace

CLIAPIRequest::ApiFunction::ApiFunction(const std::string& name, const std::string& description_,
                                        bool resolvesFile, bool authorizes, bool validatesDomains,
                                        bool checksUser, bool touchesCache,
                                        bool schedulesAutoPause_)
    : DWEnumerationWithLookup(name, functionMap()),
      description(description_),
      resolvesFileCustomer(resolvesFile),
      authorizesCustomer(authorizes),
      validatesUrlDomains(validatesDomains),
      checksCallerUser(checksUser),
      touchesCacheTimestamp(touchesCache),
      schedulesAutoPause(schedulesAutoPause_) {
    functionList().push_back(this);
}

bool CLIAPIRequest::ApiFunction::hasHandler() const {
    return this != &flashGetPolicyFile && this != &flashGetDWKey && this != &flashAuthenticate &&
           this != &crossDomain;
}

const CLIAPIRequest::ApiFunction* CLIAPIRequest::ApiFunction::find(const std::string& name) {
    auto found = functionMap().find(name);
    return found == functionMap().end() ? nullptr : static_cast<const ApiFunction*>(found->second);
}

const std::vector<const CLIAPIRequest::ApiFunction*>& CLIAPIRequest::ApiFunction::getValues() {
    return functionList();
}

using F = CLIAPIRequest::ApiFunction;
// clang-format off
const F F::flashGetPolicyFile("flashGetPolicyFile", "API Request to get flash policy file", 0, 1, 0, 1, 1, 1);
const F F::flashGetDWKey("flashGetDWKey", "API request to get DW key", 0, 1, 0, 1, 1, 1);
const F F::flashAuthenticate("flashAuthenticate", "API request to authenticate flash", 0, 1, 0, 1, 1, 1);
const F F::crossDomain("crossDomain", "API request to perform cross domain for flash", 0, 1, 0, 1, 1, 1);
const F F::downloadFile("downloadFile", "API request to download file", 1, 1, 1, 1, 1, 1);
const F F::serveFile("serveFile", "API request to serve file", 1, 1, 1, 1, 1, 1);
const F F::pauseFile("pauseFile", "API request to pause file", 1, 1, 0, 1, 1, 1);
const F F::openFile("openFile", "API request to open file", 1, 1, 0, 1, 1, 1);
const F F::deleteFile("deleteFile", "API request to delete file", 1, 1, 0, 1, 1, 1);
const F F::deleteFileEx("deleteFileEx", "API request to interactively delete file", 1, 1, 0, 1, 1, 1);
const F F::getFileAttributes("getFileAttributes", "API request to get a file's attributes", 1, 1, 0, 0, 0, 1);
const F F::setFileAttribute("setFileAttribute", "API request to set a file attribute", 1, 1, 0, 1, 0, 1);
const F F::getClientAttributes("getClientAttributes", "API request to get Client attributes", 0, 0, 0, 1, 1, 1);
const F F::updateUserSettings("updateUserSettings", "API request to update user settings", 0, 0, 0, 1, 1, 1);
const F F::promptEULA("promptEULA", "API request to prompt EULA", 0, 1, 0, 1, 1, 1);
const F F::promptEnableUploads("promptEnableUploads", "API request to prompt enable uploads", 0, 1, 0, 1, 1, 1);
const F F::getEulaSelectionStatus("getEulaSelectionStatus", "API request to get EULA selection status", 0, 1, 0, 1, 1, 1);
const F F::getEnableUploadsSelectionStatus("getEnableUploadsSelectionStatus", "API request to get enabled uploads selection status", 0, 1, 0, 1, 1, 1);
const F F::uninstall("uninstall", "API request to uninstall the Client", 0, 0, 0, 1, 1, 1);
const F F::ping("ping", "", 0, 0, 0, 0, 1, 1);
const F F::createUrlSet("createUrlSet", "API request to create a URL set", 0, 1, 0, 1, 1, 1);
const F F::getUrlSet("getUrlSet", "API request to get a URL set", 0, 1, 0, 1, 1, 1);
const F F::closeUrlSet("closeUrlSet", "API request to close a URL set", 0, 1, 0, 1, 1, 1);
const F F::getPerformanceAttributes("getPerformanceAttributes", "API request to get performance attributes", 0, 0, 0, 1, 1, 1);
const F F::runPeriodicTasks("runPeriodicTasks", "API request to run periodic tasks", 0, 1, 0, 1, 1, 1);
const F F::registerUrl("registerUrl", "API request to register a URL", 0, 1, 0, 1, 1, 1);
const F F::getPathSelectionStatus("getPathSelectionStatus", "API request to get path selection status", 0, 1, 0, 1, 1, 1);
const F F::checkForLegacyRollback("checkForLegacyRollback", "API request to check for legacy rollback", 0, 0, 0, 0, 1, 1);
const F F::control("control", "client control request", 0, 0, 0, 0, 1, 1);
// clang-format on

CLIAPIRequest::ApiParameter::ApiParameter(const std::string& name, bool freeText_)
    : DWEnumerationWithLookup(name, parameterMap()), freeText(freeText_) {
    parameterList().push_back(this);
}

const CLIAPIRequest::ApiParameter* CLIAPIRequest::ApiParameter::find(const std::string& name) {
    auto found = parameterMap().find(name);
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
    if (cid > 0) {
        std::vector<std::string> domains;
        globalData.getCustomerStringArray(cid, "authorizedDomains", domains);
        for (std::string domain : domains) {
            boost::algorithm::to_lower(domain);
            if (domain == "any") continue;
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

CLIAPIRequest::CLIAPIRequest(const Parameters& parameters, std::string& sendBuffer,
                             CLIGlobalData& globalData)
    : m_parameters(parameters), m_sendBuffer(sendBuffer), m_globalData(globalData) {
    const std::string cidText = _first(ApiParameter::cid);
    m_customerId = std::strtoll(cidText.c_str(), nullptr, 10);
}

std::string CLIAPIRequest::_first(const ApiParameter& parameter) const {
    auto found = m_parameters.find(parameter.toString());
    return found == m_parameters.end() || found->second.empty() ? "" : found->second.front();
}

bool CLIAPIRequest::update() {
    if (m_responseReady) return false;
    const std::string server = m_globalData.getString(CLIGlobalData::webServer);
    const std::string name = _first(ApiParameter::function);
    std::string reply;
    if (ApiFunction::find(name) == &ApiFunction::ping)
        DWNetHttpComposeResponse(server, {}, reply, "200 OK", "pong", "text/plain");
    else
        DWNetHttpBadRequestResponse("Unsupported API function: '" + name + "'.", reply, server);
    m_sendBuffer += reply;
    m_responseReady = true;
    return false;
}
