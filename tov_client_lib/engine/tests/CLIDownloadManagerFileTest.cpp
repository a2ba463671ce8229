#include "CLIDownloadManager_File.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "CLICacheRequest.h"
#include "CLIConfig.h"
#include "CLIDownloadManagerTestPeer.h"
#include "CLIDownloadManager_Source.h"
#include "CLIDownloadVocabulary.h"
#include "CLIEngineTestFakes.h"
#include "CLIFileAttributes.h"
#include "CLIFileHandle.h"
#include "CLIGlobalData.h"
#include "CLIHashProver.h"
#include "CLIIntegrityChecker.h"
#include "CLIScheduler.h"
#include "CLISharedData.h"
#include "CallCounter.h"
#include "DWData.h"
#include "DWFile.h"
#include "DWFileState.h"
#include "DWHashAlgorithm.h"
#include "DWHasher.h"
#include "DWNet.h"
#include "FECController.h"
#include "TestLog.h"
#include "TestSupport.h"

// The order in which the parts of a file object go.
std::vector<std::string>& endings() {
    // A function-local static exists from the first call on and is shared by the whole program, so
    // a test that compares the list has to clear it just before the objects of interest are
    // destroyed.
    static std::vector<std::string> list;
    return list;
}

// Reaches the members the tests arrange.
class CLIDownloadManagerFileTestPeer {
public:
    // A small file in memory; records its end.
    struct SmallFile : FECDataSource {
        // With blocks of 1024 bytes this makes three blocks, the last of them only 952 bytes long.
        std::string bytes = std::string(3000, 'x');
        ~SmallFile() override { endings().push_back("data source"); }
        bool isOpen() const override { return true; }
        int32_t write(int64_t offset, const void* data, int32_t length) override {
            // Replacing as many bytes as are put in keeps the string at 3000 bytes only while
            // offset + length stays within it. A range over the end would grow the string, and an
            // offset past the end throws std::out_of_range.
            bytes.replace(offset, length, static_cast<const char*>(data), length);
            return length;
        }
        int32_t read(int64_t offset, void* buffer, int32_t length) override {
            // copy() returns how much it really copied, which gives the short read at the end:
            // 1024 bytes asked for at offset 2048 return 952.
            return static_cast<int32_t>(bytes.copy(static_cast<char*>(buffer), length, offset));
        }
    };
    explicit CLIDownloadManagerFileTestPeer(CLIDownloadManager::File& file) : f(file) {}
    void giveCoders() {
        // The coders get a raw pointer to the data source, so it is built first and moved into the
        // file last. Moving the unique_ptr leaves the object at its address and the coders'
        // pointers stay valid.
        auto file = std::make_unique<SmallFile>();
        f._fec.decoder = std::make_unique<FECDecoder>(1024, 30, 3000, 1024, file.get());
        f._fec.encoder = std::make_unique<FECEncoder>(1024, 30, 3000, 1024, file.get());
        f._fec.dataSource = std::move(file);
    }
    // What a Vevedu source does with the coders: a block from the encoder into the decoder.
    void passBlock() {
        // The encoder fills in the block number for chunk 0, and the decoder gets that same number
        // with the bytes. The buffer must hold a full block, 1024 bytes as giveCoders() set it. A
        // failed ASSERT here leaves only this helper, not the calling test.
        uint32_t chunk = 0;
        uint32_t block = 0;
        std::vector<uint8_t> buffer(1024);
        ASSERT_TRUE(f._fec.encoder->getBlock(chunk, buffer.data(), block));
        f._fec.decoder->addBlock(block, buffer.data(), buffer.size());
    }
    // The file takes ownership: the test creates the source with new and never deletes it, and it
    // ends with the file. It has to be in both lists, the one for its kind and the one of all
    // sources.
    void addVeveduSource(CLIDownloadManager::Source* source) {
        f._veveduSourceList.push_back(source);
        f._allSourcesList.push_back(source);
    }
    void postTryComplete() { f._postTryComplete(); }
    // Proofs of the file's hash blocks taken by the workers, delivered as the manager does.
    void proveAside(CLIHashProver* prover) {
        // The capture binds to the File itself, not to this peer object, so a temporary peer may
        // set this up and vanish. The File must still exist whenever the prover delivers.
        f.m_integrityChecker->proveAside(prover, [&file = f] { file._onHashProof(); });
    }
    void postDownloadAbort() { f._postDownloadAbort(); }
    int32_t hashFailures() const { return f._dlstatNumHashFailures; }
    int32_t chargedHashFailures() const { return f._peerChargedHashFailures; }
    bool pausesForHashFailures() { return f._pauseDueToNumHashFailures(); }
    // Handed out by reference so that a test can plant a recognisable start value and later see
    // whether handling a hash failure put it back to 0.
    int64_t& httpThrottleStart() { return f._httpThrottleTimer.start; }

private:
    CLIDownloadManager::File& f;
};

namespace {

using FA = DWFileAttributes;
using File = CLIDownloadManager::File;
using CLIEngineTestFakes::CLITestObjectFactory;
const std::string S_URL = "http://127.0.0.1/f.bin";

::testing::Environment* const s_library =
    ::testing::AddGlobalTestEnvironment(new DWTestLog::LibraryEnvironment);

using CLIEngineTestFakes::AcceptingState;
using CLIEngineTestFakes::TestSource;

// A source that notes when it goes.
class EndingSource : public TestSource {
public:
    using TestSource::TestSource;
    // The hook runs in the derived destructor, while the TestSource part still exists, and before
    // the end is recorded. Whatever the hook touches must therefore outlive the source.
    ~EndingSource() override {
        if (onEnd) onEnd();
        endings().push_back("vevedu");
    }
    // May stay empty; the destructor then only records the end.
    std::function<void()> onEnd;
};

// Counts the announcements the files ask for.
class CountingManager : public CLIDownloadManager {
public:
    using CLIDownloadManager::CLIDownloadManager;
    // Stands in for the real announcement: it notes the arguments as one string, for example
    // "DOWNLOADING 0 -1", and returns false.
    bool _addFile(const AddReason& reason, int32_t completed, int64_t region,
                  const boost::shared_ptr<CLIFileAttributes>& record) override {
        adds.push_back(reason.toString() + " " + std::to_string(completed) + " " +
                       std::to_string(region));
        // Taken at the moment of the call, because the record goes on changing. This is how a test
        // learns how far progress had come when the announcement was made, not where it ended.
        progressAtAdds.push_back(record->calc64(FA::S_PROGRESS));
        return false;
    }
    std::vector<std::string> adds;
    std::vector<int64_t> progressAtAdds;
};

// Shared ground for the tests: one record, one manager and a temporary folder for each test.
// openFile() is optional; tests that need no content build the File directly from the record.
class DownloadFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        DWTestLog::captureAll("*,TRACE+");
        global.setString(CLIGlobalData::installPath, "/tmp/x/Debug/app");
        // Most collaborators are null, so the tests can only take paths of the manager that do
        // without them. The factory is given the manual clock, which makes timer starts
        // predictable.
        manager = std::make_unique<CountingManager>(&shared, &global, nullptr, &config, nullptr,
                                                    nullptr, nullptr, nullptr, nullptr, factory);
        record = boost::shared_ptr<CLIFileAttributes>(
            new CLIFileAttributes(&global, &config, &shared, nullptr));
        record->setString(FA::S_URL, S_URL);
        record->getData()->setBool(FA::S_NEW_DOWNLOAD_MECHANISM.getName(), true);
        dir = DWTest::makeTempDir("dmfile");
    }
    void TearDown() override {
        // The state is the test's own, not one of the file's schedulers.
        if (source) source->setSourceState(nullptr);
        // Users go before what they use: the source holds a pointer to the file, and the file one
        // to the manager.
        source.reset();
        file.reset();
        manager.reset();
    }
    void setState(const DWFileState& state) { record->setString(FA::S_STATUS, state.toString()); }
    // A DOWNLOADING file of the size with its content and block map space open.
    void openFile(int64_t size, const std::string& path = "") {
        record->setInt64(FA::S_SIZE, size);
        record->setString(FA::S_PATH, path.empty() ? dir + "/f.bin" : path);
        setState(DWFileState::S_DOWNLOADING);
        file = std::make_unique<File>(&config, &shared, &global, manager.get(), record);
        // Without a path the file is created or emptied with "wb+". A path given by the caller is
        // opened with "rb+", which requires it to exist already and does not cut it; that suits a
        // device or a file prepared by the test.
        auto handle = boost::make_shared<CLIFileHandle>();
        ASSERT_TRUE(
            handle->openForDownload(record->getString(FA::S_PATH), path.empty() ? "wb+" : "rb+"));
        file->setFileHandle(handle);
        source = std::make_unique<TestSource>(&global, file.get(), &config, 0, record);
        // The state takes the place of a scheduler: it collects the numbers of the blocks reported
        // to it in accepted. The source only points to it, so the fixture keeps it alive.
        state = std::make_unique<AcceptingState>("test-source", size, false, 0);
        source->setSourceState(state.get());
    }
    // Returns one byte of the file as it is on disk. The block map follows the content directly,
    // so the map byte for blocks 0 to 7 is at offset size. Buffered writes are flushed first
    // because another process does the reading. Only files opened by openFile() without a path can
    // be looked at, and a missing byte comes out as 0, so a result of 0 proves nothing.
    int mapByte(int64_t at) {
        file->getFileHandle()->flushToDisk();
        const std::string out = DWTest::runAndCapture(
            {"python3", "-c", "import sys; print(open(sys.argv[1],'rb').read()[int(sys.argv[2])])",
             dir + "/f.bin", std::to_string(at)});
        return std::atoi(out.c_str());
    }

    // Members are constructed in the order they are declared, and each of the next ones takes the
    // address of an earlier one: config before global and shared, the clock before the factory.
    // Reordering them would pass on objects not yet built.
    CLIConfig config{"", false};
    CLIGlobalData global{config};
    CLISharedData shared{DWTest::makeTempDir("dmf"), "data.dat", &config};
    DWManualClock clock;
    CLITestObjectFactory factory{&global, &config, clock.clock()};
    std::unique_ptr<CountingManager> manager;
    boost::shared_ptr<CLIFileAttributes> record;
    std::string dir;
    std::unique_ptr<File> file;
    std::unique_ptr<AcceptingState> state;
    std::unique_ptr<TestSource> source;
};

