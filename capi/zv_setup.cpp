/*
 * Gives the setup programs a line logger, a lasting installation GUID, a User-Agent text, a key
 * scanner and a GET with a size limit. The GUID and download functions report through _zv_log,
 * which in its normal form asks _zv_installPath for the folder and appends one line for each call.
 * Failures come back as false or null, often with a code left through _zv_setLastError. Results of
 * type char* are malloc blocks that the caller owns and releases with _zv_free, while results in a
 * std::string leave nothing to release.
 */
#include "zv_setup.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "DWSystemFetcher.h"
#include "DWTime.h"
#include "RegistryManager.h"
#include "zv_common.h"
#include "zv_internal.h"

namespace {

const char* const S_GUID_FILE = "guid.ini";
constexpr size_t S_GUID_LENGTH = 32;
constexpr int64_t S_TIMEOUT_MS = 60000;
const char* const S_SOURCE = "Installer";
// What one download may bring; an installer is a few megabytes.
constexpr int64_t S_MAX_DOWNLOAD = 512LL << 20;
const char* const S_GUID_COMMENT =
    "\n# This number identifies this installation towards Zorvan's servers.\n"
    "# Do not change or remove it.\n";

char* heapCopy(const std::string& text) {
    // The extra byte holds the terminating null, which c_str() guarantees, so one memcpy takes
    // text and terminator together.
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (!copy) {
        _zv_setLastError(4);
        return nullptr;
    }
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

bool isGuid(const std::string& text) {
    if (text.size() != S_GUID_LENGTH) return false;
    // Only lower-case digits pass, so a file with "A" to "F" counts as holding no GUID. The cast
    // matters because isdigit is undefined for negative char values.
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) return false;
    return true;
}

// A new GUID; 32 zeros when the system gives none.
std::string generatedGuid() {
    char* made = _zv_generateGuid();
    // Null is treated as memory running out and thrown, which _zv_readOrGenerateGuid turns into
    // last error 4. A text of the wrong length takes the other way below: it is logged and
    // replaced by zeros, which still satisfy isGuid.
    if (!made) throw std::bad_alloc();
    std::string guid = made;
    _zv_free(&made);
    if (guid.size() != S_GUID_LENGTH) {
        _zv_log(ZV_INSTALL_LOG, S_SOURCE, "_zv_generateGuid", __LINE__, ZV_LOG_ERROR, false,
                "CoCreateGuid failure");
        guid.assign(S_GUID_LENGTH, '0');
    }
    return guid;
}

// The names all have four letters, so the bracketed field of a log line keeps one width.
const char* severityName(int severity) {
    switch (severity) {
        case ZV_LOG_INFO:
            return "info";
        case ZV_LOG_ERROR:
            return "eror";
        default:
            return "warn";
    }
}

}  // namespace

