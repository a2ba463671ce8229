// client.ini is a file on disk: any text gives Logferry a value or none without a crash, with
// and without the override variable; a value found holds no line end and stands in the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Logferry.h"
#include "zv_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte: whether the variable is "true"; the rest the text, to its first zero byte
    // as the program reads it.
    if (data[0] & 1)
        setenv("SKYLOOM_QA_OVERRIDE", "true", 1);
    else
        unsetenv("SKYLOOM_QA_OVERRIDE");
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    for (const char* key : {"LogfileUploadURL=", "K=", "LogfileUploadURL"}) {
        char* value = _zv_getIniValueWithOverride(text.c_str(), key);
        if (value) {
            if (std::strpbrk(value, "\r\n") || text.find(value) == std::string::npos) abort();
            _zv_free(&value);
        }
    }
    return 0;
}
