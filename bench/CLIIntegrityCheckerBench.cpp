// Reading a download back to prove it: the integrity checker's verify (both reading modes)
// against sha1sum of the same file, the whole-content hash against md5sum, and what the verified
// bitmask costs in rewrites while a 1 GiB file with 256 KiB hash blocks is proved one hash block
// at a time. Each figure beside the tool is a ratio of throughputs (above 1: faster than the
// tool), both measured in the same iteration over a file in the page cache.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/make_shared.hpp>

#include "CLIContentHashChecker.h"
#include "CLIFileAttributes.h"
#include "CLIFileHandle.h"
#include "CLIIntegrityChecker.h"
#include "DWHashAlgorithm.h"
#include "DWHasher.h"
#include "DWLog.h"

namespace {

// The file size is an exact multiple of the hash block, 1,024 blocks of 262,144 bytes, so no
// benchmark over this file meets a short last block.
const int64_t S_HASH_BLOCK = 262144;
const int64_t S_FILE_SIZE = int64_t(256) << 20;

using Clock = std::chrono::steady_clock;
using Record = boost::shared_ptr<CLIFileAttributes>;

// Errors only: the per-hash-block lines would be what is measured otherwise.
void quietLog() {
    DWLog::FilterTokens tokens;
    tokens.parseString("*,ERROR+");
    DWLog::s_channelConfig.setFilterTokens(tokens);
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The bytes stay in memory beside the path so that expected hashes can be computed without reading
// back the file under test.
struct TestFile {
    std::string path;
    std::string bytes;
};

// A file of pseudo-random bytes, made once per program.
const TestFile& testFile() {
    // The static's initializer runs on the first call only; later calls get the same path and
    // bytes, so the benchmarks share one file.
    static const TestFile file = [] {
        TestFile t;
        const char* dir = getenv("TMPDIR");
        t.path = std::string(dir ? dir : "/tmp") + "/skyloom_checker_bench_" +
                 std::to_string(getpid()) + ".bin";
        t.bytes.resize(static_cast<size_t>(S_FILE_SIZE));
        // A linear congruential generator whose uint32_t arithmetic wraps modulo 2^32. The fixed
        // seed gives the same content in every run. The top byte is taken because the low bits of
        // such a generator repeat after short periods. First step: 1 * 1664525 + 1013904223 =
        // 1015568748, and shifted right by 24 that gives the byte 60.
        uint32_t x = 1;
        for (char& c : t.bytes) {
            x = x * 1664525 + 1013904223;
            c = static_cast<char>(x >> 24);
        }
        FILE* f = fopen(t.path.c_str(), "wb");
        if (f) {
            fwrite(t.bytes.data(), 1, t.bytes.size(), f);
            fclose(f);
        }
        return t;
    }();
    return file;
}

// Wall time of the whole command, including the start of the shell and the tool, because system()
// returns only once the command has ended. A non-zero status yields 0 seconds, which adds nothing
// to the caller's total.
double toolSeconds(const std::string& tool, const std::string& path) {
    const auto start = Clock::now();
    if (system((tool + " '" + path + "' > /dev/null").c_str()) != 0) return 0;
    return secondsSince(start);
}

// The flag is the only thing that differs between the records made here; it is how the two verify
// benchmarks select their reading mode.
Record makeRecord(bool newer) {
    Record record = boost::make_shared<CLIFileAttributes>(nullptr, nullptr, nullptr, nullptr);
    record->setString(DWFileAttributes::S_URL, "http://origin.test/bench.bin");
    record->setBool(DWFileAttributes::S_NEW_DOWNLOAD_MECHANISM, newer);
    return record;
}

void verifyAgainstSha1sum(benchmark::State& state, bool newer) {
    quietLog();
    const std::string& path = testFile().path;
    const std::string& content = testFile().bytes;
    CLIFileHandle handle;
    handle.openForDownload(path, "rb");
    Record record = makeRecord(newer);
    CLIIntegrityChecker checker(record, S_HASH_BLOCK);
    std::string hashes;
    // Digests are joined in file order, so the one at position i belongs to the bytes from i *
    // 262144 on.
    for (int64_t at = 0; at < S_FILE_SIZE; at += S_HASH_BLOCK)
        hashes += DWCryptSHA1HashString(content.substr(static_cast<size_t>(at), S_HASH_BLOCK));
    checker.setHashes(hashes, S_FILE_SIZE);
    double ours = 0, tool = 0;
    for (auto _ : state) {
        // Resetting and marking every block as downloaded again gives each iteration the full file
        // to prove. Both happen before the clock starts, so their cost stays out of the figure.
        checker.clearVerificationState();
        for (uint32_t i = 0; i < checker.getHashBlockCount(); ++i) checker.downloaded(i);
        int32_t bad;
        int64_t badBytes, verified, unverified;
        const auto start = Clock::now();
        const bool ok = checker.verify(handle, bad, badBytes, verified, unverified, false);
        ours += secondsSince(start);
        if (!ok) state.SkipWithError("verify failed");
        tool += toolSeconds("sha1sum", path);
    }
    // Both sides handle the same bytes, so the throughput ratio reduces to tool seconds over our
    // seconds: 1.0 s against 0.5 s gives 2, twice as fast as the tool.
    const double mib = double(S_FILE_SIZE) * double(state.iterations()) / (1 << 20);
    state.counters["MiB/s"] = mib / ours;
    state.counters["sha1sum MiB/s"] = mib / tool;
    state.counters["ratio"] = tool / ours;
}

void BM_VerifyNewerVsSha1sum(benchmark::State& state) {
    verifyAgainstSha1sum(state, true);
}
void BM_VerifyOlderVsSha1sum(benchmark::State& state) {
    verifyAgainstSha1sum(state, false);
}

void BM_ContentHashVsMd5sum(benchmark::State& state) {
    quietLog();
    const std::string& path = testFile().path;
    CLIFileHandle handle;
    handle.openForDownload(path, "rb");
    double ours = 0, tool = 0;
    for (auto _ : state) {
        // Record and checker are new in each iteration, so no hash progress carries over from the
        // one before.
        Record record = makeRecord(false);
        record->setInt64(DWFileAttributes::S_CHECK_CONTENT_HASH_TYPE, 2);
        record->setInt64(DWFileAttributes::S_SIZE, S_FILE_SIZE);
        // Progress equal to the size presents the download as complete, so the hash covers the
        // whole file.
        record->setInt64(DWFileAttributes::S_PROGRESS, S_FILE_SIZE);
        CLIContentHashChecker checker(nullptr, record);
        const auto start = Clock::now();
        checker.update(handle);
        // No expected hash is put in the record here, so the result is not judged, only kept from
        // being optimized away.
        benchmark::DoNotOptimize(checker.verify());
        ours += secondsSince(start);
        tool += toolSeconds("md5sum", path);
    }
    const double mib = double(S_FILE_SIZE) * double(state.iterations()) / (1 << 20);
    state.counters["MiB/s"] = mib / ours;
    state.counters["md5sum MiB/s"] = mib / tool;
    state.counters["ratio"] = tool / ours;
}

// A sparse 1 GiB file proved one hash block per verify, as the download object asks after each
// hash block completes: the bitmask text written in total, and that total over the final size.
void BM_BitmaskRewritesPerGiB(benchmark::State& state) {
    quietLog();
    const int64_t size = int64_t(1) << 30;
    const char* dir = getenv("TMPDIR");
    const std::string path = std::string(dir ? dir : "/tmp") + "/skyloom_bitmask_bench_" +
                             std::to_string(getpid()) + ".bin";
    FILE* f = fopen(path.c_str(), "wb");
    // Extending the empty file with ftruncate writes no data; the hole reads back as zeros, which
    // is why a single digest of a zero block serves all 4,096 hash blocks.
    if (!f || ftruncate(fileno(f), size) != 0) state.SkipWithError("no sparse file");
    if (f) fclose(f);
    CLIFileHandle handle;
    handle.openForDownload(path, "rb");
    const std::string zeros = DWCryptSHA1HashString(std::string(S_HASH_BLOCK, '\0'));
    int64_t written = 0, finalSize = 0;
    for (auto _ : state) {
        // A new record starts without a bitmask, so each iteration measures its growth from the
        // beginning.
        Record record = makeRecord(true);
        CLIIntegrityChecker checker(record);
        checker.establishSize(size, S_HASH_BLOCK, &DWSha1HashAlgorithm::instance());
        for (uint32_t i = 0; i < checker.getHashBlockCount(); ++i)
            checker.setIntegrityData(i, zeros, 0);
        for (uint32_t i = 0; i < checker.getHashBlockCount(); ++i) {
            checker.downloaded(i);
            int32_t bad;
            int64_t badBytes, verified, unverified;
            checker.verify(handle, bad, badBytes, verified, unverified, false);
            // Adds the full length of the text after each verify, counting it as rewritten whole
            // every time. With lengths of 4, 8 and 8, for example, the total would be 20 and the
            // rewrite ratio 20 / 8 = 2.5.
            written += static_cast<int64_t>(
                record->getString(DWFileAttributes::S_VERIFIED_BITMASK).size());
        }
        finalSize =
            static_cast<int64_t>(record->getString(DWFileAttributes::S_VERIFIED_BITMASK).size());
    }
    unlink(path.c_str());
    state.counters["bitmask bytes per GiB"] = double(written) / double(state.iterations());
    state.counters["final bitmask bytes"] = double(finalSize);
    state.counters["rewrite ratio"] = double(written) / double(state.iterations()) / finalSize;
}

}  // namespace

// Real time is used because the tool's work happens in a child process, which this process's own
// CPU time would miss.
BENCHMARK(BM_VerifyNewerVsSha1sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_VerifyOlderVsSha1sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ContentHashVsMd5sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_BitmaskRewritesPerGiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // Removed only after all benchmarks have run, since several share this file; the bitmask
    // benchmark unlinks its own.
    unlink(testFile().path.c_str());
    return 0;
}
