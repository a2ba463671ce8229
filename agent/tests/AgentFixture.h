// The real agent ("skyloom_agent" --client) in a data folder of its own, nginx as the origin of
// the files a test puts in its www folder, and the development content host (python3) validating
// 127.0.0.1; the local API is called with curl. A test may ask for the development control node
// (both agents' client.ini name its hosts) and start a second agent beside the first, with its
// own data folder and its local interface on 9431. Shared by the end-to-end tests of the agent,
// and its first part (the agent's path, waiting, the log readers) by every test that runs the
// real program.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ControlNodePeer.h"
#include "IntegrityOriginPeer.h"
#include "NginxPeer.h"
#include "TestSupport.h"

namespace AgentTest {

inline const char* const S_LOCAL_KEY_FILE = "tov_local.key";
inline const char* const S_LOCAL_KEY_HEADER = "X-Skyloom-Local-Key";
inline const char* const S_API = "http://127.0.0.1:9421/api";
inline const int S_SECOND_PORT = 9431;
inline const char* const S_SECOND_API = "http://127.0.0.1:9431/api";
// One agreement, as the C interface leaves acceptances for the agent: without one no file is
// announced.
inline const char* const S_EULA_FILE = "accepteula.txt";
inline const char* const S_EULA = "78333_1\n";

// The agent program is built beside the test program.
inline std::string agentPath() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return (self.parent_path() / "skyloom_agent").string();
}

// Polls every 20 ms; the condition's last answer.
template <typename Condition>
bool waitUntil(Condition condition, int timeoutMs) {
    for (int waited = 0, bound = DWTest::scaledMs(timeoutMs); waited < bound; waited += 20) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// Every log file of a run in the install folder's Logs, the rotated ones in order of their
// names (their time stamps), debug.log itself, the newest, last; "" when there is none. The
// running agent rotates debug.log and renames what it uploaded: a listing that changed while
// its files were read is read again, so no line goes missing between a name and its file.
inline std::vector<std::string> logFileNames(const std::string& installFolder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(installFolder + "/Logs", error))
        if (entry.is_regular_file(error)) names.push_back(entry.path().string());
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const bool aCurrent = a.size() >= 9 && a.compare(a.size() - 9, 9, "debug.log") == 0;
        const bool bCurrent = b.size() >= 9 && b.compare(b.size() - 9, 9, "debug.log") == 0;
        if (aCurrent != bCurrent) return bCurrent;
        return a < b;
    });
    return names;
}

inline std::string allLogs(const std::string& installFolder) {
    std::string text;
    for (int attempt = 0; attempt < 50; ++attempt) {
        const std::vector<std::string> names = logFileNames(installFolder);
        text.clear();
        for (const std::string& name : names) text += DWTest::readFile(name);
        if (logFileNames(installFolder) == names) break;
    }
    return text;
}

// Where the needle first stands in the text; a failure of the test when it does not.
inline size_t position(const std::string& text, const std::string& needle) {
    const size_t at = text.find(needle);
    EXPECT_NE(std::string::npos, at) << needle;
    return at;
}

inline std::string encode(const std::string& text) {
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

inline std::string randomBytes(size_t size) {
    std::string bytes(size, '\0');
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        bytes[i] = static_cast<char>(state >> 56);
    }
    return bytes;
}

// <home>/shared/film.bin of `size` random bytes, served by the origin of shareable files in hash
// blocks of `block` bytes and at most `rate` a connection. The folder, or empty when the origin
// did not start.
inline std::string serveShareableFilm(DWTest::IntegrityOriginPeer& origin, const std::string& home,
                                      size_t size, int64_t block, const std::string& rate) {
    const std::string shared = home + "/shared";
    std::filesystem::create_directories(shared);
    DWTest::writeFile(shared + "/film.bin", randomBytes(size));
    if (!origin.start(home, std::string(SKYLOOM_SOURCE_ROOT) + "/testsupport/integrity_origin.py",
                      shared, block, rate))
        return "";
    return shared;
}

