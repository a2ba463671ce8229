/*
 * Exercises a collection of file records together with the disk, the message queues and the log. A
 * test usually adds a record through the fixture, sets the fields that steer the next call, makes
 * that call, and then compares the record, the files in a temporary cache folder, the queued
 * messages and the captured log lines. Fields such as the ".part" flag or a Content-Disposition
 * header have to be set before the path is chosen, because a record that has a path is not given
 * another. The connection flag in the global data decides whether a message is queued at all, so
 * tests that expect one switch it on first. The last test drives the download manager with the
 * same records.
 */
#include "CLIFileAttributes.h"

#include <gtest/gtest.h>

#include <string>

#include "CLIConfig.h"
#include "CLIDownloadManager.h"
#include "CLIFileStateGuard.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "DWData.h"
#include "DWFile.h"
#include "DWLog.h"
#include "DWMegaUtils.h"
#include "DWStrUtils.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

using FA = DWFileAttributes;
using FilePtr = CLIFileCollection::FilePtr;

// Wires one collection to its own config, global data and shared data, so records and queued
// messages made in one test do not reach the next. The cache path is just a name at first: a test
// that puts its own files there must create the folder or have an earlier setFilePath() do it.
class CLIFileAttributesTest : public ::testing::Test {
protected:
    CLIFileAttributesTest()
        : m_config("", false), m_global(m_config), m_shared("/nowhere", "data.dat", &m_config) {}

    // The cache path and proxy port must be in the global data before a record is added or given a
    // path: the port becomes part of the record's local URL and the cache path is the root of the
    // chosen path.
    void SetUp() override {
        // Many tests count log lines, so the filter is opened for all channels before the capture
        // starts.
        DWLog::s_channelConfig.setFilterFromString("*,TRACE+");
        DWTestLog::startCapture();
        m_dir = DWTest::makeTempDir("files");
        m_cache = m_dir + "/Cache";
        m_global.getData()->setString("cachePath", m_cache);
        m_global.getData()->setInt64("proxyPort", 9421);
        m_files.setClientData(&m_config, &m_shared, &m_global);
    }
    // The channel filter is static and outlives the fixture, so it is put back to empty for the
    // tests that follow.
    void TearDown() override { DWLog::s_channelConfig.setFilterFromString(""); }

    FilePtr add(const std::string& url, int32_t cid = 5) {
        EXPECT_TRUE(m_files.addFile("", url, cid, 0, false, false, 0));
        return m_files.getFile(FA::makeFileKey(cid, url));
    }

    // The message stays empty when the queue gives nothing, which is why callers assert that
    // deserialize() consumed more than 0 bytes before they read headers.
    std::string popQueue(const std::string& queue) {
        std::string message;
        m_shared.queuePopFront(queue, message);
        return message;
    }

    // Declaration order matters: the global and shared data are constructed from the config, and
    // the collection holds pointers to all three. Members are destroyed in reverse, so the
    // collection goes first.
    CLIConfig m_config;
    CLIGlobalData m_global;
    CLISharedData m_shared;
    CLIFileCollection m_files;
    std::string m_dir;
    std::string m_cache;
};

