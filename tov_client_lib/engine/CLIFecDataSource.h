// The FEC coder's access to a download's file: reads and writes go to the download side of the
// file handle the per-file download shares, which this keeps alive. A missing handle is a closed
// file (nothing read or written). Writes skip the bytes of hash blocks already proved: a decoder
// starts at chunk 0 even on a resumed download, and a peer's chunk must not change bytes that
// count as verified. What reaches the file is reported, as any peer's bytes count in the
// download's totals. Download manager thread only.
#pragma once

#include <cstdint>
#include <functional>

#include <boost/shared_ptr.hpp>

#include "FECController.h"

class CLIFileHandle;

class CLIFecDataSource : public FECDataSource {
public:
    // For a file offset: whether the hash block holding it is proved, and where that block ends
    // (spanEnd, left as it is when the hash blocks are not known yet).
    using ProvedSpan = std::function<bool(int64_t offset, int64_t& spanEnd)>;

    // Bytes that reached the file, for the download's receive totals.
    using Written = std::function<void(int64_t offset, int32_t length)>;

    explicit CLIFecDataSource(const boost::shared_ptr<CLIFileHandle>& fileHandle,
                              ProvedSpan proved = {}, Written written = {});
    ~CLIFecDataSource() override;

    bool isOpen() const override;
    int32_t write(int64_t offset, const void* data, int32_t length) override;
    int32_t read(int64_t offset, void* buffer, int32_t length) override;

private:
    CLIFileHandle* m_fileHandle;
    boost::shared_ptr<CLIFileHandle> m_fileHandlePtr;
    ProvedSpan m_proved;
    Written m_written;
};
