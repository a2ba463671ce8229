// The functions about the agent as a whole: its attributes and versions, the user's settings,
// the system CPU load, a housekeeping run on demand, the legacy rollback, the uninstall notice,
// ping, and the maintenance requests authorized by the installation's GUID.
#include <cctype>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "CLIAPIRequest.h"
#include "CLIBrain.h"
#include "CLIConfig.h"
#include "CLIEscapeHatch.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIOnlineManager.h"
#include "CLISharedData.h"
#include "CLIUpgrader.h"
#include "DW.h"
#include "DWControlPlaneProtocol.h"
#include "DWData.h"
#include "DWFile.h"
#include "DWMegaUtils.h"
#include "DWStrUtils.h"
#include "DW_Win32.h"

namespace {

// Answers the API calls that concern the agent itself instead of one download. The handlers fill
// the reply, and where needed the status, in the ApiCallContext they are given, and hand slower
// work to other threads by posting messages to their queues. Shared state lives in the global
// data, which is locked where several values have to belong together. runPeriodicTasks is the one
// handler called repeatedly for a single request, and control guards reportConnectivity with a
// switch and the GUID.
const auto& CH = DWLogCh::CLI_API_REQUEST;

// Least gap between two housekeeping runs, counted across requests because the time of the last
// run is kept in the global data.
constexpr int64_t S_PERIODIC_TASKS_THROTTLE_USEC = 2000000;
constexpr int64_t S_MAX_CLIENT_BIN_ID = 268435455;
const char* const S_DIAGNOSTIC_REPORT_FILE = "diagnostic_report.txt";

// The configured build number; anything but plain decimal digits within range reads as 0. An
// unset key is no fault and is not logged.
int64_t clientBinIdVersion(const std::string& text) {
    // "1234" gives 1234; "12a" and "268435456" give 0 with a warning; an empty text gives 0
    // silently.
    if (text.empty()) return 0;
    bool digits = true;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) digits = false;
    const int64_t value = DWStringToInt64(text);
    // The length limit rejects long digit strings whose converted value can't be relied on,
    // whatever the conversion made of them. Ten characters leave room for one leading zero before
    // the largest valid number.
    if (digits && text.size() <= 10 && value >= 0 && value <= S_MAX_CLIENT_BIN_ID) return value;
    DW_LOG_WARN(CH, "Invalid ClientBinId [" + text + "]; converted to out-of-range integer " +
                        DWInt64ToString(value) + "; assuming 0");
    return 0;
}

// Null in "result" is how these calls report success. The casts give both branches of the
// conditional one common pointer type, without which it would not compile.
DWJsonData* nullOrText(const std::string& error) {
    return error.empty() ? static_cast<DWJsonData*>(new DWJsonNull())
                         : static_cast<DWJsonData*>(new DWJsonString(error));
}

}  // namespace

void CLIAPIRequest::getClientAttributes(ApiCallContext& context) {
    CLIGlobalData& global = *m_services.globalData;
    CliLib::EscapeHatch& hatch = CliLib::EscapeHatch::getInstance();
    DWJsonObject& reply = context.reply;
    // Held to the end so that all values in the reply describe the same moment.
    DWAutoLock guard(global);
    reply.replace("acceptedeula", new DWJsonBool(global.test(CLIGlobalData::eulaAccepted)));
    // Offline only because the machine is busy still counts as online for a page.
    const bool online = global.test(CLIGlobalData::connectedToCn) ||
                        global.calc64(CLIGlobalData::offlineReasons) == 1;
    reply.replace("isonline", new DWJsonBool(online));
    // The counters go out as doubles, which hold whole numbers exactly up to 2^53.
    reply.replace(
        "sharerate",
        new DWJsonNumber(static_cast<double>(global.calc64(CLIGlobalData::sendCurrentBytesSec))));
    reply.replace(
        "downloadrate",
        new DWJsonNumber(static_cast<double>(global.calc64(CLIGlobalData::recvCurrentBytesSec))));
    const int64_t version =
        clientBinIdVersion(m_services.configuration->getString(CLIConfig::ClientBinId));
    reply.replace("version", new DWJsonNumber(static_cast<double>(version)));
    reply.replace("executableversion", new DWJsonString(hatch.getComponentVersion()));
    reply.replace("configurationversion",
                  new DWJsonString(
                      CLIOnlineManager::getConfigurationVersion(*m_services.configuration, false)));
    reply.replace("runningexecutable", new DWJsonString(hatch.getClientPath(false)));
    reply.replace("runningclientbinid", new DWJsonString(hatch.getBinId()));
    // The control panel may have changed user.dat since the last look.
    global.updateUserSettings();
    reply.replace("uploadspauseduntil", new DWJsonNumber(static_cast<double>(global.calc64(
                                            CLIGlobalData::userSettingUploadsPausedUntilTime))));
    reply.replace(
        "peeruploadratio",
        new DWJsonNumber(static_cast<double>(global.calc64(CLIGlobalData::userSettingPeerRatio))));
    reply.replace("uninstallMsgSent",
                  new DWJsonBool(global.test(CLIGlobalData::uninstallMessageSent)));
}

