/*
 * Carries out the stages of a client installation: stopping a running client, registering the
 * control panel, starting the client, pinging it with diagnostics on failure, and rolling back.
 * Stages that work on the install folder first go through setupCustomAction(), which finds the
 * folder, reads the marker files and opens the log. They hand state on through files in that
 * folder: preInstallCheck() writes newinstall.txt and the .bak copies, and startClient() puts the
 * copies back. The log file is shared by the whole process and belongs to the object that opened
 * it last.
 */
#include "Tillwright.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "DWFile.h"
#include "DWInstallHelper.h"
#include "DWLocalizedStrings.h"
#include "DWLog.h"
#include "DWProcess.h"
#include "DWSetupInstallHelper.h"
#include "DW_Win32.h"
#include "zv_common.h"
#include "zv_internal.h"

const char* const Tillwright::S_LOG_PREFIX = "Vwin_installer_7c667e9_1.8.9.2:";
const char* const Tillwright::S_NOSTART = "nostart.txt";
const char* const Tillwright::S_NEWINSTALL = "newinstall.txt";
const char* const Tillwright::S_FORCEFAIL = "forcefail.txt";
const char* const Tillwright::S_NOFAIL = "nofail.txt";
const char* const Tillwright::S_LOG_FILE = "installer.txt";
const char* const Tillwright::S_OLD_LOG_FILE = "installer.txt.old";
const char* const Tillwright::S_LOG_UPLOADER = "logferry";
const char* const Tillwright::S_DASHMERE_INSTALLER = "Dashmere_Installer";
const char* const Tillwright::S_DASHMERE_PROGRAM = "dashmere";
const char* const Tillwright::S_NEW_INSTALL_TEXT = "first time install";

namespace {

constexpr int S_FAILURE_FRAME = 91;
constexpr int S_PORT_BLOCKED = 108;
constexpr int S_REGISTRATION_FAILED = 109;
constexpr int S_PLATFORM_FAILURE = 127;
constexpr int S_START_FAILED = 128;
constexpr int S_PING_TICKS = 299;
constexpr int S_AGENT_PORT = 9421;
// The user's files, kept across the installation in this order.
const char* const S_USER_FILES[] = {"user.dat", "accepteula.txt", "guid.ini", "tov_state.json"};

#define TW_INFO(text) DW_LOG_INFO(DWLogCh::DW_INSTALLER, text)
#define TW_WARN(text) DW_LOG_WARN(DWLogCh::DW_INSTALLER, text)

// The first "%s" of the text replaced by the argument; the text as it is without one.
std::string fillIn(const std::string& text, const std::string& argument) {
    // Only the first "%s" is replaced, and the argument is not searched, so a "%s" inside it stays
    // as text.
    const size_t at = text.find("%s");
    if (at == std::string::npos) return text;
    return text.substr(0, at) + argument + text.substr(at + 2);
}

std::string backupOf(const std::string& path) {
    return path + ".bak";
}

// Every Logs/*.log of the install folder, in name order, one after another.
std::string logFilesText(const std::string& folder) {
    // The map gives the name order. Folders and files that cannot be loaded are left out, and
    // nothing is put between two files.
    std::map<std::string, bool> entries;
    DWDirList(folder + "/Logs", entries, ".log");
    std::string text;
    for (const auto& [name, isFolder] : entries) {
        std::string content;
        if (!isFolder && DWFileLoad(content, folder + "/Logs/" + name)) text += content;
    }
    return text;
}

const char* tcpStateName(int state) {
    // Indexed by the kernel's state number, which /proc/net/tcp gives in hexadecimal: "0A" is 10,
    // LISTEN. Entry 0 is a filler that is never returned.
    static const char* const names[] = {"",           "ESTABLISHED", "SYN_SENT",  "SYN_RECV",
                                        "FIN_WAIT1",  "FIN_WAIT2",   "TIME_WAIT", "CLOSE",
                                        "CLOSE_WAIT", "LAST_ACK",    "LISTEN",    "CLOSING"};
    return state > 0 && state < 12 ? names[state] : "UNKNOWN";
}

// "a.b.c.d:port" of /proc/net/tcp's "0100007F:24CD" (the address in host order, hexadecimal).
std::string tcpAddress(const std::string& field, unsigned& port) {
    unsigned address = 0;
    if (std::sscanf(field.c_str(), "%8X:%4X", &address, &port) != 2) return field;
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", address & 255, (address >> 8) & 255,
                  (address >> 16) & 255, address >> 24, port);
    return text;
}

