/*
 * Asks where to save one or more downloads and submits them to the agent. promptSaveAs reads the
 * URLs and their options from the request, keeps them in run.saveAs and returns the chosen place
 * as the answer. submitDownloads runs after that answer was sent and uses the kept request. If a
 * URL is refused, the user may pick another place and the whole set is sent again; if the user
 * gives up, the URLs accepted so far are deleted.
 */
#include "UISaveAs.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "DWDesktopEntry.h"
#include "DWFile.h"
#include "DWLog.h"
#include "DWMegaUtils.h"
#include "DWProcess.h"
#include "DWStrUtils.h"
#include "UIDesktop.h"
#include "UIPromptProgram.h"
#include "UIPromptRequest.h"
#include "UIPromptRun.h"
#include "UIText.h"
#include "zv.h"

namespace {

enum Text {
    S_DIRECTORY_MISSING = 81,
    S_DIRECTORY_NOT_FOUND = 82,
    S_DIRECTORY_NOT_WRITABLE = 83,
    S_UNABLE_TO_SAVE = 84,
    S_SELECT_FOLDER = 85,
    S_FILE_NOT_WRITABLE = 99,
    S_TRY_AGAIN = 138,
};

std::string text(int entry) {
    return UIText(entry);
}

std::string withName(int entry, const std::string& name) {
    return UITextWith(entry, name);
}

std::string owner() {
    std::string user, domain;
    DWCurrentProcessOwner(user, domain);
    return user;
}

// A text option: a string's value, any other value as the serializer writes it without its
// quotes (a string's escapes would otherwise reach the agent doubled).
std::string textOption(const DWJsonObject* options, const char* name) {
    const DWJsonData* value = options ? options->get(name) : nullptr;
    if (!value) return std::string();
    if (const auto* string = DWJsonCast<DWJsonString>(value)) return string->getValue();
    std::string written = value->serialize();
    if (!written.empty() && written.front() == '"') written.erase(0, 1);
    if (!written.empty() && written.back() == '"') written.pop_back();
    return written;
}

// A number option truncated toward zero and held within 32 bits; false for any other kind.
bool numberOption(const DWJsonObject* options, const char* name, int64_t& out) {
    const auto* number = options ? DWJsonCast<DWJsonNumber>(options->get(name)) : nullptr;
    // NaN has to be ruled out first: it would fail both range tests below and reach the cast,
    // which is undefined for it.
    if (!number || std::isnan(number->getValue())) return false;
    const double value = std::trunc(number->getValue());
    // The range is checked before the cast, because converting a double that does not fit is
    // undefined. 3000000000 becomes 2147483647, and -0.5 was already truncated to zero. The
    // callers can then narrow the result to 32 bits without loss.
    if (value < std::numeric_limits<int32_t>::min())
        out = std::numeric_limits<int32_t>::min();
    else if (value > std::numeric_limits<int32_t>::max())
        out = std::numeric_limits<int32_t>::max();
    else
        out = static_cast<int64_t>(value);
    return true;
}

bool flagOption(const DWJsonObject* options, const char* name) {
    const auto* flag = options ? DWJsonCast<DWJsonBool>(options->get(name)) : nullptr;
    return flag && flag->getValue();
}

bool usesContentDisposition(const DWJsonData* options) {
    return flagOption(DWJsonCast<DWJsonObject>(options), "usecontentdisposition");
}

// Keeps the text alive in texts and gives its pointer, or null when it is empty.
const char* keep(std::vector<std::string>& texts, const std::string& value) {
    // An empty value takes no slot in texts, and the record's field stays null.
    if (value.empty()) return nullptr;
    texts.push_back(value);
    return texts.back().c_str();
}

// Retry (true) or Cancel after a place that cannot be used.
bool retry(UIDesktop& desktop, const std::string& message, int caption) {
    return desktop.messageBox(message, text(caption), true) == UIDesktop::S_ID_RETRY;
}

}  // namespace

