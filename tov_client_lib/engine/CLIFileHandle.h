// The open file of one download, as the integrity and content checks read it back: for now only
// the download side over one C stream (no memory head, no serve side). Offsets are bytes, 64-bit.
//
// Download manager thread only; nothing is locked.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

class CLIFileHandle {
public:
    CLIFileHandle() = default;
    ~CLIFileHandle();
    CLIFileHandle(const CLIFileHandle&) = delete;
    CLIFileHandle& operator=(const CLIFileHandle&) = delete;

    // mode is a C library file mode ("rb+", "wb+", "rb"); false when already open or the open
    // failed (logged).
    bool openForDownload(const std::string& path, const std::string& mode);
    bool isOpenForDownload() const { return m_downloadStream != nullptr; }
    void closeForDownload();

    // Bytes read at offset: short at the end of the file, 0 when nothing is open or the seek
    // failed (logged).
    int32_t read(int64_t offset, void* buffer, int32_t length);
    // Bytes written at offset and flushed; a failed flush counts as nothing written.
    int32_t write(const void* data, int64_t offset, int32_t length);

private:
    bool _seek(int64_t offset);

    FILE* m_downloadStream = nullptr;
    std::string m_downloadPath;
};
