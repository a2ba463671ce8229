// The open, delete and enable-uploads prompts over a scripted desktop, the countdown on a
// recording window, and "l" with a recording stand-in for the desktop's opener on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "DWJson.h"
#include "TestSupport.h"
#include "UIPromptConfirm.h"
#include "UIPromptRun.h"
#include "UIScriptedDesktop.h"
#include "zv_internal.h"

namespace {

// Logs each button change as text, such as "200 off", in one list, so a test checks the order and
// the absence of extra calls as well as the content.
class RecordingWindow : public SuperMessage::Window {
public:
    void enableButton(int id, bool enabled) override {
        events.push_back(std::to_string(id) + (enabled ? " on" : " off"));
    }
    void setButtonText(int id, const std::string& text) override {
        events.push_back(std::to_string(id) + " '" + text + "'");
    }
    std::vector<std::string> events;
};

// The timer fires several times a second; the label changes only with the whole second.
TEST(UIPromptConfirmTest, Countdown) {
    CountdownState state;
    const SuperMessage::Description description = openFileDescription("/d/a.exe", state);
    RecordingWindow window;
    EXPECT_EQ(1, description.callback(window, SuperMessage::S_CREATED, 0, ""));
    // The times are elapsed milliseconds. 150, 400 and 999 keep the label at 3, 1000 and 1200 give
    // 2, 2000 and 2999 give 1, and 3000 ends the wait. The later ticks up to 9000 must add
    // nothing, so the button is enabled once.
    for (uint64_t ms : {150, 400, 999, 1000, 1200, 2000, 2999, 3000, 3200, 5000, 9000})
        EXPECT_EQ(0, description.callback(window, SuperMessage::S_TIMER, ms, ""));
    const std::vector<std::string> expected = {"200 off",         "200 '3 - &Open'",
                                               "200 '2 - &Open'", "200 '1 - &Open'",
                                               "200 on",          "200 '&Open'"};
    EXPECT_EQ(expected, window.events);
    EXPECT_TRUE(state.enabled);
}

// Drives both prompts through the first button, the second, cancel and a dialog that failed. The
// open prompt answers FAILED to all but the first, while the delete prompt keeps Cancel apart from
// the failure's hr text.
TEST(UIPromptConfirmTest, OpenAndDeleteAnswers) {
    struct Case {
        char letter;
        int32_t result;
        int pressed;
        std::string answer;
    } cases[] = {
        {'o', 0, SuperMessage::S_BUTTON_FIRST, "OK"},
        {'o', 0, SuperMessage::S_BUTTON_SECOND, "FAILED"},
        {'o', 0, SuperMessage::S_ID_CANCEL, "FAILED"},
        {'o', SuperMessage::S_FAILED, 0, "FAILED"},
        {'k', 0, SuperMessage::S_BUTTON_FIRST, "OK"},
        {'k', 0, SuperMessage::S_BUTTON_SECOND, "Cancel"},
        {'k', 0, SuperMessage::S_ID_CANCEL, "Cancel"},
        {'k', SuperMessage::S_FAILED, 0, "hr = 0x80004005"},
    };
    const std::string path = "C:/Users/a/Downloads/setup%20file.exe";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, c.letter) + " " + c.answer);
        UIScriptedDesktop desktop;
        // The script holds one outcome, the dialog's result and the pressed button; with S_FAILED
        // no button was pressed, hence the 0.
        desktop.tasks.push_back({c.result, c.pressed});
        SuperMessage::Description seen;
        desktop.onTask = [&](const SuperMessage::Description& d) { seen = d; };
        EXPECT_EQ(c.answer, c.letter == 'o' ? promptOpenFile(desktop, path)
                                            : promptDeleteFile(desktop, path));
        EXPECT_TRUE(seen.allowCancellation && seen.callbackTimer);
        // The second button is Cancel, so the default choice refuses: neither prompt opens or
        // deletes unless the other button is picked.
        EXPECT_EQ(SuperMessage::S_BUTTON_SECOND, seen.defaultButton);
        ASSERT_EQ(2u, seen.buttons.size());
        EXPECT_EQ("&Cancel", seen.buttons[1].text);
        if (c.letter == 'o') {
            EXPECT_EQ("Open File 'setup file.exe'", seen.windowTitle);
            EXPECT_EQ("Open File 'setup file.exe'", seen.mainInstruction);
            EXPECT_EQ(0u, seen.content.find("\"setup file.exe\" is a file"));
            EXPECT_EQ("    &Open", seen.buttons[0].text);
        } else {
            EXPECT_EQ("Zorvan Skyloom Interface", seen.windowTitle);
            EXPECT_NE(std::string::npos, seen.content.find("delete the file \"setup file.exe\"?"));
            EXPECT_EQ("    &Delete", seen.buttons[0].text);
        }
    }
}