std::unique_ptr<UISaveAsRequest> UISaveAsRequest::fromRequest(const UIPromptRequest& request) {
    auto out = std::make_unique<UISaveAsRequest>();
    std::unique_ptr<DWJsonData> parsed(DWJsonData::parse(request.header("msg"), nullptr));
    // When "msg" holds no JSON object, options and urls stay empty; the prompt still asks for a
    // file, but the submission has nothing to send.
    if (auto* object = dynamic_cast<DWJsonObject*>(parsed.get())) out->options.copyFrom(*object);
    // The member table keeps no order of its own: the order read here is the one used all run.
    bool singleFile = true;
    for (const auto& member : out->options) {
        out->urls.push_back(member.first);
        if (usesContentDisposition(member.second)) singleFile = false;
    }
    // One URL without "usecontentdisposition" gets a file dialog. Two URLs, or one URL with that
    // option, get a folder dialog, as the file names are then made per URL. sendDownloadRequest
    // repeats this test to know whether the chosen path is a folder, so the two must change
    // together.
    out->folderMode = !(singleFile && out->urls.size() <= 1);
    // A missing header or one without leading digits gives 0.
    out->cid = static_cast<int32_t>(std::strtoll(request.header("cid").c_str(), nullptr, 10));
    return out;
}

// Fills record with pointers into texts, so this object must outlive the use of record, and a
// second read on it invalidates the pointers of the first.
void UIDownloadOptions::read(const DWJsonData* urlOptions, const std::string& path, bool reset,
                             zv_fileOptions& record) {
    const DWJsonObject* options = DWJsonCast<DWJsonObject>(urlOptions);
    // Zeroing first leaves a null pointer, a zero or a clear flag for whatever the options do not
    // set.
    std::memset(&record, 0, sizeof record);
    texts.clear();
    // Every kept text is placed before any pointer is taken: the vector must not move them.
    texts.reserve(16);
    // At most ten texts are kept: six here, two for the login and two for the hash, within the
    // sixteen reserved. More keep() calls must respect that limit, since a short string may hold
    // its bytes inside the string object, and growth of the vector would leave earlier pointers
    // dangling.
    record.path = keep(texts, path);
    record.originUrl = keep(texts, textOption(options, "originurl"));
    record.resumeUrl = keep(texts, textOption(options, "resumeurl"));
    record.resumeFileName = keep(texts, textOption(options, "resumefilename"));
    record.cookieString = keep(texts, textOption(options, "cookiestring"));
    record.queryAuth = keep(texts, textOption(options, "queryauth"));
    const std::string basic = textOption(options, "basicauth");
    if (!basic.empty()) {
        std::string decoded(basic.size(), '\0');
        const int length = DWFromBase64(basic, decoded.data(), decoded.size());
        // Cut to the decoded length, because the buffer was sized for the longer base64 text; a
        // length of zero or less leaves it empty and sets no login.
        decoded.resize(length > 0 ? static_cast<size_t>(length) : 0);
        const size_t colon = decoded.find(':');
        // Splits at the first colon, so "user:pa:ss" gives "user" and "pa:ss". With either half
        // empty, neither field is set.
        if (colon != std::string::npos && colon > 0 && colon + 1 < decoded.size()) {
            record.basicAuthUser = keep(texts, decoded.substr(0, colon));
            record.basicAuthPassword = keep(texts, decoded.substr(colon + 1));
        }
    }
    int64_t number = 0;
    if (numberOption(options, "autopause", number)) record.autoPause = static_cast<int32_t>(number);
    if (numberOption(options, "urlSetId", number)) record.urlSetId = static_cast<int32_t>(number);
    // The upper limit is one below the value numberOption clamps to, so a speed too large for 32
    // bits is dropped instead of being sent as the maximum. Zero is accepted and sets the flag.
    if (numberOption(options, "targetspeed", number) && number >= 0 && number <= 2147483646) {
        record.targetSpeed = static_cast<int32_t>(number);
        record.flags |= ZV_OPTION_TARGET_SPEED;
    }
    if (numberOption(options, "delayhttp", number)) {
        record.delayHttp = static_cast<int32_t>(number);
        // The number is stored in either case, but zero or less leaves the flag clear.
        if (number > 0) record.flags |= ZV_OPTION_DELAY_HTTP;
    }
    if (textOption(options, "background") == "BACKGROUND")
        record.flags |= ZV_OPTION_BACKGROUND_DOWNLOAD;
    static const struct {
        const char* name;
        uint32_t flag;
    } flags[] = {
        {"resetdownload", ZV_OPTION_RESET_DOWNLOAD},
        {"sequential", ZV_OPTION_SEQUENTIAL},
        {"originonly", ZV_OPTION_ORIGIN_ONLY},
        {"checkcontentmd5", ZV_OPTION_CHECK_CONTENT_MD5},
        {"wait", ZV_OPTION_WAIT},
        {"useCustomerOrigin", ZV_OPTION_USE_CUSTOMER_ORIGIN},
        {"usecontentdisposition", ZV_OPTION_USE_CONTENT_DISPOSITION},
        {"peerboost", ZV_OPTION_PEER_BOOST},
    };
    for (const auto& entry : flags)
        if (flagOption(options, entry.name)) record.flags |= entry.flag;
    // Set for a repeated submission even when the URL's own options do not ask for it.
    if (reset) record.flags |= ZV_OPTION_RESET_DOWNLOAD;
    const std::string hashType = textOption(options, "contenthashtype");
    const std::string hash = textOption(options, "expectedcontenthash");
    // A hash without its type, or a type without a hash, is ignored and both fields stay null.
    if (!hashType.empty() && !hash.empty()) {
        record.contentHashType = keep(texts, hashType);
        record.expectedContentHash = keep(texts, hash);
    }
}