TEST_F(CLIFileAttributesTest, AddFileFillsANewRecord) {
    const std::string url = "http://h.example/a/f.bin?x=1&y=2";
    // The arguments after the CID are target speed 300, origin-only, sequential, and the CID
    // upgraded from; 0 there means no upgrade and leaves that member out of the record.
    ASSERT_TRUE(m_files.addFile("", url, 5, 300, true, true, 0));
    FilePtr file = m_files.getFile("5:" + url);
    ASSERT_TRUE(file);
    EXPECT_EQ(5, file->calc64(FA::S_CID));
    EXPECT_EQ(url, file->getString(FA::S_URL));
    EXPECT_EQ(url, file->getString(FA::S_ORIGINURL));
    EXPECT_EQ("f.bin", file->getString(FA::S_NAME));
    EXPECT_EQ("http://127.0.0.1:9421/api?function=serveFile&cid=5&url=" + DWUrlEncode(url),
              file->getString(FA::S_LOCALURL));
    // The expected local URL above is built with the same encoder, so it would match even if
    // nothing were escaped. This checks the encoder itself: a bare "&" or "=" in the file's URL
    // would otherwise read as a parameter of the local one.
    EXPECT_EQ(std::string::npos, DWUrlEncode(url).find_first_of("&?=/"));
    EXPECT_EQ(&DWFileState::S_WAITING, &file->getFileState());
    // The member is present but false from the start. It has to be true before a removal is
    // announced.
    EXPECT_TRUE(file->getData()->contains("added"));
    EXPECT_FALSE(file->test(FA::S_ADDED));
    EXPECT_FALSE(file->getData()->contains("newDownloadMechanism"));
    EXPECT_FALSE(file->getData()->contains("cidUpgradedFrom"));
    EXPECT_FALSE(file->getString(FA::S_OWNER).empty());
    // The transaction id must fit a non-negative 32-bit signed integer, hence the two bounds.
    EXPECT_GE(file->calc64(FA::S_TRANS_ID), 0);
    EXPECT_LE(file->calc64(FA::S_TRANS_ID), 0x7FFFFFFF);
    EXPECT_EQ(300, file->calc64(FA::S_TARGET_SPEED));
    EXPECT_TRUE(file->test(FA::S_ORIGIN_ONLY));
    EXPECT_TRUE(file->test(FA::S_SEQUENTIAL));

    // CID 0 is the new download mechanism; an upgrade remembers the CID it came from.
    ASSERT_TRUE(m_files.addFile("http://origin/o", "http://h/z", 0, 0, false, false, 17));
    // The key is built from the CID and the URL; the origin URL plays no part in it.
    FilePtr zero = m_files.getFile("0:http://h/z");
    ASSERT_TRUE(zero);
    EXPECT_TRUE(zero->test(FA::S_NEW_DOWNLOAD_MECHANISM));
    EXPECT_EQ(17, zero->calc64(FA::S_CID_UPGRADED_FROM));
    EXPECT_EQ("http://origin/o", zero->getString(FA::S_ORIGINURL));
}

