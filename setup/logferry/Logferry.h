// Logferry: uploads the install log installer.txt of the install folder to the log hosts named
// by client.ini's LogfileUploadURL, in the exchange the agent speaks with them:
//
//   GET http://<host>:<port>/cl/<guid>            answer header "CL-List: a, b,c"
//   PUT http://<entry>:<port>/<path><guid>.log    the whole log, to each entry in turn until
//                                                 one answers 200 (at most 3 failures)
//
// It reports in installer.txt itself (source "Logferry") and through its exit code: 0 when one
// host took the log, 255 otherwise.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

// At most this much of client.ini is read.
inline constexpr int64_t ZV_MAX_CONFIG_BYTES = 100000000;
// Uploads that may fail before the walk over the CL list ends.
inline constexpr int ZV_MAX_UPLOAD_FAILURES = 3;

// The program: reads client.ini and uploads the log; the exit code.
int logferryMain();

// The value of key (ending in "=") in the configuration text, as a new heap text (_zv_free), or
// null. With SKYLOOM_QA_OVERRIDE exactly "true", key without "=" plus "_QaOverride=" counts too,
// and of the two the one standing later in the text wins. As the key scanner: the last
// occurrence anywhere in the text, its value ended by CR or LF (none after it: not found).
char* _zv_getIniValueWithOverride(const char* text, const char* key);

// The file's status; exists false (and true returned) when there is no such file.
bool _zv_retrieveFileStats(const char* path, bool* exists, struct stat* status);
// The size of a regular file.
bool _zv_determineFileSize(const char* path, int64_t* size);

// The host of a CL-List value that starts at or after at, which moves past it: leading blanks
// (and separators) skipped, ended by a blank, comma, CR or LF or the end. False when none is
// left.
bool _zv_nextClListHost(const std::string& list, size_t& at, std::string& host);

// The CL list request, then the log to each listed host in turn; true when one took it.
bool _zv_uploadLogs(const char* url);
// One PUT of body (every byte of it) to the URL's path followed by the object name; true on
// status 200. Through the system's proxy settings, again directly when the proxy fails or asks
// for credentials (there is no credentials dialog).
bool _zv_httpPutFile(const char* userAgent, const char* url, const char* objectName,
                     const std::string& body);
