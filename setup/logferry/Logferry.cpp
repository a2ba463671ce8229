/*
 * Reads the upload URL from the client configuration and sends the install log, whole, to one of
 * the log hosts. logferryMain finds the URL and hands it to _zv_uploadLogs, which splits it into
 * an UploadTarget, asks for the host list, reads the log and then walks the list with one PUT per
 * host. Later steps use what earlier ones filled in, and the first failure ends the run. Progress
 * lines go into the same log that is uploaded, so the file grows while the program works.
 */
#include "Logferry.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "DWSystemFetcher.h"
#include "zv_common.h"
#include "zv_internal.h"
#include "zv_setup.h"

namespace {

const char* const S_SOURCE = "Logferry";
const char* const S_URL_KEY = "LogfileUploadURL=";
const char* const S_CL_LIST_HEADER = "CL-List";
const char* const S_OVERRIDE_ENV = "SKYLOOM_QA_OVERRIDE";
const char* const S_OVERRIDE_SUFFIX = "_QaOverride=";
const char* const S_CALLER = "Zorvan Skyloom Installer";
// The C interface's buffers for URLs and request targets.
constexpr size_t S_MAX_URL = 260;

#define LOGFERRY_LOG(severity, ...) \
    _zv_log(ZV_INSTALL_LOG, S_SOURCE, __func__, __LINE__, severity, false, __VA_ARGS__)

// Owns one text from the C interface and frees it on every way out of a scope. Don't copy one:
// both copies would free the same pointer.
struct HeapText {
    char* text = nullptr;
    ~HeapText() { _zv_free(&text); }
};

// Where the scanner's last match of key stands, npos when it has no value.
size_t valuePosition(const std::string& text, const std::string& key) {
    // Only the last occurrence is looked at: in "K=1\nK=2" the second key has no line end after
    // it, so the result is npos although the first one is complete.
    const size_t at = text.rfind(key);
    if (at == std::string::npos || text.find_first_of("\r\n", at + key.size()) == std::string::npos)
        return std::string::npos;
    return at;
}

}  // namespace

// The positions found here only decide which of the two keys to use; _zv_getLocationHeader then
// fetches the value. valuePosition must therefore follow the same matching rules as that scanner.
char* _zv_getIniValueWithOverride(const char* text, const char* key) {
    if (!text || !key) return nullptr;
    const std::string plainKey = key;
    const char* override = std::getenv(S_OVERRIDE_ENV);
    if (plainKey.empty() || plainKey.back() != '=' || !override ||
        std::strcmp(override, "true") != 0)
        return _zv_getLocationHeader(text, key);
    // The suffix takes the place of the final "=": "K=" becomes "K_QaOverride=".
    const std::string overrideKey = plainKey.substr(0, plainKey.size() - 1) + S_OVERRIDE_SUFFIX;
    const std::string whole = text;
    const size_t plainAt = valuePosition(whole, plainKey);
    const size_t overrideAt = valuePosition(whole, overrideKey);
    if (plainAt == std::string::npos && overrideAt == std::string::npos) return nullptr;
    // In "K_QaOverride=q\nK=p\n" the override stands at 0 and the plain key at 15, so the plain
    // key wins and the value is "p".
    const bool useOverride =
        overrideAt != std::string::npos && (plainAt == std::string::npos || overrideAt > plainAt);
    return _zv_getLocationHeader(text, useOverride ? overrideKey.c_str() : key);
}

// Only ENOENT counts as the answer that there is no file; another stat failure is an error and
// leaves *exists as it was.
bool _zv_retrieveFileStats(const char* path, bool* exists, struct stat* status) {
    if (!path || !exists || !status) {
        LOGFERRY_LOG(ZV_LOG_ERROR, "File path %p, file stats %p or file exists %p is NULL",
                     static_cast<const void*>(path), static_cast<void*>(status),
                     static_cast<void*>(exists));
        _zv_setLastError(1);
        return false;
    }
    if (::stat(path, status) != 0) {
        if (errno == ENOENT) {
            *exists = false;
            return true;
        }
        LOGFERRY_LOG(ZV_LOG_ERROR, "Error when trying to stat file '%s', error code %d", path,
                     errno);
        _zv_setLastError(6);
        return false;
    }
    *exists = true;
    return true;
}

bool _zv_determineFileSize(const char* path, int64_t* size) {
    if (!path || !size) {
        LOGFERRY_LOG(ZV_LOG_ERROR, "Either file path %p or file size %p is NULL",
                     static_cast<const void*>(path), static_cast<void*>(size));
        _zv_setLastError(1);
        return false;
    }
    bool exists = false;
    struct stat status {};
    // A missing file gives false here without a log line or a last error, so callers write their
    // own message. *size is set only on success.
    if (!_zv_retrieveFileStats(path, &exists, &status) || !exists) return false;
    if (!S_ISREG(status.st_mode)) {
        LOGFERRY_LOG(ZV_LOG_ERROR, "File '%s' is not a regular file", path);
        _zv_setLastError(6);
        return false;
    }
    if (status.st_size < 0) {
        LOGFERRY_LOG(ZV_LOG_ERROR, "Improper file size %lld for path '%s'",
                     static_cast<long long>(status.st_size), path);
        _zv_setLastError(6);
        return false;
    }
    *size = static_cast<int64_t>(status.st_size);
    return true;
}

