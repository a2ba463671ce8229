// The progress records of a progressive action against the recording session, and the ping
// test against nothing and against a stand-in agent on 127.0.0.1:9421.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeAgentPeer.h"
#include "ProgressiveAct.h"
#include "TestSupport.h"

namespace {

using Message = RecordingInstallerSession::Message;

// Finishes at step succeedAt (0: never) and counts its steps.
class ScriptedAct : public ProgressiveAct {
public:
    ScriptedAct(int steps, int succeedAt) : ProgressiveAct(steps), m_succeedAt(succeedAt) {}
    bool step(int stepNumber) override {
        ++calls;
        return stepNumber == m_succeedAt;
    }
    int calls = 0;

private:
    int m_succeedAt;
};

std::vector<std::string> fields(std::vector<std::string> values) {
    values.insert(values.begin(), "");
    return values;
}

TEST(ProgressiveActTest, RecordsOfARun) {
    const std::string name = "PingTestAct";
    const std::string description = "Verifying installation was successful...";
    const std::string text = "Attempting to contact the interface... attempt [1] of [2]";
    const std::vector<std::string> increment = fields({"2", "1", "0"});
    struct Case {
        int succeedAt;
        int cancelAt;
        int result;
        int calls;
        size_t messages;
    } cases[] = {
        {1, 0, 0, 1, 603},       // the first step succeeds; 299 fill-up pairs follow
        {7, 0, 0, 7, 603},       //
        {0, 0, 1603, 300, 603},  // every step fails
        {1, 603, 1602, 1, 603},  // cancel at the last increment of the fill-up
        {1, 100, 1602, 1, 100},  // cancel in the middle of the fill-up
        {0, 1, 1602, 0, 1},      // cancel at the progress reset
        {0, 2, 1602, 0, 2},      // at the action start
        {0, 3, 1602, 0, 3},      // at the progress information
        {0, 12, 1602, 4, 12},    // at the action data of step 5
        {0, 13, 1602, 4, 13},    // at its increment, before the step runs
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "succeed " << c.succeedAt << " cancel " << c.cancelAt);
        RecordingInstallerSession session(c.cancelAt);
        ScriptedAct act(300, c.succeedAt);
        EXPECT_EQ(c.result, act.run(session));
        EXPECT_EQ(c.calls, act.calls);
        const std::vector<Message>& got = session.messages();
        ASSERT_EQ(c.messages, got.size());
        const std::vector<Message> head = {
            {INSTALLMESSAGE_PROGRESS, fields({"0", "299", "0"})},
            {INSTALLMESSAGE_ACTIONSTART, fields({name, description, text})},
            {INSTALLMESSAGE_PROGRESS, fields({"1", "1", "0"})}};
        for (size_t i = 0; i < head.size() && i < got.size(); ++i) {
            EXPECT_EQ(head[i].kind, got[i].kind) << i;
            EXPECT_EQ(head[i].fields, got[i].fields) << i;
        }
        for (size_t i = 3; i < got.size(); i += 2) {
            const int step = static_cast<int>(i - 1) / 2;
            // After the finishing step the text keeps showing its attempt.
            const int shown = c.succeedAt && step > c.succeedAt ? c.succeedAt : step;
            EXPECT_EQ(INSTALLMESSAGE_ACTIONDATA, got[i].kind);
            EXPECT_EQ(fields({std::to_string(shown), "300", text}), got[i].fields) << i;
            if (i + 1 < got.size()) {
                EXPECT_EQ(INSTALLMESSAGE_PROGRESS, got[i + 1].kind);
                EXPECT_EQ(increment, got[i + 1].fields);
            }
        }
    }
}

TEST(ProgressiveActTest, PingTestWithoutAndWithAnAgent) {
    int pauses = 0;
    const DWInstallPause pause = [&pauses](int64_t ms) {
        EXPECT_EQ(1000, ms);
        ++pauses;
    };
    {
        RecordingInstallerSession session;
        PingTestAct act(3, pause);
        EXPECT_EQ(1603, act.run(session));
        EXPECT_EQ("Couldn't connect to client on port 9421, connection refused.", act.lastError());
        // No pause after the last step.
        EXPECT_EQ(2, pauses);
    }
    const std::string home = DWTest::makeTempDir("ping");
    DWTest::FakeAgentPeer agent;
    ASSERT_TRUE(agent.start(home, std::string(SKYLOOM_SOURCE_ROOT) + "/testsupport/fake_agent.py",
                            R"({"ping": [{"body": "hello"}, {"body": "pong"}]})"))
        << agent.output();
    pauses = 0;
    RecordingInstallerSession session;
    PingTestAct act(5, pause);
    EXPECT_EQ(0, act.run(session));
    EXPECT_EQ("", act.lastError());
    EXPECT_EQ(1, pauses);
    EXPECT_EQ(13u, session.messages().size());
    const std::vector<std::string> paths = agent.paths();
    ASSERT_EQ(2u, paths.size());
    EXPECT_EQ("api?function=ping&apiversion=capi_1.8.8&cid=0&installcustcode=-1", paths[0]);
}

}  // namespace
