#include "CLIFileHandle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DWHashAlgorithm.h"
#include "DWHasher.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

class FileHandleTest : public ::testing::Test {
protected:
    void SetUp() override {
        DWTestLog::captureAll();
        m_path = DWTest::makeTempDir("handle") + "/file.bin";
    }

    std::string m_path;
};

std::string pattern(size_t length, char first) {
    std::string text(length, '\0');
    for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>(first + i % 23);
    return text;
}

TEST_F(FileHandleTest, MemoryHeadKeepsItsBytesOffTheDisk) {
    DWTest::writeFile(m_path, std::string(1200, 'x'));
    CLIFileHandle handle;
    ASSERT_TRUE(handle.openForDownload(m_path, "rb+"));
    handle.setMemBufLen(1000);

    const std::string data = pattern(300, 'a');
    EXPECT_EQ(300, handle.write(data.data(), 800, 300));
    std::string back(300, '\0');
    EXPECT_EQ(300, handle.read(CLIFileHandle::DOWNLOAD_SIDE, 800, back.data(), 300));
    EXPECT_EQ(data, back);

    // The serve side sees the same memory head and the same disk bytes.
    handle.openForServe(m_path);
    ASSERT_TRUE(handle.isOpenForServe());
    std::string served(300, '\0');
    EXPECT_EQ(300, handle.read(CLIFileHandle::SERVE_SIDE, 800, served.data(), 300));
    EXPECT_EQ(data, served);

    handle.closeForDownload();
    handle.closeForServe();
    const std::string disk = DWTest::readFile(m_path);
    ASSERT_EQ(1200u, disk.size());
    EXPECT_EQ(std::string(1000, 'x'), disk.substr(0, 1000));
    EXPECT_EQ(data.substr(200), disk.substr(1000, 100));
    EXPECT_EQ(std::string(100, 'x'), disk.substr(1100));
}

TEST_F(FileHandleTest, MemoryHeadResizesAndWritesWithoutTheStream) {
    // A FIFO cannot seek: every disk part fails, the memory part does not need it.
    ASSERT_EQ(0, mkfifo(m_path.c_str(), 0600));
    CLIFileHandle handle;
    ASSERT_TRUE(handle.openForDownload(m_path, "rb+"));
    handle.setMemBufLen(1000);
    const std::string data = pattern(500, 'A');
    EXPECT_EQ(500, handle.write(data.data(), 0, 500));
    // 200 bytes would go to memory, the disk part's seek fails: nothing counts.
    EXPECT_EQ(0, handle.write(data.data(), 800, 300));
    EXPECT_EQ(1u, DWTestLog::countLogged("Unable to seek to '1000'"));

    handle.setMemBufLen(400);
    handle.setMemBufLen(1000);
    std::string back(1000, '\1');
    EXPECT_EQ(1000, handle.read(CLIFileHandle::DOWNLOAD_SIDE, 0, back.data(), 1000));
    EXPECT_EQ(data.substr(0, 400), back.substr(0, 400));
    EXPECT_EQ(std::string(600, '\0'), back.substr(400));
}

TEST_F(FileHandleTest, FailedFlushCountsAsNothingWritten) {
    // /dev/full takes the bytes into the stream buffer and fails them at the flush.
    CLIFileHandle handle;
    ASSERT_TRUE(handle.openForDownload("/dev/full", "rb+"));
    const std::string data(100, 'z');
    errno = 0;
    EXPECT_EQ(0, handle.write(data.data(), 0, 100));
    EXPECT_EQ(ENOSPC, errno);
}

