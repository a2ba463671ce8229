// Files of the install folder that the control panel and the setup programs read back: any bytes
// read without a crash, and the uninstaller takes from install_manifest.txt only absolute paths
// outside the install folder without "." or ".." segments.
//
// Input: one selector byte, then the file's bytes. Selector: 0 troubleshooting.ini, 1 client.ini
// (the version the control panel shows), 2 install_manifest.txt.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "CPTroubleshooters.h"
#include "CPUtils.h"
#include "DWFile.h"
#include "DWLog.h"
#include "DWSetupInstallHelper.h"

namespace {

struct World {
    World() {
        DWLog::s_channelConfig.setFilterFromString("*,FATAL+");
        std::string made = "/tmp/setup-files-fuzz-XXXXXX";
        if (!mkdtemp(made.data())) abort();
        dir = made;
    }
    ~World() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::string dir;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    static World world;
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0: {
            if (!DWFileSaveString(world.dir + CPTroubleshootingSettings::S_FILE, bytes)) abort();
            CPTroubleshootingSettings::load(world.dir);
            break;
        }
        case 1: {
            if (!DWFileSaveString(world.dir + CPUtils::S_CLIENT_INI, bytes)) abort();
            std::string version;
            CPUtils::getInterfaceVersion(world.dir, version);
            break;
        }
        case 2: {
            if (!DWFileSaveString(world.dir + "/" + DWSetupInstallHelper::S_MANIFEST, bytes))
                abort();
            for (const std::string& entry :
                 DWSetupInstallHelper::outsideManifestEntries(world.dir)) {
                if (entry.empty() || entry[0] != '/' || entry == world.dir ||
                    entry.rfind(world.dir + "/", 0) == 0)
                    abort();
                const std::string wrapped = entry + "/";
                if (wrapped.find("/./") != std::string::npos ||
                    wrapped.find("/../") != std::string::npos)
                    abort();
            }
            break;
        }
    }
    return 0;
}
