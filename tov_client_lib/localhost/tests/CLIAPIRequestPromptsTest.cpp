// The prompt and registration functions, called as handlers on requests of their own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "CLIAPIRequestHandlerFixture.h"
#include "DWJsonLocking.h"
#include "DWStrUtils.h"
#include "DWTime.h"

namespace {

using R = CLIAPIRequest;

class CLIAPIRequestPromptsTest : public CLIAPIRequestHandlerTest {
protected:
    void pauseUploads(bool paused) {
        m_globalData.setInt64(CLIGlobalData::userSettingUploadsPausedUntilTime, paused ? -1 : 0);
    }
    // The start lines posted to the main thread.
    std::vector<std::string> posted() {
        std::vector<std::string> lines;
        for (const DWData& message : drain(CLISharedData::S_GUI_MANAGER_QUEUE))
            lines.push_back(message.getStartLine());
        return lines;
    }
    std::string urlSetIds(const std::string& key) {
        CLIFileCollection::FilePtr file = m_files.getFile(key);
        DWJsonData* ids = file ? file->getJsonClone(DWFileAttributes::S_URL_SET_IDS) : nullptr;
        const std::string text = ids ? ids->serialize() : "<none>";
        delete ids;
        return text;
    }
    std::string registered(const std::string& id) {
        CLIAPIDownloadRequestCollection::Request request = m_requests.getRequest(id);
        return request ? request->getData()->toString() : "<none>";
    }
};

// One status serves both prompts: at most one of them is posted, and each status function
// reports only its own kind as pending.
TEST_F(CLIAPIRequestPromptsTest, PromptsArePostedOnlyWhenNeededAndNoneIsPending) {
    struct Case {
        int pendingType;  // -1: none pending
        bool eula;
        bool paused;
        bool eulaPosted, uploadsPosted, eulaPending, uploadsPending;
    };
    for (const Case& c : {Case{-1, false, true, true, false, false, false},
                          Case{-1, true, true, false, true, false, false},
                          Case{-1, true, false, false, false, false, false},
                          Case{1, false, true, false, false, false, true},
                          Case{0, true, true, false, false, true, false}}) {
        CLIGUIManager::PromptStatus& status = m_guiManager.getPromptStatus();
        if (c.pendingType >= 0) status.start(c.pendingType);
        m_globalData.setBool(CLIGlobalData::eulaAccepted, c.eula);
        pauseUploads(c.paused);
        const std::string where = std::to_string(c.pendingType) + " " + DWBoolToString(c.eula) +
                                  " " + DWBoolToString(c.paused);

        EXPECT_EQ("{\"result\":null}", call(&R::promptEULA, "").reply);
        EXPECT_EQ(
            c.eulaPosted ? std::vector<std::string>{"PROMPTEULA"} : std::vector<std::string>{},
            posted())
            << where;
        EXPECT_EQ("{\"result\":null}", call(&R::promptEnableUploads, "").reply);
        EXPECT_EQ(c.uploadsPosted ? std::vector<std::string>{"PROMPTENABLEUPLOADS"}
                                  : std::vector<std::string>{},
                  posted())
            << where;

        DWJsonLockingData eula(DWJsonData::parse(call(&R::getEulaSelectionStatus, "").reply));
        EXPECT_EQ(c.eulaPending, eula.test("pending")) << where;
        EXPECT_EQ(c.eula, eula.test("accepted")) << where;
        DWJsonLockingData uploads(
            DWJsonData::parse(call(&R::getEnableUploadsSelectionStatus, "").reply));
        EXPECT_EQ(c.uploadsPending, uploads.test("pending")) << where;
        EXPECT_EQ(!c.paused, uploads.test("enabled")) << where;
        if (c.pendingType >= 0) status.done();
    }
    EXPECT_TRUE(logged("Skipping EULA prompt: pending = true; accepted = false; promptType = 1"));
}

TEST_F(CLIAPIRequestPromptsTest, RegisterUrlRefusesAMissingSetIdOrUrl) {
    for (const char* query :
         {"url=http://a/x", "urlSetId=&url=http://a/x", "urlSetId=1&urlSetId=2&url=http://a/x"})
        EXPECT_EQ("{\"result\":\"No UrlSetId\"}", call(&R::registerUrl, query).reply) << query;
    EXPECT_TRUE(logged("No UrlSetId in registerUrl. Not adding request"));
    EXPECT_EQ("{\"result\":\"No url\"}", call(&R::registerUrl, "urlSetId=12").reply);
    EXPECT_EQ(0u, m_requests.size());
}

TEST_F(CLIAPIRequestPromptsTest, RegisterUrlStoresTheOptionsAndListsTheSetOnceInTheRecord) {
    const std::string key = DWFileAttributes::makeFileKey(7, "http://a/x");
    addRecord(7, "http://a/x");
    const std::string query = "urlSetId=12&cid=7&url=http://a/x&targetspeed=500&cookiestring=k=v";
    EXPECT_EQ("{\"http://a/x\":null}", call(&R::registerUrl, query).reply);
    EXPECT_EQ("{\"http://a/x\":null}", call(&R::registerUrl, query + "&sequential").reply);
    EXPECT_EQ("[12]", urlSetIds(key));
    call(&R::registerUrl, "urlSetId=13&cid=7&url=http://a/x");
    EXPECT_EQ("[12,13]", urlSetIds(key));

    // The later registration of a URL replaces the earlier one.
    CLIAPIDownloadRequestCollection::Request request = m_requests.getRequest("12");
    ASSERT_TRUE(request);
    EXPECT_EQ("12", request->getString(CLIAPIDownloadRequest::S_URLSETID));
    std::unique_ptr<DWJsonData> urls(request->getJsonClone(CLIAPIDownloadRequest::S_URLS));
    DWJsonObject* object = DWJsonCast<DWJsonObject>(urls.get());
    ASSERT_TRUE(object);
    ASSERT_EQ(1u, object->size());
    DWJsonLockingData options(object->get("http://a/x")->clone());
    EXPECT_EQ(500, options.calc64("targetspeed"));
    EXPECT_EQ("k=v", options.getString("cookiestring"));
    EXPECT_TRUE(options.test("sequential"));
    EXPECT_EQ(12, options.calc64("urlSetId"));

    // Without a record the URL is still registered.
    EXPECT_EQ("{\"http://a/y\":null}", call(&R::registerUrl, "urlSetId=12&url=http://a/y").reply);
    EXPECT_NE(std::string::npos, registered("12").find("http://a/y"));
}

TEST_F(CLIAPIRequestPromptsTest, RegisterUrlOptionsFollowTheirParameters) {
    struct Case {
        const char* query;
        const char* member;
        const char* value;  // "<absent>" when left out
    };
    const Case cases[] = {
        {"", "targetspeed", "<absent>"},
        {"targetspeed=12abc", "targetspeed", "12"},
        {"", "originonly", "false"},
        {"originonly=0", "originonly", "true"},
        {"", "useCustomerOrigin", "<absent>"},
        {"useCustomerOrigin=TRUE", "useCustomerOrigin", "true"},
        {"useCustomerOrigin=yes", "useCustomerOrigin", "false"},
        {"", "usecontentdisposition", "false"},
        {"usecontentdisposition", "usecontentdisposition", "true"},
        {"usecontentdisposition=True", "usecontentdisposition", "true"},
        {"usecontentdisposition=false", "usecontentdisposition", "false"},
        {"peerboost=", "peerboost", "true"},
        {"peerboost=1", "peerboost", "false"},
        {"", "resetdownload", "false"},
        {"checkcontentmd5", "checkcontentmd5", "true"},
        {"wait", "wait", "true"},
        {"resumefilename=a%20b", "resumefilename", "\"a%20b\""},
        {"expectedcontenthash=ab&expectedcontenthash=cd", "expectedcontenthash", "\"ab\""},
    };
    for (const Case& c : cases) {
        m_requests.clear();
        call(&R::registerUrl, std::string("urlSetId=5&url=http://a/x&") + c.query);
        std::unique_ptr<DWJsonData> urls(
            m_requests.getRequest("5")->getJsonClone(CLIAPIDownloadRequest::S_URLS));
        const DWJsonObject* options =
            DWJsonCast<DWJsonObject>(DWJsonCast<DWJsonObject>(urls.get())->get("http://a/x"));
        ASSERT_TRUE(options) << c.query;
        const DWJsonData* value = options->get(c.member);
        EXPECT_EQ(c.value, value ? value->serialize() : "<absent>") << c.query;
    }
}

// A reset deletes the data of an unfinished download; a finished one keeps its file. A record
// still used elsewhere is not reset and nothing is registered.
TEST_F(CLIAPIRequestPromptsTest, RegisterUrlWithResetDownloadRemovesTheRecord) {
    struct Case {
        const DWFileState* state;
        bool fileKept;
    };
    for (const Case& c :
         {Case{&DWFileState::S_COMPLETE, true}, Case{&DWFileState::S_DOWNLOADING, false}}) {
        const std::string path = m_folder + "/x.bin";
        DWTest::writeFile(path, "data");
        addRecord(7, "http://a/x", *c.state)->setString(DWFileAttributes::S_PATH, path);
        EXPECT_EQ("{\"http://a/x\":null}",
                  call(&R::registerUrl, "urlSetId=3&cid=7&url=http://a/x&resetdownload").reply);
        EXPECT_FALSE(m_files.getFile(DWFileAttributes::makeFileKey(7, "http://a/x")));
        EXPECT_EQ(c.fileKept, std::filesystem::exists(path)) << c.state->getName();
    }

    // Only a proved check path stands in for a missing path.
    const std::string checked = m_folder + "/checked.bin";
    DWTest::writeFile(checked, "data");
    CLIFileCollection::FilePtr file = addRecord(7, "http://a/x");
    file->setString(DWFileAttributes::S_CHECK_PATH, checked);
    file.reset();
    call(&R::registerUrl, "urlSetId=3&cid=7&url=http://a/x&resetdownload");
    EXPECT_TRUE(std::filesystem::exists(checked));
    file = addRecord(7, "http://a/x");
    file->setString(DWFileAttributes::S_CHECK_PATH, checked);
    file->setBool(DWFileAttributes::S_VALID_PATH, true);
    file.reset();
    call(&R::registerUrl, "urlSetId=3&cid=7&url=http://a/x&resetdownload");
    EXPECT_FALSE(std::filesystem::exists(checked));

    m_requests.clear();
    CLIFileCollection::FilePtr held = addRecord(7, "http://a/x");
    EXPECT_EQ("{}", call(&R::registerUrl, "urlSetId=4&cid=7&url=http://a/x&resetdownload").reply);
    EXPECT_TRUE(logged("File '7:http://a/x' requested for reset but usecount is not 0."));
    EXPECT_FALSE(m_requests.getRequest("4"));
}

TEST_F(CLIAPIRequestPromptsTest, PathSelectionStatusFollowsThePromptThenTheRecord) {
    EXPECT_EQ("{\"error\":\"No urlSetId\"}",
              call(&R::getPathSelectionStatus, "url=http://a/x").reply);
    m_guiManager.getSaveAsStatus().pushToPendingSet(21);
    EXPECT_EQ("{\"pending\":true}", call(&R::getPathSelectionStatus, "urlSetId=21").reply);
    m_guiManager.getSaveAsStatus().removeFromPendingSet(21);

    EXPECT_EQ("{\"pending\":false}", call(&R::getPathSelectionStatus, "urlSetId=21").reply);
    EXPECT_TRUE(logged("File attributes not set for "));
    CLIFileCollection::FilePtr file = addRecord(7, "http://a/x");
    DWJsonLockingData noPath(DWJsonData::parse(
        call(&R::getPathSelectionStatus, "urlSetId=21&cid=7&url=http://a/x").reply));
    EXPECT_FALSE(noPath.test("pending"));
    EXPECT_TRUE(noPath.contains("hasvalidpath"));
    EXPECT_FALSE(noPath.test("hasvalidpath"));
    EXPECT_TRUE(logged("Valid path not set for http://a/x"));
    file->setBool(DWFileAttributes::S_VALID_PATH, true);
    DWJsonLockingData valid(DWJsonData::parse(
        call(&R::getPathSelectionStatus, "urlSetId=21&cid=7&url=http://a/x").reply));
    EXPECT_TRUE(valid.test("hasvalidpath"));
}

}  // namespace