// In " a, b,c" the calls return "a", "b" and "c" and leave at on 3, 6 and 7; 7 is the size, so the
// fourth call returns false.
bool _zv_nextClListHost(const std::string& list, size_t& at, std::string& host) {
    host.clear();
    // An empty piece ("a , b", "a,,b") names no host: skipped rather than sent to.
    while (at < list.size() &&
           (list[at] == ',' || std::isspace(static_cast<unsigned char>(list[at]))))
        ++at;
    if (at >= list.size()) return false;
    const size_t end = list.find_first_of(" ,\r\n", at);
    host = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? list.size() : end + 1;
    return true;
}

bool _zv_httpPutFile(const char* userAgent, const char* url, const char* objectName,
                     const std::string& body) {
    if (!userAgent || !url || !objectName) return false;
    const std::string text = url;
    const bool secure = text.rfind("https://", 0) == 0;
    int port = secure ? 443 : 80;
    std::string host, path;
    if (!_zv_splitUrl(text, port, host, path)) return false;
    std::string target = path + objectName;
    if (target.empty() || target[0] != '/') target = "/" + target;
    if (target.size() > S_MAX_URL) return false;
    DWSystemFetcher::Options options;
    options.userAgent = userAgent;
    options.proxy = _zv_systemProxy();
    DWSystemFetcher fetcher(options);
    const std::string full =
        std::string(secure ? "https://" : "http://") + host + ":" + std::to_string(port) + target;
    // Exactly 200 counts; a 201 or 204 is a failure to the caller, who then tries the next host.
    return fetcher.send(full, "PUT", body) && fetcher.getHead().status == 200;
}

namespace {

// Where the log goes: the log hosts' port and path, and the guid naming the log.
struct UploadTarget {
    std::string guid;
    std::string host;
    int port = 80;
    std::string path;
};

// Fills target or logs why it can't. The guid is fetched before the URL's form is checked, so a
// badly formed URL still goes through _zv_readOrGenerateGuid, while an empty one doesn't.
bool readUploadTarget(const char* url, UploadTarget& target) {
    const std::string text = url ? url : "";
    if (text.empty()) {
        LOGFERRY_LOG(ZV_LOG_WARN, "No upload URL");
        return false;
    }
    if (!_zv_readOrGenerateGuid(target.guid) || target.guid.empty()) {
        LOGFERRY_LOG(ZV_LOG_WARN, "guid generation failure");
        return false;
    }
    if (text.rfind("http://", 0) != 0) {
        LOGFERRY_LOG(ZV_LOG_WARN, "Not a valid upload URL: %s", url);
        return false;
    }
    if (text.find('/', 7) == std::string::npos) {
        LOGFERRY_LOG(ZV_LOG_WARN, "Not a valid upload URL, has no path: %s", url);
        return false;
    }
    if (!_zv_splitUrl(text, target.port, target.host, target.path)) {
        LOGFERRY_LOG(ZV_LOG_WARN, "Unable to get host name from the URL: %s", url);
        return false;
    }
    return true;
}

// The CL-List header of the answer to GET /cl/<guid>; false when there is none.
bool requestClList(const std::string& userAgent, const UploadTarget& target, std::string& clList) {
    const std::string listUrl =
        "http://" + target.host + ":" + std::to_string(target.port) + "/cl/" + target.guid;
    if (listUrl.size() > S_MAX_URL) return false;
    LOGFERRY_LOG(ZV_LOG_INFO, "Requesting CL list from '%s'", listUrl.c_str());
    std::string answer;
    std::vector<std::string> values;
    if (!_zv_downloadZorvanURL(userAgent, listUrl, answer, {S_CL_LIST_HEADER}, values) ||
        values[0].empty()) {
        LOGFERRY_LOG(ZV_LOG_WARN, "Failure retrieving header '%s' from '%s'", S_CL_LIST_HEADER,
                     listUrl.c_str());
        return false;
    }
    clList = values[0];
    LOGFERRY_LOG(ZV_LOG_INFO, "Request for %s returned CL-List header: %s", listUrl.c_str(),
                 clList.c_str());
    return true;
}

// The whole log; false when it is empty or cannot be read.
bool readInstallLog(const char* logPath, std::string& log) {
    int64_t size = 0;
    if (!_zv_determineFileSize(logPath, &size) || size == 0) {
        LOGFERRY_LOG(ZV_LOG_WARN,
                     "Could not determine log file size or content length is zero; not "
                     "uploading the log files");
        return false;
    }
    // One read serves every host, so lines logged during the uploads aren't part of what is sent.
    return _zv_readFile(logPath, log, static_cast<size_t>(size));
}

// The log to each host of the list in turn, until one takes it or too many failed.
bool putToClList(const std::string& userAgent, const std::string& clList,
                 const UploadTarget& target, const char* logPath, const std::string& log) {
    // The separating slash goes here only if the path doesn't bring one: with guid "g", path
    // "logs/" gives "g.log", while "logs" or an empty path gives "/g.log".
    const std::string objectName =
        (!target.path.empty() && target.path.back() == '/' ? "" : "/") + target.guid + ".log";
    int failures = 0;
    std::string entry;
    // The failure count is tested before the next host is taken. With four hosts and the first
    // three failing, the count reaches ZV_MAX_UPLOAD_FAILURES and the fourth is never tried.
    for (size_t at = 0;
         failures < ZV_MAX_UPLOAD_FAILURES && _zv_nextClListHost(clList, at, entry);) {
        const std::string uploadUrl =
            "http://" + entry + ":" + std::to_string(target.port) + "/" + target.path;
        if (uploadUrl.size() > S_MAX_URL) break;
        LOGFERRY_LOG(ZV_LOG_INFO, "Uploading %s to %s%s", logPath, uploadUrl.c_str(),
                     objectName.c_str());
        if (_zv_httpPutFile(userAgent.c_str(), uploadUrl.c_str(), objectName.c_str(), log))
            return true;
        ++failures;
        LOGFERRY_LOG(ZV_LOG_WARN, "Failure #%d uploading logs to %s.", failures, uploadUrl.c_str());
    }
    return false;
}

}  // namespace

