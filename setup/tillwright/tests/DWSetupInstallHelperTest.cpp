// The control panel's registration into a data folder of the test's own: the earlier items
// moved aside, the installer run, the registry values, CplTasks.xml (checked by xmllint) and the
// desktop entry (checked by desktop-file-validate).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "DWRegistry.h"
#include "DWSetupInstallHelper.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;

// Both keys are spelled out here rather than taken from the helper, so a changed class id or path
// in the code makes the tests fail.
const std::string S_CLASS_KEY = "Software\\Classes\\CLSID\\{305CA226-D286-468e-B848-2B2E8E697B74}";
const std::string S_ITEM_KEY =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Dashmere\\NameSpace\\{305CA226-"
    "D286-468e-B848-2B2E8E697B74}";

// getRegistryKey returns a reference to a shared status object, so success is told by its address.
// "(missing)" keeps an absent value apart from one that is present but empty.
std::string value(const std::string& key, const std::string& name) {
    std::string text;
    if (&DWRegistry::getRegistryKey(HKEY_CURRENT_USER, key, name, text, true) !=
        &DWRegistry::SUCCESS)
        return "(missing)";
    return text;
}

// The task file as XML, the desktop entry as the desktop's tools read it.
void expectValid(const std::string& tasks, const std::string& entry) {
    // GTEST_SKIP leaves just this function: the test is reported as skipped, but the checks made
    // before the call have run and the caller's next lines still do.
    if (!DWTest::haveProgram("xmllint") || !DWTest::haveProgram("desktop-file-validate"))
        GTEST_SKIP() << "xmllint and desktop-file-validate are needed";
    // Starts at -1 so that a run that never sets the status can't pass for a clean exit.
    int status = -1;
    const std::string lint = DWTest::runAndCapture({"xmllint", "--noout", tasks}, &status);
    EXPECT_EQ(0, status) << lint;
    const std::string check = DWTest::runAndCapture({"desktop-file-validate", entry}, &status);
    EXPECT_EQ(0, status) << check << DWTest::readFile(entry);
}

// Points XDG_DATA_HOME at a fresh temporary folder, from which the helper derives both the install
// folder and the place of the desktop entry; no test touches the user's own data.
class DWSetupInstallHelperTest : public ::testing::Test {
protected:
    void SetUp() override {
        DWTestLog::captureAll();
        useDataHome(DWTest::makeTempDir("cpl"));
    }
    void TearDown() override { setenv("XDG_DATA_HOME", saved.c_str(), 1); }
    // May be called again after SetUp, as OddPathsStayValid does, to move the whole installation
    // under another path; folder, installer and the environment variable then change together.
    void useDataHome(const std::string& home) {
        dataHome = home;
        folder = home + "/Zorvan";
        fs::create_directories(folder);
        installer = folder + "/Dashmere_Installer";
        // The stand-in installer notes that it ran, in the folder it was started in.
        DWTest::writeFile(installer, "#!/bin/sh\necho ran >> installer-ran.txt\n");
        // Without the execute bit the script could not be launched and run() would return false.
        chmod(installer.c_str(), 0755);
        setenv("XDG_DATA_HOME", home.c_str(), 1);
    }
    // An empty mode is logged as a 32 bit system or 64 bit Win7; any test that needs the other
    // branch passes "Win7".
    bool run(const std::string& mode = "") {
        return DWSetupInstallHelper::runDashmereInstaller(installer, "dashmere", mode);
    }
    // Initialized when the fixture is constructed, before SetUp changes the variable, so TearDown
    // puts back the value the test program was started with.
    const std::string saved = std::getenv("XDG_DATA_HOME");
    std::string dataHome, folder, installer;
};

TEST_F(DWSetupInstallHelperTest, FirstRegistrationWritesEverything) {
    // A leftover Dashmere.old without control panel files beside it: a new install has nothing to
    // move aside and must leave this folder and its file alone.
    fs::create_directories(folder + "/Dashmere.old");
    DWTest::writeFile(folder + "/Dashmere.old/left.txt", "x");
    ASSERT_TRUE(run());
    EXPECT_TRUE(DWTestLog::loggedText("Don't see control panel files, assuming new install"));
    // The script appends a line per run in its working directory, so this shows that it ran once
    // and was started in the install folder.
    EXPECT_EQ("ran\n", DWTest::readFile(folder + "/installer-ran.txt"));
    EXPECT_EQ("x", DWTest::readFile(folder + "/Dashmere.old/left.txt"));
    EXPECT_TRUE(DWTestLog::loggedText("This is either a 32 bit system or 64 bit Win7."));

    const std::string program = folder + "/dashmere";
    // An empty name stands for the key's default value. The paths are expected inside double
    // quotes, which keeps a folder with spaces in one piece.
    struct Expected {
        std::string key, name, data;
    } values[] = {
        {S_ITEM_KEY, "", "Zorvan Skyloom Interface"},
        {S_CLASS_KEY, "", "Zorvan Skyloom Interface"},
        {S_CLASS_KEY, "InfoTip", "Configure your Zorvan Skyloom Interface settings."},
        {S_CLASS_KEY, "LocalizedString", "Zorvan Skyloom Interface Control Panel"},
        {S_CLASS_KEY, "System.ApplicationName", "Zorvan.Skyloom"},
        {S_CLASS_KEY, "System.Dashmere.Category", "3"},
        {S_CLASS_KEY, "System.Software.TasksFileUrl", "\"" + folder + "/CplTasks.xml\""},
        {S_CLASS_KEY + "\\DefaultIcon", "", "\"" + program + "\""},
        {S_CLASS_KEY + "\\Shell\\Open\\Command", "", "\"" + program + "\""},
    };
    for (const Expected& v : values) EXPECT_EQ(v.data, value(v.key, v.name)) << v.key << v.name;

    const std::string tasks = folder + "/CplTasks.xml";
    // Compared as a whole text, spaces included, because a later run compares the file's contents
    // to decide whether to rewrite it.
    EXPECT_EQ(
        "<?xml version=\"1.0\" ?>\n"
        "  <applications xmlns=\"http://schemas.microsoft.com/windows/cpltasks/v1\" "
        "xmlns:sh=\"http://schemas.microsoft.com/windows/tasks/v1\">\n"
        "  <application id=\"{305CA226-D286-468e-B848-2B2E8E697B74}\">\n"
        "    <sh:task id=\"{AF48EEE8-22D8-47F2-B288-E6253CAC3187}\">\n"
        "      <sh:name>Manage Zorvan Skyloom Interface</sh:name>\n"
        "      <sh:keywords>zorvan</sh:keywords>\n"
        "      <sh:command>\"" +
            program +
            "\"</sh:command>\n"
            "    </sh:task>\n"
            "    <category id=\"3\">\n"
            "      <sh:task idref=\"{AF48EEE8-22D8-47F2-B288-E6253CAC3187}\"/>\n"
            "    </category>\n"
            "  </application>\n"
            "</applications>\n",
        DWTest::readFile(tasks));
    // The entry lies beside the install folder, not in it, which is why the uninstaller needs it
    // listed in the manifest.
    const std::string entry = dataHome + "/applications/zorvan-dashmere.desktop";
    EXPECT_EQ(
        "[Desktop Entry]\nType=Application\nName=Zorvan Skyloom Interface Control Panel\n"
        "Comment=Configure your Zorvan Skyloom Interface settings.\nExec=\"" +
            program + "\"\n",
        DWTest::readFile(entry));
    expectValid(tasks, entry);
}

// Texts that are not XML or desktop-entry safe as they stand: the install folder's path.
TEST_F(DWSetupInstallHelperTest, OddPathsStayValid) {
    // (A double quote could not be quoted on the installer's command line: refused.)
    useDataHome(DWTest::makeTempDir("odd") + "/a&b <c> 'd $e %f\\g");
    ASSERT_TRUE(run());
    const std::string tasks = folder + "/CplTasks.xml";
    // &, <, > and ' become entities, while $, % and the backslash mean nothing to XML and stay as
    // they are.
    EXPECT_NE(std::string::npos,
              DWTest::readFile(tasks).find("a&amp;b &lt;c&gt; &apos;d $e %f\\g/Zorvan/dashmere"));
    const std::string entry = dataHome + "/applications/zorvan-dashmere.desktop";
    // Exec is escaped twice, once for the quoted argument and once for the entry's string value. $
    // becomes \$ and then \\$, one backslash becomes two and then four, and % is doubled because a
    // single one starts a field code.
    EXPECT_NE(std::string::npos,
              DWTest::readFile(entry).find("a&b <c> 'd \\\\$e %%f\\\\\\\\g/Zorvan/dashmere\"\n"))
        << DWTest::readFile(entry);
    expectValid(tasks, entry);
    // Covers the double quote as well, which the path above could not contain.
    EXPECT_EQ("&amp;&lt;&gt;&quot;&apos;x", DWSetupInstallHelper::xmlEscape("&<>\"'x"));
}

TEST_F(DWSetupInstallHelperTest, EarlierItemsAreMovedAsideAndTheTaskFileCompared) {
    // The first run leaves a valid CplTasks.xml; with the program and a filled Languages added,
    // the folder looks like an earlier installation to the second run.
    ASSERT_TRUE(run());
    const std::string tasks = folder + "/CplTasks.xml";
    const std::string built = DWTest::readFile(tasks);
    DWTest::writeFile(folder + "/dashmere", "program");
    fs::create_directories(folder + "/Languages/sub");
    DWTest::writeFile(folder + "/Languages/deu.xrc", "x");
    // Drops the first run's lines, so that the checks below can be met only by what the second run
    // logs.
    DWTestLog::clearCaptured();

    ASSERT_TRUE(run("Win7"));
    EXPECT_TRUE(DWTestLog::loggedText("OS Type: Win7"));
    // The path is the same in both runs, so the text built is the same too and the file is left as
    // it is.
    EXPECT_TRUE(
        DWTestLog::loggedText("Existing " + tasks + ", contents verified, skipping update."));
    EXPECT_FALSE(DWTestLog::loggedText("contents differ"));
    // The program is still in place with its contents, whereas Languages ends up as an empty
    // folder: deu.xrc and sub went to Dashmere.old, which is gone by the end of the run.
    EXPECT_EQ("program", DWTest::readFile(folder + "/dashmere"));
    EXPECT_TRUE(fs::is_directory(folder + "/Languages"));
    EXPECT_TRUE(fs::is_empty(folder + "/Languages"));
    EXPECT_FALSE(fs::exists(folder + "/Dashmere.old"));
    EXPECT_TRUE(DWTestLog::loggedText("moving '" + folder + "/Languages' to '" + folder +
                                      "/Dashmere.old/Languages'"));
    EXPECT_EQ("ran\nran\n", DWTest::readFile(folder + "/installer-ran.txt"));

    // Other text is replaced.
    DWTest::writeFile(tasks, "old");
    // The differing text is quoted in the log before the file is rewritten to exactly what the
    // first run built.
    ASSERT_TRUE(run());
    EXPECT_TRUE(
        DWTestLog::loggedText("Existing " + tasks + ", contents differ: old, will try to update"));
    EXPECT_EQ(built, DWTest::readFile(tasks));
}

TEST_F(DWSetupInstallHelperTest, OnlyTheInstallerIsRun) {
    // The name has to match at the very end of the path and in the same case; another case, an
    // extension, a trailing slash and a shorter name are each refused.
    for (const std::string& path :
         {folder + "/dashmere_installer", folder + "/Dashmere_Installer.exe",
          folder + "/Dashmere_Installer/", std::string("Dashmere")}) {
        EXPECT_FALSE(DWSetupInstallHelper::runDashmereInstaller(path, "dashmere", "")) << path;
        // None of these files exists, so false alone could also mean a failed launch; the logged
        // line shows that the name was the reason.
        EXPECT_TRUE(DWTestLog::loggedText("Control panel installer '" + path +
                                          "' doesn't end with 'Dashmere_Installer'"));
    }
    // Now the name is right but the file is gone: the name check passes and the launch is what
    // fails.
    fs::remove(installer);
    EXPECT_FALSE(run());
    EXPECT_TRUE(
        DWTestLog::loggedText("Couldn't launch '" + installer + "' control panel not installed."));
    EXPECT_FALSE(fs::exists(folder + "/installer-ran.txt"));
}

}  // namespace

