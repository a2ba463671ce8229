// The Preferences page without its toolkit: starting and stopping the agent, the download
// cache (its size, opening it, clearing it) and the three looks of the uploads section. It
// reaches the agent only by running the agent's program, through the cache-clearing object of
// the C interface and through the client utilities (user.dat's "UploadsPausedUntil=" line).
// The view shows what it holds after each call; its boxes go through CPMessages. Logs on
// CP_ADVANCED_TAB. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "CPAgent.h"
#include "CPMessages.h"
#include "DWClock.h"

class CPAdvancedTabPresenter {
public:
    // The controls of the uploads section in one look.
    struct UploadLook {
        bool enableChecked;   // ENABLE_UPLOADS
        bool disableChecked;  // DISABLE_UPLOADS
        bool hoursEnabled;    // PAUSE_HOURS
        bool pauseShown;      // PAUSE
        bool resumeShown;     // RESUME
        std::string label;    // PAUSE_LABEL
        bool hoursShown;      // PAUSE_HOURS
        bool untilShown;      // PAUSED_UNTIL
    };
    static UploadLook enabledLook();
    static UploadLook disabledLook();
    static UploadLook pausedLook();

    // Waits between the service checks (a test may shorten them).
    using Sleeper = std::function<void(int milliseconds)>;

    explicit CPAdvancedTabPresenter(CPMessages& messages, DWClock clock = DWSystemClock(),
                                    CPAgent& agent = CPAgent::system());

    // The install folder (empty when it cannot be had) and the cache path below it.
    void initDialog();
    void initDialog(const std::string& installFolder);
    // Each time the page is shown: the first time the uploads section is set up (or hidden
    // without an accepted licence); every time the service status, the cache figures and the
    // upload state (another program may have changed it).
    void exchange();

    // The Stop or Start button, all on the calling thread.
    void onToggleServiceClicked();
    // The same in three steps, so that the view runs the slow middle one on a worker: begin on
    // the window's thread (a stop asks first; false when nothing is to be done), run anywhere
    // (the program, then the checks a second apart; the agent's state at the end), end on the
    // window's thread with that state. The button is disabled in between. The agent of the
    // middle step is the page's, which must outlive the worker (the program's always does).
    bool beginToggleService(bool& start);
    static bool runToggleService(bool start, const Sleeper& sleep, CPAgent& agent);
    void endToggleService(bool start, bool running);
    bool toggleEnabled() const { return !m_toggling; }
    const Sleeper& sleeper() const { return m_sleep; }
    CPAgent& agent() const { return m_agent; }
    void onCacheLocationClicked();
    void onClearCacheClicked();
    // The radio buttons report whether they are checked now.
    void onUploadEnabled(bool checked);
    void onUploadDisabled(bool checked);
    void onUploadPaused();
    void onUploadResumed();
    void onUploadsInfoClicked();
    // The view's selection in the hours list.
    void selectHours(int position) { m_selectedHours = position; }

    void setSleeper(Sleeper sleeper) { m_sleep = std::move(sleeper); }

    const std::string& installFolder() const { return m_installFolder; }
    const std::string& cachePath() const { return m_cachePath; }
    // The cache path as the link shows it.
    const std::string& cacheDisplay() const { return m_cacheDisplay; }
    const std::string& statusText() const { return m_statusText; }             // SERVICE_STATUS
    const std::string& toggleText() const { return m_toggleText; }             // SERVICE_TOGGLE
    const std::string& cacheSize() const { return m_cacheSize; }               // CACHE_SIZE
    const std::string& pausedUntil() const { return m_pausedUntil; }           // PAUSED_UNTIL
    const std::vector<std::string>& hourItems() const { return m_hourItems; }  // PAUSE_HOURS
    int selectedHours() const { return m_selectedHours; }
    bool uploadsSectionShown() const { return m_uploadsShown; }
    // Null while the section keeps the look of the page's resource.
    const UploadLook* look() const { return m_hasLook ? &m_look : nullptr; }
    bool agentRunning() const { return m_running; }
    bool uploadsOn() const { return m_uploadsOn; }

    // The upload state from user.dat (public for the view's first showing and tests).
    void determineCurrentUploadState();

private:
    void updateServiceStatus();
    // The upload state's look from user.dat, which is left unchanged.
    void readUploadState();
    void updateCacheInfo();
    void fillPauseHours();
    void setUploadsEnabled();
    void setUploadsDisabled();
    void setUploadPaused(bool ask);
    void showPausedUntil(int64_t until);
    void setUploadControls(const UploadLook& look);
    int64_t nowSeconds() const { return m_clock() / 1000000; }

    CPMessages& m_messages;
    DWClock m_clock;
    CPAgent& m_agent;
    Sleeper m_sleep;
    std::string m_installFolder, m_cachePath, m_cacheDisplay;
    std::string m_statusText, m_toggleText, m_cacheSize, m_pausedUntil;
    std::vector<std::string> m_hourItems;
    int m_selectedHours = 0;
    bool m_firstExchange = true, m_running = false, m_uploadsOn = false;
    bool m_uploadsShown = true, m_hasLook = false, m_toggling = false;
    UploadLook m_look{};
};
