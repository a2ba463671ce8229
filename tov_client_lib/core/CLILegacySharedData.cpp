/*
 * Imports the settings of an old data.dat file into the global data, once. load recovers a
 * leftover temp file, has readData parse the file into a name/value map, copies that map into the
 * shared data and then passes each entry to apply, which maps known names to global settings. The
 * file is a run of transactions, each a block of name=value lines ended by an empty line, and an
 * unfinished last one is discarded. Parsing finishes before anything is applied, so a damaged file
 * changes no setting but the import flag. Text from the file that may hold secrets is masked
 * before logging.
 */
#include "CLILegacySharedData.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <vector>

#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "DW.h"
#include "DWFile.h"
#include "DWLog.h"
#include "DWMegaUtils.h"
#include "DWStrUtils.h"
#include "DW_Win32.h"

namespace {

const DWLog::Channel& CH = DWLogCh::CLI_SHARED_DATA;

constexpr size_t S_CHUNK_SIZE = 65536;
// Spreads the start-up disk load of a large legacy file.
constexpr int64_t S_CHUNK_PAUSE_USEC = 100000;
constexpr uint64_t S_MAX_LOGGED_SIZE = 524288;
// The legacy file holds a few settings; anything near this size is not one.
constexpr uint64_t S_MAX_DATA_SIZE = 64ull * 1024 * 1024;

const std::string S_EULA_PREFIX = "global_eula_";

// Without the blanks and control characters around it.
std::string trimmed(const std::string& text) {
    // The cast keeps bytes from 0x80 up, as in UTF-8 text, from counting as negative and so as
    // blanks.
    const auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == '\x7f'; };
    size_t begin = 0, end = text.size();
    while (begin < end && blank(text[begin])) ++begin;
    while (end > begin && blank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// The names are compared lower-cased and trimmed: the legacy writer was not consistent in letter
// case or spacing, and a secret must not reach the log because of it.
bool isLoggableName(const std::string& name) {
    // Both the decoded and the raw form must pass, because callers hand in names from either side
    // of URL decoding, and an encoded name could otherwise miss the test.
    return CLISharedData::isLoggableKey(DWToLower(trimmed(DWUrlDecode(name)))) &&
           CLISharedData::isLoggableKey(DWToLower(trimmed(name)));
}

// The C run time's decimal conversion: leading blanks, a sign, digits; 0 when there are none.
int64_t toInt64(const std::string& value) {
    // Text after the digits is ignored, so "12abc" gives 12, and a value out of range is clamped
    // to the nearest int64_t limit.
    return std::strtoll(value.c_str(), nullptr, 10);
}

// Adds value to the string array under key, creating the array when there is none. The lock is
// held from the search to the push, so two callers cannot both miss the value and add it twice.
void appendUnique(CLIGlobalData& globalData, const DWJsonDictionary::Key& key,
                  const std::string& value) {
    DWJsonLockingData& data = *globalData.getData();
    DWAutoLock guard(data);
    DWJsonArray* array = data.getArray(key.getName());
    if (array == nullptr) {
        data.replace(key.getName(), new DWJsonArray());
        array = data.getArray(key.getName());
        if (!DW_CHECK(CH, array != nullptr)) return;
    }
    for (const DWJsonData* element : *array) {
        // Elements that are not strings give null here and are passed over.
        const DWJsonString* text = DWJsonCast<DWJsonString>(element);
        if (text != nullptr && text->getValue() == value) return;
    }
    array->push_back(new DWJsonString(value));
}

// The version of a "global_eula_<version><ending>" name, or false when it has another form.
bool eulaVersion(const std::string& name, const std::string& ending, std::string& version) {
    if (!DWStartsWith(name, S_EULA_PREFIX) || !DWEndsWith(name, ending)) return false;
    // The search starts after the prefix because prefix and ending may share an underscore:
    // "global_eula_attributes_ackcount" passes both tests above but has no room for a version, and
    // is refused here. "global_eula_3_attributes_ackcount" has its ending at 13, which gives the
    // version "3".
    const size_t end = name.find(ending, S_EULA_PREFIX.size());
    if (end == std::string::npos) return false;
    version = name.substr(S_EULA_PREFIX.size(), end - S_EULA_PREFIX.size());
    return true;
}

// One transaction: the text before its "\n\n". False when a NUL byte shows the file damaged.
bool processTransaction(const std::string& buffer, size_t end,
                        CLILegacySharedData::Values& values) {
    // Lines are stored as they are parsed, so values may already hold entries when a later line
    // turns out damaged; the caller must then discard them.
    size_t start = 0;
    while (start < end) {
        size_t lineEnd = buffer.find('\n', start);
        if (lineEnd == std::string::npos || lineEnd > end) lineEnd = end;
        if (std::memchr(buffer.data() + start, '\0', lineEnd - start) != nullptr) return false;
        // The search is not bounded by the line, so a line without "=" finds the one of a later
        // line; the comparison with lineEnd tells the two apart.
        const size_t separator = buffer.find('=', start);
        if (separator == std::string::npos) {
            DW_LOG_WARN(CH, "Invalid name/value, missing separator; ignoring:" +
                                CLILegacySharedData::maskText(buffer.substr(start)));
        } else if (separator > lineEnd) {
            DW_LOG_WARN(CH, "Invalid name/value, next separator after line end; ignoring: " +
                                CLILegacySharedData::maskText(buffer.substr(start)));
        } else {
            const std::string name = DWUrlDecode(buffer.substr(start, separator - start));
            if (name.find("fileattributes_") != std::string::npos)
                DW_LOG_WARN(CH,
                            "Found fileattributes key when these should no longer exist! "
                            "Key name is: " +
                                name);
            // The value runs from the first "=" to the line end, so "k=a=b" stores "a=b". It stays
            // undecoded, unlike the name, and a repeated name overwrites the earlier value.
            values[name] = buffer.substr(separator + 1, lineEnd - separator - 1);
        }
        start = lineEnd + 1;
    }
    return true;
}

// Must run while the file still has its own name, so before readData moves it aside.
void logDamagedFile(const std::string& path) {
    const uint64_t size = DWFileSize(path);
    DW_LOG_WARN(CH, "Got into seemingly-impossible state while reading '" + path +
                        "', size: " + DWUInt64ToString(size) + " bailing out.");
    if (size > S_MAX_LOGGED_SIZE) {
        DW_LOG_WARN(CH, "Not logging '" + path + "', bigger than 512KB");
        return;
    }
    std::string contents;
    if (!DWFileLoad(contents, path)) {
        DW_LOG_WARN(CH, "Couldn't read " + path + " with DWFileLoad.");
        return;
    }
    DW_LOG_WARN(CH, "====== CONTENTS OF '" + path + "' ======");
    DW_LOG_WARN(CH, CLILegacySharedData::maskText(contents));
    DW_LOG_WARN(CH, "======== END OF '" + path + "' =========");
}

}  // namespace

// Works line by line: where the name before the first "=" may not be logged, the value becomes "*"
// and the name stays. Line breaks are kept, and a last line without one gets none.
std::string CLILegacySharedData::maskText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        const bool lastLine = end == std::string::npos;
        if (lastLine) end = text.size();
        const std::string line = text.substr(start, end - start);
        const size_t separator = line.find('=');
        if (separator != std::string::npos && !isLoggableName(line.substr(0, separator)))
            out += line.substr(0, separator + 1) + "*";
        else
            out += line;
        if (!lastLine) out += '\n';
        // After a last line without a break this is one past the size, which ends the loop.
        start = end + 1;
    }
    return out;
}

