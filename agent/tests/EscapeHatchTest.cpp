// skyloom-test: own-pid-namespace

#include "EscapeHatch.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/regex.hpp>

#include "AgentFixture.h"
#include "CLIConfig.h"
#include "DWFile.h"
#include "DWStrUtils.h"
#include "DW_Win32.h"
#include "TestSupport.h"

namespace {

using AgentTest::agentPath;

std::string systemName() {
    struct utsname names;
    return uname(&names) == 0 ? names.sysname : "";
}

TEST(EscapeHatchTest, BuiltInIdentity) {
    auto* hatch = dynamic_cast<Cli::EscapeHatch*>(&CliLib::EscapeHatch::getInstance());
    ASSERT_NE(nullptr, hatch);
    EXPECT_EQ("7c667e9", hatch->getBinId());
    EXPECT_EQ("1.8.9.2", hatch->getComponentVersion());
    EXPECT_EQ("", hatch->getVersionTag());
    EXPECT_EQ(&hatch->getVersionTag(), &hatch->getVersionTag());
    EXPECT_EQ("skyloom_agent", hatch->getClientPath(false));
    EXPECT_EQ(DWGetDataFolder(), hatch->getClientPath(true));
    EXPECT_FALSE(hatch->launchInUserSession());
    CLIConfig config("ConfigurationHostName=localhost:8443\n", false);
    std::string url, key = "stale";
    hatch->getConfigUrl(config, url, key);
    EXPECT_EQ("https://localhost:8443/conf/client_single_user_conf.html", url);
    EXPECT_EQ("", key);

    struct {
        const char* role;
        const char* path;
    } cases[] = {
        {"", "Logs/debug.log"},
        {"daemon", "Logs/daemon.debug.log"},
        {"daemon1", "Logs/daemon1.debug.log"},
        {"killer", "Logs/killer.debug.log"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.path, Cli::EscapeHatch::logFilePath(c.role)) << c.role;
}

// Each role of the real program writes its own log file, every line with the version prefix,
// and rotates it for upload when it stops.
class RoleStartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_home = DWTest::makeTempDir("role");
        m_folder = m_home + "/Zorvan";
        ASSERT_TRUE(DWDirCreateRecursive(m_folder));
        // The daemon and the stopper find other instances by program name: a copy of our own
        // keeps them from the agents of other tests.
        m_program = DWTest::copyProgram(agentPath(), "skyloom_roles");
    }

    // The text of every file in the log folder.
    std::string allLogs() {
        std::string text;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(m_folder + "/Logs", ignored))
            if (entry.is_regular_file(ignored)) text += DWTest::readFile(entry.path().string());
        return text;
    }

    // The text of the client's files, "debug.log" and its rotations.
    std::string clientLogs() {
        std::string text;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(m_folder + "/Logs", ignored))
            if (entry.path().filename().string().rfind("debug.log", 0) == 0)
                text += DWTest::readFile(entry.path().string());
        return text;
    }

    // Runs the role; the text of its rotated log files, oldest first.
    std::string run(const std::string& option, const std::string& logName) {
        std::error_code ignored;
        std::filesystem::remove_all(m_folder + "/Logs", ignored);
        std::vector<std::string> argv = {"/usr/bin/env", "XDG_DATA_HOME=" + m_home, m_program};
        if (!option.empty()) argv.push_back(option);
        DWTest::ChildProcess child;
        if (!child.start(argv)) {
            ADD_FAILURE() << "cannot start " << m_program;
            return "";
        }
        // The client runs until it is asked to stop: ask once its start-up is logged. Its first
        // housekeeping pass may already have rotated that line into an upload file.
        if (option == "--client") {
            for (int i = 0; i < 600 && allLogs().find("Starting up pid: ") == std::string::npos;
                 ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            child.signal(SIGTERM);
        }
        // The daemon runs until its client ends or it is stopped: once it has started its
        // client, the stopper ends both.
        if (option.empty()) {
            // The client's own files (its first pass may rotate them) hold its start-up banner
            // once it runs.
            for (int i = 0; i < 600 && clientLogs().find("Starting up pid: ") == std::string::npos;
                 ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            int stopped = -1;
            DWTest::runAndCapture({"/usr/bin/env", "XDG_DATA_HOME=" + m_home, m_program, "--stop"},
                                  &stopped);
            EXPECT_EQ(0, stopped);
        }
        EXPECT_EQ(0, child.wait(60000));
        // The open file is new and empty; the stopped one carries a time stamp to the second,
        // and a second rotation within the same second adds "_<n>" before ".upload".
        EXPECT_TRUE(DWFileExists(m_folder + "/Logs/" + logName));
        EXPECT_EQ(0u, DWFileSize(m_folder + "/Logs/" + logName));
        const boost::regex rotated(boost::regex_replace(logName, boost::regex("\\."), "\\\\.") +
                                   "\\.\\d{6}_\\d{6}(_\\d+)?\\.upload");
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(m_folder + "/Logs")) {
            const std::string name = entry.path().filename().string();
            if (boost::regex_match(name, rotated)) found.push_back(entry.path().string());
        }
        // The running client's housekeeping may rotate once more on its own, and the daemon
        // rotates on its first pass; the stopper stops with exactly one rotation.
        if (option != "--stop")
            EXPECT_LE(1u, found.size()) << logName;
        else
            EXPECT_EQ(1u, found.size()) << logName;
        std::sort(found.begin(), found.end());
        std::string text;
        for (const std::string& path : found) text += DWTest::readFile(path);
        return text;
    }

    std::string m_home;
    std::string m_folder;
    std::string m_program;
};

