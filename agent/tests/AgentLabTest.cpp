// Two real agents behind NATs of the lab of testsupport/netlab.py exchange a file over Zuri: A
// behind a full-cone NAT, B behind a port-restricted one whose public link loses 1 % of the
// packets; the development control node, the STUN server and the origin of shareable files on
// public lab addresses. A downloads the file; the origin gives B the file's size and hashes but
// answers its ranges with 503, so every block B writes comes from A: the node answers B's search
// with A's Zuri address and asks A to connect to B with the same token. Or both download at once
// from a slow origin and share as they go. Needs root, nftables, nginx, curl and python3.
#include <unistd.h>

#include <regex>
#include <sstream>

#include "AgentFixture.h"
#include "CLILabTestSupport.h"
#include "StunServerPeer.h"

namespace {

using namespace AgentTest;

const std::string S_SUPPORT = std::string(SKYLOOM_SOURCE_ROOT) + "/testsupport";
const std::string S_INTERNET_IP = "198.51.100.1";
constexpr int64_t S_SIZE = 16 << 20;

// The lines of text that match, at most 80 of them.
std::string linesWith(const std::string& text, const std::regex& pattern) {
    std::istringstream in(text);
    std::string out;
    int count = 0;
    for (std::string line; std::getline(in, line) && count < 80;)
        if (std::regex_search(line, pattern)) {
            out += line.substr(0, 300) + "\n";
            ++count;
        }
    return out;
}

// One agent in a host namespace of the lab, with its data folder under home.
struct LabAgent {
    std::string ns, home, data, key;
    DWTest::ChildProcess process;
    // The web-domain checks: on the namespace's loopback, as the agent takes only such a host
    // over plain HTTP.
    DWTest::ChildProcess contentHost;

    std::string api(const std::string& query) const {
        std::vector<std::string> argv = {"ip",   "netns", "exec",       ns,
                                         "curl", "-s",    "--max-time", "20"};
        if (!key.empty())
            argv.insert(argv.end(), {"-H", std::string(S_LOCAL_KEY_HEADER) + ": " + key});
        argv.push_back(std::string(S_API) + "?" + query);
        return DWTest::runAndCapture(argv);
    }
    std::string attributes(const std::string& fileUrl) const {
        return api("function=getFileAttributes&cid=0&complete&url=" + encode(fileUrl));
    }
};

// The text of a file written by a process once it is ready; "" after the bound.
std::string waitForFile(const std::string& path, DWTest::ChildProcess& process) {
    std::string text;
    waitUntil(
        [&] {
            text = DWTest::readFile(path);
            return !text.empty() || process.wait(0) != -1;
        },
        60000);
    return text;
}

class AgentLabTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the lab needs root";
        if (std::system("command -v nft > /dev/null") != 0) GTEST_SKIP() << "no nftables";
        if (!DWTest::haveProgram("nginx") || !DWTest::haveProgram("curl") ||
            !DWTest::haveProgram("python3"))
            GTEST_SKIP() << "nginx, curl and python3 are needed";
        ASSERT_TRUE(std::filesystem::exists(agentPath())) << agentPath();
        home = DWTest::makeTempDir("agentlab");
        // 1 % of the packets on B's public link are dropped, both ways.
        lab = std::make_unique<Lab>(
            R"({"nats": [{"kind": "fullcone"}, {"kind": "restricted", "loss": 10}]})");
        ASSERT_TRUE(lab->ok) << lab->output;
        // The STUN client's FORWARD checks need a second public address.
        ASSERT_EQ(0, std::system(
                         ("ip netns exec " + lab->internet() + " ip addr add 203.0.113.1/32 dev lo")
                             .c_str()));

        const std::vector<std::string> inInternet = {"ip", "netns", "exec", lab->internet()};
        ASSERT_TRUE(stun.start(home, S_SUPPORT + "/peers/stun_server_peer.py",
                               {S_INTERNET_IP + ":3490", S_INTERNET_IP + ":3491",
                                S_INTERNET_IP + ":3492", "203.0.113.1:3490", "203.0.113.1:3491"},
                               true, inInternet))
            << stun.output();

