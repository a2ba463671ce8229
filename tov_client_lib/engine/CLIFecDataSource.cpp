#include "CLIFecDataSource.h"

#include <algorithm>
#include <utility>

#include "CLIFileHandle.h"

CLIFecDataSource::CLIFecDataSource(const boost::shared_ptr<CLIFileHandle>& fileHandle,
                                   ProvedSpan proved, Written written)
    : m_fileHandle(fileHandle.get()),
      m_fileHandlePtr(fileHandle),
      m_proved(std::move(proved)),
      m_written(std::move(written)) {}

CLIFecDataSource::~CLIFecDataSource() = default;

bool CLIFecDataSource::isOpen() const {
    return m_fileHandle && m_fileHandle->isOpenForDownload();
}

int32_t CLIFecDataSource::write(int64_t offset, const void* data, int32_t length) {
    if (!m_fileHandle) return 0;
    if (!m_proved) {
        const int32_t put = m_fileHandle->write(data, offset, length);
        if (put > 0 && m_written) m_written(offset, put);
        return put;
    }
    const auto* bytes = static_cast<const char*>(data);
    const int64_t end = offset + length;
    for (int64_t at = offset; at < end;) {
        int64_t spanEnd = end;
        const bool proved = m_proved(at, spanEnd);
        spanEnd = std::clamp(spanEnd, at + 1, end);
        if (!proved) {
            const auto n = static_cast<int32_t>(spanEnd - at);
            const int32_t put = m_fileHandle->write(bytes + (at - offset), at, n);
            if (put > 0 && m_written) m_written(at, put);
            if (put != n) return static_cast<int32_t>(at - offset) + std::max(put, 0);
        }
        at = spanEnd;
    }
    return length;
}

int32_t CLIFecDataSource::read(int64_t offset, void* buffer, int32_t length) {
    return m_fileHandle ? m_fileHandle->read(CLIFileHandle::DOWNLOAD_SIDE, offset, buffer, length)
                        : 0;
}
