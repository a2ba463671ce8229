// Feeds arbitrary bytes to the JSON reader. Whatever parses must write out as text that reads
// back to an equal value, in both the compact and the indented form.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "DWJson.h"

namespace {

std::unique_ptr<DWJsonData> reparse(const DWJsonData& value, int indent) {
    const std::string text = value.serialize(indent);
    std::string error;
    std::unique_ptr<DWJsonData> back(DWJsonData::parse(text, &error));
    if (back == nullptr || !error.empty()) abort();  // our own output must always read back
    return back;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    uint32_t end = 0;
    std::unique_ptr<DWJsonData> value(DWJsonData::parse(text, &error, &end));
    if (value == nullptr) {
        if (error.empty()) abort();  // a failure always says why
        return 0;
    }
    if (!error.empty() || end > size) abort();
    // Numbers pass "%.15g" once; from then on the text is stable.
    std::unique_ptr<DWJsonData> once = reparse(*value, -1);
    for (int indent : {-1, 0, 3}) {
        std::unique_ptr<DWJsonData> twice = reparse(*once, indent);
        if (!twice->equals(once.get())) abort();
    }
    std::unique_ptr<DWJsonData> copy(value->clone());
    if (!copy->equals(value.get()))
        abort();  // parsed numbers are never NaN, so a copy is always equal
    return 0;
}
