/*
 * Empties the agent's file cache from a client process, using a C interface handle opened by the
 * constructor and closed by the destructor. clearCache works in two passes: it takes the keys from
 * the state file and looks up each one's attributes, and only then deletes, so a malformed key
 * ends the run before anything is gone. For a complete file, the resolved path decides whether its
 * data goes along with the record.
 */
#include "DWCache.h"

#include <cstdio>
#include <filesystem>

#include "CLIConstants.h"
#include "DW.h"
#include "DWInstallHelper.h"
#include "DWJson.h"
#include "DWPersistentData.h"
#include "DWStrUtils.h"
#include "zv_common.h"
#include "zv_internal.h"

namespace {

// Reads the error at the moment of the call, so it belongs straight after the call that failed.
std::string lastErrorText() {
    return zv_errorToString(zv_getLastError());
}

// "<cid>:<url>"; false when there is no colon.
bool splitKey(const std::string& key, int32_t& cid, std::string& url) {
    const size_t colon = key.find(':');
    if (colon == std::string::npos) return false;
    cid = static_cast<int32_t>(DWStringToInt64(key.substr(0, colon)));
    url = key.substr(colon + 1);
    return true;
}

}  // namespace

void DWCacheLogger::info(const std::string& text) {
    DW_LOG_INFO(DWLogCh::DW_CACHE, text);
}

void DWCacheLogger::warn(const std::string& text) {
    DW_LOG_WARN(DWLogCh::DW_CACHE, text);
}

void ZVLogger::info(const std::string& text) {
    std::printf("%s\n", text.c_str());
}

void ZVLogger::warn(const std::string& text) {
    std::printf("%s\n", text.c_str());
}

DWCache::DWCache(DWCacheLogger* logger, bool ownsLogger)
    : m_logger(logger), m_ownsLogger(ownsLogger) {
    DW_ASSERT(DWLogCh::DW_CACHE, m_logger);
    if (zv_initialize(CLIConstants::S_MAKER_NAME.c_str(), &m_handle) != 0) {
        // A null handle is the mark of a failed start: clearCache then returns false and the
        // destructor has nothing to close.
        m_handle = nullptr;
        m_logger->warn("error " + lastErrorText() + ", aborting.");
    }
}

DWCache::~DWCache() {
    // The handle is closed before the logger may be deleted, because a failure here is still
    // reported through it.
    if (m_handle && zv_uninitialize(m_handle, 0) != 0)
        m_logger->warn("error " + lastErrorText() + ", aborting.");
    if (m_ownsLogger) delete m_logger;
}

void DWCache::getFileKeys(std::vector<std::string>& keys) {
    std::string folder;
    if (!_zv_installPath(folder)) {
        m_logger->info("Error getting install path.");
        return;
    }
    DWJsonObject state;
    std::string error;
    if (!DWPersistentData::mergeJournalFile(&state, error,
                                            folder + CLIConstants::S_STATE_FILE_SUFFIX))
        m_logger->warn(error);
    // The cast gives null both for a missing label and for a value that is not an object; either
    // way no keys are added.
    const DWJsonObject* files =
        dynamic_cast<const DWJsonObject*>(state.get(CLIConstants::S_LABEL_FILES));
    if (!files) return;
    for (const auto& member : *files) keys.push_back(member.first);
}

bool DWCache::isInsideFolder(const std::string& path, const std::string& folder) {
    std::error_code error;
    // Links and ".." are resolved as far as the path exists and the rest is normalized, so a file
    // already gone can still be placed. An error counts as outside, which makes clearCache keep
    // the data.
    const std::filesystem::path file = std::filesystem::weakly_canonical(path, error);
    if (error) return false;
    const std::filesystem::path base = std::filesystem::weakly_canonical(folder, error);
    if (error) return false;
    auto f = file.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++f) {
        // A trailing separator gives an empty last component.
        if (b->empty() && std::next(b) == base.end()) break;
        // Whole components are compared, so "/d/CacheOld/x" is not inside "/d/Cache", though the
        // strings share a prefix. The folder itself counts as inside.
        if (f == file.end() || *f != *b) return false;
    }
    return true;
}

bool DWCache::clearCache(int* numFiles) {
    DW_ASSERT(DWLogCh::DW_CACHE, numFiles);
    // This return and the next leave the caller's numFiles untouched.
    if (!m_handle) return false;
    std::string folder;
    if (!_zv_installPath(folder)) {
        m_logger->info("error (" + lastErrorText() + "), aborting.");
        return false;
    }
    std::string legacy;
    const bool hasLegacy = DWInstallHelper::getLegacyInstallPath(legacy);
    const std::string cacheFolder = folder + CLIConstants::S_CACHE_FOLDER_SUFFIX;
    *numFiles = -1;

    std::vector<std::string> keys;
    getFileKeys(keys);
    std::vector<zv_fileAttributes> records;
    for (const std::string& key : keys) {
        int32_t cid = 0;
        std::string url;
        if (!splitKey(key, cid, url)) {
            m_logger->info("Couldn't find ':' seperator in fileKey " + key);
            for (zv_fileAttributes& record : records) zv_cleanFileAttributes(m_handle, &record, 0);
            return false;
        }
        zv_fileAttributes record{};
        // A file that can't be looked up is skipped and not counted, so numFiles may be smaller
        // than the number of keys.
        if (zv_getFileAttributes(m_handle, cid, url.c_str(), &record, nullptr) != 0) {
            m_logger->info("Couldn't look up file, got error: " + lastErrorText() +
                           ", url was: " + url);
            continue;
        }
        // The copy in the vector takes over the record's pointers; each is cleaned once, in the
        // deleting loop or on the early return above.
        records.push_back(record);
    }
    *numFiles = static_cast<int>(records.size());
    if (records.empty()) {
        m_logger->info("No files to delete.");
        return true;
    }
    m_logger->info("Deleting " + std::to_string(records.size()) + " files.");
    for (zv_fileAttributes& record : records) {
        const std::string url = record.url ? record.url : "";
        m_logger->info("Deleting: " + url);
        if (record.cid >= 0 && !url.empty()) {
            // Zeroed options delete the data too, so an incomplete file loses its data wherever it
            // lies.
            zv_fileOptions options{};
            if (record.status == ZV_STATUS_COMPLETE) {
                // Files the user saved elsewhere keep their data; only the record goes.
                const std::string path = record.path ? record.path : "";
                const bool inCache =
                    isInsideFolder(path, cacheFolder) ||
                    (hasLegacy &&
                     isInsideFolder(path, legacy + CLIConstants::S_CACHE_FOLDER_SUFFIX));
                options.keepPhysicalFileOnDelete = inCache ? 0 : 1;
            }
            // A failed deletion is only reported: the loop goes on, the result stays true and
            // numFiles still counts the file.
            if (zv_deleteFile(m_handle, record.cid, url.c_str(), &options) != 0)
                m_logger->info("Couldn't delete file, got error: " + lastErrorText() +
                               ", url was: " + url);
        } else {
            m_logger->info("Couldn't delete file with customer code " + std::to_string(record.cid) +
                           " and URL " + url);
        }
        zv_cleanFileAttributes(m_handle, &record, 0);
    }
    return true;
}