void _zv_log(const char* logFileName, const char* sourceName, const char* functionName, int line,
             int severity, bool plainForm, const char* format, ...) {
    // The source and function names are required in the plain form too, although that form does
    // not print them.
    if (!logFileName || !*logFileName || !sourceName || !*sourceName || !functionName ||
        !*functionName || !format || !*format) {
        _zv_setLastError(1);
        return;
    }
    va_list args;
    va_start(args, format);
    va_list copy;
    // vsnprintf uses up the va_list it is given, so the measuring pass runs on a copy and args
    // stays fresh for the formatting pass.
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string message(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    // The length excludes the terminator, so the size passed is one more; without it the last
    // character would be cut. "Saved GUID "%s" to disk" with 32 digits measures 12 + 32 + 9 = 53
    // and is written with a limit of 54. A negative length, a format failure, leaves the message
    // empty but the line is still written.
    if (length > 0) std::vsnprintf(message.data(), message.size() + 1, format, args);
    va_end(args);

    const std::string stamp = DWTime::getCompactTimestamp();
    std::string text, path = logFileName;
    if (plainForm) {
        text = stamp + ":[" + severityName(severity) + "] " + message + "\n";
    } else {
        std::string folder;
        // Without an install folder the line is dropped, and the caller is not told.
        if (!_zv_installPath(folder)) return;
        path = folder + "/" + logFileName;
        text = "V1001:" + stamp + ": [" + severityName(severity) + "] " + sourceName + ":" +
               functionName + "(" + std::to_string(line) + "): " + message + "\n";
    }
    // The result is ignored, but a failed write still sets last error 6. Callers that report a
    // code of their own therefore set it after logging.
    _zv_writeFile(path, "ab", text);
}

char* _zv_dataFilePath(const char* fileName) {
    std::string folder;
    if (!fileName || !_zv_installPath(folder)) return nullptr;
    return heapCopy(folder + "/" + fileName);
}

bool _zv_readOrGenerateGuid(std::string& guid) {
    try {
        std::string folder;
        const bool haveFolder = _zv_installPath(folder);
        const std::string path = folder + "/" + S_GUID_FILE;
        // Reading at most 32 bytes leaves out the comment block that follows the digits. A shorter
        // file gives a shorter text, which isGuid refuses.
        if (haveFolder && _zv_readFile(path, guid, S_GUID_LENGTH) && isGuid(guid)) {
            _zv_log(ZV_INSTALL_LOG, S_SOURCE, "_zv_readOrGenerateGuid", __LINE__, ZV_LOG_INFO,
                    false, "GUID \"%s\" loaded from existing file \"%s\"", guid.c_str(),
                    path.c_str());
            return true;
        }
        // From here on the answer is true even if the folder is unknown or the write fails. The
        // GUID then lives only in the caller's string, and a later call makes another.
        guid = generatedGuid();
        // A file that holds no GUID is replaced, not appended to: its first 32 bytes are what
        // every reader takes.
        if (haveFolder && _zv_writeFile(path, "w", guid + S_GUID_COMMENT))
            _zv_log(ZV_INSTALL_LOG, S_SOURCE, "_zv_readOrGenerateGuid", __LINE__, ZV_LOG_INFO,
                    false, "Saved GUID \"%s\" to disk", guid.c_str());
        return true;
    } catch (const std::bad_alloc&) {
        _zv_log(ZV_INSTALL_LOG, S_SOURCE, "_zv_readOrGenerateGuid", __LINE__, ZV_LOG_ERROR, false,
                "Could not allocate enough memory for guid. Exiting");
        // Set after the log call, which could otherwise leave its own code in place of 4.
        _zv_setLastError(4);
        return false;
    }
}

std::string _zv_userAgent(const std::string& applicationName) {
    char* version = nullptr;
    char* type = nullptr;
    _zv_getOsInfo(&version, &type, nullptr);
    const std::string text = std::string("Zorvan Skyloom C-API (win;") + applicationName + ";" +
                             ZV_API_VERSION + ";" + (type ? type : "unknown") + ")";
    // Released only now, because the concatenation above still reads type.
    _zv_free(&version);
    _zv_free(&type);
    return text;
}

char* _zv_getLocationHeader(const char* text, const char* key) {
    if (!text || !key || !*key) return nullptr;
    const std::string whole = text;
    // The last match wins, and case counts. In "Location: a\r\nLocation: b\r\n" the key "Location:
    // " is found at 13, so start is 23, end is 24 and the result is "b". A key directly followed
    // by a line end gives an empty text, not null.
    const size_t at = whole.rfind(key);
    if (at == std::string::npos) return nullptr;
    const size_t start = at + std::strlen(key);
    const size_t end = whole.find_first_of("\r\n", start);
    if (end == std::string::npos) return nullptr;
    return heapCopy(whole.substr(start, end - start));
}

std::string _zv_systemProxy() {
    std::string proxy;
    CliLib::RegistryManager::getInstance().lookupProxy(proxy, HKEY_CURRENT_USER);
    return proxy;
}

bool _zv_downloadZorvanURL(const std::string& userAgent, const std::string& url, std::string& body,
                           const std::vector<std::string>& headerNames,
                           std::vector<std::string>& headerValues, const ZvProgress& progress) {
    body.clear();
    // Sized before anything can fail, so the caller finds one entry for each name, in the same
    // order, even after an early return.
    headerValues.assign(headerNames.size(), std::string());
    DWSystemFetcher::Options options;
    options.userAgent = userAgent;
    options.proxy = _zv_systemProxy();
    options.acceptGzip = true;
    options.timeoutMs = S_TIMEOUT_MS;
    DWSystemFetcher fetcher(options);
    const char* const function = "_zv_downloadZorvanURL";
    if (!fetcher.open(url)) {
        _zv_log(ZV_INSTALL_LOG, S_SOURCE, function, __LINE__, ZV_LOG_WARN, false,
                "Error requesting '%s': %s", url.c_str(), fetcher.getError().c_str());
        // The code follows the log call here and in the branches below, since a log write that
        // fails would replace it with 6.
        _zv_setLastError(5);
        return false;
    }
    const DWSystemFetchHead& head = fetcher.getHead();
    if (head.status != 200) {
        _zv_log(ZV_INSTALL_LOG, S_SOURCE, function, __LINE__, ZV_LOG_WARN, false,
                "Request for '%s' answered '%s'", url.c_str(), head.statusLine.c_str());
        _zv_setLastError(5);
        return false;
    }
    // An https:// request answered over plain HTTP (a redirect downgraded it) proves nothing.
    if (url.rfind("https://", 0) == 0 && !fetcher.isSecure()) {
        _zv_log(ZV_INSTALL_LOG, S_SOURCE, function, __LINE__, ZV_LOG_WARN, false,
                "Request for '%s' was not answered over verified HTTPS", url.c_str());
        _zv_setLastError(5);
        return false;
    }
    // The headers are copied before the body is read, so they are filled in even when the transfer
    // then breaks off.
    for (size_t i = 0; i < headerNames.size(); ++i) headerValues[i] = head.get(headerNames[i]);
    // A damaged gzip body fails like a broken transfer.
    if (!fetcher.readAll(body, S_MAX_DOWNLOAD, progress)) {
        _zv_log(ZV_INSTALL_LOG, S_SOURCE, function, __LINE__, ZV_LOG_WARN, false,
                "Error reading '%s': %s", url.c_str(), fetcher.getError().c_str());
        _zv_setLastError(5);
        return false;
    }
    return true;
}
