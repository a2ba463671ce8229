// The exported functions against a scripted python3 stand-in of the agent on 127.0.0.1:9421
// (each test program runs in a network namespace of its own).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "FakeAgentPeer.h"
#include "TestSupport.h"
#include "zv.h"
#include "zv_internal.h"

namespace {

// The second constant is the first as the requests carry it, with ':' as %3a and '/' as %2f while
// dots and letters stay. Several scripted answers below spell the first one out as a JSON key, so
// a change here has to be made there too.
const char* const S_URL = "http://origin.test/file.bin";
const char* const S_ENCODED_URL = "http%3a%2f%2forigin.test%2ffile.bin";

// Needs XDG_DATA_HOME set in the environment, since the value goes straight into a std::string.
// SetUp removes this folder with its contents, so the variable must point at a directory made for
// the tests.
std::string installFolder() {
    return std::string(std::getenv("XDG_DATA_HOME")) + "/Zorvan";
}

// A test calls startAgent with its scripted answers, works through the handle that opens, then
// reads back what the agent received with requests or countOf. Tests about a failing start leave
// startAgent out and use a local handle, which keeps the member null.
class ZVApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping here leaves out the test body, but gtest still runs TearDown, which therefore
        // has to cope with a null handle and an agent that was not started.
        if (!DWTest::haveProgram("python3")) GTEST_SKIP() << "python3 is needed";
        // A key, GUID or acceptance file left by an earlier test would change headers and results,
        // so the folder starts out empty.
        std::filesystem::remove_all(installFolder());
        std::filesystem::create_directories(installFolder());
        home = DWTest::makeTempDir("zv");
    }
    void TearDown() override {
        // The handle is closed while the agent is still up. The check is an EXPECT, so a failing
        // close still lets the agent be stopped.
        if (handle) {
            EXPECT_EQ(0, zv_uninitialize(handle, 0));
        }
        agent.stop();
    }
    // Starts the stand-in with the answers and opens a handle.
    void startAgent(const std::string& answers) {
        // The answers are the inner members of a JSON object, without its braces. Given
        // "pauseFile": [...], the script becomes {"ping": [{"body": "pong"}], "pauseFile": [...]}.
        // Empty answers add no comma, because a trailing one would not be valid JSON.
        const std::string script = R"({"ping": [{"body": "pong"}])" +
                                   std::string(answers.empty() ? "" : ", ") + answers + "}";
        // A failed ASSERT in this helper leaves the helper and not the calling test, which then
        // goes on with a null handle.
        ASSERT_TRUE(agent.start(
            home, std::string(SKYLOOM_SOURCE_ROOT) + "/testsupport/fake_agent.py", script))
            << agent.output();
        // The agent has to be listening by now: zv_initialize pings it and fails with code 2 when
        // nothing answers.
        ASSERT_EQ(0, zv_initialize("ZVApiTest", &handle)) << zv_getLastError();
    }
    // The requests after the ping, function by function.
    std::vector<std::string> requests() const {
        std::vector<std::string> paths = agent.paths();
        // Only one leading ping is dropped, so index 0 is the test's own first request. A ping
        // sent later would stay in the list and be counted.
        if (!paths.empty() && paths.front().find("function=ping") != std::string::npos)
            paths.erase(paths.begin());
        return paths;
    }
    size_t countOf(const std::string& function) const {
        size_t count = 0;
        for (const std::string& path : requests())
            if (path.find("function=" + function + "&") != std::string::npos) ++count;
        return count;
    }

    std::string home;
    DWTest::FakeAgentPeer agent;
    // Set by startAgent and closed by TearDown; null means there is nothing to close.
    zv_handle* handle = nullptr;
};

TEST_F(ZVApiTest, InitializeNeedsTheAgentAndItsArguments) {
    zv_handle* none = nullptr;
    // Both arguments are valid and nothing listens, so the failed ping alone gives code 2.
    EXPECT_EQ(-1, zv_initialize("x", &none));
    EXPECT_EQ(2, zv_getLastError());
    EXPECT_STREQ("Not Installed", zv_errorToString(zv_getLastError()));
    EXPECT_EQ(nullptr, none);
    // No agent runs here either, yet the code is 1 and not 2: arguments are checked before the
    // ping.
    EXPECT_EQ(-1, zv_initialize(nullptr, &none));
    EXPECT_EQ(1, zv_getLastError());
    EXPECT_EQ(-1, zv_initialize("x", nullptr));
    EXPECT_EQ(1, zv_getLastError());
    EXPECT_EQ(-1, zv_uninitialize(nullptr, 0));
    EXPECT_EQ(1, zv_getLastError());
    // The prompt program's form does without the agent.
    ASSERT_EQ(0, _zv_initializeWithoutPing("x", &none));
    // A second argument other than 0 is refused and leaves the handle open, which is why the next
    // line can still close it.
    EXPECT_EQ(-1, zv_uninitialize(none, 1));
    EXPECT_EQ(0, zv_uninitialize(none, 0));
}

