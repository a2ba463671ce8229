#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "DWFile.h"
#include "DWFileAttributes.h"
#include "DWFileState.h"
#include "DWJson.h"
#include "DWProtect.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

using DWTestLog::bare;

DWJsonObject* parseObject(const std::string& text) {
    DWJsonObject* object = DWJsonCast<DWJsonObject>(DWJsonData::parse(text));
    EXPECT_NE(nullptr, object) << text;
    return object;
}

std::string stringAt(const DWJsonObject* json, const std::string& key, const std::string& member) {
    const DWJsonObject* record = DWJsonCast<DWJsonObject>(json->get(key));
    const DWJsonString* value = record ? DWJsonCast<DWJsonString>(record->get(member)) : nullptr;
    return value ? value->getValue() : "<none>";
}

TEST(DWFileAttributesTest, KeyMapFlags) {
    const auto& map = DWFileAttributes::getFileKeyMap();
    EXPECT_EQ(149u, map.size());
    int both = 0, exported = 0, persistent = 0, neither = 0;
    for (const auto& entry : map) {
        const auto* key = static_cast<const DWJsonDictionary::Key*>(entry.second);
        both += key->isExported() && key->isPersistent();
        exported += key->isExported() && !key->isPersistent();
        persistent += !key->isExported() && key->isPersistent();
        neither += !key->isExported() && !key->isPersistent();
    }
    EXPECT_EQ(24, both);
    EXPECT_EQ(1, exported);
    EXPECT_EQ(115, persistent);
    EXPECT_EQ(9, neither);
    EXPECT_NE(nullptr, dynamic_cast<const DWJsonDictionary::DoubleKey*>(
                           DWJsonDictionary::findKey(map, "startTime")));
    EXPECT_NE(nullptr, dynamic_cast<const DWJsonDictionary::ArrayKey*>(
                           DWJsonDictionary::findKey(map, "urlSetIds")));
    EXPECT_EQ("delete", DWFileAttributes::S_DELETE.getName());
}

TEST(DWFileAttributesTest, FileKeys) {
    EXPECT_EQ("1234:http://h/f", DWFileAttributes::makeFileKey(1234, "http://h/f"));
    EXPECT_EQ("-7:http://h/f", DWFileAttributes::makeFileKey(-7, "http://h/f"));
    const struct {
        double cid;
        const char* key;
    } records[] = {
        {4294967297.0, "1:http://h/f"}, {4294967295.0, "-1:http://h/f"}, {0, "0:http://h/f"}};
    for (const auto& r : records) {
        SCOPED_TRACE(r.key);
        DWFileAttributes file;
        file.setInt64(DWFileAttributes::S_CID, static_cast<int64_t>(r.cid));
        file.setString(DWFileAttributes::S_URL, "http://h/f");
        EXPECT_EQ(r.key, file.getKey());
    }
}

