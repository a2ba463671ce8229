// Feeds arbitrary requests to the prompt program's reader: a header is found only when its name
// arrived in lower case, and what the resume prompts take from it never names a file outside
// the desktop folder.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "DWStrUtils.h"
#include "UIPromptRequest.h"
#include "UIResumeLinks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    UIPromptRequest request;
    const bool parsed = request.parse(text);
    for (const char* name : {"resumeFileName", "resumeUrl", "resumeFileNames", "msg", "cid"}) {
        const std::string value = request.header(name);
        if (!parsed && !value.empty()) abort();
        // A value found under a name written with capitals would be a lookup that ignored case.
        if (!value.empty() && text.find(DWToLower(name) + ":") == std::string::npos &&
            text.find('\\') == std::string::npos)
            abort();
    }
    std::vector<std::string> names;
    DWParseEscapedList(names, request.header("resumeFileNames"));
    names.push_back(request.header("resumeFileName"));
    for (const std::string& name : names) {
        if (!isUsableDisplayName(name)) continue;
        if (name.find('/') != std::string::npos || name == "." || name == ".." || name.size() < 3)
            abort();
        for (unsigned char c : name)
            if (c < 0x20 || c == 0x7f) abort();
    }
    return 0;
}
