#include "StunServerPeer.h"
#include "TestSupport.h"

#include <chrono>
#include <sstream>
#include <thread>

namespace DWTest {

bool StunServerPeer::start(const std::string& parent, const std::string& script,
                           const std::vector<std::string>& addresses, bool forward,
                           const std::vector<std::string>& prefix) {
    const std::string python = resolveProgram("python3");
    if (python.empty() || !prepare(parent, "stunserver", false)) return false;
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {python, script, m_folder});
    if (!forward) argv.push_back("--no-forward");
    argv.insert(argv.end(), addresses.begin(), addresses.end());
    if (!m_process.start(argv, m_folder + "/output.txt")) return false;
    // Ready once it wrote the bound addresses; the bound only ends the wait for one that hangs.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(scaledMs(120000));
    while (std::chrono::steady_clock::now() < deadline) {
        std::istringstream in(readFile(m_folder + "/ready"));
        m_hosts.clear();
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) m_hosts.push_back(line);
        if (!m_hosts.empty()) return true;
        if (m_process.wait(0) != -1) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
    return false;
}

std::vector<std::string> StunServerPeer::requests() const {
    std::vector<std::string> lines;
    std::istringstream in(readFile(m_folder + "/requests.log"));
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

}  // namespace DWTest