void CLIAPIRequest::updateUserSettings(ApiCallContext& context) {
    CLIGlobalData& global = *m_services.globalData;
    // Set before the load, so the download manager is to be notified even when the settings file
    // cannot be read.
    context.notifyDownloadManager = true;
    DWAutoLock guard(global);
    if (!global.updateUserSettings()) {
        context.reply.replace("result", new DWJsonString("Unable to load user settings file"));
        return;
    }
    // Paused uploads: the download engine stops offering files and the control node learns that
    // this agent no longer serves any.
    if (global.test(CLIGlobalData::eulaAccepted) &&
        global.checkIfUploadsPausedPerUserSetting() != 0) {
        postMessage(CLISharedData::S_DOWNLOAD_MANAGER_QUEUE, DWData("REMOVEALLFILES"));
        // Recorded under the same lock as the check of the pause, so whoever takes this lock sees
        // the flag together with the settings that led to it.
        global.setBool(CLIGlobalData::allFilesRemoved, true);
        DWData update(DWControlPlaneProtocol::startLineOf(
            DWControlPlaneProtocol::CliCnConfigUpdate::S_METHOD));
        update.setHeader("UploadStatus", "0");
        postMessage(CLISharedData::S_ONLINE_MANAGER_QUEUE, update);
    }
    context.reply.replace("result", new DWJsonNull());
}

void CLIAPIRequest::getPerformanceAttributes(ApiCallContext& context) {
    // A cpu of -1 means "not known": the function is disabled, there is no brain, or the monitor
    // has no valid sample yet.
    double cpu = -1;
    if (!m_services.configuration->test(CLIConfig::DisableGetPerformanceAttributes) &&
        m_services.brain) {
        const double sample = m_services.brain->getSystemCpuMonitor().getCpuPercent();
        // Rounded up, so a load of 0.2 shows as 1 and only a true zero shows as 0. A negative
        // sample is left out and -1 stays.
        if (sample >= 0) cpu = std::ceil(sample);
    }
    context.reply.replace("cpu", new DWJsonNumber(cpu));
}

// Runs on every update() of the request until answered: the first run asks the housekeeping
// thread, later ones wait for its report (runPeriodicTasksDone). A waiting request keeps the
// throttle's clock at now, so that no second run starts while one is outstanding.
void CLIAPIRequest::runPeriodicTasks(ApiCallContext& context) {
    CLIGlobalData& global = *m_services.globalData;
    const int64_t now = _now();
    // The default is to keep the request open; only the throttled and the finished case set it
    // back to true.
    context.replyNow = false;
    // Zero marks a request that has not asked yet. The time stored below moves it to the waiting
    // state, so the housekeeping message is posted once per request.
    if (m_periodicTasksRequestTime == 0) {
        const int64_t last = global.calc64(CLIGlobalData::runPeriodicTaskThrottleLastRunTime);
        // A last run 1.5 s ago refuses the call at once with an error text; one exactly 2 s ago
        // lets it through. Zero means there has been no run yet.
        if (last != 0 && now - last < S_PERIODIC_TASKS_THROTTLE_USEC) {
            context.replyNow = true;
            context.reply.replace("result",
                                  new DWJsonString("Running of periodic tasks is throttled"));
            return;
        }
        global.setInt64(CLIGlobalData::runPeriodicTaskThrottleLastRunTime, now);
        m_periodicTasksRequestTime = now;
        postMessage(CLISharedData::S_BRAIN_QUEUE, DWData("RUN_PERIODIC_TASKS"));
        return;
    }
    // Comes before the test for the report, so the throttle also counts from the end of a run and
    // not just from its start. It holds others back only as long as this request is updated more
    // often than every 2 s.
    global.setInt64(CLIGlobalData::runPeriodicTaskThrottleLastRunTime, now);
    if (!m_periodicTasksDone) return;
    context.replyNow = true;
    // The report may also say that the run failed, so done and success are separate: done ends the
    // wait, success picks null or the error text.
    context.reply.replace(
        "result",
        nullOrText(m_periodicTasksSuccess ? "" : "Error while running periodic operations"));
}

