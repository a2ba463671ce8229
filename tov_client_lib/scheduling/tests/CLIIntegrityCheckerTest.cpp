#include "CLIIntegrityChecker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include <boost/make_shared.hpp>

#include "CLIFileAttributes.h"
#include "CLIFileHandle.h"
#include "CLIHashProver.h"
#include "DWHashAlgorithm.h"
#include "DWHasher.h"
#include "DWHttpRequest.h"
#include "DWStrUtils.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

using State = CLIIntegrityChecker::HashBlock::State;
const int64_t S_HB = 262144;
const char S_URL[] = "http://user:hunter2@origin.test/file.bin";

std::string maskedUrl() {
    return DWHttpRequest::maskUrlForLog(S_URL);
}

std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(gen());
    return bytes;
}

// The raw digest that a shell pipeline prints as hexadecimal first.
std::string digestOf(const std::string& pipeline) {
    std::string out = DWTest::runAndCapture({"sh", "-c", pipeline});
    std::string hex = out.substr(0, out.find(' '));
    std::string raw(hex.size() / 2, '\0');
    DWHexToBytes(hex, raw.data(), raw.size());
    return raw;
}

class IntegrityCheckerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { DWTestLog::captureAll(); }

    void SetUp() override {
        DWTestLog::clearCaptured();
        m_record = boost::make_shared<CLIFileAttributes>(nullptr, nullptr, nullptr, nullptr);
        m_record->setString(DWFileAttributes::S_URL, S_URL);
    }

    // A file of the given bytes, open for download.
    void makeFile(const std::string& content) {
        m_content = content;
        m_path = DWTest::makeTempDir("checker") + "/file.bin";
        DWTest::writeFile(m_path, content);
        m_handle = std::make_unique<CLIFileHandle>();
        ASSERT_TRUE(m_handle->openForDownload(m_path, "rb+"));
    }
    void corrupt(int64_t offset) {
        char c = static_cast<char>(m_content[offset] ^ 0x55);
        ASSERT_EQ(1, m_handle->write(&c, offset, 1));
    }
    // The older mode's digests of every hash block of the file, zero-padded, packed.
    std::string olderDigests(int64_t hashBlockSize) const {
        std::string all;
        for (size_t at = 0; at < m_content.size(); at += hashBlockSize) {
            std::string chunk = m_content.substr(at, hashBlockSize);
            chunk.resize(hashBlockSize, '\0');
            all += DWCryptSHA1HashString(chunk);
        }
        return all;
    }
    const DWHashAlgorithm* sha1() const { return &DWSha1HashAlgorithm::instance(); }
    std::string states(const CLIIntegrityChecker& checker) const {
        std::string text;
        for (uint32_t i = 0; i < checker.getHashBlockCount(); ++i)
            text += checker.getHashBlock(i)->state->toString().substr(0, 1);
        return text;
    }

    boost::shared_ptr<CLIFileAttributes> m_record;
    std::string m_content;
    std::string m_path;
    std::unique_ptr<CLIFileHandle> m_handle;
};