TEST_F(ZVApiTest, PingAndRequestsCarryTheNameAndTheLocalKeyWhenThereIsOne) {
    // One scripted answer serves the three pauses of this test, so a list may be shorter than the
    // number of calls it answers.
    startAgent(R"("pauseFile": [{"body": {"http://origin.test/file.bin": null}}])");
    ASSERT_EQ(0, zv_pauseFile(handle, 3, S_URL, nullptr));
    // The key appears after the handle was opened and one pause was sent. The next pause must
    // carry it, so it cannot have been read just once at the start.
    DWTest::writeFile(installFolder() + "/tov_local.key", "c2VjcmV0a2V5\n");
    ASSERT_EQ(0, zv_pauseFile(handle, 3, S_URL, nullptr));
    const std::vector<std::string> paths = agent.paths();
    // The ping and two pauses. The full list is taken from the agent because requests() would drop
    // the ping, which is checked here too.
    ASSERT_EQ(3u, paths.size());
    EXPECT_EQ("api?function=ping&apiversion=capi_1.8.8&installcustcode=-1", paths[0]);
    // The whole string is compared, so the order of the parameters counts: cid, then apiversion,
    // then url.
    EXPECT_EQ(
        std::string("api?function=pauseFile&cid=3&apiversion=capi_1.8.8&url=") + S_ENCODED_URL,
        paths[1]);
    const std::vector<std::string> keys = agent.headerValues("X-Skyloom-Local-Key");
    // One entry per request: the ping and the first pause went without a key, the second pause
    // with it. The newline ending the key file must not reach the header.
    EXPECT_EQ((std::vector<std::string>{"", "", "c2VjcmV0a2V5"}), keys);
    // The expected name is the one startAgent passed to zv_initialize.
    for (const std::string& agentName : agent.headerValues("User-Agent"))
        EXPECT_EQ("ZVApiTest", agentName);
    for (const std::string& connection : agent.headerValues("Connection"))
        EXPECT_EQ("keep-alive", connection);
    // The key is read, never made.
    std::filesystem::remove(installFolder() + "/tov_local.key");
    ASSERT_EQ(0, zv_pauseFile(handle, 3, S_URL, nullptr));
    EXPECT_FALSE(std::filesystem::exists(installFolder() + "/tov_local.key"));
}

TEST_F(ZVApiTest, PauseWithAReservedArgumentSendsNothing) {
    startAgent("");
    int reserved = 0;
    // A reserved argument that is not null is refused locally, so the agent sees nothing beyond
    // the ping.
    EXPECT_EQ(-1, zv_pauseFile(handle, 0, S_URL, &reserved));
    EXPECT_EQ(1, zv_getLastError());
    EXPECT_TRUE(requests().empty());
}

TEST_F(ZVApiTest, PauseAnswersGiveTheirCodes) {
    startAgent(
        R"("pauseFile": [{"body": {"http://origin.test/file.bin": "cannot pause file already completed"}},
                                {"body": "not json"}, {"status": 500, "body": ""}])");
    // The three answers are used up in order, one per call. A refusal text that is recognised
    // gives its own code, 13, while a body that is not JSON and an HTTP status of 500 both give 3.
    EXPECT_EQ(-1, zv_pauseFile(handle, 0, S_URL, nullptr));
    EXPECT_EQ(13, zv_getLastError());
    EXPECT_EQ(-1, zv_pauseFile(handle, 0, S_URL, nullptr));
    EXPECT_EQ(3, zv_getLastError());
    EXPECT_EQ(-1, zv_pauseFile(handle, 0, S_URL, nullptr));
    EXPECT_EQ(3, zv_getLastError());
}

