#include "CLIFecDataSource.h"

#include "CLIFileHandle.h"

CLIFecDataSource::CLIFecDataSource(const boost::shared_ptr<CLIFileHandle>& fileHandle)
    : m_fileHandle(fileHandle.get()), m_fileHandlePtr(fileHandle) {}

CLIFecDataSource::~CLIFecDataSource() = default;

bool CLIFecDataSource::isOpen() const {
    return m_fileHandle && m_fileHandle->isOpenForDownload();
}

int32_t CLIFecDataSource::write(int64_t offset, const void* data, int32_t length) {
    return m_fileHandle ? m_fileHandle->write(data, offset, length) : 0;
}

int32_t CLIFecDataSource::read(int64_t offset, void* buffer, int32_t length) {
    return m_fileHandle ? m_fileHandle->read(CLIFileHandle::DOWNLOAD_SIDE, offset, buffer, length)
                        : 0;
}
