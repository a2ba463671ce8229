#include "CLIContentHashChecker.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include <boost/make_shared.hpp>

#include "CLIFileAttributes.h"
#include "CLIFileHandle.h"
#include "CLIIntegrityChecker.h"
#include "DWHashAlgorithm.h"
#include "DWHttpResponse.h"
#include "DWStrUtils.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

using FA = DWFileAttributes;
const int64_t S_SIZE = 700000;  // three reads of at most 256 KiB

std::string firstWord(const std::string& text) {
    return text.substr(0, text.find_first_of(" \n"));
}

class ContentHashCheckerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { DWTestLog::captureAll(); }

    void SetUp() override {
        if (m_handle.isOpenForDownload()) m_handle.closeForDownload();
        DWTestLog::clearCaptured();
        m_record = boost::make_shared<CLIFileAttributes>(nullptr, nullptr, nullptr, nullptr);
        m_record->setString(FA::S_URL, "http://origin.test/content.bin");
        m_record->setInt64(FA::S_SIZE, S_SIZE);
        std::mt19937 gen(7);
        m_content.resize(S_SIZE);
        for (char& c : m_content) c = static_cast<char>(gen());
        m_path = DWTest::makeTempDir("content") + "/content.bin";
        DWTest::writeFile(m_path, m_content);
        ASSERT_TRUE(m_handle.openForDownload(m_path, "rb+"));
    }
    std::string run(const std::string& pipeline) {
        return DWTest::runAndCapture({"sh", "-c", pipeline});
    }
    std::string md5sum() { return firstWord(run("md5sum '" + m_path + "'")); }
    // Checks the whole file in one go: progress at the end, one update, verify.
    bool checkWhole(int64_t type, const std::string& expected) {
        m_record->setInt64(FA::S_CHECK_CONTENT_HASH_TYPE, type);
        m_record->setString(FA::S_CONTENT_HASH, expected);
        m_record->setInt64(FA::S_PROGRESS, S_SIZE);
        CLIContentHashChecker checker(nullptr, m_record);
        checker.update(m_handle);
        return checker.verify();
    }

    boost::shared_ptr<CLIFileAttributes> m_record;
    std::string m_content;
    std::string m_path;
    CLIFileHandle m_handle;
};