TEST_F(ZVApiTest, TildeAndBlankAreSentAsLowerCaseEscapes) {
    startAgent(R"("pauseFile": [{"body": {"http://h/a~b c": null}}])");
    ASSERT_EQ(0, zv_pauseFile(handle, 0, "http://h/a~b c", nullptr));
    ASSERT_EQ(1u, requests().size());
    EXPECT_NE(std::string::npos, requests()[0].find("&url=http%3a%2f%2fh%2fa%7eb%20c"))
        << requests()[0];
}

TEST_F(ZVApiTest, FileAttributesAreReadWhole) {
    // As the agent answers: the record under the URL.
    startAgent(R"("getFileAttributes": [{"body": {"http://origin.test/file.bin": {
        "status": "complete", "errorstring": "\"path\": \"/wrong\"", "path": "/tmp/a\"b c",
        "size": 4096, "uniquerecv": 4000, "totalrecv": 4100, "progress": 100,
        "downloadrate": 12, "error": 0, "suberror": 7, "verifiedcontentmd5": "abc",
        "peerrecv": 96, "localurl": "http://127.0.0.1:9421/x", "unpausable": true,
        "resetdownload": false, "peerratio": 3, "dontshare": true, "maxuploadrate": 5,
        "maxdownloadrate": 6, "useCustomerOrigin": true}}}])");
    // Must start zeroed: the call first cleans the record it is given, so stray pointer values in
    // it would be taken for strings to release.
    zv_fileAttributes record{};
    ASSERT_EQ(0, zv_getFileAttributes(handle, 4, S_URL, &record, nullptr)) << zv_getLastError();
    // The state name in lower case, "complete", is recognised as state 5.
    EXPECT_EQ(5, record.status);
    // The answer holds no cid, so the 4 comes from the call's own argument.
    EXPECT_EQ(4, record.cid);
    EXPECT_STREQ(S_URL, record.url);
    // The error string comes before the real path and contains text that looks like a path member.
    // Searching the raw text for "path" would find /wrong, so this needs real JSON parsing, with
    // the escaped quotes decoded in both values.
    EXPECT_STREQ("/tmp/a\"b c", record.path);
    EXPECT_STREQ("\"path\": \"/wrong\"", record.errorString);
    EXPECT_EQ(4096, record.size);
    EXPECT_EQ(4000, record.uniqueRecv);
    EXPECT_EQ(4100, record.totalRecv);
    EXPECT_EQ(100, record.progress);
    EXPECT_EQ(7, record.subError);
    EXPECT_STREQ("abc", record.verifiedContentMd5);
    // A string the answer does not mention stays null and does not become an empty string.
    EXPECT_EQ(nullptr, record.verifiedContentHash);
    EXPECT_EQ(96, record.peerRecv);
    EXPECT_STREQ("http://127.0.0.1:9421/x", record.localUrl);
    EXPECT_TRUE(record.unpausable);
    EXPECT_FALSE(record.resetDownload);
    EXPECT_EQ(3, record.peerRatio);
    EXPECT_TRUE(record.dontShare);
    EXPECT_EQ(5, record.maxUploadRate);
    EXPECT_EQ(6, record.maxDownloadRate);
    EXPECT_TRUE(record.useCustomerOrigin);
    // A second call cleans the record first (no leak under the sanitizer).
    ASSERT_EQ(0, zv_getFileAttributes(handle, 4, S_URL, &record, nullptr));
    // Cleaning resets pointers and numbers alike, so the record can be filled again afterwards.
    EXPECT_EQ(0, zv_cleanFileAttributes(handle, &record, 0));
    EXPECT_EQ(nullptr, record.path);
    EXPECT_EQ(0, record.size);
}

