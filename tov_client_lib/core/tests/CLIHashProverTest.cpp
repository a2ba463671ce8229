/*
 * Tests CLIHashProver, which hashes ranges of a file on worker threads and hands the proofs back
 * on the owner's thread. A job goes in through submit with its own descriptor, the wake callback
 * signals finished work, and deliver then calls the receivers whose guard is still alive; digest
 * does the same hashing directly, without the pool. Results are compared with the SHA-1 of the
 * same bytes held in memory. The pool closes the descriptors it is given, which the tests check by
 * counting the entries of /proc/self/fd.
 */
#include "CLIHashProver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CallCounter.h"
#include "DWHashAlgorithm.h"
#include "DWHasher.h"
#include "TestSupport.h"

namespace {

std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(gen());
    return bytes;
}

// The count includes the descriptor that the iterator itself has open on the directory. That adds
// the same to each call, so only the comparison of two counts means something.
size_t openDescriptors() {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

using Wakes = DWTest::CallCounter;

class HashProverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // 300000 is 262144 + 37856: one whole hash block and a short one, which the padding cases
        // need.
        m_content = randomBytes(300000, 7);
        m_path = DWTest::makeTempDir("prover") + "/file.bin";
        DWTest::writeFile(m_path, m_content);
    }
    // Opens a descriptor for each job. Whoever takes the job has to close it: the pool does so
    // after submit, a caller of digest does it itself.
    CLIHashProver::Job job(int64_t offset, int64_t length, int64_t padTo = 0) const {
        CLIHashProver::Job j;
        j.descriptor = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
        j.offset = offset;
        j.length = length;
        j.padTo = padTo;
        j.algorithm = &DWSha1HashAlgorithm::instance();
        return j;
    }
    std::string m_content;
    std::string m_path;
};

// The bytes the file holds in the range; what it lacks counts as zeros only up to padTo.
TEST_F(HashProverTest, DigestsTheRangeAsTheFileHoldsIt) {
    // Padding goes by padTo, not by length: in the last row 100000 bytes are asked for, 37856 are
    // read and 224288 zeros bring the hashed text to 262144. The read count leaves the zeros out.
    struct {
        const char* name;
        int64_t offset, length, padTo;
        std::string digested;
        int64_t read;
    } cases[] = {
        {"a range inside", 1000, 262144, 0, m_content.substr(1000, 262144), 262144},
        {"padded to a whole hash block", 262144, 37856, 262144,
         m_content.substr(262144) + std::string(262144 - 37856, '\0'), 37856},
        {"past the end, unpadded", 262144, 100000, 0, m_content.substr(262144), 37856},
        {"past the end, padded", 262144, 100000, 262144,
         m_content.substr(262144) + std::string(262144 - 37856, '\0'), 37856},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CLIHashProver::Job j = job(c.offset, c.length, c.padTo);
        const CLIHashProver::Proof proof = CLIHashProver::digest(j);
        ::close(j.descriptor);
        EXPECT_EQ(c.read, proof.read);
        EXPECT_EQ(DWCryptSHA1HashString(c.digested), proof.digest);
    }
    CLIHashProver::Job unreadable = job(0, 1000);
    ::close(unreadable.descriptor);
    unreadable.descriptor = -1;
    const CLIHashProver::Proof none = CLIHashProver::digest(unreadable);
    EXPECT_EQ(0, none.read);
    EXPECT_EQ(DWCryptSHA1HashString(""), none.digest) << "nothing read, nothing claimed";
}

