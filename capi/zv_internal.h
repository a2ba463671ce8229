// The routines the exported C interface is built from, shared with the install helpers and the
// administration console (not exported). Failures set the calling thread's last error
// (zv_common.h) and are return values; nothing here throws or logs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zv.h"

class DWJsonData;
class DWJsonObject;

struct zv_handle {
    std::string userAgent;
    int socket = -1;
};

constexpr int ZV_AGENT_PORT = 9421;
// The interface version every request names.
inline constexpr const char* ZV_API_VERSION = "capi_1.8.8";
constexpr size_t ZV_HEAD_BUFFER = 4096;
constexpr uint64_t ZV_MAX_BODY = 10485760;
// Redirects _zv_httpGet follows, each to a loopback address.
constexpr int ZV_MAX_REDIRECTS = 5;

// What a response's head told, read from the bytes received so far.
struct ZVHead {
    bool complete = false;  // the blank line was found
    size_t length = 0;      // bytes of the head, the blank line included
    bool hasContentLength = false;
    bool contentLengthValid = false;
    uint64_t contentLength = 0;
    int status = -1;       // after "HTTP/1.x "; -1 when unreadable
    std::string location;  // the last "Location: " value, up to CR or LF
};
ZVHead _zv_scanHead(std::string_view received);

// Reads one response from the socket (head as in a 4096-byte buffer, then the body by its
// Content-Length, or to the peer's close); the head and the body. False with last error 5
// (or 4 for a Content-Length over ZV_MAX_BODY) when no whole response arrived.
bool _zv_readResponse(int socket, ZVHead& head, std::string& body);

// A: A-Z a-z 0-9 - . _ stay, every other byte becomes "%" and two lower-case hex digits.
std::string _zv_urlEncode(std::string_view text);

// The install folder's tov_local.key, read only; "" when there is none or it is unfit for a
// header.
std::string _zv_localKey();

// One request on the handle's socket, connecting first when it has none. The body, or false
// (last error 2 when no connection could be made, else 5 or 4); the socket is closed after any
// failure so the next call connects anew. The request text begins with "api?function=".
bool _zv_apiRequest(zv_handle* handle, const std::string& request, std::string& reply);

// GET of "http://host[:port]/path" on a new connection; the body of a 200 answer. 3xx answers
// are followed through their last Location, at most ZV_MAX_REDIRECTS times and only to
// loopback. With socketOut the connected socket is left to the caller (else closed). False when
// no 200 answer came (last error 1 for a URL of the wrong form).
bool _zv_httpGet(const std::string& userAgent, const std::string& url, std::string& body,
                 int* socketOut = nullptr);

// Host, port (left as given when the URL names none) and path (after the "/", without it);
// false (last error 1) without "://".
bool _zv_splitUrl(const std::string& url, int& port, std::string& host, std::string& path);

// The JSON reply of an API function. A reply that is not a JSON object has no members. A member
// is looked for at the top, then in the objects within, level by level: the agent answers some
// functions with the record under the URL's name.
class ZVReply {
public:
    explicit ZVReply(const std::string& text);
    ~ZVReply();
    ZVReply(const ZVReply&) = delete;
    ZVReply& operator=(const ZVReply&) = delete;

    // The member's text when it is a string.
    bool text(const std::string& key, std::string& value) const;
    bool hasText(const std::string& key) const;
    // True when the member is present and null.
    bool isNull(const std::string& key) const;
    // A number truncated to an integer (saturating); 0 for anything else.
    int64_t number(const std::string& key) const;
    // True only for the JSON value true.
    bool boolean(const std::string& key) const;
    // The C interface's code for a reply that did not hold null for the key.
    int error(const std::string& key) const;

private:
    const DWJsonData* find(const std::string& key) const;
    std::unique_ptr<DWJsonObject> m_object;
};

// A challenge for the key answered: the token written into tokenPath, then the request sent
// again and its reply taken. An unchallenged reply stays as it is. False when a challenge could
// not be answered.
bool _zv_answerChallenge(zv_handle* handle, const std::string& key, const std::string& request,
                         std::string& reply, const std::string& tokenPath);

// Starts the command line (split into arguments, never through a shell) detached, in the
// folder ("/" when none), and waits for its end when asked. False (last error 3) when it could
// not be started.
bool _zv_runProcess(const std::string& workingFolder, const std::string& commandLine, bool wait);
// Runs the agent's program (the registry value "client"; a bare name lies in the install
// folder) with the arguments, in the install folder. False with last error 8 when it cannot.
bool _zv_startClient(const char* arguments, bool wait);
void _zv_setHidden(const std::string& path, bool hidden);
// At most count bytes of the file; false (last error 6) when it cannot be opened.
bool _zv_readFile(const std::string& path, std::string& bytes, size_t count);
// Writes the bytes with the fopen mode; false (last error 6) on a failed open or short write.
bool _zv_writeFile(const std::string& path, const char* mode, const std::string& bytes);
// The install folder, or false (last error 3).
bool _zv_installPath(std::string& folder);

// ---- the installer (zv_install) ----

// The raw MD5 digest; false when it cannot be computed.
bool _zv_md5Digest(const std::string& bytes, std::string& digest);
// Downloads url and, when its Content-MD5 equals the Base64 MD5 of the decoded body, replaces
// targetPath (mode 0700) with it. The last error after the attempt: 0; 11 (URL copied to
// failedItem) or 5 without one for a failed download, a missing or wrong digest; 12 when it
// could not be written.
int _zv_downloadAndWrite(const std::string& userAgent, zv_installStatus* status,
                         const std::string& url, const std::string& targetPath);

// zv_initialize without the presence ping (the prompt program runs while the agent waits for
// its answer): only 1 and 4 can fail it.
int32_t _zv_initializeWithoutPing(const char* applicationName, zv_handle** handle);

// Switches uploads on for the user: the "UploadsPausedUntil=" line of user.dat in the install
// folder becomes "UploadsPausedUntil=0" (added when missing), every other line stays. 0, or -1
// with last error 3 (no install folder) or 6 (user.dat could not be read or written). The
// prompt program calls it; it is not exported.
int32_t zv_enableUploads();

// Asks the agent to run its periodic tasks (saving its state file among them) now: 0, or -1 with
// last error 1 (no handle), 14 (the agent throttles the call) or 3. Only the control panel calls
// it; it is not exported.
int32_t zv_runPeriodicTasks(zv_handle* handle);
