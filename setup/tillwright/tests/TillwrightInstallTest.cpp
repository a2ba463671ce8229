// tillwright install of the build's payload (the agent under a name of its own) into a fresh
// data folder: the files and the manifest, the agent running as daemon and client, the install
// log; then a second installation over the running one.
// skyloom-test: own-pid-namespace
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "DWRegistry.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;

class TillwrightInstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        home = DWTest::makeTempDir("install");
        folder = home + "/Zorvan";
        payload = home + "/payload";
        fs::create_directories(payload + "/Languages");
        agent = DWTest::copyProgram(SKYLOOM_AGENT_PATH, "skyloom_tw");
        agentName = fs::path(agent).filename().string();
        // Moved, not copied: the program is large.
        fs::rename(agent, payload + "/" + agentName);
        fs::copy_file(SKYLOOM_LOGFERRY_PATH, payload + "/logferry");
        DWTest::writeFile(payload + "/Languages/deu.xrc", "<resource/>\n");
        DWTest::writeFile(payload + "/dashmere", "#!/bin/sh\n");
        DWTest::writeFile(payload + "/LICENSE.txt", "licence\n");
        DWTest::writeFile(payload + "/Dashmere_Installer", "#!/bin/sh\nexit 0\n");
        for (const char* name : {"dashmere", "Dashmere_Installer"})
            chmod((payload + "/" + name).c_str(), 0755);
        installed = folder + "/" + agentName;
    }
    void TearDown() override {
        if (!folder.empty()) run({installed, "--stop"});
        // Whatever is left of the copy (the client is no child of ours).
        for (pid_t pid : DWTest::processesOf(installed)) kill(pid, SIGKILL);
    }
    std::string run(const std::vector<std::string>& words, int* status = nullptr) {
        std::vector<std::string> argv = {"/usr/bin/env", "XDG_DATA_HOME=" + home};
        argv.insert(argv.end(), words.begin(), words.end());
        return DWTest::runAndCapture(argv, status);
    }
    int install(std::string& output) {
        int status = -1;
        output = run({SKYLOOM_TILLWRIGHT_PATH, "install", payload, "--agent", agentName}, &status);
        return status;
    }
    size_t processes() const { return DWTest::processesOf(installed).size(); }

    std::string home, folder, payload, agent, agentName, installed;
};

TEST_F(TillwrightInstallTest, InstallAndInstallAgain) {
    std::string output;
    ASSERT_EQ(0, install(output)) << output;
    EXPECT_NE(std::string::npos, output.find("Installed. (0)")) << output;
    EXPECT_EQ(2u, processes());
    const std::string pong =
        run({"curl", "-s", "http://127.0.0.1:9421/api?function=ping&apiversion=capi_1.8.8&cid=0"});
    EXPECT_NE(std::string::npos, pong.find("pong")) << pong;

    const std::string manifest = DWTest::readFile(folder + "/install_manifest.txt");
    for (const std::string& path :
         {installed, folder + "/logferry", folder + "/LICENSE.txt", folder + "/Languages/",
          folder + "/Languages/deu.xrc", folder + "/dashmere", folder + "/Dashmere_Installer",
          folder + "/CplTasks.xml", home + "/applications/zorvan-dashmere.desktop"})
        EXPECT_NE(std::string::npos, manifest.find(path + "\n")) << path << "\n" << manifest;
    for (const std::string& path :
         {installed, folder + "/LICENSE.txt", folder + "/Languages/deu.xrc", folder + "/dashmere",
          folder + "/CplTasks.xml", home + "/applications/zorvan-dashmere.desktop"})
        EXPECT_TRUE(fs::exists(path)) << path;
    // Run once, then deleted: the control panel's installer and the log uploader.
    EXPECT_FALSE(fs::exists(folder + "/Dashmere_Installer"));
    EXPECT_FALSE(fs::exists(folder + "/logferry"));
    EXPECT_FALSE(fs::exists(folder + "/newinstall.txt"));
    EXPECT_EQ(0755u, static_cast<unsigned>(fs::status(installed).permissions()) & 0777);

    const std::string log = DWTest::readFile(folder + "/installer.txt");
    for (const char* line :
         {"Vwin_installer_7c667e9_1.8.9.2:",
          "Don't see client registry entry, assuming new installation",
          "Successfully registered the control panel", "Successfully started the client.",
          "Successfully installed the client", "Started install log file uploader"})
        EXPECT_NE(std::string::npos, log.find(line)) << line << "\n" << log;

    // The build's version and id, for the control panel's About (its reader takes CR LF lines).
    EXPECT_EQ("VersionForUserDisplay=1.8.9.2\r\nClientBinId=7c667e9\r\n",
              DWTest::readFile(folder + "/client.ini"));
    EXPECT_NE(std::string::npos, manifest.find(folder + "/client.ini\n")) << manifest;

    // The user's files survive a second installation over the running agent, which itself
    // rewrites its state file (that keeps the installation's GUID) and takes what
    // accepteula.txt holds (the file is backed up and restored all the same).
    DWTest::writeFile(folder + "/accepteula.txt", "");
    if (!fs::exists(folder + "/user.dat")) DWTest::writeFile(folder + "/user.dat", "user\n");
    const char* const userFiles[] = {"user.dat", "guid.ini"};
    std::map<std::string, std::string> before;
    for (const char* name : userFiles) before[name] = DWTest::readFile(folder + "/" + name);
    const auto guidOfState = [&] {
        const std::string state = DWTest::readFile(folder + "/tov_state.json");
        const size_t at = state.find("\"guid\":\"");
        return at == std::string::npos ? std::string() : state.substr(at + 8, 32);
    };
    const std::string guid = guidOfState();
    EXPECT_EQ(32u, guid.size());
    DWTest::writeFile(payload + "/client.ini", "ClientBinId=abc");
    ASSERT_EQ(0, install(output)) << output;
    const std::string again = DWTest::readFile(folder + "/installer.txt").substr(log.size());
    const std::string eula = folder + "/accepteula.txt";
    for (const std::string& line : std::vector<std::string>{
             "Found client registry entry, NOT a new installation", "Looks like our client running",
             "Backing up existing '" + eula + "' to '" + eula + ".bak'.",
             "Restoring '" + eula + ".bak'", "Successfully installed the client"})
        EXPECT_NE(std::string::npos, again.find(line)) << line << "\n" << again;
    for (const char* name : userFiles)
        EXPECT_EQ(before[name], DWTest::readFile(folder + "/" + name)) << name;
    EXPECT_EQ(guid, guidOfState());
    // What a configuration host gave stays; only the missing value is added.
    EXPECT_EQ("ClientBinId=abc\r\nVersionForUserDisplay=1.8.9.2\r\n",
              DWTest::readFile(folder + "/client.ini"));
    EXPECT_EQ("<resource/>\n", DWTest::readFile(folder + "/Languages/deu.xrc"));
    EXPECT_EQ(2u, processes());
}

}  // namespace
