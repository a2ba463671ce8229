// Where a control node can make the agent connect: the node on an address of its own (not
// loopback), a result naming loopback, a name, the metadata address, the unspecified address,
// the agent's own local interface and 500 peers. A listener on every address of the test's
// network namespace counts what the agent dialled. The same node on loopback (development) is
// the peer download test's.
#include <filesystem>
#include <regex>
#include <sstream>

#include "AgentFixture.h"
#include "IntegrityOriginPeer.h"

namespace {

using namespace AgentTest;

const char* const S_NODE_IP = "10.86.0.1";

// A member's literal (a number, true, false) from a flat reply; "" when absent.
std::string literalMember(const std::string& json, const std::string& name) {
    const std::regex member("\"" + name + "\":([^,}\"]*)");
    std::smatch found;
    return std::regex_search(json, found, member) ? found[1].str() : "";
}
constexpr int S_PEERS = 500;

// Accepts on 0.0.0.0 at each port and keeps the connections; one "ip:port" line (the address
// dialled) per connection in FOLDER/accepted; FOLDER/ready once all listen.
const char* const S_LISTENER = R"(
import os, socket, sys, threading
folder, ports = sys.argv[1], [int(p) for p in sys.argv[2:]]
lock, held = threading.Lock(), []
def serve(sock):
    while True:
        conn, _ = sock.accept()
        with lock:
            held.append(conn)
            with open(os.path.join(folder, "accepted"), "a") as out:
                out.write("%s:%d\n" % conn.getsockname())
listeners = []
for port in ports:
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("0.0.0.0", port))
    sock.listen(1024)
    listeners.append(sock)
for sock in listeners[1:]:
    threading.Thread(target=serve, args=(sock,), daemon=True).start()
open(os.path.join(folder, "ready.tmp"), "w").close()
os.rename(os.path.join(folder, "ready.tmp"), os.path.join(folder, "ready"))
serve(listeners[0])
)";

class AgentPeerTargetTest : public AgentFixture {
protected:
    static constexpr int64_t S_SIZE = 16 << 20;