TEST_F(ContentHashCheckerTest, VerifiesAgainstTheCommandLineDigests) {
    const std::string md5 = md5sum();
    const std::string sha1 = firstWord(run("sha1sum '" + m_path + "'"));
    const std::string base64 =
        firstWord(run("openssl dgst -md5 -binary '" + m_path + "' | base64"));
    ASSERT_EQ(32u, md5.size());
    ASSERT_EQ(40u, sha1.size());
    ASSERT_EQ(24u, base64.size());
    struct {
        const char* name;
        int64_t type;
        std::string expected;
        bool ok;
        std::string verified;  // what "verifiedcontenthash" holds afterwards
    } cases[] = {
        {"md5 reference", 2, md5, true, md5},
        {"md5 reference in upper case", 2, DWToUpper(md5), true, md5},
        {"sha1 reference", 3, sha1, true, sha1},
        {"sha1 reference in upper case", 3, DWToUpper(sha1), true, sha1},
        {"no type given: MD5", 0, md5, true, md5},
        {"another file's md5", 2, std::string(32, '0'), false, ""},
        {"md5 where sha1 is expected", 3, md5, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        EXPECT_EQ(c.ok, checkWhole(c.type, c.expected));
        EXPECT_EQ(c.verified, m_record->getString(FA::S_VERIFIEDCONTENTHASH));
        EXPECT_EQ(c.expected, m_record->getString(FA::S_CONTENT_HASH)) << "kept as given";
        if (!c.ok) {
            EXPECT_TRUE(DWTestLog::loggedText("Content hash match failed for '"));
        }
    }

    // Type 1 takes its expected value from the response's Content-MD5, compared exactly.
    for (bool sameCase : {true, false}) {
        SCOPED_TRACE(sameCase);
        SetUp();
        std::string header = base64;
        if (!sameCase) header = DWToLower(header);
        m_record->setInt64(FA::S_CHECK_CONTENT_HASH_TYPE, 1);
        m_record->setInt64(FA::S_PROGRESS, S_SIZE);
        DWHttpResponse response;
        size_t consumed = 0;
        ASSERT_TRUE(response.read(
            "HTTP/1.1 200 OK\r\nContent-MD5: " + header + "\r\nContent-Length: 0\r\n\r\n", consumed,
            false));
        CLIContentHashChecker checker(nullptr, m_record);
        checker.setExpectedHashFromResponse(response);
        EXPECT_EQ(header, m_record->getString(FA::S_CONTENT_HASH));
        checker.update(m_handle);
        EXPECT_EQ(sameCase, checker.verify());
        EXPECT_EQ(sameCase ? base64 : "", m_record->getString(FA::S_VERIFIEDCONTENTMD5));
    }
}

// The agent stopping between updates: the digest resumes from the saved state and offset.
TEST_F(ContentHashCheckerTest, ResumesAfterTheCheckerIsRecreated) {
    m_record->setInt64(FA::S_CHECK_CONTENT_HASH_TYPE, 2);
    m_record->setString(FA::S_CONTENT_HASH, md5sum());
    for (int64_t progress : {int64_t(1000), int64_t(300000), int64_t(300001), S_SIZE}) {
        SCOPED_TRACE(progress);
        m_record->setInt64(FA::S_PROGRESS, progress);
        CLIContentHashChecker checker(nullptr, m_record);
        checker.update(m_handle);
        EXPECT_EQ(progress, m_record->calc64(FA::S_CONTENT_HASHED_OFFSET));
        EXPECT_FALSE(m_record->getString(FA::S_CONTENT_HASH_CONTEXT_DATA).empty());
    }
    CLIContentHashChecker checker(nullptr, m_record);
    EXPECT_TRUE(checker.verify());
    EXPECT_TRUE(DWTestLog::loggedText("Content hash '" + md5sum() +
                                      "' verified for 'http://origin.test/content.bin'"));
    EXPECT_TRUE(checker.verify()) << "second time: already verified";
    EXPECT_TRUE(DWTestLog::loggedText("Already verified content hash."));
}

// A file still short of its size fails; its hashed prefix stays to be continued.
TEST_F(ContentHashCheckerTest, AShortFileFails) {
    m_record->setInt64(FA::S_CHECK_CONTENT_HASH_TYPE, 2);
    m_record->setString(FA::S_CONTENT_HASH, md5sum());
    m_record->setInt64(FA::S_PROGRESS, 4096);
    CLIContentHashChecker checker(nullptr, m_record);
    checker.update(m_handle);
    EXPECT_FALSE(checker.verify());
    EXPECT_TRUE(DWTestLog::loggedText(
        "Failed to content hash 'http://origin.test/content.bin'; only checked 4096 of 700000 "
        "bytes."));
}

// The first read of a later update comes up short (the bytes are not on disk yet): nothing of
// that update may stay in the digest, or the retry would add its first piece twice.
TEST_F(ContentHashCheckerTest, AFailedReadIsRetriedWithoutCountingBytesTwice) {
    m_record->setInt64(FA::S_CHECK_CONTENT_HASH_TYPE, 2);
    m_record->setString(FA::S_CONTENT_HASH, md5sum());
    m_handle.closeForDownload();
    DWTest::writeFile(m_path, m_content.substr(0, 600000));
    ASSERT_TRUE(m_handle.openForDownload(m_path, "rb+"));
    {
        CLIContentHashChecker checker(nullptr, m_record);
        m_record->setInt64(FA::S_PROGRESS, 1000);
        checker.update(m_handle);
        m_record->setInt64(FA::S_PROGRESS, S_SIZE);
        checker.update(m_handle);  // two pieces in, the third is short
        EXPECT_EQ(1000, m_record->calc64(FA::S_CONTENT_HASHED_OFFSET));
        EXPECT_TRUE(DWTestLog::loggedText("Hashed only 524288 of 699000 bytes at 1000"));
        ASSERT_EQ(100000, m_handle.write(m_content.data() + 600000, 600000, 100000));
        checker.update(m_handle);
        EXPECT_EQ(S_SIZE, m_record->calc64(FA::S_CONTENT_HASHED_OFFSET));
        EXPECT_TRUE(checker.verify());
    }
    // The same failure on the very first update leaves a fresh digest.
    SetUp();
    m_record->setInt64(FA::S_CHECK_CONTENT_HASH_TYPE, 2);
    m_record->setString(FA::S_CONTENT_HASH, md5sum());
    m_handle.closeForDownload();
    DWTest::writeFile(m_path, m_content.substr(0, 300000));
    ASSERT_TRUE(m_handle.openForDownload(m_path, "rb+"));
    CLIContentHashChecker checker(nullptr, m_record);
    m_record->setInt64(FA::S_PROGRESS, S_SIZE);
    checker.update(m_handle);
    EXPECT_EQ(0, m_record->calc64(FA::S_CONTENT_HASHED_OFFSET));
    ASSERT_EQ(400000, m_handle.write(m_content.data() + 300000, 300000, 400000));
    checker.update(m_handle);
    EXPECT_TRUE(checker.verify());
}

// With hash blocks, only the verified run at the start is hashed.
TEST_F(ContentHashCheckerTest, HashesOnlyTheVerifiedRun) {
    m_record->setInt64(FA::S_CHECK_CONTENT_HASH_TYPE, 2);
    CLIIntegrityChecker integrity(m_record, 262144);
    ASSERT_TRUE(integrity.initializeVerificationState(S_SIZE, 262144,
                                                      &DWSha1HashAlgorithm::instance(), false, 0));
    m_record->setInt64(FA::S_PROGRESS, S_SIZE);
    CLIContentHashChecker checker(&integrity, m_record);
    checker.update(m_handle);
    EXPECT_EQ(0, m_record->calc64(FA::S_CONTENT_HASHED_OFFSET)) << "nothing verified yet";
    ASSERT_TRUE(integrity.initializeVerificationState(S_SIZE, 262144,
                                                      &DWSha1HashAlgorithm::instance(), true, 0));
    checker.update(m_handle);
    EXPECT_EQ(S_SIZE, m_record->calc64(FA::S_CONTENT_HASHED_OFFSET));
}

TEST_F(ContentHashCheckerTest, NoExpectedHashResetAndADamagedState) {
    m_record->setInt64(FA::S_PROGRESS, S_SIZE);
    {
        CLIContentHashChecker checker(nullptr, m_record);
        EXPECT_TRUE(checker.verify()) << "nothing expected, nothing verified: equal";
        EXPECT_TRUE(DWTestLog::loggedText("Already verified content hash."));
    }
    m_record->setString(FA::S_VERIFIEDCONTENTHASH, "abc");
    {
        CLIContentHashChecker checker(nullptr, m_record);
        EXPECT_TRUE(checker.verify());
        EXPECT_TRUE(
            DWTestLog::loggedText("Looked for content hash of "
                                  "http://origin.test/content.bin but no header or api "
                                  "reference hash provided!"));
    }
    // Reset forgets everything, and a damaged saved state starts the digest over.
    m_record->setString(FA::S_CONTENT_HASH, md5sum());
    m_record->setInt64(FA::S_CHECK_CONTENT_HASH_TYPE, 2);
    {
        CLIContentHashChecker checker(nullptr, m_record);
        checker.update(m_handle);
        checker.reset();
        for (const DWJsonDictionary::Key* key :
             {static_cast<const DWJsonDictionary::Key*>(&FA::S_CONTENT_HASH_CONTEXT_DATA),
              static_cast<const DWJsonDictionary::Key*>(&FA::S_CONTENT_HASHED_OFFSET),
              static_cast<const DWJsonDictionary::Key*>(&FA::S_VERIFIEDCONTENTHASH),
              static_cast<const DWJsonDictionary::Key*>(&FA::S_VERIFIEDCONTENTMD5)})
            EXPECT_FALSE(m_record->getData()->contains(key->getName())) << key->getName();
    }
    m_record->setString(FA::S_CONTENT_HASH_CONTEXT_DATA, "not a digest state");
    m_record->setInt64(FA::S_CONTENT_HASHED_OFFSET, 300000);
    CLIContentHashChecker checker(nullptr, m_record);
    EXPECT_TRUE(DWTestLog::loggedText("Unable to restore the content hash state for "));
    EXPECT_EQ(0, m_record->calc64(FA::S_CONTENT_HASHED_OFFSET));
    checker.update(m_handle);
    EXPECT_TRUE(checker.verify());
}

TEST(ContentHashTypeTest, NamesAreReadWithoutCase) {
    struct {
        const char* name;
        int type;
    } cases[] = {{"md5", 2},    {"MD5", 2}, {"sha1", 3}, {"SHA1", 3},
                 {"sha256", 0}, {"", 0},    {"md5 ", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.type, CLIContentHashChecker::hashTypeFromName(c.name));
    }
}

}  // namespace
