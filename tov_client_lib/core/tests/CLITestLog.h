// A log writer for the client library's tests: keeps every message that the active filter lets
// through, so that a test can look for the lines a behaviour must write.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "DWLog.h"

namespace CLITest {

class CaptureWriter : public DWLog::Writer {
public:
    CaptureWriter() : DWLog::Writer("cli-test-capture") {}
    void write(const DWLog::Channel&, const DWLog::Severity&, const std::string& message) override {
        std::lock_guard<std::mutex> guard(lock());
        lines().push_back(message);
    }
    void output(const std::string&) override {}

    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> l;
        return l;
    }
};

// Writes every message to standard error, where death tests look for it.
class StderrWriter : public DWLog::Writer {
public:
    StderrWriter() : DWLog::Writer("cli-test-stderr") {}
    void output(const std::string& line) override {
        fputs(line.c_str(), stderr);
        fflush(stderr);
    }
};

// Starts capturing (once per program) and forgets what was logged so far.
inline void startCapture() {
    static bool registered = DWLog::registerWriter(new CaptureWriter());
    (void)registered;
    std::lock_guard<std::mutex> guard(CaptureWriter::lock());
    CaptureWriter::lines().clear();
}

inline std::vector<std::string> captured() {
    std::lock_guard<std::mutex> guard(CaptureWriter::lock());
    return CaptureWriter::lines();
}

// How many captured messages contain the text.
inline size_t countLogged(const std::string& text) {
    size_t count = 0;
    for (const std::string& line : captured())
        if (line.find(text) != std::string::npos) ++count;
    return count;
}

}  // namespace CLITest
