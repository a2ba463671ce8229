// The Applications and About pages over the install folder's files. The utilities ask the agent
// on 127.0.0.1:9421 first; this program runs in a network namespace of its own, where no
// "skyloom_agent" answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CPFakeAgent.h"
#include "CPInfoPagesPresenter.h"
#include "DWLocalizedStrings.h"
#include "TestSupport.h"

namespace {

// The scheme must be http or https in any letter case, with something after the slashes. A leading
// space is refused, not trimmed. The second half checks that the page applies the rule to links
// read from the state file.
TEST(CPInfoPagesPresenterTest, OnlyWebAddressesAreOpened) {
    const struct {
        const char* text;
        bool web;
    } cases[] = {
        {"http://a.test/help", true},
        {"HTTPS://a.test/", true},
        {"https://", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://a.test/", false},
        {"", false},
        {" http://a.test/", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.web, CPApplicationsTabPresenter::isWebAddress(c.text)) << c.text;

    const std::string folder = DWTest::makeTempDir("apps");
    DWTest::writeFile(folder + "/tov_state.json", R"({"updates": {"supportresources": {
      "a:A": {"domainName": "a", "resourceName": "A", "resourceUrl": "file:///etc/passwd"},
      "b:B": {"domainName": "b", "resourceName": "B", "resourceUrl": "https://b.test/help"}}}})");
    CPApplicationsTabPresenter page;
    page.initDialog(folder);
    ASSERT_EQ(2u, page.table().cells().size());
    // Row 0 is "A", whose link is a file address. The row is still listed, but the page gives an
    // empty string for it, the same answer as for a row out of range, so a caller has one case to
    // test for.
    EXPECT_EQ("", page.linkToOpen(0));
    EXPECT_EQ("https://b.test/help", page.linkToOpen(1));
    EXPECT_EQ("", page.linkToOpen(-1));
    EXPECT_EQ("", page.linkToOpen(2));
}

TEST(CPInfoPagesPresenterTest, TheAboutFieldsAreFilledOnceAndMayStayEmpty) {
    const std::string folder = DWTest::makeTempDir("about");
    DWTest::writeFile(folder + "/tov_state.json",
                      R"({"updates": {"globalData": {"eulaAccepted": true,
                        "guid": "0123456789abcdef0123456789abcdef"}}})");
    // The Windows line ending must not end up in the version: page.version() below is exactly
    // "2.4.1".
    DWTest::writeFile(folder + "/client.ini", "VersionForUserDisplay=2.4.1\r\nClientBinId=77\r\n");
    CPAboutTabPresenter page;
    page.initDialog(folder);
    // The first exchange fills the fields and returns true; the later one returns false, as there
    // is nothing new to copy to the page.
    ASSERT_TRUE(page.exchange());
    // The accepted agreement in the state file adds the paragraph on uploads after an empty line,
    // and it also selects the extended licence below. Without it, as in the bare folder, both fall
    // back to the plain form.
    EXPECT_EQ(std::string(DWGetLocalizedString(DWText::S_DESCRIPTION)) + "\r\n\r\n" +
                  DWGetLocalizedString(DWText::S_DESCRIPTION_UPLOADS),
              page.description());
    EXPECT_EQ("0123456789abcdef0123456789abcdef", page.guid());
    EXPECT_EQ("2.4.1", page.version());
    EXPECT_EQ(CPAboutTabPresenter::S_EXTENDED_LICENSE_URL, page.licenseUrl());
    EXPECT_FALSE(page.exchange());

    // Nothing to read: the description alone, empty fields, the plain licence.
    CPAboutTabPresenter bare;
    bare.initDialog(DWTest::makeTempDir("bare"));
    ASSERT_TRUE(bare.exchange());
    EXPECT_EQ(DWGetLocalizedString(DWText::S_DESCRIPTION), bare.description());
    EXPECT_EQ("", bare.guid());
    EXPECT_EQ("", bare.version());
    EXPECT_EQ(CPAboutTabPresenter::S_LICENSE_URL, bare.licenseUrl());
}

// The page asks the agent it is given, about the folder it was given, and only what it shows.
TEST(CPInfoPagesPresenterTest, TheAboutPageAsksTheAgentItIsGiven) {
    // The folder passed to initDialog is only a name here. The fake reads no files, so every value
    // on the page must come from its fields.
    CPFakeAgent agent;
    agent.eulaAccepted = true;
    agent.guid = "fedcba9876543210fedcba9876543210";
    agent.version = "3.0.0 [12]";
    CPAboutTabPresenter page(agent);
    page.initDialog("/opt/zorvan");
    // Asked before exchange on purpose: the licence address depends only on the agreement and is
    // available as soon as initDialog has run.
    EXPECT_EQ(CPAboutTabPresenter::S_EXTENDED_LICENSE_URL, page.licenseUrl());
    ASSERT_TRUE(page.exchange());
    EXPECT_EQ(agent.guid, page.guid());
    EXPECT_EQ(agent.version, page.version());
    // Three questions in all, for the agreement, the GUID and the version. The agreement decides
    // both the licence and the description, yet it is asked about once.
    EXPECT_EQ(std::vector<std::string>(3, "/opt/zorvan"), agent.folders);
    EXPECT_FALSE(page.exchange());
    // Still three: the second exchange returns false without asking the agent again.
    EXPECT_EQ(3u, agent.folders.size());
}

}  // namespace