// Proofs come back on the owner's thread, at deliver, each to its job's receiver while its guard
// lives; the jobs' descriptors are closed.
TEST_F(HashProverTest, ProofsReachTheirReceiversOnlyAtDeliverAndOnlyWhileGuarded) {
    const size_t before = openDescriptors();
    Wakes wakes;
    CLIHashProver prover(3, wakes.callback());
    auto guard = std::make_shared<int>(0);
    auto gone = std::make_shared<int>(0);
    // Needs no lock: the receivers run inside deliver, on this thread.
    std::map<uint32_t, CLIHashProver::Proof> received;
    const uint32_t jobs = 24;
    for (uint32_t i = 0; i < jobs; ++i) {
        CLIHashProver::Job j = job(int64_t(i) * 10000, 10000);
        j.hashBlock = i;
        j.ticket = 100 + i;
        // Jobs 3, 7, 11, 15, 19 and 23 hang on the guard that is reset below, so 18 of the 24
        // proofs are delivered. The weak pointer does not keep the guard alive.
        j.guard = i % 4 == 3 ? std::weak_ptr<void>(gone) : std::weak_ptr<void>(guard);
        j.receiver = [&received](const CLIHashProver::Proof& p) { received[p.hashBlock] = p; };
        prover.submit(std::move(j));
    }
    gone.reset();
    ASSERT_TRUE(wakes.await(jobs));
    EXPECT_TRUE(received.empty()) << "nothing before deliver";
    EXPECT_EQ(jobs - jobs / 4, prover.deliver());
    EXPECT_EQ(0u, prover.deliver());
    ASSERT_EQ(jobs - jobs / 4, received.size());
    for (const auto& [i, proof] : received) {
        SCOPED_TRACE(i);
        EXPECT_NE(3u, i % 4);
        EXPECT_EQ(100 + i, proof.ticket);
        EXPECT_EQ(DWCryptSHA1HashString(m_content.substr(size_t(i) * 10000, 10000)), proof.digest);
    }
    EXPECT_EQ(before, openDescriptors());
}

// A reservation allocates the range's space on a worker and closes its descriptor when done; the
// file keeps its length and its bytes (a hole still reads as zeros).
TEST_F(HashProverTest, ReservationAllocatesTheSpaceAndLeavesTheBytes) {
    const std::string path = DWTest::makeTempDir("prover-reserve") + "/hole.bin";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const off_t size = 4 << 20;
    ASSERT_EQ(0, ftruncate(fd, size));
    struct stat st;
    ASSERT_EQ(0, fstat(fd, &st));
    // st_blocks counts units of 512 bytes; less than the size means that part of the file has no
    // space yet.
    ASSERT_LT(st.st_blocks * 512, size) << "the file system made no hole";
    const size_t before = openDescriptors();
    {
        CLIHashProver prover(1, nullptr);
        // The pool closes the duplicate, so fd stays usable for fstat and pread.
        prover.reserve(::dup(fd), 0, size);
        const auto end =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(DWTest::scaledMs(60000));
        // No wake is given here, so the end of the work is seen by polling: both the space and the
        // closed descriptor are awaited.
        while ((fstat(fd, &st) != 0 || st.st_blocks * 512 < size || openDescriptors() > before) &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (st.st_blocks * 512 < size) GTEST_SKIP() << "the file system allocates nothing ahead";
        EXPECT_EQ(before, openDescriptors());
    }
    EXPECT_EQ(size, st.st_size);
    std::string back(static_cast<size_t>(size), '\1');
    EXPECT_EQ(size, ::pread(fd, back.data(), back.size(), 0));
    EXPECT_EQ(std::string(static_cast<size_t>(size), '\0'), back);
    ::close(fd);
}

// A pool that ends with work queued drops it: no receiver is called, no descriptor stays open.
TEST_F(HashProverTest, APoolThatEndsDropsItsWorkAndItsDescriptors) {
    const size_t before = openDescriptors();
    bool called = false;
    {
        // One worker and 50 jobs over the whole file make it likely that work is still queued when
        // the block ends and the destructor runs. Nobody calls deliver, so called has to stay
        // false.
        CLIHashProver prover(1, nullptr);
        auto guard = std::make_shared<int>(0);
        for (uint32_t i = 0; i < 50; ++i) {
            CLIHashProver::Job j = job(0, 300000);
            j.guard = guard;
            j.receiver = [&called](const CLIHashProver::Proof&) { called = true; };
            prover.submit(std::move(j));
        }
    }
    EXPECT_FALSE(called);
    EXPECT_EQ(before, openDescriptors());
}

}  // namespace