// Merges all complete transactions into values, later ones overriding earlier ones. On false,
// values may be partly filled and must not be used.
bool CLILegacySharedData::readData(const std::string& path, Values& values) {
    FILE* file = DWFileOpen(path, "rb");
    if (file == nullptr) return false;
    const uint64_t size = DWFileSize(path);
    if (size > S_MAX_DATA_SIZE) {
        DW_LOG_WARN(CH, "Not reading '" + path + "': " + DWUInt64ToString(size) +
                            " bytes is more than a legacy data file holds.");
        DW_CHECK(CH, !fclose(file));
        return false;
    }
    std::string buffer;
    std::vector<char> chunk(S_CHUNK_SIZE);
    bool damaged = false;
    while (!damaged) {
        const size_t count = fread(chunk.data(), 1, chunk.size(), file);
        if (count == 0) break;
        buffer.append(chunk.data(), count);
        size_t end;
        // A transaction may span chunks, so what follows the last "\n\n" stays in the buffer for
        // the next read. From "a=1\n\nb=2" end is 3, "a=1" is processed, five characters are
        // erased and "b=2" waits for its end.
        while (!damaged && (end = buffer.find("\n\n")) != std::string::npos) {
            damaged = !processTransaction(buffer, end, values);
            buffer.erase(0, end + 2);
        }
        // A short read means the end of the file or a read error. Leaving here spares a file
        // smaller than one chunk the pause, while one of 1 MiB fills 16 chunks and sleeps 1.6
        // seconds in all on the calling thread.
        if (count < chunk.size()) break;
        DWThreadSleep(S_CHUNK_PAUSE_USEC);
    }
    if (damaged) {
        // Closed before the file is read again and moved, since Windows may refuse to rename an
        // open file.
        if (fclose(file) != 0)
            DW_LOG_WARN(CH, "Problem closing file '" + path + "', errno: " + DWIntToString(errno));
        logDamagedFile(path);
        // Its good entries are still the only copy of them: kept aside, not deleted.
        const std::string aside = path + ".bad";
        if (DWFileMove(path, aside))
            DW_LOG_WARN(CH, "Kept the damaged '" + path + "' as '" + aside + "'.");
        return false;
    }
    // A lone "\n" is just an extra line break after the last transaction, not lost data.
    if (!buffer.empty() && buffer != "\n") {
        DW_LOG_WARN(CH, "Incomplete transation; rolling back to last transaction. Discarding '" +
                            maskText(buffer) + "'.");
    }
    DW_CHECK(CH, !fclose(file));
    return true;
}

