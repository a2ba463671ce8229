// zv_enableUploads: the user's upload setting in user.dat, switched on.
#include <string>

#include "DWFile.h"
#include "zv_common.h"
#include "zv_internal.h"

namespace {

const char* const S_USER_FILE = "user.dat";
const char* const S_KEY = "UploadsPausedUntil=";

// The text with its first upload line set to on (appended when there is none) and later copies
// dropped; every other line kept as it was, the peer upload ratio among them.
std::string withUploadsOn(const std::string& text) {
    const std::string line = std::string(S_KEY) + "0\r\n";
    std::string out;
    bool done = false;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string current = text.substr(start, end - start);
        start = end;
        if (current.compare(0, std::char_traits<char>::length(S_KEY), S_KEY) != 0) {
            if (current.back() != '\n') current += "\r\n";
            out += current;
        } else if (!done) {
            out += line;
            done = true;
        }
    }
    return done ? out : out + line;
}

}  // namespace

int32_t zv_enableUploads() {
    _zv_setLastError(3);
    std::string folder;
    if (!_zv_installPath(folder)) return -1;
    const std::string path = folder + "/" + S_USER_FILE;
    std::string text;
    // Replacing a file that cannot be read would lose its other settings.
    if (DWFileExists(path) && !DWFileLoad(text, path)) {
        _zv_setLastError(6);
        return -1;
    }
    if (!DWFileSaveString(path, withUploadsOn(text))) {
        _zv_setLastError(6);
        return -1;
    }
    _zv_setLastError(0);
    return 0;
}
