/*
 * Turns a settings page's clicks into agent calls and keeps the resulting texts and flags for a
 * view to read back. A folder must be given through initDialog before exchange, because the
 * licence check, the settings file and the cache path are all built from it. Upload changes go to
 * updateUploadSettings first and reach m_look only once that succeeds, while readUploadState goes
 * the other way, from file to look. m_running holds the last known agent state and decides what
 * the toggle button does and whether the cache may be cleared. m_toggling spans the time between
 * the begin and end steps of a toggle.
 */
#include "CPAdvancedTabPresenter.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "CPUtils.h"
#include "DWCache.h"
#include "DWFile.h"
#include "DWLocalizedStrings.h"
#include "DWLog.h"
#include "DWShell.h"
#include "DWStrUtils.h"
#include "zv_common.h"
#include "zv_internal.h"

namespace {

const char* const S_CACHE_FOLDER = "/Cache";
// The "=" belongs to the key, so the value starts right after the match.
const char* const S_PAUSED_KEY = "UploadsPausedUntil=";
// The checks of the agent's status after a start or stop, a second apart.
constexpr int S_SERVICE_CHECKS = 4;

std::string text(int entry) {
    return DWGetLocalizedString(entry);
}

const char* boolText(bool value) {
    return value ? "true" : "false";
}

// The cache clearing's reports, into the control panel's log.
class PanelCacheLogger : public DWCacheLogger {
public:
    void info(const std::string& line) override { DW_LOG_INFO(DWLogCh::CP_ADVANCED_TAB, line); }
    void warn(const std::string& line) override { DW_LOG_WARN(DWLogCh::CP_ADVANCED_TAB, line); }
};

}  // namespace

// The values are positional, in the order of UploadLook's fields. Most are neighbouring bools, so
// moving a field there would change all three looks without a compile error.
CPAdvancedTabPresenter::UploadLook CPAdvancedTabPresenter::enabledLook() {
    return {true, false, true, true, false, text(DWText::S_PAUSE_UPLOADS), true, false};
}

CPAdvancedTabPresenter::UploadLook CPAdvancedTabPresenter::disabledLook() {
    return {false, true, false, false, false, "", false, false};
}

// A pause counts as uploads being on, so the enable button stays checked. The hours list and the
// pause button give way to the end time and the resume button.
CPAdvancedTabPresenter::UploadLook CPAdvancedTabPresenter::pausedLook() {
    return {true, false, false, false, true, text(DWText::S_PAUSED_UNTIL), false, true};
}

// Both references are kept, not copied, so the message boxes and the agent must outlive the
// presenter. The clock must count in microseconds, as nowSeconds() divides by 1000000.
CPAdvancedTabPresenter::CPAdvancedTabPresenter(CPMessages& messages, DWClock clock, CPAgent& agent)
    : m_messages(messages),
      m_clock(std::move(clock)),
      m_agent(agent),
      m_sleep([](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }) {}

void CPAdvancedTabPresenter::initDialog() {
    char folder[4096] = "";
    // When the install path can't be had, the folder is empty and the cache path becomes just
    // "/Cache".
    initDialog(_zv_getInstallPath(folder) ? folder : "");
}

void CPAdvancedTabPresenter::initDialog(const std::string& installFolder) {
    m_installFolder = installFolder;
    m_cachePath = m_installFolder + S_CACHE_FOLDER;
    // The path goes to UTF-16 and back so that the displayed copy is valid UTF-8 even if the
    // folder's name is not. m_cachePath keeps the original bytes, which the file system needs.
    std::u16string wide;
    if (!DWUtf8ToWideString(wide, m_cachePath)) {
        DW_LOG_WARN(DWLogCh::CP_ADVANCED_TAB,
                    "Can't widen '" + m_cachePath + "' normally, using brute force.");
        wide.clear();
        // Each byte becomes one code unit, so byte 0xE9 turns into U+00E9. Without the cast, a
        // signed char would be sign-extended to 0xFFE9.
        for (const char byte : m_cachePath) wide.push_back(static_cast<unsigned char>(byte));
    }
    // Paths keep their "/" here.
    if (!DWWideStringToUtf8(m_cacheDisplay, wide)) m_cacheDisplay = m_cachePath;
}

void CPAdvancedTabPresenter::exchange() {
    if (m_firstExchange) {
        // The licence is looked at on the first showing only. If it isn't accepted then, the
        // section stays hidden for the life of this presenter and look() stays null.
        m_firstExchange = false;
        if (m_agent.isEulaAccepted(m_installFolder)) {
            fillPauseHours();
            // Unlike readUploadState() on later showings, this may also write the setting, for
            // example to replace a pause that has run out.
            determineCurrentUploadState();
        } else {
            DW_LOG_INFO(DWLogCh::CP_ADVANCED_TAB, "Hiding uploads section");
            m_uploadsShown = false;
        }
    } else if (m_uploadsShown) {
        // A prompt answered elsewhere changes user.dat while the page is open.
        readUploadState();
    }
    updateServiceStatus();
    updateCacheInfo();
}

