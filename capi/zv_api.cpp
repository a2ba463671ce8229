// The exported functions of the C interface. Each one is a wall: no exception leaves it (an
// exhausted heap is last error 4, anything else 3).
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <thread>

#include "DWStrUtils.h"
#include "zv_common.h"
#include "zv_internal.h"

namespace {

// Turns each C call into an HTTP request to the agent and its JSON reply into a return code, a
// last error and, for the attribute calls, a filled record. An exported function checks its
// arguments and runs its body inside guarded; the file calls build their request with fileRequest,
// send it with _zv_apiRequest and look in the ZVReply under the file's URL, where null means done
// and a text is a refusal. Download and delete may also have to answer a challenge before that
// verdict counts. Calls that talk over a handle set last error 3 beforehand, so a step that fails
// without its own code still leaves a reason.
const char* const S_API_VERSION = ZV_API_VERSION;
const char* const S_EULA_FILE = "accepteula.txt";
const char* const S_GUID_FILE = "guid.ini";
constexpr int S_DOWNLOAD_ATTEMPTS = 2;
// Counts requests, not retries: five requests have four one-second waits between them.
constexpr int S_DELETE_REQUESTS = 5;
constexpr size_t S_MAX_BASIC_AUTH = 255;

// Runs the body and passes its result through. The bad_alloc handler must stand before the
// catch-all, or an exhausted heap would be reported as 3.
template <typename Body>
int32_t guarded(Body body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        _zv_setLastError(4);
    } catch (...) {
        _zv_setLastError(3);
    }
    return -1;
}

int32_t fail(int code) {
    _zv_setLastError(code);
    return -1;
}

// Clears the 3 that callers store before their work, so a success does not leave an old reason
// behind.
int32_t succeed() {
    _zv_setLastError(0);
    return 0;
}

