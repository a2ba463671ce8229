// The stored download requests: keyed lookup, removal while shared, the import checks, and the
// credentials protected in the saved section while older clear entries still load.
#include "CLIAPIDownloadRequest.h"

#include <gtest/gtest.h>

#include <memory>

#include "DWJson.h"
#include "DWProtect.h"
#include "TestLog.h"

namespace {

using Collection = CLIAPIDownloadRequestCollection;

// A parse error is recorded as a test failure with the parser's text, but the function still
// returns. The pointer comes back raw: the tests pass it straight to loadJson and do not free it
// themselves.
DWJsonObject* parse(const std::string& text) {
    std::string error;
    DWJsonData* data = DWJsonData::parse(text, &error);
    EXPECT_TRUE(error.empty()) << error;
    return DWJsonCast<DWJsonObject>(data);
}

// Capturing is switched on once for the suite, while the captured lines are cleared before each
// test, so loggedText cannot match a line from an earlier test.
class CLIAPIDownloadRequestTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { DWTestLog::captureAll(); }
    void SetUp() override { DWTestLog::clearCaptured(); }
    Collection requests;
};

TEST_F(CLIAPIDownloadRequestTest, GetOrCreateAndRemoveWhileShared) {
    Collection::Request first = requests.getOrCreateRequest("set1");
    ASSERT_TRUE(first);
    first->setString(CLIAPIDownloadRequest::S_URLSETID, "set1");
    EXPECT_EQ(first.get(), requests.getOrCreateRequest("set1").get());

    Collection::Request second = requests.getRequest("set1");
    Collection::Request mine = first;
    // Removal is refused while others still hold the request. The count of 4 in the log is first,
    // second, mine and the collection's own entry; the refused handle stays set.
    EXPECT_FALSE(requests.removeDownloadRequest(mine));
    EXPECT_TRUE(mine);
    EXPECT_EQ(1u, requests.size());
    EXPECT_TRUE(DWTestLog::loggedText("Unable to delete request with key set1, use count = 4"));

    second.reset();
    first.reset();
    // With only mine and the collection's entry left, the removal goes through and also resets the
    // caller's handle.
    EXPECT_TRUE(requests.removeDownloadRequest(mine));
    EXPECT_FALSE(mine);
    EXPECT_EQ(0u, requests.size());

    // A request the collection no longer holds.
    Collection::Request stale = requests.getOrCreateRequest("set2");
    // removeDownloadRequest gets just the handle, so the key it logs has to come from the request;
    // the test stores it there.
    stale->setString(CLIAPIDownloadRequest::S_URLSETID, "set2");
    requests.remove("set2");
    EXPECT_TRUE(requests.removeDownloadRequest(stale));
    EXPECT_TRUE(
        DWTestLog::loggedText("Unknown race, request with key set2 not available for deletion."));
}

TEST_F(CLIAPIDownloadRequestTest, ImportChecksSkipBadItems) {
    struct Case {
        const char* json;
        const char* logged;
    } cases[] = {
        {R"({"a":{"urls":{}}})", "Not importing request. \"urlsetid\" not found."},
        {R"({"a":{"urlsetid":"a"}})", "Not importing request. \"urls\" object not found."},
        {R"({"a":{"urlsetid":"a","urls":{"http://x/":"text"}}})",
         "Not importing request. Not a valid DWJsonObject."},
        {R"({"a":{"urlsetid":"a","urls":"text"}})",
         "Not importing request. Not a valid DWJsonObject."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // The last two cases expect the same message, so a line left over from the third would
        // satisfy the fourth.
        DWTestLog::clearCaptured();
        requests.loadJson(parse(c.json));
        EXPECT_EQ(0u, requests.size());
        EXPECT_TRUE(DWTestLog::loggedText(c.logged));
    }
}

TEST_F(CLIAPIDownloadRequestTest, CredentialsAreProtectedOnSaveAndClearOnesStillLoad) {
    // As an older run wrote it: clear credentials.
    requests.loadJson(parse(R"({"s":{"urlsetid":"s","urls":{"http://h/f":
        {"basicauth":"dTpw","queryauth":"k=v","cookiestring":"c=1","name":"f"}}}})"));
    ASSERT_EQ(1u, requests.size());

    std::unique_ptr<DWJsonObject> saved(requests.getPersistentJson());
    const std::string text = saved->serialize();
    EXPECT_EQ(std::string::npos, text.find("dTpw"));
    EXPECT_EQ(std::string::npos, text.find("k=v"));
    EXPECT_EQ(std::string::npos, text.find("c=1"));
    EXPECT_NE(std::string::npos, text.find("\"name\":\"f\""));

    Collection reloaded;
    // saved still owns its tree, so the second collection is given a clone of it.
    reloaded.loadJson(static_cast<DWJsonObject*>(saved->clone()));
    Collection::Request request = reloaded.getRequest("s");
    ASSERT_TRUE(request);
    // registration points into this clone, so urls has to live until the last check.
    std::unique_ptr<DWJsonData> urls(request->getJsonClone(CLIAPIDownloadRequest::S_URLS));
    auto* registration =
        DWJsonCast<DWJsonObject>(DWJsonCast<DWJsonObject>(urls.get())->get("http://h/f"));
    ASSERT_NE(nullptr, registration);
    EXPECT_EQ("dTpw", DWJsonCast<DWJsonString>(registration->get("basicauth"))->getValue());
    EXPECT_EQ("c=1", DWJsonCast<DWJsonString>(registration->get("cookiestring"))->getValue());
}

}  // namespace