TEST_F(CLIFileAttributesTest, AddFileRefusesBadInputAndKeepsExistingRecords) {
    // One reason for refusal per row: a negative CID, a scheme other than http or https, an empty
    // host, and a control character in the URL.
    struct {
        int32_t cid;
        const char* url;
    } cases[] = {{-1, "http://h/f"}, {5, "ftp://h/f"}, {5, "http:///f"}, {5, "http://h/\x01"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_FALSE(m_files.addFile("", c.url, c.cid, 0, false, false, 0));
    }
    EXPECT_EQ(0u, m_files.size());

    FilePtr file = add("http://h/f");
    // A changed name shows whether the second addFile() rebuilds the record: a rebuild would bring
    // back "f" from the URL.
    file->setString(FA::S_NAME, "kept");
    const int64_t transId = file->calc64(FA::S_TRANS_ID);
    // Adding a known key still returns true. Name, transaction id and origin URL stay as they
    // were, so "other" is ignored, while the download options are taken over: the target speed
    // goes from 0 to 99.
    ASSERT_TRUE(m_files.addFile("other", "http://h/f", 5, 99, true, false, 0));
    EXPECT_EQ("kept", file->getString(FA::S_NAME));
    EXPECT_EQ(transId, file->calc64(FA::S_TRANS_ID));
    EXPECT_EQ("http://h/f", file->getString(FA::S_ORIGINURL));
    EXPECT_EQ(99, file->calc64(FA::S_TARGET_SPEED));
    EXPECT_EQ(1, DWTestLog::countLogged("Not adding file '5:http://h/f'."));

    // A complete file keeps its download options.
    file->setString(FA::S_STATUS, "COMPLETE");
    // Speed 7 and the sequential flag are both dropped here, so the values from the previous call,
    // 99 and false, remain.
    ASSERT_TRUE(m_files.addFile("", "http://h/f", 5, 7, false, true, 0));
    EXPECT_EQ(99, file->calc64(FA::S_TARGET_SPEED));
    EXPECT_FALSE(file->test(FA::S_SEQUENTIAL));
}

TEST_F(CLIFileAttributesTest, SetFilePathStaysInsideTheCache) {
    struct {
        const char* url;
        const char* expected;  // relative to the cache folder
    } cases[] = {
        {"http://H/a/b/f.bin?q", "/h/a/b/f.bin"},
        {"http://h/../../etc/passwd", "/h/etc/passwd"},
        {"http://h/a/..%2f../x.txt", "/h/a/..%2f../x.txt"},
        {"https://h:8080/A/B.TXT", "/h8080/a/B.TXT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        FilePtr file = add(c.url);
        ASSERT_TRUE(file);
        ASSERT_TRUE(m_files.setFilePath(file));
        const std::string path = file->getString(FA::S_PATH);
        EXPECT_EQ(0u, path.find(m_cache + "/"));
        // setFilePath() also creates the file, which reserves the name against later records.
        EXPECT_TRUE(DWFileExists(path));
        EXPECT_TRUE(m_files.isInCache(file));
        // A second call finds the path set.
        EXPECT_FALSE(m_files.setFilePath(file));
        // For the escaped slash the exact path is left open; what counts is that no "/../"
        // survives in it.
        if (std::string(c.url).find("%2f") == std::string::npos)
            EXPECT_EQ(m_cache + c.expected, path);
        else
            EXPECT_EQ(std::string::npos, path.find("/../"));
    }
    // A host alone is the cache folder itself.
    FilePtr host = add("http://onlyhost");
    ASSERT_TRUE(m_files.setFilePath(host));
    // Trimming the last component leaves the folder with its slash, so the file lies directly in
    // the cache folder and not in one named after the host.
    EXPECT_EQ(m_cache + "/", DWDirTrimLast(host->getString(FA::S_PATH)));
}

TEST_F(CLIFileAttributesTest, SetFilePathDotPartTokenAndStreamedNames) {
    // Two names are taken beforehand: the plain ".part" and ".2.part". The search moves on to
    // ".3.part", and the record keeps that whole ending, number included.
    DWDirCreateRecursive(m_cache + "/h");
    DWFileSaveString(m_cache + "/h/x.bin.part", "");
    DWFileSaveString(m_cache + "/h/x.bin.2.part", "");
    FilePtr file = add("http://h/x.bin");
    file->setBool(FA::S_USE_DOT_PART, true);
    ASSERT_TRUE(m_files.setFilePath(file));
    EXPECT_EQ(m_cache + "/h/x.bin.3.part", file->getString(FA::S_PATH));
    EXPECT_EQ(".3.part", file->getString(FA::S_DOT_PART_EXT));

    // A record with a check token is not given a path.
    FilePtr token = add("http://h/t.bin");
    token->setString(FA::S_CHECK_TOKEN, "abc");
    EXPECT_FALSE(m_files.setFilePath(token));
    EXPECT_TRUE(token->getString(FA::S_PATH).empty());
    EXPECT_FALSE(DWFileExists(m_cache + "/h/t.bin"));

    // Streamed files are stored by integrity version; one that is no plain name is refused.
    struct {
        const char* version;
        bool accepted;
        const char* expected;
    } cases[] = {{"AbCd12", true, "/a/b/AbCd12"},
                 {"../x", false, ""},
                 {"a/b", false, ""},
                 {"..", false, ""},
                 {"z", true, "/z//z"}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        // Each row needs its own URL: a record that already has a path is refused a second one,
        // and the log line is counted per URL.
        const std::string url = "http://h/s" + std::to_string(n++);
        FilePtr streamed = add(url);
        streamed->setString(FA::S_INTEGRITY_VERSION, c.version);
        streamed->setBool(FA::S_STREAMED, true);
        EXPECT_EQ(c.accepted, m_files.setFilePath(streamed));
        EXPECT_EQ(c.accepted ? m_cache + c.expected : "", streamed->getString(FA::S_PATH));
        EXPECT_EQ(
            c.accepted ? 0u : 1u,
            DWTestLog::countLogged("Refusing unusable integrity version '" +
                                   std::string(c.version) + "' as file name for '" + url + "'"));
    }
}

TEST_F(CLIFileAttributesTest, ContentDispositionAndProvedPath) {
    // Only the last component of a sent name is used, so "../../evil.sh" becomes "evil.sh". The
    // parameter name matches in any case, and an unquoted value ends at the semicolon. An empty or
    // absent name falls back to the one in the URL; as the counter is raised before use, the
    // fourth and fifth rows expect "d4" and "d5".
    struct {
        const char* header;
        const char* name;
    } cases[] = {{"attachment; filename=\"Report.pdf\"", "Report.pdf"},
                 {"attachment;filename = ../../evil.sh", "evil.sh"},
                 {"attachment; FILENAME=a.txt; size=3", "a.txt"},
                 {"attachment; filename=\"\"", "d4"},
                 {"inline", "d5"}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        FilePtr file = add("http://h/d" + std::to_string(++n));
        file->setBool(FA::S_USE_CONTENT_DISPOSITION, true);
        file->setString(FA::S_CONTENT_DISPOSITION, c.header);
        ASSERT_TRUE(m_files.setFilePath(file));
        EXPECT_EQ(c.name, file->getString(FA::S_NAME));
        EXPECT_EQ(m_cache + "/h/" + c.name, file->getString(FA::S_PATH));
    }
    EXPECT_EQ(1, DWTestLog::countLogged("Ignoring invalid Content-Disposition header: 'attachment; "
                                        "filename=\"\"'"));

    // A name longer than a file name may be is cut so that "(2)" and ".part" still fit.
    struct {
        bool dotPart;
        const char* ending;
    } longCases[] = {
        {false, ".bin"}, {false, "(2).bin"}, {true, ".bin.part"}, {true, "(2).bin.part"}};
    for (const auto& c : longCases) {
        SCOPED_TRACE(c.ending);
        FilePtr file = add("http://h/long" + std::to_string(++n));
        file->setBool(FA::S_USE_CONTENT_DISPOSITION, true);
        file->setBool(FA::S_USE_DOT_PART, c.dotPart);
        file->setString(FA::S_CONTENT_DISPOSITION,
                        "attachment; filename=" + std::string(300, 'n') + ".bin");
        ASSERT_TRUE(m_files.setFilePath(file));
        const std::string path = file->getString(FA::S_PATH);
        EXPECT_TRUE(DWFileExists(path));
        // Counts the characters after the last slash; 255 is the limit for one file name, not for
        // the whole path.
        EXPECT_LE(path.size() - path.rfind('/') - 1, 255u);
        EXPECT_TRUE(DWEndsWith(path, c.ending));
    }
    // A URL name that ".part" would grow past the limit is shortened to fit.
    const std::string longName(255, 'u');
    FilePtr tooLong = add("http://h/" + longName);
    tooLong->setBool(FA::S_USE_DOT_PART, true);
    ASSERT_TRUE(m_files.setFilePath(tooLong));
    const std::string shortened = tooLong->getString(FA::S_PATH);
    EXPECT_TRUE(DWFileExists(shortened));
    EXPECT_LE(shortened.size() - shortened.rfind('/') - 1, 255u);
    EXPECT_TRUE(DWEndsWith(shortened, ".part")) << shortened;
    EXPECT_NE(std::string::npos, shortened.find('~')) << shortened;
    // A path that cannot be made (a file where its folder would be) is refused.
    DWFileSaveString(m_cache + "/blocked", "x");
    FilePtr blocked = add("http://blocked/x.bin");
    EXPECT_FALSE(m_files.setFilePath(blocked));
    EXPECT_TRUE(blocked->getString(FA::S_PATH).empty());

    // A proved target path: the file goes there and the token file is deleted.
    const std::string target = m_dir + "/target/";
    DWDirCreateRecursive(target);
    DWFileSaveString(target + "token", "t");
    FilePtr proved = add("http://h/p.bin");
    proved->setBool(FA::S_USE_DOT_PART, true);
    // The check path names the token file, and the download takes over that name with ".part"
    // added. The member is dropped once used, and nothing is created in the cache for this record.
    proved->setString(FA::S_CHECK_PATH, target + "token");
    ASSERT_TRUE(m_files.setFilePath(proved));
    EXPECT_EQ(target + "token.part", proved->getString(FA::S_PATH));
    EXPECT_FALSE(DWFileExists(target + "token"));
    EXPECT_FALSE(proved->getData()->contains("checkPath"));
    EXPECT_FALSE(DWFileExists(m_cache + "/h/p.bin"));
    // Without ".part" the proved target is the file itself: made here, so emptied here.
    DWFileSaveString(target + "direct", "token text");
    FilePtr direct = add("http://h/q.bin");
    direct->setString(FA::S_CHECK_PATH, target + "direct");
    ASSERT_TRUE(m_files.setFilePath(direct));
    EXPECT_EQ(target + "direct", direct->getString(FA::S_PATH));
    EXPECT_EQ(0u, DWFileSize(target + "direct"));
}

TEST_F(CLIFileAttributesTest, RemoveFileWaitsForOtherHolders) {
    // Removal messages are queued only while connected, so the REMOVEFILE check below depends on
    // this flag.
    m_global.getData()->setBool("connectedToCn", true);
    FilePtr file = add("http://h/r.bin");
    ASSERT_TRUE(m_files.setFilePath(file));
    const std::string path = file->getString(FA::S_PATH);
    // Without this flag the removal would succeed but send no message.
    file->setBool(FA::S_ADDED, true);
    file->setString(FA::S_METADATA_HASH, "abc123");
    // The integrity file is found by the metadata hash plus ".dwmd" directly in the cache folder,
    // and is expected to go together with the record.
    DWFileSaveString(m_cache + "/abc123.dwmd", "m");

    // The third holder. The caller's pointer and the collection's own make a use count of 2, which
    // removeFile() accepts; one more means somebody still works with the record, so it refuses and
    // leaves pointer, record and file alone.
    FilePtr other = file;
    EXPECT_FALSE(m_files.removeFile(file, true));
    EXPECT_EQ(1, DWTestLog::countLogged("Unable to delete file 5:http://h/r.bin, use count = 3"));
    EXPECT_TRUE(file);
    EXPECT_TRUE(m_files.getFile("5:http://h/r.bin"));
    other.reset();

    ASSERT_TRUE(m_files.removeFile(file, true));
    // removeFile() takes the caller's pointer by reference and clears it on success, so the record
    // must not be used through it afterwards.
    EXPECT_FALSE(file);
    EXPECT_FALSE(m_files.getFile("5:http://h/r.bin"));
    EXPECT_FALSE(DWFileExists(path));
    EXPECT_FALSE(DWFileExists(m_cache + "/abc123.dwmd"));
    DWData message;
    ASSERT_GT(message.deserialize(popQueue(CLISharedData::S_ONLINE_MANAGER_QUEUE)), 0u);
    EXPECT_EQ("REMOVEFILE", message.getStartLine());
    EXPECT_EQ("http://h/r.bin", message.getHeader("Url"));

    // A record the collection no longer holds: the caller raced another remover.
    FilePtr stray = boost::dynamic_pointer_cast<CLIFileAttributes>(m_files.createItem(nullptr));
    stray->setInt64(FA::S_CID, 5);
    stray->setString(FA::S_URL, "http://h/gone");
    EXPECT_TRUE(m_files.removeFile(stray, true));
    EXPECT_FALSE(stray);
}

TEST_F(CLIFileAttributesTest, RemoveKeepsFilesItMustNotDelete) {
    m_global.getData()->setBool("connectedToCn", true);
    // The hash comes from outside: it may name one file directly in the cache folder only.
    struct {
        // With ".dwmd" added, "../outside" would resolve to a file next to the cache folder and
        // "a/b" to one in a subfolder. Both files are really created, so a wrong deletion would
        // show.
        const char* hash;
        std::string dwmd;
    } cases[] = {{"../outside", m_dir + "/outside.dwmd"}, {"a/b", m_cache + "/a/b.dwmd"}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hash);
        DWDirCreateRecursive(DWDirTrimLast(c.dwmd));
        DWFileSaveString(c.dwmd, "keep");
        const std::string url = "http://h/k" + std::to_string(n++) + ".bin";
        FilePtr file = add(url);
        ASSERT_TRUE(m_files.setFilePath(file));
        const std::string path = file->getString(FA::S_PATH);
        // The record goes but the downloaded file stays on disk.
        file->setBool(FA::S_KEEP_PHYSICAL_FILE_ON_DELETE, true);
        file->setString(FA::S_METADATA_HASH, c.hash);
        ASSERT_TRUE(m_files.removeFile(file, true));
        EXPECT_TRUE(DWFileExists(path));
        EXPECT_TRUE(DWFileExists(c.dwmd));
        EXPECT_EQ(1, DWTestLog::countLogged("Not deleting integrity file of unusable name '" +
                                            std::string(c.hash) + "' for 5:" + url));
        // The client is online, so it is the missing "added" flag alone that keeps the removal
        // message back; the queue must be empty after both rows.
        EXPECT_EQ(1, DWTestLog::countLogged("Not removing '" + url + " since it was not added."));
    }
    EXPECT_EQ(0u, m_shared.queueSize(CLISharedData::S_ONLINE_MANAGER_QUEUE));
}

TEST_F(CLIFileAttributesTest, IsInCacheComparesWholeComponents) {
    m_global.getData()->setString("legacyCachePath", "/old/Cache");
    // A shared prefix is not enough: "/c/Cache2/x" begins with "/c/Cache" but is another folder.
    // The cache folder itself counts as inside, case matters, ".." is refused, and the legacy
    // cache path follows the same rule. With no path yet the status decides: waiting, downloading
    // and moving records are outside, paused and complete ones inside.
    struct {
        const char* path;
        const char* status;
        bool expected;
    } cases[] = {
        {"/c/Cache/x", "COMPLETE", true},
        {"/c/Cache", "COMPLETE", true},
        {"/c/Cache2/x", "COMPLETE", false},
        {"/c/cache/x", "COMPLETE", false},
        {"/c/Cache/../x", "COMPLETE", false},
        {"/old/Cache/y", "COMPLETE", true},
        {"/old/CacheZ/y", "COMPLETE", false},
        {"/home/u/f", "COMPLETE", false},
        {"", "WAITING", false},
        {"", "DOWNLOADING", false},
        {"", "MOVING", false},
        {"", "PAUSED", true},
        {"", "COMPLETE", true},
    };
    // The trailing slash is deliberate: "/c/Cache" without one must still match.
    m_global.getData()->setString("cachePath", "/c/Cache/");
    FilePtr file = add("http://h/c");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.status);
        file->setString(FA::S_PATH, c.path);
        file->setString(FA::S_STATUS, c.status);
        EXPECT_EQ(c.expected, m_files.isInCache(file));
    }
}

