// The file functions over real records: serveFile up to the hand-over, the attribute reads and
// writes, pausing, deleting (with the housekeeping object's deferred deletion run by the test)
// and the main thread's messages.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "APIHandlerFixture.h"
#include "DWFile.h"

namespace {

using namespace APITest;
// The queue names that the tests below pass to drain, to see what a request posted for the
// download manager and for the GUI.
const std::string& S_DM_QUEUE = CLISharedData::S_DOWNLOAD_MANAGER_QUEUE;
const std::string& S_GUI_QUEUE = CLISharedData::S_GUI_MANAGER_QUEUE;

::testing::Environment* const s_library =
    ::testing::AddGlobalTestEnvironment(new DWTestLog::LibraryEnvironment);

// Adds nothing to the shared fixture except a suite name of its own; seed, run, member, text,
// drain and record all come from there.
class FileFunctionsTest : public Fixture {};

// Each row sets one attribute on a newly seeded paused record and checks both the reply and what
// was stored. Two names can lead to one key: uploadratio and peerratio both write S_PEERRATIO.
// Numbers are read as far as their digits go, so "7x" stores 7 and "abc" stores 0, while -5 is
// kept as it is. For the boolean key "0" is false and "2" is true. A refused name gets an error
// text and leaves its key absent.
TEST_F(FileFunctionsTest, SetFileAttributeTable) {
    struct Case {
        std::string name, value;
        std::string reply;   // JSON text of the URL's member
        const FA::Key* key;  // null: nothing to look at
        std::string stored;  // the key's JSON text afterwards; "" for absent
    } cases[] = {
        {"uploadratio", "3", "null", &FA::S_PEERRATIO, "3"},
        {"peerratio", "7x", "null", &FA::S_PEERRATIO, "7"},
        {"maxdownloadrate", "abc", "null", &FA::S_MAXDOWNLOADRATE, "0"},
        {"maxuploadrate", "-5", "null", &FA::S_MAXUPLOADRATE, "-5"},
        {"uploaddisabled", "0", "null", &FA::S_DONTSHARE, "false"},
        {"dontshare", "2", "null", &FA::S_DONTSHARE, "true"},
        {"targetSpeed", "9", "\"Could not set file attribute 'targetSpeed'\"", &FA::S_TARGET_SPEED,
         ""},
        {"status", "COMPLETE", "\"Could not set file attribute 'status'\"", nullptr, ""},
        {"nosuchkey", "1", "\"Could not set file attribute 'nosuchkey'\"", nullptr, ""},
        {"", "1", "\"Invalid attribute name.\"", nullptr, ""},
    };
    for (const Case& testCase : cases) {
        // Starts the row without records, so a value stored by an earlier row can't satisfy a
        // later one that looks at the same key, as the S_PEERRATIO and S_DONTSHARE rows do.
        files.clear();
        auto file = seed(DWFileState::S_PAUSED);
        // The refused targetSpeed row expects the key to be absent afterwards, so it has to be
        // absent beforehand, whatever seed put there.
        file->remove(FA::S_TARGET_SPEED);
        const Reply reply =
            run(&Request::setFileAttribute,
                {{"url", S_URL}, {"name", testCase.name}, {"value", testCase.value}});
        EXPECT_EQ(testCase.reply, member(reply, S_URL)) << testCase.name;
        if (testCase.key) {
            // The clone belongs to the caller, hence the unique_ptr. A null pointer means the key
            // is absent, which the table writes as an empty string.
            std::unique_ptr<DWJsonData> value(file->getJsonClone(*testCase.key));
            EXPECT_EQ(testCase.stored, value ? value->serialize() : "") << testCase.name;
        }
    }
    EXPECT_EQ("PAUSED", record()->getString(FA::S_STATUS));
    EXPECT_EQ("\"File not found.\"",
              member(run(&Request::setFileAttribute,
                         {{"url", S_URL2}, {"name", "uploadratio"}, {"value", "1"}}),
                     S_URL2));
    // Without a url parameter there is no URL to file the error under, so it stands under the
    // empty member name.
    EXPECT_EQ(
        "\"Invalid URL.\"",
        member(run(&Request::setFileAttribute, {{"name", "uploadratio"}, {"value", "1"}}), ""));
}

// Covers the two ways of asking. With complete, the reply holds the whole record with defaults,
// less the members that must not leave the client; with name parameters it holds just those that
// were asked for and may be exported.
TEST_F(FileFunctionsTest, GetFileAttributesNamedAndComplete) {
    auto file = seed(DWFileState::S_COMPLETE, "0123456789");
    file->setInt64(FA::S_SIZE, 10);
    file->setInt64(FA::S_PROGRESS, 10);
    file->setString(FA::S_BASIC_AUTH, "dXNlcjpwdw==");
    file->setString(FA::S_QUERY_AUTH, "token=secret");
    file->setString(FA::S_AUTH_TOKEN, "bearer-secret");
    file->setString(FA::S_CHECK_TOKEN, "challenge-secret");

    const Reply complete = run(&Request::getFileAttributes, {{"url", S_URL}, {"complete", ""}});
    const std::string all = member(complete, S_URL);
    EXPECT_NE(std::string::npos, all.find("\"status\":\"COMPLETE\"")) << all;
    EXPECT_NE(std::string::npos, all.find("\"progress\":10")) << all;
    EXPECT_NE(std::string::npos, all.find("\"localurl\":")) << all;  // defaults fill the gaps
    // The list mixes member names with stored values. The word "secret" occurs in three of the
    // values set above, so one search covers them all, while the basic-auth value needs an entry
    // of its own.
    for (const char* hidden : {"basicAuth", "queryAuth", "authToken", "checkToken", "secret",
                               "dXNlcjpwdw==", "checkPath", "appName"})
        EXPECT_EQ(std::string::npos, all.find(hidden)) << hidden;

    // Named: in the given order, unknown and unexported names skipped.
    const Reply named = run(&Request::getFileAttributes, {{"url", S_URL},
                                                          {"url", S_URL2},
                                                          {"url", "bad\x01"},
                                                          {"name", "size"},
                                                          {"name", "basicAuth"},
                                                          {"name", "nope"},
                                                          {"name", "status"}});
    // Of the four names asked for, basicAuth and nope leave no trace in the object, not even a
    // null. Each URL has its own member, so the unknown and the malformed one report errors
    // without spoiling this answer.
    EXPECT_EQ("{\"size\":10,\"status\":\"COMPLETE\"}", member(named, S_URL));
    EXPECT_EQ("\"File not found.\"", member(named, S_URL2));
    EXPECT_EQ("\"Invalid URL.\"", member(named, "bad\x01"));
    EXPECT_EQ(1u, DWTestLog::countLogged("Couldn't find a key with name 'nope', skipping."));
    // A URL without names is answered with an empty object, whereas names without a URL, on the
    // next line, give a reply with no members at all.
    EXPECT_EQ("{}", member(run(&Request::getFileAttributes, {{"url", S_URL}}), S_URL));
    EXPECT_EQ("{}", run(&Request::getFileAttributes, {{"name", "size"}})->serialize());
}

// Reading attributes can change the record: when the data file is gone from disk, the paused
// record goes back to WAITING and is flagged for a new download. The answer already shows the new
// state, so the check runs before the attributes are collected.
TEST_F(FileFunctionsTest, GetFileAttributesResetsARecordWhoseDataVanished) {
    auto file = seed(DWFileState::S_PAUSED, "partial");
    std::filesystem::remove(file->getString(FA::S_PATH));
    // Drops the test's own hold on the record, so that the request meets one nobody else is using.
    file.reset();
    const std::string answer =
        member(run(&Request::getFileAttributes, {{"url", S_URL}, {"name", "status"}}), S_URL);
    EXPECT_EQ("{\"status\":\"WAITING\"}", answer);
    EXPECT_TRUE(record()->test(FA::S_RESETDOWNLOAD));
}

// A file can be paused if its URL is valid, has a record, isn't complete and has a path. Each
// refusal has its own text and posts nothing; the accepted pause is a message to the download
// manager, not a change made by the request itself.
TEST_F(FileFunctionsTest, PauseFileRefusalsAndThePause) {
    global.setBool(CLIGlobalData::connectedToCn, true);
    seed(DWFileState::S_COMPLETE, "done", S_URL);
    // Seeded without data, this record has no path, which is what the second refusal rests on. The
    // test gives it a path later to make the same request succeed.
    seed(DWFileState::S_WAITING, "", S_URL2);
    EXPECT_EQ("\"cannot pause file already completed\"",
              member(run(&Request::pauseFile, {{"url", S_URL}}), S_URL));
    EXPECT_EQ("\"cannot pause file no path\"",
              member(run(&Request::pauseFile, {{"url", S_URL2}}), S_URL2));
    EXPECT_EQ("\"file not found\"",
              member(run(&Request::pauseFile, {{"url", S_URL + "x"}}), S_URL + "x"));
    EXPECT_EQ("\"Invalid URL.\"", member(run(&Request::pauseFile, {{"url", "x"}}), "x"));
    // A request with no URL isn't an error here: the reply is simply empty, unlike that of
    // setFileAttribute.
    EXPECT_EQ("{}", run(&Request::pauseFile, {})->serialize());
    EXPECT_TRUE(lastNotify);
    EXPECT_TRUE(drain(S_DM_QUEUE).empty());

    record(S_URL2)->setString(FA::S_PATH, dir + "/other.bin");
    // Two URLs are given but only the first is answered. S_URL is complete and would be refused,
    // yet it has no member in the reply, and a single PAUSE is posted.
    const Reply reply = run(&Request::pauseFile, {{"url", S_URL2}, {"url", S_URL}});
    EXPECT_EQ("{\"" + S_URL2 + "\":null}", reply->serialize());
    const std::vector<DWData> posted = drain(S_DM_QUEUE);
    ASSERT_EQ(1u, posted.size());
    EXPECT_EQ("PAUSE", posted[0].getStartLine());
    EXPECT_EQ("user", posted[0].getHeader("Reason"));
}

// Follows a record through the stages of deletion: refused while held, marked when the data is to
// be kept, removed by housekeeping, and otherwise guarded by a challenge that the caller answers
// by writing the token into the data file.
TEST_F(FileFunctionsTest, DeleteFileInUseKeptOrChallenged) {
    // Keeping this pointer is what makes the record count as in use; the reset further down
    // releases it.
    auto held = seed(DWFileState::S_DOWNLOADING, "data");
    EXPECT_EQ("\"File is in use.\"", member(run(&Request::deleteFile, {{"url", S_URL}}), S_URL));
    // The refusal still leaves a mark: the record is asked to close for deletion, but it isn't
    // marked deleted yet.
    EXPECT_TRUE(held->test(FA::S_CLOSE_FOR_DELETE));
    EXPECT_FALSE(held->test(FA::S_DELETE));
    // Copied now, because the record is gone by the time the test looks for the data on disk.
    const std::string path = held->getString(FA::S_PATH);
    held.reset();

    // Kept: marked at once, without a challenge; the housekeeping pass keeps the data.
    EXPECT_EQ("null", member(run(&Request::deleteFile,
                                 {{"url", S_URL}, {"keepphysicalfileondelete", "TRUE"}}),
                             S_URL));
    EXPECT_TRUE(record()->test(FA::S_DELETE));
    // A marked record is treated as missing at once, although it stays in the store until the
    // housekeeping pass below.
    EXPECT_EQ("\"File does not exist.\"",
              member(run(&Request::deleteFile, {{"url", S_URL}}), S_URL));
    brain->getDeleteFile().deleteMarkedFiles();
    EXPECT_FALSE(record());
    EXPECT_TRUE(DWFileExists(path));

    // Not kept: the data file's own path must be proved first.
    seed(DWFileState::S_PAUSED, "data2");
    const std::string answer = text(run(&Request::deleteFile, {{"url", S_URL}}), S_URL);
    // The ten characters of "Challenge:" and a token of 44 make 54.
    EXPECT_EQ(54u, answer.size()) << answer;
    EXPECT_EQ(0u, answer.rfind("Challenge:", 0));
    EXPECT_FALSE(record()->test(FA::S_DELETE));
    // A token file that is not there refuses, and deletes nothing.
    std::filesystem::remove(record()->getString(FA::S_PATH));
    EXPECT_EQ("\"Permission denied. Can't validate token (no file)\"",
              member(run(&Request::deleteFile, {{"url", S_URL}}), S_URL));
    EXPECT_FALSE(record()->test(FA::S_DELETE));
    // The proved path: the token written over the data file.
    const std::string token = text(run(&Request::deleteFile, {{"url", S_URL}}), S_URL).substr(10);
    // The refusal ended the first exchange, so the call just above issued a new challenge. Its
    // substr(10) cuts off "Challenge:", leaving the bare token as the whole content of the file.
    DWTest::writeFile(record()->getString(FA::S_PATH), token);
    EXPECT_EQ("null", member(run(&Request::deleteFile, {{"url", S_URL}}), S_URL));
    EXPECT_TRUE(record()->test(FA::S_DELETE));
}

// DisableDeleteFileEx turns off the interactive delete, while DisableDeleteFile turns off both
// functions, as the loop at the end shows with the first switch already back at false.
TEST_F(FileFunctionsTest, DisabledDeletesAndTheInteractiveDelete) {
    seed(DWFileState::S_COMPLETE, "done");
    config.setBool(CLIConfig::DisableDeleteFileEx.toString(), true);
    EXPECT_EQ("\"Request ignored because it is disabled\"",
              member(run(&Request::deleteFileEx, {{"url", S_URL}}), S_URL));
    config.setBool(CLIConfig::DisableDeleteFileEx.toString(), false);
    EXPECT_EQ("\"File does not exist.\"",
              member(run(&Request::deleteFileEx, {{"url", S_URL2}}), S_URL2));
    // A null reply means that the question went to the GUI, not that anything was deleted; the
    // record is still unmarked at the end of the test.
    EXPECT_EQ("null", member(run(&Request::deleteFileEx, {{"url", S_URL}}), S_URL));
    const std::vector<DWData> asked = drain(S_GUI_QUEUE);
    ASSERT_EQ(1u, asked.size());
    EXPECT_EQ("DELETEFILECHECKED", asked[0].getStartLine());
    EXPECT_EQ("0:" + S_URL, asked[0].getHeader("fileKey"));
    config.setBool(CLIConfig::DisableDeleteFile.toString(), true);
    // Both functions must have the same signature, or the type of this list could not be deduced.
    for (auto handler : {&Request::deleteFile, &Request::deleteFileEx})
        EXPECT_EQ("\"Request ignored because it is disabled\"",
                  member(run(handler, {{"url", S_URL}}), S_URL));
    EXPECT_FALSE(record()->test(FA::S_DELETE));
}

// The state is checked before the permission: a file still downloading is refused although its
// flag allows opening. A completed one is handed to the GUI with its local path.
TEST_F(FileFunctionsTest, OpenFileByStateAndPermission) {
    auto file = seed(DWFileState::S_DOWNLOADING, "data");
    // With this set, the permission comes from the record's own S_ENABLE_OPEN_FILE; without it
    // that flag isn't consulted.
    file->setBool(FA::S_NEW_DOWNLOAD_MECHANISM, true);
    file->setBool(FA::S_ENABLE_OPEN_FILE, true);
    EXPECT_EQ("\"Download not completed, not opening.\"",
              member(run(&Request::openFile, {{"url", S_URL}}), S_URL));
    file->setString(FA::S_STATUS, "COMPLETE");
    EXPECT_EQ("null", member(run(&Request::openFile, {{"url", S_URL}}), S_URL));
    const std::vector<DWData> asked = drain(S_GUI_QUEUE);
    ASSERT_EQ(1u, asked.size());
    EXPECT_EQ("OPENFILE", asked[0].getStartLine());
    EXPECT_EQ(file->getString(FA::S_PATH), asked[0].getHeader("filename"));
    file->setBool(FA::S_ENABLE_OPEN_FILE, false);
    EXPECT_EQ("\"OpenFile is not enabled for this object, not opening.\"",
              member(run(&Request::openFile, {{"url", S_URL}}), S_URL));
    // An older record asks its customer, and customer 0 has no such flag.
    file->setBool(FA::S_NEW_DOWNLOAD_MECHANISM, false);
    EXPECT_EQ("\"OpenFile is not enabled for this object, not opening.\"",
              member(run(&Request::openFile, {{"url", S_URL}}), S_URL));
    EXPECT_EQ("\"Cannot find file.\"", member(run(&Request::openFile, {{"url", S_URL2}}), S_URL2));
    // The queue was emptied after the one accepted request, so this shows that none of the later
    // refusals posted a message.
    EXPECT_TRUE(drain(S_GUI_QUEUE).empty());
}

// Errors of serveFile are complete plain-text HTTP responses, not JSON members, because the caller
// expects the file itself. A missing url, an empty one and a malformed one each have their own
// text, and no refusal leaves a record behind.
TEST_F(FileFunctionsTest, ServeFileErrorsAreHttp400) {
    struct Case {
        Query query;
        std::string body;
    } cases[] = {
        {{{"url", S_URL}, {"url", S_URL2}}, "Invalid URL request: Multiple URLs specified"},
        {{{"cid", "0"}}, "Invalid URL request: No URL parameter specified"},
        {{{"url", ""}}, "Invalid URL request: No URL specified"},
        {{{"url", "not a url"}}, "Invalid URL request: Unspecified failure"},
        {{{"url", S_URL}, {"useCustomerOrigin", "true"}},
         "This API call is disabled from settings."},
    };
    for (const Case& testCase : cases) {
        response.clear();
        run(&Request::serveFile, testCase.query);
        EXPECT_TRUE(last->isResponseReady()) << testCase.body;
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test.
        EXPECT_EQ(0u, response.rfind("HTTP/1.1 400 Bad Request\r\n", 0)) << response;
        EXPECT_NE(std::string::npos, response.find("Content-Type: text/plain")) << response;
        EXPECT_EQ(testCase.body, response.substr(response.find("\r\n\r\n") + 4));
        EXPECT_FALSE(last->getServedFile());
    }
    config.setBool(CLIConfig::DisableServeFile.toString(), true);
    response.clear();
    run(&Request::serveFile, {{"url", S_URL}});
    EXPECT_NE(std::string::npos, response.find("\r\n\r\nThis API call is disabled."));
    EXPECT_EQ(0u, files.size());
}

// A good request writes no response of its own. It prepares a record for streaming, leaves it in
// getServedFile for whoever sends the bytes, and drops parameters that don't apply here, such as
// urlSetId and resumeurl.
TEST_F(FileFunctionsTest, ServeFilePreparesAStreamAndNamesTheRecord) {
    global.setBool(CLIGlobalData::connectedToCn, true);
    run(&Request::serveFile, {{"url", S_URL},
                              {"path", dir + "/x.bin"},
                              {"wait", ""},
                              {"urlSetId", "3"},
                              {"resumeurl", "http://127.0.0.1/r"}});
    EXPECT_TRUE(response.empty());
    EXPECT_FALSE(last->isResponseReady());
    EXPECT_TRUE(lastNotify);
    auto file = record();
    ASSERT_TRUE(file);
    EXPECT_EQ(file, last->getServedFile());
    EXPECT_TRUE(file->test(FA::S_STREAMED));
    EXPECT_TRUE(file->test(FA::S_SEQUENTIAL));
    // The request gave no auto-pause, so the record gets 1. The second half of the test sets 60
    // and finds it unchanged, so an existing longer value is not lowered.
    EXPECT_EQ(1, file->calc64(FA::S_AUTO_PAUSE));
    EXPECT_FALSE(file->getData()->contains(FA::S_URL_SET_IDS));
    EXPECT_TRUE(file->getString(FA::S_RESUME_URL).empty());
    EXPECT_TRUE(file->getString(FA::S_CHECK_PATH).empty());
    const std::vector<DWData> posted = drain(S_DM_QUEUE);  // wait was dropped: it starts
    ASSERT_EQ(1u, posted.size());
    EXPECT_EQ("DOWNLOAD", posted[0].getStartLine());

    // A record that failed is tried again; a longer auto-pause stays.
    file->setString(FA::S_STATUS, "NOTFOUND");
    file->setInt64(FA::S_AUTO_PAUSE, 60);
    file.reset();
    run(&Request::serveFile, {{"url", S_URL}});
    EXPECT_EQ(&DWFileState::S_WAITING, &record()->getFileState());
    EXPECT_EQ(60, record()->calc64(FA::S_AUTO_PAUSE));
    // The retry posts again, since the first message was already drained.
    EXPECT_EQ(1u, drain(S_DM_QUEUE).size());
}

}  // namespace
