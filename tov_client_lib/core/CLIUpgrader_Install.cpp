// The upgrader's installer: download and checks, the safe moment, the run, and the thread.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "CLIConfig.h"
#include "CLIConstants.h"
#include "CLIDownloadManager.h"
#include "CLIEscapeHatch.h"
#include "CLIGlobalData.h"
#include "CLIInstallerSignature.h"
#include "CLIUpgrader.h"
#include "DW.h"
#include "DWFile.h"
#include "DWHashAlgorithm.h"
#include "DWHasher.h"
#include "DWHttpBroker.h"
#include "DWMegaUtils.h"
#include "DWProcess.h"
#include "DWStrUtils.h"
#include "DW_Win32.h"
#include "zv_common.h"

namespace CliLib {

namespace {

const DWLog::Channel& CH = DWLogCh::CLI_UPGRADER;
// One wait on a running download lasts at most this long. The lock is held during that wait, so
// this is also about how long exit(), wakeUp() or getInstallerPath() can be kept out by a pass.
constexpr int64_t S_POLL_MS = 100;
constexpr int64_t S_INSTALLER_TIMEOUT_SEC = 1800;
constexpr int64_t S_FAILED_CHECK_PAUSE_SEC = 3;
constexpr int64_t S_MIN_SAFETY_INTERVAL_SEC = 5;
const char* const S_CONTENT_MD5 = "Content-MD5";

// stat follows links, so a link to a regular file counts as one. A missing path, a folder or a
// device gives false.
bool isRegularFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A file name that is safe in a path and on an argument vector.
bool isPlainFileName(const std::string& name) {
    // The leading dot is refused because the name is joined to the install folder: this rules out
    // "." and ".." as well as hidden files. An empty name comes from a URL that ends in a slash.
    if (name.empty() || name[0] == '.') return false;
    // The loop variable is unsigned because isalnum is undefined for negative values, which a
    // plain char can hold for bytes from 0x80 up.
    for (const unsigned char c : name)
        if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
    return true;
}

// Why a finished installer download cannot be used; empty when it can.
std::string installerFailure(DWHttpBroker& download, const DWHttpResponse* response,
                             const std::string& shownUrl) {
    // The tests run from the transport inwards, and each relies on the one before: the response is
    // looked at only for a complete download, and the body is hashed only for a 200 answer. The
    // caller passes a null response for an incomplete download, so this order also gives the
    // better message.
    if (!download.isComplete())
        return "Error downloading new installer from URL '" + shownUrl + "'.";
    if (!response) return "NULL response for installer download.";
    if (response->getStatusCode() != 200)
        return "Installer download returned code '" + std::to_string(response->getStatusCode()) +
               "'.";
    if (!Upgrader::verifyBodyIntegrity(*response))
        return "Installer failed integrity check. Clearing installer info and returning "
               "'S_FAILED'.";
    return std::string();
}

}  // namespace

// Runs the configuration check to its end, then repeats _preparePass until it answers something
// other than "running". The passes keep their state in m_installerDownload and m_installerUrl, so
// nothing is carried over in local variables here.
int Upgrader::prepareUpgrade() {
    const int checked = checkForUpgradeUntilDone();
    if (checked != S_CHECK_DONE) return checked;
    for (;;) {
        int result = S_CHECK_RUNNING;
        {
            // The lock lives for this block alone. Letting it go between passes is what allows
            // another thread to set the exit flag while an installer download of many minutes goes
            // on.
            DWAutoLock guard(*this);
            result = _preparePass();
        }
        // The stop request is tested before the result, so it wins even over an installer that
        // became ready in the same pass.
        if (shouldExit()) return S_CHECK_DONE;
        if (result != S_CHECK_RUNNING) return result;
    }
}

// Dropping the broker makes the next pass start afresh, because a null m_installerDownload is the
// mark for "no download begun". Callers that want the URL given up as well clear m_installerUrl
// before they come here.
int Upgrader::_failPass() {
    m_installerDownload.reset();
    return S_CHECK_FAILED;
}

// A small state machine driven by two members. An empty m_installerUrl means there is nothing to
// do; a null m_installerDownload means this is the first pass, which looks on disk and otherwise
// starts the download; a broker that is set means a later pass, which goes straight to polling.
// The caller must hold the lock.
int Upgrader::_preparePass() {
    if (m_installerUrl.empty()) return S_CHECK_DONE;
    const std::string path = computeInstallerFileName();
    if (path.empty()) {
        DW_LOG_WARN(CH, "Couldn't get an installer filename at all.");
        return _failPass();
    }
    const std::string shownUrl = DWMaskUrlForLog(m_installerUrl);
    if (!m_installerDownload) {
        // The old path is forgotten before the new search, so isInstallerReady() cannot report an
        // installer from an earlier check while this one is under way.
        m_installerPath.clear();
        if (_installerOnDisk(path, shownUrl)) {
            m_installerPath = path;
            return S_INSTALLER_READY;
        }
        if (!_startInstallerDownload()) {
            m_installerUrl.clear();
            return _failPass();
        }
    }
    if (!m_installerDownload->isFinished(S_POLL_MS)) return S_CHECK_RUNNING;

    // The response is used through a pointer obtained from the broker, so the broker has to stay
    // in place until the body is saved and the header below is read. That is why
    // m_installerDownload is reset last.
    const DWHttpResponse* response =
        m_installerDownload->isComplete() ? m_installerDownload->getResponse() : nullptr;
    const std::string failure = installerFailure(*m_installerDownload, response, shownUrl);
    if (!failure.empty()) {
        DW_LOG_WARN(CH, failure);
        m_installerUrl.clear();
        return _failPass();
    }
    if (!_saveInstaller(path, response->getBody())) {
        m_installerUrl.clear();
        return _failPass();
    }
    m_installerPath = path;
    DW_LOG_INFO(CH,
                "Successfully saved installer binary from '" + shownUrl + "' to '" + path + "'.");
    const std::string md5 = response->getHeaders().getHeader(S_CONTENT_MD5);
    // The hash is filed under the URL as the configuration gave it, which is the key
    // _installerOnDisk looks up. Without the header nothing is stored in this pass, and the file
    // cannot be recognised by a hash from this download later.
    if (!md5.empty() && m_globalData) m_globalData->setInstallerHash(m_installerUrl, md5);
    m_installerDownload.reset();
    return S_INSTALLER_READY;
}

// Spares a download when an earlier run already fetched this installer. All of these must hold: a
// hash stored for this URL, a regular file at the path, equal hashes and a good signature. A hash
// mismatch leaves the file where it is, and the download that follows replaces it once the new
// file is accepted.
bool Upgrader::_installerOnDisk(const std::string& path, const std::string& shownUrl) {
    std::string stored;
    if (!m_globalData || !m_globalData->getInstallerHash(m_installerUrl, stored) ||
        !isRegularFile(path))
        return false;
    const std::string computed = computeBase64Md5Hash(path);
    if (computed.empty() || !DWEqualsI(computed, stored)) {
        DW_LOG_WARN(CH, "File " + path + " on disk (hash " + computed +
                            ") doesn't match the hash " + stored + " for installer " + shownUrl);
        return false;
    }
    DW_LOG_INFO(CH, "Verification of the hash of installer " + shownUrl + " on disk succeeded.");
    return _acceptSignedFile(path);
}

bool Upgrader::_startInstallerDownload() {
    // Works on a copy because m_installerUrl remains the key for the stored hash and the source of
    // the file name. The content host path goes in right behind the "://": in an https URL that
    // mark stands at index 5, so the text is inserted at index 8, ahead of the original host.
    std::string url = m_installerUrl;
    if (m_config->test(CLIConfig::EnableKestrow)) {
        const size_t scheme = url.find("://");
        if (scheme != std::string::npos) url.insert(scheme + 3, CLIConstants::S_CONTENT_HOST_PATH);
        DW_LOG_INFO(CH, "About to start client download from Kestrow URL: " + DWMaskUrlForLog(url));
    } else {
        DW_LOG_WARN(CH,
                    "About to start client download from non-Kestrow URL: " + DWMaskUrlForLog(url));
    }
    if (!startNewDownload(m_installerDownload, S_INSTALLER_TIMEOUT_SEC, url)) {
        DW_LOG_WARN(CH, "Failed to start installer download.");
        return false;
    }
    return true;
}

// The body goes to a file beside the target first: a file that fails its signature check never
// replaces what the target held.
bool Upgrader::_saveInstaller(const std::string& path, const std::string& body) {
    const std::string shownUrl = DWMaskUrlForLog(m_installerUrl);
    if (isRegularFile(path))
        DW_LOG_INFO(CH, "Trying to download a new installer but a file named '" + path +
                            "' already exists.");
    // The temporary name lies in the same folder as the target, so the rename below stays within
    // one file system and swaps the file in a single step. A reader of the target path sees either
    // the old installer or the complete new one.
    const std::string incoming = path + ".download";
    // Written for the owner alone and not executable: only a file that passed the signature
    // check becomes so.
    if (!DWFileWriteWithMode(incoming, body, 0600)) {
        // A failed write may leave part of the file behind, so it is removed before the failure is
        // reported.
        DWFileDelete(incoming);
        DW_LOG_WARN(CH,
                    "Couldn't save installer binary from '" + shownUrl + "' to '" + path + "'.");
        return false;
    }
    if (!_acceptSignedFile(incoming)) return false;
    if (::rename(incoming.c_str(), path.c_str()) != 0) {
        DWFileDelete(incoming);
        DW_LOG_WARN(CH, "Couldn't delete existing file at '" + path + "' to save new installer.");
        return false;
    }
    return true;
}

bool Upgrader::_acceptSignedFile(const std::string& path) {
    std::string reason;
    // The file becomes executable only after its signature held, and a chmod that fails counts as
    // not accepted, since the file could not be run. The later rename keeps the mode, so the
    // target needs no chmod of its own.
    if (InstallerSignature::verifyFile(path, reason)) return ::chmod(path.c_str(), 0700) == 0;
    DW_LOG_WARN(
        CH, "Installer '" + path + "' failed its signature check (" + reason + "); deleting it.");
    DWFileDelete(path);
    return false;
}

std::string Upgrader::computeInstallerFileName() {
    // The query and fragment are cut off before the last slash is looked for, as they may contain
    // slashes themselves. With a path ending in "setup.bin?from=a/b", searching the whole text
    // would yield "b" instead of "setup.bin".
    const std::string address = m_installerUrl.substr(0, m_installerUrl.find_first_of("?#"));
    const size_t slash = address.rfind('/');
    std::string name = slash == std::string::npos ? "" : address.substr(slash + 1);
    if (!isPlainFileName(name)) {
        DW_LOG_WARN(CH, "Couldn't get filename for installer from URL '" +
                            DWMaskUrlForLog(m_installerUrl) + "', using default '" +
                            CLIConstants::S_DEFAULT_INSTALLER + "'.");
        name = CLIConstants::S_DEFAULT_INSTALLER;
    }
    // An empty result means that the install folder is unknown. A name is available in every case
    // because of the default above, so callers need to test only for this.
    const std::string folder = EscapeHatch::getInstallPath();
    return folder.empty() ? "" : folder + "/" + name;
}

std::string Upgrader::computeBase64Md5Hash(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        DW_LOG_WARN(CH, "Can't open file '" + path + "' for hash computation. ");
        return "";
    }
    std::unique_ptr<DWHasher> hasher(DWHasher::createInstance(&DWMd5HashAlgorithm::instance()));
    char piece[1024];
    bool ok = hasher != nullptr;
    // Reads the file in pieces of up to 1024 bytes, so an installer of any size needs little
    // memory: 2500 bytes are added as 1024, 1024 and 452. The test of ok comes first, so a missing
    // hasher or a failed add ends the loop without another read.
    for (size_t n = 0; ok && (n = std::fread(piece, 1, sizeof piece, file)) > 0;)
        ok = hasher->add(piece, n);
    std::fclose(file);
    if (!ok) {
        DW_LOG_WARN(CH, "Failed computing hash of '" + path + "'");
        return "";
    }
    return DWStringToBase64(hasher->computeAddedHash());
}

