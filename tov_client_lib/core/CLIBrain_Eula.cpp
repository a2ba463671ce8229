// The licence-agreement steps of the housekeeping thread: taking in the acceptances that the C
// interface leaves in accepteula.txt, the first-acceptance announcements, the resends of
// CLI_CN_EULA until the control node has acknowledged them, and re-adding every file once the
// user's upload pause has ended.
//
// accepteula.txt (install folder): one agreement string per line, CR, LF or both between lines.
// Other processes append to it; the brain takes it whole. Both keep one rule, so no line is lost
// between the brain's read and its delete:
//   writer: fd = open(path, O_WRONLY | O_APPEND | O_CREAT); flock(fd, LOCK_EX); when stat(path)
//           no longer names fstat(fd)'s device and inode (the brain took the file), close and
//           start again; else write the whole line, then close (which unlocks).
//   brain:  open(path); flock(fd, LOCK_EX); rename(path, accepteula.txt.claimed); close; then
//           read, delete and accept the claimed file, which no writer touches any more.
// A claimed file that a crash left behind is accepted first on the next run.
//
// Lock order, one for every thread: the global data, then the command queues. acceptEULA pushes
// while it holds the global data; sendRecentEULAs reads every entry first and pushes afterwards.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "CLIBrain.h"
#include "CLIConfig.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "DW.h"
#include "DWControlPlaneProtocol.h"
#include "DWData.h"
#include "DWFile.h"
#include "DWJsonLocking.h"
#include "DWLog.h"
#include "DWStrUtils.h"

const std::string CLIBrain::S_EULA_FILE = "accepteula.txt";
const std::string CLIBrain::S_CLAIMED_EULA_FILE = "accepteula.txt.claimed";

namespace {

const DWLog::Channel& CH = DWLogCh::CLI_BRAIN;

constexpr size_t S_READ_BLOCK = 4096;
// Agreement strings of customer 0 belong to this customer code.
const char* const S_DEFAULT_CUSTOMER_PREFIX = "78333_";

std::string systemError() {
    std::string text;
    DWLog::getSystemErrorMessage(&text);
    return text;
}

// Without a log line: the claimed file is normally absent.
bool pathExists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

int64_t elapsedSaturated(int64_t nowSec, int64_t thenSec) {
    int64_t elapsed = 0;
    if (__builtin_sub_overflow(nowSec, thenSec, &elapsed))
        return thenSec < 0 ? std::numeric_limits<int64_t>::max()
                           : std::numeric_limits<int64_t>::min();
    return elapsed;
}

}  // namespace

void CLIBrain::acceptEULAs() {
    const std::string folder = _globalData->getString(CLIGlobalData::installPath);
    if (folder.empty()) {
        DW_LOG_WARN(CH, "Couldn't find 'global_installpath'.");
        return;
    }
    const std::string path = folder + "/" + S_EULA_FILE;
    const std::string claimedPath = folder + "/" + S_CLAIMED_EULA_FILE;
    // Read before a new claim replaces it; one that cannot be read must not be replaced.
    if (pathExists(claimedPath) && !_acceptEulaFile(claimedPath)) return;
    if (!pathExists(path)) {
        DW_LOG_INFO(CH,
                    "Didn't find accepteula.txt at '" + path + "', not accepting any new EULAs.");
        return;
    }
    if (_claimEulaFile(path, claimedPath)) _acceptEulaFile(claimedPath);
}

bool CLIBrain::_claimEulaFile(const std::string& path, const std::string& claimedPath) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        DW_LOG_WARN(CH, "Found accepteula.txt, but couldn't open it. Path tried is: " + path);
        return false;
    }
    bool claimed = false;
    struct stat held, named;
    if (::flock(fd, LOCK_EX) != 0) {
        DW_LOG_WARN(CH, "Couldn't lock '" + path + "': " + std::string(strerror(errno)));
    } else if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0 ||
               held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
        // Taken by someone else meanwhile; whatever is there now waits for the next run.
        DW_LOG_WARN(CH, "'" + path + "' changed while it was being claimed, trying next time.");
    } else {
        claimed = DWFileMove(path, claimedPath);
    }
    ::close(fd);
    return claimed;
}

bool CLIBrain::_acceptEulaFile(const std::string& path) {
    FILE* file = DWFileOpen(path, "rb");
    if (file == nullptr) {
        DW_LOG_WARN(CH, "Found accepteula.txt, but couldn't open it. Path tried is: " + path);
        return false;
    }
    std::string text;
    char block[S_READ_BLOCK];
    size_t count = 0;
    while ((count = std::fread(block, 1, sizeof(block), file)) > 0) text.append(block, count);
    const bool readFailed = std::ferror(file) != 0;
    if (std::fclose(file) != 0)
        DW_LOG_WARN(CH, "Couldn't close EULA file properly: " + systemError());
    if (readFailed) {
        // Deleting a file read only in part would lose its other lines: it is read again next time.
        DW_LOG_WARN(CH, "Couldn't read '" + path + "', trying again next time.");
        return false;
    }
    if (!DWFileDelete(path)) DW_LOG_WARN(CH, "Couldn't delete '" + path + "'.");

    std::vector<std::string> lines;
    DWSplitList(lines, text, "\r\n", false, true);
    if (lines.empty()) {
        DW_LOG_WARN(CH, "Read a EULA acceptance file, but it had no contents. Strange.");
        return true;
    }
    for (const std::string& line : lines) acceptEULA(line);
    _globalData->onlineOnlyCommandListPushBack(DWData("EULASTATUS").serialize());
    return true;
}

