// Resume links on a desktop folder of the test's own (HOME points at it), checked by the
// desktop's own validator.
#include <gtest/gtest.h>

#include <filesystem>

#include "DWData.h"
#include "DWDesktopEntry.h"
#include "TestSupport.h"
#include "UIPromptRun.h"
#include "UIResumeLinks.h"
#include "UIScriptedDesktop.h"

namespace {

// SetUp gives each test its own empty home and desktop folder, so links left by one test can't
// change the file checks of the next.
class UIResumeLinksTest : public ::testing::Test {
protected:
    void SetUp() override {
        home = DWTest::makeTempDir("home");
        setenv("HOME", home.c_str(), 1);
        // A user-dirs.dirs file found through this variable can move the desktop, as the
        // UserDirectories test shows. Links would then miss the folder checked here.
        unsetenv("XDG_CONFIG_HOME");
        desktop = home + "/Desktop";
        std::filesystem::create_directories(desktop);
    }
    std::string link(const std::string& name) const {
        return desktop + "/Resume Download - " + name + ".desktop";
    }
    std::string home, desktop;
};

TEST_F(UIResumeLinksTest, WhatIsCreated) {
    // Names need three characters: "ab" is refused and "abc" accepted. A slash, ".." or a line
    // break refuses the name. For URLs, "htt", the ftp scheme, a space and a line break are
    // refused; the last would otherwise add an Exec line of its own to the entry.
    struct Case {
        std::string name, url;
        bool created;
    } cases[] = {
        {"ab", "http://h/x.bin", false},
        {"abc", "http://h/x.bin", true},
        {"a/b", "http://h/x.bin", false},
        {"../../x", "http://h/x.bin", false},
        {"..", "http://h/x.bin", false},
        {"a\nb", "http://h/x.bin", false},
        {"My Film (1).mkv", "https://h/a%20b?x=1&y=$HOME", true},
        {"abc", "htt", false},
        {"abc", "ftp://h/x.bin", false},
        {"abc", "http://h/a b", false},
        {"abc", "http://h/a\r\nExec=x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + c.url);
        std::filesystem::remove_all(desktop);
        std::filesystem::create_directories(desktop);
        EXPECT_EQ(c.created, createResumeLink(c.name, c.url));
        size_t files = 0;
        // Walks the whole home, not just the desktop, so a link written elsewhere below it is
        // counted too.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(home))
            files += entry.is_regular_file();
        EXPECT_EQ(c.created ? 1u : 0u, files);
        if (!c.created) continue;
        // Starts at a failing value, so a status that is never set can't pass for success.
        int status = -1;
        const std::string report =
            DWTest::runAndCapture({"desktop-file-validate", link(c.name)}, &status);
        EXPECT_EQ(0, status) << report;
        const std::string text = DWTest::readFile(link(c.name));
        // The expected line comes from the library's own Exec builder, so this checks which target
        // and arguments are passed. The quoting itself is checked in the Escapes test.
        EXPECT_NE(std::string::npos,
                  text.find("Exec=" + DWDesktopEntryExec(resumeLinkTarget(), {"l", c.url})));
    }
}

TEST_F(UIResumeLinksTest, DeleteRemovesBothForms) {
    ASSERT_TRUE(createResumeLink("Film.bin", "http://h/film.bin"));
    // The second form of the file name, without the dash that link() puts in. One delete of
    // Film.bin must remove both files.
    DWTest::writeFile(desktop + "/Resume Download Film.bin.desktop", "[Desktop Entry]\n");
    ASSERT_TRUE(createResumeLink("a,b", "http://h/ab"));
    UIScriptedDesktop screen;
    UIPromptRun run(screen, "deleteResumeLink");
    DWData message("DELETERESUMELINKS");
    // "a,b" shows that a comma inside a name doesn't split it in the list. "gone.bin" has no link
    // and "x" is too short, yet the prompt must still return an empty text.
    message.setHeaderList("resumeFileNames", {"Film.bin", "a,b", "gone.bin", "x"});
    ASSERT_TRUE(run.request.parse(message.serialize()));
    EXPECT_EQ("", promptDeleteResumeLinks(run));
    EXPECT_TRUE(std::filesystem::is_empty(desktop));
    EXPECT_FALSE(deleteResumeLink("gone.bin"));
    EXPECT_FALSE(deleteResumeLink("../x"));
}

TEST_F(UIResumeLinksTest, CreateFromTheRequest) {
    UIScriptedDesktop screen;
    UIPromptRun run(screen, "createResumeLink");
    // The result of parse isn't looked at here; a request that failed to parse would show up as a
    // missing link below.
    run.request.parse(
        "CREATERESUMELINK\r\nresumefilename:Film.bin\r\nresumeurl:http://h/f\r\n\r\n");
    EXPECT_EQ("", promptCreateResumeLink(run));
    EXPECT_TRUE(std::filesystem::exists(link("Film.bin")));
}

TEST(DWDesktopEntryTest, Escapes) {
    EXPECT_EQ("a\\\\b\\nc\\td\\re f", DWDesktopEntryEscapeString("a\\b\nc\td\re f"));
    // Two steps add up here. Quoting puts a backslash before a quote, dollar, backquote or
    // backslash, then string escaping doubles each backslash. So a quote gets two backslashes in
    // front, and a single backslash becomes four. A percent sign is doubled so it isn't read as a
    // field code.
    struct Case {
        std::string argument, exec;
    } cases[] = {
        {"plain", "\"/p/x y\" \"plain\""},
        {"100%", "\"/p/x y\" \"100%%\""},
        {"a\"b", "\"/p/x y\" \"a\\\\\"b\""},
        {"$HOME`id`", "\"/p/x y\" \"\\\\$HOME\\\\`id\\\\`\""},
        {"back\\slash", "\"/p/x y\" \"back\\\\\\\\slash\""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.exec, DWDesktopEntryExec("/p/x y", {c.argument}));
}

TEST(DWDesktopEntryTest, UserDirectories) {
    const std::string home = DWTest::makeTempDir("dirs");
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/conf").c_str(), 1);
    EXPECT_EQ(home + "/Desktop", DWGetMyDesktopPath());
    EXPECT_EQ(home, DWGetUserDirectory("DOCUMENTS"));
    // Created only now, because the two checks above need the state without a configuration: the
    // desktop falls back to HOME/Desktop, another directory to HOME itself.
    std::filesystem::create_directories(home + "/conf");
    // Covers $HOME being expanded, a trailing slash being dropped, and a relative path being
    // ignored in favour of HOME.
    DWTest::writeFile(home + "/conf/user-dirs.dirs",
                      "# comment\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                      "XDG_DOCUMENTS_DIR=\"/data/Dokumente/\"\nXDG_MUSIC_DIR=\"relative\"\n");
    EXPECT_EQ(home + "/Schreibtisch", DWGetMyDesktopPath());
    EXPECT_EQ("/data/Dokumente", DWGetUserDirectory("DOCUMENTS"));
    EXPECT_EQ(home, DWGetUserDirectory("MUSIC"));
    // The environment belongs to the whole process, so the variable must not stay set for tests
    // that run later.
    unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