bool Upgrader::verifyBodyIntegrity(const DWHttpResponse& response) {
    // An absent header and an empty one are treated differently: without the header there is
    // nothing to compare and the body passes, while a header with no value fails. An installer
    // that passes here still has to get through the signature check in _saveInstaller.
    if (!response.getHeaders().hasHeader(S_CONTENT_MD5)) {
        DW_LOG_WARN(CH, "No Content-MD5 header to verify; proceeding anyway");
        return true;
    }
    const std::string expected = response.getHeaders().getHeader(S_CONTENT_MD5);
    if (expected.empty()) {
        DW_LOG_WARN(CH, "Content-MD5 header contained empty value; failing integrity check");
        return false;
    }
    std::unique_ptr<DWHasher> hasher(DWHasher::createInstance(&DWMd5HashAlgorithm::instance()));
    const std::string& body = response.getBody();
    const std::string computed =
        hasher ? DWStringToBase64(hasher->computeHash(body.data(), body.size())) : "";
    // An empty computed value stands for a hasher that could not be made, and it must not count as
    // a match.
    const bool same = !computed.empty() && DWEqualsI(computed, expected);
    DW_LOG_TRACE(CH, "Verifying response body against Content-MD5 header: " + DWBoolToString(same) +
                         " - actual [" + computed + "] correct [" + expected + "]");
    return same;
}

