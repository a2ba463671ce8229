#include "CLIFileHandle.h"

#include "DWFile.h"
#include "DWLog.h"

namespace {

const DWLog::Channel& S_CH = DWLogCh::CLI_FILE_HANDLE;

}  // namespace

CLIFileHandle::~CLIFileHandle() {
    if (m_downloadStream) {
        DW_LOG_WARN(S_CH, "File still open for downloading for '" + m_downloadPath + "'");
        closeForDownload();
    }
}

bool CLIFileHandle::openForDownload(const std::string& path, const std::string& mode) {
    if (m_downloadStream) {
        DW_LOG_WARN(S_CH, "File handle already open for '" + path + "'");
        return false;
    }
    m_downloadStream = DWFileOpen(path, mode);
    if (!m_downloadStream) return false;
    DW_LOG_INFO(S_CH, "Successfully opened '" + path + "' mode '" + mode + "'");
    m_downloadPath = path;
    return true;
}

void CLIFileHandle::closeForDownload() {
    if (!m_downloadStream) {
        DW_LOG_WARN(S_CH, "No file open.");
        return;
    }
    DW_LOG_INFO(S_CH, "Closing '" + m_downloadPath + "'");
    fclose(m_downloadStream);
    m_downloadStream = nullptr;
}

bool CLIFileHandle::_seek(int64_t offset) {
    if (fseeko(m_downloadStream, static_cast<off_t>(offset), SEEK_SET) != 0) {
        DW_LOG_WARN(
            S_CH, "Unable to seek to '" + std::to_string(offset) + "' in '" + m_downloadPath + "'");
        return false;
    }
    if (ftello(m_downloadStream) != offset) {
        DW_LOG_WARN(S_CH, "Seek seems to have failed to '" + std::to_string(offset) + "' in '" +
                              m_downloadPath + "'");
        return false;
    }
    return true;
}

int32_t CLIFileHandle::read(int64_t offset, void* buffer, int32_t length) {
    if (!m_downloadStream) {
        DW_LOG_WARN(S_CH, "No file open.");
        return 0;
    }
    if (length <= 0 || !_seek(offset)) return 0;
    size_t got = fread(buffer, 1, static_cast<size_t>(length), m_downloadStream);
    if (got < static_cast<size_t>(length) && ferror(m_downloadStream)) {
        DW_LOG_WARN(S_CH,
                    "Read error at '" + std::to_string(offset) + "' in '" + m_downloadPath + "'");
        clearerr(m_downloadStream);
    }
    return static_cast<int32_t>(got);
}

int32_t CLIFileHandle::write(const void* data, int64_t offset, int32_t length) {
    if (!m_downloadStream) {
        DW_LOG_WARN(S_CH, "No file open.");
        return 0;
    }
    if (length <= 0 || !_seek(offset)) return 0;
    size_t put = fwrite(data, 1, static_cast<size_t>(length), m_downloadStream);
    if (fflush(m_downloadStream) != 0) return 0;
    return static_cast<int32_t>(put);
}