// A heap copy for a record; throws bad_alloc when there is no room.
char* copyText(const std::string& text) {
    // Must come from malloc, because freeText and cleanFile release it with free. The extra byte
    // holds the terminator.
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (!copy) throw std::bad_alloc();
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// A member that is absent or not a text gives null, while an empty text gives an allocated empty
// string, so a caller can tell the two apart.
char* copyMember(const ZVReply& reply, const char* key) {
    std::string value;
    return reply.text(key, value) ? copyText(value) : nullptr;
}

// Setting the pointer to null makes a second clean harmless, since free accepts null.
void freeText(char*& text) {
    std::free(text);
    text = nullptr;
}

std::string printed(int value) {
    return std::to_string(value);
}

bool given(const char* text) {
    return text && *text;
}

struct StatusName {
    const char* agentState;
    const char* text;
};
// The order is the contract: a row's index plus one is its ZV_STATUS_ value, so "PAUSED" at index
// 3 is ZV_STATUS_PAUSED, 4. Both statusCode and zv_fileStatusToString rely on it, so a new state
// goes at the end together with its constant.
const StatusName S_STATUSES[] = {
    {"SEARCHING", "Searching"},
    {"WAITING", "Waiting"},
    {"DOWNLOADING", "Downloading"},
    {"PAUSED", "Paused"},
    {"COMPLETE", "Complete"},
    {"INSUFFICIENTDISKSPACE", "Insufficient Disk Space"},
    {"DISCONNECTED", "Disconnected"},
    {"NOTFOUND", "Not Found"},
    {"MOVING", "Moving"},
    {"FORBIDDEN", "Forbidden"},
};

// Compares without regard to case and gives 0 for a state not in the table; the caller still
// reports success then.
int32_t statusCode(const std::string& state) {
    for (size_t i = 0; i < sizeof S_STATUSES / sizeof S_STATUSES[0]; ++i)
        if (DWEqualsI(state, S_STATUSES[i].agentState)) return static_cast<int32_t>(i + 1);
    return 0;
}

// Indexed directly by the ZV_ATTRIBUTE_ values, so 2 selects "maxuploadrate". The array's size is
// also the upper bound checked in zv_setFileAttributeInt.
const char* const S_ATTRIBUTE_NAMES[] = {"uploadratio", "uploaddisabled", "maxuploadrate",
                                         "maxdownloadrate"};

std::string requestHead(const char* function, int32_t cid) {
    return std::string("api?function=") + function + "&cid=" + printed(cid) +
           "&apiversion=" + S_API_VERSION;
}

// The URL is encoded so that its own & and = cannot be read as further parameters of the request.
// It must not be null, which the exported functions check.
std::string fileRequest(const char* function, int32_t cid, const char* url) {
    return requestHead(function, cid) + "&url=" + _zv_urlEncode(url);
}

// The code of an attributes reply that names no file.
int32_t failForMissingFile(const ZVReply& reply, const char* url) {
    std::string text;
    reply.text(url, text);
    if (DWEqualsI(text, "File not found.")) return fail(10);
    if (DWEqualsI(text, "Invalid URL.")) return fail(1);
    return fail(3);
}

// False (last error 1) when the Basic credentials do not fit.
bool downloadRequest(int32_t cid, const char* url, const zv_fileOptions* options, bool reset,
                     std::string& request) {
    // The reset comes from the parameter and not from ZV_OPTION_RESET_DOWNLOAD, because
    // downloadFile needs the same request both with and without it.
    request = fileRequest("downloadFile", cid, url);
    if (!options) {
        if (reset) request += "&resetdownload";
        return true;
    }
    const zv_fileOptions& o = *options;
    const uint32_t flags = o.flags;
    // Null and empty texts are left out altogether, so a zeroed options record adds none of these
    // parameters.
    auto text = [&](const char* name, const char* value) {
        if (given(value)) request += std::string("&") + name + "=" + _zv_urlEncode(value);
    };
    auto flag = [&](uint32_t bit, const char* words) {
        if (flags & bit) request += words;
    };
    // Zero and negative values are left out, so a limit of 0 in the record means that nothing is
    // sent.
    auto positive = [&](const char* name, int32_t value) {
        if (value > 0) request += std::string("&") + name + "=" + printed(value);
    };
    // Here 0 is a real value, because the flag already says that a speed was given; only negative
    // speeds are dropped.
    if ((flags & ZV_OPTION_TARGET_SPEED) && o.targetSpeed >= 0)
        request += "&targetspeed=" + printed(o.targetSpeed);
    if (flags & ZV_OPTION_DELAY_HTTP) request += "&delayhttp=" + printed(o.delayHttp);
    flag(ZV_OPTION_CHECK_CONTENT_MD5, "&checkcontentmd5");
    text("path", o.path);
    flag(ZV_OPTION_BACKGROUND_DOWNLOAD, "&backgroundDownload=1");
    text("cookiestring", o.cookieString);
    text("queryauth", o.queryAuth);
    // Both parts must be non-null, but either may be empty: user "a" with an empty password is
    // encoded from "a:".
    if (o.basicAuthUser && o.basicAuthPassword) {
        const std::string encoded =
            DWStringToBase64(std::string(o.basicAuthUser) + ":" + o.basicAuthPassword);
        // The limit applies to the Base64 text before URL encoding, so the parameter can come out
        // longer, as each = grows to %3d. The error is set here because callers return -1 at once
        // on false.
        if (encoded.size() > S_MAX_BASIC_AUTH) {
            _zv_setLastError(1);
            return false;
        }
        request += "&basicauth=" + _zv_urlEncode(encoded);
    }
    flag(ZV_OPTION_WAIT, "&wait=1");
    flag(ZV_OPTION_ORIGIN_ONLY, "&originonly");
    if (reset) request += "&resetdownload";
    flag(ZV_OPTION_SEQUENTIAL, "&sequential");
    text("originurl", o.originUrl);
    text("resumeurl", o.resumeUrl);
    text("resumefilename", o.resumeFileName);
    // Any value but 0 is sent, negative ones included, unlike the rates sent through positive.
    if (o.urlSetId != 0) request += "&urlSetId=" + printed(o.urlSetId);
    if (o.autoPause != 0) request += "&autopause=" + printed(o.autoPause);
    positive("maxdownloadrate", o.maxDownloadRate);
    positive("maxuploadrate", o.maxUploadRate);
    flag(ZV_OPTION_UPLOAD_DISABLED, "&uploaddisabled=1");
    positive("uploadratio", o.uploadRatio);
    flag(ZV_OPTION_USE_CUSTOMER_ORIGIN, "&useCustomerOrigin=true");
    // Type and hash go out only as a pair, since one says how to read the other.
    if (o.contentHashType && o.expectedContentHash) {
        request += "&contenthashtype=" + _zv_urlEncode(o.contentHashType);
        request += "&expectedcontenthash=" + _zv_urlEncode(o.expectedContentHash);
    }
    flag(ZV_OPTION_USE_CONTENT_DISPOSITION, "&usecontentdisposition");
    flag(ZV_OPTION_PEER_BOOST, "&peerboost");
    return true;
}

// With ping, nothing is allocated until the agent has answered. The ping carries its full address
// because there is no handle yet to send it through.
int32_t initialize(const char* applicationName, zv_handle** handle, bool ping) {
    if (!applicationName || !handle) return fail(1);
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    if (ping) {
        std::string body;
        const std::string url = "http://127.0.0.1:" + printed(ZV_AGENT_PORT) +
                                "/api?function=ping&apiversion=" + S_API_VERSION +
                                "&installcustcode=-1";
        if (!_zv_httpGet(applicationName, url, body)) return fail(2);
    }
    zv_handle* made = new (std::nothrow) zv_handle;
    if (!made) return fail(4);
    made->userAgent = applicationName;
    // A negative socket means no connection is open; zv_uninitialize closes only values from 0 up.
    made->socket = -1;
    *handle = made;
    return succeed();
}

// Frees the texts only; the numbers keep their values, unlike in cleanFile, which zeroes the whole
// record.
void cleanClient(zv_clientAttributes* a) {
    freeText(a->executableVersion);
    freeText(a->configurationVersion);
    freeText(a->guid);
    freeText(a->runningExecutable);
    freeText(a->runningClientBinId);
}

void cleanFile(zv_fileAttributes* a) {
    std::free(a->url);
    std::free(a->path);
    std::free(a->errorString);
    std::free(a->verifiedContentMd5);
    std::free(a->verifiedContentHash);
    std::free(a->localUrl);
    // Has to follow the frees, as it wipes the pointers they need.
    std::memset(a, 0, sizeof *a);
}

int32_t getFileAttributes(zv_handle* handle, int32_t cid, const char* url, zv_fileAttributes* a) {
    // Cleaning before the request means that a failed call leaves a zeroed record rather than the
    // previous file's values.
    cleanFile(a);
    _zv_setLastError(3);
    std::string body;
    if (!_zv_apiRequest(handle, fileRequest("getFileAttributes", cid, url) + "&complete", body))
        return -1;
    const ZVReply reply(body);
    std::string state;
    // A status text is what marks a real record. Without it the agent has put a message such as
    // "File not found." under the URL, which becomes the error code.
    if (!reply.text("status", state)) return failForMissingFile(reply, url);
    a->status = statusCode(state);
    a->cid = cid;
    // Each text belongs to the record as soon as it is stored, so if a later copy throws, the next
    // clean frees those already made.
    a->url = copyText(url);
    a->path = copyMember(reply, "path");
    a->size = reply.number("size");
    a->uniqueRecv = reply.number("uniquerecv");
    a->totalRecv = reply.number("totalrecv");
    a->progress = reply.number("progress");
    a->downloadRate = reply.number("downloadrate");
    a->errorString = copyMember(reply, "errorstring");
    a->error = reply.number("error");
    a->subError = reply.number("suberror");
    a->verifiedContentMd5 = copyMember(reply, "verifiedcontentmd5");
    a->verifiedContentHash = copyMember(reply, "verifiedcontenthash");
    a->peerRecv = reply.number("peerrecv");
    a->localUrl = copyMember(reply, "localurl");
    a->unpausable = reply.boolean("unpausable");
    a->resetDownload = reply.boolean("resetdownload");
    a->peerRatio = static_cast<int32_t>(reply.number("peerratio"));
    a->dontShare = reply.boolean("dontshare");
    a->maxUploadRate = static_cast<int32_t>(reply.number("maxuploadrate"));
    a->maxDownloadRate = static_cast<int32_t>(reply.number("maxdownloadrate"));
    a->useCustomerOrigin = reply.boolean("useCustomerOrigin");
    return succeed();
}

// Sends the download, then reads the file's attributes to learn whether the agent wants a reset.
// If it does, the request is sent once more with &resetdownload; if it still wants one after that,
// the call fails with 3.
int32_t downloadFile(zv_handle* handle, int32_t cid, const char* url,
                     const zv_fileOptions* options) {
    _zv_setLastError(3);
    const bool withPath = options && given(options->path);
    const bool resetAsked = options && (options->flags & ZV_OPTION_RESET_DOWNLOAD);
    bool reset = resetAsked;
    std::string reply;
    for (int attempt = 0; attempt < S_DOWNLOAD_ATTEMPTS; ++attempt) {
        std::string request;
        if (!downloadRequest(cid, url, options, reset, request)) return -1;
        if (!_zv_apiRequest(handle, request, reply)) return -1;
        // With a target path the agent's challenge has to be answered before the reply is final.
        // The request handed on for this is built without the reset, even when the one just sent
        // carried it.
        if (withPath) {
            std::string unreset;
            if (!downloadRequest(cid, url, options, false, unreset)) return -1;
            if (!_zv_answerChallenge(handle, url, unreset, reply, options->path)) return fail(3);
            const ZVReply answered(reply);
            // Only the path case is judged here; without a path the reply is checked after the
            // attributes have been read, so an error from that query is reported first.
            if (!answered.isNull(url)) return fail(answered.error(url));
        }
        // Must start zeroed, because getFileAttributes frees the record's texts before filling it.
        zv_fileAttributes attributes{};
        if (getFileAttributes(handle, cid, url, &attributes) != 0) return -1;
        // Taken out before cleanFile zeroes the record.
        const bool resetWanted = attributes.resetDownload != 0;
        cleanFile(&attributes);
        if (!resetWanted) {
            const ZVReply confirmed(reply);
            if (confirmed.isNull(url)) return succeed();
            return fail(confirmed.error(url));
        }
        reset = true;
    }
    return fail(3);
}

// Asks for the attributes first, because the path is needed to answer the challenge after the
// delete request. A text under the URL at that stage means there is no such file, and nothing is
// deleted.
int32_t deleteFile(zv_handle* handle, int32_t cid, const char* url, const zv_fileOptions* options) {
    _zv_setLastError(3);
    std::string body;
    if (!_zv_apiRequest(handle, fileRequest("getFileAttributes", cid, url) + "&complete", body))
        return -1;
    std::string path;
    {
        const ZVReply attributes(body);
        if (attributes.hasText(url)) return failForMissingFile(attributes, url);
        attributes.text("path", path);
    }
    const bool keep = options && options->keepPhysicalFileOnDelete;
    const std::string request = fileRequest("deleteFile", cid, url) +
                                "&keepphysicalfileondelete=" + (keep ? "true" : "false");
    // Leaves the loop on the first reply that is not "File is in use."; the fifth such reply ends
    // in error 9 without another wait.
    for (int sent = 1;; ++sent) {
        if (!_zv_apiRequest(handle, request, body)) return -1;
        std::string text;
        // Compares the first 15 characters, the length of "File is in use.", so the agent may add
        // words after it.
        if (!ZVReply(body).text(url, text) || text.compare(0, 15, "File is in use.") != 0) break;
        if (sent >= S_DELETE_REQUESTS) return fail(9);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // Without a known path the challenge step is skipped and the delete reply is judged as it
    // stands.
    if (!path.empty() && !_zv_answerChallenge(handle, url, request, body, path)) return fail(3);
    if (ZVReply(body).isNull(url)) return succeed();
    return fail(3);
}

}  // namespace

// Shares initialize with zv_initialize but skips the ping, so it succeeds even when no agent is
// listening.
int32_t _zv_initializeWithoutPing(const char* applicationName, zv_handle** handle) {
    return guarded([&] { return initialize(applicationName, handle, false); });
}

extern "C" {

int32_t zv_initialize(const char* applicationName, zv_handle** handle) {
    return guarded([&] { return initialize(applicationName, handle, true); });
}

int32_t zv_uninitialize(zv_handle* handle, int32_t reserved) {
    return guarded([&] {
        if (!handle || reserved != 0) return fail(1);
        // The socket has to be closed before the handle that holds its number is deleted. After a
        // success the handle must not be used again; after error 1 it is untouched.
        if (handle->socket >= 0) ::close(handle->socket);
        delete handle;
        return succeed();
    });
}

int32_t zv_downloadFile(zv_handle* handle, int32_t cid, const char* url,
                        const zv_fileOptions* options) {
    return guarded([&] {
        // A negative cid is refused here, while pause, delete and the attribute calls pass it on
        // to the agent.
        if (!handle || !url || cid < 0) return fail(1);
        return downloadFile(handle, cid, url, options);
    });
}

int32_t zv_pauseFile(zv_handle* handle, int32_t cid, const char* url, const void* reserved) {
    return guarded([&] {
        if (!handle || !url || reserved) return fail(1);
        _zv_setLastError(3);
        std::string body;
        if (!_zv_apiRequest(handle, fileRequest("pauseFile", cid, url), body)) return -1;
        const ZVReply reply(body);
        if (reply.isNull(url)) return succeed();
        return fail(reply.error(url));
    });
}

int32_t zv_deleteFile(zv_handle* handle, int32_t cid, const char* url,
                      const zv_fileOptions* options) {
    return guarded([&] {
        if (!handle || !url) return fail(1);
        return deleteFile(handle, cid, url, options);
    });
}

int32_t zv_getAttributes(zv_handle* handle, int32_t cid, zv_clientAttributes* a, int32_t reserved) {
    return guarded([&] {
        if (!handle || !a || reserved != 0) return fail(1);
        // Only the texts are dropped before the request, so after a failure the numbers are still
        // those of the last successful call.
        cleanClient(a);
        _zv_setLastError(3);
        std::string body;
        if (!_zv_apiRequest(handle, requestHead("getClientAttributes", cid) + "&complete", body))
            return -1;
        const ZVReply reply(body);
        a->isOnline = reply.boolean("isonline");
        a->shareRate = reply.number("sharerate");
        a->downloadRate = reply.number("downloadrate");
        a->version = static_cast<int32_t>(reply.number("version"));
        a->acceptedEula = reply.boolean("acceptedeula");
        a->executableVersion = copyMember(reply, "executableversion");
        a->configurationVersion = copyMember(reply, "configurationversion");
        a->runningExecutable = copyMember(reply, "runningexecutable");
        a->runningClientBinId = copyMember(reply, "runningclientbinid");
        a->uploadsPausedUntil = reply.number("uploadspauseduntil");
        // The guid is read from the install folder and not from the reply. A missing or empty file
        // leaves it null, and the call still succeeds.
        std::string folder, guid;
        if (_zv_installPath(folder) && _zv_readFile(folder + "/" + S_GUID_FILE, guid, 32) &&
            !guid.empty())
            a->guid = copyText(guid);
        return succeed();
    });
}

int32_t zv_cleanAttributes(zv_handle* handle, zv_clientAttributes* a, int32_t reserved) {
    // The handle is only checked for null; cleaning sends nothing to the agent.
    return guarded([&] {
        if (!handle || !a || reserved != 0) return fail(1);
        cleanClient(a);
        return succeed();
    });
}

int32_t zv_getFileAttributes(zv_handle* handle, int32_t cid, const char* url, zv_fileAttributes* a,
                             const void* reserved) {
    return guarded([&] {
        if (!handle || !url || !a || reserved) return fail(1);
        return getFileAttributes(handle, cid, url, a);
    });
}

int32_t zv_cleanFileAttributes(zv_handle* handle, zv_fileAttributes* a, int32_t reserved) {
    return guarded([&] {
        if (!handle || !a || reserved != 0) return fail(1);
        cleanFile(a);
        return succeed();
    });
}

int32_t zv_setFileAttributeInt(zv_handle* handle, int32_t cid, const char* url, int32_t attribute,
                               int32_t value, int32_t reserved) {
    return guarded([&] {
        // The range check has to come before S_ATTRIBUTE_NAMES is indexed. The value itself is not
        // checked here, so negative numbers reach the agent too.
        if (!handle || !url || reserved != 0 || attribute < 0 ||
            attribute >= static_cast<int32_t>(sizeof S_ATTRIBUTE_NAMES / sizeof(char*)))
            return fail(1);
        _zv_setLastError(3);
        std::string body;
        if (!_zv_apiRequest(handle,
                            fileRequest("setFileAttribute", cid, url) +
                                "&name=" + _zv_urlEncode(S_ATTRIBUTE_NAMES[attribute]) +
                                "&value=" + _zv_urlEncode(printed(value)),
                            body))
            return -1;
        const ZVReply reply(body);
        if (reply.isNull(url)) return succeed();
        std::string text;
        reply.text(url, text);
        if (text == "File not found.") return fail(10);
        // The third test compares 23 characters, the length of "Could not set attribute", so
        // whatever detail follows does not matter.
        if (DWEqualsI(text, "Invalid URL.") || text == "Invalid attribute name." ||
            text.compare(0, 23, "Could not set attribute") == 0)
            return fail(1);
        return fail(3);
    });
}

int32_t zv_acceptEULA(int32_t cid, const char* eulaVersion, int32_t reserved) {
    return guarded([&] {
        // Line breaks are refused because each acceptance is one line of the file, and a version
        // holding one would look like two entries.
        if (cid < 0 || !given(eulaVersion) || std::strpbrk(eulaVersion, "\r\n") || reserved != 0)
            return fail(1);
        _zv_setLastError(3);
        std::string folder;
        if (!_zv_installPath(folder)) return -1;
        if (!_zv_writeFile(folder + "/" + S_EULA_FILE, "a",
                           printed(cid) + "_" + eulaVersion + "\r\n"))
            return -1;
        return succeed();
    });
}

const char* zv_fileStatusToString(int32_t status) {
    // Both ends are checked because the value comes from the caller; the 0 that statusCode gives
    // for an unlisted state lands here too.
    if (status < 1 || status > static_cast<int32_t>(sizeof S_STATUSES / sizeof S_STATUSES[0]))
        return "Unknown State";
    return S_STATUSES[status - 1].text;
}

}  // extern "C"
