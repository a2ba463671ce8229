/*
 * Fetches a second copy of a download from its URL and compares byte ranges of the download with
 * it. downloadDirect() has to come first: it sets m_size and leaves m_fp open, either on a copy
 * already on disk or on one it has just written, and checkBuffer() relies on both. The handle
 * stays open until the destructor closes it.
 */
#include "CLIDirectBadSourceFinder.h"

#include <cstring>
#include <vector>

#include "CLIGlobalData.h"
#include "DW.h"
#include "DWFile.h"
#include "DWLog.h"
#include "DWSystemFetcher.h"
#include "RegistryManager.h"

namespace {
const DWLog::Channel& S_CH = DWLogCh::CLI_BAD_SOURCE_FINDER;
}

CLIDirectBadSourceFinder::CLIDirectBadSourceFinder(const std::string& path, const std::string& url,
                                                   CLIGlobalData* globalData)
    : m_url(url), m_knownGoodPath(path + ".known_good"), m_globalData(globalData) {
    if (m_globalData) m_globalData->removeKnownGoodFile(m_knownGoodPath);
}

CLIDirectBadSourceFinder::~CLIDirectBadSourceFinder() {
    // Only a finder that opened its copy puts the path back on the list.
    if (!m_fp) return;
    fclose(m_fp);
    m_fp = nullptr;
    if (m_globalData) m_globalData->addKnownGoodFile(m_knownGoodPath);
}

void CLIDirectBadSourceFinder::_open(const char* mode) {
    // Opening over a live handle would lose it unclosed, so m_fp has to be null on entry.
    DW_ASSERT(S_CH, m_fp == NULL);
    m_fp = DWFileOpen(m_knownGoodPath, mode);
}

bool CLIDirectBadSourceFinder::downloadDirect() {
    DWSystemFetcher::Options options;
    if (m_globalData) options.userAgent = m_globalData->getString(CLIGlobalData::userAgent);
    // The flag decides, not the string: an empty proxy given through setProxy() still keeps the
    // registry lookup from running.
    if (m_proxySet) {
        options.proxy = m_proxy;
    } else {
        CliLib::RegistryManager::getInstance().lookupProxy(options.proxy, HKEY_CURRENT_USER);
    }
    DWSystemFetcher fetcher(options);
    if (!fetcher.open(m_url)) {
        DW_LOG_WARN(S_CH, "Failed at creating stream for '" + m_url + "'");
        return false;
    }
    // An error page is no trusted copy.
    if (fetcher.getHead().status != 200) {
        DW_LOG_WARN(S_CH, "Failed at creating stream for '" + m_url + "' (" +
                              fetcher.getHead().statusLine + ")");
        return false;
    }
    const int64_t length = fetcher.getHead().contentLength;
    // A negative length is refused because the size bounds the read loop and decides whether a
    // copy on disk can be reused.
    if (length < 0) return false;
    if (length > S_MAX_SIZE) {
        DW_LOG_INFO(S_CH, "Content-length '" + std::to_string(length) + "' is too big, max '" +
                              std::to_string(S_MAX_SIZE) + "'");
        return false;
    }
    m_size = length;
    // When a file of the same size can be opened, the response body is not read at all. If that
    // open fails, m_fp is still null and the code below may open the file again.
    if (DWFileExists(m_knownGoodPath) &&
        static_cast<int64_t>(DWFileSize(m_knownGoodPath)) == m_size) {
        _open("rb");
        if (m_fp) {
            DW_LOG_INFO(S_CH, "File '" + m_knownGoodPath + "' already exists, skipping download.");
            return true;
        }
        DW_LOG_WARN(S_CH,
                    "Unable to open '" + m_knownGoodPath + "' for reading for '" + m_url + "'");
    }
    DW_LOG_INFO(S_CH, "Attempting to download '" + m_url + "'");
    // The mode empties the file and also allows reading, so checkBuffer() can use the same handle.
    _open("wb+");
    if (!m_fp) {
        DW_LOG_WARN(S_CH, "Unable to open '" + m_knownGoodPath + "' for writing and reading for '" +
                              m_url + "'");
        return false;
    }
    std::vector<char> piece(S_PIECE);
    int64_t received = 0;
    while (received < m_size) {
        // The last read is cut to what remains: 40000 bytes are asked for as 16384, 16384 and 7232
        // when each read is filled.
        const size_t want = static_cast<size_t>(
            std::min<int64_t>(static_cast<int64_t>(S_PIECE), m_size - received));
        const int64_t got = fetcher.read(piece.data(), want);
        // An early end or an error only leaves the loop; the comparison with m_size at the end
        // turns it into false.
        if (got <= 0) break;
        if (fwrite(piece.data(), 1, static_cast<size_t>(got), m_fp) != static_cast<size_t>(got)) {
            DW_LOG_WARN(S_CH, "Bad write, aborting '" + m_url + "'");
            return false;
        }
        received += got;
    }
    fflush(m_fp);
    return received == m_size;
}

// A range that can't be compared counts as matching, so a closed file, a failed seek or a short
// read puts no blame on a source.
bool CLIDirectBadSourceFinder::checkBuffer(int64_t offset, int64_t length, const void* data) {
    DW_CHECK(S_CH, offset + length <= m_size);
    if (!m_fp) {
        DW_LOG_INFO(S_CH, "File not open for '" + m_url + "'");
        return true;
    }
    if (fseeko(m_fp, offset, SEEK_SET) != 0) {
        DW_LOG_WARN(S_CH,
                    "Can't seek to offset " + std::to_string(offset) + " for file '" + m_url + "'");
        return true;
    }
    if (ftello(m_fp) != offset) {
        DW_LOG_WARN(S_CH, "Tell doesn't match seek for file '" + m_url + "'");
        return true;
    }
    std::vector<char> stored(static_cast<size_t>(std::max<int64_t>(length, 0)));
    if (fread(stored.data(), 1, stored.size(), m_fp) != stored.size()) {
        DW_LOG_WARN(S_CH, "Unable to read " + std::to_string(length) + " bytes at offset " +
                              std::to_string(offset) + ", file '" + m_url + "'");
        return true;
    }
    // An empty range matches without reaching memcmp, so data is not looked at then.
    return stored.empty() || std::memcmp(stored.data(), data, stored.size()) == 0;
}
