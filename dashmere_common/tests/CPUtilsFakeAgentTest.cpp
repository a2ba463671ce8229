// The utilities against a scripted python3 stand-in of the agent on 127.0.0.1:9421 (each test
// program runs in a network namespace of its own).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "CPDiagnosticReport.h"
#include "CPUtils.h"
#include "DWFileAttributes.h"
#include "DWSupportResource.h"
#include "FakeAgentPeer.h"
#include "TestLog.h"
#include "TestSupport.h"
#include "zv.h"
#include "zv_internal.h"

namespace {

// Runs the CPUtils functions and the zv_ calls against a scripted agent and checks what they
// return, log, write to disk and send. startAgent builds the script as one JSON object that maps a
// function name to a list of answers, and successive calls of a function take successive answers.
// A test first puts its files into folder, which SetUp has emptied, then starts the agent, calls
// the utilities and compares requests() with what it expects. Several tests then stop the agent
// and call again, to pin down the result without one.
const char* const S_THROTTLED = R"({"body": {"result": "Running of periodic tasks is throttled"}})";
const char* const S_STATE =
    R"({"updates": {"globalData": {"eulaAccepted": true, "guid": "0123456789abcdef0123456789abcdef"},
 "files": {"0:http://origin.test/one.bin": {"cid": 0, "url": "http://origin.test/one.bin",
   "path": "/tmp/one.bin", "status": "COMPLETE", "supportResourceKey": "origin.test:Game"}},
 "supportresources": {"origin.test:Game": {"domainName": "origin.test", "resourceName": "Game",
   "resourceUrl": "http://origin.test/help"}}}})";

class CPUtilsFakeAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!DWTest::haveProgram("python3")) GTEST_SKIP() << "python3 is needed";
        // XDG_DATA_HOME must be set before the test starts, because a std::string cannot be built
        // from a null pointer.
        folder = std::string(std::getenv("XDG_DATA_HOME")) + "/Zorvan";
        // A tov_state.json, user.dat or client.ini left by an earlier test would otherwise be read
        // by the next one.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        home = DWTest::makeTempDir("cp");
        // The loggedText checks look at captured messages, so capturing starts before a test makes
        // its first call.
        DWTestLog::captureAll();
    }
    // gtest runs this after a skipped SetUp and after tests that stopped the agent themselves, so
    // stop() has to cope with an agent that is not running.
    void TearDown() override { agent.stop(); }
    // The stand-in answering ping and the attributes, and the other answers given.
    void startAgent(const std::string& attributes, const std::string& answers = "") {
        // The attributes go between brackets and may therefore be several answers separated by
        // commas, while answers must be whole members such as "control": [...]. The comma before
        // them is added only when there are any, since JSON allows no trailing comma.
        const std::string script = R"({"ping": [{"body": "pong"}], "getClientAttributes": [)" +
                                   attributes + "]" + (answers.empty() ? "" : ", ") + answers + "}";
        ASSERT_TRUE(agent.start(
            home, std::string(SKYLOOM_SOURCE_ROOT) + "/testsupport/fake_agent.py", script))
            << agent.output();
    }
    // Requests other than the pings.
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        for (const std::string& path : agent.paths())
            if (path.find("function=ping&") == std::string::npos) out.push_back(path);
        return out;
    }
    size_t countOf(const std::string& function) const {
        size_t count = 0;
        // The closing & makes the whole name match, so a function whose name merely begins the
        // same way is not counted. It also means that function must not be the last parameter of
        // the query.
        for (const std::string& path : requests())
            if (path.find("function=" + function + "&") != std::string::npos) ++count;
        return count;
    }

    std::string folder, home;
    DWTest::FakeAgentPeer agent;
};