TEST_F(RoleStartupTest, LogFilesPrefixesAndBanners) {
    const std::string identity = "7c667e9_1.8.9.2-42";
    const std::string ini =
        "ClientBinId=7c667e9\nComponentVersion=1.8.9.2\nDeployId=42\n"
        "BuildTimeString=2024-05-01\n";
    struct {
        const char* option;
        const char* ini;  // null: no client.ini
        const char* logName;
        std::string prefix;
        bool binIdInBanner;
    } cases[] = {
        {"--client", nullptr, "debug.log", "V(7c667e9_1.8.9.2):", true},
        {"", nullptr, "daemon.debug.log", "V(7c667e9_1.8.9.2):", false},
        {"--stop", nullptr, "killer.debug.log", "V(7c667e9_1.8.9.2):", false},
        {"--client", ini.c_str(), "debug.log", "Vwin_" + identity + ":", true},
        {"", ini.c_str(), "daemon.debug.log", "Vwin_daemon_" + identity + ":", false},
        {"--stop", ini.c_str(), "killer.debug.log", "Vwin_killer_" + identity + ":", false},
    };
    const std::string userAgent =
        "Zorvan Skyloom Interface (7c667e9;win;1.8.9.2;" + systemName() + ")";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.logName) + (c.ini ? " with client.ini" : ""));
        DWFileDelete(m_folder + "/client.ini");
        if (c.ini) DWTest::writeFile(m_folder + "/client.ini", c.ini);
        const std::string log = run(c.option, c.logName);
        std::vector<std::string> lines;
        DWSplitList(lines, log, "\n", false, false);
        ASSERT_GE(lines.size(), 2u);  // at least the two banners
        for (const std::string& line : lines) EXPECT_TRUE(DWStartsWith(line, c.prefix)) << line;
        EXPECT_NE(std::string::npos, log.find("Starting up pid: "));
        EXPECT_NE(std::string::npos,
                  log.find(".  " + userAgent + ": Client binary name: [skyloom_agent] in [" +
                           m_folder + "].  Built-in component version: [1.8.9.2]."));
        EXPECT_NE(std::string::npos, log.find("client.ini contains: Build time [" +
                                              std::string(c.ini ? "2024-05-01" : "") + "]."));
        EXPECT_NE(std::string::npos, log.find("Stopping pid: "));
        // The client names its BinId when it starts and when it stops; the others never do.
        size_t binIds = 0;
        for (size_t at = log.find("Built-in BinId: [7c667e9]."); at != std::string::npos;
             at = log.find("Built-in BinId: [7c667e9].", at + 1))
            ++binIds;
        EXPECT_EQ(c.binIdInBanner ? 2u : 0u, binIds);
    }
}

// client.ini.debug beside client.ini changes the version text and the filter of every role.
TEST_F(RoleStartupTest, LocalOverlayWinsForEveryRole) {
    DWTest::writeFile(m_folder + "/client.ini",
                      "ClientBinId=7c667e9\nComponentVersion=1.8.9.2\nDeployId=42\n");
    DWTest::writeFile(m_folder + "/client.ini.debug", "DeployId=43\nLogFilterString=*,TRACE+\n");
    struct {
        const char* option;
        const char* logName;
        const char* prefix;
    } cases[] = {
        {"--client", "debug.log", "Vwin_7c667e9_1.8.9.2-43:"},
        {"", "daemon.debug.log", "Vwin_daemon_7c667e9_1.8.9.2-43:"},
        {"--stop", "killer.debug.log", "Vwin_killer_7c667e9_1.8.9.2-43:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logName);
        const std::string log = run(c.option, c.logName);
        std::vector<std::string> lines;
        DWSplitList(lines, log, "\n", false, false);
        ASSERT_FALSE(lines.empty());
        for (const std::string& line : lines) {
            // The daemon and the stopper open their file before they read client.ini, so the
            // overlay's line comes before the prefix is known; the client reads it before any
            // file is open.
            if (line.find("Using local [client.ini] settings from [client.ini.debug].") !=
                std::string::npos)
                continue;
            EXPECT_TRUE(DWStartsWith(line, c.prefix)) << line;
        }
        EXPECT_NE(std::string::npos, log.find("[trce]"));
    }
    const std::string daemonLog = run("", "daemon.debug.log");
    EXPECT_NE(std::string::npos,
              daemonLog.find("Using local [client.ini] settings from [client.ini.debug]."));
}

}  // namespace