TEST_F(CLIFileAttributesTest, RestreamingSetsCountersAsideOnce) {
    FilePtr file = add("http://h/s.bin");
    file->setInt64(FA::S_PROGRESS, 100);
    file->setString(FA::S_VERIFIEDCONTENTHASH, "hash");
    // The record is still waiting, and only a complete file is prepared for restreaming, so this
    // call must change nothing.
    file->prepareForRestreaming();
    EXPECT_EQ(100, file->calc64(FA::S_PROGRESS));
    EXPECT_FALSE(file->test(FA::S_RESTREAMING));

    file->setString(FA::S_STATUS, "COMPLETE");
    file->prepareForRestreaming();
    // The counters are removed from the record and not set to 0; the old values are kept aside for
    // restorePreRestreamingState().
    EXPECT_FALSE(file->getData()->contains("progress"));
    EXPECT_FALSE(file->getData()->contains("verifiedcontenthash"));
    EXPECT_TRUE(file->test(FA::S_RESTREAMING));
    EXPECT_EQ(&DWFileState::S_WAITING, &file->getFileState());

    // A second call while the counters are aside changes nothing.
    file->setString(FA::S_STATUS, "COMPLETE");
    file->setInt64(FA::S_PROGRESS, 5);
    file->prepareForRestreaming();
    EXPECT_EQ(1, DWTestLog::countLogged("already had saved restreaming state"));
    EXPECT_EQ(5, file->calc64(FA::S_PROGRESS));

    file->restorePreRestreamingState();
    // The saved 100 replaces the 5 set in between. Had the second call saved again, 5 would come
    // back and the real progress would be lost.
    EXPECT_EQ(100, file->calc64(FA::S_PROGRESS));
    EXPECT_EQ("hash", file->getString(FA::S_VERIFIEDCONTENTHASH));
    EXPECT_FALSE(file->getData()->contains("restreaming"));
}