void CLILegacySharedData::load(CLISharedData& sharedData, CLIGlobalData& globalData) {
    if (globalData.test(CLIGlobalData::dataDatImported)) return;
    // Set before the file is touched, so a missing, unreadable or damaged file also counts as done
    // and the import is not tried again with this global data.
    globalData.setBool(CLIGlobalData::dataDatImported, true);

    const std::string datFilePath = sharedData.getDatFilePath();
    const std::string tempFilename = datFilePath + ".temp";
    // The temp file is taken only when the real one is gone; with both present it is ignored.
    if (!DWFileExists(datFilePath) && DWFileExists(tempFilename)) {
        DW_LOG_WARN(CH, "Previous run killed during write; taking temp file.");
        DW_CHECK(CH, DWFileMove(tempFilename, datFilePath));
    }
    if (!DWFileExists(datFilePath)) {
        DW_LOG_INFO(CH, "No data.dat file found, not importing.");
        return;
    }
    DW_LOG_INFO(CH, "Attempting to load '" + datFilePath + "'...");
    Values values;
    if (!readData(datFilePath, values)) {
        DW_LOG_WARN(CH, "Failed to read '" + datFilePath + "', not importing.");
        return;
    }
    // Names are kept lower-cased and trimmed: the mapping compares them lower-cased, and the
    // secret test of the shared data's dump reads plain lower-case suffixes.
    for (const auto& entry : values)
        sharedData.setLegacyValue(DWToLower(trimmed(entry.first)), entry.second);
    // Goes through the parsed names rather than the lower-cased ones, so the log shows them as the
    // file had them; apply lower-cases for itself.
    for (const auto& entry : values) apply(entry.first, entry.second, globalData);
}

