// Test helpers for the clock, thread and platform tests: a writer that keeps every logged
// message, a writer to standard error for death tests, and the library started once per program.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "DW.h"
#include "DWLog.h"

namespace ThreadsTest {

struct LoggedLine {
    std::string channel;
    std::string severity;
    std::string message;
};

class CaptureWriter : public DWLog::Writer {
public:
    CaptureWriter() : DWLog::Writer("threads-test-capture") {}
    void write(const DWLog::Channel& channel, const DWLog::Severity& severity,
               const std::string& message) override {
        std::lock_guard<std::mutex> guard(lock());
        lines().push_back({channel.toString(), severity.toString(), message});
    }
    void output(const std::string&) override {}

    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    static std::vector<LoggedLine>& lines() {
        static std::vector<LoggedLine> l;
        return l;
    }
};

// Writes every message to standard error, where death tests look for it.
class StderrWriter : public DWLog::Writer {
public:
    StderrWriter() : DWLog::Writer("threads-test-stderr") {}
    void output(const std::string& line) override {
        fputs(line.c_str(), stderr);
        fflush(stderr);
    }
};

// Starts capturing (once) with every channel and severity enabled, and forgets what was logged.
inline void captureAll() {
    static bool registered = DWLog::registerWriter(new CaptureWriter());
    (void)registered;
    DWLog::s_channelConfig.setFilterFromString("*,TRACE+");
    std::lock_guard<std::mutex> guard(CaptureWriter::lock());
    CaptureWriter::lines().clear();
}

inline std::vector<LoggedLine> captured() {
    std::lock_guard<std::mutex> guard(CaptureWriter::lock());
    return CaptureWriter::lines();
}

// The messages that contain the text, in order.
inline std::vector<LoggedLine> capturedWith(const std::string& text) {
    std::vector<LoggedLine> found;
    for (const LoggedLine& line : captured())
        if (line.message.find(text) != std::string::npos) found.push_back(line);
    return found;
}

inline void logToStderr() { DWLog::registerWriter(new StderrWriter()); }

// The library, started once for the whole test program.
class LibraryEnvironment : public ::testing::Environment {
public:
    void SetUp() override { DWInit("zorvan"); }
    void TearDown() override { DWShutdown(); }
};

}  // namespace ThreadsTest
