// The Preferences page's rules on a test clock, over user.dat in a folder of the test's own.
// The registry names a program no other run has, so no agent beside the tests counts as ours;
// the utilities' note to the agent on 127.0.0.1:9421 reaches nothing in this program's own
// network namespace (no "skyloom_agent" answers there).
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "CPAdvancedTabPresenter.h"
#include "CPFakeAgent.h"
#include "CPUtils.h"
#include "DWClock.h"
#include "DWRegistry.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

const int64_t S_NOW = 1'700'000'000;
const char* const S_EULA_STATE = R"({"updates": {"globalData": {"eulaAccepted": true}}})";

// Answers the boxes from a list (OK once it is used up) and records them.
class RecordedMessages : public CPMessages {
public:
    struct Box {
        std::string text, caption;
        bool question;
    };
    bool confirm(const std::string& text, const std::string& caption) override {
        boxes.push_back({text, caption, true});
        if (answers.empty()) return true;
        const bool answer = answers.front();
        answers.pop_front();
        return answer;
    }
    void tell(const std::string& text, const std::string& caption, Icon) override {
        boxes.push_back({text, caption, false});
    }
    std::deque<bool> answers;
    std::vector<Box> boxes;
};

using Look = CPAdvancedTabPresenter::UploadLook;

bool sameLook(const Look& a, const Look& b) {
    return a.enableChecked == b.enableChecked && a.disableChecked == b.disableChecked &&
           a.hoursEnabled == b.hoursEnabled && a.pauseShown == b.pauseShown &&
           a.resumeShown == b.resumeShown && a.label == b.label && a.hoursShown == b.hoursShown &&
           a.untilShown == b.untilShown;
}

class CPAdvancedTabPresenterTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = DWTest::makeTempDir("prefs");
        DWTest::writeFile(folder + "/tov_state.json", S_EULA_STATE);
        ASSERT_TRUE(
            DWRegistry::setRegistryKey(HKEY_CURRENT_USER, S_KEY, "client",
                                       "/opt/absent/skyloom_none_" + std::to_string(getpid())));
        page.setSleeper([](int) {});
    }
    void TearDown() override { DWRegistry::deleteRegistryKey(HKEY_CURRENT_USER, S_KEY, "client"); }
    std::string userDat() { return DWTest::readFile(folder + "/user.dat"); }
    void show() {
        page.initDialog(folder);
        page.exchange();
    }

    static constexpr const char* S_KEY = "SOFTWARE\\Zorvan";
    std::string folder;
    DWManualClock clock{S_NOW * 1000000};
    RecordedMessages boxes;
    CPAdvancedTabPresenter page{boxes, clock.clock()};
};

