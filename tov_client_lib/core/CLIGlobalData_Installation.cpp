// The installation GUID (guid.ini in the install folder and the persistent key guid) and the
// installer bookkeeping in installerInfo: per installer URL the announced digest and the times
// of installation attempts (microseconds since 1970, oldest first).
#include <mutex>

#include "CLIConstants.h"
#include "CLIEscapeHatch.h"
#include "CLIGlobalData.h"
#include "DW.h"
#include "DWFile.h"
#include "DWJsonLocking.h"
#include "DWMegaUtils.h"
#include "DWStrUtils.h"
#include "DWTime.h"

const std::string CLIGlobalData::S_GUID_FILE = "guid.ini";

namespace {

const size_t S_GUID_LENGTH = 32;

std::string systemError() {
    std::string text;
    DWLog::getSystemErrorMessage(&text);
    return text;
}

}  // namespace

// Picks the identity in a fixed order: guid.ini, then the value the dictionary already has, then a
// new GUID. Each candidate must pass DWIsLowerHex32 before it is used as the identity or written
// anywhere.
std::string CLIGlobalData::initializeGuid(CLIGlobalData* dictionary) {
    std::string folder;
    std::string result;
    if (dictionary != nullptr) {
        folder = dictionary->getString(installPath);
        result = dictionary->getGuid();
    } else {
        // Without a dictionary, result stays empty, so only guid.ini or a newly generated GUID can
        // supply the identity.
        folder = CliLib::EscapeHatch::getInstallPath();
    }
    const std::string path = folder + "/" + S_GUID_FILE;
    DW_LOG_TRACE(DWLogCh::DW_JSON_DICTIONARY, "Trying to read guid.ini at path " + path);
    // Asked once, before the load, because the answer is needed again below to tell a missing
    // file, which may be created, from one that is there but could not be loaded.
    const bool exists = DWFileExists(path);
    if (exists) {
        std::string text;
        if (!DWFileLoad(text, path)) {
            DW_LOG_WARN(DWLogCh::DW_JSON_DICTIONARY,
                        "Tried to load GUID from guid.ini, but DWFileLoad() returned false");
        } else {
            DW_LOG_TRACE(DWLogCh::DW_JSON_DICTIONARY, "Read guid.ini contents: [" + text + "]");
            // Cuts off whatever follows the GUID, such as a line end: 32 digits and a newline are
            // 33 characters, of which the first 32 remain. A shorter text stays short and fails
            // the check below.
            result = text.substr(0, S_GUID_LENGTH);
            if (DWIsLowerHex32(result)) {
                // The file wins over the stored key, so the key is brought into line with it here.
                if (dictionary != nullptr) dictionary->setString(guid, result);
                DW_LOG_INFO(DWLogCh::DW_JSON_DICTIONARY,
                            "Using guid '" + result + "' from explicit guid.ini.");
            }
        }
    }
    if (DWIsLowerHex32(result)) {
        // Only a missing file is written. When the file exists but did not load, the dictionary's
        // GUID is returned and the file is left alone.
        if (!exists && !DWFileSaveString(path, result))
            DW_LOG_WARN(DWLogCh::DW_JSON_DICTIONARY,
                        "Tried to save new GUID to guid.ini, but DWFileSave() returned false [" +
                            systemError() + "]");
        return result;
    }
    const std::string generated = DWGenerateGUID();
    if (!DWIsLowerHex32(generated)) {
        // No randomness to be had: keep guid.ini and the key as they are rather than store an
        // empty identity; the next start tries again.
        DW_LOG_WARN(
            DWLogCh::DW_JSON_DICTIONARY,
            "Couldn't generate a new GUID; guid.ini and the stored GUID are left as they are.");
        // Hands back whatever the dictionary holds, which can be empty, so a caller cannot count
        // on a valid GUID from this path.
        return dictionary != nullptr ? dictionary->getGuid() : std::string();
    }
    result = generated;
    DW_LOG_INFO(DWLogCh::DW_JSON_DICTIONARY,
                "No GUID found, generated new GUID '" + result + "' (component-version '" +
                    CliLib::EscapeHatch::getInstance().getComponentVersion() + "').");
    // Key and file receive the same value. A failed save is only logged: the new GUID is still
    // returned and, with a dictionary, stays in its key.
    if (dictionary != nullptr) dictionary->setString(guid, result);
    if (!DWFileSaveString(path, result))
        DW_LOG_WARN(DWLogCh::DW_JSON_DICTIONARY,
                    "Tried to save updated GUID to guid.ini, but DWFileSave() returned false [" +
                        systemError() + "]");
    return result;
}

std::string CLIGlobalData::getStaticGuid() {
    static std::once_flag once;
    static std::string cache;
    // Concurrent first callers wait here until one of them has filled the cache. Nothing writes it
    // afterwards, so the copy below needs no lock, but a later change of guid.ini is not seen by
    // this process.
    std::call_once(once, [] { cache = initializeGuid(nullptr); });
    return cache;
}