TEST_F(CLIFileAttributesTest, ResumeShortcutsAreSharedByName) {
    FilePtr a = add("http://h/a");
    FilePtr b = add("http://h/b");
    // Both records name the same shortcut, which is what makes its deletion depend on the other
    // record. The uppercase scheme shows that the URL check ignores case.
    for (const FilePtr& f : {a, b}) {
        f->setString(FA::S_RESUME_URL, "HTTPS://site/resume");
        f->setString(FA::S_RESUME_FILENAME, "Resume me");
    }
    m_files.createResumeShortcut(a);
    DWData created;
    ASSERT_GT(created.deserialize(popQueue(CLISharedData::S_GUI_MANAGER_QUEUE)), 0u);
    EXPECT_EQ("CREATERESUMELINK", created.getStartLine());
    EXPECT_EQ("Resume me", created.getHeader("resumeFileName"));
    EXPECT_EQ("HTTPS://site/resume", created.getHeader("resumeUrl"));

    // A resume URL that is not a web address queues nothing. The record keeps its shortcut name,
    // though, so b still counts as a user of it below.
    b->setString(FA::S_RESUME_URL, "file:///x");
    m_files.createResumeShortcut(b);
    EXPECT_EQ(0u, m_shared.queueSize(CLISharedData::S_GUI_MANAGER_QUEUE));

    // While b still uses the name nothing is deleted; the last user sends the deletion.
    m_files.deleteResumeShortcut(a);
    // The record's own member is cleared at once, even though the shortcut itself stays for b.
    EXPECT_FALSE(a->getData()->contains("resumeFilename"));
    EXPECT_EQ(0u, m_shared.queueSize(CLISharedData::S_GUI_MANAGER_QUEUE));
    m_files.deleteResumeShortcut(b);
    DWData deleted;
    ASSERT_GT(deleted.deserialize(popQueue(CLISharedData::S_GUI_MANAGER_QUEUE)), 0u);
    EXPECT_EQ("DELETERESUMELINKS", deleted.getStartLine());
    EXPECT_EQ("Resume me", deleted.getHeader("resumeFileNames"));
}