TEST_F(CPAdvancedTabPresenterTest, UserSettingsGiveTheLookOfTheUploadsSection) {
    struct Case {
        const char* name;
        bool withFile;
        std::string settings;
        Look look;
        std::string written;  // user.dat afterwards
        bool paused;
    } cases[] = {
        {"off", true, "UploadsPausedUntil=-1\n", CPAdvancedTabPresenter::disabledLook(),
         "UploadsPausedUntil=-1\n", false},
        {"zero", true, "UploadsPausedUntil=0\n", CPAdvancedTabPresenter::enabledLook(),
         "UploadsPausedUntil=0\n", false},
        {"past", true, "UploadsPausedUntil=" + std::to_string(S_NOW - 1) + "\n",
         CPAdvancedTabPresenter::enabledLook(), "UploadsPausedUntil=0\n", false},
        {"future", true, "UploadsPausedUntil=" + std::to_string(S_NOW + 600) + "\n",
         CPAdvancedTabPresenter::pausedLook(),
         "UploadsPausedUntil=" + std::to_string(S_NOW + 600) + "\n", true},
        {"no line", true, "peeruploadratio=2\n", CPAdvancedTabPresenter::enabledLook(),
         "peeruploadratio=2\nUploadsPausedUntil=0\n", false},
        {"no file", false, "", CPAdvancedTabPresenter::enabledLook(), "UploadsPausedUntil=0\n",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(folder + "/user.dat");
        if (c.withFile) DWTest::writeFile(folder + "/user.dat", c.settings);
        RecordedMessages quiet;
        CPAdvancedTabPresenter fresh(quiet, clock.clock());
        fresh.setSleeper([](int) {});
        fresh.initDialog(folder);
        fresh.exchange();
        ASSERT_TRUE(fresh.uploadsSectionShown());
        ASSERT_NE(nullptr, fresh.look());
        EXPECT_TRUE(sameLook(c.look, *fresh.look()));
        EXPECT_EQ(c.written, userDat());
        EXPECT_EQ(c.paused ? CPUtils::formatLocalTime(S_NOW + 600) : "", fresh.pausedUntil());
        EXPECT_TRUE(quiet.boxes.empty());
        EXPECT_EQ(24u, fresh.hourItems().size());
        EXPECT_EQ(2, fresh.selectedHours());
    }
    EXPECT_EQ("Pause Uploads:", CPAdvancedTabPresenter::enabledLook().label);
    EXPECT_EQ("Paused Until:", CPAdvancedTabPresenter::pausedLook().label);
}

// A prompt answered elsewhere changes user.dat while the page is open: each showing and the end
// of a start or stop read it again, and leave it as it is.
TEST_F(CPAdvancedTabPresenterTest, TheUploadStateIsReadAgainWhenShownAndAfterAStart) {
    show();
    ASSERT_TRUE(sameLook(CPAdvancedTabPresenter::enabledLook(), *page.look()));
    struct Case {
        std::string settings;
        Look look;
    } cases[] = {
        {"UploadsPausedUntil=-1\n", CPAdvancedTabPresenter::disabledLook()},
        {"UploadsPausedUntil=" + std::to_string(S_NOW + 600) + "\n",
         CPAdvancedTabPresenter::pausedLook()},
        {"UploadsPausedUntil=" + std::to_string(S_NOW - 1) + "\n",
         CPAdvancedTabPresenter::enabledLook()},
        {"peeruploadratio=2\n", CPAdvancedTabPresenter::enabledLook()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        DWTest::writeFile(folder + "/user.dat", c.settings);
        page.exchange();
        EXPECT_TRUE(sameLook(c.look, *page.look()));
        EXPECT_EQ(c.settings, userDat());
    }
    DWTest::writeFile(folder + "/user.dat", "UploadsPausedUntil=-1\n");
    page.endToggleService(true, true);
    EXPECT_TRUE(sameLook(CPAdvancedTabPresenter::disabledLook(), *page.look()));
    EXPECT_FALSE(page.uploadsOn());
    EXPECT_EQ("Running", page.statusText());
    EXPECT_EQ("Stop", page.toggleText());
    EXPECT_TRUE(boxes.boxes.empty());
}

TEST_F(CPAdvancedTabPresenterTest, PausingDisablingAndEnablingAskAsTheyShould) {
    show();
    ASSERT_TRUE(sameLook(CPAdvancedTabPresenter::enabledLook(), *page.look()));
    EXPECT_EQ("1 Hour", page.hourItems()[0]);
    EXPECT_EQ("3 Hours", page.hourItems()[2]);

    // Enable while on: nothing.
    page.onUploadEnabled(true);
    EXPECT_TRUE(boxes.boxes.empty());

    // The first item asks about one hour; cancelled, nothing changes.
    page.selectHours(0);
    boxes.answers = {false};
    page.onUploadPaused();
    ASSERT_EQ(1u, boxes.boxes.size());
    EXPECT_NE(std::string::npos, boxes.boxes[0].text.find("disabled for 1 Hour. "))
        << boxes.boxes[0].text;
    EXPECT_EQ("Zorvan Skyloom Interface", boxes.boxes[0].caption);
    EXPECT_EQ("UploadsPausedUntil=0\n", userDat());

    // The default item pauses for three hours from now.
    page.selectHours(2);
    page.onUploadPaused();
    EXPECT_NE(std::string::npos, boxes.boxes[1].text.find("disabled for 3 Hours. "));
    EXPECT_EQ("UploadsPausedUntil=" + std::to_string(S_NOW + 10800) + "\n", userDat());
    EXPECT_TRUE(sameLook(CPAdvancedTabPresenter::pausedLook(), *page.look()));
    EXPECT_EQ(CPUtils::formatLocalTime(S_NOW + 10800), page.pausedUntil());
    page.onUploadResumed();
    EXPECT_TRUE(sameLook(CPAdvancedTabPresenter::enabledLook(), *page.look()));
    EXPECT_EQ("UploadsPausedUntil=0\n", userDat());

    // Disable cancelled: Enable checked again, Disable not, the file as it was.
    boxes.answers = {false};
    page.onUploadDisabled(true);
    EXPECT_EQ(3u, boxes.boxes.size());
    EXPECT_TRUE(page.look()->enableChecked);
    EXPECT_FALSE(page.look()->disableChecked);
    EXPECT_EQ("UploadsPausedUntil=0\n", userDat());
    page.onUploadDisabled(true);
    EXPECT_TRUE(sameLook(CPAdvancedTabPresenter::disabledLook(), *page.look()));
    EXPECT_EQ("UploadsPausedUntil=-1\n", userDat());
    EXPECT_FALSE(page.uploadsOn());
    page.onUploadEnabled(true);
    EXPECT_TRUE(sameLook(CPAdvancedTabPresenter::enabledLook(), *page.look()));

    // A settings file that cannot be written while pausing: "Unable to save settings".
    std::filesystem::remove(folder + "/user.dat");
    std::filesystem::create_directories(folder + "/user.dat");
    page.onUploadPaused();
    EXPECT_EQ("Unable to save settings", boxes.boxes.back().text);
    EXPECT_EQ("Warning", boxes.boxes.back().caption);
    EXPECT_TRUE(sameLook(CPAdvancedTabPresenter::enabledLook(), *page.look()));
}

TEST_F(CPAdvancedTabPresenterTest, WithoutAnAcceptedLicenceTheUploadsSectionIsHidden) {
    std::filesystem::remove(folder + "/tov_state.json");
    DWTestLog::captureAll();
    show();
    EXPECT_FALSE(page.uploadsSectionShown());
    EXPECT_EQ(nullptr, page.look());
    EXPECT_FALSE(std::filesystem::exists(folder + "/user.dat"));
    EXPECT_TRUE(DWTestLog::loggedText("Hiding uploads section"));
    EXPECT_EQ(folder + "/Cache", page.cachePath());
    EXPECT_EQ(folder + "/Cache", page.cacheDisplay());
    EXPECT_EQ("0 B", page.cacheSize());
}

TEST_F(CPAdvancedTabPresenterTest, AStoppedAgentIsNotClearedAndOneThatEndsAtOnceStaysStopped) {
    std::filesystem::create_directories(folder + "/Cache");
    DWTest::writeFile(folder + "/Cache/kept.bin", std::string(1536, 'x'));
    show();
    EXPECT_EQ("Not Running", page.statusText());
    EXPECT_EQ("Start", page.toggleText());
    EXPECT_EQ("1.50 KB", page.cacheSize());
    page.onClearCacheClicked();
    ASSERT_EQ(1u, boxes.boxes.size());
    EXPECT_FALSE(boxes.boxes[0].question);
    EXPECT_EQ(0u, boxes.boxes[0].text.find("Skyloom Interface is not running. "));
    EXPECT_TRUE(std::filesystem::exists(folder + "/Cache/kept.bin"));

    // The registry names a program that exits at once.
    ASSERT_TRUE(DWRegistry::setRegistryKey(HKEY_CURRENT_USER, S_KEY, "client",
                                           DWTest::copyProgram("/bin/true", "skyloom_quits")));
    int waits = 0;
    page.setSleeper([&](int ms) {
        EXPECT_EQ(1000, ms);
        ++waits;
    });
    DWTestLog::captureAll();
    page.onToggleServiceClicked();
    EXPECT_EQ(3, waits);
    EXPECT_EQ("Start", page.toggleText());
    EXPECT_EQ("Not Running", page.statusText());
    EXPECT_TRUE(DWTestLog::loggedText("User clicked on 'Start Service' button."));
    EXPECT_TRUE(DWTestLog::loggedText(
        "Failed to stop/start service - expected status: true, actual status: false"));
    EXPECT_EQ(1u, boxes.boxes.size());
}

// Over a fake agent: the page shows its service state, and a setting the agent does not store
// leaves the section's look as it was, with a box only for a pause.
TEST_F(CPAdvancedTabPresenterTest, TheAgentItIsGivenDecidesTheStateAndTheStoredSettings) {
    CPFakeAgent agent;
    agent.running = true;
    agent.eulaAccepted = true;
    DWManualClock own{S_NOW * 1000000};
    CPAdvancedTabPresenter faked(boxes, own.clock(), agent);
    faked.setSleeper([](int) {});
    faked.initDialog(folder);
    faked.exchange();
    EXPECT_TRUE(faked.agentRunning());
    EXPECT_EQ("Running", faked.statusText());
    ASSERT_TRUE(faked.look());
    const Look before = *faked.look();

    agent.storesSettings = false;
    faked.onUploadDisabled(true);
    EXPECT_TRUE(sameLook(before, *faked.look()));
    faked.selectHours(0);
    faked.onUploadPaused();
    EXPECT_TRUE(sameLook(before, *faked.look()));
    EXPECT_EQ("Unable to save settings", boxes.boxes.back().text);
    // The first showing found no user.dat and stored the uploads on.
    ASSERT_EQ(3u, agent.uploadSettings.size());
    EXPECT_EQ(std::make_pair(folder, int64_t{0}), agent.uploadSettings[0]);
    EXPECT_EQ(std::make_pair(folder, int64_t{-1}), agent.uploadSettings[1]);
    EXPECT_EQ(std::make_pair(folder, S_NOW + 3600), agent.uploadSettings[2]);

    agent.running = false;
    faked.exchange();
    EXPECT_FALSE(faked.agentRunning());
    EXPECT_EQ("Not Running", faked.statusText());
}

// The Stop and Start button over a fake agent that takes the asked-for state after some checks a
// second apart: the checks end there and the page shows it; one that never does is checked four
// times and the failure logged.
TEST_F(CPAdvancedTabPresenterTest, TheToggleChecksTheAgentUntilItTakesTheAskedForState) {
    struct Case {
        bool running;      // before the click
        int changesAfter;  // waits before the agent has changed; -1 never
        int waits;
        bool failed;
    };
    DWTestLog::captureAll();
    for (const Case& c : {Case{false, 0, 0, false}, Case{false, 2, 2, false},
                          Case{true, 1, 1, false}, Case{true, -1, 3, true}}) {
        SCOPED_TRACE(std::to_string(c.running) + " " + std::to_string(c.changesAfter));
        DWTestLog::clearCaptured();
        boxes.boxes.clear();
        CPFakeAgent agent;
        agent.running = c.running;
        CPAdvancedTabPresenter faked(boxes, clock.clock(), agent);
        int waits = 0;
        faked.setSleeper([&](int ms) {
            EXPECT_EQ(1000, ms);
            if (++waits == c.changesAfter) agent.running = !c.running;
        });
        faked.initDialog(folder);
        faked.exchange();
        if (c.changesAfter == 0) agent.running = !c.running;
        faked.onToggleServiceClicked();
        EXPECT_EQ(c.waits, waits);
        EXPECT_EQ(c.waits + 2, agent.runningChecks);  // the showing's check too
        EXPECT_EQ(c.running == c.failed, faked.agentRunning());
        EXPECT_EQ(faked.agentRunning() ? "Stop" : "Start", faked.toggleText());
        EXPECT_TRUE(faked.toggleEnabled());
        // Only a stop asks first.
        EXPECT_EQ(c.running ? 1u : 0u, boxes.boxes.size());
        EXPECT_EQ(c.failed, DWTestLog::loggedText("Failed to stop/start service - expected "
                                                  "status: "));
    }
}

}  // namespace