TEST_F(FileHandleTest, SidesOpenAndCloseIndependently) {
    DWTest::writeFile(m_path, "0123456789");
    auto handle = std::make_unique<CLIFileHandle>();
    handle->openForServe(m_path);
    ASSERT_TRUE(handle->isOpenForServe());
    EXPECT_TRUE(handle->wasOpenedForServing());

    ASSERT_TRUE(handle->openForDownload(m_path, "rb+"));
    EXPECT_FALSE(handle->isOpenForServe());
    EXPECT_TRUE(handle->wasOpenedForServing());
    EXPECT_EQ(1u, DWTestLog::countLogged("File handle already open for serving for '" + m_path +
                                         "', closing."));
    // A second open fails and keeps the first stream.
    EXPECT_FALSE(handle->openForDownload(m_path, "rb"));
    EXPECT_EQ(1, handle->write("X", 0, 1));
    char c = 0;
    EXPECT_EQ(1, handle->read(CLIFileHandle::DOWNLOAD_SIDE, 0, &c, 1));
    EXPECT_EQ('X', c);
    // Reads past the end are short; a closed side reads nothing.
    char tail[8];
    EXPECT_EQ(2, handle->read(CLIFileHandle::DOWNLOAD_SIDE, 8, tail, 8));
    EXPECT_EQ(0, handle->read(CLIFileHandle::SERVE_SIDE, 0, tail, 8));

    handle->openForServe(m_path);
    DWTestLog::startCapture();
    handle.reset();
    EXPECT_EQ(1u, DWTestLog::countLogged("File still open for downloading for '" + m_path + "'"));
    EXPECT_EQ(1u, DWTestLog::countLogged("File still open for serving for '" + m_path + "'"));
}

// Written digests: a region written front to back yields the digest of exactly the bytes the file
// holds; anything that could make the digest disagree with the file yields none, so the
// verification reads the block back instead. Regions of 1,000 bytes, SHA-1.
struct DigestCase {
    const char* name;
    std::vector<std::pair<int64_t, int64_t>> writes;  // offset, length, in order
    bool rewriteChanged;                              // the last write carries other bytes
    int64_t takeOffset, takeLength;
    bool expectDigest;
};

TEST_F(FileHandleTest, WrittenDigestsTellExactlyWhatTheFileHolds) {
    const std::vector<DigestCase> cases = {
        {"in order, in pieces", {{0, 300}, {300, 400}, {700, 300}}, false, 0, 1000, true},
        {"one write over two regions", {{0, 1500}, {1500, 500}}, false, 1000, 1000, true},
        {"the short last region", {{2000, 123}}, false, 2000, 123, true},
        {"begun in the middle", {{100, 900}}, false, 0, 1000, false},
        {"a gap", {{0, 300}, {400, 600}}, false, 0, 1000, false},
        {"digested bytes written again", {{0, 1000}, {200, 10}}, true, 0, 1000, false},
        {"asked for a part only", {{0, 1000}}, false, 0, 600, false},
        {"asked off the region's start", {{0, 1000}}, false, 100, 900, false},
        {"the tail first, then the front", {{500, 500}, {0, 500}}, false, 0, 1000, false},
    };
    for (const DigestCase& c : cases) {
        SCOPED_TRACE(c.name);
        DWTest::writeFile(m_path, "");
        CLIFileHandle handle;
        ASSERT_TRUE(handle.openForDownload(m_path, "rb+"));
        handle.digestWrites(&DWSha1HashAlgorithm::instance(), 1000);
        const std::string data = pattern(3000, 'a');
        for (size_t i = 0; i < c.writes.size(); ++i) {
            const auto [offset, length] = c.writes[i];
            std::string bytes =
                data.substr(static_cast<size_t>(offset), static_cast<size_t>(length));
            if (c.rewriteChanged && i + 1 == c.writes.size()) bytes.assign(bytes.size(), '#');
            ASSERT_EQ(length, handle.write(bytes.data(), offset, static_cast<int32_t>(length)));
        }
        std::unique_ptr<DWHasher> digest = handle.takeWrittenDigest(c.takeOffset, c.takeLength);
        ASSERT_EQ(c.expectDigest, digest != nullptr);
        if (digest) {
            std::string held(static_cast<size_t>(c.takeLength), '\0');
            ASSERT_EQ(c.takeLength, handle.read(CLIFileHandle::DOWNLOAD_SIDE, c.takeOffset,
                                                held.data(), static_cast<int32_t>(c.takeLength)));
            EXPECT_EQ(DWCryptSHA1HashString(held), digest->computeAddedHash());
        }
        // A take ends the region's digest either way.
        EXPECT_EQ(nullptr, handle.takeWrittenDigest(c.takeOffset, c.takeLength));
        handle.closeForDownload();
    }
}