TEST_F(CLIFileAttributesTest, ImportFixesStatesAndLegacyHashMembers) {
    // One record per rule. The first has a passing state and an outdated "type" member, the second
    // the old MD5 member names, and the third is complete but still carries resume data.
    const char* json = R"({
        "1:http://h/s": {"cid": 1, "url": "http://h/s", "status": "SEARCHING", "type": "x"},
        "1:http://h/d": {"cid": 1, "url": "http://h/d", "status": "DOWNLOADING",
                         "checkContentMd5": true, "contentMd5": "m", "contentMd5HashedOffset": 7,
                         "contentMd5FailedTimes": 0, "verifiedcontentmd5": "v"},
        "1:http://h/c": {"cid": 1, "url": "http://h/c", "status": "COMPLETE",
                         "resumeUrl": "http://r", "resumeFilename": "n"}
    })";
    m_files.loadJson(DWJsonCast<DWJsonObject>(DWJsonData::parse(json)));
    // Loading only fills the records; the corrections checked below belong to this second step, so
    // it has to follow loadJson().
    m_files.postProcessImport();
    ASSERT_EQ(3u, m_files.size());

    FilePtr searching = m_files.getFile("1:http://h/s");
    ASSERT_TRUE(searching);
    // No search or transfer survives a restart, so a searching record comes back paused and a
    // downloading one disconnected.
    EXPECT_EQ(&DWFileState::S_PAUSED, &searching->getFileState());
    EXPECT_FALSE(searching->getData()->contains("type"));

    FilePtr downloading = m_files.getFile("1:http://h/d");
    EXPECT_EQ(&DWFileState::S_DISCONNECTED, &downloading->getFileState());
    // The old boolean becomes a hash type: true turns into 1. Hash and offset move to their new
    // names with their values.
    EXPECT_EQ(1, downloading->calc64(FA::S_CHECK_CONTENT_HASH_TYPE));
    EXPECT_EQ("m", downloading->getString(FA::S_CONTENT_HASH));
    EXPECT_EQ(7, downloading->calc64(FA::S_CONTENT_HASHED_OFFSET));
    // The failure count was 0, and a zero is not carried over: the new member is absent, not 0.
    EXPECT_FALSE(downloading->getData()->contains("contentHashFailedTimes"));
    for (const char* gone :
         {"checkContentMd5", "contentMd5", "contentMd5HashedOffset", "contentMd5FailedTimes"})
        EXPECT_FALSE(downloading->getData()->contains(gone)) << gone;
    // Unlike the members above, the verified hash is copied and not moved, so it is found under
    // both names.
    EXPECT_EQ("v", downloading->getString(FA::S_VERIFIEDCONTENTHASH));
    EXPECT_EQ("v", downloading->getString(FA::S_VERIFIEDCONTENTMD5));

    FilePtr complete = m_files.getFile("1:http://h/c");
    EXPECT_FALSE(complete->getData()->contains("resumeUrl"));
    EXPECT_FALSE(complete->getData()->contains("resumeFilename"));
}