TEST_F(CPUtilsFakeAgentTest, PeriodicTasksAnswers) {
    startAgent(
        R"({"body": {}})",
        std::string(R"("runPeriodicTasks": [)") + S_THROTTLED +
            R"(, {"body": {"result": null}}, {"body": {"result": "Failed"}}, {"status": 500, "body": ""}])");
    zv_handle* handle = nullptr;
    ASSERT_EQ(0, zv_initialize("CPUtilsFakeAgentTest", &handle));
    // The calls follow the order of the scripted answers: the throttled text gives -1 with error
    // 14, a null result gives 0, and both the text "Failed" and the status 500 give -1 with error
    // 3.
    EXPECT_EQ(-1, zv_runPeriodicTasks(handle));
    EXPECT_EQ(14, zv_getLastError());
    EXPECT_EQ(0, zv_runPeriodicTasks(handle));
    // A success resets the last error, which was 14 after the call before.
    EXPECT_EQ(0, zv_getLastError());
    EXPECT_EQ(-1, zv_runPeriodicTasks(handle));
    EXPECT_EQ(3, zv_getLastError());
    EXPECT_EQ(-1, zv_runPeriodicTasks(handle));
    EXPECT_EQ(3, zv_getLastError());
    // A null handle has an error code of its own, 1, and needs no scripted answer.
    EXPECT_EQ(-1, zv_runPeriodicTasks(nullptr));
    EXPECT_EQ(1, zv_getLastError());
    EXPECT_EQ(0, zv_uninitialize(handle, 0));
    // This being the first request other than a ping shows that zv_initialize sent none of its
    // own.
    EXPECT_EQ("api?function=runPeriodicTasks&cid=0&apiversion=capi_1.8.8", requests().at(0));
}

TEST_F(CPUtilsFakeAgentTest, ReadersFallBackToTheLastSavedState) {
    DWTest::writeFile(folder + "/tov_state.json", S_STATE);
    // The agent has to be online here: an offline one would not be asked to save, and the
    // throttled answer would not come into play.
    startAgent(R"({"body": {"isonline": true}})",
               std::string(R"("runPeriodicTasks": [)") + S_THROTTLED + "]");
    std::string guid;
    EXPECT_TRUE(CPUtils::getGuid(folder, guid));
    EXPECT_EQ("0123456789abcdef0123456789abcdef", guid);
    EXPECT_TRUE(DWTestLog::loggedText(
        "zv_runPeriodicTasks() failed (might just be an old client): Running of periodic tasks "
        "is throttled"));
    EXPECT_TRUE(
        DWTestLog::loggedText("Failed to dump persistent state immediately; instead reading "
                              "whatever state the client last persisted"));
    EXPECT_TRUE(CPUtils::isEulaAccepted(folder));
    DWFileCollection files;
    CPUtils::getFileCollection(&files, folder);
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ("one.bin",
              DWFileAttributes::getDisplayName(*files.getFile("0:http://origin.test/one.bin")));
    DWSupportResourceCollection resources;
    CPUtils::getSupportResources(&resources, folder);
    EXPECT_EQ(std::vector<std::string>{"origin.test:Game"}, resources.getKeys());
    // One request for each of the four readers called so far: getGuid, isEulaAccepted,
    // getFileCollection and getSupportResources. Each tries to have the state saved before it
    // reads the file.
    EXPECT_EQ(4u, countOf("runPeriodicTasks"));

    // The null collection is turned down before the agent is asked, so the count below stays at 4.
    CPUtils::getSupportResources(nullptr, folder);
    EXPECT_TRUE(DWTestLog::loggedText("Can't load resources into a NULL collection"));
    EXPECT_EQ(4u, countOf("runPeriodicTasks"));

    // Without a state file every reader's result is empty.
    std::filesystem::remove(folder + "/tov_state.json");
    // guid still holds the value read above, so the empty text shows that a failed read clears it.
    EXPECT_FALSE(CPUtils::getGuid(folder, guid));
    EXPECT_EQ("", guid);
    EXPECT_FALSE(CPUtils::isEulaAccepted(folder));
    // files holds one entry from the earlier read; the reader empties the collection even when
    // there is nothing to load.
    CPUtils::getFileCollection(&files, folder);
    EXPECT_EQ(0u, files.size());
}

TEST_F(CPUtilsFakeAgentTest, AnOfflineAgentIsNotAskedToSave) {
    // The script would answer a save with success, so only the offline attribute can explain why
    // no request arrives.
    startAgent(R"({"body": {"isonline": false}})",
               R"("runPeriodicTasks": [{"body": {"result": null}}])");
    EXPECT_FALSE(CPUtils::isClientOnline());
    EXPECT_FALSE(CPUtils::dumpPersistentStateFileNow());
    EXPECT_TRUE(DWTestLog::loggedText("Can't call zv_runPeriodicTasks() (client not online)"));
    EXPECT_EQ(0u, countOf("runPeriodicTasks"));
    agent.stop();
    // With no agent the call fails one step earlier, in zv_initialize, and so logs a different
    // text.
    EXPECT_FALSE(CPUtils::dumpPersistentStateFileNow());
    EXPECT_TRUE(DWTestLog::loggedText("zv_initialize() failed: Not Installed"));
}