// Answers whether the shut-down may be asked for now. Downloads block it, but not beyond the
// configured delay, which is counted from the first blocked call. With a limit of 3600 and a first
// block at second 1000, a call at 4599 is still refused and one at 4600 is let through although
// files are downloading.
bool Upgrader::safeToUpgrade() {
    if (!m_fileCollection) return true;
    const int64_t maxDelaySec = m_config->calc64(CLIConfig::ClientIniMaxUpdateDelaySec);
    // The download state is asked for before the lock is taken, so the upgrader's lock is not held
    // by this method during the call into the download manager.
    const bool active = CLIDownloadManager::isAnyFileDownloading(m_fileCollection);
    DWAutoLock guard(*this);
    const int64_t now = _nowSec();
    // Zero in m_blockedSinceSec means "not blocked", so the first blocked call is never expired,
    // even with a limit of 0.
    const bool expired = m_blockedSinceSec != 0 && now - m_blockedSinceSec >= maxDelaySec;
    if (active && !expired) {
        if (m_blockedSinceSec == 0) {
            m_blockedSinceSec = now;
            DW_LOG_INFO(CH, "Waiting for upgrade to be safe.");
        }
        DW_LOG_INFO(CH, "Upgrade currently blocked due to activity.");
        return false;
    }
    if (expired)
        DW_LOG_WARN(CH, std::string("Hit max upgrade delay time, activityInProgress is ") +
                            (active ? "1" : "0") + ".");
    // Every positive answer ends the waiting period, so a later block is measured from its own
    // start.
    m_blockedSinceSec = 0;
    return true;
}

