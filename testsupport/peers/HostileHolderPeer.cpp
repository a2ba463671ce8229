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
    const std::string text = waitForReadyLine();
    if (text.empty()) return false;
    m_guid = text.substr(0, text.find(' '));
    m_host = text.substr(text.find(' ') + 1);
    return true;
}

std::vector<std::string> HostileHolderPeer::wire() const {
    std::vector<std::string> lines;
    std::istringstream in(readFile(m_folder + "/wire.log"));
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

}  // namespace DWTest