TEST_F(CLIFileAttributesTest, DownloadFileOfflineDisconnects) {
    FilePtr file = add("http://h/dl");
    // A null record must be logged and otherwise ignored.
    CLIDownloadManager::downloadFile(&m_global, &m_shared, &m_config, FilePtr());
    EXPECT_EQ(1, DWTestLog::countLogged("downloadFile passed null FileAttributes pointer!"));
    // Offline, the record is marked disconnected and no message is queued; the same call while
    // connected, below, queues the DOWNLOAD.
    CLIDownloadManager::downloadFile(&m_global, &m_shared, &m_config, file);
    EXPECT_EQ(&DWFileState::S_DISCONNECTED, &file->getFileState());
    EXPECT_EQ(0u, m_shared.queueSize(CLISharedData::S_DOWNLOAD_MANAGER_QUEUE));

    m_global.getData()->setBool("connectedToCn", true);
    CLIDownloadManager::downloadFile(&m_global, &m_shared, &m_config, file);
    DWData message;
    ASSERT_GT(message.deserialize(popQueue(CLISharedData::S_DOWNLOAD_MANAGER_QUEUE)), 0u);
    EXPECT_EQ("DOWNLOAD", message.getStartLine());
    EXPECT_EQ("5", message.getHeader("CustomerID"));
    EXPECT_EQ("http://h/dl", message.getHeader("URL"));

    // A password in a download URL reaches the queue, never the download engine's log lines.
    // (Record keys hold the URL and are logged as they are.)
    m_global.getData()->setBool("connectedToCn", false);
    FilePtr secret = add("http://bob:s3cretPW@h/f?sig=QSECRET");
    CLIDownloadManager::downloadFile(&m_global, &m_shared, &m_config, secret);
    // The record was never downloaded, so the flag is set by hand; without it the remove message
    // would not be sent.
    secret->getData()->setBool(FA::S_ADDED.getName(), true);
    m_global.getData()->setBool("connectedToCn", true);  // a remove leaves only while online
    CLIDownloadManager::sendRemoveFileMessage(*secret, &m_global, &m_shared);
    ASSERT_GT(message.deserialize(popQueue(CLISharedData::S_ONLINE_MANAGER_QUEUE)), 0u);
    EXPECT_EQ("http://bob:s3cretPW@h/f?sig=QSECRET", message.getHeader("Url"));
    // The user info and the query value are each masked, while host, path and parameter name stay
    // readable.
    EXPECT_EQ(1u, DWTestLog::countLogged("Client is offline, setting 'http://****@h/f?sig=****'"));
    for (const std::string& line : DWTestLog::capturedMessages()) {
        // Captured lines carry the name of the source file that logged them, which tells engine
        // lines from those of the collection, where the URL may appear as part of a key.
        const bool engine = line.find("CLIDownloadManager.cpp") != std::string::npos ||
                            line.find("CLIFileStateGuard.cpp") != std::string::npos;
        const bool secretShown =
            line.find("s3cretPW") != std::string::npos || line.find("QSECRET") != std::string::npos;
        EXPECT_FALSE(engine && secretShown) << line;
    }
}

}  // namespace
