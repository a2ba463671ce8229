// The functions through which a page drives the user's decisions: the licence-agreement and
// enable-uploads prompts and their outcome, registering a URL under a URL set, and whether the
// user has chosen where to save a set. The prompts run on the main thread (CLIGUIManager); these
// handlers only post to its queue and read its locked status.
#include <string>

#include "CLIAPIDownloadRequest.h"
#include "CLIAPIRequest.h"
#include "CLIFileAttributes.h"
#include "CLIGUIManager.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "DW.h"
#include "DWData.h"
#include "DWFile.h"
#include "DWFileState.h"
#include "DWMegaUtils.h"
#include "DWStrUtils.h"

namespace {

const auto& CH = DWLogCh::CLI_API_REQUEST;

// The prompt types of CLIGUIManager::PromptStatus.
constexpr int32_t S_PROMPT_EULA = 0;
constexpr int32_t S_PROMPT_ENABLE_UPLOADS = 1;

// Without a main-thread manager (a process that shows no prompts) none is ever pending.
bool isPromptPending(CLIGUIManager* manager, int32_t& type) {
    // Reset first, because without a manager nothing else writes it. The value 0 equals
    // S_PROMPT_EULA, so type means something only when the function returns true.
    type = 0;
    return manager && manager->getPromptStatus().isPending(type);
}

}  // namespace

// Posts the prompt only when no prompt of either type is open and the licence is not yet accepted.
// The call does not wait for the user; the page learns the outcome by polling
// getEulaSelectionStatus.
void CLIAPIRequest::promptEULA(ApiCallContext& context) {
    int32_t type = 0;
    const bool pending = isPromptPending(m_services.guiManager, type);
    const bool accepted = m_services.globalData->test(CLIGlobalData::eulaAccepted);
    if (pending || accepted) {
        DW_LOG_INFO(CH, "Skipping EULA prompt: pending = " + DWBoolToString(pending) +
                            "; accepted = " + DWBoolToString(accepted) +
                            "; promptType = " + DWInt64ToString(type));
    } else {
        DW_LOG_INFO(CH, "Sending promptEULA message to GUIManager.");
        postMessage(CLISharedData::S_GUI_MANAGER_QUEUE, DWData("PROMPTEULA"));
    }
    // Sent or skipped, the reply is the same null, so the page cannot tell the two apart from this
    // call.
    context.reply.replace("result", new DWJsonNull());
}

void CLIAPIRequest::promptEnableUploads(ApiCallContext& context) {
    int32_t type = 0;
    const bool pending = isPromptPending(m_services.guiManager, type);
    const bool accepted = m_services.globalData->test(CLIGlobalData::eulaAccepted);
    // A result of 0 means the user has not paused uploads; every other value counts as not
    // enabled.
    const bool enabled = m_services.globalData->checkIfUploadsPausedPerUserSetting() == 0;
    // Acceptance of the licence comes first: with pending, accepted and enabled all false, nothing
    // is posted, and the page has to get through promptEULA before this call has an effect.
    if (!pending && !enabled && accepted) {
        DW_LOG_INFO(CH, "Sending promptEnableUploads message to GUIManager.");
        postMessage(CLISharedData::S_GUI_MANAGER_QUEUE, DWData("PROMPTENABLEUPLOADS"));
    } else {
        DW_LOG_INFO(CH, "Skipping uploads prompt: pending = " + DWBoolToString(pending) +
                            "; accepted = " + DWBoolToString(accepted) + "; enabled = " +
                            DWBoolToString(enabled) + "; promptType = " + DWInt64ToString(type));
    }
    context.reply.replace("result", new DWJsonNull());
}

void CLIAPIRequest::getEulaSelectionStatus(ApiCallContext& context) {
    DW_LOG_TRACE(CH, "Asking GUIManager for status of promptEULA message");
    int32_t type = 0;
    // The order of the && matters, since isPromptPending fills in type before it is compared.
    // While an uploads prompt is open, type is 1 and this reports pending as false, although
    // promptEULA would still skip.
    const bool pending = isPromptPending(m_services.guiManager, type) && type == S_PROMPT_EULA;
    const bool accepted = m_services.globalData->test(CLIGlobalData::eulaAccepted);
    DW_LOG_TRACE(CH, "isPromptSelectionPending: pending = " + DWBoolToString(pending) +
                         "; accepted = " + DWBoolToString(accepted));
    context.reply.replace("pending", new DWJsonBool(pending));
    context.reply.replace("accepted", new DWJsonBool(accepted));
}

void CLIAPIRequest::getEnableUploadsSelectionStatus(ApiCallContext& context) {
    DW_LOG_TRACE(CH, "Asking GUIManager for status of promptEnableUploads message");
    int32_t type = 0;
    const bool pending =
        isPromptPending(m_services.guiManager, type) && type == S_PROMPT_ENABLE_UPLOADS;
    // Read separately from the prompt, so once the prompt has closed, pending false with enabled
    // false tells the page that uploads are still paused.
    const bool enabled = m_services.globalData->checkIfUploadsPausedPerUserSetting() == 0;
    DW_LOG_TRACE(CH, "isPromptSelectionPending: pending = " + DWBoolToString(pending) +
                         "; enabled = " + DWBoolToString(enabled));
    context.reply.replace("pending", new DWJsonBool(pending));
    context.reply.replace("enabled", new DWJsonBool(enabled));
}

