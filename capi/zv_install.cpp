// zv_install: the installer comes from the configuration host over verified HTTPS, is kept only
// when its Content-MD5 matches the decoded body, replaces the previous one in the install folder
// and is run and waited for. The steps are logged to installer.txt; guid.ini is made when missing.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <new>

#include "DWFile.h"
#include "DWHashAlgorithm.h"
#include "DWHasher.h"
#include "DWStrUtils.h"
#include "zv_common.h"
#include "zv_internal.h"
#include "zv_setup.h"

namespace {

const char* const S_SOURCE = "Installer";
const char* const S_LOG_FILE = "installer.txt";
const char* const S_CLIENT_INI = "client.ini";
const char* const S_HOST_KEY = "ConfigurationHostName";
const char* const S_INSTALLER_FILE = "skyloom_installer";

enum Severity { S_INFO = 0, S_WARN = 1, S_EROR = 2 };

#define ZV_INSTALL_LOG(function, severity, ...) \
    _zv_log(S_LOG_FILE, S_SOURCE, function, __LINE__, severity, false, __VA_ARGS__)

void report(zv_installStatus* status, int percent) {
    if (status && status->progress) status->progress(percent, 0);
}

// The URL of a failed download for the caller's error text; 11 with a buffer, else 5.
int downloadFailure(zv_installStatus* status, const std::string& url) {
    if (status && status->failedItem) {
        std::memcpy(status->failedItem, url.c_str(), url.size() + 1);
        _zv_setLastError(11);
    } else {
        _zv_setLastError(5);
    }
    return zv_getLastError();
}

// The last "ConfigurationHostName" line of the install folder's client.ini, as the agent reads
// its configuration; empty when there is none.
std::string configurationHostName(const std::string& folder) {
    std::string text;
    if (!DWFileLoad(text, folder + "/" + S_CLIENT_INI)) return "";
    std::vector<std::string> lines;
    DWSplitList(lines, text, "\n", false, true);
    std::string host;
    for (const std::string& line : lines) {
        if (line[0] == '#' || line[0] == '[') continue;
        const size_t separator = line.find('=');
        if (separator == std::string::npos) continue;
        std::string key = line.substr(0, separator);
        std::string value = line.substr(separator + 1);
        DWTrim(key);
        DWTrim(value);
        if (key == S_HOST_KEY) host = value;
    }
    return host;
}

// Writes the body beside the target and moves it into place, so that a failed write leaves the
// previous installer whole; the file may be run by its owner only.
bool writeInstaller(const std::string& path, const std::string& body) {
    const std::string temporary = path + ".new";
    if (DWFileWriteWithMode(temporary, body, 0700) &&
        ::rename(temporary.c_str(), path.c_str()) == 0)
        return true;
    ::unlink(temporary.c_str());
    return false;
}

}  // namespace

bool _zv_md5Digest(const std::string& bytes, std::string& digest) {
    std::unique_ptr<DWHasher> hasher(DWHasher::createInstance(&DWMd5HashAlgorithm::instance()));
    digest = hasher ? hasher->computeHash(bytes.data(), bytes.size()) : std::string();
    if (digest.empty()) {
        ZV_INSTALL_LOG("_zv_md5Digest", S_EROR, "Error %x in CryptHashData", 0);
        return false;
    }
    return true;
}

