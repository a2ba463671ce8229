// The files the agent keeps, seen from outside it: listed from its state file and deleted one by
// one through the C interface, which clears the cache. Runs on the caller's thread; the state
// file is rewritten by the agent at most every 10 seconds, so the list may miss recent files.
#pragma once

#include <string>
#include <vector>

#include "zv.h"

// Where DWCache reports; the base writes to the log on "DW_CACHE".
class DWCacheLogger {
public:
    virtual void info(const std::string& text);
    virtual void warn(const std::string& text);
    virtual ~DWCacheLogger() = default;
};

// Prints every report to standard output, one a line (the administration console's).
class ZVLogger : public DWCacheLogger {
public:
    void info(const std::string& text) override;
    void warn(const std::string& text) override;
};

class DWCache {
public:
    // Opens a C interface handle (a failure is reported and leaves none). The logger must not be
    // null; it is deleted with the cache only when ownsLogger is set.
    explicit DWCache(DWCacheLogger* logger, bool ownsLogger = false);
    ~DWCache();
    DWCache(const DWCache&) = delete;
    DWCache& operator=(const DWCache&) = delete;

    zv_handle* handle() const { return m_handle; }
    // Appends the state file's file keys ("<cid>:<url>").
    void getFileKeys(std::vector<std::string>& keys);
    // Deletes every listed file: a complete one keeps its data unless it lies in the cache
    // folder. numFiles receives the number found, -1 when the list could not be read. True when
    // the list was read.
    bool clearCache(int* numFiles);

    // True when path lies in folder, both resolved, compared component by component.
    static bool isInsideFolder(const std::string& path, const std::string& folder);

private:
    DWCacheLogger* m_logger;
    zv_handle* m_handle = nullptr;
    bool m_ownsLogger;
};
