// What the setup programs (the installer's log uploader among them) take from the C interface:
// the install log installer.txt, the installation GUID file guid.ini, the User-Agent, the key
// scanner for configuration texts, and a GET over the system fetcher that returns named
// response headers. Failures set the calling thread's last error (zv_common.h).
//
// Install log lines:  "V1001:<yymmdd_hhmmss>: [info] <source>:<function>(<line>): <message>"
//   plain form:       "<yymmdd_hhmmss>:[warn] <message>"   (in a file the caller names)
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The install log; severities 0 "info", 1 "warn", 2 "eror" (any other number writes "warn").
inline constexpr const char* ZV_INSTALL_LOG = "installer.txt";
enum { ZV_LOG_INFO = 0, ZV_LOG_WARN = 1, ZV_LOG_ERROR = 2 };

// Appends one line (mode "ab"): the normal form to logFileName in the install folder, the plain
// form to logFileName itself. Any of the four texts null or empty: last error 1, nothing
// written.
void _zv_log(const char* logFileName, const char* sourceName, const char* functionName, int line,
             int severity, bool plainForm, const char* format, ...)
    __attribute__((format(printf, 7, 8)));

// A new heap text (_zv_free) of the install folder, "/" and the file name; null on failure.
char* _zv_dataFilePath(const char* fileName);

// The 32 lower-case hexadecimal digits of guid.ini; when the file does not hold them, a new
// GUID, stored there with a comment block. False (last error 4) when memory runs out.
bool _zv_readOrGenerateGuid(std::string& guid);

// "Zorvan Skyloom C-API (win;<application>;capi_1.8.8;<OS name>)".
std::string _zv_userAgent(const std::string& applicationName);

// The value after the last occurrence of key anywhere in the text, up to the first CR or LF
// after it, as a new heap text. Null when the key is absent or no CR or LF follows (last error
// 4 when memory runs out).
char* _zv_getLocationHeader(const char* text, const char* key);

// A GET of the URL with the User-Agent through the system's proxy settings (a failed proxy:
// again directly), gzip bodies decoded. Only a 200 answer succeeds, and for an https:// URL
// only one that came over verified HTTPS (never through a redirect to plain HTTP). Failures are
// logged to the install log (last error 5). Each named response header's
// value goes into headerValues (empty when absent). progress: (bytes so far, Content-Length)
// before each read of a body of known length.
using ZvProgress = std::function<void(int64_t received, int64_t length)>;
bool _zv_downloadZorvanURL(const std::string& userAgent, const std::string& url, std::string& body,
                           const std::vector<std::string>& headerNames,
                           std::vector<std::string>& headerValues,
                           const ZvProgress& progress = ZvProgress());

// The proxy of the user's system settings, in the system fetcher's form ("" for none).
std::string _zv_systemProxy();