// A file of 2500 bytes has blocks of 1024, 1024 and 452 bytes. The map's highest bit stands for
// block 0, so block 1 sets 0x40 and block 2 adds 0x20, giving 0x60.
TEST_F(DownloadFileTest, WritesKeepTheBlockMapAndCounters) {
    openFile(2500);
    const std::string data(1024, 'd');
    file->write(1024, 1024, data.data(), *source);
    EXPECT_EQ(1024, record->calc64(FA::S_UNIQUERECV));
    EXPECT_EQ(0x40, mapByte(2500));
    // Emptying the set means the state would take block 1 again if it were reported. That it stays
    // empty shows that 1000 bytes of a 1024-byte block are not reported as a block.
    state->accepted.clear();
    file->write(1024, 1000, data.data(), *source);
    EXPECT_TRUE(state->accepted.empty());
    file->write(2048, 452, data.data(), *source);
    EXPECT_EQ((std::set<int32_t>{2}), state->accepted);
    // Unique bytes grow only with newly accepted blocks, here 1024 and 452. The total below also
    // contains the 1000 bytes that completed nothing.
    EXPECT_EQ(1024 + 452, record->calc64(FA::S_UNIQUERECV));
    EXPECT_EQ(0x60, mapByte(2500));
    EXPECT_EQ(1024 + 1000 + 452, record->calc64(FA::S_TOTALRECV));
    // The range 2048 to 2500 reached the last byte of the file, while nothing has covered byte 0
    // yet. Ten bytes at offset 0 are then enough to count the first byte, although they complete
    // no block.
    EXPECT_EQ(1, record->calc64(FA::S_LAST_BYTE_COUNT));
    EXPECT_EQ(0, record->calc64(FA::S_FIRST_BYTE_COUNT));
    file->write(0, 10, data.data(), *source);
    EXPECT_EQ(1, record->calc64(FA::S_FIRST_BYTE_COUNT));
    file->getFileHandle()->closeForDownload();
}