// Adds the object only when the key is absent and create is set. The result can be null even with
// create, so callers have to check it.
DWJsonObject* CLIGlobalData::getInstallerInfoObject(bool create) {
    DWAutoLock guard(*this);
    if (!contains(installerInfo)) {
        if (!create) return nullptr;
        getData()->replace(installerInfo.getName(), new DWJsonObject());
    }
    DWJsonObject* object = getData()->getObject(installerInfo.getName());
    if (object == nullptr)
        DW_LOG_WARN(DWLogCh::DW_JSON_DICTIONARY,
                    "Failed to get an object we just created or checked!");
    return object;
}

// The create flag covers both levels: without it neither installerInfo nor the URL's entry is
// added, which lets the read paths look without changing the state. Unlike getEulaVersionData, an
// existing member of another kind is not replaced; it gives null even with create.
DWJsonObject* CLIGlobalData::getInstallerInfoUrlObject(bool create, const std::string& url) {
    DWAutoLock guard(*this);
    DWJsonObject* installers = getInstallerInfoObject(create);
    if (installers == nullptr) return nullptr;
    DWJsonData* member = installers->get(url);
    if (member == nullptr) {
        if (!create) return nullptr;
        member = new DWJsonObject();
        // installers owns the new object from here on; member still points to it for the cast
        // below.
        installers->replace(url, member);
    }
    DWJsonObject* object = DWJsonCast<DWJsonObject>(member);
    if (object == nullptr) DW_LOG_WARN(DWLogCh::DW_JSON_DICTIONARY, "No installer json object!");
    return object;
}

// hash is written only when true is returned; on every false path the caller's string keeps its
// old content.
bool CLIGlobalData::getInstallerHash(const std::string& url, std::string& hash) {
    DWAutoLock guard(*this);
    if (url.empty()) {
        DW_LOG_WARN(DWLogCh::DW_JSON_DICTIONARY, "Requested hash for an empty installer URL");
        return false;
    }
    const DWJsonObject* installer = getInstallerInfoUrlObject(false, url);
    if (installer == nullptr) {
        DW_LOG_INFO(DWLogCh::DW_JSON_DICTIONARY, "No info for installer '" + url + "'.");
        return false;
    }
    const DWJsonData* member = installer->get(CLIConstants::S_HASH);
    if (member == nullptr) {
        DW_LOG_TRACE(DWLogCh::DW_JSON_DICTIONARY, "No hash known for installer '" + url + "'.");
        return false;
    }
    const DWJsonString* text = DWJsonCast<DWJsonString>(member);
    if (text == nullptr) {
        DW_LOG_WARN(DWLogCh::DW_JSON_DICTIONARY,
                    "Failed acquiring hash for installer '" + url + "'.");
        return false;
    }
    hash = text->getValue();
    DW_LOG_TRACE(DWLogCh::DW_JSON_DICTIONARY,
                 "Found hash '" + hash + "' for installer '" + url + "'.");
    return true;
}

void CLIGlobalData::setInstallerHash(const std::string& url, const std::string& hash) {
    DWAutoLock guard(*this);
    if (url.empty() || hash.empty()) {
        DW_LOG_WARN(
            DWLogCh::DW_JSON_DICTIONARY,
            "Requested storing empty installer hash or installer URL empty. " + hash + ", " + url);
        return;
    }
    DWJsonObject* installer = getInstallerInfoUrlObject(true, url);
    if (installer == nullptr) {
        DW_LOG_WARN(DWLogCh::DW_JSON_DICTIONARY, "No installer json object.");
        return;
    }
    // Only the digest member is replaced, so attempts recorded under the same URL survive a new
    // digest.
    installer->replace(CLIConstants::S_HASH, new DWJsonString(hash));
    DW_LOG_INFO(DWLogCh::DW_JSON_DICTIONARY,
                "Stored installer hash '" + hash + "' for installer URL '" + url + "'.");
}