std::string folderFileName(const std::string& url) {
    // The name rules of a URL's last part drop "/", "." and "..", and control characters.
    const std::string name = DWFileNameFromUrl(DWUrlDecode(url));
    return name.empty() ? "download" : name;
}

// Repeats the dialog until the place is writable or the user gives up. An empty result means there
// is no place, and the callers then submit nothing.
std::string saveAs(UIDesktop& desktop, const std::string& parameter, bool folderMode) {
    const std::string suggested = fileNameFromPath(parameter);
    const size_t dot = suggested.rfind('.');
    // The extension is what follows the last dot: "setup.tar.gz" gives "gz", and a name without a
    // dot gives an empty one.
    const std::string extension = dot == std::string::npos ? "" : suggested.substr(dot + 1);
    for (;;) {
        const std::string documents = DWGetUserDirectory("DOCUMENTS");
        // Makes the documents folder the current one, so a choice without a slash, checked below
        // against ".", refers to it. A failure is logged and the dialog still opens.
        if (!documents.empty() && ::chdir(documents.c_str()) != 0)
            DW_LOG_WARN(DWLogCh::DW, "Couldn't change to the documents folder " + documents);
        std::string choice = folderMode ? desktop.folderDialog(documents, text(S_SELECT_FOLDER))
                                        : desktop.saveFileDialog(documents, suggested, extension);
        if (choice.empty()) return std::string();
        DWReplaceChar(choice, '\\', '/');
        // The slash marks the choice as a folder, to which a file name is later joined.
        if (folderMode && choice.back() != '/') choice += '/';
        // The same limit as in fileNameFromPath; a longer choice ends the prompt as if it had been
        // cancelled.
        if (choice.size() >= 1040) return std::string();
        // A file that does not exist yet has no permissions to test, so its directory is tested
        // instead. An existing file, or the chosen folder, is tested itself further down.
        if (!folderMode && !DWFileExists(choice)) {
            const size_t slash = choice.rfind('/');
            const std::string directory =
                slash == std::string::npos ? "." : choice.substr(0, slash);
            if (!DWDirExists(directory)) {
                DW_LOG_WARN(DWLogCh::DW, "Download directory: " + directory + " doesn't exist.");
                if (!retry(desktop, withName(S_DIRECTORY_MISSING, directory),
                           S_DIRECTORY_NOT_FOUND))
                    return std::string();
                // Goes back to a fresh dialog; the earlier choice is not reused.
                continue;
            }
            if (::access(directory.c_str(), W_OK) == 0) return choice;
            DW_LOG_WARN(DWLogCh::DW,
                        "Download directory: " + directory + " isn't writeable by: " + owner());
            if (!retry(desktop, withName(S_DIRECTORY_NOT_WRITABLE, directory), S_UNABLE_TO_SAVE))
                return std::string();
            continue;
        }
        if (::access(choice.c_str(), W_OK) == 0) return choice;
        DW_LOG_WARN(DWLogCh::DW, "Download file: " + choice + " isn't writeable by: " + owner());
        if (!retry(desktop, withName(S_FILE_NOT_WRITABLE, choice), S_UNABLE_TO_SAVE))
            return std::string();
    }
}