// The IPv4 TCP sockets with the agent's port at either end: local and remote address, state,
// the owner's uid.
std::string portText() {
    std::string table;
    if (!DWFileLoad(table, "/proc/net/tcp")) return "(/proc/net/tcp could not be read)\n";
    std::istringstream lines(table);
    std::string line, text;
    // The first line holds the column headings.
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid;
        // The uid is the eighth field, so the ones before it are read even where they are not
        // used. A shorter line is dropped.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid))
            continue;
        unsigned localPort = 0, remotePort = 0;
        const std::string from = tcpAddress(local, localPort);
        const std::string to = tcpAddress(remote, remotePort);
        if (localPort != S_AGENT_PORT && remotePort != S_AGENT_PORT) continue;
        text += "  TCP    " + from + "    " + to + "    " +
                tcpStateName(static_cast<int>(std::strtol(state.c_str(), nullptr, 16))) +
                "    uid " + uid + "\n";
    }
    return text;
}

std::string processText() {
    std::vector<DWRunningProcess> processes;
    std::string message;
    // A failed listing gives its reason in place of the list, so the diagnostics have something to
    // show either way.
    if (!DWListProcesses(processes, message)) return "(" + message + ")\n";
    std::string text;
    for (const DWRunningProcess& process : processes)
        text += std::to_string(process.pid) + "    " + process.executable + "    " + process.user +
                "\n";
    return text;
}

// The install log's file: one per process, taken over by each Tillwright object that opens it.
struct InstallLogFile {
    // Guards the other fields. A thread must not log while it holds this lock, because the
    // writer's output() takes it too.
    std::mutex lock;
    FILE* file = nullptr;
    std::string path;
    const Tillwright* owner = nullptr;
    // True from the moment a writer is about to be registered until its destructor runs or the
    // registration fails; it keeps a second writer from doubling every line.
    bool registered = false;
};

InstallLogFile& installLogFile() {
    // Never destroyed, so a writer that the log drops at process exit still finds the lock its
    // destructor needs.
    static InstallLogFile* shared = new InstallLogFile();
    return *shared;
}

// The log's writer into that file. The log may drop its writers (at its shutdown); the next
// opening registers a new one.
class InstallLogWriter : public DWLog::Writer {
public:
    InstallLogWriter() : DWLog::Writer("installerLog") {}
    ~InstallLogWriter() override {
        std::lock_guard<std::mutex> guard(installLogFile().lock);
        installLogFile().registered = false;
    }
    void output(const std::string& line) override {
        InstallLogFile& log = installLogFile();
        std::lock_guard<std::mutex> guard(log.lock);
        // No file is open after the owner is gone or after a failed opening; the writer stays
        // registered and the line is dropped.
        if (!log.file) return;
        std::fputs(line.c_str(), log.file);
        std::fflush(log.file);
    }
};

// The caller holds log.lock; taking it here as well would lock a std::mutex twice in one thread.
void closeLogFile(InstallLogFile& log) {
    if (log.file) std::fclose(log.file);
    log.file = nullptr;
}

// Appends, never through a link planted in the log's place.
void openLogFile(InstallLogFile& log) {
    closeLogFile(log);
    // With O_APPEND each write goes to the current end of the file, so lines written after
    // diagnosticStep() has appended through the path land behind its text instead of over it.
    const int fd =
        ::open(log.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // fdopen() takes over the descriptor only when it succeeds; otherwise it is closed here and
    // log.file stays null.
    if (fd >= 0 && !(log.file = ::fdopen(fd, "ab"))) ::close(fd);
}

}  // namespace

Tillwright::Tillwright(InstallerSession& session, Options options)
    : m_session(session), m_options(std::move(options)) {}

Tillwright::~Tillwright() {
    InstallLogFile& log = installLogFile();
    std::lock_guard<std::mutex> guard(log.lock);
    // A later Tillwright object may have taken the log over; its file must stay open when this
    // older one goes.
    if (log.owner != this) return;
    closeLogFile(log);
    log.owner = nullptr;
}