TEST(DWFileAttributesTest, SwapCid) {
    const struct {
        const char* key;
        int64_t cid;
        const char* expected;
        const char* warning;
    } cases[] = {
        {"12:http://h/f", 99, "99:http://h/f", ""},
        {"1234:http://h/f", 0, "0:http://h/f", ""},
        {"0:a:b", -5, "-5:a:b", ""},
        {"1:x", 5000000000LL, "5000000000:x", ""},
        {"", 1, "", "fileKey '' does not begin with a number."},
        {"http://h/f", 1, "http://h/f", "fileKey 'http://h/f' does not begin with a number."},
        {"-1:x", 1, "-1:x", "fileKey '-1:x' does not begin with a number."},
        {"12", 1, "12", "fileKey '12' does not begin with a number followed by a ':'."},
        {"12x:http://h/f", 1, "12x:http://h/f",
         "fileKey '12x:http://h/f' does not begin with a number followed by a ':'."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        DWTestLog::captureAll();
        EXPECT_EQ(c.expected, DWFileAttributes::fileKeySwapCid(c.key, c.cid));
        const auto lines = DWTestLog::captured();
        if (std::string(c.warning).empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(1u, lines.size());
            EXPECT_EQ(c.warning, bare(lines[0]));
            EXPECT_EQ("DW_JSON_DICTIONARY", lines[0].channel);
        }
    }
}

TEST(DWFileAttributesTest, GetFileFallsBackToCidZero) {
    DWFileCollection files;
    auto stored = files.createAndAdd("0:http://h/f");
    auto own = files.createAndAdd("77:http://h/g");
    EXPECT_EQ(stored, files.getFile("77:http://h/f"));
    EXPECT_EQ(stored, files.getFile("0:http://h/f"));
    EXPECT_EQ(own, files.getFile("77:http://h/g"));
    EXPECT_EQ(nullptr, files.getFile("77:http://h/none"));
    EXPECT_EQ(nullptr, files.getFile("garbage"));
}

// Status checks on import; the dropped record's line never shows its credentials.
TEST(DWFileAttributesTest, ImportChecksTheStatus) {
    const struct {
        const char* status;  // JSON text of the member, "" for none
        bool kept;
        const char* line;
        bool lookupLine;
    } cases[] = {
        {R"("PAUSED")", true, "", false},
        {R"("SEARCHING")", true, "", false},
        {R"("UNKNOWN")", false,
         "Importing file with S_UNKNOWN status! URL: 0:http://h/f, value: ", false},
        {R"("paused")", false,
         "Importing file with S_UNKNOWN status! URL: 0:http://h/f, value: ", true},
        {"5", false, "Importing file with S_UNKNOWN status! URL: 0:http://h/f, value: ", true},
        {"", false, "Importing file with no status! URL: 0:http://h/f, value: ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        DWTestLog::captureAll();
        std::string record =
            R"({"url":"http://h/f","basicAuth":"hunter2pw","queryAuth":"q=sekrit")";
        if (*c.status) record += std::string(R"(,"status":)") + c.status;
        record += "}";
        DWFileCollection files;
        DWJsonObject* json = new DWJsonObject();
        json->replace("0:http://h/f", parseObject(record));
        files.loadJson(json);
        EXPECT_EQ(c.kept ? 1u : 0u, files.size());
        const auto dropped = DWTestLog::capturedWith("Importing file");
        if (c.kept) {
            EXPECT_TRUE(dropped.empty());
            EXPECT_EQ("hunter2pw",
                      files.getFile("0:http://h/f")->getString(DWFileAttributes::S_BASIC_AUTH));
        } else {
            ASSERT_EQ(1u, dropped.size());
            const std::string text = bare(dropped[0]);
            EXPECT_EQ(0u, text.find(c.line)) << text;
            EXPECT_NE(std::string::npos, text.find(". Deleting this file.")) << text;
            EXPECT_EQ(std::string::npos, text.find("hunter2pw")) << text;
            EXPECT_EQ(std::string::npos, text.find("sekrit")) << text;
        }
        EXPECT_EQ(c.lookupLine,
                  !DWTestLog::capturedWith("Could not find file state with name").empty());
    }
}

TEST(DWFileAttributesTest, ExportShowsTheExternalState) {
    const struct {
        const char* status;
        const char* exported;
    } cases[] = {{"SEARCHING", ""},
                 {"UNKNOWN", ""},
                 {"nonsense", ""},
                 {"COMPLETE", "COMPLETE"},
                 {"INSUFFICIENTDISKSPACE", "INSUFFICIENTDISKSPACE"},
                 {"PAUSED", "PAUSED"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        DWFileAttributes file;
        file.setString(DWFileAttributes::S_STATUS, c.status);
        DWJsonObject out;
        file.exportToJson({"status", "basicAuth"}, &out, false);
        EXPECT_EQ(1u, out.size());  // basicAuth is not exported
        ASSERT_NE(nullptr, DWJsonCast<DWJsonString>(out.get("status")));
        EXPECT_EQ(c.exported, DWJsonCast<DWJsonString>(out.get("status"))->getValue());
        EXPECT_EQ(c.status, file.getString(DWFileAttributes::S_STATUS));
    }
}

TEST(DWFileAttributesTest, CidRemapOnExportAndImport) {
    DWTestLog::captureAll();
    {
        DWFileCollection files;
        auto f = files.createAndAdd("5:http://h/f");
        f->getData()->replace("cidUpgradedFrom", new DWJsonNumber(0));
        f->setInt64(DWFileAttributes::S_CID, 5);
        auto g = files.createAndAdd("6:http://h/g");
        g->getData()->replace("cidUpgradedFrom", new DWJsonString("9"));  // no number: left alone
        DWJsonObject* saved = files.getPersistentJson();
        EXPECT_FALSE(saved->contains("5:http://h/f"));
        ASSERT_TRUE(saved->contains("0:http://h/f"));
        EXPECT_TRUE(saved->contains("6:http://h/g"));
        const DWJsonObject* record = DWJsonCast<DWJsonObject>(saved->get("0:http://h/f"));
        ASSERT_NE(nullptr, DWJsonCast<DWJsonNumber>(record->get("cid")));
        EXPECT_EQ(0, DWJsonCast<DWJsonNumber>(record->get("cid"))->getValue());
        delete saved;
        EXPECT_EQ(5, f->calc64(DWFileAttributes::S_CID));  // the record itself is untouched
    }
    {
        DWFileCollection files;
        auto a = files.createAndAdd("5:http://h/f");
        a->getData()->replace("cidUpgradedFrom", new DWJsonNumber(0));
        files.createAndAdd("0:http://h/f");
        DWJsonObject* saved = files.getPersistentJson();
        EXPECT_TRUE(saved->contains("5:http://h/f"));
        EXPECT_TRUE(saved->contains("0:http://h/f"));
        delete saved;
        const auto lines = DWTestLog::capturedWith("Collision detected");
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(
            "Collision detected. Downloaded the same URL twice with different CIDs. (5:http://h/f, "
            "0:http://h/f). This shouldn't happen. Skipping remap.",
            bare(lines[0]));
    }
    {
        DWFileCollection files;
        files.loadJson(parseObject(
            R"({"5:http://h/f":{"status":"PAUSED","cid":5,"cidUpgradedFrom":7,"url":"http://h/f"}})"));
        EXPECT_EQ(1u, files.size());
        auto f = files.get("0:http://h/f");
        ASSERT_NE(nullptr, f);
        EXPECT_EQ(0, f->calc64(DWFileAttributes::S_CID));
        EXPECT_EQ("0:http://h/f", f->getKey());
        // Saving files it under the CID it was upgraded from again.
        DWJsonObject* saved = files.getPersistentJson();
        EXPECT_TRUE(saved->contains("7:http://h/f"));
        delete saved;
    }
}

TEST(DWFileAttributesTest, CredentialsAreProtectedInTheSavedState) {
    DWTestLog::captureAll();
    DWFileCollection files;
    files.loadJson(parseObject(R"({"0:http://h/f":{"status":"PAUSED","basicAuth":"dXNlcjpwdw==",)"
                               R"("queryAuth":"sig=abc","authToken":"tok-1","checkToken":"ct"}})"));
    DWJsonObject* saved = files.getPersistentJson();
    const std::string text = saved->serialize(-1);
    for (const char* clear : {"dXNlcjpwdw==", "sig=abc", "tok-1"})
        EXPECT_EQ(std::string::npos, text.find(clear)) << text;
    const std::string blob = stringAt(saved, "0:http://h/f", "basicAuth");
    EXPECT_TRUE(DWIsProtectedText(blob));
    EXPECT_EQ("ct", stringAt(saved, "0:http://h/f", "checkToken"));
    // A second save gives the same text, so the journal sees no change.
    DWJsonObject* again = files.getPersistentJson();
    EXPECT_TRUE(saved->equals(again));
    delete again;

    // The saved form imports back to the clear values; a damaged blob is kept as stored, and is
    // no credential to send.
    DWJsonObject* reload = DWJsonCast<DWJsonObject>(saved->clone());
    DWJsonCast<DWJsonObject>(reload->get("0:http://h/f"))
        ->replace("queryAuth", new DWJsonString(std::string(DW_PROTECT_MARKER) + "AAAAbroken"));
    DWFileCollection back;
    back.loadJson(reload);
    auto f = back.getFile("0:http://h/f");
    ASSERT_NE(nullptr, f);
    EXPECT_EQ("dXNlcjpwdw==", f->getString(DWFileAttributes::S_BASIC_AUTH));
    EXPECT_EQ("tok-1", f->getString(DWFileAttributes::S_AUTH_TOKEN));
    EXPECT_EQ(std::string(DW_PROTECT_MARKER) + "AAAAbroken",
              f->getString(DWFileAttributes::S_QUERY_AUTH));
    EXPECT_EQ("", f->getCredential(DWFileAttributes::S_QUERY_AUTH));
    EXPECT_EQ("dXNlcjpwdw==", f->getCredential(DWFileAttributes::S_BASIC_AUTH));
    EXPECT_EQ(1u, DWTestLog::capturedWith("Couldn't unprotect queryAuth of file 0:http://h/f; "
                                          "keeping it as stored.")
                      .size());
    delete saved;
}

// The key file is damaged, unreadable or gone: the credentials stay stored as they were through
// two restarts with a new key, and the original key put back opens them again.
TEST(DWFileAttributesTest, CredentialsSurviveAKeyProblem) {
    const std::string keyPath = DWProtectKeyPath();
    const std::string folder = keyPath.substr(0, keyPath.rfind('/'));
    const std::string elsewhere = DWTest::makeTempDir("otherkey");
    const std::string home = getenv("XDG_DATA_HOME");
    // The key is cached per path: a look at another folder's key makes the next use read it again.
    auto rereadKey = [&] {
        setenv("XDG_DATA_HOME", elsewhere.c_str(), 1);
        std::string blob;
        DWProtectData("x", blob);
        setenv("XDG_DATA_HOME", home.c_str(), 1);
    };
    auto restart = [](const DWJsonObject* saved) {
        DWFileCollection files;
        files.loadJson(DWJsonCast<DWJsonObject>(saved->clone()));
        return files.getPersistentJson();
    };
    enum Damage { SHORT, UNREADABLE_LINK, MISSING };
    for (Damage damage : {SHORT, UNREADABLE_LINK, MISSING}) {
        SCOPED_TRACE(damage);
        DWTestLog::captureAll();
        DWFileCollection seeded;
        seeded.loadJson(parseObject(R"({"0:http://h/f":{"status":"PAUSED",)"
                                    R"("basicAuth":"dXNlcjpwdw==","queryAuth":"sig=abc"}})"));
        std::unique_ptr<DWJsonObject> first(seeded.getPersistentJson());
        const std::string key = DWTest::readFile(keyPath);
        ASSERT_EQ(32u, key.size());
        ASSERT_EQ(0, unlink(keyPath.c_str()));
        if (damage == SHORT) DWTest::writeFile(keyPath, "short");
        if (damage == UNREADABLE_LINK) {
            ASSERT_EQ(0, symlink("/nonexistent", keyPath.c_str()));
        }
        rereadKey();

        std::unique_ptr<DWJsonObject> second(restart(first.get()));
        std::unique_ptr<DWJsonObject> third(restart(second.get()));
        for (const char* member : {"basicAuth", "queryAuth"}) {
            EXPECT_EQ(stringAt(first.get(), "0:http://h/f", member),
                      stringAt(third.get(), "0:http://h/f", member));
        }
        EXPECT_EQ(2u, DWTestLog::capturedWith("Couldn't unprotect basicAuth of file").size());
        std::map<std::string, bool> entries;
        DWDirList(folder, entries, "");
        int aside = 0;
        for (const auto& entry : entries)
            aside += entry.first.find("tov_protect.key.unusable") == 0;
        EXPECT_EQ(damage == MISSING ? 0 : 1, aside);
        EXPECT_EQ(damage == MISSING ? 0u : 1u,
                  DWTestLog::capturedWith("Moved the unusable key file").size());
        for (const auto& entry : entries) {
            if (entry.first.find("tov_protect.key.unusable") == 0)
                unlink((folder + "/" + entry.first).c_str());
        }

        ASSERT_EQ(0, unlink(keyPath.c_str()));
        DWTest::writeFile(keyPath, key);
        chmod(keyPath.c_str(), 0600);
        rereadKey();
        DWFileCollection back;
        back.loadJson(DWJsonCast<DWJsonObject>(third->clone()));
        auto f = back.getFile("0:http://h/f");
        ASSERT_NE(nullptr, f);
        EXPECT_EQ("dXNlcjpwdw==", f->getString(DWFileAttributes::S_BASIC_AUTH));
        EXPECT_EQ("sig=abc", f->getString(DWFileAttributes::S_QUERY_AUTH));
    }
}

TEST(DWFileAttributesTest, ProxyCredentialsAnswer) {
    DWProxyCredentialsUserResult answer;
    EXPECT_EQ("DWProxyCredentialsUserResult", answer.getKey());
    EXPECT_EQ(3u, answer.getKeyMap().size());
    EXPECT_EQ(nullptr, answer.getStatusCode());
    answer.setStatusCode(DWNet::RequestProxyCredentialsResult::CANCELED);
    EXPECT_EQ("Canceled", answer.getString(DWProxyCredentialsUserResult::S_STATUS_CODE));
    EXPECT_EQ(&DWNet::RequestProxyCredentialsResult::CANCELED, answer.getStatusCode());
    answer.setString(DWProxyCredentialsUserResult::S_USERNAME, "alice-the-user");
    answer.setString(DWProxyCredentialsUserResult::S_PASSWORD, "pa55word");
    DWTestLog::captureAll();
    DWJsonDictionary::logData(answer);
    const auto lines = DWTestLog::captured();
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) {
        EXPECT_EQ(std::string::npos, line.message.find("alice-the-user"));
        EXPECT_EQ(std::string::npos, line.message.find("pa55word"));
    }
}

// The record's vocabulary as pages, the control panel and the state file know it: every key in
// registration order with its kind and flag word.
TEST(DWFileAttributesTest, KeyTableInRegistrationOrder) {
    using Dict = DWJsonDictionary;
    struct Declared {
        const Dict::Key* key;
        const char* name;
    };
#define DW_TEST_DECLARED(kind, ident, name, flags) {&DWFileAttributes::ident, name},
    const Declared declared[] = {DW_FILE_ATTRIBUTE_KEYS(DW_TEST_DECLARED)};
#undef DW_TEST_DECLARED
    const struct {
        const char* name;
        char kind;  // S string, N number, D double, B bool, A array
        int flags;
    } expected[] = {
        {"path", 'S', 257},
        {"status", 'S', 257},
        {"localurl", 'S', 257},
        {"originurl", 'S', 257},
        {"contenttype", 'S', 257},
        {"resetdownload", 'B', 257},
        {"progress", 'N', 257},
        {"uniquerecv", 'N', 257},
        {"totalrecv", 'N', 257},
        {"cid", 'N', 257},
        {"dontshare", 'B', 257},
        {"size", 'N', 257},
        {"peerratio", 'N', 257},
        {"peerrecv", 'N', 257},
        {"peersent", 'N', 257},
        {"error", 'N', 257},
        {"suberror", 'N', 257},
        {"errorstring", 'S', 257},
        {"unpausable", 'B', 257},
        {"verifiedcontentmd5", 'S', 257},
        {"verifiedcontenthash", 'S', 257},
        {"maxdownloadrate", 'N', 257},
        {"maxuploadrate", 'N', 257},
        {"useCustomerOrigin", 'B', 257},
        {"apiVersion", 'S', 0},
        {"added", 'B', 0},
        {"useCount", 'N', 0},
        {"activeStreamCount", 'N', 0},
        {"peerRatioExceeded", 'B', 0},
        {"noRetry", 'B', 0},
        {"restreaming", 'B', 0},
        {"dlQueueNum", 'N', 0},
        {"masterVersionSearchSkipped", 'B', 0},
        {"downloadrate", 'N', 1},
        {"checkToken", 'S', 256},
        {"closeForDelete", 'B', 256},
        {"checkPath", 'S', 256},
        {"downloadingTime", 'N', 256},
        {"brimnels", 'A', 256},
        {"referer", 'S', 256},
        {"searches", 'N', 256},
        {"searchBlackout", 'B', 256},
        {"sentSRStartMsg", 'B', 256},
        {"srid", 'S', 256},
        {"appName", 'S', 256},
        {"autoPause", 'N', 256},
        {"cacheTimestamp", 'N', 256},
        {"contentDisposition", 'S', 256},
        {"delayHttp", 'N', 256},
        {"httpBlockedUntil", 'N', 256},
        {"dotPartExt", 'S', 256},
        {"expiration", 'N', 256},
        {"failedBytes", 'N', 256},
        {"firstByteCount", 'N', 256},
        {"hash", 'S', 256},
        {"initiated", 'B', 256},
        {"integrityHashAlgorithm", 'S', 256},
        {"integrityInfoMismatch", 'B', 256},
        {"integrityMasterHashAlgorithm", 'S', 256},
        {"integrityMasterVersion", 'S', 256},
        {"integritySignature", 'S', 256},
        {"integrityVersion", 'S', 256},
        {"lastByteCount", 'N', 256},
        {"lastMTime", 'N', 256},
        {"completeMTime", 'N', 256},
        {"lastModified", 'S', 256},
        {"invalidLastModified", 'S', 256},
        {"originValidator", 'S', 256},
        {"metadataHash", 'S', 256},
        {"completeWaitingForDwmd", 'B', 256},
        {"name", 'S', 256},
        {"newDownloadMechanism", 'B', 256},
        {"originOnly", 'B', 256},
        {"url", 'S', 256},
        {"owner", 'S', 256},
        {"copyPath", 'S', 256},
        {"pauseReason", 'S', 256},
        {"simpleDownloadReason", 'S', 256},
        {"sentPeerRatioWarn", 'B', 256},
        {"prevFailedBytes", 'N', 256},
        {"prevPeerRecv", 'N', 256},
        {"prevTotalRecv", 'N', 256},
        {"prevVerifiedBytes", 'N', 256},
        {"prevHashlessBytes", 'N', 256},
        {"sequential", 'B', 256},
        {"startTime", 'D', 256},
        {"targetSpeed", 'N', 256},
        {"timeTaken", 'N', 256},
        {"totalRecvWithOverhead", 'N', 256},
        {"transId", 'N', 256},
        {"type", 'S', 256},
        {"useDotPart", 'B', 256},
        {"validPath", 'B', 256},
        {"verifiedBitmask", 'S', 256},
        {"verifiedBytes", 'N', 256},
        {"hashlessBytes", 'N', 256},
        {"resuming", 'B', 256},
        {"resumeUrl", 'S', 256},
        {"resumeFilename", 'S', 256},
        {"oldPath", 'S', 256},
        {"pauseTotalRecv", 'N', 256},
        {"basicAuth", 'S', 256},
        {"queryAuth", 'S', 256},
        {"authToken", 'S', 256},
        {"urlSetIds", 'A', 256},
        {"adminDownload", 'B', 256},
        {"openHistory", 'A', 256},
        {"extraFailureInfo", 'S', 256},
        {"inactivityCount", 'N', 256},
        {"streamCount", 'N', 256},
        {"delete", 'B', 256},
        {"keepPhysicalFileOnDelete", 'B', 256},
        {"sentSrDlComplete", 'B', 256},
        {"hashBlockSize", 'N', 256},
        {"streamed", 'B', 256},
        {"simpleDownloadMechanism", 'B', 256},
        {"disableStateReports", 'B', 256},
        {"gotSettings", 'B', 256},
        {"enableOpenFile", 'B', 256},
        {"enableCustomDelete", 'B', 256},
        {"checkContentMd5", 'B', 256},
        {"contentMd5ContextData", 'S', 256},
        {"contentMd5HashedOffset", 'N', 256},
        {"contentMd5", 'S', 256},
        {"contentMd5Failure", 'B', 256},
        {"contentMd5FailedTimes", 'N', 256},
        {"checkContentHashType", 'N', 256},
        {"contentHashContextData", 'S', 256},
        {"contentHashedOffset", 'N', 256},
        {"contentHash", 'S', 256},
        {"contentHashFailure", 'B', 256},
        {"contentHashFailedTimes", 'N', 256},
        {"servableProgress", 'N', 256},
        {"cidUpgradedFrom", 'N', 256},
        {"httpOnlyBytes", 'N', 256},
        {"hashOffset", 'N', 256},
        {"supportResourceKey", 'S', 256},
        {"performanceLog", 'S', 256},
        {"prevNumHashFailures", 'N', 256},
        {"disableChallengeResponse", 'B', 256},
        {"peerForSpeed", 'B', 256},
        {"enableEndgameForHttp", 'B', 256},
        {"enableEndgamev2", 'B', 256},
        {"peerFromRear", 'B', 256},
        {"strictMinSize", 'B', 256},
        {"maxPeerSources", 'N', 256},
        {"maxHttpSources", 'N', 256},
        {"numHttpRequests", 'N', 256},
        {"useContentDisposition", 'B', 256},
    };
    ASSERT_EQ(std::size(expected), std::size(declared));
    const auto& map = DWFileAttributes::getFileKeyMap();
    EXPECT_EQ(std::size(expected), map.size());
    for (size_t i = 0; i < std::size(expected); ++i) {
        const auto& e = expected[i];
        SCOPED_TRACE(std::to_string(i + 1) + " " + e.name);
        const Dict::Key* key = declared[i].key;
        EXPECT_EQ(e.name, key->getName());
        EXPECT_EQ(key, Dict::findKey(map, e.name));
        char kind = '?';
        if (dynamic_cast<const Dict::StringKey*>(key)) kind = 'S';
        if (dynamic_cast<const Dict::NumberKey*>(key)) kind = 'N';
        if (dynamic_cast<const Dict::DoubleKey*>(key)) kind = 'D';
        if (dynamic_cast<const Dict::BoolKey*>(key)) kind = 'B';
        if (dynamic_cast<const Dict::ArrayKey*>(key)) kind = 'A';
        EXPECT_EQ(e.kind, kind);
        EXPECT_EQ(e.flags, (key->isPersistent() ? 256 : 0) + (key->isExported() ? 1 : 0));
    }
}

TEST(DWFileAttributesTest, FreshExportAndPersistentJson) {
    DWFileAttributes file;
    file.setString(DWFileAttributes::S_STATUS, "DOWNLOADING");
    DWJsonObject out;
    file.exportToJson({}, &out, true);
    EXPECT_EQ(25u, out.size());
    for (const auto& entry : DWFileAttributes::getFileKeyMap()) {
        const auto* key = static_cast<const DWJsonDictionary::Key*>(entry.second);
        EXPECT_EQ(key->isExported(), out.contains(key->getName())) << key->getName();
    }
    ASSERT_NE(nullptr, DWJsonCast<DWJsonString>(out.get("status")));
    EXPECT_EQ("DOWNLOADING", DWJsonCast<DWJsonString>(out.get("status"))->getValue());
    const DWJsonNumber* progress = DWJsonCast<DWJsonNumber>(out.get("progress"));
    ASSERT_NE(nullptr, progress);
    EXPECT_EQ(0, progress->getValue());
    const DWJsonBool* dontshare = DWJsonCast<DWJsonBool>(out.get("dontshare"));
    ASSERT_NE(nullptr, dontshare);
    EXPECT_FALSE(dontshare->getValue());
    const DWJsonString* path = DWJsonCast<DWJsonString>(out.get("path"));
    ASSERT_NE(nullptr, path);
    EXPECT_EQ("", path->getValue());

    // A record whose internal state has no external name of its own exports the empty one.
    file.setString(DWFileAttributes::S_STATUS, "SEARCHING");
    DWJsonObject searching;
    file.exportToJson({}, &searching, true);
    EXPECT_EQ("", DWJsonCast<DWJsonString>(searching.get("status"))->getValue());

    file.getData()->setBool(DWFileAttributes::S_ADDED.getName(), true);
    file.getData()->setBool(DWFileAttributes::S_NO_RETRY.getName(), true);
    file.setInt64(DWFileAttributes::S_DOWNLOADRATE, 1234);
    file.setInt64(DWFileAttributes::S_PROGRESS, 5);
    file.getData()->setString("notAKey", "kept");
    DWJsonObject* persistent = file.getPersistentJson();
    ASSERT_NE(nullptr, persistent);
    for (const char* gone : {"added", "noRetry", "downloadrate"})
        EXPECT_FALSE(persistent->contains(gone)) << gone;
    EXPECT_TRUE(persistent->contains("progress"));
    EXPECT_TRUE(persistent->contains("status"));
    EXPECT_TRUE(persistent->contains("notAKey"));
    delete persistent;
}

}  // namespace