int _zv_downloadAndWrite(const std::string& userAgent, zv_installStatus* status,
                         const std::string& url, const std::string& targetPath) {
    const char* const function = "_zv_downloadAndWrite";
    std::string body;
    std::vector<std::string> values;
    const ZvProgress progress = [status](int64_t received, int64_t length) {
        report(status, static_cast<int>(25 + 50 * received / length));
    };
    if (!_zv_downloadZorvanURL(userAgent, url, body, {"Content-MD5"}, values, progress) ||
        body.empty()) {
        ZV_INSTALL_LOG(function, S_EROR, "Error in downloading '%s'", url.c_str());
        return downloadFailure(status, url);
    }
    ZV_INSTALL_LOG(function, S_INFO, "Downloaded '%s'", url.c_str());
    // Only a body whose digest the server vouched for is written (and later run): a missing
    // header or a digest that cannot be computed fails like a mismatch.
    const std::string& header = values[0];
    if (header.empty()) {
        ZV_INSTALL_LOG(function, S_WARN, "Error getting MD5 header");
        ZV_INSTALL_LOG(function, S_EROR, "Error downloading '%s', no MD5 header to check it by",
                       url.c_str());
        return downloadFailure(status, url);
    }
    ZV_INSTALL_LOG(function, S_INFO, "Content-MD5 header '%s'", header.c_str());
    std::string digest;
    if (!_zv_md5Digest(body, digest)) {
        ZV_INSTALL_LOG(function, S_WARN, "Failure computing binary Content-MD5 sum");
        return downloadFailure(status, url);
    }
    const std::string computed = DWStringToBase64(digest);
    ZV_INSTALL_LOG(function, S_INFO, "Computed Content-MD5 sum '%s'", computed.c_str());
    if (computed != header) {
        ZV_INSTALL_LOG(function, S_EROR,
                       "Error downloading '%s', MD5 Header '%s' does not match MD5 sum '%s'",
                       url.c_str(), header.c_str(), computed.c_str());
        return downloadFailure(status, url);
    }
    if (!writeInstaller(targetPath, body)) {
        ZV_INSTALL_LOG(function, S_EROR,
                       "Error in saving the contents of the binary URL '%s' at '%s'", url.c_str(),
                       targetPath.c_str());
        if (status && status->failedItem)
            std::memcpy(status->failedItem, url.c_str(), url.size() + 1);
        _zv_setLastError(12);
        return 12;
    }
    ZV_INSTALL_LOG(function, S_INFO, "Saved contents of the binary URL '%s' at location '%s'",
                   url.c_str(), targetPath.c_str());
    _zv_setLastError(0);
    return 0;
}

namespace {

// Runs the installer from the install folder and waits for its end; false (last error 3) when
// it could not be started.
bool runInstaller(const std::string& folder, const std::string& path) {
    if (path.find('"') != std::string::npos) {
        _zv_setLastError(3);
        return false;
    }
    if (!_zv_runProcess(folder, "\"" + path + "\"", true)) {
        ZV_INSTALL_LOG("_zv_install", S_EROR, "Error starting the installer '%s'", path.c_str());
        return false;
    }
    return true;
}

int32_t install(const char* applicationName, int32_t cid, const char* eulaVersion,
                zv_installStatus* status) {
    const char* const function = "zv_install";
    if (!applicationName || (status && !status->progress)) {
        _zv_setLastError(1);
        return -1;
    }
    _zv_setLastError(3);
    report(status, 5);
    std::string folder;
    if (!_zv_installPath(folder)) return -1;
    report(status, 10);

    if (!DWIsClientRunning()) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        ZV_INSTALL_LOG(function, S_INFO, "Starting Installation");
        std::string guid;
        if (!_zv_readOrGenerateGuid(guid)) return -1;
        const std::string userAgent = _zv_userAgent(std::string(applicationName));
        ZV_INSTALL_LOG(function, S_INFO, "User Agent is %s", userAgent.c_str());
        report(status, 15);

        const std::string host = configurationHostName(folder);
        if (host.empty()) {
            ZV_INSTALL_LOG(function, S_EROR,
                           "No configuration host is configured (%s in %s), so the installer "
                           "cannot be downloaded",
                           S_HOST_KEY, S_CLIENT_INI);
            _zv_setLastError(5);
            return -1;
        }
        const std::string url = "https://" + host + "/conf/install.html?file=installer&upload=" +
                                (eulaVersion ? "true" : "false") + "&silent=true";
        const std::string installer = folder + "/" + S_INSTALLER_FILE;
        if (_zv_downloadAndWrite(userAgent, status, url, installer) != 0) return -1;
        if (eulaVersion) zv_acceptEULA(cid, eulaVersion, 0);

        if (!runInstaller(folder, installer)) {
            ZV_INSTALL_LOG(function, S_EROR, "Error in installing the client");
            _zv_setLastError(3);
            return -1;
        }
        if (!DWIsClientRunning()) {
            ZV_INSTALL_LOG(function, S_WARN, "Installer executed, but Client is not running");
            ZV_INSTALL_LOG(function, S_EROR, "Error in installing the client");
            _zv_setLastError(18);
            return -1;
        }
    }
    report(status, 95);
    ZV_INSTALL_LOG(function, S_INFO, "Successfully installed the client");
    _zv_setLastError(0);
    return 0;
}

}  // namespace

extern "C" int32_t zv_install(const char* applicationName, int32_t cid, const char* eulaVersion,
                              zv_installStatus* status) {
    try {
        return install(applicationName, cid, eulaVersion, status);
    } catch (const std::bad_alloc&) {
        _zv_setLastError(4);
    } catch (...) {
        _zv_setLastError(3);
    }
    return -1;
}