// Runs fully once per object; without an install folder it returns false and the next call tries
// again. The marker flags are a snapshot: a newinstall.txt written or deleted afterwards does not
// change m_newinstall in the same object. rotateLog matters only in the call that does the work.
bool Tillwright::setupCustomAction(bool rotateLog) {
    if (m_setUp) return true;
    if (!DWInstallHelper::getInstallPath(m_installFolder)) return false;
    m_nostart = DWFileExists(path(S_NOSTART));
    m_newinstall = DWFileExists(path(S_NEWINSTALL));
    m_forcefail = DWFileExists(path(S_FORCEFAIL));
    m_logPath = path(S_LOG_FILE);
    // The rotation has to come before the opening, so that the stream opened next starts a new
    // installer.txt.
    if (rotateLog && DWFileSize(m_logPath) >= S_LOG_ROTATE_SIZE)
        DWFileMove(m_logPath, path(S_OLD_LOG_FILE));
    openInstallerLog(m_logPath);
    m_setUp = true;
    return true;
}

void Tillwright::openInstallerLog(const std::string& logPath) {
    InstallLogFile& log = installLogFile();
    bool needsWriter = false;
    {
        std::lock_guard<std::mutex> guard(log.lock);
        log.path = logPath;
        log.owner = this;
        openLogFile(log);
        // Tested and set under one lock, so two objects opening the log at the same time do not
        // both register a writer.
        needsWriter = !log.registered;
        log.registered = true;
    }
    // Done after the lock is released: the writer's output() and destructor both take it, and a
    // call back into either during the registration would deadlock.
    if (needsWriter) {
        auto* writer = new InstallLogWriter();
        writer->setPrefix(S_LOG_PREFIX);
        if (!DWLog::registerWriter(writer)) {
            std::lock_guard<std::mutex> guard(log.lock);
            log.registered = false;
        }
    }
    DWLog::s_channelConfig.setFilter(std::make_unique<DWLog::AllChannelsFilterToken>(
        false, &DWLog::INFO, DWLog::FilterToken::S_MODE_AND_ABOVE));
}

// The common end of a stage: starts the log uploader, waits a second, deletes the uploader and
// hands the status back unchanged. newinstall.txt goes only on success, so after a failure a
// rollback can still tell a first installation from an upgrade.
int Tillwright::finishCustomAction(int status) {
    setupCustomAction(false);
    const std::string uploader = path(S_LOG_UPLOADER);
    // The path is put between quotes in the command, and a quote inside it would end it early.
    // Such an uploader is not started, but is still deleted.
    if (uploader.find('"') == std::string::npos)
        DWCreateProcess("\"" + uploader + "\"", true, false, "");
    m_options.pause(1000);
    DWFileDelete(uploader);
    if (status == ZV_INSTALL_SUCCESS) DWFileDelete(path(S_NEWINSTALL));
    return status;
}

// Puts the detail into the entry's text and that text into the frame, each at its first "%s". When
// either string is missing, nothing is shown. The session's answer is not used here, so the caller
// returns its own status.
void Tillwright::showMsiMessage(const std::string& detail, int entry) {
    std::string text = DWGetLocalizedString(entry);
    const std::string frame = DWGetLocalizedString(S_FAILURE_FRAME);
    if (text.empty() || frame.empty()) return;
    if (!detail.empty()) text = fillIn(text, detail);
    InstallerRecord record(2);
    record.set(0, fillIn(frame, text));
    m_session.processMessage(INSTALLMESSAGE_USER, record);
}

// Pings up to stopPings times and ends at the first ping without an answer. stillAnswering holds
// the result of the last ping made; with a count of 0 it stays false.
void Tillwright::stopLoop(bool& stillAnswering) {
    stillAnswering = false;
    for (int n = 1; n <= m_options.stopPings; ++n) {
        std::string error;
        const bool answered = DWCheckClientRunning(error, false);
        TW_INFO("Any client listening check #" + std::to_string(n) +
                " returned: " + (answered ? "1" : "0"));
        std::string message;
        // An answer alone shows that some client listens; the stop is sent only when the process
        // check also finds one. Otherwise the loop just goes on pinging.
        if (answered && DWIsClientProcessRunning(message)) {
            TW_INFO("Looks like our client running");
            _zv_startClient("--stop", true);
        }
        // Gives a client that was told to stop some time before the next ping.
        m_options.pause(1000);
        stillAnswering = answered;
        if (!answered) return;
    }
}

// Leaves each existing file under its own name and as a .bak beside it. An older .bak is replaced,
// and files that do not exist are skipped without touching their .bak.
void Tillwright::backUpUserFiles() {
    for (const char* name : S_USER_FILES) {
        const std::string file = path(name);
        if (!DWFileExists(file)) continue;
        const std::string backup = backupOf(file);
        TW_INFO("Backing up existing '" + file + "' to '" + backup + "'.");
        DWFileDelete(backup);
        DWFileCopy(file, backup);
        DWFileDelete(file);
        DWFileCopy(backup, file);
    }
}