        const std::string nodePorts = home + "/node.ports";
        std::vector<std::string> node = inInternet;
        node.insert(node.end(), {"python3", S_SUPPORT + "/control_node.py", "--host", S_INTERNET_IP,
                                 std::string("--port-file"), nodePorts, std::string("--zuri"),
                                 std::string("--no-ping"), std::string("--verbose")});

        ASSERT_TRUE(nodeProcess.start(node, home + "/node.out"));
        const std::string ports = waitForFile(nodePorts, nodeProcess);
        std::smatch found;
        ASSERT_TRUE(std::regex_search(ports, found, std::regex("cn=([0-9]+)")))
            << DWTest::readFile(home + "/node.out");
        cnPort = found[1].str();
        ASSERT_TRUE(std::regex_search(ports, found, std::regex("operator=([0-9]+)")));
        operatorPort = found[1].str();

        shared = home + "/shared";
        std::filesystem::create_directories(shared);
        DWTest::writeFile(shared + "/film.bin", randomBytes(S_SIZE));
    }
    // The origin of shareable files with the options of the test.
    void startOrigin(const std::vector<std::string>& options) {
        const std::string originPort = home + "/origin.port";
        std::vector<std::string> origin = {"ip", "netns", "exec", lab->internet()};
        origin.insert(origin.end(),
                      {"python3", S_SUPPORT + "/integrity_origin.py", "--root", shared,
                       std::string("--host"), S_INTERNET_IP, std::string("--port-file"), originPort,
                       std::string("--work"), home + "/origin"});
        origin.insert(origin.end(), options.begin(), options.end());
        ASSERT_TRUE(originProcess.start(origin, home + "/origin.out"));
        const std::string port = waitForFile(originPort, originProcess);
        ASSERT_FALSE(port.empty()) << DWTest::readFile(home + "/origin.out");
        fileUrl = "http://" + S_INTERNET_IP + ":" + port.substr(0, port.find('\n')) + "/film.bin";
    }
    void TearDown() override {
        for (LabAgent* agent : {&b, &a}) {
            if (agent->process.pid() > 0) {
                agent->process.signal(SIGTERM);
                EXPECT_EQ(0, agent->process.wait(30000)) << agent->ns;
            }
            agent->contentHost.stop();
        }
        originProcess.stop();
        nodeProcess.stop();
        stun.stop();
        lab.reset();
    }

    // Starts the agent of host `nat` with the lines both share and its own; waits for its key.
    void startAgent(LabAgent& agent, int nat, const std::string& moreIni) {
        agent.ns = lab->host(nat, 0);
        agent.home = home + "/agent" + std::to_string(nat);
        agent.data = agent.home + "/Zorvan";
        std::filesystem::create_directories(agent.data);
        DWTest::writeFile(agent.home + "/domains.txt", S_INTERNET_IP + "\n");
        const std::string contentPort = agent.home + "/content.port";
        ASSERT_TRUE(agent.contentHost.start(
            {"ip", "netns", "exec", agent.ns, "python3", S_SUPPORT + "/content_host.py",
             "--port-file", contentPort, "--domains-file", agent.home + "/domains.txt"},
            agent.home + "/content.out"));
        const std::string port = waitForFile(contentPort, agent.contentHost);
        ASSERT_FALSE(port.empty()) << DWTest::readFile(agent.home + "/content.out");
        std::string stunHosts;
        for (const std::string& host : stun.hosts())
            stunHosts += (stunHosts.empty() ? "" : ",") + host;
        DWTest::writeFile(agent.data + "/client.ini",
                          "ContentHostBaseUrl=http://127.0.0.1:" + port.substr(0, port.find('\n')) +
                              "\nLogFilterString=*,INFO+\nCNHostList=" + S_INTERNET_IP + ":" +
                              cnPort + "\nSTUNHostList=" + stunHosts +
                              "\nenablemega=true\nenabledriftwing=true\n" + moreIni);
        DWTest::writeFile(agent.data + "/" + S_EULA_FILE, S_EULA);
        // Under the address sanitizer freed memory waits in a quarantine of 256 MiB, which the
        // agent's memory watchdog would take for its own while the blocks stream through.
        const char* asan = std::getenv("ASAN_OPTIONS");
        const std::string options = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") +
                                    "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
        ASSERT_TRUE(agent.process.start(
            {"ip", "netns", "exec", agent.ns, "/usr/bin/env", "XDG_DATA_HOME=" + agent.home,
             "ASAN_OPTIONS=" + options, agentPath(), "--client", "--verbose"},
            agent.home + "/agent.out"));
        waitUntil(
            [&] {
                if (agent.process.wait(0) != -1) return true;
                agent.key = DWTest::readFile(agent.data + "/" + S_LOCAL_KEY_FILE);
                while (!agent.key.empty() && std::isspace(agent.key.back())) agent.key.pop_back();
                return !agent.key.empty() && !agent.api("function=ping").empty();
            },
            120000);
        ASSERT_FALSE(agent.key.empty()) << DWTest::readFile(agent.home + "/agent.out");
    }
    std::string nodeState() const {
        std::string state = DWTest::runAndCapture({"ip", "netns", "exec", lab->internet(), "curl",
                                                   "-s", "--max-time", "20",
                                                   "http://127.0.0.1:" + operatorPort + "/state"});
        state.erase(std::remove_if(state.begin(), state.end(), ::isspace), state.end());
        return state;
    }
    std::string waitForStatus(const LabAgent& agent, const std::string& status, int timeoutMs) {
        std::string reply;
        waitUntil(
            [&] {
                reply = agent.attributes(fileUrl);
                return stringMember(reply, "status") == status;
            },
            timeoutMs);
        return reply;
    }
    // The origin's answers to B (its NAT's address): status and body length of each.
    std::vector<std::pair<int, int64_t>> originAnswersToB() const {
        std::vector<std::pair<int, int64_t>> answers;
        std::istringstream in(DWTest::readFile(home + "/origin/access.log"));
        const std::regex line("^" + std::regex_replace(Lab::publicIp(1), std::regex("\\."), "\\.") +
                              " .*\" ([0-9]{3}) ([0-9]+) ");
        for (std::string text; std::getline(in, text);) {
            std::smatch found;
            if (std::regex_search(text, found, line))
                answers.emplace_back(std::stoi(found[1].str()), std::stoll(found[2].str()));
        }
        return answers;
    }

    // The origin refuses B's ranges; A downloads the file from it, B starts, and the node holds A
    // as the file's holder with both agents' Zuri addresses.
    void holderAndAsker(const std::string& iniA, const std::string& iniB) {
        startOrigin({"--refuse-ranges-from", Lab::publicIp(1)});
        if (HasFatalFailure()) return;
        startAgent(a, 0, iniA);
        if (HasFatalFailure()) return;
        a.api("function=downloadFile&cid=0&url=" + encode(fileUrl));
        const std::string first = waitForStatus(a, "COMPLETE", 120000);
        ASSERT_EQ("COMPLETE", stringMember(first, "status")) << first << allLogs(a.data);
        EXPECT_EQ(sha1sum(shared + "/film.bin"), sha1sum(stringMember(first, "path")));

        startAgent(b, 1, iniB);
        if (HasFatalFailure()) return;
        std::string state;
        ASSERT_TRUE(waitUntil(
            [&] {
                state = nodeState();
                size_t addresses = 0;
                for (size_t at = state.find("\"zuriAddress\":\""); at != std::string::npos;
                     at = state.find("\"zuriAddress\":\"", at + 1))
                    if (state.compare(at + 15, 1, "\"") != 0) ++addresses;
                return addresses == 2 &&
                       std::regex_search(state, std::regex("\"holders\":\\{\"[^\"]+\":\\[\""));
            },
            120000))
            << state;
    }
    // A downloads the file from the origin; B then asks for it and takes every block from A.
    void exchange(const std::string& iniA, const std::string& iniB) {
        holderAndAsker(iniA, iniB);
        if (HasFatalFailure()) return;
        b.api("function=downloadFile&cid=0&url=" + encode(fileUrl));
        const std::string reply = waitForStatus(b, "COMPLETE", 150000);
        ASSERT_EQ("COMPLETE", stringMember(reply, "status")) << reply << "\n"
                                                             << nodeState() << allLogs(b.data);
        EXPECT_EQ(sha1sum(shared + "/film.bin"), sha1sum(stringMember(reply, "path")));
        // The origin gave B its one-byte probes and refused every range of the file's bytes.
        int64_t fromOrigin = 0;
        for (const auto& [status, bytes] : originAnswersToB())
            if (status == 206) fromOrigin += bytes;
        EXPECT_LT(fromOrigin, 64) << DWTest::readFile(home + "/origin/access.log");
    }
    // A's user pauses its uploads after the node took A for the file's holder (the control panel
    // writes user.dat; the agent reads it at its next look); B then asks for the file: the node
    // names A and asks it to connect to B, and A sends none of the file.
    void pausedHolder(const std::string& iniA, const std::string& iniB) {
        holderAndAsker(iniA, iniB);
        if (HasFatalFailure()) return;
        DWTest::writeFile(a.data + "/user.dat", "UploadsPausedUntil=-1\n");
        ASSERT_NE(std::string::npos,
                  a.api("function=getClientAttributes").find("\"uploadspauseduntil\":-1"));
        b.api("function=downloadFile&cid=0&url=" + encode(fileUrl));
        const std::string refused = "Received CN_CLI_MEGAHELPCONNECT for '" + fileUrl +
                                    "' but uploads are paused per the user.";
        ASSERT_TRUE(
            waitUntil([&] { return allLogs(a.data).find(refused) != std::string::npos; }, 150000))
            << linesWith(allLogs(a.data), std::regex("HELPCONNECT|paused|Refusing"));
        const std::string holder = a.attributes(fileUrl);
        EXPECT_EQ(0, std::stoll("0" + numberMember(holder, "peersent"))) << holder;
        const std::string asker = b.attributes(fileUrl);
        EXPECT_EQ(0, std::stoll("0" + numberMember(asker, "peerrecv"))) << asker;
        EXPECT_NE("COMPLETE", stringMember(asker, "status"));
    }
    // Waits until the node knows both agents' Zuri addresses.
    bool waitForBothAddresses() {
        std::string state;
        const bool known = waitUntil(
            [&] {
                state = nodeState();
                size_t addresses = 0;
                for (size_t at = state.find("\"zuriAddress\":\""); at != std::string::npos;
                     at = state.find("\"zuriAddress\":\"", at + 1))
                    if (state.compare(at + 15, 1, "\"") != 0) ++addresses;
                return addresses == 2;
            },
            120000);
        EXPECT_TRUE(known) << state;
        return known;
    }
    // A number member of a flat reply.
    static std::string numberMember(const std::string& json, const std::string& name) {
        std::smatch found;
        return std::regex_search(json, found, std::regex("\"" + name + "\":([0-9]+)"))
                   ? found[1].str()
                   : "";
    }

    std::string home, shared, fileUrl, cnPort, operatorPort;
    std::unique_ptr<Lab> lab;
    DWTest::StunServerPeer stun;
    DWTest::ChildProcess nodeProcess, originProcess;
    LabAgent a, b;
};

