// A shared writable view of a download file's first bytes, for receiving into in place; made
// for files held in memory (tmpfs) only, whose pages are the file's own. The file handle that
// made it drops it (with the download side's close or a new memory head); a worker that prepares
// its pages holds it too, so the pages stay mapped until both are done with it, and stops once
// it was dropped.
#pragma once

#include <sys/mman.h>

#include <atomic>
#include <cstddef>

struct CLIFileView {
    CLIFileView(char* data, size_t size) : data(data), size(size) {}
    ~CLIFileView() { munmap(data, size); }
    CLIFileView(const CLIFileView&) = delete;
    CLIFileView& operator=(const CLIFileView&) = delete;

    char* const data;
    const size_t size;
    std::atomic<bool> dropped{false};
};
