// A download beside a hostile holder: the origin of shareable files serves 4 MiB in 256 KiB
// hash blocks at 256 KiB/s a connection, and the development control node names a holder that
// answers every GETDATA with the right head and wrong bytes, more bytes than asked, or half a body
// and then nothing. The download completes with the origin's bytes; the holder is closed after
// the first hash block its bytes failed and never taken again; no byte the local interface serves
// (while downloading, once complete, or of a record left PAUSED) differs from the origin's.
#include <signal.h>

#include <iostream>
#include <regex>

#include "AgentFixture.h"
#include "HostileHolderPeer.h"
#include "IntegrityOriginPeer.h"

namespace {

using namespace AgentTest;

class AgentHostileHolderTest : public AgentFixture,
                               public ::testing::WithParamInterface<const char*> {
protected:
    static constexpr int64_t S_SIZE = 4 << 20;
    static constexpr int64_t S_BLOCK = 256 << 10;

    void prepareOrigin(std::string&) override {
        shared = serveShareableFilm(origin, home, S_SIZE, S_BLOCK, "256k");
        if (shared.empty())
            GTEST_SKIP() << "the origin of shareable files did not start: " << origin.output();
    }
    bool withControlNode() const override { return true; }
    // One origin connection: most ranges are there for the holder to take.
    std::string moreIni() const override { return "FileHttpLimit=1\nMinFileHttpSources=1\n"; }
    void beforeAgentStart() override {
        ASSERT_TRUE(holder.start(
            home, std::string(SKYLOOM_SOURCE_ROOT) + "/testsupport/peers/hostile_holder.py",
            shared + "/film.bin", GetParam(), node.address()))
            << holder.output();
    }
    void TearDown() override {
        AgentFixture::TearDown();
        holder.stop();
        origin.stop();
    }

    std::string filmUrl() const { return origin.url("/film.bin"); }
    std::string film() const { return DWTest::readFile(shared + "/film.bin"); }
    size_t getdataCount() const {
        size_t count = 0;
        for (const std::string& line : holder.wire())
            if (line.find("CLI_CLI_GETDATA") != std::string::npos) ++count;
        return count;
    }
    // The start of the agent's line for the holder once charged.
    std::string chargeLine() const { return "Closing peer '" + holder.guid() + "(TCP4:"; }
    // Served bytes into a file of ours with curl (bounded by maxSeconds when not 0).
    std::string serve(const std::string& name, int maxSeconds = 0) {
        const std::string path = home + "/" + name;
        std::vector<std::string> argv = {"curl", "-s", "-o", path};
        if (maxSeconds > 0) argv.insert(argv.end(), {"--max-time", std::to_string(maxSeconds)});
        argv.push_back(servedUrl(filmUrl()));
        DWTest::runAndCapture(argv);
        return DWTest::readFile(path);
    }
    // The agent took the holder after it was charged: a new source or a connection to it.
    void expectHolderNeverTakenAgain() {
        const std::string logs = allLogs(data);
        const size_t charged = logs.find(chargeLine());
        ASSERT_NE(std::string::npos, charged) << "the holder was never charged";
        EXPECT_EQ(std::string::npos, logs.find(chargeLine(), charged + 1)) << "charged twice";
        EXPECT_EQ(std::string::npos, logs.find("Creating DWP source '" + holder.guid(), charged))
            << logs.substr(charged, 4000);
        EXPECT_EQ(std::string::npos, logs.find("due to hash failures("));
        EXPECT_EQ(std::string::npos, logs.find("on hash failures.")) << "the origin was dropped";
    }

    std::string shared;
    DWTest::IntegrityOriginPeer origin;
    DWTest::HostileHolderPeer holder;
};

TEST_P(AgentHostileHolderTest, DownloadCompletesWithTheOriginsBytes) {
    api("function=downloadFile&cid=0&url=" + encode(filmUrl()));
    const std::string reply = waitForStatus(filmUrl(), "COMPLETE", 240000);
    ASSERT_EQ("COMPLETE", stringMember(reply, "status")) << reply;
    EXPECT_EQ(sha1sum(shared + "/film.bin"), sha1sum(stringMember(reply, "path")));
    ASSERT_GT(getdataCount(), 0u) << "the agent never asked the holder";
    expectHolderNeverTakenAgain();
    EXPECT_TRUE(serve("after.bin") == film()) << "served bytes differ from the origin's";
}

// A reader that streams the file from the start waits for each hash block's good copy.
TEST_P(AgentHostileHolderTest, StreamedReaderGetsTheOriginsBytes) {
    api("function=downloadFile&cid=0&url=" + encode(filmUrl()));
    const std::string streamed = serve("during.bin", 600);
    const std::string reply = waitForStatus(filmUrl(), "COMPLETE", 240000);
    ASSERT_EQ("COMPLETE", stringMember(reply, "status")) << reply;
    EXPECT_TRUE(streamed == film()) << "streamed " << streamed.size() << " bytes differ";
}

// Paused right after the holder was charged: a reader that began before the pause, and a serve
// of the paused record, get nothing but the origin's prefix.
TEST_P(AgentHostileHolderTest, PausedRecordServesOnlyTheOriginsBytes) {
    api("function=downloadFile&cid=0&url=" + encode(filmUrl()));
    const std::string early = home + "/early.bin";
    DWTest::ChildProcess reader;
    ASSERT_TRUE(reader.start({"curl", "-s", "--max-time", "600", "-o", early, servedUrl(filmUrl())},
                             home + "/reader.out"));
    ASSERT_TRUE(
        waitUntil([&] { return allLogs(data).find(chargeLine()) != std::string::npos; }, 240000))
        << "the holder was never charged (" << getdataCount() << " GETDATA)";
    api("function=pauseFile&cid=0&url=" + encode(filmUrl()), true);
    const std::string reply = waitForStatus(filmUrl(), "PAUSED", 60000);
    ASSERT_EQ("PAUSED", stringMember(reply, "status")) << reply;
    // The bound only ends the serve of a record that sends no more: any byte it sent counts.
    const std::string late = serve("paused.bin", 10);
    reader.signal(SIGTERM);
    reader.wait(30000);
    const std::string origin = film();
    for (const std::string& served : {DWTest::readFile(early), late}) {
        ASSERT_LE(served.size(), origin.size());
        EXPECT_TRUE(served == origin.substr(0, served.size()))
            << "served bytes of the paused record differ from the origin's";
    }
    std::cout << "before the pause a reader got " << DWTest::readFile(early).size()
              << " bytes, the paused record served " << late.size() << "\n";
}

// The holder is announced only once the origin's bytes are servable: what it then writes over
// bytes already servable is never served.
class AgentLateHostileHolderTest : public AgentHostileHolderTest {
protected:
    void beforeAgentStart() override {}
    std::string moreIni() const override {
        return AgentHostileHolderTest::moreIni() +
               "DefaultResearchDuration=1000000\nMaxResearchDuration=2000000\n";
    }
    int64_t number(const std::string& reply, const std::string& name) {
        std::smatch found;
        return std::regex_search(reply, found, std::regex("\"" + name + "\":([0-9]+)"))
                   ? std::stoll(found[1].str())
                   : 0;
    }
};

TEST_P(AgentLateHostileHolderTest, BytesServedBeforeItCameStayTheOrigins) {
    api("function=downloadFile&cid=0&url=" + encode(filmUrl()));
    const std::string early = home + "/early.bin";
    DWTest::ChildProcess reader;
    ASSERT_TRUE(reader.start({"curl", "-s", "--max-time", "600", "-o", early, servedUrl(filmUrl())},
                             home + "/reader.out"));
    ASSERT_TRUE(
        waitUntil([&] { return number(attributes(filmUrl()), "progress") >= S_SIZE / 4; }, 240000));
    ASSERT_TRUE(holder.start(
        home, std::string(SKYLOOM_SOURCE_ROOT) + "/testsupport/peers/hostile_holder.py",
        shared + "/film.bin", GetParam(), node.address()))
        << holder.output();
    const std::string reply = waitForStatus(filmUrl(), "COMPLETE", 240000);
    ASSERT_EQ("COMPLETE", stringMember(reply, "status")) << reply;
    EXPECT_EQ(0, reader.wait(120000));
    EXPECT_TRUE(DWTest::readFile(early) == film())
        << "streamed " << DWTest::readFile(early).size() << " bytes differ";
    EXPECT_TRUE(serve("after.bin") == film()) << "served bytes differ from the origin's";
    std::cout << getdataCount() << " GETDATA to the holder\n";
}

INSTANTIATE_TEST_SUITE_P(WrongBodies, AgentHostileHolderTest, ::testing::Values("wrong"));
INSTANTIATE_TEST_SUITE_P(WrongBodies, AgentLateHostileHolderTest, ::testing::Values("wrong"));
INSTANTIATE_TEST_SUITE_P(MoreThanAsked, AgentHostileHolderTest, ::testing::Values("more"));
INSTANTIATE_TEST_SUITE_P(Stall, AgentHostileHolderTest, ::testing::Values("stall"));

}  // namespace
