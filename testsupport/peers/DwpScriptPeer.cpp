#include "DwpScriptPeer.h"
#include "TestSupport.h"

#include <chrono>
#include <sstream>
#include <thread>

namespace DWTest {

bool DwpScriptPeer::start(const std::string& parent, const std::string& program,
                          const std::string& script) {
    const std::string python = resolveProgram("python3");
    if (python.empty() || !prepare(parent, "dwppeer", false)) return false;
    if (!m_process.start({python, program, m_folder, script}, m_folder + "/output.txt"))
        return false;
    // The peer takes a single connection, so readiness is its ready file, not a probe.
    const std::string text = waitForReadyLine();
    if (text.empty()) return false;
    m_host = text;
    return true;
}

std::vector<std::string> DwpScriptPeer::wire() const {
    std::vector<std::string> lines;
    std::istringstream in(readFile(m_folder + "/wire.log"));
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

bool DwpScriptPeer::finished(int timeoutMs) {
    return m_process.wait(timeoutMs) != -1;
}

}  // namespace DWTest