// Sends the URLs in their stored order and stops at the first one refused, returning its error. A
// refused URL is the last entry of attempted, which submitDownloads relies on.
int32_t sendDownloadRequest(zv_handle* handle, const std::string& chosenPath,
                            const UISaveAsRequest& request, bool reset,
                            std::vector<std::string>& attempted) {
    for (const std::string& url : request.urls) {
        const DWJsonData* options = request.options.get(url);
        std::string path = chosenPath;
        // Here chosenPath is a folder and the file's name comes from the URL; otherwise chosenPath
        // is the file itself and is used unchanged.
        if (usesContentDisposition(options) || request.urls.size() > 1)
            path = DWFilePathFromNameAndDirAndUrl(folderFileName(url), chosenPath, url);
        // Declared beside the record because it owns the texts the record points to; it has to
        // live until zv_downloadFile returns.
        UIDownloadOptions kept;
        zv_fileOptions record;
        kept.read(options, path, reset, record);
        DW_LOG_INFO(DWLogCh::DW, "Sending downloadFile for url: " + url);
        int32_t result = 0;
        // Falls back to 3 when the call failed but the last error is 0, so that a failure is not
        // returned as success.
        if (zv_downloadFile(handle, request.cid, url.c_str(), &record) != 0)
            result = zv_getLastError() != 0 ? zv_getLastError() : 3;
        attempted.push_back(url);
        if (result != 0) {
            DW_LOG_WARN(DWLogCh::DW,
                        std::string("zv_downloadFile returned error ") + zv_errorToString(result));
            return result;
        }
    }
    return 0;
}

std::string promptSaveAs(UIPromptRun& run) {
    // Stored before the dialog opens, since submitDownloads needs the same URLs, options and mode
    // after the answer is sent.
    run.saveAs = UISaveAsRequest::fromRequest(run.request);
    return saveAs(run.desktop, run.parameter, run.saveAs->folderMode);
}

void submitDownloads(UIPromptRun& run, const std::string& answer) {
    // Null unless promptSaveAs ran earlier in this run.
    if (!run.saveAs) return;
    const UISaveAsRequest& request = *run.saveAs;
    std::vector<std::string> attempted;
    std::vector<std::string> accepted;
    std::string place = answer;
    bool reset = false;
    for (;;) {
        // attempted grows over the rounds; this marks where the current one starts.
        const size_t before = attempted.size();
        const int32_t result = sendDownloadRequest(run.handle, place, request, reset, attempted);
        // Only the submissions the agent took are ours to take back: a refused URL may name a
        // download the user had before this prompt.
        const size_t taken = result == 0 ? attempted.size() : attempted.size() - 1;
        // With A, B and C where B is refused, attempted is A, B and taken is 1, so A alone is
        // recorded. If A is refused in the next round, attempted is A, B, A and nothing is added,
        // yet A stays recorded from the first. The search keeps a URL accepted twice from being
        // listed twice.
        for (size_t i = before; i < taken; ++i)
            if (std::find(accepted.begin(), accepted.end(), attempted[i]) == accepted.end())
                accepted.push_back(attempted[i]);
        if (result == 0) return;
        DW_LOG_WARN(DWLogCh::DW,
                    std::string("sendDownloadRequest returned '") + zv_errorToString(result) + "'");
        // Cancelling the question and cancelling the new dialog both leave place empty, which ends
        // the loop and leads to the deletes below.
        place = retry(run.desktop, text(S_TRY_AGAIN), S_UNABLE_TO_SAVE)
                    ? saveAs(run.desktop, run.parameter, request.folderMode)
                    : std::string();
        if (place.empty()) break;
        // From the second round on, each URL carries ZV_OPTION_RESET_DOWNLOAD, including those
        // accepted at the earlier place.
        reset = true;
    }
    // Reached only when the user gave up; a round that succeeded has returned above and keeps its
    // downloads.
    for (const std::string& url : accepted) {
        zv_fileOptions options;
        std::memset(&options, 0, sizeof options);
        // A result other than -1 settles this URL. After -1 the delete is tried once more with
        // keepPhysicalFileOnDelete set, and the outcome of that second call is not examined.
        if (zv_deleteFile(run.handle, request.cid, url.c_str(), &options) != -1) continue;
        options.keepPhysicalFileOnDelete = 1;
        zv_deleteFile(run.handle, request.cid, url.c_str(), &options);
    }
}
