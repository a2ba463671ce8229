// A download beside a hostile holder: the origin of shareable files serves 4 MiB in 256 KiB
// hash blocks at 256 KiB/s a connection, and the development control node names a holder that
// answers every GETDATA with the right head and wrong bytes, more bytes than asked, or half a body
// and then nothing. The download completes with the origin's bytes; the holder is closed after
// the first hash block its bytes failed and never taken again; no byte the local interface serves
// (while downloading, once complete, or of a record left PAUSED) differs from the origin's.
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
        shared = home + "/shared";
        std::filesystem::create_directories(shared);
        DWTest::writeFile(shared + "/film.bin", randomBytes(S_SIZE));
        if (!origin.start(home,
                          std::string(SKYLOOM_SOURCE_ROOT) + "/testsupport/integrity_origin.py",
                          shared, S_BLOCK, "256k"))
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
        EXPECT_EQ(std::string::npos, logs.find("Content verification failure"));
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

// Paused right after the holder was charged: what the record serves is the origin's prefix.
TEST_P(AgentHostileHolderTest, PausedRecordServesOnlyTheOriginsBytes) {
    api("function=downloadFile&cid=0&url=" + encode(filmUrl()));
    ASSERT_TRUE(
        waitUntil([&] { return allLogs(data).find(chargeLine()) != std::string::npos; }, 240000))
        << "the holder was never charged (" << getdataCount() << " GETDATA)";
    api("function=pauseFile&cid=0&url=" + encode(filmUrl()), true);
    const std::string reply = waitForStatus(filmUrl(), "PAUSED", 60000);
    ASSERT_EQ("PAUSED", stringMember(reply, "status")) << reply;
    const std::string served = serve("paused.bin", 10);
    const std::string origin = film();
    ASSERT_LE(served.size(), origin.size());
    EXPECT_TRUE(served == origin.substr(0, served.size()))
        << "served bytes of the paused record differ from the origin's";
    std::smatch servable;
    const std::string now = attributes(filmUrl());
    std::regex_search(now, servable, std::regex("\"servableProgress\":([0-9]+)"));
    std::cout << "paused record served " << served.size() << " bytes, servableProgress "
              << servable.str(1) << "\n";
}

INSTANTIATE_TEST_SUITE_P(WrongBodies, AgentHostileHolderTest, ::testing::Values("wrong"));
INSTANTIATE_TEST_SUITE_P(MoreThanAsked, AgentHostileHolderTest, ::testing::Values("more"));
INSTANTIATE_TEST_SUITE_P(Stall, AgentHostileHolderTest, ::testing::Values("stall"));

}  // namespace
