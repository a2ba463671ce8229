// URL sets, called as handlers on requests of their own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "CLIAPIRequestHandlerFixture.h"
#include "DWJsonLocking.h"
#include "DWStrUtils.h"

namespace {

using R = CLIAPIRequest;

class CLIAPIRequestUrlSetsTest : public CLIAPIRequestHandlerTest {
protected:
    // A record of no customer (as the API makes them) listing the sets.
    CLIFileCollection::FilePtr member(const std::string& url, std::vector<double> ids,
                                      const DWFileState& state = DWFileState::S_WAITING) {
        CLIFileCollection::FilePtr file = addRecord(0, url, state);
        auto* array = new DWJsonArray();
        for (double id : ids) array->push_back(new DWJsonNumber(id));
        file->getData()->replace(DWFileAttributes::S_URL_SET_IDS.getName(), array);
        return file;
    }
    void registerUrl(const std::string& id, const std::string& url) {
        call(&R::registerUrl, "urlSetId=" + id + "&cid=7&url=" + url);
    }
    // The SAVEAS prompts posted to the main thread.
    std::vector<DWData> prompts() {
        std::vector<DWData> found;
        for (const DWData& message : drain(CLISharedData::S_GUI_MANAGER_QUEUE))
            if (message.getStartLine() == "SAVEAS") found.push_back(message);
        return found;
    }
    std::set<std::string> urlsIn(const std::string& json) {
        std::unique_ptr<DWJsonData> parsed(DWJsonData::parse(json));
        std::set<std::string> urls;
        if (auto* object = DWJsonCast<DWJsonObject>(parsed.get()))
            for (const auto& m : *object) urls.insert(m.first);
        return urls;
    }
};

TEST_F(CLIAPIRequestUrlSetsTest, CreateUrlSetDrawsFromOneToTwoToTheThirtyAvoidingListedIds) {
    for (int i = 0; i < 200; ++i) {
        DWJsonLockingData reply(DWJsonData::parse(call(&R::createUrlSet, "").reply));
        const int64_t id = reply.calc64("urlSetId");
        EXPECT_GE(id, 1);
        EXPECT_LE(id, int64_t{1} << 30);
    }
    // The draw that a record already lists is drawn again.
    std::srand(77);
    const double first = DWRandom() + 1;
    member("http://a/x", {first});
    std::srand(77);
    DWJsonLockingData reply(DWJsonData::parse(call(&R::createUrlSet, "").reply));
    EXPECT_NE(static_cast<int64_t>(first), reply.calc64("urlSetId"));
    EXPECT_TRUE(logged("UrlSetId Collision: " + DWInt64ToString(static_cast<int64_t>(first))));
}

TEST_F(CLIAPIRequestUrlSetsTest, GetUrlSetListsTheDownloadsOfTheSet) {
    member("http://a/x", {12, 40});
    member("http://a/y", {12.0});
    member("http://a/z", {40});
    registerUrl("12", "http://a/registered-only");
    struct Case {
        const char* query;
        const char* result;  // null: a list
    };
    for (const Case& c :
         {Case{"", "No urlSetId"}, Case{"urlSetId=12&urlSetId=12", "No urlSetId"},
          Case{"urlSetId=99", "Unknown urlSetId"}, Case{"urlSetId=0", "Unknown urlSetId"},
          Case{"urlSetId=abc", "Unknown urlSetId"}}) {
        EXPECT_EQ(std::string("{\"result\":\"") + c.result + "\"}",
                  call(&R::getUrlSet, c.query).reply)
            << c.query;
    }
    EXPECT_TRUE(logged("Asked for URL_SET_ID 0, not returning any files."));
    DWJsonLockingData reply(DWJsonData::parse(call(&R::getUrlSet, "urlSetId=12").reply));
    std::vector<std::string> urls;
    DWJsonArray* array = reply.getArray("urls");
    ASSERT_TRUE(array);
    for (const DWJsonData* url : *array) urls.push_back(DWJsonCast<DWJsonString>(url)->getValue());
    std::sort(urls.begin(), urls.end());
    EXPECT_EQ((std::vector<std::string>{"http://a/x", "http://a/y"}), urls);
}

TEST_F(CLIAPIRequestUrlSetsTest, CloseUrlSetPromptsOnceForTheUrlsWithoutAKnownPath) {
    registerUrl("12", "http://a/known");
    registerUrl("12", "http://a/open");
    registerUrl("12", "http://a/new");
    member("http://a/known", {12})->setBool(DWFileAttributes::S_VALID_PATH, true);
    member("http://a/open", {12});

    EXPECT_EQ("{\"result\":\"No urlSetId\"}", call(&R::closeUrlSet, "saveas").reply);
    // Without saveas nothing happens and the registrations stay.
    EXPECT_EQ("{}", call(&R::closeUrlSet, "cid=7&urlSetId=12").reply);
    EXPECT_TRUE(prompts().empty());
    EXPECT_TRUE(m_requests.getRequest("12"));

    EXPECT_EQ("{}", call(&R::closeUrlSet, "cid=7&urlSetId=12&saveas").reply);
    const std::vector<DWData> posted = prompts();
    ASSERT_EQ(1u, posted.size());
    EXPECT_EQ("12", posted[0].getHeader("urlsetid"));
    EXPECT_EQ((std::set<std::string>{"http://a/open", "http://a/new"}),
              urlsIn(posted[0].getHeader("msg")));
    EXPECT_TRUE(m_guiManager.getSaveAsStatus().isInPendingSet(12));
    // The registrations now live only in the prompt.
    EXPECT_FALSE(m_requests.getRequest("12"));
    EXPECT_EQ("{}", call(&R::closeUrlSet, "urlSetId=12&saveas").reply);
    EXPECT_TRUE(logged("Could not get the JSON for urlSetId 12. Not prompting for path."));
    EXPECT_TRUE(prompts().empty());
}

TEST_F(CLIAPIRequestUrlSetsTest, CloseUrlSetWithEveryPathKnownOrAResetPromptsForNothing) {
    struct Case {
        bool validPath;
        const DWFileState* state;
        bool reset;
    };
    for (const Case& c :
         {Case{true, &DWFileState::S_WAITING, false}, Case{false, &DWFileState::S_PAUSED, false},
          Case{false, &DWFileState::S_WAITING, true}}) {
        m_requests.clear();
        registerUrl("30", "http://a/x");
        CLIFileCollection::FilePtr file = member("http://a/x", {30}, *c.state);
        file->setBool(DWFileAttributes::S_VALID_PATH, c.validPath);
        file->setBool(DWFileAttributes::S_RESETDOWNLOAD, c.reset);
        file.reset();
        if (c.reset) registerUrl("30", "http://a/other");
        EXPECT_EQ("{}", call(&R::closeUrlSet, "urlSetId=30&saveas").reply);
        EXPECT_TRUE(prompts().empty()) << c.state->getName();
        EXPECT_TRUE(m_requests.getRequest("30"));
        EXPECT_FALSE(m_guiManager.getSaveAsStatus().isInPendingSet(30));
    }
}

}  // namespace