void CLILegacySharedData::apply(const std::string& legacyName, const std::string& value,
                                CLIGlobalData& globalData) {
    using G = CLIGlobalData;
    const std::string name = DWToLower(legacyName);
    std::string version;
    std::vector<std::string> items;
    if (name == "global_cachefolderpath" || name == "global_dw_attributes_dw_downloadfolderpath") {
        // Applied in name order, so the second one wins when both exist.
        globalData.setString(G::cachePath, value);
    } else if (name == "global_dw_attributes_acceptedeula") {
        // "true" in any letter case gives true, and any other text gives false.
        globalData.setBool(G::eulaAccepted, DWToLower(value) == "true");
    } else if (name == "global_guid") {
        // A value that fails the test leaves the current guid as it was.
        if (DWIsLowerHex32(value))
            globalData.setString(G::guid, value);
        else
            DW_LOG_WARN(CH, "Invalid GUID: '" + value + "' found in data.dat, not importing.");
    } else if (name == "global_lastforcedcnreconnecttime") {
        globalData.setInt64(G::lastForcedCnReconnectTime, toInt64(value));
    } else if (name == "global_periodic_dlstat_interval") {
        globalData.setInt64(G::onlineOnlyCommandListIntervalSecs, toInt64(value));
    } else if (name == "global_proxyauth") {
        globalData.setString(G::proxyAuthorizationHeader, value);
    } else if (name == "global_removedashmereinstaller") {
        // The old setting held a single entry; it joins a list here, and a value already present
        // is not added again.
        appendUnique(globalData, G::filesToDelete, value);
    } else if (name == "global_dw_attributes_dw_contentbytesdownloaded") {
        globalData.setInt64(G::lifetimeDownloadBytes, toInt64(value));
    } else if (name == "global_dw_attributes_dw_contentbytesuploaded") {
        globalData.setInt64(G::lifetimeUploadBytes, toInt64(value));
    } else if (name == "global_uninstallmsgsent") {
        globalData.setBool(G::uninstallMessageSent, DWToLower(value) == "true");
    } else if (name == "currentuitoolurl") {
        globalData.setString(G::uIToolUrl, value);
    } else if (name == "currentuninstallerurl") {
        globalData.setString(G::uninstallerUrl, value);
    } else if (name == "dlstatlist") {
        DWParseEscapedList(items, value);
        for (const std::string& item : items) globalData.onlineOnlyCommandListPushBack(item);
    } else if (name == "global_recenteulalist") {
        // Lower-casing each version lets entries that differ only in case collapse into one.
        DWParseEscapedList(items, value);
        for (const std::string& item : items)
            appendUnique(globalData, G::recentEulaVersions, DWToLower(item));
    } else if (name == "global_knowngoodlist") {
        // Unlike the EULA versions, these entries keep their letter case, so two that differ only
        // in case both stay.
        DWParseEscapedList(items, value);
        for (const std::string& item : items) appendUnique(globalData, G::knownGoodFiles, item);
    } else if (name == "global_eulaversions") {
        DWSplitList(items, value, ";", false, true);
        for (const std::string& item : items) globalData.getEulaVersionData(DWToLower(item));
    } else if (eulaVersion(name, "_attributes_ackcount", version)) {
        // The version is cut from the lower-cased name, so it matches the lower-cased versions of
        // global_eulaversions.
        globalData.setEulaAckCount(version, toInt64(value));
    } else if (eulaVersion(name, "_attributes_lastack", version)) {
        globalData.setEulaLastAckTime(version, toInt64(value));
    } else if (eulaVersion(name, "_attributes_timestamp", version)) {
        globalData.setEulaTime(version, value);
    } else {
        // An unknown name may still belong to a secret, so its value is logged only if the name
        // passes the test.
        DW_LOG_WARN(CH, "Unsupported data.dat key '" + legacyName + "' found with value '" +
                            (isLoggableName(legacyName) ? value : std::string("*")) +
                            "', not importing.");
    }
}