void CLIAPIRequest::checkForLegacyRollback(ApiCallContext& context) {
    const bool ok = CliLib::Upgrader::checkForLegacyRollback();
    DW_LOG_TRACE(CH, "Called Upgrader::checkForLegacyRollback() - " + DWBoolToString(ok));
    context.reply.replace("result",
                          nullOrText(ok ? "" : "Error while checking for legacy rollback"));
}

// Only the removal of the single-user installation tells the control node; any other call (an
// upgrade's uninstall step, another kind) only records that the notice is not due.
void CLIAPIRequest::uninstall(ApiCallContext& context) {
    (void)context;
    // Only the presence of the parameter counts, whatever its value.
    const bool removing = hasParameter(ApiParameter::removing);
    const std::vector<std::string> types = getValues(ApiParameter::uninstalltype);
    // Exactly one type is accepted. A missing or repeated uninstalltype gives an empty text and is
    // handled like any other kind of uninstall, even if one of the values is "singleuser".
    const std::string type = types.size() == 1 ? types.front() : "";
    const bool singleUser = types.size() == 1 && type == "singleuser";
    DW_LOG_TRACE(CH, "uninstalltype [" + type + "]");
    DW_LOG_TRACE(CH, "uninstall: removing = " + DWBoolToString(removing) +
                         ", countableType = " + DWBoolToString(singleUser));
    CLIGlobalData& global = *m_services.globalData;
    if (!removing || !singleUser) {
        // Set although nothing was sent: getClientAttributes reports this flag, and true tells
        // whoever polls it that there is no notice to wait for.
        global.setBool(CLIGlobalData::uninstallMessageSent, true);
        return;
    }
    // Cleared before the notice is queued, so that a flag left true by an earlier call cannot pass
    // for the delivery of this one.
    global.setBool(CLIGlobalData::uninstallMessageSent, false);
    DWData message(
        DWControlPlaneProtocol::startLineOf(DWControlPlaneProtocol::CliCnUninstall::S_METHOD));
    // The name of the calling program is taken from its User-Agent header.
    message.setHeader("AppName", m_httpRequest.getHeader("User-Agent"));
    message.setHeader("Removed", "true");
    // Goes on the list of commands for the online state instead of straight to the online
    // manager's queue, already serialized to text.
    global.onlineOnlyCommandListPushBack(message.serialize());
    deleteAllResumeLinks();
}

// Collects the resume file names of all known downloads into one message; the GUI manager is the
// one to act on it. It needs a file collection, and the message goes out even when there are no
// downloads.
void CLIAPIRequest::deleteAllResumeLinks() {
    CLIFileCollection& files = *m_services.fileCollection;
    DWData message("DELETERESUMELINKS");
    // Works on a list of keys and looks each one up again, so a download that has gone in the
    // meantime yields null and is skipped.
    for (const std::string& key : files.getKeys()) {
        auto file = boost::dynamic_pointer_cast<CLIFileAttributes>(files.get(key));
        if (file)
            message.addHeader("resumeFileNames",
                              file->getString(DWFileAttributes::S_RESUME_FILENAME));
    }
    DW_LOG_INFO(CH, "Sending DELETERESUMELINKS message to GUIManager.");
    postMessage(CLISharedData::S_GUI_MANAGER_QUEUE, message);
}

// Old callers speak HTTP/1.0 without an API version; they are told that the agent listens only
// when a legacy installation answers for the machine.
void CLIAPIRequest::ping(ApiCallContext& context) {
    std::map<std::string, std::string> query;
    std::string version, method, path;
    DWParseHTTPMethodLine(m_httpRequest.getStartLine(), query, version, method, path);
    // Only the first three characters of the version are compared. HTTP/1.1 without an API version
    // gets its pong, and so does a start line that leaves the version empty.
    bool pong = hasParameter(ApiParameter::apiversion) || version.compare(0, 3, "1.0") != 0;
    if (!pong) {
        std::string legacyFolder;
        if (CLIGlobalData::getLegacyInstallPath(legacyFolder) && DWDirExists(legacyFolder)) {
            pong = true;
            std::string virtualized;
            // An existing legacy folder is enough for a pong. It is withdrawn only if the
            // virtualized folder exists as well and the legacy folder is found to belong to the
            // current user; if any of these steps fails, the pong stands. The order matters, since
            // the path has to be computed before it is tested.
            bool owned = false;
            if (DWComputeVirtualizedPath(legacyFolder, virtualized) && DWDirExists(virtualized) &&
                DWFileIsOwnedByCurrentUser(owned, legacyFolder))
                pong = !owned;
        }
    }
    // Written in both cases, so a refused caller gets "pong": false in the body along with the
    // 403.
    context.reply.replace("pong", new DWJsonBool(pong));
    if (!pong) {
        context.statusCode = 403;
        context.reasonPhrase = "FORBIDDEN";
        DW_LOG_INFO(CH, "Sending 403 for ping request");
    }
}