// A run's first writes go without the file's space reserved ahead: the reservation holds the
// file's lock piece after piece, and the writes that bring a waiting reader its first bytes
// waited for it. Once the run has written S_RESERVE_AFTER bytes the whole file is reserved.
TEST_F(DownloadFileTest, TheSpaceIsReservedOnceTheRunsFirstMegabytesAreWritten) {
    // Three times the threshold, so that an allocation of the full size cannot be mistaken for
    // what the writes alone put on disk: those come to 16384 bytes more than one threshold.
    const int64_t size = 3 * File::S_RESERVE_AFTER;
    // Set on the manager before the File is built, with one worker so that reservations are
    // carried out one after the other.
    CLIDownloadManagerTestPeer(*manager).setHashProver(std::make_unique<CLIHashProver>(1, nullptr));
    CLIHashProver& prover = *manager->getHashProver();
    openFile(size);
    // st_blocks counts units of 512 bytes whatever the block size of the file system. Unlike the
    // file's length it leaves out holes, so it shows what is really allocated. A failed stat gives
    // -1, which is below any amount waited for.
    const auto allocated = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_blocks) * 512 : int64_t(-1);
    };
    // The worker allocates on its own thread, so the amount is polled until it is reached or the
    // time runs out. The last line looks once more, so a result that arrives right at the deadline
    // still counts.
    const auto awaitAllocated = [&](const std::string& path, int64_t bytes) {
        const auto end =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(DWTest::scaledMs(60000));
        while (allocated(path) < bytes && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return allocated(path) >= bytes;
    };
    // One worker takes reservations in turn: one asked for by the first write would have had its
    // first chunk allocated before this one's.
    const std::string marker = dir + "/marker.bin";
    const int markerFd = ::open(marker.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(markerFd, 0);
    // ftruncate gives the marker its length of 1 MiB without allocating it; the blocks that appear
    // later come from the reservation.
    ASSERT_EQ(0, ::ftruncate(markerFd, 1 << 20));

    const std::string path = record->getString(FA::S_PATH);
    const std::string first(16384, 'a');
    file->write(0, static_cast<int64_t>(first.size()), first.data(), *source);
    prover.reserve(markerFd, 0, 1 << 20);
    // If the marker gets no blocks, this file system cannot show a reservation at all, and the
    // checks on the download would say nothing.
    if (!awaitAllocated(marker, 1 << 20)) GTEST_SKIP() << "the file system allocates nothing ahead";
    EXPECT_LT(allocated(path), File::S_RESERVE_AFTER);

    const std::string rest(static_cast<size_t>(File::S_RESERVE_AFTER), 'b');
    // Together with the first 16384 bytes the run has now written more than S_RESERVE_AFTER, which
    // triggers the reservation of the whole file, including the part nothing was written to.
    file->write(16384, static_cast<int64_t>(rest.size()), rest.data(), *source);
    EXPECT_TRUE(awaitAllocated(path, size)) << allocated(path) << " of " << size;
    file->getFileHandle()->closeForDownload();
}

// A long range sets the bits of its new blocks across several map bytes in one go, keeping
// the bits that were set before and leaving those of blocks the scheduler had already.
TEST_F(DownloadFileTest, LongRangesSetTheirNewBlocksAcrossMapBytes) {
    const int64_t size = 40 * 1024 + 100;  // 41 blocks
    openFile(size);
    const std::string data(40 * 1024, 'L');
    // 39 / 8 gives map byte 4 and 39 % 8 gives position 7, counted from the highest bit.
    file->write(39 * 1024, 1024, data.data(), *source);  // block 39: byte 4, bit 0x01
    state->accepted.insert(10);                          // block 10 counts as had
    file->write(3 * 1024, 30 * 1024, data.data(), *source);
    // Blocks 3..32, of which 10 was had already, and 39 from before.
    EXPECT_EQ(1024 * (29 + 1), record->calc64(FA::S_UNIQUERECV));
    // The file was not sized: it ends with the last map byte written (block 39's).
    const int expected[5] = {0x1F, 0xDF, 0xFF, 0xFF, 0x81};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(expected[i], mapByte(size + i)) << "map byte " << i;
    // The content is on disk where the bits say.
    file->getFileHandle()->flushToDisk();
    const std::string disk = DWTest::readFile(dir + "/f.bin");
    ASSERT_EQ(static_cast<size_t>(size + 5), disk.size());
    EXPECT_EQ(std::string(30 * 1024, 'L'), disk.substr(3 * 1024, 30 * 1024));
    file->getFileHandle()->closeForDownload();
}

// Walks through the ranges write() must refuse or shorten, and uses the total received as
// evidence: it stays where it was for each dropped range.
TEST_F(DownloadFileTest, RangesOutsideTheFileAreCutOrDropped) {
    openFile(2500);
    const std::string data(600, 'e');
    // 2000 + 600 passes the end at 2500 by 100, so 500 bytes are kept.
    file->write(2000, 600, data.data(), *source);
    EXPECT_EQ(1u, DWTestLog::countLogged("Asked to write past the end of the file [2000-2600) > "
                                         "2500 for file '" +
                                         S_URL + "', truncating length"));
    EXPECT_EQ(500, record->calc64(FA::S_TOTALRECV));
    // A negative offset, an offset exactly at the end and a negative length are each dropped
    // without touching the counter.
    file->write(-5, 10, data.data(), *source);
    file->write(2500, 10, data.data(), *source);
    file->write(0, -3, data.data(), *source);
    EXPECT_EQ(500, record->calc64(FA::S_TOTALRECV));
    // A peer's bytes after hash failures of a streamed file are dropped; the origin's are not.
    record->getData()->setBool(FA::S_STREAMED.getName(), true);
    record->setInt64(FA::S_FAILED_BYTES, 1024);
    // The same source plays both parts through this flag, so the peer flag is the only difference
    // between the dropped write and the one that is counted.
    source->peer = true;
    file->write(0, 100, data.data(), *source);
    EXPECT_EQ(500, record->calc64(FA::S_TOTALRECV));
    source->peer = false;
    file->write(0, 100, data.data(), *source);
    EXPECT_EQ(600, record->calc64(FA::S_TOTALRECV));
    // Not DOWNLOADING: silently nothing.
    setState(DWFileState::S_PAUSED);
    file->write(0, 100, data.data(), *source);
    EXPECT_EQ(600, record->calc64(FA::S_TOTALRECV));
    file->getFileHandle()->closeForDownload();
}

// Writes to /dev/full fail with ENOSPC on Linux, which gives a disk error without filling a disk.
// No byte arrived, so neither progress nor unique bytes may grow, and the error stays in the
// record for later handling.
TEST_F(DownloadFileTest, AFailedWriteRecordsTheDiskErrorAndCountsNothing) {
    record->getData()->setBool(FA::S_SIMPLE_DOWNLOAD_MECHANISM.getName(), true);
    openFile(4096, "/dev/full");
    const std::string data(100, 'f');
    file->write(0, 100, data.data(), *source);
    EXPECT_EQ(0, record->calc64(FA::S_PROGRESS));
    EXPECT_EQ(0, record->calc64(FA::S_UNIQUERECV));
    EXPECT_EQ(13, record->calc64(FA::S_ERROR));
    EXPECT_EQ(1, record->calc64(FA::S_SUBERROR));
    EXPECT_EQ("Disk Error.Insufficient Disk Space", record->getString(FA::S_ERRORSTRING));
    // The flag on the file object is separate from the error keys in the record; both must be set
    // by the same failed write.
    EXPECT_TRUE(file->hasPendingInsufficientDiskSpace());
    EXPECT_EQ(1u, DWTestLog::countLogged("ENOSPC"));
    file->getFileHandle()->closeForDownload();
}

// _checkSpace() reads size and path from the record at each call, so one File serves all three
// situations. An unknown size of 0 passes, since there is nothing to compare.
TEST_F(DownloadFileTest, SpaceCheck) {
    record->setInt64(FA::S_SIZE, 0);
    file = std::make_unique<File>(&config, &shared, &global, manager.get(), record);
    EXPECT_TRUE(file->_checkSpace());
    record->setString(FA::S_PATH, dir + "/big.bin");
    // 2 to the power of 60 bytes is more than the volume of a test machine has free, so the
    // refusal does not depend on the machine.
    record->setInt64(FA::S_SIZE, int64_t(1) << 60);
    EXPECT_FALSE(file->_checkSpace());
    EXPECT_TRUE(file->hasPendingInsufficientDiskSpace());
    EXPECT_EQ(1u, DWTestLog::countLogged("Cannot download '" + S_URL + "' because is '" +
                                         std::to_string(int64_t(1) << 60) + "' bytes ("));
    EXPECT_EQ("Disk Error.Insufficient Disk Space", record->getString(FA::S_ERRORSTRING));
    // Already allocated to its full size: no question asked.
    DWTest::writeFile(dir + "/big.bin", std::string(100, 'x'));
    // The file on disk already has the 100 bytes the record asks for, so nothing remains to be
    // allocated.
    record->setInt64(FA::S_SIZE, 100);
    EXPECT_TRUE(file->_checkSpace());
}

// The first File shows values carried from the record and the user's settings into the object, the
// second how the older mechanism overrides one of them.
TEST_F(DownloadFileTest, ConstructionReadsTheRecordAndSettings) {
    record->setInt64(FA::S_DELAY_HTTP, 30);
    record->setInt64(FA::S_MAXUPLOADRATE, 500);
    record->setInt64(FA::S_SIZE, 4096);
    record->setInt64(FA::S_PROGRESS, 1500);
    global.setInt64(CLIGlobalData::userSettingPeerRatio, 3);
    file = std::make_unique<File>(&config, &shared, &global, manager.get(), record);
    // The record has seconds and the timer microseconds: 30 becomes 30000000. The start is the
    // manual clock's current time, so equality can be asked for.
    EXPECT_EQ(30000000, file->getDelayHttpAlarm().interval);
    EXPECT_EQ(clock.now(), file->getDelayHttpAlarm().start);
    // A record value of 500 comes out as a budget of 1000. No receive limit was set, and -1 stands
    // for that.
    EXPECT_EQ(1000, file->getSendSpeedBudget());
    EXPECT_EQ(-1, file->getRecvSpeedBudget());
    EXPECT_EQ(3, file->getMaxPeerUploadRatio());
    EXPECT_TRUE(file->isPeerRatioFromUserSetting());
    EXPECT_EQ(1u, DWTestLog::countLogged("Set max peer UL/DL user ratio to 3"));
    // 1500 is one block of 1024 and 476 bytes, so it does not lie on a block edge. The 4096 set
    // for the second File is exactly four blocks and gives no warning.
    EXPECT_EQ(1u, DWTestLog::countLogged("Progress not a multiple of blocksize: 1500"));
    const std::string srid = record->getString(FA::S_SRID);
    ASSERT_EQ(10u, srid.size());
    EXPECT_EQ(std::string::npos, srid.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"));
    file.reset();

    // The older mechanism always uses 256 KiB hash blocks.
    record->getData()->setBool(FA::S_NEW_DOWNLOAD_MECHANISM.getName(), false);
    record->setInt64(FA::S_HASH_BLOCK_SIZE, 4096);
    record->setInt64(FA::S_PROGRESS, 4096);
    // Starting the capture again drops the first File's messages; without this its progress
    // warning would be counted below.
    DWTestLog::startCapture();
    file = std::make_unique<File>(&config, &shared, &global, manager.get(), record);
    EXPECT_EQ(262144, record->calc64(FA::S_HASH_BLOCK_SIZE));
    EXPECT_EQ(262144, file->getHashBlockSize());
    EXPECT_EQ(0u, DWTestLog::countLogged("Progress not a multiple"));
}

// A redownload (after a content hash failure, or in simple download mode) starts every count
// over: verified and hashless bytes left from the first run would pass the complete check's
// "verified bytes equal the size" before anything is verified again.
TEST_F(DownloadFileTest, ARedownloadStartsItsCountsOver) {
    // The two reasons for a redownload are tried one at a time, each with the other's flag false,
    // so neither can hide that the other does nothing.
    for (const bool simple : {false, true}) {
        SCOPED_TRACE(simple ? "simple download mode" : "content hash failure");
        DWTest::writeFile(dir + "/f.bin", std::string(8192, 'x'));
        record->setString(FA::S_PATH, dir + "/f.bin");
        setState(DWFileState::S_WAITING);
        record->setInt64(FA::S_SIZE, 8192);
        // Every counter is planted with the full size, so one the constructor leaves out shows up
        // as 8192, reported with its key's name.
        for (const FA::Key* key : {&FA::S_PROGRESS, &FA::S_SERVABLE_PROGRESS, &FA::S_UNIQUERECV,
                                   &FA::S_TOTALRECV, &FA::S_VERIFIED_BYTES, &FA::S_HASHLESS_BYTES})
            record->setInt64(*key, 8192);
        record->getData()->setBool(FA::S_SIMPLE_DOWNLOAD_MECHANISM.getName(), simple);
        record->getData()->setBool(FA::S_CONTENT_HASH_FAILURE.getName(), !simple);
        file = std::make_unique<File>(&config, &shared, &global, manager.get(), record);
        for (const FA::Key* key : {&FA::S_PROGRESS, &FA::S_SERVABLE_PROGRESS, &FA::S_UNIQUERECV,
                                   &FA::S_TOTALRECV, &FA::S_VERIFIED_BYTES, &FA::S_HASHLESS_BYTES})
            EXPECT_EQ(0, record->calc64(*key)) << key->getName();
        // The size goes too, and the old content is cut to nothing, so neither can be taken for a
        // result of the new run.
        EXPECT_FALSE(record->getData()->contains(FA::S_SIZE));
        EXPECT_EQ(0u, std::filesystem::file_size(dir + "/f.bin"));
        // The File goes before the next round rewrites the record and the file on disk, because
        // its destructor still changes the record.
        file.reset();
    }
}

// A File destroyed while DOWNLOADING must leave another state behind. Connected and not stopping
// is the unexpected case: it becomes PAUSED and logs a warning. When the manager is stopping or
// the connection is gone it becomes DISCONNECTED without one.
TEST_F(DownloadFileTest, DestructionLeavesNoFileDownloading) {
    struct Case {
        bool connected;
        bool stopping;
        const char* state;
        const char* reason;
        size_t warnings;
    } cases[] = {{true, false, "PAUSED", "unknown", 1},
                 {true, true, "DISCONNECTED", "disconnected", 0},
                 {false, false, "DISCONNECTED", "disconnected", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state + std::string(c.stopping ? " stopping" : ""));
        global.setBool(CLIGlobalData::connectedToCn, c.connected);
        // Nothing takes the stop back, so the case that needs a running manager has to be first in
        // the table.
        if (c.stopping) manager->stop(false);
        setState(DWFileState::S_DOWNLOADING);
        DWTestLog::startCapture();
        file = std::make_unique<File>(&config, &shared, &global, manager.get(), record);
        file.reset();
        EXPECT_EQ(c.state, record->getString(FA::S_STATUS));
        EXPECT_EQ(c.reason, record->getString(FA::S_PAUSE_REASON));
        EXPECT_EQ(c.warnings, DWTestLog::countLogged(
                                  "File '" + S_URL +
                                  "' shouldn't be in the 'DOWNLOADING' state on destruction when "
                                  "connected to the CN."));
    }
}

// The name on disk ends in ".PART" while the record says ".part", so the extension has to be
// matched without regard to case. Once the File has come and gone, the content is under the final
// name and both keys about the extension are removed.
TEST_F(DownloadFileTest, ACompleteDotPartFileGetsItsName) {
    const std::string part = dir + "/movie.mp4.PART";
    DWTest::writeFile(part, "content");
    record->setString(FA::S_PATH, part);
    record->setString(FA::S_DOT_PART_EXT, ".part");
    record->getData()->setBool(FA::S_USE_DOT_PART.getName(), true);
    setState(DWFileState::S_COMPLETE);
    file = std::make_unique<File>(&config, &shared, &global, manager.get(), record);
    file.reset();
    EXPECT_EQ(dir + "/movie.mp4", record->getString(FA::S_PATH));
    EXPECT_EQ("content", DWTest::readFile(dir + "/movie.mp4"));
    EXPECT_FALSE(record->getData()->contains(FA::S_DOT_PART_EXT));
    EXPECT_FALSE(record->getData()->contains(FA::S_USE_DOT_PART));
    EXPECT_EQ("COMPLETE", record->getString(FA::S_STATUS));
    // The modification time is stored twice with one value, as the last one seen and as the one at
    // completion.
    EXPECT_NE(0, record->calc64(FA::S_LAST_MTIME));
    EXPECT_EQ(record->calc64(FA::S_LAST_MTIME), record->calc64(FA::S_COMPLETE_MTIME));
}

// With a null algorithm the record must still name one, because later hashing depends on it; SHA1
// is the default written down and logged.
TEST_F(DownloadFileTest, IntegrityDataWithoutAlgorithmIsSha1) {
    file = std::make_unique<File>(&config, &shared, &global, manager.get(), record);
    DWData head;
    file->setIntegrityData("7", nullptr, 65536, nullptr, "3", "", head);
    EXPECT_EQ("SHA1", record->getString(FA::S_INTEGRITY_HASH_ALGORITHM));
    EXPECT_EQ(65536, record->calc64(FA::S_HASH_BLOCK_SIZE));
    EXPECT_FALSE(record->getData()->contains(FA::S_INTEGRITY_MASTER_VERSION));
    EXPECT_EQ(2u, DWTestLog::countLogged("Received integrity version with algorithm 'SHA1', "
                                         "version '7', hashblock size '65536' for '" +
                                         S_URL + "'"));
}

// ---- sending to peers ----------------------------------------------------------------------

// A connected socket of the engine over a descriptor of the test's own.
DWNetTcpSocket* wrap(int fd) {
    // The descriptor belongs to the returned socket from here on. Tests end it with
    // DWNetTcpSocketClose() and close only the other end of the connection themselves.
    auto* socket = new DWNetTcpSocket;
    socket->socket = fd;
    socket->state = DWNetTcpSocket::CONNECTED;
    socket->host = "127.0.0.1:0";
    return socket;
}

std::string content(size_t length) {
    std::string text(length, '\0');
    // The product i * 7 alone repeats every 256 bytes. Adding i / 251 shifts the pattern as the
    // offset grows: byte 0 is 0, byte 256 is 1. Data sent from a wrong offset is therefore likely
    // to differ.
    for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>(i * 7 + i / 251);
    return text;
}

// 150000 bytes leave as two full chunks of 65536 and a rest of 18928. Writing through the file
// handle puts the content in place without going through File::write and its counters.
TEST_F(DownloadFileTest, SendGoesOutInChunksOfAtMost64KiB) {
    openFile(150000);
    const std::string bytes = content(150000);
    ASSERT_EQ(150000, file->getFileHandle()->write(bytes.data(), 0, 150000));

    // A packet socket keeps the boundaries of each send.
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair));
    std::vector<ssize_t> chunks;
    std::string received;
    std::thread reader([&] {
        // The buffer is 128 KiB, twice the largest chunk allowed. A packet socket cuts off what
        // does not fit the buffer, so a smaller one would hide a chunk that is too big.
        std::vector<char> buffer(1 << 17);
        while (received.size() < 150000) {
            const ssize_t n = recv(pair[1], buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            chunks.push_back(n);
            received.append(buffer.data(), static_cast<size_t>(n));
        }
    });
    DWNetTcpSocket* socket = wrap(pair[0]);
    DWTestLog::startCapture();
    EXPECT_EQ(150000, file->send(socket, 0, 150000));
    // The reader's vector and string may only be looked at after the join; before it the other
    // thread may still be adding to them.
    reader.join();
    EXPECT_EQ((std::vector<ssize_t>{65536, 65536, 18928}), chunks);
    EXPECT_TRUE(received == bytes);
    EXPECT_EQ(150000, record->calc64(FA::S_PEERSENT));
    // The message about a missing ratio comes once for each chunk, which shows that the ratio is
    // looked at again before or after every one of them.
    EXPECT_EQ(3u, DWTestLog::countLogged("No peer UL/DL ratio set for this download"));
    EXPECT_EQ(0, file->send(socket, 0, 0));
    DWNetTcpSocketClose(socket);
    close(pair[1]);
    file->getFileHandle()->closeForDownload();
}

// A ratio stops a send at the chunk that reached it, not at the end of the range asked for.
TEST_F(DownloadFileTest, SendStopsAtTheChunkThatReachedTheRatio) {
    record->setInt64(FA::S_PEERRATIO, 1);
    record->setInt64(FA::S_PEERSENT, 80000);
    openFile(150000);
    const std::string bytes = content(150000);
    ASSERT_EQ(150000, file->getFileHandle()->write(bytes.data(), 0, 150000));
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair));
    std::string received;
    std::thread reader([&] {
        std::vector<char> buffer(1 << 17);
        for (ssize_t n; (n = recv(pair[1], buffer.data(), buffer.size(), 0)) > 0;)
            received.append(buffer.data(), static_cast<size_t>(n));
    });
    DWNetTcpSocket* socket = wrap(pair[0]);
    // 80000 + 65536 is under the allowance of 150000, the second chunk reaches it.
    EXPECT_EQ(131072, file->send(socket, 0, 150000));
    EXPECT_TRUE(record->test(FA::S_PEER_RATIO_EXCEEDED));
    EXPECT_EQ(80000 + 131072, record->calc64(FA::S_PEERSENT));
    // Closing comes before the join, because the reader has no byte count to stop at and ends only
    // when the connection does.
    DWNetTcpSocketClose(socket);
    reader.join();
    close(pair[1]);
    EXPECT_EQ(131072u, received.size());
    file->getFileHandle()->closeForDownload();
}

