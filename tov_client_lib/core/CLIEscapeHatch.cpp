/*
 * Gives the library one registered object through which it asks the embedding program for its
 * identity and folders, and builds version, staging key and User-Agent texts from the answers. The
 * constructor registers the object, and the static helpers that need it go through getInstance(),
 * so it must exist before they are called. Reading client.ini and splitting a URL work without it.
 */
#include "CLIEscapeHatch.h"

#include <cstdio>
#include <mutex>

#include <boost/regex.hpp>

#include "CLIConfig.h"
#include "CLIConstants.h"
#include "DW.h"
#include "DWFile.h"
#include "DW_Win32.h"

namespace CliLib {

// A constant initialiser is applied before any constructor runs, so it cannot wipe out an instance
// registered during static initialisation.
EscapeHatch* EscapeHatch::s_instance = nullptr;

const std::string EscapeHatch::S_CUSTOM_VERSION_FILE = "custom-version.txt";
const std::string EscapeHatch::S_INVALID_STAGING_KEY_PATTERN = "[^\\w.]";

EscapeHatch::EscapeHatch() {
    s_instance = this;
}

EscapeHatch::~EscapeHatch() {
    // An older instance that is destroyed leaves a newer one registered; destroying the newer one
    // does not bring the older one back.
    if (s_instance == this) s_instance = nullptr;
}

EscapeHatch& EscapeHatch::getInstance() {
    DW_ASSERT(DWLogCh::CLI_ESCAPE_HATCH, s_instance);
    return *s_instance;
}

std::string EscapeHatch::getInstallPath() {
    return getInstance().getClientPath(true);
}

bool EscapeHatch::getClientIni(std::string& text) {
    const std::string& name = CLIConstants::S_CLIENT_INI;
    if (!DWFileLoad(text, name)) {
        text.clear();
        return false;
    }
    const std::string debugName = name + CLIConstants::S_DEBUG_SUFFIX;
    std::string overlay;
    if (DWFileLoad(overlay, debugName)) {
        noteLocalOverlay(overlay);
        // Without the line feed, a last line "a=1" with no line end would merge with an overlay's
        // "b=2" into "a=1b=2".
        text += "\n";
        text += overlay;
    }
    return true;
}

void EscapeHatch::noteLocalOverlay(const std::string& overlay) {
    static std::mutex lock;
    static std::string noted;
    // Tells "nothing noted yet" from a noted empty overlay, so that an empty one is logged too.
    static bool any = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        // Only the latest content is remembered: overlays A, A, B, A give three log lines. The
        // lock is released before logging.
        if (any && overlay == noted) return;
        noted = overlay;
        any = true;
    }
    DW_LOG_INFO(DWLogCh::KEY_EVENTS, "Using local [" + CLIConstants::S_CLIENT_INI +
                                         "] settings from [" + CLIConstants::S_CLIENT_INI +
                                         CLIConstants::S_DEBUG_SUFFIX + "].");
}

std::string EscapeHatch::getVersionStringFromIni(const std::string& iniText,
                                                 const std::string& tag) {
    return composeVersionString(CLIConfig::getStringFromText(iniText, CLIConfig::ClientBinId),
                                CLIConfig::getStringFromText(iniText, CLIConfig::ComponentVersion),
                                CLIConfig::getStringFromText(iniText, CLIConfig::DeployId),
                                CLIConfig::getStringFromText(iniText, CLIConfig::ClientIniKey),
                                true, tag);
}

std::string EscapeHatch::composeVersionString(const std::string& binId,
                                              const std::string& componentVersion,
                                              const std::string& deployId,
                                              const std::string& clientIniKey, bool appendBuiltIn,
                                              const std::string& tag) {
    EscapeHatch& hatch = getInstance();
    const std::string builtInBinId = hatch.getBinId();
    const std::string builtInVersion = hatch.getComponentVersion();
    std::string text;
    // Both ids are needed to name a deployment. With built-in 7 and 1.2, tag "x", binId 7, no
    // componentVersion and deployId 42, the text is "win_x_7_1.2-42"; the suffix "(7_1.2)" follows
    // because the empty componentVersion itself is compared, not its fallback.
    if (!binId.empty() && !deployId.empty()) {
        const std::string& version = componentVersion.empty() ? builtInVersion : componentVersion;
        text = CLIConstants::S_PLATFORM + "_" + tag + (tag.empty() ? "" : "_") + binId + "_" +
               version + "-" + deployId;
        if (!appendBuiltIn || (binId == builtInBinId && componentVersion == builtInVersion))
            return text;
    } else {
        text = clientIniKey;
        if (!appendBuiltIn) return text;
    }
    return text + "(" + builtInBinId + "_" + builtInVersion + ")";
}

std::string EscapeHatch::makeLogPrefix(const std::string& version) {
    return "V" + version + ":";
}

// Reads the file afresh on each call, so a changed key takes effect without a restart. The "e" in
// the open mode keeps the descriptor from being inherited by programs started meanwhile.
std::string EscapeHatch::getStagingKey() {
    const std::string path = getInstallPath() + "/" + S_CUSTOM_VERSION_FILE;
    // Read with each version text: a missing file, the usual case, is no news to log.
    FILE* file = std::fopen(path.c_str(), "rbe");
    if (file == nullptr) return std::string();
    // Room for the 100 characters that "%100s" may store plus the terminating null; the two
    // numbers must change together.
    char word[101] = {0};
    const int read = std::fscanf(file, "%100s", word);
    std::fclose(file);
    // An empty or all-blank file yields no word and counts as having no key.
    if (read != 1) return std::string();
    const std::string key(word);
    static const boost::regex invalid(S_INVALID_STAGING_KEY_PATTERN);
    // One bad character rejects the whole word: "beta_2.1" passes, "beta-2" does not.
    if (!key.empty() && boost::regex_search(key, invalid)) {
        DW_LOG_WARN(DWLogCh::CLI_ESCAPE_HATCH,
                    "Staging key [" + key + "] from file [" + S_CUSTOM_VERSION_FILE +
                        "] contains invalid characters (matches regex /" +
                        S_INVALID_STAGING_KEY_PATTERN + "/).  Ignoring.");
        return std::string();
    }
    return key;
}

// The scheme must be in lower case. On false, host, path and tail are untouched, but isTls may
// already be set.
bool EscapeHatch::splitUrl(const std::string& url, bool& isTls, std::string& host,
                           std::string& path, std::string& tail) {
    size_t hostStart = 0;
    if (url.compare(0, 8, "https://") == 0) {
        isTls = true;
        hostStart = 8;
    } else if (url.compare(0, 7, "http://") == 0) {
        isTls = false;
        hostStart = 7;
    } else {
        return false;
    }
    const size_t slash = url.find('/', hostStart);
    // Searched over the whole URL, query included: a path "/cfg?key=abc" gives the tail "abc", and
    // a URL ending in "/" gives an empty tail.
    const size_t last = url.find_last_of("/=");
    if (slash == std::string::npos || last == std::string::npos) return false;
    host = url.substr(hostStart, slash - hostStart);
    path = url.substr(slash);
    tail = url.substr(last + 1);
    return true;
}

std::string buildUserAgent(const std::string& component) {
    bool isWow64 = false;
    std::string osType;
    std::string osVersion;
    // All three arguments are filled in, but only osType goes into the text.
    DWGetOSInfo(isWow64, osType, osVersion);
    return CLIConstants::S_PRODUCT_NAME + " (" + component + ";" + CLIConstants::S_PLATFORM + ";" +
           EscapeHatch::getInstance().getComponentVersion() + ";" + osType + ")";
}

}  // namespace CliLib
