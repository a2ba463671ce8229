/*
 * Checks the bookkeeping of FakeChecker on a 10240-byte file held in a string. A test sets the
 * size, gives the expected hashes, marks hash blocks downloaded and then verifies through m_read,
 * which reads the string afresh, so a byte changed after the hashes were given shows as
 * corruption. Marking and states go by hash block index, while getFirstUndownloadedBlock() and
 * getFirstBlockWithoutHash() answer in 1024-byte blocks, four to a full hash block.
 */
#include "CLIIntegrityStandIns.h"

#include <gtest/gtest.h>

#include <string>

#include "DWHasher.h"

namespace {

using State = CLIIntegrityChecker::HashBlock::State;

// A file of 2.5 hash blocks of 4096 bytes, read from a string.
class FakeCheckerTest : public ::testing::Test {
protected:
    static constexpr int64_t kHashBlock = 4096;

    FakeCheckerTest() : m_content(2 * kHashBlock + 2048, 'x') {
        for (size_t i = 0; i < m_content.size(); ++i) m_content[i] = static_cast<char>(i * 7);
        m_read = [this](int64_t offset, int64_t length, std::string& bytes) {
            // A range past the end is refused rather than cut, so the short last hash block must
            // be read at its real length: 8192 + 2048 = 10240 passes, 8192 + 4096 would not.
            if (offset < 0 || offset + length > static_cast<int64_t>(m_content.size()))
                return false;
            bytes = m_content.substr(offset, length);
            return true;
        };
    }

    std::string digestOf(int64_t index) const {
        // substr() stops at the end of the string, so index 2 hashes only 2048 bytes.
        const std::string piece = m_content.substr(index * kHashBlock, kHashBlock);
        return DWCryptSHA1HashString(piece);
    }

    // Call establishSize() first, as the loop runs over the hash block table. A failed ASSERT here
    // leaves only this helper, and the calling test goes on.
    void giveAllHashes() {
        for (int64_t i = 0; i < m_checker.getHashBlockCount(); ++i)
            ASSERT_TRUE(m_checker.setExpectedHash(i, digestOf(i)));
    }

