// The control panel's utilities: how its pages and the troubleshooting code learn the agent's
// state. They reach the agent only through the C interface (a handle opened for each call and
// closed before it returns), plain HTTP to 127.0.0.1:9421 and the files of the install folder,
// and keep nothing between calls. Every operation logs on CP_UTILS.
//
// The state-file readers ask the agent to save its state first; when it cannot (not running,
// offline, throttled) they read what it saved last. A missing file gives an empty result.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class CPDiagnosticReport;
class DWFileCollection;
class DWSupportResourceCollection;

class CPUtils {
public:
    // Files of the install folder.
    static const char* const S_STATE_FILE;      // "/tov_state.json"
    static const char* const S_USER_FILE;       // "/user.dat"
    static const char* const S_CLIENT_INI;      // "/client.ini"
    static const char* const S_CALLER_NAME;     // "Zorvan", the C interface's caller
    static const char* const S_USER_AGENT;      // "SkyloomDashmere"
    static const char* const S_UPLOADS_PAUSED;  // "UploadsPausedUntil"

    // The agent's process runs for this user (no network).
    static bool isClientRunning(std::string& message);
    // The process runs and answers the ping on 127.0.0.1:9421; message says why not.
    static bool isClientListening(std::string& message);
    static bool isClientOnline();
    // Asks the agent to run its periodic tasks (and so save its state) now.
    static bool dumpPersistentStateFileNow();

    static bool isEulaAccepted(const std::string& installFolder);
    // True when a GUID was found.
    static bool getGuid(const std::string& installFolder, std::string& guid);
    static void getSupportResources(DWSupportResourceCollection* collection,
                                    const std::string& installFolder);
    static void getFileCollection(DWFileCollection* collection, const std::string& installFolder);
    // The VersionForUserDisplay of client.ini, with " [<id>]" when the running agent's binary id
    // differs from the configured ClientBinId. False (version untouched) when client.ini does
    // not give both keys, each value ended by CR LF.
    static bool getInterfaceVersion(const std::string& installFolder, std::string& version);
    // Bytes of every file below the folder; 0 when it cannot be listed.
    static uint64_t computeRecursiveFolderSize(const std::string& folder);
    // Sets the UploadsPausedUntil line of user.dat (0 on, -1 off, else the end of a pause in
    // seconds since 1970), keeping the file's other lines, and tells the agent to read it. False
    // only when the file could not be written; then nothing is sent.
    static bool updateUploadSettings(const std::string& installFolder, int64_t until);

    // The report's client attribute and proxy sections; an error line when the agent did not
    // answer.
    static bool copyAttributes(CPDiagnosticReport& report);
    // The "CLIENT CONNECTIVITY" section: the report is closed while the agent appends to it.
    static void addConnectivityState(CPDiagnosticReport& report, const std::string& installFolder);

    // Application groups of the file table: allGroupName (when not empty) first, holding every
    // file, then each support resource's name in the order of its first file.
    static void groupFilesBySupportResource(
        const std::vector<std::string>& fileKeys, DWSupportResourceCollection& supportResources,
        DWFileCollection& files, std::vector<std::string>& groupNames,
        std::map<std::string, std::shared_ptr<std::vector<std::string>>>& groups,
        const std::string& allGroupName);

    static void sortSupportResourcesByName(std::vector<std::string>& keys,
                                           DWSupportResourceCollection& collection, bool ascending);
    static void sortFilesByName(std::vector<std::string>& keys, DWFileCollection& collection,
                                bool ascending);
    static void sortFilesBySize(std::vector<std::string>& keys, DWFileCollection& collection,
                                bool ascending);
    static void sortFilesByStatus(std::vector<std::string>& keys, DWFileCollection& collection,
                                  bool ascending);
    static void sortFilesByLastModified(std::vector<std::string>& keys,
                                        DWFileCollection& collection, bool ascending);

    // "1023 B", "1.50 KB", "931.32 GB" in the user's language.
    static std::u16string formatSize(int64_t bytes);
    // The same in UTF-8.
    static std::string formatSizeUtf8(int64_t bytes);
    // Seconds since 1970 as local date and time in the user's locale ("%c" of LC_TIME); "" when
    // the time cannot be shown.
    static std::string formatLocalTime(int64_t seconds);

    // The value of the first "key=" in the text, up to the next CR LF; false when the key is
    // missing or its value has no CR LF after it.
    static bool findIniValue(const std::string& text, const std::string& key, std::string& value);
    // The text with its "UploadsPausedUntil=" line set to the value (added when there is none),
    // every other line kept.
    static std::string replaceUploadsLine(const std::string& text, int64_t until);
};
