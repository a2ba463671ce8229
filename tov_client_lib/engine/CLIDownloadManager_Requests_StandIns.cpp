// Stand-ins until the opening of downloads lands (the manager's _onDOWNLOAD, _openFile,
// _lookupFile, canDownloadOffline and the search stub); the lead drops this file at the merge.
#include <string>

#include "CLIConfig.h"
#include "CLIDownloadManager.h"
#include "CLIDownloadManager_File.h"
#include "CLIFileAttributes.h"
#include "DWData.h"
#include "DWLog.h"

namespace {

using FA = DWFileAttributes;

}  // namespace

bool CLIDownloadManager::canDownloadOffline(CLIConfig* configuration,
                                            const boost::shared_ptr<CLIFileAttributes>& file) {
    return configuration && file && configuration->test(CLIConfig::EnableOfflineDownloads) &&
           file->test(FA::S_NEW_DOWNLOAD_MECHANISM);
}

void CLIDownloadManager::sendSearch(CLIDownloadManager*, int32_t wanted, bool,
                                    const boost::shared_ptr<CLIFileAttributes>& file) {
    DW_LOG_INFO(DWLogCh::CLI_DOWNLOAD_MANAGER,
                "No searches in this build, dropping one for " + std::to_string(wanted) +
                    " sources of '" + (file ? file->getString(FA::S_URL) : std::string()) + "'");
}

CLIDownloadManager::File* CLIDownloadManager::_lookupFile(
    const boost::shared_ptr<CLIFileAttributes>& file) {
    const auto it = _cidURLFileMap.find(file->getKey());
    return it == _cidURLFileMap.end() ? nullptr : dynamic_cast<File*>(it->second.get());
}

CLIDownloadManager::File* CLIDownloadManager::_openFile(
    const boost::shared_ptr<CLIFileAttributes>& file) {
    if (File* open = _lookupFile(file)) return open;
    auto created = std::make_unique<File>(_config, _sharedData, _globalData, this, file);
    File* raw = created.get();
    _cidURLFileMap[file->getKey()] = std::move(created);
    return raw;
}

// A new-mechanism record opens and starts at once; the first generation waits for searches.
void CLIDownloadManager::_onDOWNLOAD(const DWData& message) {
    const std::string key = FA::makeFileKey(static_cast<int32_t>(message.getInt64("CustomerID")),
                                            message.getHeader("URL"));
    const boost::shared_ptr<CLIFileAttributes> record =
        _fileCollection ? _fileCollection->getFile(key) : nullptr;
    if (!record || !record->test(FA::S_NEW_DOWNLOAD_MECHANISM)) return;
    if (&record->getFileState() == &DWFileState::S_COMPLETE) return;
    File* file = _openFile(record);
    if (file && !file->setDownloading()) _cidURLFileMap.erase(record->getKey());
}