// First an independent program receives the whole range over TCP, then a peer that never reads
// shows where a send gives up.
TEST_F(DownloadFileTest, SendReachesSocatWholeAndStopsAtAFullSocket) {
    if (!DWTest::haveProgram("socat")) GTEST_SKIP() << "socat is not available";
    openFile(150000);
    const std::string bytes = content(150000);
    ASSERT_EQ(150000, file->getFileHandle()->write(bytes.data(), 0, 150000));

    const uint16_t port = DWTest::freeTcpPort();
    const std::string out = dir + "/socat.out";
    DWTest::ChildProcess socat;
    ASSERT_TRUE(socat.start({"socat", "-u",
                             "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
                             "CREATE:" + out}));
    // socat takes one connection: no probe of the port, the connect is retried until it holds.
    DWNetTcpSocket* socket = nullptr;
    for (int i = 0; i < 500 && !socket; ++i) {
        socket = DWNetTcpSocketOpen(nullptr, "127.0.0.1:" + std::to_string(port));
        // want says what the connection is still waiting for, and 0 means it is established. It
        // starts at -1 so that the loop is entered. A failed attempt closes the socket and sets it
        // to null, which makes the outer loop open a new one while socat starts up.
        int want = -1;
        for (int j = 0; j < 1000 && socket && want != 0; ++j) {
            if (!DWNetTcpSocketOpenContinue(socket, &want)) {
                DWNetTcpSocketClose(socket);
                socket = nullptr;
            }
            if (socket && want != 0) usleep(1000);
        }
        if (!socket) usleep(10000);
    }
    ASSERT_NE(nullptr, socket);
    EXPECT_EQ(150000, file->send(socket, 0, 150000));
    DWNetTcpSocketClose(socket);
    // Closing the connection is what makes socat finish. Waiting for its exit makes sure the
    // output file is complete before it is read.
    EXPECT_EQ(0, socat.wait(10000));
    EXPECT_TRUE(DWTest::readFile(out) == bytes);

    // A peer that reads nothing: the call ends with what the socket took of the first chunk.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    // The small receive buffer is set on the listener before it listens, since an accepted
    // connection inherits it. Together with the small send buffer below it makes the connection
    // fill up after few bytes.
    setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, listen(listener, 1));
    // The address was bound with port 0, so the kernel chose a port; this reads it back for the
    // connect.
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    setsockopt(client, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    const int peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    // Needed because nobody reads on the other side: a blocking send would wait forever instead of
    // returning what was taken.
    DWNetSetNonBlocking(client);
    socket = wrap(client);
    const int64_t before = record->calc64(FA::S_PEERSENT);
    DWTestLog::startCapture();
    const int64_t took = file->send(socket, 1000, 140000);
    EXPECT_GT(took, 0);
    // Less than one chunk was taken, and the ratio message below appears once, so no second chunk
    // was tried after the short one. Only the bytes the socket took are counted as sent.
    EXPECT_LT(took, 65536);
    EXPECT_EQ(before + took, record->calc64(FA::S_PEERSENT));
    EXPECT_EQ(1u, DWTestLog::countLogged("No peer UL/DL ratio set for this download"));
    // Closed before the peer reads, so that recv() hands over the buffered bytes and then returns
    // 0, which ends the loop below.
    DWNetTcpSocketClose(socket);
    std::string got;
    std::vector<char> buffer(65536);
    for (ssize_t n; (n = recv(peer, buffer.data(), buffer.size(), 0)) > 0;)
        got.append(buffer.data(), static_cast<size_t>(n));
    EXPECT_EQ(static_cast<size_t>(took), got.size());
    EXPECT_TRUE(got == bytes.substr(1000, static_cast<size_t>(took)));
    close(peer);
    close(listener);
    file->getFileHandle()->closeForDownload();
}