TEST_F(ZVApiTest, FileAttributesFailuresGiveTheirCodes) {
    // A key of the form function|url scripts the answer for that one URL. The last body is a bare
    // record and not one nested under its URL, and that form is accepted too.
    startAgent(R"("getFileAttributes|a": [{"body": {"a": "File not found."}}],
                  "getFileAttributes|b": [{"body": {"b": "INVALID URL."}}],
                  "getFileAttributes|c": [{"body": {"c": "Something."}}],
                  "getFileAttributes|d": [{"body": {"status": "LOST"}}])");
    struct Case {
        const char* url;
        int result;
        int code;
    } cases[] = {{"a", -1, 10}, {"b", -1, 1}, {"c", -1, 3}, {"d", 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        zv_fileAttributes record{};
        EXPECT_EQ(c.result, zv_getFileAttributes(handle, 0, c.url, &record, nullptr));
        // Case d runs right after c left code 3 behind, so its 0 shows that a successful call
        // clears the last error.
        EXPECT_EQ(c.code, zv_getLastError());
        EXPECT_EQ(0, record.status);  // an unknown state is 0
        // Cleaned after failures as well, so nothing a call put into the record can outlive the
        // loop step.
        zv_cleanFileAttributes(handle, &record, 0);
    }
}

TEST_F(ZVApiTest, ClientAttributesAndTheGuid) {
    startAgent(R"("getClientAttributes": [{"body": {"isonline": true, "sharerate": 10,
        "downloadrate": 20, "version": 3, "acceptedeula": true, "executableversion": "1.2",
        "configurationversion": "c9", "runningexecutable": "skyloom_agent",
        "runningclientbinid": "b1", "uploadspauseduntil": 1700000000000}}])");
    // Zeroed for the same reason as a file record: it is reused below, and the pointers in it must
    // be valid or null.
    zv_clientAttributes client{};
    ASSERT_EQ(0, zv_getAttributes(handle, 0, &client, 0));
    EXPECT_TRUE(client.isOnline);
    EXPECT_EQ(10, client.shareRate);
    EXPECT_EQ(20, client.downloadRate);
    EXPECT_EQ(3, client.version);
    EXPECT_TRUE(client.acceptedEula);
    EXPECT_STREQ("1.2", client.executableVersion);
    EXPECT_STREQ("c9", client.configurationVersion);
    EXPECT_STREQ("skyloom_agent", client.runningExecutable);
    EXPECT_STREQ("b1", client.runningClientBinId);
    // This value does not fit into 32 bits, so it checks that the number is carried in 64 bits
    // from the JSON to the field.
    EXPECT_EQ(1700000000000, client.uploadsPausedUntil);
    // The agent's answer has no GUID. The field is filled from guid.ini in the install folder and
    // stays null while that file is missing.
    EXPECT_EQ(nullptr, client.guid);
    DWTest::writeFile(installFolder() + "/guid.ini",
                      "0123456789abcdef0123456789abcdef\n# this installation\n");
    ASSERT_EQ(0, zv_getAttributes(handle, 0, &client, 0));
    // Just the first line of the file is taken; the remark after it is left out.
    EXPECT_STREQ("0123456789abcdef0123456789abcdef", client.guid);
    EXPECT_EQ(0, zv_cleanAttributes(handle, &client, 0));
    EXPECT_EQ(nullptr, client.guid);
    // A last argument other than 0 is refused. The record was cleaned just above, so nothing in it
    // is left to release.
    EXPECT_EQ(-1, zv_getAttributes(handle, 0, &client, 1));
    EXPECT_EQ(1, zv_getLastError());
}

TEST_F(ZVApiTest, AChallengeIsAnsweredInTheFileAndTheRequestRepeated) {
    startAgent(
        R"("downloadFile": [{"body": {"http://origin.test/file.bin": "Challenge:tok\"en\\1"}},
                                   {"body": {"http://origin.test/file.bin": null}}],
                  "getFileAttributes": [{"body": {"status": "DOWNLOADING", "resetdownload": false}}])");
    const std::string target = home + "/target.bin";
    zv_fileOptions options{};
    // The options hold a bare pointer into target, so the string must stay alive and unchanged
    // until the call returns.
    options.path = target.c_str();
    ASSERT_EQ(0, zv_downloadFile(handle, 0, S_URL, &options)) << zv_getLastError();
    // The raw string holds JSON escapes, so the token is tok"en\1 once decoded. The scripted agent
    // downloads nothing, and the file therefore still holds exactly what answering the challenge
    // wrote.
    EXPECT_EQ("tok\"en\\1", DWTest::readFile(target));
    const std::vector<std::string> paths = requests();
    // Two downloadFile requests, the second identical to the first, and then one getFileAttributes
    // to look at the result.
    ASSERT_EQ(3u, paths.size());
    EXPECT_EQ(paths[0], paths[1]);
    // The temporary folder's name differs from run to run, so the expected path is encoded with
    // the library's own function and not written out.
    EXPECT_EQ(std::string("api?function=downloadFile&cid=0&apiversion=capi_1.8.8&url=") +
                  S_ENCODED_URL + "&path=" + _zv_urlEncode(target),
              paths[0]);
}

