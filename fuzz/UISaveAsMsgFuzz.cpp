// Feeds arbitrary "msg" texts to the save-as prompt's walk over the URLs and their options: the
// walk never fails, the folder choice follows the URLs, every option text the record points at
// is kept alive, and the name a URL gives in a folder is one safe segment.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "UIPromptRequest.h"
#include "UISaveAs.h"
#include "zv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string msg(reinterpret_cast<const char*>(data), size);
    // One header line: the message format escapes line ends itself.
    for (char& c : msg)
        if (c == '\r' || c == '\n') c = ' ';
    UIPromptRequest request;
    if (!request.parse("SAVEAS\r\ncid:3\r\nmsg:" + msg + "\r\n\r\n")) return 0;
    const auto walk = UISaveAsRequest::fromRequest(request);
    if (walk->urls.size() != walk->options.size()) abort();
    if (walk->urls.size() > 1 && !walk->folderMode) abort();
    for (const std::string& url : walk->urls) {
        UIDownloadOptions kept;
        zv_fileOptions record;
        kept.read(walk->options.get(url), "/tmp/x", true, record);
        if (!(record.flags & ZV_OPTION_RESET_DOWNLOAD)) abort();
        for (const char* text :
             {record.path, record.originUrl, record.resumeUrl, record.resumeFileName,
              record.cookieString, record.queryAuth, record.basicAuthUser, record.basicAuthPassword,
              record.contentHashType, record.expectedContentHash})
            if (text && std::strlen(text) == 0) abort();
        const std::string name = folderFileName(url);
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
            abort();
    }
    return 0;
}
