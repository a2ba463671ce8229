// URL sets: the downloads one page starts together, so that the user is asked once where to save
// all of them. A set exists only through what refers to its id: the stored download request its
// URLs were registered in (registerUrl) and the "urlSetIds" of the file records downloaded under
// it.
#include <memory>
#include <string>
#include <vector>

#include "CLIAPIDownloadRequest.h"
#include "CLIAPIRequest.h"
#include "CLIFileAttributes.h"
#include "CLIGUIManager.h"
#include "CLISharedData.h"
#include "DW.h"
#include "DWData.h"
#include "DWFileState.h"
#include "DWJsonLocking.h"
#include "DWMegaUtils.h"
#include "DWStrUtils.h"

namespace {

const auto& CH = DWLogCh::CLI_API_REQUEST;

// Holds the record's lock for the whole scan, because ids points into the live data and another
// thread could change the array meanwhile. A record without the array belongs to no set, and
// elements that are not numbers are passed over.
bool listsUrlSetId(CLIFileAttributes& file, int64_t id) {
    DWJsonLockingData& data = *file.getData();
    DWAutoLock guard(data);
    const DWJsonArray* ids = data.getArray(DWFileAttributes::S_URL_SET_IDS.getName());
    if (!ids) return false;
    for (const DWJsonData* element : *ids) {
        const auto* number = DWJsonCast<DWJsonNumber>(element);
        if (number && DWJsonToInt64(number->getValue()) == id) return true;
    }
    return false;
}

}  // namespace

// Walks every file record, as no index from set id to files is kept; the cost grows with the size
// of the collection.
std::vector<CLIAPIRequest::FilePtr> CLIAPIRequest::getUrlsWithUrlSetId(int64_t id) {
    std::vector<FilePtr> members;
    if (id == 0) {
        DW_LOG_WARN(CH, "Asked for URL_SET_ID 0, not returning any files.");
        return members;
    }
    CLIFileCollection& files = *m_services.fileCollection;
    for (const std::string& key : files.getKeys()) {
        // The key list is taken first and each record fetched afterwards, so a lookup may yield
        // null for a key that has gone since. Such entries are skipped.
        auto file = boost::dynamic_pointer_cast<CLIFileAttributes>(files.get(key));
        if (file && listsUrlSetId(*file, id)) members.push_back(file);
    }
    return members;
}

// Null means the id is empty or has no stored request; an empty object means the request exists
// but holds no URLs. The result is a clone, so closeUrlSet can remove members without changing the
// stored request.
std::unique_ptr<DWJsonObject> CLIAPIRequest::getJsonForUrlSetId(const std::string& id) {
    if (id.empty()) {
        DW_LOG_INFO(CH, "No UrlSetId in getJsonForUrlSetId.");
        return nullptr;
    }
    CLIAPIDownloadRequestCollection::Request request;
    if (m_services.downloadRequests) request = m_services.downloadRequests->getRequest(id);
    if (!request) {
        DW_LOG_WARN(CH, "URL not registered with UrlSetId " + id);
        return nullptr;
    }
    std::unique_ptr<DWJsonData> urls(request->getJsonClone(CLIAPIDownloadRequest::S_URLS));
    if (auto* object = DWJsonCast<DWJsonObject>(urls.get())) {
        // The cast yields the same object under another type. Ownership must leave urls before the
        // new pointer takes it, or both would delete it.
        urls.release();
        return std::unique_ptr<DWJsonObject>(object);
    }
    return std::make_unique<DWJsonObject>();
}

// The set is pending before the prompt is posted, so that a poll in between does not report it
// closed. Once posted, the registered options live on only in the prompt.
void CLIAPIRequest::promptUserForPath(const std::string& id, const std::string& urlsJson) {
    if (m_services.guiManager)
        m_services.guiManager->getSaveAsStatus().pushToPendingSet(DWStringToInt64(id));
    DWData message("SAVEAS");
    message.setHeader("cid", DWInt64ToString(m_cid));
    message.setHeader("urlsetid", id);
    message.setHeader("msg", urlsJson);
    DW_LOG_INFO(CH, "Sending download message to GUIManager.");
    postMessage(CLISharedData::S_GUI_MANAGER_QUEUE, message);
    // Relies on closeUrlSet having found this request through getJsonForUrlSetId, so neither
    // pointer is tested here. With the request removed, a second closeUrlSet for the same id finds
    // nothing and opens no second prompt.
    CLIAPIDownloadRequestCollection::Request request = m_services.downloadRequests->getRequest(id);
    m_services.downloadRequests->removeDownloadRequest(request);
}