bool Upgrader::isInstallerReady() {
    DWAutoLock guard(*this);
    return !m_installerPath.empty();
}

std::string Upgrader::getInstallerPath() {
    DWAutoLock guard(*this);
    return m_installerPath;
}

int64_t Upgrader::safetyCheckIntervalSec(CLIConfig& configuration) {
    // Only the low 32 bits count, read as a signed number, and the floor then catches whatever is
    // small or negative. 600 stays 600; 4294967295 becomes -1 and therefore 5; 4294967306 becomes
    // 10.
    const auto low = static_cast<int32_t>(static_cast<uint32_t>(
        configuration.calc64(CLIConfig::ClientIniUpdateCheckIntervalSec) & 0xffffffff));
    return std::max<int64_t>(low, S_MIN_SAFETY_INTERVAL_SEC);
}

bool Upgrader::performUpgrade() {
    std::string installer;
    {
        DWAutoLock guard(*this);
        installer = m_installerPath;
        // The path is taken out under the lock, so a second call finds nothing and the same
        // installer is not launched twice.
        m_installerPath.clear();
    }
    if (installer.empty()) {
        DW_LOG_INFO(CH, "No new installer ready, not upgrading.");
        return false;
    }
    // Once more just before the run: the file may have changed since it was accepted.
    if (!_acceptSignedFile(installer)) return false;
    const std::string folder = EscapeHatch::getInstallPath();
    std::string executable;
    // The agent's argument vector stays empty when the install folder or the executable's name
    // cannot be found. The installer is then still run, but nothing is started after it. An
    // executable name that begins with a slash is used as it is.
    std::vector<std::string> agent;
    if (!folder.empty() && _zv_getClientExecutableName(executable) && !executable.empty())
        agent.push_back(executable[0] == '/' ? executable : folder + "/" + executable);
    else
        DW_LOG_WARN(CH,
                    "Problem getting install path and client name - install unlikely to "
                    "succeed");
    const std::string shown = agent.empty() ? installer : installer + " then " + agent.front();
    const bool started =
        agent.empty() ? DWCreateProcess(std::vector<std::string>{installer}, false, false, "")
                      : DWCreateProcessThen({installer}, agent);
    if (started)
        DW_LOG_INFO(CH, "Started install using '" + shown + "'.");
    else
        DW_LOG_WARN(CH, "Failed to start an install using '" + shown + "'.");
    return started;
}

