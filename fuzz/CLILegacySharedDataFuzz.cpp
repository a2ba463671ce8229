// The legacy data.dat is read once from disk, whatever an earlier client or a damaged disk left:
// the import must not crash, and the value of a secret name (one that ends in "_proxyauth" as
// written or once URL-decoded, letter case and blanks aside) must reach no log line, neither
// from the import nor from the shared data's dump.
//
// The input is the file, except that the value of every such line gets a marker in front; a
// log line holding the marker shows a leak.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "CLIConfig.h"
#include "CLIGlobalData.h"
#include "CLILegacySharedData.h"
#include "CLISharedData.h"
#include "DWFile.h"
#include "DWLog.h"
#include "DWMegaUtils.h"
#include "DWStrUtils.h"

namespace {

const std::string S_MARKER = "Qz7LEAKEDz7Q";

class LeakWriter : public DWLog::Writer {
public:
    LeakWriter() : DWLog::Writer("fuzz-leak-check") {}
    void output(const std::string& line) override {
        if (line.find(S_MARKER) != std::string::npos) abort();
    }
};

bool isSecretName(std::string name) {
    for (std::string form : {name, DWUrlDecode(name)}) {
        while (!form.empty() &&
               (static_cast<unsigned char>(form.back()) <= ' ' || form.back() == 0x7f))
            form.pop_back();
        if (DWEndsWithI(form, "_proxyauth")) return true;
    }
    return false;
}

std::string withMarkedSecrets(const std::string& text) {
    std::string out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        const size_t separator = line.find('=');
        if (separator != std::string::npos && isSecretName(line.substr(0, separator)))
            line.insert(separator + 1, S_MARKER);
        out += line;
        if (end < text.size()) out += '\n';
        start = end + 1;
    }
    return out;
}

// One folder for the whole run under XDG_DATA_HOME, removed at exit; never freed, so that it
// outlives the exit handler.
const std::string& folder() {
    static const std::string* path = [] {
        const char* base = std::getenv("XDG_DATA_HOME");
        const std::string parent = base && *base ? base : "/tmp";
        std::filesystem::create_directories(parent);
        auto* made = new std::string(parent + "/legacy-fuzz-XXXXXX");
        if (!mkdtemp(made->data())) abort();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(folder(), ignored);
        });
        DWLog::registerWriter(new LeakWriter());
        DWLog::s_channelConfig.setFilterFromString("*,TRACE+");
        return made;
    }();
    return *path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    if (input.find(S_MARKER) != std::string::npos) return 0;
    static CLIConfig config("", false);
    CLISharedData shared(folder(), "data.dat", &config);
    if (!DWFileSaveString(shared.getDatFilePath(), withMarkedSecrets(input))) abort();
    CLIGlobalData global(config);
    CLILegacySharedData::load(shared, global);
    shared.logData();
    DWFileDelete(shared.getDatFilePath());
    return 0;
}