namespace {

// The setup copy of the uninstall: the manifest's entries outside the install folder go, last
// first; what the manifest does not list, a folder that still holds something, a folder listed
// as a file and what a link points to stay; unusable lines are left out.
TEST_F(DWSetupInstallHelperTest, UninstallRemovesTheManifestsEntriesOutside) {
    // The folder that also receives the desktop entry; it lies outside the install folder, so
    // uninstall has to go through the manifest to clear it.
    const std::string outside = dataHome + "/applications";
    const std::string other = DWTest::makeTempDir("other");
    fs::create_directories(outside + "/kept");
    fs::create_directories(outside + "/empty");
    fs::create_directories(outside + "/folder");
    for (const std::string& file :
         {outside + "/entry.desktop", outside + "/kept/mine.desktop", outside + "/unlisted",
          other + "/target", folder + "/inside.txt"})
        DWTest::writeFile(file, "x\n");
    // One link is listed as a file and is removed without its target; the other is listed as a
    // folder but is a link, so it stays, and so does the folder it leads to.
    fs::create_symlink(other + "/target", outside + "/link");
    fs::create_symlink(other, outside + "/linkedFolder");
    // Parents stand before their contents, as the installer lists them. The last four lines are
    // unusable: a relative path, two with dot segments and an empty one.
    const std::string manifest[] = {
        folder + "/inside.txt",  outside + "/",
        outside + "/kept/",      outside + "/empty/",
        outside + "/folder",     outside + "/entry.desktop",
        outside + "/link",       outside + "/linkedFolder/",
        "relative/path",         outside + "/../" + fs::path(other).filename().string() + "/target",
        outside + "/./unlisted", ""};
    std::string text;
    for (const std::string& line : manifest) text += line + "\n";
    DWTest::writeFile(folder + "/" + DWSetupInstallHelper::S_MANIFEST, text);
    // The order of the file is kept. inside.txt is missing because it lies in the install folder,
    // and "/./unlisted" is dropped although it names a real file.
    EXPECT_EQ((std::vector<std::string>{outside + "/", outside + "/kept/", outside + "/empty/",
                                        outside + "/folder", outside + "/entry.desktop",
                                        outside + "/link", outside + "/linkedFolder/"}),
              DWSetupInstallHelper::outsideManifestEntries(folder));

    // The manifest lies in the folder that is deleted as well, so its entries have to be read
    // before that folder goes.
    EXPECT_TRUE(DWSetupInstallHelper::uninstall(false));
    EXPECT_FALSE(fs::exists(folder));
    // symlink_status checks the link itself; plain exists would follow it to the target, which is
    // still there.
    for (const std::string& gone :
         {outside + "/empty", outside + "/entry.desktop", outside + "/link"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
    // mine.desktop keeps its folder and the applications folder from being removed, since neither
    // is empty when its turn comes. "folder" is empty but was listed without a slash, so it isn't
    // taken for a folder to remove.
    for (const std::string& kept :
         {outside + "/kept/mine.desktop", outside + "/folder", outside + "/unlisted",
          outside + "/linkedFolder", other + "/target"})
        EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
}

}  // namespace
