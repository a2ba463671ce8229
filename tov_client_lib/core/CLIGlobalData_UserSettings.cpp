// The user's own upload settings in user.dat (written by the control panel and the prompt
// program), read into the transient user-setting keys, and the one-time bootstrap of an
// indefinite pause left by the legacy product.
#include <cstdlib>

#include "CLIEscapeHatch.h"
#include "CLIGlobalData.h"
#include "DW.h"
#include "DWFile.h"
#include "DWStrUtils.h"
#include "DWTime.h"

namespace {

// The C library's base-10 conversion: blanks and a sign, digits up to the first non-digit, no
// digits give 0, values beyond the range saturate.
int64_t parseSetting(const std::string& value) {
    // Stopping at the first non-digit lets clearIndefinitePause pass the rest of a line with its
    // end still attached: "-1\r\n" gives -1. Likewise "12abc" gives 12 and "abc" gives 0.
    return static_cast<int64_t>(std::strtoll(value.c_str(), nullptr, 10));
}

// Rewrites every line that pauses uploads indefinitely (any value below 0, however spaced) to
// "<key>=0"; every other line, and each line's end, stays as it was.
void clearIndefinitePause(std::string& text, const std::string& key) {
    std::string result;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // end is moved past the newline so that each piece carries its own line end. For "a=1\nb"
        // the first piece is 0 to 4 and the second, which has no newline, runs from 4 to the text
        // size 5.
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(start, end - start);
        const size_t equals = line.find('=');
        if (equals != std::string::npos) {
            std::string name = line.substr(0, equals);
            DWTrim(name);
            // Blanks around the name are ignored, but its case counts. " UploadsPausedUntil =
            // -1\r\n" becomes "UploadsPausedUntil=0\r\n", while a value of 0 or a later end time
            // is left as it is, and so is a line with "#" before the name.
            if (name == key && parseSetting(line.substr(equals + 1)) < 0) {
                // A CRLF line also ends in a newline, so crlf is asked first when the end is put
                // back. A last line without an end gets none.
                const bool crlf = line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0;
                const bool lf = !line.empty() && line.back() == '\n';
                line = key + "=0" + (crlf ? "\r\n" : (lf ? "\n" : ""));
            }
        }
        result += line;
        start = end;
    }
    text.swap(result);
}

}  // namespace

const std::string CLIGlobalData::S_USER_SETTINGS_FILE = "user.dat";
const std::string CLIGlobalData::S_UPLOADS_PAUSED_UNTIL = "UploadsPausedUntil";
const std::string CLIGlobalData::S_PEER_UPLOAD_RATIO = "peeruploadratio";

bool CLIGlobalData::importFile(const std::string& path,
                               std::map<std::string, std::string>& settings) {
    std::string text;
    if (!DWFileLoad(text, path)) {
        DW_LOG_INFO(DWLogCh::DW_JSON_DICTIONARY, "Unable to load '" + path + "', ignoring.");
        return false;
    }
    std::vector<std::string> lines;
    DWSplitList(lines, text, "\n", false, true);
    for (const std::string& line : lines) {
        if (line.empty() || line[0] == '#' || line[0] == '[') continue;
        // The first "=" divides the line, so a value may hold more of them: "a=b=c" gives key "a"
        // and value "b=c".
        const size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string key = line.substr(0, equals);
        std::string value = line.substr(equals + 1);
        DWTrim(key);
        DWTrim(value);
        // A key that occurs twice keeps its last value. Entries the caller already had in the map
        // stay unless the file names them.
        settings[key] = value;
    }
    return true;
}

bool CLIGlobalData::updateUserSettings() {
    // Has to come before the import, since it may rewrite user.dat, and the settings read below
    // should already show the pause cleared.
    bootstrapOldUserSettings();
    std::map<std::string, std::string> settings;
    // When the file cannot be loaded, the user-setting keys keep the values they had.
    if (!importFile(getString(installPath) + "/" + S_USER_SETTINGS_FILE, settings)) return false;
    for (const auto& entry : settings) {
        if (entry.first == S_UPLOADS_PAUSED_UNTIL) {
            setInt64(userSettingUploadsPausedUntilTime, parseSetting(entry.second));
        } else if (entry.first == S_PEER_UPLOAD_RATIO) {
            setInt64(userSettingPeerRatio, parseSetting(entry.second));
        } else {
            DW_LOG_WARN(DWLogCh::DW_JSON_DICTIONARY, "Unsupported user setting key " + entry.first +
                                                         " found with value " + entry.second +
                                                         ", discarding.");
        }
    }
    // Called for its side effect: a pause that had already ended when the file was read is removed
    // from the key at once, instead of waiting for the next check.
    checkIfUploadsPausedPerUserSetting();
    return true;
}