TEST_F(CPUtilsFakeAgentTest, AnOnlineAgentSaves) {
    startAgent(R"({"body": {"isonline": true}})",
               R"("runPeriodicTasks": [{"body": {"result": null}}])");
    EXPECT_TRUE(CPUtils::isClientOnline());
    // A null result is the agent's success answer; a text in its place would be a refusal.
    EXPECT_TRUE(CPUtils::dumpPersistentStateFileNow());
    EXPECT_EQ(1u, countOf("runPeriodicTasks"));
}

TEST_F(CPUtilsFakeAgentTest, UploadSettingsKeepTheOtherLinesAndReachTheAgent) {
    DWTest::writeFile(folder + "/user.dat", "peeruploadratio=150\nUploadsPausedUntil=0\n");
    startAgent(R"({"body": {}})", R"("updateUserSettings": [{"body": "done"}])");
    EXPECT_TRUE(CPUtils::updateUploadSettings(folder, -1));
    EXPECT_EQ("peeruploadratio=150\nUploadsPausedUntil=-1\n",
              DWTest::readFile(folder + "/user.dat"));
    // The file is written and the agent is then told with a single request; its attributes are not
    // asked for.
    ASSERT_EQ(1u, requests().size());
    EXPECT_EQ("api?function=updateUserSettings&apiverson=foo&cid=1", requests()[0]);
    EXPECT_EQ("SkyloomDashmere", agent.headerValues("User-Agent").back());
    EXPECT_TRUE(DWTestLog::loggedText("Response from client is 'done'"));

    // An agent that does not answer changes nothing of the result.
    agent.stop();
    // The return value reports the write to user.dat, not the agent's reply, which is only logged.
    EXPECT_TRUE(CPUtils::updateUploadSettings(folder, 1700000000));
    EXPECT_EQ("peeruploadratio=150\nUploadsPausedUntil=1700000000\n",
              DWTest::readFile(folder + "/user.dat"));
    EXPECT_TRUE(DWTestLog::loggedText("Response from client is 'NULL'"));
}

TEST_F(CPUtilsFakeAgentTest, UserSettingsInAReadOnlyFolderAreRefusedAndNotSent) {
    DWTest::writeFile(folder + "/user.dat", "UploadsPausedUntil=0\n");
    startAgent(R"({"body": {}})", R"("updateUserSettings": [{"body": "done"}])");
    const std::string work = DWTest::makeTempDir("work");
    chmod(work.c_str(), 0777);
    // Without write permission on the folder, no file can be created in it or renamed into it.
    chmod(folder.c_str(), 0555);
    // The callback returns 1 or 0 so that -1 stays free to mean that the helper could not run it
    // without the rights to write.
    const int result = DWTest::runUnableToRead(
        work, [&] { return CPUtils::updateUploadSettings(folder, -1) ? 1 : 0; });
    // The mode is restored before the skip and the checks, because SetUp of the next test has to
    // be able to delete the folder.
    chmod(folder.c_str(), 0755);
    if (result == -1) GTEST_SKIP() << "this user can write a read-only folder";
    EXPECT_EQ(0, result);
    EXPECT_EQ("UploadsPausedUntil=0\n", DWTest::readFile(folder + "/user.dat"));
    // A failed write ends the update before the agent is told, so it is not sent to reread
    // unchanged settings.
    EXPECT_EQ(0u, requests().size());
}