// Bytes past the memory head go from the file to a TCP connection by sendfile: what arrives is
// what read() gives, across the head's edge, a hash block's edge and a file shorter than asked.
TEST_F(DownloadFileTest, SendOverTcpGivesTheFileBytesAcrossEveryEdge) {
    // Each row picks an edge where the source of the bytes changes or the file ends. Where the
    // file is cut, sent is what lies between offset and cut: 100000 - 60000 = 40000 of the 50000
    // asked for, and 0 when the offset is already past the cut.
    const struct {
        const char* name;
        int32_t memoryHead;
        int64_t offset;
        int64_t length;
        int64_t onDisk;  // the file cut to this length after the write; -1: left whole
        int64_t sent;
        int64_t step;  // the most one call is asked for, as a send budget gives it
    } cases[] = {
        {"whole, not a multiple of a piece", 0, 0, 150000, -1, 150000, 150000},
        {"a budget of 5000 bytes a call", 0, 60000, 20000, -1, 20000, 5000},
        {"a hash block's edge inside the range", 0, 65536 - 100, 200, -1, 200, 200},
        {"from a hash block's edge to the end", 0, 131072, 18928, -1, 18928, 18928},
        {"across the memory head's edge", 1000, 0, 70000, -1, 70000, 70000},
        {"inside the memory head", 4096, 100, 1000, -1, 1000, 1000},
        {"a file shorter than its progress", 0, 60000, 50000, 100000, 40000, 50000},
        {"nothing on disk at the offset", 0, 120000, 1000, 100000, 0, 1000},
    };
    openFile(150000);
    const std::string bytes = content(150000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Under the memory head the disk keeps other bytes than the ones read gives.
        file->getFileHandle()->setMemBufLen(0);
        // With no memory head the whole file is first filled with 'x' on disk. The second write,
        // with the head set, leaves the 'x' bytes under it on disk, so sending those from disk
        // instead of memory would show in the comparison. Writing all 150000 bytes also restores
        // the length after a case that cut the file.
        ASSERT_EQ(150000, file->getFileHandle()->write(std::string(150000, 'x').data(), 0, 150000));
        file->getFileHandle()->setMemBufLen(c.memoryHead);
        ASSERT_EQ(150000, file->getFileHandle()->write(bytes.data(), 0, 150000));
        if (c.onDisk >= 0) {
            ASSERT_EQ(0, truncate((dir + "/f.bin").c_str(), c.onDisk));
        }

        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
        ASSERT_EQ(0, listen(listener, 1));
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        const int client = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
        const int peer = accept(listener, nullptr, nullptr);
        ASSERT_GE(peer, 0);
        std::string got;
        // Reads all the time while the test sends, otherwise the larger ranges would fill the
        // socket and stall.
        std::thread reader([&] {
            std::vector<char> buffer(65536);
            for (ssize_t n; (n = recv(peer, buffer.data(), buffer.size(), 0)) > 0;)
                got.append(buffer.data(), static_cast<size_t>(n));
        });
        DWNetSetNonBlocking(client);
        DWNetTcpSocket* socket = wrap(client);
        const int64_t before = record->calc64(FA::S_PEERSENT);
        DWTestLog::startCapture();
        // A call that sends nothing met a full socket (the reader catches up) or the file's end.
        int64_t sent = 0;
        // The client does not block, so a range may need many calls. Each continues at offset +
        // sent and asks for no more than step. The limit on rounds turns a send that never gets
        // ahead into a failed expectation instead of a hang.
        for (int rounds = 0; sent < c.length && rounds < 1000; ++rounds) {
            const int64_t n =
                file->send(socket, c.offset + sent, std::min(c.step, c.length - sent));
            EXPECT_LE(n, c.step);
            sent += n;
            if (n > 0) continue;
            // A zero before the expected amount means a full socket and is retried after a short
            // poll. Once that amount is reached, zero means the end of the file.
            if (sent >= c.sent) break;
            pollfd writable{client, POLLOUT, 0};
            poll(&writable, 1, 100);
        }
        EXPECT_EQ(c.sent, sent);
        EXPECT_EQ(before + sent, record->calc64(FA::S_PEERSENT));
        const bool warned = DWTestLog::countLogged("Unable to read") > 0;
        // The warning must appear exactly when the file could not supply the range, and not when
        // only the socket was full.
        EXPECT_EQ(c.sent < c.length, warned);
        DWNetTcpSocketClose(socket);
        reader.join();
        // The sent amount alone would not show wrong bytes; the content tells whether memory head
        // and disk were joined at the right place.
        EXPECT_TRUE(got ==
                    bytes.substr(static_cast<size_t>(c.offset), static_cast<size_t>(c.sent)));
        close(peer);
        close(listener);
    }
    file->getFileHandle()->closeForDownload();
}

// ---- a full disk ---------------------------------------------------------------------------

// Fills the folder's volume with one file; its length.
int64_t fillVolume(const std::string& path) {
    // Each page is flushed by itself, so the stream reports a full volume at the page that no
    // longer fits. The result counts the pages that were written whole, which lets the test later
    // give back exactly one of them.
    std::ofstream filler(path, std::ios::binary);
    const std::string page(4096, 'z');
    int64_t written = 0;
    while (filler.write(page.data(), page.size()) && filler.flush()) written += 4096;
    return written;
}

