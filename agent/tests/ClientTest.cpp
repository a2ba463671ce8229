#include "Client.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "AgentFixture.h"
#include "CLIGUIManager.h"
#include "DWFile.h"
#include "DWJson.h"
#include "DWPersistentData.h"
#include "EscapeHatch.h"
#include "TestSupport.h"

namespace {

using AgentTest::agentPath;
using AgentTest::allLogs;
using AgentTest::position;
using AgentTest::waitUntil;

std::string jsonMember(const std::string& text, const std::string& name) {
    const std::string open = "\"" + name + "\":\"";
    const size_t start = text.rfind(open);
    if (start == std::string::npos) return "";
    const size_t end = text.find('"', start + open.size());
    return text.substr(start + open.size(), end - start - open.size());
}

// A member of the record under key in the "files" section of the state file, read as the agent
// reads it (every journal record merged in order); "" when the record is not there.
std::string fileRecordMember(const std::string& statePath, const std::string& key,
                             const std::string& member) {
    DWJsonObject merged;
    std::string error;
    EXPECT_TRUE(DWPersistentData::mergeJournalFile(&merged, error, statePath)) << error;
    const DWJsonObject* files = DWJsonCast<DWJsonObject>(merged.get("files"));
    const DWJsonObject* record = files ? DWJsonCast<DWJsonObject>(files->get(key)) : nullptr;
    const DWJsonString* value = record ? DWJsonCast<DWJsonString>(record->get(member)) : nullptr;
    return value ? value->getValue() : "";
}

struct AgentRun {
    int exitStatus = -1;
    std::string logs;
    std::string output;  // standard output, where --verbose writes the log lines too
};

// One verbose client run in the data folder: started, stopped by SIGTERM once it is up, waited
// for.
AgentRun runClientUntilTerm(const std::string& dataHome, const std::string& outputPath) {
    const std::string installFolder = dataHome + "/Zorvan";
    std::filesystem::create_directories(installFolder);
    DWTest::writeFile(
        installFolder + "/client.ini",
        "LogFilterString=KEY_EVENTS,* ; DW_THREAD_OBJECT,* ; CLI_SIGNAL,* ; CLI_ONLINE_MANAGER,* "
        "; *,WARN+\n");
    std::filesystem::remove(installFolder + "/readme.txt");
    setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
    DWTest::ChildProcess agent;
    AgentRun run;
    EXPECT_TRUE(agent.start({agentPath(), "--client", "--verbose"}, outputPath));
    // The readme is written just before the threads start.
    EXPECT_TRUE(
        waitUntil([&] { return std::filesystem::exists(installFolder + "/readme.txt"); }, 20000));
    for (int waited = 0; waited < DWTest::scaledMs(20000); waited += 20) {
        if (allLogs(installFolder).find("Creating thread 'CLIDownloadManager'") !=
            std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    agent.signal(SIGTERM);
    run.exitStatus = agent.wait(20000);
    run.logs = allLogs(installFolder);
    run.output = DWTest::readFile(outputPath);
    return run;
}

// The whole client role as a real process: start-up, the threads in their order, an orderly
// stop on SIGTERM (threads asked first, then joined, in the fixed order), the state saved; a
// second run finds the state of the first, a download record seeded before it included.
TEST(ClientTest, RealAgentStartsRunsAndStopsInOrderOnSigterm) {
    ASSERT_TRUE(std::filesystem::exists(agentPath())) << agentPath();
    const char* saved = getenv("XDG_DATA_HOME");
    const std::string savedHome = saved ? saved : "";
    const std::string dataHome = DWTest::makeTempDir("client");
    const std::string installFolder = dataHome + "/Zorvan";

    // A paused download record, in the form the state file keeps records: "<cid>:<url>".
    const std::string url = "http://127.0.0.1:9/seeded.bin";
    const std::string recordKey = "7:" + url;
    const std::string statePath = installFolder + "/tov_state.json";
    std::filesystem::create_directories(installFolder);
    DWTest::writeFile(statePath, "{\"updates\":{\"files\":{\"" + recordKey +
                                     "\":{\"cid\":7,\"url\":\"" + url +
                                     "\",\"status\":\"PAUSED\"}}}}");

    const AgentRun first = runClientUntilTerm(dataHome, dataHome + "/first.out");
    EXPECT_EQ(0, first.exitStatus);
    const std::string& logs = first.logs;
    EXPECT_NE(std::string::npos, first.output.find("Creating thread 'CLIOnlineManager'"))
        << first.output;
    const size_t started[] = {position(logs, "Creating thread 'CLIBrain'"),
                              position(logs, "Creating thread 'CLILocalhostManager'"),
                              position(logs, "Creating thread 'CLIOnlineManager'")};
    EXPECT_LT(started[0], started[1]);
    EXPECT_LT(started[1], started[2]);
    EXPECT_NE(std::string::npos, logs.find("Created UDP port for signaling 127.0.0.1:"));
    const size_t stops[] = {position(logs, "Stopping thread 'CLIBrain'"),
                            position(logs, "Stopping thread 'CLIOnlineManager'"),
                            position(logs, "Stopping thread 'CLILocalhostManager'"),
                            position(logs, "Joining thread 'CLIBrain'"),
                            position(logs, "Joining thread 'CLIOnlineManager'"),
                            position(logs, "Joining thread 'CLILocalhostManager'"),
                            position(logs, "Stopping pid: ")};
    for (size_t i = 1; i < sizeof(stops) / sizeof(stops[0]); ++i)
        EXPECT_LT(stops[i - 1], stops[i]) << i;
    EXPECT_LT(position(logs, "System signalled SIGTERM"), stops[0]);
    // The control plane makes and starts the download manager, and stops it before it ends
    // itself (the main thread joins the local interface only once the control plane ended).
    EXPECT_NE(std::string::npos, first.output.find("Creating thread 'CLIDownloadManager'"));
    EXPECT_LT(position(logs, "Creating and starting download manager..."),
              position(logs, "Creating thread 'CLIDownloadManager'"));
    EXPECT_LT(started[2], position(logs, "Creating thread 'CLIDownloadManager'"));
    EXPECT_LT(stops[1], position(logs, "Stopping thread 'CLIDownloadManager'"));
    EXPECT_LT(position(logs, "Stopping thread 'CLIDownloadManager'"),
              position(logs, "Joining thread 'CLIDownloadManager'"));
    EXPECT_LT(position(logs, "Joining thread 'CLIDownloadManager'"), stops[5]);
    EXPECT_EQ(std::string::npos, logs.find("UNCLEAN SHUTDOWN"));

    const std::string readme = DWTest::readFile(installFolder + "/readme.txt");
    EXPECT_NE(std::string::npos, readme.find("Zorvan Skyloom Interface\r\n"));
    EXPECT_EQ(std::string::npos, readme.find("\n\n"));  // every line ends with CRLF
    EXPECT_TRUE(std::filesystem::is_directory(installFolder + "/Cache"));
    const std::string state = DWTest::readFile(statePath);
    const std::string guid = jsonMember(state, "guid");
    EXPECT_EQ(32u, guid.size()) << state;
    EXPECT_EQ(url, fileRecordMember(statePath, recordKey, "url")) << state;

    const AgentRun second = runClientUntilTerm(dataHome, dataHome + "/second.out");
    EXPECT_EQ(0, second.exitStatus);
    const std::string reloaded = DWTest::readFile(statePath);
    EXPECT_EQ(guid, jsonMember(reloaded, "guid"));
    EXPECT_EQ(url, fileRecordMember(statePath, recordKey, "url")) << reloaded;
    EXPECT_EQ("PAUSED", fileRecordMember(statePath, recordKey, "status")) << reloaded;

    setenv("XDG_DATA_HOME", savedHome.c_str(), 1);
}

// The object over a state file that holds sections no unit of this build reads: they are
// written back unchanged by the full rewrite at start, and the global data is reloaded.
TEST(ClientTest, StateRootReloadsItsSectionsAndProtectsCredentials) {
    // The program's escape hatch (made during static initialisation) comes with its unit.
    EXPECT_FALSE(Cli::EscapeHatch::logFilePath("").empty());
    const std::string folder = DWTest::makeTempDir("root");
    DWTest::writeFile(folder + "/tov_state.json",
                      "{\"updates\":{\"cookieJar\":{\"h.a.b\":{\"c1\":{\"name\":\"a\","
                      "\"value\":\"clear-v1\",\"domain\":\"h.a.b\",\"path\":\"/\","
                      "\"expires\":4000000000}}},"
                      "\"downloadrequests\":{\"r1\":{\"urlsetid\":\"r1\",\"urls\":{"
                      "\"http://127.0.0.1/x\":{\"basicauth\":\"clear-auth\"}}}},"
                      "\"globalData\":{\"guid\":\"0123456789abcdef0123456789abcdef\"}}}");
    {
        CliLib::Client client(folder, 0);
        EXPECT_EQ("0123456789abcdef0123456789abcdef",
                  client.getGlobalData().getString(CLIGlobalData::guid));
        ASSERT_NE(nullptr, client.getGUIManager());
        ASSERT_NE(nullptr, client.getBrain());
        // The cookie jar reads what an older run wrote in clear, and saves it protected.
        EXPECT_EQ("a=clear-v1", CLICookieJar::getCookies("http://h.a.b/x", client.getCookieJar()));
    }
    const std::string state = DWTest::readFile(folder + "/tov_state.json");
    EXPECT_NE(std::string::npos, state.find("\"h.a.b\"")) << state;
    EXPECT_EQ(std::string::npos, state.find("clear-v1")) << state;
    EXPECT_NE(std::string::npos, state.find("http://127.0.0.1/x")) << state;
    EXPECT_EQ(std::string::npos, state.find("clear-auth")) << state;
    CliLib::Client again(folder, 0);
    EXPECT_EQ("0123456789abcdef0123456789abcdef",
              again.getGlobalData().getString(CLIGlobalData::guid));
    EXPECT_EQ("a=clear-v1", CLICookieJar::getCookies("http://h.a.b/x", again.getCookieJar()));
    EXPECT_TRUE(again.getDownloadRequests().getRequest("r1"));
}

TEST(ClientTest, ReadmeIsCrlfText) {
    const std::string text = Cli::buildReadmeText();
    EXPECT_GT(text.size(), 1000u);
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
        ASSERT_EQ('\r', text[at - 1]) << at;
}

}  // namespace
