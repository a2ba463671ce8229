#include "HostileLeecherPeer.h"

#include <chrono>
#include <regex>
#include <thread>

namespace DWTest {

bool HostileLeecherPeer::start(const std::string& parent, const std::string& program,
                               const std::string& mode, const std::string& options) {
    const std::string python = resolveProgram("python3");
    if (python.empty() || !prepare(parent, "leecher", false)) return false;
    if (!m_process.start({python, program, m_folder, mode, options}, m_folder + "/output.txt"))
        return false;
    if (mode != "listen") return true;
    // One connection only, so readiness is the ready file, not a probe.
    const std::string text = waitForReadyLine();
    if (text.empty()) return false;
    m_host = text;
    return true;
}

bool HostileLeecherPeer::finished(int timeoutMs) {
    return m_process.wait(timeoutMs) != -1;
}

int64_t HostileLeecherPeer::dataBytes() const {
    static const std::regex bytes("\"dataBytes\": *([0-9]+)");
    const std::string result = readFile(m_folder + "/result.json");
    std::smatch found;
    return std::regex_search(result, found, bytes) ? std::stoll(found[1].str()) : -1;
}

std::vector<std::string> HostileLeecherPeer::answers() const {
    static const std::regex list("\"answers\": *\\[([^\\]]*)\\]");
    static const std::regex item("\"((?:[^\"\\\\]|\\\\.)*)\"");
    const std::string result = readFile(m_folder + "/result.json");
    std::vector<std::string> found;
    std::smatch whole;
    if (!std::regex_search(result, whole, list)) return found;
    const std::string inner = whole[1].str();
    for (auto it = std::sregex_iterator(inner.begin(), inner.end(), item);
         it != std::sregex_iterator(); ++it)
        found.push_back((*it)[1].str());
    return found;
}

std::string HostileLeecherPeer::wire() const {
    return readFile(m_folder + "/wire.log");
}

}  // namespace DWTest