// Yes changes UploadsPausedUntil from -1 to 0 and leaves the peeruploadratio line alone; No and a
// failed dialog leave the whole file as it was. The failure also answers success false, so the
// reader of the answer can tell it from a No.
TEST(UIPromptConfirmTest, EnableUploads) {
    std::string folder;
    ASSERT_TRUE(_zv_installPath(folder));
    std::filesystem::create_directories(folder);
    const std::string user = folder + "/user.dat";
    // The third answer needs the delimiter x because its text holds )" after "dialog failed",
    // which would end a plain raw string early.
    struct Case {
        int32_t result;
        int pressed;
        std::string answer, userFile;
    } cases[] = {
        {0, SuperMessage::S_BUTTON_FIRST, R"({"success":true,"accepted":true,"message":"Success"})",
         "peeruploadratio=2\r\nUploadsPausedUntil=0\r\n"},
        {0, SuperMessage::S_BUTTON_SECOND,
         R"({"success":true,"accepted":false,"message":"Success"})",
         "peeruploadratio=2\r\nUploadsPausedUntil=-1\r\n"},
        {SuperMessage::S_FAILED, 0,
         R"x({"success":false,"accepted":false,"message":"Internal error opening prompt dialog (SuperMessage() dialog failed)"})x",
         "peeruploadratio=2\r\nUploadsPausedUntil=-1\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        // Written again for each case, as the first one changes the file and would blur what the
        // next one wrote.
        DWTest::writeFile(user, "peeruploadratio=2\r\nUploadsPausedUntil=-1\r\n");
        UIScriptedDesktop desktop;
        desktop.tasks.push_back({c.result, c.pressed});
        SuperMessage::Description seen;
        desktop.onTask = [&](const SuperMessage::Description& d) { seen = d; };
        const std::string answer = promptEnableUploads(desktop);
        std::unique_ptr<DWJsonData> wanted(DWJsonData::parse(c.answer, nullptr));
        std::unique_ptr<DWJsonData> got(DWJsonData::parse(answer, nullptr));
        ASSERT_TRUE(wanted && got) << answer;
        EXPECT_TRUE(wanted->equals(got.get())) << answer;
        EXPECT_EQ(c.userFile, DWTest::readFile(user));
        EXPECT_EQ("Enable Uploads", seen.mainInstruction);
        EXPECT_TRUE(seen.enableHyperlinks && !seen.allowCancellation);
        ASSERT_EQ(2u, seen.buttons.size());
        EXPECT_EQ("&Yes", seen.buttons[0].text);
        EXPECT_EQ("&No", seen.buttons[1].text);
    }
}

// splitLinks cuts content into pairs of text and link, the link empty for plain text. Two adjacent
// anchors give no empty piece between them, and an anchor without its closing tag stays literal
// text.
TEST(UIPromptConfirmTest, ContentLinks) {
    struct Case {
        std::string content, pieces;
    } cases[] = {
        {"plain", "[plain|]"},
        {"see <a href=\"http://h/x\">this</a> now", "[see |][this|http://h/x][ now|]"},
        {"<a href=\"u\">a</a><a href=\"v\">b</a>", "[a|u][b|v]"},
        {"broken <a href=\"u\">a", "[broken <a href=\"u\">a|]"},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& piece : SuperMessage::splitLinks(c.content))
            joined += "[" + piece.text + "|" + piece.link + "]";
        EXPECT_EQ(c.pieces, joined) << c.content;
    }
}

