/*
 * Provides GUIDs, error codes, system information and the data folder, and finds processes through
 * /proc. The C-style helpers hand out malloc() strings that _zv_free() releases, and several
 * record a failure in a last error kept per thread. For processes, DWListProcesses() collects the
 * ids and has DWLookupProcess() fill a record for each. DWInstanceIdentity::init() fixes the user,
 * program path and excluded ids, and must succeed before matches() can judge those records.
 */
#include "zv_common.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "DW.h"
#include "DWStrUtils.h"

namespace {

// Each thread starts at 0 and sees its own failures alone. Nothing clears it on success, so a
// caller that wants to test it resets it first.
thread_local int t_lastError = 0;

// getrandom() may return fewer bytes than asked for or be interrupted by a signal, so the loop
// continues until the buffer is full.
bool systemRandom(void* bytes, size_t count) {
    uint8_t* out = static_cast<uint8_t*>(bytes);
    size_t done = 0;
    while (done < count) {
        const ssize_t n = getrandom(out + done, count - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Atomic because the source can be exchanged while other threads generate GUIDs. It is never null,
// since _zv_setRandomSource() puts systemRandom in place of null.
std::atomic<ZvRandomSource> s_randomSource{systemRandom};

// Uses malloc() to pair with the free() in _zv_free(). The result is null when memory runs out.
char* heapCopy(const std::string& text) {
    char* copy = static_cast<char*>(malloc(text.size() + 1));
    if (copy) memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

}  // namespace

// Has three outcomes: 32 hex digits, an empty string when there is no randomness, or null with
// last error 4 when there is no memory. The caller frees the first two with _zv_free().
char* _zv_generateGuid() {
    char* text = static_cast<char*>(malloc(33));
    if (!text) {
        _zv_setLastError(4);
        DW_LOG_ERROR(DWLogCh::DW_UNIX, "Could not allocate enough memory for guid. Exiting");
        return nullptr;
    }
    uint8_t bytes[16];
    if (!s_randomSource.load()(bytes, sizeof(bytes))) {
        // Never a made-up value: 32 zeros would be one GUID shared by every failing caller.
        std::string err;
        DWLog::errorMessageLibC(&err);
        DW_LOG_WARN(DWLogCh::DW_UNIX, "getrandom failure " + err);
        text[0] = '\0';
        return text;
    }
    // The mask keeps the low half of the byte and sets the high half to 4, so 0xAB becomes 0x4B.
    // In the next step 0xFF becomes 0xBF, which is why the seventeenth digit is one of 8, 9, a or
    // b.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4: random
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // the RFC 4122 variant
    const std::string hex = DWToHex(bytes, sizeof(bytes));
    // 16 bytes give 32 digits, and the 33rd byte copied is the terminator.
    memcpy(text, hex.c_str(), 33);
    return text;
}

void _zv_setRandomSource(ZvRandomSource source) {
    s_randomSource.store(source ? source : systemRandom);
}

// Takes the address of the pointer so that it can be cleared, which makes a second call on the
// same variable do nothing.
void _zv_free(char** text) {
    if (!text || !*text) return;
    free(*text);
    *text = nullptr;
}

int zv_getLastError() {
    return t_lastError;
}

void _zv_setLastError(int code) {
    t_lastError = code;
}

const char* zv_errorToString(int code) {
    // The position in the table is the code, so a new text belongs at the end, as inserting one
    // would shift the codes after it. The %s in texts 11 and 12 is left for the caller to fill.
    static const char* const texts[] = {
        "Success",
        "Invalid Argument",
        "Not Installed",
        "Internal Failure",
        "Insufficient Memory",
        "Network Failure",
        "Disk I/O Failure",
        "Platform-specific Failure",
        "Error Starting Client",
        "File In Use",
        "File Not Found",
        "Network Failure. Failed to download %s",
        "Disk I/O Failure: Failed in writing contents of file %s to disk",
        "File already downloaded",
        "Running of periodic tasks is throttled",
        "Error in Challenge-Response",
        "Error in executing installer package",
        "Error in mounting installer image",
        "Installer encountered error and could not start the Skyloom client",
    };
    if (code < 0 || code >= static_cast<int>(sizeof(texts) / sizeof(texts[0])))
        return "Unknown Error";
    return texts[code];
}

int _zv_getOsInfo(char** version, char** type, int* isWow64) {
    // Placeholders go in first, so both texts are set even when uname() fails and -1 is returned.
    // Each output may be null if the caller does not want it, and the strings are the caller's to
    // free.
    if (version) *version = heapCopy("unknown");
    if (type) *type = heapCopy("unknown");
    utsname names{};
    if (uname(&names) != 0) return -1;

    // "6.1.0-18-amd64" gives 6.1(0-18-amd64).
    const std::string release = names.release;
    std::vector<std::string> parts;
    DWSplitList(parts, release, ".", true, false);
    const int major = parts.size() > 0 ? static_cast<int>(DWStringToInt64(parts[0])) : 0;
    const int minor = parts.size() > 1 ? static_cast<int>(DWStringToInt64(parts[1])) : 0;
    std::string rest = "0";
    // For "6.1.0-18-amd64" the second dot is at index 3, so the rest starts at index 4. A release
    // of "6.1" has no second dot, keeps the rest "0" and gives "6.1(0)". With no dot at all, npos
    // + 1 wraps to 0 and the search again finds nothing.
    const size_t second = release.find('.', release.find('.') + 1);
    if (release.find('.') != std::string::npos && second != std::string::npos)
        rest = release.substr(second + 1);
    std::string versionText;
    DWStringPrintf(&versionText, "%d.%d(%s)", major, minor, rest.c_str());
    if (version) {
        // The placeholder has to be freed before its pointer is replaced.
        _zv_free(version);
        *version = heapCopy(versionText);
    }
    if (type) {
        _zv_free(type);
        *type = heapCopy(names.sysname);
    }
    // The counterpart of WOW64: a 32-bit build on a 64-bit kernel.
    const std::string machine = names.machine;
    const bool kernel64 = machine == "x86_64" || machine == "aarch64" || machine == "ppc64le" ||
                          machine == "s390x" || machine == "riscv64";
    if (isWow64) *isWow64 = sizeof(void*) == 4 && kernel64 ? 1 : 0;
    return 0;
}

// The buffer must hold 260 bytes and is written only on success.
int _zv_getLocalAppDataPath(char* buffer) {
    std::string base;
    const char* xdg = getenv("XDG_DATA_HOME");
    // A relative or empty XDG_DATA_HOME is ignored in favour of HOME, which must be absolute as
    // well.
    if (xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = getenv("HOME");
        if (home && home[0] == '/') base = std::string(home) + "/.local/share";
    }
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // The base is empty when neither variable was absolute. At most 259 characters fit beside the
    // terminator, and a longer path is refused, not cut.
    if (base.empty() || base.size() >= 260) {
        _zv_setLastError(3);
        return 0;
    }
    memcpy(buffer, base.c_str(), base.size() + 1);
    return 1;
}

// The record is written at the very end, so a failed lookup leaves it unchanged. procRoot names
// the folder that is read as the process table.
bool DWLookupProcess(DWRunningProcess& record, uint32_t pid, std::string& message,
                     const std::string& procRoot) {
    const std::string dir = procRoot + "/" + DWUIntToString(pid);
    std::ifstream status(dir + "/status");
    if (!status) {
        message = "requested pid not found";
        return false;
    }
    std::string line, name;
    // -1 marks a line that was not found. If either one is missing, the process counts as not
    // found.
    int64_t tgid = -1, uid = -1;
    while (std::getline(status, line)) {
        if (DWStartsWith(line, "Name:")) {
            name = line.substr(5);
            DWTrim(name);
        } else if (DWStartsWith(line, "Tgid:")) {
            tgid = DWStringToInt64(line.substr(5));
        } else if (DWStartsWith(line, "Uid:")) {
            // real, effective, saved, file system: the effective one owns the process
            std::vector<std::string> ids;
            DWSplitList(ids, line.substr(4), " \t", false, true);
            // For ids 1000, 1001, 1001, 1001 this takes the second, 1001. The size check covers a
            // line with too few fields.
            if (ids.size() >= 2) uid = DWStringToInt64(ids[1]);
        }
    }
    // /proc also answers for the ids of threads; only whole processes count.
    if (tgid != static_cast<int64_t>(pid) || uid < 0) {
        message = "requested pid not found";
        return false;
    }

    passwd entry{};
    passwd* found = nullptr;
    // The strings in entry point into this buffer, so it has to live until pw_name is copied into
    // the record.
    std::vector<char> buffer(16384);
    const int rc =
        getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found);
    // A missing account is reported as rc 0 with a null result, so both have to be checked.
    if (rc != 0 || !found) {
        message = "Failure looking up account uid " + DWInt64ToString(uid);
        return false;
    }

    // The image's base name; the kernel's short name when the link is not ours to read.
    std::string executable = name;
    std::string image;
    char target[4096];
    const ssize_t n = readlink((dir + "/exe").c_str(), target, sizeof(target) - 1);
    // When the link cannot be read, image stays empty and the process can never match a
    // DWInstanceIdentity. The length is used because readlink() adds no terminator.
    if (n > 0) {
        image.assign(target, static_cast<size_t>(n));
        // The kernel marks an image whose file was removed or replaced since; the path stays
        // the program's.
        if (DWEndsWith(image, " (deleted)")) image.resize(image.size() - 10);
        // "/opt/zorvan/agent" gives "agent".
        const size_t slash = image.rfind('/');
        executable = slash == std::string::npos ? image : image.substr(slash + 1);
    }
    record.pid = pid;
    record.domain = "";
    record.user = found->pw_name;
    record.executable = executable;
    record.image = image;
    return true;
}

bool DWListProcesses(std::vector<DWRunningProcess>& processes, std::string& message,
                     const std::string& procRoot) {
    // Cleared first, so a failure leaves an empty list and not old entries.
    processes.clear();
    DIR* proc = opendir(procRoot.c_str());
    if (!proc) {
        message = "Unable to read the process table: " + std::string(strerror(errno));
        return false;
    }
    // The ids are collected and the folder is closed before any lookup opens files of its own.
    std::vector<uint32_t> pids;
    while (const dirent* entry = readdir(proc)) {
        const std::string name = entry->d_name;
        // Processes are the entries named by digits alone. Others, such as "self", are skipped.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const int64_t pid = DWStringToInt64(name);
        // The range is checked in 64 bits before narrowing, so a large number cannot wrap into
        // some other process's id.
        if (pid > 0 && pid <= INT32_MAX) pids.push_back(static_cast<uint32_t>(pid));
    }
    closedir(proc);
    // readdir() promises no order, and sorting gives the caller ascending ids.
    std::sort(pids.begin(), pids.end());
    for (const uint32_t pid : pids) {
        // A process that ended since the listing, or whose owner has no account, is left out.
        DWRunningProcess record;
        // Takes the reason for a skipped process, so the caller's message stays untouched when the
        // listing succeeds.
        std::string ignored;
        if (DWLookupProcess(record, pid, ignored, procRoot)) processes.push_back(record);
    }
    return true;
}

namespace {

// The parent's id from /proc; 0 when there is none to be read (the top of this namespace).
uint32_t parentOf(uint32_t pid) {
    // Reads the real /proc, since the walk in init() starts from the calling process. A process
    // that has ended gives 0, which ends that walk.
    std::ifstream status("/proc/" + DWUIntToString(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (DWStartsWith(line, "PPid:")) {
            const int64_t parent = DWStringToInt64(line.substr(5));
            return parent > 0 && parent <= INT32_MAX ? static_cast<uint32_t>(parent) : 0;
        }
    }
    return 0;
}

}  // namespace

std::string DWResolveProgramPath(const std::string& path) {
    if (path.empty()) return path;
    char resolved[PATH_MAX];
    // realpath() needs the file to exist and removes links and dots on the way.
    if (realpath(path.c_str(), resolved)) return resolved;
    std::string absolute = path;
    // For a file that cannot be resolved, the path is just made absolute: "bin/agent" in "/work"
    // becomes "/work/bin/agent". Links and dots stay in, and if getcwd() fails the path stays
    // relative.
    if (absolute[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd)) absolute = std::string(cwd) + "/" + absolute;
    }
    return absolute;
}

bool DWInstanceIdentity::init(const std::string& program, std::string& message) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // The effective user is taken, as DWLookupProcess() also records the effective owner, so the
    // two names can be compared.
    const int error = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found);
    if (error != 0 || !found) {
        // The error text is built in message first and the prefix is then put in front. A missing
        // account has error 0 and reads "[0] <No error.>".
        DWFormatSystemError(message, error);
        message = "failure getting username " + message;
        return false;
    }
    m_user = found->pw_name;
    m_domain.clear();
    std::string path = program;
    // A name with a slash is taken as a path. A bare one belongs to the install folder, or to the
    // current folder if the install path cannot be had.
    if (path.find('/') == std::string::npos) {
        char folder[260];
        if (_zv_getInstallPath(folder)) path = std::string(folder) + "/" + path;
    }
    m_image = DWResolveProgramPath(path);
    // Emptied so that init() can be called again. The walk then adds the caller, its parent and so
    // on to the top: process 900 started by 700, itself started by 1, excludes 900, 700 and 1.
    m_excluded.clear();
    // Bounded: a table that changes under the walk cannot make it loop.
    for (uint32_t pid = static_cast<uint32_t>(getpid()); pid > 0 && m_excluded.size() < 4096;
         pid = parentOf(pid))
        m_excluded.push_back(pid);
    return true;
}

bool DWInstanceIdentity::matches(const DWRunningProcess& process) const {
    // An empty image means an unreadable program link and is turned down before the paths are
    // compared. The domain is empty on both sides for records made by DWLookupProcess().
    if (process.user != m_user || process.domain != m_domain || process.image.empty() ||
        process.image != m_image)
        return false;
    // The ids are those found when init() ran, so a process in the caller's own chain is refused
    // even if it runs the same program.
    return std::find(m_excluded.begin(), m_excluded.end(), process.pid) == m_excluded.end();
}
