#include "CLIEngineNeighbourValues.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "CLIAPIDownloadRequest.h"
#include "CLICookie.h"
#include "CLIValidDomains.h"
#include "DWFileAttributes.h"
#include "DWHashAlgorithm.h"
#include "DWJson.h"
#include "DWSupportResource.h"
#include "TestLog.h"

namespace {

using Dict = DWJsonDictionary;

std::vector<std::string> namesOf(const CLIListedEnumeration::List& values) {
    std::vector<std::string> names;
    for (const auto* value : values) names.push_back(value->toString());
    return names;
}

TEST(CLIEngineNeighbourValuesTest, EnumerationsListTheirNamesInDefinitionOrder) {
    using Names = std::vector<std::string>;
    EXPECT_EQ((Names{"Reset", "Negotiating", "Negotiating NTLM", "Complete"}),
              namesOf(CLIProxyAuthenticationState::getValues()));
    EXPECT_EQ(&CLIProxyAuthenticationState::S_NEGOTIATING_NTLM,
              CLIProxyAuthenticationState::getValues()[2]);
    EXPECT_EQ((Names{"Reconnect", "Resend", "Error", "Wait"}),
              namesOf(CLIProxyAuthorizationResponseResult::getValues()));
    EXPECT_EQ((Names{"Undownloaded", "Downloaded", "Verified"}),
              namesOf(CLIHashBlockState::getValues()));
    EXPECT_EQ((Names{"Download already in progress", "No integrity file hash",
                     "Waiting for timer to retry", "Retry limit reached", "Retrying download"}),
              namesOf(CLIIntegrityFileRetryResult::getValues()));
    EXPECT_EQ((Names{"DW-Block-Size", "DW-File-Hash", "Content-Length", "DW-Num-Blocks"}),
              CLIIntegrityMetadataHeaders::getNames());

    Names statuses;
    for (const auto* status : CLIValidDomains::Status::getValues())
        statuses.push_back(status->toString());
    EXPECT_EQ((Names{"valid", "invalid", "unknown", "failed"}), statuses);

    for (const char* name : {"MD4", "MD5", "SHA1"}) {
        const DWHashAlgorithm* algorithm = DWHashAlgorithm::getInstance(name);
        ASSERT_NE(nullptr, algorithm) << name;
        EXPECT_EQ(name, algorithm->toString());
    }
}

// Each record kind has its own key map, so the same name may be a key of several records.
TEST(CLIEngineNeighbourValuesTest, NeighbourRecordsHaveTheirOwnKeyTables) {
    DWProxyCredentialsUserResult answer;
    struct Record {
        const char* name;
        const Dict::KeyMap& map;
        std::vector<std::tuple<const char*, char, int>> keys;  // name, kind, flag word
    } records[] = {
        {"cookie",
         CLICookie::getCookieKeyMap(),
         {{"name", 'S', 256},
          {"value", 'S', 256},
          {"domain", 'S', 256},
          {"path", 'S', 256},
          {"version", 'N', 256},
          {"expires", 'N', 256},
          {"max-age", 'N', 256},
          {"comment", 'S', 256},
          {"secure", 'B', 256},
          {"exact-path-match-only", 'B', 256}}},
        {"URL set",
         CLIAPIDownloadRequest::getRequestKeyMap(),
         {{"urlsetid", 'S', 257}, {"urls", 'O', 257}}},
        {"support resource",
         DWSupportResource::getResourceKeyMap(),
         {{"resourceUrl", 'S', 256},
          {"resourceName", 'S', 256},
          {"domainName", 'S', 256},
          {"lastModifiedTime", 'N', 256}}},
        {"prompt answer",
         answer.getKeyMap(),
         {{"StatusCode", 'S', 256}, {"Username", 'S', 256}, {"Password", 'S', 256}}},
    };
    for (const Record& record : records) {
        SCOPED_TRACE(record.name);
        EXPECT_EQ(record.keys.size(), record.map.size());
        for (const auto& [name, kind, flags] : record.keys) {
            SCOPED_TRACE(name);
            const Dict::Key* key = Dict::findKey(record.map, name);
            ASSERT_NE(nullptr, key);
            char found = '?';
            if (dynamic_cast<const Dict::StringKey*>(key)) found = 'S';
            if (dynamic_cast<const Dict::NumberKey*>(key)) found = 'N';
            if (dynamic_cast<const Dict::BoolKey*>(key)) found = 'B';
            if (dynamic_cast<const Dict::ObjectKey*>(key)) found = 'O';
            EXPECT_EQ(kind, found);
            EXPECT_EQ(flags, (key->isPersistent() ? 256 : 0) + (key->isExported() ? 1 : 0));
        }
    }
    // "path" and "name" of a cookie are not those of a download record.
    const auto& files = DWFileAttributes::getFileKeyMap();
    EXPECT_EQ(&CLICookie::S_PATH, Dict::findKey(CLICookie::getCookieKeyMap(), "path"));
    EXPECT_EQ(&CLICookie::S_NAME, Dict::findKey(CLICookie::getCookieKeyMap(), "name"));
    EXPECT_EQ(&DWFileAttributes::S_PATH, Dict::findKey(files, "path"));
    EXPECT_EQ(&DWFileAttributes::S_NAME, Dict::findKey(files, "name"));
    EXPECT_TRUE(DWFileAttributes::S_PATH.isExported());
    EXPECT_FALSE(CLICookie::S_PATH.isExported());
}

TEST(CLIEngineNeighbourValuesTest, ExportsOfNeighbourRecords) {
    CLIAPIDownloadRequest request;
    request.setString(CLIAPIDownloadRequest::S_URLSETID, "set-1");
    DWJsonObject exported;
    request.exportToJson({}, &exported, true);
    EXPECT_EQ(2u, exported.size());
    ASSERT_NE(nullptr, DWJsonCast<DWJsonString>(exported.get("urlsetid")));
    EXPECT_EQ("set-1", DWJsonCast<DWJsonString>(exported.get("urlsetid"))->getValue());
    EXPECT_NE(nullptr, DWJsonCast<DWJsonObject>(exported.get("urls")));  // default: empty object
    EXPECT_EQ("set-1", request.getKey());

    CLICookie cookie;
    cookie.setString(CLICookie::S_NAME, "sid");
    cookie.setString(CLICookie::S_DOMAIN, ".example.test");
    cookie.setString(CLICookie::S_PATH, "/");
    cookie.setString(CLICookie::S_VALUE, "secret");
    DWJsonObject cookieExport;
    cookie.exportToJson({}, &cookieExport, true);
    EXPECT_EQ(0u, cookieExport.size());
    EXPECT_EQ("Ek2e9sHdr2Pp2q4DnFS3GA==", cookie.getKey());  // Base64 of MD5("sid;.example.test;/")
    CLICookie same;
    same.setString(CLICookie::S_NAME, "sid");
    same.setString(CLICookie::S_DOMAIN, ".example.test");
    same.setString(CLICookie::S_PATH, "/");
    EXPECT_EQ(cookie.getKey(), same.getKey());
    same.setString(CLICookie::S_PATH, "/a");
    EXPECT_NE(cookie.getKey(), same.getKey());
    EXPECT_TRUE(cookie.isCredentialMember("value"));

    DWSupportResource resource;
    resource.setString(DWSupportResource::S_RESOURCE_URL, "https://example.test/help");
    DWJsonObject resourceExport;
    resource.exportToJson({}, &resourceExport, true);
    EXPECT_EQ(0u, resourceExport.size());
}

}  // namespace

static ::testing::Environment* const s_library =
    ::testing::AddGlobalTestEnvironment(new DWTestLog::LibraryEnvironment);