// Works from the .bak files alone: a file that had no backup is left as the installation put it
// there, and one that has a backup gets the earlier content again.
void Tillwright::restoreUserFiles() {
    for (const char* name : S_USER_FILES) {
        const std::string file = path(name);
        const std::string backup = backupOf(file);
        if (!DWFileExists(backup)) continue;
        TW_INFO("Restoring '" + backup + "'");
        // The backup is deleted only after a successful copy, so a failed one leaves the user's
        // content in the .bak.
        if (DWFileCopy(backup, file)) DWFileDelete(backup);
    }
}

// The first stage, and the only one that asks for log rotation. It settles whether this is a new
// installation, stops the client and only then copies the user files, so a client that has stopped
// no longer writes to them.
int Tillwright::preInstallCheck() {
    if (!setupCustomAction(true)) return ZV_INSTALL_FAILURE;
    bool wow64 = false;
    std::string type, version;
    DWGetOSInfo(wow64, type, version);
    TW_INFO("Performing pre-installation checks on " + type + " " + version +
            (wow64 ? " (64-bit)" : "") + ".");
    TW_INFO(DWIsUserAnAdmin() ? "Installation by admin user." : "Installation by non-admin user.");

    std::string client;
    if (_zv_getClientExecutableName(client)) {
        TW_INFO("Found client registry entry, NOT a new installation");
        // A marker left by an earlier attempt would make a rollback uninstall a client that was
        // already there.
        DWFileDelete(path(S_NEWINSTALL));
    } else {
        _zv_setLastError(3);
        TW_INFO("Don't see client registry entry, assuming new installation");
        DWFileSaveString(path(S_NEWINSTALL), S_NEW_INSTALL_TEXT);
    }
    if (m_nostart)
        TW_INFO(std::string("found '") + path(S_NOSTART) + "', client will not be started");

    bool stillAnswering = false;
    stopLoop(stillAnswering);
    if (stillAnswering) {
        std::string message;
        // Both cases end the installation; the process check only decides which reason is logged.
        TW_WARN(DWIsClientProcessRunning(message) ? "Failure stopping our client"
                                                  : "Another user must be running the client");
        // Nothing has been installed yet, so the marker goes before the failure is returned: a
        // rollback that reads it afterwards then takes the branch for an existing install and does
        // not uninstall.
        DWFileDelete(path(S_NEWINSTALL));
        showMsiMessage("", S_PLATFORM_FAILURE);
        return finishCustomAction(ZV_INSTALL_FAILURE);
    }
    backUpUserFiles();
    return ZV_INSTALL_SUCCESS;
}

bool Tillwright::registerDashmere(bool win7) {
    setupCustomAction(false);
    TW_INFO("Starting control panel setup.");
    const std::string installer = path(S_DASHMERE_INSTALLER);
    TW_INFO("Running the control panel installer '" + installer + "'");
    const bool registered = DWSetupInstallHelper::runDashmereInstaller(
        installer, S_DASHMERE_PROGRAM, win7 ? "Win7" : "");
    if (!registered) TW_WARN("Unable to run the control panel setup");
    // Deleted whether or not it succeeded, so the installer is there for one run only.
    DWFileDelete(installer);
    return registered;
}

int Tillwright::registerAction(bool win7) {
    if (!setupCustomAction(false)) return ZV_INSTALL_FAILURE;
    if (registerDashmere(win7)) {
        TW_INFO("Successfully registered the control panel");
        return ZV_INSTALL_SUCCESS;
    }
    showMsiMessage("", S_REGISTRATION_FAILED);
    TW_WARN("Error in registering the control panel");
    return finishCustomAction(ZV_INSTALL_FAILURE);
}

// The user files go back before the client starts, so that it finds them at its start. This
// happens with nostart.txt as well, where the start is skipped and the stage still counts as a
// success.
int Tillwright::startClient() {
    if (!setupCustomAction(false)) return ZV_INSTALL_FAILURE;
    restoreUserFiles();
    if (m_nostart) return ZV_INSTALL_SUCCESS;
    if (_zv_startClient(nullptr, false)) {
        TW_INFO("Successfully started the client.");
        return ZV_INSTALL_SUCCESS;
    }
    TW_WARN(std::string("Error starting the client: ") + zv_errorToString(zv_getLastError()));
    showMsiMessage("", S_PLATFORM_FAILURE);
    return finishCustomAction(ZV_INSTALL_FAILURE);
}