void CLIAPIRequest::buildRegisteredUrlOptions(DWJsonObject& options) {
    using P = ApiParameter;
    // Numbers and texts are left out when the request gives no value, so a reader can tell "not
    // given" from a real value.
    const auto number = [&](const P& p) {
        if (hasValues(p)) options.replace(p.toString(), new DWJsonNumber(getFirstIntValue(p)));
    };
    const auto text = [&](const P& p) {
        if (hasValues(p)) options.replace(p.toString(), new DWJsonString(getFirstValue(p)));
    };
    // Always written, and only presence counts: the value is not read, and an absent parameter is
    // stored as false.
    const auto flag = [&](const P& p) {
        options.replace(p.toString(), new DWJsonBool(hasParameter(p)));
    };
    // Given without a value, or as "true", means yes.
    const auto defaultYes = [&](const P& p) {
        // The hasParameter test keeps an absent parameter from passing as yes through an empty
        // value. Given as "TRUE" it stores true, given as "1" it stores false.
        const std::string value = getFirstValue(p);
        options.replace(p.toString(), new DWJsonBool(hasParameter(p) &&
                                                     (value.empty() || DWEqualsI(value, "true"))));
    };
    number(P::targetspeed);
    text(P::originurl);
    flag(P::originonly);
    number(P::delayhttp);
    flag(P::sequential);
    text(P::cookiestring);
    text(P::basicauth);
    text(P::queryauth);
    number(P::autopause);
    text(P::resumeurl);
    text(P::resumefilename);
    options.replace(P::urlSetId.toString(), new DWJsonNumber(getFirstIntValue(P::urlSetId)));
    flag(P::resetdownload);
    flag(P::checkcontentmd5);
    flag(P::wait);
    // Has three outcomes: no entry when no value was given, true for "true" in any letter case,
    // and false for other values.
    if (hasValues(P::useCustomerOrigin))
        options.replace(P::useCustomerOrigin.toString(),
                        new DWJsonBool(DWEqualsI(getFirstValue(P::useCustomerOrigin), "true")));
    text(P::contenthashtype);
    text(P::expectedcontenthash);
    defaultYes(P::usecontentdisposition);
    defaultYes(P::peerboost);
}

void CLIAPIRequest::createUrlSet(ApiCallContext& context) {
    // Adding 1 turns a draw of 0 into 1, since getUrlsWithUrlSetId treats 0 as no set. Nothing is
    // stored here; the id is merely handed to the page.
    int64_t id = DWRandom() + 1;
    // Only the file records are consulted: an id registered but never downloaded may be drawn
    // again, which merely joins the new set's registrations to the old ones.
    while (!getUrlsWithUrlSetId(id).empty()) {
        DW_LOG_WARN(CH, "UrlSetId Collision: " + DWInt64ToString(id));
        id = DWRandom() + 1;
    }
    context.reply.replace("urlSetId", new DWJsonNumber(static_cast<double>(id)));
}

void CLIAPIRequest::getUrlSet(ApiCallContext& context) {
    const std::string id = getSingleValue(ApiParameter::urlSetId);
    if (id.empty()) {
        context.reply.replace("result", new DWJsonString("No urlSetId"));
        return;
    }
    // Answers from the file records alone. A set whose URLs are registered but have no record yet
    // is therefore reported as unknown.
    const std::vector<FilePtr> members = getUrlsWithUrlSetId(DWStringToInt64(id));
    if (members.empty()) {
        context.reply.replace("result", new DWJsonString("Unknown urlSetId"));
        return;
    }
    auto* urls = new DWJsonArray();
    for (const FilePtr& file : members)
        urls->push_back(new DWJsonString(file->getString(DWFileAttributes::S_URL)));
    context.reply.replace("urls", urls);
}

void CLIAPIRequest::closeUrlSet(ApiCallContext& context) {
    const std::string id = getSingleValue(ApiParameter::urlSetId);
    if (id.empty()) {
        DW_LOG_WARN(CH, "No urlSetId in the request.");
        context.reply.replace("result", new DWJsonString("No urlSetId"));
        return;
    }
    // Without saveas, closing does nothing and leaves the reply as it was.
    if (!hasParameter(ApiParameter::saveas)) return;
    std::unique_ptr<DWJsonObject> urls = getJsonForUrlSetId(id);
    if (!urls) {
        DW_LOG_WARN(CH, "Could not get the JSON for urlSetId " + id + ". Not prompting for path.");
        return;
    }
    std::vector<std::string> known;
    bool prompt = false;
    // Sorts the set's URLs into those with a known path and those to ask about. One download being
    // reset ends the whole call: no prompt opens for the other URLs either, and the stored request
    // remains.
    for (const auto& member : *urls) {
        const std::string& url = member.first;
        FilePtr file =
            m_services.fileCollection->getFile(DWFileAttributes::makeFileKey(m_cid, url));
        // Runs before the tests below, so that they judge the record as it stands after the check
        // for a missing file.
        if (file) resetIfFileMissingFromRecord(file);
        // A download being reset gets its own prompt when it starts again.
        if (file && file->test(DWFileAttributes::S_RESETDOWNLOAD)) return;
        // A paused download counts as known even without a valid path. A URL with no record at all
        // always leads to the prompt.
        if (file && (file->test(DWFileAttributes::S_VALID_PATH) ||
                     &file->getFileState() == &DWFileState::S_PAUSED)) {
            DW_LOG_TRACE(CH, "NOT opening save-as dialogue for " + DWMaskUrlForLog(url) +
                                 ", as we already know the path: " +
                                 file->getString(DWFileAttributes::S_PATH));
            known.push_back(url);
        } else {
            DW_LOG_TRACE(CH, "Opening save-as dialogue for " + DWMaskUrlForLog(url));
            prompt = true;
        }
    }
    // Removed only after the loop, because erasing a member while iterating over urls could
    // invalidate the iteration.
    for (const std::string& url : known) urls->remove(url);
    // With one known URL and one new one, the prompt lists just the new one. If all are known,
    // nothing is posted and the request stays registered.
    if (prompt) promptUserForPath(id, urls->serialize());
}