// Stores one URL with its options in the download request kept under the set id. closeUrlSet later
// reads that request to decide which URLs need a save-as prompt. If a record for the URL already
// exists, the id is also added to the record's own list, which is what getUrlsWithUrlSetId
// searches.
void CLIAPIRequest::registerUrl(ApiCallContext& context) {
    DWJsonObject& reply = context.reply;
    const std::string id = getSingleValue(ApiParameter::urlSetId);
    if (id.empty()) {
        DW_LOG_WARN(CH, "No UrlSetId in registerUrl. Not adding request");
        reply.replace("result", new DWJsonString("No UrlSetId"));
        return;
    }
    if (!hasParameter(ApiParameter::url)) {
        DW_LOG_WARN(CH, "No url in registerUrl. Not adding request");
        reply.replace("result", new DWJsonString("No url"));
        return;
    }
    const std::string url = getFirstValue(ApiParameter::url);
    // The parameter's own customer: the set belongs to the page, not to a resolved record.
    const int32_t cid = getSingleIntValue(ApiParameter::cid);
    CLIFileCollection& files = *m_services.fileCollection;
    CLIFileCollection::FilePtr file = files.getFile(DWFileAttributes::makeFileKey(cid, url));
    if (file)
        file->getData()->insertBack(DWFileAttributes::S_URL_SET_IDS.getName(),
                                    new DWJsonNumber(static_cast<double>(DWStringToInt64(id))));

    // Without a record there is nothing to reset, and the URL is simply registered. With one, the
    // record has to go before the registration, taking along the set id inserted just above.
    if (hasParameter(ApiParameter::resetdownload) && file) {
        // A complete download keeps its file: the page asked for a new download, not for the
        // user's copy to go.
        if (&file->getFileState() != &DWFileState::S_COMPLETE) {
            // S_PATH wins when it is set. S_CHECK_PATH is only the path a caller named, stored
            // before any proof, so it is used just when S_VALID_PATH is set; otherwise this could
            // delete a file the caller never proved it may write.
            std::string path = file->getString(DWFileAttributes::S_PATH);
            if (path.empty()) {
                const std::string checkPath = file->getString(DWFileAttributes::S_CHECK_PATH);
                if (!checkPath.empty() && file->test(DWFileAttributes::S_VALID_PATH))
                    path = checkPath;
            }
            if (!path.empty()) {
                DW_LOG_INFO(CH, "deleting file " + path);
                DWFileDelete(path);
            }
        }
        // A record still in use cannot be removed. The reply is then emptied rather than given a
        // result text, and the URL is not registered.
        if (!files.removeFile(file, false)) {
            DW_LOG_WARN(CH, "File '" + DWInt64ToString(cid) + ":" + DWMaskUrlForLog(url) +
                                "' requested for reset but usecount is not 0.");
            reply.clear();
            return;
        }
    }

    CLIAPIDownloadRequestCollection::Request request;
    // Calls with the same id share one request, so a page builds up its set by calling registerUrl
    // once for each URL.
    if (m_services.downloadRequests) request = m_services.downloadRequests->getOrCreateRequest(id);
    if (!request) {
        DW_LOG_WARN(
            CH, "Couldn't add request. Url is " + DWMaskUrlForLog(url) + " and UrlSetId is " + id);
        reply.replace("result", new DWJsonString("Couldn't add the request."));
        return;
    }
    request->setString(CLIAPIDownloadRequest::S_URLSETID, id);
    auto* options = new DWJsonObject();
    buildRegisteredUrlOptions(*options);
    // Options are keyed by URL below S_URLS, so registering the same URL again replaces its
    // earlier options instead of adding a second entry.
    request->getData()->replace(CLIAPIDownloadRequest::S_URLS.getName(), url, options);
    // Success is shown by the URL itself as a key with a null value; the refusals above use
    // "result" or leave the reply empty.
    reply.replace(url, new DWJsonNull());
}

void CLIAPIRequest::getPathSelectionStatus(ApiCallContext& context) {
    DWJsonObject& reply = context.reply;
    if (!hasParameter(ApiParameter::urlSetId)) {
        DW_LOG_WARN(CH, "No UrlSetId in getPathSelectionStatus.");
        reply.replace("error", new DWJsonString("No urlSetId"));
        return;
    }
    const int64_t id = DWStringToInt64(getSingleValue(ApiParameter::urlSetId));
    // While the save-as prompt is open the answer is "pending" alone, and no file record is looked
    // at. The set enters this state in promptUserForPath.
    if (m_services.guiManager && m_services.guiManager->getSaveAsStatus().isInPendingSet(id)) {
        reply.replace("pending", new DWJsonBool(true));
        return;
    }
    const std::string url = getFirstValue(ApiParameter::url);
    const int32_t cid = getSingleIntValue(ApiParameter::cid);
    CLIFileCollection::FilePtr file =
        m_services.fileCollection->getFile(DWFileAttributes::makeFileKey(cid, url));
    // With no record the reply carries only "pending": false. A page therefore has to treat a
    // missing "hasvalidpath" as a third case beside true and false.
    if (!file) {
        DW_LOG_WARN(CH, "File attributes not set for " + DWMaskUrlForLog(url));
    } else if (file->test(DWFileAttributes::S_VALID_PATH)) {
        reply.replace("hasvalidpath", new DWJsonBool(true));
    } else {
        DW_LOG_WARN(CH, "Valid path not set for " + DWMaskUrlForLog(url));
        reply.replace("hasvalidpath", new DWJsonBool(false));
    }
    reply.replace("pending", new DWJsonBool(false));
}