bool CLIBrain::acceptEULA(const std::string& agreement) {
    std::string version = agreement;
    DWReplaceChar(version, ';', ',');
    if (DWStartsWith(version, "0_")) version = S_DEFAULT_CUSTOMER_PREFIX + version.substr(2);
    std::vector<std::string> pieces;
    DWSplitList(pieces, version, "_", false, true);
    if (pieces.size() < 2 || DWStringToInt64(pieces[0]) == 0) {
        DW_LOG_WARN(CH, "Encountered invalid EULA string '" + version + "' ignoring.");
        return false;
    }

    DWAutoLock guard(*_globalData);
    const bool isNew = _globalData->findEulaVersionData(version) == nullptr;
    _globalData->getEulaVersionData(version);
    _globalData->getData()->insertBack(CLIGlobalData::recentEulaVersions.getName(),
                                       new DWJsonString(version));
    if (!_globalData->test(CLIGlobalData::eulaAccepted)) {
        // The first acceptance on this installation.
        _setUserActivity("Accepted EULA");
        _globalData->setBool(CLIGlobalData::eulaAccepted, true);
        if (_globalData->checkIfUploadsPausedPerUserSetting() == 0)
            _pushConfigUpdateAndAddAllFiles(std::string());
        _sharedData->queuePushBack(CLISharedData::S_ONLINE_MANAGER_QUEUE,
                                   DWData("DOWNLOADCLIENTINI").serialize());
    }
    return isNew;
}

// Per version: "DWP/1.0 CLI_CN_EULA" CRLF "Version: <version>" CRLF ["Timestamp:<time>" CRLF] CRLF
void CLIBrain::sendRecentEULAs() {
    std::vector<std::string> texts;
    {
        DWAutoLock guard(*_globalData);
        std::vector<std::string> versions;
        _globalData->getStringsInArray(CLIGlobalData::recentEulaVersions, versions);
        if (versions.empty()) {
            DW_LOG_INFO(CH, "Recent EULA list empty.");
            return;
        }
        DW_LOG_INFO(CH, "Processing recent EULA list.");
        const int64_t interval = _configuration->calc64(CLIConfig::EULASendInterval);
        const int64_t nowSec = now() / 1000000;
        for (const std::string& version : versions) {
            DW_LOG_INFO(CH, "Processing recent EULA version '" + version + "'");
            int64_t lastAck = 0;
            if (const DWJsonObject* entry = _globalData->findEulaVersionData(version)) {
                if (const DWJsonNumber* stored =
                        DWJsonCast<DWJsonNumber>(entry->get("lastAckTime")))
                    lastAck = DWJsonToInt64(stored->getValue());
            }
            const int64_t elapsed = elapsedSaturated(nowSec, lastAck);
            if (elapsed < interval) {
                DW_LOG_INFO(CH, "We received an ack for '" + version + "' " +
                                    DWInt64ToString(elapsed) + " seconds ago, within interval of " +
                                    DWInt64ToString(interval) + " seconds, not sending again.");
                continue;
            }
            DW_LOG_INFO(CH, "Haven't received a CN_CLI_EULAACK for " + DWInt64ToString(elapsed) +
                                "s, sending a CLI_CN_EULA now.");
            const std::string time = _globalData->getEulaTime(version);
            std::string text =
                DWControlPlaneProtocol::startLineOf(DWControlPlaneProtocol::CliCnEula::S_METHOD) +
                "\r\nVersion: " + version + "\r\n";
            if (!time.empty()) text += "Timestamp:" + time + "\r\n";
            texts.push_back(text + "\r\n");
        }
    }
    for (const std::string& text : texts)
        _sharedData->queuePushBack(CLISharedData::S_ONLINE_MANAGER_QUEUE, text);
}

void CLIBrain::checkIfUploadsAreUnpaused() {
    DWAutoLock guard(*_globalData);
    const bool paused = _globalData->checkIfUploadsPausedPerUserSetting() != 0;
    if (paused || !_globalData->test(CLIGlobalData::eulaAccepted) ||
        !_globalData->test(CLIGlobalData::allFilesRemoved)) {
        return;
    }
    DW_LOG_INFO(CH, "Adding all files as uploads are no longer paused per user settings.");
    _setUserActivity("Resuming upload capability");
    _pushConfigUpdateAndAddAllFiles("UNPAUSED");
    _globalData->remove(CLIGlobalData::allFilesRemoved);
}

void CLIBrain::_pushConfigUpdateAndAddAllFiles(const std::string& addReason) {
    DWData update(
        DWControlPlaneProtocol::startLineOf(DWControlPlaneProtocol::CliCnConfigUpdate::S_METHOD));
    update.setInt64("UploadStatus", 1);
    _sharedData->queuePushBack(CLISharedData::S_ONLINE_MANAGER_QUEUE, update.serialize());
    DWData addAll("ADDALLFILES");
    if (!addReason.empty()) addAll.setHeader("AddReason", addReason);
    _sharedData->queuePushBack(CLISharedData::S_DOWNLOAD_MANAGER_QUEUE, addAll.serialize());
}
