// Log helpers for every test program: one capturing writer for the whole program (any number of
// fixtures may start it), a writer into a string of the test's own, a writer to standard error
// for death tests, and the library started once per program.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "DW.h"
#include "DWLog.h"

namespace DWTestLog {

struct LoggedLine {
    std::string channel;
    std::string severity;
    std::string message;
    std::string text;  // the whole line as a writer with the default settings outputs it
};

// Keeps every message; the program registers one (captureAll) and shares it between fixtures.
class CaptureWriter : public DWLog::Writer {
public:
    CaptureWriter() : DWLog::Writer("test-capture") {}
    void write(const DWLog::Channel& channel, const DWLog::Severity& severity,
               const std::string& message) override {
        LoggedLine line{channel.toString(), severity.toString(), message, ""};
        // The base class formats the line and hands it to output() on this thread.
        pending() = &line;
        DWLog::Writer::write(channel, severity, message);
        pending() = nullptr;
        std::lock_guard<std::mutex> guard(lock());
        lines().push_back(std::move(line));
    }
    void output(const std::string& text) override {
        if (pending()) pending()->text = text;
    }

    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    static std::vector<LoggedLine>& lines() {
        static std::vector<LoggedLine> l;
        return l;
    }

private:
    static LoggedLine*& pending() {
        thread_local LoggedLine* line = nullptr;
        return line;
    }
};

// Starts capturing (the writer is registered once) under the filter in force, and forgets what
// was logged.
inline void startCapture() {
    static bool registered = DWLog::registerWriter(new CaptureWriter());
    (void)registered;
    std::lock_guard<std::mutex> guard(CaptureWriter::lock());
    CaptureWriter::lines().clear();
}

// The same with the given filter.
inline void captureAll(const std::string& filter = "*,TRACE+") {
    DWLog::s_channelConfig.setFilterFromString(filter);
    startCapture();
}

inline std::vector<LoggedLine> captured() {
    std::lock_guard<std::mutex> guard(CaptureWriter::lock());
    return CaptureWriter::lines();
}

// What was captured since the last call (or captureAll), and forgets it.
inline std::vector<LoggedLine> taken() {
    std::lock_guard<std::mutex> guard(CaptureWriter::lock());
    std::vector<LoggedLine> lines;
    lines.swap(CaptureWriter::lines());
    return lines;
}

// The messages alone, in order.
inline std::vector<std::string> capturedMessages() {
    std::vector<std::string> messages;
    for (const LoggedLine& line : captured()) messages.push_back(line.message);
    return messages;
}

// How many captured messages contain the text.
inline size_t countLogged(const std::string& text) {
    size_t count = 0;
    for (const LoggedLine& line : captured())
        if (line.message.find(text) != std::string::npos) ++count;
    return count;
}

// The messages on the channel, in order.
inline std::vector<LoggedLine> capturedOn(const DWLog::Channel& channel) {
    std::vector<LoggedLine> found;
    for (const LoggedLine& line : captured())
        if (line.channel == channel.toString()) found.push_back(line);
    return found;
}

// The messages that contain the text, in order.
inline std::vector<LoggedLine> capturedWith(const std::string& text) {
    std::vector<LoggedLine> found;
    for (const LoggedLine& line : captured())
        if (line.message.find(text) != std::string::npos) found.push_back(line);
    return found;
}

// The messages on the channel that contain the text, in order.
inline std::vector<LoggedLine> capturedWith(const std::string& text,
                                            const DWLog::Channel& channel) {
    std::vector<LoggedLine> found;
    for (const LoggedLine& line : capturedOn(channel))
        if (line.message.find(text) != std::string::npos) found.push_back(line);
    return found;
}

// The whole lines that contain the text (the severity and timestamp head included), in order.
inline std::vector<LoggedLine> capturedTextWith(const std::string& text) {
    std::vector<LoggedLine> found;
    for (const LoggedLine& line : captured())
        if (line.text.find(text) != std::string::npos) found.push_back(line);
    return found;
}

inline void clearCaptured() {
    std::lock_guard<std::mutex> guard(CaptureWriter::lock());
    CaptureWriter::lines().clear();
}

// True when a whole line contains the text.
inline bool loggedText(const std::string& text) {
    return !capturedTextWith(text).empty();
}

inline size_t countText(const std::string& text) {
    return capturedTextWith(text).size();
}

// The whole lines, one after the other.
inline std::string textOf(const std::vector<LoggedLine>& lines) {
    std::string text;
    for (const LoggedLine& line : lines) text += line.text;
    return text;
}

inline std::string capturedText() {
    return textOf(captured());
}

// The whole lines captured since the last call (or captureAll), and forgets them.
inline std::string takenText() {
    return textOf(taken());
}

// The message after its "file:function(line): " head, without the line break.
inline std::string bare(const LoggedLine& line) {
    std::string text = line.message;
    const size_t head = text.find("): ");
    if (head != std::string::npos) text.erase(0, head + 3);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Appends the lines (without timestamps) to a string of the test's own while it is registered.
class MemoryWriter : public DWLog::Writer {
public:
    explicit MemoryWriter(std::string* sink) : DWLog::Writer("memoryWriter"), m_sink(sink) {
        setShowTimestamp(false);
    }
    void output(const std::string& line) override { *m_sink += line; }

private:
    std::string* m_sink;
};

// A fixture whose tests read what was logged from m_lines; the log's writers and filter are
// put back to the start-up ones after each test.
class MemoryLogTest : public ::testing::Test {
protected:
    void SetUp() override { DWLog::registerWriter(new MemoryWriter(&m_lines)); }
    void TearDown() override {
        DWLog::unregisterAllWriters();
        DWLog::s_channelConfig.setFilterTokens(DWLog::S_DEFAULT_FILTER);
    }
    std::string m_lines;
};

// Writes every line to standard error, where death tests look for it.
class StderrWriter : public DWLog::Writer {
public:
    StderrWriter() : DWLog::Writer("stderrWriter") {}
    void output(const std::string& line) override {
        ssize_t ignored = ::write(2, line.data(), line.size());
        (void)ignored;
    }
};

inline void logToStderr(bool showTimestamp = true, bool showChannel = false) {
    StderrWriter* writer = new StderrWriter();
    writer->setShowTimestamp(showTimestamp);
    writer->setShowChannel(showChannel);
    DWLog::registerWriter(writer);
}

// The library, started once for the whole test program.
class LibraryEnvironment : public ::testing::Environment {
public:
    void SetUp() override { DWInit("zorvan"); }
    void TearDown() override { DWShutdown(); }
};

}  // namespace DWTestLog
