/*
 * Answers the client library's questions about this build (ids, version tag, paths) through
 * virtual overrides, and brings the client role up and down. start() reads client.ini before it
 * creates the log file, so that the size cap, line prefix and filter are in force when the banner
 * is logged. stop() logs its banner while the writers still exist and shuts the library down last.
 * The static helpers for log path, cap, ini settings and banner also serve InstanceManager, which
 * registers its own writer before it applies client.ini.
 */
#include "EscapeHatch.h"

#include <unistd.h>

#include "CLIConfig.h"
#include "CLIConstants.h"
#include "CLIUpgrader.h"
#include "DW.h"
#include "DWBreakpad.h"
#include "DWFile.h"
#include "DWHttpAuthentication.h"
#include "DWHttpAuthenticationNtlmWin.h"
#include "DWNetSSL.h"
#include "DWStrUtils.h"
#include "DWTime.h"
#include "DW_Win32.h"

namespace Cli {

namespace {

// Built during static initialisation, so the client library finds it before the entry runs.
EscapeHatch s_escapeHatch;

bool ntlmStaticInit() {
    return DWHttpAuthenticationNtlmWin::staticInit();
}

// No NTLM object is left at this point; the package itself holds nothing to release.
void ntlmStaticShutdown() {
    // stop() calls this while the availability flag is set; clearing the flag together with the
    // pointers keeps it from announcing a package that is gone.
    DWHttpAuthenticationNtlmWin::s_securityFunctions = nullptr;
    DWHttpAuthenticationNtlmWin::s_securityLibrary = nullptr;
    DWHttpAuthentication::s_ntlmAvailable = false;
}

}  // namespace

void EscapeHatch::getConfigUrl(CLIConfig& configuration, std::string& url,
                               std::string& stagingKey) {
    url = CliLib::Upgrader::getConfigUrl(configuration, stagingKey);
}

std::string EscapeHatch::getBinId() {
    return CLIConstants::S_BIN_ID;
}

std::string EscapeHatch::getComponentVersion() {
    return CLIConstants::S_COMPONENT_VERSION;
}

const std::string& EscapeHatch::getVersionTag() {
    // Static because the caller receives a reference, which must outlive the call.
    static const std::string tag;
    return tag;
}

std::string EscapeHatch::getClientPath(bool directory) {
    return directory ? DWGetDataFolder() : CLIConstants::S_CLIENT_EXECUTABLE_FILE;
}

bool EscapeHatch::launchInUserSession() {
    return false;
}

std::string EscapeHatch::logFilePath(const std::string& role) {
    // A role name goes in front with a dot, so "daemon1" gives "daemon1.debug.log" and roles
    // running side by side write to separate files.
    const std::string name =
        role.empty() ? CLIConstants::S_DEBUG_LOG : role + "." + CLIConstants::S_DEBUG_LOG;
    return std::string(DWLog::LOG_FOLDER) + "/" + name;
}

void EscapeHatch::applyLogFileCap(const std::string& iniText) {
    const std::shared_ptr<DWLog::FileWriter> writer = DWLog::getFileWriter();
    // Without a registered file writer the cap is dropped silently, so register the writer first.
    if (!writer) return;
    const int64_t cap = CLIConfig(iniText, false).calc64(CLIConfig::MaxLogFileSize);
    // A negative setting becomes 0; cast directly, -1 would turn into 18446744073709551615.
    writer->setMaxSize(cap > 0 ? static_cast<uint64_t>(cap) : 0);
}

void EscapeHatch::applyClientIni(const std::string& tag, std::string& iniText) {
    // iniText is filled here for the caller too: InstanceManager::init() takes the build time from
    // it afterwards.
    getClientIni(iniText);
    applyLogFileCap(iniText);
    const std::string version = getVersionStringFromIni(iniText, tag);
    DWLog::setWriterPrefix(makeLogPrefix(version));
    DWLog::s_channelConfig.setFilterFromString(
        CLIConfig::getStringFromText(iniText, CLIConfig::LogFilterString));
}

std::string EscapeHatch::banner(const std::string& opening, bool withBinId,
                                const std::string* buildTime) {
    // Asks the registered instance through its virtual methods, so the banner shows the same
    // identity that the library gets.
    CliLib::EscapeHatch& hatch = getInstance();
    std::string text = opening + DWIntToString(static_cast<int32_t>(getpid())) + ".  " +
                       CliLib::buildUserAgent(hatch.getBinId()) + ": " + "Client binary name: [" +
                       hatch.getClientPath(false) + "] in [" + getInstallPath() +
                       "].  Built-in component version: [" + hatch.getComponentVersion() + "].";
    if (withBinId) text += "  Built-in BinId: [" + hatch.getBinId() + "].";
    if (buildTime != nullptr) text += "  client.ini contains: Build time [" + *buildTime + "].";
    return text;
}

void EscapeHatch::start() {
    DWInit(CLIConstants::S_MAKER_NAME_LOWER);
    DWNetSslInit();
    std::string iniText;
    getClientIni(iniText);
    const std::string version = getVersionStringFromIni(iniText, getInstance().getVersionTag());
    // Both folders are made before the writer, whose file lies in the first one.
    DWDirCreateRecursive(DWLog::LOG_FOLDER);
    DWDirCreateRecursive(DWLog::getDumpDirectory());
    DWLog::registerWriter(new DWLog::FileWriter(logFilePath("")));
    applyLogFileCap(iniText);
    DWLog::setWriterPrefix(makeLogPrefix(version));
    DWLog::s_channelConfig.setFilterFromString(
        CLIConfig::getStringFromText(iniText, CLIConfig::LogFilterString));
    DWTime::hiResTimer().logInfo();
    if (DWLog::isEnabled(DWLogCh::KEY_EVENTS, DWLog::INFO)) {
        const std::string buildTime =
            CLIConfig::getStringFromText(iniText, CLIConfig::BuildTimeString);
        DW_LOG_INFO(DWLogCh::KEY_EVENTS, banner("Starting up pid: ", true, &buildTime));
    }
    DWHttpAuthentication::s_ntlmAvailable = ntlmStaticInit();
}

void EscapeHatch::stop() {
    DWBreakpad::breakpadUninstall();
    // Must come before the writers are removed below, or the line would reach no log.
    if (DWLog::isEnabled(DWLogCh::KEY_EVENTS, DWLog::INFO))
        DW_LOG_INFO(DWLogCh::KEY_EVENTS, banner("Stopping pid: ", true, nullptr));
    if (DWHttpAuthentication::s_ntlmAvailable) ntlmStaticShutdown();
    if (std::shared_ptr<DWLog::FileWriter> writer = DWLog::getFileWriter()) writer->reopen();
    DWLog::unregisterAllWriters();
    DWShutdown();
}

}  // namespace Cli