// Runs in a private mount namespace over a small tmpfs: this program runs the test again there.
TEST_F(DownloadFileTest, AFullDiskStopsTheDownloadAndCountsWhatWasWritten) {
    // The variable tells the two runs apart. Unset, this is the outer run: it mounts the tmpfs,
    // starts this same test on it and judges the output. Set, it is the inner run, which does the
    // real work in that folder.
    const char* mounted = std::getenv("SKYLOOM_TMPFS_DIR");
    if (!mounted) {
        const std::string folder = DWTest::makeTempDir("tmpfs");
        char exe[4096] = {};
        // readlink() does not end the text with a zero. The array starts out zeroed and one byte
        // is held back, so the path is terminated.
        ASSERT_GT(readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
        const std::string script =
            "mount -t tmpfs -o size=256k tmpfs '" + folder + "' && SKYLOOM_TMPFS_DIR='" + folder +
            "' exec '" + exe +
            "' --gtest_filter=DownloadFileTest.AFullDiskStopsTheDownloadAndCountsWhatWasWritten";
        int status = -1;
        // Mounting needs root. An ordinary user gets -r as well, which maps the user to root
        // inside a new user namespace.
        const std::string output = DWTest::runAndCapture(
            {"unshare", geteuid() == 0 ? "-m" : "-rm", "sh", "-c", script}, &status);
        // Without the banner of the test framework the inner run never started, so the namespace
        // or the mount was refused. That is a reason to skip, not a failure.
        if (output.find("[==========]") == std::string::npos)
            GTEST_SKIP() << "no private mount namespace here: " << output;
        EXPECT_EQ(0, status) << output;
        EXPECT_NE(std::string::npos, output.find("[  PASSED  ] 1 test.")) << output;
        // The inner run must not skip either; its exit status alone would not show that.
        EXPECT_EQ(std::string::npos, output.find("SKIPPED")) << output;
        return;
    }
    const std::string volume = mounted;
    struct statvfs vfs {};
    ASSERT_EQ(0, statvfs(volume.c_str(), &vfs));
    // Stops the test before it fills anything if the folder turns out to be a larger volume than
    // the 256 KiB one made for it.
    ASSERT_LE(static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize, 256u * 1024);

    // Too big for the volume: the space check tags it.
    record->setString(FA::S_PATH, volume + "/big.bin");
    record->setInt64(FA::S_SIZE, 1 << 20);
    // The space check asks only for what is left: 1048576 - 4096 = 1044480 bytes, the figure
    // expected in the message.
    record->setInt64(FA::S_PROGRESS, 4096);
    file = std::make_unique<File>(&config, &shared, &global, manager.get(), record);
    EXPECT_FALSE(file->_checkSpace());
    EXPECT_EQ(1u, DWTestLog::countLogged(
                      "Cannot download '" + S_URL +
                      "' because is '1048576' bytes (1044480 remain) "
                      "and only " +
                      std::to_string(static_cast<uint64_t>(vfs.f_bfree) * vfs.f_frsize) +
                      " free, tagging INSUFFICIENTDISKSPACE."));
    EXPECT_TRUE(file->hasPendingInsufficientDiskSpace());
    file.reset();

    // A download on a full volume: 100 bytes fit the stream buffer, the flush fails.
    record->setInt64(FA::S_PROGRESS, 0);
    // The empty file has to exist before the volume is full, since openFile() opens a given path
    // with "rb+" and creates nothing.
    DWTest::writeFile(volume + "/f.bin", "");
    openFile(65536, volume + "/f.bin");
    const int64_t filled = fillVolume(volume + "/filler");
    ASSERT_GT(filled, 0);
    DWTestLog::startCapture();
    const std::string data = content(65536);
    // The hundred bytes complete no block, yet the total must stay at 0 as well: bytes that only
    // reached the buffer do not count as received.
    file->write(0, 100, data.data(), *source);
    EXPECT_EQ(13, record->calc64(FA::S_ERROR));
    EXPECT_EQ(1, record->calc64(FA::S_SUBERROR));
    EXPECT_EQ("Disk Error.Insufficient Disk Space", record->getString(FA::S_ERRORSTRING));
    EXPECT_TRUE(file->hasPendingInsufficientDiskSpace());
    EXPECT_EQ(0, record->calc64(FA::S_UNIQUERECV));
    EXPECT_EQ(0, record->calc64(FA::S_TOTALRECV));
    EXPECT_EQ(1u, DWTestLog::countLogged("ENOSPC"));
    source->setSourceState(nullptr);
    source.reset();
    file->getFileHandle()->closeForDownload();
    file.reset();

    // Simple mode with one page left: progress grows by what reached the disk, and the download
    // does not ask to complete.
    ASSERT_TRUE(DWFileSetLength(volume + "/filler", filled - 4096));
    // The errors of the previous download would otherwise satisfy the expectations at the end
    // without a new failure.
    record->remove(FA::S_ERROR);
    record->remove(FA::S_SUBERROR);
    record->remove(FA::S_ERRORSTRING);
    record->setBool(FA::S_SIMPLE_DOWNLOAD_MECHANISM, true);
    record->setString(FA::S_PATH, volume + "/simple.bin");
    setState(DWFileState::S_DOWNLOADING);
    file = std::make_unique<File>(&config, &shared, &global, manager.get(), record);
    // Set after construction because a File in simple mode can start over and drop the size from
    // the record, as ARedownloadStartsItsCountsOver shows.
    record->setInt64(FA::S_SIZE, 65536);
    auto handle = boost::make_shared<CLIFileHandle>();
    ASSERT_TRUE(handle->openForDownload(volume + "/simple.bin", "wb+"));
    file->setFileHandle(handle);
    source = std::make_unique<TestSource>(&global, file.get(), &config, 0, record);
    std::string queued;
    // Empties the queue of messages from the steps before, so that a message found at the end
    // could only come from the write below.
    while (shared.queuePopFront(CLISharedData::S_DOWNLOAD_MANAGER_QUEUE, queued)) {
    }
    // Of 65536 bytes only the first 4096 fit. Progress, unique and total bytes all follow the
    // amount written, not the amount offered, and the File must not take the end of the range for
    // the end of the download.
    file->write(0, 65536, data.data(), *source);
    EXPECT_EQ(4096, record->calc64(FA::S_PROGRESS));
    EXPECT_EQ(4096, record->calc64(FA::S_UNIQUERECV));
    EXPECT_EQ(4096, record->calc64(FA::S_TOTALRECV));
    EXPECT_EQ(1u, DWTestLog::countLogged("Wrote 4096 of 65536 bytes, error ENOSPC"));
    EXPECT_TRUE(file->hasPendingInsufficientDiskSpace());
    EXPECT_EQ(13, record->calc64(FA::S_ERROR));
    EXPECT_FALSE(shared.queuePopFront(CLISharedData::S_DOWNLOAD_MANAGER_QUEUE, queued));
    handle->closeForDownload();
    EXPECT_EQ(data.substr(0, 4096), DWTest::readFile(volume + "/simple.bin"));
}

// ---- destruction order -----------------------------------------------------------------------

TEST_F(DownloadFileTest, VeveduSourcesGoBeforeTheCodersTheyUse) {
    file = std::make_unique<File>(&config, &shared, &global, manager.get(), record);
    CLIDownloadManagerFileTestPeer peer(*file);
    // Puts an encoder, a decoder and their data source into the file. None of them records its end
    // but the data source, so the blocks passed by the ending sources are what shows the coders
    // still exist.
    peer.giveCoders();
    // Each source hands a block from the encoder to the decoder as it ends: under the
    // sanitizers a coder gone first is a use after free.
    for (int i = 0; i < 2; ++i) {
        auto* source = new EndingSource(&global, file.get(), &config, 0, record);
        // The hook refers to the local peer, which outlives file.reset(). It reaches into the File
        // while that is being destroyed, which works only if the sources are deleted before the
        // coders.
        source->onEnd = [&peer] { peer.passBlock(); };
        peer.addVeveduSource(source);
    }
    endings().clear();
    file.reset();
    // The data source comes last because both coders hold a raw pointer to it.
    EXPECT_EQ((std::vector<std::string>{"vevedu", "vevedu", "data source"}), endings());
}

// ---- progress --------------------------------------------------------------------------------

TEST_F(DownloadFileTest, ProgressIsContiguousAndCappedAtTheSize) {
    record->setInt64(FA::S_SIZE, 9500);
    file = std::make_unique<File>(&config, &shared, &global, manager.get(), record);
    file->onContiguousBlockDownloaded(3);
    EXPECT_EQ(4096, record->calc64(FA::S_PROGRESS));
    file->onContiguousBlockDownloaded(9);
    EXPECT_EQ(9500, record->calc64(FA::S_PROGRESS));
    EXPECT_EQ(9500, record->calc64(FA::S_SERVABLE_PROGRESS));
    DWTestLog::startCapture();
    file->onContiguousBlockDownloaded(5);
    file->_advanceProgress(9500);
    EXPECT_EQ(9500, record->calc64(FA::S_PROGRESS));
    EXPECT_EQ(0u, DWTestLog::countLogged("Advancing progress"));
}

// Tells the file what the contiguous scheduler does as blocks arrive: the contiguous end after
// each block, and each hash block once its last block is in.
class ReportingState : public AcceptingState {
public:
    // The number of blocks is rounded up so that a short last block counts: 10740 bytes give 11.
    ReportingState(File& file, int64_t size, int32_t blocksPerHashBlock)
        : AcceptingState("test-source", size, false, 0),
          m_file(file),
          m_blocks(static_cast<int32_t>((size + 1023) / 1024)),
          m_perHash(blocksPerHashBlock) {}

protected:
    // A block seen before is refused at once and reports nothing. Progress is reported before the
    // hash block, because handling a hash block reads the progress in the record.
    bool _onRecvBlock(int32_t block) override {
        if (!accepted.insert(block).second) return false;
        while (accepted.count(m_contiguous)) ++m_contiguous;
        if (m_contiguous > 0) m_file.onContiguousBlockDownloaded(m_contiguous - 1);
        // Block 5 with four blocks to a hash block belongs to hash block 1, which covers blocks 4
        // to 7. The limit in the loop lets a shorter last one be complete, such as blocks 8 to 10
        // of 11.
        const int32_t hash = block / m_perHash;
        bool whole = true;
        for (int32_t b = hash * m_perHash; b < std::min(m_blocks, (hash + 1) * m_perHash); ++b)
            whole = whole && accepted.count(b);
        if (whole) m_file.onHashBlockDownloaded(hash, false);
        return true;
    }

private:
    File& m_file;
    int32_t m_blocks;
    int32_t m_perHash;
    int32_t m_contiguous = 0;
};

// A range of many blocks advances the record at each hash block it completes and at its end,
// not at every block; what a hash block's handling reads is the progress of the blocks before.
TEST_F(DownloadFileTest, ARangeAdvancesProgressPerHashBlockAndAtItsEnd) {
    const int64_t size = 10 * 1024 + 500;  // 11 blocks, hash blocks of 4 blocks
    openFile(size);
    ASSERT_TRUE(
        file->getIntegrityChecker()->establishSize(size, 4096, &DWSha1HashAlgorithm::instance()));
    ReportingState reporting(*file, size, 4);
    source->setSourceState(&reporting);
    const std::string data(size, 'p');
    DWTestLog::startCapture();
    // Blocks 0 to 5 arrive in one range. Block 3 completes the first hash block and moves progress
    // to 4096, and the end of the range moves it to 6144, hence two log lines and not six.
    file->write(0, 6 * 1024, data.data(), *source);
    // The announcement that comes with the first hash block saw its 4 KiB.
    EXPECT_EQ((std::vector<int64_t>{4096}), manager->progressAtAdds);
    EXPECT_EQ(6144, record->calc64(FA::S_PROGRESS));
    EXPECT_EQ(6144, record->calc64(FA::S_SERVABLE_PROGRESS));
    EXPECT_EQ(2u, DWTestLog::countLogged("Advancing progress of '"));
    EXPECT_TRUE(file->getIntegrityChecker()->isDownloaded(0));
    EXPECT_FALSE(file->getIntegrityChecker()->isDownloaded(1));

    file->write(6 * 1024, size - 6 * 1024, data.data(), *source);
    EXPECT_EQ(size, record->calc64(FA::S_PROGRESS));
    EXPECT_EQ(size, record->calc64(FA::S_SERVABLE_PROGRESS));
    EXPECT_EQ(size, record->calc64(FA::S_UNIQUERECV));
    // The eleven blocks make hash blocks of 4, 4 and 3; the last is complete although it is
    // shorter.
    for (uint32_t h = 0; h < 3; ++h) EXPECT_TRUE(file->getIntegrityChecker()->isDownloaded(h));
    // The reporting state is a local variable, so the source is given the fixture's state again
    // before it goes out of scope.
    source->setSourceState(state.get());
    file->getFileHandle()->closeForDownload();
}

// A peer's range across a hash block another source already proved: the proved bytes stay as
// they are, the rest of the range is written and its blocks received, so none of them stays
// requested from the peer with nothing left for it to ask.
TEST_F(DownloadFileTest, ARangeOverAVerifiedHashBlockWritesTheRest) {
    const int64_t size = 8192;  // 8 blocks, hash blocks of 2
    openFile(size);
    CLIIntegrityChecker& checker = *file->getIntegrityChecker();
    const DWHashAlgorithm* sha1 = &DWSha1HashAlgorithm::instance();
    ASSERT_TRUE(checker.establishSize(size, 2048, sha1));
    const std::string proved(2048, 'o');
    file->write(2048, 2048, proved.data(), *source);
    std::unique_ptr<DWHasher> hasher(DWHasher::createInstance(sha1));
    hasher->add(proved.data(), proved.size());
    // The order matters: the digest is set, the hash block marked as downloaded, and only then can
    // verify() compare the two and mark it verified.
    checker.setIntegrityData(1, hasher->computeAddedHash(), 0);
    checker.downloaded(1);
    int32_t bad = 0;
    int64_t badBytes = 0, verified = 0, unverified = 0;
    checker.verify(*file->getFileHandle(), bad, badBytes, verified, unverified, false);
    ASSERT_TRUE(checker.isVerified(1));

    source->peer = true;
    const std::string range(6144, 'p');
    DWTestLog::startCapture();
    // The range covers 1024 to 7168. Bytes 2048 to 4095 are already proved and left out, so 1024
    // bytes before and 3072 after them are written, which is the 4096 counted for the peer.
    file->write(1024, 6144, range.data(), *source);
    EXPECT_EQ(1u, DWTestLog::countLogged("contains already verified bytes, not writing"));
    // Blocks 2 and 3 are in the set from the first write; 1, 4, 5 and 6 are the ones this range
    // adds.
    EXPECT_EQ((std::set<int32_t>{1, 2, 3, 4, 5, 6}), state->accepted);
    EXPECT_EQ(4096, record->calc64(FA::S_PEERRECV));
    file->getFileHandle()->flushToDisk();
    const std::string content = DWTest::readFile(dir + "/f.bin").substr(0, size);
    EXPECT_EQ(std::string(1024, 'p'), content.substr(1024, 1024));
    EXPECT_EQ(proved, content.substr(2048, 2048));
    EXPECT_EQ(std::string(3072, 'p'), content.substr(4096, 3072));
    source->setSourceState(state.get());
    file->getFileHandle()->closeForDownload();
}

// Servable progress follows plain progress, 3072, as long as only the origin sent. With bytes from
// peers, or after a verification pass, it is limited to the verified prefix of 2048. Without a
// checker there is no prefix to use and progress counts. A larger old value is kept in each case,
// so it does not go back here.
TEST_F(DownloadFileTest, ServableProgressTakesTheVerifiedPrefixWhenPeersSent) {
    // 4096 bytes, hash blocks of 1024, the first two verified: a verified prefix of 2048.
    const std::string bytes = content(4096);
    struct Case {
        bool checker;
        int64_t peerRecv;
        bool afterVerification;
        int64_t old;
        int64_t expected;
    } cases[] = {
        {true, 0, false, 0, 3072},      {true, 0, true, 0, 2048},    {true, 100, false, 0, 2048},
        {true, 100, true, 0, 2048},     {false, 0, false, 0, 3072},  {false, 0, true, 0, 3072},
        {true, 100, false, 3000, 3000}, {true, 0, true, 2500, 2500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.peerRecv) + (c.afterVerification ? " verified" : "") +
                     (c.checker ? "" : " no checker") + " old " + std::to_string(c.old));
        // Simple mode stands for a File without an integrity checker.
        record->setBool(FA::S_SIMPLE_DOWNLOAD_MECHANISM, !c.checker);
        record->setInt64(FA::S_SIZE, 4096);
        record->setString(FA::S_PATH, dir + "/f.bin");
        file = std::make_unique<File>(&config, &shared, &global, manager.get(), record);
        if (c.checker) {
            // A simple-mode object of an earlier case started its file over.
            DWTest::writeFile(dir + "/f.bin", bytes + std::string(1, '\0'));
            auto handle = boost::make_shared<CLIFileHandle>();
            ASSERT_TRUE(handle->openForDownload(dir + "/f.bin", "rb"));
            CLIIntegrityChecker& checker = *file->getIntegrityChecker();
            const DWHashAlgorithm* sha1 = &DWSha1HashAlgorithm::instance();
            ASSERT_TRUE(checker.establishSize(4096, 1024, sha1));
            // Only the first two of the four hash blocks get a digest and are marked as
            // downloaded, so verification ends at 2048 bytes even though the file holds all the
            // content.
            for (uint32_t i = 0; i < 2; ++i) {
                std::unique_ptr<DWHasher> hasher(DWHasher::createInstance(sha1));
                hasher->add(bytes.data() + i * 1024, 1024);
                checker.setIntegrityData(i, hasher->computeAddedHash(), 0);
                checker.downloaded(i);
            }
            int32_t bad = 0;
            int64_t badBytes = 0, verified = 0, unverified = 0;
            checker.verify(*handle, bad, badBytes, verified, unverified, false);
            EXPECT_EQ(2048, verified);
            handle->closeForDownload();
            ASSERT_EQ(2048, checker.getVerifiedRangeLength());
        }
        record->setInt64(FA::S_SIZE, 4096);
        // These values are planted after the File exists, since its constructor may reset them
        // when it starts a download over.
        record->setInt64(FA::S_PROGRESS, 3072);
        record->setInt64(FA::S_PEERRECV, c.peerRecv);
        record->setInt64(FA::S_SERVABLE_PROGRESS, c.old);
        file->_advanceServableProgress(c.afterVerification);
        EXPECT_EQ(c.expected, record->calc64(FA::S_SERVABLE_PROGRESS));
        file.reset();
    }
}