inline std::string sha1sum(const std::string& path) {
    const std::string out = DWTest::runAndCapture({"sha1sum", path});
    return out.substr(0, out.find(' '));
}

// A JSON string member's value from a flat reply ("" when absent); enough for these replies.
inline std::string stringMember(const std::string& json, const std::string& name) {
    const std::string open = "\"" + name + "\":\"";
    const size_t start = json.find(open);
    if (start == std::string::npos) return "";
    const size_t end = json.find('"', start + open.size());
    return json.substr(start + open.size(), end - start - open.size());
}

// One install of the agent as a user has it: XDG_DATA_HOME home, a copy of the agent program
// (under the given name) in the data folder home/Zorvan, its local interface on a port of its
// own, started as the daemon, which starts its client. Several of one user run side by side.
class Install {
public:
    Install(const std::string& tag, const std::string& programName, int port) : m_port(port) {
        home = DWTest::makeTempDir(tag);
        data = home + "/Zorvan";
        std::filesystem::create_directories(data);
        program = data + "/" + programName;
        std::filesystem::copy_file(agentPath(), program);
        program = std::filesystem::canonical(program).string();
        DWTest::writeFile(data + "/client.ini", "LogFilterString=*,INFO+\nLocalInterfacePort=" +
                                                    std::to_string(port) + "\n");
        DWTest::writeFile(data + "/" + S_EULA_FILE, S_EULA);
    }
    // The daemons and clients an install started are no children of the test.
    ~Install() { killAll(); }
    Install(const Install&) = delete;
    Install& operator=(const Install&) = delete;

    // Starts the daemon and waits until it runs with its client and the client answers. The
    // bound only ends the wait for one that hangs: a loaded machine starts it late.
    bool start() {
        const std::string key = data + "/" + S_LOCAL_KEY_FILE;
        std::filesystem::remove(key);
        if (!daemon.start({"/usr/bin/env", "XDG_DATA_HOME=" + home, program}, home + "/daemon.out"))
            return false;
        return waitUntil(
            [&] {
                return pids().size() == 2 &&
                       DWTest::waitForTcpPort(static_cast<uint16_t>(m_port), 100) &&
                       !DWTest::readFile(key).empty();
            },
            120000);
    }
    // The program with the words, in this install's environment: its output and exit status.
    std::string run(const std::vector<std::string>& words, int& status,
                    const std::string& which = "") const {
        std::vector<std::string> argv = {"/usr/bin/env", "XDG_DATA_HOME=" + home,
                                         which.empty() ? program : which};
        argv.insert(argv.end(), words.begin(), words.end());
        return DWTest::runAndCapture(argv, &status);
    }
    // Also those whose program file was replaced since they started.
    std::set<pid_t> pids() const {
        std::set<pid_t> found = DWTest::processesOf(program);
        for (pid_t pid : DWTest::processesOf(program + " (deleted)")) found.insert(pid);
        return found;
    }
    void killAll() {
        for (pid_t pid : pids()) kill(pid, SIGKILL);
        if (daemon.pid() > 0) daemon.wait(30000);
    }

    std::string home, data, program;
    DWTest::ChildProcess daemon;

private:
    int m_port;
};

class AgentFixture : public ::testing::Test {
protected:
    // Writes the origin's files into www and sets nginx's location lines for them; may skip.
    virtual void prepareOrigin(std::string& locations) = 0;
    // The agent's LogFilterString.
    virtual std::string logFilter() const { return "*,INFO+"; }
    // More client.ini lines for the first agent (prepareOrigin has run by then).
    virtual std::string moreIni() const { return ""; }
    // Whether the agents log in to a development control node of the test's own.
    virtual bool withControlNode() const { return false; }
    // More options of that node ("--help-connect", ...).
    virtual std::vector<std::string> nodeOptions() const { return {}; }
    // The folder of the test's files (the data folder, the origins): a temporary one by default.
    virtual std::string homeFolder() { return DWTest::makeTempDir("agent"); }
    // Runs once the data folder and its client.ini exist, before the agent starts.
    virtual void beforeAgentStart() {}
    // The first agent's program and options: the client itself by default.
    virtual std::vector<std::string> agentCommand() const {
        return {agentPath(), "--client", "--verbose"};
    }