namespace {

// The install folder's uninstaller, resolved: empty unless it is a regular file that lies inside
// the resolved install folder (a link out of the folder, or a folder, is not run).
std::string installedUninstaller(const std::string& folder) {
    const std::string root = DWResolveProgramPath(folder);
    const std::string program =
        DWResolveProgramPath(folder + "/" + CLIConstants::S_UNINSTALL_PROGRAM);
    // The comparison includes the slash behind the root. Without it a sibling folder that shares
    // the prefix would match: for the root "/opt/agent", the program "/opt/agent2/x" is refused
    // because its character after the prefix is "2".
    if (root.empty() || program.compare(0, root.size() + 1, root + "/") != 0) return "";
    return isRegularFile(program) && ::access(program.c_str(), X_OK) == 0 ? program : "";
}

}  // namespace

// True means either that no marker file was found in the legacy folder or that the uninstaller was
// started. False means that a path could not be determined, or that the uninstaller is absent or
// did not start.
bool Upgrader::checkForLegacyRollback() {
    DW_LOG_TRACE(CH, "Checking for rollback");
    std::string legacy;
    if (!CLIGlobalData::getLegacyInstallPath(legacy)) {
        DW_LOG_WARN(CH, "Failed to get legacy install path when checking for rollback");
        return false;
    }
    const bool marked = DWFileExists(legacy + "/" + CLIConstants::S_ROLLBACK_MARKER);
    DW_LOG_TRACE(CH, "Checked for rollback: " + DWBoolToString(marked));
    if (!marked) return true;
    char folder[260];
    if (!_zv_getInstallPath(folder)) {
        DW_LOG_WARN(CH, "Failed to get install path while trying to rollback");
        return false;
    }
    // Only the uninstaller this install put down is run, by its own path and without a shell.
    const std::string uninstaller = installedUninstaller(folder);
    if (uninstaller.empty()) {
        DW_LOG_WARN(CH, "No uninstaller in '" + std::string(folder) + "'; cannot rollback.");
        return false;
    }
    // The quoted text is for the log. The launch below passes the path and its argument
    // separately, so blanks in the path need no quoting there.
    const std::string commandLine = "\"" + uninstaller + "\" silentRun";
    DW_LOG_INFO(CH, "Launching single-user uninstaller to rollback: " + commandLine);
    return DWCreateProcess(std::vector<std::string>{uninstaller, "silentRun"}, false, false, "");
}

// ----- the thread --------------------------------------------------------------------------------

void Upgrader::start(int64_t delaySec) {
    DWAutoLock guard(*this);
    if (m_thread) {
        DW_LOG_WARN(CH,
                    "Tried to start second upgrade thread when one already exists for this "
                    "Upgrader.");
        return;
    }
    m_startDelaySec = delaySec;
    // The handle is stored while the lock is held, and the new thread takes the same lock before
    // it enters its loop. It therefore does not get going until start() has recorded it.
    m_thread = DWThreadOpen("CLIUpgrader", &Upgrader::runUpgradeLoopThread, this);
    if (!m_thread) DW_LOG_ERROR(CH, "Couldn't start the upgrade thread.");
}

void Upgrader::exit() {
    DWAutoLock guard(*this);
    // The flag is set even when there is no thread, because prepareUpgrade also obeys it when
    // called directly. The notification only ends a wait; the waiting code then tests the flag
    // itself.
    m_exit = true;
    DW_LOG_INFO(CH, "Sending notification to stop Upgrader thread.");
    if (m_thread) m_wakeUp.notify_all();
}

