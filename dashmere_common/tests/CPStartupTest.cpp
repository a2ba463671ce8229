// The control panel's start-up rules and its tab switching, without a display.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "CPStartup.h"
#include "CPTabWidgetPresenter.h"
#include "DWLog.h"
#include "TestSupport.h"

namespace {

// Control panel channels log from INFO upwards, and a library channel such as DW_FILE only from
// WARN. The checks sit on both sides of each limit: TRACE is off for the first group and INFO for
// the second.
TEST(CPStartupTest, FilterLetsControlPanelChannelsLogFromInfo) {
    CPStartup::setLogFilter();
    EXPECT_TRUE(DWLog::isEnabled(DWLogCh::CP_UTILS, DWLog::INFO));
    EXPECT_TRUE(DWLog::isEnabled(DWLogCh::CLI_DASHMERE, DWLog::INFO));
    EXPECT_TRUE(DWLog::isEnabled(DWLogCh::CP_DOWNLOAD_TROOUBLESHOOTER, DWLog::WARN));
    EXPECT_FALSE(DWLog::isEnabled(DWLogCh::CP_UTILS, DWLog::TRACE));
    EXPECT_FALSE(DWLog::isEnabled(DWLogCh::DW_FILE, DWLog::INFO));
    EXPECT_TRUE(DWLog::isEnabled(DWLogCh::DW_FILE, DWLog::WARN));
    EXPECT_TRUE(DWLog::isEnabled(DWLogCh::DW_FILE, DWLog::ERROR));
}

TEST(CPStartupTest, TheLogFileMustOpenForAppending) {
    EXPECT_EQ("dashmere.txt", CPStartup::logFileName());
    // XDG_DATA_HOME must be set, since a std::string cannot be built from a null pointer. It must
    // also point to a directory meant for tests, because the next line deletes the whole install
    // folder under it.
    const std::string install = std::string(std::getenv("XDG_DATA_HOME")) + "/Zorvan";
    std::filesystem::remove_all(install);
    // Without the install folder there is nowhere to open the log, so the start fails.
    CPStartup missing;
    EXPECT_FALSE(missing.start());

    std::filesystem::create_directories(install);
    DWTest::writeFile(install + "/dashmere.txt", "earlier run\n");
    CPStartup startup;
    ASSERT_TRUE(startup.start());
    EXPECT_EQ(install, startup.installFolder());
    EXPECT_EQ(install + "/dashmere.txt", startup.logPath());
    EXPECT_EQ(install + "/Languages/enu.xrc", startup.languageResourcePath());
    // Both lines are INFO and differ only in their channel, so the file shows whether the filter
    // is in force after start.
    DW_LOG_INFO(DWLogCh::CP_DASHMERE_WIN, "control panel line");
    DW_LOG_INFO(DWLogCh::DW_FILE, "library line");
    const std::string log = DWTest::readFile(install + "/dashmere.txt");
    // Finding the old text at position 0 proves that the log was appended to and not truncated.
    EXPECT_EQ(0u, log.find("earlier run\n"));
    EXPECT_NE(std::string::npos, log.find("control panel line"));
    EXPECT_EQ(std::string::npos, log.find("library line"));

    // A log that cannot be opened for appending (here a folder of that name, which stops root
    // too) ends the start.
    std::filesystem::remove(install + "/dashmere.txt");
    std::filesystem::create_directories(install + "/dashmere.txt");
    CPStartup refused;
    EXPECT_FALSE(refused.start());
    EXPECT_EQ(
        "Insufficient permissions to run the application. Please run the program as an "
        "Administrator to use Skyloom Interface.",
        CPStartup::permissionsText());
    EXPECT_EQ("Warning", CPStartup::warningCaption());
    // The code is written in decimal, and the text ends with a line break.
    EXPECT_EQ("LoadLibrary failed: 22\n", CPStartup::loadFailedText(22));
}

TEST(CPStartupTest, TabsSwitchOnlyToAnotherPage) {
    CPTabWidgetPresenter tabs;
    EXPECT_EQ("Applications", CPTabWidgetPresenter::caption(0));
    EXPECT_EQ("Preferences", CPTabWidgetPresenter::caption(1));
    EXPECT_EQ("Support", CPTabWidgetPresenter::caption(2));
    EXPECT_EQ("About", CPTabWidgetPresenter::caption(3));
    // Width and height are tracked separately: 300 comes from the first page and 260 from the
    // second, so the result, 300 by 260, is the size of neither page but has room for both.
    tabs.pageCreated(300, 200);
    tabs.pageCreated(250, 260);
    EXPECT_EQ(300, tabs.largestWidth());
    EXPECT_EQ(260, tabs.largestHeight());

    // Nothing is visible before the start, so the page to hide is -1, which a caller must not use
    // as an index.
    auto change = tabs.start();
    EXPECT_EQ(-1, change.hide);
    EXPECT_EQ(0, change.show);
    // Page 0 is already shown. Reporting no change spares the caller from hiding and showing the
    // same page.
    change = tabs.select(0);
    EXPECT_FALSE(change.changed());
    change = tabs.select(2);
    EXPECT_EQ(0, change.hide);
    EXPECT_EQ(2, change.show);
    EXPECT_EQ(2, tabs.current());
    EXPECT_FALSE(tabs.select(2).changed());
    // The captions run from 0 to 3, so 4 and -1 are just outside. They are refused, and the
    // current page stays 2.
    EXPECT_FALSE(tabs.select(4).changed());
    EXPECT_FALSE(tabs.select(-1).changed());
    EXPECT_EQ(2, tabs.current());
}

}  // namespace