    void prepareOrigin(std::string&) override {
        // Only in a namespace of the test's own (its veth pair says so) are addresses added.
        if (DWTest::runAndCapture({"sh", "-c", "ip link show skyloom0 >/dev/null && echo yes"}) !=
            "yes\n")
            GTEST_SKIP() << "no network namespace of the test's own";
        for (const std::string& command : {std::string("ip addr add ") + S_NODE_IP + "/32 dev lo",
                                           std::string("ip addr add 169.254.169.254/32 dev lo"),
                                           std::string("ip route add local 10.87.0.0/16 dev lo")})
            ASSERT_EQ("0\n", DWTest::runAndCapture({"sh", "-c", command + "; echo $?"})) << command;
        shared = serveShareableFilm(origin, home, S_SIZE, 1 << 20, "256k");
        if (shared.empty())
            GTEST_SKIP() << "the origin of shareable files did not start: " << origin.output();
        listened = home + "/listener";
        std::filesystem::create_directories(listened);
        ASSERT_TRUE(listener.start({"python3", "-c", S_LISTENER, listened, "2222", "7000"},
                                   home + "/listener.out"));
        ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(listened + "/ready"); }, 60000))
            << DWTest::readFile(home + "/listener.out");
    }
    bool withControlNode() const override { return true; }
    // On every address, so that it is ready on loopback too; the agent is sent to S_NODE_IP.
    std::vector<std::string> nodeOptions() const override {
        return {"--host", "0.0.0.0", "--no-ping"};
    }
    // The agent logs in to the node's own address.
    void beforeAgentStart() override {
        std::string ini = DWTest::readFile(data + "/client.ini");
        ini = std::regex_replace(ini, std::regex("CNHostList=127\\.0\\.0\\.1:"),
                                 std::string("CNHostList=") + S_NODE_IP + ":");
        DWTest::writeFile(data + "/client.ini", ini);
    }
    void TearDown() override {
        AgentFixture::TearDown();
        if (listener.pid() > 0) {
            listener.signal(SIGTERM);
            listener.wait(30000);
        }
        origin.stop();
    }
    std::vector<std::string> accepted() const {
        std::istringstream in(DWTest::readFile(listened + "/accepted"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    std::string shared, listened;
    DWTest::IntegrityOriginPeer origin;
    DWTest::ChildProcess listener;
};

TEST_F(AgentPeerTargetTest, ANodeCannotSendTheAgentToRefusedAddressesNorToHundredsOfPeers) {
    const std::string filmUrl = origin.url("/film.bin");
    api("function=downloadFile&cid=0&url=" + encode(filmUrl));
    std::string reply;
    ASSERT_TRUE(waitUntil(
        [&] {
            reply = attributes(filmUrl);
            return stringMember(reply, "status") == "DOWNLOADING" &&
                   std::stoll("0" + literalMember(reply, "progress")) > 0;
        },
        120000))
        << reply;
    std::string state;
    std::smatch found;
    const std::regex agentGuid("\"guid\": \"([0-9a-f]{32})\"");
    ASSERT_TRUE(waitUntil(
        [&] {
            state = node.state();
            return std::regex_search(state, found, agentGuid);
        },
        120000))
        << state;
    const std::string guid = found[1].str();

    const std::string peer = "0123456789abcdef0123456789abcdef(lan:dwp:";
    std::string addresses, tokens;
    for (const char* refused : {"127.0.0.1:2222", "localhost:2222", "169.254.169.254:2222",
                                "0.0.0.0:2222", "127.0.0.1:9421"}) {
        addresses += peer + refused + "), ";
        tokens += "0, ";
    }
    for (int i = 0; i < S_PEERS; ++i) {
        addresses += peer + "10.87." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) +
                     ":7000)" + (i + 1 < S_PEERS ? ", " : "");
        tokens += i + 1 < S_PEERS ? "0, " : "0";
    }
    const std::string result =
        "DWP/1.0 CN_CLI_SEARCHRESULT2\nFileId:" + sha1sum(shared + "/film.bin") +
        "\nFileSubId:mv\nZuri:0\n" + "AddressList:" + addresses + "\nTokenList:" + tokens + "\n";
    ASSERT_EQ(200, node.send(guid, result));

    const std::string url = "' from search result for '" + filmUrl + "': ";
    const std::string capped =
        url + "at most 40 new peer connections a result and in 10 s (and 459 more in this result)";
    ASSERT_TRUE(waitUntil([&] { return allLogs(data).find(capped) != std::string::npos; }, 120000))
        << allLogs(data).substr(0, 20000);
    // Every dial of the result began before that line: once the 40 are in, none is missing.
    ASSERT_TRUE(waitUntil([&] { return accepted().size() >= 40; }, 60000)) << accepted().size();
    const std::vector<std::string> dialled = accepted();
    EXPECT_EQ(40u, dialled.size());
    for (const std::string& address : dialled)
        EXPECT_TRUE(std::regex_match(address, std::regex("10\\.87\\.[01]\\.[0-9]+:7000")))
            << address;
    const std::string logs = allLogs(data);
    for (const std::string& line :
         {"Refusing peer '" + peer + "127.0.0.1:2222)" + url +
              "loopback address (and 1 more in this result)",
          "Refusing peer '" + peer + "localhost:2222)" + url + "not an IPv4 address and port",
          "Refusing peer '" + peer + "169.254.169.254:2222)" + url + "link-local address",
          "Refusing peer '" + peer + "0.0.0.0:2222)" + url + "unspecified address"})
        EXPECT_NE(std::string::npos, logs.find(line)) << line;
    for (const char* never :
         {"(TCP4:127.0.0.1:", "(TCP4:localhost:", "(TCP4:169.254.", "(TCP4:0.0.0.0:"})
        EXPECT_EQ(std::string::npos,
                  logs.find(std::string("DWP source '") + peer.substr(0, 32) + never))
            << never;

    // The download goes on from its origin.
    reply = waitForStatus(filmUrl, "COMPLETE", 240000);
    ASSERT_EQ("COMPLETE", stringMember(reply, "status")) << reply;
    EXPECT_EQ(sha1sum(shared + "/film.bin"), sha1sum(stringMember(reply, "path")));
}

}  // namespace
