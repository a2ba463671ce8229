/*
 * Returns the key stored in a folder, or makes a new one when the stored file fails its checks.
 * The checks look at the opened descriptor, not at the path a second time, and accept exactly 44
 * characters. Otherwise fresh random bytes are encoded, written to a side file and renamed over
 * the old name. A failure while making the key yields an empty string.
 */
#include "CLILocalKey.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "DWLog.h"
#include "DWStrUtils.h"

namespace {

const auto& CH = DWLogCh::CLI_LOCALHOST_MANAGER;
// Base64 of 32 bytes.
constexpr size_t S_KEY_TEXT_LENGTH = 44;

bool readKey(const std::string& path, std::string& key) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat info {};
    char buffer[S_KEY_TEXT_LENGTH + 1];
    ssize_t got = -1;
    // Only a file of ours that nobody else may read is a proof.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
        (info.st_mode & 077) == 0)
        got = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    // The buffer has room for one byte more than a key, so a longer file reads as 45 bytes and is
    // refused; a trailing newline is enough for that.
    if (got != static_cast<ssize_t>(S_KEY_TEXT_LENGTH)) return false;
    key.assign(buffer, S_KEY_TEXT_LENGTH);
    return true;
}

}  // namespace

std::string CLILocalKey::loadOrCreate(const std::string& folder) {
    const std::string path = folder + "/" + S_FILE_NAME;
    std::string key;
    if (readKey(path, key)) return key;
    unsigned char bytes[S_KEY_BYTES];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        DW_LOG_WARN(CH, "The random generator failed; no local key");
        return std::string();
    }
    key = DWToBase64(bytes, sizeof bytes);
    // The key is written and synced under a side name first, so the final name holds either its
    // former content or a complete key.
    const std::string temporary = path + ".new";
    ::unlink(temporary.c_str());
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        DW_LOG_WARN(CH, "Could not create '" + temporary + "': " + std::strerror(errno));
        return std::string();
    }
    const bool written =
        ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        DW_LOG_WARN(CH, "Could not store the local key in '" + path + "'");
        ::unlink(temporary.c_str());
        return std::string();
    }
    DW_LOG_INFO(CH, "Created the local key in '" + path + "'");
    return key;
}
