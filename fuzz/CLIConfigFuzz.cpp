// client.ini comes from the maker's servers: any text must import without crashing (an import
// from text never fails), and every typed read afterwards, of a matching or a mismatching kind and
// per customer, must answer without crashing.
//
// Input: one byte picking a key line to put in front, then the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "CLIConfig.h"

namespace {

const char* const HEADS[] = {
    "",
    "HttpLimit=",
    "InstallerUrl=",
    "CNHostList=",
    "EnableKestrow=",
    "12_EnableKestrow=",
    "12_HttpLimit=",
    "",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string text = std::string(HEADS[data[0] & 0x07]) +
                             std::string(reinterpret_cast<const char*>(data + 1), size - 1);
    static CLIConfig config("", false);
    if (!config.importFile(text, false)) abort();

    config.calc64(CLIConfig::HttpLimit);
    config.getDouble(CLIConfig::HttpLimit);
    config.test(CLIConfig::EnableKestrow);
    config.getString(CLIConfig::InstallerUrl);
    std::vector<std::string> hosts;
    config.stringVectorFromJsonArray(CLIConfig::CNHostList, hosts);
    // The plain readers by name, on members of another kind.
    config.calc64(CLIConfig::InstallerUrl.toString());
    config.calc64(CLIConfig::CNHostList.toString());
    config.test(CLIConfig::HttpLimit.toString());
    config.getString(CLIConfig::EnableKestrow.toString());
    for (int64_t customer : {0, 1, 12}) {
        config.cidTest(customer, CLIConfig::EnableKestrow);
        config.cidCalc64(customer, CLIConfig::HttpLimit);
    }
    CLIConfig::isValidFileContents(text);
    return 0;
}