TEST_F(CPUtilsFakeAgentTest, InterfaceVersionFromClientIni) {
    // The order of these answers is tied to the order of the cases below. The first gives 99
    // against the configured 77, hence "1.2 [99]"; the second gives 77, which matches and adds
    // nothing; the third has no id, which adds nothing either. A case inserted at the front would
    // shift them.
    startAgent(
        R"({"body": {"runningclientbinid": "99"}}, {"body": {"runningclientbinid": "77"}}, {"body": {}})");
    const struct {
        const char* ini;
        bool ok;
        const char* version;
    } cases[] = {
        // The running agent's binary id (99) differs from the configured one.
        {"VersionForUserDisplay=1.2\r\nClientBinId=77\r\n", true, "1.2 [99]"},
        {"VersionForUserDisplay=1.2\r\nClientBinId=77\r\n", true, "1.2"},
        {"XVersionForUserDisplay=a\r\nVersionForUserDisplay=b\r\nClientBinId=77\r\n", true, "a"},
        {"VersionForUserDisplay=1.2\r\nClientBinId=77", false, "old"},
        {"VersionForUserDisplay=\r\nClientBinId=77\r\n", false, "old"},
        {"ClientBinId=77\r\n", false, "old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        DWTest::writeFile(folder + "/client.ini", c.ini);
        // A failure message kept from the case before would make the last check of a good case
        // fail.
        DWTestLog::clearCaptured();
        // The preset text shows that a failed parse leaves the caller's value alone, unlike
        // getGuid, which clears it.
        std::string version = "old";
        EXPECT_EQ(c.ok, CPUtils::getInterfaceVersion(folder, version));
        EXPECT_EQ(c.version, version);
        EXPECT_EQ(!c.ok, DWTestLog::loggedText("getInterfaceVersion() failed to parse client.ini"));
    }
    // No agent: no suffix, and still a version.
    agent.stop();
    DWTest::writeFile(folder + "/client.ini", "VersionForUserDisplay=1.2\r\nClientBinId=7\r\n");
    std::string version;
    EXPECT_TRUE(CPUtils::getInterfaceVersion(folder, version));
    EXPECT_EQ("1.2", version);
    std::filesystem::remove(folder + "/client.ini");
    EXPECT_FALSE(CPUtils::getInterfaceVersion(folder, version));
}

TEST_F(CPUtilsFakeAgentTest, ReportSectionsOfAttributesAndConnectivity) {
    DWTest::writeFile(folder + "/tov_state.json", S_STATE);
    // Attributes left out here, such as the guid, are expected as <n/a> in the report. The control
    // answer is JSON inside a string, so it reaches the log as raw text.
    startAgent(
        R"({"body": {"isonline": true, "acceptedeula": true, "sharerate": 5, "downloadrate": 7,
            "executableversion": "1.0", "uploadspauseduntil": -1}})",
        R"("runPeriodicTasks": [{"body": {"result": null}}],
           "control": [{"body": "{\"result\": null}"}])");
    const std::string path = home + "/diagnostic_report.txt";
    CPDiagnosticReport report(path);
    ASSERT_TRUE(report.open());
    EXPECT_TRUE(CPUtils::copyAttributes(report));
    CPUtils::addConnectivityState(report, folder);
    // The report is closed before its text is compared, so that everything written is in the file.
    report.close();
    const std::string separator(52, '#');
    // The labels are padded on the left to 24 characters, the length of "Is Client Upload
    // Enabled", so that the colons line up. Lines end in CR LF.
    EXPECT_EQ(
        "CLIENT ATTRIBUTES\r\n"
        "                    GUID: <n/a>\r\n"
        "      Executable Version: 1.0\r\n"
        "      Running Executable: <n/a>\r\n"
        "   Configuration Version: <n/a>\r\n"
        "               Is Online: Yes\r\n"
        "Is Client Upload Enabled: Yes\r\n"
        "          Download Speed: 7 bytes/sec\r\n"
        "            Upload Speed: 5 bytes/sec\r\n"
        "    Uploads Paused Until: -1\r\n\r\n" +
            separator +
            "\r\n"
            "PROXY EXCEPTIONS\r\n ProxyOverride: ---\r\n\r\n\r\n" +
            separator + "\r\nCLIENT CONNECTIVITY\r\n\r\n" + separator + "\r\n",
        DWTest::readFile(path));
    EXPECT_EQ(1u, countOf("control"));
    // The guid can only come from the saved state in folder, as the scripted attributes have none.
    EXPECT_EQ(
        "api?function=control&guid=0123456789abcdef0123456789abcdef"
        "&controlfunction=reportconnectivity&apiversion=capi_1.8.8",
        requests().back());
    EXPECT_TRUE(DWTestLog::loggedText("report connectivity response was: '{\"result\": null}'."));

    // Without the agent: the error line, and no connectivity section.
    agent.stop();
    const std::string second = home + "/second.txt";
    CPDiagnosticReport failed(second);
    ASSERT_TRUE(failed.open());
    EXPECT_FALSE(CPUtils::copyAttributes(failed));
    CPUtils::addConnectivityState(failed, folder);
    failed.close();
    EXPECT_EQ(
        "Error:: Could not copy client attributes. Client is either not installed correctly "
        "or inaccessible\r\n\r\n" +
            separator + "\r\n",
        DWTest::readFile(second));
}

}  // namespace
