// The installer's custom actions: stop an agent that still runs and protect the user's files
// (preInstallCheck), register the control panel (registerDashmereXP, registerDashmereWin7),
// restore the files and start the agent (startClient), announce the ping test's ticks
// (initializePingProgress), wait until the new agent answers (postInstallSteps), and roll a
// failed installation back (rollback). Results: 0, 1602 (cancelled) or 1603 (failed).
//
// One object stands for one installer process: the install folder and the markers nostart.txt,
// newinstall.txt and forcefail.txt are looked at by the first action it runs, and kept. Its lines
// go to the install folder's installer.txt, prefixed "Vwin_installer_<build>_<version>:".
#pragma once

#include <string>

#include "ProgressiveAct.h"

struct TillwrightOptions {
    int pingSteps = 300;
    // Pings (and "--stop" runs) before preInstallCheck gives up on a running agent.
    int stopPings = 30;
    DWInstallPause pause = DWRealInstallPause();
};

class Tillwright {
public:
    using Options = TillwrightOptions;

    static const char* const S_LOG_PREFIX;  // "Vwin_installer_7c667e9_1.8.9.2:"
    static const char* const S_NOSTART;
    static const char* const S_NEWINSTALL;
    static const char* const S_FORCEFAIL;
    static const char* const S_NOFAIL;
    static const char* const S_LOG_FILE;            // "installer.txt"
    static const char* const S_OLD_LOG_FILE;        // "installer.txt.old"
    static const char* const S_LOG_UPLOADER;        // "logferry"
    static const char* const S_DASHMERE_INSTALLER;  // "Dashmere_Installer"
    static const char* const S_DASHMERE_PROGRAM;    // "dashmere"
    static const char* const S_NEW_INSTALL_TEXT;    // "first time install"
    static constexpr uint64_t S_LOG_ROTATE_SIZE = 1048576;

    explicit Tillwright(InstallerSession& session, Options options = Options());
    // Closes the install log when this object opened it last.
    ~Tillwright();
    Tillwright(const Tillwright&) = delete;
    Tillwright& operator=(const Tillwright&) = delete;

    int preInstallCheck();
    int registerDashmereXP() { return registerAction(false); }
    int registerDashmereWin7() { return registerAction(true); }
    int startClient();
    int initializePingProgress();
    int postInstallSteps();
    int rollback();

    // The common set-up, done once; false only when the install folder cannot be had.
    bool setupCustomAction(bool rotateLog);
    void openInstallerLog(const std::string& logPath);
    // Runs the log uploader once (it is deleted afterwards) and, on success, ends the first
    // installation's marker; the status unchanged.
    int finishCustomAction(int status);
    // The localized entry framed by entry 91, as a user message; the detail fills its "%s".
    void showMsiMessage(const std::string& detail, int entry);
    int runPingTestAct(std::string& lastError);
    bool registerDashmere(bool win7);

    const std::string& installFolder() const { return m_installFolder; }

private:
    std::string path(const char* name) const { return m_installFolder + "/" + name; }
    int registerAction(bool win7);
    void stopLoop(bool& stillAnswering);
    void backUpUserFiles();
    void restoreUserFiles();
    void runDiagnostics();
    // Two log lines, the text appended to the log between two separator lines.
    void diagnosticStep(const std::string& first, const std::string& second,
                        const std::string& text);

    InstallerSession& m_session;
    Options m_options;
    bool m_setUp = false;
    std::string m_installFolder;
    bool m_nostart = false;
    bool m_newinstall = false;
    bool m_forcefail = false;
    std::string m_logPath;
};
