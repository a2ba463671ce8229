// The save-as prompt over a scripted desktop, and the submission of its downloads to a scripted
// stand-in of the agent's local interface (python3, own network namespace).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "FakeAgentPeer.h"
#include "TestLog.h"
#include "TestSupport.h"
#include "UIPromptRun.h"
#include "UISaveAs.h"
#include "UIScriptedDesktop.h"
#include "zv.h"
#include "zv_internal.h"

namespace {

// Builds the request from its wire text, so the tests pass through the real parser. msg must stay
// on one line, since a line break would end the header.
UIPromptRequest saveAsRequest(const std::string& msg, const std::string& cid = "7") {
    UIPromptRequest request;
    request.parse("SAVEAS\r\ncid:" + cid + "\r\nmsg:" + msg + "\r\n\r\n");
    return request;
}

TEST(UISaveAsTest, FolderModeFromTheRequest) {
    // Folder mode comes from a second URL or from usecontentdisposition being a real JSON true;
    // the string "true" doesn't count. A URL whose value isn't an object, such as 5, still counts
    // as a URL. An empty msg or an array gives no URLs and no folder mode.
    struct Case {
        std::string msg;
        size_t urls;
        bool folder;
    } cases[] = {
        {R"({"http://h/a.bin":{}})", 1, false},
        {R"({"http://h/a.bin":{"usecontentdisposition":true}})", 1, true},
        {R"({"http://h/a.bin":{"usecontentdisposition":"true"}})", 1, false},
        {R"({"http://h/a.bin":{},"http://h/b.bin":5})", 2, true},
        {"", 0, false},
        {"[1,2]", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msg);
        auto request = UISaveAsRequest::fromRequest(saveAsRequest(c.msg));
        EXPECT_EQ(c.urls, request->urls.size());
        EXPECT_EQ(c.folder, request->folderMode);
        EXPECT_EQ(7, request->cid);
    }
}

TEST(UISaveAsTest, OptionsOfAUrl) {
    // Turns a null pointer into a visible text. This keeps an unset field apart from an empty one,
    // and avoids building a std::string from null.
    auto text = [](const char* value) { return value ? std::string(value) : "<null>"; };
    // A value that isn't usable leaves its field at 0 and its flag unset: target speed -5 or
    // 2147483647, delay 0, or a number given as a string. Fractions are cut towards zero, so 100.9
    // gives 100 and -2.5 gives -2. "BACKGROUND" must match in case, "wait" must be a real true,
    // and the reset flag comes from the argument, not from the JSON. The user ends at the first
    // colon, which leaves "pa:ss" as the password. A hash type without its hash sets neither.
    struct Case {
        std::string options;
        bool reset;
        uint32_t flags;
        int32_t targetSpeed, delayHttp, autoPause;
        std::string user, password, hash;
    } cases[] = {
        {R"({"targetspeed":-5,"delayhttp":0,"background":"background"})", false, 0, 0, 0, 0,
         "<null>", "<null>", "<null>"},
        {R"({"targetspeed":100.9,"delayhttp":3,"background":"BACKGROUND","autopause":"7"})", false,
         ZV_OPTION_TARGET_SPEED | ZV_OPTION_DELAY_HTTP | ZV_OPTION_BACKGROUND_DOWNLOAD, 100, 3, 0,
         "<null>", "<null>", "<null>"},
        {R"({"targetspeed":2147483647,"autopause":-2.5,"sequential":true,"wait":"true"})", true,
         ZV_OPTION_SEQUENTIAL | ZV_OPTION_RESET_DOWNLOAD, 0, 0, -2, "<null>", "<null>", "<null>"},
        // "user:pa:ss", then decodings without a user, a password or a colon.
        {R"({"basicauth":"dXNlcjpwYTpzcw==","contenthashtype":"sha1","expectedcontenthash":"ab"})",
         false, 0, 0, 0, 0, "user", "pa:ss", "sha1:ab"},
        {R"({"basicauth":"OnBhc3M=","contenthashtype":"sha1"})", false, 0, 0, 0, 0, "<null>",
         "<null>", "<null>"},
        {R"({"basicauth":"dXNlcjo="})", false, 0, 0, 0, 0, "<null>", "<null>", "<null>"},
        {R"({"basicauth":"dXNlcg=="})", false, 0, 0, 0, 0, "<null>", "<null>", "<null>"},
        {"5", false, 0, 0, 0, 0, "<null>", "<null>", "<null>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        std::unique_ptr<DWJsonData> options(DWJsonData::parse(c.options, nullptr));
        // The plain number 5 is valid JSON and gets past this check, so read must cope with
        // options that aren't an object.
        ASSERT_TRUE(options);
        // The record carries bare character pointers, so kept must stay in scope until the last
        // check has read them.
        UIDownloadOptions kept;
        zv_fileOptions record;
        kept.read(options.get(), "/tmp/x.bin", c.reset, record);
        EXPECT_EQ(c.flags, record.flags);
        EXPECT_EQ(c.targetSpeed, record.targetSpeed);
        EXPECT_EQ(c.delayHttp, record.delayHttp);
        EXPECT_EQ(c.autoPause, record.autoPause);
        EXPECT_EQ("/tmp/x.bin", text(record.path));
        EXPECT_EQ(c.user, text(record.basicAuthUser));
        EXPECT_EQ(c.password, text(record.basicAuthPassword));
        // With a type set, both parts are joined, so a type left without its hash would show as
        // "sha1:<null>" and fail the case.
        EXPECT_EQ(c.hash, record.contentHashType ? text(record.contentHashType) + ":" +
                                                       text(record.expectedContentHash)
                                                 : "<null>");
    }
    // Texts: a string's own value, its escapes not doubled.
    std::unique_ptr<DWJsonData> options(DWJsonData::parse(
        R"({"cookiestring":"a=\"b\"","originurl":"http://o/","resumefilename":""})", nullptr));
    UIDownloadOptions kept;
    zv_fileOptions record;
    // An empty path and an empty resumefilename must both arrive as null, not as empty strings.
    kept.read(options.get(), "", false, record);
    EXPECT_EQ("a=\"b\"", text(record.cookieString));
    EXPECT_EQ("http://o/", text(record.originUrl));
    EXPECT_EQ("<null>", text(record.resumeFileName));
    EXPECT_EQ("<null>", text(record.path));
}

TEST(UISaveAsTest, AUrlGivesOneNameInTheFolder) {
    // These URLs hold encoded slashes, an encoded "..", an encoded line break, another scheme, and
    // paths with no last part. Each must still give a non-empty name that stays inside the chosen
    // folder.
    for (const char* url : {"http://h/a%2F..%2F..%2Fetc%2Fpasswd", "http://h/%2E%2E",
                            "http://h/a%0Ab.bin", "ftp://h/x.bin", "http://h/d/", "http://h/%2F"}) {
        SCOPED_TRACE(url);
        const std::string name = folderFileName(url);
        EXPECT_FALSE(name.empty());
        EXPECT_NE(".", name);
        EXPECT_NE("..", name);
        EXPECT_EQ(std::string::npos, name.find('/'));
        // Where char is signed, the bytes of a UTF-8 letter are negative. The lower bound keeps
        // them from being taken for control characters.
        EXPECT_TRUE(
            std::none_of(name.begin(), name.end(), [](char c) { return c >= 0 && c < 32; }));
    }
    // The name is the last part of the path, decoded and without the query.
    EXPECT_EQ("My File.bin", folderFileName("http://h/d/My%20File.bin?x=1"));
}

TEST(UISaveAsTest, ThePlaceIsCheckedUntilUsable) {
    const std::string folder = DWTest::makeTempDir("places");
    const std::string existing = folder + "/old.bin";
    DWTest::writeFile(existing, "x");
    // places and boxes are the scripted answers, used up in order; kinds is the order in which the
    // dialogs must appear. An empty place means the user cancelled. An existing file is accepted
    // without a box of the prompt's own, and a chosen folder comes back with a slash at its end.
    struct Case {
        bool folderMode;
        std::vector<std::string> places;
        std::vector<int> boxes;
        std::string answer;
        std::vector<std::string> kinds;
        std::string caption;
    } cases[] = {
        {false, {folder + "/new.exe"}, {}, folder + "/new.exe", {"file"}, ""},
        {false, {existing}, {}, existing, {"file"}, ""},
        {false, {""}, {}, "", {"file"}, ""},
        {true, {folder}, {}, folder + "/", {"folder"}, ""},
        {true, {""}, {}, "", {"folder"}, ""},
        // A missing folder: Retry opens the dialog again, Cancel gives up.
        {false,
         {folder + "/none/x.exe", folder + "/y.exe"},
         {UIDesktop::S_ID_RETRY},
         folder + "/y.exe",
         {"file", "box", "file"},
         "Directory not found"},
        {false,
         {folder + "/none/x.exe"},
         {UIDesktop::S_ID_CANCEL},
         "",
         {"file", "box"},
         "Directory not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer + " " + c.kinds.back());
        // When its answers run out, the scripted desktop cancels each file dialog and message box.
        // A prompt that asks once too often therefore ends and fails the kinds check, instead of
        // looping.
        UIScriptedDesktop desktop;
        desktop.places.assign(c.places.begin(), c.places.end());
        desktop.boxes.assign(c.boxes.begin(), c.boxes.end());
        // The suggestion must lose its folders and be decoded, which gives "My Setup.exe" below.
        EXPECT_EQ(c.answer, saveAs(desktop, "C:/x/My%20Setup.exe", c.folderMode));
        EXPECT_EQ(c.kinds, desktop.kinds());
        if (!c.caption.empty()) {
            EXPECT_EQ(c.caption, desktop.shown[1].caption);
            EXPECT_NE(std::string::npos, desktop.shown[1].text.find(folder + "/none"));
        }
        if (c.kinds[0] == "file") {
            EXPECT_EQ("My Setup.exe", desktop.shown[0].text);
            // The scripted desktop records the folder, a bar and the default extension, so this
            // checks that "exe" was taken from the suggested name.
            EXPECT_NE(std::string::npos, desktop.shown[0].extra.find("|exe"));
        } else {
            EXPECT_EQ("Please select a download folder", desktop.shown[0].text);
        }
    }
    // No place is scripted, so the dialog is cancelled at once; only what it was shown matters. A
    // name without a dot gives an empty extension, which leaves the bar as the last character.
    UIScriptedDesktop noDot;
    saveAs(noDot, "README", false);
    EXPECT_EQ("README", noDot.shown[0].text);
    EXPECT_EQ('|', noDot.shown[0].extra.back());
}

// Root may write anywhere: the unwritable cases run as nobody, in the folder itself (the folders
// above may be closed to it).
TEST(UISaveAsTest, AnUnwritablePlaceShowsItsBox) {
    const std::string folder = DWTest::makeTempDir("locked");
    ::chmod(folder.c_str(), 0755);
    DWTest::writeFile(folder + "/kept.bin", "x");
    ::chmod((folder + "/kept.bin").c_str(), 0644);
    // The checks inside are folded into the returned code, 0 for success and 1 for failure, and it
    // is judged after the call. The value -1 is kept for a user whom the permissions don't stop.
    const int code = DWTest::runUnableToRead(folder, [&] {
        UIScriptedDesktop desktop;
        // Relative paths, because the code runs inside the folder. kept.bin is read-only and
        // brings up the file box; Retry reopens the dialog; new.bin can't be created and brings up
        // the folder box; Cancel ends with an empty answer. That makes four dialogs, with the
        // boxes at indexes 1 and 3.
        desktop.places = {"./kept.bin", "./new.bin"};
        desktop.boxes = {UIDesktop::S_ID_RETRY, UIDesktop::S_ID_CANCEL};
        const bool empty = saveAs(desktop, "kept.bin", false).empty();
        // The size is tested first, so the indexing here, and that of folderBox, which needs
        // fileBox to be true, stays in range.
        const bool fileBox =
            desktop.shown.size() == 4 && desktop.shown[1].caption == "Unable to Save File" &&
            desktop.shown[1].text.find("permission to download to file './kept.bin'") !=
                std::string::npos;
        const bool folderBox =
            fileBox && desktop.shown[3].text.find("to directory '.'") != std::string::npos;
        return empty && fileBox && folderBox ? 0 : 1;
    });
    if (code == -1) GTEST_SKIP() << "this user may write a read-only file";
    EXPECT_EQ(0, code);
}

// Runs submitDownloads against the scripted agent and reads back the requests it received. A test
// must fill urls before it uses calls(), which names each request by its URL's place in that list.
class UISaveAsSubmissionTest : public ::testing::Test {
protected:
    void SetUp() override { DWTestLog::captureAll(); }
    // A failed ASSERT leaves the test body before its own stop, so the agent is stopped here as
    // well.
    void TearDown() override { agent.stop(); }

    // The agent's answers to downloadFile, one list per URL in submission order.
    void startAgent(const std::vector<std::string>& urls,
                    const std::vector<std::vector<bool>>& accepts) {
        // Answers are keyed by function, or by function and URL, and listed in call order. For a
        // URL, null means accepted and a text means refused, so {false, true} refuses the first
        // download and accepts the second. RetryAndCancel sends the first URL twice with one
        // answer listed, so it relies on the last answer serving later calls too. URLs are pasted
        // in unescaped and must not hold quotes or backslashes.
        std::string script = R"({"getFileAttributes": [{"body": {"status": "ACTIVE"}}])";
        for (size_t i = 0; i < urls.size(); ++i) {
            script +=
                ", \"deleteFile|" + urls[i] + R"(": [{"body": {")" + urls[i] + R"(": null}}])";
            script += ", \"downloadFile|" + urls[i] + "\": [";
            for (size_t j = 0; j < accepts[i].size(); ++j)
                script += std::string(j ? "," : "") + R"({"body": {")" + urls[i] +
                          (accepts[i][j] ? R"(": null}})" : R"(": "Invalid URL."}})");
            script += "]";
        }
        script += "}";
        ASSERT_TRUE(agent.start(DWTest::makeTempDir("agent"),
                                std::string(SKYLOOM_SOURCE_ROOT) + "/testsupport/fake_agent.py",
                                script))
            << agent.output();
    }
    // The URLs of the requests of one function, in order, "+reset" marking a reset download.
    std::vector<std::string> calls(const std::string& function) const {
        std::vector<std::string> out;
        for (const std::string& path : agent.paths()) {
            // The ampersand ends the name, so a function whose name merely starts the same way
            // isn't counted.
            if (path.find("function=" + function + "&") == std::string::npos) continue;
            // Looks for the encoded URL anywhere in the path. No URL may be the beginning of
            // another, or one request would be listed twice.
            for (size_t i = 0; i < urls.size(); ++i)
                if (path.find(_zv_urlEncode(urls[i])) != std::string::npos)
                    out.push_back(
                        "u" + std::to_string(i) +
                        (path.find("&resetdownload") != std::string::npos ? "+reset" : ""));
        }
        return out;
    }

    std::vector<std::string> urls;
    DWTest::FakeAgentPeer agent;
};

// Three URLs, the second refused: the third is not sent. Retry sends all three again with the
// reset flag; a Cancel takes back only what the agent accepted, each URL once.
TEST_F(UISaveAsSubmissionTest, RetryAndCancel) {
    // Only the second URL's answers vary. In the last case the first URL is accepted in both
    // rounds, yet a single delete is expected, and the third URL is never sent because the second
    // is refused both times.
    struct Case {
        std::vector<bool> secondAccepts;
        std::vector<int> boxes;
        std::vector<std::string> downloads, deletes;
    } cases[] = {
        {{false, true},
         {UIDesktop::S_ID_RETRY},
         {"u0", "u1", "u0+reset", "u1+reset", "u2+reset"},
         {}},
        {{false}, {UIDesktop::S_ID_CANCEL}, {"u0", "u1"}, {"u0"}},
        {{false},
         {UIDesktop::S_ID_RETRY, UIDesktop::S_ID_CANCEL},
         {"u0", "u1", "u0+reset", "u1+reset"},
         {"u0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.downloads.size());
        // The slash at the end matches what saveAs returns for a folder.
        const std::string folder = DWTest::makeTempDir("chosen") + "/";
        UIScriptedDesktop desktop;
        desktop.boxes.assign(c.boxes.begin(), c.boxes.end());
        desktop.places = {folder};
        UIPromptRun run(desktop, "a.bin");
        run.request =
            saveAsRequest(R"({"http://127.0.0.1:9/a.bin":{"resumeurl":"http://r/"},)"
                          R"("http://127.0.0.1:9/b.bin":{},"http://127.0.0.1:9/c.bin":{}})");
        run.saveAs = UISaveAsRequest::fromRequest(run.request);
        // Taken from the parsed request, so that u0, u1 and u2 follow the order in which the
        // downloads are submitted.
        urls = run.saveAs->urls;
        ASSERT_EQ(3u, urls.size());
        // The agent must be running before the handle is opened and the downloads are sent to it.
        startAgent(urls, {{true}, c.secondAccepts, {true}});
        ASSERT_EQ(0, _zv_initializeWithoutPing("Zorvan", &run.handle));
        submitDownloads(run, folder);
        zv_uninitialize(run.handle, 0);
        // The handle has just been released, so run must not keep pointing at it.
        run.handle = nullptr;
        EXPECT_EQ(c.downloads, calls("downloadFile"));
        EXPECT_EQ(c.deletes, calls("deleteFile"));
        // Each URL of a folder gets its own file there.
        EXPECT_TRUE(std::filesystem::exists(folder + "a.bin"));
        const auto kinds = desktop.kinds();
        // A box beyond the scripted ones would be answered with Cancel without any error; only
        // this count reveals it.
        EXPECT_EQ(c.boxes.size(),
                  static_cast<size_t>(std::count(kinds.begin(), kinds.end(), "box")));
        // The next case needs an agent with a new script and an empty list of requests.
        agent.stop();
    }
}

}  // namespace