TEST_F(ZVApiTest, EveryOptionInItsPlace) {
    startAgent(R"("downloadFile": [{"body": {"u": null}}],
                  "getFileAttributes": [{"body": {"status": "WAITING"}}])");
    zv_fileOptions o{};
    o.flags = 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x40 | 0x80 | 0x400 | 0x800 | 0x1000 | 0x2000;
    o.targetSpeed = 100;
    o.delayHttp = 5;
    o.cookieString = "a=b; c";
    o.queryAuth = "q";
    // User and password are joined with a colon and sent in Base64: "user:pass" becomes
    // dXNlcjpwYXNz.
    o.basicAuthUser = "user";
    o.basicAuthPassword = "pass";
    o.originUrl = "http://o/";
    o.resumeUrl = "http://r/";
    o.resumeFileName = "n";
    o.urlSetId = 9;
    // Sent although it is negative, unlike the upload rate below, which must be above 0 to be
    // sent.
    o.autoPause = -1;
    o.maxDownloadRate = 10;
    o.maxUploadRate = 0;  // not above 0: left out
    o.uploadRatio = 2;
    o.contentHashType = "sha1";
    o.expectedContentHash = "ff";
    ASSERT_EQ(0, zv_downloadFile(handle, 7, "u", &o)) << zv_getLastError();
    ASSERT_EQ(2u, requests().size());
    // This fixes the order of the parameters and which of them stand without a value, such as
    // originonly and peerboost. A new option has to be placed in this string where the code puts
    // it.
    EXPECT_EQ(
        "api?function=downloadFile&cid=7&apiversion=capi_1.8.8&url=u&targetspeed=100"
        "&delayhttp=5&checkcontentmd5&backgroundDownload=1&cookiestring=a%3db%3b%20c"
        "&queryauth=q&basicauth=dXNlcjpwYXNz&wait=1&originonly&sequential"
        "&originurl=http%3a%2f%2fo%2f&resumeurl=http%3a%2f%2fr%2f&resumefilename=n&urlSetId=9"
        "&autopause=-1&maxdownloadrate=10&uploaddisabled=1&uploadratio=2"
        "&useCustomerOrigin=true&contenthashtype=sha1&expectedcontenthash=ff"
        "&usecontentdisposition&peerboost",
        requests()[0]);
    EXPECT_EQ("api?function=getFileAttributes&cid=7&apiversion=capi_1.8.8&url=u&complete",
              requests()[1]);

    // Credentials whose Base64 form is over 255 characters are refused before anything goes.
    const std::string longUser(200, 'x');
    // 200 characters, the colon and "pass" make 205 bytes, which take 69 groups of 4 Base64
    // characters, so 276 in all. The longest input that still fits is 189 bytes, with 252
    // characters.
    o.basicAuthUser = longUser.c_str();
    EXPECT_EQ(-1, zv_downloadFile(handle, 7, "u", &o));
    EXPECT_EQ(1, zv_getLastError());
    // Still the two requests of the first download: the refusal happened before anything was sent.
    EXPECT_EQ(2u, requests().size());
    // Null options are fine, as other downloads here show, so the negative cid is what gets
    // refused.
    EXPECT_EQ(-1, zv_downloadFile(handle, -1, "u", nullptr));
    EXPECT_EQ(1, zv_getLastError());
}

TEST_F(ZVApiTest, AResetAskedForIsSentOnTheSecondAttemptOnly) {
    startAgent(R"("downloadFile": [{"body": {"u": null}}],
                  "getFileAttributes|u": [{"body": {"status": "WAITING", "resetdownload": true}},
                                          {"body": {"status": "WAITING", "resetdownload": false}}],
                  "getFileAttributes|v": [{"body": {"status": "WAITING", "resetdownload": true}}])");
    ASSERT_EQ(0, zv_downloadFile(handle, 0, "u", nullptr)) << zv_getLastError();
    std::vector<std::string> paths = requests();
    // Each attempt is a downloadFile followed by a getFileAttributes. The first look asks for a
    // reset, so the download is repeated with &resetdownload at index 2, and the second look is
    // content.
    ASSERT_EQ(4u, paths.size());
    EXPECT_EQ(std::string::npos, paths[0].find("resetdownload"));
    EXPECT_EQ(paths[0] + "&resetdownload", paths[2]);
    // An agent that still wants a reset after the second attempt.
    EXPECT_EQ(-1, zv_downloadFile(handle, 0, "v", nullptr));
    EXPECT_EQ(3, zv_getLastError());
    // Four more requests for v: two attempts with two requests each, and no third attempt although
    // the agent still asks for a reset.
    EXPECT_EQ(8u, requests().size());
}