// A peer's downloading source, named as peers are.
class PeerSource : public TestSource {
public:
    using TestSource::TestSource;
    std::string getName() const override { return name; }
    // The part before the bracket is the guid, and the address and port follow inside it. Refusing
    // a peer works on these parts, so the text must keep this form.
    std::string name = "0a1b2c3d(TCP4:10.1.2.3:9422)";
};

// Sixteen blocks in four hash blocks whose digests are known; the origin's source writes the good
// bytes, a peer's the bytes given.
class ServableBlameTest : public DownloadFileTest {
protected:
    static constexpr int64_t S_SIZE = 16384;
    static constexpr int64_t S_HASH = 4096;
    void SetUp() override {
        DownloadFileTest::SetUp();
        // Set before openFile(), whose File takes the hash block size from the record.
        record->setInt64(FA::S_HASH_BLOCK_SIZE, S_HASH);
        openFile(S_SIZE);
        // An ASSERT that failed in openFile() has only left that function, and going on would use
        // a file without a handle.
        if (HasFatalFailure()) return;
        CLIIntegrityChecker& checker = *file->getIntegrityChecker();
        const DWHashAlgorithm* sha1 = &DWSha1HashAlgorithm::instance();
        ASSERT_TRUE(checker.establishSize(S_SIZE, S_HASH, sha1));
        for (uint32_t i = 0; i < 4; ++i) {
            std::unique_ptr<DWHasher> hasher(DWHasher::createInstance(sha1));
            hasher->add(good.data() + i * S_HASH, S_HASH);
            checker.setIntegrityData(i, hasher->computeAddedHash(), 0);
        }
        file->createContigutron();
        peer = std::make_unique<PeerSource>(&global, file.get(), &config, 0, record);
        peer->peer = true;
        peerState = std::make_unique<AcceptingState>("peer", S_SIZE, true, 0);
        peer->setSourceState(peerState.get());
        // One counted failure is enough to pause. A test that sees a failure and no pause thereby
        // shows that the failure was charged to a peer and not counted.
        config.importFile("MaxHashFailuresBeforePause=1\n", false);
    }
    void TearDown() override {
        if (peer) peer->setSourceState(nullptr);
        // The peer's source points to the file, so it goes before the base class destroys that
        // file.
        peer.reset();
        if (file && file->getFileHandle()) file->getFileHandle()->closeForDownload();
        DownloadFileTest::TearDown();
    }
    void origin(int64_t offset, int64_t length) {
        file->write(offset, length, good.data() + offset, *source);
    }
    // The schedulers' reports for the hash blocks now in, then the verification pass.
    void verify(int64_t progress) {
        file->onContiguousBlockDownloaded(static_cast<int32_t>(progress / 1024 - 1));
        for (uint32_t h = 0; h < progress / S_HASH; ++h) file->getIntegrityChecker()->downloaded(h);
        file->_attemptVerifyAllHashblocks();
    }
    int64_t servable() const { return record->calc64(FA::S_SERVABLE_PROGRESS); }

    const std::string good = content(S_SIZE);
    const std::string bad = std::string(S_HASH, 'x');
    std::unique_ptr<PeerSource> peer;
    std::unique_ptr<AcceptingState> peerState;
};

// Origin bytes are servable as they come, until a peer writes into them: from then on that hash
// block waits for its proof, and once it failed, for its good copy's.
TEST_F(ServableBlameTest, ServableProgressNeverCoversPeerBytesNotProved) {
    origin(0, 12288);
    file->onContiguousBlockDownloaded(11);
    ASSERT_EQ(12288, servable());
    // Overwrites hash block 1, bytes 4096 to 8191, which origin bytes had filled. Servable
    // progress falls from 12288 to 4096, the start of that hash block.
    file->write(S_HASH, S_HASH, bad.data(), *peer);
    EXPECT_EQ(S_HASH, servable()) << "the peer's bytes are not served before their proof";
    CLIDownloadManagerFileTestPeer access(*file);
    // An arbitrary value that shows whether the timer was touched: it stays when a peer is to
    // blame and goes to 0 when the origin is.
    access.httpThrottleStart() = 12345;
    DWTestLog::startCapture();
    verify(12288);
    EXPECT_FALSE(file->getIntegrityChecker()->isVerified(1));
    EXPECT_EQ(S_HASH, servable());
    // The peer's failure: charged to it, logged once, the origin's connections kept, no pause.
    EXPECT_EQ(1u, DWTestLog::countLogged("Closing peer '" + peer->name + "' of '"));
    EXPECT_EQ(12345, access.httpThrottleStart());
    EXPECT_EQ(1, access.hashFailures());
    EXPECT_EQ(1, access.chargedHashFailures());
    EXPECT_FALSE(access.pausesForHashFailures());
    EXPECT_TRUE(file->refusesPeer(peer->name));
    // Its guid, and its address from another port, are refused for the file; others are not.
    EXPECT_TRUE(file->isRefusedPeer("0a1b2c3d(TCP4:10.9.9.9:9422)"));
    EXPECT_TRUE(file->isRefusedPeer("ffff(TCP4:10.1.2.3:1234)"));
    EXPECT_FALSE(file->isRefusedPeer("ffff(TCP4:10.9.9.9:9422)"));

    // What it sends until it is closed is not taken; the origin's copy makes it servable again.
    file->write(S_HASH, S_HASH, bad.data(), *peer);
    // Still the 4096 bytes of the first write: the refused peer's second one was not counted, so
    // it was not taken.
    EXPECT_EQ(S_HASH, record->calc64(FA::S_PEERRECV));
    origin(S_HASH, S_HASH);
    verify(12288);
    EXPECT_TRUE(file->getIntegrityChecker()->isVerified(1));
    EXPECT_EQ(12288, servable());
    file->getFileHandle()->flushToDisk();
    EXPECT_EQ(good.substr(0, 12288), DWTest::readFile(dir + "/f.bin").substr(0, 12288));
}

// A hash block without peer bytes that fails is the origin's: its connections go, the failure
// counts towards the pause, and what was servable of it is no more.
TEST_F(ServableBlameTest, AFailureWithoutPeerBytesIsTheOrigins) {
    origin(0, S_HASH);
    file->write(S_HASH, S_HASH, bad.data(), *source);
    origin(2 * S_HASH, S_HASH);
    file->onContiguousBlockDownloaded(11);
    ASSERT_EQ(12288, servable());
    CLIDownloadManagerFileTestPeer access(*file);
    access.httpThrottleStart() = 12345;
    DWTestLog::startCapture();
    verify(12288);
    EXPECT_EQ(S_HASH, servable());
    EXPECT_EQ(0u, DWTestLog::countLogged("Closing peer '"));
    EXPECT_EQ(0, access.httpThrottleStart());
    EXPECT_EQ(1, access.hashFailures());
    EXPECT_EQ(0, access.chargedHashFailures());
}

// A peer whose bytes another peer's replaced before the proof holds none of the hash block: the
// failure is the other's alone.
TEST_F(ServableBlameTest, APeerIsChargedOnlyForBytesStillInTheHashBlock) {
    PeerSource other(&global, file.get(), &config, 0, record);
    other.peer = true;
    other.name = "9f8e(TCP4:10.4.5.6:9422)";
    AcceptingState otherState("other", S_SIZE, true, 0);
    other.setSourceState(&otherState);
    // The first peer's bad bytes are replaced by good ones from the other, which then spoils bytes
    // 2048 to 4095 itself. At the time of the proof the whole hash block is the other's, so only
    // that one is refused.
    file->write(0, 2048, bad.data(), *peer);
    file->write(0, 2048, good.data(), other);
    file->write(2048, 2048, bad.data(), other);
    origin(S_HASH, 2 * S_HASH);
    CLIDownloadManagerFileTestPeer access(*file);
    access.httpThrottleStart() = 12345;
    DWTestLog::startCapture();
    verify(12288);
    EXPECT_FALSE(file->getIntegrityChecker()->isVerified(0));
    EXPECT_EQ(1u, DWTestLog::countLogged("Closing peer '"));
    EXPECT_TRUE(file->refusesPeer(other.name));
    EXPECT_FALSE(file->refusesPeer(peer->name));
    EXPECT_EQ(12345, access.httpThrottleStart());
    EXPECT_EQ(1, access.chargedHashFailures());
    // The failed hash block is the first one, so there is no verified start of the file left to
    // serve.
    EXPECT_EQ(0, servable());
    // otherState is declared after other and therefore destroyed before it; the source must let go
    // of it first.
    other.setSourceState(nullptr);
}

