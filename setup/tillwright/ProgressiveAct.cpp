/*
 * Repeats a step until it succeeds or the count is used up, and reports each attempt to the
 * session. run() resets the bar and announces the action, then sends the data and an increment
 * before each call of step(), so a cancel stops it before the next attempt begins. PingTestAct
 * supplies the step as one ping of the client.
 */
#include "ProgressiveAct.h"

#include "DW_Win32.h"
#include "zv_common.h"

DWInstallPause DWRealInstallPause() {
    return [](int64_t milliseconds) { DWThreadSleep(milliseconds * 1000); };
}

ProgressiveAct::ProgressiveAct(int steps)
    : m_actionName("PingTestAct"),
      m_description("Verifying installation was successful..."),
      m_template("Attempting to contact the interface... attempt [1] of [2]"),
      m_steps(steps) {}

int ProgressiveAct::run(InstallerSession& session) {
    InstallerRecord action(3);
    InstallerRecord progress(3);
    const auto send = [&session](int32_t kind, const InstallerRecord& record) {
        return session.processMessage(kind, record) != IDCANCEL;
    };
    const auto setProgress = [&progress](int a, int b, int c) {
        progress.set(1, a);
        progress.set(2, b);
        progress.set(3, c);
    };

    // The terminal draws an attempt's data before its increment, so with 5 steps and a total of 4
    // the fifth attempt already shows a full bar.
    setProgress(0, m_steps - 1, 0);
    if (!send(INSTALLMESSAGE_PROGRESS, progress)) return ZV_INSTALL_USEREXIT;
    action.set(1, m_actionName);
    action.set(2, m_description);
    action.set(3, m_template);
    if (!send(INSTALLMESSAGE_ACTIONSTART, action)) return ZV_INSTALL_USEREXIT;
    setProgress(1, 1, 0);
    if (!send(INSTALLMESSAGE_PROGRESS, progress)) return ZV_INSTALL_USEREXIT;
    setProgress(2, 1, 0);
    // Field 2 held the description for ACTIONSTART; from here it is the step count that the
    // template's [2] shows.
    action.set(2, m_steps);

    for (int i = 1; i <= m_steps; ++i) {
        action.set(1, i);
        if (!send(INSTALLMESSAGE_ACTIONDATA, action) || !send(INSTALLMESSAGE_PROGRESS, progress))
            return ZV_INSTALL_USEREXIT;
        if (!step(i)) continue;
        // The bar is filled up; the text keeps showing the attempt that succeeded.
        for (int j = i + 1; j <= m_steps; ++j)
            if (!send(INSTALLMESSAGE_ACTIONDATA, action) ||
                !send(INSTALLMESSAGE_PROGRESS, progress))
                return ZV_INSTALL_USEREXIT;
        return ZV_INSTALL_SUCCESS;
    }
    return ZV_INSTALL_FAILURE;
}

PingTestAct::PingTestAct(int steps, DWInstallPause pause)
    : ProgressiveAct(steps), m_pause(std::move(pause)) {}

bool PingTestAct::step(int stepNumber) {
    m_lastError.clear();
    if (DWCheckClientRunning(m_lastError, false)) return true;
    if (stepNumber < steps()) m_pause(1000);
    return false;
}