    void SetUp() override {
        if (!DWTest::haveProgram("nginx") || !DWTest::haveProgram("curl") ||
            !DWTest::haveProgram("python3"))
            GTEST_SKIP() << "nginx, curl and python3 are needed";
        ASSERT_TRUE(std::filesystem::exists(agentPath())) << agentPath();
        home = homeFolder();
        if (IsSkipped() || HasFatalFailure()) return;
        www = home + "/www";
        std::filesystem::create_directories(www);
        std::string locations;
        prepareOrigin(locations);
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(nginx.start(home, www, locations)) << nginx.output();

        const std::string portFile = home + "/content_host.port";
        ASSERT_TRUE(contentHost.start(
            {"python3", std::string(SKYLOOM_SOURCE_ROOT) + "/testsupport/content_host.py",
             "--port-file", portFile},
            home + "/content_host.out"));
        // Ready when the host has written its port (it renames the file into place). A loaded
        // machine may take long to start it; one that ended never will, and the bound only ends
        // the wait for one that hangs.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(DWTest::scaledMs(120000));
        while (!std::filesystem::exists(portFile) && contentHost.wait(0) == -1 &&
               contentHost.pid() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        const std::string contentPort = DWTest::readFile(portFile);
        ASSERT_FALSE(contentPort.empty());

        if (withControlNode()) {
            ASSERT_TRUE(
                node.start(home, std::string(SKYLOOM_SOURCE_ROOT) + "/testsupport/control_node.py",
                           nodeOptions()))
                << node.output();
            hosts = "CNHostList=" + node.address() +
                    "\nSTUNHostList=127.0.0.1:" + std::to_string(node.stunPort()) + "\n";
        }
        commonIni =
            "ContentHostBaseUrl=http://127.0.0.1:" + contentPort.substr(0, contentPort.find('\n')) +
            "\nLogFilterString=" + logFilter() + "\n" + hosts;
        data = home + "/Zorvan";
        std::filesystem::create_directories(data);
        DWTest::writeFile(data + "/client.ini", commonIni + moreIni());
        DWTest::writeFile(data + "/" + S_EULA_FILE, S_EULA);
        beforeAgentStart();
        if (HasFatalFailure()) return;
        startAgent();
    }
    // The second agent: XDG_DATA_HOME home/second, so its data folder is home/second/Zorvan,
    // with the first one's client.ini and its local interface on 9431; waits for its key.
    void startSecondAgent(const std::string& moreIni = "") {
        secondHome = home + "/second";
        secondData = secondHome + "/Zorvan";
        std::filesystem::create_directories(secondData);
        DWTest::writeFile(
            secondData + "/client.ini",
            commonIni + "LocalInterfacePort=" + std::to_string(S_SECOND_PORT) + "\n" + moreIni);
        DWTest::writeFile(secondData + "/" + S_EULA_FILE, S_EULA);
        ASSERT_TRUE(second.start(
            {"/usr/bin/env", "XDG_DATA_HOME=" + secondHome, agentPath(), "--client", "--verbose"},
            secondHome + "/agent.out"));
        secondKey = waitForKey(second, secondData, S_SECOND_PORT, secondHome + "/agent.out");
        ASSERT_FALSE(secondKey.empty()) << "no local key in " << secondData;
    }
    // Starts the agent on the data folder (again, after a stop) and waits for its local key.
    void startAgent() {
        key.clear();
        std::vector<std::string> argv = {"/usr/bin/env", "XDG_DATA_HOME=" + home};
        for (const std::string& word : agentCommand()) argv.push_back(word);
        ASSERT_TRUE(agent.start(argv, home + "/agent.out"));
        key = waitForKey(agent, data, 9421, home + "/agent.out");
        ASSERT_FALSE(key.empty()) << "no local key in " << data;
    }
    // Ready when the local interface accepts and the key is written; "" when the agent ended
    // first. The bound only ends the wait for one that hangs: a loaded machine starts it late.
    static std::string waitForKey(DWTest::ChildProcess& process, const std::string& folder,
                                  int port, const std::string& output) {
        std::string found;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(DWTest::scaledMs(120000));
        while (std::chrono::steady_clock::now() < deadline && process.wait(0) == -1) {
            if (DWTest::waitForTcpPort(static_cast<uint16_t>(port), 100)) {
                found = DWTest::readFile(folder + "/" + S_LOCAL_KEY_FILE);
                if (!found.empty()) break;
            }
        }
        while (!found.empty() && (found.back() == '\n' || found.back() == '\r')) found.pop_back();
        if (found.empty()) ADD_FAILURE() << DWTest::readFile(output);
        return found;
    }
    void TearDown() override {
        if (second.pid() > 0) {
            second.signal(SIGTERM);
            EXPECT_EQ(0, second.wait(30000));
        }
        if (agent.pid() > 0) {
            EXPECT_EQ(0, stopAgent());
        }
        node.stop();
        contentHost.stop();
        nginx.stop();
    }
    // SIGTERM and the exit status (-1 when it does not end in 30 s); its log is complete then.
    int stopAgent() {
        agent.signal(SIGTERM);
        return agent.wait(30000);
    }

    std::string url(const std::string& name) { return "http://" + nginx.address() + "/" + name; }
    // A downloadFile call into a folder of ours: the challenge answered as a local program does
    // (the token written to the path named), then asked again; the last reply.
    std::string downloadInto(const std::string& fileUrl, const std::string& path,
                             const std::string& extra = "") {
        const std::string query =
            "function=downloadFile&cid=0&url=" + encode(fileUrl) + "&path=" + encode(path) + extra;
        std::string answer = stringMember(api(query), fileUrl);
        if (answer.rfind("Challenge:", 0) != 0) return answer;
        DWTest::writeFile(path, answer.substr(10));
        return api(query);
    }
    // The URL the browser or player fetches the file from.
    std::string servedUrl(const std::string& fileUrl) {
        return std::string(S_API) + "?function=serveFile&cid=0&url=" + encode(fileUrl);
    }
    // The body of one API call made with curl; with the local key when asked.
    std::string api(const std::string& query, bool withKey = false) {
        return call(S_API, withKey ? key : "", query);
    }
    // The same call to the second agent, with its own key.
    std::string secondApi(const std::string& query, bool withKey = false) {
        return call(S_SECOND_API, withKey ? secondKey : "", query);
    }
    static std::string call(const std::string& base, const std::string& withKey,
                            const std::string& query) {
        std::vector<std::string> argv = {"curl", "-s", "--max-time", "20"};
        if (!withKey.empty())
            argv.insert(argv.end(), {"-H", std::string(S_LOCAL_KEY_HEADER) + ": " + withKey});
        argv.push_back(base + "?" + query);
        return DWTest::runAndCapture(argv);
    }
    std::string attributes(const std::string& fileUrl) {
        return api("function=getFileAttributes&cid=0&complete&url=" + encode(fileUrl), true);
    }
    // Polls until the record's status is the one wanted; the last reply.
    std::string waitForStatus(const std::string& fileUrl, const std::string& status,
                              int timeoutMs) {
        std::string reply;
        for (int waited = 0, bound = DWTest::scaledMs(timeoutMs); waited < bound; waited += 100) {
            reply = attributes(fileUrl);
            if (stringMember(reply, "status") == status) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return reply;
    }

    std::string home, www, data, key;
    // The client.ini lines both agents share, the node's hosts among them.
    std::string commonIni, hosts;
    std::string secondHome, secondData, secondKey;
    DWTest::NginxPeer nginx;
    DWTest::ControlNodePeer node;
    DWTest::ChildProcess contentHost;
    DWTest::ChildProcess agent;
    DWTest::ChildProcess second;
};

}  // namespace AgentTest