// Position p in the list stands for p + 1 hours, which setUploadPaused() relies on. Clearing first
// keeps a repeated call from doubling the items.
void CPAdvancedTabPresenter::fillPauseHours() {
    m_hourItems.clear();
    for (int hours = 1; hours <= 24; ++hours) {
        char item[128];
        std::snprintf(item, sizeof item, "%d %s", hours,
                      DWGetLocalizedString(hours == 1 ? DWText::S_HOUR : DWText::S_HOURS));
        m_hourItems.push_back(item);
    }
    // Position 2 preselects "3 hours".
    m_selectedHours = 2;
}

// The button offers the opposite of the current state, so both texts must change together with
// m_running.
void CPAdvancedTabPresenter::updateServiceStatus() {
    std::string error;
    m_running = m_agent.isClientRunning(error);
    if (!error.empty())
        DW_LOG_TRACE(DWLogCh::CP_ADVANCED_TAB, "Error detected by isClientRunning() - " + error);
    m_toggleText = text(m_running ? DWText::S_STOP : DWText::S_START);
    m_statusText = text(m_running ? DWText::S_RUNNING : DWText::S_NOT_RUNNING);
}

void CPAdvancedTabPresenter::updateCacheInfo() {
    m_cacheSize = CPUtils::formatSizeUtf8(
        static_cast<int64_t>(CPUtils::computeRecursiveFolderSize(m_cachePath)));
}

void CPAdvancedTabPresenter::onToggleServiceClicked() {
    bool start = false;
    if (beginToggleService(start))
        endToggleService(start, runToggleService(start, m_sleep, m_agent));
}

// Settles the direction and asks before a stop. After true, endToggleService() must follow, or
// m_toggling stays set and later clicks are refused. After false, the caller should ignore start,
// which may already have been written.
bool CPAdvancedTabPresenter::beginToggleService(bool& start) {
    if (m_toggling) return false;
    DW_LOG_INFO(DWLogCh::CP_ADVANCED_TAB, std::string("User clicked on '") +
                                              (m_running ? "Stop" : "Start") + " Service' button.");
    // The direction follows the state last shown to the user, not a fresh check, so the click does
    // what the button's text said.
    start = !m_running;
    if (!start && !m_messages.confirm(
                      text(DWText::S_STOP_SERVICE_CAUTION) + "\r\n\r\n" + text(DWText::S_CONTINUE),
                      text(DWText::S_STOP_SERVICE_WARNING)))
        return false;
    // Set only after the question is answered, so a declined stop leaves the button usable.
    m_toggling = true;
    return true;
}

// Static, and given all it needs, so that a worker can run it without touching the presenter's
// fields. The result is the agent's state, not success: after a stop, false is the wanted answer.
bool CPAdvancedTabPresenter::runToggleService(bool start, const Sleeper& sleep, CPAgent& agent) {
    if (start)
        _zv_startClient(nullptr, false);
    else
        _zv_startClient("--stop", true);
    const auto running = [&agent] {
        std::string error;
        const bool result = agent.isClientRunning(error);
        if (!error.empty())
            DW_LOG_TRACE(DWLogCh::CP_ADVANCED_TAB,
                         "Error detected by isClientRunning() - " + error);
        return result;
    };
    // The first check comes at once and up to three more follow, each after a one second wait. If
    // a started agent first reports itself after the second wait, the third check sees it and the
    // fourth is skipped. If the state never changes, the loop gives up after three waits.
    bool now = running();
    for (int check = 1; check < S_SERVICE_CHECKS && now != start; ++check) {
        sleep(1000);
        now = running();
    }
    return now;
}

// The button is released whether or not the agent reached the wanted state, and the texts show the
// state measured, so the user can try again.
void CPAdvancedTabPresenter::endToggleService(bool start, bool running) {
    m_toggling = false;
    m_running = running;
    m_toggleText = text(m_running ? DWText::S_STOP : DWText::S_START);
    m_statusText = text(m_running ? DWText::S_RUNNING : DWText::S_NOT_RUNNING);
    if (m_running != start)
        DW_LOG_WARN(DWLogCh::CP_ADVANCED_TAB,
                    std::string("Failed to stop/start service - expected status: ") +
                        boolText(start) + ", actual status: " + boolText(m_running));
    // The agent applies and changes the upload state as it starts.
    if (m_uploadsShown && !m_firstExchange) readUploadState();
}

