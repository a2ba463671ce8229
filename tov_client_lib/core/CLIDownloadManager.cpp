#include "CLIDownloadManager.h"

#include "CLIFileAttributes.h"
#include "CLIFileStateGuard.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "DW.h"
#include "DWData.h"
#include "DWHttpRequest.h"
#include "DWLog.h"
#include "DWStrUtils.h"

void CLIDownloadManager::downloadFile(CLIGlobalData* globalData, CLISharedData* sharedData,
                                      CLIConfig* configuration,
                                      const boost::shared_ptr<CLIFileAttributes>& file) {
    if (!file) {
        DW_LOG_WARN(DWLogCh::CLI_DOWNLOAD_MANAGER,
                    "downloadFile passed null FileAttributes pointer! Doing nothing.");
        return;
    }
    const std::string url = file->getString(DWFileAttributes::S_URL);
    const bool connected = globalData != nullptr && globalData->test(CLIGlobalData::connectedToCn);
    if (!connected && !canDownloadOffline(configuration, file)) {
        DW_LOG_INFO(DWLogCh::CLI_DOWNLOAD_MANAGER, "Client is offline, setting '" +
                                                       DWHttpRequest::maskUrlForLog(url) +
                                                       "' to a disconnected state.");
        file->getStateGuard().transition(DWFileState::S_DISCONNECTED);
        return;
    }
    if (!DW_CHECK(DWLogCh::CLI_DOWNLOAD_MANAGER, sharedData != nullptr)) return;
    DW_LOG_INFO(DWLogCh::CLI_DOWNLOAD_MANAGER, "Sending download message to DownloadManager.");
    DWData message("DOWNLOAD");
    message.setInt64("CustomerID", file->calc64(DWFileAttributes::S_CID));
    message.setHeader("URL", url);
    message.setHeader("AppName", file->getString(DWFileAttributes::S_APP_NAME));
    sharedData->queuePushBack(CLISharedData::S_DOWNLOAD_MANAGER_QUEUE, message.serialize());
}

void CLIDownloadManager::sendRemoveFileMessage(CLIFileAttributes& file, CLIGlobalData* globalData,
                                               CLISharedData* sharedData) {
    (void)globalData;
    if (!DW_CHECK(DWLogCh::CLI_DOWNLOAD_MANAGER, sharedData != nullptr)) return;
    DWData message("REMOVEFILE");
    {
        DWAutoLock guard(file);
        const std::string url = file.getString(DWFileAttributes::S_URL);
        message.setInt64("Cid", file.calc64(DWFileAttributes::S_CID));
        message.setHeader("Url", url);
        message.setInt64("TransId", file.calc64(DWFileAttributes::S_TRANS_ID));
        // With a master version the manager's registry decides on its own thread.
        if (file.getString(DWFileAttributes::S_INTEGRITY_MASTER_VERSION).empty()) {
            if (!file.getData()->test(DWFileAttributes::S_ADDED.getName())) {
                DW_LOG_INFO(DWLogCh::CLI_DOWNLOAD_MANAGER, "Not removing '" +
                                                               DWHttpRequest::maskUrlForLog(url) +
                                                               " since it was not added.");
                return;
            }
            file.getData()->setBool(DWFileAttributes::S_ADDED.getName(), false);
        }
    }
    DWData shown = message;
    shown.setHeader("Url", DWHttpRequest::maskUrlForLog(message.getHeader("Url")));
    DW_LOG_INFO(DWLogCh::CLI_CN_INVALID_MSG, "CLI_CN_MSG to be sent:[" + shown.serialize() + "]");
    sharedData->queuePushBack(CLISharedData::S_ONLINE_MANAGER_QUEUE, message.serialize());
}
