// The utilities against the real agent: a copy of it running as daemon and client (so that its
// process is told from the agents of other tests by name), offline, without a control node.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "AgentFixture.h"
#include "CPUtils.h"
#include "DWFileAttributes.h"
#include "TestLog.h"

namespace {

using namespace AgentTest;

class CPUtilsAgentTest : public AgentFixture {
protected:
    void prepareOrigin(std::string&) override {
        program = DWTest::copyProgram(agentPath(), "skyloom_dash");
        DWTest::writeFile(www + "/one.bin", randomBytes(200000));
        // The utilities find the agent through the data folder the copy uses.
        const char* previous = std::getenv("XDG_DATA_HOME");
        savedHome = previous ? previous : "";
        setenv("XDG_DATA_HOME", home.c_str(), 1);
    }
    std::vector<std::string> agentCommand() const override { return {program}; }
    void TearDown() override {
        AgentFixture::TearDown();
        // The per-user program the agent started outlives it: it is this test's to end.
        if (!program.empty())
            for (pid_t pid : DWTest::processesOf(program)) kill(pid, SIGKILL);
        if (!savedHome.empty()) setenv("XDG_DATA_HOME", savedHome.c_str(), 1);
    }
    std::string program, savedHome;
};

TEST_F(CPUtilsAgentTest, AnOfflineAgentIsListeningAndItsSavedStateIsRead) {
    DWTestLog::captureAll();
    std::string message;
    ASSERT_TRUE(waitUntil([&] { return CPUtils::isClientListening(message); }, 60000)) << message;
    EXPECT_TRUE(CPUtils::isClientRunning(message));
    EXPECT_FALSE(CPUtils::isClientOnline());

    const std::string one = url("one.bin");
    api("function=downloadFile&cid=0&url=" + encode(one));
    const std::string reply = waitForStatus(one, "COMPLETE", 60000);
    ASSERT_EQ("COMPLETE", stringMember(reply, "status")) << reply;

    EXPECT_FALSE(CPUtils::dumpPersistentStateFileNow());
    EXPECT_TRUE(DWTestLog::loggedText("Can't call zv_runPeriodicTasks() (client not online)"));

    // Stopped, the agent has saved its state: the readers find the file and the GUID.
    agent.signal(SIGTERM);
    ASSERT_EQ(0, agent.wait(60000));
    EXPECT_TRUE(waitUntil([&] { return !CPUtils::isClientListening(message); }, 30000));
    EXPECT_FALSE(CPUtils::isClientRunning(message));
    DWTestLog::clearCaptured();
    DWFileCollection files;
    CPUtils::getFileCollection(&files, data);
    EXPECT_TRUE(DWTestLog::loggedText("Failed to dump persistent state immediately; "));
    bool found = false;
    for (const std::string& key : files.getKeys())
        found = found || files.getFile(key)->getString(DWFileAttributes::S_URL) == one;
    EXPECT_TRUE(found) << DWTest::readFile(data + "/tov_state.json");
    std::string guid;
    EXPECT_TRUE(CPUtils::getGuid(data, guid));
    EXPECT_EQ(32u, guid.size()) << guid;
}

}  // namespace