void Upgrader::join() {
    uint32_t thread = 0;
    {
        DWAutoLock guard(*this);
        // Swapping the handle out gives it to exactly one caller, so a second join() finds 0 and
        // returns. The lock is released before the close, because the loop needs it to reach its
        // end. Call exit() first: an idle loop otherwise waits for a refresh without limit.
        std::swap(thread, m_thread);
    }
    if (!thread) {
        DW_LOG_WARN(CH, "Upgrader asked to join() but never started a thread.");
        return;
    }
    DWThreadClose(thread);
    DW_LOG_INFO(CH, "Upgrader thread joined.");
}

void Upgrader::wakeUp() {
    DWAutoLock guard(*this);
    ++m_wakeUps;
    m_wakeUp.notify_all();
}

void Upgrader::runUpgradeLoopThread(void* upgrader) {
    static_cast<Upgrader*>(upgrader)->_runLoop();
}

int64_t Upgrader::_nowSec() const {
    return m_clock() / 1000000;
}

// The condition variable unlocks the guard once. The lock is recursive, so a thread that held it
// twice would sleep with it still locked, and neither wakeUp() nor exit() could get in. Callers
// must hold it through the guard alone.
void Upgrader::_waitForWakeUp(std::unique_lock<Upgrader>& guard, int64_t usec) {
    if (usec < 0)
        m_wakeUp.wait(guard);
    else
        m_wakeUp.wait_for(guard, std::chrono::microseconds(usec));
}

bool Upgrader::_waitSeconds(std::unique_lock<Upgrader>& guard, int64_t seconds) {
    // The deadline is fixed once, in microseconds, and each round waits for what is left of it.
    // With 5 seconds to wait and a wake-up after 2, the next round waits 3,000,000 microseconds. A
    // client.ini refresh thus does not shorten the pause; only a stop request does.
    const int64_t deadline = m_clock() + seconds * 1000000;
    for (int64_t now = m_clock(); now < deadline; now = m_clock()) {
        if (shouldExit()) return false;
        _waitForWakeUp(guard, deadline - now);
    }
    return !shouldExit();
}

void Upgrader::_runLoop() {
    DW_LOG_INFO(CH, "Started new Upgrader thread. Sleeping " + std::to_string(m_startDelaySec) +
                        " seconds before trying to upgrade.");
    std::unique_lock<Upgrader> guard(*this);
    if (m_startDelaySec != 0 && !_waitSeconds(guard, m_startDelaySec)) return;
    for (;;) {
        // A refresh during the check asks for another one at once.
        const uint64_t seen = m_wakeUps;
        // The check runs without the guard, since prepareUpgrade takes the lock per pass. Holding
        // it here as well would shut out the other threads for the whole download.
        guard.unlock();
        DW_LOG_INFO(CH, "Running upgrade check.");
        const int result = prepareUpgrade();
        guard.lock();
        // After a failure the loop pauses, then goes on to the same wait as after a check with
        // nothing to install. The next check therefore needs a wakeUp(), which may already have
        // come during the check or the pause.
        if (result == S_CHECK_FAILED && !_waitSeconds(guard, S_FAILED_CHECK_PAUSE_SEC)) return;
        if (shouldExit()) return;
        if (result == S_INSTALLER_READY) break;
        while (seen == m_wakeUps && !shouldExit()) _waitForWakeUp(guard, -1);
        if (shouldExit()) return;
    }
    // From here on the lock is free at the top of each safety round. It is taken just for the
    // wait, and a return from inside the wait leaves the release to the guard's destructor.
    guard.unlock();
    const int64_t interval = safetyCheckIntervalSec(*m_config);
    while (!safeToUpgrade()) {
        DW_LOG_INFO(CH, "Ready to upgrade but not currently safe to do so. Waiting " +
                            std::to_string(interval) + " seconds.");
        guard.lock();
        if (!_waitSeconds(guard, interval)) return;
        guard.unlock();
    }
    DW_LOG_INFO(CH, "Upgrade ready and nothing is blocking it, so telling the client to shutdown.");
    if (m_globalData) m_globalData->setBool(CLIGlobalData::exit, true);
    guard.lock();
    // The thread's work is over, so shouldExit() answers true from now on. m_installerPath stays
    // set, because performUpgrade() picks it up after the join.
    m_exit = true;
}

}  // namespace CliLib
