// The configuration host's answer to the upgrade check, and the installer's answer after it, are
// outside input: the response read, the client.ini text check and parse, the version compare
// and the body's Content-MD5 check never crash; versions read back the same once written, and
// no version is both greater and smaller than another.
//
// Input: the bytes of one HTTP response, as the upgrade check reads them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "CLIConfig.h"
#include "CLIGlobalData.h"
#include "CLIUpgrader.h"
#include "DWHttpResponse.h"
#include "DWLog.h"
#include "DWStrUtils.h"

using CliLib::Upgrader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = DWLog::s_channelConfig.setFilterFromString("*,FATAL+");
    (void)quiet;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    DWHttpResponse response;
    size_t consumed = 0;
    if (!response.read(bytes, consumed, false) || consumed > size) return 0;
    if (!response.isComplete()) response.forceCompletionDueToClosedConnection();
    Upgrader::verifyBodyIntegrity(response);
    std::string body = response.getBody();
    DWTrimLeft(body);
    if (body.empty() || !CLIConfig::isValidFileContents(body)) return 0;
    CLIConfig downloaded(body, false);
    const std::string binId = downloaded.getString(CLIConfig::ClientBinId);
    const std::string installerUrl = downloaded.getString(CLIConfig::InstallerUrl);
    const Upgrader::Version next =
        Upgrader::parseVersion(downloaded.getString(CLIConfig::ComponentVersion));
    const Upgrader::Version current = Upgrader::parseVersion("3.1.2.4");
    const std::string written = Upgrader::versionToString(next);
    if (Upgrader::versionToString(Upgrader::parseVersion(written)) != written) abort();
    if (Upgrader::isVersionGreater(current, next) && Upgrader::isVersionGreater(next, current))
        abort();
    if (Upgrader::isSameVersion(current, next) &&
        (Upgrader::isVersionGreater(current, next) || Upgrader::isVersionGreater(next, current)))
        abort();
    // The limits are the running client's, the URL the answer's.
    static CLIConfig local("", false);
    static CLIGlobalData global(local);
    global.checkInstallationsLimit(installerUrl,
                                   local.calc64(CLIConfig::InstallerAttemptMaxAgeSec) * 1000000,
                                   local.calc64(CLIConfig::MaxRecentInstallationAttempts));
    (void)binId;
    return 0;
}
