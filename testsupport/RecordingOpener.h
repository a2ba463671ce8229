// A stand-in for xdg-open, first on PATH while it lives: it records its arguments (one a line)
// and its working folder, and exits with the status a test sets (0 at first).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "TestSupport.h"

namespace DWTest {

class RecordingOpener {
public:
    RecordingOpener() : m_folder(makeTempDir("opener")) {
        const std::string bin = m_folder + "/bin";
        std::filesystem::create_directories(bin);
        writeFile(bin + "/xdg-open",
                  "#!/bin/sh\n"
                  "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" +
                      m_folder +
                      "/args'\n"
                      "pwd > '" +
                      m_folder +
                      "/cwd'\n"
                      "exit $(cat '" +
                      m_folder + "/status' 2>/dev/null || echo 0)\n");
        std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
        const char* path = std::getenv("PATH");
        m_savedPath = path ? path : "";
        setenv("PATH", (bin + ":" + m_savedPath).c_str(), 1);
    }
    ~RecordingOpener() { setenv("PATH", m_savedPath.c_str(), 1); }
    RecordingOpener(const RecordingOpener&) = delete;
    RecordingOpener& operator=(const RecordingOpener&) = delete;

    void setStatus(int status) { writeFile(m_folder + "/status", std::to_string(status)); }
    // Every argument of every run so far, one a line; then forgotten.
    std::string takeArguments() {
        const std::string text = readFile(m_folder + "/args");
        std::filesystem::remove(m_folder + "/args");
        return text;
    }
    // The working folder of the last run, with its line end.
    std::string lastFolder() const { return readFile(m_folder + "/cwd"); }
    const std::string& folder() const { return m_folder; }

private:
    std::string m_folder, m_savedPath;
};

}  // namespace DWTest