// 1,000,000 bytes: 4 hash blocks, the last of 213,568. The older mode digests it with 48,576
// zero bytes after it (dd conv=sync pads the same way), the newer mode only its own bytes.
TEST_F(IntegrityCheckerTest, ReadingModesMatchDdAndSha1sum) {
    makeFile(randomBytes(1000000, 1));
    const std::string f = "'" + m_path + "'";
    const std::string padded =
        digestOf("dd if=" + f + " bs=262144 skip=3 count=1 conv=sync 2>/dev/null | sha1sum");
    const std::string exact =
        digestOf("dd if=" + f + " bs=262144 skip=3 count=1 2>/dev/null | sha1sum");
    // Hash block 1 from hash offset 1000 to its end.
    const std::string tail = digestOf("tail -c +" + std::to_string(S_HB + 1001) + " " + f +
                                      " | head -c " + std::to_string(S_HB - 1000) + " | sha1sum");
    ASSERT_EQ(20u, padded.size());
    ASSERT_NE(padded, exact);

    CLIIntegrityChecker checker(m_record, S_HB);
    ASSERT_TRUE(checker.establishSize(1000000, S_HB, sha1()));
    EXPECT_EQ(4u, checker.getHashBlockCount());
    struct {
        bool newer;
        uint32_t block;
        std::string digest;
        int64_t hashOffset;
        bool ok;
    } cases[] = {
        {false, 3, padded, 0, true}, {false, 3, exact, 0, false}, {true, 3, exact, 0, true},
        {true, 3, padded, 0, false}, {true, 1, tail, 1000, true},
    };
    // Read back, then from the digest the handle took of the block written front to back.
    for (const bool written : {false, true}) {
        m_handle->digestWrites(written ? sha1() : nullptr, S_HB);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(written ? "written, " : "read back, ") +
                         (c.newer ? "newer" : "older") + " block " + std::to_string(c.block));
            const int64_t start = int64_t(c.block) * S_HB;
            const int64_t end = std::min<int64_t>(start + S_HB, 1000000);
            for (int64_t at = start; at < end; at += 100000) {
                const int32_t n = static_cast<int32_t>(std::min<int64_t>(100000, end - at));
                ASSERT_EQ(n, m_handle->write(m_content.data() + at, at, n));
            }
            m_record->setBool(DWFileAttributes::S_NEW_DOWNLOAD_MECHANISM, c.newer);
            checker.setIntegrityData(c.block, c.digest, c.hashOffset);
            EXPECT_EQ(c.ok, checker.verifyHashBlock(c.block, *m_handle));
        }
    }
    // Bytes written again after the block's digest began are read back, so a changed byte
    // fails the block however the rest arrived.
    checker.setIntegrityData(3, padded, 0);
    m_record->setBool(DWFileAttributes::S_NEW_DOWNLOAD_MECHANISM, false);
    ASSERT_EQ(213568, m_handle->write(m_content.data() + 3 * S_HB, 3 * S_HB, 213568));
    corrupt(3 * S_HB + 5000);
    EXPECT_FALSE(checker.verifyHashBlock(3, *m_handle));
    m_handle->digestWrites(nullptr, 0);
    ASSERT_EQ(1, m_handle->write(m_content.data() + 3 * S_HB + 5000, 3 * S_HB + 5000, 1));
    m_record->setBool(DWFileAttributes::S_NEW_DOWNLOAD_MECHANISM, false);
    checker.setIntegrityData(3, exact, 0);
    DWTestLog::clearCaptured();
    EXPECT_FALSE(checker.verifyHashBlock(3, *m_handle));
    auto lines = DWTestLog::capturedWith("Partial file hash mismatch");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("Partial file hash mismatch for '" + maskedUrl() +
                  "', hashBlock 3 with hashBlockSize 262144 should be '" + DWStringToHex(exact) +
                  "', actually is '" + DWStringToHex(padded) + "', read 213568 bytes for hashing",
              DWTestLog::bare(lines[0]));
    EXPECT_FALSE(DWTestLog::loggedText("hunter2"));
}