// Times are in seconds. At now = 1000, an end of -1 returns -1, 1060 returns 1060 with 60 seconds
// left, 1000 still counts as paused, and 999 removes the key and returns 0. Holding the lock from
// the read to the removal keeps another thread from storing a new pause in between and losing it.
int64_t CLIGlobalData::checkIfUploadsPausedPerUserSetting() {
    DWAutoLock guard(*this);
    const int64_t now = DWTime::getEpochTimeUsec() / 1000000;
    const int64_t until = calc64(userSettingUploadsPausedUntilTime);
    // Must be tested first: a negative time lies before now and would otherwise be taken for an
    // ended pause and removed.
    if (until < 0) {
        DW_LOG_INFO(DWLogCh::DW_JSON_DICTIONARY, "Uploads are paused indefinitely.");
        return until;
    }
    if (now <= until) {
        DW_LOG_INFO(DWLogCh::DW_JSON_DICTIONARY,
                    "Uploads are paused for the next " +
                        DWTime::formatDurationUsec((until - now) * 1000000) +
                        " per user settings.");
        return until;
    }
    // Told when a pause ends; every check after that would only repeat it.
    if (contains(userSettingUploadsPausedUntilTime)) {
        DW_LOG_INFO(DWLogCh::DW_JSON_DICTIONARY,
                    "Uploads are not currently paused per user settings.");
        remove(userSettingUploadsPausedUntilTime);
    }
    return 0;
}

void CLIGlobalData::bootstrapOldUserSettings() {
    // The presence of the key, not its value, ends later calls. Every path below reaches the
    // setBool at the end, so the bootstrap is tried once whatever its outcome.
    if (contains(bootstrapedUserSettings)) return;
    // Becomes true only when user.dat was saved; each case with nothing to do, and each failure,
    // records false.
    bool done = false;
    std::string legacyFolder;
    // The order matters: getLegacyInstallPath fills legacyFolder, which the two tests after it
    // need.
    if (!test(eulaAccepted)) {
        DW_LOG_INFO(DWLogCh::DW_JSON_DICTIONARY, "No EULA accepted, no need to bootstrap sharing.");
    } else if (!getLegacyInstallPath(legacyFolder)) {
        DW_LOG_INFO(DWLogCh::DW_JSON_DICTIONARY, "Couldn't get legacy install path.");
    } else if (!DWDirExists(legacyFolder)) {
        DW_LOG_INFO(DWLogCh::DW_JSON_DICTIONARY,
                    "Legacy install path does not exist, must be a new install.");
    } else if (DWFileExists(legacyFolder + "/" + S_USER_SETTINGS_FILE)) {
        DW_LOG_INFO(DWLogCh::DW_JSON_DICTIONARY,
                    "legacy user.dat file exists, should have already been imported.");
    } else {
        const std::string path = CliLib::EscapeHatch::getInstallPath() + "/" + S_USER_SETTINGS_FILE;
        std::string text;
        bool readable = true;
        if (!DWFileLoad(text, path)) {
            if (DWFileExists(path)) {
                // Replacing a file that is there but unreadable would lose the user's other lines.
                readable = false;
                DW_LOG_WARN(DWLogCh::DW_JSON_DICTIONARY,
                            "Couldn't read the existing user.dat file; leaving it as it is.");
            } else {
                DW_LOG_INFO(DWLogCh::DW_JSON_DICTIONARY,
                            "Couldn't load user.dat file. Will make a new one.");
                // The new file starts with no pause, so clearIndefinitePause finds nothing to
                // change in it and the text is saved as it stands.
                text = S_UPLOADS_PAUSED_UNTIL + "=0\n";
            }
        }
        if (readable) {
            done = true;
            // Only an indefinite pause is lifted; a pause with an end time in the user's file
            // stays in force.
            clearIndefinitePause(text, S_UPLOADS_PAUSED_UNTIL);
            if (!DWFileSaveString(path, text)) {
                done = false;
                DW_LOG_WARN(
                    DWLogCh::DW_JSON_DICTIONARY,
                    "Couldn't save user.dat file when bootstrapping EULA state. This client "
                    "will be upload-disabled.");
            } else {
                DW_LOG_INFO(DWLogCh::KEY_EVENTS, "Boostrapped user.dat OK.");
            }
        }
    }
    setBool(bootstrapedUserSettings, done);
}
