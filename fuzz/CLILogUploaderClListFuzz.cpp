// The "CL-List" header comes from a log host: any value splits without a crash into pieces
// that hold no comma and join back to the value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "CLILogUploader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string value(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> list;
    CLILogUploader::splitClList(value, list);
    if (value.empty() != list.empty()) abort();
    std::string joined;
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].find(',') != std::string::npos) abort();
        joined += (i ? "," : "") + list[i];
    }
    if (joined != value) abort();
    return 0;
}
