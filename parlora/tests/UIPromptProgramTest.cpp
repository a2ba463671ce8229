// The prompt program's entry: its command line, the names it shows, the request's headers, and
// whole runs of the program against socat as the agent's end of the socket. Without a display
// every dialog counts as one that could not be shown, so the runs see the negative answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "DWJson.h"
#include "TestLog.h"
#include "TestSupport.h"
#include "UIPromptChannel.h"
#include "UIPromptProgram.h"
#include "UIPromptRequest.h"

namespace {

// A run needs a letter and a parameter with something besides white space. A parameter that passes
// is kept as it came: the quoted x keeps both its quotes and the spaces around them.
TEST(UIPromptProgramTest, CommandLine) {
    struct Case {
        std::vector<const char*> argv;
        bool run;
        std::string letter, parameter;
    } cases[] = {
        {{"parlora"}, false, "", ""},
        {{"parlora", "e"}, false, "", ""},
        {{"parlora", "e", ""}, false, "", ""},
        {{"parlora", "e", " \t\r\n"}, false, "", ""},
        {{"parlora", "e", "promptEULA"}, true, "e", "promptEULA"},
        {{"parlora", "o", "C:/Users/a b/file name.exe"}, true, "o", "C:/Users/a b/file name.exe"},
        {{"parlora", "o", " \"x\" "}, true, "o", " \"x\" "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argv.size() > 2 ? c.argv[2] : "-");
        UIPrompt::CommandLine line;
        EXPECT_EQ(c.run,
                  UIPrompt::parseCommandLine(static_cast<int>(c.argv.size()), c.argv.data(), line));
        if (c.run) {
            EXPECT_EQ(c.letter, line.letter);
            EXPECT_EQ(c.parameter, line.parameter);
        }
    }
    // Letters are compared exactly.
    EXPECT_TRUE(UIPrompt::connects("x"));
    // Connecting and answering are separate: "x" reaches the agent but sends nothing back, while
    // "r" does not connect at all.
    EXPECT_FALSE(UIPrompt::answers("x"));
    EXPECT_FALSE(UIPrompt::connects("r"));
    EXPECT_FALSE(UIPrompt::connects("E"));
    EXPECT_TRUE(UIPrompt::readsRequest("s"));
    EXPECT_FALSE(UIPrompt::readsRequest("e"));
}

// Only "/" separates, so a path with "\" comes back whole. "+" and "%20" become spaces, but
// "a%20b%E9.exe" stays as it is, its %20 included: one escape that fails leaves the whole name
// undecoded. The 1040 characters give an empty name.
TEST(UIPromptProgramTest, FileNameFromPath) {
    struct Case {
        std::string path, name;
    } cases[] = {
        {"C:/dir/My%20File.exe", "My File.exe"},
        {"C:/Users/a/Downloads/setup%20file.exe", "setup file.exe"},
        {"a%E9b", "a%E9b"},
        {"C:/d/a%20b%E9.exe", "a%20b%E9.exe"},
        {"C:\\dir\\file.exe", "C:\\dir\\file.exe"},
        {"http://h/p/x+y.bin", "x y.bin"},
        {"plain", "plain"},
        {std::string(1040, 'a'), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.substr(0, 40));
        EXPECT_EQ(c.name, fileNameFromPath(c.path));
    }
}

TEST(UIPromptProgramTest, HeadersAreLookedUpByTheirLowerCaseName) {
    UIPromptRequest request;
    ASSERT_TRUE(request.parse("CREATERESUMELINK\r\nresumefilename:a\r\nResumeUrl:b\r\n\r\n"));
    // The name asked for is lowered, the received ones are not: "resumeFileName" finds
    // "resumefilename", while the received "ResumeUrl" cannot be found by any spelling.
    EXPECT_EQ("a", request.header("resumeFileName"));
    EXPECT_EQ("", request.header("resumeUrl"));
    EXPECT_EQ("", request.header("missing"));
    EXPECT_FALSE(request.parse("no end of head"));
    // A failed parse also drops the headers of the request read before.
    EXPECT_EQ("", request.header("resumeFileName"));
}

// socat as the agent's end: it sends the request file as one message, writes what it receives to
// the answer file and logs each connection it accepts.
class AgentEnd {
public:
    explicit AgentEnd(const std::string& folder) : m_folder(folder) {
        static int counter = 0;
        // Abstract names are shared between processes, so the process id keeps parallel test runs
        // apart and the counter does so for the agents within one run.
        m_name = "h71prompt_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
    }
    // asUser holds words put before socat, such as a runuser command. True comes back once socat
    // listens, because a program started earlier would find nobody to connect to.
    bool start(const std::string& request, const std::vector<std::string>& asUser = {}) {
        DWTest::writeFile(m_folder + "/request", request);
        std::vector<std::string> argv = asUser;
        // The doubled -d brings the "listening on" and "accepting connection" lines into the log
        // that the checks read. -t keeps the answer direction open for up to 30 seconds after the
        // request file ends, and the 65536 byte block lets the request of over 20000 bytes go out
        // in one piece.
        for (const std::string& word :
             {std::string("socat"), std::string("-d"), std::string("-d"), std::string("-t"),
              std::string("30"), std::string("-b"), std::string("65536"),
              "ABSTRACT-LISTEN:" + m_name + ",type=5",
              "GOPEN:" + m_folder + "/request!!CREATE:" + m_folder + "/answer"})
            argv.push_back(word);
        if (!m_socat.start(argv, m_folder + "/socat.log")) return false;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(DWTest::scaledMs(30000));
        while (std::chrono::steady_clock::now() < deadline) {
            if (log().find("listening on") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::string address() const { return "@" + m_name; }
    std::string log() const { return DWTest::readFile(m_folder + "/socat.log"); }
    bool connected() const { return log().find("accepting connection") != std::string::npos; }
    // What arrived, once socat has ended after the connection.
    std::string answer() {
        m_socat.wait(15000);
        return DWTest::readFile(m_folder + "/answer");
    }

private:
    std::string m_folder, m_name;
    DWTest::ChildProcess m_socat;
};

// Runs the real program and gives its exit status, or -1 when it could not be started. The address
// and the missing DISPLAY reach it through the environment it inherits, so both are set before the
// start.
int runParlora(const std::string& address, const std::vector<std::string>& arguments,
               const std::string& output) {
    setenv(UIPrompt::S_SOCKET_VARIABLE, address.c_str(), 1);
    unsetenv("DISPLAY");
    std::vector<std::string> argv{PARLORA_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    DWTest::ChildProcess program;
    if (!program.start(argv, output)) return -1;
    return program.wait(60000);
}

// Runs with nothing to do exit 0 without connecting: a blank parameter or the unknown letter Q.
// The others connect, and those that need a dialog answer with its failure.
TEST(UIPromptProgramTest, RunsAgainstTheAgentsEnd) {
    ASSERT_TRUE(DWTest::haveProgram("socat"));
    const std::string home = DWTest::makeTempDir("home");
    // The resume link is written to the Desktop folder under HOME, so a temporary home keeps it
    // out of the tester's own.
    setenv("HOME", home.c_str(), 1);
    std::filesystem::create_directories(home + "/Desktop");
    const std::string linkRequest =
        "CREATERESUMELINK\r\nresumefilename:Film.bin\r\nresumeurl:http://h/film.bin\r\n" +
        std::string("padding:") + std::string(20000, 'p') + "\r\n\r\n";
    struct Case {
        std::string letter, parameter, request;
        bool connects;
        std::string answer;
    } cases[] = {
        {"e", "", "", false, ""},
        {"e", "  ", "", false, ""},
        {"Q", "anything", "", false, ""},
        {"x", "anything", "", true, ""},
        {"o", "C:/Users/a b/file name.exe", "", true, "FAILED"},
        {"k", "/tmp/f.bin", "", true, "hr = 0x80004005"},
        {"u", "promptEnableUploads", "", true,
         R"x({"accepted":false,"message":"Internal error opening prompt dialog (SuperMessage() dialog failed)","success":false})x"},
        {"p", "http://proxy:3128", "", true, R"({"StatusCode":"Error"})"},
        // A request longer than any fixed buffer is read whole.
        {"c", "createResumeLink", linkRequest, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.letter + " " + c.parameter);
        const std::string folder = DWTest::makeTempDir("run");
        AgentEnd agent(folder);
        ASSERT_TRUE(agent.start(c.request)) << agent.log();
        EXPECT_EQ(0, runParlora(agent.address(), {c.letter, c.parameter}, folder + "/out"))
            << DWTest::readFile(folder + "/out");
        EXPECT_EQ(c.connects, agent.connected()) << agent.log();
        // answer() is called only after a connection; without one socat goes on listening and the
        // wait would run its full length.
        if (c.connects) {
            // JSON answers compare as values: the serializer keeps no member order.
            const std::string got = agent.answer();
            std::unique_ptr<DWJsonData> wanted(DWJsonData::parse(c.answer, nullptr));
            std::unique_ptr<DWJsonData> parsed(DWJsonData::parse(got, nullptr));
            // An answer such as FAILED is not JSON and must match as text; a broken answer where
            // JSON is wanted takes the same branch and fails there.
            if (wanted && parsed)
                EXPECT_TRUE(wanted->equals(parsed.get())) << got;
            else
                EXPECT_EQ(c.answer, got);
        }
    }
    // The answer to "c" is empty, so this file, named after the resumefilename header, is what
    // proves that the link was made.
    EXPECT_TRUE(std::filesystem::exists(home + "/Desktop/Resume Download - Film.bin.desktop"));
}

// An abstract name belongs to no folder: any user may have taken it first.
TEST(UIPromptProgramTest, AnotherUsersSocketIsNotUsed) {
    if (geteuid() != 0 || !DWTest::haveProgram("runuser")) GTEST_SKIP() << "needs root";
    const std::string folder = DWTest::makeTempDir("nobody");
    // The user nobody has to create the answer file in this folder, which root made.
    std::filesystem::permissions(folder, std::filesystem::perms::all);
    AgentEnd agent(folder);
    ASSERT_TRUE(agent.start("", {"runuser", "-u", "nobody", "--"})) << agent.log();
    DWTestLog::captureAll();
    UIPromptChannel channel;
    EXPECT_FALSE(channel.connect(agent.address()));
    EXPECT_FALSE(channel.isOpen());
    EXPECT_TRUE(DWTestLog::loggedText("Refused the prompt socket of uid 65534"));
    EXPECT_FALSE(channel.connect("no-at-sign"));
}

}  // namespace
