// The escape hatch: the one way the client library reaches what depends on the program that
// embeds it (built-in identity, install folder, program name, configuration address), plus the
// identity texts built from it: the version text of the log line prefix, the staging key and the
// User-Agent.
#pragma once

#include <string>

class CLIConfig;

namespace CliLib {

class EscapeHatch {
public:
    // Every instance makes itself the process-wide one; the program's own is built during static
    // initialisation, before the entry runs.
    EscapeHatch();
    // Clears the process-wide pointer.
    virtual ~EscapeHatch();
    EscapeHatch(const EscapeHatch&) = delete;
    EscapeHatch& operator=(const EscapeHatch&) = delete;

    // The configuration page of the configuration host client.ini names (empty: none) and the
    // staging key.
    virtual void getConfigUrl(CLIConfig& configuration, std::string& url,
                              std::string& stagingKey) = 0;
    virtual std::string getBinId() = 0;
    virtual std::string getComponentVersion() = 0;
    virtual const std::string& getVersionTag() = 0;
    // directory true: the install folder; false: the program's file name.
    virtual std::string getClientPath(bool directory) = 0;
    // True: helper programs start in the logged-on user's session.
    virtual bool launchInUserSession() = 0;

    // The instance; a missing one is a broken invariant and aborts.
    static EscapeHatch& getInstance();
    static std::string getInstallPath();

    // client.ini of the working directory, with client.ini.debug appended after a line feed when
    // it can be read too. False (text empty) when client.ini cannot be read.
    static bool getClientIni(std::string& text);
    // Logs that client.ini takes settings from client.ini.debug, once for each content of the
    // overlay: the configuration is read again and again, and the line told nothing new.
    static void noteLocalOverlay(const std::string& overlay);
    static std::string getVersionStringFromIni(const std::string& iniText, const std::string& tag);
    // "win_<tag>_<binId>_<version>-<deployId>" when the file names a deployment, else the
    // clientIniKey; with appendBuiltIn the built-in "(<binId>_<version>)" follows unless the file
    // describes exactly the running build.
    static std::string composeVersionString(const std::string& binId,
                                            const std::string& componentVersion,
                                            const std::string& deployId,
                                            const std::string& clientIniKey, bool appendBuiltIn,
                                            const std::string& tag);
    static std::string makeLogPrefix(const std::string& version);
    // The first word (at most 100 characters) of custom-version.txt in the install folder; empty
    // when there is none or it holds anything but letters, digits, "_" and ".".
    static std::string getStagingKey();
    // http(s)://host/path...: host, path from the first "/" after the host, tail after the last
    // "/" or "=" of the whole URL.
    static bool splitUrl(const std::string& url, bool& isTls, std::string& host, std::string& path,
                         std::string& tail);

    static const std::string S_CUSTOM_VERSION_FILE;  // "custom-version.txt"
    static const std::string S_INVALID_STAGING_KEY_PATTERN;

private:
    static EscapeHatch* s_instance;
};

// "Zorvan Skyloom Interface (<component>;win;<version>;<system type>)".
std::string buildUserAgent(const std::string& component);

}  // namespace CliLib
