/*
 * Checks incremental hashing with MD4, MD5 and SHA-1 against known digests, against the one-shot
 * result and against the system's sha1sum. Bytes go into a hasher through add(), which opens it
 * when needed; computeAddedHash() then returns the raw digest and closes it. In between,
 * serialize() turns the running state into hex text and deserialize() restores it into another
 * hasher, so a digest can be continued elsewhere. Expected log lines are part of the checks, so
 * the fixture captures the log and each test starts with it cleared.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "DWHasher.h"
#include "DWStrUtils.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

// The capture is switched on once for the suite and emptied before each test. A loggedText() check
// therefore can't be satisfied by a message that an earlier test caused.
class DWHasherTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { DWTestLog::captureAll(); }
    void SetUp() override { DWTestLog::clearCaptured(); }
};

// The algorithms are shared instances reached through instance(), so they are compared by address
// and not deleted here. Only the hashers made from them are owned, through unique_ptr.
const DWHashAlgorithm* const S_ALGORITHMS[] = {&DWMd4HashAlgorithm::instance(),
                                               &DWMd5HashAlgorithm::instance(),
                                               &DWSha1HashAlgorithm::instance()};

// Gives the one-shot digest that the split and resumed runs are compared with. A new hasher is
// made per call because computeHash() on an open one would mix in the bytes added earlier.
std::string hexDigest(const DWHashAlgorithm* algorithm, const std::string& data) {
    std::unique_ptr<DWHasher> hasher(DWHasher::createInstance(algorithm));
    const std::string digest = hasher->computeHash(data.data(), data.size());
    return DWStringToHex(digest);
}

// Since 131 is odd, the values repeat only after 256 bytes, so a shifted, lost or swapped piece
// changes the digest. The first bytes are 7, 138 and 13 (269 & 0xff).
std::string pattern(size_t length) {
    std::string data(length, '\0');
    for (size_t i = 0; i < length; ++i) data[i] = static_cast<char>((i * 131 + 7) & 0xff);
    return data;
}

}  // namespace

// The lookup must hand back the very same instance that instance() returns, and the match is
// case-sensitive. An unknown name gives a null pointer and a log line that carries the name, not a
// default algorithm.
TEST_F(DWHasherTest, LooksUpAlgorithmsByExactName) {
    EXPECT_EQ(DWHashAlgorithm::getInstance("MD5"), &DWMd5HashAlgorithm::instance());
    EXPECT_EQ(DWHashAlgorithm::getInstance("MD4"), &DWMd4HashAlgorithm::instance());
    EXPECT_EQ(DWHashAlgorithm::getInstance("SHA1"), &DWSha1HashAlgorithm::instance());
    for (const char* name : {"md5", "SHA-1", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(DWHashAlgorithm::getInstance(name), nullptr);
        EXPECT_TRUE(
            DWTestLog::loggedText(std::string("Could not find hash algorithm with name ") + name));
    }
    EXPECT_EQ(DWHasher::createInstance(nullptr), nullptr);
    EXPECT_TRUE(DWTestLog::loggedText("Unsupported algorithm "));
}

// Published vectors: RFC 1320 (MD4), RFC 1321 (MD5), FIPS 180 (SHA-1).
TEST_F(DWHasherTest, PublishedTestVectors) {
    // The lengths reach different padding paths of the 64-byte blocks. The 80-digit input spans
    // two blocks; the 56-letter SHA-1 input leaves no room for the length field in its first
    // block, so a second is needed; a million bytes are exactly 15625 blocks, so the last block
    // holds padding alone.
    struct {
        const DWHashAlgorithm* algorithm;
        std::string input;
        const char* digest;
    } cases[] = {
        {&DWMd4HashAlgorithm::instance(), "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {&DWMd4HashAlgorithm::instance(), "abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {&DWMd4HashAlgorithm::instance(), "message digest", "d9130a8164549fe818874806e1c7014b"},
        {&DWMd4HashAlgorithm::instance(),
         "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "e33b4ddc9c38f2199c3e7b164fcc0536"},
        {&DWMd5HashAlgorithm::instance(), "", "d41d8cd98f00b204e9800998ecf8427e"},
        {&DWMd5HashAlgorithm::instance(), "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {&DWMd5HashAlgorithm::instance(), "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {&DWMd5HashAlgorithm::instance(),
         "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {&DWSha1HashAlgorithm::instance(), "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {&DWSha1HashAlgorithm::instance(),
         "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {&DWSha1HashAlgorithm::instance(), std::string(1000000, 'a'),
         "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto& c : cases) {
        // The cut at 20 characters keeps the trace readable for the input of a million letters.
        SCOPED_TRACE(c.algorithm->toString() + " of " + c.input.substr(0, 20));
        EXPECT_EQ(hexDigest(c.algorithm, c.input), c.digest);
    }
    // The free function must agree with the hasher classes. It returns raw digest bytes, so they
    // are converted to hex for the comparison.
    EXPECT_EQ(DWStringToHex(DWCryptSHA1HashString("abc")),
              "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// Asking for a digest before anything was added is allowed: it gives the digest of empty input,
// logs that 0 bytes were hashed and leaves the hasher closed.
TEST_F(DWHasherTest, EmptyDigestWithoutAdd) {
    std::unique_ptr<DWHasher> hasher(DWHasher::createInstance(&DWMd5HashAlgorithm::instance()));
    EXPECT_EQ(DWStringToHex(hasher->computeAddedHash()), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_TRUE(DWTestLog::loggedText("Hashing 0 bytes of data"));
    EXPECT_FALSE(hasher->isOpen());
}

// The whole-content check saves the running state in the file record and resumes from it after
// the download object was rebuilt: every split point must give the one-shot digest.
TEST_F(DWHasherTest, SavedStateResumesAtEverySplit) {
    const std::string data = pattern(300);
    for (const DWHashAlgorithm* algorithm : S_ALGORITHMS) {
        const std::string expected = hexDigest(algorithm, data);
        // The splits run 1, 4, 7 and so on up to 298. Among them are 64 and 256, where the saved
        // state has no pending bytes, while 100 leaves 36 of them.
        for (size_t split = 1; split < data.size(); split += 3) {  // 100 among them
            SCOPED_TRACE(algorithm->toString() + " split at " + std::to_string(split));
            std::unique_ptr<DWHasher> first(DWHasher::createInstance(algorithm));
            ASSERT_TRUE(first->add(data.data(), split));
            const std::string saved = first->serialize();
            // Two hex digits stand for each byte of the state, so the text length is fixed per
            // algorithm and doesn't depend on how much was hashed.
            ASSERT_EQ(saved.size(), 2 * algorithm->getStateSize());
            // Destroying the first hasher before the second is made ensures that only the saved
            // text carries the state across.
            first.reset();
            std::unique_ptr<DWHasher> second(DWHasher::createInstance(algorithm));
            ASSERT_TRUE(second->deserialize(saved));
            ASSERT_TRUE(second->add(data.data() + split, data.size() - split));
            EXPECT_EQ(DWStringToHex(second->computeAddedHash()), expected);
        }
    }
}

// Pins the byte layout of the saved text. States are stored and read back later, so moving a field
// would make those already saved unusable. The state is 92 bytes, or 184 hex digits, and a field
// at byte n starts at digit 2n: the bit count at byte 16, the block buffer at byte 24, the pending
// count at byte 88. Numbers are little-endian: 100 bytes are 800 bits, 0x320, written 2003; 100 -
// 64 leaves 36 pending bytes, 0x24.
TEST_F(DWHasherTest, SavedMd5StateLayout) {
    const std::string data = pattern(100);
    std::unique_ptr<DWHasher> hasher(DWHasher::createInstance(&DWMd5HashAlgorithm::instance()));
    ASSERT_TRUE(hasher->add(data.data(), data.size()));
    const std::string saved = hasher->serialize();
    ASSERT_EQ(saved.size(), 184u);
    EXPECT_EQ(saved.substr(176), "24000000");                         // 36 pending bytes
    EXPECT_EQ(saved.substr(32, 16), "2003000000000000");              // 800 bits hashed so far
    EXPECT_EQ(saved.substr(48, 72), DWStringToHex(data.substr(64)));  // pending bytes in order
    EXPECT_EQ(saved.find_first_of("ABCDEF"), std::string::npos);
    // Saving is only a snapshot: the hasher stays open and can take more bytes.
    EXPECT_TRUE(hasher->isOpen());
}

// A saved state comes from a file on disk; a damaged one must be refused rather than let the
// digest code index outside its block buffer.
TEST_F(DWHasherTest, RefusesDamagedSavedState) {
    const DWHashAlgorithm* md5 = &DWMd5HashAlgorithm::instance();
    std::unique_ptr<DWHasher> source(DWHasher::createInstance(md5));
    const std::string data = pattern(100);
    source->add(data.data(), data.size());
    const std::string good = source->serialize();
    // Overwrites one four-byte word of a good state, given as eight little-endian hex digits. The
    // length stays right, so these cases get past a length check and test the checks on the
    // values.
    auto withWord = [&](size_t byteOffset, const char* hexWord) {
        std::string s = good;
        s.replace(2 * byteOffset, 8, hexWord);
        return s;
    };
    // The good state holds 800 bits, which is 100 bytes, so its pending count must be 100 mod 64 =
    // 36. A count of 64 is already outside the valid 0 to 63. A count of 16 is in range but
    // contradicts the bit count, and 0x321 is 801 bits, which is no whole number of bytes.
    struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"short", good.substr(0, 182)},
        {"long", good + "00"},
        {"odd length", good.substr(0, 183)},
        {"not hex", "zz" + good.substr(2)},
        {"pending count 64", withWord(88, "40000000")},
        {"pending count huge", withWord(88, "ffffff7f")},
        {"pending count disagrees with bit count", withWord(88, "10000000")},
        {"bit count not whole bytes", withWord(16, "21030000")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<DWHasher> hasher(DWHasher::createInstance(md5));
        EXPECT_FALSE(hasher->deserialize(c.text));
        // A refused state must leave the hasher closed and without leftovers, or the full rehash
        // below would start from damaged values.
        EXPECT_FALSE(hasher->isOpen());
        // The caller then hashes from the start.
        hasher->add(data.data(), data.size());
        EXPECT_EQ(DWStringToHex(hasher->computeAddedHash()), hexDigest(md5, data));
    }
    std::unique_ptr<DWHasher> sha1(DWHasher::createInstance(&DWSha1HashAlgorithm::instance()));
    EXPECT_FALSE(sha1->deserialize(good)) << "an MD5 state is not a SHA-1 state";
    EXPECT_FALSE(sha1->deserialize(""));
}

// Walks one hasher through closed, open and closed again, and reuses it after each digest. Most
// steps end in the digest of "abc", so a byte lost or kept by mistake at any transition shows up.
TEST_F(DWHasherTest, OpenCloseAndSerializeLifecycle) {
    std::unique_ptr<DWHasher> hasher(DWHasher::createInstance(&DWSha1HashAlgorithm::instance()));
    EXPECT_EQ(hasher->serialize(), "");
    EXPECT_TRUE(DWTestLog::loggedText("Nothing to compute the hash of"));

    EXPECT_TRUE(hasher->add("x", 0));  // opens
    EXPECT_TRUE(hasher->isOpen());
    EXPECT_TRUE(DWTestLog::loggedText("Adding a buffer with length 0, ignoring"));
    hasher->add("ab", 2);
    // Opening twice is refused without resetting: the "ab" added before must survive, as the
    // digest below is that of "abc".
    EXPECT_FALSE(hasher->open());
    EXPECT_TRUE(DWTestLog::loggedText("Already opened"));
    hasher->add("c", 1);
    const std::string digest = hasher->computeAddedHash();
    EXPECT_EQ(DWStringToHex(digest), "a9993e364706816aba3e25717850c26c9cd0d89d");

    DWTestLog::clearCaptured();
    EXPECT_EQ(hasher->serialize(), "");  // closed, but a digest was computed: no warning
    EXPECT_FALSE(DWTestLog::loggedText("Nothing to compute the hash of"));

    // computeHash on an open hasher keeps the earlier bytes in the digest.
    hasher->add("ab", 2);
    EXPECT_EQ(DWStringToHex(hasher->computeHash("c", 1)),
              "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_TRUE(DWTestLog::loggedText("Context already created for call that expects no context"));

    // Restoring over a running digest replaces it.
    std::unique_ptr<DWHasher> other(DWHasher::createInstance(&DWSha1HashAlgorithm::instance()));
    other->add("ab", 2);
    hasher->add("zzz", 3);
    // The running digest had "zzz" in it, the restored one "ab". Only if the restore drops the
    // former does adding "c" give the digest of "abc".
    EXPECT_TRUE(hasher->deserialize(other->serialize()));
    EXPECT_TRUE(DWTestLog::loggedText("overwriting existing hashing state"));
    hasher->add("c", 1);
    EXPECT_EQ(DWStringToHex(hasher->computeAddedHash()),
              "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// A large file against the system's sha1sum, read in 1 MiB pieces. The file is sparse apart from
// a few written regions, so it costs no disk and little time.
TEST_F(DWHasherTest, LargeFileMatchesSha1sum) {
    if (!DWTest::haveProgram("sha1sum")) GTEST_SKIP() << "sha1sum not installed";
    const std::string path = DWTest::makeTempDir("big") + "/big.bin";
    // One GiB is 2^33 bits, so the message length no longer fits in a 32-bit bit count.
    const int64_t size = int64_t(1) << 30;
    int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::string marks = pattern(4096);
    // The last region ends exactly at the file's size, so a hash that stops early or drops the
    // tail can't match.
    for (int64_t offset : {int64_t(0), int64_t(12345678), size / 2 + 17, size - 4096})
        ASSERT_EQ(pwrite(fd, marks.data(), marks.size(), offset), ssize_t(marks.size()));
    ASSERT_EQ(ftruncate(fd, size), 0);

    std::unique_ptr<DWHasher> hasher(DWHasher::createInstance(&DWSha1HashAlgorithm::instance()));
    std::vector<char> buffer(1 << 20);
    ssize_t n;
    off_t offset = 0;
    // The loop ends both at end of file and on a read error. The check of offset against size
    // afterwards tells them apart.
    while ((n = pread(fd, buffer.data(), buffer.size(), offset)) > 0) {
        ASSERT_TRUE(hasher->add(buffer.data(), static_cast<size_t>(n)));
        offset += n;
    }
    ::close(fd);
    ASSERT_EQ(offset, size);
    const std::string ours = DWStringToHex(hasher->computeAddedHash());
    const std::string theirs = DWTest::runAndCapture({"sha1sum", path});
    // The tool prints the 40 hex digits of the digest first and the file name after them.
    EXPECT_EQ(theirs.substr(0, 40), ours);
}