TEST_F(ZVApiTest, ADeleteOfAFileInUseIsTriedFiveTimes) {
    startAgent(R"("getFileAttributes": [{"body": {"status": "COMPLETE"}}],
                  "deleteFile": [{"body": {"http://origin.test/file.bin": "File is in use."}}])");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, zv_deleteFile(handle, 0, S_URL, nullptr));
    EXPECT_EQ(9, zv_getLastError());
    // Five attempts have four pauses between them, so at least four seconds in total means about a
    // second or more per pause. The steady clock is not moved by changes to the system time.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
    EXPECT_EQ(5u, countOf("deleteFile"));
    // Without options the physical file is not kept. The last request is the fifth delete itself,
    // so nothing is asked after giving up.
    EXPECT_NE(std::string::npos, requests().back().find("&keepphysicalfileondelete=false"));
}

TEST_F(ZVApiTest, ADeleteAnswersTheChallengeInTheFilesPath) {
    const std::string path = home + "/saved.bin";
    DWTest::writeFile(path, "data");
    // The path is spliced into the JSON as it is, so it must not contain characters that need
    // escaping there.
    startAgent(R"("getFileAttributes": [{"body": {"status": "COMPLETE", "path": ")" + path +
               R"("}}], "deleteFile": [{"body": {"u": "File is in use."}},
                                       {"body": {"u": "Challenge:t1"}}, {"body": {"u": null}}],
                  "getFileAttributes|gone": [{"body": {"gone": "File not found."}}])");
    zv_fileOptions options{};
    options.keepPhysicalFileOnDelete = 1;
    // The options name no path, so the file for the token is found through the path in
    // getFileAttributes. The three deletes meet "in use", then the challenge, then success, and
    // the token replaces the old "data" completely.
    ASSERT_EQ(0, zv_deleteFile(handle, 0, "u", &options)) << zv_getLastError();
    EXPECT_EQ("t1", DWTest::readFile(path));
    EXPECT_EQ(3u, countOf("deleteFile"));
    EXPECT_NE(std::string::npos, requests().back().find("&keepphysicalfileondelete=true"));
    // The answer scripted for this URL wins over the general getFileAttributes one, so the file
    // counts as missing.
    EXPECT_EQ(-1, zv_deleteFile(handle, 0, "gone", nullptr));
    EXPECT_EQ(10, zv_getLastError());
}