// Counts the updates a streamed download gives it.
class CountingRequest : public CLICacheRequest {
public:
    using CLICacheRequest::CLICacheRequest;
    // Counts the call and returns false without running the base class's update.
    bool update(bool, bool) override {
        ++updates;
        return false;
    }
    int updates = 0;
};

// Waiting requests are woken when there is more to serve. Progress stands at 10240 and servable
// progress at 0: with origin bytes the value jumps to 10240 and wakes the request, while with peer
// bytes and nothing verified it stays at 0 and does not.
TEST_F(DownloadFileTest, StreamedRequestsAreWokenAsServableProgressGrows) {
    struct Case {
        bool disabled;
        int64_t peerRecv;
        bool afterVerification;
        int updates;
    } cases[] = {
        {false, 0, false, 1},    // origin bytes: servable at once
        {false, 100, false, 0},  // peer bytes wait for their proof
        {true, 100, false, 1},   // switched off: every advance wakes them
        {true, 0, true, 0},      // and no verification pass does
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.disabled) + " " + std::to_string(c.peerRecv) + " " +
                     std::to_string(c.afterVerification));
        config.importFile(c.disabled ? "DisableServableProgress=true\n" : "", false);
        record->setBool(FA::S_STREAMED, true);
        record->setInt64(FA::S_SIZE, 20480);
        record->setInt64(FA::S_PROGRESS, 10240);
        record->setInt64(FA::S_SERVABLE_PROGRESS, 0);
        record->setInt64(FA::S_PEERRECV, c.peerRecv);
        file = std::make_unique<File>(&config, &shared, &global, manager.get(), record);
        auto request =
            std::make_shared<CountingRequest>(nullptr, false, &global, &config, record,
                                              DWData("GET /api HTTP/1.1"), "", clock.clock());
        // The test keeps its own reference to the request, so the count can be read whatever the
        // file does with its own.
        file->addCacheRequest(request);
        file->_advanceServableProgress(c.afterVerification);
        EXPECT_EQ(c.updates, request->updates);
        file.reset();
    }
}

using QueuedProofs = DWTest::CallCounter;

// With its hash blocks proved on workers, a file whose bytes are all in is complete only once
// the last proof has arrived; a bad copy is caught then, counted, and its good copy completes
// the file once that one's proof is in.
TEST_F(DownloadFileTest, AFileIsCompleteOnlyOnceItsLastProofHasArrived) {
    const int64_t size = 4096;                      // four hash blocks of one block
    record->setInt64(FA::S_HASH_BLOCK_SIZE, 1024);  // the scheduler's
    openFile(size);
    CLIIntegrityChecker& checker = *file->getIntegrityChecker();
    const DWHashAlgorithm* sha1 = &DWSha1HashAlgorithm::instance();
    ASSERT_TRUE(checker.establishSize(size, 1024, sha1));
    std::string good;
    for (int i = 0; i < 4; ++i) good += std::string(1024, static_cast<char>('a' + i));
    for (uint32_t i = 0; i < 4; ++i)
        ASSERT_TRUE(
            checker.setIntegrityData(i, DWCryptSHA1HashString(good.substr(i * 1024, 1024)), 0));
    file->createContigutron();
    QueuedProofs queued;
    CLIHashProver prover(2, queued.callback());
    CLIDownloadManagerFileTestPeer(*file).proveAside(&prover);
    ReportingState reporting(*file, size, 1);
    source->setSourceState(&reporting);
    // Takes everything out of the manager's queue and counts the TRY_COMPLETE messages, so each
    // call reports only what was posted since the one before.
    auto tryCompletes = [&] {
        size_t n = 0;
        std::string text;
        while (shared.queuePopFront(CLISharedData::S_DOWNLOAD_MANAGER_QUEUE, text)) {
            DWData message;
            if (message.deserialize(text) && message.getStartLine() == "TRY_COMPLETE") ++n;
        }
        return n;
    };

    std::string bad = good;
    // Flips a single bit in byte 10 of hash block 2, so the other three prove good and exactly one
    // fails.
    bad[2048 + 10] ^= 0x20;
    DWTestLog::startCapture();
    file->write(0, size, bad.data(), *source);
    EXPECT_EQ(size, record->calc64(FA::S_PROGRESS));
    EXPECT_EQ(0u, tryCompletes()) << "all bytes in, no proof yet";
    EXPECT_EQ(0, record->calc64(FA::S_VERIFIED_BYTES));
    EXPECT_EQ(0u, DWTestLog::countLogged("going over the file again"));
    // Waits until the workers have finished the four proofs. Their results reach the file only in
    // deliver(), on this thread, which is why nothing was verified up to here.
    ASSERT_TRUE(queued.await(4));
    prover.deliver();
    EXPECT_EQ(0u, tryCompletes());
    // Three good hash blocks of 1024 bytes are verified and one has failed. The failed one loses
    // its downloaded mark, so it can be fetched again.
    EXPECT_EQ(3072, record->calc64(FA::S_VERIFIED_BYTES));
    EXPECT_EQ(1024, record->calc64(FA::S_FAILED_BYTES));
    EXPECT_EQ(1u, DWTestLog::countLogged("Partial file hash mismatch for '"));
    EXPECT_FALSE(checker.isDownloaded(2));

    // The state refuses a block it has already accepted, so block 2 is forgotten here as a
    // scheduler would have to do before asking for it again.
    reporting.accepted.erase(2);
    file->write(2048, 1024, good.data() + 2048, *source);
    EXPECT_TRUE(checker.isDownloaded(2));
    EXPECT_EQ(0u, tryCompletes());
    // The counter runs on from the first four, so the proof of the new copy is the fifth.
    ASSERT_TRUE(queued.await(5));
    prover.deliver();
    EXPECT_EQ(1u, tryCompletes());
    EXPECT_EQ(size, record->calc64(FA::S_VERIFIED_BYTES));
    source->setSourceState(state.get());
    file->getFileHandle()->closeForDownload();
}

// Hash block 0 triggers the single announcement; a further hash block and a repeated report add
// none. Two of four hash blocks are in, so no attempt to complete is queued either.
TEST_F(DownloadFileTest, TheFirstHashBlockAnnouncesTheFileOnce) {
    record->setInt64(FA::S_SIZE, 4096);
    file = std::make_unique<File>(&config, &shared, &global, manager.get(), record);
    ASSERT_TRUE(
        file->getIntegrityChecker()->establishSize(4096, 1024, &DWSha1HashAlgorithm::instance()));
    file->onHashBlockDownloaded(0, true);
    file->onHashBlockDownloaded(1, true);
    file->onHashBlockDownloaded(1, true);
    EXPECT_EQ((std::vector<std::string>{"DOWNLOADING 0 -1"}), manager->adds);
    EXPECT_TRUE(file->getIntegrityChecker()->isDownloaded(1));
    std::string queued;
    EXPECT_FALSE(shared.queuePopFront(CLISharedData::S_DOWNLOAD_MANAGER_QUEUE, queued));
}

// The File talks to its manager through the shared queue, and such a message has only its headers
// to tell which download it means. They are read back in the order they were posted.
TEST_F(DownloadFileTest, SelfCommandsNameTheFile) {
    record->setInt64(FA::S_CID, 7);
    file = std::make_unique<File>(&config, &shared, &global, manager.get(), record);
    CLIDownloadManagerFileTestPeer peer(*file);
    peer.postTryComplete();
    peer.postDownloadAbort();
    for (const char* word : {"TRY_COMPLETE", "DOWNLOAD_ABORT"}) {
        SCOPED_TRACE(word);
        std::string text;
        ASSERT_TRUE(shared.queuePopFront(CLISharedData::S_DOWNLOAD_MANAGER_QUEUE, text));
        DWData message;
        ASSERT_TRUE(message.deserialize(text));
        EXPECT_EQ(word, message.getStartLine());
        EXPECT_EQ("7", message.getHeader("cid"));
        EXPECT_EQ(S_URL, message.getHeader("url"));
    }
}

// Zero and negative seconds both turn the timer off with an interval of 0, though the log shows
// the value as it was set. 30 seconds become 30000000 microseconds.
TEST_F(DownloadFileTest, StartingARunSetsTheDlstatTimer) {
    struct Case {
        int64_t seconds;
        int64_t interval;
        std::string logged;
    } cases[] = {{0, 0, "Disabling periodic DLSTAT timer. Set value is '0'"},
                 {-4, 0, "Disabling periodic DLSTAT timer. Set value is '-4'"},
                 {30, 30000000, "Starting periodic DLSTAT timer to 30 seconds"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        global.setInt64(CLIGlobalData::onlineOnlyCommandListIntervalSecs, c.seconds);
        setState(DWFileState::S_WAITING);
        // A leftover error from an earlier run, planted to see that starting clears it.
        record->setInt64(FA::S_ERROR, 13);
        file = std::make_unique<File>(&config, &shared, &global, manager.get(), record);
        DWTestLog::startCapture();
        ASSERT_TRUE(file->setDownloading());
        EXPECT_EQ(1u, DWTestLog::countLogged(c.logged));
        EXPECT_EQ(c.interval, file->getDlstatTimer().interval);
        // Compares addresses, not texts: the record must refer to the one shared DOWNLOADING
        // object.
        EXPECT_EQ(&DWFileState::S_DOWNLOADING, &record->getFileState());
        EXPECT_EQ(0, record->calc64(FA::S_ERROR));
        // Already running: only the state and the error keys are refreshed.
        record->setInt64(FA::S_ERROR, 13);
        ASSERT_TRUE(file->setDownloading());
        EXPECT_EQ(0, record->calc64(FA::S_ERROR));
        // Still one message since the capture began, so the second call did not set the timer
        // again.
        EXPECT_EQ(1u, DWTestLog::countLogged("periodic DLSTAT timer"));
        file.reset();
    }
}

}  // namespace