void CPAdvancedTabPresenter::onCacheLocationClicked() {
    // The displayed form of the path is opened, while the log names the original one.
    const int status = DWShellOpen("file://" + m_cacheDisplay);
    // An opener that is still running counts as success, just like status 0.
    if (status != 0 && status != DW_SHELL_STILL_RUNNING)
        DW_LOG_WARN(DWLogCh::CP_ADVANCED_TAB,
                    "Can't open '" + m_cachePath + "', got " + std::to_string(status) + ".");
}

void CPAdvancedTabPresenter::onClearCacheClicked() {
    DW_LOG_INFO(DWLogCh::CP_ADVANCED_TAB, "User clicked on 'Clear Cache'.");
    // Relies on the state from the last status update or toggle; nothing is asked of the agent
    // here.
    if (!m_running) {
        m_messages.tell(text(DWText::S_CLEAR_NOT_RUNNING), text(DWText::S_PRODUCT));
        return;
    }
    if (!m_messages.confirm(
            text(DWText::S_CLEAR_CACHE_CAUTION) + "\r\n\r\n" + text(DWText::S_CONTINUE),
            text(DWText::S_CLEAR_CACHE_WARNING)))
        return;
    DW_LOG_INFO(DWLogCh::CP_ADVANCED_TAB, "Clear Cache output:");
    auto cache = std::make_unique<DWCache>(new PanelCacheLogger(), true);
    int files = 0;
    if (!cache->clearCache(&files))
        m_messages.tell(text(DWText::S_CLEAR_CACHE_FAILED), text(DWText::S_PRODUCT));
    // The size is measured again after a second, whether the clearing succeeded or failed. The
    // wait blocks the calling thread and goes through m_sleep, so setSleeper() can shorten it.
    m_sleep(1000);
    updateCacheInfo();
}

// A missing file or key means enabled, a negative value disabled, a time already past enabled, and
// any other time paused. The enabled and disabled cases also store the setting again through their
// setters; the paused case leaves it alone. A file that exists but can't be loaded changes
// nothing.
void CPAdvancedTabPresenter::determineCurrentUploadState() {
    const std::string path = m_installFolder + CPUtils::S_USER_FILE;
    if (!DWFileExists(path)) {
        DW_LOG_INFO(DWLogCh::CP_ADVANCED_TAB,
                    "Settings file '" + path + "' not found, assuming uploads are unpaused.");
        setUploadsEnabled();
        return;
    }
    std::string settings;
    if (!DWFileLoad(settings, path)) {
        DW_LOG_WARN(DWLogCh::CP_ADVANCED_TAB,
                    "Unable to load existing settings file '" + path + "'");
        return;
    }
    const size_t at = settings.find(S_PAUSED_KEY);
    if (at == std::string::npos) {
        DW_LOG_INFO(DWLogCh::CP_ADVANCED_TAB,
                    "No value for UploadsPausedUntil found in '" + path + "', assuming unpaused.");
        setUploadsEnabled();
        return;
    }
    // atoll stops at the first character that isn't a digit, so the rest of the file does no harm,
    // and a value without digits gives 0. With until = 1700000000, a clock at 1700003600 means
    // unpaused; at exactly 1700000000 the pause still holds.
    const int64_t until = std::atoll(settings.c_str() + at + std::string(S_PAUSED_KEY).size());
    const int64_t now = nowSeconds();
    if (until < 0) {
        DW_LOG_INFO(DWLogCh::CP_ADVANCED_TAB, "Upload state is paused indefinitely.");
        setUploadsDisabled();
    } else if (now > until) {
        DW_LOG_INFO(DWLogCh::CP_ADVANCED_TAB, "Now '" + std::to_string(now) + "' > '" +
                                                  std::to_string(until) +
                                                  "' upload state is unpaused.");
        setUploadsEnabled();
    } else {
        DW_LOG_INFO(DWLogCh::CP_ADVANCED_TAB, "Now '" + std::to_string(now) + "' < '" +
                                                  std::to_string(until) +
                                                  "' upload state is paused.");
        // The end time has to be set here, because setUploadPaused(false) neither asks, stores nor
        // formats a time.
        showPausedUntil(until);
        setUploadPaused(false);
    }
}

// Stores 0, meaning no pause. If storing fails, the flag and the look keep their old values, so
// they don't claim a state that was not saved.
void CPAdvancedTabPresenter::setUploadsEnabled() {
    if (!m_agent.updateUploadSettings(m_installFolder, 0)) return;
    m_uploadsOn = true;
    setUploadControls(enabledLook());
}

// Stores -1, which the readers take as a pause without end.
void CPAdvancedTabPresenter::setUploadsDisabled() {
    if (!m_agent.updateUploadSettings(m_installFolder, -1)) return;
    m_uploadsOn = false;
    setUploadControls(disabledLook());
}