TEST_F(FileHandleTest, WrittenDigestsEndWithTheirFileOrTheirSettings) {
    const std::string data = pattern(4000, 'k');
    DWTest::writeFile(m_path, "");
    const auto written = [&](CLIFileHandle& handle, int64_t offset) {
        EXPECT_EQ(1000, handle.write(data.data() + offset, offset, 1000));
    };
    CLIFileHandle handle;
    ASSERT_TRUE(handle.openForDownload(m_path, "rb+"));
    // Nothing is digested before it is asked for.
    written(handle, 0);
    handle.digestWrites(&DWSha1HashAlgorithm::instance(), 1000);
    EXPECT_EQ(nullptr, handle.takeWrittenDigest(0, 1000));

    // The same settings again keep what was digested; other ones forget it.
    written(handle, 1000);
    handle.digestWrites(&DWSha1HashAlgorithm::instance(), 1000);
    EXPECT_NE(nullptr, handle.takeWrittenDigest(1000, 1000));
    written(handle, 1000);
    handle.digestWrites(&DWMd5HashAlgorithm::instance(), 1000);
    EXPECT_EQ(nullptr, handle.takeWrittenDigest(1000, 1000));
    written(handle, 1000);
    std::unique_ptr<DWHasher> md5 = handle.takeWrittenDigest(1000, 1000);
    ASSERT_NE(nullptr, md5);
    EXPECT_EQ(&DWMd5HashAlgorithm::instance(), &md5->getAlgorithm());
    handle.digestWrites(&DWSha1HashAlgorithm::instance(), 1000);

    // A new memory head reads other bytes at its offsets: every digest goes. What is written
    // then is digested as the head and the disk hold it.
    written(handle, 2000);
    handle.setMemBufLen(10);
    EXPECT_EQ(nullptr, handle.takeWrittenDigest(2000, 1000));
    written(handle, 0);
    std::unique_ptr<DWHasher> headed = handle.takeWrittenDigest(0, 1000);
    ASSERT_NE(nullptr, headed);
    std::string held(1000, '\0');
    ASSERT_EQ(1000, handle.read(CLIFileHandle::DOWNLOAD_SIDE, 0, held.data(), 1000));
    EXPECT_EQ(DWCryptSHA1HashString(held), headed->computeAddedHash());
    handle.setMemBufLen(0);

    // A close ends every digest; the file reopened starts afresh.
    for (int64_t at = 0; at < 4000; at += 1000) written(handle, at);
    handle.closeForDownload();
    ASSERT_TRUE(handle.openForDownload(m_path, "rb+"));
    EXPECT_EQ(nullptr, handle.takeWrittenDigest(3000, 1000));
    written(handle, 3000);
    EXPECT_NE(nullptr, handle.takeWrittenDigest(3000, 1000));
    handle.digestWrites(nullptr, 1000);
    written(handle, 3000);
    EXPECT_EQ(nullptr, handle.takeWrittenDigest(3000, 1000));
    handle.closeForDownload();
}

