// The real agent asking through the real prompt program, on an X server of the test program's
// own: the licence accepted with the keyboard, and the agent's stop closing an open prompt.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include <wx/uiaction.h>

#include "AgentFixture.h"
#include "CLIConstants.h"
#include "TestSupport.h"
#include "WxTestFixture.h"

namespace {

using AgentTest::allLogs;

const char* const S_LICENCE_TITLE = "Zorvan Skyloom Extended License Agreement";

// The top-left corner and size of the named window, as xwininfo tells them; empty when absent.
wxRect windowRect(const std::string& title) {
    int status = -1;
    const std::string info = DWTest::runAndCapture(
        {"xwininfo", "-display", WxTest::server().display(), "-name", title}, &status);
    if (status != 0) return wxRect();
    auto value = [&](const std::string& label) {
        const size_t at = info.find(label);
        return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + label.size());
    };
    return wxRect(value("Absolute upper-left X:"), value("Absolute upper-left Y:"), value("Width:"),
                  value("Height:"));
}

class UIAgentPromptTest : public AgentTest::AgentFixture {
protected:
    void prepareOrigin(std::string&) override {
        if (!WxTest::startToolkit()) GTEST_SKIP() << "no X server";
        if (!DWTest::haveProgram("xwininfo")) GTEST_SKIP() << "xwininfo is needed";
    }
    std::string logFilter() const override { return "CLI_GUI_MANAGER,* ; *,INFO+"; }
    // The prompt program and its documents installed; no licence accepted yet.
    void beforeAgentStart() override {
        std::filesystem::remove(data + "/" + AgentTest::S_EULA_FILE);
        std::filesystem::copy_file(PARLORA_PATH, data + "/" + CLIConstants::S_PROMPT_PROGRAM);
        for (const auto& entry : std::filesystem::directory_iterator(PARLORA_LICENCE_DIR))
            std::filesystem::copy_file(entry.path(), data + "/" + entry.path().filename().string());
        DWTest::writeFile(data + "/user.dat", "peeruploadratio=2\r\nUploadsPausedUntil=-1\r\n");
    }
    // Asks for the licence prompt and waits for its window.
    wxRect openLicence() {
        api("function=promptEULA&cid=0", true);
        wxRect rect;
        WxTest::pump(
            [&] {
                rect = windowRect(S_LICENCE_TITLE);
                return !rect.IsEmpty();
            },
            60000);
        return rect;
    }
};

TEST_F(UIAgentPromptTest, LicenceAcceptedWithTheKeyboard) {
    const wxRect rect = openLicence();
    ASSERT_FALSE(rect.IsEmpty()) << WxTest::windowNames();
    wxUIActionSimulator simulator;
    // Without a window manager the keyboard goes where the pointer is.
    simulator.MouseMove(rect.GetPosition() + wxPoint(10, 10));
    WxTest::pumpFor(300);
    // Accept is where the keyboard starts; then on to OK.
    simulator.Char(' ');
    WxTest::pumpFor(200);
    simulator.Char(WXK_TAB);
    WxTest::pumpFor(200);
    simulator.Char(' ');
    const std::string eula = data + "/" + AgentTest::S_EULA_FILE;
    EXPECT_TRUE(WxTest::pump(
        [&] { return DWTest::readFile(eula) == "78333_ZorvanPromptEULA20110214\r\n"; }, 30000))
        << DWTest::readFile(eula);
    EXPECT_TRUE(WxTest::pump([&] { return windowRect(S_LICENCE_TITLE).IsEmpty(); }, 30000));
    EXPECT_EQ("peeruploadratio=2\r\nUploadsPausedUntil=0\r\n",
              DWTest::readFile(data + "/user.dat"));
    EXPECT_TRUE(WxTest::pump(
        [&] { return allLogs(data).find("EULA dialog result: {") != std::string::npos; }, 30000));
    const std::string logs = allLogs(data);
    EXPECT_NE(std::string::npos, logs.find("\"accepted\":true")) << logs;
}

// The agent asked to stop during a prompt ends it: the window goes, the agent stops in order.
TEST_F(UIAgentPromptTest, StoppingTheAgentClosesThePrompt) {
    ASSERT_FALSE(openLicence().IsEmpty()) << WxTest::windowNames();
    EXPECT_EQ(0, stopAgent());
    EXPECT_TRUE(WxTest::pump([&] { return windowRect(S_LICENCE_TITLE).IsEmpty(); }, 30000));
    const std::string logs = allLogs(data);
    EXPECT_EQ(std::string::npos, logs.find("Error in waiting for UI Tool to exit.")) << logs;
    EXPECT_FALSE(std::filesystem::exists(data + "/" + AgentTest::S_EULA_FILE));
}

}  // namespace