// With ask, the user confirms and a new end time is stored; without it, only the flag and look are
// set for a pause already in the file.
void CPAdvancedTabPresenter::setUploadPaused(bool ask) {
    if (ask) {
        const int hours = m_selectedHours + 1;
        char question[1024];
        // The localized text is itself the format, so each translation must take the number first
        // and the unit word second. An overlong question is cut to the buffer.
        std::snprintf(
            question, sizeof question, DWGetLocalizedString(DWText::S_CONFIRM_PAUSE_UPLOADS), hours,
            DWGetLocalizedString(m_selectedHours == 0 ? DWText::S_HOUR : DWText::S_HOURS));
        if (!m_messages.confirm(question, text(DWText::S_PRODUCT))) return;
        DW_LOG_INFO(DWLogCh::CP_ADVANCED_TAB,
                    "User selected to pause sharing for " + std::to_string(hours) + " hours.");
        // Position 2 gives 3 hours, so the pause ends 10800 seconds from now.
        const int64_t until = nowSeconds() + int64_t{hours} * 3600;
        if (!m_agent.updateUploadSettings(m_installFolder, until)) {
            DW_LOG_WARN(DWLogCh::CP_ADVANCED_TAB,
                        "Unable to save updated settings file at '" + m_installFolder + "'");
            m_messages.tell(text(DWText::S_SETTINGS_NOT_SAVED), text(DWText::S_WARNING),
                            CPMessages::Icon::EXCLAMATION);
            return;
        }
        showPausedUntil(until);
    }
    // Uploads stay "on" during a pause, so that onUploadDisabled() still acts while the pause
    // runs.
    m_uploadsOn = true;
    setUploadControls(pausedLook());
}

void CPAdvancedTabPresenter::readUploadState() {
    // Only the look: the file is the agent's and the prompt's too, and stays as they left it.
    const std::string path = m_installFolder + CPUtils::S_USER_FILE;
    std::string settings;
    // A missing file leaves settings empty, which leads to until = 0 and the enabled look. An
    // unreadable one keeps the current look.
    if (DWFileExists(path) && !DWFileLoad(settings, path)) return;
    const size_t at = settings.find(S_PAUSED_KEY);
    const int64_t until =
        at == std::string::npos ? 0 : std::atoll(settings.c_str() + at + strlen(S_PAUSED_KEY));
    if (until < 0) {
        m_uploadsOn = false;
        setUploadControls(disabledLook());
    } else if (until == 0 || nowSeconds() > until) {
        m_uploadsOn = true;
        setUploadControls(enabledLook());
    } else {
        showPausedUntil(until);
        m_uploadsOn = true;
        setUploadControls(pausedLook());
    }
}

// Takes seconds, as the file stores them. The text stays behind after a resume, but the other
// looks hide it.
void CPAdvancedTabPresenter::showPausedUntil(int64_t until) {
    m_pausedUntil = CPUtils::formatLocalTime(until);
}

void CPAdvancedTabPresenter::setUploadControls(const UploadLook& look) {
    m_look = look;
    // From now on look() returns the stored look instead of null.
    m_hasLook = true;
}

void CPAdvancedTabPresenter::onUploadEnabled(bool checked) {
    // Calls for a button losing its check are ignored, and so are those that match the current
    // state. During a pause m_uploadsOn is true, so this doesn't end the pause; onUploadResumed()
    // does.
    if (m_uploadsOn || !checked) return;
    DW_LOG_INFO(DWLogCh::CP_ADVANCED_TAB, "User enabled Uploads.");
    setUploadsEnabled();
}

void CPAdvancedTabPresenter::onUploadDisabled(bool checked) {
    if (!m_uploadsOn || !checked) return;
    if (m_messages.confirm(text(DWText::S_CONFIRM_DISABLE_UPLOADS), text(DWText::S_PRODUCT))) {
        DW_LOG_INFO(DWLogCh::CP_ADVANCED_TAB, "User disabled Uploads.");
        setUploadsDisabled();
        return;
    }
    // The user declined, but the view's button has already moved, so the look puts both checks
    // back. The other fields stay, which keeps a running pause displayed as a pause.
    m_look.enableChecked = true;
    m_look.disableChecked = false;
    m_hasLook = true;
}

void CPAdvancedTabPresenter::onUploadPaused() {
    DW_LOG_INFO(DWLogCh::CP_ADVANCED_TAB, "User paused Uploads.");
    setUploadPaused(true);
}

void CPAdvancedTabPresenter::onUploadResumed() {
    DW_LOG_INFO(DWLogCh::CP_ADVANCED_TAB, "User resumed Uploads.");
    // Resuming is the same as enabling, without the m_uploadsOn test, which would stop it during a
    // pause.
    setUploadsEnabled();
}

void CPAdvancedTabPresenter::onUploadsInfoClicked() {
    m_messages.tell(text(DWText::S_UPLOADS_INFO), text(DWText::S_PRODUCT));
}