// A mirrored region (the block map) reads as the file holds it: every write through the handle
// that reached the file, only those, and after a reopen or a new memory head what the file says
// then, not what an older copy said.
TEST_F(FileHandleTest, MirroredRegionReadsWhatTheFileHolds) {
    const std::string disk = std::string(100, 'a') + "01234567";
    DWTest::writeFile(m_path, disk);
    const auto region = [](CLIFileHandle& handle) {
        std::string back(10, '?');
        EXPECT_EQ(10, handle.read(CLIFileHandle::DOWNLOAD_SIDE, 100, back.data(), 10));
        return back;
    };
    CLIFileHandle handle;
    ASSERT_TRUE(handle.openForDownload(m_path, "rb+"));
    handle.mirror(100, 10);
    // Bytes past the end of the file read as zero.
    EXPECT_EQ(std::string("01234567") + std::string(2, '\0'), region(handle));
    // A write across the region's start and one past its end: the file and the copy agree.
    EXPECT_EQ(4, handle.write("wxyz", 98, 4));
    EXPECT_EQ(4, handle.write("PQRS", 108, 4));
    EXPECT_EQ(std::string("yz234567PQ"), region(handle));
    std::string partial(3, '?');
    EXPECT_EQ(3, handle.read(CLIFileHandle::DOWNLOAD_SIDE, 97, partial.data(), 3));
    EXPECT_EQ("awx", partial);
    EXPECT_EQ(std::string(98, 'a') + "wxyz234567PQRS", DWTest::readFile(m_path));

    // Changed behind the handle, the file is read again after a reopen.
    handle.closeForDownload();
    DWTest::writeFile(m_path, std::string(100, 'b') + "abcdefghij");
    ASSERT_TRUE(handle.openForDownload(m_path, "rb+"));
    handle.mirror(100, 10);
    EXPECT_EQ("abcdefghij", region(handle));
    // Under a memory head the region is not kept: reads are the file's (or the head's).
    handle.setMemBufLen(200);
    handle.mirror(100, 10);
    EXPECT_EQ(std::string(10, '\0'), region(handle));
    handle.setMemBufLen(0);
    handle.closeForDownload();

    // A write the file refused leaves the copy as the file is.
    ASSERT_TRUE(handle.openForDownload(m_path, "rb"));
    handle.mirror(100, 10);
    EXPECT_EQ("abcdefghij", region(handle));
    EXPECT_EQ(0, handle.write("XYZ", 101, 3));
    EXPECT_EQ("abcdefghij", region(handle));
    handle.closeForDownload();
}

// Bytes a worker wrote ahead through the descriptor are not copied again, the rest of the range
// is; the handle gives no descriptor where write() must do more (the memory head, the mirrored
// map) or while the download side is closed.
TEST_F(FileHandleTest, BytesWrittenAheadAreTakenAsInTheFile) {
    const int64_t size = 64 << 10;
    DWTest::writeFile(m_path, std::string(size + 16, '.'));
    CLIFileHandle handle;
    ASSERT_TRUE(handle.openForDownload(m_path, "rb+"));
    handle.setMemBufLen(4096);
    handle.mirror(size, 16);

    struct {
        const char* what;
        int64_t offset, length;
        bool offered;
    } cases[] = {
        {"inside the content", 8192, 4096, true},
        {"under the memory head", 4000, 200, false},
        {"over the mirrored map", size - 8, 16, false},
        {"empty", 8192, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.offered, handle.receiveDescriptor(c.offset, c.length) >= 0);
    }

    // A worker's write stopped after 1000 bytes: write() puts the other 3096 from the buffer.
    const int descriptor = handle.receiveDescriptor(8192, 4096);
    ASSERT_GE(descriptor, 0);
    const std::string ahead = pattern(1000, 'A');
    ASSERT_EQ(1000, pwrite(descriptor, ahead.data(), ahead.size(), 8192));
    const std::string buffer = pattern(4096, 'a');
    EXPECT_EQ(4096, handle.write(buffer.data(), 8192, 4096, 1000));
    EXPECT_EQ(ahead + buffer.substr(1000), DWTest::readFile(m_path).substr(8192, 4096));

    handle.closeForDownload();
    EXPECT_EQ(-1, handle.receiveDescriptor(8192, 4096));
}

}  // namespace