// Five hash blocks of 1024 bytes, the last of 904.
TEST_F(IntegrityCheckerTest, VerifyProvesDownloadedBlocksAndStoresTheBitmask) {
    makeFile(randomBytes(5000, 2));
    CLIIntegrityChecker checker(m_record, 1024);
    checker.setHashes(olderDigests(1024), 5000);
    ASSERT_TRUE(checker.hasHashes());
    for (uint32_t i : {0u, 1u, 4u}) checker.downloaded(i);
    EXPECT_TRUE(checker.isAnyHashBlockDownloaded());

    int32_t bad = -1;
    int64_t badBytes = -1, verified = -1, unverified = -1;
    EXPECT_FALSE(checker.verify(*m_handle, bad, badBytes, verified, unverified, false));
    EXPECT_EQ(0, bad);
    EXPECT_EQ(0, badBytes);
    EXPECT_EQ(1024 + 1024 + 904, verified);
    EXPECT_EQ(0, unverified);
    EXPECT_EQ("VVUUV", states(checker));
    EXPECT_EQ("yA==", m_record->getString(DWFileAttributes::S_VERIFIED_BITMASK));
    EXPECT_EQ(2048, checker.getVerifiedRangeLength());

    // A bad copy of hash block 2 goes back, accepted unproved next time; hash block 3 has no
    // digest and waits.
    corrupt(2100);
    checker.downloaded(2);
    checker.setIntegrityData(3, "", 0);
    EXPECT_TRUE(DWTestLog::loggedText("Clearing integrity data for hash block 3"));
    checker.downloaded(3);
    EXPECT_FALSE(checker.verify(*m_handle, bad, badBytes, verified, unverified, true));
    EXPECT_EQ(1, bad);
    EXPECT_EQ(1024, badBytes);
    EXPECT_EQ(0, verified);
    EXPECT_EQ("VVUDV", states(checker));
    EXPECT_TRUE(checker.getHashBlock(2)->unverifiable);
    EXPECT_EQ(1, checker.getNumBadBlocks(5000));
    EXPECT_EQ(2048, checker.getFirstUndownloadedBlock() * 1024);
    EXPECT_EQ(3, checker.getFirstBlockWithoutHash());
    EXPECT_TRUE(checker.isMissingHashes());

    checker.downloaded(2);
    EXPECT_FALSE(checker.verify(*m_handle, bad, badBytes, verified, unverified, true));
    EXPECT_EQ(1024, verified);
    EXPECT_EQ(1024, unverified);
    EXPECT_EQ("VVVDV", states(checker));
    EXPECT_EQ(3072, checker.getVerifiedRangeLength()) << "stops at hash block 3";

    checker.setUnverifiable(3);
    EXPECT_TRUE(checker.verify(*m_handle, bad, badBytes, verified, unverified, false));
    EXPECT_FALSE(checker.isMissingHashes());
    const std::string stored = m_record->getString(DWFileAttributes::S_VERIFIED_BITMASK);
    EXPECT_TRUE(checker.verify(*m_handle, bad, badBytes, verified, unverified, false));
    EXPECT_EQ(0, verified) << "nothing new is proved, nothing rewritten";
    EXPECT_EQ("+A==", stored);

    checker.clearVerificationState();
    EXPECT_EQ("DDDDD", states(checker));
    EXPECT_FALSE(m_record->getData()->contains(DWFileAttributes::S_VERIFIED_BITMASK.getName()));
}

TEST_F(IntegrityCheckerTest, VerifyAllListsTheFailedHashBlocks) {
    makeFile(randomBytes(5000, 3));
    CLIIntegrityChecker checker(m_record, 1024);
    checker.setHashes(olderDigests(1024), 5000);
    ASSERT_TRUE(checker.initializeVerificationState(5000, 1024, sha1(), true, 5000));
    EXPECT_EQ("VVVVV", states(checker));
    corrupt(1024 + 7);
    corrupt(3 * 1024 + 900);
    uint32_t total = 0;
    int32_t failed = 0;
    int64_t failedBytes = 0;
    std::string list;
    EXPECT_FALSE(checker.verifyAll(total, *m_handle, failed, failedBytes, list));
    EXPECT_EQ(5u, total);
    EXPECT_EQ(2, failed);
    EXPECT_EQ(2048, failedBytes);
    EXPECT_EQ("1 3 ", list);
    EXPECT_EQ("VUVUV", states(checker));
    EXPECT_TRUE(DWTestLog::loggedText("One or more hash blocks (2) failed reverification for '" +
                                      maskedUrl() + "'"));
}

