// A whole-file request for 1 GiB from nginx: the body goes to the download file as it arrives,
// so the process's memory stays bounded by the read buffers, not by the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIHttpSource.h"
#include "CLIPersistentConnectionPool.h"
#include "CLISourcesTestFakes.h"
#include "DWJsonLocking.h"
#include "NginxPeer.h"
#include "TestLog.h"
#include "TestSupport.h"

// Freed blocks wait in a small quarantine, so the resident set shows what the code keeps rather
// than what the sanitizer holds back.
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=8";
}

namespace {

using R = CLIDownloadManager::HttpUpdateResult;
constexpr int64_t S_SIZE = int64_t(1) << 30;
constexpr int64_t S_RSS_LIMIT = 64 << 20;

int64_t statusKiB(const char* key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) return std::stoll(line.substr(std::strlen(key)));
    return -1;
}

// The whole file from offset 0 once; the bytes go straight to a file on disk.
class DiskFile : public CLISourcesTestFakes::QuietHttpFile {
public:
    DiskFile(const std::string& url, const std::string& path)
        : QuietHttpFile("http://live.test/huge.bin"),
          fd(open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600)) {
        attributes.setString("originurl", url);
        attributes.setInt64("size", S_SIZE);
        state.ranges = {{0, -1}};
    }
    ~DiskFile() override {
        if (fd >= 0) close(fd);
    }
    void write(int64_t offset, int64_t count, const void* data,
               CLIDownloadManager::Source&) override {
        const char* bytes = static_cast<const char*>(data);
        if (count > 0 && pwrite(fd, bytes, static_cast<size_t>(count), offset) == count)
            written += count;
    }
    bool onHTTPSuccess(const DWData&, bool, bool, bool) override { return true; }

    int fd;
    int64_t written = 0;
};

std::string sha1(const std::string& path) {
    const std::string out = DWTest::runAndCapture({"sha1sum", path});
    return out.substr(0, out.find(' '));
}

TEST(CLIHttpSourceLiveTest, WholeGibibyteWithBoundedMemory) {
    DWTestLog::captureAll("*,INFO+");
    const std::string dir = DWTest::makeTempDir("httplive");
    {
        // Each MiB differs: a misplaced MiB changes the digest.
        std::ofstream out(dir + "/huge.bin", std::ios::binary);
        std::string block(1 << 20, '\0');
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 7919) >> 3);
        for (int64_t mib = 0; mib < (S_SIZE >> 20); ++mib) {
            std::memcpy(&block[0], &mib, sizeof mib);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    DWTest::NginxPeer nginx;
    ASSERT_TRUE(nginx.start(dir, dir));
    CLIConfig config{"", false};
    CLISourcesTestFakes::FakeConnectionServices services;
    DiskFile file(nginx.url("/huge.bin"), dir + "/download.bin");
    ASSERT_GE(file.fd, 0);
    const int64_t before = statusKiB("VmHWM:");
    {
        CLIHttpSourceServices s;
        s.userAgent = "SkyloomLive/1.0";
        file.services = &services;
        CLIHttpSource source(s, &file, nullptr, &config, false, file.record);
        for (int idle = 0; idle < 200000 && file.written < S_SIZE;) {
            const int64_t had = file.written;
            if (source.update(true, true)) break;
            if (file.written == had) {
                ++idle;
                usleep(100);
            }
        }
        EXPECT_EQ(1, source.getSuccessfulResponses());
    }
    const int64_t peak = statusKiB("VmHWM:");
    EXPECT_EQ(S_SIZE, file.written);
    EXPECT_EQ(&R::OK, file.last) << (file.last ? file.last->toString() : "none");
    EXPECT_EQ(sha1(dir + "/huge.bin"), sha1(dir + "/download.bin"));
    std::cout << "peak RSS " << peak / 1024 << " MiB (" << before / 1024 << " MiB before)\n";
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's shadow and runtime take some 100 MiB before the first byte: the download's
    // share is what the peak grew by.
    EXPECT_LT((peak - before) * 1024, S_RSS_LIMIT);
#else
    EXPECT_LT(peak * 1024, S_RSS_LIMIT);
#endif
    DWTest::runAndCapture({"rm", "-rf", dir});
}

}  // namespace