// Only adds to the list. Pruning and the comparison with the limit belong to
// checkInstallationsLimit, so a caller that wants an attempt counted has to call this as well.
void CLIGlobalData::recordInstallationAttempt(const std::string& url) {
    DWAutoLock guard(*this);
    if (url.empty()) {
        DW_LOG_WARN(DWLogCh::DW_JSON_DICTIONARY,
                    "Requested storing installation attempt of an empty installer URL.");
        return;
    }
    DWJsonObject* installer = getInstallerInfoUrlObject(true, url);
    if (installer == nullptr) {
        DW_LOG_WARN(DWLogCh::DW_JSON_DICTIONARY, "No installer object!");
        return;
    }
    // Only an absent member gets a new array. A value of another kind is left in place, and the
    // cast below then gives null and ends the call.
    if (installer->get(CLIConstants::S_ATTEMPTS) == nullptr)
        installer->replace(CLIConstants::S_ATTEMPTS, new DWJsonArray());
    DWJsonArray* attempts = DWJsonCast<DWJsonArray>(installer->get(CLIConstants::S_ATTEMPTS));
    if (attempts == nullptr) {
        DW_LOG_WARN(DWLogCh::DW_JSON_DICTIONARY, "Failed to get timestamp array");
        return;
    }
    const int64_t now = DWTime::getEpochTimeUsec();
    // Microseconds since 1970 are around 1.8e15, below 2^53 (about 9.0e15), so the conversion to
    // double loses nothing. Adding at the end keeps the list oldest first as long as the clock
    // does not go back.
    attempts->push_back(new DWJsonNumber(static_cast<double>(now)));
    DW_LOG_INFO(DWLogCh::DW_JSON_DICTIONARY, "Recording installation attempt for URL [" + url +
                                                 "] at time " + DWInt64ToString(now) +
                                                 "us.  Timestamp array is now " +
                                                 attempts->serialize() + "us.\n");
}

// With a maxAgeUsec of 3600000000 (one hour) and a limit of 3, attempts made 120, 50, 10 and 1
// minutes ago shrink to the last three, and 3 >= 3 gives true. The check itself records no
// attempt.
bool CLIGlobalData::checkInstallationsLimit(const std::string& url, int64_t maxAgeUsec,
                                            int64_t limit) {
    DWAutoLock guard(*this);
    if (url.empty()) {
        DW_LOG_WARN(DWLogCh::DW_JSON_DICTIONARY,
                    "Requested installer check on empty installer URL");
        return false;
    }
    DWJsonObject* installers = getInstallerInfoObject(false);
    if (installers == nullptr) {
        DW_LOG_TRACE(DWLogCh::DW_JSON_DICTIONARY,
                     "No S_INSTALLER_INFO data available. Limit cannot be exceeded.");
        return false;
    }
    bool reached = false;
    // The loop does not stop once the limit is found to be reached, because the entries after it
    // still need pruning. Only members inside each installer object are replaced, never entries of
    // installers, so the iterator stays valid.
    for (auto it = installers->begin(); it != installers->end(); ++it) {
        const std::string& installerUrl = it->first;
        DWJsonObject* installer = DWJsonCast<DWJsonObject>(it->second);
        // An entry that holds just a digest has no attempts and is passed over without a warning.
        if (installer == nullptr || installer->get(CLIConstants::S_ATTEMPTS) == nullptr) continue;
        const DWJsonArray* attempts =
            DWJsonCast<DWJsonArray>(installer->get(CLIConstants::S_ATTEMPTS));
        if (attempts == nullptr) {
            DW_LOG_WARN(DWLogCh::DW_JSON_DICTIONARY,
                        "Failed to get timestamp array for url " + installerUrl);
            continue;
        }
        const int64_t now = DWTime::getEpochTimeUsec();
        DW_LOG_TRACE(DWLogCh::DW_JSON_DICTIONARY,
                     "Scanning installer attempts for URL [" + installerUrl + "] at time " +
                         DWInt64ToString(now) + "us.  Checked URL is [" + url + "].");
        DWJsonArray* kept = new DWJsonArray();
        for (const DWJsonData* element : *attempts) {
            const DWJsonNumber* number = DWJsonCast<DWJsonNumber>(element);
            // An element that is no number counts as time 0, that is 1970, and so drops out as too
            // old for any ordinary maximum age.
            const int64_t time = number != nullptr ? DWJsonToInt64(number->getValue()) : 0;
            // The comparison is strict: an attempt exactly maxAgeUsec old is discarded.
            if (time > now - maxAgeUsec) {
                kept->push_back(new DWJsonNumber(static_cast<double>(time)));
            } else {
                DW_LOG_INFO(DWLogCh::DW_JSON_DICTIONARY,
                            "Installer attempt for URL [" + installerUrl + "] at timestamp " +
                                DWInt64ToString(time) + "us is older than " +
                                DWInt64ToString(maxAgeUsec) +
                                "us ago.  Discarding.  Current time is " + DWInt64ToString(now) +
                                "us.  Checked URL is [" + url + "].");
            }
        }
        // The installer takes over kept, which stays usable below. attempts is the array being
        // replaced, so the loop over it has to be finished first.
        installer->replace(CLIConstants::S_ATTEMPTS, kept);
        // Counts what is left after pruning, and only for the URL asked about. A limit of 0 or
        // below switches the check off while the pruning still happens.
        if (installerUrl == url && limit > 0 && static_cast<int64_t>(kept->size()) >= limit) {
            DW_LOG_INFO(DWLogCh::DW_JSON_DICTIONARY,
                        "Installer attempts for URL [" + url + "] have exceeded limit " +
                            DWInt64ToString(limit) + ".  Timestamp array is currently " +
                            kept->serialize() + "us.\n");
            reached = true;
        }
    }
    return reached;
}