// Ten hash blocks of 1024 (one of them short when the size is 10000).
TEST_F(IntegrityCheckerTest, InitializationRestoresTheBitmask) {
    struct {
        const char* name;
        std::string bitmask;
        int64_t size, progress;
        std::string states;
        bool kept;
        std::string logged;
    } cases[] = {
        {"bits of downloaded hash blocks", "yA==", 10240, 5120, "VVDDVUUUUU", true, ""},
        {"bits past the progress are not read", "//8=", 10240, 3072, "VVVUUUUUUU", true, ""},
        {"no bitmask", "", 10240, 5120, "DDDDDUUUUU", false, ""},
        {"undecodable", "!!!!", 10240, 5120, "DDDDDUUUUU", true,
         "Unable to convert verified bitmask from base64, ignoring for file '" + maskedUrl() + "'"},
        {"complete progress counts the short last one", "", 10000, 10000, "DDDDDDDDDD", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (!c.bitmask.empty())
            m_record->setString(DWFileAttributes::S_VERIFIED_BITMASK, c.bitmask);
        CLIIntegrityChecker checker(m_record);
        ASSERT_TRUE(checker.initializeVerificationState(c.size, 1024, sha1(), false, c.progress));
        EXPECT_EQ(c.states, states(checker));
        EXPECT_EQ(c.kept,
                  m_record->getData()->contains(DWFileAttributes::S_VERIFIED_BITMASK.getName()));
        if (!c.logged.empty()) {
            EXPECT_TRUE(DWTestLog::loggedText(c.logged));
        }
    }
}

// Bits 0 to 5 set while hash block 5 was never downloaded: the bitmask cannot be trusted.
TEST_F(IntegrityCheckerTest, AnInconsistentBitmaskIsRemoved) {
    m_record->setString(DWFileAttributes::S_VERIFIED_BITMASK, DWStringToBase64("\xFC"));
    CLIIntegrityChecker checker(m_record);
    ASSERT_TRUE(checker.establishSize(10240, 1024, sha1()));
    for (uint32_t i = 0; i < 5; ++i) checker.downloaded(i);
    checker.deserializeVerifiedHashBlockVector(10);
    EXPECT_EQ("DDDDDUUUUU", states(checker));
    EXPECT_FALSE(m_record->getData()->contains(DWFileAttributes::S_VERIFIED_BITMASK.getName()));
    EXPECT_TRUE(
        DWTestLog::loggedText("Bitmask says undownloaded hashBlock 5 is verified, "
                              "ignoring bitmask for file '" +
                              maskedUrl() + "'"));
}

TEST_F(IntegrityCheckerTest, LastHashBlockOfAProgress) {
    CLIIntegrityChecker checker(m_record, S_HB);
    ASSERT_TRUE(checker.establishSize(1000000, S_HB, sha1()));
    struct {
        int64_t progress;
        uint32_t last;
    } cases[] = {{0, 0}, {262143, 0}, {524288, 2}, {999999, 3}, {1000000, 4}, {1000001, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.progress);
        EXPECT_EQ(c.last, checker.getLastHashBlock(1000000, c.progress));
    }
    EXPECT_TRUE(DWTestLog::loggedText("Progress 1000001 > file size 1000000, truncating"));
    EXPECT_EQ(3 * 256, checker.getFirstBlockOfHashBlock(3));
}

// Sizes, digests and offsets an origin may send: refused with a warning, never an abort, and a
// hash block that cannot be proved fails.
TEST_F(IntegrityCheckerTest, HostileIntegrityDataIsRefused) {
    makeFile(randomBytes(5000, 4));
    CLIIntegrityChecker checker(m_record);
    struct {
        int64_t fileSize, hashBlockSize;
    } sizes[] = {
        {5000, int64_t(1) << 30}, {5000, 1000}, {5000, 0}, {5000, -1024}, {0, 1024}, {-5, 1024},
        {int64_t(1) << 62, 1024}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(std::to_string(s.fileSize) + "/" + std::to_string(s.hashBlockSize));
        EXPECT_FALSE(checker.establishSize(s.fileSize, s.hashBlockSize, sha1()));
        EXPECT_EQ(0u, checker.getHashBlockCount());
    }
    EXPECT_TRUE(
        DWTestLog::loggedText("Excessive hash blocks to be created 4503599627370496 > "
                              "max allowed 89478485, file size 4611686018427387904, "
                              "hash block size 1024"));
    m_record->setBool(DWFileAttributes::S_NEW_DOWNLOAD_MECHANISM, true);
    ASSERT_TRUE(checker.establishSize(5000, 1024, sha1()));
    const std::string good = DWCryptSHA1HashString(m_content.substr(0, 1024));
    struct {
        const char* name;
        uint32_t block;
        std::string digest;
        int64_t hashOffset;
    } data[] = {
        {"a 19-byte SHA-1", 0, good.substr(0, 19), 0},
        {"an offset beyond the file", 4, good, 904},
        {"an offset beyond the hash block", 0, good, 1024},
        {"a negative offset", 0, good, -1},
        {"a hash block beyond the table", 5, good, 0},
    };
    for (const auto& d : data) {
        SCOPED_TRACE(d.name);
        checker.setIntegrityData(d.block, d.digest, d.hashOffset);
        EXPECT_FALSE(checker.hasHash(d.block));
        EXPECT_FALSE(checker.verifyHashBlock(d.block, *m_handle));
    }
    checker.downloaded(89478485);
    EXPECT_EQ(5u, checker.getHashBlockCount()) << "no table growth beyond the limit";
    checker.setIntegrityData(0, good, 0);
    EXPECT_TRUE(checker.verifyHashBlock(0, *m_handle));
    EXPECT_TRUE(checker.isDownloaded(7));
    EXPECT_TRUE(DWTestLog::loggedText("Returning true for out of range hash block #7 for"));
}

TEST_F(IntegrityCheckerTest, SetHashesNeedsExactlyOneDigestPerHashBlock) {
    makeFile(randomBytes(5000, 5));
    const std::string digests = olderDigests(1024);
    for (const std::string& hashes : {digests.substr(1), digests + "x"}) {
        CLIIntegrityChecker checker(m_record, 1024);
        checker.setHashes(hashes, 5000);
        EXPECT_FALSE(checker.hasHashes());
        EXPECT_FALSE(checker.hasHash(0));
    }
    EXPECT_TRUE(DWTestLog::loggedText("Length of hashes 99 does not equal expected 100; aborting"));
    EXPECT_TRUE(DWTestLog::loggedText("Length of hashes 101 does not equal expected 100"));
    CLIIntegrityChecker noAlgorithm(m_record);
    noAlgorithm.setHashes(digests, 5000);
    EXPECT_TRUE(DWTestLog::loggedText("No hash algorithm specified; aborting"));
    int32_t bad;
    int64_t a, b, c;
    EXPECT_FALSE(noAlgorithm.verify(*m_handle, bad, a, b, c, false));
    EXPECT_TRUE(DWTestLog::loggedText("File size unknown for '"));
}

// Workers that prove aside, with the count of proofs they have queued so far: a test waits for
// them by readiness, then delivers them on its own thread as the manager's pass does.
class ProvingWorkers {
public:
    ProvingWorkers()
        : m_prover(std::make_unique<CLIHashProver>(2, [this] {
              std::lock_guard<std::mutex> hold(m_lock);
              ++m_queued;
              m_changed.notify_all();
          })) {}
    CLIHashProver* get() { return m_prover.get(); }
    // Waits until the total of proofs queued reaches n, then delivers them; false after a minute
    // without them (a hung worker, not a slow machine).
    bool deliverOnceQueued(size_t n) {
        std::unique_lock<std::mutex> hold(m_lock);
        if (!m_changed.wait_for(hold, std::chrono::milliseconds(DWTest::scaledMs(60000)),
                                [&] { return m_queued >= n; }))
            return false;
        hold.unlock();
        m_prover->deliver();
        return true;
    }
    void end() { m_prover.reset(); }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    size_t m_queued = 0;
    std::unique_ptr<CLIHashProver> m_prover;
};

struct Tally {
    int32_t bad = -1;
    int64_t badBytes = -1, verified = -1, unverified = -1;
};

// Proofs taken aside settle a hash block only once they arrived: until then it is neither
// verified nor failed, and the file is not complete. A bad copy is caught and sent back as a
// proof of this thread's would be; the memory head is proved at once.
TEST_F(IntegrityCheckerTest, ProofsAsideSettleHashBlocksOnlyWhenTheyArrive) {
    for (const bool newer : {false, true}) {
        SCOPED_TRACE(newer ? "newer" : "older");
        SetUp();
        makeFile(randomBytes(5000, 11));
        m_record->setBool(DWFileAttributes::S_NEW_DOWNLOAD_MECHANISM, newer);
        CLIIntegrityChecker checker(m_record, 1024);
        if (newer) {
            ASSERT_TRUE(checker.establishSize(5000, 1024, sha1()));
            for (uint32_t i = 0; i < 5; ++i)
                checker.setIntegrityData(i, DWCryptSHA1HashString(m_content.substr(i * 1024, 1024)),
                                         0);
        } else {
            checker.setHashes(olderDigests(1024), 5000);
        }
        ProvingWorkers workers;
        int arrivals = 0;
        checker.proveAside(workers.get(), [&arrivals] { ++arrivals; });
        // Hash blocks 0 and 1 lie in the memory head, which the workers cannot read.
        m_handle->setMemBufLen(2048);
        ASSERT_EQ(2048, m_handle->write(m_content.data(), 0, 2048));
        corrupt(2100);
        for (uint32_t i = 0; i < 5; ++i) checker.downloaded(i);

        Tally t;
        EXPECT_FALSE(checker.verify(*m_handle, t.bad, t.badBytes, t.verified, t.unverified, false));
        EXPECT_EQ("VVDDD", states(checker));
        EXPECT_EQ(0, t.bad);
        EXPECT_EQ(2048, t.verified);
        EXPECT_TRUE(checker.isProving(2) && checker.isProving(4));
        // Asked once: a second verify before the proofs arrive waits for the same ones.
        EXPECT_FALSE(checker.verify(*m_handle, t.bad, t.badBytes, t.verified, t.unverified, false));
        EXPECT_EQ(0, t.verified);
        ASSERT_TRUE(workers.deliverOnceQueued(3));
        EXPECT_EQ(3, arrivals);
        EXPECT_EQ("VVDDD", states(checker)) << "nothing settles before verify compares";
        EXPECT_EQ(0u, DWTestLog::countLogged("Partial file hash mismatch"));

        EXPECT_FALSE(checker.verify(*m_handle, t.bad, t.badBytes, t.verified, t.unverified, false));
        EXPECT_EQ("VVUVV", states(checker));
        EXPECT_EQ(1, t.bad);
        EXPECT_EQ(1024, t.badBytes);
        EXPECT_EQ(1024 + 904, t.verified);
        EXPECT_FALSE(checker.isProving());
        const auto lines = DWTestLog::capturedWith("Partial file hash mismatch");
        ASSERT_EQ(1u, lines.size());
        EXPECT_NE(std::string::npos,
                  DWTestLog::bare(lines[0]).find(newer ? "', attempted to hash 1024 bytes"
                                                       : "', read 1024 bytes for hashing"));
        EXPECT_EQ("2A==", m_record->getString(DWFileAttributes::S_VERIFIED_BITMASK));

        // A good copy completes the file, once its proof is in.
        ASSERT_EQ(1024, m_handle->write(m_content.data() + 2048, 2048, 1024));
        checker.written(2048, 1024);
        checker.downloaded(2);
        EXPECT_FALSE(checker.verify(*m_handle, t.bad, t.badBytes, t.verified, t.unverified, false));
        ASSERT_TRUE(workers.deliverOnceQueued(4));
        EXPECT_TRUE(checker.verify(*m_handle, t.bad, t.badBytes, t.verified, t.unverified, false));
        EXPECT_EQ("VVVVV", states(checker));
        EXPECT_EQ("+A==", m_record->getString(DWFileAttributes::S_VERIFIED_BITMASK));
    }
}

// Bytes written into a hash block after its proof was asked for make that proof stale, whether
// it is still being taken or has arrived: the hash block is proved again from what the file then
// holds, so a bad copy written late is still caught.
TEST_F(IntegrityCheckerTest, AWriteIntoAHashBlockBeingProvedIsProvedAgain) {
    makeFile(randomBytes(5000, 12));
    CLIIntegrityChecker checker(m_record, 1024);
    checker.setHashes(olderDigests(1024), 5000);
    ProvingWorkers workers;
    checker.proveAside(workers.get(), [] {});
    for (uint32_t i = 0; i < 5; ++i) checker.downloaded(i);
    Tally t;
    EXPECT_FALSE(checker.verify(*m_handle, t.bad, t.badBytes, t.verified, t.unverified, false));
    corrupt(3000);
    EXPECT_FALSE(checker.written(3000, 1)) << "its proof has not arrived yet";
    ASSERT_TRUE(workers.deliverOnceQueued(5));
    EXPECT_FALSE(checker.verify(*m_handle, t.bad, t.badBytes, t.verified, t.unverified, false));
    EXPECT_EQ("VVDVV", states(checker));
    EXPECT_EQ(0, t.bad);
    EXPECT_TRUE(checker.isProving(2));
    ASSERT_TRUE(workers.deliverOnceQueued(6));
    EXPECT_FALSE(checker.verify(*m_handle, t.bad, t.badBytes, t.verified, t.unverified, false));
    EXPECT_EQ("VVUVV", states(checker));
    EXPECT_EQ(1, t.bad);

    // An arrived proof goes stale too: a bad copy written after it is not taken for good.
    ASSERT_EQ(1024, m_handle->write(m_content.data() + 2048, 2048, 1024));
    checker.downloaded(2);
    EXPECT_FALSE(checker.verify(*m_handle, t.bad, t.badBytes, t.verified, t.unverified, false));
    ASSERT_TRUE(workers.deliverOnceQueued(7));
    corrupt(2049);
    EXPECT_TRUE(checker.written(2049, 1));
    EXPECT_FALSE(checker.verify(*m_handle, t.bad, t.badBytes, t.verified, t.unverified, false));
    EXPECT_EQ("VVDVV", states(checker));
    ASSERT_TRUE(workers.deliverOnceQueued(8));
    EXPECT_FALSE(checker.verify(*m_handle, t.bad, t.badBytes, t.verified, t.unverified, false));
    EXPECT_EQ("VVUVV", states(checker));
}

// Workers that end with proofs in flight lose nothing: their hash blocks stay downloaded and
// unproved, none is stored as verified, and the next workers prove them. A checker that goes
// with proofs in flight is never called by them.
TEST_F(IntegrityCheckerTest, ProofsInFlightWhenTheWorkersEndAreAskedAgain) {
    makeFile(randomBytes(5000, 13));
    CLIIntegrityChecker checker(m_record, 1024);
    checker.setHashes(olderDigests(1024), 5000);
    {
        ProvingWorkers ending;
        checker.proveAside(ending.get(), [] {});
        for (uint32_t i = 0; i < 5; ++i) checker.downloaded(i);
        Tally t;
        EXPECT_FALSE(checker.verify(*m_handle, t.bad, t.badBytes, t.verified, t.unverified, false));
        ending.end();
    }
    EXPECT_EQ("DDDDD", states(checker));
    EXPECT_FALSE(m_record->getData()->contains(DWFileAttributes::S_VERIFIED_BITMASK.getName()));

    ProvingWorkers next;
    checker.proveAside(next.get(), [] {});
    Tally t;
    EXPECT_FALSE(checker.verify(*m_handle, t.bad, t.badBytes, t.verified, t.unverified, false));
    ASSERT_TRUE(next.deliverOnceQueued(5));
    EXPECT_TRUE(checker.verify(*m_handle, t.bad, t.badBytes, t.verified, t.unverified, false));
    EXPECT_EQ("VVVVV", states(checker));
    EXPECT_EQ(5000, t.verified);

    auto gone = std::make_unique<CLIIntegrityChecker>(m_record, 1024);
    gone->setHashes(olderDigests(1024), 5000);
    bool called = false;
    gone->proveAside(next.get(), [&called] { called = true; });
    for (uint32_t i = 0; i < 5; ++i) gone->downloaded(i);
    EXPECT_FALSE(gone->verify(*m_handle, t.bad, t.badBytes, t.verified, t.unverified, false));
    gone.reset();
    ASSERT_TRUE(next.deliverOnceQueued(10));
    EXPECT_FALSE(called);
}

}  // namespace