// Field 1 set to 3 adds ticks to the session's total, here 299, without moving the bar. It needs
// neither the install folder nor the log, so setupCustomAction() is not called.
int Tillwright::initializePingProgress() {
    InstallerRecord record(2);
    record.set(1, 3);
    record.set(2, S_PING_TICKS);
    return m_session.processMessage(INSTALLMESSAGE_PROGRESS, record) == IDCANCEL
               ? ZV_INSTALL_USEREXIT
               : ZV_INSTALL_SUCCESS;
}

// Pings up to pingSteps times. lastError is written only when all attempts failed; after a cancel
// or a success the caller's text is unchanged. With nostart.txt there is no client to wait for,
// and the result is success without a ping.
int Tillwright::runPingTestAct(std::string& lastError) {
    if (!setupCustomAction(false)) return ZV_INSTALL_FAILURE;
    if (m_nostart) return ZV_INSTALL_SUCCESS;
    PingTestAct act(m_options.pingSteps, m_options.pause);
    const int result = act.run(m_session);
    if (result == ZV_INSTALL_FAILURE) lastError = act.lastError();
    return result;
}

void Tillwright::diagnosticStep(const std::string& first, const std::string& second,
                                const std::string& text) {
    const std::string separator(128, '-');
    TW_INFO(first);
    TW_INFO(second);
    TW_INFO(separator);
    // The text goes into the log file itself, between the writer's lines.
    {
        // The lock keeps other threads' log lines out of the text while it is appended. The
        // TW_INFO calls stay outside this block because output() takes the same lock.
        InstallLogFile& log = installLogFile();
        std::lock_guard<std::mutex> guard(log.lock);
        if (log.file) std::fflush(log.file);
        DWFileAppend(m_logPath, text.data(), static_cast<int32_t>(text.size()));
    }
    TW_INFO(separator);
}

void Tillwright::runDiagnostics() {
    // Read here rather than by commands: nothing of the install path reaches a command line.
    diagnosticStep("executing: 'append " + m_installFolder + "/Logs/*.log'",
                   "Contents of Logs/*.log follow", logFilesText(m_installFolder));
    diagnosticStep("Client Port Info:", "executing: 'list the TCP sockets of port 9421'",
                   portText());
    diagnosticStep("tasklist:", "executing: 'list the processes'", processText());
}

// The last stage: waits for the client to answer, and on silence shows a message and writes the
// diagnostics. The marker files then shape the result: nofail.txt lets a silent client pass, while
// forcefail.txt fails even a good installation.
int Tillwright::postInstallSteps() {
    if (!setupCustomAction(false)) return ZV_INSTALL_FAILURE;
    TW_INFO("Client Installed");
    if (!m_nostart) {
        TW_INFO("Waiting for a response from client");
        std::string lastError;
        const int result = runPingTestAct(lastError);
        // A cancel returns without finishCustomAction(), so newinstall.txt stays for the rollback
        // and the uploader is neither run nor deleted.
        if (result == ZV_INSTALL_USEREXIT) {
            TW_WARN("User cancelled install.");
            return ZV_INSTALL_USEREXIT;
        }
        if (result == ZV_INSTALL_FAILURE) {
            TW_WARN("Waited enough for client; no response, exiting. Error returned: '" +
                    lastError + "'");
            std::string message;
            // A process that runs but does not answer gets message 108; when no process is found,
            // the message is 128.
            showMsiMessage("", DWIsClientProcessRunning(message) ? S_PORT_BLOCKED : S_START_FAILED);
            runDiagnostics();
            // With nofail.txt the code goes on below, where forcefail.txt can still turn the
            // result into a failure.
            if (!DWFileExists(path(S_NOFAIL))) return finishCustomAction(ZV_INSTALL_FAILURE);
        }
    }
    if (m_forcefail) {
        TW_WARN(std::string("found '") + path(S_FORCEFAIL) + "' - forcing install failure");
        return finishCustomAction(ZV_INSTALL_FAILURE);
    }
    TW_INFO("Successfully installed the client");
    return finishCustomAction(ZV_INSTALL_SUCCESS);
}

// Undoes a first installation by uninstalling it with the logs kept; for an existing one it only
// stops the client and leaves the files. The result is success either way, whatever the uninstall
// or the stop returned.
int Tillwright::rollback() {
    setupCustomAction(false);
    if (m_newinstall) {
        TW_WARN("Rolling back new install");
        DWSetupInstallHelper::uninstall(true);
    } else {
        TW_WARN("Rolling back existing install");
        _zv_startClient("--stop", true);
    }
    return ZV_INSTALL_SUCCESS;
}