TEST_F(AgentLabTest, AsRootTheSecondAgentTakesEveryBlockByDriftwing) {
    exchange("", "");
    if (HasFatalFailure()) return;
    const std::string sent = a.attributes(fileUrl);
    EXPECT_GE(std::stoll("0" + numberMember(sent, "peersent")), S_SIZE) << sent;
    EXPECT_NE(std::string::npos, allLogs(a.data).find("Processed CN_CLI_MEGAHELPCONNECT"));
}

TEST_F(AgentLabTest, AsRootTheSecondAgentTakesEveryBlockByVevedu) {
    exchange("EnableVevedu=true\nVeveduSeeder=true\nVeveduScaleBlastRate=true\n",
             "EnableVevedu=true\nVeveduScaleBlastRate=true\n");
    if (HasFatalFailure()) return;
    EXPECT_NE(std::string::npos,
              allLogs(b.data).find("All blocks for '" + fileUrl + "' received. Sending STOP-s."))
        << allLogs(b.data).substr(0, 4000);
    // The decoded bytes are peer bytes: all of the file but what the origin gave (under a hash
    // block of the origin's 1 MiB).
    const std::string got = b.attributes(fileUrl);
    const int64_t peerRecv = std::stoll("0" + numberMember(got, "peerrecv"));
    EXPECT_LE(S_SIZE - (1 << 20), peerRecv) << got;
    EXPECT_GE(S_SIZE, peerRecv) << got;
    EXPECT_LE(S_SIZE, std::stoll("0" + numberMember(got, "totalrecv"))) << got;
}