bool _zv_uploadLogs(const char* url) {
    HeapText logPath;
    const std::string userAgent = _zv_userAgent(S_CALLER);
    LOGFERRY_LOG(ZV_LOG_INFO, "User Agent is %s", userAgent.c_str());
    logPath.text = _zv_dataFilePath(ZV_INSTALL_LOG);
    if (!logPath.text) return false;
    LOGFERRY_LOG(ZV_LOG_INFO, "Uploading log file %s, initial url is %s", logPath.text,
                 url ? url : "");
    UploadTarget target;
    std::string clList, log;
    // Evaluated left to right, so the host list is requested before the log is read: an empty log
    // still costs one GET but no PUT.
    return readUploadTarget(url, target) && requestClList(userAgent, target, clList) &&
           readInstallLog(logPath.text, log) &&
           putToClList(userAgent, clList, target, logPath.text, log);
}

// Returns 0 or -1; as an exit status -1 is cut to its low 8 bits and shows as 255.
int logferryMain() {
    LOGFERRY_LOG(ZV_LOG_INFO, "Started install log file uploader");
    std::string folder;
    if (!_zv_installPath(folder)) {
        LOGFERRY_LOG(ZV_LOG_WARN, "Failure getting install path");
        return -1;
    }
    const std::string configPath = folder + "/client.ini";
    int64_t size = 0;
    if (!_zv_determineFileSize(configPath.c_str(), &size)) {
        LOGFERRY_LOG(ZV_LOG_WARN, "Could not determine file size of Client configuration");
        return -1;
    }
    // Beyond the limit the text is cut. A URL line cut before its line end is then not found,
    // because the key scanner wants a CR or LF after the value.
    if (size > ZV_MAX_CONFIG_BYTES) {
        LOGFERRY_LOG(ZV_LOG_WARN, "File size of config '%s' is too large %lld, so truncating read",
                     configPath.c_str(), static_cast<long long>(size));
        size = ZV_MAX_CONFIG_BYTES;
    }
    std::string config;
    FILE* file = size > 0 ? std::fopen(configPath.c_str(), "r") : nullptr;
    if (file) {
        config.resize(static_cast<size_t>(size));
        // fread tells how much really came; the second resize drops the unread rest, which would
        // otherwise stay as zero bytes.
        config.resize(std::fread(config.data(), 1, config.size(), file));
        std::fclose(file);
    } else if (size > 0) {
        _zv_setLastError(6);
    }
    if (config.empty()) {
        LOGFERRY_LOG(ZV_LOG_WARN, "Failure reading Client configuration (%s)", configPath.c_str());
        return -1;
    }
    if (static_cast<int64_t>(config.size()) < size)
        LOGFERRY_LOG(ZV_LOG_WARN, "Content changed when reading Client configuration (%s)",
                     configPath.c_str());
    HeapText url;
    // The scanner takes a C string, so text after a zero byte in the file isn't searched.
    url.text = _zv_getIniValueWithOverride(config.c_str(), S_URL_KEY);
    if (!url.text) {
        LOGFERRY_LOG(ZV_LOG_WARN, "Log server address not found in Client configuration");
        return -1;
    }
    return _zv_uploadLogs(url.text) ? 0 : -1;
}
