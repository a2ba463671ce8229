// The integrity metadata file's checks on any contents: the digest table handed over is exactly
// 20 bytes per hash block of the download and lies inside the body.
//
// Input: the download's size (8 bytes), then the file's contents.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "CLIHttpIntegrityFileDownloader.h"
#include "FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in{data, size};
    const int64_t fileSize = in.take<int64_t>();
    const std::string contents(reinterpret_cast<const char*>(data) + in.at, size - in.at);
    constexpr int64_t S_BLOCK = 262144;
    std::string hashes;
    int64_t bodyLength = 0;
    if (!CLIHttpIntegrityFileDownloader::parseIntegrityData(contents, S_BLOCK, fileSize, "", hashes,
                                                            bodyLength))
        return hashes.empty() ? 0 : (abort(), 0);
    const int64_t blocks = fileSize / S_BLOCK + (fileSize % S_BLOCK != 0 ? 1 : 0);
    if (fileSize < 0 || static_cast<int64_t>(hashes.size()) != 20 * blocks ||
        bodyLength < static_cast<int64_t>(hashes.size()) ||
        bodyLength > static_cast<int64_t>(contents.size()))
        abort();
    return 0;
}
