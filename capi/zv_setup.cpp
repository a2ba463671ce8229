#include "zv_setup.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "DWSystemFetcher.h"
#include "DWTime.h"
#include "RegistryManager.h"
#include "zv_common.h"
#include "zv_internal.h"

namespace {

const char* const S_GUID_FILE = "guid.ini";
const char* const S_SOURCE = "Installer";
// What one download may bring; an installer is a few megabytes.
constexpr int64_t S_MAX_DOWNLOAD = 512LL << 20;
const char* const S_GUID_COMMENT =
    "\n# This number identifies this installation towards Zorvan's servers.\n"
    "# Do not change or remove it.\n";

char* heapCopy(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (!copy) {
        _zv_setLastError(4);
        return nullptr;
    }
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

bool isGuid(const std::string& text) {
    if (text.size() != 32) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) return false;
    return true;
}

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
    if (!logFileName || !*logFileName || !sourceName || !*sourceName || !functionName ||
        !*functionName || !format || !*format) {
        _zv_setLastError(1);
        return;
    }
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string message(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) std::vsnprintf(message.data(), message.size() + 1, format, args);
    va_end(args);

    const std::string stamp = DWTime::getCompactTimestamp();
    std::string text, path = logFileName;
    if (plainForm) {
        text = stamp + ":[" + severityName(severity) + "] " + message + "\n";
    } else {
        std::string folder;
        if (!_zv_installPath(folder)) return;
        path = folder + "/" + logFileName;
        text = "V1001:" + stamp + ": [" + severityName(severity) + "] " + sourceName + ":" +
               functionName + "(" + std::to_string(line) + "): " + message + "\n";
    }
    _zv_writeFile(path, "ab", text);
}

char* _zv_dataFilePath(const char* fileName) {
    std::string folder;
    if (!fileName || !_zv_installPath(folder)) return nullptr;
    return heapCopy(folder + "/" + fileName);
}

char* _zv_readOrGenerateGuid() {
    std::string folder, stored;
    const bool haveFolder = _zv_installPath(folder);
    const std::string path = folder + "/" + S_GUID_FILE;
    if (haveFolder && _zv_readFile(path, stored, 32) && isGuid(stored)) {
        _zv_log(ZV_INSTALL_LOG, S_SOURCE, "_zv_readOrGenerateGuid", __LINE__, ZV_LOG_INFO, false,
                "GUID \"%s\" loaded from existing file \"%s\"", stored.c_str(), path.c_str());
        return heapCopy(stored);
    }
    char* made = _zv_generateGuid();
    if (!made) {
        _zv_log(ZV_INSTALL_LOG, S_SOURCE, "_zv_readOrGenerateGuid", __LINE__, ZV_LOG_ERROR, false,
                "Could not allocate enough memory for guid. Exiting");
        _zv_setLastError(4);
        return nullptr;
    }
    // A file that holds no GUID is replaced, not appended to: its first 32 bytes are what every
    // reader takes.
    if (haveFolder && *made && _zv_writeFile(path, "w", std::string(made) + S_GUID_COMMENT))
        _zv_log(ZV_INSTALL_LOG, S_SOURCE, "_zv_readOrGenerateGuid", __LINE__, ZV_LOG_INFO, false,
                "Saved GUID \"%s\" to disk", made);
    return made;
}

char* _zv_userAgent(const char* applicationName) {
    char* version = nullptr;
    char* type = nullptr;
    _zv_getOsInfo(&version, &type, nullptr);
    const std::string text = std::string("Zorvan Skyloom C-API (win;") +
                             (applicationName ? applicationName : "") + ";" + ZV_API_VERSION + ";" +
                             (type ? type : "unknown") + ")";
    _zv_free(&version);
    _zv_free(&type);
    return heapCopy(text);
}

char* _zv_getLocationHeader(const char* text, const char* key) {
    if (!text || !key || !*key) return nullptr;
    const std::string whole = text;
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
    headerValues.assign(headerNames.size(), "");
    DWSystemFetcher::Options options;
    options.userAgent = userAgent;
    options.proxy = _zv_systemProxy();
    options.acceptGzip = true;
    DWSystemFetcher fetcher(options);
    if (!fetcher.open(url) || fetcher.getHead().status != 200) {
        _zv_setLastError(5);
        return false;
    }
    for (size_t i = 0; i < headerNames.size(); ++i)
        headerValues[i] = fetcher.getHead().get(headerNames[i]);
    // A damaged gzip body fails like a broken transfer.
    if (!fetcher.readAll(body, S_MAX_DOWNLOAD, progress)) {
        _zv_setLastError(5);
        return false;
    }
    return true;
}