// The desktop's opener, replaced by a script that records its arguments and exits as told.
class ShellOpenTest : public ::testing::Test {
protected:
    // The temporary folder goes first in PATH, so its xdg-open is found before a real one; the old
    // value is kept for TearDown, since the environment belongs to the whole test process.
    void SetUp() override {
        m_folder = DWTest::makeTempDir("opener");
        m_path = std::getenv("PATH");
        setenv("PATH", (m_folder + ":" + m_path).c_str(), 1);
    }
    void TearDown() override { setenv("PATH", m_path.c_str(), 1); }
    // Writes a script that appends each argument on a line of its own and then exits with
    // exitCode. The quoted "$@" keeps "a b.pdf" one argument, so a target split at its space would
    // show as two lines.
    void opener(int exitCode) {
        DWTest::writeFile(m_folder + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" +
                                                      m_folder + "/opened\"\nexit " +
                                                      std::to_string(exitCode) + "\n");
        ::chmod((m_folder + "/xdg-open").c_str(), 0755);
        // Drops the record of the previous case, as the script only appends.
        std::filesystem::remove(m_folder + "/opened");
    }
    std::string opened() const { return DWTest::readFile(m_folder + "/opened"); }

    std::string m_folder, m_path;
};

// Exit statuses 3 and 2 become the names UIShellOpen gives them, shown in one box, and the answer
// stays empty. The last three targets are given exit status 0, so an opener that did run would
// answer OK and leave a record; with both empty, it never started.
TEST_F(ShellOpenTest, OpenWithTheDesktop) {
    struct Case {
        std::string target;
        int exitCode;
        std::string answer, opened, box;
    } cases[] = {
        {"/home/u/Downloads/a b.pdf", 0, "OK", "/home/u/Downloads/a b.pdf\n", ""},
        {"https://h/resume?x=1", 0, "OK", "https://h/resume?x=1\n", ""},
        {"/home/u/x.unknown", 3, "", "/home/u/x.unknown\n",
         "Launching File Failed: SE_ERR_NOASSOC"},
        {"/home/u/gone", 2, "", "/home/u/gone\n", "Launching File Failed: ERROR_FILE_NOT_FOUND"},
        {"javascript:alert(1)", 0, "", "", ""},
        {"file:///etc/passwd", 0, "", "", ""},
        {"--help", 0, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        opener(c.exitCode);
        UIScriptedDesktop desktop;
        UIPromptRun run(desktop, c.target);
        EXPECT_EQ(c.answer, promptShellOpen(run));
        EXPECT_EQ(c.opened, opened());
        if (c.box.empty()) {
            EXPECT_TRUE(desktop.shown.empty());
        } else {
            ASSERT_EQ(1u, desktop.shown.size());
            EXPECT_EQ(c.box, desktop.shown[0].text);
            EXPECT_EQ("Launching File Failed", desktop.shown[0].caption);
        }
    }
    // A link of the uploads question opens only web pages, and the dialog stays.
    opener(0);
    RecordingWindow window;
    EXPECT_EQ(0, hyperlinkCallback(window, SuperMessage::S_HYPERLINK_CLICKED, 0, "file:///x"));
    EXPECT_EQ(0, hyperlinkCallback(window, SuperMessage::S_HYPERLINK_CLICKED, 0, "http://h/p"));
    EXPECT_EQ("http://h/p\n", opened());
}

}  // namespace