    std::string m_content;
    CLIReadRange m_read;
    FakeChecker m_checker;
};

TEST_F(FakeCheckerTest, VerifiesDownloadedBlocksAndKeepsTheVerifiedPrefix) {
    EXPECT_TRUE(m_checker.isMissingHashes());  // no table yet
    ASSERT_TRUE(m_checker.establishSize(m_content.size(), kHashBlock, nullptr));
    ASSERT_EQ(3, m_checker.getHashBlockCount());
    giveAllHashes();
    EXPECT_FALSE(m_checker.isMissingHashes());
    EXPECT_FALSE(m_checker.hasDownloaded());

    m_checker.markDownloaded(1);
    m_checker.markDownloaded(2);
    CLIIntegrityChecker::VerifyResult result;
    EXPECT_FALSE(m_checker.verify(m_read, false, result));  // block 0 never arrived
    EXPECT_EQ((std::vector<int64_t>{1, 2}), result.newlyVerified);
    EXPECT_EQ(kHashBlock + 2048, result.newlyVerifiedBytes);
    EXPECT_EQ(0, m_checker.getVerifiedPrefix());
    EXPECT_EQ(0, m_checker.getFirstUndownloadedBlock());

    m_checker.markDownloaded(0);
    EXPECT_TRUE(m_checker.verify(m_read, false, result));
    // The prefix jumps from 0 to the whole file, since hash blocks 1 and 2 were already verified
    // and only waited for 0. With nothing left to download, the first undownloaded block is one
    // past the last: 11263 / 1024 = 10, the blocks being 0 to 9.
    EXPECT_EQ(static_cast<int64_t>(m_content.size()), m_checker.getVerifiedPrefix());
    EXPECT_EQ(static_cast<int64_t>(m_content.size() + 1023) / 1024,
              m_checker.getFirstUndownloadedBlock());
    EXPECT_EQ(
        "Verified",
        std::string(CLIIntegrityChecker::HashBlock::stateName(m_checker.getHashBlock(0)->state)));

    m_checker.clearVerificationState();
    EXPECT_EQ(State::Undownloaded, m_checker.getHashBlock(2)->state);
    EXPECT_EQ(0, m_checker.getVerifiedPrefix());
    EXPECT_TRUE(m_checker.hasDownloaded());  // nothing clears it
}

// Corrupt bytes are not reported as verified: the block fails, returns to Undownloaded and
// counts as bad up to its offset.
TEST_F(FakeCheckerTest, CorruptBlockFailsAndIsCountedBad) {
    ASSERT_TRUE(m_checker.establishSize(m_content.size(), kHashBlock, nullptr));
    giveAllHashes();
    // Flipped only after the hashes were taken; offset 4101 lies in hash block 1, so that digest
    // no longer matches.
    m_content[kHashBlock + 5] ^= 1;
    for (int i = 0; i < 3; ++i) m_checker.markDownloaded(i);
    CLIIntegrityChecker::VerifyResult result;
    EXPECT_FALSE(m_checker.verify(m_read, true, result));
    EXPECT_EQ(1, result.failedBlocks);
    EXPECT_EQ(kHashBlock, result.failedBytes);
    EXPECT_EQ(State::Undownloaded, m_checker.getHashBlock(1)->state);
    EXPECT_EQ(kHashBlock, m_checker.getVerifiedPrefix());
    // A bad hash block counts when it starts before the given offset: 4096 is not below 4096, but
    // it is below 4097.
    EXPECT_EQ(0, m_checker.getNumBadBlocks(kHashBlock));
    EXPECT_EQ(1, m_checker.getNumBadBlocks(kHashBlock + 1));
    EXPECT_EQ(kHashBlock / 1024, m_checker.getFirstUndownloadedBlock());

    CLIIntegrityChecker::VerifyAllResult all;
    // The failed check put hash block 1 back to Undownloaded, so it is marked again; its bytes are
    // still corrupt.
    m_checker.markDownloaded(1);
    EXPECT_FALSE(m_checker.verifyAll(m_read, all));
    EXPECT_EQ(1, all.badBlocks);
    EXPECT_EQ(3, all.totalBlocks);
    EXPECT_EQ("1", all.badBlockList);

    // A read that fails verifies nothing.
    EXPECT_FALSE(
        m_checker.verifyHashBlock(0, [](int64_t, int64_t, std::string&) { return false; }));
}

TEST_F(FakeCheckerTest, UnverifiableAndMissingHashes) {
    ASSERT_TRUE(m_checker.establishSize(m_content.size(), kHashBlock, nullptr));
    ASSERT_TRUE(m_checker.setExpectedHash(0, digestOf(0)));
    EXPECT_FALSE(m_checker.setExpectedHash(3, "x"));
    EXPECT_TRUE(m_checker.isMissingHashes());
    EXPECT_EQ(kHashBlock / 1024, m_checker.getFirstBlockWithoutHash());
    m_checker.setUnverifiable(1);
    m_checker.setUnverifiable(2);
    EXPECT_FALSE(m_checker.isMissingHashes());
    EXPECT_TRUE(m_checker.isAnyHashBlockVerifiable());
    for (int i = 0; i < 3; ++i) m_checker.markDownloaded(i);
    CLIIntegrityChecker::VerifyResult result;
    // Unverifiable hash blocks do not make verify() fail; their 4096 + 2048 bytes are reported
    // apart, and the verified prefix stops before them.
    EXPECT_TRUE(m_checker.verify(m_read, false, result));
    EXPECT_EQ(kHashBlock + 2048, result.hashlessBytes);
    EXPECT_EQ(kHashBlock, m_checker.getVerifiedPrefix());
    m_checker.setUnverifiable(0);
    EXPECT_FALSE(m_checker.isAnyHashBlockVerifiable());
}

TEST_F(FakeCheckerTest, InitializationRestoresStateAndRefusesHugeTables) {
    // A complete file is restored as Verified even with a progress of 0. Otherwise progress marks
    // only whole hash blocks, and only as Downloaded: 4196 bytes cover hash block 0, and the 100
    // bytes reaching into hash block 1 do not count.
    struct {
        bool complete;
        int64_t progress;
        State expected[3];
    } cases[] = {
        {true, 0, {State::Verified, State::Verified, State::Verified}},
        {false, kHashBlock + 100, {State::Downloaded, State::Undownloaded, State::Undownloaded}},
        {false, 0, {State::Undownloaded, State::Undownloaded, State::Undownloaded}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.progress);
        FakeChecker checker;
        ASSERT_TRUE(checker.initializeVerificationState(m_content.size(), kHashBlock, nullptr,
                                                        c.complete, c.progress));
        for (int i = 0; i < 3; ++i) EXPECT_EQ(c.expected[i], checker.getHashBlock(i)->state);
    }
    FakeChecker checker;
    EXPECT_FALSE(
        checker.establishSize((CLIIntegrityChecker::S_MAX_HASH_BLOCKS + 1) * 1024, 1024, nullptr));
    // The limit is on the number of hash blocks, not on the file size: with 1 MiB hash blocks this
    // file needs about a 1024th of the entries. The refusal above does not keep the same checker
    // from accepting a size now.
    EXPECT_TRUE(
        checker.establishSize(CLIIntegrityChecker::S_MAX_HASH_BLOCKS * 1024, 1024 * 1024, nullptr));
    EXPECT_FALSE(checker.establishSize(100, 0, nullptr));
    EXPECT_FALSE(checker.initializeVerificationState(100, -1, nullptr, false, 0));
}

}  // namespace
