// The bad-source finder: a trusted copy of the download, fetched straight from the origin with
// the system fetcher (the agent's own networking bypassed), kept beside the download under its
// path followed by ".known_good". Written ranges compared with it point at the source that
// delivered wrong bytes.
//
// While the finder lives its copy is off the global data's knownGoodFiles list, so housekeeping
// leaves it alone; the destructor puts it back. The direct download blocks the caller's thread
// (the download engine's; at most S_MAX_SIZE bytes).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "CLIIntegrityStandIns.h"

class CLIGlobalData;

class CLIDirectBadSourceFinder : public CLIBadSourceFinder {
public:
    static constexpr int64_t S_MAX_SIZE = 31457280;  // 30 MiB
    static constexpr size_t S_PIECE = 16384;

    // globalData may be null (no known-good bookkeeping, no User-Agent). proxy: as
    // DWSystemFetcher takes it; by default the user's Internet settings.
    CLIDirectBadSourceFinder(const std::string& path, const std::string& url,
                             CLIGlobalData* globalData);
    ~CLIDirectBadSourceFinder() override;

    void setProxy(const std::string& proxy) {
        m_proxy = proxy;
        m_proxySet = true;
    }

    // True when a trusted copy of the origin's Content-Length is open for reading.
    bool downloadDirect() override;
    // False only when the bytes differ from the trusted copy.
    bool checkBuffer(int64_t offset, int64_t length, const void* data) override;

    const std::string& getKnownGoodPath() const { return m_knownGoodPath; }

private:
    void _open(const char* mode);

    std::string m_url;
    int64_t m_size = 0;
    std::string m_knownGoodPath;
    FILE* m_fp = nullptr;
    CLIGlobalData* m_globalData;
    std::string m_proxy;
    bool m_proxySet = false;
};
