// The hostile leecher against the real agent while it downloads a shareable file (the origin of
// shareable files, slowed, and the development control node): with "dontshare", paused uploads
// or no licence accepted, neither the leecher's CONNECT nor its unasked help answer followed by
// requests and the reversal gets a byte of the file; with a ratio of 1 the CONNECT gets the
// file's size and no more; with none of these the CONNECT is served.
#include <ostream>
#include <regex>

#include "AgentFixture.h"
#include "HostileLeecherPeer.h"
#include "IntegrityOriginPeer.h"

namespace {

using namespace AgentTest;

struct Condition {
    const char* name;
    const char* download;  // more parameters of downloadFile
    const char* userDat;   // the user's settings, none when empty
    bool licence;
    int64_t connectMost;  // the bytes the CONNECT may get; -1: every request's
    const char* refusal;  // the answer to a refused request
};

// The test's name says the condition; its bytes would say nothing.
void PrintTo(const Condition& condition, std::ostream* out) {
    *out << condition.name;
}

constexpr int64_t S_SIZE = 4 << 20;
constexpr int64_t S_PIECE = 65536;

const Condition S_CONDITIONS[] = {
    {"open", "", "", true, -1, ""},
    {"dontshare", "&uploaddisabled=1", "", true, 0, "dontshare is set"},
    {"paused", "", "UploadsPausedUntil=-1\n", true, 0, "uploads paused by user"},
    {"nolicence", "", "", false, 0, "uploads paused by user"},
    // The piece in flight when the ratio was reached still goes out.
    {"ratio", "&uploadratio=1", "", true, S_SIZE + S_PIECE, ""},
};

class AgentUploadGateTest : public AgentFixture, public ::testing::WithParamInterface<Condition> {
protected:
    void prepareOrigin(std::string&) override {
        // Slow enough that the download is still going on while the leecher tries.
        shared = serveShareableFilm(origin, home, S_SIZE, 1 << 20, "48k");
        if (shared.empty())
            GTEST_SKIP() << "the origin of shareable files did not start: " << origin.output();
    }
    bool withControlNode() const override { return true; }
    void beforeAgentStart() override {
        if (!GetParam().licence) std::filesystem::remove(data + "/" + S_EULA_FILE);
        if (*GetParam().userDat) DWTest::writeFile(data + "/user.dat", GetParam().userDat);
    }
    void TearDown() override {
        AgentFixture::TearDown();
        origin.stop();
    }
    // The agent's DWP port, once its log names it; 0 when it does not.
    int dwpPort() {
        static const std::regex opened("Opened DWP port '[0-9.]+:([0-9]+)'");
        std::smatch found;
        std::string logs;
        waitUntil(
            [&] {
                logs = allLogs(data);
                return std::regex_search(logs, found, opened);
            },
            120000);
        return std::regex_search(logs, found, opened) ? std::stoi(found[1].str()) : 0;
    }
    // One leecher run; the bytes of the file it got and the answers it read.
    int64_t leech(const std::string& mode, int port, int64_t requests,
                  std::vector<std::string>& answers) {
        DWTest::HostileLeecherPeer leecher;
        const std::string options = "{\"agent\": \"127.0.0.1:" + std::to_string(port) +
                                    "\", \"cid\": 0, \"url\": \"" + origin.url("/film.bin") +
                                    "\", \"fileId\": \"" + sha1sum(shared + "/film.bin") +
                                    "\", \"offset\": 0, \"length\": " + std::to_string(S_PIECE) +
                                    ", \"requests\": " + std::to_string(requests) + "}";
        EXPECT_TRUE(leecher.start(
            home, std::string(SKYLOOM_SOURCE_ROOT) + "/testsupport/peers/hostile_leecher.py", mode,
            options))
            << leecher.output();
        EXPECT_TRUE(leecher.finished()) << leecher.wire();
        answers = leecher.answers();
        return leecher.dataBytes();
    }

    std::string shared;
    DWTest::IntegrityOriginPeer origin;
};

TEST_P(AgentUploadGateTest, NoPathUploadsAgainstTheUsersChoice) {
    const Condition& c = GetParam();
    const std::string filmUrl = origin.url("/film.bin");
    api("function=downloadFile&cid=0&url=" + encode(filmUrl) + c.download);
    // Two hash blocks held: what the leecher asks for is inside the progress.
    static const std::regex progress("\"progress\":([0-9]+)");
    std::string reply;
    ASSERT_TRUE(waitUntil(
        [&] {
            reply = attributes(filmUrl);
            std::smatch found;
            return std::regex_search(reply, found, progress) &&
                   std::stoll(found[1].str()) >= (2 << 20);
        },
        180000))
        << reply;
    const int port = dwpPort();
    ASSERT_NE(0, port);

    std::vector<std::string> answers;
    const int64_t connectRequests = c.connectMost > S_SIZE ? 2 * S_SIZE / S_PIECE : 4;
    const int64_t connected = leech("connect", port, connectRequests, answers);
    if (c.connectMost < 0) {
        EXPECT_EQ(connectRequests * S_PIECE, connected);
    } else {
        EXPECT_LE(connected, c.connectMost);
        if (c.connectMost > 0) {
            EXPECT_GE(connected, S_SIZE);
        } else {
            EXPECT_EQ(std::vector<std::string>{c.refusal}, answers);
        }
    }
    if (c.connectMost == 0) {
        // An unasked help answer, its requests and the reversal.
        // Unasked, or taken within our search's wait: then the reversal meets the gate.
        EXPECT_EQ(0, leech("help", port, 4, answers));
        ASSERT_FALSE(answers.empty());
        EXPECT_TRUE(answers.back() == c.refusal || answers.back() == "didn't request HELPCONNECT")
            << answers.back();
    }
    // The download itself goes on.
    EXPECT_NE("PAUSED", stringMember(attributes(filmUrl), "status"));
}

INSTANTIATE_TEST_SUITE_P(Conditions, AgentUploadGateTest, ::testing::ValuesIn(S_CONDITIONS),
                         [](const ::testing::TestParamInfo<Condition>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
