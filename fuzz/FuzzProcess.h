// What a target's process sets up once: logs that are checked instead of written, and a data
// folder of its own.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "DWLog.h"

// Log statements are built as the agent builds them: what a stranger's bytes make of a line
// stays bounded, and the code that masks and quotes them for the log is fuzzed with the rest.

class FuzzLogWriter : public DWLog::Writer {
public:
    // The longest line a writer may make: a truncated message and the severity's head.
    static constexpr size_t S_LONGEST_LINE = 4096 + 64;

    FuzzLogWriter() : Writer("fuzz-check") {
        setShowTimestamp(false);
        setShowPrefix(false);
    }
    void output(const std::string& line) override {
        if (line.size() > S_LONGEST_LINE) abort();
    }
};

// Every channel at every severity, into the checking writer alone.
inline void fuzzLogEverything() {
    static const bool once = [] {
        DWLog::unregisterAllWriters();
        DWLog::registerWriter(new FuzzLogWriter);
        DWLog::s_channelConfig.setFilterTokens(DWLog::S_ALL_ON_FILTER);
        return true;
    }();
    (void)once;
}

// The data folder (and the key that seals stored secrets in it) is the target's own, never the
// user's: the jar's saving path then runs as in the agent.
inline const std::string& fuzzOwnDataHome() {
    static std::string folder = "/tmp/fuzz-home-XXXXXX";
    static const bool once = [] {
        if (!mkdtemp(folder.data())) abort();
        setenv("XDG_DATA_HOME", folder.c_str(), 1);
        atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        });
        return true;
    }();
    (void)once;
    return folder;
}
