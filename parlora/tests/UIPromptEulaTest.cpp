// The licence prompt over a scripted desktop: the document of each language, and what each
// choice writes to the install folder and answers.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "DWJson.h"
#include "DWLocalizedStrings.h"
#include "TestSupport.h"
#include "UIPromptEula.h"
#include "UIScriptedDesktop.h"
#include "zv_internal.h"

namespace {

// Codes are matched exactly, and a code without a document of its own gets the English one: "JPN"
// and "ell" both end at EULA_FILE_ENU, id 110.
TEST(UIPromptEulaTest, DocumentOfTheLanguage) {
    struct Case {
        std::string code, type;
        int id;
    } cases[] = {
        {"jpn", "EULA_FILE_JPN", 115}, {"csy", "EULA_FILE_CSY", 107}, {"trk", "EULA_FILE_TRK", 126},
        {"enu", "EULA_FILE_ENU", 110}, {"JPN", "EULA_FILE_ENU", 110}, {"ell", "EULA_FILE_ENU", 110},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(c.type, UIPromptEulaDlg::documentFor(c.code).type);
        EXPECT_EQ(c.id, UIPromptEulaDlg::documentFor(c.code).id);
    }
    // The user's language is chosen once per process: each locale in a child of its own.
    for (const auto& [locale, id] : {std::pair<std::string, int>{"ja_JP.UTF-8", 115},
                                     {"el_GR.UTF-8", 110},
                                     {"de_DE.UTF-8", 113}}) {
        SCOPED_TRACE(locale);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // These three take precedence over LANG, so one set in the tester's environment would
            // override the locale under test.
            for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) unsetenv(name);
            setenv("LANG", locale.c_str(), 1);
            const UIPromptEulaDlg dialog("/install");
            const std::string path = std::string("/install/") + dialog.document().type + ".html";
            // The child reports only through its exit status; _exit leaves without running the
            // parent's exit handlers or the tests that follow.
            _exit(dialog.document().id == id && dialog.documentPath() == path ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        // A child killed by a signal fails too, not just one that saw the wrong document.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

// A fresh dialog has OK disabled; one chosen option enables it, and clearing both disables it
// again.
TEST(UIPromptEulaTest, OkNeedsAChoice) {
    UIPromptEulaDlg dialog("/install");
    EXPECT_FALSE(dialog.okEnabled());
    dialog.updateOkButton(false, true);
    EXPECT_TRUE(dialog.okEnabled());
    dialog.updateOkButton(false, false);
    EXPECT_FALSE(dialog.okEnabled());
    EXPECT_EQ("Zorvan Skyloom Extended License Agreement", dialog.caption());
    EXPECT_EQ("Accept Uploads", dialog.acceptText());
    EXPECT_EQ("Decline Uploads", dialog.declineText());
    EXPECT_NE(std::string::npos, dialog.message().find("other users.\n\nTo use"));
}

// Only OK together with accept writes anything: the marker line to accepteula.txt, then 0 for
// UploadsPausedUntil. Cancel wins over a set accept, and a dialog that failed answers success
// false.
TEST(UIPromptEulaTest, ChoicesAndWhatTheyWrite) {
    std::string folder;
    ASSERT_TRUE(_zv_installPath(folder));
    std::filesystem::create_directories(folder);
    const std::string eula = folder + "/accepteula.txt";
    const std::string user = folder + "/user.dat";
    // Two UploadsPausedUntil lines with different line ends: accepting has to leave a single one
    // with the value 0, while the other outcomes must keep the text byte for byte.
    const std::string before =
        "peeruploadratio=3\r\nUploadsPausedUntil=-1\r\nUploadsPausedUntil=5\n";
    struct Case {
        int result;
        bool accept, eulaWritable;
        std::string answer, eulaFile, userFile;
    } cases[] = {
        {UIDesktop::S_ID_OK, true, true, R"({"success":true,"accepted":true,"message":"Success"})",
         "78333_ZorvanPromptEULA20110214\r\n", "peeruploadratio=3\r\nUploadsPausedUntil=0\r\n"},
        {UIDesktop::S_ID_OK, false, true,
         R"({"success":true,"accepted":false,"message":"Success"})", "", before},
        {UIDesktop::S_ID_CANCEL, true, true,
         R"({"success":true,"accepted":false,"message":"Success"})", "", before},
        {-1, true, true,
         R"({"success":false,"accepted":false,"message":"Internal error opening prompt dialog"})",
         "", before},
        // The acceptance could not be recorded: uploads stay as they were.
        {UIDesktop::S_ID_OK, true, false,
         R"({"success":false,"accepted":true,"message":"Disk I/O Failure"})", "", before},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        // remove_all copes with both leftovers, a file or the folder made for the unwritable case.
        std::filesystem::remove_all(eula);
        // A folder in the file's place makes the write fail, even for root, whom file permissions
        // would not stop.
        if (!c.eulaWritable) std::filesystem::create_directories(eula);
        DWTest::writeFile(user, before);
        UIScriptedDesktop desktop;
        desktop.licenceResult = c.result;
        desktop.licenceAccept = c.accept;
        const std::string answer = promptEULA(desktop, folder);
        std::unique_ptr<DWJsonData> wanted(DWJsonData::parse(c.answer, nullptr));
        std::unique_ptr<DWJsonData> got(DWJsonData::parse(answer, nullptr));
        ASSERT_TRUE(wanted && got) << answer;
        EXPECT_TRUE(wanted->equals(got.get())) << answer;
        if (c.eulaWritable) {
            EXPECT_EQ(c.eulaFile, DWTest::readFile(eula));
        }
        EXPECT_EQ(c.userFile, DWTest::readFile(user));
        ASSERT_EQ(1u, desktop.shown.size());
        // Expects the English document, so the language of the test process itself must not have
        // another one.
        EXPECT_EQ(folder + "/EULA_FILE_ENU.html", desktop.shown[0].extra);
    }
    // The last case leaves the folder behind, which would block the next writer of accepteula.txt.
    std::filesystem::remove_all(eula);
}

}  // namespace
