// The FEC coder's access to a download's file: reads and writes pass unchanged to the download
// side of the file handle the per-file download shares, which this keeps alive. A missing handle
// is a closed file (nothing read or written). Download manager thread only.
#pragma once

#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "FECController.h"

class CLIFileHandle;

class CLIFecDataSource : public FECDataSource {
public:
    explicit CLIFecDataSource(const boost::shared_ptr<CLIFileHandle>& fileHandle);
    ~CLIFecDataSource() override;

    bool isOpen() const override;
    int32_t write(int64_t offset, const void* data, int32_t length) override;
    int32_t read(int64_t offset, void* buffer, int32_t length) override;

private:
    CLIFileHandle* m_fileHandle;
    boost::shared_ptr<CLIFileHandle> m_fileHandlePtr;
};
