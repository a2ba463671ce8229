// Two agents on one machine, and a file the first may share: the origin of shareable files
// (integrity headers and the "peer" setting, over nginx) against plain nginx, and a second agent
// in its own data folder with its local interface on 9431, both logged in to the development
// control node's hosts.
#include <algorithm>
#include <initializer_list>
#include <iostream>
#include <regex>
#include <sstream>

#include "AgentFixture.h"
#include "IntegrityOriginPeer.h"

namespace {

using namespace AgentTest;

// A member's literal (true, false, a number) from a flat reply; "" when absent.
std::string literalMember(const std::string& json, const std::string& name) {
    const std::regex member("\"" + name + "\":([^,}\"]*)");
    std::smatch found;
    return std::regex_search(json, found, member) ? found[1].str() : "";
}

// The stored record of a URL (the persistent-only keys are not exported by the API): the
// state file's saves merged in order, then the members asked for, as a flat JSON object.
std::string storedRecord(const std::string& stateFile, const std::string& fileUrl) {
    const std::string reader =
        "import json, sys\n"
        "text = open(sys.argv[1]).read()\n"
        "decoder, at, record = json.JSONDecoder(), 0, {}\n"
        "def visit(node):\n"
        "    if not isinstance(node, dict): return\n"
        "    files = node.get('files')\n"
        "    if isinstance(files, dict):\n"
        "        for key, value in files.items():\n"
        "            if isinstance(value, dict) and (sys.argv[2] in key or\n"
        "                                            value.get('originurl') == sys.argv[2]):\n"
        "                record.update(value)\n"
        "    for value in node.values(): visit(value)\n"
        "while True:\n"
        "    while at < len(text) and text[at].isspace(): at += 1\n"
        "    if at >= len(text): break\n"
        "    save, at = decoder.raw_decode(text, at)\n"
        "    visit(save)\n"
        "print(json.dumps(record, separators=(',', ':')))\n";
    return DWTest::runAndCapture({"python3", "-c", reader, stateFile, fileUrl});
}

class AgentOriginTest : public AgentFixture {
protected:
    void prepareOrigin(std::string&) override {
        shared = home + "/shared";
        std::filesystem::create_directories(shared);
        // Three whole hash blocks and a short last one.
        DWTest::writeFile(shared + "/film.bin", randomBytes((3 << 20) + 4321));
        DWTest::writeFile(www + "/plain.bin", randomBytes(1 << 20));
        if (!origin.start(home,
                          std::string(SKYLOOM_SOURCE_ROOT) + "/testsupport/integrity_origin.py",
                          shared))
            GTEST_SKIP() << "the origin of shareable files did not start: " << origin.output();
    }
    void TearDown() override {
        AgentFixture::TearDown();
        origin.stop();
    }