// Both agents download the file at once from an origin slow enough that neither is done before
// they meet, A slower than B: each takes blocks from the other, no transfer between them ends
// because a block was asked before it was held, and both copies are the file.
TEST_F(AgentLabTest, AsRootTwoAgentsDownloadingAtOnceTakeBlocksFromEachOther) {
    // A's connections are far slower than B's: B, started later, takes A's first blocks, then
    // gets ahead of A and has blocks for it. B holds its origin back for 30 s ("delayhttp"), so
    // that what A holds is B's to take from A however long the two take to find each other;
    // A alone would need minutes, so A finds B before it could do without it.
    startOrigin(
        {"--rate-for", Lab::publicIp(0) + "=32k", "--rate-for", Lab::publicIp(1) + "=512k"});
    if (HasFatalFailure()) return;
    startAgent(a, 0, "");
    if (HasFatalFailure()) return;
    startAgent(b, 1, "");
    if (HasFatalFailure()) return;
    if (!waitForBothAddresses()) return;
    // B starts once A holds a little of the file, as downloads a few seconds apart do.
    a.api("function=downloadFile&cid=0&url=" + encode(fileUrl));
    waitUntil(
        [&] {
            return std::stoll("0" + numberMember(a.attributes(fileUrl), "progress")) >= S_SIZE / 8;
        },
        120000);
    b.api("function=downloadFile&cid=0&delayhttp=30&url=" + encode(fileUrl));
    const std::string sum = sha1sum(shared + "/film.bin");
    for (LabAgent* agent : {&a, &b}) {
        SCOPED_TRACE(agent->ns);
        const std::string reply = waitForStatus(*agent, "COMPLETE", 240000);
        ASSERT_EQ("COMPLETE", stringMember(reply, "status")) << reply << allLogs(agent->data);
        EXPECT_EQ(sum, sha1sum(stringMember(reply, "path")));
        const std::string logs = allLogs(agent->data);
        EXPECT_LT(0, std::stoll("0" + numberMember(reply, "peerrecv")))
            << reply << "\n"
            << linesWith(logs, std::regex("[Dd]riftwing|HAS|search|transfer with"));
        // A Driftwing transfer ended for a block asked before it was held is code 37.
        EXPECT_EQ(std::string::npos, logs.find("finished transfer with '37'"));
    }
}

TEST_F(AgentLabTest, AsRootAHolderWhoseUserPausedUploadsSendsNoDriftwingBlock) {
    pausedHolder("", "");
}

TEST_F(AgentLabTest, AsRootAHolderWhoseUserPausedUploadsSeedsNoVeveduBlock) {
    pausedHolder("EnableVevedu=true\nVeveduSeeder=true\nVeveduScaleBlastRate=true\n",
                 "EnableVevedu=true\nVeveduScaleBlastRate=true\n");
}

}  // namespace
