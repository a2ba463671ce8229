// Files the agent reads back from disk may be damaged or written by someone else: each reader
// takes any bytes without a crash, and a reader that has a writer keeps what it read (a value
// set in a hive leaves the others as they were; a local key, a GUID and stored credentials read
// back as they were written).
//
// Input: one selector byte, then the file's bytes. Selector: 0 a registry hive (and the proxy
// the Internet settings in it prescribe), 1 user.dat, 2 guid.ini, 3 the public suffix list, 4
// user-dirs.dirs, 5 the local key, 6 a stored proxy credential, 7 a saved hash state (MD4, MD5
// and SHA-1), 8 accepteula.txt (the licence agreements another program accepted).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "CLIBrain.h"
#include "CLIConfig.h"
#include "CLICookieJar.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLILocalKey.h"
#include "CLIProxyManager.h"
#include "CLISharedData.h"
#include "CLITestEscapeHatch.h"
#include "DWClock.h"
#include "DWDesktopEntry.h"
#include "DWFile.h"
#include "DWHashAlgorithm.h"
#include "DWHasher.h"
#include "DWLog.h"
#include "DWRegistry.h"
#include "DWStrUtils.h"
#include "RegistryManager.h"

namespace {

std::string& noProxyCheck(std::string& proxy) {
    return proxy;
}

struct World {
    World() {
        DWLog::s_channelConfig.setFilterFromString("*,FATAL+");
        std::string made = "/tmp/stored-files-fuzz-XXXXXX";
        if (!mkdtemp(made.data())) abort();
        dir = made;
        // The protected store's key and every user folder stay inside the target's folder.
        setenv("XDG_DATA_HOME", dir.c_str(), 1);
        setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
        setenv("HOME", dir.c_str(), 1);
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                 "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            unsetenv(name);
        CliLib::RegistryManager::setProxyCheck(noProxyCheck);
        global.setString(CLIGlobalData::installPath, dir);
        hatch.installFolder = dir;
        shared = std::make_unique<CLISharedData>(dir, "data.dat", &config);
        files.setClientData(&config, shared.get(), &global);
        brain =
            std::make_unique<CLIBrain>(shared.get(), &global, &config, nullptr, &files, nullptr);
    }
    ~World() {
        brain.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::string dir;
    CLITest::TestEscapeHatch hatch;
    CLIConfig config{"", false};
    CLIGlobalData global{config};
    std::unique_ptr<CLISharedData> shared;
    CLIFileCollection files;
    std::unique_ptr<CLIBrain> brain;
};

void hive(World& world, const std::string& bytes) {
    const std::string path = world.dir + "/fuzz.hive";
    if (!DWFileSaveString(path, bytes)) abort();
    const DWRegistryHive file(path);
    std::string proxy;
    CliLib::RegistryManager::getInstance().lookupProxy(proxy, &file);
    const std::string key = DWRegistry::S_INTERNET_SETTINGS_KEY;
    std::string before;
    const bool had = &DWRegistry::getRegistryKey(&file, key, "ProxyServer", before, true) ==
                     &DWRegistry::SUCCESS;
    if (!DWRegistry::setRegistryKey(&file, "Software\\Fuzz", "Written", "value")) return;
    std::string after, written;
    if (&DWRegistry::getRegistryKey(&file, "Software\\Fuzz", "Written", written, true) !=
            &DWRegistry::SUCCESS ||
        written != "value")
        abort();
    const bool has =
        &DWRegistry::getRegistryKey(&file, key, "ProxyServer", after, true) == &DWRegistry::SUCCESS;
    if (had != has || before != after) abort();
}

void userSettings(World& world, const std::string& bytes) {
    const std::string path = world.dir + "/" + CLIGlobalData::S_USER_SETTINGS_FILE;
    if (!DWFileSaveString(path, bytes)) abort();
    std::map<std::string, std::string> settings;
    CLIGlobalData::importFile(path, settings);
    world.global.updateUserSettings();
    world.global.checkIfUploadsPausedPerUserSetting();
}

void guid(World& world, const std::string& bytes) {
    const std::string path = world.dir + "/" + CLIGlobalData::S_GUID_FILE;
    if (!DWFileSaveString(path, bytes)) abort();
    world.global.remove(CLIGlobalData::guid);
    const std::string read = CLIGlobalData::initializeGuid(&world.global);
    if (!read.empty() && !DWIsLowerHex32(read)) abort();
    // A valid file is kept and read the same again.
    if (DWIsLowerHex32(bytes.substr(0, 32)) && read != bytes.substr(0, 32)) abort();
}

void publicSuffixes(World& world, const std::string& bytes) {
    const std::string path = world.dir + "/public_suffix_list.dat";
    if (!DWFileSaveString(path, bytes)) abort();
    CLICookieJar::setPublicSuffixListPath(path);
    for (const char* domain : {"com", "co.uk", "a.co.uk", "example.com", "ck", "www.ck", "x.y.z"})
        CLICookieJar::isPublicSuffix(domain);
    DWManualClock clock;
    CLICookieJar::CookieCollection jar(nullptr, clock.clock());
    CLICookieJar::setCookies("http://a.b.co.uk/", jar, "n=v; Domain=co.uk", false);
    CLICookieJar::setCookies("http://a.b.co.uk/", jar, "m=w; Domain=b.co.uk", false);
    // A cookie for a suffix is never sent to another site under it.
    if (CLICookieJar::isPublicSuffix("co.uk") &&
        CLICookieJar::getCookies("http://other.co.uk/", jar).find("n=v") != std::string::npos)
        abort();
    delete jar.getPersistentJson();
    CLICookieJar::setPublicSuffixListPath("");
}

void userDirs(World& world, const std::string& bytes) {
    if (!DWFileSaveString(world.dir + "/user-dirs.dirs", bytes)) abort();
    for (const char* kind : {"DESKTOP", "DOCUMENTS", "DOWNLOAD"})
        if (DWGetUserDirectory(kind).empty()) abort();
    DWGetMyDesktopPath();
}

void localKey(World& world, const std::string& bytes) {
    const std::string path = world.dir + "/" + CLILocalKey::S_FILE_NAME;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    if (!DWFileSaveString(path, bytes)) abort();
    const std::string key = CLILocalKey::loadOrCreate(world.dir);
    if (key.empty()) return;
    if (CLILocalKey::loadOrCreate(world.dir) != key) abort();
}

void credentials(const std::string& bytes) {
    std::string user, password;
    CLIProxyManager::decodeCredentials(bytes, user, password);
    // A user name and password of the sizes a prompt takes read back as they were stored.
    const size_t colon = bytes.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == bytes.size() || bytes.size() > 512)
        return;
    const std::string wantedUser = bytes.substr(0, colon);
    const std::string wantedPassword = bytes.substr(colon + 1);
    std::string stored;
    if (!CLIProxyManager::encodeCredentials(wantedUser, wantedPassword, stored)) return;
    if (!CLIProxyManager::decodeCredentials(stored, user, password) || user != wantedUser ||
        password != wantedPassword)
        abort();
}

// A state it takes writes back as the same text and digests on as the state it came from.
void hashState(const std::string& bytes) {
    for (const char* name : {"MD4", "MD5", "SHA1"}) {
        const std::unique_ptr<DWHasher> read(
            DWHasher::createInstance(DWHashAlgorithm::getInstance(name)));
        if (!read || !read->deserialize(bytes)) continue;
        const std::string written = read->serialize();
        const std::unique_ptr<DWHasher> again(
            DWHasher::createInstance(DWHashAlgorithm::getInstance(name)));
        if (!again->deserialize(written) || again->serialize() != written) abort();
        if (!read->add("more", 4) || !again->add("more", 4) ||
            read->computeAddedHash() != again->computeAddedHash())
            abort();
    }
}

// The file is taken whole: neither it nor its claimed copy is left behind.
void eulas(World& world, const std::string& bytes) {
    const std::string path = world.dir + "/" + CLIBrain::S_EULA_FILE;
    if (!DWFileSaveString(path, bytes)) abort();
    world.brain->acceptEULAs();
    if (DWFileExists(path) || DWFileExists(world.dir + "/" + CLIBrain::S_CLAIMED_EULA_FILE))
        abort();
    std::string drained;
    for (const std::string* queue :
         {&CLISharedData::S_ONLINE_MANAGER_QUEUE, &CLISharedData::S_DOWNLOAD_MANAGER_QUEUE,
          &CLISharedData::S_BRAIN_QUEUE})
        while (world.shared->queuePopFront(*queue, drained)) {
        }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    static World world;
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 9) {
        case 0:
            hive(world, bytes);
            break;
        case 1:
            userSettings(world, bytes);
            break;
        case 2:
            guid(world, bytes);
            break;
        case 3:
            publicSuffixes(world, bytes);
            break;
        case 4:
            userDirs(world, bytes);
            break;
        case 5:
            localKey(world, bytes);
            break;
        case 6:
            credentials(bytes);
            break;
        case 7:
            hashState(bytes);
            break;
        case 8:
            eulas(world, bytes);
            break;
    }
    return 0;
}