// Passes three gates in order: the configuration switch, the GUID, the function name. The switch
// answers 403 with no result, while the other two leave the status alone and put the reason in
// "result", so a client has to look at both.
void CLIAPIRequest::control(ApiCallContext& context) {
    if (m_services.configuration->test(CLIConfig::DisableControlFunctions)) {
        DW_LOG_INFO(CH, "DisableControlFunctions is set; sending 403 for control request");
        context.statusCode = 403;
        context.reasonPhrase = "FORBIDDEN";
        return;
    }
    const std::string guid = getSingleValue(ApiParameter::guid);
    if (guid.empty()) {
        DW_LOG_WARN(CH, "Control request without guid.");
        context.reply.replace("result", new DWJsonString("No guid."));
        return;
    }
    // The installation's GUID authorizes the call: it is never written to the log.
    if (guid != m_services.globalData->getGuid()) {
        DW_LOG_WARN(CH, "Control request guid '" + guid + "' does not match.");
        context.reply.replace("result", new DWJsonString("Invalid guid."));
        return;
    }
    const std::string controlFunction = getSingleValue(ApiParameter::controlfunction);
    // The only maintenance function known here; the name has to match exactly, including case.
    if (controlFunction != "reportconnectivity") {
        DW_LOG_WARN(CH, "Invalid control request '" + controlFunction + "'.");
        context.reply.replace("result", new DWJsonString("Invalid function."));
        return;
    }
    reportConnectivity(context);
}

void CLIAPIRequest::reportConnectivity(ApiCallContext& context) {
    CLIGlobalData& global = *m_services.globalData;
    // A second switch of its own, so reports can be turned off while other control requests stay
    // enabled.
    if (m_services.configuration->test(CLIConfig::DisableConnectivityReports)) {
        DW_LOG_INFO(CH, "DisableConnectivityReports is set; sending 403 for control request");
        context.statusCode = 403;
        context.reasonPhrase = "FORBIDDEN";
        return;
    }
    // Without an install folder the name is relative, so the report lands in the current directory
    // of the process.
    const std::string path = m_services.installFolder.empty()
                                 ? std::string(S_DIAGNOSTIC_REPORT_FILE)
                                 : m_services.installFolder + "/" + S_DIAGNOSTIC_REPORT_FILE;
    std::string report;
    {
        // The lock covers only the gathering of the text and ends with this block, so the file
        // access below does not hold up other threads.
        DWAutoLock guard(global);
        const std::string zuriAddress = megaAddress();
        // Read once, so the firewall line and the port line cannot contradict each other.
        const bool dwpOpen = global.test(CLIGlobalData::dwpOpen);
        report += "             CN Address: " + cnIpAddress() + "\n";
        report += "    External IP Address: " + externalIpAddress() + "\n";
        report += "           Zuri Address: " + zuriAddress + "\n";
        // The mapping period is listed only when there is an address. It is kept in microseconds
        // and the division drops the fraction: 45500000 is shown as 45 seconds.
        if (!zuriAddress.empty())
            report += "NAT safe mapping period: " +
                      DWInt64ToString(global.calc64(CLIGlobalData::natSafeKeepalivePeriodPeriod) /
                                      1000000) +
                      " second(s)\n";
        report += std::string("        Firewall Active: ") + (dwpOpen ? "no" : "yes") + "\n";
        if (dwpOpen)
            report += "               DWP Port: " +
                      DWInt64ToString(global.calc64(CLIGlobalData::dwpPort)) + "\n";
    }
    // Appends, so earlier reports in the file are kept. A failed write is only logged; the caller
    // still gets a null result.
    if (!DWFileAppend(path, report.data(), static_cast<int32_t>(report.size())))
        DW_LOG_WARN(CH, "Couldn't append the connectivity report to " + path);
    context.reply.replace("result", new DWJsonNull());
}
