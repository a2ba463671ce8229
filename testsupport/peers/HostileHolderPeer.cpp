#include "HostileHolderPeer.h"

#include <chrono>
#include <sstream>
#include <thread>

namespace DWTest {

bool HostileHolderPeer::start(const std::string& parent, const std::string& program,
                              const std::string& file, const std::string& mode,
                              const std::string& node) {
    const std::string python = resolveProgram("python3");
    if (python.empty() || !prepare(parent, "hostile", false)) return false;
    if (!m_process.start({python, program, m_folder, file, mode, "--node", node},
                         m_folder + "/output.txt"))
        return false;
    // Ready once the node has its announcement: the ready file, not a probe of the port.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string text = readFile(m_folder + "/ready");
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
            m_guid = text.substr(0, text.find(' '));
            m_host = text.substr(text.find(' ') + 1);
            return true;
        }
        if (m_process.wait(0) != -1) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
    return false;
}

std::vector<std::string> HostileHolderPeer::wire() const {
    std::vector<std::string> lines;
    std::istringstream in(readFile(m_folder + "/wire.log"));
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

}  // namespace DWTest