    std::string shared;
    DWTest::IntegrityOriginPeer origin;
};

// What makes a record shareable: the newer mechanism with its settings, not origin-only, its
// integrity version the file's SHA-1 and every byte verified. A plain origin goes simple.
TEST_F(AgentOriginTest, FileOfTheIntegrityOriginIsShareableAndAPlainOneIsNot) {
    const std::string filmUrl = origin.url("/film.bin");
    api("function=downloadFile&cid=0&url=" + encode(filmUrl));
    const std::string reply = waitForStatus(filmUrl, "COMPLETE", 60000);
    ASSERT_EQ("COMPLETE", stringMember(reply, "status")) << reply;
    EXPECT_EQ(sha1sum(shared + "/film.bin"), sha1sum(stringMember(reply, "path")));
    const std::string plainUrl = url("plain.bin");
    api("function=downloadFile&cid=0&url=" + encode(plainUrl));
    const std::string plain = waitForStatus(plainUrl, "COMPLETE", 60000);
    ASSERT_EQ("COMPLETE", stringMember(plain, "status")) << plain;
    // Stopped, the agent has saved every change.
    ASSERT_EQ(0, stopAgent());

    const std::string film = storedRecord(data + "/tov_state.json", filmUrl);
    const std::string size = std::to_string(std::filesystem::file_size(shared + "/film.bin"));
    // A flag that is false is not stored.
    EXPECT_NE("true", literalMember(film, "simpleDownloadMechanism")) << film;
    EXPECT_EQ("true", literalMember(film, "newDownloadMechanism")) << film;
    EXPECT_EQ("true", literalMember(film, "gotSettings")) << film;
    EXPECT_NE("true", literalMember(film, "originOnly")) << film;
    EXPECT_EQ(sha1sum(shared + "/film.bin"), stringMember(film, "integrityVersion")) << film;
    EXPECT_EQ(size, literalMember(film, "verifiedBytes")) << film;
    const std::string simple = storedRecord(data + "/tov_state.json", plainUrl);
    EXPECT_EQ("true", literalMember(simple, "simpleDownloadMechanism")) << simple;
    EXPECT_EQ("no_valid_version_header", stringMember(simple, "simpleDownloadReason")) << simple;
}

class AgentPairTest : public AgentFixture {
protected:
    void prepareOrigin(std::string&) override {
        DWTest::writeFile(www + "/clip.bin", randomBytes(1 << 20));
    }
    bool withControlNode() const override { return true; }
};

TEST_F(AgentPairTest, TwoAgentsRunAtOnceOnTheirOwnPorts) {
    startSecondAgent();
    if (HasFatalFailure()) return;
    // Each local port listens once, on loopback only.
    const std::string listening = DWTest::runAndCapture({"ss", "-ltnH"});
    for (int port : {9421, 9422, 9423, 9431, 9432, 9433}) {
        const std::regex any("[^ ]+:" + std::to_string(port) + " ");
        const auto count = std::distance(
            std::sregex_iterator(listening.begin(), listening.end(), any), std::sregex_iterator());
        EXPECT_EQ(1, count) << port << "\n" << listening;
        EXPECT_NE(std::string::npos, listening.find("127.0.0.1:" + std::to_string(port) + " "))
            << port << "\n"
            << listening;
    }
    const std::string clipUrl = url("clip.bin");
    secondApi("function=downloadFile&cid=0&url=" + encode(clipUrl));
    const std::string reply = [&] {
        std::string last;
        for (int waited = 0; waited < DWTest::scaledMs(60000); waited += 100) {
            last =
                secondApi("function=getFileAttributes&cid=0&complete&url=" + encode(clipUrl), true);
            if (!stringMember(last, "localurl").empty()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return last;
    }();
    EXPECT_EQ(
        0u,
        stringMember(reply, "localurl").rfind("http://127.0.0.1:9431/api?function=serveFile", 0))
        << reply;
    for (const std::string& folder : {data, secondData})
        EXPECT_EQ(std::string::npos,
                  allLogs(folder).find("A Client appears to already be running, exiting"))
            << folder;
}

// A port below 1024 is refused with a Warn, and the agent keeps 9421.
TEST_F(AgentPairTest, LocalInterfacePortOutOfRangeKeepsTheDefault) {
    ASSERT_EQ(0, stopAgent());
    DWTest::writeFile(data + "/client.ini", commonIni + "LocalInterfacePort=80\n");
    startAgent();
    if (HasFatalFailure()) return;
    EXPECT_NE(0u, api("function=ping").size()) << "9421 answers";
    const std::string logs = allLogs(data);
    EXPECT_NE(std::string::npos,
              logs.find("LocalInterfacePort 80 is outside 1024-65533, using 9421."))
        << logs.substr(logs.size() > 4000 ? logs.size() - 4000 : 0);
}

// A second agent takes most of a file from the first over DWP: the origin of shareable files
// serves 16 MiB in 1 MiB hash blocks at 256 KiB/s a connection; agent 1 fetches it over eight
// connections, agent 2 (one origin connection) then finds agent 1 through the node. With
// --help-connect the node asks agent 1 to open the connection towards agent 2 instead.
class AgentPeerDownloadTest : public AgentFixture, public ::testing::WithParamInterface<bool> {
protected:
    static constexpr int64_t S_SIZE = 16 << 20;
    static constexpr int64_t S_BLOCK = 1 << 20;

    void prepareOrigin(std::string&) override {
        shared = serveShareableFilm(origin, home, S_SIZE, S_BLOCK, "256k");
        if (shared.empty())
            GTEST_SKIP() << "the origin of shareable files did not start: " << origin.output();
    }
    bool withControlNode() const override { return true; }
    std::vector<std::string> nodeOptions() const override {
        return GetParam() ? std::vector<std::string>{"--help-connect"} : std::vector<std::string>{};
    }
    void TearDown() override {
        AgentFixture::TearDown();
        origin.stop();
    }
    // The bytes nginx sent from the access log's line first on ("$body_bytes_sent" of the
    // combined format: the number after the status).
    int64_t originBytesFrom(size_t firstLine) const {
        std::istringstream in(origin.accessLog());
        const std::regex sent("\" [0-9]{3} ([0-9]+) ");
        int64_t total = 0;
        size_t line = 0;
        for (std::string text; std::getline(in, text); ++line) {
            std::smatch found;
            if (line >= firstLine && std::regex_search(text, found, sent))
                total += std::stoll(found[1].str());
        }
        return total;
    }
    // How agent 2 found agent 1: the searches, help-connects and peer connections in both
    // agents' logs and the node's.
    std::string peerTimeline() const {
        const auto pick = [](const std::string& title, const std::string& log,
                             std::initializer_list<const char*> marks) {
            std::string text = "-- " + title + "\n";
            std::istringstream in(log);
            for (std::string line; std::getline(in, line);)
                if (std::any_of(marks.begin(), marks.end(), [&](const char* mark) {
                        return line.find(mark) != std::string::npos;
                    }))
                    text += line.substr(0, 300) + "\n";
            return text;
        };
        const std::initializer_list<const char*> agentMarks = {"HELPCONNECT",
                                                               "Searching for",
                                                               "Accepted incoming connection",
                                                               "Resetting DWP source",
                                                               "timed out",
                                                               "Refusing",
                                                               "contains already verified bytes"};
        return pick("agent 1", allLogs(data), agentMarks) +
               pick("agent 2", allLogs(secondData), agentMarks) +
               pick("node", node.output(), {"HELPCONNECT", "-> CLI_CN_SEARCH2"});
    }
    size_t originLines() const {
        const std::string log = origin.accessLog();
        return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
    }

    std::string shared;
    DWTest::IntegrityOriginPeer origin;
};

TEST_P(AgentPeerDownloadTest, TheSecondAgentTakesMostOfTheFileFromTheFirst) {
    ASSERT_EQ(0, stopAgent());
    DWTest::writeFile(data + "/client.ini", commonIni + "FileHttpLimit=8\nMinFileHttpSources=8\n");
    startAgent();
    if (HasFatalFailure()) return;
    const std::string filmUrl = origin.url("/film.bin");
    api("function=downloadFile&cid=0&url=" + encode(filmUrl));
    const std::string first = waitForStatus(filmUrl, "COMPLETE", 180000);
    ASSERT_EQ("COMPLETE", stringMember(first, "status")) << first;
    // The node lists agent 1 as holding the file, at a port it found reachable.
    const std::regex held("\"holders\":\\{\"[^\"]+\":\\[\"[0-9a-f]+\"");
    std::string state;
    ASSERT_TRUE(waitUntil(
        [&] {
            state = node.state();
            state.erase(std::remove_if(state.begin(), state.end(), ::isspace), state.end());
            return std::regex_search(state, held) &&
                   state.find("\"reachable\":true") != std::string::npos;
        },
        120000))
        << state;

    startSecondAgent("FileHttpLimit=1\nMinFileHttpSources=1\n");
    if (HasFatalFailure()) return;
    // The node passes on only addresses it knows: agent 2's, for a help-connect, once checked.
    ASSERT_TRUE(waitUntil(
        [&] {
            state = node.state();
            state.erase(std::remove_if(state.begin(), state.end(), ::isspace), state.end());
            size_t reachable = 0;
            for (size_t at = state.find("\"reachable\":true"); at != std::string::npos;
                 at = state.find("\"reachable\":true", at + 1))
                ++reachable;
            return reachable == 2;
        },
        120000))
        << state;
    const size_t before = originLines();
    const auto started = std::chrono::steady_clock::now();
    secondApi("function=downloadFile&cid=0&url=" + encode(filmUrl));
    std::string reply;
    waitUntil(
        [&] {
            reply =
                secondApi("function=getFileAttributes&cid=0&complete&url=" + encode(filmUrl), true);
            return stringMember(reply, "status") == "COMPLETE";
        },
        240000);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ("COMPLETE", stringMember(reply, "status")) << reply << allLogs(secondData);
    const int64_t peerRecv = std::stoll("0" + literalMember(reply, "peerrecv"));
    EXPECT_GE(peerRecv * 10, S_SIZE * 7) << reply;
    const int64_t fromOrigin = originBytesFrom(before);
    EXPECT_LE(fromOrigin * 10, S_SIZE * 3 + S_BLOCK * 10) << fromOrigin;
    const std::string firstNow = attributes(filmUrl);
    EXPECT_GE(std::stoll("0" + literalMember(firstNow, "peersent")), peerRecv) << firstNow;
    const std::string sum = sha1sum(shared + "/film.bin");
    EXPECT_EQ(sum, sha1sum(stringMember(firstNow, "path")));
    EXPECT_EQ(sum, sha1sum(stringMember(reply, "path")));
    // Not a pass condition: the time is a benchmark's figure; the timeline shows where a slow
    // run's time went.
    std::cout << peerTimeline() << "second agent: " << seconds << " s, " << peerRecv
              << " bytes from the peer, " << fromOrigin << " from the origin\n";
}

INSTANTIATE_TEST_SUITE_P(ByConnect, AgentPeerDownloadTest, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(ByHelpConnect, AgentPeerDownloadTest, ::testing::Values(true));

}  // namespace
