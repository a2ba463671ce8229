// Feeds arbitrary client.ini texts to the control panel's key scan: a value it finds is what
// follows the first "key=" up to the next CR LF, and it finds one exactly when such a CR LF
// exists.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "CPUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const std::string key : {"VersionForUserDisplay", "ClientBinId", "=", ""}) {
        std::string value = "unchanged";
        const bool found = CPUtils::findIniValue(text, key, value);
        const size_t at = text.find(key + "=");
        const size_t start = at == std::string::npos ? at : at + key.size() + 1;
        const size_t end = at == std::string::npos ? at : text.find("\r\n", start);
        if (found != (end != std::string::npos)) abort();
        if (!found && value != "unchanged") abort();
        if (found &&
            (value != text.substr(start, end - start) || value.find("\r\n") != std::string::npos))
            abort();
    }
    return 0;
}