TEST_F(ZVApiTest, FileAttributeNumbers) {
    startAgent(R"("setFileAttribute|a": [{"body": {"a": null}}],
                  "setFileAttribute|b": [{"body": {"b": "Invalid attribute name."}}],
                  "setFileAttribute|c": [{"body": {"c": "Could not set attribute x"}}],
                  "setFileAttribute|d": [{"body": {"d": "File not found."}}])");
    // Attribute 3 goes out under the name maxdownloadrate, and a negative value is passed on
    // unchanged.
    EXPECT_EQ(0, zv_setFileAttributeInt(handle, 1, "a", 3, -5, 0));
    EXPECT_EQ(
        "api?function=setFileAttribute&cid=1&apiversion=capi_1.8.8&url=a"
        "&name=maxdownloadrate&value=-5",
        requests().back());
    struct Case {
        const char* url;
        int attribute;
        int code;
    } cases[] = {{"b", 0, 1}, {"c", 1, 1}, {"d", 2, 10}, {"a", 4, 1}, {"a", -1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(-1, zv_setFileAttributeInt(handle, 1, c.url, c.attribute, 1, 0));
        EXPECT_EQ(c.code, zv_getLastError());
    }
}

TEST_F(ZVApiTest, ARedirectLoopEndsAfterFive) {
    // startAgent cannot be used, since it scripts a good ping and expects zv_initialize to
    // succeed.
    ASSERT_TRUE(agent.start(
        home, std::string(SKYLOOM_SOURCE_ROOT) + "/testsupport/fake_agent.py",
        R"({"ping": [{"status": 302, "headers": ["Location: http://127.0.0.1:9421/loop"]}],
            "/loop": [{"status": 301, "headers": ["Location: http://localhost:9421/loop"]}]})"));
    zv_handle* none = nullptr;
    EXPECT_EQ(-1, zv_initialize("x", &none));
    EXPECT_EQ(2, zv_getLastError());
    // The ping and five followed redirects. The sixth answer is a redirect again and is given up,
    // with the same code as when no agent is there.
    EXPECT_EQ(6u, agent.paths().size());
}

TEST_F(ZVApiTest, AKeptAliveSocketIsMadeAnewAfterTheAgentClosedIt) {
    startAgent(R"("pauseFile": [{"body": {"u": null}, "close": true}, {"body": {"u": null}}])");
    EXPECT_EQ(0, zv_pauseFile(handle, 0, "u", nullptr));
    // The first request after the close fails (it is not repeated); the next one reconnects.
    const int second = zv_pauseFile(handle, 0, "u", nullptr);
    // Whether the client notices the closed socket before it sends depends on timing, so success
    // is accepted as well. A failure must carry code 5, and the third call has to work in either
    // case.
    if (second != 0) {
        EXPECT_EQ(5, zv_getLastError());
    }
    EXPECT_EQ(0, zv_pauseFile(handle, 0, "u", nullptr));
}

TEST(ZVApiTextTest, TextsOfCodesAndStates) {
    EXPECT_STREQ("Unknown Error", zv_errorToString(19));
    EXPECT_STREQ("Unknown Error", zv_errorToString(-1));
    EXPECT_STREQ("File In Use", zv_errorToString(9));
    // 0 and 11 lie just outside the known states, of which 10 still has a text. An unknown number
    // gives a fixed text and not null.
    EXPECT_STREQ("Unknown State", zv_fileStatusToString(0));
    EXPECT_STREQ("Unknown State", zv_fileStatusToString(11));
    EXPECT_STREQ("Insufficient Disk Space", zv_fileStatusToString(6));
    EXPECT_STREQ("Forbidden", zv_fileStatusToString(10));
}

TEST(ZVApiTextTest, AcceptingTheAgreement) {
    const std::string folder = installFolder();
    // This test has no fixture to prepare the folder, and an acceptance file left from before
    // would break both checks on it below.
    std::filesystem::create_directories(folder);
    std::filesystem::remove(folder + "/accepteula.txt");
    // The file holds one acceptance per line, so a line break inside the version would forge a
    // second entry. It is refused, as is a lone carriage return.
    EXPECT_EQ(-1, zv_acceptEULA(0, "1.0\n2", 0));
    EXPECT_EQ(1, zv_getLastError());
    EXPECT_EQ(-1, zv_acceptEULA(0, "1\r", 0));
    EXPECT_EQ(-1, zv_acceptEULA(0, "", 0));
    EXPECT_EQ(-1, zv_acceptEULA(-1, "1", 0));
    EXPECT_EQ(-1, zv_acceptEULA(0, "1", 1));
    EXPECT_FALSE(std::filesystem::exists(folder + "/accepteula.txt"));
    EXPECT_EQ(0, zv_acceptEULA(78333, "1", 0));
    EXPECT_EQ(0, zv_acceptEULA(5, "2.1", 0));
    EXPECT_EQ(0, zv_getLastError());
    // A line is the number, an underscore, the version and CR LF. The second acceptance is added
    // after the first and does not replace it.
    EXPECT_EQ("78333_1\r\n5_2.1\r\n", DWTest::readFile(folder + "/accepteula.txt"));
}

TEST(ZVApiTextTest, EachThreadHasItsOwnLastError) {
    EXPECT_EQ(-1, zv_acceptEULA(-1, "1", 0));
    // Both start at -1, which neither check expects, so a thread that did not set them is noticed.
    // The join comes before the reads, so there is no race on them.
    int before = -1, after = -1;
    std::thread([&] {
        before = zv_getLastError();
        zv_handle* none = nullptr;
        zv_initialize("x", &none);  // nothing listens here
        after = zv_getLastError();
    }).join();
    EXPECT_EQ(0, before);
    EXPECT_EQ(2, after);
    // The thread's code 2 has not touched this thread's 1 from the refused acceptance above.
    EXPECT_EQ(1, zv_getLastError());
}

}  // namespace
